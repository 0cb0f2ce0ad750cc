#pragma once
// YellowPage: one mount's listing in one stream directory, and the request cycle that lists,
// refreshes and delists it. A thread-pool work item: the pool manager asks `Poll` at every
// cycle whether a pass is due, and a worker runs the pass (`Process`), which starts a request or
// takes its answer. A request is a call of the outgoing client (outgoing/HttpClient.h: the
// look-up of the directory's name, the connection, the request, the answer and, when asked,
// its body on the client's loop); its end wakes the entry, whose next pass takes the answer. So
// no pool worker waits for a directory or its name server: a pass never waits on the network.
// The clients (ShoutcastYP, IcecastYP) supply the three requests; this base holds the shared
// state and the cycle.
//
// Ownership: made with std::make_shared as its client type by Publication::AddAddress and held
// by std::shared_ptr in the publication's list, the thread pool and the web panel's copies. The
// entry holds its mount weakly (the mount owns the publication, which owns the entry) and keeps
// a copy of the mount's path and bind address, so a delisting still goes out after the mount is
// gone.
//
// Threads: `Poll` on the pool manager, `Process` on one worker at a time (`scheduled` keeps a
// second pass from being queued while one is queued or running). The accessors, `SetMount`,
// `Reset`, `Remove` and `Schedule` run on any thread (publication callers, the web panel). A
// call's end runs on the outgoing client's thread (or, for a call it cannot make, on the pass
// that starts it): it only records the end in the call's own record and wakes the entry.
//
// Locks: `lock` (one-byte spin lock) is held for a whole pass and by SetMount, Reset, Schedule,
// Status and Address; it guards the strings, the error count, the request in flight, the mount
// and its copies. A publication's list lock is taken before it, never after. Flags and figures
// that other threads read are atomics (sequentially consistent).
//
// Shutdown is bounded: a pass never waits on the network, every request ends within
// SocketTimeout seconds (on the entry's clock or the client's, whichever comes first), and during
// a stop a remove that times out counts as failed, so every entry leaves the pool.

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "core/ThreadPool.h"
#include "core/spinlock.h"
#include "core/url.h"
#include "outgoing/HttpClient.h"

class Mount;
class Request;

class YellowPage : public std::enable_shared_from_this<YellowPage>, public ThreadPoolWork {
public:
  // Which request is in flight.
  enum class Step : std::int32_t {
    NONE = 0, // no request in flight; the next pass decides
    ADD = 1,
    TOUCH = 2,
    REMOVE = 3,
  };

  // Seconds between touches until a directory names its own.
  static constexpr std::int32_t kDefaultInterval = 300;
  // No directory answer makes the entry contact it more often than this.
  static constexpr std::int32_t kMinInterval = 30;
  // Failed touches in a row after which the listing is removed (and later added afresh).
  static constexpr std::uint16_t kMaxTouchErrors = 4;
  static constexpr const char* kInitialStatus = "Initialized";

  // The clock of every decision and time-out; tests replace it. Any thread.
  using Clock = time_t (*)();
  static void SetClock(Clock clock); // nullptr restores the system clock
  static time_t Now();

  YellowPage(std::shared_ptr<Mount> mount, std::string address);
  YellowPage(const YellowPage&) = delete;
  YellowPage& operator=(const YellowPage&) = delete;

  // Binds the mount (Publication::Start, before each start).
  void SetMount(std::shared_ptr<Mount> mount);
  // Forgets listing, id, errors, flags and any request in flight; interval 300, status
  // "Initialized", a pass counted as queued. Waits for a running pass.
  void Reset();
  // Asks for delisting: sets the remove flag and queues a pass unless one is queued or running.
  // Never waits. The clients' own Remove (the remove request) hides it: call it through a
  // std::shared_ptr<YellowPage>.
  void Remove();
  // Puts the entry on the thread pool unless it is already there, and queues a pass. The entry
  // takes itself off the pool once delisted with removal requested, so it is never on the
  // pool's list twice.
  void Schedule();

  bool Listed() const { return listed.load(); }
  time_t LastTouchTime() const { return last_touch.load(); }
  std::int32_t Interval() const { return interval.load(); }
  // Copies taken under the lock (so they wait for a running pass).
  std::string Status();
  std::string Address();

protected:
  enum class Progress { PENDING, ANSWERED, TIMED_OUT, FAILED };

  // The shared overrides of both clients: SignalStop sets the stop and remove flags; Poll
  // answers LOW when a pass is due, else NONE.
  void signal_stop();
  ThreadPool::Priority poll();
  // One pass with the lock held: continues the request in flight, or starts the one the state
  // calls for with the client's Add, Touch or Remove, then leaves the pool or clears
  // `scheduled`.
  template <typename Client> void run_pass(Client& client) {
    switch (next_step()) {
    case Step::ADD:
      client.Add();
      break;
    case Step::TOUCH:
      client.Touch();
      break;
    case Step::REMOVE:
      client.Remove();
      break;
    case Step::NONE:
      break;
    }
    end_pass();
  }
  // The request in flight, else the one the state calls for (NONE: nothing to do).
  Step next_step();
  // Takes a delisted entry off the pool, or lets Poll queue the next pass.
  void end_pass();

  // Starts a request (step, start time, a fresh client Request with the mount's bind address,
  // HTTP/1.0); its call is made by the first `advance`, once the client has set its headers.
  // `reply_body`: the answer's body is read too, up to that many bytes (Request::ReplyBody).
  // Lock held.
  void start_request(Step which, const std::string& target, bool post, const std::string& body,
                     std::size_t reply_body = 0);
  // Makes the request's call, or takes its end: PENDING while it is under way (or has just been
  // made); sets the status of a time-out or failure. A call whose time is up on the entry's
  // clock is ended as timed out.
  Progress advance();
  // Why the request in flight failed, for the log line: what its answer lacked (an answer
  // without a status line), else "Connection failed".
  std::string failure() const;
  // Whether the request in flight is older than SocketTimeout on the entry's clock.
  bool request_expired();
  // Drops the request in flight (ending its call when it is still under way); the step returns
  // to NONE.
  void end_request();
  // The interval a directory's number of seconds gives: at least kMinInterval, at most the
  // largest 32-bit value.
  static std::int32_t clamp_interval(long long seconds);
  // The leading decimal integer of a text, as strtoll reads it (0 without digits).
  static long long read_number(const std::string& text);
  // "<" + host + "> [" + mount path: the start of every request log line.
  std::string log_prefix(const std::string& host) const;
  // The mount while it lives; empty once it is gone.
  std::shared_ptr<Mount> bound_mount() const { return mount.lock(); }
  bool mount_connected() const;

  spinlock lock;
  std::atomic<bool> stop{false};
  url address_url;
  std::weak_ptr<Mount> mount;
  std::atomic<bool> listed{false};
  std::uint16_t errors = 0;
  std::string address;
  std::atomic<std::int32_t> interval{kDefaultInterval};
  std::string listing_id;
  std::atomic<time_t> last_touch{0};
  std::string status{kInitialStatus};
  std::atomic<bool> remove{false};
  // A new entry counts as having a pass queued; an entry that left the pool keeps it set.
  std::atomic<bool> scheduled{true};
  // Past this moment of the entry's clock the request in flight has timed out; Poll reads it.
  std::atomic<time_t> request_expiry{0};
  // Written under the lock; Poll reads it to take the end of a request in flight.
  std::atomic<Step> step{Step::NONE};
  std::shared_ptr<Request> request;
  // The end of one call, recorded by the client's thread; shared with the call, which may end
  // after the entry has dropped it (its end then tells nothing).
  struct CallEnd {
    // Set (release) once `end` is written.
    std::atomic<bool> ended{false};
    HttpClient::End end = HttpClient::End::NOT_MADE;
  };
  // The request's call once made, and its end.
  std::shared_ptr<CallEnd> call_end;
  HttpClient::CallId call = 0;
  // The call's deadline on the client's clock, and the body it reads.
  HttpClient::Clock::time_point call_deadline{};
  std::size_t reply_body = 0;
  // A call ended since the last pass looked: Poll queues a pass.
  std::atomic<bool> call_ended{false};
  // The mount's path and bind address as last seen, for a delisting after the mount is gone.
  std::string mount_path;
  std::string bind_ip;
  // The entry is on the pool's polling list (or its addition is queued).
  bool pooled = false;
  // A remove timed out: it is tried again once the interval has passed, not at every cycle.
  std::atomic<bool> retry_wait{false};
};
