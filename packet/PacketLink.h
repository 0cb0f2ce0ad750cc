#pragma once
// The packets a buffer hands on, chained in the order it handed them: each link holds the next.
// A listener keeps the first link it has not sent and the last one it was handed, and reaches
// everything between through the chain, so a crowd of listeners shares one chain instead of
// each keeping a queue of its own that grows with the packets a pass leaves waiting.
//
// Ownership: links are shared pointers. A link holds its packet and the next link, so whoever
// holds a link keeps every later packet alive; only the buffer (its last link) and the queues of
// its listeners hold them. A packet is not changed once linked.
//
// Threads: `next` is set once, by whoever links the next packet, before that packet is handed to
// anyone; it is read only by a holder that has been handed a later link through a lock (a
// PacketQueue's), which orders the write before the read.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/spinlock.h"
#include "packet/Buffer.h"

struct PacketLink {
  explicit PacketLink(std::shared_ptr<Buffer> packet_in) : packet(std::move(packet_in)) {}
  // Lets go of a chain link by link: one nested destructor per link would overflow the stack
  // when the only holder of a long chain (a listener far behind) lets go of it.
  ~PacketLink();
  PacketLink(const PacketLink&) = delete;
  PacketLink& operator=(const PacketLink&) = delete;

  // Set before the link is handed to anyone, and not changed after.
  std::shared_ptr<Buffer> packet;
  std::shared_ptr<PacketLink> next;
};

// The packet alone of `link`, an owner that is a PacketLink: what a send that waits should hold
// (Response::NarrowOwners), since the link holds every later packet too.
std::shared_ptr<const void> PacketOfLink(const std::shared_ptr<const void>& link);

// First-in first-out queue of links for one consumer and any number of producers, under a spin
// lock. Links of one buffer pushed in the order of their packets' places are held as one run: the
// first link and the last place, whatever the number of packets between them. A link of another
// buffer, one after a gap, or one of no buffer, starts a new run. Following a run's chain, a link
// whose place is not after the one before it is passed over: a replay's last link leads on to the
// buffer's own link of the same packet.
class PacketQueue {
public:
  PacketQueue() = default;
  PacketQueue(const PacketQueue&) = delete;
  PacketQueue& operator=(const PacketQueue&) = delete;

  void push(const std::shared_ptr<PacketLink>& link);
  // Answers false and leaves `out` untouched when the queue is empty.
  bool try_pop(std::shared_ptr<PacketLink>& out);
  // The packet try_pop takes next, or null when the queue is empty; for the one consumer, whose
  // queue keeps the packet until it takes it.
  const Buffer* peek();
  bool empty() const { return count.load(std::memory_order_acquire) == 0; }
  // Links queued; for log lines.
  std::uint64_t size() const { return count.load(); }
  // The links let go are released while the lock is held.
  void clear();
  // As clear, and every later push is dropped: a consumer that fell past its limit gets nothing
  // after the gap, and one that ended holds nothing until it goes, whatever pushes still come.
  void shut();
  bool is_shut() const { return closed.load(std::memory_order_acquire); }

private:
  struct Run {
    std::shared_ptr<PacketLink> first;
    const void* origin = nullptr;
    std::uint64_t last = 0;
  };

  spinlock lock;
  // Set by shut, under the lock.
  std::atomic<bool> closed{false};
  Run front;
  // Runs after the front one, oldest first; made only for a replay or a change of buffer.
  std::unique_ptr<std::vector<Run>> later;
  std::atomic<std::uint64_t> count{0};
};
