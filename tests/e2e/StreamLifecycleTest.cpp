// A listener's life on the real server: a standby encoder takes over, a fallback mount stands
// in while the own mount has no source and the listener returns, and the ends of a connection:
// the queue limit of a slow reader, the no-data time-out and the mount's listener timer.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/ReceiverE2E.h"
#include "support/StreamE2E.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::IcyEncoder;
using testsupport::ReceiverServer;
using testsupport::StreamListener;

constexpr std::size_t kEncoderInterval = 4096;
constexpr std::size_t kMountInterval = 8192;
constexpr const char* kIcyGet = "GET /main HTTP/1.0\r\nIcy-MetaData: 1\r\n\r\n";

std::string Audio() {
  std::string audio = testsupport::Mp3Frames(3);
  audio.resize(audio.size() / kEncoderInterval * kEncoderInterval);
  return audio;
}

// An ICY encoder logged in and past its header; empty when the login failed.
std::unique_ptr<IcyEncoder> Encoder(int port, const std::string& login, bool with_titles) {
  std::unique_ptr<IcyEncoder> encoder;
  testsupport::WaitFor(
      [&] {
        encoder = std::make_unique<IcyEncoder>(port, login);
        return encoder->accepted();
      },
      10s);
  if (!encoder->accepted()) {
    return nullptr;
  }
  std::string header = "content-type:audio/mpeg\r\nicy-name:" + login.substr(0, login.find(':'));
  if (with_titles) {
    header += "\r\nicy-metaint:" + std::to_string(kEncoderInterval);
  }
  encoder->Send(header + "\r\n\r\n");
  return encoder;
}

// An encoder that sends `audio` with its title blocks over and over in real time (128 kbit/s) on a
// thread of its own, as a live encoder does, until it is stopped; stopping ends its connection.
class Feeding {
public:
  Feeding(std::unique_ptr<IcyEncoder> encoder, const std::string& audio, const std::string& title)
      : encoder_(std::move(encoder)) {
    const std::string stream = testsupport::WithIcyBlocks(audio, kEncoderInterval, title);
    thread_ = std::thread([this, stream] {
      constexpr std::size_t kSlice = 4000;
      for (std::size_t at = 0; !stop_.load(); at = (at + kSlice) % stream.size()) {
        if (!encoder_->Send(stream.substr(at, kSlice))) {
          return;
        }
        std::this_thread::sleep_for(250ms);
      }
    });
  }
  ~Feeding() { Stop(); }
  Feeding(const Feeding&) = delete;
  Feeding& operator=(const Feeding&) = delete;
  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) {
      thread_.join();
    }
    encoder_->Close();
  }

private:
  std::unique_ptr<IcyEncoder> encoder_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Reads until `text` is in what the listener received.
bool ReadUntil(StreamListener& listener, const std::string& text,
               std::chrono::milliseconds timeout) {
  return testsupport::WaitFor(
      [&] {
        listener.ReadBody(listener.body.size() + 1, 100ms);
        return listener.body.find(text) != std::string::npos;
      },
      timeout);
}

TEST(StreamLifecycle, StandbyEncoderTakesOverAndListenersStay) {
  if (!testsupport::HaveProgram("ffmpeg")) {
    GTEST_SKIP() << "ffmpeg is missing";
  }
  ReceiverServer server("SourceMount1=/main\nSourceUser1=deejay\nSourcePass1=secret\n");
  ASSERT_TRUE(server.Ready());
  auto http = testsupport::PushMp3(server.port(), "/main", "deejay", "secret", false);
  ASSERT_TRUE(testsupport::WaitForLive(server.port(), "/main", 15s)) << server.EventLog();
  auto standby = Encoder(server.port(), "deejay:secret", true);
  ASSERT_TRUE(standby);
  const std::string audio = Audio();
  standby->Send(testsupport::WithIcyBlocks(audio, kEncoderInterval, "Standby Song"));

  StreamListener listener(server.port(), kIcyGet);
  ASSERT_TRUE(listener.ReadHeader(5s));
  listener.ReadBody(16384, 5s);
  ASSERT_EQ(listener.body.find("Standby Song"), std::string::npos) << "the HTTP encoder plays";

  http->Signal(SIGKILL);
  http->Wait(5s);
  // The standby source is joined at its next packet; its current title comes with it.
  for (int i = 0; i < 3 && listener.body.find("Standby Song") == std::string::npos; ++i) {
    standby->Send(testsupport::WithIcyBlocks(audio, kEncoderInterval, "Standby Song"));
    ReadUntil(listener, "Standby Song", 3s);
  }
  EXPECT_NE(listener.body.find("Standby Song"), std::string::npos) << server.EventLog();
  EXPECT_FALSE(listener.closed) << "the listener stayed through the change";
}

TEST(StreamLifecycle, FallbackMountStandsInAndTheListenerReturns) {
  if (!testsupport::HaveProgram("ffmpeg") || !testsupport::HaveProgram("mpg123")) {
    GTEST_SKIP() << "ffmpeg or mpg123 is missing";
  }
  ReceiverServer server(
      "SourceMount1=/main\nSourceUser1=deejay\nSourcePass1=secret\nSourceBackup1=/backup\n"
      "SourceMount2=/backup\nSourceUser2=other\nSourcePass2=secret2\n");
  ASSERT_TRUE(server.Ready());
  const std::string audio = Audio();
  auto backup_encoder = Encoder(server.port(), "other:secret2", true);
  ASSERT_TRUE(backup_encoder);
  Feeding backup(std::move(backup_encoder), audio, "Backup Song");
  auto main_encoder = Encoder(server.port(), "deejay:secret", true);
  ASSERT_TRUE(main_encoder);
  auto main = std::make_unique<Feeding>(std::move(main_encoder), audio, "Main Song");
  ASSERT_TRUE(testsupport::WaitForLive(server.port(), "/main", 10s)) << server.EventLog();

  Child player(
      {"mpg123", "-q", "-t", "http://127.0.0.1:" + std::to_string(server.port()) + "/main"});
  StreamListener listener(server.port(), kIcyGet);
  ASSERT_TRUE(listener.ReadHeader(5s));
  ASSERT_TRUE(ReadUntil(listener, "Main Song", 5s));

  main->Stop();
  EXPECT_TRUE(ReadUntil(listener, "Backup Song", 10s)) << server.EventLog();

  auto again = Encoder(server.port(), "deejay:secret", true);
  ASSERT_TRUE(again);
  Feeding returned(std::move(again), audio, "Return Song");
  EXPECT_TRUE(ReadUntil(listener, "Return Song", 10s)) << server.EventLog();

  std::string stream;
  std::vector<std::string> blocks;
  EXPECT_TRUE(testsupport::ParseIcyStream(listener.body, kMountInterval, &stream, &blocks))
      << "the blocks stay in step across both moves";
  EXPECT_FALSE(listener.closed);
  EXPECT_FALSE(player.Wait(0ms)) << "mpg123 kept playing through the fallback and the return";
}

TEST(StreamLifecycle, SlowListenerIsClosedByTheQueueLimit) {
  if (!testsupport::HaveProgram("ffmpeg") || !testsupport::HaveProgram("curl")) {
    GTEST_SKIP() << "ffmpeg or curl is missing";
  }
  ReceiverServer server("SourceMount1=/main\nSourceUser1=deejay\nSourcePass1=secret\n");
  ASSERT_TRUE(server.Ready());
  auto encoder = Encoder(server.port(), "deejay:secret", false);
  ASSERT_TRUE(encoder);
  const std::string audio = testsupport::Mp3Frames(10);
  encoder->Send(audio);
  ASSERT_TRUE(testsupport::WaitForLive(server.port(), "/main", 10s));

  Child slow({"curl", "-s", "--limit-rate", "1k", "-o", "/dev/null",
              "http://127.0.0.1:" + std::to_string(server.port()) + "/main"});
  ASSERT_TRUE(server.WaitForLog("{UA: curl/", 5s));
  // Far more than the queue limit and the socket buffers together, as fast as it goes.
  for (int i = 0; i < 60; ++i) {
    encoder->Send(audio);
  }
  EXPECT_TRUE(
      server.WaitForLog("> Connection Closed (No buffer space available) [U: Anonymous]", 20s))
      << server.EventLog();
}

TEST(StreamLifecycle, SilentMountClosesListenersAfterClientTimeout) {
  if (!testsupport::HaveProgram("ffmpeg")) {
    GTEST_SKIP() << "ffmpeg is missing";
  }
  ReceiverServer server(
      "ClientTimeout=2\nSourceMount1=/main\nSourceUser1=deejay\nSourcePass1=secret\n");
  ASSERT_TRUE(server.Ready());
  auto encoder = Encoder(server.port(), "deejay:secret", false);
  ASSERT_TRUE(encoder);
  encoder->Send(Audio());
  ASSERT_TRUE(testsupport::WaitForLive(server.port(), "/main", 10s));
  StreamListener listener(server.port(), "GET /main HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(listener.ReadHeader(5s));
  listener.ReadBody(4096, 5s);

  encoder->Close();
  const auto left = std::chrono::steady_clock::now();
  EXPECT_TRUE(listener.WaitClosed(10s));
  EXPECT_GE(std::chrono::steady_clock::now() - left, 1s) << "not before the time-out";
  EXPECT_TRUE(server.WaitForLog("[L: 0]", 5s));
}

TEST(StreamLifecycle, MountListenerTimerEndsAListenerAfterItsMinute) {
  if (!testsupport::HaveProgram("ffmpeg")) {
    GTEST_SKIP() << "ffmpeg is missing";
  }
  ReceiverServer server(
      "SourceMount1=/main\nSourceUser1=deejay\nSourcePass1=secret\nSourceListenerTimer1=1\n");
  ASSERT_TRUE(server.Ready());
  auto push = testsupport::PushMp3(server.port(), "/main", "deejay", "secret", false, 80);
  ASSERT_TRUE(testsupport::WaitForLive(server.port(), "/main", 15s));
  StreamListener listener(server.port(), "GET /main HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(listener.ReadHeader(5s));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(listener.WaitClosed(75s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 58s);
  EXPECT_TRUE(server.WaitForLog("secs) [I: ", 5s));
}

} // namespace
