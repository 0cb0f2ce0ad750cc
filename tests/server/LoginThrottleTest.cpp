// The hold on names that keep failing logins from one address: when it begins, what it covers,
// when it ends, the one line it logs, the one key of an address's unknown names, the bound on
// the keys it remembers, and what it makes of a request's credentials.

#include "server/LoginThrottle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/OSTools.h"
#include "server/Request.h"
#include "server/UserManagement.h"
#include "support/EventLogTap.h"
#include "support/PanelExchange.h"
#include "support/TestSupport.h"
#include "support/UserTestSupport.h"

namespace {

using namespace std::chrono_literals;
using State = Request::LoginState;
using testsupport::PanelExchange;
using testsupport::PanelRequest;

constexpr time_t kStart = 1700000000;

class LoginThrottleTest : public ::testing::Test {
protected:
  void SetUp() override {
    LoginThrottle::Clear();
    testsupport::RemoveAllUsers();
    testsupport::AddUser("admin", User::UserGroup::ADMINISTRATOR, {-1});
    testsupport::AddUser("keeper", User::UserGroup::MOUNT_MANAGER, {-1});
  }
  void TearDown() override {
    LoginThrottle::Clear();
    testsupport::RemoveAllUsers();
  }
  static void Fail(const std::string& ip, const std::string& key, int times, time_t when) {
    for (int i = 0; i < times; ++i) {
      LoginThrottle::Failed(ip, key, when);
    }
  }
};

TEST_F(LoginThrottleTest, TenFailuresOfOneNameHoldThatNameFromThatAddressForAMinute) {
  testsupport::EventLogTap log;
  Fail("10.0.0.1", "admin", LoginThrottle::kMaxFailures - 1, kStart);
  EXPECT_FALSE(LoginThrottle::HeldOff("10.0.0.1", "admin", kStart));
  LoginThrottle::Failed("10.0.0.1", "admin", kStart + 30);
  EXPECT_TRUE(LoginThrottle::HeldOff("10.0.0.1", "admin", kStart + 30));
  EXPECT_EQ(LoginThrottle::HoldSecondsLeft("10.0.0.1", "admin", kStart + 30), 60);
  EXPECT_EQ(LoginThrottle::HoldSecondsLeft("10.0.0.1", "admin", kStart + 89), 1);
  EXPECT_FALSE(LoginThrottle::HeldOff("10.0.0.1", "admin", kStart + 90));
  // Other names from that address, unknown ones included, and that name from elsewhere are not
  // touched.
  EXPECT_FALSE(LoginThrottle::HeldOff("10.0.0.1", "keeper", kStart + 30));
  EXPECT_FALSE(LoginThrottle::HeldOff("10.0.0.1", "", kStart + 30));
  EXPECT_FALSE(LoginThrottle::HeldOff("10.0.0.2", "admin", kStart + 30));

  // Failures counted while held start nothing new; the hold is logged once.
  Fail("10.0.0.1", "admin", 50, kStart + 31);
  EXPECT_NE(log.WaitForLine("<10.0.0.1> 10 failed logins for user admin: its logins from this "
                            "address are refused for 60 seconds",
                            2s),
            "");
  EXPECT_EQ(log.Count("failed logins"), 1);
  EXPECT_EQ(LoginThrottle::HoldSecondsLeft("10.0.0.1", "admin", kStart + 31), 59);

  // After the hold the count starts again from nothing.
  Fail("10.0.0.1", "admin", LoginThrottle::kMaxFailures - 1, kStart + 90);
  EXPECT_FALSE(LoginThrottle::HeldOff("10.0.0.1", "admin", kStart + 90));
}

TEST_F(LoginThrottleTest, FailuresSpreadBeyondTheWindowDoNotHold) {
  // Nine failures, then one more just after the minute: the count began again.
  Fail("10.0.0.3", "admin", LoginThrottle::kMaxFailures - 1, kStart);
  LoginThrottle::Failed("10.0.0.3", "admin", kStart + 60);
  EXPECT_FALSE(LoginThrottle::HeldOff("10.0.0.3", "admin", kStart + 60));
  Fail("10.0.0.3", "admin", LoginThrottle::kMaxFailures - 2, kStart + 61);
  EXPECT_FALSE(LoginThrottle::HeldOff("10.0.0.3", "admin", kStart + 61));
  LoginThrottle::Failed("10.0.0.3", "admin", kStart + 62);
  EXPECT_TRUE(LoginThrottle::HeldOff("10.0.0.3", "admin", kStart + 62));
}

TEST_F(LoginThrottleTest, TableIsBoundedAndKeepsHolds) {
  Fail("192.0.2.1", "admin", LoginThrottle::kMaxFailures, kStart);
  ASSERT_TRUE(LoginThrottle::HeldOff("192.0.2.1", "admin", kStart));
  // Many addresses failing once each, later: the table stays bounded, old idle keys go first,
  // and the hold is kept while newer keys are still counting.
  for (std::size_t i = 0; i < LoginThrottle::kMaxKeys + 100; ++i) {
    LoginThrottle::Failed("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256), "",
                          kStart + 1);
    ASSERT_LE(LoginThrottle::Count(), LoginThrottle::kMaxKeys);
  }
  EXPECT_TRUE(LoginThrottle::HeldOff("192.0.2.1", "admin", kStart + 2)) << "counts go before holds";
}

// Pool workers count failures side by side: one hold, one line, whatever the interleaving.
TEST_F(LoginThrottleTest, FailuresFromManyThreadsStartOneHold) {
  testsupport::EventLogTap log;
  std::vector<std::thread> workers;
  for (int t = 0; t < 6; ++t) {
    workers.emplace_back([t] {
      for (int i = 0; i < 40; ++i) {
        if (!LoginThrottle::HeldOff("10.9.9.9", "admin", kStart)) {
          LoginThrottle::Failed("10.9.9.9", "admin", kStart);
        }
        LoginThrottle::Failed("10.8.0." + std::to_string(t), "admin", kStart);
      }
    });
  }
  for (auto& worker : workers) {
    worker.join();
  }
  EXPECT_TRUE(LoginThrottle::HeldOff("10.9.9.9", "admin", kStart));
  EXPECT_NE(log.WaitForLine("<10.9.9.9> 10 failed logins", 2s), "");
  EXPECT_TRUE(testsupport::WaitFor([&] { return log.Count("failed logins") >= 7; }, 2s));
  EXPECT_EQ(log.Count("<10.9.9.9>"), 1);
  EXPECT_EQ(log.Count("failed logins"), 7) << "one per address";
}

// A Digest Authorization header for the account's password "pw" and the given nonce.
std::string DigestHeader(const std::string& user, const std::string& password,
                         const std::string& nonce) {
  const std::string ha1 = GenerateMD5Hash(user + ":Quillmoor Server:" + password);
  const std::string ha2 = GenerateMD5Hash("GET:/admin");
  const std::string response = GenerateMD5Hash(ha1 + ":" + nonce + ":00000001:c0ffee:auth:" + ha2);
  return "Authorization: Digest username=\"" + user + "\", realm=\"Quillmoor Server\", nonce=\"" +
         nonce + "\", uri=\"/admin\", qop=auth, nc=00000001, cnonce=\"c0ffee\", response=\"" +
         response + "\"\r\n";
}

// What the check makes of each kind of credentials, held or not, and where failures count.
TEST_F(LoginThrottleTest, CredentialsOfARequest) {
  struct Case {
    const char* what;
    std::string request;
    State state;          // with nothing held
    const char* account;  // the account they verify ("" for none)
    const char* key;      // the key a failure counts under (nullptr: nothing counts)
    const char* held_key; // holding this key holds them (nullptr: nothing does)
  };
  const std::string foreign_nonce = Base64Encode("1:x:y", 5);
  const std::vector<Case> cases = {
      {"none", PanelRequest("GET", "/admin"), State::NONE, "", nullptr, nullptr},
      {"right", PanelRequest("GET", "/admin", "admin", "pw"), State::NONE, "admin", nullptr,
       "admin"},
      {"wrong password", PanelRequest("GET", "/admin", "admin", "guess"), State::FAILED, "",
       "admin", "admin"},
      {"empty password", PanelRequest("GET", "/admin", "admin", ""), State::FAILED, "", "", ""},
      {"unknown name", PanelRequest("GET", "/admin", "nobody", "pw"), State::FAILED, "", "", ""},
      {"Digest, wrong password",
       PanelRequest("GET", "/admin", "", "", DigestHeader("admin", "guess", foreign_nonce)),
       State::FAILED, "", "admin", "admin"},
      // The right password with a nonce this server did not issue: a new challenge, no guess.
      {"Digest, stale nonce",
       PanelRequest("GET", "/admin", "", "", DigestHeader("admin", "pw", foreign_nonce)),
       State::NONE, "", nullptr, "admin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoginThrottle::Clear();
    PanelExchange ex(c.request);
    const std::string ip = ex.request->GetIP();
    auto account = LoginThrottle::CheckLogin(*ex.request, kStart);
    EXPECT_EQ(ex.request->GetLoginState(), c.state);
    EXPECT_EQ(account == UserList::GetAnonymousUser() ? "" : account->Username(), c.account);

    // Nine more failures of the key hold it only when this one counted.
    LoginThrottle::CountFailure(*ex.request, kStart);
    for (const char* key : {"admin", ""}) {
      Fail(ip, key, LoginThrottle::kMaxFailures - 1, kStart);
      EXPECT_EQ(LoginThrottle::HeldOff(ip, key, kStart),
                c.key != nullptr && c.key == std::string(key))
          << "key \"" << key << "\"";
    }

    // Held: the credentials are not checked and the request resolves as anonymous.
    for (const char* key : {"admin", "", "keeper"}) {
      LoginThrottle::Clear();
      Fail(ip, key, LoginThrottle::kMaxFailures, kStart);
      PanelExchange again(c.request);
      auto checked = LoginThrottle::CheckLogin(*again.request, kStart + 1);
      const bool held = c.held_key != nullptr && c.held_key == std::string(key);
      EXPECT_EQ(again.request->GetLoginState() == State::HELD, held) << "key \"" << key << "\"";
      if (held) {
        EXPECT_EQ(checked, UserList::GetAnonymousUser());
        EXPECT_EQ(UserList::Get(again.request), UserList::GetAnonymousUser());
        EXPECT_EQ(LoginThrottle::HoldSecondsLeft(*again.request, kStart + 1), 59);
      }
    }
  }
}

// Guessing names from one address keeps one key, so it cannot grow the table; it holds
// unknown names only, and its line names none of them (a name may be a password).
TEST_F(LoginThrottleTest, UnknownNamesShareOneKeyOfTheirAddress) {
  testsupport::EventLogTap log;
  std::string ip;
  for (int i = 0; i < 200; ++i) {
    PanelExchange ex(PanelRequest("GET", "/admin", "guess" + std::to_string(i), "pw"));
    ip = ex.request->GetIP();
    LoginThrottle::CheckLogin(*ex.request, kStart);
    LoginThrottle::CountFailure(*ex.request, kStart);
    ASSERT_EQ(LoginThrottle::Count(), 1u);
  }
  PanelExchange unknown(PanelRequest("GET", "/admin", "never-tried", "pw"));
  LoginThrottle::CheckLogin(*unknown.request, kStart);
  EXPECT_EQ(unknown.request->GetLoginState(), State::HELD);
  PanelExchange known(PanelRequest("GET", "/admin", "admin", "pw"));
  EXPECT_EQ(LoginThrottle::CheckLogin(*known.request, kStart)->Username(), "admin");
  EXPECT_EQ(known.request->GetLoginState(), State::NONE);

  EXPECT_NE(log.WaitForLine("<" + ip + "> 10 failed logins with unknown user names", 2s), "");
  EXPECT_EQ(log.Count("guess"), 0);
}

} // namespace
