#pragma once
// A name server on loopback for look-up tests, over UDP on one thread: an A question for a name
// it was given is answered with that address and time to live, an AAAA question for it with no
// record (the name exists); a name it holds is never answered (a silent server, or a lame
// delegation as a resolver meets it); any other name is answered NXDOMAIN. It counts the
// questions of each name and type.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

class FakeNameServer {
public:
  static constexpr int kA = 1;
  static constexpr int kAAAA = 28;

  // Listens on `ip`:`port` (0: a free port).
  explicit FakeNameServer(int port = 0, const std::string& ip = "127.0.0.1");
  ~FakeNameServer();
  FakeNameServer(const FakeNameServer&) = delete;
  FakeNameServer& operator=(const FakeNameServer&) = delete;

  // False when its socket could not be bound.
  bool Listening() const { return fd_ >= 0; }
  int port() const { return port_; }
  // "<ip>:<port>", as a resolver's list of servers takes it.
  std::string Address() const { return ip_ + ":" + std::to_string(port_); }

  // `name` has the IPv4 address `address` for `ttl` seconds.
  void Answer(const std::string& name, const std::string& address, std::uint32_t ttl);
  // Names equal to `suffix`, or ending with "." + `suffix`, are never answered.
  void Hold(const std::string& suffix);
  // The questions of `type` about `name` so far.
  int Questions(const std::string& name, int type = kA);
  // Waits until `count` such questions came.
  bool WaitQuestions(const std::string& name, int count, std::chrono::milliseconds timeout,
                     int type = kA);

private:
  void Run();
  // The answer to `query`, or nothing for a held name or a query it cannot read.
  std::string Reply(const std::string& query);

  std::string ip_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable asked_;
  std::map<std::string, std::pair<std::string, std::uint32_t>> answers_;
  std::vector<std::string> held_;
  std::map<std::pair<std::string, int>, int> questions_;
  std::thread thread_;
};

} // namespace testsupport
