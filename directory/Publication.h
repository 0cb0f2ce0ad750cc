#pragma once
// Publication: the stream directories one mount is listed in. Every mount makes exactly one
// (std::make_shared) in its constructor and keeps it for its whole life. It holds the directory
// addresses with one entry each (ShoutcastYP for the SHOUTcast directory service, IcecastYP for
// any other "http://" address); the entries list, refresh and delist the mount on the thread
// pool by themselves. The publication decides which entries exist, starts them together and
// asks them to delist together.
//
// Ownership: the mount owns the publication, which owns its entries (shared with the thread
// pool and the web panel's copies). The publication and its entries hold the mount weakly, so
// none of them keeps the mount alive. An address keeps its entry across starts and stops; only
// RemoveAddress takes one out.
//
// Threads: any thread (the thread that builds the mount, configuration changes, sources'
// threads at a change of active source, the mount thread at shutdown, panel workers).
// `list_lock` guards `entries` and the bound mount; `running` is an atomic read without the
// lock. Lock order: the list lock before an entry's lock; nothing takes them the other way.

#include <atomic>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/spinlock.h"

class Mount;
class YellowPage;

class Publication {
public:
  using Entry = std::pair<std::string, std::shared_ptr<YellowPage>>;

  // No addresses, not running, bound to no mount. The path names the mount in log lines until
  // one is bound (the mount adds its addresses before it binds itself).
  explicit Publication(std::string mount_path = "");
  Publication(const Publication&) = delete;
  Publication& operator=(const Publication&) = delete;

  // Adds a directory address with its entry; a duplicate, an "https://" address (listings go
  // over plain HTTP only) and one that is neither the SHOUTcast directory nor "http://" are
  // refused with a log line (which never shows the address's user information). While
  // running, the new entry starts at once.
  void AddAddress(std::string address);
  // Takes the address and its entry out; the entry is told to stop and delists itself on the
  // pool. An address that is not in the list changes nothing.
  void RemoveAddress(std::string address);
  // Binds the mount; refused with a log line while running.
  void SetMount(std::shared_ptr<Mount> mount);
  // Resets every entry, binds it to the mount and puts it on the thread pool with a pass
  // queued; refused with a log line without a mount or when running.
  void Start();
  bool IsRunning();
  // Asks every entry to delist. Only WaitForStop calls it.
  void SignalStop();
  // Asks every entry to delist and marks the publication stopped (after a 1 ms pause when it
  // ran). Returns at once; the entries delist afterwards on the pool.
  void WaitForStop();

  // A copy of the addresses and their entries while running; empty while stopped.
  std::list<Entry> GetPublicationDetails();
  // A copy of the addresses in the order added, running or not.
  std::vector<std::string> GetAddresses();
  // The bound mount while it lives, else empty.
  std::shared_ptr<Mount> GetMount();

private:
  // "<" + path + "> " of the bound mount, or of the path given at construction without one.
  std::string log_prefix();

  const std::string unbound_path;
  spinlock list_lock;
  std::list<Entry> entries;
  std::weak_ptr<Mount> mount;
  std::atomic<bool> running{false};
};
