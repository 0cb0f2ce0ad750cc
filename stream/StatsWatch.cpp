#include "stream/StatsWatch.h"

#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/spinlock.h"
#include "stream/Receiver.h"

namespace {

using WaitingList = std::unordered_map<const Receiver*, std::weak_ptr<Receiver>>;

struct WatchState {
  std::atomic<std::uint64_t> generation{0};
  // The number of waiting receivers, so that a change nobody waits for takes no lock.
  std::atomic<std::size_t> count{0};
  spinlock wait_lock;
  // The waiting receivers by the mount they watch; null: every mount.
  std::unordered_map<const Mount*, WaitingList> by_mount;
  // The mount each waiting receiver watches, to find it again.
  std::unordered_map<const Receiver*, const Mount*> watching;
};

WatchState& State() {
  static WatchState state;
  return state;
}

// Moves the list of `mount` into `woken`. Under wait_lock.
void TakeList(WatchState& s, const Mount* mount, std::vector<std::weak_ptr<Receiver>>& woken) {
  auto found = s.by_mount.find(mount);
  if (found == s.by_mount.end()) {
    return;
  }
  for (auto& entry : found->second) {
    s.watching.erase(entry.first);
    woken.push_back(std::move(entry.second));
  }
  s.by_mount.erase(found);
}

// Takes the receiver off the list of `mount`. Under wait_lock.
void TakeOff(WatchState& s, const Receiver* receiver, const Mount* mount) {
  auto list = s.by_mount.find(mount);
  if (list != s.by_mount.end() && list->second.erase(receiver) == 1 && list->second.empty()) {
    s.by_mount.erase(list);
  }
}

} // namespace

std::uint64_t StatsWatch::Generation() { return State().generation.load(); }

void StatsWatch::Changed(const Mount* mount) {
  WatchState& s = State();
  // Counted before the look at the waiters (both sequentially consistent, as in Wait): a
  // receiver that this look misses reads the new count after it published itself, and wakes
  // itself.
  s.generation.fetch_add(1);
  if (s.count.load() == 0) {
    return;
  }
  std::vector<std::weak_ptr<Receiver>> woken;
  {
    std::lock_guard<spinlock> guard(s.wait_lock);
    if (mount == nullptr) {
      while (!s.by_mount.empty()) {
        TakeList(s, s.by_mount.begin()->first, woken);
      }
    } else {
      TakeList(s, mount, woken);
      TakeList(s, nullptr, woken);
    }
    s.count.store(s.watching.size());
  }
  for (auto& entry : woken) {
    if (std::shared_ptr<Receiver> receiver = entry.lock()) {
      receiver->Wake();
    }
  }
}

void StatsWatch::Wait(const std::shared_ptr<Receiver>& receiver, std::uint64_t seen,
                      const Mount* watched) {
  WatchState& s = State();
  {
    std::lock_guard<spinlock> guard(s.wait_lock);
    auto [it, fresh] = s.watching.try_emplace(receiver.get(), watched);
    if (!fresh && it->second != watched) {
      TakeOff(s, receiver.get(), it->second);
      it->second = watched;
    }
    s.by_mount[watched][receiver.get()] = receiver;
    // Published before the count of changes is read (both sequentially consistent, as in
    // Changed): a change this read misses finds the waiter and takes the lock.
    s.count.store(s.watching.size());
    if (s.generation.load() == seen) {
      return;
    }
    TakeOff(s, receiver.get(), watched);
    s.watching.erase(receiver.get());
    s.count.store(s.watching.size());
  }
  receiver->Wake();
}

void StatsWatch::Forget(const Receiver* receiver) {
  WatchState& s = State();
  if (s.count.load() == 0) {
    return;
  }
  std::lock_guard<spinlock> guard(s.wait_lock);
  auto found = s.watching.find(receiver);
  if (found == s.watching.end()) {
    return;
  }
  TakeOff(s, receiver, found->second);
  s.watching.erase(found);
  s.count.store(s.watching.size());
}

std::size_t StatsWatch::Waiting() { return State().count.load(); }
