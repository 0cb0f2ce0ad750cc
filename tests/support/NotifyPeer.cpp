#include "support/NotifyPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "support/TestSupport.h"

namespace testsupport {

namespace {

constexpr auto kRequestLimit = std::chrono::seconds(10);
constexpr int kPollMs = 50;

// The value of `key` in a form body ("" when it has none).
std::string FormValue(const std::string& body, const std::string& key) {
  const std::string marker = key + "=";
  std::size_t at = 0;
  while ((at = body.find(marker, at)) != std::string::npos) {
    if (at == 0 || body[at - 1] == '&') {
      const std::size_t from = at + marker.size();
      return body.substr(from, body.find('&', from) - from);
    }
    at += marker.size();
  }
  return "";
}

} // namespace

NotifyPeer::NotifyPeer(std::string reply, bool refusing)
    : reply_(std::move(reply)), open_(!refusing) {
  if (refusing) {
    // Bound, so the port stays this peer's, but not listening: a connection is refused.
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  } else {
    listen_fd_ = ListenOnLoopback(&port_, 256);
  }
  thread_ = std::thread([this] { Run(); });
}

void NotifyPeer::Open() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (open_) {
      return;
    }
    listen(listen_fd_, 256);
    open_ = true;
  }
  changed_.notify_all();
}

NotifyPeer::~NotifyPeer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    holding_ = false;
  }
  changed_.notify_all();
  thread_.join();
  for (std::thread& served : served_) {
    served.join();
  }
  close(listen_fd_);
}

std::string NotifyPeer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void NotifyPeer::Hold() {
  std::lock_guard<std::mutex> lock(mutex_);
  holding_ = true;
}

void NotifyPeer::Delay(std::chrono::milliseconds pause) {
  std::lock_guard<std::mutex> lock(mutex_);
  delay_ = pause;
}

void NotifyPeer::AnswerUser(const std::string& user, std::string reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  replies_by_user_[user] = std::move(reply);
}

void NotifyPeer::AnswerEveryOther() {
  std::lock_guard<std::mutex> lock(mutex_);
  every_other_ = true;
  unanswered_next_ = true;
}

void NotifyPeer::Release() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    holding_ = false;
  }
  changed_.notify_all();
}

std::vector<std::string> NotifyPeer::Clients(const std::string& action, const std::string& mount) {
  return Values(action, mount, "client");
}

std::vector<std::string> NotifyPeer::Values(const std::string& action, const std::string& mount,
                                            const std::string& key) {
  std::vector<std::string> values;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = calls_.find({action, mount});
  if (found != calls_.end()) {
    for (const std::string& body : found->second) {
      values.push_back(FormValue(body, key));
    }
  }
  return values;
}

bool NotifyPeer::WaitCount(const std::string& action, const std::string& mount, std::size_t count,
                           std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    const auto found = calls_.find({action, mount});
    return found != calls_.end() && found->second.size() >= count;
  });
}

int NotifyPeer::Waiting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_;
}

int NotifyPeer::MostAtOnce() {
  std::lock_guard<std::mutex> lock(mutex_);
  return most_;
}

void NotifyPeer::Run() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return open_ || stop_; });
  }
  while (!stop_) {
    const int fd = AcceptWithin(listen_fd_, kPollMs);
    if (fd >= 0) {
      served_.emplace_back([this, fd] {
        Serve(fd);
        close(fd);
      });
    }
  }
}

void NotifyPeer::Serve(int fd) {
  const std::string text = ReadHttpRequest(fd, stop_, kRequestLimit);
  const std::size_t end = text.find("\r\n\r\n");
  const std::string body = end == std::string::npos ? std::string() : text.substr(end + 4);
  std::string reply = reply_;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    calls_[{FormValue(body, "action"), FormValue(body, "mount")}].push_back(body);
    ++waiting_;
    most_ = std::max(most_, waiting_);
    changed_.notify_all();
    changed_.wait(lock, [this] { return !holding_ || stop_; });
    const auto own = replies_by_user_.find(FormValue(body, "user"));
    if (own != replies_by_user_.end()) {
      reply = own->second;
    }
    if (every_other_) {
      const bool unanswered = unanswered_next_;
      unanswered_next_ = !unanswered_next_;
      if (unanswered) {
        changed_.wait(lock, [this] { return stop_.load(); });
        --waiting_;
        return;
      }
    }
    changed_.wait_for(lock, delay_, [this] { return stop_.load(); });
    --waiting_;
  }
  send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
}

} // namespace testsupport
