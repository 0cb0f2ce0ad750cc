#pragma once
// End-to-end helpers for the receiver tests: the real binary started in a temporary folder
// with a configuration and a user file of the test's own, and raw TCP clients that may connect
// from another loopback address (the whole 127.0.0.0/8 network reaches a 127.0.0.1 listener).
// A server may listen on another loopback address, as one host of several.

#include <chrono>
#include <memory>
#include <string>

#include "support/TestSupport.h"

namespace testsupport {

class ReceiverServer {
public:
  // Writes quillmoor.conf with "Listen=<host>:<port>" followed by `config` and, when
  // `users_xml` is not empty, quillmoor-users.xml; starts the binary and waits until it
  // accepts connections (Ready() tells whether it did). With `next_port_too` it also listens
  // on the port above, where ICY encoders given <port> connect.
  explicit ReceiverServer(const std::string& config, const std::string& users_xml = "",
                          bool next_port_too = false, const std::string& host = "127.0.0.1");
  // Asks the process to stop (SIGTERM) and waits for it; the child is killed when it does not.
  ~ReceiverServer();
  ReceiverServer(const ReceiverServer&) = delete;
  ReceiverServer& operator=(const ReceiverServer&) = delete;

  // Asks the process to stop (SIGTERM) and waits for it, as the destructor does; answers how
  // long it took. The folder and its files stay until destruction.
  std::chrono::milliseconds Stop();

  // Sends a signal to the running process (SIGSTOP, SIGCONT, ...).
  void Signal(int sig);
  // Kills the process (SIGKILL) and reaps it; the folder and its files stay.
  void Kill();
  // Starts the binary again in the same folder on the same address and port after Kill or Stop;
  // answers whether it accepts connections in time.
  bool Restart();

  bool Ready() const { return ready_; }
  int port() const { return port_; }
  // The running server's process id.
  pid_t pid() const { return child_->pid(); }
  const std::string& host() const { return host_; }
  // "http://<host>:<port>" followed by `path`.
  std::string Url(const std::string& path) const;
  // curl's view of the answer to `path` (status line, headers and body), bounded in time.
  std::string Curl(const std::string& options, const std::string& path) const;
  const TempDir& dir() const { return dir_; }
  // Waits until the event log file holds `text`.
  bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout) const;
  std::string EventLog() const;

private:
  void launch();

  TempDir dir_;
  std::string host_;
  int port_ = 0;
  bool ready_ = false;
  std::unique_ptr<Child> child_;
  bool stopped_ = false;
};

// Whether a listener could bind 127.0.0.1:`port` now (a first run always listens on 8000).
bool CanBind(int port);
// Waits until `host`:`port` accepts a connection.
bool WaitUntilAccepting(int port, std::chrono::milliseconds timeout,
                        const std::string& host = "127.0.0.1");
// Stops a server started by a test (SIGTERM, then a wait of `timeout`) and fails the test when
// it did not stop or its standard error (`stderr_path`) holds a sanitizer report.
void StopServerCleanly(Child& server, const std::string& stderr_path,
                       std::chrono::milliseconds timeout);

// Connects to `to_ip`:`port` from `from_ip` (both IPv4, or both IPv6); -1 on failure.
int ConnectFrom(int port, const std::string& from_ip = "127.0.0.1",
                const std::string& to_ip = "127.0.0.1");
// Sends the whole text; false on failure.
bool SendAll(int fd, const std::string& text);
// An "Authorization: Basic" header line (CR LF included) for the name and password.
std::string BasicAuthorization(const std::string& user, const std::string& password);
// What arrives until the peer closes, or until nothing more arrives for `quiet` after the first
// byte (or within `first` when nothing comes). `closed` tells whether the end was seen.
std::string ReceiveFrom(int fd, bool* closed, std::chrono::milliseconds first,
                        std::chrono::milliseconds quiet = std::chrono::milliseconds(300));

} // namespace testsupport
