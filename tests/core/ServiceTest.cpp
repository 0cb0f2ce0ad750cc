#include "core/Service.h"

#include "support/TestSupport.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WaitFor;

TEST(ServiceOptions, EachOperationAppendsItsText) {
  struct Case {
    const char* name;
    std::function<void()> op;
    std::string text;
  };
  const Case cases[] = {
      {"install", Service::Install,
       "Error: Cannot install Windows Service on non-Windows platform."},
      {"uninstall", Service::Uninstall,
       "Error: Cannot install Windows Service on non-Windows platform."},
      {"start", Service::Start,
       "Service Functionality is only available in Windows.  Use -k to daemonize."},
      {"stop", Service::Stop,
       "Service Functionality is only available in Windows.  Use kill to stop the daemon process"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = Service::GetError();
    c.op();
    EXPECT_EQ(Service::GetError(), before + c.text);
  }
  EXPECT_FALSE(Service::IsService());
}

TEST(ServiceInit, ForegroundRunStaysInPlace) {
  const pid_t pid = getpid();
  EXPECT_FALSE(Service::Init(false));
  EXPECT_FALSE(Service::IsService());
  EXPECT_EQ(getpid(), pid);
}

std::map<std::string, std::string> ParseReport(const std::string& text) {
  std::map<std::string, std::string> values;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) {
      values[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return values;
}

// Reads what reaches the terminal until every writer has closed it (EIO on the master side)
// or the deadline passes.
std::string DrainTerminal(int master, std::chrono::milliseconds timeout) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) {
      continue;
    }
    char buf[512];
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) {
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Kills the detached process at the end of the test when it is still there (it is not our
// child, so it cannot be reaped here; it ends by itself once told to go or after its wait).
struct DaemonGuard {
  pid_t pid = -1;
  ~DaemonGuard() {
    if (pid > 0) {
      kill(pid, SIGKILL);
    }
  }
};

// The probe is started on a fresh pseudo-terminal, which becomes its controlling terminal, so
// losing it is an observable effect of the detach.
TEST(ServiceInit, DaemonDetachesFromTerminalAndSession) {
  TempDir dir;
  const std::string probe = std::string(QUILLMOOR_TOOLS_DIR) + "/qm_tool_daemon_probe";
  const std::string folder = dir.path();
  char* argv[] = {const_cast<char*>(probe.c_str()), const_cast<char*>(folder.c_str()), nullptr};

  int master = -1;
  const pid_t parent = forkpty(&master, nullptr, nullptr, nullptr);
  if (parent < 0) {
    GTEST_SKIP() << "no pseudo-terminal available";
  }
  if (parent == 0) {
    execv(argv[0], argv);
    _exit(127);
  }

  // The parent must end with status 0 while the detached process still waits for "go".
  int status = -1;
  const bool ended = WaitFor(
      [&] {
        int st = 0;
        if (waitpid(parent, &st, WNOHANG) == parent) {
          status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
          return true;
        }
        return false;
      },
      5s);
  if (!ended) {
    kill(parent, SIGKILL);
    waitpid(parent, nullptr, 0);
    close(master);
    FAIL() << "the parent did not return";
  }
  EXPECT_EQ(status, 0);

  DaemonGuard guard;
  ASSERT_TRUE(WaitFor([&] { return !ReadFile(dir.file("daemon.pid")).empty(); }, 5s));
  guard.pid = std::stoi(ReadFile(dir.file("daemon.pid")));
  EXPECT_NE(guard.pid, parent);
  EXPECT_EQ(kill(guard.pid, 0), 0) << "the detached process should still be running";

  testsupport::WriteFile(dir.file("go"), "");
  ASSERT_TRUE(WaitFor([&] { return !ReadFile(dir.file("report")).empty(); }, 5s));
  const auto report = ParseReport(ReadFile(dir.file("report")));

  const std::string terminal = DrainTerminal(master, 2s);
  close(master);
  EXPECT_EQ(terminal.find("daemon-probe-output"), std::string::npos) << terminal;

  EXPECT_EQ(report.at("tty_before"), "1");
  EXPECT_EQ(report.at("tty_after"), "0");
  EXPECT_EQ(report.at("is_service"), "1");
  EXPECT_EQ(report.at("pid"), std::to_string(guard.pid));
  EXPECT_EQ(report.at("pid_before"), std::to_string(parent));
  // Its own session and process group, led by itself.
  EXPECT_EQ(report.at("sid"), report.at("pid"));
  EXPECT_EQ(report.at("pgrp"), report.at("pid"));
  EXPECT_NE(report.at("sid"), report.at("sid_before"));
  EXPECT_EQ(report.at("umask"), "22");
  EXPECT_EQ(report.at("created_mode"), "644");
  // The standard descriptors lead nowhere, and a file opened later cannot take their numbers.
  EXPECT_EQ(report.at("fd0_null"), "1");
  EXPECT_EQ(report.at("fd1_null"), "1");
  EXPECT_EQ(report.at("fd2_null"), "1");
  EXPECT_GT(std::stoi(report.at("created_fd")), 2);
  EXPECT_EQ(report.at("cwd_kept"), "1");
}

} // namespace
