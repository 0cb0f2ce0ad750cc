#include "packet/PacketLink.h"

#include <mutex>
#include <utility>

namespace {
// Set while a link lets go of its chain on this thread: a link that dies meanwhile leaves its
// successor here instead of letting go of it itself.
thread_local std::shared_ptr<PacketLink>* handed_back = nullptr;
} // namespace

PacketLink::~PacketLink() {
  if (handed_back != nullptr) {
    *handed_back = std::move(next);
    return;
  }
  std::shared_ptr<PacketLink> rest = std::move(next);
  std::shared_ptr<PacketLink> successor;
  handed_back = &successor;
  // Each reset that ends a link hands its successor back, so the chain goes one link at a time;
  // a link somebody else still holds ends the walk.
  while (rest) {
    rest.reset();
    rest = std::move(successor);
  }
  handed_back = nullptr;
}

std::shared_ptr<const void> PacketOfLink(const std::shared_ptr<const void>& link) {
  return std::shared_ptr<const void>(static_cast<const PacketLink*>(link.get())->packet);
}

void PacketQueue::push(const std::shared_ptr<PacketLink>& link) {
  const Buffer& packet = *link->packet;
  std::lock_guard<spinlock> guard(lock);
  if (closed.load(std::memory_order_relaxed)) {
    return;
  }
  Run& tail = later ? later->back() : front;
  if (!tail.first) {
    tail = Run{link, packet.origin, packet.sequence};
  } else if (packet.origin != nullptr && packet.origin == tail.origin &&
             packet.sequence == tail.last + 1) {
    tail.last = packet.sequence;
  } else {
    if (!later) {
      later = std::make_unique<std::vector<Run>>();
    }
    later->push_back(Run{link, packet.origin, packet.sequence});
  }
  count.fetch_add(1);
}

bool PacketQueue::try_pop(std::shared_ptr<PacketLink>& out) {
  // Polled queues are empty most of the time: no lock (a contended line) just to learn that.
  if (count.load(std::memory_order_acquire) == 0) {
    return false;
  }
  std::lock_guard<spinlock> guard(lock);
  if (!front.first) {
    return false;
  }
  const std::uint64_t place = front.first->packet->sequence;
  if (place == front.last) {
    out = std::move(front.first);
    front = Run{};
    if (later) {
      front = std::move(later->front());
      later->erase(later->begin());
      if (later->empty()) {
        later.reset();
      }
    }
  } else {
    // A later place of this run was pushed after this link's successor was set.
    std::shared_ptr<PacketLink> successor = front.first->next;
    while (successor->packet->sequence <= place) {
      successor = successor->next;
    }
    out = std::exchange(front.first, std::move(successor));
  }
  count.fetch_sub(1);
  return true;
}

const Buffer* PacketQueue::peek() {
  if (count.load(std::memory_order_acquire) == 0) {
    return nullptr;
  }
  std::lock_guard<spinlock> guard(lock);
  return front.first ? front.first->packet.get() : nullptr;
}

void PacketQueue::clear() {
  std::lock_guard<spinlock> guard(lock);
  front = Run{};
  later.reset();
  count.store(0);
}

void PacketQueue::shut() {
  std::lock_guard<spinlock> guard(lock);
  closed.store(true, std::memory_order_release);
  front = Run{};
  later.reset();
  count.store(0);
}
