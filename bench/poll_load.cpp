// Long-poll load: what the statistics long poll of a server's pages ("/status.json?wfc=y", one
// per open browser tab) costs. Samples the server's CPU with no poll, opens N polls (HTTP/1.1,
// kept alive, as a browser's script asks) and samples it again while they wait, then changes
// the title through the encoders' update request and times the answers, and asks every poll
// again on the same connection to see that it waits once more. Bounded in polls and in time;
// loopback addresses only.
//
// With --src PATH every poll watches that mount only ("&src=PATH"); with --churn PATH a listener
// joins the mount PATH and leaves it again once a second throughout both CPU samples, and 20
// answers of the export to another client are timed without the polls and beside them.
//
// With --silent N it measures connections that send nothing instead: the server's CPU without
// them and while N of them wait within the 15 seconds a request may take to arrive, and the
// time of a few answers to another client meanwhile.
//
// Output: a human-readable summary on standard error and one line on standard output,
// "RESULT key=value ...", for scripts.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "bench/ProcStat.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxPolls = 10000;
constexpr int kMaxSilent = 20000;
constexpr double kMaxSeconds = 600.0;
constexpr std::size_t kReadChunk = 65536;
// How long the server waits for a request after the accept: a silent connection's measurement
// ends before that, with a second to spare.
constexpr double kRequestDeadline = 15.0;
constexpr int kSilentAnswers = 20;

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  int pid = 0;
  int polls = 200;
  int silent = 0;               // connections that send nothing, measured instead of polls
  double measure = 20.0;        // seconds of each CPU sample
  double settle = 2.0;          // seconds after the polls are open, and after they are asked again
  double answer_timeout = 10.0; // seconds for every answer after the title change
  std::string title_pass;       // "user:password" of the source account; empty: no title change
  std::string src;              // the mount every poll watches; empty: every mount
  std::string churn;            // a mount a listener joins and leaves once a second; empty: none
};

bool PathOk(const std::string& path) {
  return path.empty() || (path[0] == '/' && path.find_first_of("\r\n &?#") == std::string::npos);
}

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
    } else if (arg == "--pid") {
      o.pid = std::atoi(value);
    } else if (arg == "--polls") {
      o.polls = std::atoi(value);
    } else if (arg == "--silent") {
      o.silent = std::atoi(value);
    } else if (arg == "--measure") {
      o.measure = std::atof(value);
    } else if (arg == "--settle") {
      o.settle = std::atof(value);
    } else if (arg == "--answer-timeout") {
      o.answer_timeout = std::atof(value);
    } else if (arg == "--title-pass") {
      o.title_pass = value;
    } else if (arg == "--src") {
      o.src = value;
    } else if (arg == "--churn") {
      o.churn = value;
    } else {
      std::fprintf(stderr, "unknown option %s\n", arg.c_str());
      return false;
    }
  }
  if (o.port <= 0 || o.port > 65535 || o.pid <= 0 || o.polls < 1 || o.polls > kMaxPolls ||
      o.silent < 0 || o.silent > kMaxSilent || o.measure <= 0 || o.settle < 0 ||
      o.answer_timeout <= 0 || 2 * o.measure + 2 * o.settle + o.answer_timeout > kMaxSeconds ||
      (o.silent > 0 && o.settle + o.measure > kRequestDeadline - 3) ||
      o.title_pass.find_first_of("\r\n &?#") != std::string::npos || !PathOk(o.src) ||
      !PathOk(o.churn)) {
    std::fprintf(stderr,
                 "usage: poll_load --port P --pid server-pid [--host 127.0.0.1] "
                 "[--polls 1..%d | --silent 1..%d] [--measure s] [--settle s] "
                 "[--answer-timeout s] [--title-pass user:password] [--src /mount] "
                 "[--churn /mount]\nthe whole run is bounded "
                 "to %.0f s; with --silent, settle and measure end %.0f s after the connections "
                 "open\n",
                 kMaxPolls, kMaxSilent, kMaxSeconds, kRequestDeadline - 3);
    return false;
  }
  return true;
}

// Server CPU seconds per second over the next `seconds`; -1 when the process cannot be read.
double CpuShare(int pid, double seconds) {
  const bench::ProcSample before = bench::SampleProcess(pid);
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const bench::ProcSample after = bench::SampleProcess(pid);
  const double elapsed = Seconds(Clock::now() - start);
  return before.ok && after.ok ? bench::CpuSeconds(before, after) / elapsed : -1.0;
}

int Connect(const sockaddr_in& address) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& text) {
  return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// One open poll and what came back on it.
struct Poll {
  int fd = -1;
  std::string received;
  double answered_ms = -1.0; // from the title change to the whole answer
  bool closed = false;
};

// Reads what is there without waiting; false once the connection ended.
bool Drain(Poll& p) {
  char chunk[kReadChunk];
  for (;;) {
    const ssize_t n = recv(p.fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      p.received.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      p.closed = true;
    }
    return !p.closed;
  }
}

// Whether `text` holds a whole answer: its header and Content-Length bytes of body.
bool WholeAnswer(const std::string& text) {
  const std::size_t end = text.find("\r\n\r\n");
  if (end == std::string::npos) {
    return false;
  }
  const std::size_t at = text.find("\r\nContent-Length: ");
  if (at == std::string::npos || at > end) {
    return false;
  }
  const std::size_t length = std::strtoul(text.c_str() + at + 18, nullptr, 10);
  return text.size() >= end + 4 + length;
}

// Polls that hold anything (an answer where none was due), after a look at each.
int Answered(std::vector<Poll>& polls) {
  int answered = 0;
  for (Poll& p : polls) {
    Drain(p);
    answered += !p.received.empty() || p.closed ? 1 : 0;
  }
  return answered;
}

// One HTTP/1.0 request on a connection of its own: milliseconds from the connect to the
// server's close after a whole answer, or -1.
double TimedAnswer(const sockaddr_in& address, const std::string& request, double timeout) {
  const auto start = Clock::now();
  Poll p;
  p.fd = Connect(address);
  if (p.fd < 0 || !SendAll(p.fd, request)) {
    if (p.fd >= 0) {
      close(p.fd);
    }
    return -1.0;
  }
  while (!p.closed && Seconds(Clock::now() - start) < timeout) {
    pollfd waiting{p.fd, POLLIN, 0};
    if (poll(&waiting, 1, 50) > 0) {
      Drain(p);
    }
  }
  close(p.fd);
  return p.closed && WholeAnswer(p.received) ? Seconds(Clock::now() - start) * 1000.0 : -1.0;
}

// A listener that joins `path` and leaves it again once a second, on a thread of its own, from
// its making until its end.
class Churn {
public:
  Churn(const sockaddr_in& address, const std::string& path) {
    if (path.empty()) {
      return;
    }
    thread_ = std::thread([this, address, path] {
      const std::string request = "GET " + path + " HTTP/1.0\r\n\r\n";
      while (!stop_.load()) {
        const auto started = Clock::now();
        Poll listener;
        listener.fd = Connect(address);
        if (listener.fd >= 0 && SendAll(listener.fd, request)) {
          // Joined once its header has come.
          while (listener.received.find("\r\n\r\n") == std::string::npos && !listener.closed &&
                 Seconds(Clock::now() - started) < 1.0) {
            pollfd waiting{listener.fd, POLLIN, 0};
            if (poll(&waiting, 1, 50) > 0) {
              Drain(listener);
            }
          }
          joins_ += listener.received.rfind("HTTP/1.0 200", 0) == 0 ? 1 : 0;
        }
        if (listener.fd >= 0) {
          close(listener.fd);
        }
        const double left = 1.0 - Seconds(Clock::now() - started);
        if (left > 0) {
          std::this_thread::sleep_for(std::chrono::duration<double>(left));
        }
      }
    });
  }
  ~Churn() { Stop(); }
  // Ends the churn; answers the joins it made.
  int Stop() {
    stop_.store(true);
    if (thread_.joinable()) {
      thread_.join();
    }
    return joins_;
  }

private:
  std::atomic<bool> stop_{false};
  int joins_ = 0;
  std::thread thread_;
};

int RunSilent(const Options& o, const sockaddr_in& address, const std::string& host) {
  const std::string request = "GET /status.json HTTP/1.0\r\nHost: " + host + "\r\n\r\n";
  std::vector<double> alone;
  for (int i = 0; i < kSilentAnswers; ++i) {
    alone.push_back(TimedAnswer(address, request, o.answer_timeout));
  }
  const double without = CpuShare(o.pid, o.measure);

  std::vector<Poll> silent(static_cast<std::size_t>(o.silent));
  const auto opened_at = Clock::now();
  int opened = 0;
  for (Poll& p : silent) {
    p.fd = Connect(address);
    opened += p.fd >= 0 ? 1 : 0;
  }
  const double opening = Seconds(Clock::now() - opened_at);
  std::this_thread::sleep_for(std::chrono::duration<double>(o.settle));
  const double with = CpuShare(o.pid, o.measure);
  std::vector<double> beside;
  for (int i = 0; i < kSilentAnswers; ++i) {
    beside.push_back(TimedAnswer(address, request, o.answer_timeout));
  }
  // Whatever the server ended before its deadline.
  int closed_early = 0;
  for (Poll& p : silent) {
    closed_early += p.fd >= 0 && !Drain(p) ? 1 : 0;
  }
  const double span = Seconds(Clock::now() - opened_at);
  for (Poll& p : silent) {
    if (p.fd >= 0) {
      close(p.fd);
    }
  }
  const auto failed = [](const std::vector<double>& times) {
    return static_cast<int>(std::count(times.begin(), times.end(), -1.0));
  };
  const double above = with >= 0 && without >= 0 ? (with - without) * 100.0 : -1.0;
  std::fprintf(stderr,
               "%d of %d silent connections open (in %.1f s), %d closed within %.1f s; server "
               "CPU %.3f%% of one core without them, %.3f%% with them (%.3f%% above); answers "
               "to another client median %.1f ms (max %.1f) without them, %.1f ms (max %.1f) "
               "beside them\n",
               opened, o.silent, opening, closed_early, span, without * 100.0, with * 100.0, above,
               bench::Quantile(alone, 0.5), bench::Quantile(alone, 1.0),
               bench::Quantile(beside, 0.5), bench::Quantile(beside, 1.0));
  std::printf("RESULT mode=silent silent=%d opened=%d open_s=%.1f closed_early=%d span_s=%.1f "
              "cpu_without_pct=%.3f cpu_with_pct=%.3f cpu_above_pct=%.3f answer_alone_median_ms="
              "%.1f answer_alone_max_ms=%.1f answer_beside_median_ms=%.1f "
              "answer_beside_max_ms=%.1f answers_failed=%d\n",
              o.silent, opened, opening, closed_early, span, without * 100.0, with * 100.0, above,
              bench::Quantile(alone, 0.5), bench::Quantile(alone, 1.0),
              bench::Quantile(beside, 0.5), bench::Quantile(beside, 1.0),
              failed(alone) + failed(beside));
  return opened == o.silent && closed_early == 0 && span < kRequestDeadline ? 0 : 1;
}

int Run(const Options& o) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(o.port));
  if (inet_pton(AF_INET, o.host.c_str(), &address.sin_addr) != 1 ||
      (ntohl(address.sin_addr.s_addr) >> 24) != 127) {
    std::fprintf(stderr, "only loopback addresses (127.0.0.0/8) are allowed: %s\n", o.host.c_str());
    return 2;
  }
  const std::string host = o.host + ":" + std::to_string(o.port);
  if (o.silent > 0) {
    return RunSilent(o, address, host);
  }
  const std::string request = "GET /status.json?wfc=y" + (o.src.empty() ? "" : "&src=" + o.src) +
                              " HTTP/1.1\r\nHost: " + host +
                              "\r\nUser-Agent: poll_load/1\r\nAccept: application/json\r\n\r\n";
  const std::string other_client = "GET /status.json HTTP/1.0\r\nHost: " + host + "\r\n\r\n";
  const bool timed = !o.churn.empty();
  Churn churn(address, o.churn);
  std::vector<double> alone;
  std::vector<double> beside;

  const double without = CpuShare(o.pid, o.measure);
  for (int i = 0; timed && i < kSilentAnswers; ++i) {
    alone.push_back(TimedAnswer(address, other_client, o.answer_timeout));
  }

  std::vector<Poll> polls(static_cast<std::size_t>(o.polls));
  int opened = 0;
  for (Poll& p : polls) {
    p.fd = Connect(address);
    if (p.fd >= 0 && SendAll(p.fd, request)) {
      ++opened;
    }
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(o.settle));
  const int early = Answered(polls);
  const double with = CpuShare(o.pid, o.measure);
  for (int i = 0; timed && i < kSilentAnswers; ++i) {
    beside.push_back(TimedAnswer(address, other_client, o.answer_timeout));
  }
  const int joins = churn.Stop();
  const int early_after_window = Answered(polls);

  int answered = 0;
  int good = 0;
  int waiting_again = -1;
  std::vector<double> times;
  if (!o.title_pass.empty() && early_after_window == 0) {
    const std::string title = "poll_load_" + std::to_string(std::time(nullptr));
    const int updater = Connect(address);
    const auto changed = Clock::now();
    if (updater < 0 ||
        !SendAll(updater, "GET /admin/metadata?mode=updinfo&pass=" + o.title_pass +
                              "&song=" + title + " HTTP/1.0\r\nHost: " + host + "\r\n\r\n")) {
      std::fprintf(stderr, "the title update could not be sent\n");
    }
    const auto deadline = changed + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(o.answer_timeout));
    std::vector<pollfd> waiting;
    while (answered < opened && Clock::now() < deadline) {
      waiting.clear();
      for (const Poll& p : polls) {
        if (p.fd >= 0 && p.answered_ms < 0 && !p.closed) {
          waiting.push_back(pollfd{p.fd, POLLIN, 0});
        }
      }
      if (poll(waiting.data(), waiting.size(), 50) <= 0) {
        continue;
      }
      for (Poll& p : polls) {
        if (p.fd < 0 || p.answered_ms >= 0 || p.closed) {
          continue;
        }
        Drain(p);
        if (WholeAnswer(p.received)) {
          p.answered_ms = Seconds(Clock::now() - changed) * 1000.0;
          times.push_back(p.answered_ms);
          ++answered;
          good += p.received.rfind("HTTP/1.1 200 ", 0) == 0 &&
                          p.received.find("\"meta_song\":\"" + title + "\"") != std::string::npos
                      ? 1
                      : 0;
        }
      }
    }
    if (updater >= 0) {
      close(updater);
    }
    // The next poll on each answered connection must wait for the next change.
    for (Poll& p : polls) {
      if (p.answered_ms >= 0 && !p.closed) {
        p.received.clear();
        SendAll(p.fd, request);
      }
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(o.settle));
    waiting_again = 0;
    for (Poll& p : polls) {
      if (p.answered_ms >= 0) {
        Drain(p);
        waiting_again += p.received.empty() && !p.closed ? 1 : 0;
      }
    }
  }
  for (Poll& p : polls) {
    if (p.fd >= 0) {
      close(p.fd);
    }
  }

  const double above = with >= 0 && without >= 0 ? (with - without) * 100.0 : -1.0;
  std::fprintf(stderr,
               "%d of %d polls open, %d answered before any change; server CPU %.3f%% of a core "
               "without polls, %.3f%% with them (%.3f%% above)\n",
               opened, o.polls, early_after_window, without * 100.0, with * 100.0, above);
  if (timed) {
    std::fprintf(stderr,
                 "%d joins of %s; answers to another client median %.1f ms (max %.1f) without "
                 "the polls, %.1f ms (max %.1f) beside them\n",
                 joins, o.churn.c_str(), bench::Quantile(alone, 0.5), bench::Quantile(alone, 1.0),
                 bench::Quantile(beside, 0.5), bench::Quantile(beside, 1.0));
  }
  if (!o.title_pass.empty()) {
    std::fprintf(stderr,
                 "title change: %d answered (%d with the new title), median %.1f ms, max %.1f "
                 "ms; %d of them wait again\n",
                 answered, good, bench::Quantile(times, 0.5), bench::Quantile(times, 1.0),
                 waiting_again);
  }
  std::printf("RESULT polls=%d opened=%d early=%d cpu_without_pct=%.3f cpu_with_pct=%.3f "
              "cpu_above_pct=%.3f answered=%d good=%d answer_median_ms=%.1f answer_max_ms=%.1f "
              "waiting_again=%d joins=%d answer_alone_median_ms=%.1f answer_alone_max_ms=%.1f "
              "answer_beside_median_ms=%.1f answer_beside_max_ms=%.1f\n",
              o.polls, opened, std::max(early, early_after_window), without * 100.0, with * 100.0,
              above, answered, good, bench::Quantile(times, 0.5), bench::Quantile(times, 1.0),
              waiting_again, joins, bench::Quantile(alone, 0.5), bench::Quantile(alone, 1.0),
              bench::Quantile(beside, 0.5), bench::Quantile(beside, 1.0));
  return opened == o.polls && early_after_window == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    return 2;
  }
  return Run(options);
}
