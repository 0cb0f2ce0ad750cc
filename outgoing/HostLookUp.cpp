/*
 * Resolves host names through c-ares without blocking, and keeps each result until it expires.
 * Find answers from names_ or starts a look-up; the owner then drives the resolver through Ready
 * and Expire. The resolver calls back into answered, which stores the result and queues it in
 * ended_, and deliver passes the queue on once the resolver has returned. A look-up that ends
 * while Find is still starting it takes another path: Find returns its result directly.
 */
#include "outgoing/HostLookUp.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <mutex>
#include <tuple>
#include <utility>

namespace {

// The file the resolver reads its name servers and options from.
constexpr const char* kResolvConf = "/etc/resolv.conf";
// How often, at most, a look-up that starts with none under way looks whether it has changed.
constexpr auto kConfLookPause = std::chrono::seconds(1);

// What tells resolv.conf changed: its inode, size and time of change; empty when it is missing.
std::string ConfStamp() {
  struct stat st {};
  if (stat(kResolvConf, &st) != 0) {
    return {};
  }
  // Inode and nanoseconds also reveal a file replaced or rewritten at the same size within one
  // second.
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
         std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec);
}

// Any other address family gives an empty text, which answered turns into ARES_ENODATA.
std::string AddressText(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {0};
  if (address->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text,
              sizeof(text));
  } else if (address->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text,
              sizeof(text));
  }
  return text;
}

} // namespace

// One look-up handed to the resolver; it frees itself when the resolver ends it.
struct HostLookUp::Query {
  HostLookUp* owner;
  Name name;
};

// The family is part of the key, so one host asked for as IPv4 and as IPv6 has two separate
// entries.
bool HostLookUp::Name::operator<(const Name& other) const {
  return std::tie(host, family) < std::tie(other.host, other.family);
}

std::string HostLookUp::Result::Why() const { return error == 0 ? "" : ares_strerror(error); }

HostLookUp::HostLookUp(Watch watch, Found found, Settings settings)
    : watch_(std::move(watch)), found_(std::move(found)), settings_(std::move(settings)) {
  static std::once_flag library;
  // The library's set-up is process-wide, so however many objects are made, on whichever threads,
  // it runs once.
  std::call_once(library, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

HostLookUp::~HostLookUp() { end_channel(); }

bool HostLookUp::make_channel() {
  ares_options options{};
  options.sock_state_cb = &HostLookUp::socket_changed;
  options.sock_state_cb_data = this;
  // Taken before the resolver reads the file: a change in between leaves an old stamp, so a later
  // Find notices it.
  const std::string stamp = ConfStamp();
  ares_channel made = nullptr;
  if (ares_init_options(&made, &options, ARES_OPT_SOCK_STATE_CB) != ARES_SUCCESS) {
    return false;
  }
  if (!settings_.servers.empty() &&
      ares_set_servers_ports_csv(made, settings_.servers.c_str()) != ARES_SUCCESS) {
    ares_destroy(made);
    return false;
  }
  channel_ = made;
  conf_stamp_ = stamp;
  conf_checked_ = settings_.now();
  return true;
}

void HostLookUp::end_channel() {
  if (channel_ == nullptr) {
    return;
  }
  // The look-ups under way end with ARES_EDESTRUCTION, which nobody is told.
  ares_channel ending = channel_;
  // Cleared first because ares_destroy runs the pending callbacks before it returns, and answered
  // touches no entry once the channel is null.
  channel_ = nullptr;
  ares_destroy(ending);
  ended_.clear();
  for (auto it = names_.begin(); it != names_.end();) {
    // An entry left as looking would make Find wait forever for an end that never comes; finished
    // results stay usable.
    it = it->second.looking ? names_.erase(it) : std::next(it);
  }
  pending_ = 0;
}

void HostLookUp::socket_changed(void* self, int fd, int readable, int writable) {
  static_cast<HostLookUp*>(self)->watch_(fd, readable != 0, writable != 0);
}

void HostLookUp::answered(void* query, int status, int, ares_addrinfo* answer) {
  // Takes back the Query that Find allocated, so every return below frees it.
  const std::unique_ptr<Query> ended(static_cast<Query*>(query));
  HostLookUp& owner = *ended->owner;
  Result result;
  int ttl = 0;
  if (status == ARES_SUCCESS && answer != nullptr && answer->nodes != nullptr) {
    result.address = AddressText(answer->nodes->ai_addr);
    ttl = answer->nodes->ai_ttl;
  }
  if (answer != nullptr) {
    ares_freeaddrinfo(answer);
  }
  if (status == ARES_EDESTRUCTION || owner.channel_ == nullptr) {
    return;
  }
  --owner.pending_;
  result.error = status != ARES_SUCCESS ? status : result.address.empty() ? ARES_ENODATA : 0;
  Entry& entry = owner.names_[ended->name];
  entry.looking = false;
  entry.result = result;
  // A time to live of 300 keeps the answer 300 seconds; 0 makes it expire at once, so the next
  // Find looks it up again.
  entry.until =
      owner.settings_.now() + (result.error != 0 ? std::chrono::seconds(kFailureKeep)
                                                 : std::chrono::seconds(ttl > 0 ? ttl : 0));
  // Neither name sorts before the other, so they are equal: this is the look-up Find is starting,
  // and its result skips ended_.
  if (owner.finding_ != nullptr && !(*owner.finding_ < ended->name) &&
      !(ended->name < *owner.finding_)) {
    owner.found_at_once_ = result;
    return;
  }
  owner.ended_.emplace_back(ended->name, std::move(result));
}

std::optional<HostLookUp::Result> HostLookUp::Find(const Name& name) {
  const Clock::time_point now = settings_.now();
  const auto kept = names_.find(name);
  if (kept != names_.end()) {
    if (kept->second.looking) {
      return std::nullopt;
    }
    if (now < kept->second.until) {
      return kept->second.result;
    }
    names_.erase(kept);
  }
  // Only with nothing pending, since end_channel drops unfinished look-ups without telling anyone.
  if (channel_ != nullptr && pending_ == 0 && now - conf_checked_ >= kConfLookPause) {
    conf_checked_ = now;
    if (ConfStamp() != conf_stamp_) {
      end_channel();
    }
  }
  if (channel_ == nullptr && !make_channel()) {
    // Asked again at the next call: without the resolver nothing is kept.
    return Result{ARES_ENOTINITIALIZED, {}};
  }
  // Entry and count are set before the call below, because answered may run inside it and undo
  // both.
  names_[name].looking = true;
  ++pending_;
  ares_addrinfo_hints hints{};
  hints.ai_family = name.family;
  hints.ai_socktype = SOCK_STREAM;
  finding_ = &name;
  found_at_once_.reset();
  ares_getaddrinfo(channel_, name.host.c_str(), nullptr, &hints, &HostLookUp::answered,
                   new Query{this, name});
  // It points at the caller's name, so it must not outlive this call.
  finding_ = nullptr;
  std::optional<Result> at_once = std::move(found_at_once_);
  found_at_once_.reset();
  return at_once;
}

void HostLookUp::Ready(int fd, bool readable, bool writable) {
  if (channel_ == nullptr) {
    return;
  }
  ares_process_fd(channel_, readable ? fd : ARES_SOCKET_BAD, writable ? fd : ARES_SOCKET_BAD);
  deliver();
}

std::optional<HostLookUp::Clock::time_point> HostLookUp::Due() {
  if (channel_ == nullptr || pending_ == 0) {
    return std::nullopt;
  }
  timeval left{};
  if (ares_timeout(channel_, nullptr, &left) == nullptr) {
    return std::nullopt;
  }
  // The resolver counts its time-outs in real time, hence the real clock rather than
  // settings_.now.
  return Clock::now() + std::chrono::seconds(left.tv_sec) + std::chrono::microseconds(left.tv_usec);
}

void HostLookUp::Expire() {
  if (channel_ == nullptr) {
    return;
  }
  // With no socket named, the resolver handles only its time-outs.
  ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  deliver();
}

void HostLookUp::deliver() {
  std::vector<std::pair<Name, Result>> ended;
  // Swapped out first because found_ may call Find, which can change ended_ during the loop;
  // whatever is added then waits for the next delivery.
  ended.swap(ended_);
  for (const auto& [name, result] : ended) {
    found_(name, result);
  }
}
