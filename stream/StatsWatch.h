#pragma once
// StatsWatch: the panel's long polls waiting for the public statistics to change. Whatever
// changes what their change test compares (a mount's running and connected flags, names, song,
// content type, codec, genre or listener count, its settings, a mount entering or leaving the
// registry) calls Changed; each waiting receiver is then woken once, and waits again after its
// pass if its answer is still open. A change counts even when the test will find the text the
// same (a needless pass, never a missed one).
//
// Static members only, any thread. `wait_lock` guards the waiting list and is taken alone; the
// wake-ups are made after it is released (they ask the pool for a poll). Changed may be called
// with a mount's locks held.

#include <atomic>
#include <cstdint>
#include <memory>

class Receiver;

class StatsWatch {
public:
  // The number of changes so far; read before a change test, handed to Wait after it.
  static std::uint64_t Generation();
  // Counts a change and wakes every waiting receiver (Receiver::WakePending), once.
  static void Changed();
  // Wakes the receiver at the next change; at once when one came since `seen` was read.
  static void Wait(const std::shared_ptr<Receiver>& receiver, std::uint64_t seen);
  // Takes the receiver off the waiting list, if it is there.
  static void Forget(const Receiver* receiver);
  // The number of waiting receivers.
  static std::size_t Waiting();
};
