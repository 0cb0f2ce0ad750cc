#include "core/ThreadPool.h"

#include <algorithm>
#include <chrono>

#include "core/Config.h"
#include "core/Log.h"
#include "core/OSTools.h"

namespace {

constexpr long long kSmallMachineCores = 2;
constexpr int kSmallMachinePoolSize = 4;
// A pool of N threads has N - 2 workers.
constexpr int kNonWorkerThreads = 2;

constexpr std::int64_t kInitialDuration = 50;
constexpr std::int64_t kSlowCycleMs = 49;
constexpr std::int64_t kCyclePauseMs = 1;
constexpr std::int64_t kStopCycleMs = 50;
// Polls due after a pause fall on a grid, so that one wake-up of the manager serves every item
// whose pause ends close to another's; a wake-up without delay is never held back. While few
// items are registered, a pause as long as a streaming listener's takes the coarse grid: the
// listeners then share one wake-up of the manager and one of a worker, instead of each costing
// two thread switches per pass. With many, something is due on every step of the fine grid
// anyway, and passes spread over it do not crowd each other's locks.
constexpr std::int64_t kPauseGridMs = 4;
constexpr std::int64_t kCoarsePauseMs = 200;
constexpr std::int64_t kCoarseGridMs = 50;
constexpr std::size_t kCoarseGridItems = 1024;
// The manager's count of registrations, for the threads that ask for a poll after a pause.
std::atomic<std::size_t> registered_items{0};
// Storage the manager keeps for the requests it takes in one round.
constexpr std::size_t kKeptRequestCapacity = 1024;
// Items left queued from which a worker taking one wakes another.
constexpr std::uint64_t kShareQueueAt = 32;

std::int64_t DueAfter(std::int64_t now, long long delay_ms) {
  if (delay_ms <= 0) {
    return now;
  }
  const std::int64_t grid =
      delay_ms >= kCoarsePauseMs &&
              registered_items.load(std::memory_order_relaxed) <= kCoarseGridItems
          ? kCoarseGridMs
          : kPauseGridMs;
  const std::int64_t due = now + delay_ms;
  return (due + grid - 1) / grid * grid;
}

void LogSlowCycle(std::int64_t ms) {
  LogWrite(Log::Level::NORMAL) << "ThreadPool polling taking too long. Took " << ms << " ms!"
                               << std::endl;
}

} // namespace

std::atomic<bool> ThreadPool::stop_signal{false};
std::atomic<bool> ThreadPool::started{false};
std::atomic<bool> ThreadPool::working{true};
std::atomic<std::int64_t> ThreadPool::last_duration{kInitialDuration};
std::atomic<int> ThreadPool::waiting_workers{0};
std::atomic<bool> ThreadPool::wake_pending{false};

concurrent_queue<std::shared_ptr<ThreadPoolWork>> ThreadPool::high_queue;
concurrent_queue<std::shared_ptr<ThreadPoolWork>> ThreadPool::norm_queue;
concurrent_queue<std::shared_ptr<ThreadPoolWork>> ThreadPool::low_queue;
concurrent_queue<ThreadPool::Request> ThreadPool::requests;
std::atomic<std::int64_t> ThreadPool::manager_wakes_at{ThreadPool::kAwake};
std::condition_variable ThreadPool::manager_wake;
std::mutex ThreadPool::manager_mutex;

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

long long ThreadPoolWork::PollDelayMs() { return 0; }

bool ThreadPoolWork::Brief() { return false; }

int ThreadPool::PoolSize() {
  // The key's row holds it to 3 to 64, or 0 for the default.
  const int configured = Config::Number("ThreadPool");
  if (configured != 0) {
    return configured;
  }
  long long cores = GetCoreCount();
  if (cores <= kSmallMachineCores) {
    return kSmallMachinePoolSize;
  }
  return static_cast<int>(cores);
}

int ThreadPool::WorkerCount() { return PoolSize() - kNonWorkerThreads; }

void ThreadPool::Start() {
  int size = PoolSize();
  manager_thread = std::thread(&ThreadPool::Manager);
  LogWrite(Log::Level::NORMAL) << "Starting thread pool of " << size << " threads..." << std::endl;
  for (int i = 0; i < size - kNonWorkerThreads; ++i) {
    worker_pool.emplace_back(&ThreadPool::Worker);
  }
  started.store(true);
}

std::int64_t ThreadPool::NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void ThreadPool::Ask(Request request) {
  const std::int64_t due = request.due;
  requests.push(request);
  WakeManager(due);
}

void ThreadPool::WakeManager(std::int64_t due) {
  // Pairs with the fence in SleepUntil: either the manager finds the request before it sleeps,
  // or this finds it sleeping and wakes it.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (due >= manager_wakes_at.load()) {
    return;
  }
  {
    std::lock_guard<std::mutex> guard(manager_mutex);
    if (due >= manager_wakes_at.load()) {
      return;
    }
    // Marked awake at once, so that the wake-ups that follow before it runs cost no system call.
    manager_wakes_at.store(kAwake);
  }
  // Told after the mutex is let go, as a worker is (WakeOne): a manager that was to sleep was
  // inside its wait while the mutex was held here. A late notification only ends a later sleep
  // early, which costs a cycle.
  manager_wake.notify_one();
}

void ThreadPool::Add(std::shared_ptr<ThreadPoolWork> item) {
  if (stop_signal.load()) {
    return;
  }
  const ThreadPoolWork* target = item.get();
  Ask(Request{RequestKind::ADD, std::move(item), target, NowMs()});
}

void ThreadPool::Remove(std::shared_ptr<ThreadPoolWork> item) {
  // At once: the schedule holds the item alive until the removal is applied.
  const ThreadPoolWork* target = item.get();
  Ask(Request{RequestKind::REMOVE, std::move(item), target, NowMs()});
}

void ThreadPool::PollWithin(const std::shared_ptr<ThreadPoolWork>& item, long long delay_ms) {
  if (!item || stop_signal.load()) {
    return;
  }
  Ask(Request{RequestKind::POLL_BY, nullptr, item.get(), DueAfter(NowMs(), delay_ms)});
}

void ThreadPool::PollHere(const std::shared_ptr<ThreadPoolWork>& item) {
  if (!item) {
    return;
  }
  if (!started.load() || stop_signal.load()) {
    Wake(item);
    return;
  }
  AddWork(item, item->Poll(0));
}

void ThreadPool::AddWork(std::shared_ptr<ThreadPoolWork> item, Priority priority) {
  if (Enqueue(std::move(item), priority)) {
    WakeOne();
  }
}

bool ThreadPool::Enqueue(std::shared_ptr<ThreadPoolWork> item, Priority priority) {
  switch (priority) {
  case Priority::HIGH:
    high_queue.push(std::move(item));
    return true;
  case Priority::NORMAL:
    norm_queue.push(std::move(item));
    return true;
  case Priority::LOW:
    low_queue.push(std::move(item));
    return true;
  default:
    return false;
  }
}

void ThreadPool::WakeOne() {
  // The fence pairs with the one in Worker: either that worker finds the work just queued, or
  // this call finds it counted as waiting, or finds the wake-up it will clear still pending.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // While every worker is busy, or one is already on its way, there is nobody to wake: then no
  // mutex and no system call. A worker that was woken wakes the next while much work is left.
  if (waiting_workers.load() == 0 || wake_pending.load()) {
    return;
  }
  {
    std::lock_guard<std::mutex> guard(ntMutex);
    if (waiting_workers.load() == 0 || wake_pending.load()) {
      return;
    }
    wake_pending.store(true);
  }
  // Told after the mutex is let go, so the woken worker does not block on it at once. Every
  // worker counted as waiting was inside its wait while the mutex was held here, and each one
  // that leaves it clears the pending mark, so the mark cannot outlive the waits.
  notifyThreads.notify_one();
}

void ThreadPool::ShareQueued() {
  if (!AllQueuesEmpty()) {
    WakeOne();
  }
}

void ThreadPool::SignalStop() {
  stop_signal.store(true);
  WakeManager(ThreadPool::kAwake + 1);
}

void ThreadPool::WaitForStop() {
  SignalStop();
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

void ThreadPool::ApplyRequests(PollSchedule& schedule, std::int64_t now, Phase phase,
                               std::vector<Request>& batch) {
  // Taken in rounds, each under one hold of the queue's lock, which every worker's pass needs
  // for its next wake-up. Each request is let go of before the next is applied: the last
  // reference to an item may go with it, and a destructor may ask the pool for something.
  for (requests.take_all(batch); !batch.empty(); requests.take_all(batch)) {
    for (Request& request : batch) {
      ApplyRequest(schedule, now, phase, request);
      request = Request();
    }
    batch.clear();
    // A burst (a ramp of new connections) leaves no lasting storage behind.
    if (batch.capacity() > kKeptRequestCapacity) {
      std::vector<Request>().swap(batch);
    }
  }
}

void ThreadPool::ApplyRequest(PollSchedule& schedule, std::int64_t now, Phase phase,
                              Request& request) {
  switch (request.kind) {
  case RequestKind::ADD:
    // An addition that slipped in after the stop began would never be told to stop.
    if (phase != Phase::STOPPING) {
      schedule.Add(std::move(request.item), now);
    }
    break;
  case RequestKind::REMOVE:
    schedule.Remove(request.target);
    break;
  case RequestKind::POLL_BY:
    if (phase == Phase::RUNNING) {
      schedule.PollBy(request.target, request.due);
    }
    break;
  }
}

void ThreadPool::PollDue(PollSchedule& schedule, std::int64_t now,
                         std::vector<std::uint32_t>& due_keys) {
  schedule.TakeDue(now, due_keys);
  const std::int64_t cycle = last_duration.load();
  // One worker is woken for the runs of a cycle, once they are queued, and takes them in turn;
  // waking one for each run as it is queued would wake several, each for a run or two, and
  // each wake-up costs two thread switches. A long queue is shared out as it is taken, and a
  // burst gets a worker started while the rest is still polled; a run of high priority (a
  // packet buffer's pass) does not wait for the rest.
  std::uint64_t unannounced = 0;
  for (std::uint32_t key : due_keys) {
    PollSchedule::Entry* entry = schedule.Find(key);
    if (entry == nullptr) {
      continue;
    }
    // Its own time since its last poll; a new entry gets the length of the last cycle.
    const std::int64_t elapsed = entry->fresh ? cycle : now - entry->last_poll;
    ThreadPoolWork* item = entry->item.get();
    const Priority answer = item->Poll(elapsed);
    if (Enqueue(entry->item, answer) &&
        (answer == Priority::HIGH || ++unannounced == kShareQueueAt)) {
      WakeOne();
      unannounced = 0;
    }
    const long long delay = item->PollDelayMs();
    schedule.Reschedule(key, now, delay < 0 ? PollSchedule::kNever : DueAfter(now, delay));
  }
  if (unannounced > 0) {
    WakeOne();
  }
}

void ThreadPool::PollEvery(PollSchedule& schedule) {
  const long long elapsed = last_duration.load();
  for (std::uint32_t key : schedule.Keys()) {
    PollSchedule::Entry* entry = schedule.Find(key);
    if (entry == nullptr) {
      continue;
    }
    const Priority answer = entry->item->Poll(elapsed);
    if (answer != Priority::NONE) {
      AddWork(entry->item, answer);
    }
  }
}

void ThreadPool::SleepUntil(std::int64_t until) {
  std::unique_lock<std::mutex> lock(manager_mutex);
  manager_wakes_at.store(until);
  // Pairs with the fence in WakeManager.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (requests.size() == 0 && !stop_signal.load()) {
    if (until == PollSchedule::kNever) {
      manager_wake.wait(lock);
    } else {
      const auto deadline = std::chrono::steady_clock::time_point(std::chrono::milliseconds(until));
      manager_wake.wait_until(lock, deadline);
    }
  }
  manager_wakes_at.store(kAwake);
}

void ThreadPool::Manager() {
  SetThreadName("ThreadPool Manager");
  PollSchedule schedule;
  std::vector<std::uint32_t> due_keys;
  std::vector<Request> batch;

  std::int64_t start = NowMs();
  while (!stop_signal.load()) {
    ApplyRequests(schedule, start, Phase::RUNNING, batch);
    registered_items.store(schedule.Size(), std::memory_order_relaxed);
    PollDue(schedule, start, due_keys);

    const std::int64_t end = NowMs();
    const std::int64_t d = end - start;
    if (d > kSlowCycleMs) {
      LogSlowCycle(d);
      last_duration.store(d);
      start = end;
      continue;
    }
    last_duration.store(d + kCyclePauseMs);
    // At least the pause of a cycle, so that an item asking on every cycle is polled about once
    // a millisecond; without anything due, until a request comes.
    const std::int64_t next = schedule.NextDue();
    SleepUntil(next == PollSchedule::kNever ? next : std::max(next, end + kCyclePauseMs));
    start = NowMs();
  }

  // Additions queued before the stop was signalled are still items of the pool: they are told
  // to stop like the rest. Add refuses anything later.
  ApplyRequests(schedule, NowMs(), Phase::STOP_SIGNALLED, batch);
  // Safe to walk the entries: an item's SignalStop that calls Remove only queues a request.
  for (std::uint32_t key : schedule.Keys()) {
    schedule.Find(key)->item->SignalStop();
  }

  while (schedule.Size() != 0) {
    auto cycle_start = std::chrono::steady_clock::now();
    ApplyRequests(schedule, NowMs(), Phase::STOPPING, batch);
    PollEvery(schedule);

    const std::int64_t e = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - cycle_start)
                               .count();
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
      // A few items are done by this worker in turn sooner than another could be woken for
      // them, when the one it takes now is brief; a longer queue is shared out.
      const std::uint64_t left = high_queue.size() + norm_queue.size() + low_queue.size();
      if (left >= kShareQueueAt || (left > 0 && !item->Brief())) {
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
