#pragma once
// A one-byte busy-wait lock. It never enters the kernel: hold it only for a few instructions
// (registry look-ups, queue operations, copying a few fields), never across a system call that
// may wait. Not re-entrant and not tied to a thread: the code that takes it releases it.
// Satisfies Lockable, so std::lock_guard / std::unique_lock scope it.

#include <atomic>
#include <cstdint>

class spinlock {
public:
  spinlock() = default;
  spinlock(const spinlock&) = delete;
  spinlock& operator=(const spinlock&) = delete;

  void lock() noexcept {
    // Sequentially consistent exchange; a pure busy loop by design (no pause, yield or back-off).
    while (flag_.exchange(1) == 1) {
    }
  }

  // One attempt. After false the caller does not hold the lock and must not release it.
  bool try_lock() noexcept { return flag_.exchange(1) == 0; }

  // Release ordering publishes the critical section to the next taker.
  void unlock() noexcept { flag_.store(0, std::memory_order_release); }

private:
  std::atomic<uint8_t> flag_{0};
};
