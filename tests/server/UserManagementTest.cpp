/*
 * Checks how filters, groups and the user registry together decide who a request belongs to and
 * what that user may do. A User keeps one set of filters per mount id, with -1 standing for all
 * mounts, and UserList resolves names, passwords and addresses to such users, answering with the
 * shared anonymous user when it refuses. The TEST cases work on a User of their own; the TEST_F
 * cases share the static UserList, so their fixture empties it around each test. Which mounts
 * exist comes from g_mount_ids, which a test must set before asking anything that depends on it.
 */
#include "server/UserManagement.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Group = User::UserGroup;
using Kind = User::RequestProperty;

// The mount registry as the tests set it up: ids in path order.
std::vector<int> g_mount_ids;
// Passed to UserList as a plain function, which cannot carry state, so the ids live in a global.
// The vector is read at each call, so a test can change the mounts halfway through.
std::vector<int> TestMountIds() { return g_mount_ids; }
bool TestMountExists(int id) {
  for (int m : g_mount_ids) {
    if (m == id) {
      return true;
    }
  }
  return false;
}

// Asking for -1 without the exact flag selects the sets of all mounts, -1 included. The loop needs
// the returned map to be separate from the user's own, because RemoveMount changes that one
// meanwhile.
void ClearFilters(const std::shared_ptr<User>& user) {
  for (const auto& entry : user->GetAllProperties(-1, false)) {
    user->RemoveMount(entry.first);
  }
}

class UserRegistry : public ::testing::Test {
protected:
  void SetUp() override {
    g_mount_ids.clear();
    UserList::SetMountLookup(&TestMountIds, &TestMountExists);
    Reset();
  }
  void TearDown() override {
    Reset();
    UserList::SetMountLookup(nullptr, nullptr);
  }
  // The ban and reserve users do not appear in GetUserList, so removing the listed accounts leaves
  // their filters in place; they have to be cleared separately or they would decide requests in
  // the next test.
  static void Reset() {
    for (const auto& entry : UserList::GetUserList(-1)) {
      UserList::Remove(entry.first);
    }
    ClearFilters(UserList::GetBanUser());
    ClearFilters(UserList::GetReserveUser());
  }
  // Needs a free name and a non-empty password: Add reports a refusal by returning the shared
  // anonymous user, and SetGroup would then act on that one.
  static std::shared_ptr<User> Account(const std::string& name, const std::string& password,
                                       Group group) {
    auto user = UserList::Add(name, password);
    EXPECT_NE(user, UserList::GetAnonymousUser()) << name;
    user->SetGroup(group);
    return user;
  }
};

TEST(UserFilters, AddPropertyNormalisesValues) {
  struct Case {
    Kind kind;
    std::string value;
    bool stored;
    std::string stored_value;
    Kind stored_kind;
  };
  const Case cases[] = {
      {Kind::SUBNET, "10.1.2.3", true, "10.1.2.0/24", Kind::SUBNET},
      {Kind::SUBNET, "10.0.0.0/8", true, "10.0.0.0/8", Kind::SUBNET},
      {Kind::SUBNET, "fe80::1", true, "fe80::1", Kind::IP},
      {Kind::SUBNET, "localhost", false, "", Kind::NONE},
      {Kind::IP, "", false, "", Kind::NONE},
      {Kind::IP, "10.1.2.3", true, "10.1.2.3", Kind::IP},
      {Kind::USER_AGENT, "Player/1.0 (x)", true, "Player/1.0 (x)", Kind::USER_AGENT},
      {Kind::ALL, "*", true, "*", Kind::ALL},
  };
  for (const Case& c : cases) {
    User user;
    user.AddProperty(4, c.value, c.kind);
    auto props = user.GetAllProperties(4, true);
    SCOPED_TRACE(c.value);
    if (!c.stored) {
      EXPECT_TRUE(props.empty());
      continue;
    }
    // Fatal checks, since the lines below dereference begin(), which an empty set does not allow.
    ASSERT_EQ(props.size(), 1u);
    ASSERT_EQ(props[4].size(), 1u);
    EXPECT_EQ(props[4].begin()->first, c.stored_value);
    EXPECT_EQ(props[4].begin()->second, c.stored_kind);
  }
}

TEST(UserFilters, ExistingValueKeepsItsKindAndRemovingTheLastDropsTheMount) {
  User user;
  user.AddProperty(2, "1.2.3.4", Kind::IP);
  user.AddProperty(2, "1.2.3.4", Kind::USER_AGENT);
  // The value is the key within a mount's set, so adding it again with another kind changes
  // nothing.
  EXPECT_EQ(user.GetAllProperties(2, true)[2]["1.2.3.4"], Kind::IP);

  user.SetGroup(Group::MOUNT_SOURCE);
  // A mount source's right to a mount rests on having a filter set for it. Removing the last value
  // drops the whole set, and the right goes with it.
  EXPECT_TRUE(user.IsMountSourceUser(2));
  user.RemoveProperty(2, "1.2.3.4");
  EXPECT_TRUE(user.GetAllProperties(-1, false).empty());
  EXPECT_FALSE(user.IsMountSourceUser(2));
}

TEST(UserFilters, GetAllPropertiesSelection) {
  User user;
  user.AddProperty(-1, "*", Kind::ALL);
  user.AddProperty(3, "a", Kind::USER_AGENT);
  user.AddProperty(5, "b", Kind::USER_AGENT);
  auto keys = [](const User::PropertyMap& m) {
    std::vector<int> k;
    for (const auto& e : m) {
      k.push_back(e.first);
    }
    return k;
  };
  // Without the exact flag, -1 selects everything and a mount id selects its own set plus the -1
  // set; with the flag, just the set asked for comes back.
  EXPECT_EQ(keys(user.GetAllProperties(-1, false)), (std::vector<int>{-1, 3, 5}));
  EXPECT_EQ(keys(user.GetAllProperties(3, false)), (std::vector<int>{-1, 3}));
  EXPECT_EQ(keys(user.GetAllProperties(3, true)), (std::vector<int>{3}));
  EXPECT_EQ(keys(user.GetAllProperties(-1, true)), (std::vector<int>{-1}));
}

TEST(UserFilters, MatchTable) {
  struct Case {
    Kind kind;
    std::string value;
    std::string ip;
    std::string agent;
    bool match;
  };
  const Case cases[] = {
      {Kind::IP, "10.0.0.5", "10.0.0.5", "", true},
      {Kind::IP, "10.0.0.5", "10.0.0.50", "", false},
      {Kind::SUBNET, "192.168.1.0/24", "192.168.1.77", "", true},
      {Kind::SUBNET, "192.168.1.0/24", "192.168.2.1", "", false},
      {Kind::SUBNET, "192.168.1.77", "192.168.1.5", "", true}, // widened to its /24
      {Kind::SUBNET, "172.16.0.0/12", "172.31.255.1", "", true},
      {Kind::SUBNET, "172.16.0.0/12", "172.32.0.1", "", false},
      {Kind::USER_AGENT, "BadBot/1.0", "1.1.1.1", "BadBot/1.0", true},
      {Kind::USER_AGENT, "BadBot/1.0", "1.1.1.1", "badbot/1.0", false},
      {Kind::ALL, "*", "203.0.113.9", "anything", true},
      {Kind::ALL, "all", "203.0.113.9", "all", false},
      {Kind::NONE, "10.0.0.5", "10.0.0.5", "10.0.0.5", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value + " vs " + c.ip + " / " + c.agent);
    User user;
    user.AddProperty(-1, c.value, c.kind);
    EXPECT_EQ(user.HasProperty(-1, c.ip, c.agent), c.match);
    // The per-mount and all-mount sets are never combined.
    EXPECT_FALSE(user.HasProperty(7, c.ip, c.agent));
  }
}

TEST_F(UserRegistry, GetByNameAndPassword) {
  Account("alice", "pw1", Group::ADMINISTRATOR);
  Account("banned", "pw2", Group::BANNED);
  // Gets no SetGroup call: a user still in its initial group is not resolved, even with the right
  // password.
  UserList::Add("nogroup", "pw3");
  struct Case {
    std::string name;
    std::string password;
    std::string expected;
  };
  const Case cases[] = {
      {"alice", "pw1", "alice"},    {"alice", "", "Anonymous"}, // an empty password matches none
      {"alice", "pw", "Anonymous"}, {"Alice", "pw1", "Anonymous"},   {"banned", "pw2", "Anonymous"},
      {"banned", "", "Anonymous"},  {"nogroup", "pw3", "Anonymous"}, {"", "", "Anonymous"},
      {"nobody", "x", "Anonymous"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UserList::Get(c.name, c.password)->Username(), c.expected)
        << c.name << "/" << c.password;
  }
  // The server's own look-up by name, without a password.
  for (const auto& [name, found] :
       {std::pair("alice", "alice"), std::pair("Alice", "Anonymous"),
        std::pair("banned", "Anonymous"), std::pair("nogroup", "Anonymous"),
        std::pair("", "Anonymous")}) {
    // Skipping the password does not skip the group check: banned and groupless accounts still
    // come back as Anonymous.
    EXPECT_EQ(UserList::Find(name)->Username(), found) << name;
  }
}

TEST_F(UserRegistry, AddRefusesEmptyAndTakenNames) {
  auto anon = UserList::GetAnonymousUser();
  EXPECT_EQ(UserList::Add("", "x"), anon);
  EXPECT_EQ(UserList::Add("x", ""), anon);
  auto first = UserList::Add("carol", "one");
  ASSERT_NE(first, anon);
  EXPECT_EQ(UserList::Add("carol", "two"), anon);
  // The refused second Add must leave the existing account and its password as they were.
  EXPECT_TRUE(first->Authenticate("one"));
  EXPECT_EQ(UserList::GetUserList(-1).size(), 1u);
}

TEST_F(UserRegistry, RequestResolutionOrder) {
  g_mount_ids = {7, 2};
  Account("alice", "pw1", Group::ADMINISTRATOR)->AddProperty(-1, "*", Kind::ALL);
  Account("bob", "pw2", Group::MOUNT_SOURCE)->AddProperty(2, "198.51.100.4", Kind::IP);
  Account("carl", "pw3", Group::LISTENER); // no filters
  Account("dave", "pw4", Group::BANNED)->AddProperty(-1, "*", Kind::ALL);
  auto ban = UserList::GetBanUser();
  ban->AddProperty(-1, "10.9.9.9", Kind::IP);
  ban->AddProperty(-1, "BadBot/1.0", Kind::USER_AGENT);
  ban->AddProperty(7, "10.8.8.8", Kind::IP); // per-mount bans are the mount's business
  UserList::GetReserveUser()->AddProperty(-1, "172.16.5.0/24", Kind::SUBNET);

  struct Case {
    std::string ip;
    std::string agent;
    std::string name;
    std::string password;
    std::string expected;
  };
  const Case cases[] = {
      {"10.9.9.9", "", "alice", "pw1", "Banned Users"},
      {"1.1.1.1", "BadBot/1.0", "alice", "pw1", "Banned Users"},
      {"10.8.8.8", "", "", "", "Anonymous"},
      {"1.1.1.1", "", "alice", "pw1", "alice"},
      {"1.1.1.1", "", "alice", "wrong", "Anonymous"},
      {"1.1.1.1", "", "alice", "", "Anonymous"},
      {"198.51.100.4", "", "bob", "pw2", "bob"},
      {"198.51.100.5", "", "bob", "pw2", "Anonymous"},
      {"1.1.1.1", "", "carl", "pw3", "Anonymous"},
      {"172.16.5.9", "", "carl", "pw3", "Reserved Users"},
      {"1.1.1.1", "", "dave", "pw4", "Anonymous"},
      {"172.16.5.200", "", "", "", "Reserved Users"},
      {"172.16.5.200", "", "alice", "pw1", "alice"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UserList::Resolve(c.ip, c.agent, c.name, c.password)->Username(), c.expected)
        << c.ip << " " << c.agent << " " << c.name << "/" << c.password;
  }

  // bob's filter belongs to mount 2; once that mount is gone it no longer resolves him.
  g_mount_ids = {7};
  // The filter for mount 2 is still stored, as MountRemoved was not called; the changed lookup
  // alone makes it stop counting.
  EXPECT_EQ(UserList::Resolve("198.51.100.4", "", "bob", "pw2"), UserList::GetAnonymousUser());

  // "*" of kind All on the ban list bans everyone, credentials or not.
  ban->AddProperty(-1, "*", Kind::ALL);
  EXPECT_EQ(UserList::Resolve("1.1.1.1", "", "alice", "pw1"), ban);
  // This address is also on the reserve list, which shows the ban taking precedence there too.
  EXPECT_EQ(UserList::Resolve("172.16.5.9", "", "", ""), ban);
}

// Among a user's own sets the lowest id of an existing mount wins, not the first in path order:
// sets {2, 5} with mounts {5, 2} give 2. If just 5 exists the answer is 5, and if neither does, it
// falls back to 2. A -1 set stands for the first mount in path order, so {-1, 3} with mounts {9,
// 4} gives 9. With nothing to choose from the result is -1.
TEST_F(UserRegistry, FirstMount) {
  struct Case {
    std::vector<int> sets;
    std::vector<int> mounts;
    int expected;
  };
  // Rights kept for a number no mount has come after those of a mount that exists.
  const Case cases[] = {
      {{2, 5}, {5, 2}, 2}, {{2, 5}, {9, 5}, 5}, {{2, 5}, {9, 4}, 2}, {{-1, 3}, {9, 4}, 9},
      {{-1, 3}, {}, 3},    {{-1}, {}, -1},      {{}, {9}, -1},
  };
  for (const Case& c : cases) {
    g_mount_ids = c.mounts;
    User user;
    for (int id : c.sets) {
      user.AddProperty(id, "*", Kind::ALL);
    }
    EXPECT_EQ(user.GetFirstMount(), c.expected);
  }
}

// An administrator needs no filter set. Mount sources and managers need one for the mount or for
// -1, and the other groups here are refused whatever sets they hold.
TEST(UserRights, MountSourceUser) {
  struct Case {
    Group group;
    std::vector<int> sets;
    int mount;
    bool expected;
  };
  const Case cases[] = {
      {Group::LISTENER, {-1}, 3, false},    {Group::STATISTICS, {3}, 3, false},
      {Group::ADMINISTRATOR, {}, 3, true},  {Group::MOUNT_SOURCE, {3}, 3, true},
      {Group::MOUNT_SOURCE, {3}, 4, false}, {Group::MOUNT_SOURCE, {-1}, 4, true},
      {Group::MOUNT_MANAGER, {3}, 3, true}, {Group::ANONYMOUS, {-1}, 3, false},
  };
  for (const Case& c : cases) {
    User user;
    user.SetGroup(c.group);
    for (int id : c.sets) {
      user.AddProperty(id, "*", Kind::ALL);
    }
    // The label indexes USER_GROUP_STRINGS by the group's numeric value, so that array has to
    // follow the order of the enum.
    EXPECT_EQ(user.IsMountSourceUser(c.mount), c.expected)
        << User::USER_GROUP_STRINGS[static_cast<int>(c.group)] << " mount " << c.mount;
  }
}

TEST(UserRights, AdministrativeGroups) {
  // Ordered from the widest rights to the narrowest. The results are compared as vectors, so
  // GetAdministrativeGroups must return this order too: in the rows below, a group gets itself and
  // those after it, while Anonymous and Banned get none.
  const std::vector<Group> all = {Group::ADMINISTRATOR, Group::STATISTICS, Group::MOUNT_MANAGER,
                                  Group::MOUNT_SOURCE, Group::LISTENER};
  struct Case {
    Group group;
    std::vector<Group> expected;
  };
  const Case cases[] = {
      {Group::ADMINISTRATOR, all},
      {Group::STATISTICS,
       {Group::STATISTICS, Group::MOUNT_MANAGER, Group::MOUNT_SOURCE, Group::LISTENER}},
      {Group::MOUNT_MANAGER, {Group::MOUNT_MANAGER, Group::MOUNT_SOURCE, Group::LISTENER}},
      {Group::LISTENER, {Group::LISTENER}},
      {Group::ANONYMOUS, {}},
      {Group::BANNED, {}},
  };
  for (const Case& c : cases) {
    User user;
    user.SetGroup(c.group);
    EXPECT_EQ(user.GetAdministrativeGroups(), c.expected)
        << User::USER_GROUP_STRINGS[static_cast<int>(c.group)];
  }
}

TEST_F(UserRegistry, UserListPerMountAndMountRemoval) {
  Account("admin", "a", Group::ADMINISTRATOR)->AddProperty(3, "*", Kind::ALL);
  Account("m3", "b", Group::MOUNT_MANAGER)->AddProperty(3, "*", Kind::ALL);
  Account("everywhere", "c", Group::LISTENER)->AddProperty(-1, "*", Kind::ALL);
  Account("m4", "d", Group::MOUNT_SOURCE)->AddProperty(4, "*", Kind::ALL);
  UserList::GetBanUser()->AddProperty(3, "10.0.0.1", Kind::IP);

  auto names = [](const std::map<std::string, std::shared_ptr<User>>& m) {
    std::vector<std::string> n;
    for (const auto& e : m) {
      n.push_back(e.first);
    }
    return n;
  };
  // The administrator is left out although it has a set for mount 3, and "everywhere" is included
  // through its -1 set. The names come out sorted because they are map keys.
  EXPECT_EQ(names(UserList::GetUserList(3)), (std::vector<std::string>{"everywhere", "m3"}));
  EXPECT_EQ(names(UserList::GetUserList(-1)),
            (std::vector<std::string>{"admin", "everywhere", "m3", "m4"}));

  // Takes the sets for mount 3 away from the accounts. "everywhere" stays listed because its right
  // comes from -1, whereas m3 loses the set its right as a manager rested on.
  UserList::MountRemoved(3);
  EXPECT_EQ(names(UserList::GetUserList(3)), (std::vector<std::string>{"everywhere"}));
  EXPECT_FALSE(UserList::Find("m3")->IsMountSourceUser(3));
  // The special users keep their entries.
  EXPECT_TRUE(UserList::GetBanUser()->HasProperty(3, "10.0.0.1", ""));
}

} // namespace
