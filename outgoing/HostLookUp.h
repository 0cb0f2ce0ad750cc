#pragma once
// HostLookUp: host names looked up on the event loop of the thread that owns it, by the c-ares
// resolver. The owner watches the resolver's sockets in its own wait (Watch tells which, and for
// what) and folds the resolver's time-outs into its own deadline (Due, Expire), so no thread
// waits for a name server: a name whose server does not answer holds only whoever waits for that
// name. It knows nothing of what the addresses are for: any loop that makes outgoing
// connections may own one.
//
// A name (a host and an address family) has at most one look-up under way, however many ask
// for it. Its answer is kept for the answer's time to live (one from the hosts file, which has
// none, is read again at the next ask), a failure for kFailureKeep: calls to a name that is not
// found, or whose name server does not answer, then fail at once for a while instead of each
// waiting for its own deadline. A look-up takes as long as the resolver's tries and time-outs
// (resolv.conf's) let it; whoever waits for it keeps its own deadline. The resolver is made at
// the first look-up, again after it could not be made (no descriptor, say), and again when
// resolv.conf has changed and no look-up is under way, as the system's own look-ups read a
// changed file.
//
// Threads: every call on the owner's thread. Watch is called from inside any call but Due;
// Found only from inside Ready and Expire, never from inside Find or the destructor, and it may
// call Find. Owns the resolver and its sockets; no lock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class HostLookUp {
public:
  using Clock = std::chrono::steady_clock;
  struct Name {
    std::string host;
    int family = 0; // AF_INET, AF_INET6 or AF_UNSPEC
    bool operator<(const Name& other) const;
  };
  struct Result {
    // 0 found, else the resolver's status (ARES_ENOTFOUND, ARES_ETIMEOUT, ...).
    int error = 0;
    // The numeric address of the first answer, as the system's look-up orders them.
    std::string address;
    // Why it failed, in the resolver's words; empty when found.
    std::string Why() const;
  };
  // Watch `fd` for reading and for writing as the flags say; neither: watch it no more.
  using Watch = std::function<void(int fd, bool read, bool write)>;
  // A look-up begun by Find ended.
  using Found = std::function<void(const Name& name, const Result& result)>;
  struct Settings {
    // Name servers as "address:port" separated by commas; empty: resolv.conf's.
    std::string servers;
    // The clock the kept answers and failures, and the looks at resolv.conf, are judged by.
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
  };
  static constexpr std::chrono::seconds kFailureKeep{5};

  HostLookUp(Watch watch, Found found, Settings settings);
  // Ends the look-ups under way unheeded (Found is not called) and closes their sockets.
  ~HostLookUp();
  HostLookUp(const HostLookUp&) = delete;
  HostLookUp& operator=(const HostLookUp&) = delete;

  // The result kept for `name`, or the result found at once (the hosts file); otherwise nothing,
  // and the name's look-up is under way (begun now or before), its end told by Found.
  std::optional<Result> Find(const Name& name);
  // The owner's wait found `fd` ready.
  void Ready(int fd, bool readable, bool writable);
  // When the resolver next needs Expire (a try's time-out); nothing while no look-up is under way.
  std::optional<Clock::time_point> Due();
  // Ends the tries whose time has come (and goes on with the next).
  void Expire();
  // Look-ups under way.
  std::size_t Pending() const { return pending_; }

private:
  struct Query;
  struct Entry {
    bool looking = false;
    Result result;
    Clock::time_point until{};
  };
  static void socket_changed(void* self, int fd, int readable, int writable);
  static void answered(void* query, int status, int timeouts, struct ares_addrinfo* answer);
  bool make_channel();
  void end_channel();
  // The look-ups the resolver ended since the last delivery: kept, then told.
  void deliver();

  Watch watch_;
  Found found_;
  Settings settings_;
  // The c-ares channel; null until made.
  struct ares_channeldata* channel_ = nullptr;
  // What resolv.conf was when the channel was made, and when it was last looked at.
  std::string conf_stamp_;
  Clock::time_point conf_checked_{};
  std::map<Name, Entry> names_;
  std::vector<std::pair<Name, Result>> ended_;
  std::size_t pending_ = 0;
  // The look-up Find has just begun, while the resolver may end it inside the call.
  const Name* finding_ = nullptr;
  std::optional<Result> found_at_once_;
};
