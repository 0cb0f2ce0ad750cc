// The one wait of a receiver between its passes, and the one way to wake it.
//
// A pass ends by saying what the receiver waits for and for how long at most (wait_for). Every
// source of a wake-up calls Wake, which marks the receiver woken and asks the pool for a poll;
// the next pass takes every wake-up at its start (take_wake_ups), so one that comes during a
// pass asks for the pass after it. A wake-up is never lost because each source is published
// before its condition is read (register, check, sleep):
//   READABLE     the connection watch's read wake-up, kept for the phase that waits for the
//                peer; epoll looks at the descriptor as it is added or modified;
//   WRITABLE     a write wake-up, armed for the wait; arming looks at the descriptor likewise;
//   CHANGE       StatsWatch::Wait publishes the waiter, then compares the count of changes that
//                the pass read before its change test; Changed counts, then looks for waiters;
//   QUEUE_LIMIT  wait_for stores the wait, then reads the queue's size; OnNewLink adds to the
//                size, then reads the wait (both sequentially consistent); a queue that reaches
//                the ceiling wakes any wait;
//   time         the countdown, lowered by the pool's manager at each poll.
// Kick and the moves a listener has to make (SetActiveSource, an admission's answer) wake any
// wait. What the connection watch does not take (it does not run, or refused the descriptor,
// which it logs) the manager tests itself every kReadyCheckMs.

#include <poll.h>

#include <functional>
#include <memory>

#include "packet/Buffer.h"
#include "packet/PacketLink.h"
#include "server/ConnectionWatch.h"
#include "server/Socket.h"
#include "stream/Mount.h"
#include "stream/Receiver.h"
#include "stream/StatsWatch.h"

namespace {

// A closing receiver this far overdue asks at normal priority.
constexpr std::int64_t kOverdueMs = -500;
// How often the manager tests a connection that the connection watch does not watch.
constexpr std::int64_t kReadyCheckMs = 5;

// Whether the connection is ready for `events`, or failed; without waiting.
bool Ready(int fd, std::uint8_t events) {
  pollfd pfd{};
  pfd.fd = fd;
  pfd.events = events;
  return poll(&pfd, 1, 0) > 0;
}

} // namespace

void Receiver::Wake() {
  // Once until the next pass begins: a burst of wake-ups asks the pool once.
  if (wait_state.woken.exchange(true)) {
    return;
  }
  if (std::shared_ptr<Receiver> self = weak_from_this().lock()) {
    ThreadPool::Wake(self);
  }
}

void Receiver::Kick() {
  // Set before the wake-up, so the pass it asks for sees it.
  kicked.store(true);
  Wake();
}

void Receiver::OnNewLink(const std::shared_ptr<PacketLink>& link) {
  // A pass of a buffer this receiver has just left may still be handing packets on: played
  // after the next buffer's, they would break its stream.
  if (link->packet->origin != joined.load()) {
    return;
  }
  // Raised before the push so the count never lags behind the queue, and before the wait is
  // read.
  const std::uint64_t queued = queued_bytes.fetch_add(link->packet->size) + link->packet->size;
  if (queued_past(queued, kQueueCeiling)) {
    // Its next pass closes it. Until then it holds no packet, so what is kept beside a listener
    // that does not read stays bounded however late that pass comes.
    packet_queue.shut();
    Wake();
    return;
  }
  packet_queue.push(link);
  if ((wait_state.what.load() & QUEUE_LIMIT) != 0 && past_queue_limit(queued)) {
    Wake();
  }
}

void Receiver::OnNewPacket(std::shared_ptr<Buffer>& packet) {
  OnNewLink(std::make_shared<PacketLink>(packet));
}

bool Receiver::past_queue_limit(std::uint64_t queued) const {
  return queued_past(queued, kMaxQueuedBytes);
}

bool Receiver::queued_past(std::uint64_t queued, std::uint64_t limit) const {
  const std::uint64_t burst = burst_bytes.load(std::memory_order_relaxed);
  return queued > burst && queued - burst > limit;
}

std::int64_t Receiver::take_wake_ups() {
  // Whatever woke the receiver is looked at by this pass; a wake-up from here on asks for the
  // next.
  wait_state.woken.store(false);
  end_wait();
  return wait_state.countdown.exchange(0, std::memory_order_relaxed);
}

void Receiver::end_wait() {
  const std::uint8_t waited = wait_state.what.exchange(TIME);
  if ((waited & WRITABLE) != 0 &&
      (wait_state.tested.load(std::memory_order_relaxed) & POLLOUT) == 0) {
    ConnectionWatch::ForgetWritable(this);
  }
  wait_state.tested.store(0, std::memory_order_relaxed);
  wait_state.fd.store(-1, std::memory_order_relaxed);
}

void Receiver::wait_for(std::uint8_t what, std::int64_t ms, std::uint64_t seen,
                        const Mount* watched) {
  std::uint8_t tested = 0;
  if ((what & READABLE) != 0 && !watch_reads()) {
    tested |= POLLIN;
  }
  if ((what & WRITABLE) != 0 && !watch_room()) {
    tested |= POLLOUT;
  }
  wait_state.countdown.store(ms, std::memory_order_relaxed);
  wait_state.tested.store(tested, std::memory_order_relaxed);
  wait_state.fd.store(tested != 0 ? socket->Descriptor() : -1, std::memory_order_relaxed);
  wait_state.what.store(what);
  if ((what & CHANGE) != 0) {
    StatsWatch::Wait(shared_from_this(), seen, watched);
  }
  if ((what & QUEUE_LIMIT) != 0 && past_queue_limit(queued_bytes.load())) {
    Wake();
  }
}

bool Receiver::watch_reads() {
  if (watch_use == WatchUse::WAKES) {
    return true;
  }
  if (watch_use != WatchUse::NONE || socket->Descriptor() < 0) {
    return false;
  }
  if (ConnectionWatch::WakeWhenReadable(socket->Descriptor(), this, waker())) {
    watch_use = WatchUse::WAKES;
  }
  return watch_use == WatchUse::WAKES;
}

void Receiver::forget_reads() {
  if (watch_use != WatchUse::WAKES) {
    return;
  }
  watch_use = WatchUse::NONE;
  // A read or send that met the connection's end closed it already, and only this receiver's
  // passes read, send or close until a hand-over, which forgets first: a closed descriptor left
  // the watch with its number.
  ConnectionWatch::Forget(this, socket->Descriptor() >= 0);
}

bool Receiver::watch_room() {
  if (socket->Descriptor() < 0) {
    return false;
  }
  return ConnectionWatch::WakeWhenWritable(socket->Descriptor(), this, waker());
}

std::function<void()> Receiver::waker() {
  return [weak = weak_from_this()] {
    if (std::shared_ptr<Receiver> self = weak.lock()) {
      self->Wake();
    }
  };
}

ThreadPool::Priority Receiver::Poll(long long elapsed_ms) {
  // Nearly every poll of a listener falls inside its pause after a pass: a few plain loads and
  // one plain store, without a locked instruction and without the lock a worker may be using.
  if (wait_state.scheduled.load(std::memory_order_acquire) == 1) {
    return ThreadPool::Priority::NONE;
  }
  // Only this thread writes the countdown between passes, and a pass only while `scheduled`
  // is held, which this thread alone takes.
  const std::int64_t countdown =
      wait_state.countdown.load(std::memory_order_relaxed) - static_cast<std::int64_t>(elapsed_ms);
  wait_state.countdown.store(countdown, std::memory_order_relaxed);
  // A wake-up marks the receiver before it asks for this poll.
  const std::uint8_t tested = wait_state.tested.load(std::memory_order_relaxed);
  if (countdown > 0 && !wait_state.woken.load(std::memory_order_relaxed) &&
      (tested == 0 || !Ready(wait_state.fd.load(std::memory_order_relaxed), tested))) {
    return ThreadPool::Priority::NONE;
  }
  if (wait_state.scheduled.exchange(1) == 1) {
    return ThreadPool::Priority::NONE;
  }
  if (!process_lock.try_lock()) {
    wait_state.scheduled.store(0, std::memory_order_release);
    return ThreadPool::Priority::NONE;
  }
  ThreadPool::Priority answer = ThreadPool::Priority::LOW;
  const ReceiverStatus current = status.load();
  // A TLS client woken while the server's flight waits for its answer has answered (or left):
  // its short pass goes before the hellos of a crowd, whose key exchanges queue at LOW.
  if (current == ReceiverStatus::READING_REQUEST && socket->AwaitsAnswer()) {
    answer = ThreadPool::Priority::NORMAL;
  }
  if (mount && current != ReceiverStatus::READING_REQUEST && current != ReceiverStatus::SERVING &&
      !kicked.load()) {
    if (countdown < kOverdueMs || !mount->IsConnected() || !packet_buffer ||
        !packet_queue.empty()) {
      answer = ThreadPool::Priority::NORMAL;
    }
  }
  process_lock.unlock();
  return answer;
}

long long Receiver::PollDelayMs() {
  // A queued or running pass asks for the next poll when it ends (ask_next_poll).
  if (wait_state.scheduled.load() == 1) {
    return ThreadPool::kWaitForWake;
  }
  return next_poll_delay();
}

long long Receiver::next_poll_delay() {
  if (wait_state.woken.load()) {
    return 0;
  }
  const std::int64_t countdown = wait_state.countdown.load();
  if (countdown <= 0) {
    return 0;
  }
  if (wait_state.tested.load(std::memory_order_relaxed) != 0 && countdown > kReadyCheckMs) {
    return kReadyCheckMs;
  }
  return countdown;
}

void Receiver::ask_next_poll() {
  // Always after `scheduled` is cleared: a poll that still found it set waits for this.
  if (std::shared_ptr<Receiver> self = weak_from_this().lock()) {
    ThreadPool::PollWithin(self, next_poll_delay());
  }
}
