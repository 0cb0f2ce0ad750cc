#pragma once
// ListenerAdmission: where a listener is counted, its admission to that mount and to the
// fallbacks it plays, and what it owes their notification addresses.
//
// The place: one state says which mount counts the listener, and every count, list and release
// follows it. NONE: counted nowhere (not yet asked, refused, or gone). ASKING: its join asked a
// mount, which counts it once its listener-add call answered (Register). COUNTED: counted on the
// mount its join was admitted to. MOVED: counted on the mount the administrator moved it to,
// from the move on and past that mount's limits; the mount's listener-add address is told of it
// by a call whose answer decides nothing. A listener may play a mount other than the one that
// counts it, its fallback (MayPlay), and stays counted where it is: CountedOn answers the mount
// that counts it, the receiver's mount the one it plays. A move counts the listener on its
// target first and then counts it out of the mount it leaves, whose listener-remove call tells
// the seconds it spent there, so a listener that plays is never counted nowhere.
//
// Asking: every admission is asked the one queued way (Mount::AskAdmission for the mount a
// listener joins, Mount::AdmitAsFallback for a fallback; Mount::MoveIn queues a move's call).
// Where a mount with Auth has a listener-add address, its call is queued (API::Enqueue) and its
// ticket is ASKING meanwhile; the listener's pass ends in its one wait and the answer wakes it
// (Receiver::Wake), so no pool worker ever waits for a notification address. On a mount without
// Auth the answer decides nothing: Register counts the listener first and queues the call beside
// it, whose ticket the listener keeps like a move's.
// The pass it wakes goes on from the ticket: Register counts the listener on its mount
// (Mount::RegisterReceiver), MayPlay lets it play the fallback. A fallback's call that got no
// answer is asked again by the next pass that needs it, SocketTimeout after the last ask at the
// soonest; only an answer that says no is kept for the connection's life.
//
// Owning: the listener owns what it owes, and only it. The session the call that counted it on
// its mount made is taken out of the ticket (Mount::AdmissionTicket::TakeSession) and released
// once as the listener leaves that mount (Leave) or is moved away; a move's call keeps its
// session in its ticket until then, and one still under way then releases it itself; a
// fallback's stays in the fallback's ticket, which the listener keeps and gives up (Withdraw) as
// it leaves the fallback. A listener counted without a call, or admitted by one that made no
// session, owes a release only when its mount has a listener-remove address as it leaves: Leave
// makes that session then; one whose listener-add call was never made (dropped, or given up
// first) owes nothing, nor one whose call a mount with Auth answered no, or not at all. A
// ticket given up while its call is under way is told the seconds listened (Withdraw), which the
// call's release tells, not those until its end.
// What is still held when the object ends (the receiver ended without leaving) is released by
// the sessions' destructors, and a call not yet made is not made. The mount counts the
// listener; it owns nothing of this.
//
// Ownership: a member of its Receiver. Most listeners never ask an address nor play a fallback
// nor are moved, so what only those need is made on the first need; the place itself is a mount
// pointer and a byte.
//
// Threads: the thread that holds the receiver's pass, one at a time: its pass, or the panel's
// worker that moves it (Receiver::SetMount); both hold the receiver's process_lock. No lock of
// its own; it takes the mounts' locks through their calls, after process_lock, and the
// listener's info_lock alone to change the place, which the listener's other threads read under
// it (Receiver::GetMount).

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
  enum class Place : std::uint8_t { NONE, ASKING, COUNTED, MOVED };

  ListenerAdmission();
  // Gives up what is still asked; the sessions still held are released to their mounts'
  // settings of now.
  ~ListenerAdmission();
  ListenerAdmission(const ListenerAdmission&) = delete;
  ListenerAdmission& operator=(const ListenerAdmission&) = delete;

  // --- The mount the listener is counted on -------------------------------------------------

  Place Where() const { return place_; }
  // The mount that counts the listener (COUNTED or MOVED); null otherwise. Owner's thread; other
  // threads read it under the listener's info_lock.
  const std::shared_ptr<Mount>& CountedOn() const;

  // A join, counted nowhere yet, asks `mount` to admit `listener` (Mount::AskAdmission): a
  // refusal decided at once (banned, over the bit-rate limit) is answered and the place stays
  // NONE; otherwise ACCEPTED, ASKING, and Asking() while its call waits for the answer.
  Mount::RegisterState Ask(const std::shared_ptr<Mount>& mount,
                           const std::shared_ptr<Receiver>& listener);
  // The join's call has not answered yet.
  bool Asking() const;
  // Once no longer Asking: the rest of the admission (Mount::RegisterReceiver), with the ask's
  // ticket. COUNTED, the listener keeps the session its call made; refused, NONE, and the
  // session ends at once, so the address counts it out again. The answer sets the time limit.
  Mount::RegisterState Register(const std::shared_ptr<Receiver>& listener);
  // The administrator moves a counted listener to `target` (Mount::MoveIn): counted there
  // first, whatever its limits, ban list or Auth say, then counted out of the mount it leaves,
  // whose session is released with the seconds it was counted there; MOVED. Its time limit
  // stays. False, with nothing changed, when the target is shutting down or the listener is not
  // counted.
  bool Move(const std::shared_ptr<Mount>& target, const std::shared_ptr<Receiver>& listener);
  // Counted out of its mount (Mount::UnregisterReceiver) and its session released with the
  // seconds it was counted there, to the listener-remove address and with the credentials the
  // mount has now; an ask still waiting is given up instead. NONE.
  void Leave(const std::shared_ptr<Receiver>& listener);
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

  // Whether the listener may play `fallback`: the mount that counts it always; another when that
  // mount admits it (Mount::AdmitAsFallback), ASKING while its call waits. A refusal is kept for
  // the connection's life, so a listener waiting on a silent mount asks once, not on every pass;
  // a call that failed is asked again, SocketTimeout after it was asked at the soonest; an
  // admission stays until the listener leaves that fallback.
  State MayPlay(const std::shared_ptr<Mount>& fallback, const std::shared_ptr<Receiver>& listener);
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
  // The new place, under the listener's info_lock; the mount let go is released after it.
  void settle(Place place, std::shared_ptr<Mount> mount, Receiver& listener);
  // Releases what the listener owes `left`, where it was counted `seconds`; `call` is the
  // listener-add call of a move there, if any.
  static void release(Mount& left, const std::shared_ptr<Receiver>& listener,
                      std::unique_ptr<NotificationSession> owed,
                      std::shared_ptr<Mount::AdmissionTicket> call, double seconds);

  std::unique_ptr<Held> held_;
  // The mount asked (ASKING) or counting the listener (COUNTED, MOVED).
  std::shared_ptr<Mount> mount_;
  Place place_ = Place::NONE;
};
