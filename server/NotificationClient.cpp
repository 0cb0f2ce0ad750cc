#include "server/NotificationClient.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <set>
#include <unordered_map>
#include <utility>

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

} // namespace

NotificationClient::NotificationClient(std::function<void()> tick) : tick_(std::move(tick)) {
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

NotificationClient::~NotificationClient() {
  Stop();
  if (wake_fd_ >= 0) {
    close(wake_fd_);
  }
}

void NotificationClient::wake() {
  const std::uint64_t one = 1;
  // Only an overflow of the counter could fail the write, and the counter is then readable.
  [[maybe_unused]] const ssize_t written = write(wake_fd_, &one, sizeof(one));
}

void NotificationClient::Start(std::shared_ptr<Request> request, Clock::time_point deadline,
                               Done done) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    handed_.push_back({std::move(request), deadline, std::move(done)});
    ++in_flight_;
    if (!thread_.joinable()) {
      stopping_ = false;
      thread_ = std::thread([this] { run(); });
    }
  }
  wake();
}

void NotificationClient::TickAt(Clock::time_point when) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (tick_at_ && *tick_at_ <= when) {
      return;
    }
    tick_at_ = when;
    if (!thread_.joinable()) {
      stopping_ = false;
      thread_ = std::thread([this] { run(); });
    }
  }
  wake();
}

void NotificationClient::CutOff(Clock::time_point when) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    cut_off_ = when;
  }
  wake();
}

void NotificationClient::Stop() {
  std::thread ending;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stopping_ = true;
    ending.swap(thread_);
  }
  wake();
  if (ending.joinable()) {
    ending.join();
  }
  std::lock_guard<std::mutex> guard(mutex_);
  tick_at_.reset();
}

std::size_t NotificationClient::InFlight() {
  std::lock_guard<std::mutex> guard(mutex_);
  return in_flight_;
}

void NotificationClient::run() {
  struct Flight {
    std::shared_ptr<Request> request;
    Clock::time_point deadline;
    Done done;
    int fd = -1;
    std::uint32_t events = 0;
  };
  const int epoll = epoll_create1(EPOLL_CLOEXEC);
  epoll_event wake_event{};
  wake_event.events = EPOLLIN;
  wake_event.data.u64 = kWakeKey;
  epoll_ctl(epoll, EPOLL_CTL_ADD, wake_fd_, &wake_event);

  std::unordered_map<std::uint64_t, Flight> flights;
  std::set<std::pair<Clock::time_point, std::uint64_t>> deadlines;
  std::uint64_t numbered = kWakeKey;

  const auto finish = [&](std::uint64_t key, End end) {
    auto found = flights.find(key);
    Flight flight = std::move(found->second);
    flights.erase(found);
    deadlines.erase({flight.deadline, key});
    const std::shared_ptr<Socket> connection = flight.request->Socket();
    if (connection && connection->Descriptor() >= 0) {
      // Out of the set before the number can be another connection's.
      epoll_ctl(epoll, EPOLL_CTL_DEL, connection->Descriptor(), nullptr);
      connection->Close();
    }
    flight.done(std::move(flight.request), end);
    std::lock_guard<std::mutex> guard(mutex_);
    --in_flight_;
  };
  // Steps a call as far as it goes without waiting, then watches what it waits for.
  const auto step = [&](std::uint64_t key) {
    Flight& flight = flights.at(key);
    Request& request = *flight.request;
    for (int steps = 0; steps < kStepsPerEvent; ++steps) {
      const int result = request.InitiateRequest();
      if (result == 1) {
        finish(key, End::ANSWERED);
        return;
      }
      const std::shared_ptr<Socket> connection = request.Socket();
      if (result != SOCKET_WOULDBLOCK || !connection || connection->Descriptor() < 0) {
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
      finish(key, End::FAILED);
      return;
    }
    flight.fd = fd;
    flight.events = events;
  };

  epoll_event ready[kEventsAtOnce];
  for (;;) {
    std::vector<Handed> taken;
    std::optional<Clock::time_point> tick_at;
    std::optional<Clock::time_point> cut_off;
    bool stopping = false;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      taken.swap(handed_);
      tick_at = tick_at_;
      cut_off = cut_off_;
      stopping = stopping_;
    }
    for (Handed& handed : taken) {
      const std::uint64_t key = ++numbered;
      flights.emplace(key,
                      Flight{std::move(handed.request), handed.deadline, std::move(handed.done)});
      deadlines.insert({handed.deadline, key});
      step(key);
    }
    Clock::time_point now = Clock::now();
    // Calls out of time, and all of them past the cut-off.
    while (!deadlines.empty() &&
           (deadlines.begin()->first <= now || (cut_off && *cut_off <= now))) {
      const auto [deadline, key] = *deadlines.begin();
      finish(key, deadline <= now ? End::TIMED_OUT : End::CUT_SHORT);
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
    if (stopping && flights.empty()) {
      std::lock_guard<std::mutex> guard(mutex_);
      if (handed_.empty()) {
        break;
      }
      continue;
    }
    std::optional<Clock::time_point> until = tick_at;
    if (!deadlines.empty()) {
      Clock::time_point first = deadlines.begin()->first;
      if (cut_off) {
        first = std::min(first, *cut_off);
      }
      until = until ? std::min(*until, first) : first;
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
        [[maybe_unused]] const ssize_t got = read(wake_fd_, &drained, sizeof(drained));
        continue;
      }
      if (flights.count(key) != 0) {
        step(key);
      }
    }
  }
  close(epoll);
}
