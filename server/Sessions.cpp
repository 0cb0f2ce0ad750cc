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

Session::Session(std::string client_address)
    : created(SessionList::Now()), last_access(created), address(std::move(client_address)) {}

std::string Session::Get(std::string name, std::string) {
  time_t now = SessionList::Now();
  std::lock_guard<spinlock> guard(session_lock);
  last_access = now;
  auto it = variables.find(name);
  return it != variables.end() ? it->second : std::string();
}

void Session::Set(std::string name, std::string value) {
  time_t now = SessionList::Now();
  std::lock_guard<spinlock> guard(session_lock);
  last_access = now;
  variables[std::move(name)] = std::move(value);
}

time_t Session::UpdateDate() {
  std::lock_guard<spinlock> guard(session_lock);
  return last_access;
}

// ---------------------------------------------------------------------------------------------
// SessionList

std::map<std::string, std::shared_ptr<Session>> SessionList::session_list;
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
    if (id.empty() || session_list.count(id) == 0) {
      id = draw();
      for (int draws = 1; session_list.count(id) != 0; ++draws) {
        if (draws == kIdDraws) {
          guard.unlock();
          LogWrite(Log::Level::NORMAL) << "Unable to Generate a Session ID." << std::endl;
          return "";
        }
        id = draw();
      }
      session_list.emplace(id, std::make_shared<Session>(address));
      over_capacity = session_list.size() > capacity.load();
    }
    time_t now = Now();
    if (difftime(now, last_prune) > kPruneIntervalSeconds) {
      last_prune = now;
      prune = true;
    }
  }
  if (prune) {
    Prune();
  }
  if (over_capacity && Count() > capacity.load()) {
    Evict(id);
  }
  return id;
}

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
  std::map<std::string, std::shared_ptr<Session>> copy;
  {
    std::lock_guard<spinlock> guard(session_list_lock);
    copy = session_list;
  }
  for (const auto& [id, session] : copy) {
    if (difftime(now, session->UpdateDate()) > kIdleLimitSeconds) {
      Remove(id);
    }
  }
}

std::size_t SessionList::Count() {
  std::lock_guard<spinlock> guard(session_list_lock);
  return session_list.size();
}

void SessionList::Evict(const std::string& keep) {
  std::map<std::string, std::shared_ptr<Session>> copy;
  {
    std::lock_guard<spinlock> guard(session_list_lock);
    copy = session_list;
  }
  std::size_t target = capacity.load() * kEvictNumerator / kEvictDenominator;
  if (copy.size() <= target) {
    return;
  }
  std::vector<std::pair<time_t, std::string>> by_age;
  by_age.reserve(copy.size());
  for (const auto& [id, session] : copy) {
    if (id != keep) {
      by_age.emplace_back(session->UpdateDate(), id);
    }
  }
  std::size_t excess = copy.size() - target;
  excess = std::min(excess, by_age.size());
  std::partial_sort(by_age.begin(), by_age.begin() + static_cast<std::ptrdiff_t>(excess),
                    by_age.end());
  for (std::size_t i = 0; i < excess; ++i) {
    Remove(by_age[i].second);
  }
}

void SessionList::SetClock(ClockFn fn) { clock.store(fn != nullptr ? fn : &SystemClock); }

void SessionList::SetIdGenerator(IdFn fn) { id_generator.store(fn != nullptr ? fn : &SystemIds); }

void SessionList::SetCapacity(std::size_t value) {
  capacity.store(value != 0 ? value : kMaxSessions);
}

void SessionList::Clear() {
  std::map<std::string, std::shared_ptr<Session>> dropped;
  std::lock_guard<spinlock> guard(session_list_lock);
  dropped.swap(session_list);
  last_prune = 0;
}
