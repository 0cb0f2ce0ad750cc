#include "process/Hooks.h"
#include "stream/Mount.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "directory/Publication.h"
#include "stream/MountList.h"
#include "support/ConfigTestSupport.h"
#include "support/MountTestSupport.h"

namespace {

using testsupport::FakeSource;
using testsupport::Song;
using SourcePtr = std::shared_ptr<FakeSource>;

// One mount with its sources; counts the connect and disconnect edges through the server-wide
// active-mount total.
class MountSourcesTest : public ::testing::Test {
protected:
  void SetUp() override {
    Hooks::Install(); // a mount makes its directory publication through the hooks
    testsupport::ResetConfigTree();
    mount_ = std::make_shared<Mount>("/live", 1, testsupport::AddSourceGroup("1", {}));
    base_ = MountList::TotalActiveMounts();
  }
  void TearDown() override {
    // Disconnecting detaches every source, which would otherwise keep the mount alive.
    for (const auto& source : made_) {
      source->Disconnect();
    }
    std::weak_ptr<Mount> watch = mount_;
    mount_.reset();
    EXPECT_TRUE(watch.expired());
    testsupport::ResetConfigTree();
  }

  SourcePtr Make(const std::string& name) {
    auto source = std::make_shared<FakeSource>(name);
    made_.push_back(source);
    return source;
  }
  std::int64_t Edges() { return static_cast<std::int64_t>(MountList::TotalActiveMounts() - base_); }
  std::string ActiveName() {
    auto active = mount_->GetActiveSource();
    return active ? active->GetName() : "(none)";
  }
  std::vector<std::string> AttachedNames() {
    std::vector<std::string> names;
    for (const auto& source : mount_->GetSources()) {
      names.push_back(source->GetName());
    }
    return names;
  }

  std::shared_ptr<Mount> mount_;
  std::vector<SourcePtr> made_;
  std::uint64_t base_ = 0;
};

TEST_F(MountSourcesTest, FirstEncoderActivatesOnceWhicheverComesFirst) {
  // Connected before it is attached: active at once.
  auto early = Make("Early");
  early->Connect();
  mount_->AddSource(early);
  EXPECT_EQ(ActiveName(), "Early");
  EXPECT_TRUE(mount_->IsConnected());
  EXPECT_EQ(Edges(), 1);
  EXPECT_EQ(mount_->Genre(), "Test");
  EXPECT_EQ(mount_->ContentType(), "audio/mpeg");
  early->Disconnect();
  EXPECT_EQ(Edges(), 0);

  // Attached first, connected later: activated by its event.
  auto late = Make("Late");
  mount_->AddSource(late);
  EXPECT_EQ(ActiveName(), "(none)");
  late->Connect();
  EXPECT_EQ(ActiveName(), "Late");
  EXPECT_TRUE(mount_->IsConnected());
  EXPECT_EQ(Edges(), 1);
}

TEST_F(MountSourcesTest, SecondEncoderWaitsAsStandbyAndTakesOverWithoutEdge) {
  auto first = Make("First");
  auto second = Make("Second");
  mount_->AddSource(first);
  first->Connect();
  mount_->AddSource(second);
  second->Connect();
  EXPECT_EQ(ActiveName(), "First");
  EXPECT_EQ(AttachedNames(), (std::vector<std::string>{"First", "Second"}));

  first->Disconnect();
  EXPECT_EQ(ActiveName(), "Second");
  EXPECT_TRUE(mount_->IsConnected());
  EXPECT_EQ(Edges(), 1);
  EXPECT_EQ(AttachedNames(), (std::vector<std::string>{"Second"}));
}

TEST_F(MountSourcesTest, ActiveSourceConnectingLaterBringsMountUp) {
  // The second encoder is attached but not yet connected when the first leaves: it becomes the
  // active source of a mount that is not connected, and its own connect must bring it up.
  auto first = Make("First");
  auto second = Make("Second");
  first->Connect();
  mount_->AddSource(first);
  mount_->AddSource(second);
  first->Disconnect();
  EXPECT_EQ(ActiveName(), "Second");
  EXPECT_FALSE(mount_->IsConnected());
  EXPECT_EQ(Edges(), 0);

  second->Connect();
  EXPECT_TRUE(mount_->IsConnected());
  EXPECT_EQ(Edges(), 1);
  EXPECT_EQ(mount_->Name(), "Second");
}

TEST_F(MountSourcesTest, RelayStillConnectingIsBroughtUpByItsConnect) {
  auto relay = Make("Relay");
  mount_->AddSource(relay);
  MountTestPeer::SetRelay(*mount_, relay);
  auto encoder = Make("Encoder");
  mount_->AddSource(encoder);
  encoder->Connect();
  ASSERT_EQ(ActiveName(), "Encoder");

  // The encoder leaves while the relay is still connecting: the relay is active, not connected.
  encoder->Disconnect();
  EXPECT_EQ(ActiveName(), "Relay");
  EXPECT_FALSE(mount_->IsConnected());
  relay->Connect();
  EXPECT_TRUE(mount_->IsConnected());
  EXPECT_EQ(Edges(), 1);
}

TEST_F(MountSourcesTest, EncoderReplacesRelayAndHandsBackWithoutEdge) {
  auto relay = Make("Relay");
  mount_->AddSource(relay);
  MountTestPeer::SetRelay(*mount_, relay);
  relay->Connect();
  ASSERT_EQ(ActiveName(), "Relay");

  auto encoder = Make("Encoder");
  mount_->AddSource(encoder);
  EXPECT_EQ(ActiveName(), "Relay");
  encoder->Connect();
  EXPECT_EQ(ActiveName(), "Encoder");
  EXPECT_EQ(AttachedNames(), (std::vector<std::string>{"Relay", "Encoder"}));

  encoder->Disconnect();
  EXPECT_EQ(ActiveName(), "Relay");
  EXPECT_TRUE(mount_->IsConnected());
  EXPECT_EQ(Edges(), 1);
  EXPECT_FALSE(relay->Stopped());
}

TEST_F(MountSourcesTest, ConnectedEncoderAttachedWhileRelayPlaysTakesOverAtOnce) {
  auto relay = Make("Relay");
  mount_->AddSource(relay);
  MountTestPeer::SetRelay(*mount_, relay);
  relay->Connect();
  auto encoder = Make("Encoder");
  encoder->Connect();
  mount_->AddSource(encoder);
  EXPECT_EQ(ActiveName(), "Encoder");
  EXPECT_EQ(Edges(), 1);
}

// An encoder whose connect event came before the mount listened to it has only its flag when
// it is attached: on a mount whose relay failed, or still connects, it takes over at once.
TEST_F(MountSourcesTest, ConnectedEncoderAttachedWhileTheRelayIsDownTakesOverAtOnce) {
  for (const bool relay_failed : {true, false}) {
    SCOPED_TRACE(relay_failed ? "relay failed" : "relay connecting");
    mount_ = std::make_shared<Mount>("/live", 1, testsupport::AddSourceGroup("1", {}));
    base_ = MountList::TotalActiveMounts();
    auto relay = Make("Relay");
    mount_->AddSource(relay);
    MountTestPeer::SetRelay(*mount_, relay);
    if (relay_failed) {
      relay->Disconnect();
    }
    ASSERT_EQ(ActiveName(), "(none)");
    ASSERT_EQ(mount_->GetRelaySource(), relay);

    auto encoder = Make("Encoder");
    encoder->Connect();
    mount_->AddSource(encoder);
    EXPECT_EQ(ActiveName(), "Encoder");
    EXPECT_TRUE(mount_->IsConnected());
    EXPECT_EQ(Edges(), 1);
    encoder->Disconnect();
    relay->Disconnect();
  }
}

// When the active source leaves, a connected standby takes over before an attached source that
// has not connected yet (the relay still connecting, an encoder between attach and connect), so
// the mount stays up; the late one then waits as a standby. Without a connected source the
// front entry is taken (above).
TEST_F(MountSourcesTest, ConnectedStandbyTakesOverBeforeAnUnconnectedFrontEntry) {
  for (const bool front_is_relay : {true, false}) {
    SCOPED_TRACE(front_is_relay ? "relay still connecting" : "encoder not connected yet");
    mount_ = std::make_shared<Mount>("/live", 1, testsupport::AddSourceGroup("1", {}));
    base_ = MountList::TotalActiveMounts();
    auto late = Make("Late");
    mount_->AddSource(late);
    if (front_is_relay) {
      MountTestPeer::SetRelay(*mount_, late);
    }
    auto first = Make("First");
    first->Connect();
    mount_->AddSource(first);
    auto standby = Make("Standby");
    mount_->AddSource(standby);
    standby->Connect();
    ASSERT_EQ(ActiveName(), "First");
    ASSERT_EQ(AttachedNames(), (std::vector<std::string>{"Late", "First", "Standby"}));

    first->Disconnect();
    EXPECT_EQ(ActiveName(), "Standby");
    EXPECT_TRUE(mount_->IsConnected());
    EXPECT_EQ(Edges(), 1) << "no disconnect edge";
    late->Connect();
    EXPECT_EQ(ActiveName(), "Standby");
    EXPECT_EQ(AttachedNames(), (std::vector<std::string>{"Late", "Standby"}));
    standby->Disconnect();
    late->Disconnect();
  }
}

TEST_F(MountSourcesTest, RelayEndingBesideEncoderIsStoppedAndDetached) {
  auto encoder = Make("Encoder");
  encoder->Connect();
  mount_->AddSource(encoder);
  auto relay = Make("Relay");
  mount_->AddSource(relay);
  MountTestPeer::SetRelay(*mount_, relay);
  relay->Connect();
  EXPECT_EQ(ActiveName(), "Encoder");

  relay->Disconnect();
  EXPECT_TRUE(relay->Stopped());
  EXPECT_EQ(AttachedNames(), (std::vector<std::string>{"Encoder"}));
  EXPECT_EQ(ActiveName(), "Encoder");
  EXPECT_EQ(mount_->GetRelaySource(), relay);
  EXPECT_EQ(Edges(), 1);
}

TEST_F(MountSourcesTest, LastSourceLeavingIsDisconnectEdge) {
  auto mount_public = std::make_shared<Mount>(
      "/listed", 2, testsupport::AddSourceGroup("2", {{"Public", "always"}}));
  auto source = Make("Gone");
  source->Connect();
  mount_public->AddSource(source);
  ASSERT_TRUE(mount_public->GetPublication()->IsRunning());
  source->Publish(Song("Last Song"));

  source->Disconnect();
  // Nothing plays on the mount: its listeners hear a fallback or nothing, not the last title.
  EXPECT_EQ(mount_public->GetMountStatistics().metadata->song, "");
  ASSERT_FALSE(mount_public->GetSongHistory().empty());
  EXPECT_EQ(mount_public->GetSongHistory().front().second->song, "Last Song");
  EXPECT_EQ(mount_public->GetActiveSource(), nullptr);
  EXPECT_FALSE(mount_public->IsConnected());
  EXPECT_EQ(mount_public->GetReader(), nullptr);
  EXPECT_FALSE(mount_public->GetPublication()->IsRunning());
  EXPECT_EQ(Edges(), 0);
  // The description copies keep the last source's values.
  EXPECT_EQ(mount_public->Genre(), "Test");
  EXPECT_EQ(mount_public->ContentType(), "audio/mpeg");
}

TEST_F(MountSourcesTest, NextSourceRotates) {
  auto a = Make("A");
  a->Connect();
  mount_->AddSource(a);
  mount_->NextSource();
  EXPECT_EQ(ActiveName(), "A");

  auto b = Make("B");
  b->Connect();
  mount_->AddSource(b);
  mount_->NextSource();
  EXPECT_EQ(ActiveName(), "B");
  EXPECT_EQ(AttachedNames(), (std::vector<std::string>{"B", "A"}));
  EXPECT_EQ(Edges(), 1);
}

TEST_F(MountSourcesTest, SourceUnknownToMountChangesNothing) {
  auto active = Make("Active");
  active->Connect();
  mount_->AddSource(active);
  auto stranger = Make("Stranger");
  mount_->SourceDisconnect(stranger);
  mount_->SourceMetadataChanged(stranger, Song("Other"));
  EXPECT_EQ(ActiveName(), "Active");
  EXPECT_EQ(mount_->GetMetaData()->song, "");
}

TEST_F(MountSourcesTest, MetadataFollowsActiveSourceWithBoundedHistory) {
  testsupport::ResetConfigTree();
  mount_ = std::make_shared<Mount>("/live", 1,
                                   testsupport::AddSourceGroup("1", {{"ShowLastSongs", "3"}}));
  auto active = Make("Active");
  auto standby = Make("Standby");
  active->Connect();
  mount_->AddSource(active);
  standby->Connect();
  mount_->AddSource(standby);

  for (const char* title : {"one", "two", "three", "four", "five"}) {
    active->Publish(Song(title));
  }
  EXPECT_EQ(mount_->GetMetaData()->song, "five");
  std::vector<std::string> history;
  for (const auto& entry : mount_->GetSongHistory()) {
    history.push_back(entry.second->song);
    EXPECT_GT(entry.first, 0);
  }
  EXPECT_EQ(history, (std::vector<std::string>{"four", "three", "two"}));

  // Equal by the comparison rule: other tag values, other raw bytes of the same length.
  auto same = Song("five");
  auto current = mount_->GetMetaData();
  current->tags["a"] = "1";
  same->tags["b"] = "2";
  active->Publish(same);
  EXPECT_EQ(mount_->GetMetaData(), current);
  EXPECT_EQ(mount_->GetSongHistory().size(), 3u);

  standby->Publish(Song("standby"));
  EXPECT_EQ(mount_->GetMetaData()->song, "five");

  // A newly active source brings its record, pushing the old one into the history.
  active->Disconnect();
  EXPECT_EQ(mount_->GetMetaData()->song, "standby");
  EXPECT_EQ(mount_->GetSongHistory().front().second->song, "five");

  // A record that names nothing (a source that has sent no title yet) replaces the title, but
  // its stretch is no song of the history.
  standby->Publish(std::make_shared<METADATA>());
  EXPECT_EQ(mount_->GetMetaData()->song, "");
  standby->Publish(Song("six"));
  history.clear();
  for (const auto& entry : mount_->GetSongHistory()) {
    history.push_back(entry.second->song);
  }
  EXPECT_EQ(history, (std::vector<std::string>{"standby", "five", "four"}));
}

TEST_F(MountSourcesTest, NoHistoryKeptWhenShowLastSongsIsZero) {
  testsupport::ResetConfigTree();
  mount_ = std::make_shared<Mount>("/live", 1,
                                   testsupport::AddSourceGroup("1", {{"ShowLastSongs", "0"}}));
  auto active = Make("Active");
  active->Connect();
  mount_->AddSource(active);
  active->Publish(Song("one"));
  active->Publish(Song("two"));
  EXPECT_EQ(mount_->GetMetaData()->song, "two");
  EXPECT_TRUE(mount_->GetSongHistory().empty());
}

} // namespace
