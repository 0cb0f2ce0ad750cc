// Listeners under faults: an encoder killed mid-stream (its listeners move to the fallback
// mount, or are closed and the mount goes idle without leaking descriptors), thousands of
// listeners coming and going (memory, descriptors and counters return), slow and stuck
// listeners next to fast ones (the queue limit closes the slow, the fast keep full rate), and
// stuck listeners beside a fast encoder (the memory held stays bounded, also on a starved
// processor).

#include <dirent.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/FaultLoad.h"
#include "support/StreamE2E.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::FaultServer;
using testsupport::IcyEncoder;
using testsupport::ListenerSwarm;
using testsupport::StreamListener;

constexpr const char* kIcyListen = "GET /main HTTP/1.0\r\nIcy-MetaData: 1\r\n\r\n";
constexpr const char* kPlainListen = "GET /main HTTP/1.0\r\n\r\n";
constexpr const char* kOpened = "> Connection Opened [";
constexpr const char* kClosed = "> Connection Closed";
constexpr std::uint64_t kSomeAudio = 8192;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

bool HaveTools() { return testsupport::HaveProgram("ffmpeg"); }

// Every connection of the swarm from `first` on has its answer and `bytes` of the body.
bool AllPlaying(const ListenerSwarm& swarm, std::size_t first, std::uint64_t bytes) {
  for (std::size_t i = first; i < swarm.size(); ++i) {
    if (swarm.BodyBytes(i) < bytes) {
      return false;
    }
  }
  return true;
}

bool AllClosedByServer(const ListenerSwarm& swarm) {
  for (std::size_t i = 0; i < swarm.size(); ++i) {
    if (!swarm.ClosedByPeer(i)) {
      return false;
    }
  }
  return true;
}

// Every listener the mounts admitted has been released, and the console's status line counts
// no listener.
bool CountersAtZero(const FaultServer& server) {
  const std::string console = server.Console();
  const std::size_t status = console.rfind("Nodes: ");
  return server.CountInLog(kOpened) == server.CountInLog(kClosed) && status != std::string::npos &&
         console.compare(status, 20, "Nodes: 0 (Unique: 0)") == 0;
}

std::unique_ptr<IcyEncoder> LoggedIn(int port, const std::string& login) {
  std::unique_ptr<IcyEncoder> encoder;
  testsupport::WaitFor(
      [&] {
        encoder = std::make_unique<IcyEncoder>(port, login);
        return encoder->accepted();
      },
      10s);
  return encoder->accepted() ? std::move(encoder) : nullptr;
}

TEST(FaultListener, KilledEncoderClosesItsListenersAndTheMountGoesIdle) {
  if (!HaveTools()) {
    GTEST_SKIP() << "ffmpeg is missing";
  }
  constexpr int kListeners = 40;
  FaultServer server(
      "ClientTimeout=2\nSourceMount1=/main\nSourceUser1=deejay\nSourcePass1=secret\n");
  ASSERT_TRUE(server.Ready());
  const int idle_descriptors = server.OpenDescriptors();
  auto push = testsupport::PushMp3(server.port(), "/main", "deejay", "secret", false, 60);
  ASSERT_TRUE(testsupport::WaitForLive(server.port(), "/main", 15s)) << server.EventLog();
  ListenerSwarm swarm(server.port(), kIcyListen);
  swarm.Open(kListeners);
  ASSERT_TRUE(swarm.PumpUntil([&] { return AllPlaying(swarm, 0, kSomeAudio); }, 10s));

  push->Signal(SIGKILL);
  push->Wait(5s);
  EXPECT_TRUE(swarm.PumpUntil([&] { return AllClosedByServer(swarm); }, 15s))
      << swarm.totals().closed_by_peer << " of " << kListeners << " closed";
  EXPECT_TRUE(server.WaitForLog("> Source Disconnected", 5s));
  EXPECT_TRUE(testsupport::WaitFor([&] { return CountersAtZero(server); }, 10s))
      << server.EventLog();
  EXPECT_TRUE(
      testsupport::WaitFor([&] { return server.OpenDescriptors() <= idle_descriptors; }, 10s))
      << server.OpenDescriptors() << " descriptors open, " << idle_descriptors << " when idle";

  StreamListener probe(server.port(), kPlainListen);
  ASSERT_TRUE(probe.ReadHeader(5s));
  EXPECT_NE(probe.header.find(" 503 "), std::string::npos) << probe.header;
  auto again = testsupport::PushMp3(server.port(), "/main", "deejay", "secret", false, 60);
  EXPECT_TRUE(testsupport::WaitForLive(server.port(), "/main", 15s))
      << "the mount takes a new encoder";
}

TEST(FaultListener, KilledEncoderMovesItsListenersToTheFallbackMount) {
  if (!HaveTools()) {
    GTEST_SKIP() << "ffmpeg is missing";
  }
  constexpr int kListeners = 40;
  FaultServer server(
      "SourceMount1=/main\nSourceUser1=deejay\nSourcePass1=secret\nSourceBackup1=/backup\n"
      "SourceMount2=/backup\nSourceUser2=other\nSourcePass2=secret2\n");
  ASSERT_TRUE(server.Ready());
  // The own encoder first: while /main has none, a listener would already play the fallback.
  auto push = testsupport::PushMp3(server.port(), "/main", "deejay", "secret", false, 60);
  ASSERT_TRUE(testsupport::WaitForLive(server.port(), "/main", 15s)) << server.EventLog();
  auto backup = LoggedIn(server.port(), "other:secret2");
  ASSERT_TRUE(backup);
  constexpr std::size_t kInterval = 4096;
  std::string audio = testsupport::Mp3Frames(3);
  audio.resize(audio.size() / kInterval * kInterval);
  backup->Send("content-type:audio/mpeg\r\nicy-metaint:" + std::to_string(kInterval) + "\r\n\r\n");
  backup->Send(testsupport::WithIcyBlocks(audio, kInterval, "Backup Song"));

  ListenerSwarm swarm(server.port(), kIcyListen);
  swarm.Open(kListeners, -1, 0, 1 << 20);
  ASSERT_TRUE(swarm.PumpUntil([&] { return AllPlaying(swarm, 0, kSomeAudio); }, 10s));
  std::vector<std::uint64_t> before;
  for (std::size_t i = 0; i < swarm.size(); ++i) {
    before.push_back(swarm.BodyBytes(i));
    ASSERT_EQ(swarm.KeptBody(i).find("Backup Song"), std::string::npos) << "/main plays its own";
  }

  push->Signal(SIGKILL);
  push->Wait(5s);
  ASSERT_TRUE(server.WaitForLog("> Source Disconnected", 10s)) << server.EventLog();
  // The fallback's encoder goes on; every listener hears it.
  const auto heard_backup = [&] {
    for (std::size_t i = 0; i < swarm.size(); ++i) {
      if (swarm.KeptBody(i).find("Backup Song") == std::string::npos) {
        return false;
      }
    }
    return true;
  };
  for (int i = 0; i < 4 && !heard_backup(); ++i) {
    backup->Send(testsupport::WithIcyBlocks(audio, kInterval, "Backup Song"));
    swarm.PumpUntil(heard_backup, 3s);
  }
  EXPECT_TRUE(heard_backup()) << server.EventLog();
  EXPECT_EQ(swarm.totals().closed_by_peer, 0);
  for (std::size_t i = 0; i < swarm.size(); ++i) {
    EXPECT_GT(swarm.BodyBytes(i), before[i] + kSomeAudio) << "listener " << i;
  }
  EXPECT_EQ(server.CountInLog(kClosed), server.CountInLog(kOpened) - kListeners)
      << "the moved listeners stay registered with their own mount";
}

TEST(FaultListener, ChurnReturnsMemoryDescriptorsAndCounters) {
  if (!HaveTools()) {
    GTEST_SKIP() << "ffmpeg is missing";
  }
  constexpr int kPerRound = 600;
  // Under the sanitizers freed memory waits in quarantine, so the resident size says nothing
  // there (LeakSanitizer checks the server at its exit instead): fewer rounds suffice.
  constexpr int kWarmUpRounds = kSanitized ? 1 : 3;
  constexpr int kRounds = kSanitized ? 2 : 6;
  constexpr long kSlackKiB = 4 * 1024; // 3,600 listeners leaking 1.2 KiB each would show
  FaultServer server("SourceMount1=/main\nSourceUser1=deejay\nSourcePass1=secret\n");
  ASSERT_TRUE(server.Ready());
  auto push = testsupport::PushMp3(server.port(), "/main", "deejay", "secret", false, 60);
  ASSERT_TRUE(testsupport::WaitForLive(server.port(), "/main", 15s)) << server.EventLog();

  const auto round = [&] {
    ListenerSwarm swarm(server.port(), kIcyListen);
    swarm.Open(kPerRound);
    const bool playing = swarm.PumpUntil([&] { return AllPlaying(swarm, 0, 4096); }, 15s);
    const auto totals = swarm.totals();
    EXPECT_TRUE(playing) << totals.answered << " of " << kPerRound << " answered, " << totals.failed
                         << " failed, " << totals.closed_by_peer << " closed";
  };
  for (int i = 0; i < kWarmUpRounds; ++i) {
    round();
  }
  ASSERT_TRUE(testsupport::WaitFor([&] { return CountersAtZero(server); }, 15s));
  const long settled_kib = server.ResidentKiB();
  const int settled_descriptors = server.OpenDescriptors();
  for (int i = 0; i < kRounds && !HasFailure(); ++i) {
    round();
  }
  EXPECT_TRUE(testsupport::WaitFor([&] { return CountersAtZero(server); }, 15s))
      << server.CountInLog(kOpened) << " opened, " << server.CountInLog(kClosed) << " closed";
  EXPECT_TRUE(
      testsupport::WaitFor([&] { return server.OpenDescriptors() <= settled_descriptors; }, 10s))
      << server.OpenDescriptors() << " descriptors open, " << settled_descriptors << " before";
  if (!kSanitized) {
    const long end_kib = server.ResidentKiB();
    EXPECT_LE(end_kib, settled_kib + kSlackKiB)
        << "resident " << settled_kib << " KiB before " << kRounds * kPerRound
        << " more listeners, " << end_kib << " KiB after";
  }
}

TEST(FaultListener, SlowAndStuckListenersAreClosedWhileFastOnesKeepFullRate) {
  if (!HaveTools()) {
    GTEST_SKIP() << "ffmpeg is missing";
  }
  constexpr int kFast = 20;
  constexpr int kStuck = 10;
  constexpr int kSlow = 10;
  constexpr int kSmallWindow = 4096;
  constexpr long kSlowRate = 4096;
  constexpr int kFloodRepeats = 40; // 40 x 160 KiB: far past the queue limit and socket buffers
  constexpr auto kPace = 100ms;     // one 160 KiB piece per pace, about 1.6 MB/s
  constexpr std::uint64_t kReadWindow = 8192;
  FaultServer server("SourceMount1=/main\nSourceUser1=deejay\nSourcePass1=secret\n");
  ASSERT_TRUE(server.Ready());
  auto encoder = LoggedIn(server.port(), "deejay:secret");
  ASSERT_TRUE(encoder);
  encoder->Send("content-type:audio/mpeg\r\n\r\n");
  const std::string audio = testsupport::Mp3Frames(10);
  encoder->Send(audio);
  ASSERT_TRUE(testsupport::WaitForLive(server.port(), "/main", 10s)) << server.EventLog();

  ListenerSwarm swarm(server.port(), kPlainListen);
  const std::size_t fast = swarm.Open(kFast, -1, 0, 256 * 1024);
  swarm.Open(kStuck, 0, kSmallWindow);
  swarm.Open(kSlow, kSlowRate, kSmallWindow);
  ASSERT_TRUE(swarm.PumpUntil(
      [&] {
        for (std::size_t i = fast; i < fast + kFast; ++i) {
          if (swarm.BodyBytes(i) == 0) {
            return false;
          }
        }
        return true;
      },
      15s))
      << swarm.totals().answered << " answered\n"
      << server.EventLog();
  std::vector<std::uint64_t> before;
  for (std::size_t i = fast; i < fast + kFast; ++i) {
    before.push_back(swarm.BodyBytes(i));
  }

  std::atomic<bool> sent{false};
  std::thread flood([&] {
    for (int i = 0; i < kFloodRepeats && encoder->Send(audio); ++i) {
      std::this_thread::sleep_for(kPace);
    }
    sent = true;
  });
  const std::uint64_t flood_bytes = static_cast<std::uint64_t>(kFloodRepeats) * audio.size();
  // The source's read window may still hold the flood's last bytes uncut.
  const std::uint64_t expected = flood_bytes - kReadWindow;
  const auto fast_have_all = [&] {
    for (std::size_t i = fast; i < fast + kFast; ++i) {
      if (swarm.BodyBytes(i) < before[i - fast] + expected) {
        return false;
      }
    }
    return true;
  };
  swarm.PumpUntil([&] { return sent.load() && fast_have_all(); }, 30s);
  flood.join();
  swarm.PumpUntil(fast_have_all, 5s);

  for (std::size_t i = fast; i < fast + kFast; ++i) {
    EXPECT_FALSE(swarm.ClosedByPeer(i)) << "fast listener " << i;
    EXPECT_GE(swarm.BodyBytes(i), before[i - fast] + expected) << "fast listener " << i;
  }
  std::size_t frames = 0;
  EXPECT_TRUE(testsupport::Mp3FramesIntact(swarm.KeptBody(fast), &frames))
      << "after " << frames << " frames";
  const std::string queue_limit = "> Connection Closed (No buffer space available)";
  EXPECT_TRUE(swarm.PumpUntil(
      [&] { return server.CountInLog(queue_limit) >= static_cast<std::size_t>(kStuck + kSlow); },
      15s))
      << server.CountInLog(queue_limit) << " of " << kStuck + kSlow << " closed by the limit";
}

// MP3 frames of a 320 kbit/s stereo sine at 32 kHz, the largest frames there are (1,440 bytes):
// an encoder sending many megabytes a second costs the server a third of the packets 128 kbit/s
// frames would.
std::string LargeMp3Frames(int seconds) {
  const std::string path =
      testsupport::ProcessTempDir().file("sine-320k-" + std::to_string(seconds) + ".mp3");
  testsupport::Run("ffmpeg -hide_banner -loglevel error -y -f lavfi -i sine=frequency=330:"
                   "sample_rate=32000:duration=" +
                   std::to_string(seconds) +
                   " -ac 2 -c:a libmp3lame -b:a 320k -write_xing 0 -id3v2_version 0 -f mp3 " +
                   path);
  return testsupport::ReadFile(path);
}

// Pins every thread of process `pid` to the one processor `cpu`; the threads it starts later
// inherit that from the thread that starts them.
bool PinProcess(pid_t pid, int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) {
    return false;
  }
  bool pinned = true;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') {
      pinned = sched_setaffinity(std::atoi(entry->d_name), sizeof(one), &one) == 0 && pinned;
    }
  }
  closedir(dir);
  return pinned;
}

// The first processor this process may run on.
int FirstProcessor() {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  if (sched_getaffinity(0, sizeof(mine), &mine) != 0) {
    return 0;
  }
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &mine)) {
      return cpu;
    }
  }
  return 0;
}

// A thread spinning on one processor until it is destroyed: the machine is starved there.
class BusyLoop {
public:
  explicit BusyLoop(int cpu)
      : thread_([this, cpu] {
          cpu_set_t one;
          CPU_ZERO(&one);
          CPU_SET(cpu, &one);
          sched_setaffinity(0, sizeof(one), &one);
          while (!stop_.load(std::memory_order_relaxed)) {
          }
        }) {}
  ~BusyLoop() {
    stop_ = true;
    thread_.join();
  }
  BusyLoop(const BusyLoop&) = delete;
  BusyLoop& operator=(const BusyLoop&) = delete;

private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct StarvedCase {
  const char* name;
  int listeners;
  // The server runs on one processor beside a busy loop, so that its passes come late.
  bool starved;
};

class FastEncoderBesideListenersThatDoNotRead : public ::testing::TestWithParam<StarvedCase> {};

// Memory held for a mount is bounded by its buffer whatever a listener does: one that does not
// read at all beside an encoder sending 20 MB/s is dropped by the queue limit, holds nothing
// past it however late the pass that drops it comes, and the rest of its answer, which waits for
// the peer as long as the peer makes progress, holds its own packets and not every packet of the
// stream after them, nor a packet the buffer was still handing on as it ended (a hundred
// listeners ending on a starved processor meet that often).
TEST_P(FastEncoderBesideListenersThatDoNotRead, KeepMemoryBounded) {
  const StarvedCase& kind = GetParam();
  if (!HaveTools()) {
    GTEST_SKIP() << "ffmpeg is missing";
  }
  constexpr std::uint64_t kBytesPerSecond = 20'000'000;
  constexpr auto kFlood = 8s;
  constexpr auto kFloodBound = 60s;
  constexpr auto kTick = 10ms;
  constexpr long kBoundKiB = 64 * 1024;
  // Less than this sent would not show a stream pinned whole: each packet costs more than its
  // bytes. A starved server takes less, and still more than its bound.
  const std::uint64_t meaningful_bytes = kind.starved ? 16'000'000 : 48'000'000;
  // AddressSanitizer keeps freed blocks in a quarantine of 256 MiB, which the packets passing
  // through would fill, and gives free pages back at most every 5 s: the server's quarantine is
  // made small and its free pages go back after a second, as the Release build's allocator gives
  // them, so that what stays resident is what the server holds.
  const char* asan_options = std::getenv("ASAN_OPTIONS");
  const std::string saved = asan_options != nullptr ? asan_options : "";
  if (kSanitized) {
    setenv("ASAN_OPTIONS",
           (saved + ":quarantine_size_mb=8:thread_local_quarantine_size_kb=256"
                    ":allocator_release_to_os_interval_ms=1000")
               .c_str(),
           1);
  }
  // A starved server runs one worker (the pool's least), whose passes come latest.
  FaultServer server(std::string(kind.starved ? "ThreadPool=3\n" : "") +
                     "SourceMount1=/main\nSourceUser1=deejay\nSourcePass1=secret\n");
  if (kSanitized) {
    setenv("ASAN_OPTIONS", saved.c_str(), 1);
  }
  ASSERT_TRUE(server.Ready());
  const int cpu = FirstProcessor();
  std::unique_ptr<BusyLoop> busy;
  if (kind.starved) {
    ASSERT_TRUE(PinProcess(server.pid(), cpu));
    busy = std::make_unique<BusyLoop>(cpu);
  }
  auto encoder = LoggedIn(server.port(), "deejay:secret");
  ASSERT_TRUE(encoder);
  encoder->Send("content-type:audio/mpeg\r\n\r\n");
  const std::string audio = LargeMp3Frames(5);
  ASSERT_FALSE(audio.empty());
  encoder->Send(audio);
  ASSERT_TRUE(testsupport::WaitForLive(server.port(), "/main", 30s)) << server.EventLog();

  const std::size_t opened = server.CountInLog(kOpened);
  ListenerSwarm swarm(server.port(), kPlainListen);
  swarm.Open(kind.listeners, 0, 4096);
  ASSERT_TRUE(swarm.PumpUntil(
      [&] {
        return server.CountInLog(kOpened) >= opened + static_cast<std::size_t>(kind.listeners);
      },
      30s))
      << server.EventLog();
  const long before_kib = server.ResidentKiB();

  // At most 20 MB/s for 8 s, and on until the server has taken enough to show a stream pinned
  // whole: a server that takes less (a sanitizer build, a starved one, a busy machine) holds the
  // encoder back, and is flooded longer rather than judged on less.
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> sent_bytes{0};
  std::thread flood([&] {
    std::string piece;
    while (piece.size() < kBytesPerSecond * kTick / 1s) {
      piece += audio;
    }
    piece.resize(kBytesPerSecond * kTick / 1s);
    const auto start = std::chrono::steady_clock::now();
    for (auto due = start; std::chrono::steady_clock::now() - start < kFloodBound; due += kTick) {
      if (std::chrono::steady_clock::now() - start >= kFlood &&
          sent_bytes.load() >= meaningful_bytes) {
        break;
      }
      std::this_thread::sleep_until(due);
      if (!encoder->Send(piece)) {
        break;
      }
      sent_bytes += piece.size();
    }
    done = true;
  });
  long peak_kib = before_kib;
  while (!done.load()) {
    swarm.Pump(100ms);
    peak_kib = std::max(peak_kib, server.ResidentKiB());
  }
  flood.join();
  busy.reset();
  const std::string queue_limit = "> Connection Closed (No buffer space available)";
  EXPECT_TRUE(swarm.PumpUntil(
      [&] { return server.CountInLog(queue_limit) == static_cast<std::size_t>(kind.listeners); },
      15s))
      << server.EventLog();
  EXPECT_GE(sent_bytes.load(), meaningful_bytes);
  RecordProperty("resident_growth_kib", static_cast<int>(peak_kib - before_kib));
  RecordProperty("sent_mb", static_cast<int>(sent_bytes.load() / 1'000'000));
  EXPECT_LE(peak_kib - before_kib, kBoundKiB)
      << "resident " << before_kib << " KiB before, " << peak_kib << " KiB at the peak, "
      << sent_bytes.load() / 1'000'000 << " MB sent";
}

INSTANTIATE_TEST_SUITE_P(
    FaultListener, FastEncoderBesideListenersThatDoNotRead,
    ::testing::Values(StarvedCase{"one_listener", 1, false},
                      StarvedCase{"a_hundred_listeners_on_a_starved_processor", 100, true}),
    [](const ::testing::TestParamInfo<StarvedCase>& p) { return std::string(p.param.name); });

} // namespace
