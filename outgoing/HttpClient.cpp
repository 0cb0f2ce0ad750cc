#include "outgoing/HttpClient.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "core/Log.h"
#include "core/OSTools.h"
#include "core/url.h"
#include "server/Request.h"
#include "server/Socket.h"

namespace {

// Events taken from the epoll set at once.
constexpr int kEventsAtOnce = 64;
// Steps of one call after one event: a TLS record may leave decrypted bytes in the library that
// no event tells of.
constexpr int kStepsPerEvent = 8;
// The wake-up's key in the epoll set; calls are numbered from 1.
constexpr std::uint64_t kWakeKey = 0;
// The resolver's sockets are keyed by their descriptor with this bit, which no call's number
// ever reaches.
constexpr std::uint64_t kResolverKey = std::uint64_t{1} << 63;

} // namespace

HttpClient::HttpClient(std::function<void()> tick, HostLookUp::Settings look_ups)
    : tick_(std::move(tick)), look_ups_(std::move(look_ups)) {}

HttpClient::~HttpClient() {
  end_thread(true);
  const int fd = wake_fd_.exchange(-1);
  if (fd >= 0) {
    close(fd);
  }
}

void HttpClient::wake() {
  const int fd = wake_fd_.load();
  if (fd >= 0) {
    const std::uint64_t one = 1;
    // Only an overflow of the counter could fail the write, and the counter is then readable.
    [[maybe_unused]] const ssize_t written = write(fd, &one, sizeof(one));
  }
  // The thread without an epoll set waits on this instead.
  changed_.notify_all();
}

bool HttpClient::launch(std::thread& ended) {
  if (running_ || stops_ > 0) {
    return true;
  }
  ended.swap(thread_);
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& error) {
    if (!told_no_thread_) {
      told_no_thread_ = true;
      LogWrite(Log::Level::NORMAL)
          << "The outgoing client cannot start its thread (" << error.code().message()
          << "): calls fail until it can" << std::endl;
    }
    return false;
  }
  told_no_thread_ = false;
  running_ = true;
  return true;
}

bool HttpClient::fail_here() {
  if (failing_) {
    return false;
  }
  failing_ = true;
  return true;
}

HttpClient::CallId HttpClient::Start(Call call) {
  std::thread ended;
  bool fail = false;
  CallId id = 0;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    id = ++numbered_;
    handed_.push_back({id, std::move(call)});
    ++in_flight_;
    fail = !launch(ended) && fail_here();
  }
  if (ended.joinable()) {
    ended.join();
  }
  if (fail) {
    fail_handed();
    return id;
  }
  wake();
  return id;
}

void HttpClient::Cancel(CallId id) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // A thread that is not running has no call in flight: the call has ended.
    if (!running_) {
      return;
    }
    cancelled_.push_back(id);
  }
  wake();
}

void HttpClient::TickAt(Clock::time_point when) {
  std::thread ended;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (tick_at_ && *tick_at_ <= when) {
      return;
    }
    tick_at_ = when;
    // Without a thread the tick waits for the next Start or TickAt that can start one.
    launch(ended);
  }
  if (ended.joinable()) {
    ended.join();
  }
  wake();
}

void HttpClient::CutOff(Clock::time_point when) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    cut_off_ = when;
  }
  wake();
}

void HttpClient::Stop() { end_thread(false); }

void HttpClient::end_thread(bool for_good) {
  std::thread ending;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    ++stops_;
    tick_at_.reset();
    ending.swap(thread_);
  }
  wake();
  if (ending.joinable()) {
    ending.join();
  }
  std::thread ended;
  bool fail = false;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (for_good) {
      return;
    }
    if (--stops_ == 0) {
      cut_off_.reset();
    }
    // Handed in, or a tick asked, as the thread ended: a thread of its own makes it.
    if (!handed_.empty() || tick_at_) {
      fail = !launch(ended) && !handed_.empty() && fail_here();
    }
  }
  if (ended.joinable()) {
    ended.join();
  }
  if (fail) {
    fail_handed();
  }
}

std::size_t HttpClient::InFlight() {
  std::lock_guard<std::mutex> guard(mutex_);
  return in_flight_;
}

void HttpClient::fail_handed() {
  for (;;) {
    std::vector<Handed> taken;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (handed_.empty()) {
        failing_ = false;
        return;
      }
      taken.swap(handed_);
    }
    for (Handed& handed : taken) {
      handed.call.done(std::move(handed.call.request), End::NOT_MADE);
      std::lock_guard<std::mutex> guard(mutex_);
      --in_flight_;
    }
  }
}

int HttpClient::make_epoll() {
  int wake_fd = wake_fd_.load();
  if (wake_fd < 0) {
    // Only this thread makes it; the destructor closes it after joining the thread.
    wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    wake_fd_.store(wake_fd);
  }
  int epoll = wake_fd < 0 ? -1 : epoll_create1(EPOLL_CLOEXEC);
  if (epoll >= 0) {
    epoll_event wake_event{};
    wake_event.events = EPOLLIN;
    wake_event.data.u64 = kWakeKey;
    if (epoll_ctl(epoll, EPOLL_CTL_ADD, wake_fd, &wake_event) != 0) {
      close(epoll);
      epoll = -1;
    }
  }
  const int error = errno;
  std::lock_guard<std::mutex> guard(mutex_);
  if (epoll >= 0) {
    told_no_loop_ = false;
  } else if (!told_no_loop_) {
    told_no_loop_ = true;
    LogWrite(Log::Level::NORMAL) << "The outgoing client has no descriptor for its event loop ("
                                 << std::strerror(error) << "): calls fail until one is free"
                                 << std::endl;
  }
  return epoll;
}

void HttpClient::run() {
  for (;;) {
    const int epoll = make_epoll();
    if (epoll >= 0) {
      loop(epoll);
      close(epoll);
      return;
    }
    // Without its wait the thread would spin: the calls handed in fail, the tick runs when due,
    // and the epoll set is tried again at each call and tick.
    fail_handed();
    std::unique_lock<std::mutex> guard(mutex_);
    // Every call it could be asked to end has failed.
    cancelled_.clear();
    if (!handed_.empty()) {
      continue;
    }
    if (stops_ > 0 || !tick_at_) {
      running_ = false;
      return;
    }
    const Clock::time_point when = *tick_at_;
    if (Clock::now() < when) {
      changed_.wait_until(guard, when);
      continue;
    }
    tick_at_.reset();
    guard.unlock();
    tick_();
  }
}

void HttpClient::loop(int epoll) {
  struct Flight {
    Call call;
    int fd = -1;
    std::uint32_t events = 0;
    // The reply's header has come: its body is being read.
    bool header_read = false;
  };
  std::unordered_map<CallId, Flight> flights;
  std::set<std::pair<Clock::time_point, CallId>> deadlines;
  // The calls in flight that the cut-off ends.
  std::set<CallId> cut;
  // The calls waiting for each name being looked up (some may have ended meanwhile).
  std::map<HostLookUp::Name, std::vector<CallId>> named;

  const auto finish = [&](CallId key, End end) {
    auto found = flights.find(key);
    Flight flight = std::move(found->second);
    flights.erase(found);
    deadlines.erase({flight.call.deadline, key});
    cut.erase(key);
    const std::shared_ptr<Socket> connection = flight.call.request->Socket();
    if (connection && connection->Descriptor() >= 0) {
      // Out of the set before the number can be another connection's, or its reader's.
      epoll_ctl(epoll, EPOLL_CTL_DEL, connection->Descriptor(), nullptr);
      if (end != End::ANSWERED || !flight.call.keep_connection) {
        // Kept for whoever tells of the call.
        connection->GetLocalIP();
        connection->Close();
      }
    }
    flight.call.done(std::move(flight.call.request), end);
    std::lock_guard<std::mutex> guard(mutex_);
    --in_flight_;
  };
  // Steps a call as far as it goes without waiting, then watches what it waits for.
  const auto step = [&](CallId key) {
    Flight& flight = flights.at(key);
    Request& request = *flight.call.request;
    for (int steps = 0; steps < kStepsPerEvent; ++steps) {
      const int result =
          flight.header_read ? request.ReadReplyBody(flight.call.body) : request.InitiateRequest();
      const std::shared_ptr<Socket> connection = request.Socket();
      if (flight.header_read) {
        // A body that ends early is taken as far as it came.
        if (result != SOCKET_WOULDBLOCK || !connection || connection->Descriptor() < 0) {
          finish(key, End::ANSWERED);
          return;
        }
      } else if (result == 1) {
        if (flight.call.body == 0) {
          finish(key, End::ANSWERED);
          return;
        }
        flight.header_read = true;
        continue;
      } else if (result != SOCKET_WOULDBLOCK || !connection || connection->Descriptor() < 0) {
        finish(key, End::FAILED);
        return;
      }
      if (request.WaitsToSend() || connection->CanRecv() != 1) {
        break;
      }
    }
    const int fd = request.Socket()->Descriptor();
    const std::uint32_t events = request.WaitsToSend() ? EPOLLOUT : EPOLLIN;
    if (fd == flight.fd && events == flight.events) {
      return;
    }
    epoll_event watched{};
    watched.events = events;
    watched.data.u64 = key;
    if (epoll_ctl(epoll, fd == flight.fd ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &watched) != 0) {
      finish(key, flight.header_read ? End::ANSWERED : End::FAILED);
      return;
    }
    flight.fd = fd;
    flight.events = events;
  };
  // A call whose host's name has its result.
  const auto connect = [&](CallId key, const HostLookUp::Result& result) {
    if (result.error != 0) {
      finish(key, End::UNRESOLVED);
      return;
    }
    flights.at(key).call.request->ConnectTo(result.address);
    step(key);
  };
  const auto resolved = [&](const HostLookUp::Name& name, const HostLookUp::Result& result) {
    const auto waiting = named.find(name);
    if (waiting == named.end()) {
      return;
    }
    const std::vector<CallId> keys = std::move(waiting->second);
    named.erase(waiting);
    for (const CallId key : keys) {
      if (flights.count(key) != 0) {
        connect(key, result);
      }
    }
  };
  HostLookUp resolver(
      [epoll](int fd, bool read, bool write) {
        if (!read && !write) {
          epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
          return;
        }
        epoll_event watched{};
        watched.events = (read ? EPOLLIN : 0U) | (write ? EPOLLOUT : 0U);
        watched.data.u64 = kResolverKey | static_cast<std::uint64_t>(fd);
        // A socket the set cannot take leaves its look-up to the resolver's time-outs.
        if (epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &watched) != 0) {
          epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &watched);
        }
      },
      resolved, look_ups_);
  // A call handed in: made at once to an address as written, else once its name is found.
  const auto begin = [&](CallId key) {
    const Request& request = *flights.at(key).call.request;
    const std::string host = request.Target().Host();
    if (host.empty()) {
      finish(key, End::UNRESOLVED);
      return;
    }
    if (IsIpAddress(host)) {
      step(key);
      return;
    }
    // The family the connection's local address allows.
    HostLookUp::Name name{host, Socket::ConnectFamily(request.BindAddress())};
    const auto waiting = named.find(name);
    if (waiting != named.end()) {
      waiting->second.push_back(key);
      return;
    }
    const std::optional<HostLookUp::Result> known = resolver.Find(name);
    if (known) {
      connect(key, *known);
      return;
    }
    named[std::move(name)].push_back(key);
  };

  epoll_event ready[kEventsAtOnce];
  for (;;) {
    std::vector<Handed> taken;
    std::vector<CallId> cancelled;
    std::optional<Clock::time_point> tick_at;
    std::optional<Clock::time_point> cut_off;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      taken.swap(handed_);
      cancelled.swap(cancelled_);
      tick_at = tick_at_;
      cut_off = cut_off_;
    }
    for (Handed& handed : taken) {
      const CallId key = handed.id;
      deadlines.insert({handed.call.deadline, key});
      if (handed.call.cut_off) {
        cut.insert(key);
      }
      flights.emplace(key, Flight{std::move(handed.call)});
      begin(key);
    }
    // After the calls handed in with them: a call is cancelled after its start.
    for (const CallId key : cancelled) {
      if (flights.count(key) != 0) {
        finish(key, End::CANCELLED);
      }
    }
    Clock::time_point now = Clock::now();
    const std::optional<Clock::time_point> resolver_due = resolver.Due();
    if (resolver_due && *resolver_due <= now) {
      resolver.Expire();
    }
    // Calls out of time; a body still coming is taken as far as it came.
    while (!deadlines.empty() && deadlines.begin()->first <= now) {
      const CallId key = deadlines.begin()->second;
      finish(key, flights.at(key).header_read ? End::ANSWERED : End::TIMED_OUT);
    }
    // Those the cut-off ends, once it has come.
    while (cut_off && *cut_off <= now && !cut.empty()) {
      finish(*cut.begin(), End::CUT_SHORT);
    }
    if (tick_at && *tick_at <= now) {
      {
        std::lock_guard<std::mutex> guard(mutex_);
        if (tick_at_ == tick_at) {
          tick_at_.reset();
        }
      }
      tick_();
      continue;
    }
    if (flights.empty()) {
      std::lock_guard<std::mutex> guard(mutex_);
      if (stops_ > 0 && handed_.empty()) {
        running_ = false;
        cancelled_.clear();
        break;
      }
    }
    std::optional<Clock::time_point> until = tick_at;
    const auto sooner = [&until](Clock::time_point when) {
      until = until ? std::min(*until, when) : when;
    };
    if (!deadlines.empty()) {
      sooner(deadlines.begin()->first);
    }
    if (cut_off && !cut.empty()) {
      sooner(*cut_off);
    }
    if (const std::optional<Clock::time_point> due = resolver.Due()) {
      sooner(*due);
    }
    int wait_ms = -1;
    if (until) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - now);
      wait_ms = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
    }
    const int count = epoll_wait(epoll, ready, kEventsAtOnce, wait_ms);
    for (int i = 0; i < count; ++i) {
      const std::uint64_t key = ready[i].data.u64;
      if (key == kWakeKey) {
        std::uint64_t drained = 0;
        [[maybe_unused]] const ssize_t got = read(wake_fd_.load(), &drained, sizeof(drained));
        continue;
      }
      if ((key & kResolverKey) != 0) {
        const std::uint32_t events = ready[i].events;
        resolver.Ready(static_cast<int>(key & ~kResolverKey),
                       (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0, (events & EPOLLOUT) != 0);
        continue;
      }
      if (flights.count(key) != 0) {
        step(key);
      }
    }
  }
}
