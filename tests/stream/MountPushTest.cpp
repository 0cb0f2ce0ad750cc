// A mount with real pushed sources: encoders' connections over loopback, read by PushSource
// threads, raising their events on those threads.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>

#include "core/Config.h"
#include "core/ThreadPool.h"
#include "packet/MediaReader.h"
#include "stream/Mount.h"
#include "stream/MountList.h"
#include "stream/PushSource.h"
#include "stream/SourceList.h"
#include "support/CapturePeer.h"
#include "support/ConfigTestSupport.h"
#include "support/EncoderPeers.h"
#include "support/MountStatsPeer.h"
#include "support/MountTestSupport.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::LoopbackPair;
using testsupport::WaitFor;

constexpr auto kEventWait = 5s;

// Packet buffers and the source registry's worker run on the thread pool.
class PoolEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    Config::Get("ThreadPool", true)->SetValue("3");
    ThreadPool::Start();
  }
  void TearDown() override { ThreadPool::WaitForStop(); }
};

const auto* const kPool = ::testing::AddGlobalTestEnvironment(new PoolEnvironment);

// An encoder's SOURCE request handed over the way a receiver does it.
std::shared_ptr<PushSource> Encoder(LoopbackPair& pair, const std::string& name,
                                    const std::shared_ptr<Mount>& mount) {
  auto request = testsupport::ParseRequest(
      pair, "SOURCE /live HTTP/1.0\r\nContent-Type: audio/mpeg\r\nicy-name: " + name +
                "\r\nicy-genre: " + name + " genre\r\n\r\n");
  if (!request) {
    return nullptr;
  }
  auto source = std::make_shared<PushSource>(request);
  source->SetPath("/live");
  SourceList::Add(source);
  mount->AddSource(source);
  return source;
}

TEST(MountPush, EncodersTakeOverInAttachOrder) {
  testsupport::ResetConfigTree();
  auto mount = std::make_shared<Mount>("/live", 1, testsupport::AddSourceGroup("1", {}));
  const auto base = MountList::TotalActiveMounts();
  auto active_is = [&](const std::shared_ptr<Source>& source) {
    return WaitFor([&] { return mount->GetActiveSource() == source && mount->IsConnected(); },
                   kEventWait);
  };

  LoopbackPair first_pair;
  auto first = Encoder(first_pair, "First", mount);
  ASSERT_TRUE(first);
  ASSERT_TRUE(active_is(first));
  EXPECT_EQ(mount->Name(), "First");
  EXPECT_EQ(mount->Genre(), "First genre");
  EXPECT_EQ(mount->ContentType(), "audio/mpeg");
  EXPECT_EQ(mount->GetReader(), first->GetReader());

  LoopbackPair second_pair;
  auto second = Encoder(second_pair, "Second", mount);
  ASSERT_TRUE(second);
  ASSERT_TRUE(WaitFor([&] { return second->Connected(); }, kEventWait));
  EXPECT_EQ(mount->GetActiveSource(), first);
  EXPECT_EQ(mount->GetSources().size(), 2u);

  // The first encoder hangs up: the standby takes over on the first source's thread, without a
  // disconnect edge.
  first_pair.CloseClient();
  ASSERT_TRUE(active_is(second));
  EXPECT_EQ(mount->Name(), "Second");
  EXPECT_EQ(mount->GetReader(), second->GetReader());
  EXPECT_EQ(MountList::TotalActiveMounts(), base + 1);

  second_pair.CloseClient();
  ASSERT_TRUE(WaitFor([&] { return !mount->IsConnected(); }, kEventWait));
  EXPECT_EQ(mount->GetActiveSource(), nullptr);
  EXPECT_EQ(mount->GetReader(), nullptr);
  EXPECT_TRUE(mount->GetSources().empty());
  EXPECT_EQ(MountList::TotalActiveMounts(), base);

  // The registry's worker reaps both; nothing else holds the mount then.
  EXPECT_TRUE(WaitFor(
      [&] {
        return !SourceList::GetSourceByUUID(first->GetUUID()) &&
               !SourceList::GetSourceByUUID(second->GetUUID());
      },
      kEventWait));
  std::weak_ptr<Mount> watch = mount;
  mount.reset();
  first.reset();
  second.reset();
  EXPECT_TRUE(watch.expired());
  testsupport::ResetConfigTree();
}

// The relay still connects to an address that never answers when the live encoder hangs up:
// the standby, connected, takes over at once instead of waiting behind the relay.
TEST(MountPush, StandbyTakesOverBesideARelayThatNeverAnswers) {
  testsupport::ResetConfigTree();
  Config::Get("SocketTimeout", true)->SetValue("60");
  testsupport::SilentPeer upstream;
  auto mount = std::make_shared<Mount>(
      "/live", 1,
      testsupport::AddSourceGroup(
          "1", {{"Relay", "http://127.0.0.1:" + std::to_string(upstream.port()) + "/live"}}));
  mount->Start();
  ASSERT_TRUE(WaitFor([&] { return mount->GetRelaySource() != nullptr; }, kEventWait));
  std::shared_ptr<Source> relay = mount->GetRelaySource();
  auto live_is = [&](const std::shared_ptr<Source>& source) {
    return WaitFor([&] { return mount->GetActiveSource() == source && mount->IsConnected(); },
                   kEventWait);
  };

  LoopbackPair first_pair;
  auto first = Encoder(first_pair, "First", mount);
  ASSERT_TRUE(first);
  ASSERT_TRUE(live_is(first));
  LoopbackPair second_pair;
  auto second = Encoder(second_pair, "Second", mount);
  ASSERT_TRUE(second);
  ASSERT_TRUE(WaitFor([&] { return second->Connected(); }, kEventWait));
  EXPECT_EQ(mount->GetActiveSource(), first);

  first_pair.CloseClient();
  EXPECT_TRUE(live_is(second)) << "the standby waits behind the relay";
  EXPECT_EQ(mount->Name(), "Second");
  second_pair.CloseClient();
  ASSERT_TRUE(WaitFor([&] { return !mount->IsConnected(); }, kEventWait));
  EXPECT_EQ(mount->GetRelaySource(), relay) << "the relay was still connecting all along";
  EXPECT_FALSE(relay->Stopped());
  mount->WaitForStop();
  testsupport::ResetConfigTree();
}

std::string ClosedAddress(const std::string& name) {
  return "http://127.0.0.1:" + std::to_string(testsupport::FreePort()) + "/" + name;
}

// Encoders come and go while the mount thread keeps retrying relay addresses that refuse every
// connection (its clock moves a second at every reading, so it retries at every pass). A
// receiver attaches its encoder's source right after making it, but its worker may be held up
// until the source's own thread has raised its connect event, which then reaches no mount:
// every other round attaches only then. Each encoder goes live, and the mount goes down when it
// leaves.
TEST(MountPush, EveryEncoderGoesLiveWhileTheRelayWalkRetries) {
  constexpr int kRounds = 40;
  testsupport::ResetConfigTree();
  testsupport::LogMessages log;
  auto mount =
      std::make_shared<Mount>("/live", 1,
                              testsupport::AddSourceGroup("1", {{"Relay", ClosedAddress("a")},
                                                                {"Relay", ClosedAddress("b")}}));
  auto clock = std::make_shared<std::atomic<time_t>>(1000000);
  MountStatsTestPeer::SetClock(*mount, [clock] { return clock->fetch_add(1); });
  mount->Start();
  ASSERT_TRUE(WaitFor([&] { return mount->GetRelaySource() != nullptr; }, kEventWait));

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    LoopbackPair pair;
    auto request = testsupport::ParseRequest(
        pair, "SOURCE /live HTTP/1.0\r\nContent-Type: audio/mpeg\r\nicy-name: Encoder " +
                  std::to_string(round) + "\r\n\r\n");
    ASSERT_TRUE(request);
    auto source = std::make_shared<PushSource>(request);
    source->SetPath("/live");
    SourceList::Add(source);
    if (round % 2 == 1) {
      ASSERT_TRUE(WaitFor([&] { return source->Connected(); }, kEventWait));
    }
    mount->AddSource(source);
    ASSERT_TRUE(WaitFor([&] { return mount->GetActiveSource() == source && mount->IsConnected(); },
                        kEventWait))
        << "the encoder never went live";
    pair.CloseClient();
    ASSERT_TRUE(WaitFor([&] { return !mount->IsConnected(); }, kEventWait));
  }
  mount->WaitForStop();
  std::size_t attempts = 0;
  for (const std::string& line : log.Take()) {
    attempts += line.find("> Relay Connect Failed (A: ") != std::string::npos ? 1 : 0;
  }
  EXPECT_GT(attempts, 2u) << "the walk kept retrying meanwhile";
  testsupport::ResetConfigTree();
}

} // namespace
