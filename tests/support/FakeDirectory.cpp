/*
 * Runs an accept thread that gives each connection a serving thread, which reads one request,
 * records it, asks the handler for a reply and sends its pieces. Tests read the recorded requests
 * under a mutex, and a condition variable wakes those that wait for more. The stop flag is checked
 * between short waits, so shutdown does not hang on a held connection or a long pause.
 */
#include "support/FakeDirectory.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>

#include "core/OSTools.h"
#include "support/TestSupport.h"

namespace testsupport {

namespace {

constexpr auto kReadLimit = std::chrono::seconds(5);
constexpr int kPollMs = 20;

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
  // For "GET /a HTTP/1.0" the blanks are at 3 and 6, so the target is the 2 characters from 4,
  // "/a".
  seen.target = first.substr(blank + 1, second - blank - 1);
  while (line_end != std::string::npos) {
    const std::size_t start = line_end + 2;
    line_end = block.find("\r\n", start);
    // The last line has no line end, as the caller cut it off; line_end is then npos, substr takes
    // the rest and the loop ends.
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
  listen_fd_ = ListenOnLoopback(&port_, 64);
  // Started last, because Run uses the listening socket at once.
  thread_ = std::thread([this] { Run(); });
}

FakeDirectory::~FakeDirectory() {
  stop_ = true;
  // The accept thread adds to servers_, so it must have ended before that list is walked; the
  // listening socket is closed once nobody polls it.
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
    const int fd = AcceptWithin(listen_fd_, kPollMs);
    if (fd >= 0) {
      ++connections_;
      // Counted before the thread starts, so a connection is open even while its thread has yet to
      // run.
      ++open_;
      servers_.emplace_back([this, fd] { Serve(fd); });
    }
  }
}

void FakeDirectory::Serve(int fd) {
  const std::string text = ReadHttpRequest(fd, stop_, kReadLimit);
  const std::size_t header_end = text.find("\r\n\r\n");
  // With the blank line at 100 and a Content-Length of 20, 124 bytes are needed. A request cut
  // short is neither recorded nor answered, just closed.
  const bool complete =
      header_end != std::string::npos &&
      text.size() >= header_end + 4 + ContentLength(text.substr(0, header_end + 2));
  if (complete) {
    Seen seen;
    ParseHeader(text.substr(0, header_end), seen);
    seen.body = text.substr(header_end + 4);
    {
      // The lock is released before the handler runs, so a handler may call Requests() itself.
      std::lock_guard<std::mutex> lock(mutex_);
      seen_.push_back(seen);
    }
    arrived_.notify_all();
    const Reply reply = handler_(seen);
    for (const Piece& piece : reply.pieces) {
      Pause(piece.pause_before, stop_);
      // MSG_NOSIGNAL makes a send to a departed client fail here instead of raising SIGPIPE, which
      // would end the test process.
      if (stop_ || send(fd, piece.bytes.data(), piece.bytes.size(), MSG_NOSIGNAL) < 0) {
        break;
      }
    }
    while (reply.hold_open && !stop_) {
      pollfd p{fd, POLLIN, 0};
      char sink[512];
      // Incoming bytes are read and dropped, or poll would report them again at once; a result of
      // 0 or less means the client has gone.
      if (poll(&p, 1, kPollMs) == 1 && recv(fd, sink, sizeof(sink), 0) <= 0) {
        break;
      }
    }
  }
  close(fd);
  --open_;
}

} // namespace testsupport
