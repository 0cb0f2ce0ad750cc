#include "server/NotificationClient.h"

#include <netdb.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <system_error>
#include <tuple>
#include <unordered_map>
#include <utility>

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

// A name to look up, as a connection looks it up.
struct Name {
  std::string host;
  unsigned short port = 0;
  int family = AF_UNSPEC;
  bool operator<(const Name& other) const {
    return std::tie(host, port, family) < std::tie(other.host, other.port, other.family);
  }
};

// Frees a getaddrinfo answer on every way out.
struct AddrInfoList {
  addrinfo* list = nullptr;
  AddrInfoList() = default;
  AddrInfoList(const AddrInfoList&) = delete;
  AddrInfoList& operator=(const AddrInfoList&) = delete;
  ~AddrInfoList() {
    if (list != nullptr) {
      freeaddrinfo(list);
    }
  }
};

// Whether `host` is an address as written, which a connection takes without a look-up.
bool Numeric(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_NUMERICHOST;
  AddrInfoList answer;
  return getaddrinfo(host.c_str(), nullptr, &hints, &answer.list) == 0;
}

} // namespace

// The names waiting for a look-up and those found, shared by the client and its look-up
// threads; it outlives the client while a look-up runs, and so does the wake-up it owns.
struct NotificationClient::LookUps {
  struct Found {
    Name name;
    int error = 0;
    std::string address;
  };

  explicit LookUps(LookUp how)
      : look_up(std::move(how)), wake_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~LookUps() {
    if (wake_fd >= 0) {
      close(wake_fd);
    }
  }
  LookUps(const LookUps&) = delete;
  LookUps& operator=(const LookUps&) = delete;

  void Wake() const {
    const std::uint64_t one = 1;
    // Only an overflow of the counter could fail the write, and the counter is then readable.
    [[maybe_unused]] const ssize_t written = write(wake_fd, &one, sizeof(one));
  }

  // Queues `name` and starts a look-up thread while fewer than kLookUpThreads run. The client's
  // thread.
  static void Ask(const std::shared_ptr<LookUps>& self, Name name) {
    {
      std::lock_guard<std::mutex> guard(self->mutex);
      self->asked.push_back(std::move(name));
      if (self->threads >= kLookUpThreads) {
        return;
      }
      ++self->threads;
    }
    try {
      std::thread([self] { Serve(*self); }).detach();
    } catch (const std::system_error&) {
      std::lock_guard<std::mutex> guard(self->mutex);
      if (--self->threads > 0) {
        return;
      }
      // No thread looks them up: the names fail now rather than at their calls' deadlines.
      for (Name& waiting : self->asked) {
        self->found.push_back({std::move(waiting), EAI_AGAIN, {}});
      }
      self->asked.clear();
      self->Wake();
    }
  }

  // A look-up thread: the names asked, one at a time, until none waits.
  static void Serve(LookUps& self) {
    std::unique_lock<std::mutex> guard(self.mutex);
    while (!self.asked.empty()) {
      Name name = std::move(self.asked.front());
      self.asked.pop_front();
      guard.unlock();
      std::string address;
      const int error = self.look_up(name.host, name.port, name.family, address);
      guard.lock();
      self.found.push_back({std::move(name), error, std::move(address)});
      self.Wake();
    }
    --self.threads;
  }

  const LookUp look_up;
  const int wake_fd;
  std::mutex mutex;
  std::deque<Name> asked;
  std::vector<Found> found;
  std::size_t threads = 0;
};

int NotificationClient::SystemLookUp(const std::string& host, unsigned short port, int family,
                                     std::string& address) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  AddrInfoList answer;
  const int error = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &answer.list);
  if (error != 0) {
    return error;
  }
  if (answer.list == nullptr) {
    return EAI_NONAME;
  }
  char text[NI_MAXHOST] = {0};
  const int written = getnameinfo(answer.list->ai_addr, answer.list->ai_addrlen, text, sizeof(text),
                                  nullptr, 0, NI_NUMERICHOST);
  if (written != 0) {
    return written;
  }
  address = text;
  return 0;
}

NotificationClient::NotificationClient(std::function<void()> tick, LookUp look_up)
    : tick_(std::move(tick)), look_ups_(std::make_shared<LookUps>(std::move(look_up))) {}

NotificationClient::~NotificationClient() { end_thread(true); }

void NotificationClient::wake() { look_ups_->Wake(); }

std::thread NotificationClient::launch() {
  std::thread ended;
  if (running_ || stops_ > 0) {
    return ended;
  }
  ended.swap(thread_);
  thread_ = std::thread([this] { run(); });
  running_ = true;
  return ended;
}

void NotificationClient::Start(std::shared_ptr<Request> request, Clock::time_point deadline,
                               Done done) {
  std::thread ended;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    handed_.push_back({std::move(request), deadline, std::move(done)});
    ++in_flight_;
    ended = launch();
  }
  if (ended.joinable()) {
    ended.join();
  }
  wake();
}

void NotificationClient::TickAt(Clock::time_point when) {
  std::thread ended;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (tick_at_ && *tick_at_ <= when) {
      return;
    }
    tick_at_ = when;
    ended = launch();
  }
  if (ended.joinable()) {
    ended.join();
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

void NotificationClient::Stop() { end_thread(false); }

void NotificationClient::end_thread(bool for_good) {
  std::thread ending;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    ++stops_;
    ending.swap(thread_);
  }
  wake();
  if (ending.joinable()) {
    ending.join();
  }
  std::thread ended;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    tick_at_.reset();
    if (for_good) {
      return;
    }
    --stops_;
    // Handed in as the thread ended: a thread of its own makes it.
    if (!handed_.empty()) {
      ended = launch();
    }
  }
  if (ended.joinable()) {
    ended.join();
  }
}

std::size_t NotificationClient::InFlight() {
  std::lock_guard<std::mutex> guard(mutex_);
  return in_flight_;
}

void NotificationClient::fail_handed() {
  for (;;) {
    std::vector<Handed> taken;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (handed_.empty()) {
        running_ = false;
        return;
      }
      taken.swap(handed_);
    }
    for (Handed& handed : taken) {
      handed.done(std::move(handed.request), End::FAILED);
      std::lock_guard<std::mutex> guard(mutex_);
      --in_flight_;
    }
  }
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
  if (epoll < 0 || epoll_ctl(epoll, EPOLL_CTL_ADD, look_ups_->wake_fd, &wake_event) != 0) {
    // Out of descriptors: without its wait the thread would spin, so it ends, and the next
    // Start tries again.
    if (epoll >= 0) {
      close(epoll);
    }
    fail_handed();
    return;
  }

  std::unordered_map<std::uint64_t, Flight> flights;
  std::set<std::pair<Clock::time_point, std::uint64_t>> deadlines;
  // The calls waiting for each name being looked up (some may have ended meanwhile).
  std::map<Name, std::vector<std::uint64_t>> named;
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
  // A call handed in: made at once to an address as written, else once its name is found.
  const auto begin = [&](std::uint64_t key) {
    const url& target = flights.at(key).request->Target();
    const std::string host = target.Host();
    if (host.empty()) {
      finish(key, End::UNRESOLVED);
      return;
    }
    if (Numeric(host)) {
      step(key);
      return;
    }
    const auto [waiting, first] =
        named.try_emplace(Name{host, target.Port(), Socket::ConnectFamily("")});
    waiting->second.push_back(key);
    if (first) {
      LookUps::Ask(look_ups_, waiting->first);
    }
  };

  epoll_event ready[kEventsAtOnce];
  for (;;) {
    std::vector<Handed> taken;
    std::optional<Clock::time_point> tick_at;
    std::optional<Clock::time_point> cut_off;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      taken.swap(handed_);
      tick_at = tick_at_;
      cut_off = cut_off_;
    }
    std::vector<LookUps::Found> found;
    {
      std::lock_guard<std::mutex> guard(look_ups_->mutex);
      found.swap(look_ups_->found);
    }
    for (Handed& handed : taken) {
      const std::uint64_t key = ++numbered;
      flights.emplace(key,
                      Flight{std::move(handed.request), handed.deadline, std::move(handed.done)});
      deadlines.insert({handed.deadline, key});
      begin(key);
    }
    for (LookUps::Found& name : found) {
      const auto waiting = named.find(name.name);
      if (waiting == named.end()) {
        continue;
      }
      const std::vector<std::uint64_t> keys = std::move(waiting->second);
      named.erase(waiting);
      for (const std::uint64_t key : keys) {
        if (flights.count(key) == 0) {
          continue;
        }
        if (name.error != 0) {
          finish(key, End::UNRESOLVED);
          continue;
        }
        flights.at(key).request->ConnectTo(name.address);
        step(key);
      }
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
    if (flights.empty()) {
      std::lock_guard<std::mutex> guard(mutex_);
      if (stops_ > 0 && handed_.empty()) {
        running_ = false;
        break;
      }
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
        [[maybe_unused]] const ssize_t got = read(look_ups_->wake_fd, &drained, sizeof(drained));
        continue;
      }
      if (flights.count(key) != 0) {
        step(key);
      }
    }
  }
  close(epoll);
}
