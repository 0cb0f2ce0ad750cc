#pragma once
// Receiver: one accepted client connection, run as a work item of the thread pool.
//
// Ownership: made with std::make_shared by a listener thread and handed out through
// shared_from_this; the receiver registry holds one reference for the receiver's whole life,
// the thread pool another while it is registered or queued.
//
// Threads: the constructor runs on a listener thread; Poll on the pool's manager thread (never
// blocks); Process on one pool worker at a time (guarded by `scheduled` and `process_lock`);
// SignalStop/Kick and the accessors on any thread. `info_lock` guards the texts that other
// threads read.
//
// The request phase is not wired in yet: a pass ends the connection after the first peek.

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "core/ThreadPool.h"
#include "core/spinlock.h"

class Socket;
class User;

class Receiver : public std::enable_shared_from_this<Receiver>, public ThreadPoolWork {
public:
  enum class ReceiverStatus : std::uint32_t {
    READING_REQUEST = 0,  // reading and dispatching a request header (initial state)
    SERVING = 1,          // streaming, or continuing a pending panel answer
    CLOSING = 2,          // the connection is to end; clean-up in this pass or the next
    FINISHED = 3,         // done; the receiver leaves the registry
  };

  // Records the accept time and both ends' addresses, reads Hostname and ClientTimeout, draws
  // an identifier that no registered receiver has, and starts with the anonymous user. No
  // input or output. Listener thread.
  explicit Receiver(std::shared_ptr<Socket> socket);

  // One pass. Runs on a pool worker.
  void Process() override;
  // Same as Kick: the receiver closes at its next pass.
  void SignalStop() override;
  // Asks for a pass unless one is queued or running, the process lock is held or the countdown
  // has not run out. Manager thread; never blocks.
  ThreadPool::Priority Poll(long long elapsed_ms) override;

  void Kick();

  std::string GetUUID();
  std::string GetIP();
  std::string GetHostname();
  std::string GetLocalIP();
  ReceiverStatus GetStatus();
  // Seconds since the accept.
  double GetConnectTime();
  // The account the current request resolved to (the anonymous user until then).
  std::shared_ptr<User> GetUserAccount();

private:
  // Closes the connection and leaves the registry and the pool. Holds the process lock.
  void Finish();

  time_t last_service_time;
  time_t last_log_time;
  std::shared_ptr<Socket> socket;
  spinlock process_lock;
  spinlock info_lock;
  time_t connect_time;
  std::atomic<time_t> last_send_time{0};
  std::string ip;
  std::string hostname;
  std::string local_ip;
  std::string server_hostname;
  std::int64_t client_timeout;
  std::atomic<bool> kicked{false};
  std::atomic<std::uint8_t> scheduled{0};
  std::atomic<std::int64_t> poll_countdown{0};
  std::uint64_t time_limit = 0;
  std::string uuid;
  std::atomic<ReceiverStatus> status{ReceiverStatus::READING_REQUEST};
  std::shared_ptr<User> user;
};
