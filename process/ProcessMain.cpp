#include "process/ProcessMain.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <iostream>
#include <string>

#include "core/Config.h"
#include "core/Log.h"
#include "core/OSTools.h"
#include "core/Service.h"
#include "process/Allocator.h"
#include "process/Quillmoor.h"
#include "server/UserManagement.h"
#include "stream/MountList.h"

std::atomic<bool> quillmoor_running{true};

namespace {

constexpr const char* kDefaultConfigFile = "quillmoor.conf";
constexpr const char* kQuitQuestion =
    "Are you sure you wish to quit Quillmoor? [Y or yes to confirm]";
constexpr const char* kTerminationMessage = "Received termination request, shutting down...";
// How long one wait for console input lasts before the running flag is looked at again.
constexpr long kInputWaitNanoseconds = 250L * 1000 * 1000;
constexpr time_t kPassPauseSeconds = 1;
constexpr std::size_t kReadChunk = 256;
constexpr int kStartFailedStatus = 1;

// Signals that arrived and are not acted on yet. Lock-free atomics, so the handlers may touch
// them.
std::atomic<int> pending_terminations{0};
std::atomic<bool> pending_reload{false};
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

// The main thread's signal mask with SIGINT, SIGTERM and SIGHUP let through: used only inside
// its waits.
sigset_t waiting_mask;

void report_terminations() {
  for (int n = pending_terminations.exchange(0); n > 0; --n) {
    LogWrite(Log::Level::NORMAL) << kTerminationMessage << std::endl;
  }
}

// Waits on `fds` (may be none) with the termination signals let through; -1 with errno EINTR
// when a signal came.
int signal_aware_wait(pollfd* fds, nfds_t count, long seconds, long nanoseconds) {
  timespec wait{seconds, nanoseconds};
  const int r = ppoll(fds, count, &wait, &waiting_mask);
  const int saved = errno;
  report_terminations();
  errno = saved;
  return r;
}

// Reads whitespace-separated words from standard input without ever blocking for long, so a
// termination request is noticed while the console waits.
class ConsoleInput {
public:
  // True with the next word; false at the end of input, after a read error, or once the
  // server is told to stop.
  bool ReadWord(std::string& word) {
    while (true) {
      if (take_word(word)) {
        return true;
      }
      if (at_end) {
        return take_rest(word);
      }
      if (!quillmoor_running.load()) {
        return false;
      }
      pollfd input{STDIN_FILENO, POLLIN, 0};
      const int r = signal_aware_wait(&input, 1, 0, kInputWaitNanoseconds);
      if (r < 0) {
        if (errno != EINTR) {
          at_end = true;
        }
        continue;
      }
      if (r == 0) {
        continue;
      }
      if ((input.revents & POLLNVAL) != 0) {
        at_end = true;
        continue;
      }
      char chunk[kReadChunk];
      const ssize_t n = read(STDIN_FILENO, chunk, sizeof(chunk));
      if (n > 0) {
        pending.append(chunk, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        at_end = true;
      }
    }
  }

private:
  static bool blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

  // A word is complete once white space follows it.
  bool take_word(std::string& word) {
    std::size_t start = 0;
    while (start < pending.size() && blank(pending[start])) {
      ++start;
    }
    std::size_t end = start;
    while (end < pending.size() && !blank(pending[end])) {
      ++end;
    }
    if (end == pending.size()) {
      pending.erase(0, start);
      return false;
    }
    word = pending.substr(start, end - start);
    pending.erase(0, end);
    return true;
  }

  bool take_rest(std::string& word) {
    if (pending.empty()) {
      return false;
    }
    word = pending;
    pending.clear();
    return true;
  }

  std::string pending;
  bool at_end = false;
};

void pass_pause() { signal_aware_wait(nullptr, 0, kPassPauseSeconds, 0); }

void reload() {
  Config::Reload();
  MountList::Reload();
  UserList::SettleRights();
}

void console_loop() {
  ConsoleInput input;
  std::string word;
  while (quillmoor_running.load()) {
    if (pending_reload.exchange(false)) {
      reload();
    }
    if (!Service::IsService()) {
      word.clear();
      if (input.ReadWord(word)) {
        if (word == "x") {
          Log::Pause(true, kQuitQuestion);
          std::string answer;
          input.ReadWord(answer);
          tolower(answer);
          Log::Pause(false, "");
          if (answer == "y" || answer == "yes") {
            return;
          }
        } else if (word == "r") {
          reload();
        } else if (word == "s") {
          Config::Save();
        }
      }
    }
    pass_pause();
  }
}

void install_handlers() {
  struct sigaction terminate {};
  terminate.sa_handler = signal_handler;
  sigemptyset(&terminate.sa_mask);
  sigaction(SIGINT, &terminate, nullptr);
  sigaction(SIGTERM, &terminate, nullptr);

  struct sigaction hang_up {};
  hang_up.sa_handler = hangup_handler;
  sigemptyset(&hang_up.sa_mask);
  sigaction(SIGHUP, &hang_up, nullptr);

  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);

  // Every thread the server starts inherits this mask, so no termination signal ever
  // interrupts a listener's or a worker's wait.
  sigset_t terminations;
  sigemptyset(&terminations);
  sigaddset(&terminations, SIGINT);
  sigaddset(&terminations, SIGTERM);
  sigaddset(&terminations, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &terminations, &waiting_mask);
  sigdelset(&waiting_mask, SIGINT);
  sigdelset(&waiting_mask, SIGTERM);
  sigdelset(&waiting_mask, SIGHUP);
}

// Handles "-k <option>": answers the exit status.
int service_option(const std::string& option) {
  if (option == "install-service") {
    Service::Install();
  } else if (option == "remove-service") {
    Service::Uninstall();
  } else if (option == "start") {
    Service::Start();
  } else if (option == "stop") {
    Service::Stop();
  } else {
    std::cout << "Error: unrecognized service option " << option << std::endl;
    return -1;
  }
  std::cout << Service::GetError() << std::flush;
  return 0;
}

} // namespace

void signal_handler(int) {
  quillmoor_running.store(false);
  pending_terminations.fetch_add(1);
}

void hangup_handler(int signal_number) {
  // A daemon has no terminal to lose: a hang-up is the log rotator's or the operator's request
  // to read the configuration again. In the foreground the terminal is gone: stop in order.
  if (Service::IsService()) {
    pending_reload.store(true);
  } else {
    signal_handler(signal_number);
  }
}

int ProcessMain(int argc, char** argv) {
  install_handlers();

  std::string path = kDefaultConfigFile;
  bool daemon = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.empty() || arg[0] != '-') {
      path = arg;
    } else if (arg == "-k") {
      if (i + 1 == argc) {
        daemon = true;
      } else {
        return service_option(argv[i + 1]);
      }
    } else {
      std::cout << "Warning: " << arg << " is not a recognized flag" << std::endl;
      return -1;
    }
  }

  if (Service::Init(daemon)) {
    return Service::ParentStatus();
  }
  // A daemon's child is left without the allocator's purging thread by the fork.
  allocator::StartPurging();
  if (!Quillmoor::Start(path)) {
    Quillmoor::Stop();
    Service::Started(false);
    return kStartFailedStatus;
  }
  Service::Started(true);
  console_loop();
  report_terminations();
  Quillmoor::Stop();
  return 0;
}
