// Listener load generator: opens N listener connections to one mount of a streaming server (or
// spread over several) on the loopback interface, asks for ICY metadata, reads every stream
// continuously on one epoll thread, checks the metadata framing and the MPEG frame syncs of
// every byte, and reports connected, refused and dropped listeners, bytes, the slowest
// listener's rate and the time to the first audio byte. With --pid it also samples the server's CPU
// time and resident memory from /proc. Bounded in listeners and in time; refuses any address
// outside 127.0.0.0/8.
//
// Output: a human-readable summary on standard error and one line on standard output,
// "RESULT key=value ...", for scripts.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/ProcStat.h"
#include "bench/StreamCheck.h"

namespace {

using bench::ProcSample;
using bench::SampleProcess;
using Clock = std::chrono::steady_clock;

constexpr int kMaxListeners = 60000;
constexpr double kMaxSeconds = 600.0;
constexpr std::size_t kMaxHeader = 16384;
constexpr std::size_t kReadChunk = 65536;
constexpr int kMaxEvents = 1024;
constexpr double kSampleEverySeconds = 0.1;
// A listener counts as served at full rate when it got at least this share of the nominal rate.
constexpr double kFullRateShare = 0.95;

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string mount = "/";
  int mounts = 1; // with more, `mount` is the prefix of mount + 0 .. mount + (mounts - 1)
  int listeners = 100;
  double connect_rate = 2000.0; // new connections per second
  int max_pending = 512;        // connections without a response header at once
  double settle = 3.0;          // seconds after the ramp before the measuring window
  double measure = 10.0;        // seconds of the measuring window
  double header_timeout = 10.0; // seconds from connect to the response header
  double expect_kbps = 128.0;   // nominal audio rate
  int pid = 0;                  // server process to sample, 0 for none
  double idle = 0.0;            // seconds of server CPU sampled before the first connection
};

enum class Phase : std::uint8_t { kConnecting, kHeader, kStreaming, kRefused, kDropped };

struct Listener {
  int fd = -1;
  Phase phase = Phase::kConnecting;
  Clock::time_point started;
  double ttfb = -1.0; // seconds from connect to the first audio byte
  std::string header;
  std::size_t request_sent = 0;
  std::size_t mount_index = 0; // into the requests, one per mount
  std::unique_ptr<bench::IcyStreamCheck> check;
  std::uint64_t audio_bytes = 0;
  std::uint64_t window_start_bytes = 0;
  std::uint64_t window_end_bytes = 0;
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

bool ParseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "missing value for %s\n", arg.c_str());
      return false;
    }
    const char* value = argv[++i];
    if (arg == "--host") {
      o.host = value;
    } else if (arg == "--port") {
      o.port = std::atoi(value);
    } else if (arg == "--mount") {
      o.mount = value;
    } else if (arg == "--mounts") {
      o.mounts = std::atoi(value);
    } else if (arg == "--listeners") {
      o.listeners = std::atoi(value);
    } else if (arg == "--rate") {
      o.connect_rate = std::atof(value);
    } else if (arg == "--pending") {
      o.max_pending = std::atoi(value);
    } else if (arg == "--settle") {
      o.settle = std::atof(value);
    } else if (arg == "--measure") {
      o.measure = std::atof(value);
    } else if (arg == "--header-timeout") {
      o.header_timeout = std::atof(value);
    } else if (arg == "--kbps") {
      o.expect_kbps = std::atof(value);
    } else if (arg == "--pid") {
      o.pid = std::atoi(value);
    } else if (arg == "--idle") {
      o.idle = std::atof(value);
    } else {
      std::fprintf(stderr, "unknown option %s\n", arg.c_str());
      return false;
    }
  }
  if (o.port <= 0 || o.port > 65535 || o.listeners < 1 || o.listeners > kMaxListeners ||
      o.connect_rate <= 0 || o.max_pending < 1 || o.settle < 0 || o.measure <= 0 ||
      o.header_timeout <= 0 || o.expect_kbps <= 0 || o.idle < 0 ||
      o.idle + o.settle + o.measure + o.header_timeout + o.listeners / o.connect_rate >
          kMaxSeconds ||
      o.mounts < 1 || o.mounts > o.listeners || o.mount.empty() || o.mount[0] != '/' ||
      o.mount.find_first_of("\r\n ") != std::string::npos) {
    std::fprintf(stderr,
                 "usage: listener_load --port P [--host 127.0.0.1] [--mount /m] [--mounts n] "
                 "[--listeners 1..%d] [--rate conn/s] [--pending n] [--settle s] [--measure s] "
                 "[--header-timeout s] [--kbps rate] [--pid server-pid] [--idle s]\n"
                 "the whole run is bounded to %.0f s\n",
                 kMaxListeners, kMaxSeconds);
    return false;
  }
  return true;
}

class Load {
public:
  explicit Load(const Options& o) : o_(o), listeners_(static_cast<std::size_t>(o.listeners)) {}

  int Run();

private:
  void StartOne(std::size_t index);
  void OnEvent(std::size_t index, std::uint32_t events);
  void OnWritable(Listener& l);
  void OnReadable(Listener& l);
  void ParseHeader(Listener& l);
  void Body(Listener& l, const std::uint8_t* data, std::size_t count);
  void Refuse(Listener& l, const char* why);
  void Drop(Listener& l);
  void CloseFd(Listener& l);
  void ExpireHeaders(Clock::time_point now);
  void Report(double window_seconds, const ProcSample& before, const ProcSample& after);
  void SampleIdle();

  const Options& o_;
  std::vector<Listener> listeners_;
  sockaddr_in address_{};
  std::vector<std::string> requests_;
  int epoll_ = -1;
  std::size_t started_ = 0;
  int pending_ = 0;
  int connected_ = 0;
  int refused_ = 0;
  int dropped_ = 0;
  int fd_limited_ = 0;
  int refused_by_status_ = 0;
  int timed_out_ = 0;
  bool windowing_ = false;       // inside the measuring window
  double idle_cpu_share_ = -1.0; // server CPU seconds per second with no listeners
  std::uint64_t baseline_rss_kib_ = 0;
  std::uint64_t peak_rss_kib_ = 0;
  std::vector<std::uint8_t> chunk_ = std::vector<std::uint8_t>(kReadChunk);
};

void Load::CloseFd(Listener& l) {
  if (l.fd >= 0) {
    // Reset rather than linger: the next run must not find the loopback ports in TIME_WAIT.
    linger reset{1, 0};
    setsockopt(l.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    close(l.fd);
    l.fd = -1;
  }
}

void Load::Refuse(Listener& l, const char* why) {
  if (l.phase == Phase::kConnecting || l.phase == Phase::kHeader) {
    --pending_;
  }
  l.phase = Phase::kRefused;
  ++refused_;
  CloseFd(l);
  if (refused_ <= 5) {
    std::fprintf(stderr, "refused: %s\n", why);
  }
}

void Load::Drop(Listener& l) {
  l.phase = Phase::kDropped;
  ++dropped_;
  CloseFd(l);
}

void Load::StartOne(std::size_t index) {
  Listener& l = listeners_[index];
  l.started = Clock::now();
  l.mount_index = index % requests_.size();
  l.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ++pending_;
  if (l.fd < 0) {
    ++fd_limited_;
    Refuse(l, std::strerror(errno));
    return;
  }
  const int one = 1;
  setsockopt(l.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  if (connect(l.fd, reinterpret_cast<const sockaddr*>(&address_), sizeof(address_)) < 0 &&
      errno != EINPROGRESS) {
    Refuse(l, std::strerror(errno));
    return;
  }
  epoll_event ev{};
  ev.events = EPOLLOUT;
  ev.data.u64 = index;
  if (epoll_ctl(epoll_, EPOLL_CTL_ADD, l.fd, &ev) < 0) {
    Refuse(l, std::strerror(errno));
  }
}

void Load::OnEvent(std::size_t index, std::uint32_t events) {
  Listener& l = listeners_[index];
  if (l.fd < 0) {
    return;
  }
  if (l.phase == Phase::kConnecting) {
    OnWritable(l);
    return;
  }
  if ((events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0) {
    OnReadable(l);
  }
}

void Load::OnWritable(Listener& l) {
  int error = 0;
  socklen_t length = sizeof(error);
  getsockopt(l.fd, SOL_SOCKET, SO_ERROR, &error, &length);
  if (error != 0) {
    Refuse(l, std::strerror(error));
    return;
  }
  const std::string& request = requests_[l.mount_index];
  while (l.request_sent < request.size()) {
    const ssize_t n =
        send(l.fd, request.data() + l.request_sent, request.size() - l.request_sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN) {
        return; // stays on EPOLLOUT
      }
      Refuse(l, std::strerror(errno));
      return;
    }
    l.request_sent += static_cast<std::size_t>(n);
  }
  l.phase = Phase::kHeader;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = static_cast<std::uint64_t>(&l - listeners_.data());
  epoll_ctl(epoll_, EPOLL_CTL_MOD, l.fd, &ev);
}

void Load::OnReadable(Listener& l) {
  const ssize_t n = recv(l.fd, chunk_.data(), chunk_.size(), 0);
  if (n < 0 && errno == EAGAIN) {
    return;
  }
  if (n <= 0) {
    if (l.phase == Phase::kHeader) {
      Refuse(l, n == 0 ? "closed before the response header" : std::strerror(errno));
    } else {
      Drop(l);
    }
    return;
  }
  if (l.phase == Phase::kStreaming) {
    Body(l, chunk_.data(), static_cast<std::size_t>(n));
    return;
  }
  l.header.append(reinterpret_cast<const char*>(chunk_.data()), static_cast<std::size_t>(n));
  ParseHeader(l);
}

void Load::ParseHeader(Listener& l) {
  const auto end = l.header.find("\r\n\r\n");
  if (end == std::string::npos) {
    if (l.header.size() > kMaxHeader) {
      Refuse(l, "response header too long");
    }
    return;
  }
  const std::string head = l.header.substr(0, end);
  const bool ok = head.rfind("ICY 200", 0) == 0 || head.rfind("HTTP/1.0 200", 0) == 0 ||
                  head.rfind("HTTP/1.1 200", 0) == 0;
  if (!ok) {
    ++refused_by_status_;
    const std::string status = head.substr(0, head.find("\r\n"));
    Refuse(l, status.c_str());
    return;
  }
  std::uint64_t interval = 0;
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const auto at = lower.find("\r\nicy-metaint:");
  if (at != std::string::npos) {
    interval = std::strtoull(lower.c_str() + at + 14, nullptr, 10);
  }
  std::string rest = l.header.substr(end + 4);
  l.header.clear();
  l.header.shrink_to_fit();
  l.check = std::make_unique<bench::IcyStreamCheck>(interval);
  l.phase = Phase::kStreaming;
  --pending_;
  ++connected_;
  if (!rest.empty()) {
    Body(l, reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size());
  }
}

void Load::Body(Listener& l, const std::uint8_t* data, std::size_t count) {
  const std::size_t audio = l.check->Feed(data, count);
  if (audio > 0 && l.ttfb < 0) {
    l.ttfb = Seconds(Clock::now() - l.started);
  }
  l.audio_bytes += audio;
}

void Load::ExpireHeaders(Clock::time_point now) {
  for (Listener& l : listeners_) {
    if ((l.phase == Phase::kConnecting || l.phase == Phase::kHeader) && l.fd >= 0 &&
        Seconds(now - l.started) > o_.header_timeout) {
      ++timed_out_;
      Refuse(l, "no response header in time");
    }
  }
}

int Load::Run() {
  address_.sin_family = AF_INET;
  address_.sin_port = htons(static_cast<std::uint16_t>(o_.port));
  if (inet_pton(AF_INET, o_.host.c_str(), &address_.sin_addr) != 1 ||
      (ntohl(address_.sin_addr.s_addr) >> 24) != 127) {
    std::fprintf(stderr, "only loopback addresses (127.0.0.0/8) are allowed: %s\n",
                 o_.host.c_str());
    return 2;
  }
  // With several mounts the mount option is their common prefix and listener i takes mount
  // prefix + (i % mounts).
  for (int m = 0; m < o_.mounts; ++m) {
    const std::string path = o_.mounts == 1 ? o_.mount : o_.mount + std::to_string(m);
    requests_.push_back(
        "GET " + path + " HTTP/1.0\r\nHost: " + o_.host + ":" + std::to_string(o_.port) +
        "\r\nUser-Agent: listener_load/1\r\nIcy-MetaData: 1\r\nAccept: */*\r\n\r\n");
  }

  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }

  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) {
    std::perror("epoll_create1");
    return 2;
  }

  SampleIdle();
  const ProcSample baseline = SampleProcess(o_.pid);
  baseline_rss_kib_ = peak_rss_kib_ = baseline.rss_kib;
  const auto begin = Clock::now();
  const auto hard_end = begin + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(kMaxSeconds));
  auto next_sample = begin;
  Clock::time_point window_start{};
  Clock::time_point window_end{};
  ProcSample before;
  ProcSample after;
  bool ramp_done = false;
  std::vector<epoll_event> events(kMaxEvents);
  auto last_expiry = begin;

  while (true) {
    const auto now = Clock::now();
    if (now >= hard_end) {
      std::fprintf(stderr, "stopped at the time bound\n");
      break;
    }
    // Start what the ramp allows.
    const auto due = static_cast<std::size_t>(
        std::min<double>(o_.listeners, Seconds(now - begin) * o_.connect_rate + 1));
    while (started_ < due && pending_ < o_.max_pending) {
      StartOne(started_++);
    }
    if (Seconds(now - last_expiry) > 0.25) {
      ExpireHeaders(now);
      last_expiry = now;
    }
    if (!ramp_done && started_ == listeners_.size() && pending_ == 0) {
      ramp_done = true;
      window_start = now + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(o_.settle));
      window_end = window_start + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(o_.measure));
      std::fprintf(stderr, "ramp done after %.2f s: %d connected, %d refused\n",
                   Seconds(now - begin), connected_, refused_);
    }
    if (ramp_done && !windowing_ && now >= window_start) {
      windowing_ = true;
      before = SampleProcess(o_.pid);
      for (Listener& l : listeners_) {
        l.window_start_bytes = l.audio_bytes;
      }
    }
    if (windowing_ && now >= window_end) {
      after = SampleProcess(o_.pid);
      for (Listener& l : listeners_) {
        l.window_end_bytes = l.audio_bytes;
      }
      break;
    }
    if (now >= next_sample) {
      const ProcSample s = SampleProcess(o_.pid);
      peak_rss_kib_ = std::max(peak_rss_kib_, s.rss_kib);
      next_sample = now + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(kSampleEverySeconds));
    }
    const int n = epoll_wait(epoll_, events.data(), kMaxEvents, 1);
    if (n < 0 && errno != EINTR) {
      std::perror("epoll_wait");
      return 2;
    }
    for (int i = 0; i < n; ++i) {
      OnEvent(static_cast<std::size_t>(events[static_cast<std::size_t>(i)].data.u64),
              events[static_cast<std::size_t>(i)].events);
    }
  }
  const double window = windowing_ ? Seconds(window_end - window_start) : 0.0;
  const ProcSample last = SampleProcess(o_.pid);
  peak_rss_kib_ = std::max(peak_rss_kib_, last.rss_kib);
  Report(window, before, after);
  for (Listener& l : listeners_) {
    CloseFd(l);
  }
  close(epoll_);
  return 0;
}

void Load::SampleIdle() {
  if (o_.pid <= 0 || o_.idle <= 0) {
    return;
  }
  const ProcSample first = SampleProcess(o_.pid);
  const auto from = Clock::now();
  usleep(static_cast<useconds_t>(o_.idle * 1e6));
  const ProcSample second = SampleProcess(o_.pid);
  const double elapsed = Seconds(Clock::now() - from);
  if (first.ok && second.ok && elapsed > 0) {
    idle_cpu_share_ = bench::CpuSeconds(first, second) / elapsed;
  }
}

void Load::Report(double window, const ProcSample& before, const ProcSample& after) {
  std::vector<double> ttfb;
  std::uint64_t bytes = 0;
  std::uint64_t sync_errors = 0;
  std::uint64_t meta_errors = 0;
  std::uint64_t meta_blocks = 0;
  std::uint64_t skipped = 0;
  double slowest = -1.0;
  int below_rate = 0;
  int no_audio = 0;
  for (const Listener& l : listeners_) {
    if (!l.check) {
      continue;
    }
    bytes += l.audio_bytes;
    sync_errors += l.check->mpeg().sync_errors();
    meta_errors += l.check->meta_errors();
    meta_blocks += l.check->meta_blocks();
    skipped += l.check->mpeg().skipped();
    if (l.ttfb >= 0) {
      ttfb.push_back(l.ttfb);
    } else {
      ++no_audio;
    }
    if (window > 0) {
      // A dropped listener's rate is what it got before it was dropped, over the whole window.
      const double kbps =
          static_cast<double>(l.window_end_bytes - l.window_start_bytes) * 8.0 / 1000.0 / window;
      if (slowest < 0 || kbps < slowest) {
        slowest = kbps;
      }
      if (kbps < o_.expect_kbps * kFullRateShare) {
        ++below_rate;
      }
    }
  }
  std::sort(ttfb.begin(), ttfb.end());
  auto quantile = [&](double q) {
    if (ttfb.empty()) {
      return -1.0;
    }
    const auto at = static_cast<std::size_t>(q * static_cast<double>(ttfb.size() - 1) + 0.5);
    return ttfb[std::min(at, ttfb.size() - 1)] * 1000.0;
  };
  double cpu_seconds = -1.0;
  double cpu_per_listener_second_us = -1.0;
  if (before.ok && after.ok && window > 0 && connected_ > 0) {
    cpu_seconds = bench::CpuSeconds(before, after);
    cpu_per_listener_second_us = cpu_seconds * 1e6 / (connected_ * window);
  }
  // The same without what the server spends with no listener at all (its source, its timers).
  double cpu_above_idle_us = -1.0;
  if (cpu_seconds >= 0 && idle_cpu_share_ >= 0) {
    cpu_above_idle_us = (cpu_seconds - idle_cpu_share_ * window) * 1e6 / (connected_ * window);
  }
  double rss_per_listener = -1.0;
  if (o_.pid > 0 && connected_ > 0) {
    rss_per_listener = static_cast<double>(peak_rss_kib_ - baseline_rss_kib_) * 1024.0 /
                       static_cast<double>(connected_);
  }

  std::fprintf(
      stderr,
      "listeners %d: connected %d, refused %d (%d by status, %d without a header in %.0f s, "
      "%d by local descriptors), dropped %d\n",
      o_.listeners, connected_, refused_, refused_by_status_, timed_out_, o_.header_timeout,
      fd_limited_, dropped_);
  std::fprintf(stderr,
               "audio bytes %" PRIu64 ", slowest %.1f kbit/s, below %.0f%% of %.0f kbit/s: %d, "
               "no audio: %d\n",
               bytes, slowest, kFullRateShare * 100, o_.expect_kbps, below_rate, no_audio);
  std::fprintf(stderr,
               "sync errors %" PRIu64 ", metadata errors %" PRIu64 " in %" PRIu64
               " blocks, bytes skipped before the first frame %" PRIu64 "\n",
               sync_errors, meta_errors, meta_blocks, skipped);
  std::fprintf(stderr, "first audio byte: median %.1f ms, p99 %.1f ms, max %.1f ms\n",
               quantile(0.5), quantile(0.99), quantile(1.0));
  if (o_.pid > 0) {
    std::fprintf(stderr,
                 "server: cpu %.3f s in %.1f s window, %.2f us per listener-second (%.2f above "
                 "idle, idle %.3f cpu-s/s); rss %" PRIu64 " KiB before, peak %" PRIu64
                 " KiB, %.0f bytes per listener\n",
                 cpu_seconds, window, cpu_per_listener_second_us, cpu_above_idle_us,
                 idle_cpu_share_, baseline_rss_kib_, peak_rss_kib_, rss_per_listener);
  }
  std::printf(
      "RESULT listeners=%d connected=%d refused=%d refused_status=%d timed_out=%d "
      "fd_limited=%d dropped=%d bytes=%" PRIu64 " slowest_kbps=%.1f below_rate=%d no_audio=%d "
      "sync_errors=%" PRIu64 " meta_errors=%" PRIu64 " meta_blocks=%" PRIu64
      " ttfb_median_ms=%.1f ttfb_p99_ms=%.1f ttfb_max_ms=%.1f window_s=%.1f "
      "cpu_s=%.3f cpu_us_per_listener_s=%.2f cpu_us_above_idle=%.2f idle_cpu=%.4f "
      "rss_base_kib=%" PRIu64 " rss_peak_kib=%" PRIu64 " rss_bytes_per_listener=%.0f\n",
      o_.listeners, connected_, refused_, refused_by_status_, timed_out_, fd_limited_, dropped_,
      bytes, slowest, below_rate, no_audio, sync_errors, meta_errors, meta_blocks, quantile(0.5),
      quantile(0.99), quantile(1.0), window, cpu_seconds, cpu_per_listener_second_us,
      cpu_above_idle_us, idle_cpu_share_, baseline_rss_kib_, peak_rss_kib_, rss_per_listener);
  std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    return 2;
  }
  Load load(options);
  return load.Run();
}
