#pragma once
// PacketQueue: the packets a packet buffer has handed one listener that the listener has not
// written yet, first in, first out. A buffer links each packet to the one it adds after it
// (Buffer::next), so a run of packets handed on one after another is held as its first packet
// and its last: a listener keeps no storage of its own per queued packet. A packet that is not
// the one linked after the last (a burst's kept header pages, a packet of a buffer the listener
// has left) starts a new run.
//
// Threads: push on the buffer's distributing thread, the rest on the listener's; every
// operation takes the queue's own lock, and size() none.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/spinlock.h"
#include "packet/Buffer.h"

class PacketQueue {
public:
  PacketQueue() = default;
  PacketQueue(const PacketQueue&) = delete;
  PacketQueue& operator=(const PacketQueue&) = delete;

  void push(const std::shared_ptr<Buffer>& packet);
  // Answers false and leaves `out` untouched when the queue is empty.
  bool try_pop(std::shared_ptr<Buffer>& out);
  bool empty();
  // Snapshot for log lines only.
  std::uint64_t size() const { return count.load(std::memory_order_relaxed); }
  void clear();

private:
  struct Run {
    std::shared_ptr<Buffer> first;
    // Held through `first`'s links.
    const Buffer* last = nullptr;
  };

  spinlock lock;
  std::atomic<std::uint32_t> count{0};
  // The run being written; the runs after it, in order, only while there are any (a burst, a
  // change of buffer): every listener has a queue, so it holds no more than one pointer for them.
  Run front;
  std::unique_ptr<std::vector<Run>> later;
};
