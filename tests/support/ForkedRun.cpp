/*
 * Forks the test process, lets the child run the scenario with its output redirected, and passes
 * the result back as an exit code, while the parent polls for the child's end until the deadline.
 */
#include "support/ForkedRun.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <thread>

namespace testsupport {

ForkedResult RunForked(const std::function<int()>& scenario, const std::string& workdir,
                       const std::string& stdout_file, std::chrono::milliseconds timeout) {
  // Text still buffered at the fork would be copied into the child and written twice.
  std::cout.flush();
  std::fflush(nullptr);
  ForkedResult result;
  result.pid = fork();
  if (result.pid < 0) {
    throw std::runtime_error("fork failed");
  }
  if (result.pid == 0) {
    int code = 99;
    if (chdir(workdir.c_str()) == 0) {
      const int out = open(stdout_file.empty() ? "/dev/null" : stdout_file.c_str(),
                           O_WRONLY | O_CREAT | O_APPEND, 0644);
      dup2(out, 1);
      try {
        code = scenario();
      } catch (...) {
        code = 99;
      }
      std::cout.flush();
    }
    _exit(code);
  }

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int raw = 0;
  for (;;) {
    const pid_t done = waitpid(result.pid, &raw, WNOHANG);
    if (done == result.pid) {
      result.finished = true;
      // A child ended by signal 11 gives 139.
      result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      return result;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(result.pid, SIGKILL);
      // Reaps the killed child so that no zombie stays; finished remains false and status -1.
      waitpid(result.pid, nullptr, 0);
      return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

} // namespace testsupport
