#pragma once
// Slows password guessing without locking out the people it protects. Failures count per
// address and account name: kMaxFailures failed logins for one name from one address within
// kWindowSeconds hold that name from that address for kHoldSeconds. Every name that names no
// account counts under one key of its address (an empty name), so guessing names costs one
// entry, and a name that may be a password is never kept. While held, logins of that key from
// that address are refused at once without their credentials being checked (nothing waits, so
// no worker sleeps), and without a line each; the hold is logged once, when it begins.
//
// What counts is decided by the callers: a failure counts only where the answer needs a server
// account (the panel's login pages, source logins, title updates by "pass", a listener on a
// mount with Auth whose account decides). Credentials on a request that needs none (public
// pages, served files, playlists, listeners on other mounts, listeners admitted by a
// notification call) are neither counted nor refused: a held one is answered as anonymous.
//
// Process-wide static state; any thread. `table_lock` guards the table and is taken alone (the
// user registry is asked before or after it, the log line is queued after it is released).
// The table is bounded (kMaxKeys): when it is full, keys with neither a hold nor a recent
// failure go first, then the counting one whose count began longest ago; holds go last.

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
  static constexpr unsigned short kHeldStatus = 429;
  static constexpr const char* kHeldReason = "Too Many Requests";

  // The name a login's failures count under: the login name when it names an account, else
  // empty (the address's key for unknown names).
  static std::string KeyName(const std::string& login_name);

  // Whether logins of `key` (a KeyName) from `ip` are refused now.
  static bool HeldOff(const std::string& ip, const std::string& key, time_t now);
  // Whole seconds left of that hold (at least 1 while held off, else 0).
  static long HoldSecondsLeft(const std::string& ip, const std::string& key, time_t now);
  // Counts one failed login of `key` from `ip`; the failure that starts a hold logs it.
  static void Failed(const std::string& ip, const std::string& key, time_t now);

  // The Authorization header of a server-side request, once, before it is answered: answers
  // the account its credentials verify (the anonymous user otherwise) and sets the request's
  // LoginState. A held name is not checked.
  static std::shared_ptr<User> CheckLogin(Request& request, time_t now);
  // Called where the request's answer needs a server account: counts its credentials as a
  // failed login when they failed (LoginState::FAILED).
  static void CountFailure(const Request& request, time_t now);
  // Seconds left of the hold on the request's offered name (at least 1).
  static long HoldSecondsLeft(const Request& request, time_t now);
  // The short answer to a held login, for encoders and scripts: 429 with Retry-After
  // (`seconds_left`) and no body; the connection ends after it.
  static std::shared_ptr<Response> ShortAnswer(const std::shared_ptr<Request>& request,
                                               long seconds_left);

  // Forgets every key (tests).
  static void Clear();
  static std::size_t Count();
};
