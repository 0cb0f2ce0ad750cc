// Detaches through the daemon entry and reports what the detached process observes.
//
// Usage: qm_tool_daemon_probe <folder>
// The parent ends as soon as the daemon entry answers true, which is when the detached child
// reports its start. The detached child writes its pid to <folder>/daemon.pid, reports a
// start, writes a marker to its standard streams (which must reach nothing),
// waits for <folder>/go (at most kGoWait), then writes key=value lines to <folder>/report and
// ends.

#include "core/Service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

namespace {

constexpr auto kGoWait = std::chrono::seconds(10);
constexpr const char* kMarker = "daemon-probe-output";

bool HasControllingTerminal() {
  int fd = open("/dev/tty", O_RDWR | O_NOCTTY);
  if (fd < 0) {
    return false;
  }
  close(fd);
  return true;
}

bool IsNullDevice(int fd, const struct stat& null_dev) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == null_dev.st_rdev;
}

// Written under a temporary name and renamed, so a reader never sees half of it.
void WriteWhole(const std::string& path, const std::string& content) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp);
    out << content;
  }
  std::rename(tmp.c_str(), path.c_str());
}

std::string WorkingDirectory() {
  char buf[4096];
  return getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string();
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  const bool tty_before = HasControllingTerminal();
  const pid_t pid_before = getpid();
  const pid_t sid_before = getsid(0);
  const std::string cwd_before = WorkingDirectory();

  if (Service::Init(true)) {
    return Service::ParentStatus();
  }

  WriteWhole(folder + "/daemon.pid", std::to_string(getpid()));
  // The parent waits for this.
  Service::Started(true);

  std::cout << kMarker << std::endl;
  std::cerr << kMarker << std::endl;
  std::printf("%s\n", kMarker);
  std::fflush(stdout);

  const auto deadline = std::chrono::steady_clock::now() + kGoWait;
  while (access((folder + "/go").c_str(), F_OK) != 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return 3;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  const mode_t mask = umask(0);
  umask(mask);

  mode_t created_mode = 0;
  int created = open((folder + "/created").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0666);
  if (created >= 0) {
    struct stat st {};
    if (fstat(created, &st) == 0) {
      created_mode = st.st_mode & 07777;
    }
  }

  struct stat null_dev {};
  const bool have_null = stat("/dev/null", &null_dev) == 0;

  std::ostringstream report;
  report << "is_service=" << Service::IsService() << "\n";
  report << "pid=" << getpid() << "\n";
  report << "pid_before=" << pid_before << "\n";
  report << "sid_before=" << sid_before << "\n";
  report << "sid=" << getsid(0) << "\n";
  report << "pgrp=" << getpgrp() << "\n";
  report << "tty_before=" << tty_before << "\n";
  report << "tty_after=" << HasControllingTerminal() << "\n";
  report << "umask=" << std::oct << mask << std::dec << "\n";
  report << "created_mode=" << std::oct << created_mode << std::dec << "\n";
  report << "created_fd=" << created << "\n";
  for (int fd = 0; fd <= 2; ++fd) {
    report << "fd" << fd << "_null=" << (have_null && IsNullDevice(fd, null_dev)) << "\n";
  }
  report << "cwd_kept=" << (WorkingDirectory() == cwd_before) << "\n";
  if (created >= 0) {
    close(created);
  }

  WriteWhole(folder + "/report", report.str());
  return 0;
}
