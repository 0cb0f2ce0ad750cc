/*
 * Gives tests scratch folders, child processes, bounded waits, whole-file access, loopback sockets
 * and figures read from /proc. Timeouts are measured on steady_clock and checked between short
 * sleeps or polls, so a change of the wall clock doesn't stretch them. Cleanup hangs on
 * destructors, except for the process-wide folder, which an exit handler removes. A folder or
 * child that cannot be made throws, while lookups and accepts report failure through their result.
 */
#include "support/TestSupport.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An unset and an empty TMPDIR both mean /tmp. mkdtemp replaces the X's in place, hence the
  // writable, null-terminated copy.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/quillmoor-test-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor, which
  // would end the program.
  std::filesystem::remove_all(path_, ec);
}

namespace {
const TempDir* process_dir = nullptr;
pid_t process_dir_owner = 0;
} // namespace

// The object is never deleted, so the reference stays valid during static destruction. A forked
// child inherits both pointer and exit handler, but its getpid() differs from process_dir_owner,
// so it leaves the folder alone.
const TempDir& ProcessTempDir() {
  static std::once_flag once;
  std::call_once(once, [] {
    process_dir = new TempDir;
    process_dir_owner = getpid();
    std::atexit([] {
      if (getpid() == process_dir_owner) {
        std::error_code ec;
        std::filesystem::remove_all(process_dir->path(), ec);
      }
    });
  });
  return *process_dir;
}

ScopedWorkDir::ScopedWorkDir() : previous_(std::filesystem::current_path().string()) {
  std::filesystem::current_path(dir_.path());
}

// Runs before dir_ is destroyed, so the folder is no longer the working directory when it is
// removed.
ScopedWorkDir::~ScopedWorkDir() {
  std::error_code ec;
  std::filesystem::current_path(previous_, ec);
}

// The forked branch never returns into the test: it ends in execvp or in _exit, which skips the
// exit handlers and stdio buffers copied from the parent. Wait then reports 126 for a failed chdir
// and 127 for a failed exec.
Child::Child(const std::vector<std::string>& argv, const std::string& workdir,
             const std::string& stdout_file, const std::string& stderr_file, bool new_session) {
  pid_ = fork();
  if (pid_ < 0) {
    throw std::runtime_error("fork failed");
  }
  if (pid_ == 0) {
    if (new_session) {
      setsid();
    }
    if (!workdir.empty() && chdir(workdir.c_str()) != 0) {
      _exit(126);
    }
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    auto redirect = [](const std::string& file, int fd) {
      // With O_APPEND, stdout and stderr may name the same file and still not overwrite each
      // other.
      int out =
          open(file.empty() ? "/dev/null" : file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      dup2(out, fd);
    };
    redirect(stdout_file, 1);
    redirect(stderr_file, 2);
    // Nothing else is inherited: a child that outlives a crashed test must not keep the test's
    // descriptors open (the shared end-to-end lock among them).
    close_range(3, ~0U, 0);
    std::vector<char*> args;
    for (const auto& a : argv) {
      args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
}

Child::~Child() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

// Nothing is sent once the child is reaped: the kernel may have given its pid to another process.
void Child::Signal(int sig) {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, sig);
  }
}

// The child is checked before the deadline, so a zero timeout still polls once. A child killed by
// SIGKILL (9) gives 137. Once reaped, later calls answer true and leave `status` untouched.
bool Child::Wait(std::chrono::milliseconds timeout, int* status) {
  if (reaped_) {
    return true;
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      if (status) {
        *status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The output is read to its end before pclose, since a command facing a full pipe would block.
// `status` is -1 when popen fails or the shell did not exit normally.
std::string Run(const std::string& command, int* status) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) {
    if (status) {
      *status = -1;
    }
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
    out.append(buf, n);
  }
  int st = pclose(p);
  if (status) {
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  return out;
}

// The condition is tried before the deadline is checked, so one that comes true during the last
// sleep still counts. Its own running time is not bounded.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (cond()) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A file that cannot be opened reads as empty. Streaming to the end, without asking for the size,
// also suits /proc files, which report a size of 0.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

namespace {

// True when the port can be bound on the loopback address of that family (a family the machine
// lacks counts as free).
bool PortBindable(int family, int port) {
  const int fd = socket(family, SOCK_STREAM, 0);
  if (fd < 0) {
    return true;
  }
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof(*a);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof(*a);
  }
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 ||
                  (family == AF_INET6 && errno == EADDRNOTAVAIL);
  close(fd);
  return ok;
}

} // namespace

int FreePort() {
  // Drawn below the kernel's ephemeral range (32768 and up by default): a port that bind(0) or
  // an outgoing connection handed out could be taken again by any process on the machine before
  // the test binds it, while tests running side by side rarely draw the same number here.
  constexpr int kFirst = 20000;
  // The highest port drawn is 20000 + 11999 = 31999.
  constexpr int kCount = 12000;
  static std::mt19937 draw(static_cast<unsigned>(getpid()) ^ std::random_device{}());
  // Threads share the generator, so each draw is locked; the ports are probed outside the lock.
  static std::mutex draw_lock;
  for (int attempt = 0; attempt < 200; ++attempt) {
    int port;
    {
      std::lock_guard<std::mutex> hold(draw_lock);
      port = kFirst + static_cast<int>(draw() % kCount);
    }
    if (PortBindable(AF_INET, port) && PortBindable(AF_INET6, port)) {
      return port;
    }
  }
  return -1;
}

// Port 0 lets the kernel choose, and getsockname reads the choice back in network byte order. The
// caller owns the descriptor.
int ListenOnLoopback(int* port, int backlog) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  listen(fd, backlog);
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

int AcceptWithin(int listen_fd, int wait_ms) {
  pollfd p{listen_fd, POLLIN, 0};
  if (poll(&p, 1, wait_ms) != 1) {
    return -1;
  }
  return accept(listen_fd, nullptr, nullptr);
}

// Lower-casing keeps every byte's position, so an offset found in `lower` is valid in `header`.
// The leading line break in the name keeps "X-Content-Length:" from matching.
std::size_t ContentLength(const std::string& header) {
  std::string lower;
  for (char c : header) {
    lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  const std::string name = "\r\ncontent-length:";
  const auto at = lower.find(name);
  if (at == std::string::npos) {
    return 0;
  }
  return std::strtoul(header.c_str() + at + name.size(), nullptr, 10);
}

std::string ReadHttpRequest(int fd, const std::atomic<bool>& stop,
                            std::chrono::milliseconds limit) {
  constexpr int kPollMs = 20;
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string text;
  // npos means the blank line has not been seen yet.
  std::size_t wanted = std::string::npos;
  while (!stop && std::chrono::steady_clock::now() < deadline &&
         (wanted == std::string::npos || text.size() < wanted)) {
    pollfd p{fd, POLLIN, 0};
    // The short poll lets a set `stop` be noticed within about 20 ms, whatever `limit` is.
    if (poll(&p, 1, kPollMs) != 1) {
      continue;
    }
    char buffer[65536];
    const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) {
      break;
    }
    // A sender that keeps making progress is slow, not hung: a busy machine must not cut a
    // large request short.
    deadline = std::chrono::steady_clock::now() + limit;
    // Only the new bytes (and three before them) can complete the blank line; searching the
    // whole text on every read made a large request quadratic.
    const std::size_t from = text.size() < 3 ? 0 : text.size() - 3;
    text.append(buffer, static_cast<std::size_t>(n));
    const auto end = wanted == std::string::npos ? text.find("\r\n\r\n", from) : std::string::npos;
    if (end != std::string::npos) {
      // For "GET / HTTP/1.1", "Content-Length: 5" and a blank line, `end` is 33, so wanted is 33 +
      // 4 + 5 = 42. The substring keeps the last header's line break.
      wanted = end + 4 + ContentLength(text.substr(0, end + 2));
    }
  }
  return text;
}

// The search moves on by one character, so "aa" occurs three times in "aaaa".
int Occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

bool HaveProgram(const std::string& name) {
  int status = 0;
  Run("command -v " + name + " >/dev/null 2>&1", &status);
  return status == 0;
}

// An error part way through discards the partial count and gives -1.
int ProcEntries(const std::string& folder) {
  std::error_code error;
  int count = 0;
  for (std::filesystem::directory_iterator entry("/proc/self/" + folder, error), end;
       !error && entry != end; entry.increment(error)) {
    ++count;
  }
  return error ? -1 : count;
}

long long ThreadSwitches(const std::string& name) {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) {
    return -1;
  }
  long long switches = -1;
  while (dirent* entry = readdir(dir)) {
    const std::string task = std::string("/proc/self/task/") + entry->d_name;
    std::ifstream comm(task + "/comm");
    std::string thread_name;
    std::getline(comm, thread_name);
    if (thread_name != name) {
      continue;
    }
    std::ifstream status(task + "/status");
    std::string line;
    while (std::getline(status, line)) {
      // The match must be at position 0, because "nonvoluntary_ctxt_switches:" contains the same
      // text.
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
        // max turns the initial -1 into 0 before the first addition: threads with 5 and 7 switches
        // give 5, then 12.
        switches = std::max(switches, 0LL) + std::stoll(line.substr(line.find(':') + 1));
      }
    }
  }
  closedir(dir);
  return switches;
}

} // namespace testsupport
