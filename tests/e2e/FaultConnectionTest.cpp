// Connections that hold the server's resources: hundreds of requests trickled byte by byte,
// half sent or never sent are dropped unanswered after 15 seconds while listeners play on, a
// server out of descriptors logs, idles, keeps its listeners and serves again once they are
// free, and long polls whose clients left free their descriptors at once.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/FaultLoad.h"
#include "support/ReceiverE2E.h"
#include "support/StreamE2E.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::FaultServer;
using testsupport::StreamListener;

constexpr const char* kMount = "SourceMount1=/live\nSourceUser1=deejay\nSourcePass1=secret\n";
constexpr const char* kListen = "GET /live HTTP/1.0\r\n\r\n";
constexpr int kTrickled = 150;
constexpr int kHalfOpen = 150; // every other one sends part of a header, the rest nothing
constexpr auto kRequestTimeLimit = 15s;
constexpr auto kTrickleStep = 200ms;
// 128 kbit/s, with room for a slow start of the encoder.
constexpr double kMinBytesPerSecond = 16000 * 0.7;

// Reads whatever is there; a stream that closes or fails is marked.
struct Held {
  int fd = -1;
  std::size_t answer_bytes = 0;
  bool closed = false;
  Clock::duration closed_after{};
};

void Drain(Held& held, Clock::time_point opened) {
  char chunk[4096];
  for (;;) {
    const ssize_t n = recv(held.fd, chunk, sizeof(chunk), MSG_DONTWAIT);
    if (n > 0) {
      held.answer_bytes += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      held.closed = true;
      held.closed_after = Clock::now() - opened;
      close(held.fd);
      held.fd = -1;
    }
    return;
  }
}

TEST(FaultConnection, TrickledAndHalfOpenRequestsAreDroppedWhileListenersPlay) {
  if (!testsupport::HaveProgram("ffmpeg")) {
    GTEST_SKIP() << "ffmpeg is missing";
  }
  FaultServer server(kMount);
  ASSERT_TRUE(server.Ready());
  auto push = testsupport::PushMp3(server.port(), "/live", "deejay", "secret", false, 60);
  ASSERT_TRUE(testsupport::WaitForLive(server.port(), "/live", 15s)) << server.EventLog();
  StreamListener early(server.port(), kListen);
  ASSERT_TRUE(early.ReadHeader(5s));

  const auto opened = Clock::now();
  std::vector<Held> held;
  for (int i = 0; i < kTrickled + kHalfOpen; ++i) {
    Held h;
    h.fd = testsupport::ConnectFrom(server.port());
    ASSERT_GE(h.fd, 0);
    if (i >= kTrickled && i % 2 == 0) {
      testsupport::SendAll(h.fd, "GET /live HTTP/1.0\r\nUser-Agent: half");
    }
    held.push_back(h);
  }
  const std::string trickle = "GET /live HTTP/1.0\r\nX-Slow: " + std::string(200, 'a');
  std::unique_ptr<StreamListener> late;
  std::size_t step = 0;
  const auto all_closed = [&] {
    for (const auto& h : held) {
      if (!h.closed) {
        return false;
      }
    }
    return true;
  };
  while (!all_closed() && Clock::now() - opened < kRequestTimeLimit + 8s) {
    for (int i = 0; i < kTrickled; ++i) {
      if (!held[i].closed && step < trickle.size()) {
        send(held[i].fd, trickle.data() + step, 1, MSG_NOSIGNAL);
      }
    }
    ++step;
    for (auto& h : held) {
      if (!h.closed) {
        Drain(h, opened);
      }
    }
    early.ReadBody(early.body.size() + 65536, kTrickleStep);
    if (!late && Clock::now() - opened > 5s) {
      // A listener arriving while the held connections wait is served at once.
      late = std::make_unique<StreamListener>(server.port(), kListen);
      EXPECT_TRUE(late->ReadHeader(5s));
      EXPECT_NE(late->header.find(" 200 "), std::string::npos) << late->header;
      late->ReadBody(16384, 5s);
      EXPECT_GE(late->body.size(), 16384u);
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - opened).count();
  ASSERT_TRUE(all_closed()) << "held connections stayed past " << seconds << " s";
  for (const auto& h : held) {
    EXPECT_EQ(h.answer_bytes, 0u) << "a dropped request gets no answer";
    EXPECT_GE(h.closed_after, kRequestTimeLimit - 1s) << "dropped before its time";
  }
  EXPECT_FALSE(early.closed);
  EXPECT_GE(static_cast<double>(early.body.size()), kMinBytesPerSecond * seconds)
      << "the listener fell behind while " << held.size() << " connections were held";
}

// Out of descriptors nothing spins: the accepted connections that send nothing wait for bytes,
// the listener waits before it tries to accept again, and the server uses a fraction of a core.
// It keeps the top of its limit free, so its event log is still written.
TEST(FaultConnection, OutOfDescriptorsTheServerLogsIdlesAndServesAgainOnceFreed) {
  if (!testsupport::HaveProgram("ffmpeg")) {
    GTEST_SKIP() << "ffmpeg is missing";
  }
  constexpr int kOpenFiles = 96;
  constexpr int kMoreThanFits = 288;
  // Half a core at most, whatever the checkers of this build cost.
  constexpr double kMostCores = 0.5;
  FaultServer server(kMount, kOpenFiles);
  ASSERT_TRUE(server.Ready()) << server.EventLog();
  auto push = testsupport::PushMp3(server.port(), "/live", "deejay", "secret", false, 60);
  ASSERT_TRUE(testsupport::WaitForLive(server.port(), "/live", 15s)) << server.EventLog();
  StreamListener early(server.port(), kListen);
  ASSERT_TRUE(early.ReadHeader(5s));

  // Requests left unfinished keep their descriptors until the request time limit.
  testsupport::ListenerSwarm swarm(server.port(), "GET /live HTTP/1.0\r\n");
  swarm.Open(kMoreThanFits);
  const std::string exhausted =
      "ERROR: Quillmoor cannot accept anymore clients due to system limits. Retrying in one "
      "second.";
  ASSERT_TRUE(swarm.PumpUntil([&] { return server.CountInLog(exhausted) > 0; }, 10s))
      << server.Console();
  EXPECT_GT(server.CountInLog("WARNING: Unable to accept new client. Error: Too many open files"),
            0u);

  const auto window = Clock::now();
  const double cpu_before = server.CpuSeconds();
  const std::size_t refusals_before = server.CountInLog(exhausted);
  const std::size_t before = early.body.size();
  early.ReadBody(before + 32768, 5s);
  const double cores = (server.CpuSeconds() - cpu_before) /
                       std::chrono::duration<double>(Clock::now() - window).count();
  EXPECT_GE(early.body.size(), before + 32768) << "a listener stalled while accepts failed";
  EXPECT_FALSE(early.closed);
  EXPECT_TRUE(swarm.PumpUntil([&] { return server.CountInLog(exhausted) > refusals_before; }, 5s))
      << "the flood did not last the measurement";
  EXPECT_LE(cores, kMostCores) << "out of descriptors, the server used " << cores << " cores";

  swarm.CloseAll();
  std::unique_ptr<StreamListener> late;
  EXPECT_TRUE(testsupport::WaitFor(
      [&] {
        late = std::make_unique<StreamListener>(server.port(), kListen);
        if (!late->ReadHeader(2s) || late->header.find(" 200 ") == std::string::npos) {
          return false;
        }
        late->ReadBody(16384, 5s);
        return late->body.size() >= 16384;
      },
      15s))
      << server.EventLog();
  EXPECT_TRUE(server.Alive());
}

// Long polls of the statistics whose clients leave at once, each after sending something
// behind its request (a byte or a whole second request) and leaving by a close or a reset:
// every one of them frees its descriptor, whatever waits unread on it, so more of them than the
// descriptor limit holds leave room for an encoder and a listener at once.
TEST(FaultConnection, AbandonedLongPollsFreeTheirDescriptorsAtOnce) {
  if (!testsupport::HaveProgram("ffmpeg")) {
    GTEST_SKIP() << "ffmpeg is missing";
  }
  constexpr int kOpenFiles = 256;
  constexpr int kAbandoned = 1100;
  FaultServer server(kMount, kOpenFiles);
  ASSERT_TRUE(server.Ready()) << server.EventLog();
  const int before = server.OpenDescriptors();

  const std::string poll = "GET /status.json?wfc=y HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string behind[] = {"G", poll};
  for (int i = 0; i < kAbandoned; ++i) {
    const int fd = testsupport::ConnectFrom(server.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testsupport::SendAll(fd, poll + behind[i % 2]));
    if (i % 4 >= 2) {
      const linger reset{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    close(fd);
  }

  auto push = testsupport::PushMp3(server.port(), "/live", "deejay", "secret", false, 60);
  ASSERT_TRUE(testsupport::WaitForLive(server.port(), "/live", 10s))
      << "the encoder did not get in; the server holds " << server.OpenDescriptors() << " sockets";
  StreamListener listener(server.port(), kListen);
  ASSERT_TRUE(listener.ReadHeader(5s)) << "the listener did not get in";
  EXPECT_NE(listener.header.find(" 200 "), std::string::npos) << listener.header;
  listener.ReadBody(16384, 5s);
  EXPECT_GE(listener.body.size(), 16384u);
  // The encoder, the listener and whatever the server held before.
  EXPECT_TRUE(testsupport::WaitFor([&] { return server.OpenDescriptors() <= before + 2; }, 5s))
      << server.OpenDescriptors() << " sockets open, " << before << " before the polls";
}

} // namespace
