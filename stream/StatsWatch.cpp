#include "stream/StatsWatch.h"

#include <mutex>
#include <unordered_map>

#include "core/spinlock.h"
#include "stream/Receiver.h"

namespace {

using WaitingList = std::unordered_map<const Receiver*, std::weak_ptr<Receiver>>;

struct WatchState {
  std::atomic<std::uint64_t> generation{0};
  // The size of `waiting`, so that a change nobody waits for takes no lock.
  std::atomic<std::size_t> count{0};
  spinlock wait_lock;
  WaitingList waiting;
};

WatchState& State() {
  static WatchState state;
  return state;
}

} // namespace

std::uint64_t StatsWatch::Generation() { return State().generation.load(); }

void StatsWatch::Changed() {
  WatchState& s = State();
  // Counted before the look at the list: a receiver whose Wait comes later sees the new count
  // and is woken by Wait itself.
  s.generation.fetch_add(1);
  if (s.count.load() == 0) {
    return;
  }
  WaitingList woken;
  {
    std::lock_guard<spinlock> guard(s.wait_lock);
    woken.swap(s.waiting);
    s.count.store(0);
  }
  for (auto& entry : woken) {
    if (std::shared_ptr<Receiver> receiver = entry.second.lock()) {
      receiver->WakePending();
    }
  }
}

void StatsWatch::Wait(const std::shared_ptr<Receiver>& receiver, std::uint64_t seen) {
  WatchState& s = State();
  {
    std::lock_guard<spinlock> guard(s.wait_lock);
    if (s.generation.load() == seen) {
      s.waiting[receiver.get()] = receiver;
      s.count.store(s.waiting.size());
      return;
    }
  }
  receiver->WakePending();
}

void StatsWatch::Forget(const Receiver* receiver) {
  WatchState& s = State();
  if (s.count.load() == 0) {
    return;
  }
  std::lock_guard<spinlock> guard(s.wait_lock);
  s.waiting.erase(receiver);
  s.count.store(s.waiting.size());
}

std::size_t StatsWatch::Waiting() { return State().count.load(); }
