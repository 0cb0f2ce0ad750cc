/*
 * Tests spinlock on one thread, where try_lock must fail while the lock is held, and then with
 * four threads incrementing one shared counter under it.
 */
#include "core/spinlock.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace {

TEST(Spinlock, TryLockAnswersWhetherItTookTheLock) {
  spinlock lock;
  ASSERT_TRUE(lock.try_lock());
  EXPECT_FALSE(lock.try_lock());
  EXPECT_FALSE(lock.try_lock());
  lock.unlock();
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
  lock.lock();
  EXPECT_FALSE(lock.try_lock());
  lock.unlock();
}

// A plain counter raced by several threads: any lapse in mutual exclusion loses increments
// (and ThreadSanitizer reports the race).
TEST(Spinlock, SerialisesCriticalSections) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  spinlock lock;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Threads with odd and even t start on different branches, so blocking and polling lockers
        // compete with each other.
        if ((i + t) % 2 == 0) {
          std::lock_guard<spinlock> guard(lock);
          ++counter;
        } else {
          while (!lock.try_lock()) {
          }
          ++counter;
          lock.unlock();
        }
      }
    });
  }
  // The counter is read below without the lock, so every thread must have ended first.
  for (auto& th : threads) {
    th.join();
  }
  EXPECT_EQ(counter, long{kThreads} * kRounds);
}

} // namespace
