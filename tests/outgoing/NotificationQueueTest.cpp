// The notification queue's rules without sockets: a maker that only records the calls it is
// handed, a clock the test moves and the lines the queue tells, each rule shown by the calls
// that go, wait, are given up or dropped.

#include "outgoing/NotificationQueue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Kind = NotificationQueue::Kind;
using Clock = NotificationQueue::Clock;

// What happened to the calls, in order: "made <name>", "given up <name>", "dropped <name>".
using Events = std::vector<std::string>;

class TestCall : public NotificationQueue::Call {
public:
  TestCall(std::string name, Events& events, const bool* wanted)
      : name_(std::move(name)), events_(events), wanted_(wanted) {}
  bool Wanted() const override { return wanted_ == nullptr || *wanted_; }
  void GivenUp() override { events_.push_back("given up " + name_); }
  void Dropped() override { events_.push_back("dropped " + name_); }
  std::string DropLine() const override { return name_ + " dropped"; }
  const std::string& Name() const { return name_; }

private:
  std::string name_;
  Events& events_;
  const bool* wanted_;
};

class Queue : public NotificationQueue::Maker {
public:
  explicit Queue(NotificationQueue::Bounds bounds = Small())
      : queue(
            bounds, *this, [this] { return now; },
            [this](const std::string& line) { lines.push_back(line); }) {}

  static NotificationQueue::Bounds Small() {
    NotificationQueue::Bounds bounds;
    bounds.per_address = 2;
    bounds.in_flight = 4;
    bounds.waiting = 8;
    bounds.held_per_address = 3;
    bounds.probe_pause = 5s;
    bounds.line_pause = 60s;
    return bounds;
  }

  void Make(std::unique_ptr<NotificationQueue::Call> call, const std::string& lane, Kind) override {
    auto* made = static_cast<TestCall*>(call.get());
    std::lock_guard<std::mutex> guard(mutex);
    events.push_back("made " + made->Name());
    flying.push_back({lane, std::move(call)});
  }
  void TickAt(Clock::time_point when) override { ticks.push_back(when); }

  void Push(Kind kind, const std::string& lane, const std::string& name,
            const bool* wanted = nullptr) {
    queue.Push(kind, lane, std::make_unique<TestCall>(name, events, wanted));
  }
  // Ends the call in flight named `name`: answered when `why` is empty; a failed one handed
  // back to be held again when `hand_back`.
  void End(const std::string& name, const std::string& why = "", bool hand_back = false) {
    std::unique_lock<std::mutex> guard(mutex);
    for (auto it = flying.begin(); it != flying.end(); ++it) {
      if (static_cast<TestCall&>(*it->second).Name() == name) {
        const std::string lane = it->first;
        std::unique_ptr<NotificationQueue::Call> call = std::move(it->second);
        flying.erase(it);
        guard.unlock();
        queue.Ended(lane, why, true, hand_back ? std::move(call) : nullptr);
        return;
      }
    }
    ADD_FAILURE() << name << " is not in flight";
  }
  bool Flying(const std::string& name) {
    std::lock_guard<std::mutex> guard(mutex);
    for (const auto& [lane, call] : flying) {
      if (static_cast<TestCall&>(*call).Name() == name) {
        return true;
      }
    }
    return false;
  }
  // The events since the last look.
  Events Take() {
    std::lock_guard<std::mutex> guard(mutex);
    Events taken;
    taken.swap(events);
    return taken;
  }
  Events TakeLines() {
    Events taken;
    taken.swap(lines);
    return taken;
  }

  std::mutex mutex;
  Clock::time_point now = Clock::time_point() + 1000h;
  Events events;
  Events lines;
  std::vector<Clock::time_point> ticks;
  std::vector<std::pair<std::string, std::unique_ptr<NotificationQueue::Call>>> flying;
  NotificationQueue queue;
};

// An address not heard yet is trusted with its share, as one that answers, until a call fails;
// then it has one call at a time (its probe) until one is answered, and its share again; calls
// over the share wait for one to end; a second address takes its turn beside the first.
TEST(NotificationQueueTest, AnAddressHasItsShareUntilACallFails) {
  Queue q;
  for (const char* name : {"a1", "a2", "a3", "a4", "a5", "a6"}) {
    q.Push(Kind::TELL, "a", name);
  }
  EXPECT_EQ(q.Take(), (Events{"made a1", "made a2"})) << "its share, not heard yet";
  q.End("a1", "no answer within 5 s");
  q.End("a2", "no answer within 5 s");
  EXPECT_EQ(q.Take(), Events{}) << "tells wait for the probe's pause";
  q.now += 5s;
  q.queue.Tick();
  EXPECT_EQ(q.Take(), (Events{"made a3"})) << "one probe";
  q.End("a3");
  EXPECT_EQ(q.Take(), (Events{"made a4", "made a5"})) << "its share again";
  q.Push(Kind::ASK, "b", "b1");
  EXPECT_EQ(q.Take(), (Events{"made b1"})) << "another address waits for nothing";
  q.End("a4");
  EXPECT_EQ(q.Take(), (Events{"made a6"}));
}

// At one address the kinds take turns (ask, tell, release), each in the order queued; the
// addresses with calls waiting take turns too.
TEST(NotificationQueueTest, KindsAndAddressesTakeTurns) {
  Queue q;
  for (const auto& [kind, name] : std::vector<std::pair<Kind, std::string>>{
           {Kind::RELEASE, "r1"},
           {Kind::ASK, "x1"},
           {Kind::RELEASE, "r2"},
           {Kind::TELL, "t1"},
           {Kind::ASK, "x2"},
           {Kind::ASK, "x3"},
       }) {
    q.Push(kind, "a", name);
  }
  std::vector<std::string> order;
  for (Events made = q.Take(); !made.empty(); made = q.Take()) {
    for (const std::string& event : made) {
      order.push_back(event.substr(5));
      q.End(event.substr(5));
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"r1", "x1", "t1", "r2", "x2", "x3"}));

  Queue turns;
  turns.Push(Kind::ASK, "a", "a0");
  turns.End("a0");
  turns.Push(Kind::ASK, "b", "b0");
  turns.End("b0");
  for (const char* name : {"a1", "a2", "a3", "a4", "a5"}) {
    turns.Push(Kind::ASK, "a", name);
  }
  turns.Push(Kind::ASK, "b", "b1");
  EXPECT_EQ(turns.Take(), (Events{"made a0", "made b0", "made a1", "made a2", "made b1"}))
      << "b1 goes beside a's share, before a's crowd";
}

// An address that stops answering: the asks that wait are answered at once as unanswered; a
// new ask is the probe when none is out and is given up while one is; tells and releases wait
// for it to answer again, the oldest going as the probe after the pause; past the hold one is
// dropped. Once it answers, what it held goes.
TEST(NotificationQueueTest, AQuietAddressGetsOneProbeAndItsAsksAnAnswerAtOnce) {
  Queue q;
  q.Push(Kind::ASK, "a", "x1");
  q.Push(Kind::ASK, "a", "x2");
  q.Push(Kind::ASK, "a", "x3");
  EXPECT_EQ(q.Take(), (Events{"made x1", "made x2"}));
  q.End("x1", "refused");
  EXPECT_EQ(q.Take(), (Events{"given up x3"}));
  ASSERT_TRUE(q.queue.OutageOf("a"));
  EXPECT_EQ(q.queue.OutageOf("a")->why, "refused");
  q.Push(Kind::ASK, "a", "x4");
  EXPECT_EQ(q.Take(), (Events{"given up x4"})) << "x2 is still out";
  q.End("x2", "refused");
  q.Push(Kind::RELEASE, "a", "r1");

  q.Push(Kind::ASK, "a", "x5");
  q.Push(Kind::ASK, "a", "x6");
  EXPECT_EQ(q.Take(), (Events{"made x5", "given up x6"})) << "one probe at a time";
  q.End("x5", "refused");
  q.Push(Kind::TELL, "a", "t1");
  q.Push(Kind::RELEASE, "a", "r2");
  EXPECT_EQ(q.Take(), Events{}) << "tells and releases wait for the pause";
  q.Push(Kind::RELEASE, "a", "r3");
  EXPECT_EQ(q.Take(), (Events{"dropped t1"})) << "past the hold, the newest admission";
  ASSERT_FALSE(q.ticks.empty());
  EXPECT_EQ(q.ticks.back(), q.now + 5s);
  q.now += 5s;
  q.queue.Tick();
  EXPECT_EQ(q.Take(), (Events{"made r1"})) << "the oldest goes as the probe";
  q.End("r1");
  EXPECT_EQ(q.Take(), (Events{"made r2", "made r3"}));
  EXPECT_FALSE(q.queue.OutageOf("a"));
}

// The bound of all calls in flight holds only an address's next calls: whatever crowds hold it
// (addresses that answer slowly, each with its share out; addresses never heard that do not
// answer, each with its one), an address with no call in flight gets its first at once, and a
// place that frees goes to a next call only once no address waits for its first.
TEST(NotificationQueueTest, AnAddressWithNoCallInFlightAlwaysGetsItsFirst) {
  NotificationQueue::Bounds bounds = Queue::Small();
  bounds.waiting = 64;
  Queue q(bounds);
  // Two slow addresses hold the bound (4) with their shares (2 each), a call more waiting each.
  for (const char* lane : {"slow1", "slow2"}) {
    for (int i = 0; i < 3; ++i) {
      q.Push(Kind::ASK, lane, std::string(lane) + "-" + std::to_string(i));
    }
  }
  EXPECT_EQ(q.Take(), (Events{"made slow1-0", "made slow1-1", "made slow2-0", "made slow2-1"}));
  // Six silent addresses, two calls each: each gets its first beyond the bound, none a next.
  for (int i = 0; i < 6; ++i) {
    q.Push(Kind::ASK, "silent" + std::to_string(i), "s" + std::to_string(i) + "a");
    q.Push(Kind::ASK, "silent" + std::to_string(i), "s" + std::to_string(i) + "b");
  }
  EXPECT_EQ(q.Take(),
            (Events{"made s0a", "made s1a", "made s2a", "made s3a", "made s4a", "made s5a"}));
  q.Push(Kind::ASK, "fast", "f1");
  q.Push(Kind::ASK, "fast", "f2");
  EXPECT_EQ(q.Take(), (Events{"made f1"})) << "its first at once, its next within the bound";
  q.End("f1");
  EXPECT_EQ(q.Take(), (Events{"made f2"})) << "again a first";
  q.End("f2");
  q.End("s0a", "no answer within 5 s");
  q.End("slow1-0");
  EXPECT_EQ(q.Take(), (Events{"given up s0b"})) << "in flight: 4 slow and 5 silent, past the bound";
  EXPECT_EQ(q.queue.InFlight(), 8u);
}

// A full queue gives up one call for each new one: at the address with the most calls waiting
// (the new one counted at its own, winning a tie) an admission nobody wants any more goes first,
// unmade, then its newest admission, and only without one its oldest release.
TEST(NotificationQueueTest, AFullQueueDropsFromTheAddressWithTheMostWaiting) {
  struct Case {
    const char* what;
    std::vector<std::pair<Kind, std::string>> filled_with; // at "A" unless the name says "B"
    std::pair<Kind, std::string> then;
    Events expected;
  };
  const auto at = [](const std::string& name) { return name[0] == 'B' ? "B" : "A"; };
  const Case cases[] = {
      {"full of releases: the oldest",
       {{Kind::RELEASE, "r1"}, {Kind::RELEASE, "r2"}},
       {Kind::RELEASE, "r3"},
       {"dropped r1"}},
      {"an admission of the crowded address: the new one itself",
       {{Kind::RELEASE, "r1"}, {Kind::ASK, "x1"}},
       {Kind::TELL, "t1"},
       {"dropped t1"}},
      {"another address's release: the crowded address's newest admission",
       {{Kind::TELL, "t1"}, {Kind::ASK, "x1"}, {Kind::RELEASE, "r1"}},
       {Kind::RELEASE, "B1"},
       {"dropped x1"}},
      {"an admission nobody wants goes unmade instead",
       {{Kind::ASK, "x1"}, {Kind::ASK, "unwanted"}},
       {Kind::RELEASE, "B1"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NotificationQueue::Bounds bounds = Queue::Small();
    bounds.in_flight = 1;
    bounds.waiting = c.filled_with.size();
    Queue q(bounds);
    const bool unwanted = false;
    // A call in flight at each address, beyond the bound: the rest waits.
    q.Push(Kind::ASK, "A", "busy");
    q.Push(Kind::ASK, "B", "busy");
    for (const auto& [kind, name] : c.filled_with) {
      q.Push(kind, at(name), name, name == "unwanted" ? &unwanted : nullptr);
    }
    q.Take();
    q.Push(c.then.first, at(c.then.second), c.then.second);
    EXPECT_EQ(q.Take(), c.expected);
    EXPECT_EQ(q.queue.Waiting(), c.filled_with.size());
  }
}

// An address that answers every other call writes its first stop and return at once, and the
// rest of a minute's changes as one line with counts once the minute has passed; dropped calls
// likewise.
// Each address's lines come in the order of its changes.
TEST(NotificationQueueTest, LinesTellEachAddressInOrderAtMostOnceAMinute) {
  Queue q;
  const auto flip = [&](const std::string& name, const std::string& why) {
    q.Push(Kind::ASK, "a", name);
    q.End(name, why);
  };
  flip("x0", "refused");
  flip("x1", "");
  flip("x2", "refused");
  flip("x3", "");
  flip("x4", "no answer within 5 s");
  EXPECT_EQ(q.TakeLines(),
            (Events{"Notification address a does not answer: refused",
                    "Notification address a answers again (meanwhile 1 calls failed, 0 dropped)"}))
      << "a stop and its return, then counts";
  q.now += 59s;
  q.queue.Tick();
  EXPECT_EQ(q.TakeLines(), Events{}) << "within the minute";
  q.now += 1s;
  q.queue.Tick();
  EXPECT_EQ(q.TakeLines(),
            (Events{"Notification address a stopped answering 2 times and answered again 1 times "
                    "since its last line; 2 calls failed meanwhile, and it does not answer: no "
                    "answer within 5 s"}));
  q.now += 60s;
  flip("x5", "");
  EXPECT_EQ(q.TakeLines(), (Events{"Notification address a answers again (meanwhile 1 calls "
                                   "failed, 0 dropped)"}))
      << "a minute after the last line, a change is told at once";

  NotificationQueue::Bounds bounds = Queue::Small();
  bounds.in_flight = 1;
  bounds.waiting = 1;
  Queue full(bounds);
  full.Push(Kind::ASK, "a", "busy");
  full.Push(Kind::RELEASE, "a", "r0");
  for (int i = 1; i <= 5; ++i) {
    full.Push(Kind::RELEASE, "a", "r" + std::to_string(i));
  }
  EXPECT_EQ(full.TakeLines(), (Events{"r0 dropped"}));
  full.now += 60s;
  full.queue.Tick();
  EXPECT_EQ(
      full.TakeLines(),
      (Events{"Notification address a: 4 more calls dropped, the notification queue is full"}));
}

// The stop gives every address its whole share at once; draining makes every held call, as
// probes one at a time, whatever the pauses and holds say, and forgets the addresses.
TEST(NotificationQueueTest, StopAndDrainLetEveryCallGo) {
  Queue q;
  q.Push(Kind::ASK, "a", "x0");
  q.End("x0", "refused");
  q.Push(Kind::RELEASE, "a", "r1");
  q.Push(Kind::RELEASE, "a", "r2");
  q.Push(Kind::RELEASE, "a", "r3");
  q.Take();
  q.queue.Stop();
  EXPECT_EQ(q.Take(), (Events{"made r1", "made r2"})) << "its whole share";
  q.End("r1");
  q.End("r2");
  EXPECT_EQ(q.Take(), (Events{"made r3"}));
  q.End("r3");
  q.queue.Drain();
  EXPECT_FALSE(q.queue.OutageOf("a"));

  Queue held;
  held.Push(Kind::ASK, "a", "x0");
  held.End("x0", "refused");
  held.Push(Kind::TELL, "a", "t1");
  held.Push(Kind::RELEASE, "a", "r1");
  held.Take();
  // Drain waits: the calls it lets go are ended by another thread, as the client would.
  std::thread ender([&] {
    for (const char* name : {"t1", "r1"}) {
      while (!held.Flying(name)) {
        std::this_thread::yield();
      }
      held.End(name, "refused");
    }
  });
  held.queue.Drain();
  ender.join();
  EXPECT_EQ(held.Take(), (Events{"made t1", "made r1"}));
}

// A remove that got no answer, handed back, is held again with the address's other held calls at
// its place in the order queued, goes as the probe, and is made once the address answers; past
// the hold the oldest remove goes, which may be the one handed back.
TEST(NotificationQueueTest, ARemoveThatGotNoAnswerIsHeldUntilTheAddressAnswers) {
  Queue q;
  q.Push(Kind::RELEASE, "a", "r1");
  q.Push(Kind::RELEASE, "a", "r2");
  q.Push(Kind::RELEASE, "a", "r3");
  EXPECT_EQ(q.Take(), (Events{"made r1", "made r2"}));
  q.End("r1", "refused", true);
  q.End("r2", "refused", true);
  EXPECT_EQ(q.Take(), Events{}) << "held, neither dropped nor made";
  EXPECT_EQ(q.queue.Waiting(), 3u);
  q.now += 5s;
  q.queue.Tick();
  EXPECT_EQ(q.Take(), (Events{"made r1"})) << "the oldest is the probe";
  q.End("r1", "refused", true);
  q.now += 5s;
  q.queue.Tick();
  EXPECT_EQ(q.Take(), (Events{"made r1"})) << "and again after the pause";
  q.End("r1");
  EXPECT_EQ(q.Take(), (Events{"made r2", "made r3"})) << "answered: the rest in order";
  q.End("r2");
  q.End("r3");
  EXPECT_EQ(q.queue.Waiting(), 0u);

  // The hold (3) filled with newer removes while the probe was out: the one handed back is the
  // oldest, and goes.
  Queue full;
  full.Push(Kind::ASK, "a", "x");
  full.End("x", "refused");
  full.Push(Kind::RELEASE, "a", "old");
  full.now += 5s;
  full.queue.Tick();
  for (const char* name : {"n1", "n2", "n3"}) {
    full.Push(Kind::RELEASE, "a", name);
  }
  EXPECT_EQ(full.Take(), (Events{"made x", "made old"}));
  full.End("old", "refused", true);
  EXPECT_EQ(full.Take(), (Events{"dropped old"}));
  EXPECT_EQ(full.queue.Waiting(), 3u);
}

// A stop's drain forgets the stop with the addresses: an address that then stops answering has
// one call at a time again, not the whole share a stop gives.
TEST(NotificationQueueTest, AfterADrainTheStopIsForgotten) {
  Queue q;
  q.queue.Stop();
  q.queue.Drain();
  q.Push(Kind::ASK, "a", "x0");
  q.End("x0", "refused");
  for (const char* name : {"r1", "r2", "r3"}) {
    q.Push(Kind::RELEASE, "a", name);
  }
  q.Take();
  q.now += 5s;
  q.queue.Tick();
  EXPECT_EQ(q.Take(), (Events{"made r1"})) << "one probe, as before any stop";
}

} // namespace
