// The hold on names that keep failing logins from one address: when it begins, what it covers,
// when it ends, the one line it logs, that accounts and other names are counted alike, the one
// key of an address's other names, IPv6 networks, the bound on the addresses it remembers and
// the holds it keeps through a flood, and what it makes of a request's credentials.

#include "server/LoginThrottle.h"

#include <gtest/gtest.h>

#include <algorithm>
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
  EXPECT_FALSE(LoginThrottle::HeldOff("10.0.0.1", "nobody", kStart + 30));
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

// Addresses that each earn a hold fill the table; a hold lasts its full time all the same, and
// addresses beyond the table count together under one key until room comes back.
TEST_F(LoginThrottleTest, HoldsLastTheirTimeThroughAFloodThatFillsTheTable) {
  testsupport::EventLogTap log;
  Fail("192.0.2.1", "admin", LoginThrottle::kMaxFailures, kStart);
  ASSERT_TRUE(LoginThrottle::HeldOff("192.0.2.1", "admin", kStart));
  // Counting addresses make way for the flood.
  Fail("192.0.2.2", "admin", 3, kStart);
  auto flooder = [](std::size_t i) {
    return "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256);
  };
  for (std::size_t i = 0; i < LoginThrottle::kMaxKeys + 100; ++i) {
    Fail(flooder(i), "guess", LoginThrottle::kMaxFailures, kStart + 1);
    ASSERT_LE(LoginThrottle::Count(), LoginThrottle::kMaxKeys);
  }
  EXPECT_EQ(LoginThrottle::Count(), LoginThrottle::kMaxKeys);
  EXPECT_EQ(LoginThrottle::HoldSecondsLeft("192.0.2.1", "admin", kStart + 59), 1)
      << "the first hold lasts its full time";
  EXPECT_TRUE(LoginThrottle::HeldOff(flooder(0), "guess", kStart + 60));

  // The addresses beyond the table counted together: ten of their failures hold every address
  // the table does not hold, also one that never failed, until the hold's own end.
  EXPECT_NE(log.WaitForLine("10 failed logins from addresses beyond the full table of held "
                            "logins: logins from such addresses are refused for 60 seconds",
                            5s),
            "");
  EXPECT_TRUE(LoginThrottle::HeldOff("198.51.100.7", "admin", kStart + 1));
  EXPECT_EQ(LoginThrottle::HoldSecondsLeft(flooder(LoginThrottle::kMaxKeys + 99), "x", kStart + 60),
            1);

  // Once the holds are over, addresses are counted on their own again.
  EXPECT_FALSE(LoginThrottle::HeldOff("192.0.2.1", "admin", kStart + 60));
  EXPECT_FALSE(LoginThrottle::HeldOff("198.51.100.7", "admin", kStart + 61));
  LoginThrottle::Failed("198.51.100.7", "admin", kStart + 61);
  EXPECT_EQ(LoginThrottle::Count(), 1u) << "the spent addresses made room";
}

// The answer to a failed login may not tell whether its name is an account: the same failures,
// once with the names of accounts and once with names that no account has, leave every login
// of those names held alike, step by step, before, during and after the holds.
TEST_F(LoginThrottleTest, AccountsAndOtherNamesAreCountedAlike) {
  struct Step {
    int name; // index into the names of the run; -1: a new name that no account has
    int times;
    time_t at;
  };
  const Step steps[] = {
      {0, 1, kStart},        {-1, 1, kStart},       {1, 9, kStart + 1},    {-1, 1, kStart + 2},
      {1, 1, kStart + 3},    {-1, 20, kStart + 4},  {2, 3, kStart + 5},    {-1, 1, kStart + 30},
      {0, 9, kStart + 40},   {2, 10, kStart + 70},  {-1, 10, kStart + 90}, {0, 2, kStart + 100},
      {3, 10, kStart + 130}, {-1, 1, kStart + 200},
  };
  testsupport::AddUser("deejay", User::UserGroup::MOUNT_SOURCE, {-1});
  testsupport::AddUser("fan", User::UserGroup::LISTENER, {-1});
  const std::vector<std::string> accounts = {"admin", "keeper", "deejay", "fan"};
  const std::vector<std::string> others = {"ghost", "phantom", "spirit", "shade"};
  // Whether each name is held, and for how long, after each step of one run.
  auto run = [&](const std::vector<std::string>& names) {
    LoginThrottle::Clear();
    std::vector<std::string> seen;
    int fresh = 0;
    for (const Step& step : steps) {
      for (int i = 0; i < step.times; ++i) {
        const std::string name = step.name < 0 ? "new" + std::to_string(fresh++) : names[step.name];
        PanelExchange ex(PanelRequest("GET", "/admin", name, "guess"));
        LoginThrottle::CheckLogin(*ex.request, step.at);
        LoginThrottle::CountFailure(*ex.request, step.at);
      }
      for (time_t later : {step.at, step.at + 1, step.at + 59}) {
        std::vector<std::string> probes = names;
        probes.push_back("never-tried");
        for (const std::string& name : probes) {
          PanelExchange probe(PanelRequest("GET", "/admin", name, "guess"));
          LoginThrottle::CheckLogin(*probe.request, later);
          seen.push_back(probe.request->GetLoginState() == State::HELD
                             ? std::to_string(LoginThrottle::HoldSecondsLeft(*probe.request, later))
                             : "-");
        }
      }
    }
    return seen;
  };
  const std::vector<std::string> with_accounts = run(accounts);
  EXPECT_EQ(with_accounts, run(others));
  EXPECT_GT(std::count(with_accounts.begin(), with_accounts.end(), "-"), 0);
  EXPECT_GT(std::count(with_accounts.begin(), with_accounts.end(), "59"), 0)
      << "the steps reach holds";
}

// Failures of more names than an address counts one by one share one key of that address: they
// cannot grow the table, their hold refuses every name without a count of its own there (an
// account with its right password too), and their line names none of them (a name may be a
// password). Holding an account that is not named takes at least that many failures.
TEST_F(LoginThrottleTest, OtherNamesShareOneKeyOfTheirAddress) {
  testsupport::EventLogTap log;
  std::string ip;
  const int enough =
      static_cast<int>(LoginThrottle::kNamesPerAddress) + LoginThrottle::kMaxFailures;
  for (int i = 0; i < enough; ++i) {
    PanelExchange ex(PanelRequest("GET", "/admin", "guess" + std::to_string(i), "pw"));
    ip = ex.request->GetIP();
    PanelExchange admin(PanelRequest("GET", "/admin", "admin", "pw"));
    ASSERT_EQ(LoginThrottle::CheckLogin(*admin.request, kStart)->Username(), "admin")
        << "after " << i << " failures of other names";
    LoginThrottle::CheckLogin(*ex.request, kStart);
    LoginThrottle::CountFailure(*ex.request, kStart);
    ASSERT_EQ(LoginThrottle::Count(), 1u);
  }
  for (const char* name : {"never-tried", "admin"}) {
    PanelExchange held(PanelRequest("GET", "/admin", name, "pw"));
    LoginThrottle::CheckLogin(*held.request, kStart);
    EXPECT_EQ(held.request->GetLoginState(), State::HELD) << name;
  }
  // Names with counts of their own are judged by them.
  EXPECT_FALSE(LoginThrottle::HeldOff(ip, "guess0", kStart));
  EXPECT_FALSE(LoginThrottle::HeldOff(ip, "admin", kStart + 60));

  EXPECT_NE(log.WaitForLine("<" + ip +
                                "> 10 failed logins with user names beyond the 16 counted "
                                "one by one: logins from this address with such names are refused "
                                "for 60 seconds",
                            2s),
            "");
  EXPECT_EQ(log.Count("guess"), 0);
}

// An IPv6 client's failures count for its whole /64; IPv4 addresses count one by one.
TEST_F(LoginThrottleTest, IPv6AddressesCountByTheirNetwork) {
  struct Case {
    const char* ip;
    const char* key;
  };
  const Case keys[] = {
      {"192.0.2.10", "192.0.2.10"},
      {"2001:db8:1:2:a:b:c:d", "2001:db8:1:2::/64"},
      {"2001:DB8:1:2::1", "2001:db8:1:2::/64"},
      {"::1", "::/64"},
      {"::ffff:192.0.2.10", "192.0.2.10"},
      {"not an address", "not an address"},
  };
  for (const Case& c : keys) {
    EXPECT_EQ(LoginThrottle::AddressKey(c.ip), c.key) << c.ip;
  }

  for (int i = 0; i < LoginThrottle::kMaxFailures; ++i) {
    LoginThrottle::Failed("2001:db8:1:2::" + std::to_string(i + 1), "admin", kStart);
    LoginThrottle::Failed("192.0.2." + std::to_string(i + 1), "admin", kStart);
  }
  EXPECT_TRUE(LoginThrottle::HeldOff("2001:db8:1:2:ffff::9", "admin", kStart));
  EXPECT_FALSE(LoginThrottle::HeldOff("2001:db8:1:3::1", "admin", kStart));
  EXPECT_FALSE(LoginThrottle::HeldOff("192.0.2.1", "admin", kStart));
  EXPECT_EQ(LoginThrottle::Count(), static_cast<std::size_t>(LoginThrottle::kMaxFailures) + 1);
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
    const char* key;      // the name a failure counts under (nullptr: nothing counts)
    const char* held_key; // holding this name holds them (nullptr: nothing does)
  };
  const std::string foreign_nonce = Base64Encode("1:x:y", 5);
  const std::vector<Case> cases = {
      {"none", PanelRequest("GET", "/admin"), State::NONE, "", nullptr, nullptr},
      {"right", PanelRequest("GET", "/admin", "admin", "pw"), State::NONE, "admin", nullptr,
       "admin"},
      {"wrong password", PanelRequest("GET", "/admin", "admin", "guess"), State::FAILED, "",
       "admin", "admin"},
      // Basic "admin:" offers the name "admin:".
      {"empty password", PanelRequest("GET", "/admin", "admin", ""), State::FAILED, "",
       "admin:", "admin:"},
      {"unknown name", PanelRequest("GET", "/admin", "nobody", "pw"), State::FAILED, "", "nobody",
       "nobody"},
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
    for (const char* key : {"admin", "admin:", "nobody"}) {
      Fail(ip, key, LoginThrottle::kMaxFailures - 1, kStart);
      EXPECT_EQ(LoginThrottle::HeldOff(ip, key, kStart),
                c.key != nullptr && c.key == std::string(key))
          << "key \"" << key << "\"";
    }

    // Held: the credentials are not checked and the request resolves as anonymous.
    for (const char* key : {"admin", "admin:", "nobody", "keeper"}) {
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

} // namespace
