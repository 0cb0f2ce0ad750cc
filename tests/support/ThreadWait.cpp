#include "support/ThreadWait.h"

#include <sys/syscall.h>

#include <filesystem>
#include <sstream>

#include "support/TestSupport.h"

namespace testsupport {

bool ThreadsWaitOnFutex(const std::string& name) {
  bool found = false;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    if (ReadFile(task.path().string() + "/comm") != name + "\n") {
      continue;
    }
    // The first field is the number of the system call the thread is blocked in.
    long number = -1;
    std::istringstream syscall(ReadFile(task.path().string() + "/syscall"));
    if (!(syscall >> number) || number != SYS_futex) {
      return false;
    }
    found = true;
  }
  return found;
}

} // namespace testsupport
