// The hold on names that keep failing logins from one address: when it begins, what it covers,
// when it ends, the one line it logs, that accounts and other names are counted alike, the one
// key of an address's other names, IPv6 networks, the logins it remembers and judges by their
// own count, the bounds on what it keeps and the networks that addresses beyond them count
// under, and what it makes of a request's credentials.

#include "server/LoginThrottle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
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

class LoginThrottleFloodTest : public LoginThrottleTest, public ::testing::WithParamInterface<int> {
protected:
  // Ten failures of `name` from each of `count` addresses made by `address`.
  template <typename Address>
  static void Flood(std::size_t count, Address address, time_t when,
                    const std::string& name = "admin") {
    for (std::size_t i = 0; i < count; ++i) {
      Fail(address(i), name, LoginThrottle::kMaxFailures, when);
    }
  }
};

// A crowd of addresses that each earn a hold fills the table; its holds last their full time,
// addresses beyond it count under their network (IPv4 /24, IPv6 /48), and beyond a full table of
// those under their wider network (IPv4 /16, IPv6 /32). So the crowd holds its own networks and
// no others, and a name that logged in before from an address there is not held at all.
TEST_P(LoginThrottleFloodTest, ACrowdHoldsOnlyItsOwnNetworks) {
  const bool v4 = GetParam() == 4;
  testsupport::EventLogTap log;
  // Remembered: the administrator's logins from home and from the office.
  const std::string home = v4 ? "198.51.100.7" : "2001:db8:ff:1::7";
  const std::string office = v4 ? "203.0.113.9" : "2001:db9:1:1::9";
  LoginThrottle::Succeeded(home, "admin", kStart);
  LoginThrottle::Succeeded(office, "admin", kStart);
  const std::string first_hold = v4 ? "192.0.2.1" : "2001:db8:fe:1::1";
  Fail(first_hold, "admin", LoginThrottle::kMaxFailures, kStart);

  // The table fills with the crowd's holds; nothing held grows it.
  auto member = [v4](std::size_t i) {
    return v4 ? "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".1"
              : "2001:db8:1:" + std::to_string(i) + "::1";
  };
  Flood(LoginThrottle::kMaxKeys - 1, member, kStart + 1);
  EXPECT_EQ(LoginThrottle::Count().addresses, LoginThrottle::kMaxKeys);
  EXPECT_EQ(LoginThrottle::HoldSecondsLeft(first_hold, "admin", kStart + 59), 1)
      << "the first hold lasts its full time";

  // Beyond it, the crowd's next addresses count under their network, and hold it.
  const std::string crowd_net = v4 ? "10.99.7." : "2001:db8:2:";
  const std::string crowd_tail = v4 ? "" : "::1";
  Flood(
      20, [&](std::size_t i) { return crowd_net + std::to_string(i + 1) + crowd_tail; },
      kStart + 2);
  const std::string held_network = v4 ? "10.99.7.0/24" : "2001:db8:2::/48";
  EXPECT_EQ(LoginThrottle::NetworkKey(crowd_net + "200" + crowd_tail, false), held_network);
  EXPECT_NE(log.WaitForLine("<" + held_network +
                                "> 10 failed logins from addresses of this network beyond the "
                                "full table of held logins: logins from its addresses beyond "
                                "the table are refused for 60 seconds",
                            5s),
            "");
  EXPECT_EQ(LoginThrottle::Count().addresses, LoginThrottle::kMaxKeys);
  EXPECT_EQ(LoginThrottle::Count().networks, 1u) << "one entry for the whole network";

  struct Probe {
    std::string ip;
    const char* name;
    bool held;
  };
  const Probe probes[] = {
      {crowd_net + "200" + crowd_tail, "admin", true},
      {crowd_net + "201" + crowd_tail, "newcomer", true},
      {v4 ? "10.99.8.1" : "2001:db8:3::1", "admin", false},
      {v4 ? "172.16.0.1" : "2001:db9:9::1", "admin", false},
      {home, "admin", false},
      {office, "admin", false},
  };
  for (const Probe& probe : probes) {
    EXPECT_EQ(LoginThrottle::HeldOff(probe.ip, probe.name, kStart + 3), probe.held)
        << probe.ip << " " << probe.name;
  }

  // The crowd reaches the administrator's own network: its other addresses and names are held
  // there, the administrator's remembered login is not.
  const std::string home_net = v4 ? "198.51.100." : "2001:db8:ff:";
  Flood(
      20, [&](std::size_t i) { return home_net + std::to_string(i + 20) + crowd_tail; },
      kStart + 3);
  EXPECT_TRUE(LoginThrottle::HeldOff(home_net + "99" + crowd_tail, "admin", kStart + 4));
  EXPECT_TRUE(LoginThrottle::HeldOff(home, "keeper", kStart + 4));
  EXPECT_FALSE(LoginThrottle::HeldOff(home, "admin", kStart + 4));

  // Once the holds are over, addresses are counted on their own again.
  EXPECT_FALSE(LoginThrottle::HeldOff(first_hold, "admin", kStart + 60));
  EXPECT_FALSE(LoginThrottle::HeldOff(crowd_net + "200" + crowd_tail, "admin", kStart + 62));
  LoginThrottle::Failed(crowd_net + "200" + crowd_tail, "admin", kStart + 62);
  EXPECT_EQ(LoginThrottle::Count().addresses, 1u) << "the spent addresses made room";
}

// With the table of networks full of holds too, an address counts under its wider network; a
// full table of those lets the hold that ends first make way, so every table stays bounded
// however many networks the crowd has.
TEST_P(LoginThrottleFloodTest, NetworksBeyondTheNetworkTableCountUnderWiderOnes) {
  const bool v4 = GetParam() == 4;
  testsupport::EventLogTap log;
  char text[64];
  auto address = [&](std::size_t i) {
    if (v4) {
      std::snprintf(text, sizeof(text), "10.%zu.%zu.1", i / 256, i % 256);
    } else {
      std::snprintf(text, sizeof(text), "2001:db8:1:%zx::1", i);
    }
    return std::string(text);
  };
  // A /24 or /48 each, all within 11.0.0.0/8 or 2001:db8:2::/32 and its neighbours.
  auto network = [&](std::size_t i) {
    if (v4) {
      std::snprintf(text, sizeof(text), "%zu.%zu.%zu.1", 11 + i / 65536, i / 256 % 256, i % 256);
    } else {
      std::snprintf(text, sizeof(text), "2001:db8:%zx::1", 0x1000 + i);
    }
    return std::string(text);
  };
  Flood(LoginThrottle::kMaxKeys, address, kStart);
  Flood(LoginThrottle::kMaxNetworks, network, kStart);
  ASSERT_EQ(LoginThrottle::Count().networks, LoginThrottle::kMaxNetworks);

  const std::string wide_probe = v4 ? "99.7.1.1" : "2001:db8a:1::1";
  const std::string wide = v4 ? "99.7.0.0/16" : "2001:db8a::/32";
  EXPECT_EQ(LoginThrottle::NetworkKey(wide_probe, true), wide);
  Fail(wide_probe, "guess", LoginThrottle::kMaxFailures, kStart + 1);
  EXPECT_NE(log.WaitForLine("<" + wide + "> 10 failed logins from addresses of this network", 5s),
            "");
  EXPECT_TRUE(LoginThrottle::HeldOff(v4 ? "99.7.200.3" : "2001:db8a:ffff::3", "admin", kStart + 1));
  EXPECT_FALSE(LoginThrottle::HeldOff(v4 ? "99.8.0.1" : "2001:db8b::1", "admin", kStart + 1));

  if (v4) {
    return;
  }
  // Wider networks without end (the same code for both families; in IPv6 they are cheap to
  // have): the table keeps its bound, the newest holds stay.
  auto wider = [&](std::size_t i) {
    std::snprintf(text, sizeof(text), "2002:%zx::1", i);
    return std::string(text);
  };
  const std::size_t count = LoginThrottle::kMaxWideNetworks + 100;
  Flood(count, wider, kStart + 2);
  const LoginThrottle::Sizes sizes = LoginThrottle::Count();
  EXPECT_EQ(sizes.addresses, LoginThrottle::kMaxKeys);
  EXPECT_EQ(sizes.networks, LoginThrottle::kMaxNetworks);
  EXPECT_EQ(sizes.wide_networks, LoginThrottle::kMaxWideNetworks);
  EXPECT_TRUE(LoginThrottle::HeldOff(wider(count - 1), "admin", kStart + 2));
  EXPECT_FALSE(LoginThrottle::HeldOff(wider(0), "admin", kStart + 2)) << "the first made way";
}

INSTANTIATE_TEST_SUITE_P(IpVersions, LoginThrottleFloodTest, ::testing::Values(4, 6),
                         [](const auto& version) { return "IPv" + std::to_string(version.param); });

// A name that logged in from an address is judged there by its own count alone: other names'
// failures from that address (one NAT, one IPv6 /64) do not hold it, its own do, a login starts
// its count again, and after thirty days without one it is a stranger again.
TEST_F(LoginThrottleTest, RememberedLoginsAreJudgedByTheirOwnCount) {
  const std::string nat = "10.0.0.5";
  LoginThrottle::Succeeded(nat, "admin", kStart);
  LoginThrottle::Succeeded("2001:db8:5:5::1", "admin", kStart);
  for (int i = 0; i < 26; ++i) {
    Fail(nat, "name" + std::to_string(i), LoginThrottle::kMaxFailures, kStart + 1);
    LoginThrottle::Failed("2001:db8:5:5::" + std::to_string(i + 2), "name" + std::to_string(i),
                          kStart + 1);
  }
  Fail("2001:db8:5:5::99", "other", 30, kStart + 1);
  for (const std::string& ip : {nat, std::string("2001:db8:5:5:ffff::1")}) {
    SCOPED_TRACE(ip);
    EXPECT_TRUE(LoginThrottle::HeldOff(ip, "keeper", kStart + 2)) << "never logged in there";
    EXPECT_TRUE(LoginThrottle::HeldOff(ip, "never-tried", kStart + 2));
    EXPECT_FALSE(LoginThrottle::HeldOff(ip, "admin", kStart + 2));
  }

  // Its own failures count and hold it; a login in between starts the count again.
  Fail(nat, "admin", LoginThrottle::kMaxFailures - 1, kStart + 3);
  LoginThrottle::Succeeded(nat, "admin", kStart + 4);
  Fail(nat, "admin", LoginThrottle::kMaxFailures - 1, kStart + 5);
  EXPECT_FALSE(LoginThrottle::HeldOff(nat, "admin", kStart + 5));
  LoginThrottle::Failed(nat, "admin", kStart + 6);
  EXPECT_EQ(LoginThrottle::HoldSecondsLeft(nat, "admin", kStart + 6), 60);

  // Thirty days after its last login it is judged as any other name there.
  const time_t later = kStart + static_cast<time_t>(LoginThrottle::kKnownSeconds);
  LoginThrottle::Succeeded("10.0.0.6", "admin", kStart);
  Fail("10.0.0.6", "someone", LoginThrottle::kMaxFailures, later - 1);
  EXPECT_TRUE(LoginThrottle::HeldOff("10.0.0.6", "someone", later - 1));
  EXPECT_FALSE(LoginThrottle::HeldOff("10.0.0.6", "admin", later - 1));
  for (int i = 0; i < 26; ++i) {
    LoginThrottle::Failed("10.0.0.6", "n" + std::to_string(i), later);
  }
  Fail("10.0.0.6", "more", LoginThrottle::kMaxFailures, later);
  EXPECT_TRUE(LoginThrottle::HeldOff("10.0.0.6", "admin", later));
}

// The remembered logins are bounded: a name keeps its latest addresses, the table its latest
// logins, and a new login of a full table pushes out the oldest, never a held one.
TEST_F(LoginThrottleTest, RememberedLoginsAreBounded) {
  // A name's addresses beyond its share: the first ones are forgotten, which a hold of their
  // other names then shows.
  const std::size_t addresses = LoginThrottle::kKnownPerName + 4;
  for (std::size_t i = 0; i < addresses; ++i) {
    LoginThrottle::Succeeded("10.4.0." + std::to_string(i), "admin",
                             kStart + static_cast<time_t>(i));
  }
  EXPECT_EQ(LoginThrottle::Count().known, LoginThrottle::kKnownPerName);
  for (std::size_t i = 0; i < addresses; ++i) {
    const std::string ip = "10.4.0." + std::to_string(i);
    for (int n = 0; n < 27; ++n) {
      LoginThrottle::Failed(ip, "n" + std::to_string(n), kStart + 100);
    }
    EXPECT_EQ(LoginThrottle::HeldOff(ip, "admin", kStart + 100), i < 4) << ip;
  }

  // The whole table: as many logins as it holds, each its own name, one of them held.
  LoginThrottle::Clear();
  auto name = [](std::size_t i) { return "user" + std::to_string(i); };
  for (std::size_t i = 0; i < LoginThrottle::kMaxKnown; ++i) {
    LoginThrottle::Succeeded("10.5.0.1", name(i), kStart + static_cast<time_t>(i / 1000));
  }
  Fail("10.5.0.1", name(0), LoginThrottle::kMaxFailures, kStart + 40);
  ASSERT_EQ(LoginThrottle::Count().known, LoginThrottle::kMaxKnown);
  LoginThrottle::Succeeded("10.5.0.1", "newcomer", kStart + 41);
  const std::size_t kept = LoginThrottle::Count().known;
  EXPECT_LT(kept, LoginThrottle::kMaxKnown);
  EXPECT_GE(kept, LoginThrottle::kMaxKnown - LoginThrottle::kMaxKnown / 8);
  // Beside them, other names fill the address's own keys and hold its other names.
  for (int n = 0; n < 27; ++n) {
    Fail("10.5.0.1", "x" + std::to_string(n), LoginThrottle::kMaxFailures, kStart + 41);
  }
  EXPECT_TRUE(LoginThrottle::HeldOff("10.5.0.1", name(0), kStart + 41)) << "held, and kept";
  EXPECT_EQ(LoginThrottle::HoldSecondsLeft("10.5.0.1", name(0), kStart + 41), 59);
  EXPECT_TRUE(LoginThrottle::HeldOff("10.5.0.1", name(1), kStart + 41)) << "the oldest went";
  EXPECT_FALSE(LoginThrottle::HeldOff("10.5.0.1", name(LoginThrottle::kMaxKnown - 1), kStart + 41));
  EXPECT_FALSE(LoginThrottle::HeldOff("10.5.0.1", "newcomer", kStart + 41));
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
        LoginThrottle::CheckAccount(*ex.request, step.at);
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
// account with its right password too, unless it logged in from there before), and their line
// names none of them (a name may be a password).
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
    LoginThrottle::CheckAccount(*admin.request, kStart);
    LoginThrottle::CheckLogin(*ex.request, kStart);
    LoginThrottle::CheckAccount(*ex.request, kStart);
    ASSERT_EQ(LoginThrottle::Count().addresses, 1u);
  }
  for (const char* name : {"never-tried", "keeper", "admin"}) {
    PanelExchange held(PanelRequest("GET", "/admin", name, "pw"));
    LoginThrottle::CheckLogin(*held.request, kStart);
    EXPECT_EQ(held.request->GetLoginState(),
              name == std::string("admin") ? State::VERIFIED : State::HELD)
        << name;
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

// An IPv6 client's failures count for its whole /64; IPv4 addresses count one by one. Beyond a
// full table, IPv4 addresses count by /24 and then /16, IPv6 ones by /48 and then /32.
TEST_F(LoginThrottleTest, IPv6AddressesCountByTheirNetwork) {
  struct Case {
    const char* ip;
    const char* address;
    const char* network;
    const char* wide;
  };
  const Case keys[] = {
      {"192.0.2.10", "192.0.2.10", "192.0.2.0/24", "192.0.0.0/16"},
      {"2001:db8:1:2:a:b:c:d", "2001:db8:1:2::/64", "2001:db8:1::/48", "2001:db8::/32"},
      {"2001:DB8:1:2::1", "2001:db8:1:2::/64", "2001:db8:1::/48", "2001:db8::/32"},
      {"2001:db8:abcd:ef01:2345::1", "2001:db8:abcd:ef01::/64", "2001:db8:abcd::/48",
       "2001:db8::/32"},
      {"fd00:51:0:1::7", "fd00:51:0:1::/64", "fd00:51::/48", "fd00:51::/32"},
      {"::1", "::/64", "::/48", "::/32"},
      {"::ffff:192.0.2.10", "192.0.2.10", "192.0.2.0/24", "192.0.0.0/16"},
      {"not an address", "not an address", "not an address", "not an address"},
  };
  for (const Case& c : keys) {
    EXPECT_EQ(LoginThrottle::AddressKey(c.ip), c.address) << c.ip;
    EXPECT_EQ(LoginThrottle::NetworkKey(c.ip, false), c.network) << c.ip;
    EXPECT_EQ(LoginThrottle::NetworkKey(c.ip, true), c.wide) << c.ip;
  }

  for (int i = 0; i < LoginThrottle::kMaxFailures; ++i) {
    LoginThrottle::Failed("2001:db8:1:2::" + std::to_string(i + 1), "admin", kStart);
    LoginThrottle::Failed("192.0.2." + std::to_string(i + 1), "admin", kStart);
  }
  EXPECT_TRUE(LoginThrottle::HeldOff("2001:db8:1:2:ffff::9", "admin", kStart));
  EXPECT_FALSE(LoginThrottle::HeldOff("2001:db8:1:3::1", "admin", kStart));
  EXPECT_FALSE(LoginThrottle::HeldOff("192.0.2.1", "admin", kStart));
  EXPECT_EQ(LoginThrottle::Count().addresses,
            static_cast<std::size_t>(LoginThrottle::kMaxFailures) + 1);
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

// What the checks make of each kind of credentials, held or not, and where failures count. A
// Digest answer is checked only by the check of a request that needs an account.
TEST_F(LoginThrottleTest, CredentialsOfARequest) {
  struct Case {
    const char* what;
    std::string request;
    State state;          // with nothing held, once an account was needed
    const char* account;  // the account they verify ("" for none)
    const char* key;      // the name a failure counts under (nullptr: nothing counts)
    const char* held_key; // holding this name holds them (nullptr: nothing does)
  };
  const std::string foreign_nonce = Base64Encode("1:x:y", 5);
  auto digest = [&](const std::string& user, const std::string& password, bool fresh) {
    return PanelRequest(
        "GET", "/admin", "", "",
        DigestHeader(user, password, fresh ? Request::DigestNonce() : foreign_nonce));
  };
  const std::vector<Case> cases = {
      {"none", PanelRequest("GET", "/admin"), State::NONE, "", nullptr, nullptr},
      {"right", PanelRequest("GET", "/admin", "admin", "pw"), State::VERIFIED, "admin", nullptr,
       "admin"},
      {"wrong password", PanelRequest("GET", "/admin", "admin", "guess"), State::FAILED, "",
       "admin", "admin"},
      // Basic "admin:" offers the name "admin:".
      {"empty password", PanelRequest("GET", "/admin", "admin", ""), State::FAILED, "",
       "admin:", "admin:"},
      {"unknown name", PanelRequest("GET", "/admin", "nobody", "pw"), State::FAILED, "", "nobody",
       "nobody"},
      {"Digest, right password", digest("admin", "pw", true), State::VERIFIED, "admin", nullptr,
       "admin"},
      {"Digest, wrong password", digest("admin", "guess", true), State::FAILED, "", "admin",
       "admin"},
      {"Digest, unknown name", digest("nobody", "pw", true), State::FAILED, "", "nobody", "nobody"},
      // The right password with a nonce this server did not issue: a new challenge, no guess.
      {"Digest, stale nonce", digest("admin", "pw", false), State::NONE, "", nullptr, "admin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoginThrottle::Clear();
    PanelExchange ex(c.request);
    const std::string ip = ex.request->GetIP();
    const bool digest_answer = ex.request->DigestUnchecked();
    const std::uint64_t digests = Request::DigestsComputed();
    std::shared_ptr<User> account = LoginThrottle::CheckLogin(*ex.request, kStart);
    if (digest_answer) {
      // Where no account is needed, the answer is not even looked at.
      EXPECT_EQ(ex.request->GetLoginState(), State::NONE);
      EXPECT_EQ(account, UserList::GetAnonymousUser());
      EXPECT_EQ(Request::DigestsComputed(), digests);
      EXPECT_EQ(UserList::Get(ex.request), UserList::GetAnonymousUser());
    }
    if (auto checked = LoginThrottle::CheckAccount(*ex.request, kStart)) {
      EXPECT_TRUE(digest_answer);
      account = checked;
    }
    EXPECT_FALSE(ex.request->DigestUnchecked());
    EXPECT_EQ(ex.request->GetLoginState(), c.state);
    EXPECT_EQ(account == UserList::GetAnonymousUser() ? "" : account->Username(), c.account);
    EXPECT_EQ(ex.request->DigestNonceStale(), std::string(c.what) == "Digest, stale nonce");

    // Nine more failures of the key hold it only when this one counted.
    for (const char* key : {"admin", "admin:", "nobody"}) {
      Fail(ip, key, LoginThrottle::kMaxFailures - 1, kStart);
      EXPECT_EQ(LoginThrottle::HeldOff(ip, key, kStart),
                c.key != nullptr && c.key == std::string(key))
          << "key \"" << key << "\"";
    }

    // Held: the credentials are not checked, not even where an account is needed, and the
    // request resolves as anonymous.
    for (const char* key : {"admin", "admin:", "nobody", "keeper"}) {
      LoginThrottle::Clear();
      Fail(ip, key, LoginThrottle::kMaxFailures, kStart);
      PanelExchange again(c.request);
      auto checked = LoginThrottle::CheckLogin(*again.request, kStart + 1);
      const bool held = c.held_key != nullptr && c.held_key == std::string(key);
      EXPECT_EQ(again.request->GetLoginState() == State::HELD, held) << "key \"" << key << "\"";
      if (held) {
        EXPECT_EQ(checked, UserList::GetAnonymousUser());
        EXPECT_EQ(LoginThrottle::CheckAccount(*again.request, kStart + 1), nullptr);
        EXPECT_EQ(again.request->DigestUnchecked(), digest_answer);
        EXPECT_EQ(UserList::Get(again.request), UserList::GetAnonymousUser());
        EXPECT_EQ(LoginThrottle::HoldSecondsLeft(*again.request, kStart + 1), 59);
      }
    }
  }
}

} // namespace
