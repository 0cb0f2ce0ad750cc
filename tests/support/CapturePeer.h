#pragma once
// A raw loopback peer for tests of outgoing requests: listens on 127.0.0.1 (a port the system
// picks), takes connections one after the other, records each request exactly as it arrived
// (header up to the blank line plus Content-Length body bytes), then answers with the given
// reply pieces, each after its pause, and closes. Runs on a thread of its own.
//
// SilentPeer: a loopback peer that takes every connection and never reads or answers, as a
// hung notification or directory server does; the connections stay open until destruction. It
// may listen on many ports at once (many silent servers), all on its one thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class CapturePeer {
public:
  struct Piece {
    std::string bytes;
    std::chrono::milliseconds pause_before{0};
  };

  // `read_delay`: how long to wait after accepting before reading, so a large request fills
  // the sender's buffers.
  explicit CapturePeer(std::vector<Piece> reply = {{"HTTP/1.0 200 OK\r\n\r\n", {}}},
                       std::chrono::milliseconds read_delay = std::chrono::milliseconds(0));
  // One reply sent at once.
  explicit CapturePeer(const std::string& reply) : CapturePeer(std::vector<Piece>{{reply, {}}}) {}
  ~CapturePeer();
  CapturePeer(const CapturePeer&) = delete;
  CapturePeer& operator=(const CapturePeer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" + path.
  std::string Url(const std::string& path = "/") const;
  // The next recorded request, waiting up to `timeout`; empty when none came.
  std::string Next(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

private:
  void Run();
  void Serve(int fd);

  std::vector<Piece> reply_;
  std::chrono::milliseconds read_delay_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<std::string> captured_;
  std::thread thread_;
};

class SilentPeer {
public:
  // Listening on `ports` ports.
  explicit SilentPeer(int ports = 1);
  ~SilentPeer();
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;

  int port() const { return ports_.front(); }
  // "http://127.0.0.1:<port>" + path, of the first port or of port `i`.
  std::string Url(const std::string& path = "/") const { return Url(0, path); }
  std::string Url(std::size_t i, const std::string& path) const;
  // Waits up to `timeout` until `count` connections in all have been taken.
  bool WaitAccepted(int count, std::chrono::milliseconds timeout);
  // Connections taken so far.
  int Accepted();

private:
  void Run();

  std::vector<int> listen_fds_;
  std::vector<int> ports_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable accepted_;
  std::vector<int> held_;
  std::thread thread_;
};

} // namespace testsupport
