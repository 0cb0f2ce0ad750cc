#include "core/Service.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace {

constexpr const char* kInstallMessage =
    "Error: Cannot install Windows Service on non-Windows platform.";
constexpr const char* kStartMessage =
    "Service Functionality is only available in Windows.  Use -k to daemonize.";
constexpr const char* kStopMessage =
    "Service Functionality is only available in Windows.  Use kill to stop the daemon process";

// Group and others lose write access: the configuration and user files hold passwords.
constexpr mode_t kDaemonUmask = 022;

constexpr const char* kNullDevice = "/dev/null";

// Points descriptors 0, 1 and 2 at the null device, so that console writes made after the
// detach reach nothing and no file or connection opened later can take one of those numbers.
void RedirectStandardDescriptors() {
  int fd = open(kNullDevice, O_RDWR);
  if (fd < 0) {
    close(STDIN_FILENO);
    close(STDOUT_FILENO);
    close(STDERR_FILENO);
    return;
  }
  for (int target = STDIN_FILENO; target <= STDERR_FILENO; ++target) {
    if (fd != target) {
      dup2(fd, target);
    }
  }
  if (fd > STDERR_FILENO) {
    close(fd);
  }
}

} // namespace

std::atomic<bool> Service::is_service{false};
std::stringstream Service::last_error;

bool Service::Init(bool daemon) {
  if (!daemon) {
    return false;
  }

  // Output still buffered here would otherwise be written twice, once by each process.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);

  // When the parent leads the terminal's session, its exit hangs up the terminal's foreground
  // group, which the child still belongs to until setsid: the child would die before it
  // detaches. It is deaf to the hang-up from before the fork until it has its own session.
  struct sigaction ignore_hangup {};
  struct sigaction old_hangup {};
  ignore_hangup.sa_handler = SIG_IGN;
  sigemptyset(&ignore_hangup.sa_mask);
  sigaction(SIGHUP, &ignore_hangup, &old_hangup);

  pid_t pid = fork();
  if (pid > 0) {
    return true;
  }
  // A failed fork leaves no child: this process goes on in place and, as a process group
  // leader, fails setsid below and stays in the foreground.

  umask(kDaemonUmask);

  const bool detached = setsid() >= 0;
  sigaction(SIGHUP, &old_hangup, nullptr);
  if (!detached) {
    return false;
  }

  is_service.store(true);

  RedirectStandardDescriptors();
  return false;
}

bool Service::IsService() { return is_service.load(); }

void Service::Install() { last_error << kInstallMessage; }

void Service::Uninstall() { last_error << kInstallMessage; }

void Service::Start() { last_error << kStartMessage; }

void Service::Stop() { last_error << kStopMessage; }

std::string Service::GetError() { return last_error.str(); }
