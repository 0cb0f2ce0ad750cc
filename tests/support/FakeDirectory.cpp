#include "support/FakeDirectory.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

namespace testsupport {

namespace {

constexpr auto kReadLimit = std::chrono::seconds(5);
constexpr int kPollMs = 20;

std::string Lower(std::string text) {
  for (char& c : text) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

std::string Trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) {
    return "";
  }
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// Parses the header block (without its blank line) into `seen`.
void ParseHeader(const std::string& block, FakeDirectory::Seen& seen) {
  seen.raw = block;
  std::size_t line_end = block.find("\r\n");
  const std::string first = block.substr(0, line_end);
  const auto blank = first.find(' ');
  seen.method = first.substr(0, blank);
  const auto second = first.find(' ', blank + 1);
  seen.target = first.substr(blank + 1, second - blank - 1);
  while (line_end != std::string::npos) {
    const std::size_t start = line_end + 2;
    line_end = block.find("\r\n", start);
    const std::string line = block.substr(start, line_end - start);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
      seen.headers[Lower(line.substr(0, colon))] = Trimmed(line.substr(colon + 1));
    }
  }
}

// Sleeps up to `pause`, in short steps so that a stop is noticed.
void Pause(std::chrono::milliseconds pause, const std::atomic<bool>& stop) {
  const auto until = std::chrono::steady_clock::now() + pause;
  while (!stop && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  }
}

} // namespace

std::string FakeDirectory::Seen::Header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

FakeDirectory::FakeDirectory(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  listen(listen_fd_, 64);
  socklen_t len = sizeof(addr);
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Run(); });
}

FakeDirectory::~FakeDirectory() {
  stop_ = true;
  thread_.join();
  for (auto& server : servers_) {
    server.join();
  }
  close(listen_fd_);
}

std::string FakeDirectory::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<FakeDirectory::Seen> FakeDirectory::Requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return seen_;
}

bool FakeDirectory::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return arrived_.wait_for(lock, timeout, [&] { return seen_.size() >= count; });
}

FakeDirectory::Reply FakeDirectory::Answer(const std::string& bytes) {
  return Reply{{Piece{bytes, {}}}, false};
}

FakeDirectory::Reply FakeDirectory::ShoutcastBody(const std::string& body) {
  return Answer("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
}

FakeDirectory::Reply
FakeDirectory::Headers(const std::string& status_line,
                       const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string text = status_line + "\r\n";
  for (const auto& [name, value] : headers) {
    text += name + ": " + value + "\r\n";
  }
  return Answer(text + "\r\n");
}

FakeDirectory::Reply FakeDirectory::Silence() { return Reply{{}, true}; }

void FakeDirectory::Run() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, kPollMs) != 1) {
      continue;
    }
    const int fd = accept(listen_fd_, nullptr, nullptr);
    if (fd >= 0) {
      ++connections_;
      ++open_;
      servers_.emplace_back([this, fd] { Serve(fd); });
    }
  }
}

void FakeDirectory::Serve(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + kReadLimit;
  std::string text;
  std::size_t header_end = std::string::npos;
  std::size_t wanted = std::string::npos;
  while (!stop_ && std::chrono::steady_clock::now() < deadline &&
         (wanted == std::string::npos || text.size() < wanted)) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, kPollMs) != 1) {
      continue;
    }
    char buffer[16384];
    const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) {
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
    if (header_end == std::string::npos) {
      header_end = text.find("\r\n\r\n");
      if (header_end != std::string::npos) {
        Seen probe;
        ParseHeader(text.substr(0, header_end), probe);
        wanted = header_end + 4 + std::strtoul(probe.Header("content-length").c_str(), nullptr, 10);
      }
    }
  }
  if (wanted != std::string::npos && text.size() >= wanted) {
    Seen seen;
    ParseHeader(text.substr(0, header_end), seen);
    seen.body = text.substr(header_end + 4, wanted - header_end - 4);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      seen_.push_back(seen);
    }
    arrived_.notify_all();
    const Reply reply = handler_(seen);
    for (const Piece& piece : reply.pieces) {
      Pause(piece.pause_before, stop_);
      if (stop_ || send(fd, piece.bytes.data(), piece.bytes.size(), MSG_NOSIGNAL) < 0) {
        break;
      }
    }
    while (reply.hold_open && !stop_) {
      pollfd p{fd, POLLIN, 0};
      char sink[512];
      if (poll(&p, 1, kPollMs) == 1 && recv(fd, sink, sizeof(sink), 0) <= 0) {
        break;
      }
    }
  }
  close(fd);
  --open_;
}

} // namespace testsupport
