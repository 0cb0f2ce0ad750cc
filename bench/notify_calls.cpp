// Many notification calls at once: the server's own event loop (server/NotificationClient.h,
// each call a client Request as server/API.cpp composes it) beside libcurl's multi interface,
// driven by one thread with curl_multi_poll and curl_multi_perform ("curl") and, for reference,
// with curl_multi_socket_action on an epoll set ("curl-socket"), and the first with curl's
// least receive buffer (CURLOPT_BUFFERSIZE 1 KiB, "curl-1k"). Each call is an HTTP/1.0 POST
// of a small form body to a loopback peer, one call per connection (curl: no reuse, a fresh
// connection each), with a deadline that covers the whole call.
//
// Two peers, each a process of its own forked for each case on a fresh port, one thread and
// epoll: one that answers every call at once ("HTTP/1.0 200 OK" and a small header, once the
// request's body is in), and one that takes each connection and never reads or answers. Each
// case (implementation, peer, calls) runs in a fresh process of its own (this program started
// again with --one), so its CPU time (getrusage: every thread of the process, the peers not
// among them), threads, descriptors and resident memory (VmRSS, VmHWM) are the calls' alone.
//
// Usage: notify_calls [--calls 1000,4000] [--rounds 3] [--silent-ms 2000] [--answer-ms 10000]
//                     [--impl ours,curl,curl-1k,curl-socket]
// Prints one RESULT line per case on standard error, and a Markdown table (the median of the
// rounds, with their range) on standard output. The descriptor limit's soft value is raised to
// its hard value; every case needs about twice its calls in descriptors.

#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/ProcStat.h"
#include "core/Config.h"
#include "server/NotificationClient.h"
#include "server/Request.h"

namespace {

using Clock = std::chrono::steady_clock;

// The form body of a listener-add call, as the server writes one.
constexpr const char* kBody = "action=listener_add&server=127.0.0.1&port=8000&client=12345"
                              "&mount=%2Flive&user=&pass=&ip=127.0.0.1&agent=bench%2F1.0";
constexpr const char* kReply =
    "HTTP/1.0 200 OK\r\nContent-Length: 0\r\nicecast-auth-user: 1\r\n\r\n";
constexpr int kPeerBacklog = 65535;
constexpr int kPeerLifeSeconds = 300;
constexpr int kEventsAtOnce = 256;
constexpr std::size_t kPeerReadStep = 4096;

// ---- the peers ------------------------------------------------------------------------------

int Listening(unsigned short& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      listen(fd, kPeerBacklog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    std::perror("peer socket");
    std::exit(1);
  }
  port = ntohs(address.sin_port);
  return fd;
}

// Whether a request is whole: its header and as many body bytes as its Content-Length says.
bool Whole(const std::string& got) {
  const auto end = got.find("\r\n\r\n");
  if (end == std::string::npos) {
    return false;
  }
  std::size_t length = 0;
  const auto at = got.find("Content-Length:");
  if (at != std::string::npos && at < end) {
    length = std::strtoul(got.c_str() + at + 15, nullptr, 10);
  }
  return got.size() >= end + 4 + length;
}

// The peer's loop, in a process of its own: answers each call at once, or holds it unread.
[[noreturn]] void RunPeer(int listening, bool answers) {
  const int set = epoll_create1(EPOLL_CLOEXEC);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = listening;
  epoll_ctl(set, EPOLL_CTL_ADD, listening, &event);
  std::vector<int> held;
  std::unordered_map<int, std::string> reading;
  std::vector<epoll_event> events(kEventsAtOnce);
  char buffer[kPeerReadStep];
  const auto until = Clock::now() + std::chrono::seconds(kPeerLifeSeconds);
  while (Clock::now() < until) {
    const int ready = epoll_wait(set, events.data(), kEventsAtOnce, 200);
    for (int i = 0; i < ready; ++i) {
      const int fd = events[i].data.fd;
      if (fd == listening) {
        for (;;) {
          const int conn = accept4(listening, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (conn < 0) {
            break;
          }
          if (!answers) {
            held.push_back(conn);
            continue;
          }
          epoll_event more{};
          more.events = EPOLLIN;
          more.data.fd = conn;
          epoll_ctl(set, EPOLL_CTL_ADD, conn, &more);
          reading[conn];
        }
        continue;
      }
      std::string& got = reading[fd];
      bool close_it = false;
      for (;;) {
        const ssize_t r = recv(fd, buffer, sizeof(buffer), 0);
        if (r > 0) {
          got.append(buffer, static_cast<std::size_t>(r));
          continue;
        }
        close_it = r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        break;
      }
      if (Whole(got)) {
        (void)send(fd, kReply, std::strlen(kReply), MSG_NOSIGNAL);
        close_it = true;
      }
      if (close_it) {
        epoll_ctl(set, EPOLL_CTL_DEL, fd, nullptr);
        close(fd);
        reading.erase(fd);
      }
    }
  }
  std::_Exit(0);
}

pid_t StartPeer(bool answers, unsigned short& port) {
  const int listening = Listening(port);
  const pid_t pid = fork();
  if (pid == 0) {
    RunPeer(listening, answers);
  }
  close(listening);
  return pid;
}

// ---- what one case measures -----------------------------------------------------------------

struct Status {
  std::uint64_t rss_kib = 0;
  std::uint64_t hwm_kib = 0;
  int threads = 0;
};

Status ReadStatus() {
  Status status;
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      status.rss_kib = std::strtoull(line.c_str() + 6, nullptr, 10);
    } else if (line.rfind("VmHWM:", 0) == 0) {
      status.hwm_kib = std::strtoull(line.c_str() + 6, nullptr, 10);
    } else if (line.rfind("Threads:", 0) == 0) {
      status.threads = std::atoi(line.c_str() + 8);
    }
  }
  return status;
}

int Descriptors() {
  DIR* dir = opendir("/proc/self/fd");
  int count = 0;
  if (dir == nullptr) {
    return -1;
  }
  while (readdir(dir) != nullptr) {
    ++count;
  }
  closedir(dir);
  return count - 3; // ".", ".." and the directory's own descriptor
}

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The calls of one case: when each started and ended, and how; the last end wakes the waiter.
class Calls {
public:
  explicit Calls(std::size_t n) : started_(n), ended_(n), answered_(n, false) {}
  void Started(std::size_t i) { started_[i] = Clock::now(); }
  void Ended(std::size_t i, bool answered) {
    ended_[i] = Clock::now();
    answered_[i] = answered;
    if (left_.fetch_sub(1) == 1) {
      std::lock_guard<std::mutex> guard(mutex_);
      all_ended_ = true;
      changed_.notify_all();
    }
  }
  void SetCount() { left_ = started_.size(); }
  void WaitAll() {
    std::unique_lock<std::mutex> guard(mutex_);
    changed_.wait(guard, [&] { return all_ended_; });
  }
  std::size_t Answered() const {
    return static_cast<std::size_t>(std::count(answered_.begin(), answered_.end(), true));
  }
  // Seconds from the first start to the last end.
  double Span() const {
    const auto first = *std::min_element(started_.begin(), started_.end());
    const auto last = *std::max_element(ended_.begin(), ended_.end());
    return std::chrono::duration<double>(last - first).count();
  }
  std::vector<double> Latencies() const {
    std::vector<double> out;
    for (std::size_t i = 0; i < started_.size(); ++i) {
      out.push_back(std::chrono::duration<double>(ended_[i] - started_[i]).count());
    }
    return out;
  }

private:
  std::vector<Clock::time_point> started_;
  std::vector<Clock::time_point> ended_;
  std::vector<bool> answered_;
  std::atomic<std::size_t> left_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool all_ended_ = false;
};

// ---- ours -----------------------------------------------------------------------------------

struct Ours {
  NotificationClient client{[] {}};
  void Run(Calls& calls, const std::string& target, std::size_t n, int deadline_ms) {
    for (std::size_t i = 0; i < n; ++i) {
      calls.Started(i);
      // As API::QueuedCall::Compose makes a call: HTTP/1.0, a POST of the form body.
      auto request = std::make_shared<Request>(target, Request::RequestMethod::POST, kBody, "",
                                               Request::RequestProtocol::HTTP, 1.0f);
      client.Start(std::move(request), Clock::now() + std::chrono::milliseconds(deadline_ms),
                   [&calls, i](const std::shared_ptr<Request>& done, NotificationClient::End end) {
                     calls.Ended(i,
                                 end == NotificationClient::End::ANSWERED && done->Status() == 200);
                   });
    }
  }
  void Finish() { client.Stop(); }
};

// ---- libcurl's multi interface --------------------------------------------------------------

std::size_t Discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// curl's receive buffer of a call: its default (16 KiB), or its least (1 KiB) with "curl-1k".
long curl_buffer = 0;

CURL* Easy(const std::string& target, int deadline_ms, std::size_t i) {
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, target.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_0);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, kBody);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(deadline_ms));
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(easy, CURLOPT_PRIVATE, reinterpret_cast<void*>(i));
  if (curl_buffer > 0) {
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, curl_buffer);
  }
  return easy;
}

// Takes the calls that ended off the multi handle; answers how many.
std::size_t Harvest(CURLM* multi, Calls& calls) {
  std::size_t ended = 0;
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
    if (message->msg != CURLMSG_DONE) {
      continue;
    }
    CURL* easy = message->easy_handle;
    long code = 0;
    void* index = nullptr;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &index);
    const bool answered = message->data.result == CURLE_OK && code == 200;
    curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
    calls.Ended(reinterpret_cast<std::size_t>(index), answered);
    ++ended;
  }
  return ended;
}

// One thread: curl_multi_perform, then curl_multi_poll (which waits no longer than curl's own
// next time-out), until every call has ended.
struct CurlPoll {
  std::thread thread;
  void Run(Calls& calls, const std::string& target, std::size_t n, int deadline_ms) {
    thread = std::thread([&calls, target, n, deadline_ms] {
      CURLM* multi = curl_multi_init();
      for (std::size_t i = 0; i < n; ++i) {
        calls.Started(i);
        curl_multi_add_handle(multi, Easy(target, deadline_ms, i));
      }
      std::size_t ended = 0;
      while (ended < n) {
        int running = 0;
        curl_multi_perform(multi, &running);
        ended += Harvest(multi, calls);
        if (ended < n) {
          curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
      }
      curl_multi_cleanup(multi);
    });
  }
  void Finish() { thread.join(); }
};

// One thread: curl_multi_socket_action on an epoll set of curl's sockets, with curl's timer.
struct CurlSocket {
  std::thread thread;
  struct Loop {
    int set = -1;
    long timeout_ms = -1;
  };
  static int OnSocket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto* loop = static_cast<Loop*>(user);
    if (what == CURL_POLL_REMOVE) {
      epoll_ctl(loop->set, EPOLL_CTL_DEL, fd, nullptr);
      return 0;
    }
    epoll_event event{};
    event.events = (what & CURL_POLL_IN ? EPOLLIN : 0U) | (what & CURL_POLL_OUT ? EPOLLOUT : 0U);
    event.data.fd = fd;
    if (epoll_ctl(loop->set, EPOLL_CTL_MOD, fd, &event) != 0) {
      epoll_ctl(loop->set, EPOLL_CTL_ADD, fd, &event);
    }
    return 0;
  }
  static int OnTimer(CURLM*, long timeout_ms, void* user) {
    static_cast<Loop*>(user)->timeout_ms = timeout_ms;
    return 0;
  }
  void Run(Calls& calls, const std::string& target, std::size_t n, int deadline_ms) {
    thread = std::thread([&calls, target, n, deadline_ms] {
      Loop loop;
      loop.set = epoll_create1(EPOLL_CLOEXEC);
      CURLM* multi = curl_multi_init();
      curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, OnSocket);
      curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, &loop);
      curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, OnTimer);
      curl_multi_setopt(multi, CURLMOPT_TIMERDATA, &loop);
      for (std::size_t i = 0; i < n; ++i) {
        calls.Started(i);
        curl_multi_add_handle(multi, Easy(target, deadline_ms, i));
      }
      std::vector<epoll_event> events(kEventsAtOnce);
      std::size_t ended = 0;
      int running = 0;
      while (ended < n) {
        const int wait = loop.timeout_ms < 0 ? 1000 : static_cast<int>(loop.timeout_ms);
        const int ready = epoll_wait(loop.set, events.data(), kEventsAtOnce, wait);
        if (ready <= 0) {
          curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
        }
        for (int i = 0; i < ready; ++i) {
          const int mask = (events[i].events & EPOLLIN ? CURL_CSELECT_IN : 0) |
                           (events[i].events & EPOLLOUT ? CURL_CSELECT_OUT : 0) |
                           (events[i].events & (EPOLLERR | EPOLLHUP) ? CURL_CSELECT_ERR : 0);
          curl_multi_socket_action(multi, events[i].data.fd, mask, &running);
        }
        ended += Harvest(multi, calls);
      }
      curl_multi_cleanup(multi);
      close(loop.set);
    });
  }
  void Finish() { thread.join(); }
};

template <typename Impl>
std::string Measure(const std::string& kind, std::size_t n, int deadline_ms, unsigned short port) {
  const std::string target = "http://127.0.0.1:" + std::to_string(port) + "/add";
  const Status before = ReadStatus();
  const int descriptors_before = Descriptors();
  Calls calls(n);
  calls.SetCount();
  const double cpu_before = CpuSeconds();
  const auto start = Clock::now();
  Status during{};
  int descriptors_during = 0;
  {
    Impl impl;
    impl.Run(calls, target, n, deadline_ms);
    if (kind == "silent") {
      // Every call is in flight, none near its deadline.
      std::this_thread::sleep_until(start + std::chrono::milliseconds(deadline_ms / 2));
      during = ReadStatus();
      descriptors_during = Descriptors();
    }
    calls.WaitAll();
    impl.Finish();
  }
  const double cpu = CpuSeconds() - cpu_before;
  const Status after = ReadStatus();
  const std::vector<double> latencies = calls.Latencies();
  std::ostringstream out;
  char line[512];
  std::snprintf(line, sizeof(line),
                "kind=%s n=%zu answered=%zu span_ms=%.1f p50_ms=%.2f p99_ms=%.2f max_ms=%.2f "
                "cpu_us_per_call=%.1f threads_before=%d threads=%d fds=%d rss_extra_kib=%lld "
                "hwm_extra_kib=%lld",
                kind.c_str(), n, calls.Answered(), calls.Span() * 1e3,
                bench::Quantile(latencies, 0.5) * 1e3, bench::Quantile(latencies, 0.99) * 1e3,
                bench::Quantile(latencies, 1.0) * 1e3, cpu * 1e6 / static_cast<double>(n),
                before.threads, during.threads, descriptors_during - descriptors_before,
                static_cast<long long>(during.rss_kib) - static_cast<long long>(before.rss_kib),
                static_cast<long long>(after.hwm_kib) - static_cast<long long>(before.rss_kib));
  out << line;
  return out.str();
}

int RunOne(const std::string& impl, const std::string& kind, std::size_t n, int deadline_ms,
           unsigned short port) {
  std::signal(SIGPIPE, SIG_IGN);
  std::string result;
  if (impl == "ours") {
    // As the server does before its first call; the look-ups of an outgoing connection follow
    // the address the server is bound to.
    Config::GetRoot();
    Config::Get("ServIP", true)->SetValue("127.0.0.1");
    OPENSSL_init_ssl(0, nullptr);
    result = Measure<Ours>(kind, n, deadline_ms, port);
  } else {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    if (impl == "curl-1k") {
      curl_buffer = 1024;
    }
    result = impl == "curl-socket" ? Measure<CurlSocket>(kind, n, deadline_ms, port)
                                   : Measure<CurlPoll>(kind, n, deadline_ms, port);
    curl_global_cleanup();
  }
  std::printf("RESULT impl=%s %s\n", impl.c_str(), result.c_str());
  return 0;
}

// ---- the runs and the table -----------------------------------------------------------------

std::map<std::string, std::string> Fields(const std::string& line) {
  std::map<std::string, std::string> fields;
  std::istringstream words(line);
  std::string word;
  while (words >> word) {
    const auto eq = word.find('=');
    if (eq != std::string::npos) {
      fields[word.substr(0, eq)] = word.substr(eq + 1);
    }
  }
  return fields;
}

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) {
    out.push_back(part);
  }
  return out;
}

std::string RunCase(const std::string& self, const std::string& impl, const std::string& kind,
                    std::size_t n, int deadline_ms) {
  unsigned short port = 0;
  const pid_t peer = StartPeer(kind == "answer", port);
  const std::string command = self + " --one " + impl + " " + kind + " " + std::to_string(n) + " " +
                              std::to_string(deadline_ms) + " " + std::to_string(port);
  std::string line;
  if (FILE* child = popen(command.c_str(), "r")) {
    char buffer[1024];
    while (std::fgets(buffer, sizeof(buffer), child) != nullptr) {
      if (std::strncmp(buffer, "RESULT", 6) == 0) {
        line = buffer;
      }
    }
    pclose(child);
  }
  kill(peer, SIGKILL);
  waitpid(peer, nullptr, 0);
  if (!line.empty() && line.back() == '\n') {
    line.pop_back();
  }
  std::fprintf(stderr, "%s\n", line.empty() ? ("no result: " + command).c_str() : line.c_str());
  return line;
}

// "median (low to high)" of the rounds' figures.
std::string Figure(const std::vector<double>& values, const char* format) {
  if (values.empty()) {
    return "-";
  }
  char median[64];
  char low[64];
  char high[64];
  std::snprintf(median, sizeof(median), format, bench::Quantile(values, 0.5));
  std::snprintf(low, sizeof(low), format, bench::Quantile(values, 0.0));
  std::snprintf(high, sizeof(high), format, bench::Quantile(values, 1.0));
  if (std::string(low) == high) {
    return median;
  }
  return std::string(median) + " (" + low + " to " + high + ")";
}

} // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::string(argv[1]) == "--one") {
    return RunOne(argv[2], argv[3], std::strtoul(argv[4], nullptr, 10), std::atoi(argv[5]),
                  static_cast<unsigned short>(std::atoi(argv[6])));
  }
  std::vector<std::string> counts = {"1000", "4000"};
  std::vector<std::string> impls = {"ours", "curl", "curl-1k", "curl-socket"};
  int rounds = 3;
  int silent_ms = 2000;
  int answer_ms = 10000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--calls") {
      counts = Split(argv[i + 1]);
    } else if (key == "--rounds") {
      rounds = std::atoi(argv[i + 1]);
    } else if (key == "--silent-ms") {
      silent_ms = std::atoi(argv[i + 1]);
    } else if (key == "--answer-ms") {
      answer_ms = std::atoi(argv[i + 1]);
    } else if (key == "--impl") {
      impls = Split(argv[i + 1]);
    } else {
      std::fprintf(stderr, "unknown option %s\n", key.c_str());
      return 2;
    }
  }
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  getrlimit(RLIMIT_NOFILE, &limit);
  std::fprintf(stderr, "descriptor limit %llu\n", static_cast<unsigned long long>(limit.rlim_cur));
  char self[4096] = {0};
  if (readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0) {
    return 1;
  }
  // (calls, implementation, kind) -> each round's fields.
  std::map<std::tuple<std::size_t, std::string, std::string>,
           std::vector<std::map<std::string, std::string>>>
      results;
  for (const std::string& count : counts) {
    const std::size_t n = std::strtoul(count.c_str(), nullptr, 10);
    if (2 * n + 64 > limit.rlim_cur) {
      std::fprintf(stderr, "%zu calls need about %zu descriptors; the limit is %llu\n", n,
                   2 * n + 64, static_cast<unsigned long long>(limit.rlim_cur));
      return 1;
    }
    for (int round = 0; round < rounds; ++round) {
      // Each round takes the implementations in another order.
      for (std::size_t k = 0; k < impls.size(); ++k) {
        const std::string& impl = impls[(k + static_cast<std::size_t>(round)) % impls.size()];
        for (const std::string kind : {"answer", "silent"}) {
          const std::string line =
              RunCase(self, impl, kind, n, kind == std::string("answer") ? answer_ms : silent_ms);
          if (!line.empty()) {
            results[{n, impl, kind}].push_back(Fields(line));
          }
        }
      }
    }
  }
  auto column = [&](std::size_t n, const std::string& impl, const std::string& kind,
                    const std::string& key, double scale = 1.0) {
    std::vector<double> values;
    for (const auto& fields : results[{n, impl, kind}]) {
      values.push_back(std::strtod(fields.at(key).c_str(), nullptr) * scale);
    }
    return values;
  };
  std::printf("| calls at once | implementation | answered | all answered (ms) | a call's "
              "answer, median / p99 (ms) | CPU per answered call (µs) | CPU per silent call "
              "(µs) | threads in flight | descriptors in flight | peak memory, silent calls in "
              "flight (MiB; KiB a call) | silent calls ended after (s) |\n");
  std::printf("|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  for (const std::string& count : counts) {
    const std::size_t n = std::strtoul(count.c_str(), nullptr, 10);
    for (const std::string& impl : impls) {
      std::vector<double> hwm = column(n, impl, "silent", "hwm_extra_kib");
      std::vector<double> per_call;
      for (double v : hwm) {
        per_call.push_back(v / static_cast<double>(n));
      }
      std::vector<double> answered = column(n, impl, "answer", "answered");
      std::printf(
          "| %zu | %s | %s of %zu | %s | %s / %s | %s | %s | %s | %s | %s; %s | %s to %s |\n", n,
          impl.c_str(), Figure(answered, "%.0f").c_str(), n,
          Figure(column(n, impl, "answer", "span_ms"), "%.0f").c_str(),
          Figure(column(n, impl, "answer", "p50_ms"), "%.1f").c_str(),
          Figure(column(n, impl, "answer", "p99_ms"), "%.1f").c_str(),
          Figure(column(n, impl, "answer", "cpu_us_per_call"), "%.0f").c_str(),
          Figure(column(n, impl, "silent", "cpu_us_per_call"), "%.0f").c_str(),
          Figure(column(n, impl, "silent", "threads"), "%.0f").c_str(),
          Figure(column(n, impl, "silent", "fds"), "%.0f").c_str(),
          Figure(column(n, impl, "silent", "hwm_extra_kib", 1.0 / 1024), "%.1f").c_str(),
          Figure(per_call, "%.1f").c_str(),
          Figure(column(n, impl, "silent", "p50_ms", 1e-3), "%.2f").c_str(),
          Figure(column(n, impl, "silent", "max_ms", 1e-3), "%.2f").c_str());
    }
  }
  return 0;
}
