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

// The queued calls and the threads that make them.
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

  // Queues the call, or hands it back while Drain ends the threads: the caller makes it
  // itself. `dropped` receives the call a full queue gives up, if any.
  Call Push(API::Purpose purpose, Call call, Call& dropped) {
    // Destroyed after the lock is let go: what a call holds may queue a call itself.
    std::deque<Call> unwanted;
    std::unique_lock<std::mutex> guard(mutex_);
    if (draining_) {
      return call;
    }
    const bool release = purpose == API::Purpose::RELEASE;
    if (full()) {
      // Joining and leaving fast must not fill the queue with admissions nobody waits for.
      auto wanted = std::stable_partition(admits_.begin(), admits_.end(),
                                          [](const Call& c) { return c->Wanted(); });
      std::move(wanted, admits_.end(), std::back_inserter(unwanted));
      admits_.erase(wanted, admits_.end());
    }
    if (full()) {
      if (releases_.empty()) {
        // Nothing that may go: the new call is the one not made.
        dropped = std::move(call);
        return nullptr;
      }
      dropped = std::move(releases_.front());
      releases_.pop_front();
    }
    (release ? releases_ : admits_).push_back(std::move(call));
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
  bool full() const { return admits_.size() + releases_.size() >= API::kMaxQueuedCalls; }
  bool may_release() const { return !releases_.empty() && releasing_ < API::kMaxReleaseThreads; }
  // Queued calls that a free thread could take now.
  std::size_t runnable() const {
    const std::size_t free_for_releases = API::kMaxReleaseThreads - releasing_;
    return admits_.size() + std::min(releases_.size(), free_for_releases);
  }

  void Run() {
    std::unique_lock<std::mutex> guard(mutex_);
    for (;;) {
      ++idle_;
      // While draining, a thread ends only once nothing is queued: releases held back by their
      // bound are still made.
      ready_.wait(guard, [this] {
        return !admits_.empty() || may_release() ||
               (draining_ && admits_.empty() && releases_.empty());
      });
      --idle_;
      Call call;
      const bool release = admits_.empty();
      if (!release) {
        call = std::move(admits_.front());
        admits_.pop_front();
      } else if (may_release()) {
        call = std::move(releases_.front());
        releases_.pop_front();
        ++releasing_;
      } else {
        return;
      }
      guard.unlock();
      call->Make();
      // What the call held goes before the lock is taken again.
      call.reset();
      guard.lock();
      if (release) {
        --releasing_;
      }
      if (draining_) {
        // The threads that wait for a release held back by the bound end once nothing is left.
        ready_.notify_all();
      } else if (release && !releases_.empty()) {
        // A release held back by the bound may go now, on a thread that waits for it.
        ready_.notify_one();
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  // Every admission is taken before any release.
  std::deque<Call> admits_;
  std::deque<Call> releases_;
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

void API::Enqueue(Purpose purpose, std::unique_ptr<QueuedCall> call) {
  if (!call) {
    return;
  }
  std::unique_ptr<QueuedCall> dropped;
  std::unique_ptr<QueuedCall> unqueued = Queue().Push(purpose, std::move(call), dropped);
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
