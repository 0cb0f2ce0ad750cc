// Many notification calls at once: the server's own event loop (outgoing/HttpClient.h,
// each call a client Request as outgoing/API.cpp composes it) beside libcurl's multi interface,
// driven by one thread with curl_multi_poll and curl_multi_perform ("curl") and, for reference,
// with curl_multi_socket_action on an epoll set ("curl-socket"), and the first with curl's
// least receive buffer (CURLOPT_BUFFERSIZE 1 KiB, "curl-1k"). Each call is an HTTP/1.0 POST
// of a small form body to a loopback peer, one call per connection (curl: no reuse, a fresh
// connection each), with a deadline that covers the whole call.
//
// Two peers, each a process of its own forked for each case on a fresh port, one thread and
// epoll: one that answers every call at once ("HTTP/1.0 200 OK" and a small header, once the
// request's body is in), and one that takes each connection and never reads or answers. While
// the silent calls wait, 20 calls to the answering peer are made one after another beside them
// (each started once the one before has ended): what a call to an address that answers waits
// for beside many that do not. Each case (implementation, peer, calls) runs in a fresh process
// of its own (this program started again with --one), so its CPU time (getrusage: every thread
// of the process, the peers not among them), threads, descriptors and resident memory (VmRSS,
// VmHWM) are the calls' alone.
//
// Usage: notify_calls [--calls 1000,4000] [--rounds 3] [--silent-ms 4000] [--answer-ms 10000]
//                     [--impl ours,curl,curl-1k,curl-socket]
// Prints one RESULT line per case on standard error, and a Markdown table (the median of the
// rounds, with their range) on standard output. The descriptor limit's soft value is raised to
// its hard value; every case needs about twice its calls in descriptors.

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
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
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "bench/ProcStat.h"
#include "core/Config.h"
#include "outgoing/HttpClient.h"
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
// Calls to the answering peer made one after another while the silent calls wait, and their
// deadline.
constexpr std::size_t kProbes = 20;
constexpr int kProbeDeadlineMs = 10000;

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
  // The n calls started at once, numbered from 0, and the probes after them, one at a time.
  Calls(std::size_t n, std::size_t probes)
      : n_(n), started_(n + probes), ended_(n + probes), answered_(n + probes, false),
        left_(n + probes) {}
  void Started(std::size_t i) { started_[i] = Clock::now(); }
  void Ended(std::size_t i, bool answered) {
    ended_[i] = Clock::now();
    answered_[i] = answered;
    const bool last = left_.fetch_sub(1) == 1;
    if (last || i >= n_) {
      std::lock_guard<std::mutex> guard(mutex_);
      all_ended_ = all_ended_ || last;
      probes_ended_ += i >= n_ ? 1 : 0;
      changed_.notify_all();
    }
  }
  std::size_t Total() const { return started_.size(); }
  void WaitAll() {
    std::unique_lock<std::mutex> guard(mutex_);
    changed_.wait(guard, [&] { return all_ended_; });
  }
  // Waits for the probes before `probe` and it to have ended.
  void WaitProbe(std::size_t probe) {
    std::unique_lock<std::mutex> guard(mutex_);
    changed_.wait(guard, [&] { return probes_ended_ > probe; });
  }
  std::size_t Answered() const {
    return static_cast<std::size_t>(std::count(answered_.begin(), answered_.begin() + n_, true));
  }
  // Seconds from the first start to the last end of the n calls.
  double Span() const {
    const auto first = *std::min_element(started_.begin(), started_.begin() + n_);
    const auto last = *std::max_element(ended_.begin(), ended_.begin() + n_);
    return std::chrono::duration<double>(last - first).count();
  }
  // Each call's seconds from its start to its end: the n calls', or the probes'.
  std::vector<double> Latencies(bool probes) const {
    std::vector<double> out;
    for (std::size_t i = probes ? n_ : 0; i < (probes ? started_.size() : n_); ++i) {
      out.push_back(std::chrono::duration<double>(ended_[i] - started_[i]).count());
    }
    return out;
  }

private:
  std::size_t n_;
  std::vector<Clock::time_point> started_;
  std::vector<Clock::time_point> ended_;
  std::vector<bool> answered_;
  std::atomic<std::size_t> left_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool all_ended_ = false;
  std::size_t probes_ended_ = 0;
};

// ---- ours -----------------------------------------------------------------------------------

struct Ours {
  HttpClient client{[] {}};
  void Run(Calls& calls, const std::string& target, std::size_t n, int deadline_ms) {
    for (std::size_t i = 0; i < n; ++i) {
      Probe(calls, target, i, deadline_ms);
    }
  }
  void Probe(Calls& calls, const std::string& target, std::size_t i, int deadline_ms) {
    calls.Started(i);
    // As API::QueuedCall::Compose makes a call: HTTP/1.0, a POST of the form body.
    auto request = std::make_shared<Request>(target, Request::RequestMethod::POST, kBody, "",
                                             Request::RequestProtocol::HTTP, 1.0f);
    client.Start({std::move(request), Clock::now() + std::chrono::milliseconds(deadline_ms),
                  [&calls, i](const std::shared_ptr<Request>& done, HttpClient::End end) {
                    calls.Ended(i, end == HttpClient::End::ANSWERED && done->Status() == 200);
                  }});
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
// Calls handed to the thread that drives a multi handle (the probes): it adds them itself.
struct Handed {
  std::mutex mutex;
  std::vector<std::tuple<std::size_t, std::string, int>> calls;
  void Add(std::size_t i, const std::string& target, int deadline_ms) {
    std::lock_guard<std::mutex> guard(mutex);
    calls.emplace_back(i, target, deadline_ms);
  }
  void Take(CURLM* multi, Calls& to) {
    std::lock_guard<std::mutex> guard(mutex);
    for (const auto& [i, target, deadline_ms] : calls) {
      to.Started(i);
      curl_multi_add_handle(multi, Easy(target, deadline_ms, i));
    }
    calls.clear();
  }
};

struct CurlPoll {
  std::thread thread;
  CURLM* multi = curl_multi_init();
  Handed handed;
  void Run(Calls& calls, const std::string& target, std::size_t n, int deadline_ms) {
    thread = std::thread([this, &calls, target, n, deadline_ms] {
      for (std::size_t i = 0; i < n; ++i) {
        calls.Started(i);
        curl_multi_add_handle(multi, Easy(target, deadline_ms, i));
      }
      std::size_t ended = 0;
      while (ended < calls.Total()) {
        handed.Take(multi, calls);
        int running = 0;
        curl_multi_perform(multi, &running);
        ended += Harvest(multi, calls);
        if (ended < calls.Total()) {
          curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
      }
    });
  }
  void Probe(Calls&, const std::string& target, std::size_t i, int deadline_ms) {
    handed.Add(i, target, deadline_ms);
    curl_multi_wakeup(multi);
  }
  void Finish() {
    thread.join();
    curl_multi_cleanup(multi);
  }
};

// One thread: curl_multi_socket_action on an epoll set of curl's sockets, with curl's timer.
struct CurlSocket {
  std::thread thread;
  Handed handed;
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  struct Loop {
    int set = -1;
    std::optional<Clock::time_point> due;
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
    auto* loop = static_cast<Loop*>(user);
    if (timeout_ms < 0) {
      loop->due.reset();
    } else {
      loop->due = Clock::now() + std::chrono::milliseconds(timeout_ms);
    }
    return 0;
  }
  void Run(Calls& calls, const std::string& target, std::size_t n, int deadline_ms) {
    thread = std::thread([this, &calls, target, n, deadline_ms] {
      Loop loop;
      loop.set = epoll_create1(EPOLL_CLOEXEC);
      epoll_event woken{};
      woken.events = EPOLLIN;
      woken.data.fd = wake;
      epoll_ctl(loop.set, EPOLL_CTL_ADD, wake, &woken);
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
      while (ended < calls.Total()) {
        int wait = 1000;
        if (loop.due) {
          wait = static_cast<int>(std::max<std::int64_t>(
              0, std::chrono::ceil<std::chrono::milliseconds>(*loop.due - Clock::now()).count()));
        }
        const int ready = epoll_wait(loop.set, events.data(), kEventsAtOnce, wait);
        for (int i = 0; i < ready; ++i) {
          if (events[i].data.fd == wake) {
            std::uint64_t count = 0;
            (void)read(wake, &count, sizeof(count));
            handed.Take(multi, calls);
            continue;
          }
          const int mask = (events[i].events & EPOLLIN ? CURL_CSELECT_IN : 0) |
                           (events[i].events & EPOLLOUT ? CURL_CSELECT_OUT : 0) |
                           (events[i].events & (EPOLLERR | EPOLLHUP) ? CURL_CSELECT_ERR : 0);
          curl_multi_socket_action(multi, events[i].data.fd, mask, &running);
        }
        if (loop.due && Clock::now() >= *loop.due) {
          loop.due.reset();
          curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
        }
        ended += Harvest(multi, calls);
      }
      curl_multi_cleanup(multi);
      close(loop.set);
    });
  }
  void Probe(Calls&, const std::string& target, std::size_t i, int deadline_ms) {
    handed.Add(i, target, deadline_ms);
    const std::uint64_t one = 1;
    (void)write(wake, &one, sizeof(one));
  }
  void Finish() {
    thread.join();
    close(wake);
  }
};

template <typename Impl>
std::string Measure(const std::string& kind, std::size_t n, int deadline_ms, unsigned short port,
                    unsigned short probe_port) {
  const std::string target = "http://127.0.0.1:" + std::to_string(port) + "/add";
  const std::string probe_target = "http://127.0.0.1:" + std::to_string(probe_port) + "/add";
  const bool silent = kind == "silent";
  const Status before = ReadStatus();
  const int descriptors_before = Descriptors();
  Calls calls(n, silent ? kProbes : 0);
  const double cpu_before = CpuSeconds();
  const auto start = Clock::now();
  Status during{};
  int descriptors_during = 0;
  {
    Impl impl;
    impl.Run(calls, target, n, deadline_ms);
    if (silent) {
      // Calls to the answering peer, one after another, beside the silent ones from a quarter
      // of their deadline; at half of it (or after the probes), every call is in flight (a
      // loaded machine takes a few hundred ms to connect 4,000) and none near its end.
      std::this_thread::sleep_until(start + std::chrono::milliseconds(deadline_ms / 4));
      for (std::size_t k = 0; k < kProbes; ++k) {
        impl.Probe(calls, probe_target, n + k, kProbeDeadlineMs);
        calls.WaitProbe(k);
      }
      std::this_thread::sleep_until(start + std::chrono::milliseconds(deadline_ms / 2));
      during = ReadStatus();
      descriptors_during = Descriptors();
    }
    calls.WaitAll();
    impl.Finish();
  }
  const double cpu = CpuSeconds() - cpu_before;
  const Status after = ReadStatus();
  const std::vector<double> latencies = calls.Latencies(false);
  const std::vector<double> probes = calls.Latencies(true);
  std::ostringstream out;
  char line[640];
  std::snprintf(line, sizeof(line),
                "kind=%s n=%zu answered=%zu span_ms=%.1f p50_ms=%.2f p99_ms=%.2f max_ms=%.2f "
                "cpu_us_per_call=%.1f threads_before=%d threads=%d fds=%d rss_extra_kib=%lld "
                "hwm_extra_kib=%lld probe_p50_ms=%.2f probe_max_ms=%.2f",
                kind.c_str(), n, calls.Answered(), calls.Span() * 1e3,
                bench::Quantile(latencies, 0.5) * 1e3, bench::Quantile(latencies, 0.99) * 1e3,
                bench::Quantile(latencies, 1.0) * 1e3, cpu * 1e6 / static_cast<double>(n),
                before.threads, during.threads, descriptors_during - descriptors_before,
                static_cast<long long>(during.rss_kib) - static_cast<long long>(before.rss_kib),
                static_cast<long long>(after.hwm_kib) - static_cast<long long>(before.rss_kib),
                bench::Quantile(probes, 0.5) * 1e3, bench::Quantile(probes, 1.0) * 1e3);
  out << line;
  return out.str();
}

int RunOne(const std::string& impl, const std::string& kind, std::size_t n, int deadline_ms,
           unsigned short port, unsigned short probe_port) {
  std::signal(SIGPIPE, SIG_IGN);
  std::string result;
  if (impl == "ours") {
    // As the server does before its first call; the look-ups of an outgoing connection follow
    // the address the server is bound to.
    Config::GetRoot();
    Config::Get("ServIP", true)->SetValue("127.0.0.1");
    OPENSSL_init_ssl(0, nullptr);
    result = Measure<Ours>(kind, n, deadline_ms, port, probe_port);
  } else {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    if (impl == "curl-1k") {
      curl_buffer = 1024;
    }
    result = impl == "curl-socket" ? Measure<CurlSocket>(kind, n, deadline_ms, port, probe_port)
                                   : Measure<CurlPoll>(kind, n, deadline_ms, port, probe_port);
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
  // Both peers for every case; the answering one takes the probes of a silent case.
  unsigned short answering = 0;
  unsigned short silent = 0;
  const pid_t answers = StartPeer(true, answering);
  const pid_t holds = StartPeer(false, silent);
  const std::string command = self + " --one " + impl + " " + kind + " " + std::to_string(n) + " " +
                              std::to_string(deadline_ms) + " " +
                              std::to_string(kind == "answer" ? answering : silent) + " " +
                              std::to_string(answering);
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
  for (const pid_t peer : {answers, holds}) {
    kill(peer, SIGKILL);
    waitpid(peer, nullptr, 0);
  }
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
  if (argc == 8 && std::string(argv[1]) == "--one") {
    return RunOne(argv[2], argv[3], std::strtoul(argv[4], nullptr, 10), std::atoi(argv[5]),
                  static_cast<unsigned short>(std::atoi(argv[6])),
                  static_cast<unsigned short>(std::atoi(argv[7])));
  }
  std::vector<std::string> counts = {"1000", "4000"};
  std::vector<std::string> impls = {"ours", "curl", "curl-1k", "curl-socket"};
  int rounds = 3;
  int silent_ms = 4000;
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
  std::printf("| calls at once | implementation | answered | all answered (ms) | CPU per answered "
              "call (µs) | CPU per silent call (µs) | a call to the answering peer beside the "
              "silent ones, median / slowest (ms) | threads | descriptors | peak memory, silent "
              "calls in flight (MiB; KiB a call) | silent calls ended after (s), median / last "
              "|\n");
  std::printf("|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  for (const std::string& count : counts) {
    const std::size_t n = std::strtoul(count.c_str(), nullptr, 10);
    for (const std::string& impl : impls) {
      std::vector<double> per_call = column(n, impl, "silent", "hwm_extra_kib");
      for (double& v : per_call) {
        v /= static_cast<double>(n);
      }
      std::printf(
          "| %zu | %s | %s of %zu | %s | %s | %s | %s / %s | %s | %s | %s; %s | %s / %s |\n", n,
          impl.c_str(), Figure(column(n, impl, "answer", "answered"), "%.0f").c_str(), n,
          Figure(column(n, impl, "answer", "span_ms"), "%.0f").c_str(),
          Figure(column(n, impl, "answer", "cpu_us_per_call"), "%.0f").c_str(),
          Figure(column(n, impl, "silent", "cpu_us_per_call"), "%.0f").c_str(),
          Figure(column(n, impl, "silent", "probe_p50_ms"), "%.1f").c_str(),
          Figure(column(n, impl, "silent", "probe_max_ms"), "%.1f").c_str(),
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
