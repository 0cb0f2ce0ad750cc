#pragma once
// A notification address on loopback for the listener-add and listener-remove calls of a real
// server: takes any number of connections at once, each served on a thread of its own, reads
// each form POST (header and Content-Length body), counts it by its action and mount, and
// answers it with the reply given (or the one for the call's user), at once or after a pause,
// or, while held, when released; the bodies' fields are kept, as sent. It tracks how many
// requests wait for their answer at once. Made refusing, or told to Refuse, its port is taken
// but refuses every connection (an address that is down) until Open.
//
// LatePeer: many notification addresses, a port each, on one thread: each call is read whole and
// answered once the delay set when it came has passed since its connection, and its connection
// then ends.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

class NotifyPeer {
public:
  explicit NotifyPeer(std::string reply = "HTTP/1.0 200 OK\r\nicecast-auth-user: 1\r\n\r\n",
                      bool refusing = false);
  // Releases what it holds and joins every thread.
  ~NotifyPeer();
  NotifyPeer(const NotifyPeer&) = delete;
  NotifyPeer& operator=(const NotifyPeer&) = delete;

  // "http://127.0.0.1:<port>" + path.
  std::string Url(const std::string& path) const;

  // A refusing peer takes connections from now on.
  void Open();
  // From now on the port refuses connections (those taken already are served), until Open;
  // false when the port could not be kept.
  bool Refuse();

  // From now on each request waits for its answer until Release.
  void Hold();
  void Release();
  // From now on each answer goes `pause` after its request came (and was released).
  void Delay(std::chrono::milliseconds pause);
  // From now on only every other call is answered (the second, fourth, ... from now); the
  // others get no answer until the peer ends: an address that flaps.
  void AnswerEveryOther();
  // From now on the calls naming `user` (the form's user) get `reply` instead.
  void AnswerUser(const std::string& user, std::string reply);

  // The client identifiers of the calls with `action` ("listener_add") for `mount` (as sent:
  // "%2Flive"), in the order they came.
  std::vector<std::string> Clients(const std::string& action, const std::string& mount);
  // The value of the field `key` ("duration") of each such call, in the order they came.
  std::vector<std::string> Values(const std::string& action, const std::string& mount,
                                  const std::string& key);
  // Waits until at least `count` such calls came.
  bool WaitCount(const std::string& action, const std::string& mount, std::size_t count,
                 std::chrono::milliseconds timeout);
  // Requests waiting for their answer now, and the most that ever did at once.
  int Waiting();
  int MostAtOnce();

private:
  void Run();
  void Serve(int fd);

  const std::string reply_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::atomic<bool> stop_{false};
  bool holding_ = false;
  std::chrono::milliseconds delay_{0};
  std::map<std::string, std::string> replies_by_user_;
  bool every_other_ = false;
  // The next call goes unanswered.
  bool unanswered_next_ = false;
  bool open_ = true;
  // Refuse asked the serving thread to stop listening.
  bool refuse_asked_ = false;
  int waiting_ = 0;
  int most_ = 0;
  // The bodies of the calls by their action and mount.
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> calls_;
  std::vector<std::thread> served_;
  std::thread thread_;
};

class LatePeer {
public:
  static constexpr const char* kAdmits = "HTTP/1.0 200 OK\r\nicecast-auth-user: 1\r\n\r\n";
  explicit LatePeer(int ports, std::string reply = kAdmits);
  ~LatePeer();
  LatePeer(const LatePeer&) = delete;
  LatePeer& operator=(const LatePeer&) = delete;

  // "http://127.0.0.1:<port i>" + path.
  std::string Url(std::size_t i, const std::string& path) const;
  // The calls that come from now on are answered `delay` after their connection.
  void Delay(std::chrono::milliseconds delay);
  // Calls taken and not answered yet; calls answered.
  int Waiting();
  int Answered();
  // Waits until `check` holds of (waiting, answered).
  bool WaitFor(const std::function<bool(int waiting, int answered)>& check,
               std::chrono::milliseconds timeout);

private:
  struct Call {
    int fd;
    std::chrono::steady_clock::time_point due;
    std::string request;
    bool whole = false;
  };
  void Run();

  const std::string reply_;
  std::vector<int> listen_fds_;
  std::vector<int> ports_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::chrono::milliseconds delay_{0};
  int waiting_ = 0;
  int answered_ = 0;
  std::thread thread_;
};

} // namespace testsupport
