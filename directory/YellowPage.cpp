/*
 * Drives one directory listing through its passes: poll decides when a pass is due, next_step
 * picks the request from the flags, error count and mount state, and end_pass either releases the
 * entry for the next poll or takes it off the pool. A request spans several passes: start_request
 * prepares it, the first advance makes the call, and a later advance reads the end that the
 * client's callback recorded. The `scheduled` flag ties this together: whoever changes it from
 * false to true owns the right to queue a pass. For a new start the order is Reset, SetMount,
 * Schedule, because Reset leaves the flag set for the pass that Schedule queues.
 */
#include "directory/YellowPage.h"

#include <chrono>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "core/Config.h"
#include "core/OSTools.h"
#include "server/Request.h"
#include "stream/Mount.h"

namespace {

constexpr float kHttpVersion = 1.0f;

time_t system_clock() { return ::time(nullptr); }

// Atomic because Poll and running passes read it while another thread may replace it.
std::atomic<YellowPage::Clock> current_clock{&system_clock};

} // namespace

void YellowPage::SetClock(Clock clock) {
  current_clock.store(clock != nullptr ? clock : &system_clock);
}

time_t YellowPage::Now() { return current_clock.load()(); }

// The address is parsed before it is moved from, because `address_url` is declared ahead of
// `address`; swapping those members would parse an empty string.
YellowPage::YellowPage(std::shared_ptr<Mount> bound, std::string directory_address)
    : address_url(directory_address), mount(bound), address(std::move(directory_address)) {
  if (bound) {
    mount_path = bound->Address();
    bind_ip = bound->GetAssignedIP();
  }
}

void YellowPage::SetMount(std::shared_ptr<Mount> bound) {
  // Read before the lock is taken, so the spin lock covers only the assignments.
  std::string path = bound ? bound->Address() : std::string();
  std::string ip = bound ? bound->GetAssignedIP() : std::string();
  std::lock_guard<spinlock> guard(lock);
  mount = bound;
  mount_path = std::move(path);
  bind_ip = std::move(ip);
}

void YellowPage::Reset() {
  std::lock_guard<spinlock> guard(lock);
  stop.store(false);
  // Zero means never touched and makes a poll find a pass due at once.
  last_touch.store(0);
  listed.store(false);
  errors = 0;
  interval.store(kDefaultInterval);
  listing_id.clear();
  remove.store(false);
  status = kInitialStatus;
  end_request();
  retry_wait.store(false);
  scheduled.store(true);
}

void YellowPage::Remove() {
  // The flag is set before the exchange, so a pass queued here sees it. If a pass is already
  // running and has missed it, a poll finds it once that pass clears `scheduled`.
  remove.store(true);
  if (!scheduled.exchange(true)) {
    ThreadPool::AddWork(shared_from_this(), ThreadPool::Priority::LOW);
  }
}

void YellowPage::Schedule() {
  std::shared_ptr<YellowPage> self = shared_from_this();
  {
    std::lock_guard<spinlock> guard(lock);
    // The check and the addition share the lock with end_pass, so `pooled` matches the order in
    // which additions and removals are asked for.
    if (!pooled) {
      pooled = true;
      ThreadPool::Add(self);
    }
  }
  ThreadPool::AddWork(self, ThreadPool::Priority::LOW);
}

std::string YellowPage::Status() {
  std::lock_guard<spinlock> guard(lock);
  return status;
}

std::string YellowPage::Address() {
  std::lock_guard<spinlock> guard(lock);
  return address;
}

void YellowPage::signal_stop() {
  stop.store(true);
  remove.store(true);
}

ThreadPool::Priority YellowPage::poll() {
  // Claims the right to queue a pass. A LOW answer keeps the claim until the pass ends; each later
  // NONE must give it back, or the entry would never be polled into a pass again.
  if (scheduled.exchange(true)) {
    return ThreadPool::Priority::NONE;
  }
  // A request in flight holds no worker: a pass takes its end, or its time-out.
  if (step.load() != Step::NONE) {
    if (call_ended.load() || request_expired()) {
      return ThreadPool::Priority::LOW;
    }
    scheduled.store(false);
    return ThreadPool::Priority::NONE;
  }
  const time_t touched = last_touch.load();
  if (touched == 0) {
    return ThreadPool::Priority::LOW;
  }
  // Strictly greater: with an interval of 300 and a touch at second 1000, the pass is due from
  // 1301.
  if (difftime(Now(), touched) > static_cast<double>(interval.load())) {
    return ThreadPool::Priority::LOW;
  }
  if (stop.load() || (remove.load() && !retry_wait.load())) {
    return ThreadPool::Priority::LOW;
  }
  scheduled.store(false);
  return ThreadPool::Priority::NONE;
}

bool YellowPage::mount_connected() const {
  std::shared_ptr<Mount> bound = bound_mount();
  return bound && bound->IsConnected();
}

YellowPage::Step YellowPage::next_step() {
  // Refreshed while the mount lives, so a later delisting has its latest path and bind address.
  if (std::shared_ptr<Mount> bound = bound_mount()) {
    mount_path = bound->Address();
    bind_ip = bound->GetAssignedIP();
  }
  const Step current = step.load();
  // A request in flight is finished first, even if a stop or disconnect has come meanwhile; the
  // flags take effect in the pass after it.
  if (current != Step::NONE) {
    return current;
  }
  const bool asked_off = remove.load() || stop.load();
  if (!listed.load() && !asked_off && mount_connected()) {
    return Step::ADD;
  }
  // An error count of 4 still touches, 5 does not. A listed entry that fails any of these
  // conditions falls through to the remove; an unlisted one has nothing to do.
  if (listed.load() && !asked_off && mount_connected() && errors <= kMaxTouchErrors) {
    return Step::TOUCH;
  }
  return listed.load() ? Step::REMOVE : Step::NONE;
}

void YellowPage::end_pass() {
  // A delisting leaves the pool only once its request has ended, so a dead stream is always
  // told to the directory before the entry goes.
  if (!listed.load() && remove.load() && step.load() == Step::NONE) {
    // Restarts can leave more than one pass queued: only the first takes the entry off the
    // pool, since a second removal would take away the registration of the next start.
    if (pooled) {
      pooled = false;
      ThreadPool::Remove(shared_from_this());
    }
    // `scheduled` stays set, so neither a poll nor Remove queues work for an entry that has left;
    // the next start's pass clears it.
    return;
  }
  scheduled.store(false);
}

void YellowPage::start_request(Step which, const std::string& target, bool post,
                               const std::string& body, std::size_t body_bound) {
  step.store(which);
  const int timeout = Config::Number("SocketTimeout");
  // The time-out is kept on two clocks: this one on the entry's replaceable clock, the next on the
  // steady clock that the client's deadline uses.
  request_expiry.store(Now() + timeout);
  call_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
  retry_wait.store(false);
  request = std::make_shared<Request>(
      target, post ? Request::RequestMethod::POST : Request::RequestMethod::GET, body, bind_ip,
      Request::RequestProtocol::HTTP, kHttpVersion);
  reply_body = body_bound;
}

bool YellowPage::request_expired() { return difftime(Now(), request_expiry.load()) > 0; }

YellowPage::Progress YellowPage::advance() {
  // An empty `call_end` means that the request is prepared but its call not yet made.
  if (!call_end) {
    auto ended = std::make_shared<CallEnd>();
    call_end = ended;
    // Held weakly, so a call under way does not keep the entry alive. The end goes into a record
    // of its own, so a late end of a dropped call cannot be taken for that of a newer request.
    std::weak_ptr<YellowPage> entry = weak_from_this();
    HttpClient::Call made;
    made.request = request;
    made.deadline = call_deadline;
    made.body = reply_body;
    made.done = [ended, entry](std::shared_ptr<Request>, HttpClient::End end) {
      ended->end = end;
      // Paired with the acquire load in the pass, which makes `end` visible there before it is
      // read.
      ended->ended.store(true, std::memory_order_release);
      if (std::shared_ptr<YellowPage> self = entry.lock()) {
        self->call_ended.store(true);
        ThreadPool::Wake(self);
      }
    };
    // Within the lock: the call's end takes none of the entry's locks.
    call = HttpClient::Shared().Start(std::move(made));
    return Progress::PENDING;
  }
  // Cleared before the end is looked at: an end that comes after it queues another pass.
  call_ended.store(false);
  if (!call_end->ended.load(std::memory_order_acquire)) {
    // The entry's clock can run out before the client reports; the call is then still open, and
    // end_request cancels it.
    if (!request_expired()) {
      return Progress::PENDING;
    }
    status = "Error: Connection Timed Out";
    return Progress::TIMED_OUT;
  }
  switch (call_end->end) {
  case HttpClient::End::ANSWERED:
    return Progress::ANSWERED;
  case HttpClient::End::TIMED_OUT:
    status = "Error: Connection Timed Out";
    return Progress::TIMED_OUT;
  default:
    break;
  }
  const std::string problem = request->ReplyProblem();
  status = "Error: " + (problem.empty() ? std::string("Connection Failed") : problem);
  return Progress::FAILED;
}

std::string YellowPage::failure() const {
  const std::string problem = request ? request->ReplyProblem() : std::string();
  return problem.empty() ? "Connection failed" : problem;
}

// Works with no request as well, as Reset needs. The call must be cancelled before its record and
// id are cleared, since they tell whether it is still under way.
void YellowPage::end_request() {
  if (call_end && !call_end->ended.load(std::memory_order_acquire)) {
    // Its connection closes at once; its end, when it comes, is no longer looked at.
    HttpClient::Shared().Cancel(call);
  }
  call_end.reset();
  call = 0;
  request.reset();
  step.store(Step::NONE);
}

// 5 gives 30, 300 stays 300, and anything above the 32-bit range is cut to its maximum.
std::int32_t YellowPage::clamp_interval(long long seconds) {
  if (seconds < kMinInterval) {
    return kMinInterval;
  }
  if (seconds > INT32_MAX) {
    return INT32_MAX;
  }
  return static_cast<std::int32_t>(seconds);
}

// "12 min" gives 12; text without leading digits gives 0, which clamp_interval raises to 30.
long long YellowPage::read_number(const std::string& text) {
  return std::strtoll(text.c_str(), nullptr, 10);
}

// The bracket is left open for the caller, whose text begins with "]": "<host> [/live" and "]
// touched!" make one line.
std::string YellowPage::log_prefix(const std::string& host) const {
  return "<" + host + "> [" + mount_path;
}
