#include "core/ThreadPool.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/Config.h"
#include "core/OSTools.h"
#include "support/EventLogTap.h"
#include "support/Patterns.h"
#include "support/TestSupport.h"
#include "support/ThreadWait.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Priority = ThreadPool::Priority;

// The pool starts once per process, so every scenario that starts it runs in a fresh child
// process (a death-test child re-runs this binary). A scenario collects its failed checks on
// standard error and exits with 0 only when all of them held.
class Checks {
public:
  void Expect(bool ok, const std::string& what) {
    if (!ok) {
      std::cerr << "check failed: " << what << std::endl;
      failed_ = true;
    }
  }
  [[noreturn]] void Finish() { std::exit(failed_ ? 1 : 0); }

private:
  bool failed_ = false;
};

#define RUN_IN_FRESH_PROCESS(...)                                                                  \
  do {                                                                                             \
    GTEST_FLAG_SET(death_test_style, "threadsafe");                                                \
    EXPECT_EXIT((__VA_ARGS__)(), ::testing::ExitedWithCode(0), "");                                \
  } while (0)

// Waits until every worker, or the manager, sleeps on its condition variable.
bool WorkersAsleep() {
  return testsupport::WaitFor([] { return testsupport::ThreadsWaitOnFutex("ThreadPool Work"); },
                              10s);
}
bool ManagerAsleep() {
  return testsupport::WaitFor([] { return testsupport::ThreadsWaitOnFutex("ThreadPool Mana"); },
                              10s);
}

void SetPoolSize(const std::string& value) {
  if (value.empty()) {
    return;
  }
  Config::Get("ThreadPool", true)->SetValue(value);
}

// Thread names of this process, as the system shows them (15 bytes at most).
std::vector<std::string> ThreadNames() {
  std::vector<std::string> names;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) {
    return names;
  }
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') {
      continue;
    }
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  closedir(dir);
  return names;
}

int CountNamed(const std::string& name) {
  int n = 0;
  for (const auto& t : ThreadNames()) {
    n += t == name ? 1 : 0;
  }
  return n;
}

int ExpectedCoreRuleSize() {
  long long cores = GetCoreCount();
  return cores <= 2 ? 4 : static_cast<int>(cores);
}

// An item that records the order of its runs.
class Recorder : public ThreadPoolWork {
public:
  Recorder(std::string tag, std::vector<std::string>* log, std::mutex* mu)
      : tag_(std::move(tag)), log_(log), mu_(mu) {}
  void SignalStop() override {}
  Priority Poll(long long) override { return Priority::NONE; }
  void Process() override {
    std::lock_guard<std::mutex> guard(*mu_);
    log_->push_back(tag_);
  }

private:
  std::string tag_;
  std::vector<std::string>* log_;
  std::mutex* mu_;
};

TEST(ThreadPoolSize, FollowsTheConfiguredValueWithinItsBounds) {
  struct Case {
    std::string value;
    int expected;
  };
  const Case cases[] = {
      {"3", 3},  {"4", 4},  {"64", 64}, {"65", 64},  {"100", 64},
      {"2", -1}, {"0", -1}, {"-7", -1}, {"abc", -1},
  };
  for (const auto& c : cases) {
    Config::Get("ThreadPool", true)->SetValue(c.value);
    int expected = c.expected < 0 ? ExpectedCoreRuleSize() : c.expected;
    EXPECT_EQ(ThreadPool::PoolSize(), expected) << "ThreadPool=" << c.value;
  }
  Config::Get("ThreadPool", true)->SetValue("");
  EXPECT_EQ(ThreadPool::PoolSize(), ExpectedCoreRuleSize()) << "ThreadPool unset";
}

// Starts a pool of the configured size and checks the announced size and the named threads.
void StartedPoolHasNamedThreads(const std::string& value, int expected_size) {
  Checks check;
  SetPoolSize(value);
  testsupport::EventLogTap log;
  ThreadPool::Start();
  std::string announced =
      "Starting thread pool of " + std::to_string(expected_size) + " threads...";
  check.Expect(!log.WaitForLine(announced, 5s).empty(), "log line: " + announced);
  bool named = testsupport::WaitFor(
      [&] {
        return CountNamed("ThreadPool Work") == expected_size - 2 &&
               CountNamed("ThreadPool Mana") == 1;
      },
      5s);
  check.Expect(named, "one manager and " + std::to_string(expected_size - 2) + " workers; got " +
                          std::to_string(CountNamed("ThreadPool Work")) + " workers and " +
                          std::to_string(CountNamed("ThreadPool Mana")) + " managers");
  ThreadPool::WaitForStop();
  check.Finish();
}

TEST(ThreadPoolStart, ThreeGivesOneWorker) {
  RUN_IN_FRESH_PROCESS([] { StartedPoolHasNamedThreads("3", 3); });
}

TEST(ThreadPoolStart, SixtyFiveIsCutToSixtyFour) {
  RUN_IN_FRESH_PROCESS([] { StartedPoolHasNamedThreads("65", 64); });
}

TEST(ThreadPoolStart, UnsetFollowsTheCoreCount) {
  RUN_IN_FRESH_PROCESS([] { StartedPoolHasNamedThreads("", ExpectedCoreRuleSize()); });
}

TEST(ThreadPoolStop, WithoutStartReturnsAtOnce) {
  RUN_IN_FRESH_PROCESS([] {
    Checks check;
    ThreadPool::WaitForStop();
    check.Finish();
  });
}

TEST(ThreadPoolQueues, HighRunsBeforeNormalBeforeLow) {
  RUN_IN_FRESH_PROCESS([] {
    Checks check;
    SetPoolSize("3"); // one worker, so the order of runs is the order of taking
    std::vector<std::string> order;
    std::mutex mu;
    auto item = [&](const std::string& tag) {
      return std::make_shared<Recorder>(tag, &order, &mu);
    };
    // Queued before Start: the work waits in the queues.
    ThreadPool::AddWork(item("low1"), Priority::LOW);
    ThreadPool::AddWork(item("normal1"), Priority::NORMAL);
    ThreadPool::AddWork(item("high1"), Priority::HIGH);
    ThreadPool::AddWork(item("low2"), Priority::LOW);
    ThreadPool::AddWork(item("none"), Priority::NONE);
    ThreadPool::AddWork(item("high2"), Priority::HIGH);
    ThreadPool::AddWork(item("normal2"), Priority::NORMAL);
    ThreadPool::Start();
    bool all = testsupport::WaitFor(
        [&] {
          std::lock_guard<std::mutex> guard(mu);
          return order.size() >= 6;
        },
        5s);
    check.Expect(all, "six runs");
    ThreadPool::WaitForStop();
    {
      std::lock_guard<std::mutex> guard(mu);
      std::vector<std::string> want = {"high1", "high2", "normal1", "normal2", "low1", "low2"};
      std::string got;
      for (const auto& s : order) {
        got += s + " ";
      }
      check.Expect(order == want, "run order: " + got);
    }
    check.Finish();
  });
}

// An item that records every elapsed value its Poll receives and, once told to stop, removes
// itself after a delay. Poll may be told to take a while once.
class StoppingItem : public ThreadPoolWork, public std::enable_shared_from_this<StoppingItem> {
public:
  explicit StoppingItem(std::chrono::milliseconds remove_after) : remove_after_(remove_after) {}

  void SignalStop() override {
    std::lock_guard<std::mutex> guard(mu_);
    ++stop_calls_;
    stop_at_ = Clock::now();
    stop_poll_index_ = polls_.size();
  }

  Priority Poll(long long elapsed_ms) override {
    std::lock_guard<std::mutex> guard(mu_);
    polls_.push_back(elapsed_ms);
    if (slow_poll_at_ == polls_.size()) {
      std::this_thread::sleep_for(slow_poll_);
    }
    if (stop_calls_ > 0 && !removed_ && Clock::now() - stop_at_ >= remove_after_) {
      removed_ = true;
      removed_at_ = Clock::now();
      ThreadPool::Remove(shared_from_this());
    }
    return Priority::NONE;
  }

  void Process() override { runs_.fetch_add(1); }

  std::mutex mu_;
  std::vector<long long> polls_;
  size_t slow_poll_at_ = 0; // 1-based poll number that sleeps; 0: none
  std::chrono::milliseconds slow_poll_{0};
  int stop_calls_ = 0;
  size_t stop_poll_index_ = 0;
  bool removed_ = false;
  Clock::time_point stop_at_;
  Clock::time_point removed_at_;
  std::atomic<int> runs_{0};

private:
  std::chrono::milliseconds remove_after_;
};

TEST(ThreadPoolStop, WaitsUntilEveryItemHasRemovedItself) {
  RUN_IN_FRESH_PROCESS([] {
    Checks check;
    SetPoolSize("4");
    auto item = std::make_shared<StoppingItem>(200ms);
    ThreadPool::Add(item);
    ThreadPool::Start();
    check.Expect(testsupport::WaitFor(
                     [&] {
                       std::lock_guard<std::mutex> guard(item->mu_);
                       return item->polls_.size() >= 3;
                     },
                     5s),
                 "item polled while running");

    ThreadPool::SignalStop();
    auto late = std::make_shared<StoppingItem>(0ms);
    ThreadPool::Add(late); // refused after the stop signal
    ThreadPool::WaitForStop();
    auto returned = Clock::now();

    std::lock_guard<std::mutex> guard(item->mu_);
    check.Expect(item->stop_calls_ == 1,
                 "SignalStop once, got " + std::to_string(item->stop_calls_));
    check.Expect(item->removed_, "item removed itself");
    check.Expect(returned >= item->removed_at_, "WaitForStop returned after the removal");
    check.Expect(returned - item->stop_at_ >= 200ms, "shutdown lasted until the removal");
    // Polled on the shutdown cycles: the first passes the last running value, later ones 50.
    size_t first = item->stop_poll_index_;
    check.Expect(item->polls_.size() >= first + 3,
                 "polled during shutdown: " + std::to_string(item->polls_.size() - first));
    for (size_t i = first + 1; i < item->polls_.size(); ++i) {
      check.Expect(item->polls_[i] == 50, "shutdown poll " + std::to_string(i - first) + " got " +
                                              std::to_string(item->polls_[i]));
    }
    std::lock_guard<std::mutex> late_guard(late->mu_);
    check.Expect(late->polls_.empty() && late->stop_calls_ == 0, "late item never registered");
    check.Finish();
  });
}

// An item added just before the stop signal, before the manager took it in, still belongs to
// the pool: it is told to stop, and the pool waits for it.
TEST(ThreadPoolStop, AnItemAddedRightBeforeTheStopIsToldToStop) {
  RUN_IN_FRESH_PROCESS([] {
    Checks check;
    SetPoolSize("3");
    ThreadPool::Start();
    auto item = std::make_shared<StoppingItem>(0ms);
    ThreadPool::Add(item);
    ThreadPool::SignalStop();
    ThreadPool::WaitForStop();
    std::lock_guard<std::mutex> guard(item->mu_);
    check.Expect(item->stop_calls_ == 1, "SignalStop calls: " + std::to_string(item->stop_calls_));
    check.Expect(item->removed_, "item removed itself before the pool ended");
    check.Finish();
  });
}

TEST(ThreadPoolManager, ReportsASlowCycleAndPassesItsDuration) {
  RUN_IN_FRESH_PROCESS([] {
    Checks check;
    SetPoolSize("3");
    testsupport::EventLogTap log;
    auto item = std::make_shared<StoppingItem>(0ms);
    item->slow_poll_at_ = 3;
    item->slow_poll_ = 120ms;
    ThreadPool::Add(item);
    ThreadPool::Start();
    std::string line = log.WaitForLine("ThreadPool polling taking too long. Took ", 5s);
    check.Expect(!line.empty(), "slow-cycle line logged");
    std::vector<std::string> m;
    long long took = -1;
    if (testsupport::Search(line, "ThreadPool polling taking too long\\. Took ([0-9]+) ms!$", &m)) {
      took = std::stoll(m[1]);
    }
    check.Expect(took >= 120, "reported duration: " + line);
    check.Expect(testsupport::WaitFor(
                     [&] {
                       std::lock_guard<std::mutex> guard(item->mu_);
                       return item->polls_.size() >= 5;
                     },
                     5s),
                 "polled after the slow cycle");
    ThreadPool::WaitForStop();

    std::lock_guard<std::mutex> guard(item->mu_);
    check.Expect(item->polls_[0] == 50,
                 "first cycle passes 50, got " + std::to_string(item->polls_[0]));
    // A quick cycle passes its duration plus the 1 ms pause; the slow one its duration itself.
    check.Expect(item->polls_[1] >= 1 && item->polls_[1] < 50,
                 "quick cycle passes d + 1, got " + std::to_string(item->polls_[1]));
    check.Expect(item->polls_[3] == took, "after the slow cycle the polls get " +
                                              std::to_string(took) + ", got " +
                                              std::to_string(item->polls_[3]));
    check.Finish();
  });
}

// Counts its polls per manager cycle; a marker item polled first in every cycle numbers them.
class CycleMarker : public ThreadPoolWork {
public:
  void SignalStop() override {}
  Priority Poll(long long) override {
    cycle.fetch_add(1);
    return Priority::NONE;
  }
  void Process() override {}
  std::atomic<int> cycle{0};
};

class CountingItem : public ThreadPoolWork {
public:
  explicit CountingItem(CycleMarker* marker, Priority answer) : marker_(marker), answer_(answer) {}
  void SignalStop() override { stopped.store(true); }
  Priority Poll(long long) override {
    std::lock_guard<std::mutex> guard(mu);
    polls_in_cycle[marker_->cycle.load()]++;
    return answer_;
  }
  void Process() override { runs.fetch_add(1); }

  // Polls seen in the latest complete cycle.
  int PollsInCycleBefore(int cycle) {
    std::lock_guard<std::mutex> guard(mu);
    return polls_in_cycle.count(cycle - 1) != 0 ? polls_in_cycle[cycle - 1] : 0;
  }

  std::mutex mu;
  std::map<int, int> polls_in_cycle;
  std::atomic<bool> stopped{false};
  std::atomic<int> runs{0};

private:
  CycleMarker* marker_;
  Priority answer_;
};

TEST(ThreadPoolRegistration, DuplicatesArePolledTwiceAndRemovedOneAtATime) {
  RUN_IN_FRESH_PROCESS([] {
    Checks check;
    SetPoolSize("3");
    auto marker = std::make_shared<CycleMarker>();
    auto twice = std::make_shared<CountingItem>(marker.get(), Priority::NONE);
    ThreadPool::Add(marker);
    ThreadPool::Add(twice);
    ThreadPool::Add(twice);
    ThreadPool::Start();

    auto polls_settle_at = [&](int want) {
      return testsupport::WaitFor(
          [&] {
            int now = marker->cycle.load();
            return now > 3 && twice->PollsInCycleBefore(now) == want;
          },
          5s);
    };
    check.Expect(polls_settle_at(2), "an item added twice is polled twice per cycle");
    ThreadPool::Remove(twice);
    check.Expect(polls_settle_at(1), "one Remove takes out one of the two entries");
    ThreadPool::Remove(twice);
    int before = marker->cycle.load();
    check.Expect(testsupport::WaitFor([&] { return marker->cycle.load() > before + 3; }, 5s),
                 "manager keeps cycling");
    check.Expect(twice->PollsInCycleBefore(marker->cycle.load()) == 0,
                 "second Remove takes out the last entry");
    check.Expect(twice->runs.load() == 0, "an item answering NONE never runs");
    check.Expect(!twice->stopped.load(), "a removed item is not told to stop");

    ThreadPool::Remove(marker);
    ThreadPool::WaitForStop();
    check.Finish();
  });
}

// An item whose Poll asks for a run on every cycle while its previous run is unfinished is
// queued again each time: the pool itself does not prevent it.
TEST(ThreadPoolRegistration, AnItemWithoutItsOwnFlagIsQueuedOnEveryAnswer) {
  RUN_IN_FRESH_PROCESS([] {
    Checks check;
    SetPoolSize("4"); // two workers, so a second run can start while the first one blocks
    struct Greedy : ThreadPoolWork {
      void SignalStop() override { ThreadPool::Remove(self.lock()); }
      Priority Poll(long long) override { return Priority::HIGH; }
      void Process() override {
        int now = running.fetch_add(1) + 1;
        int seen = max_parallel.load();
        while (now > seen && !max_parallel.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(20ms);
        running.fetch_sub(1);
      }
      std::weak_ptr<ThreadPoolWork> self;
      std::atomic<int> running{0};
      std::atomic<int> max_parallel{0};
    };
    auto greedy = std::make_shared<Greedy>();
    greedy->self = greedy;
    ThreadPool::Add(greedy);
    ThreadPool::Start();
    check.Expect(testsupport::WaitFor([&] { return greedy->max_parallel.load() >= 2; }, 5s),
                 "two runs of the same item at once");
    ThreadPool::WaitForStop();
    check.Finish();
  });
}

// Runs queued from outside the manager wake the workers themselves: nothing else would. Items
// come from several threads in bursts and trickles, so workers keep falling asleep and being
// woken; a lost wake-up leaves a run waiting for good.
TEST(ThreadPoolWake, EveryQueuedRunHappensWhileWorkersComeAndGo) {
  RUN_IN_FRESH_PROCESS([] {
    Checks check;
    SetPoolSize("6");
    struct Counter : ThreadPoolWork {
      void SignalStop() override {}
      Priority Poll(long long) override { return Priority::NONE; }
      void Process() override { runs.fetch_add(1); }
      std::atomic<int> runs{0};
    };
    auto counter = std::make_shared<Counter>();
    ThreadPool::Start();
    constexpr int kProducers = 4;
    constexpr int kRounds = 400;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([p, &counter] {
        const Priority priorities[] = {Priority::HIGH, Priority::NORMAL, Priority::LOW};
        for (int round = 0; round < kRounds; ++round) {
          // A burst of one to four runs, then a pause long enough for workers to fall asleep
          // on every fourth round.
          for (int k = 0; k <= (round + p) % 4; ++k) {
            ThreadPool::AddWork(counter, priorities[(round + k) % 3]);
          }
          if (round % 4 == 0) {
            std::this_thread::sleep_for(200us);
          }
        }
      });
    }
    for (auto& t : producers) {
      t.join();
    }
    int expected = 0;
    for (int p = 0; p < kProducers; ++p) {
      for (int round = 0; round < kRounds; ++round) {
        expected += (round + p) % 4 + 1;
      }
    }
    check.Expect(testsupport::WaitFor([&] { return counter->runs.load() == expected; }, 5s),
                 "all " + std::to_string(expected) + " runs, got " +
                     std::to_string(counter->runs.load()));
    // With every worker asleep, one more run still wakes one.
    check.Expect(WorkersAsleep(), "the workers went to sleep");
    ThreadPool::AddWork(counter, Priority::LOW);
    check.Expect(testsupport::WaitFor([&] { return counter->runs.load() == expected + 1; }, 5s),
                 "a run queued while all workers sleep");
    ThreadPool::WaitForStop();
    check.Finish();
  });
}

// A burst queued at once is spread over the workers: the first one woken wakes the next while
// work is left, so four runs that each wait for the others all get a worker.
void burst_meets_every_worker(bool by_polls) {
  Checks check;
  SetPoolSize("6"); // four workers
  struct Meeting : ThreadPoolWork {
    void SignalStop() override {}
    Priority Poll(long long) override {
      return asked.fetch_add(1) < 4 ? Priority::NORMAL : Priority::NONE;
    }
    long long PollDelayMs() override { return ThreadPool::kWaitForWake; }
    void Process() override {
      arrived.fetch_add(1);
      const auto until = Clock::now() + 5s;
      while (arrived.load() < 4 && Clock::now() < until) {
        std::this_thread::sleep_for(1ms);
      }
      met.fetch_add(arrived.load() >= 4 ? 1 : 0);
    }
    std::atomic<int> asked{0};
    std::atomic<int> arrived{0};
    std::atomic<int> met{0};
  };
  auto meeting = std::make_shared<Meeting>();
  ThreadPool::Start();
  // Every worker asleep before the burst.
  check.Expect(WorkersAsleep(), "the workers went to sleep");
  for (int i = 0; i < 4; ++i) {
    if (by_polls) {
      ThreadPool::Add(meeting); // four registrations, due in the same cycle
    } else {
      ThreadPool::AddWork(meeting, Priority::NORMAL);
    }
  }
  check.Expect(testsupport::WaitFor([&] { return meeting->met.load() == 4; }, 8s),
               "four runs at once, " + std::to_string(meeting->arrived.load()) + " arrived");
  for (int i = 0; by_polls && i < 4; ++i) {
    ThreadPool::Remove(meeting);
  }
  ThreadPool::WaitForStop();
  check.Finish();
}

// Each run waits until all four have started: only a burst that reaches every worker ends.
// The runs come from AddWork, or from the polls of one manager cycle, which wakes one worker
// for all of them.
TEST(ThreadPoolWake, ABurstReachesEveryWorker) {
  for (const bool by_polls : {false, true}) {
    SCOPED_TRACE(by_polls ? "queued by the manager's polls" : "queued by AddWork");
    RUN_IN_FRESH_PROCESS([by_polls] { burst_meets_every_worker(by_polls); });
  }
}

// A brief run leaves the few items queued behind it to its own worker, so one that must wait
// for something outside shares them first.
TEST(ThreadPoolWake, ABriefRunThatWaitsSharesTheQueueFirst) {
  RUN_IN_FRESH_PROCESS([] {
    Checks check;
    SetPoolSize("4"); // two workers
    struct Waiting : ThreadPoolWork {
      void SignalStop() override {}
      Priority Poll(long long) override { return Priority::NONE; }
      bool Brief() override { return true; }
      void Process() override {
        ThreadPool::ShareQueued();
        const auto until = Clock::now() + 5s;
        while (!released.load() && Clock::now() < until) {
          std::this_thread::sleep_for(1ms);
        }
      }
      std::atomic<bool> released{false};
    };
    struct Other : ThreadPoolWork {
      void SignalStop() override {}
      Priority Poll(long long) override { return Priority::NONE; }
      void Process() override { ran.store(true); }
      std::atomic<bool> ran{false};
    };
    auto waiting = std::make_shared<Waiting>();
    auto other = std::make_shared<Other>();
    ThreadPool::Start();
    check.Expect(WorkersAsleep(), "both workers went to sleep");
    // The second item is queued while the first one's worker is still waking: nobody else is
    // woken for it.
    ThreadPool::AddWork(waiting, Priority::NORMAL);
    ThreadPool::AddWork(other, Priority::NORMAL);
    check.Expect(testsupport::WaitFor([&] { return other->ran.load(); }, 2s),
                 "the item queued behind a waiting brief run was left to wait");
    waiting->released.store(true);
    ThreadPool::WaitForStop();
    check.Finish();
  });
}

// An item that asks for its next poll after `delay` (kWaitForWake: only when woken) and records
// the time and the elapsed value of every poll. Told to stop, it removes itself.
class Paced : public ThreadPoolWork, public std::enable_shared_from_this<Paced> {
public:
  void SignalStop() override { ThreadPool::Remove(shared_from_this()); }
  Priority Poll(long long elapsed_ms) override {
    std::lock_guard<std::mutex> guard(mu);
    times.push_back(Clock::now());
    elapsed.push_back(elapsed_ms);
    return Priority::NONE;
  }
  long long PollDelayMs() override { return delay.load(); }
  void Process() override {}

  std::size_t Polls() {
    std::lock_guard<std::mutex> guard(mu);
    return times.size();
  }
  bool WaitForPolls(std::size_t n) {
    return testsupport::WaitFor([&] { return Polls() >= n; }, 5s);
  }

  std::atomic<long long> delay{0};
  std::mutex mu;
  std::vector<Clock::time_point> times;
  std::vector<long long> elapsed;
};

long long ManagerSwitches() { return testsupport::ThreadSwitches("ThreadPool Mana"); }

TEST(ThreadPoolSchedule, PausesWakeUpsAndASleepingManager) {
  RUN_IN_FRESH_PROCESS([] {
    Checks check;
    SetPoolSize("3");
    auto paced = std::make_shared<Paced>();
    paced->delay.store(100);
    ThreadPool::Add(paced);
    ThreadPool::Start();

    // A pause of 100 ms: polled once per pause, each time told its own elapsed time.
    std::this_thread::sleep_for(550ms);
    {
      std::lock_guard<std::mutex> guard(paced->mu);
      const std::size_t n = paced->times.size();
      check.Expect(n >= 4 && n <= 7, "polls in 550 ms with a 100 ms pause: " + std::to_string(n));
      for (std::size_t i = 1; i < n; ++i) {
        // The pause counts from the start of the manager's cycle, a little before the poll
        // itself (several milliseconds under a sanitizer); the elapsed value is exact.
        check.Expect(paced->times[i] - paced->times[i - 1] >= 90ms,
                     "poll " + std::to_string(i) + " came before the pause ended");
        check.Expect(paced->elapsed[i] >= 100, "elapsed of poll " + std::to_string(i) + ": " +
                                                   std::to_string(paced->elapsed[i]));
      }
    }

    // Waiting for a wake-up: no poll at all, and the manager sleeps.
    paced->delay.store(ThreadPool::kWaitForWake);
    std::size_t before = paced->Polls();
    check.Expect(paced->WaitForPolls(before + 1), "one more poll to take the new answer");
    check.Expect(ManagerAsleep(), "the manager went to sleep");
    before = paced->Polls();
    const long long switches = ManagerSwitches();
    std::this_thread::sleep_for(400ms);
    check.Expect(paced->Polls() == before, "no poll without a wake-up");
    const long long slept = ManagerSwitches() - switches;
    check.Expect(switches >= 0 && slept < 20,
                 "manager cycles while nothing is due: " + std::to_string(slept));

    // A wake-up polls it at once, once.
    auto woken_at = Clock::now();
    ThreadPool::Wake(paced);
    check.Expect(paced->WaitForPolls(before + 1), "polled after Wake");
    {
      std::lock_guard<std::mutex> guard(paced->mu);
      check.Expect(paced->times.back() - woken_at < 200ms, "Wake polls on the next cycle");
      check.Expect(paced->elapsed.back() >= 400,
                   "elapsed since the last poll: " + std::to_string(paced->elapsed.back()));
    }
    std::this_thread::sleep_for(100ms);
    check.Expect(paced->Polls() == before + 1, "one poll per wake-up");

    // PollWithin: not before the delay, and no later than a wake-up that comes sooner.
    before = paced->Polls();
    woken_at = Clock::now();
    ThreadPool::PollWithin(paced, 150);
    std::this_thread::sleep_for(100ms);
    check.Expect(paced->Polls() == before, "PollWithin waits its delay");
    check.Expect(paced->WaitForPolls(before + 1), "polled once the delay ran out");
    {
      std::lock_guard<std::mutex> guard(paced->mu);
      check.Expect(paced->times.back() - woken_at >= 149ms, "not before the delay");
    }
    // A pause as long as a listener's ends on the coarse grid: never sooner, at most one step
    // of it later.
    before = paced->Polls();
    woken_at = Clock::now();
    ThreadPool::PollWithin(paced, 250);
    check.Expect(paced->WaitForPolls(before + 1), "polled once the long delay ran out");
    {
      std::lock_guard<std::mutex> guard(paced->mu);
      const auto waited = paced->times.back() - woken_at;
      check.Expect(waited >= 249ms, "not before the long delay");
      check.Expect(waited < 250ms + 50ms + 200ms, "not much after the long delay");
    }
    before = paced->Polls();
    ThreadPool::PollWithin(paced, 10000);
    ThreadPool::Wake(paced);
    check.Expect(paced->WaitForPolls(before + 1), "a wake-up overtakes a later PollWithin");

    // A removal is applied at once although nothing is due: the pool lets go of the item.
    auto other = std::make_shared<Paced>();
    other->delay.store(ThreadPool::kWaitForWake);
    ThreadPool::Add(other);
    check.Expect(other->WaitForPolls(1), "a new item is polled at once");
    ThreadPool::Remove(other);
    check.Expect(testsupport::WaitFor([&] { return other.use_count() == 1; }, 2s),
                 "the removed item is let go while the manager sleeps");
    ThreadPool::Wake(other); // ignored: not registered
    std::this_thread::sleep_for(50ms);
    check.Expect(other->Polls() == 1, "a removed item is not polled on a wake-up");

    // A removal may take the last reference to an item, whose destructor asks the pool for more
    // while further requests wait behind the removal: none of that may find the queue locked.
    struct Dying : ThreadPoolWork {
      explicit Dying(std::shared_ptr<Paced> next) : next_(std::move(next)) {}
      ~Dying() override { ThreadPool::Wake(next_); }
      void SignalStop() override {}
      Priority Poll(long long) override { return Priority::NONE; }
      void Process() override {}
      std::shared_ptr<Paced> next_;
    };
    before = paced->Polls();
    for (int i = 0; i < 20; ++i) {
      auto dying = std::make_shared<Dying>(paced);
      ThreadPool::Add(dying);
      ThreadPool::Remove(dying);
      dying.reset();
      ThreadPool::PollWithin(paced, 100000);
    }
    check.Expect(paced->WaitForPolls(before + 1), "the destructors' wake-ups were applied");

    // The stop wakes a manager that sleeps without end.
    const auto stop_at = Clock::now();
    ThreadPool::WaitForStop();
    check.Expect(Clock::now() - stop_at < 1s, "the stop did not wait for a due time");
    check.Finish();
  });
}

// Polled on the thread that asks, without waking the manager; before the start and after the
// stop signal it is a plain wake-up.
TEST(ThreadPoolWake, PollHereQueuesARunWithoutTheManager) {
  RUN_IN_FRESH_PROCESS([] {
    Checks check;
    struct Here : ThreadPoolWork {
      void SignalStop() override { ThreadPool::Remove(self.lock()); }
      Priority Poll(long long) override {
        std::lock_guard<std::mutex> guard(mu);
        pollers.push_back(std::this_thread::get_id());
        return scheduled.exchange(true) ? Priority::NONE : Priority::NORMAL;
      }
      long long PollDelayMs() override { return ThreadPool::kWaitForWake; }
      void Process() override {
        runs.fetch_add(1);
        scheduled.store(false);
      }
      std::vector<std::thread::id> Pollers() {
        std::lock_guard<std::mutex> guard(mu);
        return pollers;
      }
      std::weak_ptr<Here> self;
      std::mutex mu;
      std::vector<std::thread::id> pollers;
      std::atomic<bool> scheduled{false};
      std::atomic<int> runs{0};
    };
    SetPoolSize("3");
    auto item = std::make_shared<Here>();
    item->self = item;
    ThreadPool::Add(item);
    ThreadPool::PollHere(item); // not started: a wake-up for the manager
    check.Expect(item->Pollers().empty(), "polled on the caller before the start");
    ThreadPool::Start();
    check.Expect(testsupport::WaitFor([&] { return item->runs.load() == 1; }, 5s),
                 "the wake-up asked before the start runs the item");
    std::this_thread::sleep_for(50ms);

    const long long switches = ManagerSwitches();
    for (int i = 2; i <= 20; ++i) {
      ThreadPool::PollHere(item);
      check.Expect(testsupport::WaitFor([&] { return item->runs.load() == i; }, 5s),
                   "run " + std::to_string(i));
    }
    const std::vector<std::thread::id> pollers = item->Pollers();
    check.Expect(pollers.size() == 20 &&
                     std::count(pollers.begin(), pollers.end(), std::this_thread::get_id()) == 19,
                 "every PollHere polled on the calling thread");
    check.Expect(ManagerSwitches() - switches < 5, "the manager slept through");

    ThreadPool::SignalStop();
    ThreadPool::PollHere(item);
    check.Expect(item->Pollers().size() == pollers.size() ||
                     item->Pollers().back() != std::this_thread::get_id(),
                 "polled on the caller after the stop signal");
    ThreadPool::WaitForStop();
    check.Finish();
  });
}

} // namespace
