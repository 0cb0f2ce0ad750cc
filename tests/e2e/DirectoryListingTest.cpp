// Directory listing on the real server: ffmpeg pushes a public stream, fake directories on
// loopback see the mount added, touched and removed (when the source leaves and when the server
// stops), and directories that answer slowly, never or with garbage, or whose name a name server
// holds, leave the stream, the panel and the pool alone. A source that sends no title after one
// that did shows none, in the directory as everywhere.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/DirectoryTestSupport.h"
#include "support/FakeDirectory.h"
#include "support/FakeNameServer.h"
#include "support/OwnNamespaces.h"
#include "support/ReceiverE2E.h"
#include "support/StreamE2E.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ActionOf;
using testsupport::Child;
using testsupport::FakeDirectory;
using testsupport::IcecastAnswers;
using testsupport::ReceiverServer;
using testsupport::StreamListener;
using Clock = std::chrono::steady_clock;

constexpr const char* kMountConfig = "SourceMount1=/live\nSourceUser1=deejay\nSourcePass1=secret\n";

// ffmpeg sending a public MP3 stream with its directory fields, in real time.
std::unique_ptr<Child> PublicEncoder(int port) {
  return testsupport::PushMp3(port, "/live", "deejay", "secret", false, 60, "Quill Directory",
                              {"-ice_public", "1", "-ice_genre", "Jazz & Blues", "-ice_description",
                               "Late night", "-ice_url", "http://radio.example/"});
}

std::vector<std::string> ActionsOf(FakeDirectory& directory) {
  std::vector<std::string> actions;
  for (const auto& seen : directory.Requests()) {
    actions.push_back(ActionOf(seen));
  }
  return actions;
}

bool WaitForActions(FakeDirectory& directory, const std::vector<std::string>& expected,
                    std::chrono::milliseconds timeout) {
  return testsupport::WaitFor([&] { return ActionsOf(directory) == expected; }, timeout);
}

TEST(DirectoryListing, APublicMountIsAddedTouchedAndRemoved) {
  if (!testsupport::HaveProgram("ffmpeg")) {
    GTEST_SKIP() << "ffmpeg is missing";
  }
  IcecastAnswers answers;
  FakeDirectory directory(answers.Handler());
  const std::string address =
      "http://yp:dirpass@127.0.0.1:" + std::to_string(directory.port()) + "/cgi-bin/yp-cgi";
  ReceiverServer server(std::string(kMountConfig) + "SourceDirectory1=" + address + "\n");
  ASSERT_TRUE(server.Ready());

  auto encoder = PublicEncoder(server.port());
  ASSERT_TRUE(WaitForActions(directory, {"add", "touch"}, 20s))
      << server.EventLog() << testsupport::ReadFile(server.dir().file("stderr.txt"));
  const auto seen = directory.Requests();
  EXPECT_EQ(seen[0].target, "/cgi-bin/yp-cgi");
  EXPECT_EQ(seen[0].Header("user-agent"), "Quillmoor/1.1.0 beta (Linux 64-bit)");
  EXPECT_EQ(seen[0].Header("authorization"), "Basic eXA6ZGlycGFzcw==");
  // The listen address names the port the server listens on, not a built-in one.
  EXPECT_EQ(seen[0].body.substr(0, seen[0].body.find("&b=")),
            "action=add&sn=Quill+Directory&listenurl=http://localhost:" +
                std::to_string(server.port()) + "%2Flive&genre=Jazz+%26+Blues");
  EXPECT_NE(seen[0].body.find("&type=audio%2Fmpeg&url=http%3A%2F%2Fradio.example%2F"
                              "&desc=Late+night&stype="),
            std::string::npos)
      << seen[0].body;
  EXPECT_EQ(seen[1].body.rfind("action=touch&sid=42&st=", 0), 0u) << seen[1].body;
  EXPECT_NE(seen[1].body.find("&max_listeners=-1&"), std::string::npos) << seen[1].body;

  // The encoder goes: the listing is removed.
  encoder->Signal(SIGKILL);
  encoder->Wait(5s);
  ASSERT_TRUE(WaitForActions(directory, {"add", "touch", "remove"}, 20s)) << server.EventLog();
  EXPECT_EQ(directory.Requests()[2].body, "action=remove&sid=42");

  // Back on the air, then the server stops: removed again before the process ends.
  encoder = PublicEncoder(server.port());
  ASSERT_TRUE(WaitForActions(directory, {"add", "touch", "remove", "add", "touch"}, 20s))
      << server.EventLog();
  server.Stop();
  EXPECT_EQ(ActionsOf(directory),
            (std::vector<std::string>{"add", "touch", "remove", "add", "touch", "remove"}));

  const std::string log = server.EventLog();
  for (const char* line :
       {"<127.0.0.1> [/live] ACK: Added (id: 42 | tchfrq: 180)",
        "<127.0.0.1> [/live] ACK: Touched (tchfrq: 180)", "<127.0.0.1> [/live] ACK: Removed"}) {
    EXPECT_NE(log.find(std::string("] ") + line + "\n"), std::string::npos) << line << "\n" << log;
  }
  EXPECT_EQ(log.find("dirpass"), std::string::npos) << log;
  EXPECT_EQ(log.find("secret"), std::string::npos) << log;
}

TEST(DirectoryListing, DirectoriesThatFailLeaveTheStreamAndTheStopAlone) {
  if (!testsupport::HaveProgram("ffmpeg")) {
    GTEST_SKIP() << "ffmpeg is missing";
  }
  FakeDirectory silent([](const FakeDirectory::Seen&) { return FakeDirectory::Silence(); });
  FakeDirectory garbage([](const FakeDirectory::Seen&) {
    return FakeDirectory::Answer(std::string("\x00\xff\x13 not an answer", 17));
  });
  // Answers in pieces, each after a pause longer than the request may take.
  FakeDirectory slow([](const FakeDirectory::Seen&) {
    return FakeDirectory::Reply{{{"HTTP/1.0 200 OK\r\n", 1500ms}, {"YPResponse: 1\r\n", 1500ms}},
                                true};
  });
  ReceiverServer server(std::string(kMountConfig) + "SocketTimeout=2\n" + "SourceDirectory1=" +
                        silent.Url("/yp") + "\n" + "SourceDirectory1=" + garbage.Url("/yp") + "\n" +
                        "SourceDirectory1=" + slow.Url("/yp") + "\n");
  ASSERT_TRUE(server.Ready());
  auto encoder = PublicEncoder(server.port());
  ASSERT_TRUE(testsupport::WaitForLive(server.port(), "/live", 20s)) << server.EventLog();

  StreamListener listener(server.port(), "GET /live HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(listener.ReadHeader(5s));
  ASSERT_TRUE(silent.WaitForRequests(1, 10s));
  ASSERT_TRUE(garbage.WaitForRequests(1, 10s));
  ASSERT_TRUE(slow.WaitForRequests(1, 10s));
  EXPECT_TRUE(server.WaitForLog("<127.0.0.1> [/live] NAK: Connection timed out", 15s))
      << server.EventLog();
  EXPECT_TRUE(server.WaitForLog("<127.0.0.1> [/live] NAK: Connection failed", 15s))
      << server.EventLog();
  // While the directories misbehave the listener is served in real time: 128 kbit/s.
  listener.ReadBody(64 * 1024, 10s);
  EXPECT_GE(listener.body.size(), 64u * 1024) << server.EventLog();
  EXPECT_FALSE(listener.closed);

  // Bounded: Stop fails the test when the server has not ended within its limit.
  server.Stop();
}

TEST(DirectoryListing, ANewSourceWithoutATitleShowsNone) {
  if (!testsupport::HaveProgram("ffmpeg")) {
    GTEST_SKIP() << "ffmpeg is missing";
  }
  IcecastAnswers answers;
  FakeDirectory directory(answers.Handler());
  ReceiverServer server(std::string(kMountConfig) + "SourceDirectory1=" + directory.Url("/yp") +
                        "\n");
  ASSERT_TRUE(server.Ready());
  const auto shows = [&server](const std::string& song) {
    return testsupport::WaitFor(
        [&] {
          return server.Curl("", "/status.json").find("\"meta_song\":\"" + song + "\"") !=
                 std::string::npos;
        },
        10s);
  };

  // The first encoder sets a title, which a listener hears; then it leaves.
  auto encoder = PublicEncoder(server.port());
  ASSERT_TRUE(WaitForActions(directory, {"add", "touch"}, 20s)) << server.EventLog();
  const std::string update =
      server.Curl("", "/admin.cgi?mode=updinfo&pass=deejay:secret&song=Old+Title");
  ASSERT_EQ(update.rfind("HTTP/1.1 200", 0), 0u) << update;
  ASSERT_TRUE(shows("Old Title")) << server.Curl("", "/status.json");
  StreamListener staying(server.port(), "GET /live HTTP/1.0\r\nIcy-MetaData: 1\r\n\r\n");
  ASSERT_TRUE(staying.ReadHeader(5s));
  const std::size_t metaint = std::stoul(staying.Header("icy-metaint"));
  ASSERT_TRUE(testsupport::WaitForText(staying, "StreamTitle='Old Title';", 10s));
  encoder->Signal(SIGKILL);
  encoder->Wait(5s);
  ASSERT_TRUE(WaitForActions(directory, {"add", "touch", "remove"}, 20s)) << server.EventLog();

  // ffmpeg, which sends no title, takes over: the statistics, the directory's touch and the
  // listener that stayed all say there is none now, and a new listener hears no title.
  encoder = PublicEncoder(server.port());
  ASSERT_TRUE(WaitForActions(directory, {"add", "touch", "remove", "add", "touch"}, 20s))
      << server.EventLog();
  EXPECT_EQ(directory.Requests()[4].body.rfind("action=touch&sid=42&st=&", 0), 0u)
      << directory.Requests()[4].body;
  EXPECT_TRUE(shows("")) << server.Curl("", "/status.json");
  EXPECT_TRUE(testsupport::WaitForText(staying, "StreamTitle='';StreamUrl='';", 10s));
  EXPECT_EQ(testsupport::IcyTitles(staying.body, metaint),
            (std::vector<std::string>{"Old Title", ""}));
  StreamListener joining(server.port(), "GET /live HTTP/1.0\r\nIcy-MetaData: 1\r\n\r\n");
  ASSERT_TRUE(joining.ReadHeader(5s));
  joining.ReadBody(4 * metaint, 10s);
  EXPECT_GE(joining.body.size(), 4 * metaint);
  EXPECT_EQ(testsupport::IcyTitles(joining.body, metaint), std::vector<std::string>{});
}

// In namespaces of the test's own, whose name server never answers the names of lame.test (the
// resolver gives up after 30 s) and whose hosts file names healthy.test: a mount listed in four
// directories of a held name and in one named healthy.test, on a server of two pool workers.
// Waiting for the held name holds no worker: once the name has been asked for, the panel, the
// status page and new listeners are answered at once, again and again, and the healthy
// directory sees its add.
TEST(DirectoryListing, ADirectoryWhoseNameIsHeldHoldsNoWorker) {
  if (!testsupport::HaveProgram("ffmpeg") || !testsupport::HaveProgram("ip") ||
      !testsupport::HaveProgram("curl")) {
    GTEST_SKIP() << "ffmpeg, ip or curl is missing";
  }
  testsupport::RunWithOwnNameServer(
      "127.0.0.1 healthy.test\n", "timeout:30 attempts:1",
      [&](testsupport::FakeNameServer& names) {
        names.Hold("lame.test");
        IcecastAnswers answers;
        FakeDirectory healthy(answers.Handler());
        std::string config = std::string(kMountConfig) +
                             "ThreadPool=4\nSocketTimeout=5\nAdminUser=admin\nAdminPass=adminpw\n";
        for (const char* path : {"/a", "/b", "/c", "/d"}) {
          config += std::string("SourceDirectory1=http://yp.lame.test") + path + "\n";
        }
        config +=
            "SourceDirectory1=http://healthy.test:" + std::to_string(healthy.port()) + "/yp\n";
        ReceiverServer server(config);
        if (!server.Ready()) {
          std::cout << "the server did not start";
          return 1;
        }
        auto encoder = PublicEncoder(server.port());
        std::string why;
        if (!names.WaitQuestions("yp.lame.test", 1, 20s)) {
          why += "the held name was never asked for; ";
        }
        std::chrono::milliseconds longest{0};
        const auto timed = [&](const char* what, const std::function<bool()>& answered) {
          const auto began = Clock::now();
          const bool ok = answered();
          const auto took =
              std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
          longest = std::max(longest, took);
          if (!ok || took >= 1s) {
            why += std::string(what) +
                   (ok ? " took " + std::to_string(took.count()) + " ms" : " was not answered") +
                   "; ";
          }
        };
        for (int round = 0; round < 5; ++round) {
          timed("the panel", [&] {
            return server.Curl("-u admin:adminpw", "/admin/stream/1/").rfind("HTTP/1.1 200", 0) ==
                   0;
          });
          timed("the status page",
                [&] { return server.Curl("", "/status.json").rfind("HTTP/1.1 200", 0) == 0; });
          timed("a new listener", [&] {
            StreamListener listener(server.port(), "GET /live HTTP/1.0\r\n\r\n");
            return listener.ReadHeader(10s) && listener.header.rfind("HTTP/1.0 200", 0) == 0;
          });
        }
        if (!healthy.WaitForRequests(1, 5s)) {
          why += "the healthy directory saw no add within 5 s; ";
        }
        std::cout << "beside a held directory name: answered within " << longest.count() << " ms\n";
        if (!why.empty()) {
          std::cout << why << "\n" << server.EventLog();
        }
        return why.empty() ? 0 : 1;
      },
      180s);
}

} // namespace
