#pragma once
// First-in first-out queue for any number of producers and consumers, guarded by a spin lock.
// There is no blocking pop: consumers poll try_pop()/empty() and do their own waiting.
// Elements are held by value; a queue of std::shared_ptr keeps every queued object alive.
// The owner guarantees that nobody uses a queue while it is being destroyed.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "core/spinlock.h"

template <typename T> class concurrent_queue {
public:
  concurrent_queue() { count.store(0); }
  concurrent_queue(const concurrent_queue&) = delete;
  concurrent_queue& operator=(const concurrent_queue&) = delete;

  void push(const T& item) {
    std::lock_guard<spinlock> guard(lock);
    items.push_back(item);
    count.fetch_add(1);
  }

  // Answers false and leaves `out` untouched when the queue is empty.
  bool try_pop(T& out) {
    // Polled queues are empty most of the time: no lock (a contended line) just to learn that.
    // A push still under way is not seen yet, as if it came after this pop.
    if (count.load(std::memory_order_acquire) == 0) {
      return false;
    }
    std::lock_guard<spinlock> guard(lock);
    if (head == items.size()) {
      return false;
    }
    // Moved out: a copy would count up a shared reference here and down again.
    out = std::move(items[head]);
    items[head] = T();
    ++head;
    count.fetch_sub(1);
    if (head == items.size()) {
      // Emptied: small storage is kept for the next pushes, large storage goes.
      items.clear();
      head = 0;
      if (items.capacity() > kKeptCapacity) {
        std::vector<T>().swap(items);
      }
    } else if (head >= kKeptCapacity && head * 2 >= items.size()) {
      // A queue that never empties drops its taken front now and then.
      items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(head));
      head = 0;
    }
    return true;
  }

  // Moves every queued element, in order, into `out`, which must be empty, under one hold of
  // the lock: a single consumer that drains in rounds takes the lock once a round instead of
  // once an element. The queue keeps `out`'s former storage for the next pushes.
  void take_all(std::vector<T>& out) {
    if (count.load(std::memory_order_acquire) == 0) {
      return;
    }
    std::lock_guard<spinlock> guard(lock);
    if (head != 0) {
      items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(head));
      head = 0;
    }
    items.swap(out);
    count.store(0);
  }

  bool empty() {
    std::lock_guard<spinlock> guard(lock);
    return head == items.size();
  }

  // Snapshot for log lines only; never decides whether a pop will succeed.
  uint64_t size() const { return count.load(); }

  // The dropped elements are destroyed while the lock is held.
  void clear() {
    std::lock_guard<spinlock> guard(lock);
    std::vector<T> dropped;
    dropped.swap(items);
    dropped.clear();
    head = 0;
    count.store(0);
  }

private:
  static constexpr std::size_t kKeptCapacity = 8;

  spinlock lock;
  // The queue is items[head, size).
  std::vector<T> items;
  std::size_t head = 0;
  // Equals queue.size() whenever the lock is free.
  std::atomic<uint64_t> count;
};
