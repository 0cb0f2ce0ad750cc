// The hold on names that keep failing logins: when it begins, what it covers, when it ends, the
// one line it logs, the one key of an address's other names, IPv6 networks, counts pushed out
// of a full table into their networks, the bound on guessing one name from any number of
// addresses, the logins it remembers and judges by their own count, each account's share of
// them, and the memory of every table full.

#include "server/LoginHold.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/Log.h"
#include "support/AllocatedBytes.h"
#include "support/EventLogTap.h"
#include "support/LoginFixture.h"
#include "support/TestSupport.h"
#include "support/UserTestSupport.h"

namespace {

using namespace std::chrono_literals;

constexpr time_t kStart = 1700000000;

class LoginHoldTest : public testsupport::LoginFixture {
protected:
  // A remembered login of an account that is no Administrator.
  static void LoggedIn(const std::string& ip, const std::string& name, time_t when) {
    LoginHold::Succeeded(ip, name, when, false);
  }
};

TEST_F(LoginHoldTest, TenFailuresOfOneNameHoldThatNameFromThatAddressForAMinute) {
  testsupport::EventLogTap log;
  Fail("10.0.0.1", "admin", LoginHold::kMaxFailures - 1, kStart);
  EXPECT_FALSE(LoginHold::Held("10.0.0.1", "admin", kStart));
  LoginHold::Failed("10.0.0.1", "admin", kStart + 30);
  EXPECT_TRUE(LoginHold::Held("10.0.0.1", "admin", kStart + 30));
  EXPECT_EQ(LoginHold::SecondsLeft("10.0.0.1", "admin", kStart + 30), 60);
  EXPECT_EQ(LoginHold::SecondsLeft("10.0.0.1", "admin", kStart + 89), 1);
  EXPECT_FALSE(LoginHold::Held("10.0.0.1", "admin", kStart + 90));
  // Other names from that address, unknown ones included, and that name from elsewhere are not
  // touched.
  EXPECT_FALSE(LoginHold::Held("10.0.0.1", "keeper", kStart + 30));
  EXPECT_FALSE(LoginHold::Held("10.0.0.1", "nobody", kStart + 30));
  EXPECT_FALSE(LoginHold::Held("10.0.0.2", "admin", kStart + 30));

  // Failures counted while held start nothing new; the hold is logged once.
  Fail("10.0.0.1", "admin", 50, kStart + 31);
  EXPECT_NE(log.WaitForLine("<10.0.0.1> 10 failed logins for user admin: its logins from this "
                            "address are refused for 60 seconds",
                            2s),
            "");
  EXPECT_EQ(log.Count("failed logins"), 1);
  EXPECT_EQ(LoginHold::SecondsLeft("10.0.0.1", "admin", kStart + 31), 59);

  // After the hold the count starts again from nothing.
  Fail("10.0.0.1", "admin", LoginHold::kMaxFailures - 1, kStart + 90);
  EXPECT_FALSE(LoginHold::Held("10.0.0.1", "admin", kStart + 90));
}

TEST_F(LoginHoldTest, FailuresSpreadBeyondTheWindowDoNotHold) {
  // Nine failures, then one more just after the minute: the count began again.
  Fail("10.0.0.3", "admin", LoginHold::kMaxFailures - 1, kStart);
  LoginHold::Failed("10.0.0.3", "admin", kStart + 60);
  EXPECT_FALSE(LoginHold::Held("10.0.0.3", "admin", kStart + 60));
  Fail("10.0.0.3", "admin", LoginHold::kMaxFailures - 2, kStart + 61);
  EXPECT_FALSE(LoginHold::Held("10.0.0.3", "admin", kStart + 61));
  LoginHold::Failed("10.0.0.3", "admin", kStart + 62);
  EXPECT_TRUE(LoginHold::Held("10.0.0.3", "admin", kStart + 62));
}

class LoginHoldFloodTest : public LoginHoldTest, public ::testing::WithParamInterface<int> {
protected:
  bool v4() const { return GetParam() == 4; }
  // Ten failures from each of `count` addresses made by `address`, each address with a name of
  // its own, so that no name reaches the bound of its own.
  template <typename Address>
  static void Flood(std::size_t count, Address address, time_t when,
                    int times = LoginHold::kMaxFailures) {
    for (std::size_t i = 0; i < count; ++i) {
      const std::string ip = address(i);
      Fail(ip, "guess-" + ip, times, when);
    }
  }
};

// A crowd of addresses that each earn a hold fills the table; its holds last their full time,
// addresses beyond it count under their network (IPv4 /24, IPv6 /48), and beyond a full table of
// those under their wider network (IPv4 /16, IPv6 /32). So the crowd holds its own networks and
// no others, and a name that logged in before from an address there is not held at all.
TEST_P(LoginHoldFloodTest, ACrowdHoldsOnlyItsOwnNetworks) {
  testsupport::EventLogTap log;
  // Remembered: the administrator's logins from home and from the office.
  const std::string home = v4() ? "198.51.100.7" : "2001:db8:ff:1::7";
  const std::string office = v4() ? "203.0.113.9" : "2001:db9:1:1::9";
  LoginHold::Succeeded(home, "admin", kStart, true);
  LoginHold::Succeeded(office, "admin", kStart, true);
  const std::string first_hold = v4() ? "192.0.2.1" : "2001:db8:fe:1::1";
  Fail(first_hold, "admin", LoginHold::kMaxFailures, kStart);

  // The table fills with the crowd's holds; nothing held grows it.
  const bool four = v4();
  auto member = [four](std::size_t i) {
    return four ? "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".1"
                : "2001:db8:1:" + std::to_string(i) + "::1";
  };
  Flood(LoginHold::kMaxAddresses - 1, member, kStart + 1);
  EXPECT_EQ(LoginHold::Count().addresses, LoginHold::kMaxAddresses);
  EXPECT_EQ(LoginHold::SecondsLeft(first_hold, "admin", kStart + 59), 1)
      << "the first hold lasts its full time";

  // Beyond it, the crowd's next addresses count under their network, and hold it.
  const std::string crowd_net = v4() ? "10.99.7." : "2001:db8:2:";
  const std::string crowd_tail = v4() ? "" : "::1";
  Flood(
      20, [&](std::size_t i) { return crowd_net + std::to_string(i + 1) + crowd_tail; },
      kStart + 2);
  const std::string held_network = v4() ? "10.99.7.0/24" : "2001:db8:2::/48";
  EXPECT_EQ(LoginHold::NetworkKey(crowd_net + "200" + crowd_tail, false), held_network);
  EXPECT_NE(log.WaitForLine("<" + held_network +
                                "> 10 failed logins from addresses of this network beyond the "
                                "full table: logins from its addresses beyond the table are "
                                "refused for 60 seconds",
                            5s),
            "");
  EXPECT_EQ(LoginHold::Count().addresses, LoginHold::kMaxAddresses);
  EXPECT_EQ(LoginHold::Count().networks, 1u) << "one entry for the whole network";

  struct Probe {
    std::string ip;
    const char* name;
    bool held;
  };
  const Probe probes[] = {
      {crowd_net + "200" + crowd_tail, "admin", true},
      {crowd_net + "201" + crowd_tail, "newcomer", true},
      {v4() ? "10.99.8.1" : "2001:db8:3::1", "admin", false},
      {v4() ? "172.16.0.1" : "2001:db9:9::1", "admin", false},
      {home, "admin", false},
      {office, "admin", false},
  };
  for (const Probe& probe : probes) {
    EXPECT_EQ(LoginHold::Held(probe.ip, probe.name, kStart + 3), probe.held)
        << probe.ip << " " << probe.name;
  }

  // The crowd reaches the administrator's own network: its other addresses and names are held
  // there, the administrator's remembered login is not.
  const std::string home_net = v4() ? "198.51.100." : "2001:db8:ff:";
  Flood(
      20, [&](std::size_t i) { return home_net + std::to_string(i + 20) + crowd_tail; },
      kStart + 3);
  EXPECT_TRUE(LoginHold::Held(home_net + "99" + crowd_tail, "admin", kStart + 4));
  EXPECT_TRUE(LoginHold::Held(home, "keeper", kStart + 4));
  EXPECT_FALSE(LoginHold::Held(home, "admin", kStart + 4));

  // Once the holds are over, addresses are counted on their own again.
  EXPECT_FALSE(LoginHold::Held(first_hold, "admin", kStart + 60));
  EXPECT_FALSE(LoginHold::Held(crowd_net + "200" + crowd_tail, "admin", kStart + 62));
  LoginHold::Failed(crowd_net + "200" + crowd_tail, "admin", kStart + 62);
  EXPECT_EQ(LoginHold::Count().addresses, 1u) << "the spent addresses made room";
}

// With the table of networks full of holds too, an address counts under its wider network; a
// full table of those lets the holds that end first make way, so every table stays bounded
// however many networks the crowd has.
TEST_P(LoginHoldFloodTest, NetworksBeyondTheNetworkTableCountUnderWiderOnes) {
  testsupport::EventLogTap log;
  char text[64];
  const bool four = v4();
  auto address = [&](std::size_t i) {
    if (four) {
      std::snprintf(text, sizeof(text), "10.%zu.%zu.1", i / 256, i % 256);
    } else {
      std::snprintf(text, sizeof(text), "2001:db8:1:%zx::1", i);
    }
    return std::string(text);
  };
  // A /24 or /48 each, all within 11.0.0.0/8 or 2001:db8:2:: and its neighbours.
  auto network = [&](std::size_t i) {
    if (four) {
      std::snprintf(text, sizeof(text), "%zu.%zu.%zu.1", 11 + i / 65536, i / 256 % 256, i % 256);
    } else {
      std::snprintf(text, sizeof(text), "2001:db8:%zx::1", 0x1000 + i);
    }
    return std::string(text);
  };
  Flood(LoginHold::kMaxAddresses, address, kStart);
  Flood(LoginHold::kMaxNetworks, network, kStart);
  ASSERT_EQ(LoginHold::Count().networks, LoginHold::kMaxNetworks);

  const std::string wide_probe = v4() ? "99.7.1.1" : "2001:db8a:1::1";
  const std::string wide = v4() ? "99.7.0.0/16" : "2001:db8a::/32";
  EXPECT_EQ(LoginHold::NetworkKey(wide_probe, true), wide);
  Fail(wide_probe, "guess", LoginHold::kMaxFailures, kStart + 1);
  EXPECT_NE(log.WaitForLine("<" + wide + "> 10 failed logins from addresses of this network", 5s),
            "");
  EXPECT_TRUE(LoginHold::Held(v4() ? "99.7.200.3" : "2001:db8a:ffff::3", "admin", kStart + 1));
  EXPECT_FALSE(LoginHold::Held(v4() ? "99.8.0.1" : "2001:db8b::1", "admin", kStart + 1));

  if (v4()) {
    return;
  }
  // Wider networks without end (the same code for both families; in IPv6 they are cheap to
  // have): the table keeps its bound, the newest holds stay.
  auto wider = [&](std::size_t i) {
    std::snprintf(text, sizeof(text), "2002:%zx::1", i);
    return std::string(text);
  };
  const std::size_t count = LoginHold::kMaxWideNetworks + 100;
  Flood(count, wider, kStart + 2);
  const LoginHold::Sizes sizes = LoginHold::Count();
  EXPECT_EQ(sizes.addresses, LoginHold::kMaxAddresses);
  EXPECT_EQ(sizes.networks, LoginHold::kMaxNetworks);
  EXPECT_LE(sizes.wide_networks, LoginHold::kMaxWideNetworks);
  EXPECT_TRUE(LoginHold::Held(wider(count - 1), "admin", kStart + 2));
  EXPECT_FALSE(LoginHold::Held(wider(0), "admin", kStart + 2)) << "the first made way";
}

// Addresses that never reach ten failures, more of them than the table holds: those pushed out
// add what they counted to their network, whose hold then refuses its addresses, those still in
// the table too, except a name that logged in from there before.
TEST_P(LoginHoldFloodTest, CountsPushedOutOfAFullTableGoIntoTheirNetwork) {
  testsupport::EventLogTap log;
  const std::string net = v4() ? "192.0.2." : "2001:db8:77:";
  const std::string tail = v4() ? "" : "::1";
  auto in_net = [&](int i) { return net + std::to_string(i) + tail; };
  LoggedIn(in_net(9), "keeper", kStart);
  Fail(in_net(1), "one", LoginHold::kMaxFailures - 1, kStart);
  Fail(in_net(2), "two", LoginHold::kMaxFailures - 1, kStart);
  Fail(in_net(3), "three", 1, kStart + 2);

  // Others fill the table after them, one failure each; then a newcomer: the oldest eighth
  // makes way.
  const bool four = v4();
  Flood(
      LoginHold::kMaxAddresses - 3,
      [four](std::size_t i) {
        return four ? "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".1"
                    : "2001:db8:1:" + std::to_string(i) + "::1";
      },
      kStart + 1, 1);
  ASSERT_EQ(LoginHold::Count().addresses, LoginHold::kMaxAddresses);
  EXPECT_FALSE(LoginHold::Held(in_net(1), "one", kStart + 2));
  LoginHold::Failed(v4() ? "172.16.0.1" : "2001:db9::1", "newcomer", kStart + 2);
  EXPECT_LE(LoginHold::Count().addresses,
            LoginHold::kMaxAddresses - LoginHold::kMaxAddresses / 8 + 1);

  const std::string network = v4() ? "192.0.2.0/24" : "2001:db8:77::/48";
  EXPECT_NE(
      log.WaitForLine("<" + network + "> 10 failed logins from addresses of this network", 5s), "");
  for (int i : {1, 2, 3, 200}) {
    EXPECT_TRUE(LoginHold::Held(in_net(i), "anyone", kStart + 3)) << in_net(i);
  }
  EXPECT_EQ(LoginHold::SecondsLeft(in_net(3), "three", kStart + 3), 59) << "in the table too";
  EXPECT_FALSE(LoginHold::Held(in_net(9), "keeper", kStart + 3)) << "logged in before";
  EXPECT_FALSE(LoginHold::Held(v4() ? "192.0.3.1" : "2001:db8:78::1", "one", kStart + 3));
}

// The attack of a crowd that gives each of 5,000 addresses nine guesses of one name a visit, in
// turns, for half a minute, never reaching ten anywhere: the name's own count stops it at its
// bound, while the administrator who logged in before from its own address is not held, and
// other names are not either.
TEST_P(LoginHoldFloodTest, GuessingOneNameFromAnyNumberOfAddressesIsBounded) {
  testsupport::EventLogTap log;
  testsupport::AddUser("boss", User::UserGroup::ADMINISTRATOR, {-1});
  const std::string own = v4() ? "192.0.2.7" : "2001:db8:7:7::7";
  LoginHold::Succeeded(own, "boss", kStart, true);
  char text[64];
  const bool four = v4();
  auto member = [&](int i) {
    if (four) {
      std::snprintf(text, sizeof(text), "127.%d.%d.%d", 10 + i % 240, i / 240, 1 + i % 250);
    } else {
      // The /64s of one /48.
      std::snprintf(text, sizeof(text), "2001:db8:99:%x::1", i);
    }
    return std::string(text);
  };
  constexpr int kAddresses = 5000;
  constexpr int kPerVisit = LoginHold::kMaxFailures - 1;
  constexpr int kSeconds = 30;
  constexpr int kVisitsPerSecond = 300; // 2,700 guesses a second
  int checked = 0;
  int visit = 0;
  for (int second = 0; second < kSeconds; ++second) {
    const time_t now = kStart + 1 + second;
    for (int v = 0; v < kVisitsPerSecond; ++v, ++visit) {
      const std::string from = member(visit % kAddresses);
      for (int g = 0; g < kPerVisit; ++g) {
        // As a login is judged: a held name is not checked, nor counted.
        if (!LoginHold::Held(from, "boss", now)) {
          ++checked;
          LoginHold::Failed(from, "boss", now);
        }
      }
    }
  }
  RecordProperty("guesses_checked", checked);
  EXPECT_LE(checked, LoginHold::kMaxNameFailures + kPerVisit) << "of " << visit * kPerVisit;
  EXPECT_NE(log.WaitForLine("failed logins for user boss within a minute from addresses it did "
                            "not log in from: its logins from every such address are refused for "
                            "60 seconds",
                            5s),
            "");
  const time_t after = kStart + 1 + kSeconds;
  EXPECT_FALSE(LoginHold::Held(own, "boss", after)) << "logged in there before";
  EXPECT_TRUE(LoginHold::Held(v4() ? "198.51.100.1" : "2001:db9::1", "boss", after))
      << "the right password from an address it never logged in from waits too";
  EXPECT_FALSE(LoginHold::Held(member(1), "keeper", after));
}

INSTANTIATE_TEST_SUITE_P(IpVersions, LoginHoldFloodTest, ::testing::Values(4, 6),
                         [](const auto& version) { return "IPv" + std::to_string(version.param); });

// A name that logged in from an address is judged there by its own count alone: other names'
// failures from that address (one NAT, one IPv6 /64) do not hold it, its own do, a login starts
// its count again, and after thirty days without one it is a stranger again.
TEST_F(LoginHoldTest, RememberedLoginsAreJudgedByTheirOwnCount) {
  const std::string nat = "10.0.0.5";
  LoginHold::Succeeded(nat, "admin", kStart, true);
  LoginHold::Succeeded("2001:db8:5:5::1", "admin", kStart, true);
  for (int i = 0; i < 26; ++i) {
    Fail(nat, "name" + std::to_string(i), LoginHold::kMaxFailures, kStart + 1);
    LoginHold::Failed("2001:db8:5:5::" + std::to_string(i + 2), "name" + std::to_string(i),
                      kStart + 1);
  }
  Fail("2001:db8:5:5::99", "other", 30, kStart + 1);
  for (const std::string& ip : {nat, std::string("2001:db8:5:5:ffff::1")}) {
    SCOPED_TRACE(ip);
    EXPECT_TRUE(LoginHold::Held(ip, "keeper", kStart + 2)) << "never logged in there";
    EXPECT_TRUE(LoginHold::Held(ip, "never-tried", kStart + 2));
    EXPECT_FALSE(LoginHold::Held(ip, "admin", kStart + 2));
  }

  // Its own failures count and hold it; a login in between starts the count again.
  Fail(nat, "admin", LoginHold::kMaxFailures - 1, kStart + 3);
  LoginHold::Succeeded(nat, "admin", kStart + 4, true);
  Fail(nat, "admin", LoginHold::kMaxFailures - 1, kStart + 5);
  EXPECT_FALSE(LoginHold::Held(nat, "admin", kStart + 5));
  LoginHold::Failed(nat, "admin", kStart + 6);
  EXPECT_EQ(LoginHold::SecondsLeft(nat, "admin", kStart + 6), 60);

  // Thirty days after its last login it is judged as any other name there.
  const time_t later = kStart + static_cast<time_t>(LoginHold::kKnownSeconds);
  LoginHold::Succeeded("10.0.0.6", "admin", kStart, true);
  Fail("10.0.0.6", "someone", LoginHold::kMaxFailures, later - 1);
  EXPECT_TRUE(LoginHold::Held("10.0.0.6", "someone", later - 1));
  EXPECT_FALSE(LoginHold::Held("10.0.0.6", "admin", later - 1));
  for (int i = 0; i < 26; ++i) {
    LoginHold::Failed("10.0.0.6", "n" + std::to_string(i), later);
  }
  Fail("10.0.0.6", "more", LoginHold::kMaxFailures, later);
  EXPECT_TRUE(LoginHold::Held("10.0.0.6", "admin", later));
}

// The remembered logins are bounded: a name keeps its latest addresses, the table its latest
// logins, and a new login of a full table pushes out the oldest, whose hold goes with it to its
// address.
TEST_F(LoginHoldTest, RememberedLoginsAreBounded) {
  // A name's addresses beyond its share: the first ones are forgotten, which a hold of their
  // other names then shows.
  const std::size_t addresses = LoginHold::kKnownPerName + 4;
  for (std::size_t i = 0; i < addresses; ++i) {
    LoggedIn("10.4.0." + std::to_string(i), "keeper", kStart + static_cast<time_t>(i));
  }
  EXPECT_EQ(LoginHold::Count().known, LoginHold::kKnownPerName);
  for (std::size_t i = 0; i < addresses; ++i) {
    const std::string ip = "10.4.0." + std::to_string(i);
    for (int n = 0; n < 27; ++n) {
      LoginHold::Failed(ip, "n" + std::to_string(n), kStart + 100);
    }
    EXPECT_EQ(LoginHold::Held(ip, "keeper", kStart + 100), i < 4) << ip;
  }

  // The whole table: as many logins as it holds, each account's from two addresses, the older
  // of one of them held.
  LoginHold::Clear();
  auto name = [](std::size_t i) { return "user" + std::to_string(i); };
  for (std::size_t i = 0; i < LoginHold::kMaxKnown / 2; ++i) {
    for (const char* ip : {"10.5.0.1", "10.5.0.2"}) {
      LoggedIn(ip, name(i), kStart + static_cast<time_t>(i / 1000));
    }
  }
  Fail("10.5.0.1", name(0), LoginHold::kMaxFailures, kStart + 40);
  ASSERT_EQ(LoginHold::Count().known, LoginHold::kMaxKnown);
  LoggedIn("10.5.0.1", "newcomer", kStart + 41);
  const std::size_t kept = LoginHold::Count().known;
  EXPECT_LT(kept, LoginHold::kMaxKnown);
  EXPECT_GE(kept, LoginHold::kMaxKnown - LoginHold::kMaxKnown / 8);
  // Beside them, other names fill the address's own keys and hold its other names.
  for (int n = 0; n < 27; ++n) {
    Fail("10.5.0.1", "x" + std::to_string(n), LoginHold::kMaxFailures, kStart + 41);
  }
  EXPECT_EQ(LoginHold::SecondsLeft("10.5.0.1", name(0), kStart + 41), 59) << "its hold went along";
  EXPECT_TRUE(LoginHold::Held("10.5.0.1", name(1), kStart + 41)) << "the oldest went";
  EXPECT_FALSE(LoginHold::Held("10.5.0.1", name(LoginHold::kMaxKnown / 2 - 1), kStart + 41));
  EXPECT_FALSE(LoginHold::Held("10.5.0.1", "newcomer", kStart + 41));
}

// Accounts that fill the remembered logins, each from many addresses, push out only each
// other's: an account with fewer keeps its own, an Administrator's stay whatever other groups
// do, and a newcomer still finds room; accounts that log in once each push out no account's
// only login.
TEST_F(LoginHoldTest, EachAccountKeepsItsShareOfTheRememberedLogins) {
  const std::string admin_at = "192.0.2.2";
  const std::string keeper_at = "192.0.2.3";
  LoginHold::Succeeded(admin_at, "admin", kStart, true);
  LoggedIn(keeper_at, "keeper", kStart);
  // 2,100 accounts from 16 addresses each: 33,600 logins, more than the table holds.
  constexpr int kAccounts = 2100;
  for (int a = 0; a < kAccounts; ++a) {
    for (std::size_t i = 0; i < LoginHold::kKnownPerName; ++i) {
      LoggedIn("10.6.0." + std::to_string(i), "fan" + std::to_string(a), kStart + 1 + a / 100);
    }
  }
  EXPECT_LE(LoginHold::Count().known, LoginHold::kMaxKnown);
  LoggedIn("10.7.0.1", "latecomer", kStart + 30);
  // 26 other names fail from each address, holding every name without a count there.
  for (const std::string& ip : {admin_at, keeper_at, std::string("10.7.0.1")}) {
    for (int n = 0; n < 26; ++n) {
      LoginHold::Failed(ip, "someone" + std::to_string(n), kStart + 31);
    }
    EXPECT_TRUE(LoginHold::Held(ip, "never-here", kStart + 31)) << ip;
  }
  EXPECT_FALSE(LoginHold::Held(admin_at, "admin", kStart + 31));
  EXPECT_FALSE(LoginHold::Held(keeper_at, "keeper", kStart + 31)) << "fewer than the others";
  EXPECT_FALSE(LoginHold::Held("10.7.0.1", "latecomer", kStart + 31));

  // One login each, from more accounts than the table holds (made by a Mount Source), beside a
  // DJ and an Administrator that logged in before: once the table is full, a newcomer would
  // push out another account's only one, so it is not remembered; every login remembered
  // stays. Strangers guessing the DJ's name from everywhere then hold it everywhere but where
  // it logged in.
  LoginHold::Clear();
  const std::string dj_at = "192.0.2.4";
  LoginHold::Succeeded(admin_at, "admin", kStart, true);
  LoggedIn(dj_at, "deejay", kStart);
  const std::size_t listeners = LoginHold::kMaxKnown + 100;
  auto listener = [](std::size_t a) { return "listener" + std::to_string(a); };
  for (std::size_t a = 0; a < listeners; ++a) {
    LoggedIn("10.8.0.1", listener(a), kStart + 1 + static_cast<time_t>(a / 1000));
  }
  EXPECT_EQ(LoginHold::Count().known, LoginHold::kMaxKnown);
  for (int n = 0; n < LoginHold::kMaxNameFailures; ++n) {
    LoginHold::Failed("10.10." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1),
                      "deejay", kStart + 41);
  }
  EXPECT_TRUE(LoginHold::Held("10.11.0.1", "deejay", kStart + 41));
  for (const std::string& ip : {admin_at, dj_at, std::string("10.8.0.1")}) {
    for (int n = 0; n < 26; ++n) {
      LoginHold::Failed(ip, "someone" + std::to_string(n), kStart + 41);
    }
  }
  EXPECT_FALSE(LoginHold::Held(dj_at, "deejay", kStart + 41)) << "the DJ's login stayed";
  EXPECT_FALSE(LoginHold::Held(admin_at, "admin", kStart + 41));
  EXPECT_FALSE(LoginHold::Held("10.8.0.1", listener(0), kStart + 41)) << "the first stayed";
  EXPECT_TRUE(LoginHold::Held("10.8.0.1", listener(listeners - 1), kStart + 41))
      << "beyond the full table: not remembered";

  // The Administrator's login from a second address finds no account with more than it would
  // have: it takes the place of its own first.
  LoginHold::Succeeded("10.9.0.1", "admin", kStart + 42, true);
  for (int n = 0; n < 26; ++n) {
    LoginHold::Failed("10.9.0.1", "someone" + std::to_string(n), kStart + 42);
  }
  EXPECT_FALSE(LoginHold::Held("10.9.0.1", "admin", kStart + 42));
  EXPECT_TRUE(LoginHold::Held(admin_at, "admin", kStart + 42));
  EXPECT_FALSE(LoginHold::Held(dj_at, "deejay", kStart + 42));
}

// An IPv6 client's failures count for its whole /64; IPv4 addresses count one by one. Beyond a
// full table, IPv4 addresses count by /24 and then /16, IPv6 ones by /48 and then /32.
TEST_F(LoginHoldTest, IPv6AddressesCountByTheirNetwork) {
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
    EXPECT_EQ(LoginHold::AddressKey(c.ip), c.address) << c.ip;
    EXPECT_EQ(LoginHold::NetworkKey(c.ip, false), c.network) << c.ip;
    EXPECT_EQ(LoginHold::NetworkKey(c.ip, true), c.wide) << c.ip;
  }

  for (int i = 0; i < LoginHold::kMaxFailures; ++i) {
    LoginHold::Failed("2001:db8:1:2::" + std::to_string(i + 1), "admin", kStart);
    LoginHold::Failed("192.0.2." + std::to_string(i + 1), "admin", kStart);
  }
  EXPECT_TRUE(LoginHold::Held("2001:db8:1:2:ffff::9", "admin", kStart));
  EXPECT_FALSE(LoginHold::Held("2001:db8:1:3::1", "admin", kStart));
  EXPECT_FALSE(LoginHold::Held("192.0.2.1", "admin", kStart));
  EXPECT_EQ(LoginHold::Count().addresses, static_cast<std::size_t>(LoginHold::kMaxFailures) + 1);
}

// Pool workers count failures side by side: one hold, one line, whatever the interleaving; the
// name's own bound too.
TEST_F(LoginHoldTest, FailuresFromManyThreadsStartOneHold) {
  testsupport::EventLogTap log;
  std::vector<std::thread> workers;
  for (int t = 0; t < 6; ++t) {
    workers.emplace_back([t] {
      for (int i = 0; i < 40; ++i) {
        if (!LoginHold::Held("10.9.9.9", "admin", kStart)) {
          LoginHold::Failed("10.9.9.9", "admin", kStart);
        }
        LoginHold::Failed("10.8.0." + std::to_string(t), "admin", kStart);
      }
    });
  }
  for (auto& worker : workers) {
    worker.join();
  }
  EXPECT_TRUE(LoginHold::Held("10.9.9.9", "admin", kStart));
  EXPECT_NE(log.WaitForLine("<10.9.9.9> 10 failed logins", 2s), "");
  EXPECT_TRUE(testsupport::WaitFor([&] { return log.Count("failed logins") >= 8; }, 2s));
  EXPECT_EQ(log.Count("<10.9.9.9> 10 failed logins"), 1);
  EXPECT_EQ(log.Count("10 failed logins"), 7) << "one per address";
  EXPECT_EQ(log.Count("100 failed logins for user admin within a minute"), 1);
}

// An attempt counts while its password is checked: attempts in flight side by side reach the
// bound, and the next is held unchecked; one given back (no guess, or the right password) frees
// its place and ends the hold it began, unlogged; the hold of attempts that fail is logged once.
// For one name from one address, and for one name from many addresses.
TEST_F(LoginHoldTest, AttemptsCountWhileTheyAreChecked) {
  struct Case {
    const char* what;
    int bound;
    bool one_address;
    std::string line;
  };
  const Case cases[] = {
      {"one address", LoginHold::kMaxFailures, true,
       "<10.12.0.1> 10 failed logins for user keeper"},
      {"an address each", LoginHold::kMaxNameFailures, false,
       "100 failed logins for user keeper within a minute"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoginHold::Clear();
    testsupport::EventLogTap log;
    auto ip = [&c](int i) {
      return c.one_address ? std::string("10.12.0.1")
                           : "10.13." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    };
    std::vector<LoginHold::Attempt> flight;
    flight.reserve(static_cast<std::size_t>(c.bound));
    for (int i = 0; i < c.bound; ++i) {
      flight.push_back(LoginHold::Try(ip(i), "keeper", kStart));
      ASSERT_EQ(flight.back().SecondsLeft(), 0) << i;
    }
    EXPECT_EQ(LoginHold::Try(ip(c.bound), "keeper", kStart).SecondsLeft(), 60);

    flight.back().Withdrawn();
    flight.pop_back();
    EXPECT_FALSE(LoginHold::Held(ip(c.bound + 1), "keeper", kStart)) << "its place is free";
    flight.push_back(LoginHold::Try(ip(c.bound + 1), "keeper", kStart));
    EXPECT_EQ(flight.back().SecondsLeft(), 0);
    EXPECT_TRUE(LoginHold::Held(ip(c.bound + 2), "keeper", kStart));
    for (LoginHold::Attempt& attempt : flight) {
      attempt.Failed();
    }
    EXPECT_TRUE(LoginHold::Held(ip(c.bound + 2), "keeper", kStart + 59));

    // The last guess before the bound has the right password: the hold it began ends with it.
    LoginHold::Clear();
    for (int i = 0; i < c.bound - 1; ++i) {
      LoginHold::Failed(ip(i), "keeper", kStart);
    }
    LoginHold::Attempt right = LoginHold::Try(ip(c.bound), "keeper", kStart);
    ASSERT_EQ(right.SecondsLeft(), 0);
    EXPECT_TRUE(LoginHold::Held(ip(c.bound + 1), "keeper", kStart));
    right.Succeeded(false);
    EXPECT_FALSE(LoginHold::Held(ip(c.bound + 1), "keeper", kStart));

    LogWrite(Log::Level::NORMAL) << "attempts settled" << std::endl;
    ASSERT_NE(log.WaitForLine("attempts settled", 2s), "");
    EXPECT_EQ(log.Count(c.line), 1);
  }
}

// Every table full, each entry as large as it gets: the memory the hold documents.
TEST_F(LoginHoldTest, EveryTableFullStaysWithinItsMemory) {
  const std::size_t before = testsupport::AllocatedBytes();
  char text[64];
  // Addresses that each count every name they may on their own, one of them held.
  for (std::size_t i = 0; i < LoginHold::kMaxAddresses; ++i) {
    std::snprintf(text, sizeof(text), "10.%zu.%zu.1", i / 256, i % 256);
    for (std::size_t n = 0; n < LoginHold::kNamesPerAddress; ++n) {
      Fail(text, std::to_string(n), n == 0 ? LoginHold::kMaxFailures : 1, kStart);
    }
  }
  // Beyond them, networks that hold, then wider networks.
  for (std::size_t i = 0; i < LoginHold::kMaxNetworks; ++i) {
    std::snprintf(text, sizeof(text), "2001:db8:%zx::1", i);
    Fail(text, "n", LoginHold::kMaxFailures, kStart);
  }
  for (std::size_t i = 0; i < LoginHold::kMaxWideNetworks; ++i) {
    std::snprintf(text, sizeof(text), "2002:%zx::1", i);
    LoginHold::Failed(text, "n", kStart);
  }
  for (std::size_t i = 0; i < LoginHold::kMaxKnown; ++i) {
    std::snprintf(text, sizeof(text), "10.200.%zu.%zu", i % LoginHold::kKnownPerName,
                  i / LoginHold::kKnownPerName % 256);
    LoggedIn(text, "account" + std::to_string(i / LoginHold::kKnownPerName), kStart);
  }
  const LoginHold::Sizes sizes = LoginHold::Count();
  ASSERT_EQ(sizes.addresses, LoginHold::kMaxAddresses);
  ASSERT_EQ(sizes.networks, LoginHold::kMaxNetworks);
  ASSERT_EQ(sizes.wide_networks, LoginHold::kMaxWideNetworks);
  ASSERT_EQ(sizes.known, LoginHold::kMaxKnown);
  const std::size_t held = testsupport::AllocatedBytes() - before;
  RecordProperty("bytes", static_cast<int>(held));
  std::printf("every table of the hold full: %zu bytes\n", held);
  EXPECT_LE(held, std::size_t{12} << 20) << "docs/configuration.md says 12 MB at most";
}

} // namespace
