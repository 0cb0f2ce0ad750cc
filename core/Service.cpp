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

// A daemon's report is a run of records, each one tag byte, its text and a NUL: what the
// parent prints on its standard output or error, and last the outcome of the start.
constexpr char kRecordEnd = '\0';
constexpr char kOutputTag = 'o';
constexpr char kErrorTag = 'e';
constexpr char kOutcomeTag = '!';
constexpr char kStartedOutcome = '0';
constexpr char kFailedOutcome = '1';
constexpr int kFailedStatus = 1;
constexpr const char* kEndedWhileStarting =
    "The server ended while starting; its event log may tell why.\n";

void WriteRecord(int fd, char tag, const std::string& text) {
  std::string record(1, tag);
  // A NUL would end the record early.
  for (char c : text) {
    if (c != kRecordEnd) {
      record += c;
    }
  }
  record += kRecordEnd;
  WriteAllTo(fd, record);
}

// The parent's side: everything the daemon reports until it closes its end, printed in the
// order reported. Answers the status the parent ends with.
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
  bool outcome_told = false;
  int status = kFailedStatus;
  std::size_t at = 0;
  while (true) {
    const std::size_t end = report.find(kRecordEnd, at);
    if (end == std::string::npos || end == at) {
      break;
    }
    const char tag = report[at];
    const std::string text = report.substr(at + 1, end - at - 1);
    at = end + 1;
    if (tag == kOutputTag) {
      std::cout << text << std::flush;
    } else if (tag == kErrorTag) {
      std::cerr << text << std::flush;
    } else if (tag == kOutcomeTag) {
      outcome_told = true;
      status = text == std::string(1, kStartedOutcome) ? 0 : kFailedStatus;
      break;
    }
  }
  if (!outcome_told) {
    std::cerr << kEndedWhileStarting << std::flush;
  }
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
    WriteRecord(report_fd, kErrorTag, text);
  } else if (!is_service.load()) {
    std::cerr << text << std::flush;
  }
}

void Service::Say(const std::string& text) {
  if (report_fd >= 0) {
    WriteRecord(report_fd, kOutputTag, text);
  } else if (!is_service.load()) {
    // One write: the log thread may be writing the console too.
    std::cout << text << std::flush;
  }
}

void Service::Started(bool ok) {
  if (report_fd < 0) {
    return;
  }
  WriteRecord(report_fd, kOutcomeTag, std::string(1, ok ? kStartedOutcome : kFailedOutcome));
  close(report_fd);
  report_fd = -1;
}

bool Service::IsService() { return is_service.load(); }

void Service::Install() { last_error << kInstallMessage; }

void Service::Uninstall() { last_error << kInstallMessage; }

void Service::Start() { last_error << kStartMessage; }

void Service::Stop() { last_error << kStopMessage; }

std::string Service::GetError() { return last_error.str(); }
