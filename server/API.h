#pragma once
// API: notification calls, HTTP form POSTs that tell a configured address that something
// happened (a listener asks to join a mount, a listener left).
//
// Static members only. A call blocks the thread that makes it (a pool worker serving a
// receiver or a panel request, or a notification thread) for at most SocketTimeout seconds in
// all, and takes no lock of its own; each call owns its request and connection and hands the
// request to the caller. Calls that nobody waits for on a pool worker are queued instead
// (Enqueue) in one queue of at most kMaxQueuedCalls: the notification threads, at most
// kMaxCallThreads and started as the queue needs them, make every call that admits a listener
// before any release, each kind in the order queued, and releases take at most
// kMaxReleaseThreads of them at once, so that an admission waits only for other admissions,
// however many releases wait for an address that does not answer. A full queue first lets go
// the admissions nobody waits for any more, then drops its oldest release (Drop) for a new call;
// with no release queued, the new call is dropped. A crowd of listeners therefore never takes every
// worker at once, nor memory without bound. The queue's mutex is taken alone; a queued call is made
// or dropped with no lock held. SignalStop (any thread, at the start of the ordered stop) leaves
// every call, in flight, queued or new, at most a second more, so that a silent peer cannot hold up
// the stop; WaitForStop waits until the queue is empty and its threads have ended (a later Enqueue
// starts them again); Init has nothing more to do.

#include <cstddef>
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

  // A call handed to the notification threads, with copies of everything it sends.
  class QueuedCall {
  public:
    virtual ~QueuedCall() = default;
    // Makes the call (CallURL): on a notification thread, or, while WaitForStop ends the
    // threads, on the thread that queues it.
    virtual void Make() = 0;
    // The call will not be made: the queue was full. On the thread whose call pushed it out.
    virtual void Drop() = 0;
    // False once nobody waits for the call any more (its listener left): a full queue lets
    // such calls go, unmade and without Drop, before it drops a release.
    virtual bool Wanted() const { return true; }
  };
  // What a queued call does: admitting a listener goes before every release.
  enum class Purpose { ADMIT, RELEASE };
  // Queues `call` and returns at once; a full queue drops a call first (see above).
  static void Enqueue(Purpose purpose, std::unique_ptr<QueuedCall> call);

  // Notification calls made at once from the queue, at most.
  static constexpr std::size_t kMaxCallThreads = 8;
  // Of those, releases at most: the others are kept for admissions.
  static constexpr std::size_t kMaxReleaseThreads = 6;
  // Calls waiting in the queue, at most (both purposes together).
  static constexpr std::size_t kMaxQueuedCalls = 16384;
};
