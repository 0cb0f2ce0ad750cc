// A long-polled statistics export ("wfc") on a receiver: while it waits it asks the pool for no
// pass until something can end it, and each of the ways it ends is woken: a change of what it
// watches, the recheck after a change nobody told, the client leaving (whatever it sent behind
// its poll), and the pool's stop. What the client sends behind its poll waits for the next
// request, up to what one request header may hold.

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/Config.h"
#include "core/ThreadPool.h"
#include "process/Hooks.h"
#include "server/ConnectionWatch.h"
#include "server/Request.h"
#include "stream/Mount.h"
#include "stream/MountList.h"
#include "stream/Receiver.h"
#include "stream/ReceiverList.h"
#include "stream/StatsWatch.h"
#include "support/ConfigTestSupport.h"
#include "support/MountStatsPeer.h"
#include "support/MountTestSupport.h"
#include "support/PanelExchange.h"
#include "support/ReceiverTestPeer.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using Priority = ThreadPool::Priority;
using Status = Receiver::ReceiverStatus;
using Peer = ReceiverTestPeer;

constexpr const char* kPoll = "GET /status.json?wfc=y HTTP/1.1\r\nHost: a\r\n\r\n";
// Longer than any test waits: only a wake-up can make a waiting poll pass.
constexpr std::int64_t kNoRecheckMs = 600000;

// The pool and the connection watch, started by the first test that needs them and stopped after
// the last (the pool cannot start twice in one process).
class PoolEnvironment : public ::testing::Environment {
public:
  void TearDown() override {
    ThreadPool::WaitForStop();
    ConnectionWatch::Stop();
  }
};
const auto* const pool_environment = ::testing::AddGlobalTestEnvironment(new PoolEnvironment);

void EnsurePool() {
  static std::once_flag once;
  std::call_once(once, [] {
    Config::Get("ThreadPool", true)->SetValue("4");
    ConnectionWatch::Start();
    ThreadPool::Start();
  });
}

class LongPoll : public ::testing::Test {
protected:
  void SetUp() override {
    Hooks::Install();
    testsupport::ResetConfigTree();
    testsupport::AddSourceGroup("1", {{"Mount", "/live"}});
    MountList::Init();
    mount = MountList::GetMount(1);
    ASSERT_TRUE(mount);
    source = std::make_shared<testsupport::FakeSource>("Station", true);
    source->Connect();
    mount->AddSource(source);
    old_recheck = Peer::SetChangeRecheck(kNoRecheckMs);
    // Waits for a change at once, unless a test shows the settling.
    old_settle = Peer::SetChangeSettle(0);
    // The connection watch runs: a receiver driven pass by pass waits for it, not for the pool's
    // manager testing its connection. Its wake-ups reach the pool only for receivers entered
    // there.
    EnsurePool();
  }
  void TearDown() override {
    // Every poll of the test ends here, so the next test starts with nobody waiting.
    for (const auto& opened : polls) {
      opened->Kick();
      EXPECT_TRUE(
          testsupport::WaitFor([&] { return opened->GetStatus() == Status::FINISHED; }, 5s));
    }
    Peer::SetChangeRecheck(old_recheck);
    Peer::SetChangeSettle(old_settle);
    source->Disconnect();
    MountStatsTestPeer::ClearReceivers(*mount);
    MountList::WaitForStop();
    testsupport::ResetConfigTree();
  }
  // A poll on `connection`, run by the pool, waiting once this returns.
  std::shared_ptr<Receiver> Open(testsupport::LoopbackConnection& connection) {
    EnsurePool();
    auto opened = std::make_shared<Receiver>(connection.server);
    polls.push_back(opened);
    ReceiverList::Add(opened);
    connection.Send(kPoll);
    EXPECT_TRUE(Waits()) << "the poll did not come to wait";
    // The pass that made it wait may still run; a test's own change must come after it.
    { std::lock_guard<spinlock> pass_over(Peer::ProcessLock(*opened)); }
    return opened;
  }
  bool Waits() {
    return testsupport::WaitFor([] { return StatsWatch::Waiting() == 1; }, 5s);
  }
  // For a receiver driven pass by pass: sends `text` and runs the pass that its arrival wakes
  // (the connection watch tells of it), so no wake-up of it is left for later.
  static void Arrive(testsupport::LoopbackConnection& connection, Receiver& r,
                     const std::string& text) {
    connection.Send(text);
    ASSERT_TRUE(testsupport::WaitFor([&] { return r.PollDelayMs() == 0; }, 2s))
        << "its bytes did not wake the receiver";
    r.Process();
  }
  bool Gone(const std::shared_ptr<Receiver>& poll) {
    return testsupport::WaitFor(
        [&] { return poll->GetStatus() == Status::FINISHED && StatsWatch::Waiting() == 0; }, 5s);
  }

  std::shared_ptr<Mount> mount;
  std::shared_ptr<testsupport::FakeSource> source;
  std::int64_t old_recheck = 0;
  std::int64_t old_settle = 0;
  std::vector<std::shared_ptr<Receiver>> polls;
  testsupport::LoopbackConnection conn;
  std::shared_ptr<Receiver> receiver;
};

// Driven pass by pass: after its change test the poll asks for no pass until the recheck, a
// change asks for one at once, and that pass sends the export.
TEST_F(LongPoll, AWaitingPollAsksForNoPassUntilItIsWoken) {
  receiver = std::make_shared<Receiver>(conn.server);
  receiver->Process(); // the first pass, queued with the receiver: nothing has arrived yet
  Arrive(conn, *receiver, kPoll);
  ASSERT_EQ(StatsWatch::Waiting(), 1u);
  EXPECT_EQ(receiver->GetStatus(), Status::SERVING);
  EXPECT_EQ(receiver->PollDelayMs(), kNoRecheckMs) << "asks for a poll on every cycle";
  EXPECT_EQ(receiver->Poll(1), Priority::NONE);
  EXPECT_EQ(receiver->Poll(1000), Priority::NONE);
  EXPECT_EQ(conn.Receive(nullptr, 0ms), "");

  source->Publish(testsupport::Song("Woken Title"));
  EXPECT_EQ(receiver->PollDelayMs(), 0);
  EXPECT_EQ(receiver->Poll(1), Priority::LOW);
  receiver->Process();
  const std::string answer = conn.Receive();
  EXPECT_EQ(testsupport::StatusLine(answer), "HTTP/1.1 200 OK");
  EXPECT_NE(answer.find("Woken Title"), std::string::npos) << answer;
  EXPECT_EQ(StatsWatch::Waiting(), 0u);
  EXPECT_EQ(receiver->GetStatus(), Status::READING_REQUEST) << "kept alive for the next poll";

  receiver->SignalStop();
  receiver->Process();
  EXPECT_EQ(receiver->GetStatus(), Status::FINISHED);
}

// Driven pass by pass: a fresh poll settles for its time before it waits for a change. A change
// meanwhile asks for no pass, and neither do bytes sent behind the poll; the pass at the end of
// the settling answers with every change of that time in one document.
TEST_F(LongPoll, AFreshPollSettlesAndFoldsTheChangesOfThatTimeIntoOneAnswer) {
  constexpr std::int64_t kSettleMs = 1000;
  Peer::SetChangeSettle(kSettleMs);
  receiver = std::make_shared<Receiver>(conn.server);
  receiver->Process();
  Arrive(conn, *receiver, kPoll);
  ASSERT_EQ(receiver->GetStatus(), Status::SERVING);
  EXPECT_EQ(receiver->PollDelayMs(), kSettleMs);
  EXPECT_EQ(StatsWatch::Waiting(), 0u) << "settling, yet on a waiting list";

  source->Publish(testsupport::Song("First In The Second"));
  source->Publish(testsupport::Song("Last In The Second"));
  EXPECT_EQ(receiver->PollDelayMs(), kSettleMs) << "a change ended the settling";
  EXPECT_EQ(receiver->Poll(kSettleMs / 2), Priority::NONE);
  // Bytes behind the poll wake it; that pass only settles on for the rest of the time.
  conn.Send("G");
  ASSERT_TRUE(testsupport::WaitFor([&] { return receiver->PollDelayMs() == 0; }, 2s));
  EXPECT_EQ(receiver->Poll(1), Priority::LOW);
  receiver->Process();
  EXPECT_EQ(conn.Receive(nullptr, 100ms), "") << "answered before its time";
  EXPECT_EQ(receiver->PollDelayMs(), kSettleMs / 2 - 1);

  EXPECT_EQ(receiver->Poll(kSettleMs / 2), Priority::LOW);
  receiver->Process();
  const std::string answer = conn.Receive();
  EXPECT_EQ(testsupport::StatusLine(answer), "HTTP/1.1 200 OK");
  EXPECT_EQ(answer.find("First In The Second"), std::string::npos) << answer;
  EXPECT_NE(answer.find("Last In The Second"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << "answered twice: " << answer;

  receiver->SignalStop();
  receiver->Process();
  EXPECT_EQ(receiver->GetStatus(), Status::FINISHED);
}

// A poll that watches one mount ("src") is woken by that mount's changes only; one that
// watches every mount, by any mount's.
TEST_F(LongPoll, APollIsWokenOnlyByTheMountItWatches) {
  auto other = std::make_shared<Mount>("/other", 2, testsupport::AddSourceGroup("2", {}));
  MountList::Add(other);
  auto other_source = std::make_shared<testsupport::FakeSource>("Other", true);
  other_source->Connect();
  other->AddSource(other_source);
  testsupport::LoopbackConnection all_conn;
  auto one = std::make_shared<Receiver>(conn.server);
  auto all = std::make_shared<Receiver>(all_conn.server);
  one->Process();
  all->Process();
  Arrive(conn, *one, "GET /status.json?wfc=y&src=/other HTTP/1.1\r\nHost: a\r\n\r\n");
  Arrive(all_conn, *all, kPoll);
  ASSERT_EQ(StatsWatch::Waiting(), 2u);
  ASSERT_EQ(one->PollDelayMs(), kNoRecheckMs);
  ASSERT_EQ(all->PollDelayMs(), kNoRecheckMs);

  source->Publish(testsupport::Song("Live Title"));
  EXPECT_EQ(one->PollDelayMs(), kNoRecheckMs) << "woken by another mount's change";
  EXPECT_EQ(all->PollDelayMs(), 0) << "a poll of every mount was not woken";
  all->Process();
  EXPECT_NE(all_conn.Receive().find("Live Title"), std::string::npos);

  other_source->Publish(testsupport::Song("Other Title"));
  EXPECT_EQ(one->PollDelayMs(), 0) << "not woken by the mount it watches";
  one->Process();
  const std::string answer = conn.Receive();
  EXPECT_EQ(testsupport::StatusLine(answer), "HTTP/1.1 200 OK");
  EXPECT_NE(answer.find("Other Title"), std::string::npos) << answer;

  for (const auto& poll : {one, all}) {
    poll->SignalStop();
    poll->Process();
    EXPECT_EQ(poll->GetStatus(), Status::FINISHED);
  }
  EXPECT_EQ(StatsWatch::Waiting(), 0u);
  other_source->Disconnect();
  MountStatsTestPeer::ClearReceivers(*other);
}

// A change that comes between a poll's change test and its wait is not lost: the wait wakes it
// at once.
TEST_F(LongPoll, AChangeBeforeTheWaitWakesAtOnce) {
  receiver = std::make_shared<Receiver>(conn.server);
  receiver->Process();
  Peer::SetCountdown(*receiver, kNoRecheckMs);
  const std::uint64_t seen = StatsWatch::Generation();
  StatsWatch::Changed(mount.get());
  StatsWatch::Wait(receiver, seen, nullptr);
  EXPECT_EQ(StatsWatch::Waiting(), 0u) << "woken, not waiting";
  EXPECT_EQ(receiver->PollDelayMs(), 0);
  EXPECT_EQ(receiver->Poll(1), Priority::LOW);

  receiver->Process(); // the pass takes the wake-up
  Peer::SetCountdown(*receiver, kNoRecheckMs);
  StatsWatch::Wait(receiver, StatsWatch::Generation(), nullptr);
  EXPECT_EQ(StatsWatch::Waiting(), 1u);
  EXPECT_EQ(receiver->Poll(1), Priority::NONE);
  StatsWatch::Forget(receiver.get());
  EXPECT_EQ(StatsWatch::Waiting(), 0u);
}

// On the running pool: a title change ends the wait, and the next poll on the same connection
// waits again until the next change.
TEST_F(LongPoll, AChangeAnswersAndTheNextPollWaitsAgain) {
  Open(conn);
  for (const char* title : {"First Change", "Second Change"}) {
    SCOPED_TRACE(title);
    source->Publish(testsupport::Song(title));
    const std::string answer = conn.Receive(nullptr, 5000ms);
    EXPECT_EQ(testsupport::StatusLine(answer), "HTTP/1.1 200 OK");
    EXPECT_NE(answer.find(title), std::string::npos) << answer;
    conn.Send(kPoll);
    ASSERT_TRUE(Waits());
    EXPECT_EQ(conn.Receive(nullptr, 100ms), "") << "answered without a change";
  }
}

// A change that nobody told (here the listener count, changed behind the admission's back) is
// found by the recheck, and only by it.
TEST_F(LongPoll, TheRecheckFindsAChangeNobodyTold) {
  struct Case {
    std::int64_t recheck_ms;
    bool answered;
  };
  for (const Case c : {Case{kNoRecheckMs, false}, Case{200, true}}) {
    SCOPED_TRACE(c.recheck_ms);
    Peer::SetChangeRecheck(c.recheck_ms);
    testsupport::LoopbackConnection client;
    auto poll = Open(client);
    testsupport::LoopbackConnection other;
    MountStatsTestPeer::AddReceiver(*mount, std::make_shared<Receiver>(other.server));
    const std::string answer = client.Receive(nullptr, c.answered ? 5000ms : 500ms);
    EXPECT_EQ(answer.find("\"nodes\":1,") != std::string::npos, c.answered) << answer;
    MountStatsTestPeer::ClearReceivers(*mount);
    poll->Kick();
    EXPECT_TRUE(Gone(poll));
  }
}

// A client that leaves is noticed at once, not at the recheck, whatever it sent behind its poll
// (which a peek would find before the end) and however it leaves: the receiver closes and
// waits no more.
TEST_F(LongPoll, AClientThatLeavesEndsTheWaitWhateverItSentBehindThePoll) {
  enum class Leave { CLOSE, RESET, SHUT_SENDING };
  for (const std::string& behind : {std::string(), std::string("G"), std::string(kPoll)}) {
    for (const Leave leave : {Leave::CLOSE, Leave::RESET, Leave::SHUT_SENDING}) {
      SCOPED_TRACE("sent behind: \"" + behind + "\", leaves by " +
                   std::to_string(static_cast<int>(leave)));
      testsupport::LoopbackConnection client;
      auto poll = Open(client);
      client.Send(behind);
      if (leave == Leave::SHUT_SENDING) {
        ASSERT_EQ(shutdown(client.client, SHUT_WR), 0);
      } else {
        if (leave == Leave::RESET) {
          const linger reset{1, 0};
          ASSERT_EQ(setsockopt(client.client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
        }
        close(client.client);
        client.client = -1;
      }
      EXPECT_TRUE(Gone(poll));
      if (leave == Leave::SHUT_SENDING) {
        EXPECT_TRUE(client.Ended(2s)) << "the server did not end its side";
      }
    }
  }
}

// A second request sent behind a poll is read once the poll is answered, and waits for the
// next change; more bytes than one request header may hold end the poll at once.
TEST_F(LongPoll, BytesBehindAPollWaitForTheNextRequestUpToOneHeader) {
  testsupport::LoopbackConnection greedy;
  auto ended = Open(greedy);
  greedy.Send(std::string(Request::HeaderLimit(), 'x'));
  bool closed = false;
  EXPECT_EQ(greedy.Receive(&closed, 300ms), "");
  EXPECT_FALSE(closed) << "a header's worth behind the poll ended it";
  greedy.Send("x");
  EXPECT_TRUE(Gone(ended));

  Open(conn);
  conn.Send(kPoll);
  EXPECT_EQ(conn.Receive(&closed, 300ms), "");
  EXPECT_FALSE(closed);
  for (const char* title : {"First Change", "Second Change"}) {
    SCOPED_TRACE(title);
    source->Publish(testsupport::Song(title));
    const std::string answer = conn.Receive(&closed, 5000ms);
    EXPECT_EQ(testsupport::StatusLine(answer), "HTTP/1.1 200 OK");
    EXPECT_NE(answer.find(title), std::string::npos) << answer;
    EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << "answered twice: " << answer;
    ASSERT_FALSE(closed);
    if (title == std::string("First Change")) {
      ASSERT_TRUE(Waits()) << "the poll sent behind did not come to wait";
      std::lock_guard<spinlock> pass_over(Peer::ProcessLock(*polls.back()));
    }
  }
}

// The pool's stop tells every item to stop: a waiting poll closes its connection.
TEST_F(LongPoll, TheStopEndsTheWait) {
  auto poll = Open(conn);
  poll->SignalStop();
  EXPECT_TRUE(Gone(poll));
  EXPECT_TRUE(conn.Ended(2s));
}

} // namespace
