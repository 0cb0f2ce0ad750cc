// Statistics export probe: asks a streaming server on the loopback interface for one or more
// panel paths (the XML and JSON exports, say) many times in a row, one connection per answer as
// a monitoring system would, and reports the time per answer and the server's CPU time per
// answer. The server's own CPU rate just before each batch (its listeners and sources) is taken
// as the baseline and subtracted. Bounded in answers and in time; loopback addresses only.
//
// Output: a human-readable summary on standard error and one line per path on standard output,
// "RESULT key=value ...", for scripts.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/ProcStat.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxAnswers = 10000;
constexpr double kMaxSeconds = 600.0;
constexpr double kAnswerTimeout = 30.0;
constexpr std::size_t kReadChunk = 65536;

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  int pid = 0;
  int count = 20;            // answers per path
  double baseline = 5.0;     // seconds of server CPU sampled before each path
  std::string authorization; // value of an Authorization header ("Basic ..."), or empty
  std::vector<std::string> paths;
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

bool ParseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.empty() || arg[0] != '-') {
      o.paths.push_back(arg);
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "missing value for %s\n", arg.c_str());
      return false;
    }
    const char* value = argv[++i];
    if (arg == "--host") {
      o.host = value;
    } else if (arg == "--port") {
      o.port = std::atoi(value);
    } else if (arg == "--pid") {
      o.pid = std::atoi(value);
    } else if (arg == "--count") {
      o.count = std::atoi(value);
    } else if (arg == "--baseline") {
      o.baseline = std::atof(value);
    } else if (arg == "--authorization") {
      o.authorization = value;
    } else {
      std::fprintf(stderr, "unknown option %s\n", arg.c_str());
      return false;
    }
  }
  bool paths_ok = !o.paths.empty();
  for (const std::string& path : o.paths) {
    paths_ok = paths_ok && path[0] == '/' && path.find_first_of("\r\n ") == std::string::npos;
  }
  if (o.port <= 0 || o.port > 65535 || o.count < 1 || o.count > kMaxAnswers || o.baseline < 0 ||
      o.baseline * static_cast<double>(o.paths.size()) > kMaxSeconds || !paths_ok ||
      o.authorization.find_first_of("\r\n") != std::string::npos) {
    std::fprintf(stderr,
                 "usage: export_probe --port P [--host 127.0.0.1] [--pid server-pid] "
                 "[--count 1..%d] [--baseline s] [--authorization 'Basic ...'] /path ...\n"
                 "the whole run is bounded to %.0f s\n",
                 kMaxAnswers, kMaxSeconds);
    return false;
  }
  return true;
}

// One answer: the status line, the body size and whether it came whole before the time-out.
struct Answer {
  bool ok = false;
  std::string status;
  std::size_t body_bytes = 0;
};

Answer Fetch(const sockaddr_in& address, const std::string& request) {
  Answer answer;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return answer;
  }
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(request.size())) {
    close(fd);
    return answer;
  }
  // HTTP/1.0 without keep-alive: the answer ends when the server closes.
  std::string received;
  std::vector<char> chunk(kReadChunk);
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(kAnswerTimeout));
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) {
      continue;
    }
    const ssize_t n = recv(fd, chunk.data(), chunk.size(), 0);
    if (n <= 0) {
      answer.ok = n == 0;
      break;
    }
    received.append(chunk.data(), static_cast<std::size_t>(n));
  }
  close(fd);
  const std::size_t head_end = received.find("\r\n\r\n");
  answer.status = received.substr(0, received.find("\r\n"));
  answer.ok = answer.ok && head_end != std::string::npos;
  answer.body_bytes = head_end == std::string::npos ? 0 : received.size() - head_end - 4;
  return answer;
}

int Probe(const Options& o) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(o.port));
  if (inet_pton(AF_INET, o.host.c_str(), &address.sin_addr) != 1 ||
      (ntohl(address.sin_addr.s_addr) >> 24) != 127) {
    std::fprintf(stderr, "only loopback addresses (127.0.0.0/8) are allowed: %s\n", o.host.c_str());
    return 2;
  }
  const std::string authorization =
      o.authorization.empty() ? "" : "Authorization: " + o.authorization + "\r\n";
  const auto began = Clock::now();
  int failures = 0;
  for (const std::string& path : o.paths) {
    // What the server spends without the probe, over the moment just before it.
    const bench::ProcSample idle_from = bench::SampleProcess(o.pid);
    const auto idle_start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(o.baseline));
    const bench::ProcSample idle_to = bench::SampleProcess(o.pid);
    const double idle_seconds = Seconds(Clock::now() - idle_start);
    const double baseline_rate = idle_from.ok && idle_to.ok && idle_seconds > 0
                                     ? bench::CpuSeconds(idle_from, idle_to) / idle_seconds
                                     : -1.0;

    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: " + o.host + ":" +
                                std::to_string(o.port) + "\r\nUser-Agent: export_probe/1\r\n" +
                                authorization + "\r\n";
    std::vector<double> times_ms;
    std::vector<double> sizes;
    int bad = 0;
    std::string bad_status;
    const bench::ProcSample before = bench::SampleProcess(o.pid);
    const auto start = Clock::now();
    for (int i = 0; i < o.count && Seconds(Clock::now() - began) < kMaxSeconds; ++i) {
      const auto asked = Clock::now();
      const Answer answer = Fetch(address, request);
      times_ms.push_back(Seconds(Clock::now() - asked) * 1000.0);
      sizes.push_back(static_cast<double>(answer.body_bytes));
      if (!answer.ok || answer.status.find(" 200 ") == std::string::npos) {
        ++bad;
        bad_status = answer.status;
      }
    }
    const double elapsed = Seconds(Clock::now() - start);
    const bench::ProcSample after = bench::SampleProcess(o.pid);
    const auto answers = static_cast<double>(times_ms.size());
    double cpu_ms = -1.0;
    double cpu_above_ms = -1.0;
    if (before.ok && after.ok && answers > 0) {
      const double cpu = bench::CpuSeconds(before, after);
      cpu_ms = cpu * 1000.0 / answers;
      if (baseline_rate >= 0) {
        cpu_above_ms = (cpu - baseline_rate * elapsed) * 1000.0 / answers;
      }
    }
    failures += bad;
    std::fprintf(stderr,
                 "%s: %zu answers (%d bad%s%s), body %.0f bytes, time per answer median %.2f ms, "
                 "p90 %.2f ms, max %.2f ms; server CPU per answer %.2f ms (%.2f ms above its "
                 "rate of %.3f CPU-s/s before the batch)\n",
                 path.c_str(), times_ms.size(), bad, bad > 0 ? ", last: " : "", bad_status.c_str(),
                 bench::Quantile(sizes, 0.5), bench::Quantile(times_ms, 0.5),
                 bench::Quantile(times_ms, 0.9), bench::Quantile(times_ms, 1.0), cpu_ms,
                 cpu_above_ms, baseline_rate);
    std::printf("RESULT path=%s answers=%zu bad=%d body_bytes=%.0f median_ms=%.2f p90_ms=%.2f "
                "max_ms=%.2f cpu_ms_per_answer=%.2f cpu_ms_above_baseline=%.2f "
                "baseline_cpu_share=%.3f\n",
                path.c_str(), times_ms.size(), bad, bench::Quantile(sizes, 0.5),
                bench::Quantile(times_ms, 0.5), bench::Quantile(times_ms, 0.9),
                bench::Quantile(times_ms, 1.0), cpu_ms, cpu_above_ms, baseline_rate);
    std::fflush(stdout);
  }
  return failures == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    return 2;
  }
  return Probe(options);
}
