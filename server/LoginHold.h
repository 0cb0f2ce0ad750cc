#pragma once
// The hold on failed logins: slows password guessing without locking out the people it
// protects, and without telling account names from other names. Logins are judged in
// server/Login.h, which asks the hold for an Attempt before it checks a password and settles
// it with the outcome; this file only counts.
//
// An attempt the hold lets through is counted as a failure at once, under the same taking of
// the lock that found it not held, and given back when its password proves right (or it proves
// no guess): so logins checked side by side on any number of threads never pass a bound, and
// the one that reaches it begins the hold for those that come while it is checked. A hold it
// began is logged when it fails, and ends with it when it is given back.
//
// Failures count per client address (an IPv4 address, or the /64 network of an IPv6 address)
// and login name: kMaxFailures failed logins within kWindowSeconds hold what they counted under
// for kHoldSeconds. While held, logins of that name from that address are refused at once
// without their credentials being checked (nothing waits, so no worker sleeps), and without a
// line each; the hold is logged once, when it begins.
//
// Guessing is also bounded for the name guessed, however many addresses guess it: every failure
// of a name from an address it has not logged in from counts for that name too, and
// kMaxNameFailures of them within kWindowSeconds hold that name for kHoldSeconds from every
// address it has not logged in from. These counts are kept in kNameSlots slots, two per name
// (slots picked by a keyed digest of the name); a name is held while both of its slots hold, so
// names that share a slot count together rather than not at all, and holding a name nobody
// knows takes holding most of the slots.
//
// An address and name that logged in with the right password within kKnownSeconds are
// remembered, and judged by their own count alone: failures of other names from that address
// (behind one NAT, in one IPv6 /64), the keys that addresses beyond a full table share and the
// name's count from other addresses never refuse them, whatever strangers do.
//
// Whether a name is an account never decides where a failure counts or whether a login is
// held: a wrong password for an account and any password for a name that no account has are
// answered alike, before and during a hold. An address counts up to kNamesPerAddress names on
// their own, each under a keyed digest of the name (a name may be a password and is never
// kept); failures of any further name count together under the address's key for other names,
// whose hold refuses every name that has no count of its own there and did not log in from
// there. So guessing names costs an address one bounded entry.
//
// Process-wide static state; any thread. `table_lock` guards every table and is taken alone
// (the user registry is asked after it is released, and so are the log lines of holds begun).
// Every table is bounded (server/BoundedTable.h), and a count pushed out of a full one goes
// into a wider count, never into nothing:
// - kMaxAddresses addresses, each with at most kNamesPerAddress names. When full, addresses
//   whose counts are over go first, then an eighth at once, those whose latest count began
//   longest ago, each adding what it counted to its network's count (IPv4 /24, IPv6 /48); an
//   address that holds something stays until its hold ends, and while every address holds,
//   further addresses count under their network.
// - kMaxNetworks networks, made room in alike: what a network pushed out counted, and the
//   failures of addresses beyond a full table of held networks, count under its wider network
//   (IPv4 /16, IPv6 /32), in a table of kMaxWideNetworks where, once every one holds, the holds
//   that end first make way (what those counted also counted for the names that failed).
//   A network's hold, or a wider one's, refuses its addresses, those the address table holds
//   too, with every name that did not log in from there.
// - kMaxKnown remembered logins, at most kKnownPerName addresses of one name (its latest). When
//   full, those older than kKnownSeconds go; then each account keeps a fair share: a new login
//   pushes out only logins of accounts that still have at least as many remembered as its own
//   account has with it (from the accounts with the most, oldest first, an eighth at once), so
//   an account with none pushes out no account's only one; and never an Administrator's unless
//   it is an Administrator's. A login that finds none to push out takes the place of its
//   account's oldest (a held one stays), and one whose account has none is not remembered.
//   What a pushed-out login still counted, or its hold, goes to its address's count of its
//   name. Only the right password adds one, so strangers cannot push them out.
// - kNameSlots counts of names (above), a fixed array.
// With every table full they hold about 8 MB (the bound stated in docs/configuration.md, 12 MB,
// is checked by tests/server/LoginHoldTest.cpp).
//
// Times are whole seconds given by the caller (time(nullptr) in the server), so tests drive the
// clock.

#include <cstddef>
#include <ctime>
#include <memory>
#include <string>

class LoginHold {
public:
  static constexpr int kMaxFailures = 10;
  static constexpr int kMaxNameFailures = 100;
  static constexpr double kWindowSeconds = 60;
  static constexpr double kHoldSeconds = 60;
  static constexpr std::size_t kMaxAddresses = 4096;
  static constexpr std::size_t kNamesPerAddress = 16;
  static constexpr std::size_t kMaxNetworks = 4096;
  static constexpr std::size_t kMaxWideNetworks = 16384;
  static constexpr std::size_t kNameSlots = 32768;
  static constexpr std::size_t kMaxKnown = 32768;
  static constexpr std::size_t kKnownPerName = 16;
  static constexpr double kKnownSeconds = 30.0 * 24 * 3600;

  // The key of a client address: an IPv4 address as it is, an IPv6 address as its /64 network
  // ("2001:db8:1:2::/64"), an IPv4 address mapped into IPv6 as the IPv4 address.
  static std::string AddressKey(const std::string& ip);
  // The network an address beyond a full table counts under: IPv4 /24 ("192.0.2.0/24") or
  // IPv6 /48; `wide`: IPv4 /16 or IPv6 /32. Text that is no address is its own network.
  static std::string NetworkKey(const std::string& ip, bool wide);

  // Whole seconds left of the hold on logins of `name` (the offered login name) from `ip`:
  // at least 1 while held, else 0.
  static long SecondsLeft(const std::string& ip, const std::string& name, time_t now);
  static bool Held(const std::string& ip, const std::string& name, time_t now) {
    return SecondsLeft(ip, name, now) > 0;
  }
  struct Reservation;
  // A login of `name` from `ip` about to be checked. Move-only; settled once, by one of its
  // calls, on the thread that holds it; one left unsettled stays counted as a failure.
  class Attempt {
  public:
    Attempt(Attempt&& other) noexcept;
    Attempt& operator=(Attempt&&) = delete;
    ~Attempt();

    // Whole seconds of the hold left when the attempt was refused (nothing was counted, and
    // settling it does nothing); 0 when its password may be checked.
    long SecondsLeft() const { return seconds_left; }
    // The password was wrong: the attempt stays counted, and a hold it began is logged.
    void Failed();
    // The password was right: the attempt is given back and the login remembered, as
    // LoginHold::Succeeded does.
    void Succeeded(bool administrator);
    // Neither (the right password over a stale Digest nonce): the attempt is given back.
    void Withdrawn();

  private:
    friend class LoginHold;
    Attempt(long left, std::unique_ptr<Reservation> counted);
    long seconds_left = 0;
    std::unique_ptr<Reservation> reservation; // what it counted; empty once settled or refused
  };
  // Asks the hold for a login of `name` from `ip` and, unless it is held, counts it as a failure
  // in every count a failure goes to; each hold that count begins is told when the attempt
  // fails.
  static Attempt Try(const std::string& ip, const std::string& name, time_t now);

  // Counts one failed login of `name` from `ip`, held or not (tests fill counts with it); a
  // failure that starts a hold logs it.
  static void Failed(const std::string& ip, const std::string& name, time_t now);
  // Remembers that `name` logged in from `ip` with the right password, and starts its count
  // again; `administrator`: the account is an Administrator, whose remembered logins no other
  // group's push out.
  static void Succeeded(const std::string& ip, const std::string& name, time_t now,
                        bool administrator);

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
