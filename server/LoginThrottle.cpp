#include "server/LoginThrottle.h"

#include <map>
#include <mutex>

#include "core/Log.h"
#include "core/spinlock.h"

namespace {

struct Entry {
  time_t window_start = 0; // the first failure of the current count
  int failures = 0;
  time_t held_until = 0; // 0: not held
};

struct Table {
  spinlock table_lock;
  std::map<std::string, Entry> addresses;
};

Table& State() {
  // Never destroyed: pool workers may still log in while the process ends.
  static Table* table = new Table;
  return *table;
}

bool Holding(const Entry& e, time_t now) { return e.held_until != 0 && now < e.held_until; }

bool Counting(const Entry& e, time_t now) {
  return e.failures > 0 && difftime(now, e.window_start) < LoginThrottle::kWindowSeconds;
}

// Makes room for one more address: first the ones that no longer matter, then the oldest.
void MakeRoom(std::map<std::string, Entry>& addresses, time_t now) {
  for (auto it = addresses.begin(); it != addresses.end();) {
    if (!Holding(it->second, now) && !Counting(it->second, now)) {
      it = addresses.erase(it);
    } else {
      ++it;
    }
  }
  if (addresses.size() < LoginThrottle::kMaxAddresses) {
    return;
  }
  // A hold is kept before any count: of the counting addresses the oldest goes, and only when
  // every address is held the one whose hold ends first.
  auto oldest = addresses.end();
  for (auto it = addresses.begin(); it != addresses.end(); ++it) {
    if (!Holding(it->second, now) &&
        (oldest == addresses.end() || it->second.window_start < oldest->second.window_start)) {
      oldest = it;
    }
  }
  if (oldest == addresses.end()) {
    oldest = addresses.begin();
    for (auto it = addresses.begin(); it != addresses.end(); ++it) {
      if (it->second.held_until < oldest->second.held_until) {
        oldest = it;
      }
    }
  }
  addresses.erase(oldest);
}

} // namespace

bool LoginThrottle::HeldOff(const std::string& ip, time_t now) {
  return HoldSecondsLeft(ip, now) > 0;
}

long LoginThrottle::HoldSecondsLeft(const std::string& ip, time_t now) {
  Table& t = State();
  std::lock_guard<spinlock> guard(t.table_lock);
  auto it = t.addresses.find(ip);
  if (it == t.addresses.end() || !Holding(it->second, now)) {
    return 0;
  }
  return static_cast<long>(it->second.held_until - now);
}

void LoginThrottle::Failed(const std::string& ip, time_t now) {
  Table& t = State();
  bool started_hold = false;
  {
    std::lock_guard<spinlock> guard(t.table_lock);
    auto it = t.addresses.find(ip);
    if (it == t.addresses.end()) {
      if (t.addresses.size() >= kMaxAddresses) {
        MakeRoom(t.addresses, now);
      }
      it = t.addresses.emplace(ip, Entry{}).first;
    }
    Entry& e = it->second;
    if (Holding(e, now)) {
      return;
    }
    if (!Counting(e, now)) {
      e.failures = 0;
      e.window_start = now;
      e.held_until = 0;
    }
    if (++e.failures >= kMaxFailures) {
      e.held_until = now + static_cast<time_t>(kHoldSeconds);
      e.failures = 0;
      started_hold = true;
    }
  }
  if (started_hold) {
    LogWrite(Log::Level::NORMAL) << "<" << ip << "> " << kMaxFailures
                                 << " failed logins: logins from this address are refused for "
                                 << static_cast<long>(kHoldSeconds) << " seconds" << std::endl;
  }
}

void LoginThrottle::Clear() {
  Table& t = State();
  std::lock_guard<spinlock> guard(t.table_lock);
  t.addresses.clear();
}

std::size_t LoginThrottle::Count() {
  Table& t = State();
  std::lock_guard<spinlock> guard(t.table_lock);
  return t.addresses.size();
}
