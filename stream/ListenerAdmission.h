#pragma once
// ListenerAdmission: a listener's admission to the mount it is counted on and to the fallbacks
// it plays, and what it owes their notification addresses.
//
// Asking: every admission is asked the one queued way (Mount::AskAdmission for the mount a
// listener joins or the panel moves it to, Mount::AdmitAsFallback for a fallback). Where a mount
// has a listener-add address, its call is queued for the notification threads (API::Enqueue)
// and its ticket is ASKING meanwhile; the listener's pass ends in its one wait and the answer
// wakes it (Receiver::Wake), so no pool worker ever waits for a notification address. The pass
// it wakes goes on from the ticket: Register counts the listener on its mount (Mount::
// RegisterReceiver), MayPlay lets it play the fallback. A fallback's call that got no answer is
// asked again by the next pass that needs it, SocketTimeout after the last ask at the soonest;
// only an answer that says no is kept for the connection's life.
//
// Owning: the listener owns what it owes, and only it. The session the call that counted it on
// its mount made is taken out of the ticket (Mount::AdmissionTicket::TakeSession) and released
// once as the listener leaves that mount (Leave) or moves to another; a fallback's stays in the
// fallback's ticket, which the listener keeps and gives up (Withdraw) as it leaves the fallback.
// A listener admitted without a call owes a release only when its mount has a listener-remove
// address as it leaves: Leave makes that session then. What is still held when the object ends
// (the receiver ended without leaving) is released by the sessions' destructors, and a call not
// yet made is not made. The mount counts the listener; it owns nothing of this.
//
// Ownership: a member of its Receiver. Most listeners never ask an address nor play a fallback,
// so the state is made on the first need and the object is one pointer otherwise.
//
// Threads: the thread that holds the receiver's pass, one at a time: its pass, or the panel's
// worker that moves it (Receiver::SetMount); both hold the receiver's process_lock. No lock of
// its own; it takes the mounts' locks through their calls, after process_lock.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>

#include "stream/Mount.h"

class NotificationSession;
class Receiver;

class ListenerAdmission {
public:
  using State = Mount::AdmissionTicket::State;

  ListenerAdmission();
  // Gives up what is still asked; the sessions still held are released to their mounts'
  // settings of now.
  ~ListenerAdmission();
  ListenerAdmission(const ListenerAdmission&) = delete;
  ListenerAdmission& operator=(const ListenerAdmission&) = delete;

  // --- The mount the listener is counted on -------------------------------------------------

  // Asks `mount` to admit `listener` (Mount::AskAdmission): a refusal decided at once (banned,
  // over the bit-rate limit) is answered; otherwise ACCEPTED, and Asking() while its call
  // waits for the answer. `move`: the panel moves the listener, whose time limit stays.
  Mount::RegisterState Ask(Mount& mount, const std::shared_ptr<Receiver>& listener, bool move);
  // An ask's call has not answered yet.
  bool Asking() const;
  // An ask waits for Register, answered or not.
  bool Asked() const;
  // Once no longer Asking: the rest of the admission (Mount::RegisterReceiver), with the ask's
  // ticket. Counted, the listener keeps the session its call made; refused, it ends the session
  // at once, so the address counts it out again. A join's answer sets the time limit.
  Mount::RegisterState Register(Mount& mount, const std::shared_ptr<Receiver>& listener);
  // Leaves the mount the listener is counted on: counted out there (Mount::UnregisterReceiver)
  // and its session released with its seconds since the connection, to the listener-remove
  // address and with the credentials the mount has now. An ask still waiting for Register is
  // given up instead: the listener is counted nowhere yet.
  void Leave(Mount& mount, const std::shared_ptr<Receiver>& listener);
  // Seconds of listening the listener-add reply of its join allows (0: none).
  std::uint64_t TimeLimit() const;

  // A join (a stream request answered once its admission is decided) that waits: for its ask's
  // answer, or for its fallback's once counted (Hold).
  bool Joining() const;
  // The join waits for its fallback's answer; `answer` is what Register answered, kept for the
  // pass that goes on.
  void Hold(Mount::RegisterState answer);
  // The join goes on: the answer kept by Hold (ACCEPTED without one), which is let go.
  Mount::RegisterState Resume();

  // --- Fallbacks -----------------------------------------------------------------------------

  // Whether the listener, counted on `counted_on`, may play `fallback`: its own mount always;
  // another when that mount admits it (Mount::AdmitAsFallback), ASKING while its call waits. A
  // refusal is kept for the connection's life, so a listener waiting on a silent mount asks
  // once, not on every pass; a call that failed is asked again, SocketTimeout after it was asked
  // at the soonest; an admission stays until the listener leaves that fallback.
  State MayPlay(const std::shared_ptr<Mount>& fallback, const Mount* counted_on,
                const std::shared_ptr<Receiver>& listener);
  // Gives up every admission to a fallback (asked or granted) but that of `keep`: the listener
  // left that fallback or needs it no longer. Refusals and failed calls stay.
  void ReleaseFallbacks(const Mount* keep);
  // Whether the time limit that the reply of `playing`, a fallback, gave has run out by `now`.
  bool FallbackTimeOut(const Mount* playing, time_t now) const;

private:
  struct Verdict {
    std::weak_ptr<Mount> fallback;
    std::shared_ptr<Mount::AdmissionTicket> ticket;
    std::chrono::steady_clock::time_point asked;
  };
  struct Held;
  Held& held();

  std::unique_ptr<Held> held_;
};
