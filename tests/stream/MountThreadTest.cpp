#include "process/Hooks.h"
#include "stream/Mount.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "directory/Publication.h"
#include "stream/MountList.h"
#include "support/ConfigTestSupport.h"
#include "support/MountTestSupport.h"
#include "support/TestSupport.h"

namespace {

using testsupport::AddSourceGroup;
using testsupport::FakeSource;
using Messages = std::vector<std::string>;

class MountThreadTest : public ::testing::Test {
protected:
  void SetUp() override {
    Hooks::Install(); // a mount makes its directory publication through the hooks
    testsupport::ResetConfigTree();
    log_.Take();
  }
  void TearDown() override { testsupport::ResetConfigTree(); }

  testsupport::LogMessages log_;
};

TEST_F(MountThreadTest, SecondStartIsRefusedAndDisabledMountNeverStarts) {
  auto mount = std::make_shared<Mount>("/a", 1, AddSourceGroup("1", {}));
  mount->Start();
  EXPECT_TRUE(mount->IsRunning());
  mount->Start();
  mount->WaitForStop();
  EXPECT_FALSE(mount->IsRunning());
  EXPECT_EQ(log_.Take(), (Messages{"Attempting to start duplicate thread on Mount /a.",
                                   "Closing Mount /a down"}));

  auto off = std::make_shared<Mount>("/off", 2, AddSourceGroup("2", {{"Disabled", "yes"}}));
  off->Start();
  EXPECT_FALSE(off->IsRunning());
  off->WaitForStop();
  EXPECT_EQ(log_.Take(), Messages{});
}

TEST_F(MountThreadTest, StartsAtTheSameTimeRunOneThreadThatStopJoins) {
  // Two starters released together: the loser must be refused, not wait for the winner's
  // thread, which runs until it is told to stop.
  constexpr int kRounds = 20;
  struct Shared {
    std::atomic<bool> done{false};
  };
  auto shared = std::make_shared<Shared>();
  auto group = AddSourceGroup("1", {});
  std::thread rounds([shared, group] {
    for (int round = 0; round < kRounds; ++round) {
      auto mount = std::make_shared<Mount>("/race", 1, group);
      std::atomic<int> ready{0};
      auto start = [&] {
        ready.fetch_add(1);
        while (ready.load() < 2) {
        }
        mount->Start();
      };
      std::thread first(start);
      std::thread second(start);
      first.join();
      second.join();
      mount->WaitForStop();
    }
    shared->done.store(true);
  });
  if (!testsupport::WaitFor([&] { return shared->done.load(); }, std::chrono::seconds(20))) {
    rounds.detach();
    FAIL() << "a second Start waits for the running mount thread";
  }
  rounds.join();
  Messages expected;
  for (int round = 0; round < kRounds; ++round) {
    expected.push_back("Attempting to start duplicate thread on Mount /race.");
    expected.push_back("Closing Mount /race down");
  }
  EXPECT_EQ(log_.Take(), expected);
}

TEST_F(MountThreadTest, ShutdownDropsSourcesStopsRelayAndCanRestart) {
  auto mount = std::make_shared<Mount>("/live", 1, AddSourceGroup("1", {{"Public", "always"}}));
  auto relay = std::make_shared<FakeSource>("Relay");
  mount->AddSource(relay);
  MountTestPeer::SetRelay(*mount, relay);
  relay->Connect();
  auto encoder = std::make_shared<FakeSource>("Encoder");
  mount->AddSource(encoder);
  encoder->Connect();
  auto standby = std::make_shared<FakeSource>("Standby");
  mount->AddSource(standby);
  standby->Connect();
  ASSERT_EQ(mount->GetActiveSource(), encoder);
  ASSERT_TRUE(mount->GetPublication()->IsRunning());
  const auto active_mounts = MountList::TotalActiveMounts();

  mount->Start();
  mount->SignalStop();
  ASSERT_TRUE(testsupport::WaitFor([&] { return !mount->IsRunning(); }, std::chrono::seconds(5)));

  EXPECT_EQ(MountList::TotalActiveMounts(), active_mounts - 1);
  EXPECT_FALSE(mount->IsConnected());
  EXPECT_EQ(mount->GetActiveSource(), nullptr);
  EXPECT_FALSE(mount->GetPublication()->IsRunning());
  EXPECT_TRUE(mount->GetSources().empty());
  EXPECT_TRUE(relay->Stopped());
  EXPECT_FALSE(encoder->Stopped());
  EXPECT_FALSE(standby->Stopped());
  EXPECT_EQ(mount->ContentType(), "application/octet-stream");
  EXPECT_EQ(log_.Take(), Messages{"Closing Mount /live down"});

  // The relay no longer reports to the mount; the pushed sources still do until they leave.
  relay->Disconnect();
  standby->Disconnect();
  EXPECT_EQ(mount->GetActiveSource(), nullptr);

  // A mount whose thread ended starts again, joining the ended thread first, and keeps running
  // until it is told to stop.
  mount->Start();
  EXPECT_TRUE(mount->IsRunning());
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  EXPECT_TRUE(mount->IsRunning());
  mount->WaitForStop();
  EXPECT_FALSE(mount->IsRunning());
  EXPECT_EQ(log_.Take(), Messages{"Closing Mount /live down"});

  // Once the sources are gone (the source registry reaps them), nothing holds the mount.
  std::weak_ptr<Mount> watch = mount;
  encoder->Disconnect();
  mount.reset();
  relay.reset();
  encoder.reset();
  standby.reset();
  EXPECT_TRUE(watch.expired());
}

} // namespace
