#pragma once
// Publication: the stream directories one mount is listed in. Every mount makes exactly one
// (std::make_shared) in its constructor and keeps it for its whole life.
//
// This version keeps the directory addresses and the running state and lists the mount
// nowhere; the directory clients join it later.
//
// Ownership: the mount owns the publication; the publication holds the mount weakly, so the two
// never keep each other alive.
//
// Threads: any thread (the thread that builds the mount, configuration changes, sources'
// threads at a change of active source, the mount thread at shutdown). `list_lock` guards
// `addresses` and the bound mount; `running` is an atomic read without the lock.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/spinlock.h"

class Mount;

class Publication {
public:
  // No addresses, not running, bound to no mount.
  Publication();
  Publication(const Publication&) = delete;
  Publication& operator=(const Publication&) = delete;

  // Adds a directory address; an address already in the list, or one that is not an "http://"
  // address, is refused with a log line.
  void AddAddress(std::string address);
  // Removes the address when it is in the list; nothing otherwise.
  void RemoveAddress(std::string address);
  // Binds the mount; refused with a log line while running.
  void SetMount(std::shared_ptr<Mount> mount);
  // Marks the publication running; refused with a log line without a mount or when running.
  void Start();
  bool IsRunning();
  // Marks the publication stopped (after a 1 ms pause when it ran). Also on a stopped one.
  void WaitForStop();

  // A copy of the addresses in the order added.
  std::vector<std::string> GetAddresses();
  // The bound mount while it lives, else empty.
  std::shared_ptr<Mount> GetMount();

private:
  // "<" + path + "> " of the bound mount, or "<> " without one.
  std::string log_prefix();

  spinlock list_lock;
  std::vector<std::string> addresses;
  std::weak_ptr<Mount> mount;
  std::atomic<bool> running{false};
};
