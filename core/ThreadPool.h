#pragma once
// The thread pool: one manager thread that polls the registered work items whose time has
// come, and N - 2 worker threads that run the items the polls queued, high priority before
// normal before low. After each poll an item tells when it wants the next one (PollDelayMs):
// on the next cycle, after a pause, or only once woken (Wake, PollWithin). The manager sleeps
// until the earliest due poll or a request (registration, wake-up, stop).
//
// `ThreadPool` is a process-wide service of static members. `Start` runs once (start-up, after
// the listeners); `SignalStop` and `WaitForStop` run once (stop sequence). There is no restart.
// `Add`, `Remove`, `AddWork` and `SignalStop` may be called from any thread, also from inside
// an item's `Poll` or `Process`.
//
// Locks: `ntMutex` guards only the workers' wait and the notifications; a queue's spin lock may
// be taken while it is held, never the reverse. `manager_mutex` guards only the manager's sleep
// and its wake-ups, likewise before a queue's spin lock; the two are never held together. The
// schedule belongs to the manager thread.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/PollSchedule.h"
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
  // The workers Start makes: the pool size less two.
  static int WorkerCount();

  // Registers an item for polling at the manager's next cycle; ignored after the stop signal.
  static void Add(std::shared_ptr<ThreadPoolWork> item);
  // Deregisters one registration of the item at the manager's next cycle; a run already queued
  // still happens. Accepted also while stopping.
  static void Remove(std::shared_ptr<ThreadPoolWork> item);
  // Queues one run of the item and wakes one worker; NONE (or any other value) queues nothing.
  static void AddWork(std::shared_ptr<ThreadPoolWork> item, Priority priority);

  // An answer of PollDelayMs: no poll until the item is woken.
  static constexpr long long kWaitForWake = -1;
  // Every registration of the item is polled after `delay_ms` (on the manager's next cycle for
  // 0; a pause may end later, on the manager's grid: up to 3 ms, and up to 49 ms for a pause of
  // 200 ms or more while at most 1,024 items are registered) unless it is due sooner. Nothing
  // for an item that is not registered (any more), and nothing once the stop is signalled (the
  // stopping manager polls every item anyway). Any thread, also inside Poll or Process; takes no
  // lock the caller could be waiting for.
  static void PollWithin(const std::shared_ptr<ThreadPoolWork>& item, long long delay_ms);
  static void Wake(const std::shared_ptr<ThreadPoolWork>& item) { PollWithin(item, 0); }
  // Polls the item on the calling thread and queues the run it asks for, sparing the manager a
  // wake-up; its schedule is left as it is. Only for items whose Poll may run on any thread,
  // beside the manager's own polls. Before the start and once the stop is signalled, a Wake.
  static void PollHere(const std::shared_ptr<ThreadPoolWork>& item);

  // Wakes another worker when work is queued: a run calls it before it waits for something
  // outside (a brief item's worker would otherwise take the queue only after it). Any thread.
  static void ShareQueued();

  // Asks the manager to stop: every item is told `SignalStop` and the pool ends once every item
  // has removed itself. Returns at once.
  static void SignalStop();
  // Signals the stop, joins the manager, then wakes and joins the workers. Returns at once when
  // the pool was never started.
  static void WaitForStop();

private:
  enum class RequestKind : std::uint8_t { ADD, REMOVE, POLL_BY };
  // RUNNING; STOP_SIGNALLED: the first look after the stop signal, which still takes the
  // additions asked for before it; STOPPING: every cycle after that.
  enum class Phase : std::uint8_t { RUNNING, STOP_SIGNALLED, STOPPING };
  struct Request {
    RequestKind kind;
    // Held for ADD and REMOVE; a wake-up names its item without holding it, so that a wake-up
    // the manager has not taken yet (or never takes: a pool not started) keeps nothing alive.
    std::shared_ptr<ThreadPoolWork> item;
    const ThreadPoolWork* target;
    std::int64_t due;
  };

  static void Manager();
  static void Worker();
  // Milliseconds of the monotonic clock the schedule runs on.
  static std::int64_t NowMs();
  // Applies the queued registrations, removals and wake-ups in the order they were asked for;
  // wake-ups only while running (the stopping manager polls every item on each cycle). `batch`
  // is the manager's storage for the requests of a round, empty between calls.
  static void ApplyRequests(PollSchedule& schedule, std::int64_t now, Phase phase,
                            std::vector<Request>& batch);
  static void ApplyRequest(PollSchedule& schedule, std::int64_t now, Phase phase, Request& request);
  // Polls the entries due at `now` and puts each back at the time it asks for.
  static void PollDue(PollSchedule& schedule, std::int64_t now,
                      std::vector<std::uint32_t>& due_keys);
  // Polls every entry, in order of registration (the stopping manager's cycle).
  static void PollEvery(PollSchedule& schedule);
  // Sleeps until `until` (PollSchedule::kNever: without end) unless a request or the stop
  // signal comes first.
  static void SleepUntil(std::int64_t until);
  static void Ask(Request request);
  // Wakes the sleeping manager when `due` comes before the end of its sleep.
  static void WakeManager(std::int64_t due);
  // Queues one run of the item without waking a worker; false for NONE.
  static bool Enqueue(std::shared_ptr<ThreadPoolWork> item, Priority priority);
  static bool PopWork(std::shared_ptr<ThreadPoolWork>& item);
  static bool AllQueuesEmpty();
  // Wakes one waiting worker unless none waits or one woken earlier has not started yet.
  static void WakeOne();

  static std::atomic<bool> stop_signal;
  static std::atomic<bool> started;
  static std::atomic<bool> working;
  static std::atomic<std::int64_t> last_duration;
  // Workers inside (or about to enter) their wait on notifyThreads.
  static std::atomic<int> waiting_workers;
  // A worker was woken and has not yet looked at the queues.
  static std::atomic<bool> wake_pending;

  static concurrent_queue<std::shared_ptr<ThreadPoolWork>> high_queue;
  static concurrent_queue<std::shared_ptr<ThreadPoolWork>> norm_queue;
  static concurrent_queue<std::shared_ptr<ThreadPoolWork>> low_queue;
  // Registrations, removals and wake-ups for the manager, in the order they were asked for.
  static concurrent_queue<Request> requests;
  // When the sleeping manager wakes by itself: kNever while it sleeps without end, kAwake while
  // it is not sleeping (it looks at the requests before its next sleep anyway).
  static std::atomic<std::int64_t> manager_wakes_at;
  static constexpr std::int64_t kAwake = std::numeric_limits<std::int64_t>::min();
  static std::condition_variable manager_wake;
  static std::mutex manager_mutex;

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
// priority (and answers NONE while it is set), `Process` clears it at the end of its run. Right
// after each `Poll` the manager asks `PollDelayMs`; an item that answers kWaitForWake must call
// `ThreadPool::Wake` (or PollWithin) whenever a poll could answer otherwise, including after
// clearing its scheduled flag. After `SignalStop` an item must sooner or later call
// `ThreadPool::Remove` for itself; the stopping manager polls every item each cycle.
// Exceptions leaving `Poll` or `Process` are not caught.
class ThreadPoolWork {
public:
  virtual ~ThreadPoolWork() = default;
  // The base versions of the first three throw: they are reached only by misuse (a type that
  // derives from this interface but is never handed to the pool).
  virtual void SignalStop();
  // `elapsed_ms`: milliseconds since this registration's last poll (for its first poll, the
  // length of the manager's last cycle; while stopping, the 50 ms of a stopping cycle).
  virtual ThreadPool::Priority Poll(long long elapsed_ms);
  virtual void Process();
  virtual std::string Name();
  // Milliseconds until the next poll: 0 (the default) asks for it on the manager's next cycle,
  // kWaitForWake for none until a wake-up; a pause may end later, on the manager's grid (see
  // PollWithin). Manager thread, right after Poll.
  virtual long long PollDelayMs();
  // True when a run is short and waits for nothing outside (or calls ShareQueued before it
  // does): a worker then runs the few items queued behind it itself instead of waking another
  // for them. Any worker, before Process.
  virtual bool Brief();
};
