// Host-name lookup with the real binary: with NameLookups on, a listener from 127.0.0.1 is
// recorded in the access log under its host name.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/MediaFixtures.h"
#include "support/ReceiverE2E.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ConnectFrom;
using testsupport::ReceiveFrom;
using testsupport::ReceiverServer;
using testsupport::SendAll;
using testsupport::WaitFor;

// Reads what arrives on `fd` for `span`; answers it.
std::string ReadFor(int fd, std::chrono::milliseconds span) {
  // Polls in slices of at most 50 ms, so the deadline is checked again even when nothing arrives;
  // a span of 1500 ms overruns by about one slice at most.
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // A timeout (0) and a failed poll (-1) are handled alike: back to the deadline check.
    if (poll(&p, 1, 50) != 1) {
      continue;
    }
    char chunk[16384];
    const ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
    // 0 means the peer closed and a negative value is an error; either ends the read before the
    // span is over, keeping what came so far.
    if (n <= 0) {
      break;
    }
    got.append(chunk, static_cast<std::size_t>(n));
  }
  return got;
}

TEST(NameLookupTest, ListenerHostNameReachesTheAccessLog) {
  if (!testsupport::HaveMedia()) {
    GTEST_SKIP() << "ffmpeg is missing";
  }
  ReceiverServer server(
      "NameLookups=true\nHostname=server.example\nSourceMount1=/live\nSourceUser1=deejay\n"
      "SourcePass1=secret\n");
  ASSERT_TRUE(server.Ready());
  EXPECT_TRUE(server.WaitForLog("Name Lookup Thread started.", 10s)) << server.EventLog();

  int encoder = -1;
  // Each failed try closes its own socket, so only the accepted connection stays open in `encoder`
  // for the headers and audio sent below.
  ASSERT_TRUE(WaitFor(
      [&] {
        encoder = ConnectFrom(server.port());
        SendAll(encoder, "deejay:secret\r\n");
        bool closed = false;
        if (ReceiveFrom(encoder, &closed, 2s).rfind("OK2", 0) == 0) {
          return true;
        }
        close(encoder);
        return false;
      },
      20s));
  // The empty line ends the headers; the bytes after it on this connection are the audio.
  SendAll(encoder, "content-type:audio/mpeg\r\nicy-name:Live\r\n\r\n");
  const std::vector<char> mp3 =
      testsupport::ReadBytes(testsupport::MediaFixturePath("mp3-44100-stereo.mp3"));
  SendAll(encoder, std::string(mp3.begin(), mp3.end()));

  std::string answer;
  // Only a 503 is asked again. An empty answer also ends the wait, and the check for 200 below
  // then fails.
  ASSERT_TRUE(WaitFor(
      [&] {
        int fd = ConnectFrom(server.port());
        SendAll(fd, "GET /live HTTP/1.0\r\nUser-Agent: lookup-test\r\n\r\n");
        // Connected long enough for the lookup thread's next turn.
        answer = ReadFor(fd, 1500ms);
        close(fd);
        return answer.find(" 503 ") == std::string::npos;
      },
      10s));
  close(encoder);
  ASSERT_NE(answer.find(" 200 "), std::string::npos) << answer.substr(0, 200);

  // The access record of the listener: s-ip, s-dns, then c-ip 127.0.0.1 and c-dns localhost.
  const std::string w3c = server.dir().file("quillmoor-w3c.log");
  // The User-Agent sent above marks this listener's record, which may reach the file some time
  // after the socket closes.
  EXPECT_TRUE(WaitFor(
      [&] { return testsupport::ReadFile(w3c).find("lookup-test") != std::string::npos; }, 10s));
  const std::string records = testsupport::ReadFile(w3c);
  // server.example comes from the Hostname setting, while localhost has to come from looking up
  // 127.0.0.1. The outer spaces make the first and last fields match whole.
  EXPECT_NE(records.find(" 127.0.0.1 server.example 127.0.0.1 localhost "), std::string::npos)
      << records;
}

} // namespace
