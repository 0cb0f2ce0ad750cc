// An encoder that sends over TLS: ffmpeg's icecast output with "-tls 1" (a PUT without a length,
// taken as SOURCE) sends each MP3 frame in a record of its own. The server reads it as fast as
// it comes: a listener gets the whole stream while it is sent, and the mount is free for the
// next encoder as soon as the first one has ended.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/ReceiverE2E.h"
#include "support/StreamE2E.h"
#include "support/TestCerts.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::ReadFile;
using testsupport::ReceiverServer;
using testsupport::StreamListener;
using testsupport::TempDir;

constexpr int kSeconds = 20;
// 128 kbit/s MP3.
constexpr std::size_t kBytesPerSecond = 16000;
// The listener joins within a burst's length (8 s) of the start, so it can have every byte;
// read at ten records a second, the server had a quarter.
constexpr std::size_t kExpectedBytes = kSeconds * kBytesPerSecond * 8 / 10;
// After its encoder ends, the mount lets it go within this; a backlog took minutes to drain.
constexpr auto kLeaveWithin = 5s;
constexpr auto kEncoderEnd = std::chrono::seconds(kSeconds) + 40s;

std::unique_ptr<Child> PushOverTls(int tls_port, int seconds, const TempDir& dir,
                                   const std::string& name) {
  return std::make_unique<Child>(testsupport::PushMp3Command(tls_port, "/live", "deejay", "secret",
                                                             seconds, "Quill TLS", {"-tls", "1"}),
                                 dir.path(), "", dir.file(name));
}

TEST(EncoderTls, FfmpegOverTlsIsReadAtItsRateAndFreesTheMountWhenItEnds) {
  ASSERT_TRUE(testsupport::HaveProgram("ffmpeg")) << "run scripts/install-deps.sh";
  TempDir certs;
  const testsupport::CertFiles files =
      testsupport::MakeSelfSigned(certs.path(), "server", "/CN=localhost");
  const int tls_port = testsupport::FreePort();
  ReceiverServer server("ListenTLS=127.0.0.1:" + std::to_string(tls_port) +
                        "\nCertificateFile1=" + files.cert + "\nCertificateKey1=" + files.key +
                        "\nSourceMount1=/live\nSourceUser1=deejay\nSourcePass1=secret\n");
  ASSERT_TRUE(server.Ready()) << ReadFile(server.dir().file("stderr.txt"));
  ASSERT_TRUE(testsupport::WaitForMount(server.port(), "/live", 20s));
  ASSERT_TRUE(testsupport::WaitUntilAccepting(tls_port, 20s));

  auto encoder = PushOverTls(tls_port, kSeconds, certs, "first.txt");
  ASSERT_TRUE(testsupport::WaitForLive(server.port(), "/live", 20s))
      << ReadFile(certs.file("first.txt")) << server.EventLog();
  StreamListener listener(server.port(), "GET /live HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(listener.ReadHeader(5s));
  ASSERT_NE(listener.header.find(" 200 "), std::string::npos) << listener.header;

  // Read while the encoder sends, so the listener never holds the server back.
  const auto deadline = std::chrono::steady_clock::now() + kEncoderEnd;
  int status = -1;
  while (!encoder->Wait(0ms, &status)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the encoder did not end";
    listener.ReadBody(SIZE_MAX, 200ms);
  }
  EXPECT_EQ(status, 0) << ReadFile(certs.file("first.txt"));

  // The source leaves once the encoder has ended, not after draining a backlog.
  EXPECT_TRUE(testsupport::WaitFor(
      [&] {
        listener.ReadBody(SIZE_MAX, 20ms);
        return server.EventLog().find("Source Disconnected") != std::string::npos;
      },
      kLeaveWithin))
      << server.EventLog();
  EXPECT_GE(listener.body.size(), kExpectedBytes)
      << "of " << kSeconds << " s sent, the listener got " << listener.body.size() / kBytesPerSecond
      << " s";

  // The next DJ, over TLS too, is taken: ffmpeg ends with an error when it is refused.
  auto next = PushOverTls(tls_port, 3, certs, "next.txt");
  EXPECT_TRUE(next->Wait(kEncoderEnd, &status));
  EXPECT_EQ(status, 0) << ReadFile(certs.file("next.txt"));
  const std::string log = server.EventLog();
  EXPECT_EQ(log.find("is in use"), std::string::npos) << log;
  const auto left = log.find("Source Disconnected");
  EXPECT_NE(left, std::string::npos);
  EXPECT_NE(log.find("Incoming HTTP Source", left), std::string::npos) << log;
}

} // namespace
