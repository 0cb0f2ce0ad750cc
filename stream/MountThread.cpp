// Mount: its own thread and the orderly shutdown.
#include <chrono>
#include <ctime>
#include <mutex>
#include <thread>

#include "core/Log.h"
#include "stream/Mount.h"
#include "stream/Receiver.h"
#include "stream/StatsWatch.h"

namespace {

// A relay that stops is replaced within a pass; without relays a pass only takes the
// audience snapshot, which counts in whole seconds.
constexpr auto kRelayPassInterval = std::chrono::milliseconds(50);
constexpr auto kQuietPassInterval = std::chrono::seconds(1);

} // namespace

void Mount::Start() {
  std::unique_lock<std::mutex> guard(thread_mutex);
  // Tested under the mutex: a second Start that passed an unlocked test would join a thread
  // that has just started and never ends, holding the mutex that WaitForStop needs.
  if (running.load()) {
    guard.unlock();
    LogWrite(Log::Level::NORMAL) << "Attempting to start duplicate thread on Mount " << Address()
                                 << ".";
    return;
  }
  if (disabled.load()) {
    return;
  }
  if (thread.joinable()) {
    thread.join();
  }
  // A stop asked of the previous run (WaitForStop after that run had ended on its own leaves
  // the flag set) must not end this one at once.
  stop.store(false);
  closed.store(false);
  running.store(true);
  StatsWatch::Changed(this);
  // A plain pointer: the owners join the thread before they let the mount go.
  thread = std::thread([this] { Process(); });
}

void Mount::SignalStop() {
  stop.store(true);
  wake_thread();
}

void Mount::wake_thread() {
  // Taken so that a thread between its test and its wait cannot miss the notification.
  { std::lock_guard<std::mutex> guard(pass_mutex); }
  pass_wake.notify_all();
}

void Mount::WaitForStop() {
  SignalStop();
  std::lock_guard<std::mutex> guard(thread_mutex);
  if (thread.joinable()) {
    thread.join();
  }
}

bool Mount::IsRunning() { return running.load(); }

void Mount::Process() {
  // The relay walk's state for this run: the time of the latest start-over (the epoch until
  // the first one) and whether the run has made its first attempt.
  time_t relay_start_over = 0;
  bool first_relay_attempt = true;
  while (running.load()) {
    if (connected.load()) {
      do_stats_snap();
    }
    relay_step(relay_start_over, first_relay_attempt);
    if (stop.load()) {
      shutdown_pass();
    }
    bool relaying = false;
    {
      std::lock_guard<spinlock> guard(info_lock);
      relaying = !relay_addresses.empty();
    }
    std::unique_lock<std::mutex> lock(pass_mutex);
    pass_wake.wait_for(lock, relaying ? kRelayPassInterval : kQuietPassInterval,
                       [this] { return stop.load() || !running.load(); });
  }
}

void Mount::shutdown_pass() {
  std::vector<std::shared_ptr<Source>> dropped;
  std::shared_ptr<Source> relay = relay_source.load();
  {
    std::lock_guard<spinlock> guard(source_lock);
    change_active_source(nullptr);
    if (relay) {
      relay->RemoveEventListener(shared_from_this());
      relay->SignalStop();
    }
    // Pushed sources keep reading until their encoder leaves or the source registry stops
    // them; the mount only lets go. Released after the lock, never under it.
    dropped.swap(sources);
  }
  if (deleted.load()) {
    for (const auto& source : dropped) {
      LogWrite(Log::Level::NORMAL)
          << "<" << source->GetDescription().ip << "> " << (source == relay ? "Relay" : "Source")
          << " Disconnected: mount " << Address() << " deleted" << std::endl;
      source->RemoveEventListener(shared_from_this());
      source->SignalStop();
    }
  }
  dropped.clear();
  cleanup_buffer();
  LogWrite(Log::Level::NORMAL) << "Closing Mount " << Address() << " down";
  {
    // Before the stop flag clears: a registration sees one or the other, or it came first and
    // is among those kicked below.
    std::lock_guard<spinlock> guard(receiver_lock);
    closed.store(true);
  }
  stop.store(false);
  running.store(false);
  StatsWatch::Changed(this);
  for (const auto& receiver : GetReceiverList()) {
    receiver->Kick();
  }
}

void Mount::cleanup_buffer() {
  reader.store(nullptr);
  std::lock_guard<spinlock> guard(info_lock);
  details.content_type = kDefaultContentType;
}
