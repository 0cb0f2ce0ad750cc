#pragma once
// Runs a scenario in a forked copy of the test process, so that process-wide services with
// one-way lifecycles (the event log starts its thread once and stops for good) begin fresh in
// every case. The parent then inspects the files the scenario left behind.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

namespace testsupport {

struct ForkedResult {
  bool finished = false; // false: killed after the timeout
  int status = -1;       // the scenario's return value (or 128 + signal)
  pid_t pid = -1;        // the child's process id
};

// The child changes into `workdir`, sends its standard output to `stdout_file` (appended;
// /dev/null when empty), runs `scenario` and exits with its return value without running the
// parent's exit handlers. An exception in the scenario exits with 99. The parent waits for the
// child's end; `timeout` only ends a scenario that hangs (a slow machine under a sanitizer takes
// its time, and the test program's own limit comes later).
ForkedResult RunForked(const std::function<int()>& scenario, const std::string& workdir,
                       const std::string& stdout_file = "",
                       std::chrono::milliseconds timeout = std::chrono::seconds(120));

} // namespace testsupport
