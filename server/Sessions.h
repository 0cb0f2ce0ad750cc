#pragma once
// Web sessions: small named text values kept in memory for one browser across its requests
// (the panel's listener table sort order), under an identifier carried by the cookie
// "__quill_sess".
//
// Ownership: every Session is held by std::shared_ptr; SessionList owns the registry, and a
// request that holds a session keeps it alive after the registry has dropped it.
//
// Threads: request parsing and panel pages on thread-pool workers, several at a time.
// SessionList::session_list_lock guards the registry and the prune time; each Session's own
// session_lock guards its variables, and its access time is atomic so that pruning and eviction
// read it under the registry lock. The two locks are never held together.
//
// The registry is bounded: a session is made for every request that brings no live session,
// so beyond kMaxSessions the least recently used sessions are evicted.

#include <atomic>
#include <cstddef>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/spinlock.h"

class Session {
public:
  // `id` is the identifier the registry keeps the session under, fixed for its life (the
  // registry's key is a view of it).
  Session(std::string id, std::string address);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The variable's value, or "" when unset; counts as an access. The second text is unused.
  std::string Get(std::string name, std::string fallback);
  // Stores the value; counts as an access.
  void Set(std::string name, std::string value);
  // The time of the latest access (the making counts).
  time_t UpdateDate();
  const std::string& Id() const { return id; }

private:
  const std::string id;
  spinlock session_lock;
  time_t created;
  std::atomic<time_t> last_access;
  std::string address;
  // Made by the first Set: every request gets a session, few sessions get a variable.
  std::unique_ptr<std::map<std::string, std::string>> variables;
};

class SessionList {
public:
  static constexpr const char* kCookieName = "__quill_sess";
  static constexpr double kIdleLimitSeconds = 3600;
  static constexpr double kPruneIntervalSeconds = 300;
  // Draws of a fresh identifier while the drawn one is taken: one and five more.
  static constexpr int kIdDraws = 6;
  static constexpr std::size_t kMaxSessions = 10000;

  // The identifier of the live session for this request: `id` when it names one, else a new
  // session's; "" when no identifier could be drawn. `raw_header` is not consulted.
  static std::string Add(std::string address, std::string raw_header, std::string id);
  static std::shared_ptr<Session> Get(std::string id);
  static void Remove(std::string id);
  // Drops every session idle for more than an hour.
  static void Prune();
  static std::size_t Count();

  // Test seams: the clock (seconds), the identifier generator and the capacity. nullptr or 0
  // restores the default. Install them before other threads use the registry.
  using ClockFn = time_t (*)();
  using IdFn = std::string (*)();
  static void SetClock(ClockFn clock);
  static void SetIdGenerator(IdFn generator);
  static void SetCapacity(std::size_t capacity);
  // Empties the registry and forgets the last prune time.
  static void Clear();

  static time_t Now();

private:
  // Evicts the least recently used sessions (never `keep`) down to three quarters of the
  // capacity. Called without the registry lock.
  static void Evict(const std::string& keep);

  // Keyed by views of the sessions' own identifiers: one copy of each.
  using Registry = std::map<std::string_view, std::shared_ptr<Session>>;
  static Registry session_list;
  static spinlock session_list_lock;
  static time_t last_prune;
  static std::atomic<ClockFn> clock;
  static std::atomic<IdFn> id_generator;
  static std::atomic<std::size_t> capacity;
};
