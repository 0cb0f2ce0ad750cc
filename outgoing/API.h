#pragma once
// API: notification calls, HTTP form POSTs that tell a configured address that something
// happened (a listener asks to join a mount, a listener left).
//
// Static members only. Every call is queued (Enqueue) and returns at once: which call goes when
// is decided by the notification queue (outgoing/NotificationQueue.h), and the calls let go are
// made side by side by the process's outgoing client (outgoing/HttpClient.h), each a socket with
// its SocketTimeout deadline on one thread's event loop (a host name looked up on the same loop,
// within the deadline), never a thread that waits. Its answer (Answered) runs on that
// thread and wakes whoever waits for it (a listener through Receiver::Wake). So no crowd of
// listeners and no shape of peer (slow, silent, refusing, flapping, many) holds a worker or
// another address's calls: a call in flight costs a descriptor and a few KiB, each address's
// first call always goes, and the calls beyond it are bounded in all by a share of the
// descriptor limit (InFlightBound). A call that got no answer is said for what it is in the log
// and on the Stats tab (OutageOf): refused, no answer in time, no address for its host, an
// answer that is no answer, an https certificate that did not verify (with the library's
// reason). A listener-remove that got no answer is held for its address with the calls held
// there and made again once it answers, rather than lost.
//
// SignalStop (any thread, at the start of the ordered stop) leaves every notification call, in
// flight, queued or new, at most a second more, every address with its whole share, and what
// calls cut short by it get tells nothing of their address (the client's other calls, a
// directory's delisting among them, keep their own deadlines); WaitForStop waits until no
// notification call waits or is in flight, ends the client's thread once no other call is in
// flight either and forgets the addresses and the stop: a later Enqueue is made as before it. A
// call the client cannot make at all (no descriptor for its loop, no thread) is answered as
// unanswered at once and tells nothing of its address. Init has nothing more to do.

#include <cstddef>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "outgoing/NotificationQueue.h"

class Request;

class API {
public:
  static void Init();
  static void SignalStop();
  static void WaitForStop();

  // The printf-style form body of a call, cut at 255 bytes.
  static std::string Form(const char* format, ...) __attribute__((format(printf, 1, 2)));

  // A call handed to the queue, with copies of everything it sends: a POST of `body` to
  // `address`, with the address's own user and password where it has them and `user` /
  // `password` otherwise. An "https" address is called over verified TLS, anything else over
  // plain HTTP; the address's query is not sent.
  class QueuedCall : public NotificationQueue::Call {
  public:
    QueuedCall(std::string address, std::string user, std::string password, std::string body);
    // The request that was answered, or one without a reply (status 0, no headers) when the
    // call failed, ran out of time, was given up because its address stopped answering, or
    // could not be made. A RELEASE that got no answer is not answered then but held and made
    // again. On the outgoing client's thread (or the queueing thread for one given up or
    // not made); it must not block.
    virtual void Answered(const Request& reply) = 0;
    void GivenUp() final;

    const std::string& Address() const { return address_; }
    // The request the call sends, not yet connected.
    std::shared_ptr<Request> Compose() const;

  private:
    std::string address_;
    std::string user_;
    std::string password_;
    std::string body_;
  };
  using Kind = NotificationQueue::Kind;
  // Queues `call` (see NotificationQueue for ASK, TELL and RELEASE) and returns at once. Any
  // thread.
  static void Enqueue(Kind kind, std::unique_ptr<QueuedCall> call);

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

  // Calls in flight and waiting now (for tests and the benchmark).
  static std::size_t InFlight();
  static std::size_t Waiting();

  // Calls in flight to one address (host and port) that answers, or has not been heard yet, at
  // most: its share. One that stopped answering has one, its probe.
  static constexpr std::size_t kMaxCallsPerAddress = 4;
  // Calls in flight beyond each address's first, which always goes, at most this or an eighth of
  // the descriptor limit, whichever is smaller (a next call goes while fewer are in flight in
  // all).
  static constexpr std::size_t kMaxCallsInFlight = 4096;
  static std::size_t InFlightBound();
  // Calls waiting in the queue, at most (every address and kind together).
  static constexpr std::size_t kMaxQueuedCalls = 16384;
  // Listener-adds that decide nothing and listener-removes held for an address that stopped
  // answering (removes that got no answer among them), at most, until it answers again.
  static constexpr std::size_t kMaxHeldCalls = 1024;
  // How long such held calls wait for a listener's call to probe the address before the
  // oldest of them goes as the probe.
  static constexpr int kProbePauseSeconds = 5;
};
