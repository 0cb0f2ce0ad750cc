// The request cycle that both directory clients share, shown with the Icecast-style client
// against fake directories on loopback: when passes are due, the floor under every interval,
// the error count that turns failed touches into a delisting, time-outs, restarts, and the
// order of a touch in flight and a delisting.

#include "directory/YellowPage.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "directory/Publication.h"
#include "support/DirectoryTestSupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ActionOf;
using testsupport::Eventually;
using testsupport::FakeDirectory;
using testsupport::IcecastAnswers;
using testsupport::ListedMount;
using Actions = std::vector<std::string>;

// These tests play out add, touch and remove requests against a fake directory and compare the
// whole ordered list of actions it has received. Each test scripts the replies, connects a mount
// and then moves the directory clock by hand, so intervals of a minute or more pass without real
// waiting. The clock is moved only after the expected requests have arrived, since an earlier move
// could make a pass due before the previous one had ended. The constant's initializer starts the
// shared pool while the program loads, before a test body runs.
const bool kPool = (testsupport::StartPoolForTests(), true);

Actions ActionsOf(FakeDirectory& directory) {
  Actions actions;
  for (const auto& seen : directory.Requests()) {
    actions.push_back(ActionOf(seen));
  }
  return actions;
}

// Waits until the directory has seen exactly these requests, and stays so for a moment.
bool SeenExactly(FakeDirectory& directory, const Actions& expected) {
  // The comparison covers order and length, so a missing, extra or swapped request keeps the wait
  // going until it fails after five seconds.
  if (!Eventually([&] { return ActionsOf(directory) == expected; }, 5s)) {
    return false;
  }
  // A surplus request may arrive just after the list first matches. Without this pause and the
  // second comparison, a touch sent too early would go unnoticed.
  std::this_thread::sleep_for(200ms);
  return ActionsOf(directory) == expected;
}

class YellowPageTest : public testsupport::DirectoryTest {};

TEST_F(YellowPageTest, IntervalsFromTheDirectoryHaveAFloorAndACeiling) {
  struct Case {
    std::string touch_freq;
    std::int32_t interval;
  };
  // "29", "0" and "-5" are raised to the floor of 30, and "soon", which holds no number, ends
  // there too. "45 seconds" counts by its leading number, and 99999999999 is cut to INT32_MAX
  // instead of wrapping round.
  const std::vector<Case> cases = {
      {"180", 180}, {"45 seconds", 45}, {"30", 30},   {"29", 30},
      {"0", 30},    {"-5", 30},         {"soon", 30}, {"99999999999", INT32_MAX},
  };
  // The eight cases take ids 50 to 57, below the 60 to 65 of the later tests, so no two mounts in
  // this file share an id.
  int id = 50;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.touch_freq);
    IcecastAnswers answers;
    answers.Set("add",
                IcecastAnswers::Accept("Added", {{"SID", "7"}, {"TouchFreq", c.touch_freq}}));
    FakeDirectory directory(answers.Handler());
    ListedMount listed("/floor" + std::to_string(id), id, {{"Directory", directory.Url("/yp")}});
    ++id;
    listed.Connect();
    // The interval comes with the add's reply, so it is read only once the entry reports itself
    // listed.
    ASSERT_TRUE(Eventually([&] { return listed.Entry()->Listed(); }));
    EXPECT_EQ(listed.Entry()->Interval(), c.interval);
    listed.Disconnect();
  }
}

TEST_F(YellowPageTest, ATouchIntervalOfZeroWaitsTheFloor) {
  IcecastAnswers answers;
  answers.Set("add", IcecastAnswers::Accept("Added", {{"SID", "7"}, {"TouchFreq", "0"}}));
  answers.Set("touch", IcecastAnswers::Accept("Touched", {{"TouchFreq", "0"}}));
  FakeDirectory directory(answers.Handler());
  ListedMount listed("/zero", 60, {{"Directory", directory.Url("/yp")}});
  listed.Connect();
  // The first touch follows the add at once; then the floor holds.
  ASSERT_TRUE(SeenExactly(directory, {"add", "touch"}));
  // Exactly the floor has now elapsed, and that is not yet enough: a pass is due only when more
  // than the interval has gone by.
  testsupport::AdvanceDirectoryClock(YellowPage::kMinInterval);
  ASSERT_TRUE(SeenExactly(directory, {"add", "touch"}));
  // One second more crosses the boundary, and the second touch goes out.
  testsupport::AdvanceDirectoryClock(1);
  ASSERT_TRUE(SeenExactly(directory, {"add", "touch", "touch"}));
  listed.Disconnect();
  EXPECT_TRUE(SeenExactly(directory, {"add", "touch", "touch", "remove"}));
}

TEST_F(YellowPageTest, FiveFailedTouchesDelistAndTheMountIsAddedAgain) {
  IcecastAnswers answers;
  answers.Set("add", IcecastAnswers::Accept("Added", {{"SID", "7"}, {"TouchFreq", "60"}}));
  answers.Set("touch", FakeDirectory::Answer("HTTP/1.0 500 Internal Server Error\r\n\r\n"));
  FakeDirectory directory(answers.Handler());
  ListedMount listed("/errors", 61, {{"Directory", directory.Url("/yp")}});
  listed.Connect();
  auto entry = listed.Entry();
  Actions expected = {"add", "touch"};
  ASSERT_TRUE(SeenExactly(directory, expected));
  // The touch that followed the add was the first failure, so four more rounds bring the count to
  // five. Each moves the clock 61 seconds, one past the interval of 60.
  for (int failed = 2; failed <= 5; ++failed) {
    testsupport::AdvanceDirectoryClock(61);
    expected.push_back("touch");
    ASSERT_TRUE(SeenExactly(directory, expected)) << failed;
  }
  // The fifth failure alone does not delist. The entry stays listed, showing the last error, until
  // its next pass is due.
  EXPECT_TRUE(entry->Listed());
  EXPECT_EQ(entry->Status(), "Error: Internal Server Error");
  // The fifth error in a row: the next due pass removes instead of touching.
  testsupport::AdvanceDirectoryClock(61);
  expected.push_back("remove");
  ASSERT_TRUE(SeenExactly(directory, expected));
  EXPECT_TRUE(
      WaitForMessage("<127.0.0.1> [/errors] Attempting delisting due to too many touch errors"));
  EXPECT_FALSE(entry->Listed());
  // Still on the pool: once the interval has passed, a fresh add.
  answers.Set("touch", IcecastAnswers::Accept("Touched"));
  testsupport::AdvanceDirectoryClock(61);
  // The new add is again followed at once by a touch, which is now accepted, so the entry remains
  // listed.
  expected.insert(expected.end(), {"add", "touch"});
  ASSERT_TRUE(SeenExactly(directory, expected));
  EXPECT_TRUE(entry->Listed());
  listed.Disconnect();
}

TEST_F(YellowPageTest, TouchTimeOutsNeverCountTowardsADelisting) {
  IcecastAnswers answers;
  answers.Set("add", IcecastAnswers::Accept("Added", {{"SID", "7"}, {"TouchFreq", "60"}}));
  answers.Set("touch", FakeDirectory::Silence());
  FakeDirectory directory(answers.Handler());
  ListedMount listed("/slow", 62, {{"Directory", directory.Url("/yp")}});
  listed.Connect();
  auto entry = listed.Entry();
  Actions expected = {"add"};
  // Six time-outs are one more than the five errors that delist a mount in the test above, so a
  // counted time-out would show up as a remove.
  for (int touch = 1; touch <= 6; ++touch) {
    expected.push_back("touch");
    ASSERT_TRUE(SeenExactly(directory, expected)) << touch;
    testsupport::AdvanceDirectoryClock(6); // past SocketTimeout
    // The closed connection shows that the client has given up this touch. Only then may the clock
    // move on to make the next one due.
    ASSERT_TRUE(Eventually([&] { return directory.open_connections() == 0; }));
    EXPECT_EQ(entry->Status(), "Error: Connection Timed Out");
    testsupport::AdvanceDirectoryClock(61);
  }
  EXPECT_TRUE(WaitForMessage("<127.0.0.1> [/slow] NAK: Connection timed out"));
  EXPECT_TRUE(entry->Listed());
  answers.Set("touch", IcecastAnswers::Accept("Touched"));
  // The last round of the loop already moved the clock 61 seconds, so the seventh touch is due
  // without another advance.
  expected.push_back("touch");
  EXPECT_TRUE(SeenExactly(directory, expected)) << "a touch again, not a remove";
  listed.Disconnect();
}

TEST_F(YellowPageTest, ARemoveThatTimesOutIsRetriedAfterTheInterval) {
  IcecastAnswers answers;
  answers.Set("add", IcecastAnswers::Accept("Added", {{"SID", "7"}, {"TouchFreq", "60"}}));
  answers.Set("remove", FakeDirectory::Silence());
  FakeDirectory directory(answers.Handler());
  // A weak pointer lets the test find the entry after the mount is gone without itself keeping the
  // entry alive.
  std::weak_ptr<YellowPage> watch;
  {
    ListedMount listed("/gone", 63, {{"Directory", directory.Url("/yp")}});
    listed.Connect();
    watch = listed.Entry();
    ASSERT_TRUE(SeenExactly(directory, {"add", "touch"}));
  }
  // Leaving the block above destroyed the mount, and that alone sends the remove.
  ASSERT_TRUE(SeenExactly(directory, {"add", "touch", "remove"}));
  testsupport::AdvanceDirectoryClock(6);
  ASSERT_TRUE(WaitForMessage("<127.0.0.1> [/gone] NAK: Connection timed out"));
  auto entry = watch.lock();
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->Listed()) << "a remove that timed out leaves the listing";
  EXPECT_TRUE(SeenExactly(directory, {"add", "touch", "remove"})) << "not at every cycle";
  answers.Set("remove", IcecastAnswers::Accept("Removed"));
  // The remove went out 66 seconds ago by now, yet no retry is due: the 60 seconds count from the
  // time-out, not from the sending.
  testsupport::AdvanceDirectoryClock(60);
  EXPECT_TRUE(SeenExactly(directory, {"add", "touch", "remove"}));
  testsupport::AdvanceDirectoryClock(1);
  EXPECT_TRUE(SeenExactly(directory, {"add", "touch", "remove", "remove"}));
  EXPECT_TRUE(Eventually([&] { return !entry->Listed(); }));
  // The test's own strong reference has to go first, or the weak pointer could never expire.
  entry.reset();
  EXPECT_TRUE(Eventually([&] { return watch.expired(); })) << "the entry left the pool";
}

TEST_F(YellowPageTest, ATouchInFlightEndsBeforeTheDelisting) {
  IcecastAnswers answers;
  FakeDirectory directory(answers.Handler());
  ListedMount listed("/order", 64, {{"Directory", directory.Url("/yp")}});
  listed.Connect();
  ASSERT_TRUE(SeenExactly(directory, {"add", "touch"}));
  // The slow reply is set only after the first touch has been answered, so it is the second touch
  // that stays open for half a second.
  answers.Set("touch", FakeDirectory::Reply{
                           {{IcecastAnswers::Accept("Late touch").pieces[0].bytes, 500ms}}, false});
  testsupport::AdvanceDirectoryClock(181);
  // Disconnecting before the directory holds the third request could let the remove overtake the
  // touch, and nothing would be in flight.
  ASSERT_TRUE(directory.WaitForRequests(3, 5s));
  listed.Disconnect();
  ASSERT_TRUE(SeenExactly(directory, {"add", "touch", "touch", "remove"}));
  // The late reply is still read and logged although the mount disconnected while it was pending.
  EXPECT_TRUE(WaitForMessage("<127.0.0.1> [/order] ACK: Late touch (tchfrq: 180)"));
  EXPECT_TRUE(WaitForMessage("<127.0.0.1> [/order] ACK: Removed"));
}

TEST_F(YellowPageTest, ARestartListsAfreshWithTheNewFigures) {
  IcecastAnswers answers;
  FakeDirectory directory(answers.Handler());
  ListedMount listed("/restart", 65, {{"Directory", directory.Url("/yp")}, {"UserMax", "10"}});
  listed.Connect();
  ASSERT_TRUE(SeenExactly(directory, {"add", "touch"}));
  EXPECT_NE(directory.Requests()[1].body.find("&max_listeners=10&"), std::string::npos);

  listed.mount->SetMaxReceivers(20);
  // The delisting of the old listing may go out before the restart resets the entry, not at
  // all, or (already in flight) reach the directory after the new add.
  ASSERT_TRUE(Eventually([&] {
    // Four requests are the least possible: the old add and touch, then the new pair. The search
    // starts at the third entry so that the first add cannot pass for the new one, and the size
    // check before it keeps that offset within the list.
    const Actions actions = ActionsOf(directory);
    return actions.size() >= 4 &&
           std::find(actions.begin() + 2, actions.end(), "add") != actions.end() &&
           actions.back() == "touch";
  })) << testing::PrintToString(ActionsOf(directory));
  const auto seen = directory.Requests();
  EXPECT_NE(seen.back().body.find("&max_listeners=20&"), std::string::npos) << seen.back().body;
  // Five allows for the old pair, one remove and the new pair. A sixth would mean the restart had
  // listed or touched more than once.
  EXPECT_LE(seen.size(), 5u);
  listed.Disconnect();
}

} // namespace
