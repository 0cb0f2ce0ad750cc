#include "packet/PacketQueue.h"

#include <mutex>
#include <utility>

void PacketQueue::push(const std::shared_ptr<Buffer>& packet) {
  std::lock_guard<spinlock> guard(lock);
  count.fetch_add(1, std::memory_order_relaxed);
  Run& tail = later ? later->back() : front;
  if (!tail.first) {
    tail.first = packet;
    tail.last = packet.get();
  } else if (tail.last->NextPacket() == packet.get()) {
    tail.last = packet.get();
  } else {
    if (!later) {
      later = std::make_unique<std::vector<Run>>();
    }
    later->push_back(Run{packet, packet.get()});
  }
}

bool PacketQueue::try_pop(std::shared_ptr<Buffer>& out) {
  // Polled queues are empty most of the time: no lock (a contended line) just to learn that.
  // A push still under way is not seen yet, as if it came after this pop.
  if (count.load(std::memory_order_acquire) == 0) {
    return false;
  }
  std::lock_guard<spinlock> guard(lock);
  if (!front.first) {
    return false;
  }
  if (front.first.get() == front.last) {
    out = std::move(front.first);
    if (!later) {
      front = Run{};
    } else {
      front = std::move(later->front());
      later->erase(later->begin());
      if (later->empty()) {
        later.reset();
      }
    }
  } else {
    // `last` came after `first`, so the link is set and was seen by the push of its successor.
    std::shared_ptr<Buffer> following = front.first->next;
    out = std::exchange(front.first, std::move(following));
  }
  count.fetch_sub(1, std::memory_order_relaxed);
  return true;
}

bool PacketQueue::empty() {
  std::lock_guard<spinlock> guard(lock);
  return !front.first;
}

void PacketQueue::clear() {
  Run dropped;
  std::unique_ptr<std::vector<Run>> dropped_later;
  {
    std::lock_guard<spinlock> guard(lock);
    dropped = std::exchange(front, Run{});
    dropped_later = std::move(later);
    count.store(0, std::memory_order_relaxed);
  }
}
