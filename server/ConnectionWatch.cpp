#include "server/ConnectionWatch.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "core/Log.h"
#include "core/OSTools.h"

namespace {

enum Mark : std::uint8_t { kUnwatched = 0, kQuiet = 1, kReadable = 2 };

// Above this many descriptors the marks would cost more memory than they save; those
// descriptors are looked at as before.
constexpr rlim_t kMaxMarks = rlim_t{1} << 20;
constexpr int kEventsPerWait = 256;

// A wake-up per descriptor, with the descriptor of each owner.
struct Wake {
  const void* owner;
  std::function<void()> call;
};
struct WakeTable {
  std::unordered_map<int, Wake> by_fd;
  std::unordered_map<const void*, int> owned;
};

// The epoll data of the stop's eventfd and of the write wake-ups' own set.
constexpr int kStopEvent = -1;
constexpr int kWritableSet = -2;

struct WatchState {
  std::atomic<bool> running{false};
  int epoll_fd = -1;
  // The descriptors of the write wake-ups, one-shot each, so a connection that sends freely
  // costs the watch nothing; itself watched in epoll_fd.
  int write_epoll_fd = -1;
  int stop_fd = -1;
  std::size_t size = 0;
  std::unique_ptr<std::atomic<std::uint8_t>[]> marks;
  std::thread thread;
  std::mutex wake_mutex;
  WakeTable reads;
  WakeTable writes;
  // The number of read wake-ups, which spares the watch's thread the mutex while there are none
  // (the events of streaming listeners).
  std::atomic<std::size_t> wake_count{0};
};

WatchState& State() {
  static WatchState state;
  return state;
}

std::atomic<std::uint8_t>* MarkOf(int fd) {
  WatchState& s = State();
  if (!s.running.load(std::memory_order_acquire) || fd < 0 ||
      static_cast<std::size_t>(fd) >= s.size) {
    return nullptr;
  }
  return &s.marks[static_cast<std::size_t>(fd)];
}

// Takes the owner's wake-up out of the table; answers its descriptor when the wake-up was
// still the one of that number, else -1. Under wake_mutex.
int TakeWake(WakeTable& table, const void* owner) {
  auto found = table.owned.find(owner);
  if (found == table.owned.end()) {
    return -1;
  }
  const int fd = found->second;
  table.owned.erase(found);
  auto wake = table.by_fd.find(fd);
  if (wake == table.by_fd.end() || wake->second.owner != owner) {
    return -1;
  }
  table.by_fd.erase(wake);
  return fd;
}

// Enters the owner's wake-up for the descriptor in place of its earlier one and of the number's
// earlier holder's; answers the descriptor of the owner's earlier one as TakeWake. Under
// wake_mutex.
int PutWake(WakeTable& table, int fd, const void* owner, std::function<void()> wake) {
  const int replaced = TakeWake(table, owner);
  auto held = table.by_fd.find(fd);
  if (held != table.by_fd.end()) {
    table.owned.erase(held->second.owner);
  }
  table.by_fd[fd] = Wake{owner, std::move(wake)};
  table.owned[owner] = fd;
  return replaced;
}

// Says once in the process's life that the watch refused a connection (epoll could not add it,
// `error`): whoever waits for that connection tests it itself from then on, which costs more.
void TellRefused(int error) {
  static std::atomic<bool> told{false};
  if (!told.exchange(true)) {
    LogWrite(Log::Level::NORMAL) << "Connection watch refused a connection: "
                                 << socket_strerror(error)
                                 << "; such connections are tested every few milliseconds"
                                 << std::endl;
  }
}

// Takes a descriptor whose wake-up ended out of the set unless marks are kept for it.
void LeaveSet(WatchState& s, int fd) {
  std::atomic<std::uint8_t>* mark = MarkOf(fd);
  if (fd >= 0 && mark != nullptr && mark->load() == kUnwatched) {
    epoll_ctl(s.epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
  }
}

// Puts `fd` into the epoll set `set` for `events`: added, or modified when `armed_before` says
// it is probably there already (the other call follows when that guess was wrong). Both look at
// the descriptor's state at once. A refusal is told (TellRefused) and answers false.
bool Enter(int set, int fd, std::uint32_t events, bool armed_before) {
  epoll_event event{};
  event.events = events;
  event.data.fd = fd;
  const int first = armed_before ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  const int second = armed_before ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
  const int wrong_guess = armed_before ? ENOENT : EEXIST;
  if (epoll_ctl(set, first, fd, &event) == 0 ||
      (errno == wrong_guess && epoll_ctl(set, second, fd, &event) == 0)) {
    return true;
  }
  TellRefused(errno);
  return false;
}

constexpr std::uint32_t kReadEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;

} // namespace

void ConnectionWatch::Start() {
  WatchState& s = State();
  if (s.running.load()) {
    return;
  }
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return;
  }
  const rlim_t wanted = limit.rlim_cur == RLIM_INFINITY ? kMaxMarks : limit.rlim_cur;
  s.size = static_cast<std::size_t>(std::min(wanted, kMaxMarks));
  s.marks = std::make_unique<std::atomic<std::uint8_t>[]>(s.size);
  for (std::size_t i = 0; i < s.size; ++i) {
    s.marks[i].store(kUnwatched, std::memory_order_relaxed);
  }
  s.epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  s.write_epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  s.stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event stop_event{};
  stop_event.events = EPOLLIN;
  stop_event.data.fd = kStopEvent;
  epoll_event writable_event{};
  writable_event.events = EPOLLIN;
  writable_event.data.fd = kWritableSet;
  if (s.epoll_fd < 0 || s.write_epoll_fd < 0 || s.stop_fd < 0 ||
      epoll_ctl(s.epoll_fd, EPOLL_CTL_ADD, s.stop_fd, &stop_event) != 0 ||
      epoll_ctl(s.epoll_fd, EPOLL_CTL_ADD, s.write_epoll_fd, &writable_event) != 0) {
    LogWrite(Log::Level::NORMAL) << "Connection watch not started: " << socket_strerror(errno)
                                 << std::endl;
    for (int fd : {s.epoll_fd, s.write_epoll_fd, s.stop_fd}) {
      if (fd >= 0) {
        close(fd);
      }
    }
    s.epoll_fd = s.write_epoll_fd = s.stop_fd = -1;
    return;
  }
  s.running.store(true, std::memory_order_release);
  s.thread = std::thread(&ConnectionWatch::Run);
}

void ConnectionWatch::Stop() {
  WatchState& s = State();
  if (!s.running.exchange(false)) {
    return;
  }
  const std::uint64_t one = 1;
  if (write(s.stop_fd, &one, sizeof one) < 0) {
    // Nothing else would end the wait.
    std::terminate();
  }
  s.thread.join();
  close(s.epoll_fd);
  close(s.write_epoll_fd);
  close(s.stop_fd);
  s.epoll_fd = s.write_epoll_fd = s.stop_fd = -1;
  std::lock_guard<std::mutex> guard(s.wake_mutex);
  s.writes = WakeTable();
}

bool ConnectionWatch::Watch(int fd) {
  std::atomic<std::uint8_t>* mark = MarkOf(fd);
  if (mark == nullptr) {
    return false;
  }
  // Readable first, so that an event between the two calls is never lost, and the first look
  // covers whatever came before.
  mark->store(kReadable);
  if (Enter(State().epoll_fd, fd, kReadEvents, false)) {
    return true;
  }
  mark->store(kUnwatched);
  return false;
}

bool ConnectionWatch::TakeReadable(int fd) {
  std::atomic<std::uint8_t>* mark = MarkOf(fd);
  if (mark == nullptr) {
    return true;
  }
  std::uint8_t seen = mark->load();
  if (seen == kQuiet) {
    return false;
  }
  if (seen == kReadable) {
    mark->compare_exchange_strong(seen, kQuiet);
  }
  return true;
}

void ConnectionWatch::MarkReadable(int fd) {
  std::atomic<std::uint8_t>* mark = MarkOf(fd);
  if (mark == nullptr) {
    return;
  }
  std::uint8_t seen = kQuiet;
  mark->compare_exchange_strong(seen, kReadable);
}

void ConnectionWatch::Closing(int fd) {
  std::atomic<std::uint8_t>* mark = MarkOf(fd);
  if (mark != nullptr) {
    // The watch's thread only ever turns a quiet mark readable, so this store is never undone.
    mark->store(kUnwatched);
  }
}

bool ConnectionWatch::WakeWhenReadable(int fd, const void* owner, std::function<void()> wake) {
  WatchState& s = State();
  if (!s.running.load(std::memory_order_acquire) || fd < 0 || !wake) {
    return false;
  }
  int replaced = -1;
  {
    std::lock_guard<std::mutex> guard(s.wake_mutex);
    replaced = PutWake(s.reads, fd, owner, std::move(wake));
    s.wake_count.store(s.reads.by_fd.size());
  }
  if (replaced != fd) {
    LeaveSet(s, replaced);
  }
  // A peer that has already left wakes the caller now.
  if (Enter(s.epoll_fd, fd, kReadEvents, false)) {
    return true;
  }
  Forget(owner);
  return false;
}

void ConnectionWatch::LookAgain(int fd) {
  WatchState& s = State();
  if (!s.running.load(std::memory_order_acquire) || fd < 0) {
    return;
  }
  std::atomic<std::uint8_t>* mark = MarkOf(fd);
  if (mark != nullptr && mark->load() != kUnwatched) {
    // Marks are taken by their owner's looks, which need no wake-up.
    return;
  }
  // Modified, the descriptor is looked at as if added: readable, it raises its event again.
  epoll_event event{};
  event.events = kReadEvents;
  event.data.fd = fd;
  epoll_ctl(s.epoll_fd, EPOLL_CTL_MOD, fd, &event);
}

void ConnectionWatch::Forget(const void* owner, bool still_open) {
  WatchState& s = State();
  int fd = -1;
  {
    std::lock_guard<std::mutex> guard(s.wake_mutex);
    fd = TakeWake(s.reads, owner);
    s.wake_count.store(s.reads.by_fd.size());
  }
  if (still_open) {
    LeaveSet(s, fd);
  }
}

bool ConnectionWatch::WakeWhenWritable(int fd, const void* owner, std::function<void()> wake) {
  WatchState& s = State();
  if (!s.running.load(std::memory_order_acquire) || fd < 0 || !wake) {
    return false;
  }
  {
    std::lock_guard<std::mutex> guard(s.wake_mutex);
    PutWake(s.writes, fd, owner, std::move(wake));
  }
  // One-shot: a descriptor stays in the set, disarmed, once it has been told, and is armed
  // again here; the kernel drops it when it is closed.
  if (Enter(s.write_epoll_fd, fd, EPOLLOUT | EPOLLRDHUP | EPOLLONESHOT, true)) {
    return true;
  }
  ForgetWritable(owner);
  return false;
}

void ConnectionWatch::ForgetWritable(const void* owner) {
  WatchState& s = State();
  // An armed descriptor left behind is told once more at most, and nobody is called then.
  std::lock_guard<std::mutex> guard(s.wake_mutex);
  TakeWake(s.writes, owner);
}

void ConnectionWatch::RunWritable() {
  WatchState& s = State();
  epoll_event events[kEventsPerWait];
  int n = 0;
  do {
    n = epoll_wait(s.write_epoll_fd, events, kEventsPerWait, 0);
    for (int i = 0; i < n; ++i) {
      std::function<void()> wake;
      {
        std::lock_guard<std::mutex> guard(s.wake_mutex);
        auto found = s.writes.by_fd.find(events[i].data.fd);
        if (found != s.writes.by_fd.end()) {
          wake = std::move(found->second.call);
          s.writes.owned.erase(found->second.owner);
          s.writes.by_fd.erase(found);
        }
      }
      // Called without the mutex: it may ask the pool for a poll.
      if (wake) {
        wake();
      }
    }
  } while (n == kEventsPerWait);
}

void ConnectionWatch::Run() {
  SetThreadName("Connection Watch");
  WatchState& s = State();
  epoll_event events[kEventsPerWait];
  for (;;) {
    const int n = epoll_wait(s.epoll_fd, events, kEventsPerWait, -1);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      LogWrite(Log::Level::NORMAL)
          << "Connection watch stopped: " << socket_strerror(errno) << std::endl;
      break;
    }
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == kStopEvent) {
        return;
      }
      if (fd == kWritableSet) {
        RunWritable();
        continue;
      }
      if (static_cast<std::size_t>(fd) < s.size) {
        std::uint8_t seen = kQuiet;
        s.marks[static_cast<std::size_t>(fd)].compare_exchange_strong(seen, kReadable);
      }
      if (s.wake_count.load() != 0) {
        std::function<void()> wake;
        {
          std::lock_guard<std::mutex> guard(s.wake_mutex);
          auto found = s.reads.by_fd.find(fd);
          if (found != s.reads.by_fd.end()) {
            wake = found->second.call;
          }
        }
        // Called without the mutex: it may ask the pool for a poll.
        if (wake) {
          wake();
        }
      }
    }
  }
  // Looks must not wait for marks that no longer come.
  s.running.store(false);
}
