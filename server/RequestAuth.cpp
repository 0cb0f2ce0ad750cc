// HTTP authentication (Basic and Digest MD5 with qop "auth"), cookies and web session binding
// of the request-mode header parse, and the Digest nonces of the responses' challenges.

#include "server/Request.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <random>

#include "core/OSTools.h"
#include "server/Sessions.h"
#include "server/UserManagement.h"

namespace {

// A nonce is accepted for this long after it was issued; after that the client gets a fresh
// one with stale=true and answers again without asking its user.
constexpr double kNonceLifetimeSeconds = 300;
// Nonces issued by another process of the same host a moment "later" (clock steps) still pass.
constexpr double kNonceClockSkewSeconds = 5;
constexpr std::size_t kSecretBytes = 32;
constexpr char kNonceSeparator = ':';
// Live nonces whose last count is kept; far more than the clients of one server answer at once.
constexpr std::size_t kMaxNonces = 8192;

using Secret = std::array<unsigned char, kSecretBytes>;

// Drawn once per process: nonces of an earlier run or another server are foreign.
const Secret& NonceSecret() {
  static const Secret secret = [] {
    Secret s{};
    if (RAND_bytes(s.data(), static_cast<int>(s.size())) != 1) {
      std::random_device device;
      for (auto& byte : s) {
        byte = static_cast<unsigned char>(device());
      }
    }
    return s;
  }();
  return secret;
}

std::string NonceMac(const std::string& payload) {
  const Secret& secret = NonceSecret();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), digest, &length);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0f];
  }
  return hex;
}

bool SameText(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Whether this server issued the nonce within its lifetime; `issued` gets its issue time.
bool NonceValid(const std::string& nonce, time_t* issued_at) {
  std::vector<std::string> parts = split(Base64Decode(nonce), kNonceSeparator);
  if (parts.size() != 3 || parts[0].empty() || !is_number(parts[0]) || parts[0][0] == '-') {
    return false;
  }
  const std::string payload = parts[0] + kNonceSeparator + parts[1];
  if (!SameText(NonceMac(payload), parts[2])) {
    return false;
  }
  errno = 0;
  long long issued = std::strtoll(parts[0].c_str(), nullptr, 10);
  if (errno != 0) {
    return false;
  }
  *issued_at = static_cast<time_t>(issued);
  double age = difftime(SessionList::Now(), *issued_at);
  return age <= kNonceLifetimeSeconds && age >= -kNonceClockSkewSeconds;
}

// The last nonce count accepted for each live nonce, so that a captured Authorization header
// cannot be sent again: a count must rise. Bounded: when full, expired nonces go first, then
// the one issued earliest; a nonce issued no later than one forgotten that way is no longer
// accepted either (its client gets a fresh one), so forgetting never reopens a replay.
class NonceCounts {
public:
  bool Advance(const std::string& nonce, time_t issued, std::uint64_t count, time_t now) {
    std::lock_guard<std::mutex> guard(lock);
    auto found = counts.find(nonce);
    if (found == counts.end()) {
      if (issued <= forgotten_up_to) {
        return false;
      }
      if (counts.size() >= kMaxNonces) {
        make_room(now);
      }
      counts.emplace(nonce, Entry{issued, count});
      by_issue.emplace(issued, nonce);
      return true;
    }
    if (count <= found->second.count) {
      return false;
    }
    found->second.count = count;
    return true;
  }

private:
  struct Entry {
    time_t issued;
    std::uint64_t count;
  };

  void make_room(time_t now) {
    while (!by_issue.empty()) {
      auto first = by_issue.begin();
      const bool expired = difftime(now, first->first) > kNonceLifetimeSeconds;
      if (!expired && counts.size() < kMaxNonces) {
        return;
      }
      if (!expired && first->first > forgotten_up_to) {
        forgotten_up_to = first->first;
      }
      counts.erase(first->second);
      by_issue.erase(first);
    }
  }

  std::mutex lock;
  std::map<std::string, Entry> counts;
  std::multimap<time_t, std::string> by_issue;
  time_t forgotten_up_to = std::numeric_limits<time_t>::min();
};

NonceCounts& Counts() {
  // Never destroyed: workers may still parse requests while the process ends.
  static NonceCounts* counts = new NonceCounts;
  return *counts;
}

// The nonce count: one to sixteen hexadecimal digits, never zero; false otherwise.
bool ParseNonceCount(const std::string& text, std::uint64_t* count) {
  if (text.empty() || text.size() > 16 || !std::all_of(text.begin(), text.end(), [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c)) != 0;
      })) {
    return false;
  }
  *count = std::strtoull(text.c_str(), nullptr, 16);
  return *count != 0;
}

// Digest parameters: names lower-cased and trimmed, a value's enclosing quotes removed.
std::map<std::string, std::string> DigestParameters(const std::string& text) {
  std::map<std::string, std::string> params;
  for (const std::string& field : split(text, ',')) {
    if (field.find('=') == std::string::npos) {
      continue;
    }
    std::vector<std::string> pair = split(field, '=', 1);
    if (pair.size() != 2) {
      continue;
    }
    std::string name = pair[0];
    tolower(name);
    trim(name);
    std::string value = pair[1];
    if (value.size() >= 2 && value.front() == '"' && value.rfind('"') == value.size() - 1) {
      value = value.substr(1, value.size() - 2);
    }
    params[name] = value;
  }
  return params;
}

std::string Param(const std::map<std::string, std::string>& params, const char* name) {
  auto it = params.find(name);
  return it != params.end() ? it->second : std::string();
}

// Whether a Digest answer has every part a check needs, for this request's target.
bool WellFormed(const std::map<std::string, std::string>& params, const std::string& target) {
  std::uint64_t count = 0;
  return !Param(params, "realm").empty() && !Param(params, "response").empty() &&
         !Param(params, "nonce").empty() && Param(params, "uri") == target &&
         Param(params, "qop") == "auth" && ParseNonceCount(Param(params, "nc"), &count);
}

std::atomic<std::uint64_t>& DigestCount() {
  static std::atomic<std::uint64_t> count{0};
  return count;
}

std::string CountedMD5(const std::string& text) {
  // A count for tests only: nothing orders by it.
  DigestCount().fetch_add(1, std::memory_order_relaxed);
  return GenerateMD5Hash(text);
}

// Drawn once per process; no client can know it.
const std::string& StandInPassword() {
  static const std::string password = GenerateUuid();
  return password;
}

} // namespace

std::string Request::DigestNonce() {
  // The issue time and a random part, signed: the server recognises its own nonces without
  // keeping them, and every challenge carries a new one.
  std::string payload =
      std::to_string(static_cast<long long>(SessionList::Now())) + kNonceSeparator + GenerateUuid();
  std::string nonce = payload + kNonceSeparator + NonceMac(payload);
  return Base64Encode(nonce.data(), nonce.size());
}

void Request::parse_authorization() {
  const std::string header = GetHeader("Authorization");
  if (header.empty()) {
    return;
  }
  std::vector<std::string> parts = split(header, ' ', 1);
  if (parts.size() != 2) {
    return;
  }
  std::string scheme = parts[0];
  tolower(scheme);
  const std::string& rest = parts[1];

  if (scheme == "basic") {
    const std::string decoded = Base64Decode(rest);
    if (decoded.find(':') == std::string::npos) {
      return;
    }
    credentials_offered = true;
    std::vector<std::string> fields = split(decoded, ':', 1);
    std::lock_guard<spinlock> guard(map_lock);
    if (fields.size() == 2) {
      set_credentials(fields[0], fields[1]);
    } else {
      set_credentials(decoded, std::string());
    }
    return;
  }
  if (scheme != "digest") {
    return;
  }

  const auto params = DigestParameters(rest);
  if (Param(params, "username").empty()) {
    return;
  }
  credentials_offered = true;
  if (WellFormed(params, Path() + Query())) {
    digest.store(DigestCheck::UNCHECKED);
  }
}

void Request::CheckDigest() {
  DigestCheck unchecked = DigestCheck::UNCHECKED;
  if (!digest.compare_exchange_strong(unchecked, DigestCheck::CHECKED)) {
    return;
  }
  std::vector<std::string> parts = split(GetHeader("Authorization"), ' ', 1);
  if (parts.size() != 2) {
    return;
  }
  const auto params = DigestParameters(parts[1]);
  const std::string username = Param(params, "username");
  const std::string nonce = Param(params, "nonce");
  const std::string nc = Param(params, "nc");
  std::uint64_t count = 0;
  ParseNonceCount(nc, &count);
  auto account = UserList::Find(username);
  const std::string stored = account->Password();
  // An unknown account answers the anonymous user, whose password is empty: never a login. Its
  // answer is checked against a password nobody knows, so that it takes as long as an account's.
  const bool known = account != UserList::GetAnonymousUser() && !stored.empty();
  const std::string ha1 = CountedMD5(username + ":" + Param(params, "realm") + ":" +
                                     (known ? stored : StandInPassword()));
  const std::string ha2 = CountedMD5(MethodString() + ":" + Path() + Query());
  const std::string expected =
      CountedMD5(ha1 + ":" + nonce + ":" + nc + ":" + Param(params, "cnonce") + ":" +
                 Param(params, "qop") + ":" + ha2);
  if (!SameText(Param(params, "response"), expected) || !known) {
    return;
  }
  time_t issued = 0;
  if (!NonceValid(nonce, &issued) || !Counts().Advance(nonce, issued, count, SessionList::Now())) {
    // Right password, but a nonce this server did not issue or no longer accepts, or a count
    // already seen (a replayed header): the challenge asks for a new answer.
    digest.store(DigestCheck::STALE);
    return;
  }
  std::lock_guard<spinlock> guard(map_lock);
  set_credentials(username, stored);
}

std::uint64_t Request::DigestsComputed() { return DigestCount().load(); }

std::string Request::OfferedUser() const {
  std::string name = User();
  if (!name.empty() || !CredentialsOffered()) {
    return name;
  }
  std::vector<std::string> parts = split(GetHeader("Authorization"), ' ', 1);
  if (parts.size() != 2) {
    return name;
  }
  tolower(parts[0]);
  return parts[0] == "digest" ? Param(DigestParameters(parts[1]), "username") : name;
}

void Request::parse_cookies() {
  std::map<std::string, std::string> parsed;
  const std::string header = GetHeader("Cookie");
  for (const std::string& field : split(header, ';')) {
    std::vector<std::string> pair = split(field, '=', 1);
    if (pair.size() != 2) {
      continue;
    }
    trim(pair[0]);
    trim(pair[1]);
    parsed[pair[0]] = pair[1];
  }
  std::lock_guard<spinlock> guard(map_lock);
  if (parsed.empty()) {
    cookies.reset();
  } else {
    cookies = std::make_unique<flat_map<std::string, std::string>>(std::move(parsed));
  }
}

void Request::bind_session() {
  const std::string named = GetCookie(SessionList::kCookieName);
  const std::string id = SessionList::Add(GetIP(), GetRawRequest(), named);
  std::shared_ptr<Session> bound = id.empty() ? nullptr : SessionList::Get(id);
  std::lock_guard<spinlock> guard(session_lock);
  // The bound session holds the identifier; a copy only for one that went meanwhile.
  session_id = bound || id.empty() ? nullptr : std::make_unique<std::string>(id);
  session = std::move(bound);
  session_made = !id.empty() && id != named;
}

void Request::DropUnsentSession() {
  std::shared_ptr<Session> dropped;
  {
    std::lock_guard<spinlock> guard(session_lock);
    if (!session_made) {
      return;
    }
    session_made = false;
    dropped.swap(session);
    session_id.reset();
  }
  if (dropped) {
    SessionList::Remove(dropped->Id());
  }
}

std::string Request::GetSessionUUID() {
  std::lock_guard<spinlock> guard(session_lock);
  if (session) {
    return session->Id();
  }
  return session_id ? *session_id : std::string();
}

std::string Request::GetSessionVar(std::string name, std::string fallback) {
  std::lock_guard<spinlock> guard(session_lock);
  if (!session) {
    return fallback;
  }
  return session->Get(name, "");
}

void Request::SetSessionVar(std::string name, std::string value) {
  std::lock_guard<spinlock> guard(session_lock);
  if (session) {
    session->Set(name, value);
  }
}
