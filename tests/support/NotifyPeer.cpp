/*
 * Plays the remote end of a server's notification calls with two kinds of loopback peer.
 * NotifyPeer accepts on one thread and serves each connection on another; these threads and the
 * test share the state under mutex_ and signal changes through changed_, which wakes held requests
 * as well as waiting tests. LatePeer instead runs its ports and connections through one poll loop
 * and answers each call at a due time. Both destructors set stop_ and join before closing the
 * listening sockets.
 */
#include "support/NotifyPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <cstdint>

#include "support/ReceiverE2E.h"
#include "support/TestSupport.h"

namespace testsupport {

namespace {

constexpr auto kRequestLimit = std::chrono::seconds(10);
constexpr int kPollMs = 50;

// The value of `key` in a form body ("" when it has none).
std::string FormValue(const std::string& body, const std::string& key) {
  // The marker counts only at the start of the body or after '&'. For key "user" in
  // "xuser=a&user=b" the match at 1 is passed over and the one at 8 gives "b". For a last field,
  // npos minus from is still larger than the rest, so substr runs to the end.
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

// A socket bound to loopback's `port` (0: a free one, written back) but not listening, so the
// port stays the peer's and a connection is refused.
int BoundOnly(int* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(*port));
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  // Reads back the port the kernel picked when 0 was asked for. After a failed bind this gives 0,
  // which Run recognises as a lost port.
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

} // namespace

NotifyPeer::NotifyPeer(std::string reply, bool refusing)
    : reply_(std::move(reply)), open_(!refusing) {
  // Every socket of the port may be bound again while its connections close (Refuse).
  listen_fd_ = BoundOnly(&port_);
  if (!refusing) {
    listen(listen_fd_, 256);
  }
  thread_ = std::thread([this] { Run(); });
}

bool NotifyPeer::Refuse() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!open_) {
    return true;
  }
  // The serving thread does the change itself, since it may be waiting on the listening socket
  // right now. This call blocks until that thread has cleared the flag or the peer stops.
  refuse_asked_ = true;
  changed_.notify_all();
  changed_.wait(lock, [this] { return !refuse_asked_ || stop_; });
  return !open_ && listen_fd_ >= 0;
}

void NotifyPeer::Open() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (open_) {
      return;
    }
    // The socket is already bound, so listening is enough to take connections on the same port. It
    // happens before open_ is set, so Run does not accept on a socket that is not listening yet.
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
  // Run is joined first because it alone adds to served_; after that the list can be walked
  // without a lock.
  thread_.join();
  for (std::thread& served : served_) {
    served.join();
  }
  close(listen_fd_);
}

std::string NotifyPeer::Url(const std::string& path) const {
  // port_ keeps its value after the constructor, so no lock is needed.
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
  // Sets the alternation back to its start: the next call goes unanswered, even when the mode was
  // already on.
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
  // A call counts once its body is recorded, which is before its answer, so this also returns for
  // held requests.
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
  for (;;) {
    int listening = -1;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // A refusing peer sleeps here until Open, Refuse or the destructor wakes it.
      changed_.wait(lock, [this] { return open_ || stop_ || refuse_asked_; });
      if (stop_) {
        return;
      }
      if (refuse_asked_) {
        // A fresh socket on the same port, bound but not listening.
        close(listen_fd_);
        int port = port_;
        listen_fd_ = BoundOnly(&port);
        // The port could not be bound again. The -1 makes Refuse answer false.
        if (port != port_) {
          close(listen_fd_);
          listen_fd_ = -1;
        }
        open_ = false;
        refuse_asked_ = false;
        changed_.notify_all();
        continue;
      }
      // Copied under the lock, so that the accept below runs without holding it.
      listening = listen_fd_;
    }
    const int fd = AcceptWithin(listening, kPollMs);
    if (fd >= 0) {
      served_.emplace_back([this, fd] {
        Serve(fd);
        close(fd);
      });
    }
  }
}

void NotifyPeer::Serve(int fd) {
  // Read without the lock, so a slow sender does not block the other calls. stop_ is atomic
  // because it is also read here, outside the mutex.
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
    // Looked up after the hold, so a reply set by AnswerUser while the request was held still
    // applies.
    const auto own = replies_by_user_.find(FormValue(body, "user"));
    if (own != replies_by_user_.end()) {
      reply = own->second;
    }
    if (every_other_) {
      const bool unanswered = unanswered_next_;
      unanswered_next_ = !unanswered_next_;
      if (unanswered) {
        // The connection stays open without an answer until the peer ends, and the call keeps
        // counting in waiting_ and thus in MostAtOnce.
        changed_.wait(lock, [this] { return stop_.load(); });
        --waiting_;
        return;
      }
    }
    // Waiting on the condition instead of sleeping lets the destructor cut the pause short.
    changed_.wait_for(lock, delay_, [this] { return stop_.load(); });
    --waiting_;
  }
  send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
}

LatePeer::LatePeer(int ports, std::string reply) : reply_(std::move(reply)) {
  for (int i = 0; i < ports; ++i) {
    int port = 0;
    listen_fds_.push_back(ListenOnLoopback(&port, 64));
    ports_.push_back(port);
  }
  // Started last, so that the loop finds the socket list complete; the list does not change while
  // it runs.
  thread_ = std::thread([this] { Run(); });
}

LatePeer::~LatePeer() {
  stop_ = true;
  thread_.join();
  for (int fd : listen_fds_) {
    close(fd);
  }
}

std::string LatePeer::Url(std::size_t i, const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(ports_.at(i)) + path;
}

void LatePeer::Delay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mutex_);
  delay_ = delay;
}

int LatePeer::Waiting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_;
}

int LatePeer::Answered() {
  std::lock_guard<std::mutex> lock(mutex_);
  return answered_;
}

bool LatePeer::WaitFor(const std::function<bool(int waiting, int answered)>& check,
                       std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return check(waiting_, answered_); });
}

// Each round polls the listeners and the open calls, accepts, reads, and then answers what is due.
// The list of calls belongs to this thread alone; the lock covers just the delay and the counters.
void LatePeer::Run() {
  using Clock = std::chrono::steady_clock;
  std::vector<Call> calls;
  while (!stop_) {
    std::vector<pollfd> watched;
    for (int fd : listen_fds_) {
      watched.push_back({fd, POLLIN, 0});
    }
    // Caps the wait at 50 ms, so that stop_ is noticed even when nothing happens.
    auto next = Clock::now() + std::chrono::milliseconds(kPollMs);
    for (const Call& call : calls) {
      // A call read whole waits for its due time, so further input from it should not wake the
      // poll.
      watched.push_back({call.fd, static_cast<short>(call.whole ? 0 : POLLIN), 0});
      if (call.whole) {
        next = std::min(next, call.due);
      }
    }
    // Rounded up: 0.4 ms left becomes 1, where rounding down would give 0 and spin until the call
    // is due. A time already past is raised to 0, since a negative timeout would make poll wait
    // without limit.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now());
    poll(watched.data(), watched.size(), static_cast<int>(std::max<std::int64_t>(wait.count(), 0)));
    for (std::size_t i = 0; i < listen_fds_.size(); ++i) {
      if ((watched[i].revents & POLLIN) == 0) {
        continue;
      }
      const int fd = accept(watched[i].fd, nullptr, nullptr);
      if (fd >= 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        // The due time is fixed here, so a later Delay does not move calls already taken.
        calls.push_back({fd, Clock::now() + delay_, {}, false});
        ++waiting_;
        changed_.notify_all();
      }
    }
    for (std::size_t i = 0; i < calls.size(); ++i) {
      Call& call = calls[i];
      // Calls accepted in this round have no entry in watched yet; the bound skips them until the
      // next poll. The others match by position, because calls are erased only after this loop.
      if (!call.whole && i + listen_fds_.size() < watched.size() &&
          (watched[i + listen_fds_.size()].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        char buffer[4096];
        const ssize_t got = recv(call.fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (got > 0) {
          call.request.append(buffer, static_cast<std::size_t>(got));
        }
        const std::size_t end = call.request.find("\r\n\r\n");
        // Whole means header, blank line and body are in: with the blank line at 100 and a
        // Content-Length of 20, that is 124 bytes. An end of stream or a read error also counts as
        // whole, so such a call is still answered when due.
        call.whole = got <= 0 || (end != std::string::npos &&
                                  call.request.size() >=
                                      end + 4 + ContentLength(call.request.substr(0, end + 2)));
      }
    }
    const auto now = Clock::now();
    for (auto it = calls.begin(); it != calls.end();) {
      if (!it->whole || it->due > now) {
        ++it;
        continue;
      }
      send(it->fd, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      close(it->fd);
      it = calls.erase(it);
      // Counted after the send and the close, so a test that sees the new count knows the
      // connection has ended.
      std::lock_guard<std::mutex> lock(mutex_);
      --waiting_;
      ++answered_;
      changed_.notify_all();
    }
  }
  // Calls still open at the stop are closed without an answer.
  for (const Call& call : calls) {
    close(call.fd);
  }
}

} // namespace testsupport
