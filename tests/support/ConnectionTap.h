#pragma once
// A loopback relay in front of a server's port: every connection made to it is passed through to
// 127.0.0.1:<port> both ways, byte for byte, and the times the client's first byte and its first
// byte after the request header (an encoder's first byte of its stream) came are kept. A test
// then tells what the server did from each, whatever the client spent before them (an encoder
// program's own start-up, its encoder's set-up after the answer).
// Runs a thread of its own and one per connection; all end at destruction.

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace testsupport {

class ConnectionTap {
public:
  using Clock = std::chrono::steady_clock;

  explicit ConnectionTap(int to_port);
  ~ConnectionTap();
  ConnectionTap(const ConnectionTap&) = delete;
  ConnectionTap& operator=(const ConnectionTap&) = delete;

  // The port clients connect to instead of the server's.
  int port() const { return port_; }
  // When each connection's first byte, and its first byte after the request header, came from
  // its client, in the order they came.
  std::vector<Clock::time_point> Starts();

private:
  void Accept();
  void Pass(int client, int server);

  int to_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  int stop_fd_ = -1; // readable once the tap is ending
  std::mutex lock_;
  std::vector<Clock::time_point> starts_;
  std::vector<std::thread> passes_;
  std::thread accept_thread_;
};

} // namespace testsupport
