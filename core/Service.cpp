#include "core/Service.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "core/OSTools.h"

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

// The end of a daemon's report: this byte, then the outcome.
constexpr char kOutcomeMark = '\0';
constexpr char kStartedOutcome = '0';
constexpr char kFailedOutcome = '1';
constexpr int kFailedStatus = 1;
constexpr const char* kEndedWhileStarting =
    "The server ended while starting; its event log may tell why.\n";

// The parent's side: everything the daemon reports until it closes its end. Answers the
// status the parent ends with.
int AwaitReport(int fd) {
  std::string report;
  char chunk[512];
  while (true) {
    const ssize_t n = read(fd, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    report.append(chunk, static_cast<std::size_t>(n));
  }
  close(fd);
  const std::size_t mark = report.find(kOutcomeMark);
  std::string notices = report.substr(0, mark);
  int status = kFailedStatus;
  if (mark == std::string::npos) {
    notices += kEndedWhileStarting;
  } else if (mark + 1 < report.size() && report[mark + 1] == kStartedOutcome) {
    status = 0;
  }
  std::cerr << notices << std::flush;
  return status;
}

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
int Service::report_fd = -1;
int Service::parent_status = 0;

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

  // The parent keeps the terminal until the child has started, so that a start that fails
  // (no address to listen on) is seen there and in the exit status, not only in the log.
  int report[2] = {-1, -1};
  const bool reporting = pipe2(report, O_CLOEXEC) == 0;
  pid_t pid = fork();
  if (pid > 0) {
    if (reporting) {
      close(report[1]);
      parent_status = AwaitReport(report[0]);
    }
    return true;
  }
  if (reporting) {
    close(report[0]);
    if (pid == 0) {
      report_fd = report[1];
      // Descriptors 0 to 2 are pointed at the null device below.
      if (report_fd <= STDERR_FILENO) {
        report_fd = fcntl(report[1], F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        close(report[1]);
      }
    } else {
      close(report[1]);
    }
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

int Service::ParentStatus() { return parent_status; }

void Service::Notice(const std::string& text) {
  if (report_fd >= 0) {
    // The outcome mark must stay the first NUL of the report.
    WriteAllTo(report_fd, text.substr(0, text.find(kOutcomeMark)));
  } else if (!is_service.load()) {
    std::cerr << text << std::flush;
  }
}

void Service::Started(bool ok) {
  if (report_fd < 0) {
    return;
  }
  WriteAllTo(report_fd, std::string{kOutcomeMark, ok ? kStartedOutcome : kFailedOutcome});
  close(report_fd);
  report_fd = -1;
}

bool Service::IsService() { return is_service.load(); }

void Service::Install() { last_error << kInstallMessage; }

void Service::Uninstall() { last_error << kInstallMessage; }

void Service::Start() { last_error << kStartMessage; }

void Service::Stop() { last_error << kStopMessage; }

std::string Service::GetError() { return last_error.str(); }
