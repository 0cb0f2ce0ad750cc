#pragma once
// Access for the tests of the mount's statistics, relay walk and intro buffer: an injected clock
// for the audience snapshot and the relay walk, the steps the mount thread takes called one at a
// time, and receivers entered on a mount without the admission path.

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "stream/Mount.h"
#include "stream/Receiver.h"

struct MountStatsTestPeer {
  // Before the mount thread starts, or with no thread running.
  static void SetClock(Mount& mount, std::function<time_t()> clock) {
    mount.stats_clock = std::move(clock);
  }
  static void Snapshot(Mount& mount) { mount.do_stats_snap(); }
  static void RelayStep(Mount& mount, time_t& start_over, bool& first_attempt) {
    mount.relay_step(start_over, first_attempt);
  }
  static void SetSourceConnectTime(Mount& mount, time_t when) { mount.connect_time.store(when); }
  static std::uint64_t SnapshotCount(Mount& mount) { return mount.snapshot_count.load(); }
  static time_t LastSnapshot(Mount& mount) { return mount.last_snapshot.load(); }
  static double AverageQuarterHour(Mount& mount) { return mount.avg_quarter_hour.load(); }

  static void SetListeningFigures(Mount& mount, std::uint64_t tune_ins, std::uint64_t ex_tune_ins,
                                  std::uint64_t avg_connect_time, std::uint64_t unique) {
    mount.tune_ins.store(tune_ins);
    mount.ex_tune_ins.store(ex_tune_ins);
    mount.avg_connect_time.store(avg_connect_time);
    mount.unique_receivers.store(unique);
  }

  static void AddReceiver(Mount& mount, const std::shared_ptr<Receiver>& receiver) {
    std::lock_guard<spinlock> guard(mount.receiver_lock);
    EnterReceiver(mount.receivers, receiver);
    mount.receiver_size.store(mount.receivers.size());
  }
  static void ClearReceivers(Mount& mount) {
    ReceiverMap dropped;
    {
      std::lock_guard<spinlock> guard(mount.receiver_lock);
      dropped.swap(mount.receivers);
      mount.receiver_size.store(0);
    }
  }
};
