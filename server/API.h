#pragma once
// API: notification calls, HTTP form POSTs that tell a configured address that something
// happened (a listener asks to join a mount, a listener left).
//
// Static members only. A call blocks the thread that makes it (a pool worker serving a
// receiver or a panel request, or a notification thread) for at most SocketTimeout seconds in
// all, and takes no lock of its own; each call owns its request and connection and hands the
// request to the caller. Calls that nobody waits for on a pool worker are queued instead
// (Enqueue): the notification threads, at most kMaxCallThreads and started as the queue needs
// them, make them in the order queued, so that a crowd of listeners cannot take every worker
// at once. The queue's mutex is taken alone; a queued call runs with no lock held.
// SignalStop (any thread, at the start of the ordered stop) leaves every call, in flight, queued
// or new, at most a second more, so that a silent peer cannot hold up the stop; WaitForStop
// waits until the queue is empty and its threads have ended (a later Enqueue starts them
// again); Init has nothing more to do.

#include <functional>
#include <memory>
#include <string>

class Request;

class API {
public:
  static void Init();
  static void SignalStop();
  static void WaitForStop();

  // POSTs the printf-style form body (cut at 255 bytes) to `address`, with the address's own
  // user and password where it has them and `user` / `password` otherwise. An "https" address
  // is called over verified TLS, anything else over plain HTTP; the address's query is not
  // sent. Never empty: the request that was answered, or a fresh request without a reply
  // (status 0, no headers) when the call failed or ran out of time.
  static std::shared_ptr<Request> CallURL(std::string address, std::string user,
                                          std::string password, const char* format, ...)
      __attribute__((format(printf, 4, 5)));

  // Runs `call` (which makes its notification calls with CallURL) on a notification thread and
  // returns at once. While WaitForStop ends the threads, `call` runs on the calling thread.
  static void Enqueue(std::function<void()> call);
  // Notification calls made at once, at most.
  static constexpr std::size_t kMaxCallThreads = 8;
};
