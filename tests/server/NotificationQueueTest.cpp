// The notification queue's rules without sockets: a maker that only records the calls it is
// handed, a clock the test moves and the lines the queue tells, each rule shown by the calls
// that go, wait, are given up or dropped.

#include "server/NotificationQueue.h"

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
    bounds.probes = 3;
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
  // Ends the call in flight named `name`: answered when `why` is empty.
  void End(const std::string& name, const std::string& why = "") {
    std::unique_lock<std::mutex> guard(mutex);
    for (auto it = flying.begin(); it != flying.end(); ++it) {
      if (static_cast<TestCall&>(*it->second).Name() == name) {
        const std::string lane = it->first;
        flying.erase(it);
        guard.unlock();
        queue.Ended(lane, why);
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

// An address not heard yet has one call in flight; once answered, its share; calls over the
// share wait for one to end; a second address takes its turn beside the first.
TEST(NotificationQueueTest, AnAddressHasOneCallUntilItAnswersThenItsShare) {
  Queue q;
  q.Push(Kind::ASK, "a", "a1");
  q.Push(Kind::ASK, "a", "a2");
  q.Push(Kind::ASK, "a", "a3");
  q.Push(Kind::ASK, "a", "a4");
  EXPECT_EQ(q.Take(), (Events{"made a1"}));
  q.End("a1");
  EXPECT_EQ(q.Take(), (Events{"made a2", "made a3"})) << "its share is 2";
  q.Push(Kind::ASK, "b", "b1");
  EXPECT_EQ(q.Take(), (Events{"made b1"})) << "another address waits for nothing";
  q.End("a2");
  EXPECT_EQ(q.Take(), (Events{"made a4"}));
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
  q.Push(Kind::RELEASE, "a", "r1");
  q.Push(Kind::ASK, "a", "x3");
  EXPECT_EQ(q.Take(), (Events{"made x1"}));
  q.End("x1", "refused");
  EXPECT_EQ(q.Take(), (Events{"given up x2", "given up x3"}));
  ASSERT_TRUE(q.queue.OutageOf("a"));
  EXPECT_EQ(q.queue.OutageOf("a")->why, "refused");

  q.Push(Kind::ASK, "a", "x4");
  q.Push(Kind::ASK, "a", "x5");
  EXPECT_EQ(q.Take(), (Events{"made x4", "given up x5"})) << "one probe at a time";
  q.End("x4", "refused");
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

// Probes are bounded together, and all calls in flight in all: addresses that never answer
// hold at most the probes' bound, so one that answers still gets its calls out.
TEST(NotificationQueueTest, SilentAddressesHoldAtMostTheProbesBound) {
  Queue q;
  q.Push(Kind::ASK, "open", "o0");
  q.End("o0");
  q.Take();
  for (int i = 0; i < 6; ++i) {
    q.Push(Kind::ASK, "silent" + std::to_string(i), "s" + std::to_string(i));
  }
  EXPECT_EQ(q.Take(), (Events{"made s0", "made s1", "made s2"}));
  q.Push(Kind::ASK, "open", "o1");
  q.Push(Kind::ASK, "open", "o2");
  EXPECT_EQ(q.Take(), (Events{"made o1"})) << "the bound of all calls in flight";
  q.End("s0", "no answer within 5 s");
  EXPECT_EQ(q.Take(), (Events{"made s3"})) << "the probes' bound again";
  q.End("o1");
  EXPECT_EQ(q.Take(), (Events{"made o2"})) << "kept for the answering address";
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
    // One call in flight holds the bound, so the rest waits.
    q.Push(Kind::ASK, "C", "busy");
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
  full.Push(Kind::ASK, "b", "busy");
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

} // namespace
