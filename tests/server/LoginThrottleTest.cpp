// The hold on addresses that keep failing logins: when it begins, what it covers, when it ends,
// the one line it logs, and the bound on the addresses it remembers.

#include "server/LoginThrottle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/EventLogTap.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;

constexpr time_t kStart = 1700000000;

class LoginThrottleTest : public ::testing::Test {
protected:
  void SetUp() override { LoginThrottle::Clear(); }
  void TearDown() override { LoginThrottle::Clear(); }
  static void Fail(const std::string& ip, int times, time_t when) {
    for (int i = 0; i < times; ++i) {
      LoginThrottle::Failed(ip, when);
    }
  }
};

TEST_F(LoginThrottleTest, TenFailuresWithinAMinuteHoldTheAddressForAMinute) {
  testsupport::EventLogTap log;
  Fail("10.0.0.1", LoginThrottle::kMaxFailures - 1, kStart);
  EXPECT_FALSE(LoginThrottle::HeldOff("10.0.0.1", kStart));
  LoginThrottle::Failed("10.0.0.1", kStart + 30);
  EXPECT_TRUE(LoginThrottle::HeldOff("10.0.0.1", kStart + 30));
  EXPECT_EQ(LoginThrottle::HoldSecondsLeft("10.0.0.1", kStart + 30), 60);
  EXPECT_EQ(LoginThrottle::HoldSecondsLeft("10.0.0.1", kStart + 89), 1);
  EXPECT_FALSE(LoginThrottle::HeldOff("10.0.0.1", kStart + 90));
  // Other addresses are not touched.
  EXPECT_FALSE(LoginThrottle::HeldOff("10.0.0.2", kStart + 30));

  // Failures counted while held start nothing new; the hold is logged once.
  Fail("10.0.0.1", 50, kStart + 31);
  EXPECT_NE(log.WaitForLine("<10.0.0.1> 10 failed logins: logins from this address are "
                            "refused for 60 seconds",
                            2s),
            "");
  EXPECT_EQ(log.Count("failed logins"), 1);
  EXPECT_EQ(LoginThrottle::HoldSecondsLeft("10.0.0.1", kStart + 31), 59);

  // After the hold the count starts again from nothing.
  Fail("10.0.0.1", LoginThrottle::kMaxFailures - 1, kStart + 90);
  EXPECT_FALSE(LoginThrottle::HeldOff("10.0.0.1", kStart + 90));
}

TEST_F(LoginThrottleTest, FailuresSpreadBeyondTheWindowDoNotHold) {
  // Nine failures, then one more just after the minute: the count began again.
  Fail("10.0.0.3", LoginThrottle::kMaxFailures - 1, kStart);
  LoginThrottle::Failed("10.0.0.3", kStart + 60);
  EXPECT_FALSE(LoginThrottle::HeldOff("10.0.0.3", kStart + 60));
  Fail("10.0.0.3", LoginThrottle::kMaxFailures - 2, kStart + 61);
  EXPECT_FALSE(LoginThrottle::HeldOff("10.0.0.3", kStart + 61));
  LoginThrottle::Failed("10.0.0.3", kStart + 62);
  EXPECT_TRUE(LoginThrottle::HeldOff("10.0.0.3", kStart + 62));
}

TEST_F(LoginThrottleTest, TableIsBoundedAndKeepsHeldAddresses) {
  Fail("192.0.2.1", LoginThrottle::kMaxFailures, kStart);
  ASSERT_TRUE(LoginThrottle::HeldOff("192.0.2.1", kStart));
  // Many addresses failing once each, later: the table stays bounded, old idle entries go
  // first, and the held address is kept while newer ones are still counting.
  for (std::size_t i = 0; i < LoginThrottle::kMaxAddresses + 100; ++i) {
    LoginThrottle::Failed("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256),
                          kStart + 1);
    ASSERT_LE(LoginThrottle::Count(), LoginThrottle::kMaxAddresses);
  }
  EXPECT_TRUE(LoginThrottle::HeldOff("192.0.2.1", kStart + 2)) << "counts go before holds";
}

// Pool workers count failures side by side: one hold, one line, whatever the interleaving.
TEST_F(LoginThrottleTest, FailuresFromManyThreadsStartOneHold) {
  testsupport::EventLogTap log;
  std::vector<std::thread> workers;
  for (int t = 0; t < 6; ++t) {
    workers.emplace_back([t] {
      for (int i = 0; i < 40; ++i) {
        if (!LoginThrottle::HeldOff("10.9.9.9", kStart)) {
          LoginThrottle::Failed("10.9.9.9", kStart);
        }
        LoginThrottle::Failed("10.8.0." + std::to_string(t), kStart);
      }
    });
  }
  for (auto& worker : workers) {
    worker.join();
  }
  EXPECT_TRUE(LoginThrottle::HeldOff("10.9.9.9", kStart));
  EXPECT_NE(log.WaitForLine("<10.9.9.9> 10 failed logins", 2s), "");
  EXPECT_TRUE(testsupport::WaitFor([&] { return log.Count("failed logins") >= 7; }, 2s));
  EXPECT_EQ(log.Count("<10.9.9.9>"), 1);
  EXPECT_EQ(log.Count("failed logins"), 7) << "one per address";
}

} // namespace
