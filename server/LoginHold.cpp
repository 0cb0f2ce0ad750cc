#include "server/LoginHold.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/Log.h"
#include "core/OSTools.h"
#include "server/BoundedTable.h"
#include "server/UserManagement.h"

namespace {

constexpr std::size_t kDigestHexDigits = 16;
constexpr int kByteBits = 8;
constexpr int kKeyBytes = 8;
constexpr int kIpv4Bytes = 4;

// What a login from an address counts under, from the finest to the coarsest.
enum class Level { ADDRESS, NETWORK, WIDE };
constexpr int kLevels = 3;

// Prefix lengths in bits, by level.
constexpr int kIpv4Bits[] = {32, 24, 16};
constexpr int kIpv6Bits[] = {64, 48, 32};

int PrefixBits(int family, Level level) {
  const auto at = static_cast<std::size_t>(level);
  return family == AF_INET ? kIpv4Bits[at] : kIpv6Bits[at];
}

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

// A table's key: the prefix's leading bits, with its family and level.
struct Key {
  std::uint64_t bits = 0;
  std::uint8_t kind = 0; // 0: text that is no address; else family and level, below
  auto operator<=>(const Key&) const = default;
};

std::uint8_t KindOf(int family, Level level) {
  return static_cast<std::uint8_t>((family == AF_INET ? 1 : 1 + kLevels) + static_cast<int>(level));
}
int FamilyOf(const Key& key) { return key.kind <= kLevels ? AF_INET : AF_INET6; }
Level LevelOf(const Key& key) { return static_cast<Level>((key.kind - 1) % kLevels); }

Key PrefixKey(std::uint64_t leading, int family, Level level) {
  const int bits = PrefixBits(family, level);
  return Key{leading & ~std::uint64_t{0} << (64 - bits), KindOf(family, level)};
}

// The key one level wider: an address's network, a network's wider network; the widest and
// text that is no address stay as they are.
Key Wider(const Key& key) {
  if (key.kind == 0 || LevelOf(key) == Level::WIDE) {
    return key;
  }
  return PrefixKey(key.bits, FamilyOf(key), static_cast<Level>(static_cast<int>(LevelOf(key)) + 1));
}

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
  const Key address = PrefixKey(leading, parsed.family, Level::ADDRESS);
  return {address, Wider(address), Wider(Wider(address))};
}

// The prefix as text, "192.0.2.0/24"; an IPv4 address alone is written without its length.
std::string KeyText(const Key& key) {
  if (key.kind == 0) {
    return "an address that is no IP address";
  }
  std::array<unsigned char, 16> bytes{};
  for (int i = 0; i < kKeyBytes; ++i) {
    bytes[static_cast<std::size_t>(i)] =
        static_cast<unsigned char>(key.bits >> (64 - kByteBits * (i + 1)));
  }
  const int family = FamilyOf(key);
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(family, bytes.data(), text, sizeof(text));
  if (family == AF_INET && LevelOf(key) == Level::ADDRESS) {
    return text;
  }
  return std::string(text) + "/" + std::to_string(PrefixBits(family, LevelOf(key)));
}

std::string PrefixText(const std::string& ip, Level level) {
  const Keys keys = KeysOf(ip);
  if (keys.address.kind == 0) {
    return ip;
  }
  return KeyText(level == Level::ADDRESS   ? keys.address
                 : level == Level::NETWORK ? keys.network
                                           : keys.wide);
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
  bool administrator = false;
};

// A hold that began, for its log line once the lock is released.
struct Begun {
  enum class Scope { NAME, OTHERS, NETWORK, EVERY_ADDRESS } scope;
  std::string where; // the address or network, as text
  std::string name;  // the name; empty when only its digest is known
  long seconds = 0;
};

// A count an attempt went into, to be found again when it is given back.
struct Mark {
  enum class In { KNOWN, NAME, OTHERS, NETWORK, WIDE, SLOT } in = In::NAME;
  Key key;               // the address (KNOWN, NAME, OTHERS) or the network
  std::size_t slot = 0;  // SLOT: which
  time_t window_start{}; // the count it went into
  time_t held_until{};   // the hold it began; 0: none
};

struct Table {
  // Scans of a full table take longer than a spin lock may be held.
  std::mutex table_lock;
  BoundedTable<Key, Record> addresses{LoginHold::kMaxAddresses};
  BoundedTable<Key, Entry> networks{LoginHold::kMaxNetworks};
  BoundedTable<Key, Entry> wide_networks{LoginHold::kMaxWideNetworks};
  BoundedTable<Pair, Known> known{LoginHold::kMaxKnown};
  // The names' counts from addresses they did not log in from; made at the first failure.
  std::vector<Entry> name_slots;
  // Within one second and since the last new remembered login: the fewest logins of an account,
  // and whether it was an Administrator's, for which a full table found nothing to push out.
  // Only a new remembered login or the time can change that, so newcomers with as many need not
  // look again.
  struct NoRoom {
    std::size_t logins;
    bool administrator;
    time_t at;
  };
  std::optional<NoRoom> known_full_for;
  std::vector<Begun> begun;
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
  return e.failures > 0 && difftime(now, e.window_start) < LoginHold::kWindowSeconds;
}

bool Live(const Entry& e, time_t now) { return Holding(e, now) || Counting(e, now); }

long SecondsLeftOf(const Entry& e, time_t now) {
  return Holding(e, now) ? static_cast<long>(e.held_until - now) : 0;
}

bool Fresh(const Known& k, time_t now) {
  return difftime(now, k.last_login) < LoginHold::kKnownSeconds;
}

// Counts `failures` more into `e`, at `now`; true when they begin its hold (at `most`). A hold
// takes none while it lasts.
bool AddFailures(Entry& e, int failures, int most, time_t now) {
  if (Holding(e, now)) {
    return false;
  }
  if (!Counting(e, now)) {
    e = Entry{now, 0, 0};
  }
  e.failures += failures;
  if (e.failures < most) {
    return false;
  }
  e.held_until = now + static_cast<time_t>(LoginHold::kHoldSeconds);
  e.failures = 0;
  return true;
}

// What an entry that goes still holds goes into `into`: its hold lasts there until it ends, its
// failures count there. True when they begin a hold.
bool Merge(Entry& into, const Entry& from, time_t now) {
  if (Holding(from, now)) {
    into.held_until =
        Holding(into, now) ? std::max(into.held_until, from.held_until) : from.held_until;
    into.failures = 0;
    return false;
  }
  return Counting(from, now) && AddFailures(into, from.failures, LoginHold::kMaxFailures, now);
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

// The rules of the widest networks' table: once every one holds, the hold that ends first makes
// way; what goes counts nowhere wider (its failures also counted for their names). Every entry
// may go, so room is always made: NetworkCount relies on it.
struct WideRules {
  static constexpr bool kWaitAfterFull = false;
  time_t now;
  bool Spent(const Key&, const Entry& e) const { return !Live(e, now); }
  std::optional<std::pair<bool, time_t>> Rank(const Key&, const Entry& e) const {
    return Holding(e, now) ? std::pair(true, e.held_until) : std::pair(false, e.window_start);
  }
  void Leaving(const Key&, Entry&) const {}
};

// The rules of the networks' table: a hold stays; what goes counts under its wider network.
struct NetworkRules {
  static constexpr bool kWaitAfterFull = true;
  Table& t;
  time_t now;
  bool Spent(const Key&, const Entry& e) const { return !Live(e, now); }
  std::optional<time_t> Rank(const Key&, const Entry& e) const {
    return Holding(e, now) ? std::nullopt : std::optional<time_t>(e.window_start);
  }
  void Leaving(const Key& network, Entry& e) const {
    WideRules rules{now};
    const Key wide = Wider(network);
    Entry* into = t.wide_networks.Make(wide, now, rules);
    if (into != nullptr && Merge(*into, e, now)) {
      t.begun.push_back(
          {Begun::Scope::NETWORK, KeyText(wide), "", static_cast<long>(LoginHold::kHoldSeconds)});
    }
  }
};

// Under table_lock: the entry that counts for the network `network` (a key of the network
// level): its own, else, while that table is full of holds, its wider network's. `where` gets
// the key it is.
Entry& NetworkCount(Table& t, const Key& network, time_t now, Key& where) {
  NetworkRules rules{t, now};
  where = network;
  if (Entry* e = t.networks.Make(network, now, rules)) {
    return *e;
  }
  WideRules wide_rules{now};
  where = Wider(network);
  // Every entry of that table may make way.
  return *t.wide_networks.Make(where, now, wide_rules);
}

// The rules of the addresses' table: an address that holds something stays; what the others
// counted goes to their network.
struct AddressRules {
  static constexpr bool kWaitAfterFull = true;
  Table& t;
  time_t now;
  bool Spent(const Key&, const Record& r) const { return !RecordLive(r, now); }
  std::optional<time_t> Rank(const Key&, const Record& r) const {
    return HeldUntil(r, now) != 0 ? std::nullopt : std::optional<time_t>(LatestCount(r));
  }
  void Leaving(const Key& address, Record& r) const {
    int failures = Counting(r.others, now) ? r.others.failures : 0;
    for (const NameCount& n : r.names) {
      failures += Counting(n.entry, now) ? n.entry.failures : 0;
    }
    if (failures == 0) {
      return;
    }
    Key where;
    if (AddFailures(NetworkCount(t, Wider(address), now, where), failures, LoginHold::kMaxFailures,
                    now)) {
      t.begun.push_back(
          {Begun::Scope::NETWORK, KeyText(where), "", static_cast<long>(LoginHold::kHoldSeconds)});
    }
  }
};

// Under table_lock: the entry a failure of `name` counts under in `r`: its own count, a count
// no longer in use, a new one while there are fewer than kNamesPerAddress, else other names.
Entry& Counter(Record& r, std::uint64_t name, time_t now, Begun::Scope& scope) {
  scope = Begun::Scope::NAME;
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
  if (r.names.size() < LoginHold::kNamesPerAddress) {
    r.names.push_back(NameCount{name, Entry{}});
    return r.names.back().entry;
  }
  scope = Begun::Scope::OTHERS;
  return r.others;
}

// Under table_lock: the entry a failure of `name` from `address` counts under when the name did
// not log in from there: the address's count of the name (or of its other names), else, while
// the table is full of holds, its network's. `scope` and `where` get which it is.
Entry& AddressCount(Table& t, const Key& address, std::uint64_t name, time_t now,
                    Begun::Scope& scope, Key& where) {
  AddressRules rules{t, now};
  if (Record* r = t.addresses.Make(address, now, rules)) {
    where = address;
    return Counter(*r, name, now, scope);
  }
  scope = Begun::Scope::NETWORK;
  return NetworkCount(t, Wider(address), now, where);
}

// The rules of the remembered logins' table, for a new login of the account `name`, which has
// `logins` remembered. Each account's remembered logins, from its oldest, stand at the levels
// count, count - 1, ... 1; those at the highest levels go first, the oldest first among equals,
// and none at a level the newcomer's account reaches with this login: so no account is pushed
// below the newcomer's, and an Administrator's go only for an Administrator.
struct KnownRules {
  static constexpr bool kWaitAfterFull = false;
  KnownRules(Table& t_, std::size_t logins_, bool administrator_, time_t now_)
      : t(t_), logins(logins_), administrator(administrator_), now(now_) {}
  Table& t;
  std::size_t logins;
  bool administrator;
  time_t now;
  // The account whose levels were worked out last: make_room asks in key order, and an
  // account's logins sit together.
  mutable std::uint64_t account = 0;
  mutable std::vector<std::pair<time_t, Key>> logged_in;

  bool Spent(const Pair&, const Known& k) const { return !Fresh(k, now); }
  std::optional<std::pair<long, time_t>> Rank(const Pair& pair, const Known& k) const {
    if (k.administrator && !administrator) {
      return std::nullopt;
    }
    if (logged_in.empty() || account != pair.name) {
      account = pair.name;
      logged_in.clear();
      for (auto it = t.known.LowerBound(Pair{pair.name, Key{}});
           it != t.known.end() && it->first.name == pair.name; ++it) {
        logged_in.emplace_back(it->second.last_login, it->first.address);
      }
    }
    const std::pair<time_t, Key> own(k.last_login, pair.address);
    const auto older = static_cast<std::size_t>(
        std::count_if(logged_in.begin(), logged_in.end(), [&](const auto& l) { return l < own; }));
    const std::size_t level = logged_in.size() - older;
    if (level <= logins + 1) {
      return std::nullopt;
    }
    // Highest level first, then the oldest.
    return std::pair(-static_cast<long>(level), k.last_login);
  }
  void Leaving(const Pair& pair, Known& k) const {
    if (!Live(k.entry, now)) {
      return;
    }
    Begun::Scope scope = Begun::Scope::NAME;
    Key where;
    if (Merge(AddressCount(t, pair.address, pair.name, now, scope, where), k.entry, now)) {
      t.begun.push_back({scope, KeyText(where), "", static_cast<long>(LoginHold::kHoldSeconds)});
    }
  }
};

// Under table_lock: the remembered login of `name` from the address, when it is recent.
Known* Remembered(Table& t, const Key& address, std::uint64_t name, time_t now) {
  Known* known = t.known.Find(Pair{name, address});
  return known != nullptr && Fresh(*known, now) ? known : nullptr;
}

// Under table_lock: seconds left of the hold on logins of `name` from an address it did not log
// in from, by the counts of that address: its count of the name (else its key for other names),
// and its network's and wider network's counts.
long AddressSecondsLeft(Table& t, const Keys& keys, std::uint64_t name, time_t now) {
  long left = 0;
  if (Record* r = t.addresses.Find(keys.address)) {
    const Entry* deciding = &r->others;
    for (const NameCount& n : r->names) {
      if (n.name == name && Live(n.entry, now)) {
        deciding = &n.entry;
      }
    }
    left = SecondsLeftOf(*deciding, now);
  }
  for (const Entry* network : {t.networks.Find(keys.network), t.wide_networks.Find(keys.wide)}) {
    if (network != nullptr) {
      left = std::max(left, SecondsLeftOf(*network, now));
    }
  }
  return left;
}

// The two slots of a name's count from addresses it did not log in from.
std::pair<std::size_t, std::size_t> NameSlots(std::uint64_t name) {
  const std::size_t first = name % LoginHold::kNameSlots;
  std::size_t second = (name / LoginHold::kNameSlots) % LoginHold::kNameSlots;
  if (second == first) {
    second = (second + 1) % LoginHold::kNameSlots;
  }
  return {first, second};
}

// Under table_lock: seconds left of the hold on `name` for addresses it did not log in from.
long NameSecondsLeft(const Table& t, std::uint64_t name, time_t now) {
  if (t.name_slots.empty()) {
    return 0;
  }
  const auto [first, second] = NameSlots(name);
  return std::min(SecondsLeftOf(t.name_slots[first], now),
                  SecondsLeftOf(t.name_slots[second], now));
}

// Counts one failure into `e`, unless it holds; `marks` gets the count it went into and the
// hold it began. True when it began one.
bool CountInto(Entry& e, int most, time_t now, Mark mark, std::vector<Mark>& marks) {
  if (Holding(e, now)) {
    return false;
  }
  const bool began = AddFailures(e, 1, most, now);
  mark.window_start = e.window_start;
  mark.held_until = began ? e.held_until : 0;
  marks.push_back(mark);
  return began;
}

// Under table_lock: counts a failure of `name` from an address it did not log in from; true
// when it begins the name's hold.
bool CountName(Table& t, std::uint64_t name, time_t now, std::vector<Mark>& marks) {
  if (t.name_slots.empty()) {
    t.name_slots.resize(LoginHold::kNameSlots);
  }
  const bool held = NameSecondsLeft(t, name, now) > 0;
  const auto [first, second] = NameSlots(name);
  for (const std::size_t slot : {first, second}) {
    Mark mark;
    mark.in = Mark::In::SLOT;
    mark.slot = slot;
    CountInto(t.name_slots[slot], LoginHold::kMaxNameFailures, now, mark, marks);
  }
  return !held && NameSecondsLeft(t, name, now) > 0;
}

// Under table_lock: seconds left of the hold on logins of `name` from the address.
long SecondsLeftOf(Table& t, const Keys& keys, std::uint64_t name, time_t now) {
  if (const Known* known = Remembered(t, keys.address, name, now)) {
    return SecondsLeftOf(known->entry, now);
  }
  return std::max(AddressSecondsLeft(t, keys, name, now), NameSecondsLeft(t, name, now));
}

// Under table_lock: counts one failed login of `name` from `ip` (keys and digest given) in every
// count it goes to; `marks` gets where it went, `begun` the holds it began.
void CountFailure(Table& t, const std::string& ip, const std::string& name, const Keys& keys,
                  std::uint64_t digest, time_t now, std::vector<Mark>& marks,
                  std::vector<Begun>& begun) {
  const long hold = static_cast<long>(LoginHold::kHoldSeconds);
  if (Known* known = Remembered(t, keys.address, digest, now)) {
    Mark mark;
    mark.in = Mark::In::KNOWN;
    mark.key = keys.address;
    if (CountInto(known->entry, LoginHold::kMaxFailures, now, mark, marks)) {
      begun.push_back({Begun::Scope::NAME, LoginHold::AddressKey(ip), name, hold});
    }
    return;
  }
  Begun::Scope scope = Begun::Scope::NAME;
  Key where;
  Entry& e = AddressCount(t, keys.address, digest, now, scope, where);
  Mark mark;
  mark.key = keys.address;
  if (scope == Begun::Scope::OTHERS) {
    mark.in = Mark::In::OTHERS;
  } else if (scope == Begun::Scope::NETWORK) {
    mark.in = &e == t.networks.Find(where) ? Mark::In::NETWORK : Mark::In::WIDE;
    mark.key = where;
  }
  if (CountInto(e, LoginHold::kMaxFailures, now, mark, marks)) {
    begun.push_back({scope,
                     scope == Begun::Scope::NETWORK ? KeyText(where) : LoginHold::AddressKey(ip),
                     name, hold});
  }
  if (CountName(t, digest, now, marks)) {
    begun.push_back({Begun::Scope::EVERY_ADDRESS, LoginHold::AddressKey(ip), name,
                     NameSecondsLeft(t, digest, now)});
  }
}

// Under table_lock: the entry `mark` names, if it is still there.
Entry* Marked(Table& t, const Mark& mark, std::uint64_t name) {
  switch (mark.in) {
  case Mark::In::KNOWN: {
    Known* known = t.known.Find(Pair{name, mark.key});
    return known != nullptr ? &known->entry : nullptr;
  }
  case Mark::In::NAME:
  case Mark::In::OTHERS: {
    Record* r = t.addresses.Find(mark.key);
    if (r == nullptr || mark.in == Mark::In::OTHERS) {
      return r != nullptr ? &r->others : nullptr;
    }
    for (NameCount& n : r->names) {
      if (n.name == name) {
        return &n.entry;
      }
    }
    return nullptr;
  }
  case Mark::In::NETWORK:
    return t.networks.Find(mark.key);
  case Mark::In::WIDE:
    return t.wide_networks.Find(mark.key);
  case Mark::In::SLOT:
    return mark.slot < t.name_slots.size() ? &t.name_slots[mark.slot] : nullptr;
  }
  return nullptr;
}

// Under table_lock: takes back the failure of `name` that each mark counted, and the hold it
// began, from the counts that still hold them. A count that moved on (its window began again,
// it went into a wider count, or others' failures began its hold) keeps it.
void GiveBack(Table& t, const std::vector<Mark>& marks, std::uint64_t name, time_t now) {
  for (const Mark& mark : marks) {
    Entry* e = Marked(t, mark, name);
    if (e == nullptr || e->window_start != mark.window_start) {
      continue;
    }
    if (mark.held_until != 0) {
      if (e->held_until == mark.held_until) {
        const int most =
            mark.in == Mark::In::SLOT ? LoginHold::kMaxNameFailures : LoginHold::kMaxFailures;
        e->held_until = 0;
        e->failures = most - 1;
      }
    } else if (!Holding(*e, now) && e->failures > 0) {
      --e->failures;
    }
  }
}

void Tell(const Begun& begun) {
  auto name = [&begun] {
    if (begun.name.empty()) {
      return std::string("for a name whose remembered login from there made way");
    }
    // Only an account's name is written: any other name may be a password.
    if (UserList::Find(begun.name) != UserList::GetAnonymousUser()) {
      return "for user " + begun.name;
    }
    return std::string("for an unknown user name");
  };
  LogWrite line(Log::Level::NORMAL);
  line << "<" << begun.where << "> ";
  switch (begun.scope) {
  case Begun::Scope::NAME:
    line << LoginHold::kMaxFailures << " failed logins " << name()
         << ": its logins from this address are refused for ";
    break;
  case Begun::Scope::OTHERS:
    line << LoginHold::kMaxFailures << " failed logins with user names beyond the "
         << LoginHold::kNamesPerAddress
         << " counted one by one: logins from this address with such names are refused for ";
    break;
  case Begun::Scope::NETWORK:
    line << LoginHold::kMaxFailures
         << " failed logins from addresses of this network beyond the full table: logins from "
            "its addresses beyond the table are refused for ";
    break;
  case Begun::Scope::EVERY_ADDRESS:
    line << LoginHold::kMaxNameFailures << " failed logins " << name()
         << " within a minute from addresses it did not log in from: its logins from every such "
            "address are refused for ";
    break;
  }
  line << begun.seconds << " seconds" << std::endl;
}

// Under table_lock: remembers that the name logged in from the address with the right
// password, and starts its count again.
void Remember(Table& t, const Keys& keys, std::uint64_t digest, time_t now, bool administrator) {
  const Pair pair{digest, keys.address};
  if (Known* known = t.known.Find(pair)) {
    known->last_login = now;
    known->administrator = administrator;
    if (!Holding(known->entry, now)) {
      known->entry = Entry{};
    }
    return;
  }
  // The account's logins sit together, ordered by address.
  std::size_t logins = 0;
  auto oldest = t.known.end();
  for (auto it = t.known.LowerBound(Pair{digest, Key{}});
       it != t.known.end() && it->first.name == digest; ++it) {
    ++logins;
    if (!Holding(it->second.entry, now) &&
        (oldest == t.known.end() || it->second.last_login < oldest->second.last_login)) {
      oldest = it;
    }
  }
  KnownRules rules(t, logins, administrator, now);
  Known* made = nullptr;
  const bool looked = t.known_full_for && t.known_full_for->at == now &&
                      logins >= t.known_full_for->logins &&
                      (!administrator || t.known_full_for->administrator);
  if (logins < LoginHold::kKnownPerName && !looked) {
    made = t.known.Make(pair, now, rules);
    if (made != nullptr) {
      t.known_full_for.reset();
    } else {
      t.known_full_for = Table::NoRoom{logins, administrator, now};
    }
  }
  if (made == nullptr && oldest != t.known.end()) {
    // Its own oldest makes way (a held one stays).
    rules.Leaving(oldest->first, oldest->second);
    t.known.Erase(oldest);
    made = t.known.Make(pair, now, rules);
  }
  if (made != nullptr) {
    *made = Known{now, Entry{}, administrator};
  }
}

// Logs the holds that began while the lock was held; called after it is released.
void TellAll(std::vector<Begun>& begun) {
  for (const Begun& b : begun) {
    Tell(b);
  }
}

} // namespace

std::string LoginHold::AddressKey(const std::string& ip) {
  // One subscriber gets a whole /64: counting its addresses one by one would give it 2^64
  // tries.
  return PrefixText(ip, Level::ADDRESS);
}

std::string LoginHold::NetworkKey(const std::string& ip, bool wide) {
  return PrefixText(ip, wide ? Level::WIDE : Level::NETWORK);
}

long LoginHold::SecondsLeft(const std::string& ip, const std::string& name, time_t now) {
  const Keys keys = KeysOf(ip);
  const std::uint64_t digest = NameDigest(name);
  Table& t = State();
  std::lock_guard<std::mutex> guard(t.table_lock);
  return SecondsLeftOf(t, keys, digest, now);
}

struct LoginHold::Reservation {
  Keys keys;
  std::uint64_t name = 0; // the digest
  time_t now{};
  std::vector<Mark> marks;
  std::vector<Begun> begun; // the holds its failure began, told when it fails
};

LoginHold::Attempt::Attempt(long left, std::unique_ptr<Reservation> counted)
    : seconds_left(left), reservation(std::move(counted)) {}

LoginHold::Attempt::Attempt(Attempt&& other) noexcept
    : seconds_left(other.seconds_left), reservation(std::move(other.reservation)) {}

LoginHold::Attempt::~Attempt() { Failed(); }

void LoginHold::Attempt::Failed() {
  if (!reservation) {
    return;
  }
  const std::unique_ptr<Reservation> settled = std::move(reservation);
  TellAll(settled->begun);
}

void LoginHold::Attempt::Succeeded(bool administrator) {
  if (!reservation) {
    return;
  }
  const std::unique_ptr<Reservation> settled = std::move(reservation);
  Table& t = State();
  std::vector<Begun> begun;
  {
    std::lock_guard<std::mutex> guard(t.table_lock);
    GiveBack(t, settled->marks, settled->name, settled->now);
    Remember(t, settled->keys, settled->name, settled->now, administrator);
    begun.swap(t.begun);
  }
  TellAll(begun);
}

void LoginHold::Attempt::Withdrawn() {
  if (!reservation) {
    return;
  }
  const std::unique_ptr<Reservation> settled = std::move(reservation);
  Table& t = State();
  std::lock_guard<std::mutex> guard(t.table_lock);
  GiveBack(t, settled->marks, settled->name, settled->now);
}

LoginHold::Attempt LoginHold::Try(const std::string& ip, const std::string& name, time_t now) {
  auto counted = std::make_unique<Reservation>();
  counted->keys = KeysOf(ip);
  counted->name = NameDigest(name);
  counted->now = now;
  Table& t = State();
  std::vector<Begun> begun;
  long left = 0;
  {
    std::lock_guard<std::mutex> guard(t.table_lock);
    left = SecondsLeftOf(t, counted->keys, counted->name, now);
    if (left == 0) {
      CountFailure(t, ip, name, counted->keys, counted->name, now, counted->marks, counted->begun);
    }
    // Holds begun by counts that made way for this one.
    begun.swap(t.begun);
  }
  TellAll(begun);
  if (left > 0) {
    return Attempt(left, nullptr);
  }
  return Attempt(0, std::move(counted));
}

void LoginHold::Failed(const std::string& ip, const std::string& name, time_t now) {
  const Keys keys = KeysOf(ip);
  const std::uint64_t digest = NameDigest(name);
  Table& t = State();
  std::vector<Begun> begun;
  {
    std::lock_guard<std::mutex> guard(t.table_lock);
    std::vector<Mark> marks;
    CountFailure(t, ip, name, keys, digest, now, marks, t.begun);
    begun.swap(t.begun);
  }
  TellAll(begun);
}

void LoginHold::Succeeded(const std::string& ip, const std::string& name, time_t now,
                          bool administrator) {
  const Keys keys = KeysOf(ip);
  const std::uint64_t digest = NameDigest(name);
  Table& t = State();
  std::vector<Begun> begun;
  {
    std::lock_guard<std::mutex> guard(t.table_lock);
    Remember(t, keys, digest, now, administrator);
    begun.swap(t.begun);
  }
  TellAll(begun);
}

void LoginHold::Clear() {
  Table& t = State();
  std::lock_guard<std::mutex> guard(t.table_lock);
  t.addresses.clear();
  t.networks.clear();
  t.wide_networks.clear();
  t.known.clear();
  t.name_slots.clear();
  t.name_slots.shrink_to_fit();
  t.known_full_for.reset();
  t.begun.clear();
}

LoginHold::Sizes LoginHold::Count() {
  Table& t = State();
  std::lock_guard<std::mutex> guard(t.table_lock);
  return {t.addresses.size(), t.networks.size(), t.wide_networks.size(), t.known.size()};
}
