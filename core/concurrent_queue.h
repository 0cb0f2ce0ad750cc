#pragma once
// First-in first-out queue for any number of producers and consumers, guarded by a spin lock.
// There is no blocking pop: consumers poll try_pop()/empty() and do their own waiting.
// Elements are held by value; a queue of std::shared_ptr keeps every queued object alive.
// The owner guarantees that nobody uses a queue while it is being destroyed.

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

#include "core/spinlock.h"

template <typename T> class concurrent_queue {
public:
  concurrent_queue() { count.store(0); }
  concurrent_queue(const concurrent_queue&) = delete;
  concurrent_queue& operator=(const concurrent_queue&) = delete;

  void push(const T& item) {
    std::lock_guard<spinlock> guard(lock);
    queue.push_back(item);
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
    if (queue.empty()) {
      return false;
    }
    // Moved out: a copy would count up a shared reference here and down again at pop_front.
    out = std::move(queue.front());
    queue.pop_front();
    count.fetch_sub(1);
    return true;
  }

  bool empty() {
    std::lock_guard<spinlock> guard(lock);
    return queue.empty();
  }

  // Snapshot for log lines only; never decides whether a pop will succeed.
  uint64_t size() const { return count.load(); }

  // The dropped elements are destroyed while the lock is held.
  void clear() {
    std::lock_guard<spinlock> guard(lock);
    std::deque<T> dropped;
    dropped.swap(queue);
    dropped.clear();
    count.store(0);
  }

private:
  spinlock lock;
  std::deque<T> queue;
  // Equals queue.size() whenever the lock is free.
  std::atomic<uint64_t> count;
};
