#pragma once
// API: notification calls, HTTP form POSTs that tell a configured address that something
// happened (a listener asks to join a mount, a listener left).
//
// Static members only. CallURL blocks the thread that makes it for at most SocketTimeout seconds
// in all and takes no lock of its own; each call owns its request and connection and hands the
// request to the caller. No pool worker makes one: every listener-add (a listener's admission, a
// panel's move, a fallback's) and every listener-remove is queued (Enqueue), its listener waiting
// in its one wait meanwhile, and made by the notification threads.
//
// The queue holds at most kMaxQueuedCalls calls in all, each under its address's host and port.
// An address has at most kMaxCallsPerAddress calls under way at once, and the threads (at most
// kMaxCallThreads, started as the queue needs them) take the addresses in turn, admissions
// before releases, each kind in the order queued at one address. So an address that does not
// answer holds no more threads than that share, and the calls to other addresses go on while
// fewer than kMaxCallThreads / kMaxCallsPerAddress addresses hang. Releases take at most
// kMaxReleaseThreads threads at once, so that an admission never waits for releases, however
// many wait for an address that does not answer. A full queue first lets go the admissions
// nobody waits for any more; then it drops (Drop) the oldest release of the address with the
// most calls waiting; with no release queued, a new release is dropped, and a new admission
// pushes out the newest admission of the address with the most admissions waiting (itself when
// that is its own address): one crowd at one address never pushes out another address's
// admissions. A crowd of listeners therefore never takes a worker, nor memory without bound.
// The queue's mutex is taken alone; a queued call is made, dropped or destroyed with no lock
// held. SignalStop (any thread, at the start of the ordered stop) leaves every call, in flight,
// queued or new, at most a second more, so that a silent peer cannot hold up the stop;
// WaitForStop waits until the queue is empty and its threads have ended (a later Enqueue starts
// them again); Init has nothing more to do.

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
    // False once nobody waits for the call any more (its listener left): a full queue lets go
    // such calls, unmade and without Drop, before it drops a release. Any thread.
    virtual bool Wanted() const { return true; }
  };
  // What a queued call does: admitting a listener goes before every release.
  enum class Purpose { ADMIT, RELEASE };
  // Queues `call`, which calls `address`, and returns at once; a full queue drops a call first
  // (see above). Any thread.
  static void Enqueue(Purpose purpose, const std::string& address,
                      std::unique_ptr<QueuedCall> call);

  // Notification calls made at once from the queue, at most.
  static constexpr std::size_t kMaxCallThreads = 16;
  // Of those, to one address (host and port) at most: its share.
  static constexpr std::size_t kMaxCallsPerAddress = 4;
  // Of those, releases at most: the others are kept for admissions.
  static constexpr std::size_t kMaxReleaseThreads = 12;
  // Calls waiting in the queue, at most (every address and both purposes together).
  static constexpr std::size_t kMaxQueuedCalls = 16384;
};
