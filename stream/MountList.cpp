#include "stream/MountList.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "core/spinlock.h"

namespace {

// Registry state. `mounts` is guarded by `mount_list_lock`; the rest are atomics.
struct MountListState {
  spinlock mount_list_lock;
  std::map<std::string, std::shared_ptr<Mount>> mounts;  // by path, ascending
  std::atomic<bool> ready{false};
  std::atomic<time_t> start_time{0};
  std::atomic<std::uint64_t> total_receivers{0};
  std::atomic<std::uint64_t> unique_receivers{0};
};

MountListState& State() {
  static MountListState* state = new MountListState;
  return *state;
}

std::map<std::string, std::shared_ptr<Mount>> Snapshot() {
  MountListState& s = State();
  std::lock_guard<spinlock> guard(s.mount_list_lock);
  return s.mounts;
}

}  // namespace

void MountList::Init() {
  State().start_time.store(::time(nullptr));
  State().ready.store(true);
}

void MountList::Reload() {}

void MountList::SignalStop() { State().ready.store(false); }

void MountList::WaitForStop() {
  MountListState& s = State();
  s.ready.store(false);
  std::map<std::string, std::shared_ptr<Mount>> dropped;
  {
    std::lock_guard<spinlock> guard(s.mount_list_lock);
    dropped.swap(s.mounts);
  }
}

bool MountList::Ready() { return State().ready.load(); }

time_t MountList::StartTime() { return State().start_time.load(); }

std::uint64_t MountList::TotalReceivers() { return State().total_receivers.load(); }

std::uint64_t MountList::TotalUniqueReceivers() { return State().unique_receivers.load(); }

std::uint64_t MountList::TotalSourceBitrate() { return 0; }

std::uint64_t MountList::TotalReceiverBitrate() { return 0; }

std::shared_ptr<Mount> MountList::GetMount(int) { return nullptr; }

std::vector<std::shared_ptr<Mount>> MountList::GetAllMounts(bool) {
  std::vector<std::shared_ptr<Mount>> all;
  for (auto& entry : Snapshot()) {
    all.push_back(entry.second);
  }
  return all;
}

void MountList::Remove(std::shared_ptr<Mount> mount) {
  MountListState& s = State();
  std::lock_guard<spinlock> guard(s.mount_list_lock);
  for (auto it = s.mounts.begin(); it != s.mounts.end(); ++it) {
    if (it->second == mount) {
      s.mounts.erase(it);
      return;
    }
  }
}
