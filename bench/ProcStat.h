#pragma once
// Reads a server process's CPU time and resident memory from /proc, for the benchmark tools.
// Plain functions; any thread.

#include <cstdint>

namespace bench {

struct ProcSample {
  bool ok = false;
  std::uint64_t cpu_ticks = 0; // user + system, in clock ticks
  std::uint64_t rss_kib = 0;
};

// The process's CPU time and resident set now; not ok when the process cannot be read.
ProcSample SampleProcess(int pid);
// Seconds of CPU time between two samples.
double CpuSeconds(const ProcSample& before, const ProcSample& after);

} // namespace bench
