#pragma once
// HttpClient: the outgoing HTTP client, which makes every call this server makes to another:
// notification calls (outgoing/API.h), a relay's request for its origin's stream
// (stream/PullSource.h) and a directory's add, touch and remove (directory/YellowPage.h). Each
// call is a non-blocking client Request (connect, TLS for "https", send, reply header, and its
// body when asked) with a deadline, driven by one thread of the client's own that waits on an
// epoll set of their connections and on the earliest deadline; its end runs `done` on that
// thread, which wakes whoever waits for it. A call in flight costs its descriptor and its request
// (a few KiB, a TLS object more for "https"), no thread: however many wait for peers that do not
// answer, the others' answers are read as they come. How many calls are in flight is bounded by
// their callers: the notification queue (outgoing/NotificationQueue.h), one call at a time of a
// relay and of a directory entry, whose number is the configuration's.
//
// A host given by name is looked up on the same loop (outgoing/HostLookUp.h: the resolver's
// sockets in the same epoll set, its time-outs in the same deadline), each name once for the
// calls that wait for it, an answer kept for its time to live and a failure a short while: a
// name server that does not answer holds only the calls waiting for its names, each until its
// own deadline, never the calls to other names or numeric addresses.
//
// Ownership: the client owns each call's request from Start until its `done`, which gets it
// back (its reply header and body kept; its connection closed, its addresses kept, unless the
// call keeps an answered connection for its caller).
//
// Threads: Start, Cancel, TickAt, CutOff and Stop from any thread; `done` and the tick run on
// the client's thread and may call Start, Cancel and TickAt. One mutex guards what other threads
// hand in; the calls in flight and the look-ups are the client thread's alone. The thread starts
// with the first Start (or TickAt) and ends with Stop once nothing is in flight; a Start or
// TickAt while a Stop ends it starts it again once it has ended. Without a descriptor for its
// epoll set the thread fails the calls handed in (NOT_MADE), runs the tick when it is due, and
// tries again at each call and tick; it ends once neither waits. When no thread can be started,
// Start fails its call on the calling thread (`done` runs there, before Start returns; calls
// handed in meanwhile, also by that `done`, are failed by the same loop, never deeper in its
// stack), and the next Start tries again. A process forked while the thread runs inherits no
// working client: stop it first.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "outgoing/HostLookUp.h"

class Request;

class HttpClient {
public:
  using Clock = std::chrono::steady_clock;
  // How a call ended: its reply header read (and its body, when asked); failed (refused, ended,
  // no status line, a TLS handshake that failed: the request and its connection say why); its
  // host's name not found (no such name, or the look-up failed); out of time (the look-up's
  // included); cut short by CutOff; ended by Cancel; not made at all, for want of the client's
  // own means (a descriptor for its loop, a thread), which tells nothing of the peer.
  enum class End : std::uint8_t {
    ANSWERED,
    FAILED,
    UNRESOLVED,
    TIMED_OUT,
    CUT_SHORT,
    CANCELLED,
    NOT_MADE
  };
  using Done = std::function<void(std::shared_ptr<Request> request, End end)>;
  // A call's number, for Cancel; never 0.
  using CallId = std::uint64_t;

  struct Call {
    // A client request not yet connected.
    std::shared_ptr<Request> request;
    // The call ends by then at the latest (TIMED_OUT), its look-up included.
    Clock::time_point deadline;
    Done done;
    // The answer's body is read too, as far as its Content-Length says and at most this many
    // bytes (Request::ReplyBody), before `done`; a body still coming at the deadline is taken as
    // far as it came, and the call is answered.
    std::size_t body = 0;
    // An answered call's connection is left open, out of the loop, for the caller to read from
    // (a relay's stream); a call that ends otherwise closes it.
    bool keep_connection = false;
    // CutOff ends it too (a notification call, which a stop leaves a second).
    bool cut_off = false;
  };

  // `look_ups` says which name servers the look-ups ask (tests give their own).
  explicit HttpClient(std::function<void()> tick, HostLookUp::Settings look_ups = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // The process's one client, which every outgoing call shares. Made with the notification
  // queue, whose tick it runs, and ended with it (outgoing/API.cpp): its thread ends at the
  // process's end before the queue and the calls' owners go.
  static HttpClient& Shared();

  // Makes the call, its request ended by its deadline at the latest.
  CallId Start(Call call);
  // Ends the call at once (CANCELLED; `done` runs on the client's thread, or has run already);
  // nothing for a call that has ended.
  void Cancel(CallId id);
  // The tick runs on the client's thread by `when` (the earliest of those asked).
  void TickAt(Clock::time_point when);
  // Every call started with `cut_off`, in flight or started later, ends by `when` (CUT_SHORT
  // past its own deadline), until the next Stop has ended the thread.
  void CutOff(Clock::time_point when);
  // Ends the thread once nothing is in flight, and forgets the cut-off and the tick asked
  // before it; a Start or TickAt from then on starts the thread again.
  void Stop();
  // Calls in flight or handed in.
  std::size_t InFlight();

private:
  struct Handed {
    CallId id;
    Call call;
  };
  void run();
  // The thread's loop on `epoll`, until a stop ends it with nothing in flight.
  void loop(int epoll);
  // An epoll set watching the wake-up (made first when missing), or -1.
  int make_epoll();
  // Under mutex_: starts the thread unless one runs or a stop is ending it, moving the object
  // of one that has ended into `ended`, to be joined once the mutex is let go. False when no
  // thread could be started.
  bool launch(std::thread& ended);
  // Under mutex_, after `launch` failed: whether the calling thread is to fail the calls handed
  // in (none is doing it already).
  bool fail_here();
  // Fails every call handed in with NOT_MADE, those handed in meanwhile too, until none is; then
  // lets another thread fail them again.
  void fail_handed();
  // Ends the thread; `for_good` leaves none to start again.
  void end_thread(bool for_good);
  void wake();

  std::function<void()> tick_;
  const HostLookUp::Settings look_ups_;
  std::mutex mutex_;
  // The thread without an epoll set waits here for its tick.
  std::condition_variable changed_;
  std::vector<Handed> handed_;
  // Calls Cancel asked to end; the thread looks for them among those in flight.
  std::vector<CallId> cancelled_;
  CallId numbered_ = 0;
  std::optional<Clock::time_point> tick_at_;
  std::optional<Clock::time_point> cut_off_;
  // Stops under way (or one for good, the destructor's): the thread ends once idle, and none
  // starts meanwhile.
  std::size_t stops_ = 0;
  // The thread runs its loop; it clears this itself as it ends.
  bool running_ = false;
  // A thread fails the calls handed in, for want of the client's thread.
  bool failing_ = false;
  // What the client could not do is told once, until it can again.
  bool told_no_loop_ = false;
  bool told_no_thread_ = false;
  std::size_t in_flight_ = 0;
  // The wake-up (an eventfd), made with the first thread that finds a descriptor for it, closed
  // by the destructor; written by any thread, so it is read atomically.
  std::atomic<int> wake_fd_{-1};
  std::thread thread_;
};
