#include "stream/Mount.h"

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "packet/Buffer.h"
#include "stream/Receiver.h"
#include "support/ConfigTestSupport.h"
#include "support/EncoderPeers.h"
#include "support/MountStatsPeer.h"
#include "support/MountTestSupport.h"

namespace {

using testsupport::AddSourceGroup;
using testsupport::FakeSource;
using testsupport::KeyValues;
using testsupport::Song;

class MountStatsTest : public ::testing::Test {
protected:
  void SetUp() override { testsupport::ResetConfigTree(); }
  void TearDown() override { testsupport::ResetConfigTree(); }

  std::shared_ptr<Mount> MakeMount(const KeyValues& values) {
    return std::make_shared<Mount>("/live", 1, AddSourceGroup("1", values));
  }
};

TEST_F(MountStatsTest, SnapshotsOfAMountWithoutSource) {
  struct Case {
    const char* public_value;
    const char* auth;
    bool listed;
  } cases[] = {
      {"always", "false", true},
      {"always", "true", false},
      {"source", "false", false},
      {"never", "false", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.public_value) + " auth " + c.auth);
    testsupport::ResetConfigTree();
    auto mount = MakeMount({{"Public", c.public_value},
                            {"Auth", c.auth},
                            {"MetaInterval", "16000"},
                            {"ListenerTimer", "15"},
                            {"UserMax", "7"},
                            {"NameFormat", "Quill %s"}});
    const Mount::MountDescription d = mount->GetMountDescription();
    EXPECT_EQ(d.id, 1);
    EXPECT_EQ(d.address, "/live");
    EXPECT_EQ(d.name, "Quill ");
    EXPECT_EQ(d.description + d.genre + d.bitrate + d.url + d.content_type + d.audio_info +
                  d.spare + d.source_ip,
              "");
    EXPECT_EQ(d.connect_time, 0);
    EXPECT_EQ(d.meta_interval, 16000);
    EXPECT_EQ(d.listener_timer, 15u);
    EXPECT_EQ(d.relay_address, "");
    EXPECT_EQ(d.is_public, c.listed);

    const Mount::MountStatistics s = mount->GetMountStatistics();
    EXPECT_FALSE(s.running);
    EXPECT_FALSE(s.connected);
    EXPECT_EQ(s.max_receivers, 7);
    EXPECT_EQ(s.ip_max_receivers, -1);
    EXPECT_EQ(s.bytes_received, 0u);
    EXPECT_EQ(s.bitrate, 0u);
    ASSERT_TRUE(s.metadata);
    EXPECT_EQ(s.metadata->song, "");
    EXPECT_TRUE(s.song_history.empty());
  }
}

// The source fields come from the active source itself; the relay address is shown without
// its credentials, in the description and wherever the mount hands it out.
TEST_F(MountStatsTest, DescriptionOfAConnectedMountWithRelays) {
  auto mount = MakeMount({{"Relay", "http://user:secret@upstream.example:8000/live"},
                          {"Relay", "http://other.example/live"}});
  auto source = std::make_shared<FakeSource>("Station", true);
  mount->AddSource(source);
  source->Connect();
  const Mount::MountDescription d = mount->GetMountDescription();
  EXPECT_EQ(d.name, "Station");
  EXPECT_EQ(d.content_type, "audio/mpeg");
  EXPECT_EQ(d.genre, "Test");
  EXPECT_TRUE(d.is_public) << "a listed source with Public at its default";
  EXPECT_EQ(d.relay_address, "http://***@upstream.example:8000/live");
  EXPECT_EQ(mount->RelayAddress(), "http://***@upstream.example:8000/live");

  // The last source gone, there is no active source and the fields are empty again.
  source->Disconnect();
  EXPECT_EQ(mount->GetMountDescription().content_type, "");
}

TEST_F(MountStatsTest, StatisticsCopyMetadataHistoryAndCounters) {
  auto mount = MakeMount({{"ShowLastSongs", "5"}});
  auto source = std::make_shared<FakeSource>("Station");
  mount->AddSource(source);
  source->Connect();
  source->Publish(Song("One"));
  source->Publish(Song("Two"));
  mount->IncBytesSent(1234);
  mount->ExtendedReceiver();

  const Mount::MountStatistics s = mount->GetMountStatistics();
  EXPECT_TRUE(s.connected);
  EXPECT_EQ(s.metadata->song, "Two");
  ASSERT_EQ(s.song_history.size(), 1u);
  EXPECT_EQ(s.song_history.front().second->song, "One");
  EXPECT_EQ(s.bytes_sent, 1234u);
  EXPECT_EQ(s.ex_tune_ins, 1u);
  EXPECT_EQ(s.max_receivers, -1);
  // The record is the mount's own, shared rather than copied.
  EXPECT_EQ(s.metadata, mount->GetMetaData());
  source->Disconnect();
}

TEST_F(MountStatsTest, ChangeText) {
  auto mount = MakeMount({});
  EXPECT_EQ(mount->ToString(), "00application/octet-stream0");

  auto source = std::make_shared<FakeSource>("Station");
  mount->AddSource(source);
  source->Connect();
  auto record = Song("Tune");
  record->codec = "Vorbis";
  source->Publish(record);
  const std::string connected = mount->ToString();
  EXPECT_EQ(connected, "01StationTuneaudio/mpegVorbisTest0");

  mount->IncBytesSent(5000);
  EXPECT_EQ(mount->ToString(), connected) << "bytes sent are not part of it";

  testsupport::LoopbackPair pair;
  MountStatsTestPeer::AddReceiver(*mount, std::make_shared<Receiver>(pair.server));
  const std::string one_listener = mount->ToString();
  EXPECT_EQ(one_listener, "01StationTuneaudio/mpegVorbisTest1");

  source->Publish(Song("Next"));
  EXPECT_NE(mount->ToString(), one_listener);

  const std::string before_disconnect = mount->ToString();
  source->Disconnect();
  EXPECT_NE(mount->ToString(), before_disconnect);
  MountStatsTestPeer::ClearReceivers(*mount);
}

// The snapshot needs more than 900 seconds since the previous one and a source connected for
// more than 300 seconds.
TEST_F(MountStatsTest, SnapshotTiming) {
  auto mount = MakeMount({});
  time_t now = 0;
  MountStatsTestPeer::SetClock(*mount, [&] { return now; });
  const time_t connected_at = 100000;
  MountStatsTestPeer::SetSourceConnectTime(*mount, connected_at);

  struct Step {
    time_t at;
    bool taken;
  } steps[] = {
      {connected_at + 300, false},           {connected_at + 301, true},
      {connected_at + 301 + 900, false},     {connected_at + 301 + 901, true},
      {connected_at + 301 + 901 + 1, false},
  };
  std::uint64_t count = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at - connected_at);
    now = step.at;
    MountStatsTestPeer::Snapshot(*mount);
    if (step.taken) {
      ++count;
      EXPECT_EQ(MountStatsTestPeer::LastSnapshot(*mount), step.at);
    }
    EXPECT_EQ(MountStatsTestPeer::SnapshotCount(*mount), count);
  }
}

// q counts the listeners that became extended since the last snapshot plus those connected for
// more than 900 seconds at it; the average runs over every snapshot.
TEST_F(MountStatsTest, QuarterHourAverage) {
  auto mount = MakeMount({});
  testsupport::LoopbackPair a;
  testsupport::LoopbackPair b;
  auto first = std::make_shared<Receiver>(a.server);
  auto second = std::make_shared<Receiver>(b.server);
  MountStatsTestPeer::AddReceiver(*mount, first);
  MountStatsTestPeer::AddReceiver(*mount, second);
  const time_t accepted = std::max(first->ConnectTime(), second->ConnectTime());
  MountStatsTestPeer::SetSourceConnectTime(*mount, accepted - 1000);
  time_t now = 0;
  MountStatsTestPeer::SetClock(*mount, [&] { return now; });

  struct Step {
    time_t at;           // seconds after the later accept
    int extended;        // listeners becoming extended before the snapshot
    double average;      // stored average after the snapshot
    std::uint64_t shown; // the statistics' rounded-up figure
  } steps[] = {
      {900, 4, 4.0, 4},            // both receivers at exactly 900 s: not counted
      {900 + 901, 0, 3.0, 3},      // both counted now: (4 + 2) / 2
      {900 + 1802, 0, 8.0 / 3, 3}, // (4 + 2 + 2) / 3
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at);
    for (int i = 0; i < step.extended; ++i) {
      mount->ExtendedReceiver();
    }
    now = accepted + step.at;
    MountStatsTestPeer::Snapshot(*mount);
    EXPECT_DOUBLE_EQ(MountStatsTestPeer::AverageQuarterHour(*mount), step.average);
    EXPECT_EQ(mount->GetMountStatistics().avg_quarter_hour, step.shown);
  }
  MountStatsTestPeer::ClearReceivers(*mount);

  // Three snapshots with q = 4, 2 and 0 on a mount of its own give 4, 3 and 2.
  auto other = std::make_shared<Mount>("/other", 2, AddSourceGroup("2", {}));
  MountStatsTestPeer::SetClock(*other, [&] { return now; });
  MountStatsTestPeer::SetSourceConnectTime(*other, 1);
  now = 10000;
  const int extended[] = {4, 2, 0};
  const double averages[] = {4, 3, 2};
  for (int i = 0; i < 3; ++i) {
    for (int n = 0; n < extended[i]; ++n) {
      other->ExtendedReceiver();
    }
    MountStatsTestPeer::Snapshot(*other);
    EXPECT_DOUBLE_EQ(MountStatsTestPeer::AverageQuarterHour(*other), averages[i]);
    now += 901;
  }
  other->ResetStats();
  EXPECT_EQ(other->GetMountStatistics().avg_quarter_hour, 0u);
}

} // namespace
