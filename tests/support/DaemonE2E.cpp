/*
 * Runs the daemon through shell commands and follows it by the files in its folder: Start takes
 * the process id from the pid file, signals drive reload and stop, and the log and user file are
 * read back as text. The port is picked at construction, so a test can put Listen() into the
 * configuration before Start.
 */
#include "support/DaemonE2E.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

namespace testsupport {

namespace {

constexpr auto kStopWait = std::chrono::seconds(15);

} // namespace

Daemon::Daemon() : port_(FreePort()) {}

Daemon::~Daemon() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
  }
}

std::string Daemon::Listen() const { return "Listen=127.0.0.1:" + std::to_string(port_) + "\n"; }

bool Daemon::Start(const std::string& config, std::string* said) {
  WriteFile(dir_.file("q.conf"), config);
  int status = -1;
  const std::string console =
      Run("cd " + dir_.path() + " && '" + QUILLMOOR_BINARY + "' q.conf -k 2>&1", &status);
  if (said != nullptr) {
    *said = console;
  }
  // atoi gives 0 for text without a number, which the check below turns into a failed start.
  pid_ = static_cast<pid_t>(std::atoi(ReadFile(dir_.file("quillmoor.pid")).c_str()));
  return status == 0 && pid_ > 0;
}

void Daemon::Reload(const std::string& config) {
  WriteFile(dir_.file("q.conf"), config);
  HangUp();
}

// Only a daemon that started is signalled: kill() takes 0 for the test's own process group and
// -1 for every process it may signal.
void Daemon::HangUp() {
  if (pid_ > 0) {
    kill(pid_, SIGHUP);
  }
}

bool Daemon::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
  }
  // Forgotten once signalled, so the destructor and a later HangUp leave this process id alone.
  pid_ = -1;
  return WaitFor([&] { return !std::filesystem::exists(dir_.file("quillmoor.pid")); }, kStopWait);
}

std::string Daemon::Log() const { return ReadFile(dir_.file("quillmoor.log")); }

std::string Daemon::Users() const { return ReadFile(dir_.file("quillmoor-users.xml")); }

std::string Daemon::Curl(const std::string& options, const std::string& path) const {
  return Run("curl -s -i -m 5 " + options + " http://127.0.0.1:" + std::to_string(port_) + path);
}

} // namespace testsupport
