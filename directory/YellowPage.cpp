#include "directory/YellowPage.h"

#include <climits>
#include <cstdlib>
#include <mutex>

#include "core/Config.h"
#include "core/OSTools.h"
#include "server/Request.h"
#include "server/Socket.h"
#include "stream/Mount.h"

namespace {

constexpr float kHttpVersion = 1.0f;

time_t system_clock() { return ::time(nullptr); }

std::atomic<YellowPage::Clock> current_clock{&system_clock};

} // namespace

void YellowPage::SetClock(Clock clock) {
  current_clock.store(clock != nullptr ? clock : &system_clock);
}

time_t YellowPage::Now() { return current_clock.load()(); }

YellowPage::YellowPage(std::shared_ptr<Mount> bound, std::string directory_address)
    : address_url(directory_address), mount(bound), address(std::move(directory_address)) {
  if (bound) {
    mount_path = bound->Address();
    bind_ip = bound->GetAssignedIP();
  }
}

void YellowPage::SetMount(std::shared_ptr<Mount> bound) {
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
  last_touch.store(0);
  listed.store(false);
  errors = 0;
  interval.store(kDefaultInterval);
  listing_id.clear();
  remove.store(false);
  status = kInitialStatus;
  request.reset();
  step.store(Step::NONE);
  request_start = 0;
  retry_wait.store(false);
  scheduled.store(true);
}

void YellowPage::Remove() {
  remove.store(true);
  if (!scheduled.exchange(true)) {
    ThreadPool::AddWork(shared_from_this(), ThreadPool::Priority::LOW);
  }
}

void YellowPage::Schedule() {
  std::shared_ptr<YellowPage> self = shared_from_this();
  {
    std::lock_guard<spinlock> guard(lock);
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
  if (scheduled.exchange(true)) {
    return ThreadPool::Priority::NONE;
  }
  // A request in flight moves one step per cycle until it ends.
  if (step.load() != Step::NONE) {
    return ThreadPool::Priority::LOW;
  }
  const time_t touched = last_touch.load();
  if (touched == 0) {
    return ThreadPool::Priority::LOW;
  }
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
  if (std::shared_ptr<Mount> bound = bound_mount()) {
    mount_path = bound->Address();
    bind_ip = bound->GetAssignedIP();
  }
  const Step current = step.load();
  if (current != Step::NONE) {
    return current;
  }
  const bool asked_off = remove.load() || stop.load();
  if (!listed.load() && !asked_off && mount_connected()) {
    return Step::ADD;
  }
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
    return;
  }
  scheduled.store(false);
}

void YellowPage::start_request(Step which, const std::string& target, bool post,
                               const std::string& body) {
  step.store(which);
  request_start = Now();
  retry_wait.store(false);
  request = std::make_shared<Request>(
      target, post ? Request::RequestMethod::POST : Request::RequestMethod::GET, body, bind_ip,
      Request::RequestProtocol::HTTP, kHttpVersion);
}

bool YellowPage::request_expired() {
  const int timeout = Config::Number("SocketTimeout");
  return difftime(Now(), request_start) > static_cast<double>(timeout);
}

YellowPage::Progress YellowPage::advance() {
  const int result = request->InitiateRequest();
  if (result == 1) {
    return Progress::ANSWERED;
  }
  if (result == SOCKET_WOULDBLOCK) {
    if (!request_expired()) {
      return Progress::PENDING;
    }
    status = "Error: Connection Timed Out";
    return Progress::TIMED_OUT;
  }
  const std::string problem = request->ReplyProblem();
  status = "Error: " + (problem.empty() ? std::string("Connection Failed") : problem);
  return Progress::FAILED;
}

std::string YellowPage::failure() const {
  const std::string problem = request ? request->ReplyProblem() : std::string();
  return problem.empty() ? "Connection failed" : problem;
}

void YellowPage::end_request() {
  request.reset();
  step.store(Step::NONE);
}

std::int32_t YellowPage::clamp_interval(long long seconds) {
  if (seconds < kMinInterval) {
    return kMinInterval;
  }
  if (seconds > INT32_MAX) {
    return INT32_MAX;
  }
  return static_cast<std::int32_t>(seconds);
}

long long YellowPage::read_number(const std::string& text) {
  return std::strtoll(text.c_str(), nullptr, 10);
}

std::string YellowPage::log_prefix(const std::string& host) const {
  return "<" + host + "> [" + mount_path;
}
