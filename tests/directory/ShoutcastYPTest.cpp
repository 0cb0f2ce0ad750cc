// The SHOUTcast directory client against a fake directory on loopback standing in for the
// directory service, on a running thread pool, with the directory clock moved by the tests.

#include "directory/ShoutcastYP.h"

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/Config.h"
#include "directory/Publication.h"
#include "server/Server.h"
#include "support/DirectoryTestSupport.h"
#include "support/EncoderPeers.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;
using testsupport::FakeDirectory;
using testsupport::ListedMount;
using testsupport::StreamFields;
using Lines = std::vector<std::string>;
using Fields = std::map<std::string, std::string>;

const bool kPool = (testsupport::StartPoolForTests(), true);

constexpr const char* kAck = "icy-response: ack\r\nicy-id: 1234\r\nicy-tchfrq: 5\r\n";

// Answers of the fake service by request ("addsrv", "tchsrv", "remsrv"); each may be changed
// while it runs. At first everything is acknowledged, the add with id 1234 and 5 minutes.
class ShoutcastAnswers {
public:
  ShoutcastAnswers() {
    replies_["addsrv"] = FakeDirectory::ShoutcastBody(kAck);
    replies_["tchsrv"] = FakeDirectory::ShoutcastBody("icy-response: ack\r\n");
    replies_["remsrv"] = FakeDirectory::ShoutcastBody("icy-response: ack\r\n");
  }
  void Set(const std::string& what, FakeDirectory::Reply reply) {
    std::lock_guard<std::mutex> guard(lock_);
    replies_[what] = std::move(reply);
  }
  FakeDirectory::Handler Handler() {
    return [this](const FakeDirectory::Seen& seen) {
      std::lock_guard<std::mutex> guard(lock_);
      return replies_[seen.target.substr(1, 6)];
    };
  }

private:
  std::mutex lock_;
  std::map<std::string, FakeDirectory::Reply> replies_;
};

class ShoutcastYPTest : public testsupport::DirectoryTest {
protected:
  void TearDown() override {
    ShoutcastYP::SetDirectory("", 0);
    DirectoryTest::TearDown();
  }

  // Points the client at `directory`; answers the address that names it.
  std::string Serve(const FakeDirectory& directory) {
    ShoutcastYP::SetDirectory("127.0.0.1", static_cast<std::uint16_t>(directory.port()));
    return directory.Url("/");
  }

  Lines Lines127(const std::string& path) { return DirectoryLines("127.0.0.1", path); }
};

TEST_F(ShoutcastYPTest, AddTouchAndRemoveAcrossASourcesLife) {
  ShoutcastAnswers answers;
  FakeDirectory directory(answers.Handler());
  ListedMount listed("/live", 3, {{"Directory", Serve(directory)}, {"UserMax", "100"}});
  listed.SetFigures(7, 2, 120, 5);
  listed.Connect();
  auto entry = listed.Entry();
  ASSERT_TRUE(entry);

  ASSERT_TRUE(directory.WaitForRequests(1, 5s));
  const auto add = directory.Requests()[0];
  EXPECT_EQ(add.raw.substr(0, add.raw.find("\r\n")),
            "GET /addsrv?v=1&br=128&p=8000&m=100&t=Morning+Show&g=Rock+%26+Pop"
            "&url=http%3A%2F%2Fradio.example%2Fshow&content=audio%2Fmpeg&sid=3 HTTP/1.0");
  EXPECT_EQ(add.headers, (Fields{{"host", "127.0.0.1:" + std::to_string(directory.port())}}))
      << "no other header, no User-Agent";
  ASSERT_TRUE(Eventually([&] { return entry->Status() == "Added"; }));
  EXPECT_TRUE(entry->Listed());
  EXPECT_EQ(entry->Interval(), 300) << "icy-tchfrq is in minutes";

  // The first touch reports the whole counts; its header carries icy-tchfrq, so the body's
  // number becomes the interval, in seconds.
  answers.Set("tchsrv", FakeDirectory::Answer("HTTP/1.0 200 OK\r\nicy-tchfrq: 1\r\n"
                                              "Content-Length: 36\r\n\r\n"
                                              "icy-response: ack\r\nicy-tchfrq: 45\r\n"));
  testsupport::AdvanceDirectoryClock(300);
  EXPECT_FALSE(directory.WaitForRequests(2, 300ms)) << "not before the interval has passed";
  testsupport::AdvanceDirectoryClock(1);
  ASSERT_TRUE(directory.WaitForRequests(2, 5s));
  EXPECT_EQ(directory.Requests()[1].target,
            "/tchsrv?id=1234&sid=3&p=8000&li=5&alt=120&ct=Artist+-+Title&cm=2&ht=7");
  ASSERT_TRUE(Eventually([&] { return entry->Interval() == 45; }));
  EXPECT_EQ(entry->Status(), "Touched");

  // The next touch reports the tune-ins since the previous one; without the header the
  // interval stays.
  answers.Set("tchsrv", FakeDirectory::ShoutcastBody("icy-response: ack\r\nicy-tchfrq: 9\r\n"));
  listed.SetFigures(10, 2, 130, 6);
  listed.source->Publish(testsupport::Song("Second Song"));
  testsupport::AdvanceDirectoryClock(46);
  ASSERT_TRUE(directory.WaitForRequests(3, 5s));
  EXPECT_EQ(directory.Requests()[2].target,
            "/tchsrv?id=1234&sid=3&p=8000&li=6&alt=130&ct=Second+Song&cm=0&ht=3");

  listed.Disconnect();
  ASSERT_TRUE(directory.WaitForRequests(4, 5s));
  EXPECT_EQ(directory.Requests()[3].target, "/remsrv?id=1234&p=8000");
  ASSERT_TRUE(Eventually([&] { return entry->Status() == "Removed"; }));
  EXPECT_FALSE(entry->Listed());
  EXPECT_EQ(entry->Interval(), 45);
  EXPECT_EQ(Lines127("/live"),
            (Lines{"<127.0.0.1> [/live] added me successfully! (id: 1234 | tchfrq: 300)",
                   "<127.0.0.1> [/live] touched! (tchfrq: 45)", "<127.0.0.1> [/live] touched!",
                   "<127.0.0.1> [/live] removed me!"}));
}

TEST_F(ShoutcastYPTest, TheMountsOwnPortAndRelayAreReported) {
  ShoutcastAnswers answers;
  FakeDirectory directory(answers.Handler());
  ListedMount listed("/relayed", 4,
                     {{"Directory", Serve(directory)},
                      {"UserMax", "10"},
                      {"Port", "8443"},
                      {"Relay", "http://dj:pw@127.0.0.2:8123/stream"}});
  listed.Connect();
  ASSERT_TRUE(directory.WaitForRequests(1, 5s));
  EXPECT_EQ(directory.Requests()[0].target,
            "/addsrv?v=1&br=128&p=8443&m=10&t=Morning+Show&g=Rock+%26+Pop"
            "&url=http%3A%2F%2Fradio.example%2Fshow&content=audio%2Fmpeg&sid=4"
            "&r=127.0.0.2%3A8123");
  ASSERT_TRUE(Eventually([&] { return listed.Entry()->Listed(); }));
  listed.Disconnect();
  ASSERT_TRUE(directory.WaitForRequests(2, 5s));
  EXPECT_EQ(directory.Requests()[1].target, "/remsrv?id=1234&p=8443");
}

// Without a Port of its own a mount is reported on the port the server listens on, one the
// system picked here, unless PortBase is set; a listener sent there finds the server.
TEST_F(ShoutcastYPTest, TheServersListeningPortIsReportedUnlessPortBaseIsSet) {
  auto listen = std::make_shared<ConfigNode>("Listen");
  listen->SetValue("127.0.0.1:0");
  auto server = std::make_shared<Server>(std::vector<std::shared_ptr<ConfigNode>>{listen});
  server->Start();
  server->WaitForReady();
  ASSERT_TRUE(server->IsRunning());
  const std::string listening = std::to_string(Server::ListeningPort());
  ASSERT_NE(listening, "0");
  ASSERT_NE(listening, "8000");
  testsupport::RawEncoder probe(Server::ListeningPort());
  EXPECT_TRUE(probe.connected());

  struct Case {
    const char* port_base;
    std::string reported;
  };
  int id = 50;
  for (const Case& c : {Case{"", listening}, Case{"9100", "9100"}}) {
    SCOPED_TRACE(c.port_base);
    Config::Get("PortBase", true)->SetValue(c.port_base);
    ShoutcastAnswers answers;
    FakeDirectory directory(answers.Handler());
    const std::string path = "/port" + std::to_string(id);
    ListedMount listed(path, id++, {{"Directory", Serve(directory)}, {"UserMax", "10"}});
    listed.Connect();
    ASSERT_TRUE(directory.WaitForRequests(1, 5s));
    const std::string add = directory.Requests()[0].target;
    EXPECT_NE(add.find("&p=" + c.reported + "&"), std::string::npos) << add;
    ASSERT_TRUE(Eventually([&] { return listed.Entry()->Listed(); }));
    testsupport::AdvanceDirectoryClock(301);
    ASSERT_TRUE(directory.WaitForRequests(2, 5s));
    EXPECT_NE(directory.Requests()[1].target.find("&p=" + c.reported + "&"), std::string::npos);
    listed.Disconnect();
    ASSERT_TRUE(directory.WaitForRequests(3, 5s));
    EXPECT_EQ(directory.Requests()[2].target, "/remsrv?id=1234&p=" + c.reported);
  }
  server->WaitForStop();
}

TEST_F(ShoutcastYPTest, AnswersOfTheDirectorySetStatusListingAndLogLine) {
  struct Case {
    const char* name;
    const char* request; // answered this way; the add before a touch is acknowledged
    FakeDirectory::Reply reply;
    std::string status;
    bool listed;
    std::string line; // after the prefix
    std::int32_t interval;
  };
  const std::vector<Case> cases = {
      {"add refused", "addsrv",
       FakeDirectory::ShoutcastBody("icy-response: nak\r\nicy-error: Bad name\r\n"),
       "Error: Bad name", false, "] Error: nak (Bad name)", 300},
      {"add without id", "addsrv", FakeDirectory::ShoutcastBody("icy-response:ack\r\n"),
       "Added, error missing ID.", false,
       "] add successful, however failed receiving ID and Touch Frequency, quillmoor cannot "
       "continue this session without ID, attemtping to re-add",
       300},
      {"add garbage", "addsrv", FakeDirectory::ShoutcastBody("\x01\x02 nothing here"),
       "Error: No icy-response!", false, "] Error: (No icy-response!)", 300},
      {"add not found", "addsrv", FakeDirectory::Answer("HTTP/1.0 404 Not Found\r\n\r\n"),
       "Error: Not Found", false, "] Error: 404 Not Found", 300},
      {"add of zero minutes", "addsrv",
       FakeDirectory::ShoutcastBody("icy-response: ack\r\nicy-id: 9\r\nicy-tchfrq: 0\r\n"), "Added",
       true, "] added me successfully! (id: 9 | tchfrq: 30)", 30},
      {"add of negative minutes", "addsrv",
       FakeDirectory::ShoutcastBody("icy-response: ack\r\nicy-id: 9\r\nicy-tchfrq: -7\r\n"),
       "Added", true, "] added me successfully! (id: 9 | tchfrq: 30)", 30},
      {"add of huge minutes", "addsrv",
       FakeDirectory::ShoutcastBody(
           "icy-response: ack\r\nicy-id: 9\r\nicy-tchfrq: 99999999999999999999\r\n"),
       "Added", true, "] added me successfully! (id: 9 | tchfrq: 2147483647)", INT32_MAX},
      {"touch refused", "tchsrv",
       FakeDirectory::ShoutcastBody("icy-response: nak\r\nicy-error: Unknown id\r\n"),
       "Error: Unknown id", false, "] Error: nak (Unknown id)", 300},
      {"touch garbage", "tchsrv", FakeDirectory::ShoutcastBody("ok"), "Error: No icy-response!",
       true, "] Error: (No icy-response!)", 300},
      {"touch not HTTP", "tchsrv", FakeDirectory::Answer("garbage\r\n\r\n"),
       "Error: an answer without a status line of HTTP/x.y or ICY", true,
       "] Error: an answer without a status line of HTTP/x.y or ICY", 300},
      {"touch of status 65736", "tchsrv", FakeDirectory::Answer("HTTP/1.0 65736 OK\r\n\r\n"),
       "Error: an answer whose status is not three digits", true,
       "] Error: an answer whose status is not three digits", 300},
  };
  int id = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShoutcastAnswers answers;
    answers.Set(c.request, c.reply);
    FakeDirectory directory(answers.Handler());
    const std::string path = "/case" + std::to_string(id);
    ListedMount listed(path, id++, {{"Directory", Serve(directory)}, {"UserMax", "5"}});
    listed.Connect();
    if (std::string(c.request) == "tchsrv") {
      ASSERT_TRUE(Eventually([&] { return listed.Entry()->Listed(); }));
      testsupport::AdvanceDirectoryClock(301);
    }
    ASSERT_TRUE(WaitForMessage("<127.0.0.1> [" + path + c.line));
    auto entry = listed.Entry();
    EXPECT_EQ(entry->Status(), c.status);
    EXPECT_EQ(entry->Listed(), c.listed);
    EXPECT_EQ(entry->Interval(), c.interval);
    listed.Disconnect();
    ASSERT_TRUE(Eventually([&] {
      const auto seen = directory.Requests();
      return !c.listed || (!seen.empty() && seen.back().target.rfind("/remsrv", 0) == 0);
    }));
  }
}

TEST_F(ShoutcastYPTest, UnsuitableMountsAreRefusedWithoutAsking) {
  struct Case {
    std::string content_type;
    std::string user_max;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"application/ogg", "10", "application/ogg is not supported by SHOUTcast!"},
      {"audio/AAC", "10", "audio/AAC is not supported by SHOUTcast!"},
      {"audio/aacp", "-1", "Unlimited UserMax is not supported by SHOUTcast!"},
      {"video/nsv", "0", "Unlimited UserMax is not supported by SHOUTcast!"},
  };
  FakeDirectory directory([](const FakeDirectory::Seen&) { return FakeDirectory::Silence(); });
  int id = 30;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type + " " + c.user_max);
    StreamFields fields;
    fields.content_type = c.content_type;
    const std::string path = "/unsuitable" + std::to_string(id);
    ListedMount listed(path, id++, {{"Directory", Serve(directory)}, {"UserMax", c.user_max}},
                       fields);
    listed.Connect();
    ASSERT_TRUE(WaitForMessage("<" + path + "> " + c.line));
    EXPECT_EQ(listed.Entry()->Status(), "Initialized");
    listed.Disconnect();
  }
  EXPECT_EQ(directory.connections(), 0);
}

TEST_F(ShoutcastYPTest, AListedMountThatBecomesUnsuitableIsDelisted) {
  ShoutcastAnswers answers;
  FakeDirectory directory(answers.Handler());
  ListedMount listed("/switch", 40, {{"Directory", Serve(directory)}, {"UserMax", "10"}});
  listed.Connect();
  ASSERT_TRUE(Eventually([&] { return listed.Entry()->Listed(); }));
  // A standby Ogg source takes over while the mount stays connected.
  StreamFields ogg;
  ogg.content_type = "application/ogg";
  auto standby = std::make_shared<testsupport::ListedSource>(ogg);
  standby->Connect();
  listed.mount->AddSource(standby);
  listed.Disconnect();
  ASSERT_TRUE(listed.mount->IsConnected());

  testsupport::AdvanceDirectoryClock(301);
  ASSERT_TRUE(WaitForMessage("</switch> application/ogg is not supported by SHOUTcast!"));
  EXPECT_EQ(directory.Requests().size(), 1u) << "no touch for an unsuitable mount";
  testsupport::AdvanceDirectoryClock(301);
  ASSERT_TRUE(directory.WaitForRequests(2, 5s));
  EXPECT_EQ(directory.Requests()[1].target, "/remsrv?id=1234&p=8000");
  EXPECT_TRUE(
      WaitForMessage("<127.0.0.1> [/switch] Attempting delisting due to too many touch errors"));
  standby->Disconnect();
}

TEST_F(ShoutcastYPTest, ARemoveIsSentAndAnsweredBeforeTheEntryLeaves) {
  ShoutcastAnswers answers;
  answers.Set("remsrv", FakeDirectory::Reply{{{"HTTP/1.0 200 OK\r\nContent-Length: 19\r\n\r\n",
                                               std::chrono::milliseconds(400)},
                                              {"icy-response: ack\r\n", 400ms}},
                                             false});
  FakeDirectory directory(answers.Handler());
  std::weak_ptr<YellowPage> watch;
  {
    ListedMount listed("/slow", 41, {{"Directory", Serve(directory)}, {"UserMax", "10"}});
    listed.Connect();
    watch = listed.Entry();
    ASSERT_TRUE(Eventually([&] { return listed.Entry()->Listed(); }));
  }
  // Mount and publication are gone; only the thread pool holds the entry while it delists.
  EXPECT_FALSE(watch.expired());
  ASSERT_TRUE(WaitForMessage("<127.0.0.1> [/slow] removed me!"));
  EXPECT_EQ(directory.Requests().back().target, "/remsrv?id=1234&p=8000");
  EXPECT_TRUE(Eventually([&] { return watch.expired(); })) << "the entry left the pool";
}

TEST_F(ShoutcastYPTest, AFailedRequestWaitsTheIntervalBeforeTheNext) {
  // The directory takes each connection and closes it without an answer.
  FakeDirectory closing([](const FakeDirectory::Seen&) { return FakeDirectory::Reply{}; });
  ListedMount listed("/refused", 42, {{"Directory", Serve(closing)}, {"UserMax", "10"}});
  listed.Connect();
  ASSERT_TRUE(WaitForMessage("<127.0.0.1> [/refused] Error: Connection failed"));
  EXPECT_EQ(listed.Entry()->Status(), "Error: Connection Failed");
  EXPECT_FALSE(closing.WaitForRequests(2, 300ms)) << "no retry at the next cycle";
  testsupport::AdvanceDirectoryClock(300);
  EXPECT_FALSE(closing.WaitForRequests(2, 300ms));
  testsupport::AdvanceDirectoryClock(1);
  EXPECT_TRUE(closing.WaitForRequests(2, 5s));
  listed.Disconnect();
}

TEST_F(ShoutcastYPTest, ASilentDirectoryTimesOutAndTouchTimeOutsCount) {
  ShoutcastAnswers answers;
  FakeDirectory directory(answers.Handler());
  ListedMount listed("/quiet", 43, {{"Directory", Serve(directory)}, {"UserMax", "10"}});
  listed.Connect();
  ASSERT_TRUE(Eventually([&] { return listed.Entry()->Listed(); }));
  answers.Set("tchsrv", FakeDirectory::Silence());
  // Five touches time out (SocketTimeout 5 s); the sixth due pass removes the listing.
  for (int touch = 1; touch <= 5; ++touch) {
    SCOPED_TRACE(touch);
    testsupport::AdvanceDirectoryClock(301);
    ASSERT_TRUE(directory.WaitForRequests(1 + touch, 5s));
    testsupport::AdvanceDirectoryClock(6);
    // The entry drops the connection of a request that timed out.
    ASSERT_TRUE(Eventually([&] { return directory.open_connections() == 0; }));
    EXPECT_EQ(listed.Entry()->Status(), "Error: Connection Timed Out");
  }
  EXPECT_TRUE(WaitForMessage("<127.0.0.1> [/quiet] Error: Connection Timed Out"));
  testsupport::AdvanceDirectoryClock(301);
  ASSERT_TRUE(directory.WaitForRequests(7, 5s));
  EXPECT_EQ(directory.Requests()[6].target.substr(0, 7), "/remsrv");
  EXPECT_TRUE(
      WaitForMessage("<127.0.0.1> [/quiet] Attempting delisting due to too many touch errors"));
  listed.Disconnect();
}

TEST_F(ShoutcastYPTest, AnswerBodiesAreReadUpToTheirCap) {
  const std::string padding(ShoutcastYP::kMaxBody, ' ');
  ShoutcastAnswers answers;
  // Lines past the cap are not read.
  answers.Set("addsrv", FakeDirectory::ShoutcastBody(padding + "\n" + kAck));
  FakeDirectory late(answers.Handler());
  ListedMount first("/capped", 44, {{"Directory", Serve(late)}, {"UserMax", "10"}});
  first.Connect();
  ASSERT_TRUE(WaitForMessage("<127.0.0.1> [/capped] Error: (No icy-response!)"));
  first.Disconnect();

  // A body announced far beyond the cap is taken once the cap is reached, without waiting for
  // the rest.
  const std::string text = std::string(kAck) + padding;
  ShoutcastAnswers huge;
  huge.Set("addsrv",
           FakeDirectory::Reply{
               {{"HTTP/1.0 200 OK\r\nContent-Length: 1000000000\r\n\r\n" + text, {}}}, true});
  FakeDirectory endless(huge.Handler());
  ListedMount second("/huge", 45, {{"Directory", Serve(endless)}, {"UserMax", "10"}});
  second.Connect();
  ASSERT_TRUE(Eventually([&] { return second.Entry()->Listed(); }));
  second.Disconnect();
}

TEST(ShoutcastAnswerParse, LinesOfKeyAndValue) {
  struct Case {
    std::string body;
    Fields fields;
  };
  const std::vector<Case> cases = {
      {"icy-response: ack\r\nicy-id: 1234\r\nicy-tchfrq: 5\r\n",
       {{"icy-response", "ack"}, {"icy-id", "1234"}, {"icy-tchfrq", "5"}}},
      {"a:1\nno colon here\n\n b :\t2 \r\na:3", {{"a", "3"}, {"b", "2"}}},
      {"url: http://x.example:80/\n", {{"url", "http://x.example:80/"}}},
      {"Icy-Response: ack\n", {{"Icy-Response", "ack"}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShoutcastYP::parse_shoutcast_resp(c.body), c.fields) << c.body;
  }
}

} // namespace
