#pragma once
// The thread pool: one manager thread that polls every registered work item about once a
// millisecond, and N - 2 worker threads that run the items the polls queued, high priority
// before normal before low.
//
// `ThreadPool` is a process-wide service of static members. `Start` runs once (start-up, after
// the listeners); `SignalStop` and `WaitForStop` run once (stop sequence). There is no restart.
// `Add`, `Remove`, `AddWork` and `SignalStop` may be called from any thread, also from inside
// an item's `Poll` or `Process`.
//
// Locks: `ntMutex` guards only the workers' wait and the notifications; a queue's spin lock may
// be taken while it is held, never the reverse. The polling list belongs to the manager thread.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/concurrent_queue.h"

class ThreadPoolWork;

class ThreadPool {
public:
  enum class Priority : std::uint8_t {
    HIGH = 0,
    NORMAL = 1,
    LOW = 2,
    NONE = 3, // nothing to do; never queued
  };

  // Sizes the pool from the key ThreadPool, starts the manager and the workers. Called once.
  static void Start();
  // The pool size that Start uses: ThreadPool when it is 3 or more (at most 64), else the
  // number of online cores, or 4 when that is 2 or less.
  static int PoolSize();

  // Registers an item for polling at the manager's next cycle; ignored after the stop signal.
  static void Add(std::shared_ptr<ThreadPoolWork> item);
  // Deregisters one registration of the item at the manager's next cycle; a run already queued
  // still happens. Accepted also while stopping.
  static void Remove(std::shared_ptr<ThreadPoolWork> item);
  // Queues one run of the item and wakes one worker; NONE (or any other value) queues nothing.
  static void AddWork(std::shared_ptr<ThreadPoolWork> item, Priority priority);

  // Asks the manager to stop: every item is told `SignalStop` and the pool ends once every item
  // has removed itself. Returns at once.
  static void SignalStop();
  // Signals the stop, joins the manager, then wakes and joins the workers. Returns at once when
  // the pool was never started.
  static void WaitForStop();

private:
  static void Manager();
  static void Worker();
  // One pass of the manager over the request queues and the polling list.
  // `carried` holds removals that found nothing in the previous cycle: a Remove that overtakes
  // the Add of the same item (queued after the manager took the additions) still applies.
  static void ApplyRemovals(std::vector<std::shared_ptr<ThreadPoolWork>>& polling,
                            std::vector<std::shared_ptr<ThreadPoolWork>>& carried);
  static void PollAll(const std::vector<std::shared_ptr<ThreadPoolWork>>& polling);
  static bool PopWork(std::shared_ptr<ThreadPoolWork>& item);
  static bool AllQueuesEmpty();
  // Wakes one waiting worker unless none waits or one woken earlier has not started yet.
  static void WakeOne();

  static std::atomic<bool> stop_signal;
  static std::atomic<bool> working;
  static std::atomic<std::int64_t> last_duration;
  // Workers inside (or about to enter) their wait on notifyThreads.
  static std::atomic<int> waiting_workers;
  // A worker was woken and has not yet looked at the queues.
  static std::atomic<bool> wake_pending;

  static concurrent_queue<std::shared_ptr<ThreadPoolWork>> high_queue;
  static concurrent_queue<std::shared_ptr<ThreadPoolWork>> norm_queue;
  static concurrent_queue<std::shared_ptr<ThreadPoolWork>> low_queue;
  static concurrent_queue<std::shared_ptr<ThreadPoolWork>> poll_queue;
  static concurrent_queue<std::shared_ptr<ThreadPoolWork>> work_to_add;
  static concurrent_queue<std::shared_ptr<ThreadPoolWork>> work_to_rem;

  static std::thread manager_thread;
  static std::vector<std::thread> worker_pool;

  static std::condition_variable notifyThreads;
  static std::mutex ntMutex;
};

// The interface of work items. Items are made with std::make_shared of their concrete type
// and handed around as std::shared_ptr<ThreadPoolWork>, so no virtual destructor is needed.
//
// Contract: `Poll` runs on the manager thread between the polls of all other items: it only
// tests flags and counters and never blocks. The pool queues an item once for every answer other
// than NONE, so each item keeps its own atomic scheduled flag: `Poll` sets it when it answers a
// priority (and answers NONE while it is set), `Process` clears it at the end of its run. After
// `SignalStop` an item must sooner or later call `ThreadPool::Remove` for itself.
// Exceptions leaving `Poll` or `Process` are not caught.
class ThreadPoolWork {
public:
  virtual ~ThreadPoolWork() = default;
  // The base versions of the first three throw: they are reached only by misuse (a type that
  // derives from this interface but is never handed to the pool).
  virtual void SignalStop();
  virtual ThreadPool::Priority Poll(long long elapsed_ms);
  virtual void Process();
  virtual std::string Name();
};
