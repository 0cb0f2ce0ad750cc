/*
 * Spreads calls over the addresses they go to, each address with a lane of three kinds of waiting
 * call, within bounds on what waits and what is in flight. Push and Ended change a lane under
 * mutex_, pump then moves the calls that may go into an After, and carry_out acts on that After
 * once the mutex is let go. A judged failure turns an address quiet, which holds it to one probe
 * at a time until an answer comes, unless the queue is stopping or relaxed. Tick tells the lines
 * held back and pumps again when a pause is over. Each started call must come back through Ended,
 * which frees its place and which Drain waits for.
 */
#include "outgoing/NotificationQueue.h"

#include <algorithm>
#include <utility>

namespace {

constexpr const char* kAddress = "Notification address ";

std::string Meanwhile(std::size_t failed, std::size_t dropped) {
  return "(meanwhile " + std::to_string(failed) + " calls failed, " + std::to_string(dropped) +
         " dropped)";
}

} // namespace

// `now` and `tell` are both called with mutex_ held, so neither may call back into the queue.
NotificationQueue::NotificationQueue(Bounds bounds, Maker& maker,
                                     std::function<Clock::time_point()> now,
                                     std::function<void(const std::string&)> tell)
    : bounds_(bounds), maker_(maker), now_(std::move(now)), tell_(std::move(tell)) {}

void NotificationQueue::Push(Kind kind, const std::string& key, std::unique_ptr<Call> call) {
  if (!call) {
    return;
  }
  After after;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    const Clock::time_point now = now_();
    Lane& lane = lanes_[key];
    // The number is the call's age, which it keeps when it is held again; enter sorts by it and
    // make_room picks what to drop by it.
    call->number_ = numbered_++;
    if (lane.health == Health::QUIET && !relaxed() && kind == Kind::ASK && lane.in_flight > 0) {
      // A probe is out: the listener hears at once what the probe would say.
      ++lane.failed;
      after.given_up.push_back(std::move(call));
    } else {
      enter(key, lane, kind, std::move(call), now, after);
    }
    pump(now, after);
    // Counted before the mutex is let go: otherwise Drain could see nothing waiting or in flight
    // and return while this thread still has calls to tell or a tick to ask for.
    ++carrying_;
  }
  carry_out(after);
}

// Puts a call in its lane, making room first when a bound is reached. make_room either takes at
// least one call out or consumes the new one, so `call` may be null afterwards and waiting_ does
// not grow past its bound.
void NotificationQueue::enter(const std::string& key, Lane& lane, Kind kind,
                              std::unique_ptr<Call> call, Clock::time_point now, After& after) {
  const bool quiet = lane.health == Health::QUIET && !relaxed();
  if (quiet && kind != Kind::ASK && lane.held() >= bounds_.held_per_address) {
    make_room(lane, true, kind, call, now, after);
  } else if (waiting_ >= bounds_.waiting) {
    // The address with the most calls waiting, the new call counted at its own, which wins a
    // tie.
    const std::string* victim = &key;
    // With 4 calls waiting here the new one makes 5: another address with 5 does not replace it as
    // the victim, one with 6 does.
    std::size_t most = lane.waiting() + 1;
    for (auto& entry : lanes_) {
      if (entry.second.waiting() > most) {
        victim = &entry.first;
        most = entry.second.waiting();
      }
    }
    make_room(lanes_[*victim], victim == &key, kind, call, now, after);
  }
  if (!call) {
    return;
  }
  std::deque<Queued>& calls = lane.calls[static_cast<int>(kind)];
  const std::uint64_t number = call->number_;
  // A call held again goes back to its place; a new one is the last.
  const auto place =
      std::upper_bound(calls.begin(), calls.end(), number,
                       [](std::uint64_t n, const Queued& queued) { return n < queued.number; });
  calls.insert(place, Queued{std::move(call), number});
  ++waiting_;
  list(key, lane);
}

// Takes back a call that pump started. Judged with an empty `why` means the address answered,
// judged with a reason that it failed; a call not judged leaves the health as it was.
// `unanswered`, when given, is held again as a RELEASE.
void NotificationQueue::Ended(const std::string& key, const std::string& why, bool judged,
                              std::unique_ptr<Call> unanswered) {
  After after;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    const Clock::time_point now = now_();
    Lane& lane = lanes_[key];
    // Given back before pump runs below, so that the freed place can go to a waiting call at once.
    --lane.in_flight;
    --in_flight_;
    if (judged && why.empty()) {
      const Health was = lane.health;
      lane.health = Health::ANSWERING;
      if (was == Health::QUIET) {
        changed(key, lane, false, now, after);
      }
    } else if (judged) {
      ++lane.failed;
      ++lane.failed_untold;
      lane.next_probe = now + bounds_.probe_pause;
      if (lane.health != Health::QUIET) {
        lane.health = Health::QUIET;
        lane.since = now;
        lane.why = why;
        // The counts belong to one outage: they start over with this failure as the first,
        // whatever was counted above. They and `why` are set before changed and give_up_asks,
        // which read or add to them.
        lane.failed = 1;
        lane.dropped = 0;
        changed(key, lane, true, now, after);
        give_up_asks(lane, after);
      }
    }
    if (unanswered) {
      enter(key, lane, Kind::RELEASE, std::move(unanswered), now, after);
    }
    pump(now, after);
    ++carrying_;
  }
  carry_out(after);
}

void NotificationQueue::Tick() {
  After after;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    const Clock::time_point now = now_();
    for (auto& [key, lane] : lanes_) {
      // A change left untold waits until line_pause has passed since the lane's last such line;
      // one summary then stands for all of them. If the pause is not over, another tick is asked
      // for its end.
      if ((lane.stops_untold > 0 || lane.returns_untold > 0) && lane.told_change) {
        if (now - *lane.told_change >= bounds_.line_pause) {
          tell_(summary(key, lane));
          lane.told_change = now;
          // Told as not answering: its return is told at once.
          lane.stop_told = lane.health == Health::QUIET;
          lane.stops_untold = 0;
          lane.returns_untold = 0;
          lane.failed_untold = 0;
        } else {
          due(after, *lane.told_change + bounds_.line_pause);
        }
      }
      if (lane.drops_untold > 0 && lane.told_drop) {
        if (now - *lane.told_drop >= bounds_.line_pause) {
          tell_(kAddress + key + ": " + std::to_string(lane.drops_untold) +
                " more calls dropped, the notification queue is full");
          lane.told_drop = now;
          lane.drops_untold = 0;
        } else {
          due(after, *lane.told_drop + bounds_.line_pause);
        }
      }
    }
    pump(now, after);
    ++carrying_;
  }
  carry_out(after);
}

std::optional<NotificationQueue::Outage> NotificationQueue::OutageOf(const std::string& key) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Looked up with find, since indexing would make a lane for each address merely asked about.
  const auto found = lanes_.find(key);
  if (found == lanes_.end() || found->second.health != Health::QUIET) {
    return std::nullopt;
  }
  const Lane& lane = found->second;
  return Outage{key, lane.since, lane.why, lane.failed, lane.dropped};
}

// Does not wait: it only lifts the one-probe limit in next_kind and starts what may now go. Drain
// does the waiting.
void NotificationQueue::Stop() {
  After after;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stopping_ = true;
    pump(now_(), after);
    ++carrying_;
  }
  carry_out(after);
}

// Starts what may go and blocks until the queue is empty, then forgets each address's health and
// counts and leaves the queue ready for use again.
void NotificationQueue::Drain() {
  After after;
  std::unique_lock<std::mutex> guard(mutex_);
  draining_ = true;
  pump(now_(), after);
  ++carrying_;
  // carry_out locks mutex_ itself at its end, so holding it here would deadlock.
  guard.unlock();
  carry_out(after);
  guard.lock();
  // in_flight_ falls only in Ended, so a started call that never reaches Ended keeps this waiting
  // forever.
  idle_.wait(guard, [this] { return waiting_ == 0 && in_flight_ == 0 && carrying_ == 0; });
  lanes_.clear();
  turns_.clear();
  stopping_ = false;
  draining_ = false;
}

std::size_t NotificationQueue::InFlight() {
  std::lock_guard<std::mutex> guard(mutex_);
  return in_flight_;
}

std::size_t NotificationQueue::Waiting() {
  std::lock_guard<std::mutex> guard(mutex_);
  return waiting_;
}

// Runs without mutex_, as the calls and the maker are code outside the queue. Unwanted calls are
// just destroyed, with nothing told to them.
void NotificationQueue::carry_out(After& after) {
  for (auto& call : after.given_up) {
    call->GivenUp();
  }
  for (auto& call : after.dropped) {
    call->Dropped();
  }
  after.given_up.clear();
  after.dropped.clear();
  after.unwanted.clear();
  for (auto& start : after.started) {
    maker_.Make(std::move(start.call), start.lane, start.kind);
  }
  if (after.tick) {
    maker_.TickAt(*after.tick);
  }
  std::lock_guard<std::mutex> guard(mutex_);
  // The last one out wakes Drain; its wait tests the same three counts.
  if (--carrying_ == 0 && waiting_ == 0 && in_flight_ == 0) {
    idle_.notify_all();
  }
}

// Keeps the earliest time asked, so one After asks for at most one tick.
void NotificationQueue::due(After& after, Clock::time_point when) {
  if (!after.tick || when < *after.tick) {
    after.tick = when;
  }
}

// `listed` keeps an address in turns_ at most once, so that it gets no more than one turn a round.
void NotificationQueue::list(const std::string& key, Lane& lane) {
  if (!lane.listed && lane.waiting() > 0) {
    lane.listed = true;
    turns_.push_back(key);
  }
}

// Looks from the oldest call and stops at the first still wanted; unwanted ones behind it stay,
// and count as waiting, until they reach the front or make_room finds them at the back.
void NotificationQueue::take_unwanted(Lane& lane, Kind kind, After& after) {
  std::deque<Queued>& calls = lane.calls[static_cast<int>(kind)];
  while (!calls.empty() && !calls.front().call->Wanted()) {
    after.unwanted.push_back(std::move(calls.front().call));
    calls.pop_front();
    --waiting_;
  }
}

// Chooses the kind of the lane's next call, or nothing if it must wait. As the first call skips
// the bounds, in_flight_ can exceed bounds_.in_flight: with that bound at 8 and reached, an
// address with none in flight still starts one.
std::optional<NotificationQueue::Kind>
NotificationQueue::next_kind(Lane& lane, Clock::time_point now, After& after) {
  take_unwanted(lane, Kind::ASK, after);
  take_unwanted(lane, Kind::TELL, after);
  if (lane.waiting() == 0) {
    return std::nullopt;
  }
  // An address's first call always goes; its next ones within the bound of all and its share.
  if (lane.in_flight > 0) {
    const bool probing = lane.health == Health::QUIET && !stopping_;
    if (probing || in_flight_ >= bounds_.in_flight || lane.in_flight >= bounds_.per_address) {
      return std::nullopt;
    }
  }
  if (lane.health == Health::QUIET && !relaxed()) {
    // A listener's ask is the probe; the calls that only tell wait for it, or for the pause.
    if (!lane.calls[static_cast<int>(Kind::ASK)].empty()) {
      return Kind::ASK;
    }
    if (now < lane.next_probe) {
      due(after, lane.next_probe);
      return std::nullopt;
    }
  }
  // The kinds take turns, so a long row of one does not starve the others: after kind 1 has gone,
  // `turn` is 2, and the search tries 2, 0, 1.
  for (int step = 0; step < 3; ++step) {
    const int kind = (lane.turn + step) % 3;
    if (!lane.calls[kind].empty()) {
      return static_cast<Kind>(kind);
    }
  }
  return std::nullopt;
}

// Goes round the listed addresses, starting at most one call at each visit, so an address with
// many waiting does not hold up the rest.
void NotificationQueue::pump(Clock::time_point now, After& after) {
  // Addresses looked at in a row without a start: once every listed one has been, none may go.
  std::size_t idle = 0;
  while (!turns_.empty() && idle < turns_.size()) {
    const std::string key = std::move(turns_.front());
    turns_.pop_front();
    Lane& lane = lanes_[key];
    const std::optional<Kind> kind = next_kind(lane, now, after);
    if (kind) {
      std::deque<Queued>& calls = lane.calls[static_cast<int>(*kind)];
      after.started.push_back({std::move(calls.front().call), key, *kind});
      calls.pop_front();
      --waiting_;
      ++lane.in_flight;
      ++in_flight_;
      lane.turn = static_cast<std::uint8_t>((static_cast<int>(*kind) + 1) % 3);
    }
    // An emptied lane leaves the round and `idle` stays as it is: a start only uses up room, so
    // addresses already found held are still held.
    if (lane.waiting() == 0) {
      lane.listed = false;
    } else {
      turns_.push_back(key);
      idle = kind ? 0 : idle + 1;
    }
  }
}

// Frees a place in the victim's lane or drops the incoming call. Unwanted admissions go first,
// then the newest admission, and only then a release, the oldest first. If releases 6 and 8 wait
// at the call's own address, an incoming 9 pushes out 6, while a returning 4 is itself the oldest
// and is dropped.
void NotificationQueue::make_room(Lane& victim, bool own, Kind kind,
                                  std::unique_ptr<Call>& incoming, Clock::time_point now,
                                  After& after) {
  std::deque<Queued>& asks = victim.calls[static_cast<int>(Kind::ASK)];
  std::deque<Queued>& tells = victim.calls[static_cast<int>(Kind::TELL)];
  std::deque<Queued>& releases = victim.calls[static_cast<int>(Kind::RELEASE)];
  // Admissions nobody waits for any more, from the newest, up to one somebody does.
  bool let_go = false;
  for (std::deque<Queued>* admits : {&asks, &tells}) {
    while (!admits->empty() && !admits->back().call->Wanted()) {
      after.unwanted.push_back(std::move(admits->back().call));
      admits->pop_back();
      --waiting_;
      let_go = true;
    }
  }
  if (let_go) {
    return;
  }
  if (own && kind != Kind::RELEASE) {
    // The new call is the newest admission there.
    dropped(victim, std::move(incoming), now, after);
    return;
  }
  std::deque<Queued>* from = nullptr;
  if (!asks.empty() || !tells.empty()) {
    from = tells.empty() || (!asks.empty() && asks.back().number > tells.back().number) ? &asks
                                                                                        : &tells;
    std::unique_ptr<Call> out = std::move(from->back().call);
    from->pop_back();
    --waiting_;
    dropped(victim, std::move(out), now, after);
  } else if (!releases.empty() &&
             !(own && incoming && incoming->number_ < releases.front().number)) {
    std::unique_ptr<Call> out = std::move(releases.front().call);
    releases.pop_front();
    --waiting_;
    dropped(victim, std::move(out), now, after);
  } else {
    dropped(victim, std::move(incoming), now, after);
  }
}

void NotificationQueue::dropped(Lane& lane, std::unique_ptr<Call> call, Clock::time_point now,
                                After& after) {
  if (lane.health == Health::QUIET) {
    ++lane.dropped;
  }
  // The first drop after a quiet pause is told at once, later ones are counted for Tick.
  // drops_untold rises only once told_drop is set, so reading told_drop in the other branch is
  // sound.
  if (lane.drops_untold == 0 && (!lane.told_drop || now - *lane.told_drop >= bounds_.line_pause)) {
    tell_(call->DropLine());
    lane.told_drop = now;
  } else {
    ++lane.drops_untold;
    due(after, *lane.told_drop + bounds_.line_pause);
  }
  after.dropped.push_back(std::move(call));
}

// Asks still wanted are failed at once rather than left to wait out the outage; those nobody wants
// are let go uncounted.
void NotificationQueue::give_up_asks(Lane& lane, After& after) {
  if (relaxed()) {
    return;
  }
  std::deque<Queued>& asks = lane.calls[static_cast<int>(Kind::ASK)];
  for (Queued& waiting : asks) {
    if (waiting.call->Wanted()) {
      ++lane.failed;
      after.given_up.push_back(std::move(waiting.call));
    } else {
      after.unwanted.push_back(std::move(waiting.call));
    }
    --waiting_;
  }
  asks.clear();
}

// Limits the lines of an address that keeps changing. With a line_pause of 60 s: a stop at 0 s is
// told, its return at 10 s is told with it, a stop at 20 s and a return at 30 s are only counted,
// and a tick at 60 s sums them up as one each.
void NotificationQueue::changed(const std::string& key, Lane& lane, bool stopped,
                                Clock::time_point now, After& after) {
  if (!stopped && lane.stop_told) {
    // A stop that was told has its return told with it.
    lane.stop_told = false;
    tell_(kAddress + key + " answers again " + Meanwhile(lane.failed, lane.dropped));
    lane.failed_untold = 0;
    return;
  }
  const bool untold = lane.stops_untold > 0 || lane.returns_untold > 0;
  if (stopped && !untold && (!lane.told_change || now - *lane.told_change >= bounds_.line_pause)) {
    tell_(kAddress + key + " does not answer: " + lane.why);
    lane.told_change = now;
    lane.stop_told = true;
    lane.failed_untold = 0;
    return;
  }
  ++(stopped ? lane.stops_untold : lane.returns_untold);
  due(after, *lane.told_change + bounds_.line_pause);
}

// Only reads the counts; Tick sets them back once the line is told. failed_untold runs from the
// last line told, unlike `failed`, which covers one outage.
std::string NotificationQueue::summary(const std::string& key, const Lane& lane) const {
  std::string line = kAddress + key + " stopped answering " + std::to_string(lane.stops_untold) +
                     " times and answered again " + std::to_string(lane.returns_untold) +
                     " times since its last line; " + std::to_string(lane.failed_untold) +
                     " calls failed meanwhile, and it ";
  if (lane.health == Health::QUIET) {
    line += "does not answer: " + lane.why;
  } else {
    line += "answers";
  }
  return line;
}
