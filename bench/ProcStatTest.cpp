// The server's CPU time must count a short burst to the millisecond, also when the thread that
// spent it has ended: clock ticks would round a quiet server's window to nothing.

#include "bench/ProcStat.h"

#include <unistd.h>

#include <ctime>
#include <thread>

#include <gtest/gtest.h>

namespace {

double ThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

TEST(ProcStat, CountsAShortBurstOfAThreadThatHasEnded) {
  const bench::ProcSample before = bench::SampleProcess(getpid());
  ASSERT_TRUE(before.ok);
  std::thread burner([] {
    const double start = ThreadCpuSeconds();
    while (ThreadCpuSeconds() - start < 0.003) {
    }
  });
  burner.join();
  const bench::ProcSample after = bench::SampleProcess(getpid());
  const double spent = bench::CpuSeconds(before, after);
  EXPECT_GE(spent, 0.003);
  EXPECT_LT(spent, 0.008) << "whole clock ticks would give 0 or 0.01";
}

TEST(ProcStat, AProcessThatIsGoneIsNotOk) {
  EXPECT_FALSE(bench::SampleProcess(0).ok);
  EXPECT_FALSE(bench::SampleProcess(-1).ok);
}

} // namespace
