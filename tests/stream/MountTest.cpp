#include "stream/Mount.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "directory/Publication.h"
#include "process/Hooks.h"
#include "server/UserManagement.h"
#include "stream/MountList.h"
#include "support/ConfigTestSupport.h"
#include "support/MountTestSupport.h"

namespace {

using testsupport::AddSourceGroup;
using testsupport::FakeSource;
using testsupport::KeyValues;
using testsupport::SetDefaults;
using Messages = std::vector<std::string>;

class MountTest : public ::testing::Test {
protected:
  void SetUp() override {
    Hooks::Install(); // a mount makes its directory publication through the hooks
    testsupport::ResetConfigTree();
    for (const auto& entry : UserList::GetUserList(-1)) {
      UserList::Remove(entry.first);
    }
    log_.Take();
  }
  void TearDown() override {
    MountList::WaitForStop();
    testsupport::ResetConfigTree();
  }

  static std::shared_ptr<Mount> Build(const KeyValues& own, int id = 1,
                                      const std::string& path = "/a") {
    return std::make_shared<Mount>(path, id, AddSourceGroup(std::to_string(id), own));
  }

  testsupport::LogMessages log_;
};

TEST_F(MountTest, SettingsTakeOwnGroupThenDefaultThenBuiltIn) {
  using Read = std::function<std::string(Mount&)>;
  const Read user_max = [](Mount& m) { return std::to_string(m.MaxReceivers()); };
  const Read ip_max = [](Mount& m) { return std::to_string(m.IPMaxReceivers()); };
  const Read wait = [](Mount& m) { return std::to_string(m.DisconnectWait()); };
  const Read meta = [](Mount& m) { return std::to_string(m.MetaInterval()); };
  const Read songs = [](Mount& m) { return std::to_string(m.SongHistoryLength()); };
  const Read timer = [](Mount& m) { return std::to_string(m.ListenerTimer()); };
  const Read limit = [](Mount& m) { return std::to_string(m.BitrateLimit()); };
  const Read auth = [](Mount& m) { return std::string(m.AuthRequired() ? "auth" : "open"); };
  const Read disabled = [](Mount& m) { return std::string(m.Disabled() ? "off" : "on"); };
  const Read listing = [](Mount& m) {
    return std::to_string(static_cast<int>(m.GetPublicState()));
  };
  const Read header = [](Mount& m) { return m.NotifyAuthHeader(); };
  const Read time_header = [](Mount& m) { return m.NotifyTimeLimitHeader(); };
  const Read realm = [](Mount& m) { return m.Realm(); };
  const Read backup = [](Mount& m) { return m.Backup(); };
  const Read ip = [](Mount& m) { return m.GetAssignedIP(); };
  const Read port = [](Mount& m) { return m.GetAssignedPort(); };
  const Read format = [](Mount& m) { return m.NameFormat(); };

  struct Case {
    const char* what;
    KeyValues defaults;
    KeyValues own;
    Read read;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"UserMax unset", {}, {}, user_max, "-1"},
      {"UserMax from Default", {{"UserMax", "100"}}, {}, user_max, "100"},
      {"empty own value keeps Default", {{"UserMax", "100"}}, {{"UserMax", ""}}, user_max, "100"},
      {"own overrides Default", {{"UserMax", "100"}}, {{"UserMax", "7"}}, user_max, "7"},
      {"key in any case", {}, {{"usermax", "7"}}, user_max, "7"},
      {"UserMax 0 is a limit", {}, {{"UserMax", "0"}}, user_max, "0"},
      {"IPUserMax unset", {}, {}, ip_max, "-1"},
      {"integer with text after it", {}, {{"IPUserMax", " 12abc"}}, ip_max, "12"},
      {"DisconnectWait unset", {}, {}, wait, "30"},
      {"DisconnectWait from Default", {{"DisconnectWait", "10"}}, {}, wait, "10"},
      {"own 0 keeps the preset", {{"DisconnectWait", "10"}}, {{"DisconnectWait", "0"}}, wait, "30"},
      {"MetaInterval unset", {}, {}, meta, "8192"},
      {"MetaInterval 0", {}, {{"MetaInterval", "0"}}, meta, "1024"},
      {"MetaInterval 100", {}, {{"MetaInterval", "100"}}, meta, "1024"},
      {"MetaInterval 16000", {}, {{"MetaInterval", "16000"}}, meta, "16000"},
      {"ShowLastSongs unset", {}, {}, songs, "20"},
      {"ShowLastSongs 100", {}, {{"ShowLastSongs", "100"}}, songs, "50"},
      {"ShowLastSongs -1", {}, {{"ShowLastSongs", "-1"}}, songs, "50"},
      {"ShowLastSongs 65556", {}, {{"ShowLastSongs", "65556"}}, songs, "20"},
      {"ListenerTimer 15min", {}, {{"ListenerTimer", "15min"}}, timer, "15"},
      {"ListenerTimer without digits", {}, {{"ListenerTimer", "soon"}}, timer, "0"},
      {"AvgBitrateLimit 128", {}, {{"AvgBitrateLimit", "128"}}, limit, "128000"},
      {"AvgBitrateLimit 0", {}, {{"AvgBitrateLimit", "0"}}, limit, "0"},
      {"AvgBitrateLimit unset wraps", {}, {}, limit, std::to_string(UINT64_MAX - 999)},
      {"Auth yes", {}, {{"Auth", "Yes"}}, auth, "auth"},
      {"Auth other text", {}, {{"Auth", "on"}}, auth, "open"},
      {"Disabled from Default", {{"Disabled", "true"}}, {}, disabled, "off"},
      {"Public unset", {}, {}, listing, "0"},
      {"Public NEVER", {}, {{"Public", "NEVER"}}, listing, "2"},
      {"Public always", {{"Public", "always"}}, {}, listing, "1"},
      {"Public yes", {}, {{"Public", "yes"}}, listing, "0"},
      {"NotifyAuthHeader default", {}, {}, header, "icecast-auth-user"},
      {"NotifyTimeLimitHeader default", {}, {}, time_header, "icecast-auth-timelimit"},
      {"realm without listener call", {}, {{"NotifyAuthRealm", "R"}}, realm, ""},
      {"realm with listener call",
       {{"NotifyListenerAdd", "http://127.0.0.1/add"}},
       {{"NotifyAuthRealm", "R"}},
       realm,
       "R"},
      {"Backup from Default", {{"Backup", "/b"}}, {}, backup, "/b"},
      {"NameFormat from Default", {{"NameFormat", "%s!"}}, {}, format, "%s!"},
      {"IP only from own group", {{"IP", "127.0.0.1"}}, {}, ip, ""},
      {"IP own", {}, {{"IP", "127.0.0.1"}}, ip, "127.0.0.1"},
      {"Port only from own group", {{"Port", "8000"}}, {}, port, ""},
      {"Port own", {}, {{"Port", "8000"}}, port, "8000"},
  };
  for (const auto& c : cases) {
    testsupport::ResetConfigTree();
    SetDefaults(c.defaults);
    auto mount = Build(c.own);
    EXPECT_EQ(c.read(*mount), c.expected) << c.what;
  }
}

TEST_F(MountTest, WithoutDefaultGroupMembersBuiltInValuesApply) {
  auto mount = Build({{"MetaInterval", "2048"}});
  EXPECT_EQ(mount->MetaInterval(), 2048);
  EXPECT_EQ(mount->MaxReceivers(), -1);
  EXPECT_EQ(mount->GetPublicState(), Mount::PublicState::SOURCE);
  EXPECT_EQ(mount->Address(), "/a");
  EXPECT_EQ(mount->GetID(), 1);
  EXPECT_EQ(mount->ContentType(), "application/octet-stream");
  EXPECT_EQ(Mount::GetKnownConfigKeys().size(), 28u);
  EXPECT_EQ(Mount::GetKnownConfigKeys().front(), "Auth");
  EXPECT_EQ(Mount::GetKnownConfigKeys().back(), "UserMax");
}

// Every key the key table lets stand in a mount's group has one row of behaviour in the mount's
// settings table, but the path and the source account, which the registry and the
// construction read; the table has no row of its own.
TEST_F(MountTest, EveryMountKeyOfTheKeyTableHasOneRow) {
  std::multiset<std::string> rows;
  for (const std::string& key : MountTestPeer::SettingKeys()) {
    rows.insert(key);
  }
  std::multiset<std::string> keys;
  for (const configkeys::Key& key : configkeys::All()) {
    const std::string name = key.name;
    if ((key.places & configkeys::SOURCE) != 0 && name != "Mount" && name != "User" &&
        name != "Pass") {
      keys.insert(name);
    }
  }
  EXPECT_EQ(rows, keys);
}

TEST_F(MountTest, DirectoryAddressesDefaultGroupFirstAndOnce) {
  SetDefaults({{"Directory", "http://dir.example/a"}, {"Directory", "http://dir.example/b"}});
  auto mount = Build({{"Directory", "http://dir.example/c"},
                      {"Directory", "http://dir.example/a"},
                      {"Directory", ""},
                      {"Directory", "https://dir.example/tls"},
                      {"Directory", "ftp://dir.example/x"}});
  EXPECT_EQ(mount->GetPublication()->GetAddresses(),
            (std::vector<std::string>{"http://dir.example/a", "http://dir.example/b",
                                      "http://dir.example/c"}));
  EXPECT_EQ(log_.Take(),
            (Messages{"</a> http://dir.example/a is already in the publication list",
                      "</a> https://dir.example/tls requires TLS/SSL support, Quillmoor does not "
                      "support this type of HTTP connection for directory listings.",
                      "</a> ftp://dir.example/x is an invalid publication address"}));
}

TEST_F(MountTest, RelayAddressesKeepOrderAndWalkPosition) {
  SetDefaults({{"Relay", "http://default.example/"}});
  auto mount = Build({{"Relay", "http://a/"}, {"Relay", "http://b/"}, {"Relay", "http://a/"}});
  EXPECT_EQ(mount->RelayAddress(), "http://a/");

  mount->AddRelayAddress("http://a/");
  EXPECT_EQ(mount->RelayAddress(), "http://a/");
  mount->RemoveRelayAddress("http://b/");
  EXPECT_EQ(mount->RelayAddress(), "http://a/");
  EXPECT_FALSE(mount->KickRequested());
  mount->RemoveRelayAddress("http://nowhere/");
  EXPECT_EQ(mount->RelayAddress(), "http://a/");

  mount->AddRelayAddress("http://b/");
  mount->RemoveRelayAddress("http://a/");
  EXPECT_EQ(mount->RelayAddress(), "");
  EXPECT_TRUE(mount->KickRequested());
  mount->AddRelayAddress("http://c/");
  EXPECT_EQ(mount->RelayAddress(), "http://b/");

  auto empty = Build({}, 2, "/b");
  empty->RemoveRelayAddress("http://a/");
  EXPECT_EQ(empty->RelayAddress(), "");
  EXPECT_FALSE(empty->KickRequested());
}

// A group's User and Pass make an account when none has the name, and a later group of the same
// reading of the configuration adds its mount to that account; an account that existed before
// gets neither rights nor a group, whatever password the group gives.
TEST_F(MountTest, SourceAccountIsMadeNeverTaken) {
  using Group = User::UserGroup;
  auto admin = UserList::Add("boss", "root-pw");
  admin->SetGroup(Group::ADMINISTRATOR);
  auto listener = UserList::Add("fan", "fan-pw");
  listener->SetGroup(Group::LISTENER);
  Mount::MadeAccounts made;
  const auto build = [&](const KeyValues& own, int id, const std::string& path) {
    return std::make_shared<Mount>(path, id, AddSourceGroup(std::to_string(id), own), &made);
  };

  log_.Take();
  build({{"User", "fan"}, {"Pass", "fan-pw"}}, 4, "/fan");
  build({{"User", "boss"}, {"Pass", "root-pw"}}, 3, "/boss");
  EXPECT_EQ(admin->GetGroup(), Group::ADMINISTRATOR);
  EXPECT_EQ(admin->GetAllProperties(-1, false).count(3), 0u);
  build({{"User", "fan"}, {"Pass", "wrong"}}, 6, "/wrong");
  EXPECT_EQ(listener->GetGroup(), Group::LISTENER);
  EXPECT_TRUE(listener->GetAllProperties(-1, false).empty());
  EXPECT_EQ(log_.Take(), (Messages{"User fan already exists", "User boss already exists",
                                   "User fan already exists"}));
  build({{"User", "boss"}}, 5, "/nopass");
  EXPECT_EQ(admin->GetAllProperties(-1, false).count(5), 0u);

  // A new name and password make the account; a second mount of the same reading adds its
  // rights, with the password only.
  build({{"User", "dj"}, {"Pass", "dj-pw"}}, 7, "/dj1");
  build({{"User", "dj"}, {"Pass", "dj-pw"}}, 8, "/dj2");
  build({{"User", "dj"}, {"Pass", "other"}}, 10, "/dj3");
  auto dj = UserList::Get("dj", "dj-pw");
  ASSERT_NE(dj, UserList::GetAnonymousUser());
  EXPECT_EQ(dj->GetGroup(), Group::MOUNT_MANAGER);
  EXPECT_TRUE(dj->IsMountSourceUser(7));
  EXPECT_TRUE(dj->IsMountSourceUser(8));
  EXPECT_FALSE(dj->IsMountSourceUser(10));
  // Another reading (a reload) finds it made before.
  Build({{"User", "dj"}, {"Pass", "dj-pw"}}, 11, "/dj4");
  EXPECT_FALSE(dj->IsMountSourceUser(11));

  Build({}, 9, "/none");
  EXPECT_EQ(UserList::GetUserList(-1).size(), 3u);
}

TEST_F(MountTest, StreamAliasAndLinksNameTheMount) {
  auto mount = Build({}, 3, "/a");
  struct Case {
    const char* path;
    bool expected;
  };
  const Case cases[] = {
      {"/stream/3", true},    {"/stream/03", true}, {"/stream/3abc", true},
      {"/stream/4", false},   {"/Stream/3", false}, {"/streams/3", false},
      {"/x/stream/3", false}, {"/a", false},        {"/stream/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mount->IsSymLink(c.path), c.expected) << c.path;
  }
  EXPECT_TRUE(mount->SetSymLink("/x/stream/3"));
  EXPECT_TRUE(mount->IsSymLink("/x/stream/3"));
  EXPECT_TRUE(mount->SetSymLink("/stream/foo"));
  EXPECT_FALSE(mount->IsSymLink("/stream/foo"));
}

TEST_F(MountTest, DisplayNameFromActiveSourceAndNameFormat) {
  struct Case {
    std::string format;
    std::string source_name; // empty: no active source
    std::string expected;
  };
  const Case cases[] = {
      {"%s (relay)", "Jazz", "Jazz (relay)"},
      {"[%s] %s", "Jazz", "[Jazz] Jazz"},
      {"Lounge", "Jazz", "Lounge"},
      {"", "Jazz", "Jazz"},
      {"%s!", "50%s off", "50%s off!"},
      {"Live: %s", "", "Live: "},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    testsupport::ResetConfigTree();
    auto mount = Build({{"NameFormat", c.format}});
    auto source = std::make_shared<FakeSource>(c.source_name);
    if (!c.source_name.empty()) {
      source->Connect();
      mount->AddSource(source);
    }
    EXPECT_EQ(mount->Name(), c.expected) << c.format << " / " << c.source_name;
    source->Disconnect();
  }
}

TEST_F(MountTest, MetadataWithoutRecordIsFreshEachTime) {
  auto mount = Build({});
  auto first = mount->GetMetaData();
  auto second = mount->GetMetaData();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first, second);
  EXPECT_TRUE(first->song.empty());
  EXPECT_EQ(mount->GetPacketBuffer(), nullptr);
}

TEST_F(MountTest, ListingFollowsPublicStateAuthAndSourceFlag) {
  auto mount = Build({});
  auto source = std::make_shared<FakeSource>("Quiet", false);
  source->Connect();
  mount->AddSource(source);
  ASSERT_TRUE(mount->IsConnected());
  auto publication = mount->GetPublication();
  EXPECT_FALSE(publication->IsRunning());

  mount->SetPublicState(Mount::PublicState::ALWAYS);
  EXPECT_TRUE(publication->IsRunning());
  EXPECT_EQ(publication->GetMount(), mount);
  log_.Take();
  mount->SetPublicState(Mount::PublicState::ALWAYS);
  EXPECT_TRUE(publication->IsRunning());
  EXPECT_EQ(log_.Take(), Messages{});

  mount->SetPublicState(Mount::PublicState::NEVER);
  EXPECT_FALSE(publication->IsRunning());

  // A listed source is published under the Source rule, but never on a mount with Auth.
  auto listed = Build({}, 2, "/listed");
  auto open_source = std::make_shared<FakeSource>("Open", true);
  open_source->Connect();
  listed->AddSource(open_source);
  EXPECT_TRUE(listed->GetPublication()->IsRunning());
  EXPECT_TRUE(listed->PublicRelays());

  auto guarded = Build({{"Auth", "1"}}, 3, "/guarded");
  auto guarded_source = std::make_shared<FakeSource>("Open", true);
  guarded_source->Connect();
  guarded->AddSource(guarded_source);
  EXPECT_FALSE(guarded->GetPublication()->IsRunning());
  EXPECT_FALSE(guarded->PublicRelays());
  guarded->SetPublicState(Mount::PublicState::ALWAYS);
  EXPECT_FALSE(guarded->GetPublication()->IsRunning());

  // Disconnecting detaches the sources, which would otherwise keep their mounts alive.
  for (const auto& s : {source, open_source, guarded_source}) {
    s->Disconnect();
  }
}

TEST_F(MountTest, PublicationHoldsItsMountWeakly) {
  std::weak_ptr<Mount> watch;
  std::shared_ptr<Publication> publication;
  {
    auto mount = Build({{"Public", "always"}});
    auto source = std::make_shared<FakeSource>("Gone");
    source->Connect();
    mount->AddSource(source);
    publication = mount->GetPublication();
    ASSERT_TRUE(publication->IsRunning());
    source->Disconnect();
    watch = mount;
  }
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(publication->GetMount(), nullptr);
  EXPECT_FALSE(publication->IsRunning());
}

} // namespace

TEST_F(MountTest, KickStopsTheActiveSourceOnly) {
  auto mount = Build({});
  mount->Kick();
  EXPECT_TRUE(mount->KickRequested()) << "a mount without a source only raises the flag";

  auto active = std::make_shared<FakeSource>("Active");
  auto waiting = std::make_shared<FakeSource>("Waiting");
  active->Connect();
  mount->AddSource(active);
  mount->AddSource(waiting);
  ASSERT_EQ(mount->GetActiveSource(), active);
  mount->Kick();
  EXPECT_TRUE(active->Stopped());
  EXPECT_FALSE(waiting->Stopped());
  // Detaching breaks the cycle between the mount and its sources.
  active->Disconnect();
  waiting->Disconnect();
}
