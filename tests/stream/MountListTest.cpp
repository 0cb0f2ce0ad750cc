/*
 * Drives MountList through the configuration tree: a test writes Source groups, lets Init or
 * Reload turn them into mounts, and then checks lookups, log lines, user rights and mount threads.
 * Groups have to be in the tree before the Init or Reload that should read them. MountList,
 * UserList, Config and the receiver counters are static state shared by the whole process, so the
 * fixture clears the first three around each test, and the counter test works with differences.
 * Taking the log also empties it, so tests take it once just before a step to compare that step's
 * lines alone.
 */
#include "stream/MountList.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "process/Hooks.h"
#include "server/UserManagement.h"
#include "stream/Mount.h"
#include "support/ConfigTestSupport.h"
#include "support/MountTestSupport.h"
#include "support/TestSupport.h"

namespace {

using testsupport::AddSourceGroup;
using testsupport::FakeSource;
using testsupport::KeyValues;
using Messages = std::vector<std::string>;

// Fixture that gives each test an empty tree, no listed users and an empty log, since mounts and
// accounts made by one test would otherwise still be there for the next.
class MountListTest : public ::testing::Test {
protected:
  void SetUp() override {
    testsupport::ResetConfigTree();
    for (const auto& entry : UserList::GetUserList(-1)) {
      UserList::Remove(entry.first);
    }
    // Comes last so that lines logged by the reset and the user removals do not show up in a
    // test's first comparison.
    log_.Take();
  }
  // The mounts are stopped and released before the tree is reset, because a running mount still
  // holds its Source group.
  void TearDown() override {
    MountList::WaitForStop();
    testsupport::ResetConfigTree();
  }

  static std::vector<std::string> Paths(const std::vector<std::shared_ptr<Mount>>& mounts) {
    std::vector<std::string> paths;
    for (const auto& mount : mounts) {
      paths.push_back(mount->Address());
    }
    return paths;
  }
  // Turns a null mount into text, so that a table of expected paths can also say that nothing was
  // found.
  static std::string PathOf(const std::shared_ptr<Mount>& mount) {
    return mount ? mount->Address() : "(none)";
  }

  testsupport::LogMessages log_;
};

// Each group shows one outcome: 1 is good, 2 has no Mount, 3 lacks the leading slash, 4 is the
// bare root, 5 is refused for the "/;" inside its path, 6 gives the key twice in different case, 7
// repeats the path of group 1, and "name" has a key that is no number.
TEST_F(MountListTest, LoadingReportsInvalidGroupsInGroupOrder) {
  AddSourceGroup("1", {{"Mount", "/a"}});
  AddSourceGroup("2", {{"Password", "x"}});
  AddSourceGroup("3", {{"Mount", "live"}});
  AddSourceGroup("4", {{"Mount", "/"}});
  AddSourceGroup("5", {{"Mount", "/x/;y"}});
  AddSourceGroup("6", {{"Mount", "/multi"}, {"mount", "/other"}});
  AddSourceGroup("7", {{"Mount", "/a"}, {"User", "dj7"}, {"Pass", "pw7"}});
  AddSourceGroup("name", {{"Mount", "/named"}});
  EXPECT_FALSE(MountList::Ready());
  MountList::Init();
  EXPECT_TRUE(MountList::Ready());
  EXPECT_GT(MountList::StartTime(), 0);

  // These are the complaints alone, kept apart from the lines about mounts made, because a later
  // reload repeats the complaints but makes none of these mounts again.
  const Messages load_messages = {
      "Configuration Error: Mount with no SourceMount2 definition.  Please define SourceMount2.",
      "Configuration Error: SourceMount3 must start with /.",
      "Configuration Error: Definition of / or /;* as SourceMounts are illegal, use "
      "SourceIsDefault4=Yes instead.",
      "Configuration Error: Definition of / or /;* as SourceMounts are illegal, use "
      "SourceIsDefault5=Yes instead.",
      "Warning: Source 6 has multiple SourceMount6 definitions.  Only one definition can be "
      "used.  Using SourceMount6=/multi.",
      "Configuration Warning: Source group 7 gives /a, the path of the mount of Source group "
      "1: a path makes one mount, from the first group that gives it, so group 7 makes none.",
  };
  // Each mount made is logged with its group, in group order.
  Messages made_messages = load_messages;
  // Weaves the lines about mounts made into the six complaints. Group 1 goes in front; the line of
  // group 6 goes before the last entry, which is the warning of group 7, and so lands right after
  // the warning of group 6; the named group follows at the end. A key that is not a number is
  // reported as group 0.
  made_messages.insert(made_messages.begin(), "Source group 1 makes the mount /a");
  made_messages.insert(made_messages.end() - 1, "Source group 6 makes the mount /multi");
  made_messages.push_back("Source group 0 makes the mount /named");
  EXPECT_EQ(log_.Take(), made_messages);
  EXPECT_EQ(Paths(MountList::GetAllMounts(false)),
            (std::vector<std::string>{"/a", "/multi", "/named"}));
  // The group left out is listed, and made no account.
  const auto left_out = MountList::LeftOut();
  ASSERT_EQ(left_out.size(), 1u);
  EXPECT_EQ(left_out[0].number, "7");
  EXPECT_EQ(left_out[0].path, "/a");
  EXPECT_EQ(left_out[0].kept_by, "1");
  // Find answers the anonymous user for a name it does not know, so this equality means that dj7
  // was never created.
  EXPECT_EQ(UserList::Find("dj7"), UserList::GetAnonymousUser());
  EXPECT_EQ(MountList::GetMount("/named", "", "")->GetID(), 0);

  // A reload builds nothing new and tells every mistake again, also that of a mount it has
  // (group 6); the duplicate is tried again because its id has no mount.
  MountList::Reload();
  EXPECT_EQ(log_.Take(), load_messages);

  AddSourceGroup("8", {{"Mount", "/new"}});
  MountList::Reload();
  auto added = MountList::GetMount("/new", "", "");
  ASSERT_TRUE(added);
  // A mount that appears through a reload has its thread started by that reload; no second Init is
  // needed.
  EXPECT_TRUE(added->IsRunning());
  Messages reload_messages = load_messages;
  reload_messages.push_back("Source group 8 makes the mount /new");
  EXPECT_EQ(log_.Take(), reload_messages);
}

// A group left out for a path gets it once the mount of the path is deleted: the list says so
// from the deletion on, and the reload that makes the mount tells which group made it.
TEST_F(MountListTest, AGroupLeftOutMakesTheMountOfItsPathOnceThatIsDeleted) {
  // Three groups want one path. Only group 2 sets Auth, so AuthRequired can later prove that the
  // new mount was built from the settings of group 2 and not from those of group 1.
  AddSourceGroup("1", {{"Mount", "/a"}});
  AddSourceGroup("2", {{"Mount", "/a"}, {"Auth", "1"}});
  AddSourceGroup("3", {{"Mount", "/a"}});
  MountList::Init();
  const auto first = MountList::GetMount("/a", "", "");
  ASSERT_TRUE(first);
  using Why = MountList::LeftOutGroup::Why;
  // Flattens each entry to "number path kept_by why", so one comparison checks all fields and the
  // order of the list.
  const auto listed = [] {
    Messages rows;
    for (const auto& group : MountList::LeftOut()) {
      rows.push_back(group.number + " " + group.path + " " + group.kept_by + " " +
                     std::to_string(static_cast<int>(group.why)));
    }
    return rows;
  };
  const std::string taken = std::to_string(static_cast<int>(Why::PATH_TAKEN));
  const std::string freed = std::to_string(static_cast<int>(Why::PATH_FREED));
  EXPECT_EQ(listed(), (Messages{"2 /a 1 " + taken, "3 /a 1 " + taken}));

  // Nothing is rebuilt yet: the removal changes the reason from taken to freed, while kept_by
  // still names group 1, the last holder of the path.
  MountList::Remove(first);
  EXPECT_EQ(listed(), (Messages{"2 /a 1 " + freed, "3 /a 1 " + freed}));
  log_.Take();
  MountList::Reload();
  const auto made = MountList::GetMount("/a", "", "");
  ASSERT_TRUE(made);
  // The freed path goes to the first group in order that was left out. Group 3 then stays out,
  // with group 2 as the new holder.
  EXPECT_EQ(made->GetID(), 2);
  EXPECT_TRUE(made->AuthRequired());
  EXPECT_EQ(log_.Take(),
            (Messages{"Configuration Warning: Source group 2 makes the mount /a now, with its own "
                      "settings: it was left out while the mount of Source group 1 had the path.",
                      "Configuration Warning: Source group 3 gives /a, the path of the mount of "
                      "Source group 2: a path makes one mount, from the first group that gives "
                      "it, so group 3 makes none."}));
  EXPECT_EQ(listed(), (Messages{"3 /a 2 " + taken}));
}

// A reload renumbers no mount: the group a mount holds, numbered otherwise by the file now (the
// loader found it by its path), is told to take its number at the next start, and a new group
// given a number such a mount keeps waits for that start too. What the configuration gives each
// number is what the file says.
TEST_F(MountListTest, AReloadLeavesEachMountItsNumber) {
  const auto a_group = AddSourceGroup("1", {{"Mount", "/a"}});
  MountList::Init();
  const auto a = MountList::GetMount("/a", "", "");
  ASSERT_TRUE(a);
  // The tree the loader leaves for a file that gives /a number 2 and a new /c number 1.
  a_group->SetKey("2");
  // The old node was renamed to 2 first, which leaves number 1 free for a second node. The mount
  // /a still holds the renamed node, so its own id (1) and the key of its group (2) now differ.
  AddSourceGroup("1", {{"Mount", "/c"}});
  log_.Take();
  MountList::Reload();
  EXPECT_EQ(log_.Take(),
            (Messages{"Configuration Warning: Source group 2 gives /a number 2, which takes effect "
                      "at the next start: until then /a keeps its number 1, and the rights given "
                      "on it.",
                      "Configuration Warning: Source group 1 gives /c number 1, which /a keeps "
                      "until the next start: /c starts then."}));
  EXPECT_EQ(MountList::GetMount("/a", "", ""), a);
  EXPECT_EQ(a->GetID(), 1);
  EXPECT_TRUE(a->IsRunning());
  EXPECT_EQ(MountList::GetMount("/c", "", ""), nullptr);
  // The group that waits for the start is listed with the mount that keeps its number.
  const auto left_out = MountList::LeftOut();
  ASSERT_EQ(left_out.size(), 1u);
  EXPECT_EQ(left_out[0].number, "1");
  EXPECT_EQ(left_out[0].path, "/c");
  EXPECT_EQ(left_out[0].kept_by, "/a");
  EXPECT_EQ(left_out[0].why, MountList::LeftOutGroup::Why::NUMBER_KEPT);
  // A lookup by node finds the mount that holds this very group, whatever the key says now.
  EXPECT_EQ(MountList::GetMount(a_group), a);
  // ConfiguredPath reads the present keys of the tree, so number 1 answers /c although the running
  // mount with id 1 is /a. A number without a group gives an empty string.
  EXPECT_EQ(MountList::ConfiguredPath(1), "/c");
  EXPECT_EQ(MountList::ConfiguredPath(2), "/a");
  EXPECT_EQ(MountList::ConfiguredPath(3), "");
}

// Being ready depends on Init having run and no stop having been signalled, not on there being a
// mount.
TEST_F(MountListTest, EmptyConfigurationStillBecomesReady) {
  MountList::Init();
  EXPECT_TRUE(MountList::Ready());
  EXPECT_TRUE(MountList::GetAllMounts(false).empty());
  MountList::SignalStop();
  EXPECT_FALSE(MountList::Ready());
}

// Groups 1, 2 and 6 can be reached by address and port, by port alone and by address alone. Group
// 5 has a path that looks like the alias of id 2, to show which of the two wins.
TEST_F(MountListTest, RequestLookupByPathAddressPortAliasAndLink) {
  AddSourceGroup("1", {{"Mount", "/both"}, {"IP", "127.0.0.1"}, {"Port", "8000"}});
  AddSourceGroup("2", {{"Mount", "/portonly"}, {"Port", "9000"}});
  AddSourceGroup("3", {{"Mount", "/default"}, {"IsDefault", "yes"}});
  AddSourceGroup("4", {{"Mount", "/second-default"}, {"IsDefault", "yes"}});
  AddSourceGroup("5", {{"Mount", "/stream/2"}});
  AddSourceGroup("6", {{"Mount", "/ipalone"}, {"IP", "10.0.0.9"}});
  MountList::Init();

  struct Case {
    const char* path;
    const char* ip;
    const char* port;
    const char* expected;
  };
  const Case cases[] = {
      {"/", "127.0.0.1", "8000", "/both"},    {"/", "127.0.0.1", "9000", "/portonly"},
      {"/", "127.0.0.2", "8000", "/default"}, {"/", "10.0.0.9", "", "/ipalone"},
      {"/", "10.0.0.1", "7000", "/default"},  {"/", "", "", "/default"},
      {"/;", "127.0.0.1", "8000", "/both"},   {"/;", "", "", "/default"},
      {"/live/;", "", "", "/default"},        {"/live;x", "", "", "(none)"},
      {"/both", "10.0.0.1", "1", "/both"},    {"/stream/1", "", "", "/both"},
      {"/stream/2", "", "", "/stream/2"},     {"/stream/6", "", "", "/ipalone"},
      {"/stream/99", "", "", "(none)"},       {"/missing", "", "", "(none)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathOf(MountList::GetMount(c.path, c.ip, c.port)), c.expected)
        << c.path << " " << c.ip << ":" << c.port;
  }
  // Only the first mount registered with IsDefault gets the link "/".
  EXPECT_FALSE(MountList::GetMount("/second-default", "", "")->IsSymLink("/"));
}

TEST_F(MountListTest, NoDefaultMountAnswersNothingForRoot) {
  AddSourceGroup("1", {{"Mount", "/a"}, {"Port", "8000"}});
  MountList::Init();
  // A mount is not taken as the default merely for being the only one; without IsDefault the root
  // needs a match, and port 7000 has none. In the next line the port suffices, since the group
  // sets no address.
  EXPECT_EQ(MountList::GetMount("/", "127.0.0.1", "7000"), nullptr);
  EXPECT_EQ(PathOf(MountList::GetMount("/", "", "8000")), "/a");
}

TEST_F(MountListTest, IdLookupAndFreeIds) {
  EXPECT_EQ(MountList::GetNextFreeID(), 1);
  AddSourceGroup("1", {{"Mount", "/b"}});
  AddSourceGroup("2", {{"Mount", "/c"}});
  AddSourceGroup("4", {{"Mount", "/d"}});
  // "04" is a different key in the tree from "4" but gives the same number, which is how two
  // mounts come to share an id.
  AddSourceGroup("04", {{"Mount", "/a"}});
  MountList::Init();
  // Two mounts share the id 4: the first in path order answers.
  EXPECT_EQ(PathOf(MountList::GetMount(4)), "/a");
  EXPECT_EQ(MountList::GetMount(3), nullptr);
  // The lowest gap is handed out, not the number after the highest: 1, 2 and 4 are in use, so 3 is
  // next.
  EXPECT_EQ(MountList::GetNextFreeID(), 3);

  // A Source group that produced no mount still owns its key.
  AddSourceGroup("3", {{"Mount", "bad"}});
  // The bad group counts as soon as it is in the tree, without a load. With 3 owned by it and 4 by
  // mounts, the next free number is 5.
  EXPECT_EQ(MountList::GetNextFreeID(), 5);
}

TEST_F(MountListTest, MountMadeAtRunTimeBecomesSourceGroup) {
  AddSourceGroup("1", {{"Mount", "/one"}});
  AddSourceGroup("2", {{"Mount", "/two"}});
  AddSourceGroup("4", {{"Mount", "/four"}});
  MountList::Init();
  // The id -1 asks the constructor to draw the next free one; the groups use 1, 2 and 4, so it
  // gets 3.
  auto mount = std::make_shared<Mount>("/made", -1, std::make_shared<ConfigNode>());
  EXPECT_EQ(mount->GetID(), 3);
  MountList::Add(mount);
  // Add writes the mount into the tree as a Source group under its id, with its path, and the
  // mount's own node becomes that group. It also starts the thread.
  auto group = Config::Get("source", false)->GetChild("3", false);
  EXPECT_EQ(group->GetChild("Mount", false)->GetValue(""), "/made");
  EXPECT_EQ(mount->GetConfigNode(), group);
  EXPECT_TRUE(mount->IsRunning());

  // The id drawn at construction was taken before the mount was added: chosen again.
  auto first = std::make_shared<Mount>("/first", -1, std::make_shared<ConfigNode>());
  auto second = std::make_shared<Mount>("/second", -1, std::make_shared<ConfigNode>());
  // Constructing reserves nothing: both draw 5 because neither is in the list yet. Add settles it,
  // so the first keeps 5 and the second moves on to 6.
  ASSERT_EQ(first->GetID(), second->GetID());
  MountList::Add(first);
  MountList::Add(second);
  EXPECT_EQ(first->GetID(), 5);
  EXPECT_EQ(second->GetID(), 6);
  EXPECT_EQ(
      Config::Get("source", false)->GetChild("6", false)->GetChild("Mount", false)->GetValue(""),
      "/second");

  log_.Take();
  auto duplicate = std::make_shared<Mount>("/made", -1, std::make_shared<ConfigNode>());
  MountList::Add(duplicate);
  EXPECT_EQ(log_.Take(),
            Messages{"Mount /made already defined, discarding additional duplicates."});
  // A refused duplicate leaves no trace: no thread runs, and its node keeps the empty key because
  // it was never attached to the tree.
  EXPECT_FALSE(duplicate->IsRunning());
  EXPECT_TRUE(duplicate->GetConfigNode()->GetKey(true).empty());
}

TEST_F(MountListTest, RemoveDeletesGroupRightsAndJoinsThread) {
  AddSourceGroup("1", {{"Mount", "/gone"}, {"User", "dj"}, {"Pass", "dj-pw"}});
  AddSourceGroup("2", {{"Mount", "/off"}, {"Disabled", "true"}});
  AddSourceGroup("3", {{"Mount", "/stays"}});
  MountList::Init();
  auto dj = UserList::Get("dj", "dj-pw");
  // Loading group 1 gave its user the source right on id 1. It is checked here so that the later
  // check for its absence proves that the removal took it away.
  ASSERT_TRUE(dj->IsMountSourceUser(1));

  auto gone = MountList::GetMount(1);
  // A weak reference shows later whether anything besides the test still owns the removed mount.
  std::weak_ptr<Mount> watch = gone;
  ASSERT_TRUE(gone->IsRunning());
  auto encoder = std::make_shared<FakeSource>("Encoder");
  gone->AddSource(encoder);
  encoder->Connect();
  log_.Take();
  MountList::Remove(gone);
  EXPECT_FALSE(gone->IsRunning());
  EXPECT_EQ(MountList::GetMount("/gone", "", ""), nullptr);
  // Nothing would hear its encoder again: it is disconnected, not only let go.
  EXPECT_TRUE(encoder->Stopped());
  EXPECT_EQ(log_.Take(),
            (Messages{"<> Source Disconnected: mount /gone deleted", "Closing Mount /gone down"}));
  // The group stays, emptied, so its number is not handed out again.
  ASSERT_TRUE(Config::Get("source", false)->ChildExists("1"));
  EXPECT_TRUE(Config::Get("source", false)->GetChild("1")->GetAllChildren().empty());
  // Only the right on mount 1 goes; -1 asks for all mounts, and the entry for id 1 must be missing
  // from the answer.
  EXPECT_EQ(dj->GetAllProperties(-1, false).count(1), 0u);
  // The test's own reference has to go first. The encoder is still alive at this point, so the
  // check also shows that a source does not keep its old mount alive.
  gone.reset();
  EXPECT_TRUE(watch.expired());

  // A disabled mount is in the list but has no thread, so the removal must also work with nothing
  // to join.
  auto off = MountList::GetMount(2);
  EXPECT_FALSE(off->IsRunning());
  MountList::Remove(off);
  EXPECT_EQ(MountList::GetMount(2), nullptr);
  ASSERT_TRUE(Config::Get("source", false)->ChildExists("2"));
  EXPECT_TRUE(Config::Get("source", false)->GetChild("2")->GetAllChildren().empty());
  EXPECT_EQ(Paths(MountList::GetAllMounts(false)), (std::vector<std::string>{"/stays"}));
  // A reload finds the emptied groups and has nothing to say of them.
  log_.Take();
  MountList::Reload();
  EXPECT_EQ(log_.Take(), Messages{});

  // A thread that ended on its own (as when the mount is disabled while it runs) is joined by
  // the removal; releasing a mount with a joinable thread would end the process.
  auto stays = MountList::GetMount(3);
  stays->SignalStop();
  // SignalStop only asks the thread to end. Waiting for it here makes sure that Remove meets a
  // thread that has finished but has not been joined.
  ASSERT_TRUE(testsupport::WaitFor([&] { return !stays->IsRunning(); }, std::chrono::seconds(5)));
  std::weak_ptr<Mount> ended = stays;
  MountList::Remove(stays);
  stays.reset();
  EXPECT_TRUE(ended.expired());
}

// Stopping differs from deleting: the list is emptied and the threads end, but the user's right
// and the Source group stay, since both belong to the configuration of the next run.
TEST_F(MountListTest, StopKeepsUserRights) {
  AddSourceGroup("1", {{"Mount", "/kept"}, {"User", "dj"}, {"Pass", "dj-pw"}});
  MountList::Init();
  MountList::SignalStop();
  MountList::WaitForStop();
  EXPECT_TRUE(UserList::Get("dj", "dj-pw")->IsMountSourceUser(1));
  EXPECT_EQ(MountList::GetMount("/kept", "", ""), nullptr);
  EXPECT_EQ(MountList::GetMount(1), nullptr);
  EXPECT_FALSE(MountList::Ready());
  EXPECT_TRUE(Config::Get("source", false)->ChildExists("1"));
}

// Runs removals against lookups, fallback resolution, bitrate totals and source changes at once.
// The calls inside the threads check no results, as these depend on timing; the test looks at the
// final list and at what is released.
TEST_F(MountListTest, RemoveWhileOthersLookUpAndSourcesChange) {
  for (int i = 1; i <= 6; ++i) {
    // The backups form a ring: /m1 names /m2 and so on, and 6 % 6 + 1 = 1 makes /m6 name /m1.
    // Removing 1 to 3 therefore makes fallback targets vanish while the readers resolve them.
    AddSourceGroup(std::to_string(i), {{"Mount", "/m" + std::to_string(i)},
                                       {"Backup", "/m" + std::to_string(i % 6 + 1)}});
  }
  MountList::Init();
  // These strong references let the flapper go on using mounts that the list has already dropped.
  // Sources are paired with them by index.
  auto mounts = MountList::GetAllMounts(false);
  std::vector<std::shared_ptr<FakeSource>> sources;
  for (const auto& mount : mounts) {
    sources.push_back(std::make_shared<FakeSource>(mount->Address()));
  }
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&] {
      while (!done.load()) {
        for (const auto& mount : MountList::GetAllMounts(false)) {
          // The result may be null once the backup is removed; a mount that is returned is held by
          // the shared pointer while its name is read.
          if (auto fallback = mount->GetFallbackMount()) {
            fallback->Name();
          }
        }
        MountList::GetMount("/stream/3", "", "");
        MountList::TotalSourceBitrate();
        MountList::TotalReceiverBitrate();
      }
    });
  }
  // Sources come and go on every mount, the ones being removed included.
  std::thread flapper([&] {
    for (int round = 0; round < 50; ++round) {
      for (std::size_t i = 0; i < mounts.size(); ++i) {
        mounts[i]->AddSource(sources[i]);
        sources[i]->Connect();
        sources[i]->Disconnect();
      }
    }
  });
  // Removal happens on this thread alone, so each id still has its mount when it is looked up.
  for (int i = 1; i <= 3; ++i) {
    MountList::Remove(MountList::GetMount(i));
  }
  // The readers are told to stop only after the flapper has ended, so they overlap with all
  // removals and source changes.
  flapper.join();
  done.store(true);
  for (auto& reader : readers) {
    reader.join();
  }
  EXPECT_EQ(Paths(MountList::GetAllMounts(false)), (std::vector<std::string>{"/m4", "/m5", "/m6"}));
  std::vector<std::weak_ptr<Mount>> watches;
  for (const auto& mount : MountList::GetAllMounts(false)) {
    watches.push_back(mount);
  }
  // Drops the test's last strong references, so that after the stop any mount still alive would
  // mean a leaked owner.
  mounts.clear();
  MountList::WaitForStop();
  for (const auto& watch : watches) {
    EXPECT_TRUE(watch.expired());
  }
}

// The lookup goes one step and does not follow the chain: /a gives /b, not /c. A backup may be
// written as a "/stream/N" alias, a mount that names itself is returned as it is, and an unknown
// or unset backup gives null.
TEST_F(MountListTest, FallbackChains) {
  AddSourceGroup("1", {{"Mount", "/a"}, {"Backup", "/b"}});
  AddSourceGroup("2", {{"Mount", "/b"}, {"Backup", "/stream/5"}});
  AddSourceGroup("5", {{"Mount", "/c"}, {"Backup", "/c"}});
  AddSourceGroup("6", {{"Mount", "/d"}, {"Backup", "/nowhere"}});
  AddSourceGroup("7", {{"Mount", "/e"}});
  MountList::Init();
  EXPECT_EQ(PathOf(MountList::GetMount(1)->GetFallbackMount()), "/b");
  EXPECT_EQ(PathOf(MountList::GetMount(2)->GetFallbackMount()), "/c");
  EXPECT_EQ(PathOf(MountList::GetMount(5)->GetFallbackMount()), "/c");
  EXPECT_EQ(PathOf(MountList::GetMount(6)->GetFallbackMount()), "(none)");
  EXPECT_EQ(PathOf(MountList::GetMount(7)->GetFallbackMount()), "(none)");
}

TEST_F(MountListTest, MountsByCredentialsAndPublicList) {
  Hooks::Install();
  // Ids and paths run in opposite order (/z is 1, /x is 3), so each expected list shows which of
  // the two it is sorted by.
  AddSourceGroup("1", {{"Mount", "/z"}});
  AddSourceGroup("2", {{"Mount", "/y"}});
  AddSourceGroup("3", {{"Mount", "/x"}, {"Auth", "1"}});
  MountList::Init();
  auto manager = UserList::Add("mgr", "mgr-pw");
  manager->SetGroup(User::UserGroup::MOUNT_MANAGER);
  EXPECT_TRUE(MountList::GetAllMountsByCredentials(manager, false).empty());
  // The rights are added as 7, 2, 1 on purpose: number 7 has no mount and is skipped, and the
  // answer comes in id order, /z before /y, not in the order of adding.
  manager->AddProperty(7, "*", User::RequestProperty::ALL);
  manager->AddProperty(2, "*", User::RequestProperty::ALL);
  manager->AddProperty(1, "*", User::RequestProperty::ALL);
  EXPECT_EQ(Paths(MountList::GetAllMountsByCredentials(manager, false)),
            (std::vector<std::string>{"/z", "/y"}));
  EXPECT_TRUE(MountList::GetAllMountsByCredentials(manager, true).empty());

  auto everywhere = UserList::Add("all", "all-pw");
  everywhere->SetGroup(User::UserGroup::MOUNT_SOURCE);
  // The id -1 grants the right on every mount. The administrator below gets the same full list, in
  // path order, without any such property.
  everywhere->AddProperty(-1, "*", User::RequestProperty::ALL);
  auto admin = UserList::Add("root", "root-pw");
  admin->SetGroup(User::UserGroup::ADMINISTRATOR);
  const std::vector<std::string> all = {"/x", "/y", "/z"};
  EXPECT_EQ(Paths(MountList::GetAllMountsByCredentials(everywhere, false)), all);
  EXPECT_EQ(Paths(MountList::GetAllMountsByCredentials(admin, false)), all);

  // The user registry sees the registry's ids: rights on every mount lead to the first mount
  // in path order, and a mount that exists counts for the user's mount rights.
  EXPECT_EQ(everywhere->GetFirstMount(), 3);
  EXPECT_EQ(manager->GetFirstMount(), 1);
  EXPECT_TRUE(UserList::MountExists(2));
  EXPECT_FALSE(UserList::MountExists(7));
  EXPECT_EQ(UserList::MountIds(), (std::vector<int>{3, 2, 1}));

  // The public list leaves out mounts without a connected source and mounts with Auth.
  std::vector<std::shared_ptr<FakeSource>> sources;
  // Mount 3 has a source but needs Auth, and mount 1 has neither, so /y is the one left in the
  // public list.
  for (int id : {2, 3}) {
    auto source = std::make_shared<FakeSource>("s");
    source->Connect();
    MountList::GetMount(id)->AddSource(source);
    sources.push_back(source);
  }
  EXPECT_EQ(Paths(MountList::GetAllMounts(true)), (std::vector<std::string>{"/y"}));
  EXPECT_EQ(Paths(MountList::GetAllMountsByCredentials(manager, true)),
            (std::vector<std::string>{"/y"}));
  for (const auto& source : sources) {
    source->Disconnect();
  }
}

TEST_F(MountListTest, ReceiverTotalsAndPeak) {
  const std::uint64_t total = MountList::TotalReceivers();
  const std::uint64_t peak = MountList::TotalPeakReceivers();
  ASSERT_GE(peak, total);
  // Other tests in the process may have moved the counters, so the peak can already lie above the
  // total. Going up by this gap plus 3 raises the peak by exactly 3: from total 0 and peak 5,
  // eight steps give 8 and 8, and one step down gives total 7 with the peak still 8.
  const std::uint64_t headroom = peak - total;
  for (int i = 0; i < 3 + static_cast<int>(headroom); ++i) {
    MountList::IncTotalReceivers(1);
  }
  MountList::IncTotalReceivers(-1);
  EXPECT_EQ(MountList::TotalReceivers(), total + headroom + 2);
  EXPECT_EQ(MountList::TotalPeakReceivers(), total + headroom + 3);

  // Concurrent rises: the peak ends at the highest total ever reached.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 1000; ++i) {
        MountList::IncTotalReceivers(1);
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  // The threads only add, so the highest total is the final one: 4000 above the value before,
  // which was one below the old peak. A peak update lost between threads would leave the two
  // unequal.
  EXPECT_EQ(MountList::TotalPeakReceivers(), MountList::TotalReceivers());
  // Takes back the 4000 steps of the threads and the 2 that remained from the first part.
  MountList::IncTotalReceivers(-4002);
  EXPECT_EQ(MountList::TotalReceivers(), total + headroom);

  const std::uint64_t unique = MountList::TotalUniqueReceivers();
  MountList::IncTotalUniqueReceivers(2);
  MountList::IncTotalUniqueReceivers(-1);
  EXPECT_EQ(MountList::TotalUniqueReceivers(), unique + 1);
  // Brings the unique count back to where the test found it: +2, -1, -1.
  MountList::IncTotalUniqueReceivers(-1);
}

} // namespace
