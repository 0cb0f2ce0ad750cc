/*
 * Checks when and in what order PollSchedule hands out its entries, with times passed in as plain
 * numbers so that no test waits for a clock. Add and PollBy give an entry a due time, TakeDue
 * takes the due entries out of the order as keys, and Reschedule puts each one back. Cycle does a
 * whole such round; the tests call the steps themselves where something must happen between taking
 * an entry and returning it.
 */
#include "core/PollSchedule.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/ThreadPool.h"

namespace {

class Named : public ThreadPoolWork {
public:
  explicit Named(std::string name) : name_(std::move(name)) {}
  std::string Name() override { return name_; }

private:
  std::string name_;
};

std::shared_ptr<ThreadPoolWork> Item(const std::string& name) {
  return std::make_shared<Named>(name);
}

// Takes the entries due at `now`, puts each back due at `now + delay` (kNever stays kNever),
// and answers their names in the order they were handed out.
std::vector<std::string> Cycle(PollSchedule& schedule, std::int64_t now, std::int64_t delay) {
  std::vector<std::uint32_t> keys;
  schedule.TakeDue(now, keys);
  std::vector<std::string> names;
  for (std::uint32_t key : keys) {
    // The result is used without a null check, since nothing is removed between TakeDue and this
    // look-up.
    PollSchedule::Entry* entry = schedule.Find(key);
    names.push_back(entry->item->Name());
    // kNever is a marker and not a duration, so now must not be added to it.
    schedule.Reschedule(key, now, delay == PollSchedule::kNever ? delay : now + delay);
  }
  return names;
}

using Names = std::vector<std::string>;

TEST(PollSchedule, HandsOutEntriesByDueTimeThenRegistration) {
  PollSchedule schedule;
  auto a = Item("a");
  auto b = Item("b");
  auto c = Item("c");
  schedule.Add(a, 0);
  schedule.Add(b, 0);
  schedule.Add(c, 0);
  EXPECT_EQ(Cycle(schedule, 0, PollSchedule::kNever), (Names{"a", "b", "c"}));
  EXPECT_EQ(schedule.NextDue(), PollSchedule::kNever);

  // c is woken first but due last, which shows that due times decide and not the order of these
  // calls.
  schedule.PollBy(c.get(), 30);
  schedule.PollBy(a.get(), 20);
  schedule.PollBy(b.get(), 20);
  EXPECT_EQ(schedule.NextDue(), 20);
  EXPECT_EQ(Cycle(schedule, 19, 0), Names{}) << "nothing before its time";
  EXPECT_EQ(Cycle(schedule, 25, 0), (Names{"a", "b"}));
  // a and b were put back due at 25, before c: older due times first.
  EXPECT_EQ(Cycle(schedule, 40, 100), (Names{"a", "b", "c"}));
  // All three were put back at 40 + 100 = 140.
  EXPECT_EQ(schedule.NextDue(), 140);
}

TEST(PollSchedule, AWakeUpOnlyBringsAnEntryForward) {
  PollSchedule schedule;
  auto a = Item("a");
  schedule.Add(a, 0);
  EXPECT_EQ(Cycle(schedule, 0, 200), Names{"a"});
  schedule.PollBy(a.get(), 500);
  EXPECT_EQ(schedule.NextDue(), 200) << "a later due time is ignored";
  schedule.PollBy(a.get(), 50);
  EXPECT_EQ(schedule.NextDue(), 50);
  // The entry is taken at 60 through the earlier due time of 50 and then gets none, so its former
  // time of 200 must no longer count.
  EXPECT_EQ(Cycle(schedule, 60, PollSchedule::kNever), Names{"a"});
  EXPECT_EQ(Cycle(schedule, 300, 0), Names{}) << "the slot left at 200 is not a second poll";
  EXPECT_EQ(schedule.NextDue(), PollSchedule::kNever);

  // Unknown items and entries handed out are left alone.
  auto stranger = Item("stranger");
  schedule.PollBy(stranger.get(), 0);
  EXPECT_EQ(schedule.NextDue(), PollSchedule::kNever);
  schedule.PollBy(a.get(), 400);
  std::vector<std::uint32_t> keys;
  schedule.TakeDue(400, keys);
  ASSERT_EQ(keys.size(), 1u);
  schedule.PollBy(a.get(), 400);
  EXPECT_EQ(schedule.NextDue(), PollSchedule::kNever) << "taken entries are out of the order";
  schedule.Reschedule(keys[0], 400, PollSchedule::kNever);
  // last_poll holds the time of the round, 400, even though the entry got no next due time.
  EXPECT_EQ(schedule.Find(keys[0])->last_poll, 400);
  EXPECT_FALSE(schedule.Find(keys[0])->fresh);
}

TEST(PollSchedule, RemovalWhileDueOrHandedOut) {
  PollSchedule schedule;
  auto a = Item("a");
  auto b = Item("b");
  schedule.Add(a, 0);
  schedule.Add(b, 0);
  EXPECT_TRUE(schedule.Remove(a.get()));
  EXPECT_EQ(Cycle(schedule, 10, 5), Names{"b"}) << "a removed entry that was due is not polled";
  EXPECT_FALSE(schedule.Remove(a.get()));

  std::vector<std::uint32_t> keys;
  // The cycle at 10 put b back due at 10 + 5 = 15, so its key is the one taken here.
  schedule.TakeDue(15, keys);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_TRUE(schedule.Remove(b.get()));
  // A key can outlive its entry: a caller still holding it after a removal gets null from Find.
  EXPECT_EQ(schedule.Find(keys[0]), nullptr);
  schedule.Reschedule(keys[0], 15, 20); // ignored
  EXPECT_EQ(schedule.Size(), 0u);
  EXPECT_EQ(schedule.NextDue(), PollSchedule::kNever);
  // Only the local pointer is left, as the keys vector holds numbers and no references.
  EXPECT_EQ(b.use_count(), 1) << "the schedule let go of the item";
}

TEST(PollSchedule, AnItemAddedTwiceHasTwoEntriesRemovedOneAtATime) {
  PollSchedule schedule;
  auto a = Item("a");
  auto b = Item("b");
  schedule.Add(a, 0);
  schedule.Add(b, 0);
  schedule.Add(a, 0);
  EXPECT_EQ(Cycle(schedule, 0, PollSchedule::kNever), (Names{"a", "b", "a"}));
  // PollBy finds entries by item pointer, so one call reaches both registrations of a.
  schedule.PollBy(a.get(), 5);
  EXPECT_EQ(Cycle(schedule, 5, PollSchedule::kNever), (Names{"a", "a"})) << "both woken";
  EXPECT_TRUE(schedule.Remove(a.get()));
  schedule.PollBy(a.get(), 6);
  EXPECT_EQ(Cycle(schedule, 6, 0), Names{"a"});
  EXPECT_TRUE(schedule.Remove(a.get()));
  EXPECT_FALSE(schedule.Remove(a.get()));
  // The entry left is b, which still counts although it has had no due time since the first cycle.
  EXPECT_EQ(schedule.Size(), 1u);
  EXPECT_EQ(schedule.Keys().size(), 1u);
}

TEST(PollSchedule, ANewEntryIsFreshAndDueAtOnceAfterTheOlderOnes) {
  PollSchedule schedule;
  auto a = Item("a");
  auto b = Item("b");
  schedule.Add(a, 0);
  EXPECT_EQ(Cycle(schedule, 0, 0), Names{"a"});
  const std::uint32_t key = schedule.Add(b, 3);
  EXPECT_TRUE(schedule.Find(key)->fresh);
  // a was put back due at 0 and b was added due at 3, so a comes first.
  EXPECT_EQ(Cycle(schedule, 3, 0), (Names{"a", "b"}));
  EXPECT_FALSE(schedule.Find(key)->fresh);
}

} // namespace
