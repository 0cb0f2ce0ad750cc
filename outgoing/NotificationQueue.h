#pragma once
// NotificationQueue: which notification call goes when, which waits, which is answered at once
// and which is dropped. It knows nothing of sockets: a call is a Call, made by the Maker it is
// handed to, which tells the queue its end (Ended); the queue decides from that, the states of
// its addresses and its clock, both injected.
//
// Calls are held by address (a lane: host and port), each of one kind: an ASK, whose answer
// decides a listener's admission (a mount with Auth); a TELL, a listener-add whose answer
// decides nothing (a mount without Auth, the panel's move); a RELEASE, a listener-remove. An
// address is UNHEARD until a call ends, ANSWERING while its last call was answered, QUIET while
// it got none (refused, no answer in time, an answer that is no answer):
//   - an address with no call in flight always gets its first call out, whatever the others
//     hold: no set of addresses, answering slowly or not at all, keeps another from its first
//     call (addresses are the mounts' settings, so there are as many first calls as addresses).
//     A next call goes while fewer than `in_flight` calls are in flight in all: an UNHEARD or
//     ANSWERING address has at most `per_address` (one not heard yet is trusted as one that
//     answers until a call fails), a QUIET one none beside its one (its probe). A call in flight
//     costs a descriptor and a few KiB, no thread, so an address that answers never waits for
//     one that does not;
//   - at a QUIET address an ASK goes at once as its probe when none is out, else it is given
//     up at once (GivenUp: answered as unanswered), and so is every ASK waiting when an address
//     stops answering; TELLs and RELEASEs wait, at most `held_per_address` (past it one is
//     dropped), and go once it answers again; when no ASK came for `probe_pause` the oldest of
//     them goes as the probe;
//   - a RELEASE that got no answer may be handed back (Ended): it is held again with the
//     address's others, at its place in the order they were queued, under the same bounds, and
//     goes again once the address answers (a remove names its listener: one sent twice is
//     harmless, one lost leaves a listener counted for good);
//   - the addresses with a call that may go take turns, and at one address the kinds;
//   - at most `waiting` calls wait in all: past it, at the address with the most waiting (the
//     new call counted there), an admission nobody wants any more goes unmade, else its newest
//     admission (ASK or TELL) is dropped, else its oldest RELEASE.
// What an address does is told (`tell`, one line each) in the order it happens: when it stops
// answering and why, and when it answers again with the calls that failed and were dropped
// meanwhile; a stop within `line_pause` of the address's last stop line, the return that follows
// it, and a drop within `line_pause` of its last drop line, are counted instead and told by one
// line with the counts once the pause has passed (Tick). A stop (Stop) lets every waiting call go,
// each address with its whole share; draining (Drain) lets them go whatever the pauses and holds
// say. Drain forgets the stop with the addresses.
//
// Threads: any. One mutex guards everything and is taken alone; `tell` is called under it (it
// only queues a line), everything else (the maker, a call's GivenUp and Dropped, a call's
// destruction) after it is let go. Push, Ended and Tick may be called from inside Make.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class NotificationQueue {
public:
  using Clock = std::chrono::steady_clock;
  enum class Kind : std::uint8_t { ASK, TELL, RELEASE };

  // One call, owned by the queue while it waits and by the maker while it is made.
  class Call {
  public:
    virtual ~Call() = default;
    // False once nobody waits for it (its listener left): an ASK or TELL that nobody wants is
    // let go unmade, without GivenUp or Dropped. Any thread.
    virtual bool Wanted() const { return true; }
    // Never made: its address stopped answering (an ASK), answered as unanswered.
    virtual void GivenUp() = 0;
    // Never made: the queue, or its address's hold, was full.
    virtual void Dropped() = 0;
    // The line that tells of its drop.
    virtual std::string DropLine() const = 0;

  private:
    friend class NotificationQueue;
    // Its place in the order queued, over every kind, kept when it is held again.
    std::uint64_t number_ = 0;
  };

  // Makes the calls the queue lets go.
  class Maker {
  public:
    virtual ~Maker() = default;
    // Makes `call` to `lane`; its end goes to Ended(lane, ...), from inside Make only when the
    // call cannot be made at all (and never deeper than once: calls started by that Ended are
    // ended by the same loop).
    virtual void Make(std::unique_ptr<Call> call, const std::string& lane, Kind kind) = 0;
    // A Tick is due at `when`.
    virtual void TickAt(Clock::time_point when) = 0;
  };

  struct Bounds {
    std::size_t per_address = 4;
    std::size_t in_flight = 1024;
    std::size_t waiting = 16384;
    std::size_t held_per_address = 1024;
    Clock::duration probe_pause = std::chrono::seconds(5);
    Clock::duration line_pause = std::chrono::minutes(1);
  };

  // Since when and why an address has stopped answering, and the calls that failed (made
  // without an answer, or given up) and were dropped since.
  struct Outage {
    std::string where;
    Clock::time_point since;
    std::string why;
    std::size_t failed = 0;
    std::size_t dropped = 0;
  };

  NotificationQueue(Bounds bounds, Maker& maker, std::function<Clock::time_point()> now,
                    std::function<void(const std::string&)> tell);
  NotificationQueue(const NotificationQueue&) = delete;
  NotificationQueue& operator=(const NotificationQueue&) = delete;

  void Push(Kind kind, const std::string& lane, std::unique_ptr<Call> call);
  // A call made to `lane` ended: answered when `why` is empty. One the stop cut short tells
  // nothing of its address (`judged` false). `unanswered`, a RELEASE that got no answer handed
  // back unanswered, is held again.
  void Ended(const std::string& lane, const std::string& why, bool judged = true,
             std::unique_ptr<Call> unanswered = nullptr);
  // Writes the lines whose pause has passed, and lets go the probes whose pause has.
  void Tick();
  std::optional<Outage> OutageOf(const std::string& lane);

  // Every call goes, each address with its whole share.
  void Stop();
  // Every call goes whatever the pauses and holds say; then waits until none waits or is in
  // flight, and forgets the addresses and the stop.
  void Drain();
  std::size_t InFlight();
  std::size_t Waiting();

private:
  enum class Health : std::uint8_t { UNHEARD, ANSWERING, QUIET };
  struct Queued {
    std::unique_ptr<Call> call;
    std::uint64_t number; // in the order queued, over every kind
  };
  struct Lane {
    std::deque<Queued> calls[3]; // by Kind
    std::size_t in_flight = 0;
    Health health = Health::UNHEARD;
    // The kind whose turn is next.
    std::uint8_t turn = 0;
    bool listed = false; // in turns_
    // No probe of tells and releases before this, while QUIET.
    Clock::time_point next_probe{};
    // Since it stopped answering: when, why, the calls failed and dropped.
    Clock::time_point since{};
    std::string why;
    std::size_t failed = 0;
    std::size_t dropped = 0;
    // The last line of a change, and those counted since; the last drop line, and the drops
    // counted since.
    std::optional<Clock::time_point> told_change;
    // The last line told it stopped answering: its return is told at once.
    bool stop_told = false;
    std::size_t stops_untold = 0;
    std::size_t returns_untold = 0;
    std::size_t failed_untold = 0;
    std::optional<Clock::time_point> told_drop;
    std::size_t drops_untold = 0;
    std::size_t waiting() const { return calls[0].size() + calls[1].size() + calls[2].size(); }
    std::size_t held() const { return calls[1].size() + calls[2].size(); }
  };
  // What is done once the mutex is let go.
  struct After {
    std::vector<std::unique_ptr<Call>> given_up;
    std::vector<std::unique_ptr<Call>> dropped;
    std::vector<std::unique_ptr<Call>> unwanted;
    struct Start {
      std::unique_ptr<Call> call;
      std::string lane;
      Kind kind;
    };
    std::vector<Start> started;
    std::optional<Clock::time_point> tick;
  };
  void carry_out(After& after);

  bool relaxed() const { return stopping_ || draining_; }
  // Whether `lane` may start a call now, and which kind.
  std::optional<Kind> next_kind(Lane& lane, Clock::time_point now, After& after);
  void pump(Clock::time_point now, After& after);
  void list(const std::string& key, Lane& lane);
  // Queues `call`, first making room when its address's hold or the queue is full; it goes in
  // at its place in the order queued.
  void enter(const std::string& key, Lane& lane, Kind kind, std::unique_ptr<Call> call,
             Clock::time_point now, After& after);
  // A full queue or hold makes room at `lane` for a new call of `kind` there (`own`); answers
  // the call given up (the new one itself when it is the newest admission).
  void make_room(Lane& victim, bool own, Kind kind, std::unique_ptr<Call>& incoming,
                 Clock::time_point now, After& after);
  void dropped(Lane& lane, std::unique_ptr<Call> call, Clock::time_point now, After& after);
  void give_up_asks(Lane& lane, After& after);
  void changed(const std::string& key, Lane& lane, bool stopped, Clock::time_point now,
               After& after);
  void take_unwanted(Lane& lane, Kind kind, After& after);
  // A Tick is due by `when`.
  static void due(After& after, Clock::time_point when);
  std::string summary(const std::string& key, const Lane& lane) const;

  const Bounds bounds_;
  Maker& maker_;
  std::function<Clock::time_point()> now_;
  std::function<void(const std::string&)> tell_;

  std::mutex mutex_;
  std::condition_variable idle_;
  // As many as the mounts' addresses; kept while the queue runs.
  std::map<std::string, Lane> lanes_;
  // Lanes with calls waiting, in turn.
  std::deque<std::string> turns_;
  std::size_t waiting_ = 0;
  std::size_t in_flight_ = 0;
  std::uint64_t numbered_ = 0;
  // Calls taken out under the mutex whose carrying out has not ended: what they do may queue
  // calls, so Drain waits for them.
  std::size_t carrying_ = 0;
  bool stopping_ = false;
  bool draining_ = false;
};
