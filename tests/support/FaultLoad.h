#pragma once
// Helpers for the fault tests: the real binary started under a descriptor limit of the test's
// choosing and watched through /proc, and a swarm of listener connections served by one epoll
// loop on the test thread, so that thousands of them cost a few descriptors and no threads.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace testsupport {

class FaultServer {
public:
  // Writes quillmoor.conf with "Listen=127.0.0.1:<port>" followed by `config`, starts the binary
  // (with soft and hard RLIMIT_NOFILE set to `open_files` before exec when it is above 0) and
  // waits until it accepts connections.
  explicit FaultServer(const std::string& config, int open_files = 0);
  // SIGTERM and wait; checks that the server stopped and that its standard error holds no
  // sanitizer report (leaks included, under LeakSanitizer).
  ~FaultServer();
  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;

  bool Ready() const { return ready_; }
  int port() const { return port_; }
  pid_t pid() const { return child_->pid(); }
  // True while the process has not ended.
  bool Alive();
  // VmRSS of the process in KiB; 0 when it cannot be read.
  long ResidentKiB() const;
  // User and system CPU seconds the process has used.
  double CpuSeconds() const;
  // Open sockets of the process (connections and listeners; log files, which stay open once
  // written, are not counted).
  int OpenDescriptors() const;
  std::string EventLog() const;
  // What the server wrote on its console (standard output). The event log file is opened for
  // every line, so lines written while the process has no free descriptor reach only this.
  std::string Console() const;
  bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout) const;
  // How often `text` occurs in the event log.
  std::size_t CountInLog(const std::string& text) const;

private:
  TempDir dir_;
  int port_ = 0;
  bool ready_ = false;
  std::unique_ptr<Child> child_;
};

// Raises this process's soft descriptor limit to its hard limit (a swarm needs thousands).
void RaiseOwnDescriptorLimit();
// Keeps the freed memory of a sanitized server started from now on in a small quarantine, which
// would otherwise hide what it keeps.
void UseSmallQuarantine();

// Listener connections to one port, all sending the same request and then reading, each at
// its own pace: a listener with a read budget of 0 never reads (stuck), one with a budget reads
// at most that many bytes per second, and -1 reads everything at once.
class ListenerSwarm {
public:
  struct Totals {
    int opened = 0;         // connections made (connect did not fail at once)
    int failed = 0;         // connect refused or reset before any answer
    int answered = 0;       // a complete answer header arrived
    int closed_by_peer = 0; // the server ended the connection
    std::uint64_t body_bytes = 0;
  };

  ListenerSwarm(int port, std::string request);
  ~ListenerSwarm();
  ListenerSwarm(const ListenerSwarm&) = delete;
  ListenerSwarm& operator=(const ListenerSwarm&) = delete;

  // Opens `count` connections with the given read budget (bytes per second, 0 or -1 as above)
  // and an optional receive buffer size (0 keeps the system's); each keeps its first `keep`
  // body bytes. Answers the index of the first new connection.
  std::size_t Open(int count, long read_budget = -1, int receive_buffer = 0, std::size_t keep = 0);
  // Serves every connection for `duration`.
  void Pump(std::chrono::milliseconds duration);
  // Serves until `done` holds or `timeout` passes.
  bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  // Closes every connection the swarm still holds.
  void CloseAll();

  Totals totals() const;
  // Per connection: body bytes read, whether the server closed it, its status line.
  std::uint64_t BodyBytes(std::size_t index) const;
  bool ClosedByPeer(std::size_t index) const;
  std::string StatusLine(std::size_t index) const;
  // The body bytes a connection kept (see Open).
  std::string KeptBody(std::size_t index) const;
  std::size_t size() const { return conns_.size(); }

private:
  struct Conn;
  void service(Conn& conn, std::uint32_t events);
  void read_from(Conn& conn);
  void finish(Conn& conn, bool by_peer);

  int port_;
  std::string request_;
  int epoll_fd_ = -1;
  std::vector<std::unique_ptr<Conn>> conns_;
};

// Walks MPEG-1/2 Layer III frames from the first byte: every frame starts with a valid header
// exactly where the previous one ended. A last frame cut short by the end of `audio` is
// allowed. `frames` gets the number of whole frames.
bool Mp3FramesIntact(const std::string& audio, std::size_t* frames);

} // namespace testsupport
