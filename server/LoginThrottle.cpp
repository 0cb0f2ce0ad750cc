#include "server/LoginThrottle.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "core/Log.h"
#include "core/spinlock.h"
#include "server/Request.h"
#include "server/Response.h"
#include "server/UserManagement.h"

namespace {

struct Entry {
  time_t window_start = 0; // the first failure of the current count
  int failures = 0;
  time_t held_until = 0; // 0: not held
};

struct Table {
  spinlock table_lock;
  // By address and key name: "<ip>\n<key>" (no address text holds a line feed).
  std::map<std::string, Entry> keys;
};

Table& State() {
  // Never destroyed: pool workers may still log in while the process ends.
  static Table* table = new Table;
  return *table;
}

std::string TableKey(const std::string& ip, const std::string& key) { return ip + '\n' + key; }

bool Holding(const Entry& e, time_t now) { return e.held_until != 0 && now < e.held_until; }

bool Counting(const Entry& e, time_t now) {
  return e.failures > 0 && difftime(now, e.window_start) < LoginThrottle::kWindowSeconds;
}

// Under table_lock: seconds left of the hold on that key, 0 when it is not held.
long SecondsLeft(Table& t, const std::string& ip, const std::string& key, time_t now) {
  auto it = t.keys.find(TableKey(ip, key));
  if (it == t.keys.end() || !Holding(it->second, now)) {
    return 0;
  }
  return static_cast<long>(it->second.held_until - now);
}

// Makes room for one more key: first the ones that no longer matter, then the oldest.
void MakeRoom(std::map<std::string, Entry>& keys, time_t now) {
  for (auto it = keys.begin(); it != keys.end();) {
    if (!Holding(it->second, now) && !Counting(it->second, now)) {
      it = keys.erase(it);
    } else {
      ++it;
    }
  }
  if (keys.size() < LoginThrottle::kMaxKeys) {
    return;
  }
  // A hold is kept before any count: of the counting keys the oldest goes, and only when
  // every key is held the one whose hold ends first.
  auto oldest = keys.end();
  for (auto it = keys.begin(); it != keys.end(); ++it) {
    if (!Holding(it->second, now) &&
        (oldest == keys.end() || it->second.window_start < oldest->second.window_start)) {
      oldest = it;
    }
  }
  if (oldest == keys.end()) {
    oldest = keys.begin();
    for (auto it = keys.begin(); it != keys.end(); ++it) {
      if (it->second.held_until < oldest->second.held_until) {
        oldest = it;
      }
    }
  }
  keys.erase(oldest);
}

} // namespace

std::string LoginThrottle::KeyName(const std::string& login_name) {
  return UserList::Get(login_name, "") == UserList::GetAnonymousUser() ? std::string() : login_name;
}

bool LoginThrottle::HeldOff(const std::string& ip, const std::string& key, time_t now) {
  return HoldSecondsLeft(ip, key, now) > 0;
}

long LoginThrottle::HoldSecondsLeft(const std::string& ip, const std::string& key, time_t now) {
  Table& t = State();
  std::lock_guard<spinlock> guard(t.table_lock);
  return SecondsLeft(t, ip, key, now);
}

void LoginThrottle::Failed(const std::string& ip, const std::string& key, time_t now) {
  Table& t = State();
  bool started_hold = false;
  {
    std::lock_guard<spinlock> guard(t.table_lock);
    std::string table_key = TableKey(ip, key);
    auto it = t.keys.find(table_key);
    if (it == t.keys.end()) {
      if (t.keys.size() >= kMaxKeys) {
        MakeRoom(t.keys, now);
      }
      it = t.keys.emplace(std::move(table_key), Entry{}).first;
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
  if (!started_hold) {
    return;
  }
  const long seconds = static_cast<long>(kHoldSeconds);
  if (key.empty()) {
    LogWrite(Log::Level::NORMAL) << "<" << ip << "> " << kMaxFailures
                                 << " failed logins with unknown user names: such logins from "
                                    "this address are refused for "
                                 << seconds << " seconds" << std::endl;
  } else {
    LogWrite(Log::Level::NORMAL) << "<" << ip << "> " << kMaxFailures << " failed logins for user "
                                 << key << ": its logins from this address are refused for "
                                 << seconds << " seconds" << std::endl;
  }
}

std::shared_ptr<User> LoginThrottle::CheckLogin(Request& request, time_t now) {
  const std::shared_ptr<User> anonymous = UserList::GetAnonymousUser();
  if (!request.CredentialsOffered()) {
    return anonymous;
  }
  const std::string ip = request.GetIP();
  const std::string name = request.OfferedUser();
  bool name_held = false;
  bool unknown_held = false;
  {
    Table& t = State();
    std::lock_guard<spinlock> guard(t.table_lock);
    name_held = SecondsLeft(t, ip, name, now) > 0;
    unknown_held = !name.empty() && SecondsLeft(t, ip, "", now) > 0;
  }
  // The registry is asked whether the name is an account only when its address's unknown
  // names are held.
  if (name_held || (unknown_held && KeyName(name).empty())) {
    request.SetLoginState(Request::LoginState::HELD);
    return anonymous;
  }
  // An empty password would skip the account's password check: such credentials name nobody.
  const std::string password = request.Pass();
  auto account = password.empty() ? anonymous : UserList::Get(request.User(), password);
  // A stale Digest nonce or count came with the right password: not a guess.
  if (account == anonymous && !request.DigestNonceStale()) {
    request.SetLoginState(Request::LoginState::FAILED);
  }
  return account;
}

void LoginThrottle::CountFailure(const Request& request, time_t now) {
  if (request.GetLoginState() == Request::LoginState::FAILED) {
    Failed(request.GetIP(), KeyName(request.OfferedUser()), now);
  }
}

long LoginThrottle::HoldSecondsLeft(const Request& request, time_t now) {
  return std::max(1L, HoldSecondsLeft(request.GetIP(), KeyName(request.OfferedUser()), now));
}

std::shared_ptr<Response> LoginThrottle::ShortAnswer(const std::shared_ptr<Request>& request,
                                                     long seconds_left) {
  request->EndAfterAnswer();
  auto answer = std::make_shared<Response>(request, kHeldStatus, kHeldReason);
  answer->SetHeader("Retry-After", std::to_string(seconds_left));
  answer->SetHeader("Content-Length", "0");
  answer->SendHeader("");
  answer->Flush();
  return answer;
}

void LoginThrottle::Clear() {
  Table& t = State();
  std::lock_guard<spinlock> guard(t.table_lock);
  t.keys.clear();
}

std::size_t LoginThrottle::Count() {
  Table& t = State();
  std::lock_guard<spinlock> guard(t.table_lock);
  return t.keys.size();
}
