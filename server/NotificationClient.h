#pragma once
// NotificationClient: the notification calls in flight, each a non-blocking client Request
// (connect, TLS for "https", send, reply header) with a deadline, driven by one thread of its
// own that waits on an epoll set of their connections and on the earliest deadline. A call in
// flight costs its descriptor and its request (a few KiB, a TLS object more for "https"), no
// thread: however many wait for peers that do not answer, the others' answers are read as they
// come. The bounds on how many are in flight are the queue's (server/NotificationQueue.h).
//
// Ownership: the client owns each call's request from Start until its `done`, which gets it
// back (its connection closed, its reply header kept).
//
// Threads: Start, TickAt, CutOff and Stop from any thread; `done` and the tick run on the
// client's thread and may call Start and TickAt. One mutex guards what other threads hand in;
// the calls in flight are the client thread's alone. The thread starts with the first Start
// and ends with Stop once nothing is in flight.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

class Request;

class NotificationClient {
public:
  using Clock = std::chrono::steady_clock;
  // How a call ended: its reply header read; failed (refused, ended, no status line: the
  // request says why); out of time; cut short by CutOff.
  enum class End : std::uint8_t { ANSWERED, FAILED, TIMED_OUT, CUT_SHORT };
  using Done = std::function<void(std::shared_ptr<Request> request, End end)>;

  explicit NotificationClient(std::function<void()> tick);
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
  void run();
  void wake();

  std::function<void()> tick_;
  std::mutex mutex_;
  std::vector<Handed> handed_;
  std::optional<Clock::time_point> tick_at_;
  std::optional<Clock::time_point> cut_off_;
  bool stopping_ = false;
  std::size_t in_flight_ = 0;
  std::thread thread_;
  int wake_fd_ = -1;
};
