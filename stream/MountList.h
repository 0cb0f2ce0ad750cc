#pragma once
// The mount registry: every mount point of the server, keyed by path, with the server-wide
// listener totals. Static members only; the registry map is guarded by the spin lock
// `mount_list_lock`, and no other lock is taken while it is held. The totals are atomics read
// without a lock. The status line (log thread), the configuration loader and the user registry
// read it; the start and stop sequence (main thread) drives Init, SignalStop and WaitForStop.

#include <cstdint>
#include <ctime>
#include <memory>
#include <vector>

class Mount;

class MountList {
public:
  // Records the start time, makes one mount per valid Source group of the configuration and
  // marks the registry ready. Never fails. Main thread, once.
  static void Init();
  // Adds mounts for Source groups that have none yet; existing mounts stay.
  static void Reload();
  // Clears the ready flag and asks every mount to stop; returns at once.
  static void SignalStop();
  // Clears the ready flag, waits for every mount's thread and empties the registry.
  static void WaitForStop();
  // True from the end of Init until SignalStop or WaitForStop.
  static bool Ready();

  // Time of Init (seconds since the epoch), 0 before it.
  static time_t StartTime();

  // Listeners registered on all mounts, and their distinct addresses. Lock-free reads.
  static std::uint64_t TotalReceivers();
  static std::uint64_t TotalUniqueReceivers();
  // Input rate of every connected mount's active source and output rate of every connected
  // mount's listeners, in bits per second.
  static std::uint64_t TotalSourceBitrate();
  static std::uint64_t TotalReceiverBitrate();

  // The first mount in path order whose number is `id`; empty when none has it.
  static std::shared_ptr<Mount> GetMount(int id);
  // A copy of the registry in ascending path order; with `public_only` only mounts with a
  // connected source that require no authentication. Calls back into no user operation.
  static std::vector<std::shared_ptr<Mount>> GetAllMounts(bool public_only);
  // Stops the mount when it runs, removes it from the registry and deletes its configuration
  // group's attributes.
  static void Remove(std::shared_ptr<Mount> mount);
};
