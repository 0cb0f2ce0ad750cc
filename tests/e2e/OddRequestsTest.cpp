// The real binary meets first lines that are neither a request nor an ICY login, and HEAD
// requests: curl asking for headers only over one kept connection, and a raw connection that
// asks HEAD then GET on the same connection.

#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/Patterns.h"
#include "support/ReceiverE2E.h"
#include "support/StreamE2E.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ReceiverServer;

constexpr const char* kMounts = "SourceMount1=/live\nSourceUser1=deejay\nSourcePass1=secret\n"
                                "SourceMount2=/empty\n";
// Well below the 15 seconds a request may take to arrive.
constexpr auto kPrompt = 3s;

std::string Url(const ReceiverServer& server, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(server.port()) + path;
}

// An encoder whose password line is no login line is answered at once, as is any other line that
// is no request line; the log names the address and why, never the line.
TEST(OddRequests, AFirstLineThatIsNeitherRequestNorLoginIsAnsweredAtOnce) {
  ReceiverServer server(kMounts);
  ASSERT_TRUE(server.Ready());
  struct Case {
    const char* line;
    const char* answer_starts;
    const char* logged;
  };
  const Case cases[] = {
      {"deejay:my secret\r\n", "invalid password\r\n",
       "<127.0.0.2> ICY Source refused, its login line holds a blank"},
      {"dj:pw\r\n", "invalid password\r\n",
       "<127.0.0.3> ICY Source refused, its login line is not 6 to 69 characters long"},
      {"hello there\r\n", "<!DOCTYPE",
       "<127.0.0.4> Receiver refused its first line, it is not a method, a path and a protocol"},
  };
  int from = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const int fd = testsupport::ConnectFrom(server.port(), "127.0.0." + std::to_string(from++));
    ASSERT_GE(fd, 0);
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(testsupport::SendAll(fd, c.line));
    bool closed = false;
    const std::string answer = testsupport::ReceiveFrom(fd, &closed, kPrompt);
    close(fd);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, kPrompt);
    EXPECT_TRUE(closed);
    EXPECT_EQ(answer.substr(0, std::string(c.answer_starts).size()), c.answer_starts) << answer;
    EXPECT_TRUE(server.WaitForLog(c.logged, 5s)) << server.EventLog();
  }
  const std::string log = server.EventLog();
  EXPECT_EQ(log.find("my secret"), std::string::npos) << log;
}

// curl asks for the headers of four answers over one kept connection, the last a live stream:
// each answer ends after its header, so every one is read whole and no new connection is made.
// A raw connection that asks HEAD of the live stream and then GET reads the second answer right
// after the first header.
TEST(OddRequests, HeadAnswersEndAfterTheirHeader) {
  if (!testsupport::HaveProgram("ffmpeg") || !testsupport::HaveProgram("curl")) {
    GTEST_SKIP() << "ffmpeg or curl not installed";
  }
  ReceiverServer server(kMounts);
  ASSERT_TRUE(server.Ready());
  auto encoder = testsupport::PushMp3(server.port(), "/live", "deejay", "secret", false);
  ASSERT_TRUE(testsupport::WaitForLive(server.port(), "/live", 15s));

  int status = -1;
  const std::string out = testsupport::Run(
      "curl -sS -I -m 10 -w 'connects=%{num_connects}\\n' '" + Url(server, "/nothere") + "' '" +
          Url(server, "/empty") + "' '" + Url(server, "/listen.m3u?mnt=/none") + "' '" +
          Url(server, "/live") + "' 2>&1",
      &status);
  EXPECT_EQ(status, 0) << out;
  std::vector<std::string> statuses;
  for (const auto& status_line : testsupport::FindAll(out, "HTTP/1\\.1 ([0-9]{3})")) {
    statuses.push_back(status_line[1]);
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"404", "503", "404", "200"})) << out;
  EXPECT_EQ(testsupport::Occurrences(out, "connects=1"), 1) << out;
  EXPECT_EQ(testsupport::Occurrences(out, "connects=0"), 3) << out;

  const int fd = testsupport::ConnectFrom(server.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(testsupport::SendAll(fd, "HEAD /live HTTP/1.1\r\nHost: h\r\n\r\n"));
  bool closed = false;
  const std::string head = testsupport::ReceiveFrom(fd, &closed, 5s);
  ASSERT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("Connection: Keep-Alive\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.size(), head.find("\r\n\r\n") + 4) << "nothing after the header: " << head;
  EXPECT_FALSE(closed);
  ASSERT_TRUE(
      testsupport::SendAll(fd, "GET /nothere HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  const std::string next = testsupport::ReceiveFrom(fd, &closed, 5s);
  close(fd);
  EXPECT_EQ(next.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << next;
  EXPECT_TRUE(closed);
}

} // namespace
