/*
 * Looks up listeners' host names one after another on a single background thread, fed by a queue.
 * The configuration key decides at start-up, and again at each change, whether that thread runs.
 * One flag admits a single launch and opens the queue to new listeners; the thread clears it
 * itself when its loop ends. The other flag is the stop request, which the loop reads between
 * lookups.
 */
#include "stream/NameLookupThread.h"

#include <time.h>

#include "core/Config.h"
#include "core/Log.h"
#include "core/OSTools.h"
#include "stream/Mount.h"
#include "stream/MountList.h"
#include "stream/Receiver.h"

namespace {

constexpr long kPauseNanoseconds = 500L * 1000 * 1000;

} // namespace

std::atomic<bool> NameLookupThread::started{false};
std::atomic<bool> NameLookupThread::stop{false};
std::mutex NameLookupThread::thread_lock;
std::thread NameLookupThread::lookup_thread;
std::shared_ptr<NameLookupListener> NameLookupThread::listener;
concurrent_queue<std::shared_ptr<Receiver>> NameLookupThread::recv_list;

bool NameLookupListener::OnConfigNodeChanged(std::shared_ptr<ConfigNode> changed, std::string) {
  // A missing node counts as switched off. Stopping blocks the calling thread until a lookup in
  // progress has finished.
  if (changed && Config::Truth("NameLookups", *changed)) {
    NameLookupThread::Start();
  } else {
    NameLookupThread::WaitForStop();
  }
  return false;
}

void NameLookupThread::Init() {
  std::shared_ptr<ConfigNode> node;
  {
    std::lock_guard<std::mutex> guard(thread_lock);
    // The listener doubles as the mark that Init has already run.
    if (listener) {
      return;
    }
    stop.store(false);
    node = Config::Get("NameLookups", false);
    listener = std::make_shared<NameLookupListener>(node);
  }
  node->AddListener(listener.get());
  if (Config::Truth("NameLookups", *node)) {
    // Called with thread_lock released: launch takes the same non-recursive mutex and would
    // deadlock.
    Start();
  }
}

void NameLookupThread::Start() {
  // The exchange lets just one of several simultaneous callers go on to launch.
  if (started.exchange(true)) {
    return;
  }
  stop.store(false);
  launch();
}

void NameLookupThread::launch() {
  std::lock_guard<std::mutex> guard(thread_lock);
  // A thread that ended on its own is joined before its object is reused.
  if (lookup_thread.joinable()) {
    lookup_thread.join();
  }
  lookup_thread = std::thread(ProcessLookups);
}

void NameLookupThread::SignalStop() { stop.store(true); }

void NameLookupThread::WaitForStop() {
  stop.store(true);
  std::lock_guard<std::mutex> guard(thread_lock);
  if (lookup_thread.joinable()) {
    // Joining under thread_lock works because ProcessLookups does not take that lock itself.
    lookup_thread.join();
  }
}

void NameLookupThread::AddReceiver(std::shared_ptr<Receiver> receiver) {
  if (!receiver || !started.load()) {
    return;
  }
  recv_list.push(receiver);
}

void NameLookupThread::ProcessLookups() {
  SetThreadName("NameLookup Process");
  LogWrite(Log::Level::NORMAL) << "Name Lookup Thread started." << std::endl;
  // Listeners admitted before the thread ran are looked up too.
  for (const auto& mount : MountList::GetAllMounts(false)) {
    for (const auto& receiver : mount->GetReceiverList()) {
      recv_list.push(receiver);
    }
  }
  while (!stop.load()) {
    std::shared_ptr<Receiver> next;
    if (recv_list.try_pop(next)) {
      next->ResolveHostname();
      // Skips the pause, so a backlog is worked off without half-second gaps.
      continue;
    }
    timespec pause{0, kPauseNanoseconds};
    nanosleep(&pause, nullptr);
  }
  // A Start from here on waits in launch for this thread to end, so the clear below is over before
  // the next thread fills the queue.
  started.store(false);
  recv_list.clear();
  LogWrite(Log::Level::NORMAL) << "Name Lookup Thread stopped." << std::endl;
}
