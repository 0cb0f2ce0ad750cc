#pragma once
// The mount registry: every mount point of the server, keyed by path, with the server-wide
// listener totals. Static members only, never instantiated.
//
// Locks: the map is guarded by the one-byte spin lock `mount_list_lock`. Readers copy the map
// under it and walk the copy with the lock released; no mount is called under it except
// Mount::Start and the configuration work of Add, and nothing done under it calls back into the
// registry. A mount thread is never waited for while the lock is held. Lock order: a receiver's
// process lock and a user's lock before the registry lock, the registry lock before a mount's
// own locks and a configuration node's lock. The totals are atomics read without a lock.
//
// Threads: Init, Reload and the stop pair on the main thread; Add and Remove also on pool
// workers (panel actions) and Remove on the main thread (configuration reload); lookups on any
// thread.

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

class ConfigNode;
class Mount;
class User;

class MountList {
public:
  // Records the start time, builds and starts one mount per valid Source group in
  // configuration order (telling the invalid ones, and a group whose path an earlier group's
  // mount has: see LeftOut) and marks the registry ready. Main thread.
  static void Init();
  // Builds and starts the mounts of Source groups that no mount holds yet. A mount keeps the
  // number it has: a group renumbered by hand (the reload found it by its path) is told to take
  // its new number at the next start, and a new group whose number a mount keeps so is told to
  // start then, and listed as left out. A group that the previous Init or Reload left out and
  // that makes its mount now (the mount of its path is gone) is told with the group that had the
  // path. Main thread.
  static void Reload();
  // Registers and starts the mount unless its path is taken (logged). A mount made at run time
  // (its node has no key) gets its id checked against the registry, the Source groups and the
  // numbers accounts hold rights on, and its node becomes the Source group of that id. A mount
  // of the configuration first settles the rights held on its number (UserList::MountPlaced), so
  // that none given for another path lets anyone in.
  static void Add(std::shared_ptr<Mount> mount);
  // Takes the mount out, deletes its Source group, removes every user's rights on its id unless
  // `keep_rights` (a Source group gone from the file: its number may come back), then (with the
  // lock released) stops its thread and waits for it. The groups left out for its path are
  // listed from then on as freed (see LeftOut).
  static void Remove(std::shared_ptr<Mount> mount, bool keep_rights = false);
  // A Source group that makes no mount.
  struct LeftOutGroup {
    enum class Why {
      // A group before it (in the configuration's order) gives its path, and one path makes one
      // mount: `kept_by` is the number of the group whose mount has the path.
      PATH_TAKEN,
      // As PATH_TAKEN, but that mount has been deleted since: the first group left out for the
      // path makes its mount at the next reload or start. `kept_by` is the deleted mount's group.
      PATH_FREED,
      // New at a reload, its number is one a mount keeps until the next start (a mount renumbered
      // by hand): it starts then. `kept_by` is the path of that mount.
      NUMBER_KEPT,
    };
    std::string number; // the group's
    std::string path;
    std::string kept_by;
    Why why = Why::PATH_TAKEN;
  };
  // The groups that the latest Init or Reload left out, in the configuration's order.
  static std::vector<LeftOutGroup> LeftOut();
  // The smallest id from 1 that no registered mount has, no Source group uses as its key and no
  // account holds rights on (they were kept for a mount the configuration lacks now); -1 when
  // none is left.
  static int GetNextFreeID();

  // Clears the ready flag and asks every mount to stop; returns at once.
  static void SignalStop();
  // Clears the ready flag, waits for every mount's thread and empties the registry.
  static void WaitForStop();
  // True from the end of Init until SignalStop or WaitForStop.
  static bool Ready();
  // Time of Init (seconds since the epoch), 0 before it.
  static time_t StartTime();

  // The mount answering a request for `path` on the local address and port (either may be
  // empty): one bound to the address or port when the path is "/", else the mount of that
  // path, else the first whose /stream/<id> form or symbolic link it is. A path that contains
  // "/;" is looked up as "/".
  static std::shared_ptr<Mount> GetMount(std::string path, std::string ip, std::string port);
  // The first mount in path order whose number is `id`; empty when none has it.
  static std::shared_ptr<Mount> GetMount(int id);
  // The mount whose configuration node is `group`; empty when none has it.
  static std::shared_ptr<Mount> GetMount(const std::shared_ptr<ConfigNode>& group);
  // The path the configuration gives the mount number `number` (its Source group's, when that is
  // a path a mount may have); "" when it gives it none. Until the next start it may differ from
  // the mount with that number: a reload renumbers no mount.
  static std::string ConfiguredPath(int number);
  // A copy of the registry in ascending path order; with `public_only` only mounts with a
  // connected source that require no authentication.
  static std::vector<std::shared_ptr<Mount>> GetAllMounts(bool public_only);
  // The mounts the user may manage: every mount for an administrator or rights on all mounts,
  // else the mounts of the user's rights in id order (with `connected_only` only connected
  // ones).
  static std::vector<std::shared_ptr<Mount>> GetAllMountsByCredentials(std::shared_ptr<User> user,
                                                                       bool connected_only);

  // Server-wide totals, kept by the mounts. Lock-free.
  static void IncTotalReceivers(int n);
  static std::uint64_t TotalReceivers();
  static std::uint64_t TotalPeakReceivers();
  static void IncTotalUniqueReceivers(int n);
  static std::uint64_t TotalUniqueReceivers();
  static void IncTotalActiveMounts(int n);
  static std::uint64_t TotalActiveMounts();
  // Input rate of every connected mount's active source and output rate of every connected
  // mount's listeners, in bits per second.
  static std::uint64_t TotalSourceBitrate();
  static std::uint64_t TotalReceiverBitrate();

private:
  // Builds and adds the mounts of the Source groups, logging which group makes each; with
  // `skip_known` groups whose id has a mount are passed over silently. A group of a path a mount
  // has is told and left out.
  static void load_groups(bool skip_known);
  // Tells that group `number` made the mount of `path`: in the event log, and on the console
  // too for a group that the reading before (`left_out_before`) left out.
  static void tell_made(const std::vector<LeftOutGroup>& left_out_before, const std::string& number,
                        const std::string& path);
  // A copy of the map under the lock.
  static std::map<std::string, std::shared_ptr<Mount>> copy_list();
};
