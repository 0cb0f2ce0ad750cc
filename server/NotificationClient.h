#pragma once
// NotificationClient: the notification calls in flight, each a non-blocking client Request
// (connect, TLS for "https", send, reply header) with a deadline, driven by one thread of its
// own that waits on an epoll set of their connections and on the earliest deadline. A call in
// flight costs its descriptor and its request (a few KiB, a TLS object more for "https"), no
// thread: however many wait for peers that do not answer, the others' answers are read as they
// come. The bounds on how many are in flight are the queue's (server/NotificationQueue.h).
//
// A host given by name is looked up off the loop, by at most kLookUpThreads look-up threads
// (started as names wait, ended when none does), each name once for the calls that wait for
// it: a slow name server holds only the calls waiting for a name, each until its own deadline,
// never the calls to numeric addresses nor the answers of others. A look-up that outlives its
// calls (or the client) ends unheeded; the threads own nothing of the client.
//
// Ownership: the client owns each call's request from Start until its `done`, which gets it
// back (its connection closed, its reply header kept).
//
// Threads: Start, TickAt, CutOff and Stop from any thread; `done` and the tick run on the
// client's thread and may call Start and TickAt. One mutex guards what other threads hand in,
// another (the look-ups') the names asked and found; neither is held while the other is taken.
// The calls in flight are the client thread's alone. The thread starts with the first Start
// and ends with Stop once nothing is in flight; a Start while a Stop ends it is made by that
// thread, or by the one Stop starts for it. A process forked while the thread runs inherits no
// working client: stop it first.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class Request;

class NotificationClient {
public:
  using Clock = std::chrono::steady_clock;
  // How a call ended: its reply header read; failed (refused, ended, no status line: the
  // request says why); its host's name not looked up (no such name, or the look-up failed);
  // out of time (the look-up's included); cut short by CutOff.
  enum class End : std::uint8_t { ANSWERED, FAILED, UNRESOLVED, TIMED_OUT, CUT_SHORT };
  using Done = std::function<void(std::shared_ptr<Request> request, End end)>;
  // Looks `host` up as an outgoing connection to `port` in `family` (Socket::ConnectFamily)
  // does: 0 and the numeric address of its first answer, or not 0. On a look-up thread; may
  // take as long as the name server does.
  using LookUp = std::function<int(const std::string& host, unsigned short port, int family,
                                   std::string& address)>;
  // The system's look-up (getaddrinfo).
  static int SystemLookUp(const std::string& host, unsigned short port, int family,
                          std::string& address);
  static constexpr std::size_t kLookUpThreads = 4;

  explicit NotificationClient(std::function<void()> tick, LookUp look_up = SystemLookUp);
  ~NotificationClient();
  NotificationClient(const NotificationClient&) = delete;
  NotificationClient& operator=(const NotificationClient&) = delete;

  // Makes `request` (a client request not yet connected), ended by `deadline` at the latest.
  void Start(std::shared_ptr<Request> request, Clock::time_point deadline, Done done);
  // The tick runs on the client's thread by `when` (the earliest of those asked).
  void TickAt(Clock::time_point when);
  // Every call, in flight or started later, ends by `when` (CUT_SHORT past its own deadline).
  void CutOff(Clock::time_point when);
  // Ends the thread once nothing is in flight; a later Start starts it again.
  void Stop();
  // Calls in flight or handed in.
  std::size_t InFlight();

private:
  struct Handed {
    std::shared_ptr<Request> request;
    Clock::time_point deadline;
    Done done;
  };
  struct LookUps;
  void run();
  // No call can be made (no epoll set): each handed in fails, until none is.
  void fail_handed();
  // Under mutex_: starts the thread unless one runs or a Stop is ending it; answers the
  // thread object of one that has ended, to be joined once the mutex is let go.
  std::thread launch();
  // Ends the thread; `for_good` leaves none to start again.
  void end_thread(bool for_good);
  void wake();

  std::function<void()> tick_;
  // Shared with the look-up threads, which may outlive the client; holds the wake-up too.
  std::shared_ptr<LookUps> look_ups_;
  std::mutex mutex_;
  std::vector<Handed> handed_;
  std::optional<Clock::time_point> tick_at_;
  std::optional<Clock::time_point> cut_off_;
  // Stops under way (or one for good, the destructor's): the thread ends once idle, and none
  // starts meanwhile.
  std::size_t stops_ = 0;
  // The thread runs its loop; it clears this itself as it ends.
  bool running_ = false;
  std::size_t in_flight_ = 0;
  std::thread thread_;
};
