#include "server/API.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/Config.h"
#include "core/OSTools.h"
#include "core/ThreadPool.h"
#include "core/url.h"
#include "server/Request.h"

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

// The queued calls by address and the threads that make them.
class CallQueue {
public:
  using Call = std::unique_ptr<API::QueuedCall>;

  CallQueue() {
    // The calls read it: made first, it is destroyed after the threads have been joined.
    Config::GetRoot();
  }
  ~CallQueue() { Drain(); }
  CallQueue(const CallQueue&) = delete;
  CallQueue& operator=(const CallQueue&) = delete;

  // Queues the call under `lane`, or hands it back while Drain ends the threads: the caller
  // makes it itself. `dropped` receives the call a full queue gives up, if any.
  Call Push(API::Purpose purpose, const std::string& lane, Call call, Call& dropped) {
    // Destroyed after the lock is let go: what a call holds may queue a call itself.
    std::deque<Call> unwanted;
    std::unique_lock<std::mutex> guard(mutex_);
    if (draining_) {
      return call;
    }
    const bool release = purpose == API::Purpose::RELEASE;
    if (full()) {
      // Joining and leaving fast must not fill the queue with admissions nobody waits for.
      for (auto& entry : lanes_) {
        std::deque<Call>& admits = entry.second.admits;
        auto wanted = std::stable_partition(admits.begin(), admits.end(),
                                            [](const Call& c) { return c->Wanted(); });
        std::move(wanted, admits.end(), std::back_inserter(unwanted));
        admits.erase(wanted, admits.end());
      }
      waiting_ -= unwanted.size();
    }
    Lane& own = lanes_[lane];
    if (full()) {
      dropped = push_out(release, own);
      if (!dropped) {
        // Nothing that may go: the new call is the one not made.
        dropped = std::move(call);
        forget_if_idle(lane);
        return nullptr;
      }
      --waiting_;
    }
    (release ? own.releases : own.admits).push_back(std::move(call));
    ++waiting_;
    if (dropped || !unwanted.empty()) {
      sweep();
    }
    if (runnable() > idle_ && threads_.size() < API::kMaxCallThreads) {
      threads_.emplace_back([this] { Run(); });
      return nullptr;
    }
    guard.unlock();
    ready_.notify_one();
    return nullptr;
  }

  // Lets the threads make every call queued, then joins them.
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
    draining_ = false;
  }

private:
  // The calls of one address: waiting, and under way on the threads.
  struct Lane {
    std::deque<Call> admits;
    std::deque<Call> releases;
    std::size_t under_way = 0;
    std::size_t waiting() const { return admits.size() + releases.size(); }
  };

  bool full() const { return waiting_ >= API::kMaxQueuedCalls; }

  // The call a full queue gives up for a new one whose lane is `own`, taken out of its lane;
  // null when the new call itself is to go.
  Call push_out(bool release, Lane& own) {
    Lane* victim = nullptr;
    for (auto& entry : lanes_) {
      Lane& lane = entry.second;
      if (!lane.releases.empty() && (victim == nullptr || lane.waiting() > victim->waiting())) {
        victim = &lane;
      }
    }
    if (victim != nullptr) {
      Call oldest = std::move(victim->releases.front());
      victim->releases.pop_front();
      return oldest;
    }
    if (release) {
      return nullptr;
    }
    // Only admissions wait: the most crowded address loses its newest, the new call counted in
    // its own.
    const auto admits = [&own](const Lane& lane) {
      return lane.admits.size() + (&lane == &own ? 1 : 0);
    };
    victim = &own;
    for (auto& entry : lanes_) {
      if (admits(entry.second) > admits(*victim)) {
        victim = &entry.second;
      }
    }
    if (victim == &own) {
      return nullptr;
    }
    Call newest = std::move(victim->admits.back());
    victim->admits.pop_back();
    return newest;
  }

  // Queued calls that a free thread could take now: an address's beyond its share wait, and so
  // do releases beyond their bound.
  std::size_t runnable() const {
    std::size_t admits = 0;
    std::size_t releases = 0;
    for (const auto& entry : lanes_) {
      const Lane& lane = entry.second;
      const std::size_t room = API::kMaxCallsPerAddress - lane.under_way;
      const std::size_t taken = std::min(lane.admits.size(), room);
      admits += taken;
      releases += std::min(lane.releases.size(), room - taken);
    }
    return admits + std::min(releases, API::kMaxReleaseThreads - releasing_);
  }

  // Takes the next call a thread may make: an admission of the next address in turn that has
  // room in its share, else a release of one while releases have room. False when none may go.
  bool take(Call& call, std::string& lane_key, bool& release) {
    for (const bool releases : {false, true}) {
      if (releases && releasing_ >= API::kMaxReleaseThreads) {
        break;
      }
      // The addresses after the last one served first, then from the start up to it.
      auto from = lanes_.upper_bound(turn_);
      for (std::size_t seen = 0; seen < lanes_.size(); ++seen, ++from) {
        if (from == lanes_.end()) {
          from = lanes_.begin();
        }
        Lane& lane = from->second;
        std::deque<Call>& calls = releases ? lane.releases : lane.admits;
        if (calls.empty() || lane.under_way >= API::kMaxCallsPerAddress) {
          continue;
        }
        call = std::move(calls.front());
        calls.pop_front();
        ++lane.under_way;
        --waiting_;
        lane_key = from->first;
        turn_ = lane_key;
        release = releases;
        return true;
      }
    }
    return false;
  }

  // Drops every lane where nothing waits and nothing is under way.
  void sweep() {
    for (auto it = lanes_.begin(); it != lanes_.end();) {
      it =
          it->second.waiting() == 0 && it->second.under_way == 0 ? lanes_.erase(it) : std::next(it);
    }
  }

  // Drops the lane when nothing waits there and nothing is under way.
  void forget_if_idle(const std::string& lane_key) {
    auto found = lanes_.find(lane_key);
    if (found != lanes_.end() && found->second.waiting() == 0 && found->second.under_way == 0) {
      lanes_.erase(found);
    }
  }

  void Run() {
    std::unique_lock<std::mutex> guard(mutex_);
    for (;;) {
      ++idle_;
      // While draining, a thread ends only once nothing is queued: calls held back by their
      // bounds are still made.
      ready_.wait(guard, [this] { return runnable() > 0 || (draining_ && waiting_ == 0); });
      --idle_;
      Call call;
      std::string lane_key;
      bool release = false;
      if (!take(call, lane_key, release)) {
        return;
      }
      if (release) {
        ++releasing_;
      }
      if (idle_ > 0 && runnable() > 0) {
        // More than this thread takes may go now: another one goes on with it.
        ready_.notify_one();
      }
      guard.unlock();
      call->Make();
      // What the call held goes before the lock is taken again.
      call.reset();
      guard.lock();
      if (release) {
        --releasing_;
      }
      --lanes_[lane_key].under_way;
      forget_if_idle(lane_key);
      if (draining_) {
        // The threads that wait for a call held back by a bound end once nothing is left.
        ready_.notify_all();
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  // By address (host and port); an address's admissions are taken before its releases.
  std::map<std::string, Lane> lanes_;
  // The address served last: the next thread begins after it.
  std::string turn_;
  // Calls waiting in every lane.
  std::size_t waiting_ = 0;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  // Releases being made.
  std::size_t releasing_ = 0;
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
  std::unique_ptr<QueuedCall> unqueued =
      Queue().Push(purpose, LaneOf(address), std::move(call), dropped);
  if (dropped) {
    dropped->Drop();
  }
  if (unqueued) {
    unqueued->Make();
  }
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
  const Clock::time_point own_limit =
      Clock::now() + std::chrono::seconds(Config::Number("SocketTimeout"));
  const auto bound = [own_limit] {
    if (!stopping.load()) {
      return own_limit;
    }
    return std::min(own_limit, Clock::time_point(Clock::duration(stop_cut_off.load())));
  };
  auto request = unanswered(target, body);
  request->SetCredientials(call_user, call_pass);
  if (request->CompleteRequest(bound, StopDescriptor())) {
    return request;
  }
  return unanswered(target, body);
}
