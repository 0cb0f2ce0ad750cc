#pragma once
// StatsWatch: the panel's long polls waiting for the public statistics to change. Whatever
// changes what their change test compares (a mount's running and connected flags, names, song,
// content type, codec, genre or listener count, its settings, a mount leaving the registry)
// calls Changed with that mount; the receivers that watch it, and those that watch every mount,
// are then woken once each, and wait again after their pass if their answer is still open. A
// change counts even when the test will find the text the same (a needless pass, never a missed
// one); a poll that watches one mount is not woken by the changes of the others.
//
// Static members only, any thread. `wait_lock` guards the waiting lists and is taken alone; the
// wake-ups are made after it is released (they ask the pool for a poll). Changed may be called
// with a mount's locks held. A mount is only a key here: nothing is called on it.

#include <atomic>
#include <cstdint>
#include <memory>

class Mount;
class Receiver;

class StatsWatch {
public:
  // The number of changes so far, of any mount; read before a change test, handed to Wait
  // after it.
  static std::uint64_t Generation();
  // Counts a change of `mount` and wakes (Receiver::Wake), once, every receiver waiting
  // for it or for every mount; null wakes every waiting receiver.
  static void Changed(const Mount* mount);
  // Wakes the receiver at the next change of `watched` (null: of any mount); at once when any
  // change came since `seen` was read. The waiter is published before the count is compared,
  // and Changed counts before it looks for waiters, so a change landing meanwhile is never lost.
  static void Wait(const std::shared_ptr<Receiver>& receiver, std::uint64_t seen,
                   const Mount* watched);
  // Takes the receiver off its waiting list, if it is on one.
  static void Forget(const Receiver* receiver);
  // The number of waiting receivers.
  static std::size_t Waiting();
};
