#include "directory/Publication.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "core/Log.h"
#include "stream/Mount.h"

namespace {

constexpr const char* kHttpScheme = "http://";
constexpr const char* kHttpsScheme = "https://";
// Lets a delisting that was just queued start before the publication reads as stopped.
constexpr auto kStopPause = std::chrono::milliseconds(1);

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

} // namespace

Publication::Publication() = default;

std::string Publication::log_prefix() {
  std::shared_ptr<Mount> bound = GetMount();
  return "<" + (bound ? bound->Address() : std::string()) + "> ";
}

void Publication::AddAddress(std::string address) {
  std::string prefix = log_prefix();
  std::lock_guard<spinlock> guard(list_lock);
  for (const auto& existing : addresses) {
    if (existing == address) {
      LogWrite(Log::Level::NORMAL) << prefix << address << " is already in the publication list";
      return;
    }
  }
  if (StartsWith(address, kHttpsScheme)) {
    LogWrite(Log::Level::NORMAL)
        << prefix << address
        << " requires TLS/SSL support, Quillmoor does not support this type of HTTP connection.";
    return;
  }
  if (!StartsWith(address, kHttpScheme)) {
    LogWrite(Log::Level::NORMAL) << prefix << address << " is an invalid publication address";
    return;
  }
  addresses.push_back(address);
}

void Publication::RemoveAddress(std::string address) {
  std::lock_guard<spinlock> guard(list_lock);
  for (auto it = addresses.begin(); it != addresses.end(); ++it) {
    if (*it == address) {
      addresses.erase(it);
      return;
    }
  }
}

void Publication::SetMount(std::shared_ptr<Mount> new_mount) {
  if (running.load()) {
    LogWrite(Log::Level::NORMAL) << "Error: Cannot change Publication Mount while its running";
    return;
  }
  std::lock_guard<spinlock> guard(list_lock);
  mount = new_mount;
}

void Publication::Start() {
  std::shared_ptr<Mount> bound;
  {
    std::lock_guard<spinlock> guard(list_lock);
    bound = mount.lock();
  }
  if (!bound) {
    LogWrite(Log::Level::NORMAL) << "Error: Publication Thread has no Mount!";
    return;
  }
  if (running.load()) {
    LogWrite(Log::Level::NORMAL) << "<" << bound->Address()
                                 << "> Publication Thread already started";
    return;
  }
  running.store(true);
}

bool Publication::IsRunning() { return running.load(); }

void Publication::WaitForStop() {
  if (!running.load()) {
    return;
  }
  std::this_thread::sleep_for(kStopPause);
  std::lock_guard<spinlock> guard(list_lock);
  running.store(false);
}

std::vector<std::string> Publication::GetAddresses() {
  std::lock_guard<spinlock> guard(list_lock);
  return addresses;
}

std::shared_ptr<Mount> Publication::GetMount() {
  std::lock_guard<spinlock> guard(list_lock);
  return mount.lock();
}
