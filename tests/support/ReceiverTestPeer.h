#pragma once
// Receiver tests: a loopback connection whose accepted end is wrapped the way a listener wraps
// it, reading what the server side sent, and a peer that sets and reads a receiver's private
// state (times, status, countdown, process lock) so that time limits and scheduling rules can
// be shown without waiting for the clock.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <utility>

#include "core/spinlock.h"
#include "stream/Receiver.h"

class Mount;
class Request;
class Socket;

class ReceiverTestPeer {
public:
  // Moves the accept time `seconds` into the past.
  static void Age(Receiver& r, int seconds) {
    r.connect_time -= seconds;
    r.request_time -= seconds;
  }
  static void SetStatus(Receiver& r, Receiver::ReceiverStatus s) { r.status.store(s); }
  static void SetCountdown(Receiver& r, std::int64_t ms) { r.wait_state.countdown.store(ms); }
  static std::int64_t Countdown(Receiver& r) { return r.wait_state.countdown.load(); }
  // Ends the manager's own test of the connection, so that only the countdown decides when a
  // pass is due.
  static void StopWaiting(Receiver& r) { r.wait_state.tested.store(0); }
  // Whether the manager tests the connection itself: the connection watch did not take it.
  static bool TestsItsConnection(Receiver& r) { return r.wait_state.tested.load() != 0; }
  static spinlock& ProcessLock(Receiver& r) { return r.process_lock; }
  static std::uint64_t QueuedBytes(Receiver& r) { return r.queued_bytes.load(); }
  static std::uint64_t QueuedPackets(Receiver& r) { return r.packet_queue.size(); }
  // The buffer whose packets the receiver takes, as joining it would set.
  static void Join(Receiver& r, const void* buffer) { r.joined.store(buffer); }
  static const void* Joined(Receiver& r) { return r.joined.load(); }
  static std::shared_ptr<Request> CurrentRequest(Receiver& r) { return r.request; }
  static void SetMount(Receiver& r, std::shared_ptr<Mount> m) { r.mount = std::move(m); }
  // How long a waiting long poll goes without a pass (for every receiver); answers the old one.
  static std::int64_t SetChangeRecheck(std::int64_t ms) {
    return Receiver::change_recheck_ms.exchange(ms);
  }
  // How long a long poll settles before it waits for a change (for every receiver); answers the
  // old one.
  static std::int64_t SetChangeSettle(std::int64_t ms) {
    return Receiver::change_settle_ms.exchange(ms);
  }
  static bool Kicked(Receiver& r) { return r.kicked.load(); }
};

namespace testsupport {

// A loopback TCP connection: `server` is the accepted end (non-blocking, wrapped in a Socket),
// `client` the raw other end.
class LoopbackConnection {
public:
  LoopbackConnection();
  ~LoopbackConnection();
  LoopbackConnection(const LoopbackConnection&) = delete;
  LoopbackConnection& operator=(const LoopbackConnection&) = delete;

  // Sends the whole text from the client end.
  void Send(const std::string& text);
  // Everything the server side sent until it closed, or until nothing more arrived for
  // `quiet` after the first byte (or within `first` when nothing came at all). `closed` tells
  // whether the end of the connection was seen.
  std::string Receive(bool* closed = nullptr,
                      std::chrono::milliseconds first = std::chrono::milliseconds(1000),
                      std::chrono::milliseconds quiet = std::chrono::milliseconds(150));
  // True when the server side ended the connection within the deadline (bytes before the end
  // are discarded).
  bool Ended(std::chrono::milliseconds timeout);

  int client = -1;
  std::shared_ptr<Socket> server;
};

} // namespace testsupport
