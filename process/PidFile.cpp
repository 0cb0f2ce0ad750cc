#include "process/PidFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/Config.h"
#include "core/Log.h"
#include "core/OSTools.h"

namespace {

constexpr const char* kNoFile = "0";
// Less the umask.
constexpr mode_t kPidFileMode = 0666;
// Another start may remove the file between our open and our lock; this many tries are plenty.
constexpr int kLockTries = 8;
constexpr std::size_t kPidTextMax = 32;

struct State {
  int fd = -1;
  std::string path;
  bool created = false;
  bool written = false;
};

State& Held() {
  static State state;
  return state;
}

std::string ConfiguredPath() { return Config::Text("PidFile"); }

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `fd` is still the file at `path`: a server that stopped removes its file, and a lock
// taken on a removed file would keep nobody out.
bool StillAtPath(int fd, const std::string& path) {
  struct stat opened {};
  struct stat named {};
  return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 && SameFile(opened, named);
}

// The process that holds the lock on `fd`, or 0 when that cannot be told (then the file's
// content, which that process wrote once it listened, may).
pid_t Holder(int fd) {
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  if (::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK && probe.l_pid > 0) {
    return probe.l_pid;
  }
  char text[kPidTextMax] = {0};
  const ssize_t n = ::pread(fd, text, sizeof(text) - 1, 0);
  const int written = n > 0 ? ToInt(std::string(text, static_cast<std::size_t>(n))) : 0;
  return written > 0 ? static_cast<pid_t>(written) : 0;
}

std::string Refusal(pid_t holder, const std::string& path) {
  const std::string who =
      holder > 0 ? "Another server (process " + std::to_string(holder) + ")" : "Another server";
  return "Error: " + who + " is running with the pid file " + path +
         " in this folder; this one ends and leaves that server's files alone.\n";
}

// A server without its lock would leave its files to any second server started beside it.
std::string CannotOpen(const std::string& path, int err) {
  return "Error: The pid file " + path + " could not be opened and locked (" +
         socket_strerror(err) +
         "); this server ends. Remove what is at that name, or set PidFile=0 to run without a "
         "pid file and without the lock that keeps a second server out of this one's files.\n";
}

// Opens `path` as a regular file, never through a link: made (`created`) when missing. -1 with
// `raced` set when a stopping server removed the file between the two opens.
int OpenPidFile(const std::string& path, bool& created, bool& raced) {
  // No waiting on a FIFO someone put there.
  constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  int fd = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, kPidFileMode);
  created = fd >= 0;
  raced = false;
  if (fd < 0 && errno == EEXIST) {
    fd = ::open(path.c_str(), kFlags);
    raced = fd < 0 && errno == ENOENT;
  }
  if (fd < 0) {
    return -1;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

} // namespace

bool PidFile::Lock(std::string& refusal) {
  State& s = Held();
  const std::string path = ConfiguredPath();
  if (path == kNoFile) {
    return true;
  }
  for (int attempt = 0; attempt < kLockTries; ++attempt) {
    bool created = false;
    bool raced = false;
    const int fd = OpenPidFile(path, created, raced);
    if (fd < 0) {
      if (raced) {
        continue;
      }
      refusal = CannotOpen(path, errno);
      return false;
    }
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (::fcntl(fd, F_SETLK, &lock) != 0) {
      const int err = errno;
      if (err == EACCES || err == EAGAIN) {
        refusal = Refusal(Holder(fd), path);
        ::close(fd);
        return false;
      }
      ::close(fd);
      refusal = CannotOpen(path, err);
      return false;
    }
    if (!StillAtPath(fd, path)) {
      ::close(fd);
      continue;
    }
    s.fd = fd;
    s.path = path;
    s.created = created;
    return true;
  }
  refusal = CannotOpen(path, EAGAIN);
  return false;
}

void PidFile::Write() {
  State& s = Held();
  if (s.fd < 0) {
    return;
  }
  const std::string text = std::to_string(::getpid());
  if (::ftruncate(s.fd, 0) == 0 && ::lseek(s.fd, 0, SEEK_SET) == 0 && WriteAllTo(s.fd, text)) {
    s.written = true;
    return;
  }
  const int err = errno;
  LogWrite(Log::Level::NORMAL) << "WARNING: The pid file " << s.path << " could not be written ("
                               << socket_strerror(err) << ")" << std::endl;
}

void PidFile::Release() {
  State& s = Held();
  if (s.fd < 0) {
    return;
  }
  // Unlinked while still locked: a start that opens the file meanwhile finds it locked, and one
  // that comes after makes a new file.
  if ((s.written || s.created) && StillAtPath(s.fd, s.path)) {
    ::unlink(s.path.c_str());
  }
  ::close(s.fd);
  s.fd = -1;
}
