/*
 * Keeps the web sessions in one bounded map and hands them out by identifier. Add does the upkeep
 * along the way: it makes a session when the identifier is unknown, prunes idle ones at intervals
 * and evicts the oldest when the map has outgrown its capacity. Prune and Evict take the registry
 * lock themselves, so Add calls them after releasing it.
 */
#include "server/Sessions.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "core/Log.h"
#include "core/OSTools.h"

namespace {

time_t SystemClock() { return ::time(nullptr); }

std::string SystemIds() { return GenerateUuid(); }

// Eviction goes down to this share of the capacity, so it runs once per many new sessions.
constexpr std::size_t kEvictNumerator = 3;
constexpr std::size_t kEvictDenominator = 4;

} // namespace

// ---------------------------------------------------------------------------------------------
// Session

Session::Session(std::string session_id, std::string client_address)
    : id(std::move(session_id)), created(SessionList::Now()), last_access(created),
      address(std::move(client_address)) {}

std::string Session::Get(std::string name, std::string) {
  time_t now = SessionList::Now();
  std::lock_guard<spinlock> guard(session_lock);
  last_access = now;
  if (!variables) {
    return std::string();
  }
  auto it = variables->find(name);
  return it != variables->end() ? it->second : std::string();
}

void Session::Set(std::string name, std::string value) {
  time_t now = SessionList::Now();
  std::lock_guard<spinlock> guard(session_lock);
  last_access = now;
  if (!variables) {
    variables = std::make_unique<std::map<std::string, std::string>>();
  }
  (*variables)[std::move(name)] = std::move(value);
}

// Relaxed is enough, as the time stands alone and no other data is read on the strength of it.
time_t Session::UpdateDate() { return last_access.load(std::memory_order_relaxed); }

// ---------------------------------------------------------------------------------------------
// SessionList

SessionList::Registry SessionList::session_list;
spinlock SessionList::session_list_lock;
time_t SessionList::last_prune = 0;
std::atomic<SessionList::ClockFn> SessionList::clock{&SystemClock};
std::atomic<SessionList::IdFn> SessionList::id_generator{&SystemIds};
std::atomic<std::size_t> SessionList::capacity{SessionList::kMaxSessions};

time_t SessionList::Now() { return clock.load()(); }

std::string SessionList::Add(std::string address, std::string, std::string id) {
  IdFn draw = id_generator.load();
  bool prune = false;
  bool over_capacity = false;
  {
    std::unique_lock<spinlock> guard(session_list_lock);
    // An unknown identifier is not adopted: the session gets a freshly drawn one, so a client
    // cannot choose its own.
    if (id.empty() || session_list.count(id) == 0) {
      id = draw();
      for (int draws = 1; session_list.count(id) != 0; ++draws) {
        if (draws == kIdDraws) {
          // Let go before logging, so that other threads do not spin while the line is written.
          guard.unlock();
          LogWrite(Log::Level::NORMAL) << "Unable to Generate a Session ID." << std::endl;
          return "";
        }
        id = draw();
      }
      auto made = std::make_shared<Session>(id, address);
      // Must view the session's own text, not the local `id`, which is gone after the return.
      // Moving the shared pointer leaves the Session where it is, so the view holds.
      const std::string_view key = made->Id();
      session_list.emplace(key, std::move(made));
      over_capacity = session_list.size() > capacity.load();
    }
    time_t now = Now();
    // Stamped under the lock, so one thread per interval takes on the pruning. Starting from 0,
    // the first Add prunes too.
    if (difftime(now, last_prune) > kPruneIntervalSeconds) {
      last_prune = now;
      prune = true;
    }
  }
  if (prune) {
    Prune();
  }
  // Counted again because the pruning may already have made enough room.
  if (over_capacity && Count() > capacity.load()) {
    Evict(id);
  }
  return id;
}

// A lookup does not count as an access; the session's own Get and Set move its time.
std::shared_ptr<Session> SessionList::Get(std::string id) {
  std::lock_guard<spinlock> guard(session_list_lock);
  auto it = session_list.find(id);
  return it != session_list.end() ? it->second : nullptr;
}

void SessionList::Remove(std::string id) {
  std::lock_guard<spinlock> guard(session_list_lock);
  session_list.erase(id);
}

void SessionList::Prune() {
  time_t now = Now();
  // Freed after the lock is let go.
  std::vector<Registry::node_type> dropped;
  std::lock_guard<spinlock> guard(session_list_lock);
  for (auto it = session_list.begin(); it != session_list.end();) {
    // Taken first, since an extracted node no longer leads to its neighbour.
    auto next = std::next(it);
    if (difftime(now, it->second->UpdateDate()) > kIdleLimitSeconds) {
      dropped.push_back(session_list.extract(it));
    }
    it = next;
  }
}

std::size_t SessionList::Count() {
  std::lock_guard<spinlock> guard(session_list_lock);
  return session_list.size();
}

void SessionList::Evict(const std::string& keep) {
  // Sorted under the registry lock by access time and identifier, with no copy of the registry:
  // at the capacity a copy would be the largest allocation the server makes.
  std::vector<Registry::node_type> dropped;
  std::lock_guard<spinlock> guard(session_list_lock);
  // Multiplied first, as 3/4 alone is 0 in integers. Capacity 10000 gives 7500: session 10001
  // causes 2501 to go, and the next 2500 fit.
  const std::size_t target = capacity.load() * kEvictNumerator / kEvictDenominator;
  if (session_list.size() <= target) {
    return;
  }
  using Entry = std::pair<time_t, Registry::iterator>;
  std::vector<Entry> by_age;
  by_age.reserve(session_list.size());
  for (auto it = session_list.begin(); it != session_list.end(); ++it) {
    if (it->first != keep) {
      // The time is copied because other threads may change it during the sort, which needs a
      // steady order.
      by_age.emplace_back(it->second->UpdateDate(), it);
    }
  }
  // `keep` is not among the candidates: with capacity 1 the target is 0, and of two sessions one
  // goes, not two.
  const std::size_t excess = std::min(session_list.size() - target, by_age.size());
  std::partial_sort(by_age.begin(), by_age.begin() + static_cast<std::ptrdiff_t>(excess),
                    by_age.end(), [](const Entry& a, const Entry& b) {
                      return a.first != b.first ? a.first < b.first
                                                : a.second->first < b.second->first;
                    });
  dropped.reserve(excess);
  for (std::size_t i = 0; i < excess; ++i) {
    dropped.push_back(session_list.extract(by_age[i].second));
  }
}

void SessionList::SetClock(ClockFn fn) { clock.store(fn != nullptr ? fn : &SystemClock); }

void SessionList::SetIdGenerator(IdFn fn) { id_generator.store(fn != nullptr ? fn : &SystemIds); }

void SessionList::SetCapacity(std::size_t value) {
  capacity.store(value != 0 ? value : kMaxSessions);
}

void SessionList::Clear() {
  // Declared before the guard, so the sessions are freed after the lock is released.
  Registry dropped;
  std::lock_guard<spinlock> guard(session_list_lock);
  dropped.swap(session_list);
  last_prune = 0;
}
