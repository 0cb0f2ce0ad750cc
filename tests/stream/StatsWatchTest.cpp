// The long polls' waiting lists: a change landing while a poll comes to wait is never lost, and
// a poll is woken only by the changes of what it watches.

#include "stream/StatsWatch.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "stream/Receiver.h"
#include "support/ReceiverTestPeer.h"

namespace {

// A mount is only a key for the watch: these stand for two of them.
const int kMountA = 0;
const int kMountB = 0;
const Mount* MountA() { return reinterpret_cast<const Mount*>(&kMountA); }
const Mount* MountB() { return reinterpret_cast<const Mount*>(&kMountB); }

// A wait and a change released together, round after round. A round is lost when, once both
// have returned, the receiver is still on a waiting list: the change came and nobody was woken
// (a change that finds the waiter takes it off; a wait that finds the change does not stay).
TEST(StatsWatch, AChangeLandingWhileAPollComesToWaitIsNeverLost) {
  constexpr int kRounds = 200000;
  testsupport::LoopbackConnection conn;
  auto receiver = std::make_shared<Receiver>(conn.server);
  // Odd: the round is released; even: both sides are done with it.
  std::atomic<int> round{0};
  std::atomic<int> done{0};
  std::atomic<std::uint64_t> seen{0};
  auto await = [](const std::atomic<int>& value, int wanted) {
    for (int spins = 0; value.load() < wanted; ++spins) {
      if (spins > 1000) {
        std::this_thread::yield();
      }
    }
  };
  std::thread changer([&] {
    for (int i = 0; i < kRounds; ++i) {
      await(round, 2 * i + 1);
      StatsWatch::Changed(i % 2 == 0 ? MountA() : nullptr);
      done.fetch_add(1);
    }
  });
  int lost = 0;
  for (int i = 0; i < kRounds; ++i) {
    seen.store(StatsWatch::Generation());
    round.store(2 * i + 1);
    StatsWatch::Wait(receiver, seen.load(), i % 4 < 2 ? MountA() : nullptr);
    await(done, i + 1);
    if (StatsWatch::Waiting() != 0) {
      ++lost;
      StatsWatch::Forget(receiver.get());
    }
  }
  changer.join();
  EXPECT_EQ(lost, 0) << "rounds whose change woke nobody, of " << kRounds;
  EXPECT_EQ(StatsWatch::Waiting(), 0u);
}

// A poll that watches one mount waits through the changes of another; a change of its own
// mount, or one told for every mount, takes it off.
TEST(StatsWatch, APollWaitsOnlyForWhatItWatches) {
  testsupport::LoopbackConnection conn;
  auto receiver = std::make_shared<Receiver>(conn.server);
  struct Case {
    const Mount* watched;
    const Mount* changed;
    bool woken;
  };
  const Case cases[] = {
      {MountA(), MountB(), false}, {MountA(), MountA(), true}, {MountA(), nullptr, true},
      {nullptr, MountB(), true},   {nullptr, nullptr, true},
  };
  for (const Case& c : cases) {
    StatsWatch::Wait(receiver, StatsWatch::Generation(), c.watched);
    ASSERT_EQ(StatsWatch::Waiting(), 1u);
    StatsWatch::Changed(c.changed);
    EXPECT_EQ(StatsWatch::Waiting(), c.woken ? 0u : 1u)
        << "watching " << c.watched << ", changed " << c.changed;
    StatsWatch::Forget(receiver.get());
    EXPECT_EQ(StatsWatch::Waiting(), 0u);
  }
}

} // namespace
