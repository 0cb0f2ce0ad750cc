#pragma once
// Helpers shared by the tests: temporary working folders, child processes that are always
// reaped, waiting on a condition with a deadline, and loopback ports.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

// A fresh folder under $TMPDIR, removed with everything in it on destruction.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
  std::string path_;
};

// A folder for the whole test process, made on first use. It outlives every static (a log
// thread may write into it to the end) and is removed at exit by the process that made it,
// never by a forked child that exits.
const TempDir& ProcessTempDir();

// Makes a TempDir the working directory for the lifetime of the object and restores the old one.
class ScopedWorkDir {
public:
  ScopedWorkDir();
  ~ScopedWorkDir();
  const TempDir& dir() const { return dir_; }
  std::string file(const std::string& name) const { return dir_.file(name); }

private:
  TempDir dir_;
  std::string previous_;
};

// A child process started with fork/exec. It is killed (SIGKILL) and reaped on destruction
// unless it was already waited for.
class Child {
public:
  // argv[0] is looked up in PATH. When stdout_file/stderr_file are empty the child's output
  // goes to /dev/null. new_session puts the child into its own session.
  Child(const std::vector<std::string>& argv, const std::string& workdir = "",
        const std::string& stdout_file = "", const std::string& stderr_file = "",
        bool new_session = false);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig);
  // Waits up to `timeout` for the child to end; answers true and sets the exit status
  // (or 128 + signal) when it did.
  bool Wait(std::chrono::milliseconds timeout, int* status = nullptr);

private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Runs a shell command and answers its standard output; `status` gets the exit status.
std::string Run(const std::string& command, int* status = nullptr);

// Polls `cond` every 20 ms until it holds or the timeout passes.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

// A listening TCP socket on 127.0.0.1 at a port the system picks, which `port` receives.
int ListenOnLoopback(int* port, int backlog);
// Waits up to `wait_ms` for a connection on `listen_fd`; the accepted descriptor, or -1.
int AcceptWithin(int listen_fd, int wait_ms);
// Reads one HTTP request from `fd`: the header block and as many body bytes as its
// Content-Length announces. Stops early when the peer closes, `stop` is set or nothing has
// arrived for `limit`; answers what arrived.
std::string ReadHttpRequest(int fd, const std::atomic<bool>& stop, std::chrono::milliseconds limit);
// The Content-Length value of a header block (0 when it has none).
std::size_t ContentLength(const std::string& header);

// How many times `part` occurs in `text` (overlapping occurrences too).
int Occurrences(const std::string& text, const std::string& part);

// True when the program is found in PATH.
bool HaveProgram(const std::string& name);

// Voluntary context switches of this process's threads named `name` (as /proc shows it, cut to
// 15 characters), summed; -1 when no thread has the name. About one per sleep.
long long ThreadSwitches(const std::string& name);

// The entries of a folder of /proc/self: "task" counts this process's threads, "fd" its open
// descriptors (the one that reads them included). -1 when it cannot be read.
int ProcEntries(const std::string& folder);

} // namespace testsupport
