#pragma once
// Reads a server process's CPU time and resident memory from /proc, and sums up the figures, for
// the benchmark tools. Plain functions; any thread.

#include <cstdint>
#include <vector>

namespace bench {

struct ProcSample {
  bool ok = false;
  std::uint64_t cpu_ticks = 0; // user + system, in clock ticks
  // The process's CPU clock (every thread, those gone included), in nanoseconds; 0 when the
  // clock cannot be read. A window of 10 s at 100 listeners holds only about a dozen ticks.
  std::uint64_t cpu_ns = 0;
  std::uint64_t rss_kib = 0;
};

// The process's CPU time and resident set now; not ok when the process cannot be read.
ProcSample SampleProcess(int pid);
// Seconds of CPU time between two samples, from the CPU clock when both have it.
double CpuSeconds(const ProcSample& before, const ProcSample& after);
// The q-quantile (0 to 1) of the figures, the nearest rank; -1 when there are none.
double Quantile(std::vector<double> values, double q);

} // namespace bench
