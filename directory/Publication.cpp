/*
 * Keeps the directory addresses of one mount, with a YellowPage entry for each, and starts and
 * stops them together. AddAddress picks the entry's type from the address; Start binds the entries
 * to the current mount and schedules them, and WaitForStop asks for their delisting before
 * clearing running. The list and the mount are guarded by list_lock, which is not re-entrant, so
 * methods that need GetMount call it before taking the lock.
 */
#include "directory/Publication.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "core/Log.h"
#include "core/url.h"
#include "directory/IcecastYP.h"
#include "directory/ShoutcastYP.h"
#include "stream/Mount.h"
#include "stream/PullSource.h"

namespace {

constexpr const char* kHttpScheme = "http://";
constexpr const char* kHttpsScheme = "https://";
// Lets a delisting that was just queued start before the publication reads as stopped.
constexpr auto kStopPause = std::chrono::milliseconds(1);

} // namespace

Publication::Publication(std::string mount_path) : unbound_path(std::move(mount_path)) {}

// Takes list_lock through GetMount, so a caller already holding it would spin forever. The stored
// path stands in when no mount is bound or it has gone.
std::string Publication::log_prefix() {
  std::shared_ptr<Mount> bound = GetMount();
  return "<" + (bound ? bound->Address() : unbound_path) + "> ";
}

void Publication::AddAddress(std::string address) {
  const std::string prefix = log_prefix();
  std::shared_ptr<Mount> bound = GetMount();
  // A directory address may carry its password; no log line shows it.
  const std::string shown = PullSource::RedactAddress(address);
  std::lock_guard<spinlock> guard(list_lock);
  for (const auto& existing : entries) {
    if (existing.first == address) {
      LogWrite(Log::Level::NORMAL)
          << prefix << shown << " is already in the publication list" << std::endl;
      return;
    }
  }
  std::shared_ptr<YellowPage> entry;
  if (ShoutcastYP::IsDirectoryAddress(address)) {
    entry = std::make_shared<ShoutcastYP>(bound, address);
  } else if (address.starts_with(kHttpsScheme)) {
    LogWrite(Log::Level::NORMAL)
        << prefix << shown
        << " requires TLS/SSL support, Quillmoor does not support this type of HTTP connection"
        << " for directory listings." << std::endl;
    return;
  } else if (!address.starts_with(kHttpScheme) || !url(address).IsValid()) {
    LogWrite(Log::Level::NORMAL) << prefix << shown << " is an invalid publication address"
                                 << std::endl;
    return;
  } else {
    entry = std::make_shared<IcecastYP>(bound, address);
  }
  entries.emplace_back(address, entry);
  // When not running, the entry waits in the list until Start schedules it.
  if (running.load()) {
    entry->Schedule();
  }
}

void Publication::RemoveAddress(std::string address) {
  std::lock_guard<spinlock> guard(list_lock);
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (it->first == address) {
      // Signalled before the list drops its reference; an unknown address changes nothing.
      it->second->SignalStop();
      entries.erase(it);
      return;
    }
  }
}

void Publication::SetMount(std::shared_ptr<Mount> new_mount) {
  // Entries receive their mount in Start, so a change while running would not reach them.
  if (running.load()) {
    LogWrite(Log::Level::NORMAL) << "Error: Cannot change Publication Mount while its running"
                                 << std::endl;
    return;
  }
  std::lock_guard<spinlock> guard(list_lock);
  mount = new_mount;
}

void Publication::Start() {
  std::shared_ptr<Mount> bound = GetMount();
  if (!bound) {
    LogWrite(Log::Level::NORMAL) << "Error: Publication Thread has no Mount!" << std::endl;
    return;
  }
  if (running.load()) {
    LogWrite(Log::Level::NORMAL) << "<" << bound->Address()
                                 << "> Publication Thread already started" << std::endl;
    return;
  }
  running.store(true);
  std::lock_guard<spinlock> guard(list_lock);
  for (const auto& entry : entries) {
    // An entry may have been made before any mount was bound, so it is reset and given the current
    // one before it is scheduled.
    entry.second->Reset();
    entry.second->SetMount(bound);
    entry.second->Schedule();
  }
}

bool Publication::IsRunning() { return running.load(); }

void Publication::SignalStop() {
  std::lock_guard<spinlock> guard(list_lock);
  for (const auto& entry : entries) {
    entry.second->Remove();
  }
}

void Publication::WaitForStop() {
  SignalStop();
  if (!running.load()) {
    return;
  }
  // Slept without list_lock, because waiters on a spinlock burn processor time. Until the pause
  // ends, running stays true and the details remain visible.
  std::this_thread::sleep_for(kStopPause);
  std::lock_guard<spinlock> guard(list_lock);
  running.store(false);
}

std::list<Publication::Entry> Publication::GetPublicationDetails() {
  if (!running.load()) {
    return {};
  }
  std::lock_guard<spinlock> guard(list_lock);
  // The list is copied but its entries are shared, so a caller can keep using one after
  // RemoveAddress has dropped it.
  return entries;
}

std::vector<std::string> Publication::GetAddresses() {
  std::lock_guard<spinlock> guard(list_lock);
  std::vector<std::string> addresses;
  for (const auto& entry : entries) {
    addresses.push_back(entry.first);
  }
  return addresses;
}

std::shared_ptr<Mount> Publication::GetMount() {
  std::lock_guard<spinlock> guard(list_lock);
  // The mount is not kept alive by the publication; the result is null once its owners have
  // released it.
  return mount.lock();
}
