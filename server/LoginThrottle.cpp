#include "server/LoginThrottle.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "core/Log.h"
#include "core/OSTools.h"
#include "core/spinlock.h"
#include "server/Request.h"
#include "server/Response.h"
#include "server/UserManagement.h"

namespace {

constexpr int kIpv6NetworkBytes = 8;
constexpr std::size_t kDigestHexDigits = 16;

struct Entry {
  time_t window_start = 0; // the first failure of the current count
  int failures = 0;
  time_t held_until = 0; // 0: not held
};

// One name counted on its own, known only by its digest.
struct NameCount {
  std::uint64_t name = 0;
  Entry entry;
};

struct Record {
  std::vector<NameCount> names; // at most kNamesPerAddress
  Entry others;                 // every name without a count of its own
};

// What a hold that begins covers, for its log line.
enum class Scope { NAME, OTHERS, CROWD };

struct Table {
  spinlock table_lock;
  // By address key (LoginThrottle::AddressKey).
  std::map<std::string, Record> addresses;
  // Addresses that found the table full of holds.
  Entry crowd;
  // While the table is full and every address in it holds something, the first moment one of
  // them may not: no room can be made before.
  time_t full_until = 0;
};

Table& State() {
  // Never destroyed: pool workers may still log in while the process ends.
  static Table* table = new Table;
  return *table;
}

// A digest of a login name that is worth nothing outside this process.
std::uint64_t NameDigest(const std::string& name) {
  static const std::string secret = GenerateUuid();
  const std::string digest = GenerateMD5Hash(secret + '\n' + name);
  return std::stoull(digest.substr(0, kDigestHexDigits), nullptr, 16);
}

bool Holding(const Entry& e, time_t now) { return e.held_until != 0 && now < e.held_until; }

bool Counting(const Entry& e, time_t now) {
  return e.failures > 0 && difftime(now, e.window_start) < LoginThrottle::kWindowSeconds;
}

bool Live(const Entry& e, time_t now) { return Holding(e, now) || Counting(e, now); }

// When the last of the record's holds ends (0 when it holds nothing).
time_t HeldUntil(const Record& r, time_t now) {
  time_t until = Holding(r.others, now) ? r.others.held_until : 0;
  for (const NameCount& n : r.names) {
    if (Holding(n.entry, now)) {
      until = std::max(until, n.entry.held_until);
    }
  }
  return until;
}

bool RecordLive(const Record& r, time_t now) {
  return Live(r.others, now) || std::any_of(r.names.begin(), r.names.end(),
                                            [now](const auto& n) { return Live(n.entry, now); });
}

// When the record's latest count began.
time_t LatestCount(const Record& r) {
  time_t latest = r.others.window_start;
  for (const NameCount& n : r.names) {
    latest = std::max(latest, n.entry.window_start);
  }
  return latest;
}

// Under table_lock: the entry a login of `name` from `address` is judged by: the name's own
// count, else the address's key for other names; an address the table does not hold shares
// the crowd's.
const Entry& Deciding(const Table& t, const std::string& address, std::uint64_t name, time_t now) {
  auto it = t.addresses.find(address);
  if (it == t.addresses.end()) {
    return t.crowd;
  }
  for (const NameCount& n : it->second.names) {
    if (n.name == name && Live(n.entry, now)) {
      return n.entry;
    }
  }
  return it->second.others;
}

long SecondsLeft(const Entry& e, time_t now) {
  return Holding(e, now) ? static_cast<long>(e.held_until - now) : 0;
}

// Under table_lock: the entry a failure of `name` counts under in `r`: its own count, a count
// no longer in use, a new one while there are fewer than kNamesPerAddress, else other names.
Entry& Counter(Record& r, std::uint64_t name, time_t now, Scope& scope) {
  scope = Scope::NAME;
  NameCount* unused = nullptr;
  for (NameCount& n : r.names) {
    if (n.name == name) {
      return n.entry;
    }
    if (unused == nullptr && !Live(n.entry, now)) {
      unused = &n;
    }
  }
  if (unused != nullptr) {
    *unused = NameCount{name, Entry{}};
    return unused->entry;
  }
  if (r.names.size() < LoginThrottle::kNamesPerAddress) {
    r.names.push_back(NameCount{name, Entry{}});
    return r.names.back().entry;
  }
  scope = Scope::OTHERS;
  return r.others;
}

// Under table_lock, with the table full: drops the addresses that no longer matter, then the
// one whose latest count began longest ago; an address that holds something stays.
void MakeRoom(Table& t, time_t now) {
  if (now < t.full_until) {
    return;
  }
  auto& addresses = t.addresses;
  for (auto it = addresses.begin(); it != addresses.end();) {
    if (!RecordLive(it->second, now)) {
      it = addresses.erase(it);
    } else {
      ++it;
    }
  }
  if (addresses.size() < LoginThrottle::kMaxKeys) {
    return;
  }
  auto oldest = addresses.end();
  time_t first_free = 0;
  for (auto it = addresses.begin(); it != addresses.end(); ++it) {
    const time_t held_until = HeldUntil(it->second, now);
    if (held_until != 0) {
      first_free = first_free == 0 ? held_until : std::min(first_free, held_until);
    } else if (oldest == addresses.end() || LatestCount(it->second) < LatestCount(oldest->second)) {
      oldest = it;
    }
  }
  if (oldest != addresses.end()) {
    addresses.erase(oldest);
    return;
  }
  t.full_until = first_free;
}

} // namespace

std::string LoginThrottle::AddressKey(const std::string& ip) {
  in6_addr address{};
  if (ip.find(':') == std::string::npos || inet_pton(AF_INET6, ip.c_str(), &address) != 1) {
    return ip;
  }
  if (IN6_IS_ADDR_V4MAPPED(&address)) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address.s6_addr[12], text, sizeof(text));
    return text;
  }
  // One subscriber gets a whole /64: counting its addresses one by one would give it 2^64
  // tries.
  std::memset(&address.s6_addr[kIpv6NetworkBytes], 0, sizeof(address.s6_addr) - kIpv6NetworkBytes);
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, &address, text, sizeof(text));
  return std::string(text) + "/64";
}

bool LoginThrottle::HeldOff(const std::string& ip, const std::string& name, time_t now) {
  return HoldSecondsLeft(ip, name, now) > 0;
}

long LoginThrottle::HoldSecondsLeft(const std::string& ip, const std::string& name, time_t now) {
  const std::string address = AddressKey(ip);
  const std::uint64_t digest = NameDigest(name);
  Table& t = State();
  std::lock_guard<spinlock> guard(t.table_lock);
  return SecondsLeft(Deciding(t, address, digest, now), now);
}

void LoginThrottle::Failed(const std::string& ip, const std::string& name, time_t now) {
  const std::string address = AddressKey(ip);
  const std::uint64_t digest = NameDigest(name);
  Table& t = State();
  Scope scope = Scope::CROWD;
  {
    std::lock_guard<spinlock> guard(t.table_lock);
    auto it = t.addresses.find(address);
    if (it == t.addresses.end()) {
      if (t.addresses.size() >= kMaxKeys) {
        MakeRoom(t, now);
      }
      if (t.addresses.size() < kMaxKeys) {
        it = t.addresses.emplace(address, Record{}).first;
      }
    }
    Entry& e = it == t.addresses.end() ? t.crowd : Counter(it->second, digest, now, scope);
    if (Holding(e, now)) {
      return;
    }
    if (!Counting(e, now)) {
      e.failures = 0;
      e.window_start = now;
      e.held_until = 0;
    }
    if (++e.failures < kMaxFailures) {
      return;
    }
    e.held_until = now + static_cast<time_t>(kHoldSeconds);
    e.failures = 0;
  }
  const long seconds = static_cast<long>(kHoldSeconds);
  LogWrite line(Log::Level::NORMAL);
  line << "<" << address << "> " << kMaxFailures << " failed logins ";
  switch (scope) {
  case Scope::NAME:
    // Only an account's name is written: any other name may be a password.
    if (UserList::Get(name, "") != UserList::GetAnonymousUser()) {
      line << "for user " << name;
    } else {
      line << "for an unknown user name";
    }
    line << ": its logins from this address are refused for ";
    break;
  case Scope::OTHERS:
    line << "with user names beyond the " << kNamesPerAddress
         << " counted one by one: logins from this address with such names are refused for ";
    break;
  case Scope::CROWD:
    line << "from addresses beyond the full table of held logins: logins from such addresses "
            "are refused for ";
    break;
  }
  line << seconds << " seconds" << std::endl;
}

std::shared_ptr<User> LoginThrottle::CheckLogin(Request& request, time_t now) {
  const std::shared_ptr<User> anonymous = UserList::GetAnonymousUser();
  if (!request.CredentialsOffered()) {
    return anonymous;
  }
  if (HeldOff(request.GetIP(), request.OfferedUser(), now)) {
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
    Failed(request.GetIP(), request.OfferedUser(), now);
  }
}

long LoginThrottle::HoldSecondsLeft(const Request& request, time_t now) {
  return std::max(1L, HoldSecondsLeft(request.GetIP(), request.OfferedUser(), now));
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
  t.addresses.clear();
  t.crowd = Entry{};
  t.full_until = 0;
}

std::size_t LoginThrottle::Count() {
  Table& t = State();
  std::lock_guard<spinlock> guard(t.table_lock);
  return t.addresses.size();
}
