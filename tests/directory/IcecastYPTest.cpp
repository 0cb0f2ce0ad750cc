// The Icecast-style directory client against fake directories on loopback, on a running thread
// pool, with the directory clock moved by the tests.

#include "directory/IcecastYP.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/Config.h"
#include "core/OSTools.h"
#include "directory/Publication.h"
#include "support/DirectoryTestSupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;
using testsupport::FakeDirectory;
using testsupport::IcecastAnswers;
using testsupport::ListedMount;
using testsupport::StreamFields;
using Lines = std::vector<std::string>;

const bool kPool = (testsupport::StartPoolForTests(), true);

constexpr const char* kUserAgent = "Quillmoor/1.1.0 beta (Linux 64-bit)";

class IcecastYPTest : public testsupport::DirectoryTest {
protected:
  Lines Lines127(const std::string& path) { return DirectoryLines("127.0.0.1", path); }
};

TEST_F(IcecastYPTest, AddTouchAndRemoveAcrossASourcesLife) {
  Config::Get("Hostname", true)->SetValue("radio.example");
  IcecastAnswers answers;
  FakeDirectory directory(answers.Handler());
  StreamFields fields;
  fields.audio_info = "ice-samplerate=44100;ice-bitrate=128;ice-channels=2";
  ListedMount listed("/live", 3,
                     {{"Directory", directory.Url("/cgi-bin/yp-cgi")}, {"UserMax", "100"}}, fields);
  listed.SetFigures(7, 2, 120, 5);
  listed.Connect();
  auto entry = listed.Entry();
  ASSERT_TRUE(entry);

  // The add, and at once the first touch.
  ASSERT_TRUE(directory.WaitForRequests(2, 5s));
  auto seen = directory.Requests();
  const auto& add = seen[0];
  EXPECT_EQ(add.method, "POST");
  EXPECT_EQ(add.target, "/cgi-bin/yp-cgi");
  EXPECT_EQ(add.raw.substr(0, add.raw.find("\r\n")), "POST /cgi-bin/yp-cgi HTTP/1.0");
  EXPECT_EQ(add.Header("host"), "127.0.0.1:" + std::to_string(directory.port()));
  EXPECT_EQ(add.Header("user-agent"), kUserAgent);
  EXPECT_EQ(add.Header("cache-control"), "no-cache");
  EXPECT_EQ(add.Header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(add.Header("authorization"), "");
  EXPECT_EQ(add.body, "action=add&sn=Morning+Show&listenurl=http://radio.example:8000%2Flive"
                      "&genre=Rock+%26+Pop&b=128&type=audio%2Fmpeg"
                      "&url=http%3A%2F%2Fradio.example%2Fshow&desc=Talk+%26+music&stype=MP3"
                      "&ice-samplerate=44100&ice-bitrate=128&ice-channels=2");
  EXPECT_EQ(seen[1].body, "action=touch&sid=42&st=Artist+-+Title&listeners=0&max_listeners=100"
                          "&alt=120&cm=2&ht=7&stype=MP3");
  EXPECT_EQ(seen[1].Header("user-agent"), kUserAgent);
  ASSERT_TRUE(Eventually([&] { return entry->Status() == "Touched"; }));
  EXPECT_TRUE(entry->Listed());
  EXPECT_EQ(entry->Interval(), 180);

  // The next touch once the directory's interval has run out, with the figures of that moment;
  // its TouchFreq becomes the interval.
  answers.Set("touch", IcecastAnswers::Accept("Touched again", {{"TouchFreq", "600"}}));
  listed.source->Publish(testsupport::Song("Second Song"));
  listed.SetFigures(9, 3, 130, 6);
  testsupport::AdvanceDirectoryClock(180);
  EXPECT_FALSE(directory.WaitForRequests(3, 300ms)) << "not before the interval has passed";
  testsupport::AdvanceDirectoryClock(1);
  ASSERT_TRUE(directory.WaitForRequests(3, 5s));
  EXPECT_EQ(directory.Requests()[2].body,
            "action=touch&sid=42&st=Second+Song&listeners=0&max_listeners=100&alt=130&cm=3&ht=9"
            "&stype=");
  ASSERT_TRUE(Eventually([&] { return entry->Interval() == 600; }));

  // The source leaves: the listing is removed.
  listed.Disconnect();
  ASSERT_TRUE(directory.WaitForRequests(4, 5s));
  EXPECT_EQ(directory.Requests()[3].body, "action=remove&sid=42");
  ASSERT_TRUE(Eventually([&] { return entry->Status() == "Removed"; }));
  EXPECT_FALSE(entry->Listed());
  EXPECT_EQ(Lines127("/live"), (Lines{"<127.0.0.1> [/live] ACK: Added (id: 42 | tchfrq: 180)",
                                      "<127.0.0.1> [/live] ACK: Touched (tchfrq: 180)",
                                      "<127.0.0.1> [/live] ACK: Touched again (tchfrq: 600)",
                                      "<127.0.0.1> [/live] ACK: Removed"}));
}

TEST_F(IcecastYPTest, AcceptedTouchesAreLoggedOnlyWithYPLog) {
  Config::Get("YPLog", true)->SetValue("false");
  IcecastAnswers answers;
  FakeDirectory directory(answers.Handler());
  ListedMount listed("/quiet", 9, {{"Directory", directory.Url("/yp")}});
  listed.Connect();
  ASSERT_TRUE(Eventually([&] { return listed.Entry()->Status() == "Touched"; }));
  listed.Disconnect();
  ASSERT_TRUE(Eventually([&] { return listed.Entry()->Status() == "Removed"; }));
  EXPECT_EQ(Lines127("/quiet"), (Lines{"<127.0.0.1> [/quiet] ACK: Added (id: 42 | tchfrq: 180)",
                                       "<127.0.0.1> [/quiet] ACK: Removed"}));
}

TEST_F(IcecastYPTest, AnswersOfTheDirectorySetStatusListingAndLogLine) {
  struct Case {
    const char* name;
    const char* action; // the request answered this way; earlier ones are accepted
    FakeDirectory::Reply reply;
    std::string status;
    bool listed;
    std::string line; // after the prefix
  };
  const std::vector<Case> cases = {
      {"add refused", "add",
       FakeDirectory::Headers("HTTP/1.0 200 OK", {{"YPResponse", "0"}, {"YPMessage", "Banned"}}),
       "Banned", false, "] NAK: Banned"},
      {"add without answer", "add", FakeDirectory::Headers("HTTP/1.0 200 OK", {{"X", "y"}}),
       "Error: No YPResponse!", false, "] NAK: (No YPResponse!)"},
      {"add with odd answer", "add",
       FakeDirectory::Headers("HTTP/1.0 200 OK", {{"YPResponse", "yes"}}), "Error: No YPResponse!",
       false, "] NAK: (No YPResponse!)"},
      {"add without id", "add", IcecastAnswers::Accept("Added", {{"TouchFreq", "180"}}),
       "Initialized", false,
       "] add successful, however failed receiving SID and Touch Frequency, Quillmoor cannot "
       "continue this session without an SID, attemtping to re-add"},
      {"add not found", "add", FakeDirectory::Answer("HTTP/1.0 404 Not Found\r\n\r\n"),
       "Error: Not Found", false, "] NAK: 404 Not Found"},
      {"touch refused", "touch",
       FakeDirectory::Headers("HTTP/1.0 200 OK", {{"YPResponse", "0"}, {"YPMessage", "Gone"}}),
       "Gone", false, "] NAK: Gone"},
      {"touch not found", "touch", FakeDirectory::Answer("HTTP/1.0 404 Not Found\r\n\r\n"),
       "Error: Not Found", true, "] NAK: 404 Not Found"},
      {"touch without answer", "touch", FakeDirectory::Headers("HTTP/1.0 200 OK", {}),
       "Error: No YPResponse!", true, "] NAK: (No YPResponse!)"},
      {"touch cut short", "touch", FakeDirectory::Answer("HTTP/1.0 200 OK\r\nYPRes"),
       "Error: Connection Failed", true, "] NAK: Connection failed"},
  };
  int id = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IcecastAnswers answers;
    answers.Set(c.action, c.reply);
    FakeDirectory directory(answers.Handler());
    const std::string path = "/case" + std::to_string(id);
    ListedMount listed(path, id++, {{"Directory", directory.Url("/yp")}});
    listed.Connect();
    const std::size_t requests = std::string(c.action) == "add" ? 1 : 2;
    ASSERT_TRUE(directory.WaitForRequests(requests, 5s));
    auto entry = listed.Entry();
    ASSERT_TRUE(WaitForMessage("<127.0.0.1> [" + path + c.line));
    EXPECT_EQ(entry->Status(), c.status);
    EXPECT_EQ(entry->Listed(), c.listed);
    listed.Disconnect();
  }
}

TEST_F(IcecastYPTest, AudioInformationItemsAreEncodedAndOrdinaryOnesUnchanged) {
  struct Case {
    std::string audio_info;
    std::string added;
  };
  const std::vector<Case> cases = {
      {"ice-samplerate=44100;ice-bitrate=128;ice-channels=2",
       "&ice-samplerate=44100&ice-bitrate=128&ice-channels=2"},
      {"bitrate=128", "&bitrate=128"},
      {"no equals sign", ""},
      {"a=b=c;channels=2", "&channels=2"},
      {"empty=;quality=0.6", "&quality=0.6"},
      {"note=rock&roll;k&sn=evil", "&note=rock%26roll&k%26sn=evil"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.audio_info);
    StreamFields fields;
    fields.audio_info = c.audio_info;
    ListedMount listed("/info", 4, {}, fields);
    listed.Connect();
    const std::string body = IcecastYP::AddBody(*listed.mount);
    const std::string tail = "&stype=MP3";
    ASSERT_NE(body.find(tail), std::string::npos);
    EXPECT_EQ(body.substr(body.find(tail) + tail.size()), c.added);
    listed.Disconnect();
  }
}

TEST_F(IcecastYPTest, CredentialsOfTheAddressAreSentButNeverLogged) {
  IcecastAnswers answers;
  answers.Set("touch", FakeDirectory::Answer("HTTP/1.0 403 Forbidden\r\n\r\n"));
  FakeDirectory directory(answers.Handler());
  const std::string address =
      "http://dj:s3cret@127.0.0.1:" + std::to_string(directory.port()) + "/yp";
  ListedMount listed("/secured", 5, {{"Directory", address}, {"Directory", address}});
  listed.Connect();
  ASSERT_TRUE(directory.WaitForRequests(2, 5s));
  const std::string basic = "Basic " + Base64Encode("dj:s3cret", 9);
  EXPECT_EQ(directory.Requests()[0].Header("authorization"), basic);
  ASSERT_TRUE(Eventually([&] { return listed.Entry()->Status() == "Error: Forbidden"; }));
  listed.Disconnect();
  ASSERT_TRUE(directory.WaitForRequests(3, 5s));

  const Lines lines = Messages();
  bool duplicate_line = false;
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    // Named by the mount it was given for, which adds its addresses before it binds itself.
    duplicate_line |=
        line == "</secured> http://***@127.0.0.1:" + std::to_string(directory.port()) +
                    "/yp is already in the publication list";
  }
  EXPECT_TRUE(duplicate_line);
}

TEST_F(IcecastYPTest, AnAddressAddedWhileListedIsAddedAtOnce) {
  IcecastAnswers first_answers;
  IcecastAnswers second_answers;
  FakeDirectory first(first_answers.Handler());
  FakeDirectory second(second_answers.Handler());
  ListedMount listed("/grow", 6, {{"Directory", first.Url("/yp")}});
  listed.Connect();
  ASSERT_TRUE(first.WaitForRequests(2, 5s));
  listed.mount->GetConfigNode()->GetChild("Directory", false)->SetValue(second.Url("/yp"));
  // The old address is delisted, the new one listed without waiting for a restart.
  ASSERT_TRUE(first.WaitForRequests(3, 5s));
  EXPECT_EQ(testsupport::ActionOf(first.Requests()[2]), "remove");
  ASSERT_TRUE(second.WaitForRequests(1, 5s));
  EXPECT_EQ(testsupport::ActionOf(second.Requests()[0]), "add");
  listed.Disconnect();
  ASSERT_TRUE(Eventually([&] {
    const auto seen = second.Requests();
    return seen.size() >= 2 && testsupport::ActionOf(seen.back()) == "remove";
  }));
}

} // namespace
