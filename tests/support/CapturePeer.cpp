/*
 * Two loopback servers, each run by one thread that the constructor starts and the destructor
 * stops. CapturePeer finishes one connection before it accepts the next, and queues each request's
 * text for Next to take in arrival order. SilentPeer polls its listening sockets together and only
 * stores what it accepts. In both, a mutex guards the list shared with the test thread, and a
 * condition variable tells waiting tests that it grew.
 */
#include "support/CapturePeer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/TestSupport.h"

namespace testsupport {

namespace {

constexpr auto kConnectionLimit = std::chrono::seconds(5);
constexpr int kPollMs = 50;

} // namespace

CapturePeer::CapturePeer(std::vector<Piece> reply, std::chrono::milliseconds read_delay)
    : reply_(std::move(reply)), read_delay_(read_delay) {
  listen_fd_ = ListenOnLoopback(&port_, 16);
  thread_ = std::thread([this] { Run(); });
}

CapturePeer::~CapturePeer() {
  // An idle thread sees the flag within about one poll interval, while a reply under way first
  // plays out its pauses. The join comes before the close, so Run never uses a closed descriptor.
  stop_ = true;
  thread_.join();
  close(listen_fd_);
}

std::string CapturePeer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string CapturePeer::Next(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!arrived_.wait_for(lock, timeout, [&] { return !captured_.empty(); })) {
    return "";
  }
  std::string text = captured_.front();
  captured_.pop_front();
  return text;
}

void CapturePeer::Run() {
  while (!stop_) {
    const int fd = AcceptWithin(listen_fd_, kPollMs);
    if (fd >= 0) {
      Serve(fd);
      close(fd);
    }
  }
}

void CapturePeer::Serve(int fd) {
  if (read_delay_.count() > 0) {
    std::this_thread::sleep_for(read_delay_);
  }
  const std::string text = ReadHttpRequest(fd, stop_, kConnectionLimit);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Queued before the reply goes out, so Next can hand over the request while a slow reply is
    // still being sent.
    captured_.push_back(text);
  }
  arrived_.notify_all();
  for (const Piece& piece : reply_) {
    if (piece.pause_before.count() > 0) {
      std::this_thread::sleep_for(piece.pause_before);
    }
    // With MSG_NOSIGNAL a client that hung up gives an error here instead of a SIGPIPE that would
    // end the test process.
    if (send(fd, piece.bytes.data(), piece.bytes.size(), MSG_NOSIGNAL) < 0) {
      break;
    }
  }
}

SilentPeer::SilentPeer(int ports) {
  for (int i = 0; i < ports; ++i) {
    int port = 0;
    listen_fds_.push_back(ListenOnLoopback(&port, 64));
    ports_.push_back(port);
  }
  thread_ = std::thread([this] { Run(); });
}

SilentPeer::~SilentPeer() {
  stop_ = true;
  thread_.join();
  for (int fd : held_) {
    close(fd);
  }
  for (int fd : listen_fds_) {
    close(fd);
  }
}

std::string SilentPeer::Url(std::size_t i, const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(ports_.at(i)) + path;
}

bool SilentPeer::WaitAccepted(int count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Nothing leaves held_ before destruction, so its size is the total taken so far.
  return accepted_.wait_for(lock, timeout, [&] { return static_cast<int>(held_.size()) >= count; });
}

int SilentPeer::Accepted() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(held_.size());
}

void SilentPeer::Run() {
  std::vector<pollfd> watched;
  for (int fd : listen_fds_) {
    watched.push_back({fd, POLLIN, 0});
  }
  while (!stop_) {
    if (poll(watched.data(), watched.size(), kPollMs) <= 0) {
      continue;
    }
    for (const pollfd& ready : watched) {
      if ((ready.revents & POLLIN) == 0) {
        continue;
      }
      const int fd = accept(ready.fd, nullptr, nullptr);
      if (fd >= 0) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          held_.push_back(fd);
        }
        accepted_.notify_all();
      }
    }
  }
}

} // namespace testsupport
