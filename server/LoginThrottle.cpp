#include "server/LoginThrottle.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "core/Log.h"
#include "core/OSTools.h"
#include "server/Request.h"
#include "server/Response.h"
#include "server/UserManagement.h"

namespace {

constexpr std::size_t kDigestHexDigits = 16;
constexpr int kByteBits = 8;
constexpr int kKeyBytes = 8;

// What a login from an address counts under, from the finest to the coarsest.
enum class Level { ADDRESS, NETWORK, WIDE };

// Prefix lengths in bits, by level.
constexpr int kIpv4Bits[] = {32, 24, 16};
constexpr int kIpv6Bits[] = {64, 48, 32};

struct Parsed {
  int family = 0;                        // AF_INET or AF_INET6; 0 for text that is no address
  std::array<unsigned char, 16> bytes{}; // an IPv4 address in the first four
};

Parsed Parse(const std::string& ip) {
  Parsed parsed;
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, ip.c_str(), &v4) == 1) {
    parsed.family = AF_INET;
    std::memcpy(parsed.bytes.data(), &v4, sizeof(v4));
  } else if (inet_pton(AF_INET6, ip.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      parsed.family = AF_INET;
      std::memcpy(parsed.bytes.data(), &v6.s6_addr[12], sizeof(v4));
    } else {
      parsed.family = AF_INET6;
      std::memcpy(parsed.bytes.data(), &v6, sizeof(v6));
    }
  }
  return parsed;
}

int PrefixBits(const Parsed& parsed, Level level) {
  const auto at = static_cast<std::size_t>(level);
  return parsed.family == AF_INET ? kIpv4Bits[at] : kIpv6Bits[at];
}

// The prefix as text, "192.0.2.0/24"; an IPv4 address alone is written without its length.
std::string PrefixText(const std::string& ip, Level level) {
  Parsed parsed = Parse(ip);
  if (parsed.family == 0) {
    return ip;
  }
  const int bits = PrefixBits(parsed, level);
  for (int i = 0; i < static_cast<int>(parsed.bytes.size()); ++i) {
    const int kept = std::clamp(bits - i * kByteBits, 0, kByteBits);
    parsed.bytes[static_cast<std::size_t>(i)] &= static_cast<unsigned char>(0xff00 >> kept);
  }
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(parsed.family, parsed.bytes.data(), text, sizeof(text));
  if (parsed.family == AF_INET && level == Level::ADDRESS) {
    return text;
  }
  return std::string(text) + "/" + std::to_string(bits);
}

// A table's key: the prefix's leading bits, with its family and level.
struct Key {
  std::uint64_t bits = 0;
  std::uint8_t kind = 0; // 0: text that is no address
  auto operator<=>(const Key&) const = default;
};

struct Keys {
  Key address;
  Key network;
  Key wide;
};

Keys KeysOf(const std::string& ip) {
  const Parsed parsed = Parse(ip);
  if (parsed.family == 0) {
    const Key text{std::hash<std::string>{}(ip), 0};
    return {text, text, text};
  }
  std::uint64_t leading = 0;
  for (int i = 0; i < kKeyBytes; ++i) {
    leading = leading << kByteBits | parsed.bytes[static_cast<std::size_t>(i)];
  }
  auto key = [&](Level level) {
    const int bits = PrefixBits(parsed, level);
    const auto kind =
        static_cast<std::uint8_t>((parsed.family == AF_INET ? 1 : 4) + static_cast<int>(level));
    return Key{leading & ~std::uint64_t{0} << (64 - bits), kind};
  };
  return {key(Level::ADDRESS), key(Level::NETWORK), key(Level::WIDE)};
}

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

// A name and the address it logged in from.
struct Pair {
  std::uint64_t name = 0;
  Key address;
  auto operator<=>(const Pair&) const = default;
};

struct Known {
  time_t last_login = 0;
  Entry entry; // its own count, the only one it is judged by
};

// What a hold that begins covers, for its log line.
enum class Scope { NAME, OTHERS, NETWORK, WIDE };

struct Table {
  // Scans of a full table take longer than a spin lock may be held.
  std::mutex table_lock;
  std::map<Key, Record> addresses;
  // Addresses that found the table full of holds, by network, then by wider network.
  std::map<Key, Entry> networks;
  std::map<Key, Entry> wide_networks;
  std::map<Pair, Known> known;
  // While a table is full and every entry in it holds something, the first moment one of them
  // may not: no room can be made before.
  time_t addresses_full_until = 0;
  time_t networks_full_until = 0;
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

bool Fresh(const Known& k, time_t now) {
  return difftime(now, k.last_login) < LoginThrottle::kKnownSeconds;
}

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

// Under table_lock: the remembered login of `name` from the address, when it is recent.
Known* Remembered(Table& t, const Keys& keys, std::uint64_t name, time_t now) {
  auto it = t.known.find(Pair{name, keys.address});
  return it != t.known.end() && Fresh(it->second, now) ? &it->second : nullptr;
}

// Under table_lock: the entry a login of `name` from the address is judged by: the name's own
// remembered login, else the name's own count, else the address's key for other names; an
// address the table does not hold, its network's, else its wider network's.
const Entry& Deciding(Table& t, const Keys& keys, std::uint64_t name, time_t now) {
  static const Entry nothing;
  if (const Known* known = Remembered(t, keys, name, now)) {
    return known->entry;
  }
  auto it = t.addresses.find(keys.address);
  if (it != t.addresses.end()) {
    for (const NameCount& n : it->second.names) {
      if (n.name == name && Live(n.entry, now)) {
        return n.entry;
      }
    }
    return it->second.others;
  }
  if (auto network = t.networks.find(keys.network); network != t.networks.end()) {
    return network->second;
  }
  if (auto wide = t.wide_networks.find(keys.wide); wide != t.wide_networks.end()) {
    return wide->second;
  }
  return nothing;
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

// Under table_lock, with the address table full: drops the addresses that no longer matter,
// then the one whose latest count began longest ago; an address that holds something stays.
void MakeAddressRoom(Table& t, time_t now) {
  if (now < t.addresses_full_until) {
    return;
  }
  auto& addresses = t.addresses;
  std::erase_if(addresses, [now](const auto& item) { return !RecordLive(item.second, now); });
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
  t.addresses_full_until = first_free;
}

// Under table_lock: the entry of `key` in a table of networks that holds at most `most`, made
// when missing. Room is made as for addresses; when every entry holds, the one whose hold ends
// first makes way if `make_way`, else there is no room (nullptr) until `full_until`.
Entry* NetworkEntry(std::map<Key, Entry>& table, const Key& key, std::size_t most,
                    time_t& full_until, bool make_way, time_t now) {
  auto it = table.find(key);
  if (it != table.end()) {
    return &it->second;
  }
  if (table.size() >= most && (make_way || now >= full_until)) {
    std::erase_if(table, [now](const auto& item) { return !Live(item.second, now); });
    auto oldest = table.end();
    auto first_free = table.end();
    for (auto e = table.begin(); table.size() >= most && e != table.end(); ++e) {
      if (Holding(e->second, now)) {
        if (first_free == table.end() || e->second.held_until < first_free->second.held_until) {
          first_free = e;
        }
      } else if (oldest == table.end() || e->second.window_start < oldest->second.window_start) {
        oldest = e;
      }
    }
    if (table.size() >= most && oldest != table.end()) {
      table.erase(oldest);
    } else if (table.size() >= most && make_way) {
      table.erase(first_free);
    } else if (table.size() >= most) {
      full_until = first_free->second.held_until;
    }
  }
  if (table.size() >= most) {
    return nullptr;
  }
  return &table.emplace(key, Entry{}).first->second;
}

// Under table_lock, with the remembered logins full: drops those too old to count, then the
// eighth that logged in longest ago; a held one stays.
void ForgetOldest(Table& t, time_t now) {
  auto& known = t.known;
  std::erase_if(known, [now](const auto& item) {
    return !Fresh(item.second, now) && !Holding(item.second.entry, now);
  });
  if (known.size() < LoginThrottle::kMaxKnown) {
    return;
  }
  std::vector<time_t> times;
  times.reserve(known.size());
  for (const auto& [pair, login] : known) {
    if (!Holding(login.entry, now)) {
      times.push_back(login.last_login);
    }
  }
  if (times.empty()) {
    return;
  }
  const std::size_t drop = std::clamp<std::size_t>(LoginThrottle::kMaxKnown / 8, 1, times.size());
  std::nth_element(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(drop - 1),
                   times.end());
  const time_t cutoff = times[drop - 1];
  std::size_t dropped = 0;
  // Those of the cutoff's second last, so that many logins of one second do not all go.
  for (bool at_cutoff : {false, true}) {
    for (auto it = known.begin(); it != known.end() && dropped < drop;) {
      const time_t at = it->second.last_login;
      if (!Holding(it->second.entry, now) && (at_cutoff ? at == cutoff : at < cutoff)) {
        it = known.erase(it);
        ++dropped;
      } else {
        ++it;
      }
    }
  }
}

} // namespace

std::string LoginThrottle::AddressKey(const std::string& ip) {
  // One subscriber gets a whole /64: counting its addresses one by one would give it 2^64
  // tries.
  return PrefixText(ip, Level::ADDRESS);
}

std::string LoginThrottle::NetworkKey(const std::string& ip, bool wide) {
  return PrefixText(ip, wide ? Level::WIDE : Level::NETWORK);
}

bool LoginThrottle::HeldOff(const std::string& ip, const std::string& name, time_t now) {
  return HoldSecondsLeft(ip, name, now) > 0;
}

long LoginThrottle::HoldSecondsLeft(const std::string& ip, const std::string& name, time_t now) {
  const Keys keys = KeysOf(ip);
  const std::uint64_t digest = NameDigest(name);
  Table& t = State();
  std::lock_guard<std::mutex> guard(t.table_lock);
  return SecondsLeft(Deciding(t, keys, digest, now), now);
}

void LoginThrottle::Failed(const std::string& ip, const std::string& name, time_t now) {
  const Keys keys = KeysOf(ip);
  const std::uint64_t digest = NameDigest(name);
  Table& t = State();
  Scope scope = Scope::NAME;
  {
    std::lock_guard<std::mutex> guard(t.table_lock);
    Entry* e = nullptr;
    if (Known* known = Remembered(t, keys, digest, now)) {
      e = &known->entry;
    } else {
      auto it = t.addresses.find(keys.address);
      if (it == t.addresses.end()) {
        if (t.addresses.size() >= kMaxKeys) {
          MakeAddressRoom(t, now);
        }
        if (t.addresses.size() < kMaxKeys) {
          it = t.addresses.emplace(keys.address, Record{}).first;
        }
      }
      if (it != t.addresses.end()) {
        e = &Counter(it->second, digest, now, scope);
      } else if ((e = NetworkEntry(t.networks, keys.network, kMaxNetworks, t.networks_full_until,
                                   false, now)) != nullptr) {
        scope = Scope::NETWORK;
      } else {
        time_t never_full = 0;
        e = NetworkEntry(t.wide_networks, keys.wide, kMaxWideNetworks, never_full, true, now);
        scope = Scope::WIDE;
      }
    }
    if (Holding(*e, now)) {
      return;
    }
    if (!Counting(*e, now)) {
      *e = Entry{now, 0, 0};
    }
    if (++e->failures < kMaxFailures) {
      return;
    }
    e->held_until = now + static_cast<time_t>(kHoldSeconds);
    e->failures = 0;
  }
  const long seconds = static_cast<long>(kHoldSeconds);
  LogWrite line(Log::Level::NORMAL);
  const bool network = scope == Scope::NETWORK || scope == Scope::WIDE;
  line << "<" << (network ? NetworkKey(ip, scope == Scope::WIDE) : AddressKey(ip)) << "> "
       << kMaxFailures << " failed logins ";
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
  case Scope::NETWORK:
  case Scope::WIDE:
    line << "from addresses of this network beyond the full table of held logins: logins from "
            "its addresses beyond the table are refused for ";
    break;
  }
  line << seconds << " seconds" << std::endl;
}

void LoginThrottle::Succeeded(const std::string& ip, const std::string& name, time_t now) {
  const Keys keys = KeysOf(ip);
  const std::uint64_t digest = NameDigest(name);
  Table& t = State();
  std::lock_guard<std::mutex> guard(t.table_lock);
  const Pair pair{digest, keys.address};
  if (auto it = t.known.find(pair); it != t.known.end()) {
    it->second.last_login = now;
    if (!Holding(it->second.entry, now)) {
      it->second.entry = Entry{};
    }
    return;
  }
  // The name's addresses sit together, ordered by address.
  std::size_t of_name = 0;
  auto oldest = t.known.end();
  for (auto it = t.known.lower_bound(Pair{digest, Key{}});
       it != t.known.end() && it->first.name == digest; ++it) {
    ++of_name;
    if (!Holding(it->second.entry, now) &&
        (oldest == t.known.end() || it->second.last_login < oldest->second.last_login)) {
      oldest = it;
    }
  }
  if (of_name >= kKnownPerName) {
    if (oldest == t.known.end()) {
      return;
    }
    t.known.erase(oldest);
  } else if (t.known.size() >= kMaxKnown) {
    ForgetOldest(t, now);
    if (t.known.size() >= kMaxKnown) {
      return;
    }
  }
  t.known.emplace(pair, Known{now, Entry{}});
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
  if (request.DigestUnchecked()) {
    return anonymous;
  }
  // An empty password would skip the account's password check: such credentials name nobody.
  const std::string password = request.Pass();
  auto account = password.empty() ? anonymous : UserList::Get(request.User(), password);
  request.SetLoginState(account == anonymous ? Request::LoginState::FAILED
                                             : Request::LoginState::VERIFIED);
  return account;
}

std::shared_ptr<User> LoginThrottle::CheckAccount(Request& request, time_t now) {
  if (request.GetLoginState() == Request::LoginState::HELD) {
    return nullptr;
  }
  std::shared_ptr<User> checked;
  if (request.DigestUnchecked()) {
    const std::shared_ptr<User> anonymous = UserList::GetAnonymousUser();
    request.CheckDigest();
    const std::string password = request.Pass();
    checked = password.empty() ? anonymous : UserList::Get(request.User(), password);
    if (checked != anonymous) {
      request.SetLoginState(Request::LoginState::VERIFIED);
    } else if (!request.DigestNonceStale()) {
      request.SetLoginState(Request::LoginState::FAILED);
    }
  }
  // A stale Digest nonce or count came with the right password: not a guess, nor a login.
  switch (request.GetLoginState()) {
  case Request::LoginState::FAILED:
    Failed(request.GetIP(), request.OfferedUser(), now);
    break;
  case Request::LoginState::VERIFIED:
    Succeeded(request.GetIP(), request.User(), now);
    break;
  case Request::LoginState::NONE:
  case Request::LoginState::HELD:
    break;
  }
  return checked;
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
  std::lock_guard<std::mutex> guard(t.table_lock);
  t.addresses.clear();
  t.networks.clear();
  t.wide_networks.clear();
  t.known.clear();
  t.addresses_full_until = 0;
  t.networks_full_until = 0;
}

LoginThrottle::Sizes LoginThrottle::Count() {
  Table& t = State();
  std::lock_guard<std::mutex> guard(t.table_lock);
  return {t.addresses.size(), t.networks.size(), t.wide_networks.size(), t.known.size()};
}
