#pragma once
// Slows password guessing from one address. An address that fails kMaxFailures logins (HTTP
// Basic or Digest, ICY source, an encoder's title update) within kWindowSeconds is held off for
// kHoldSeconds: its further logins are refused without their credentials being checked, at
// once (nothing waits, so no worker sleeps), and without a line each; the hold is logged once,
// when it begins. Successful logins are never counted, so a client that logs in correctly is
// not slowed unless its address has just been guessing.
//
// Process-wide static state; any thread. `table_lock` guards the table and is taken alone (the
// log line is queued after it is released). The table is bounded (kMaxAddresses): when it is
// full, addresses with neither a hold nor a recent failure go first, then the counting one whose
// count began longest ago; holds go last.

#include <cstddef>
#include <ctime>
#include <string>

class LoginThrottle {
public:
  static constexpr int kMaxFailures = 10;
  static constexpr double kWindowSeconds = 60;
  static constexpr double kHoldSeconds = 60;
  static constexpr std::size_t kMaxAddresses = 4096;

  // Whether logins from `ip` are refused now.
  static bool HeldOff(const std::string& ip) { return HeldOff(ip, time(nullptr)); }
  static bool HeldOff(const std::string& ip, time_t now);
  // Whole seconds left of the hold on `ip` (at least 1 while held off, else 0).
  static long HoldSecondsLeft(const std::string& ip, time_t now);
  // Counts one failed login from `ip`; the failure that starts a hold logs it.
  static void Failed(const std::string& ip) { Failed(ip, time(nullptr)); }
  static void Failed(const std::string& ip, time_t now);
  // Forgets every address (tests).
  static void Clear();
  static std::size_t Count();
};
