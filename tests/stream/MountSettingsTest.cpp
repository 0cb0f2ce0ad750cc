/*
 * Changes configuration values under mounts that already exist and checks that they react without
 * being rebuilt. A test builds a Mount on a group of its own, writes to that group or to the
 * shared Default group, and reads the result back from the mount. Most reads follow the write with
 * no wait, because the change notice has been handled by the time SetValue returns; the stopping
 * of the mount thread is the exception and is polled. Steps inside a test build on the values left
 * by earlier steps, so their order matters.
 */
#include "process/Hooks.h"
#include "stream/Mount.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/Config.h"
#include "directory/Publication.h"
#include "packet/PacketBuffer.h"
#include "support/ConfigTestSupport.h"
#include "support/MountTestSupport.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::AddSourceGroup;
using testsupport::FakeSource;
using testsupport::WaitFor;

class MountLiveConfigTest : public ::testing::Test {
protected:
  // The tree is reset before the Default group is fetched, so defaults_ refers to the group the
  // test's mounts will read, not to one from before the reset.
  void SetUp() override {
    Hooks::Install(); // a mount makes its directory publication through the hooks
    testsupport::ResetConfigTree();
    defaults_ = Config::Get("Default", true);
  }
  void TearDown() override { testsupport::ResetConfigTree(); }

  // Changes a key's value the way a panel form or a reload does: the first child of that key,
  // made without notice when missing, gets the new value.
  static void Change(const std::shared_ptr<ConfigNode>& group, const std::string& key,
                     const std::string& value) {
    // When a key has several entries, only the first is changed; further entries have to be
    // appended with AddValues.
    group->GetChild(key, true)->SetValue(value);
  }

  std::shared_ptr<ConfigNode> defaults_;
};

// Each key is read again from both groups by the construction rule, whichever group changed.
TEST_F(MountLiveConfigTest, ChangedSettingsTakeEffect) {
  auto own = AddSourceGroup("1", {});
  auto mount = std::make_shared<Mount>("/live", 1, own);
  using Getter = std::function<std::string()>;
  auto number = [](auto value) { return std::to_string(value); };
  // Rows run in order against one mount and are never undone. UserMax shows the precedence: own 5
  // wins over Default 9, and once the own value is emptied the 9 applies. The Default row spells
  // the key in lower case and still counts.
  struct Case {
    const char* group; // "own" or "default"
    const char* key;
    const char* value;
    Getter read;
    const char* expected;
  } cases[] = {
      {"own", "UserMax", "5", [&] { return number(mount->MaxReceivers()); }, "5"},
      {"default", "usermax", "9", [&] { return number(mount->MaxReceivers()); }, "5"},
      {"own", "UserMax", "", [&] { return number(mount->MaxReceivers()); }, "9"},
      {"default", "IPUserMax", "3", [&] { return number(mount->IPMaxReceivers()); }, "3"},
      {"own", "AvgBitrateLimit", "128", [&] { return number(mount->BitrateLimit()); }, "128000"},
      {"own", "MetaInterval", "100", [&] { return number(mount->MetaInterval()); }, "1024"},
      {"own", "ListenerTimer", "15min", [&] { return number(mount->ListenerTimer()); }, "15"},
      {"own", "ShowLastSongs", "100", [&] { return number(mount->SongHistoryLength()); }, "50"},
      {"own", "DisconnectWait", "12", [&] { return number(mount->DisconnectWait()); }, "12"},
      {"own", "DisconnectWait", "0", [&] { return number(mount->DisconnectWait()); }, "12"},
      {"default", "Backup", "/fallback", [&] { return mount->Backup(); }, "/fallback"},
      {"own", "NameFormat", "%s FM", [&] { return mount->NameFormat(); }, "%s FM"},
      {"own", "NotifyListenerAdd", "http://auth.example/add",
       [&] { return mount->NotifyListenerAdd(); }, "http://auth.example/add"},
      {"default", "NotifyAuthHeader", "x-auth", [&] { return mount->NotifyAuthHeader(); },
       "x-auth"},
      {"own", "Public", "NEVER", [&] { return number(static_cast<int>(mount->GetPublicState())); },
       "2"},
      {"own", "Public", "yes", [&] { return number(static_cast<int>(mount->GetPublicState())); },
       "0"},
      {"own", "IP", "127.0.0.2", [&] { return mount->GetAssignedIP(); }, "127.0.0.2"},
      {"default", "IP", "10.0.0.1", [&] { return mount->GetAssignedIP(); }, "127.0.0.2"},
      {"own", "Port", "8001", [&] { return mount->GetAssignedPort(); }, "8001"},
      {"own", "Mount", "/renamed", [&] { return mount->Address(); }, "/live"},
  };
  // Several rows expect a converted or limited value: a bitrate of 128 reads as 128000, a
  // MetaInterval of 100 is raised to 1024, and 100 songs are cut to 50. A DisconnectWait of 0 is
  // not taken, so the 12 of the row before stays. The mount's address keeps its constructed value
  // even when the Mount key changes.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.group) + " " + c.key + "=" + c.value);
    Change(std::string(c.group) == "own" ? own : defaults_, c.key, c.value);
    EXPECT_EQ(c.read(), c.expected);
  }
}

// A changed Relay entry replaces its old address by the new one; the Default group's Relay
// entries are never read.
TEST_F(MountLiveConfigTest, RelayEntriesOfTheOwnGroupOnly) {
  auto own = AddSourceGroup("1", {{"Relay", "http://a.example/live"}});
  auto mount = std::make_shared<Mount>("/live", 1, own);
  EXPECT_EQ(mount->RelayAddress(), "http://a.example/live");

  Change(defaults_, "Relay", "http://default.example/live");
  EXPECT_EQ(mount->RelayAddress(), "http://a.example/live");
  EXPECT_FALSE(mount->KickRequested());

  // One write both removes the a address and adds b. As a was the current address, the mount moves
  // to b and asks for a kick, which the Default change above did not cause.
  Change(own, "Relay", "http://b.example/live");
  EXPECT_EQ(mount->RelayAddress(), "http://b.example/live");
  EXPECT_TRUE(mount->KickRequested()) << "the current address was removed";

  testsupport::AddValues(own, {{"Relay", "http://c.example/live"}});
  EXPECT_EQ(mount->RelayAddress(), "http://b.example/live") << "an added entry only adds";
  // This empties the first entry, b, which was current. The address becomes empty although c is
  // still configured, since removal alone does not select another address.
  Change(own, "Relay", "");
  EXPECT_EQ(mount->RelayAddress(), "") << "an emptied entry only removes";
}

TEST_F(MountLiveConfigTest, DirectoryEntriesOfTheDefaultGroupReachEveryMount) {
  Change(defaults_, "Directory", "http://dir1.example/cgi-bin/yp-cgi");
  auto first = std::make_shared<Mount>("/one", 1, AddSourceGroup("1", {}));
  auto second = std::make_shared<Mount>("/two", 2, AddSourceGroup("2", {}));
  using Addresses = std::vector<std::string>;
  EXPECT_EQ(first->GetPublication()->GetAddresses(),
            Addresses{"http://dir1.example/cgi-bin/yp-cgi"});

  // The new address replaces the old one in both publications; a list holding dir1 and dir2 would
  // fail the comparison.
  Change(defaults_, "Directory", "http://dir2.example/cgi-bin/yp-cgi");
  for (const auto& mount : {first, second}) {
    EXPECT_EQ(mount->GetPublication()->GetAddresses(),
              Addresses{"http://dir2.example/cgi-bin/yp-cgi"});
  }
}

// Auth and Public decide the listing at once; the listing needs a connected source.
TEST_F(MountLiveConfigTest, AuthAndPublicListAndDelist) {
  auto own = AddSourceGroup("1", {});
  auto mount = std::make_shared<Mount>("/live", 1, own);
  auto source = std::make_shared<FakeSource>("Live", false);
  // The source is attached before it connects, so its connect event reaches the mount.
  mount->AddSource(source);
  source->Connect();
  auto listed = [&] { return mount->GetPublication()->IsRunning(); };
  EXPECT_FALSE(listed()) << "a source that is not public";

  struct Step {
    const char* key;
    const char* value;
    bool listed;
  } steps[] = {
      {"Public", "always", true}, {"Auth", "true", false},    {"Auth", "false", true},
      {"Public", "never", false}, {"Public", "always", true},
  };
  // Each step keeps the other key's last value: with Public at always, turning Auth on delists and
  // turning it off lists again. The last step leaves the mount listed, so the disconnect below has
  // something to end.
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.key) + "=" + step.value);
    Change(own, step.key, step.value);
    EXPECT_EQ(listed(), step.listed);
  }
  source->Disconnect();
  EXPECT_FALSE(listed());
}

// Disabled stops a running mount thread and starts it again; on a mount whose thread does not
// run, turning it on only stores the flag.
TEST_F(MountLiveConfigTest, DisabledStopsAndStartsTheThread) {
  testsupport::LogMessages log;
  auto own = AddSourceGroup("1", {});
  auto mount = std::make_shared<Mount>("/live", 1, own);
  mount->Start();
  ASSERT_TRUE(mount->IsRunning());

  Change(own, "Disabled", "yes");
  EXPECT_TRUE(mount->Disabled());
  // The flag is set at once, but the thread ends on its own time, hence the wait before the log is
  // read.
  EXPECT_TRUE(WaitFor([&] { return !mount->IsRunning(); }, 2s));
  EXPECT_EQ(log.Take(), std::vector<std::string>{"Closing Mount /live down"});

  Change(own, "Disabled", "1");
  EXPECT_FALSE(mount->IsRunning()) << "still disabled: nothing to do";
  Change(own, "Disabled", "no");
  EXPECT_TRUE(mount->IsRunning());
  // Leaves the mount stopped with its own Disabled at "no", the state from which the Default
  // change below must start it.
  mount->WaitForStop();

  // A Default change reaches every mount: the one without a value of its own is disabled,
  // the other, enabled by its own group and not running, is started.
  auto idle = std::make_shared<Mount>("/idle", 2, AddSourceGroup("2", {}));
  testsupport::SetDefaults({{"Disabled", "true"}});
  EXPECT_TRUE(idle->Disabled());
  EXPECT_FALSE(idle->IsRunning());
  EXPECT_FALSE(mount->Disabled());
  EXPECT_TRUE(mount->IsRunning());
  mount->WaitForStop();
  idle->WaitForStop();
}

TEST_F(MountLiveConfigTest, IntroChangesLoadAndAnEmptyValueKeepsTheIntro) {
  testsupport::ScopedWorkDir work;
  // Neither size is a multiple of 500: 1100 bytes keep two pieces, 1000 bytes, and 1600 keep
  // three, 1500. The size therefore tells which file is loaded.
  testsupport::WriteFile(work.file("first.bin"), std::string(1100, 'a'));
  testsupport::WriteFile(work.file("second.bin"), std::string(1600, 'b'));
  auto own = AddSourceGroup("1", {});
  auto mount = std::make_shared<Mount>("/live", 1, own);
  // The generic cutter keeps whole 500-byte pieces of each file.
  auto intro_size = [&]() -> std::uint64_t {
    // The index restarts at 0 on each call, so every reading asks from the same position; 0 is
    // returned when there is no buffer.
    int index = 0;
    std::shared_ptr<PacketBuffer> intro = mount->GetNextPacketBuffer(index);
    return intro ? intro->GetBufferSize() : 0;
  };

  Change(own, "Intro", work.file("first.bin"));
  EXPECT_EQ(intro_size(), 1000u);
  Change(defaults_, "Intro", work.file("second.bin"));
  EXPECT_EQ(intro_size(), 1000u) << "the own group's value is read again";
  Change(own, "Intro", "");
  EXPECT_EQ(intro_size(), 1500u) << "the Default group's value now applies";
  // Both groups are now empty, so no path is left to load, and the 1500 bytes are still those of
  // second.bin.
  Change(defaults_, "Intro", "");
  EXPECT_EQ(intro_size(), 1500u) << "an empty value keeps the loaded intro";
}

} // namespace
