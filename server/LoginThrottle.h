#pragma once
// Slows password guessing without locking out the people it protects, and without telling
// account names from other names. Failures count per client address (an IPv4 address, or the
// /64 network of an IPv6 address) and login name: kMaxFailures failed logins within
// kWindowSeconds hold what they counted under for kHoldSeconds. While held, logins of that name
// from that address are refused at once without their credentials being checked (nothing waits,
// so no worker sleeps), and without a line each; the hold is logged once, when it begins.
//
// An address and name that logged in with the right password within kKnownSeconds are
// remembered, and judged by their own count alone: failures of other names from that address
// (behind one NAT, in one IPv6 /64) and the keys that addresses beyond a full table share never
// refuse them, whatever strangers do. A name and address that never logged in are held after
// their failures all the same, so guessing stays bounded.
//
// Whether a name is an account never decides where a failure counts or whether a login is
// held: a wrong password for an account and any password for a name that no account has are
// answered alike, before and during a hold. An address counts up to kNamesPerAddress names on
// their own, each under a keyed digest of the name (a name may be a password and is never
// kept); failures of any further name count together under the address's key for other names,
// whose hold refuses every name that has no count of its own there and did not log in from
// there. So guessing names costs an address one bounded entry.
//
// What counts is decided by the callers: a failure counts only where the answer needs a server
// account (the panel's login pages, source logins, title updates by "pass", a listener on a
// mount with Auth whose account decides). Credentials on a request that needs none (public
// pages, served files, playlists, listeners on other mounts, listeners admitted by a
// notification call) are neither counted nor refused: a held one is answered as anonymous, and
// a Digest answer is not even checked there (Request::CheckDigest).
//
// Process-wide static state; any thread. `table_lock` guards the tables and is taken alone (the
// user registry is asked before or after it, the log line is queued after it is released).
// Every table is bounded, so their memory is too (about 8 MB with every table full):
// - kMaxKeys addresses, each with at most kNamesPerAddress names. When full, addresses with
//   neither a hold nor a recent failure go first, then the counting one whose count began
//   longest ago. A hold is never dropped before its time: while every address in the table
//   holds something, an address beyond it counts under its network (IPv4 /24, IPv6 /48) in a
//   table of kMaxNetworks, made room in alike; beyond that one, under its wider network (IPv4
//   /16, IPv6 /32) in a table of kMaxWideNetworks, where, once every one holds, the hold that
//   ends first makes way.
// - kMaxKnown remembered logins, at most kKnownPerName addresses of one name (its latest):
//   when full, those older than kKnownSeconds go, then the eighth that logged in longest ago
//   (a held one stays). Only the right password adds one, so strangers cannot push them out.
//
// Times are whole seconds given by the caller (time(nullptr) in the server), so tests drive the
// clock.

#include <cstddef>
#include <ctime>
#include <memory>
#include <string>

class Request;
class Response;
class User;

class LoginThrottle {
public:
  static constexpr int kMaxFailures = 10;
  static constexpr double kWindowSeconds = 60;
  static constexpr double kHoldSeconds = 60;
  static constexpr std::size_t kMaxKeys = 4096;
  static constexpr std::size_t kNamesPerAddress = 16;
  static constexpr std::size_t kMaxNetworks = 4096;
  static constexpr std::size_t kMaxWideNetworks = 16384;
  static constexpr std::size_t kMaxKnown = 32768;
  static constexpr std::size_t kKnownPerName = 16;
  static constexpr double kKnownSeconds = 30.0 * 24 * 3600;
  static constexpr unsigned short kHeldStatus = 429;
  static constexpr const char* kHeldReason = "Too Many Requests";

  // The key of a client address: an IPv4 address as it is, an IPv6 address as its /64 network
  // ("2001:db8:1:2::/64"), an IPv4 address mapped into IPv6 as the IPv4 address.
  static std::string AddressKey(const std::string& ip);
  // The network an address beyond a full table counts under: IPv4 /24 ("192.0.2.0/24") or
  // IPv6 /48; `wide`: IPv4 /16 or IPv6 /32. Text that is no address is its own network.
  static std::string NetworkKey(const std::string& ip, bool wide);

  // Whether logins of `name` (the offered login name) from `ip` are refused now.
  static bool HeldOff(const std::string& ip, const std::string& name, time_t now);
  // Whole seconds left of that hold (at least 1 while held off, else 0).
  static long HoldSecondsLeft(const std::string& ip, const std::string& name, time_t now);
  // Counts one failed login of `name` from `ip`; the failure that starts a hold logs it.
  static void Failed(const std::string& ip, const std::string& name, time_t now);
  // Remembers that `name` logged in from `ip` with the right password, and starts its count
  // again.
  static void Succeeded(const std::string& ip, const std::string& name, time_t now);

  // The Authorization header of a server-side request, once, before it is answered: answers
  // the account its Basic credentials verify (the anonymous user otherwise) and sets the
  // request's LoginState. A held name is not checked; a Digest answer waits for CheckAccount.
  static std::shared_ptr<User> CheckLogin(Request& request, time_t now);
  // Called once where the request's answer needs a server account, before it is answered:
  // checks a Digest answer that waits (a held one stays unchecked), counts failed credentials
  // and remembers verified ones. Answers the account that Digest answer verifies (the anonymous
  // user when none), or nullptr when there was none to check and CheckLogin's answer stands.
  static std::shared_ptr<User> CheckAccount(Request& request, time_t now);
  // Seconds left of the hold on the request's offered name (at least 1).
  static long HoldSecondsLeft(const Request& request, time_t now);
  // The short answer to a held login, for encoders and scripts: 429 with Retry-After
  // (`seconds_left`) and no body; the connection ends after it.
  static std::shared_ptr<Response> ShortAnswer(const std::shared_ptr<Request>& request,
                                               long seconds_left);

  // Forgets everything (tests).
  static void Clear();
  // How many entries each table holds (tests).
  struct Sizes {
    std::size_t addresses = 0;
    std::size_t networks = 0;
    std::size_t wide_networks = 0;
    std::size_t known = 0;
  };
  static Sizes Count();
};
