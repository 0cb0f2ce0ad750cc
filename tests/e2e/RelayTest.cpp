// Relays with the real binary: the relay request and the walk over several addresses against
// upstream peers written in the test, and a second server instance fed by ffmpeg whose mount
// the first relays to real players.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/CapturePeer.h"
#include "support/MediaFixtures.h"
#include "support/ReceiverE2E.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::CapturePeer;
using testsupport::ConnectFrom;
using testsupport::ReceiveFrom;
using testsupport::ReceiverServer;
using testsupport::SendAll;
using testsupport::WaitFor;

constexpr const char* kMp3 = "mp3-44100-stereo.mp3";
constexpr const char* kUserAgent = "User-Agent: Quillmoor Distributed Network Media "
                                   "Server/1.1.0 beta (Linux 64-bit)(Shoutcast compatible)\r\n";

std::string Mp3Bytes() {
  const std::vector<char> bytes = testsupport::ReadBytes(testsupport::MediaFixturePath(kMp3));
  return std::string(bytes.begin(), bytes.end());
}

// Occurrences of `text` in `log`.
int Count(const std::string& log, const std::string& text) {
  int n = 0;
  for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
    ++n;
  }
  return n;
}

// Address A refuses connections and carries credentials, address B answers with a short MP3
// stream and ends it. With DisconnectWait 1 the walk goes A, B, A and, a second later, B again;
// every line shows A without its credentials.
TEST(RelayTest, WalkOverAddressesWithTheRelayRequest) {
  if (!testsupport::HaveMedia()) {
    GTEST_SKIP() << "ffmpeg is missing";
  }
  const std::string mp3 = Mp3Bytes();
  CapturePeer upstream(std::vector<CapturePeer::Piece>{
      {"HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\nicy-name: Upstream\r\n\r\n", {}},
      {mp3.substr(0, 32768), 50ms}});
  const int closed_port = testsupport::FreePort();
  const std::string a = "http://dj:topsecret@127.0.0.1:" + std::to_string(closed_port) + "/a";
  const std::string shown_a = "http://***@127.0.0.1:" + std::to_string(closed_port) + "/a";
  ReceiverServer server("SourceMount1=/relayed\nSourceRelay1=" + a +
                        "\nSourceRelay1=" + upstream.Url("/live") + "\nSourceDisconnectWait1=1\n");
  ASSERT_TRUE(server.Ready());

  const std::string request = upstream.Next(10s);
  EXPECT_EQ(request.rfind("GET /live HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_NE(request.find(kUserAgent), std::string::npos) << request;
  EXPECT_NE(request.find("\r\nIcy-MetaData: 1\r\n"), std::string::npos) << request;
  EXPECT_NE(request.find("\r\nAccept-Encoding: chunked\r\n"), std::string::npos) << request;

  EXPECT_TRUE(WaitFor([&] { return Count(server.EventLog(), "Relay Connected") >= 2; }, 20s))
      << server.EventLog();
  const std::string log = server.EventLog();
  const std::string failed_a = "<" + shown_a + "> Relay Connect Failed (A: )";
  const std::string connected = "<127.0.0.1> Relay Connected (A: 127.0.0.1)";
  const std::string ended = "<127.0.0.1> Relay Disconnected Gracefully (A: 127.0.0.1)";
  // A, B (connected, then ended), A again, B again.
  const auto first_a = log.find(failed_a);
  const auto first_b = log.find(connected);
  const auto first_end = log.find(ended);
  const auto second_a = log.find(failed_a, first_a + 1);
  const auto second_b = log.find(connected, first_b + 1);
  ASSERT_NE(first_a, std::string::npos) << log;
  ASSERT_NE(first_end, std::string::npos) << log;
  ASSERT_NE(second_a, std::string::npos) << log;
  EXPECT_LT(first_a, first_b);
  EXPECT_LT(first_b, first_end);
  EXPECT_LT(first_end, second_a);
  EXPECT_LT(second_a, second_b);
  EXPECT_EQ(log.find("topsecret"), std::string::npos) << log;
}

} // namespace
