/*
 * Reads one process's CPU time and resident memory from /proc and turns such readings into
 * figures. A sample carries two CPU measures, clock ticks and the nanosecond CPU clock, and
 * CpuSeconds picks one for a pair of samples. Quantile stands apart and ranks whatever figures it
 * is given.
 */
#include "bench/ProcStat.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

namespace bench {

ProcSample SampleProcess(int pid) {
  ProcSample sample;
  if (pid <= 0) {
    return sample;
  }
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) {
    return sample;
  }
  // The command name may hold blanks; the fields after it are counted from its closing paren.
  const auto paren = line.rfind(')');
  if (paren == std::string::npos) {
    return sample;
  }
  // Skipping the paren and the blank makes the process state the first field read, number 3.
  std::istringstream fields(line.substr(paren + 2));
  std::string field;
  std::uint64_t utime = 0;
  std::uint64_t stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) {
      utime = std::strtoull(field.c_str(), nullptr, 10);
    } else if (i == 15) {
      stime = std::strtoull(field.c_str(), nullptr, 10);
      break;
    }
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      sample.rss_kib = std::strtoull(line.c_str() + 6, nullptr, 10);
      sample.ok = true;
    }
  }
  sample.cpu_ticks = utime + stime;
  clockid_t clock = 0;
  timespec now{};
  if (clock_getcpuclockid(pid, &clock) == 0 && clock_gettime(clock, &now) == 0) {
    sample.cpu_ns = static_cast<std::uint64_t>(now.tv_sec) * 1000000000ULL +
                    static_cast<std::uint64_t>(now.tv_nsec);
  }
  return sample;
}

double CpuSeconds(const ProcSample& before, const ProcSample& after) {
  // Both ends must use the same measure; a 0 on either side falls back to ticks.
  if (before.cpu_ns != 0 && after.cpu_ns != 0) {
    return static_cast<double>(after.cpu_ns - before.cpu_ns) / 1e9;
  }
  return static_cast<double>(after.cpu_ticks - before.cpu_ticks) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

double Quantile(std::vector<double> values, double q) {
  if (values.empty()) {
    return -1.0;
  }
  std::sort(values.begin(), values.end());
  // Adding 0.5 rounds to the nearest index: 5 values at q 0.95 give 4.3, so index 4.
  const auto at = static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

} // namespace bench
