#include "support/CapturePeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

namespace testsupport {

namespace {

constexpr auto kConnectionLimit = std::chrono::seconds(5);
constexpr int kPollMs = 50;

std::size_t content_length(const std::string& header) {
  std::string lower;
  for (char c : header) {
    lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  const auto at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) {
    return 0;
  }
  return std::strtoul(header.c_str() + at + 17, nullptr, 10);
}

} // namespace

CapturePeer::CapturePeer(std::vector<Piece> reply, std::chrono::milliseconds read_delay)
    : reply_(std::move(reply)), read_delay_(read_delay) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  listen(listen_fd_, 16);
  socklen_t len = sizeof(addr);
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Run(); });
}

CapturePeer::~CapturePeer() {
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
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, kPollMs) != 1) {
      continue;
    }
    const int fd = accept(listen_fd_, nullptr, nullptr);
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
  const auto deadline = std::chrono::steady_clock::now() + kConnectionLimit;
  std::string text;
  std::size_t wanted = std::string::npos;
  while (!stop_ && std::chrono::steady_clock::now() < deadline &&
         (wanted == std::string::npos || text.size() < wanted)) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, kPollMs) != 1) {
      continue;
    }
    char buffer[65536];
    const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) {
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
    const auto end = text.find("\r\n\r\n");
    if (wanted == std::string::npos && end != std::string::npos) {
      wanted = end + 4 + content_length(text.substr(0, end + 2));
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    captured_.push_back(text);
  }
  arrived_.notify_all();
  for (const Piece& piece : reply_) {
    if (piece.pause_before.count() > 0) {
      std::this_thread::sleep_for(piece.pause_before);
    }
    if (send(fd, piece.bytes.data(), piece.bytes.size(), MSG_NOSIGNAL) < 0) {
      break;
    }
  }
}

} // namespace testsupport
