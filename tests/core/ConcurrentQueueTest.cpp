/*
 * Runs concurrent_queue through its contract, first on one thread and then under contention. Each
 * test builds its own queue, so no state passes between them. The single-threaded tests compare
 * every popped value and the reported size with running counters. The threaded ones push pairs of
 * producer and sequence number, so that loss, duplication and reordering can each be told from
 * what the consumers collected.
 */
#include "core/concurrent_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace {

TEST(ConcurrentQueue, FirstInFirstOutAndEmptyPop) {
  concurrent_queue<int> q;
  int out = 42;
  EXPECT_FALSE(q.try_pop(out));
  // A failed pop must leave its argument alone; 42 is never pushed, so any write would show.
  EXPECT_EQ(out, 42);
  EXPECT_EQ(q.size(), 0u);
  EXPECT_TRUE(q.empty());

  for (int i = 1; i <= 3; ++i) {
    q.push(i);
  }
  EXPECT_EQ(q.size(), 3u);
  EXPECT_FALSE(q.empty());
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(q.try_pop(out));
    EXPECT_EQ(out, i);
    EXPECT_EQ(q.size(), static_cast<uint64_t>(3 - i));
  }
  EXPECT_FALSE(q.try_pop(out));
  EXPECT_EQ(out, 3);
  EXPECT_TRUE(q.empty());
}

// A queue that never runs empty drops its taken front from time to time: the order holds
// across those moves, whatever the lengths.
TEST(ConcurrentQueue, OrderHoldsInAQueueThatNeverRunsEmpty) {
  for (int backlog : {1, 5, 7, 8, 9, 31, 32, 33, 100, 1000}) {
    concurrent_queue<int> q;
    int pushed = 0;
    int expected = 0;
    for (int i = 0; i < backlog; ++i) {
      q.push(pushed++);
    }
    for (int round = 0; round < 5000; ++round) {
      // Each round pops one element but pushes one or two, so the queue grows by one every three
      // rounds: a backlog of 1 ends the 5000 rounds with 1668 elements left to drain.
      q.push(pushed++);
      if (round % 3 == 0) {
        q.push(pushed++);
      }
      int out = -1;
      ASSERT_TRUE(q.try_pop(out));
      ASSERT_EQ(out, expected++) << "backlog " << backlog << ", round " << round;
      // Relies on the check above having advanced `expected`, which now equals the number of pops
      // so far.
      ASSERT_EQ(q.size(), static_cast<uint64_t>(pushed - expected));
    }
    int out = -1;
    while (q.try_pop(out)) {
      ASSERT_EQ(out, expected++);
    }
    EXPECT_EQ(expected, pushed);
    EXPECT_TRUE(q.empty());
  }
}

TEST(ConcurrentQueue, HoldsSharedObjectsUntilPoppedOrCleared) {
  concurrent_queue<std::shared_ptr<int>> q;
  auto first = std::make_shared<int>(1);
  auto second = std::make_shared<int>(2);
  std::weak_ptr<int> first_watch = first;
  std::weak_ptr<int> second_watch = second;
  q.push(first);
  q.push(second);
  // With the local references gone, only the queue keeps the two objects alive, so the weak
  // pointers show exactly when it lets go.
  first.reset();
  second.reset();
  EXPECT_FALSE(first_watch.expired());
  EXPECT_FALSE(second_watch.expired());

  std::shared_ptr<int> popped;
  ASSERT_TRUE(q.try_pop(popped));
  EXPECT_EQ(*popped, 1);
  popped.reset();
  // Fails if the queue keeps a copy in the slot it has already handed out.
  EXPECT_TRUE(first_watch.expired());

  q.push(std::make_shared<int>(3));
  q.clear();
  EXPECT_TRUE(second_watch.expired());
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.size(), 0u);
  EXPECT_FALSE(q.try_pop(popped));
  q.push(std::make_shared<int>(4));
  EXPECT_EQ(q.size(), 1u);
}

// Several producers and consumers at once: every element comes out exactly once, and each
// consumer sees every producer's elements in the order that producer pushed them.
TEST(ConcurrentQueue, ManyProducersAndConsumers) {
  constexpr int kProducers = 4;
  constexpr int kConsumers = 3;
  constexpr int kPerProducer = 5000;
  constexpr int kTotal = kProducers * kPerProducer;
  using Item = std::pair<int, int>; // producer, sequence number
  concurrent_queue<Item> q;
  std::atomic<int> popped_total{0};
  // Each consumer appends only to its own vector, and these are read after the joins, so they need
  // no lock.
  std::vector<std::vector<Item>> seen(kConsumers);

  // A lost element must fail the test, not hang it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);

  std::vector<std::thread> threads;
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&, c] {
      Item item;
      // An empty queue may only mean that the producers are behind, so consumers stop on the
      // shared count of pops instead.
      while (popped_total.load() < kTotal && std::chrono::steady_clock::now() < deadline) {
        if (q.try_pop(item)) {
          seen[c].push_back(item);
          popped_total.fetch_add(1);
        } else {
          std::this_thread::yield();
        }
      }
    });
  }
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        q.push({p, i});
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }

  std::vector<std::vector<int>> count(kProducers, std::vector<int>(kPerProducer, 0));
  for (const auto& consumer : seen) {
    std::vector<int> last(kProducers, -1);
    for (const auto& [producer, seq] : consumer) {
      // Gaps are fine, since other consumers take the elements between: 0, 3, 7 from one producer
      // passes, 3 then 2 fails. Starting at -1 lets sequence number 0 pass.
      ASSERT_GT(seq, last[producer]) << "producer " << producer << " reordered";
      last[producer] = seq;
      ++count[producer][seq];
    }
  }
  for (int p = 0; p < kProducers; ++p) {
    for (int i = 0; i < kPerProducer; ++i) {
      // 0 here means a lost element, 2 one handed out twice.
      ASSERT_EQ(count[p][i], 1) << "producer " << p << " item " << i;
    }
  }
  EXPECT_EQ(q.size(), 0u);
  EXPECT_TRUE(q.empty());
}

// Draining takes what is left after single pops, in order, and the queue goes on from empty.
TEST(ConcurrentQueue, TakeAllDrainsTheRestInOrder) {
  concurrent_queue<int> q;
  std::vector<int> out;
  q.take_all(out);
  EXPECT_TRUE(out.empty());

  for (int i = 0; i < 20; ++i) {
    q.push(i);
  }
  int popped = -1;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(q.try_pop(popped));
  }
  q.take_all(out);
  // 20 pushed less 3 popped leaves 17, the first of them being 3.
  ASSERT_EQ(out.size(), 17u);
  for (int i = 0; i < 17; ++i) {
    EXPECT_EQ(out[static_cast<std::size_t>(i)], i + 3);
  }
  EXPECT_EQ(q.size(), 0u);
  EXPECT_TRUE(q.empty());
  EXPECT_FALSE(q.try_pop(popped));

  out.clear();
  q.push(100);
  q.push(101);
  q.take_all(out);
  EXPECT_EQ(out, (std::vector<int>{100, 101}));
  EXPECT_EQ(q.size(), 0u);
}

// One consumer draining in rounds while several producers push: every element comes out once,
// each producer's in the order it pushed them.
TEST(ConcurrentQueue, DrainingConsumerSeesEveryElementOnceInOrder) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 5000;
  using Item = std::pair<int, int>; // producer, sequence number
  concurrent_queue<Item> q;
  std::atomic<int> producers_done{0};
  std::vector<int> next(kProducers, 0);
  int total = 0;

  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        q.push({p, i});
      }
      // Counted after the producer's last push, so a full count means nothing more will arrive.
      producers_done.fetch_add(1);
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::vector<Item> batch;
  bool ordered = true;
  for (bool last_round = false; !last_round && std::chrono::steady_clock::now() < deadline;) {
    // Once every producer is done, one more round takes whatever is left.
    last_round = producers_done.load() == kProducers;
    // Must follow the read of `producers_done`: the other way round, a producer could push and
    // finish in between, and its last elements would be left behind.
    q.take_all(batch);
    for (const auto& [producer, seq] : batch) {
      // The only consumer must see each producer's numbers without gaps, so `next` is both the
      // count received and the number due. The result goes into a flag because an ASSERT returning
      // here would destroy joinable threads, which terminates the process.
      ordered = ordered && seq == next[static_cast<std::size_t>(producer)];
      ++next[static_cast<std::size_t>(producer)];
      ++total;
    }
    batch.clear();
    std::this_thread::yield();
  }
  for (auto& producer : producers) {
    producer.join();
  }
  EXPECT_TRUE(ordered);
  EXPECT_EQ(total, kProducers * kPerProducer);
  EXPECT_EQ(next, std::vector<int>(kProducers, kPerProducer));
  EXPECT_TRUE(q.empty());
}

} // namespace
