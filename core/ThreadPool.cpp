#include "core/ThreadPool.h"

#include <algorithm>
#include <chrono>

#include "core/Config.h"
#include "core/Log.h"
#include "core/OSTools.h"

namespace {

constexpr int kMinPoolSize = 3;
constexpr int kMaxPoolSize = 64;
constexpr long long kSmallMachineCores = 2;
constexpr int kSmallMachinePoolSize = 4;
// A pool of N threads has N - 2 workers.
constexpr int kNonWorkerThreads = 2;

constexpr std::int64_t kInitialDuration = 50;
constexpr std::int64_t kSlowCycleMs = 49;
constexpr std::int64_t kCyclePauseMs = 1;
constexpr std::int64_t kStopCycleMs = 50;
// How many items ahead of the poll their first cache line is fetched.
constexpr std::size_t kPrefetchAhead = 8;

std::int64_t MillisecondsSince(std::chrono::system_clock::time_point start) {
  auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now() - start)
          .count();
  return ns / 1000000;
}

void LogSlowCycle(std::int64_t ms) {
  LogWrite(Log::Level::NORMAL) << "ThreadPool polling taking too long. Took " << ms << " ms!"
                               << std::endl;
}

} // namespace

std::atomic<bool> ThreadPool::stop_signal{false};
std::atomic<bool> ThreadPool::working{true};
std::atomic<std::int64_t> ThreadPool::last_duration{kInitialDuration};
std::atomic<int> ThreadPool::waiting_workers{0};
std::atomic<bool> ThreadPool::wake_pending{false};

concurrent_queue<std::shared_ptr<ThreadPoolWork>> ThreadPool::high_queue;
concurrent_queue<std::shared_ptr<ThreadPoolWork>> ThreadPool::norm_queue;
concurrent_queue<std::shared_ptr<ThreadPoolWork>> ThreadPool::low_queue;
concurrent_queue<std::shared_ptr<ThreadPoolWork>> ThreadPool::poll_queue;
concurrent_queue<std::shared_ptr<ThreadPoolWork>> ThreadPool::work_to_add;
concurrent_queue<std::shared_ptr<ThreadPoolWork>> ThreadPool::work_to_rem;

std::thread ThreadPool::manager_thread;
std::vector<std::thread> ThreadPool::worker_pool;

std::condition_variable ThreadPool::notifyThreads;
std::mutex ThreadPool::ntMutex;

void ThreadPoolWork::SignalStop() {
  throw "ThreadPoolWork::SignalStop(): This shouldn't be called.";
}

ThreadPool::Priority ThreadPoolWork::Poll(long long) {
  throw "ThreadPoolWork::Poll(): This shouldn't be called.";
}

void ThreadPoolWork::Process() { throw "ThreadPoolWork::Process(): This shouldn't be called."; }

std::string ThreadPoolWork::Name() { return "ThreadPoolWork"; }

int ThreadPool::PoolSize() {
  int configured = Config::Get("ThreadPool", false)->GetValue(0);
  if (configured >= kMinPoolSize) {
    return std::min(configured, kMaxPoolSize);
  }
  long long cores = GetCoreCount();
  if (cores <= kSmallMachineCores) {
    return kSmallMachinePoolSize;
  }
  return static_cast<int>(cores);
}

void ThreadPool::Start() {
  int size = PoolSize();
  manager_thread = std::thread(&ThreadPool::Manager);
  LogWrite(Log::Level::NORMAL) << "Starting thread pool of " << size << " threads..." << std::endl;
  for (int i = 0; i < size - kNonWorkerThreads; ++i) {
    worker_pool.emplace_back(&ThreadPool::Worker);
  }
}

void ThreadPool::Add(std::shared_ptr<ThreadPoolWork> item) {
  if (stop_signal.load()) {
    return;
  }
  work_to_add.push(item);
}

void ThreadPool::Remove(std::shared_ptr<ThreadPoolWork> item) { work_to_rem.push(item); }

void ThreadPool::AddWork(std::shared_ptr<ThreadPoolWork> item, Priority priority) {
  switch (priority) {
  case Priority::HIGH:
    high_queue.push(item);
    break;
  case Priority::NORMAL:
    norm_queue.push(item);
    break;
  case Priority::LOW:
    low_queue.push(item);
    break;
  default:
    return;
  }
  WakeOne();
}

void ThreadPool::WakeOne() {
  // The fence pairs with the one in Worker: either that worker finds the work just queued, or
  // this call finds it counted as waiting, or finds the wake-up it will clear still pending.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // While every worker is busy, or one is already on its way, there is nobody to wake: then no
  // mutex and no system call. A worker that was woken wakes the next while work is left.
  if (waiting_workers.load() == 0 || wake_pending.load()) {
    return;
  }
  std::lock_guard<std::mutex> guard(ntMutex);
  if (waiting_workers.load() == 0 || wake_pending.load()) {
    return;
  }
  wake_pending.store(true);
  notifyThreads.notify_one();
}

void ThreadPool::SignalStop() { stop_signal.store(true); }

void ThreadPool::WaitForStop() {
  stop_signal.store(true);
  if (!manager_thread.joinable()) {
    return;
  }
  manager_thread.join();
  {
    std::lock_guard<std::mutex> guard(ntMutex);
    notifyThreads.notify_all();
  }
  // Joined without the mutex: a worker leaving its wait needs it.
  for (auto& worker : worker_pool) {
    if (worker.joinable()) {
      worker.join();
    }
  }
}

void ThreadPool::ApplyRemovals(std::vector<std::shared_ptr<ThreadPoolWork>>& polling,
                               std::vector<std::shared_ptr<ThreadPoolWork>>& carried) {
  auto erase = [&polling](const std::shared_ptr<ThreadPoolWork>& item) {
    auto it = std::find(polling.begin(), polling.end(), item);
    if (it == polling.end()) {
      return false;
    }
    polling.erase(it);
    return true;
  };
  // A removal carried from the last cycle is tried once more, then dropped.
  for (const auto& item : carried) {
    erase(item);
  }
  carried.clear();
  std::shared_ptr<ThreadPoolWork> item;
  while (work_to_rem.try_pop(item)) {
    if (!erase(item)) {
      carried.push_back(std::move(item));
    }
  }
}

void ThreadPool::PollAll(const std::vector<std::shared_ptr<ThreadPoolWork>>& polling) {
  // Straight from the polling list, which only this thread touches: no lock and no reference
  // count per item and cycle; an item is copied only when it is queued.
  const long long elapsed = last_duration.load();
  const std::size_t count = polling.size();
  for (std::size_t i = 0; i < count; ++i) {
    // With thousands of items the polls are bound by memory latency, not by their work: the
    // first bytes of an item a few places ahead are fetched while this one is polled.
    if (i + kPrefetchAhead < count) {
      // For writing: a poll lowers the item's countdown.
      __builtin_prefetch(polling[i + kPrefetchAhead].get(), 1);
    }
    const Priority answer = polling[i]->Poll(elapsed);
    if (answer != Priority::NONE) {
      AddWork(polling[i], answer);
    }
  }
}

void ThreadPool::Manager() {
  SetThreadName("ThreadPool Manager");
  std::vector<std::shared_ptr<ThreadPoolWork>> polling;
  std::vector<std::shared_ptr<ThreadPoolWork>> carried;

  while (!stop_signal.load()) {
    auto start = std::chrono::system_clock::now();
    std::shared_ptr<ThreadPoolWork> item;
    while (work_to_add.try_pop(item)) {
      polling.push_back(item);
    }
    item.reset();
    ApplyRemovals(polling, carried);
    PollAll(polling);

    std::int64_t d = MillisecondsSince(start);
    if (d > kSlowCycleMs) {
      LogSlowCycle(d);
      last_duration.store(d);
      continue;
    }
    last_duration.store(d + kCyclePauseMs);
    std::this_thread::sleep_for(std::chrono::milliseconds(kCyclePauseMs));
  }

  // Additions queued before the stop was signalled are still items of the pool: they are told
  // to stop like the rest. Add refuses anything later.
  std::shared_ptr<ThreadPoolWork> pending;
  while (work_to_add.try_pop(pending)) {
    polling.push_back(std::move(pending));
  }
  ApplyRemovals(polling, carried);
  // Safe to walk the list itself: an item's SignalStop that calls Remove only queues a request.
  for (const auto& item : polling) {
    item->SignalStop();
  }

  while (!polling.empty()) {
    auto start = std::chrono::system_clock::now();
    ApplyRemovals(polling, carried);
    PollAll(polling);

    std::int64_t e = MillisecondsSince(start);
    if (e > kSlowCycleMs) {
      LogSlowCycle(e);
      last_duration.store(e);
      continue;
    }
    last_duration.store(kStopCycleMs);
    std::this_thread::sleep_for(std::chrono::milliseconds(kStopCycleMs - e));
  }

  high_queue.clear();
  norm_queue.clear();
  low_queue.clear();
  working.store(false);
  std::lock_guard<std::mutex> guard(ntMutex);
  notifyThreads.notify_all();
}

bool ThreadPool::PopWork(std::shared_ptr<ThreadPoolWork>& item) {
  return high_queue.try_pop(item) || norm_queue.try_pop(item) || low_queue.try_pop(item);
}

bool ThreadPool::AllQueuesEmpty() {
  return high_queue.empty() && norm_queue.empty() && low_queue.empty();
}

void ThreadPool::Worker() {
  SetThreadName("ThreadPool Worker");
  while (working.load()) {
    std::shared_ptr<ThreadPoolWork> item;
    if (PopWork(item)) {
      if (high_queue.size() + norm_queue.size() + low_queue.size() > 0) {
        WakeOne();
      }
      item->Process();
      continue;
    }
    std::unique_lock<std::mutex> lock(ntMutex);
    // Counted before the test under the mutex: a wake-up is sent only while a worker may be
    // waiting, and always while holding the mutex, so none can fall between this test and the
    // wait.
    waiting_workers.fetch_add(1);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (working.load() && AllQueuesEmpty()) {
      notifyThreads.wait(lock);
    }
    waiting_workers.fetch_sub(1);
    // Whoever counted this worker as waiting may have held back its wake-up for the one pending:
    // clearing it comes before the next look at the queues.
    wake_pending.store(false);
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }
}
