#include "server/API.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/Config.h"
#include "core/Log.h"
#include "core/OSTools.h"
#include "core/ThreadPool.h"
#include "core/url.h"
#include "server/Request.h"
#include "server/Socket.h"

namespace {

// The form body is written into a buffer of this size, so at most 255 bytes are sent.
constexpr std::size_t kBodyBuffer = 256;
constexpr float kNotifyVersion = 1.0f;
// What a stop still leaves every call, in flight or new: a peer that answers at once is still
// told, a silent one holds up no stop.
constexpr auto kStopGrace = std::chrono::milliseconds(1000);

using Clock = std::chrono::steady_clock;

// Set once by SignalStop: the time by which every call ends, and an eventfd that turns readable
// then, and stays so, to wake the calls in flight.
std::atomic<bool> stopping{false};
std::atomic<Clock::rep> stop_cut_off{0};

std::atomic<int> stop_descriptor{-1};

int StopDescriptor() {
  static std::once_flag once;
  std::call_once(once, [] {
    stop_descriptor.store(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // A forked process stops on its own: the stop of one must not wake the calls of another.
    pthread_atfork(nullptr, nullptr,
                   [] { stop_descriptor.store(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)); });
  });
  return stop_descriptor.load();
}

std::shared_ptr<Request> unanswered(const std::string& target, const std::string& body) {
  return std::make_shared<Request>(target, Request::RequestMethod::POST, body, "",
                                   Request::RequestProtocol::HTTP, kNotifyVersion);
}

// The lane of a queued call: its address's host and port, which every path there shares.
std::string LaneOf(const std::string& address) {
  const url parsed(address);
  return parsed.Host() + ":" + std::to_string(parsed.Port());
}

// What CompleteRequest leaves in a request whose time ran out.
constexpr int kTimedOutStatus = 110;

// Why a call that got no answer got none, in words for the event log.
std::string Unanswered(Request& request, int timeout_seconds) {
  if (request.Status() == kTimedOutStatus) {
    return "no answer within " + std::to_string(timeout_seconds) + " s";
  }
  const std::string problem = request.ReplyProblem();
  if (!problem.empty()) {
    return problem;
  }
  const std::shared_ptr<Socket> connection = request.Socket();
  const int error = connection ? connection->GetLastError() : 0;
  if (error == ECONNREFUSED) {
    return "refused";
  }
  if (error == 0) {
    return "the connection ended without an answer";
  }
  return "no connection (" + socket_strerror(error) + ")";
}

// The lane whose call this thread makes now, set by the queue's threads around each call, so
// that CallURL tells the queue what came of it; null elsewhere.
thread_local const std::string* judged_lane = nullptr;

// The queued calls by address and the threads that make them.
class CallQueue {
public:
  using Call = std::unique_ptr<API::QueuedCall>;
  // Calls taken out unmade, destroyed once the lock is let go: what a call holds may queue a
  // call itself.
  using Discarded = std::vector<Call>;

  CallQueue() {
    // The calls read it: made first, it is destroyed after the threads have been joined.
    Config::GetRoot();
  }
  ~CallQueue() { Drain(); }
  CallQueue(const CallQueue&) = delete;
  CallQueue& operator=(const CallQueue&) = delete;

  // Queues the call under `lane`, or hands it back while Drain ends the threads: the caller
  // makes it itself. `dropped` receives the call a full queue gives up, if any, and `discarded`
  // those it let go unmade.
  Call Push(API::Purpose purpose, const std::string& lane, Call call, Call& dropped,
            Discarded& discarded) {
    std::unique_lock<std::mutex> guard(mutex_);
    if (draining_) {
      return call;
    }
    const bool release = purpose == API::Purpose::RELEASE;
    Lane& own = lanes_[lane];
    if (full()) {
      Lane& victim = most_waiting(own);
      if (!let_go_unwanted(victim, discarded)) {
        if (&victim == &own && !release) {
          // The new call is the newest admission of the most crowded address.
          count_dropped(own);
          dropped = std::move(call);
          return nullptr;
        }
        dropped = take_out_for_room(victim);
      }
    }
    (release ? own.releases : own.admits).push_back(std::move(call));
    ++waiting_;
    wake(guard);
    return nullptr;
  }

  // What came of a call this queue's thread made to `lane`: answered when `why` is empty.
  void Heard(const std::string& lane_key, const std::string& why) {
    std::string line;
    {
      std::unique_lock<std::mutex> guard(mutex_);
      auto found = lanes_.find(lane_key);
      if (found == lanes_.end()) {
        return;
      }
      Lane& lane = found->second;
      if (why.empty()) {
        const Health was = lane.health;
        lane.health = Health::ANSWERING;
        if (was == Health::QUIET) {
          quiet_ -= lane.under_way;
          line = "Notification address " + lane_key + " answers again (meanwhile " +
                 std::to_string(lane.failed) + " calls failed, " + std::to_string(lane.dropped) +
                 " dropped)";
        }
        if (was != Health::ANSWERING) {
          // Its share grew, or threads kept for the others came free.
          wake(guard);
        }
      } else if (lane.health == Health::QUIET) {
        ++lane.failed;
      } else {
        lane.health = Health::QUIET;
        quiet_ += lane.under_way;
        lane.quiet_since = std::time(nullptr);
        lane.why = why;
        lane.failed = 1;
        lane.dropped = 0;
        line = "Notification address " + lane_key + " does not answer: " + why;
      }
    }
    if (!line.empty()) {
      LogWrite(Log::Level::NORMAL) << line << std::endl;
    }
  }

  std::optional<API::Outage> OutageOf(const std::string& lane_key) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = lanes_.find(lane_key);
    if (found == lanes_.end() || found->second.health != Health::QUIET) {
      return std::nullopt;
    }
    const Lane& lane = found->second;
    return API::Outage{lane_key, lane.quiet_since, lane.why, lane.failed, lane.dropped};
  }

  // Lets the threads make every call queued, then joins them and forgets the addresses.
  void Drain() {
    std::vector<std::thread> ending;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      draining_ = true;
      ending.swap(threads_);
    }
    ready_.notify_all();
    for (std::thread& thread : ending) {
      thread.join();
    }
    std::lock_guard<std::mutex> guard(mutex_);
    lanes_.clear();
    turn_.clear();
    quiet_ = 0;
    draining_ = false;
  }

private:
  // What the queue knows of an address from the calls it made there.
  enum class Health {
    UNHEARD,   // no call answered yet
    ANSWERING, // the last call that ended was answered
    QUIET,     // the last call that ended got no answer
  };

  // The calls of one address, waiting and under way on the threads, and what its calls got.
  struct Lane {
    std::deque<Call> admits;
    std::deque<Call> releases;
    std::size_t under_way = 0;
    // With both kinds waiting, the next call taken is a release: they take turns.
    bool release_next = false;
    Health health = Health::UNHEARD;
    // Since the address went quiet: when, why, and the calls that failed and were dropped.
    std::time_t quiet_since = 0;
    std::string why;
    std::size_t failed = 0;
    std::size_t dropped = 0;
    std::size_t waiting() const { return admits.size() + releases.size(); }
  };

  bool full() const { return waiting_ >= API::kMaxQueuedCalls; }

  // Once the stop is signalled no call holds a thread past its cut-off: every address has its
  // whole share, so that the calls still queued end as soon as they did before.
  static std::size_t share(const Lane& lane) {
    return lane.health == Health::ANSWERING || stopping.load() ? API::kMaxCallsPerAddress : 1;
  }

  // Calls the lane may start now, by its share and, when quiet, the quiet addresses' bound.
  std::size_t room(const Lane& lane) const {
    if (lane.under_way >= share(lane)) {
      return 0;
    }
    const std::size_t own = share(lane) - lane.under_way;
    if (lane.health != Health::QUIET || stopping.load()) {
      return own;
    }
    return quiet_ >= API::kMaxQuietCalls ? 0 : std::min(own, API::kMaxQuietCalls - quiet_);
  }

  // The address with the most calls waiting, the new call counted at `own`, which wins a tie.
  Lane& most_waiting(Lane& own) {
    Lane* most = &own;
    std::size_t count = own.waiting() + 1;
    for (auto& entry : lanes_) {
      if (entry.second.waiting() > count) {
        most = &entry.second;
        count = entry.second.waiting();
      }
    }
    return *most;
  }

  // Takes out the newest admissions of `lane` that nobody waits for, up to one that somebody
  // does: whether any went. Each call is taken out once, so this costs nothing per call queued.
  bool let_go_unwanted(Lane& lane, Discarded& discarded) {
    const std::size_t before = discarded.size();
    while (!lane.admits.empty() && !lane.admits.back()->Wanted()) {
      discarded.push_back(std::move(lane.admits.back()));
      lane.admits.pop_back();
      --waiting_;
    }
    return discarded.size() > before;
  }

  // The call a full queue gives up at `lane` for a new one of another address or purpose: its
  // newest admission, else its oldest release.
  Call take_out_for_room(Lane& lane) {
    std::deque<Call>& calls = lane.admits.empty() ? lane.releases : lane.admits;
    Call out;
    if (&calls == &lane.admits) {
      out = std::move(calls.back());
      calls.pop_back();
    } else {
      out = std::move(calls.front());
      calls.pop_front();
    }
    --waiting_;
    count_dropped(lane);
    return out;
  }

  static void count_dropped(Lane& lane) {
    if (lane.health == Health::QUIET) {
      ++lane.dropped;
    }
  }

  // Queued calls that a free thread could take now: those beyond an address's room wait, and
  // so do releases beyond their bound.
  std::size_t runnable() const {
    std::size_t admits = 0;
    std::size_t releases = 0;
    for (const auto& entry : lanes_) {
      const Lane& lane = entry.second;
      const std::size_t free = room(lane);
      const std::size_t taken = std::min(lane.admits.size(), free);
      admits += taken;
      releases += std::min(lane.releases.size(), free - taken);
    }
    return admits + std::min(releases, API::kMaxReleaseThreads - releasing_);
  }

  // Starts threads while more calls may go than threads wait or are starting, and wakes one
  // that waits: each thread that takes a call wakes the next while more may go.
  void wake(std::unique_lock<std::mutex>& guard) {
    const std::size_t may_go = runnable();
    while (may_go > idle_ + starting_ && threads_.size() < API::kMaxCallThreads && !draining_) {
      threads_.emplace_back([this] { Run(); });
      ++starting_;
    }
    if (idle_ > 0 && may_go > 0) {
      guard.unlock();
      ready_.notify_one();
      guard.lock();
    }
  }

  // Takes the next call a thread may make: of the next address in turn that has room, the kind
  // whose turn it is there, else the other; releases only while they have room. False when
  // none may go.
  bool take(Call& call, std::string& lane_key, bool& release, Discarded& discarded) {
    const bool releases_may = releasing_ < API::kMaxReleaseThreads;
    // The addresses after the last one served first, then from the start up to it.
    auto from = lanes_.upper_bound(turn_);
    for (std::size_t seen = 0; seen < lanes_.size(); ++seen, ++from) {
      if (from == lanes_.end()) {
        from = lanes_.begin();
      }
      Lane& lane = from->second;
      if (lane.waiting() == 0 || room(lane) == 0) {
        continue;
      }
      while (!lane.admits.empty() && !lane.admits.front()->Wanted()) {
        discarded.push_back(std::move(lane.admits.front()));
        lane.admits.pop_front();
        --waiting_;
      }
      const bool may_release = releases_may && !lane.releases.empty();
      if (lane.admits.empty() && !may_release) {
        continue;
      }
      release = may_release && (lane.release_next || lane.admits.empty());
      std::deque<Call>& calls = release ? lane.releases : lane.admits;
      call = std::move(calls.front());
      calls.pop_front();
      lane.release_next = !release;
      ++lane.under_way;
      if (lane.health == Health::QUIET) {
        ++quiet_;
      }
      --waiting_;
      lane_key = from->first;
      turn_ = lane_key;
      return true;
    }
    return false;
  }

  void Run() {
    std::unique_lock<std::mutex> guard(mutex_);
    --starting_;
    for (;;) {
      ++idle_;
      // While draining, a thread ends only once nothing is queued: calls held back by their
      // bounds are still made.
      ready_.wait(guard, [this] { return runnable() > 0 || (draining_ && waiting_ == 0); });
      --idle_;
      Call call;
      std::string lane_key;
      bool release = false;
      Discarded discarded;
      const bool took = take(call, lane_key, release, discarded);
      if (took && release) {
        ++releasing_;
      }
      if (took && idle_ > 0 && runnable() > 0) {
        // More than this thread takes may go now: another one goes on with it.
        ready_.notify_one();
      }
      const bool ending = !took && draining_ && waiting_ == 0;
      guard.unlock();
      discarded.clear();
      if (ending) {
        return;
      }
      if (took) {
        judged_lane = &lane_key;
        call->Make();
        judged_lane = nullptr;
        // What the call held goes before the lock is taken again.
        call.reset();
      }
      guard.lock();
      if (!took) {
        continue;
      }
      if (release) {
        --releasing_;
      }
      Lane& lane = lanes_[lane_key];
      --lane.under_way;
      if (lane.health == Health::QUIET) {
        --quiet_;
      }
      if (draining_) {
        // The threads that wait for a call held back by a bound end once nothing is left.
        ready_.notify_all();
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  // By address (host and port), kept while the queue runs: what an address's calls got outlives
  // its calls. As many as the mounts' addresses.
  std::map<std::string, Lane> lanes_;
  // The address served last: the next thread begins after it.
  std::string turn_;
  // Calls waiting in every lane.
  std::size_t waiting_ = 0;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  // Threads started that have not yet come to wait.
  std::size_t starting_ = 0;
  // Releases being made.
  std::size_t releasing_ = 0;
  // Calls under way to quiet addresses.
  std::size_t quiet_ = 0;
  bool draining_ = false;
};

CallQueue& Queue() {
  static CallQueue queue;
  return queue;
}

} // namespace

void API::Init() { StopDescriptor(); }

void API::Enqueue(Purpose purpose, const std::string& address, std::unique_ptr<QueuedCall> call) {
  if (!call) {
    return;
  }
  std::unique_ptr<QueuedCall> dropped;
  std::vector<std::unique_ptr<QueuedCall>> discarded;
  std::unique_ptr<QueuedCall> unqueued =
      Queue().Push(purpose, LaneOf(address), std::move(call), dropped, discarded);
  discarded.clear();
  if (dropped) {
    dropped->Drop();
  }
  if (unqueued) {
    unqueued->Make();
  }
}

std::optional<API::Outage> API::OutageOf(const std::string& address) {
  return Queue().OutageOf(LaneOf(address));
}

void API::SignalStop() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The cut-off first: a call that sees the stop finds it in place.
    stop_cut_off.store((Clock::now() + kStopGrace).time_since_epoch().count());
    stopping.store(true);
    const std::uint64_t one = 1;
    // Only an overflow of the counter could fail the write; the cut-off holds all the same.
    [[maybe_unused]] const ssize_t written = write(StopDescriptor(), &one, sizeof(one));
  });
}

void API::WaitForStop() { Queue().Drain(); }

std::shared_ptr<Request> API::CallURL(std::string address, std::string user, std::string password,
                                      const char* format, ...) {
  // The call waits for its peer: what is queued behind this run goes to another worker.
  ThreadPool::ShareQueued();
  const url parsed(address);
  const std::string call_user = parsed.User().empty() ? user : parsed.User();
  const std::string call_pass = parsed.Pass().empty() ? password : parsed.Pass();

  // The target is rebuilt from the parsed parts without credentials: they travel separately,
  // so no character of a password can change where the call goes.
  const std::string scheme = parsed.Protocol() == "https" ? "https" : "http";
  // The path as written; the query is not sent.
  const std::string target =
      scheme + "://" + parsed.Host() + ":" + std::to_string(parsed.Port()) + parsed.Path();

  char buffer[kBodyBuffer] = {0};
  if (format != nullptr) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
  }
  const std::string body(buffer);

  // The whole call (connect, send, reply) is held to SocketTimeout, and to the stop's cut-off.
  const int timeout_seconds = Config::Number("SocketTimeout");
  const Clock::time_point own_limit = Clock::now() + std::chrono::seconds(timeout_seconds);
  const auto bound = [own_limit] {
    if (!stopping.load()) {
      return own_limit;
    }
    return std::min(own_limit, Clock::time_point(Clock::duration(stop_cut_off.load())));
  };
  auto request = unanswered(target, body);
  request->SetCredientials(call_user, call_pass);
  const bool answered = request->CompleteRequest(bound, StopDescriptor()) != nullptr;
  // A call the stop cut short tells nothing of its address.
  if (judged_lane != nullptr && !stopping.load()) {
    Queue().Heard(*judged_lane, answered ? std::string() : Unanswered(*request, timeout_seconds));
  }
  if (answered) {
    return request;
  }
  return unanswered(target, body);
}
