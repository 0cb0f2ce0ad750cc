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
// The queue judges each address by the calls it makes there (CallURL tells it): an address
// answers once a call got an answer, and stops answering when a call gets none (refused, no
// answer within SocketTimeout, an answer that is no answer); the event log says so once each
// way, the second time with the calls that failed or were dropped meanwhile, and Outage tells
// the panel. An address that answers has at most kMaxCallsPerAddress calls under way at once;
// one that has not answered yet, or stopped, has one at a time until a call is answered, and
// all those that stopped hold at most kMaxQuietCalls threads together. So addresses that do not
// answer keep no thread another address needs: the calls to an address that answers start at
// once while the others leave a thread free. The threads (at most kMaxCallThreads, started as
// the queue needs them) take the addresses in turn, and at one address admissions and releases
// in turn, each kind in the order queued there; releases take at most kMaxReleaseThreads threads
// at once, so that an admission never waits for releases, however many wait for an address that
// does not answer. A full queue gives up a call of the address with the most calls
// waiting (the new call counted at its own): first an admission whose listener left (unmade,
// without Drop), then its newest admission, whose listener can be refused or asked again, and
// only when it has no admission its oldest release, the one call whose loss the address's count
// of listeners never makes good; one crowd at one address never pushes out another address's
// calls. Queueing, taking and dropping a call take the same work however many wait (a look at
// each address, not at each call). A crowd of listeners therefore never takes a worker, nor
// memory without bound.
// The queue's mutex is taken alone; a queued call is made, dropped or destroyed with no lock
// held. SignalStop (any thread, at the start of the ordered stop) leaves every call, in flight,
// queued or new, at most a second more, so that a silent peer cannot hold up the stop (every
// address then has its whole share), and what calls cut short by it get tells nothing of their
// address; WaitForStop waits until the queue is empty and its threads have ended, and forgets
// what it knew of the addresses (a later Enqueue starts them again); Init has nothing more to do.

#include <cstddef>
#include <ctime>
#include <memory>
#include <optional>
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
    // False once nobody waits for the call any more (its listener left): the queue lets go such
    // calls unmade and without Drop, as its threads come to them, and a full queue before it
    // drops another call of their address. Any thread.
    virtual bool Wanted() const { return true; }
  };
  // What a queued call does: admitting a listener, or releasing one; an address takes them in
  // turn.
  enum class Purpose { ADMIT, RELEASE };
  // Queues `call`, which calls `address`, and returns at once; a full queue drops a call first
  // (see above). Any thread.
  static void Enqueue(Purpose purpose, const std::string& address,
                      std::unique_ptr<QueuedCall> call);

  // Since when (system clock) and why the address has stopped answering the queue's calls, and
  // how many of its calls failed and were dropped since; nothing while it answers or was not
  // called. Any thread.
  struct Outage {
    std::string where; // host and port, never the credentials
    std::time_t since;
    std::string why;
    std::size_t failed;
    std::size_t dropped;
  };
  static std::optional<Outage> OutageOf(const std::string& address);

  // Notification calls made at once from the queue, at most.
  static constexpr std::size_t kMaxCallThreads = 16;
  // Of those, to one address (host and port) that answers at most: its share. One that has not
  // answered yet, or stopped, has one.
  static constexpr std::size_t kMaxCallsPerAddress = 4;
  // Of those, to addresses that stopped answering at most: the others are kept for the rest.
  static constexpr std::size_t kMaxQuietCalls = 8;
  // Of those, releases at most: the others are kept for admissions.
  static constexpr std::size_t kMaxReleaseThreads = 12;
  // Calls waiting in the queue, at most (every address and both purposes together).
  static constexpr std::size_t kMaxQueuedCalls = 16384;
};
