#pragma once
// A stream directory of the tests' own on 127.0.0.1 (a port the system picks): a small HTTP
// server that records every request it gets (method, target, headers, body) and answers each
// with what the test's handler says: at once, after a pause, in pieces, never (the connection
// held open until the client goes), or with bytes that are no HTTP at all. Each connection is
// served on a thread of its own, so a held connection does not keep others waiting.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class FakeDirectory {
public:
  struct Seen {
    std::string method;
    std::string target;                         // path and query as sent
    std::map<std::string, std::string> headers; // names lower-cased
    std::string body;
    std::string raw; // header block as received
    std::string Header(const std::string& lower_name) const;
  };

  struct Piece {
    std::string bytes;
    std::chrono::milliseconds pause_before{0};
  };

  struct Reply {
    std::vector<Piece> pieces;
    // Keep the connection open after the pieces until the client closes it.
    bool hold_open = false;
  };

  using Handler = std::function<Reply(const Seen&)>;

  explicit FakeDirectory(Handler handler);
  ~FakeDirectory();
  FakeDirectory(const FakeDirectory&) = delete;
  FakeDirectory& operator=(const FakeDirectory&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" + path.
  std::string Url(const std::string& path = "/") const;

  // Every request recorded so far, in arrival order.
  std::vector<Seen> Requests();
  // Waits until at least `count` requests were recorded.
  bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout);
  // Connections accepted so far / still open.
  int connections() const { return connections_.load(); }
  int open_connections() const { return open_.load(); }

  // Replies: an answer sent at once, a 200 answer whose body is `body` with its
  // Content-Length, a status line and header lines, and silence.
  static Reply Answer(const std::string& bytes);
  static Reply ShoutcastBody(const std::string& body);
  static Reply Headers(const std::string& status_line,
                       const std::vector<std::pair<std::string, std::string>>& headers);
  static Reply Silence();

private:
  void Run();
  void Serve(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> open_{0};
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Seen> seen_;
  std::vector<std::thread> servers_;
  std::thread thread_;
};

} // namespace testsupport
