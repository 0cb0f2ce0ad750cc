#include "stream/Mount.h"

#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/Config.h"
#include "core/ThreadPool.h"
#include "stream/PullSource.h"
#include "support/CapturePeer.h"
#include "support/ConfigTestSupport.h"
#include "support/MediaFixtures.h"
#include "support/MountStatsPeer.h"
#include "support/MountTestSupport.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::AddSourceGroup;
using testsupport::CapturePeer;
using testsupport::WaitFor;

// Relays are reaped by the source registry's worker on the pool.
class PoolEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    Config::Get("ThreadPool", true)->SetValue("3");
    ThreadPool::Start();
  }
  void TearDown() override { ThreadPool::WaitForStop(); }
};

const auto* const kPool = ::testing::AddGlobalTestEnvironment(new PoolEnvironment);

std::string ClosedAddress(const std::string& name) {
  return "http://127.0.0.1:" + std::to_string(testsupport::FreePort()) + "/" + name;
}

// Drives the relay step the way the mount thread does, one pass at a time, with the walk's
// state of one run and an injected clock.
class Walk {
public:
  explicit Walk(Mount& mount) : mount_(mount) {
    MountStatsTestPeer::SetClock(mount_, [this] { return now; });
  }

  // One pass. Answers the address of the relay it started, or "" when it started none; a
  // started relay has failed and been stopped by the mount when this returns.
  std::string Pass() {
    std::shared_ptr<Source> before = mount_.GetRelaySource();
    MountStatsTestPeer::RelayStep(mount_, start_over, first_attempt);
    std::shared_ptr<Source> relay = mount_.GetRelaySource();
    if (!relay || relay == before) {
      return "";
    }
    EXPECT_TRUE(WaitFor([&] { return relay->Stopped(); }, 5s));
    return relay->GetDescription().ip;
  }

  time_t now = 1000000;
  time_t start_over = 0;
  bool first_attempt = true;

private:
  Mount& mount_;
};

class MountRelayTest : public ::testing::Test {
protected:
  void SetUp() override { testsupport::ResetConfigTree(); }
  void TearDown() override { testsupport::ResetConfigTree(); }
};

// Two failing addresses: A, B, then A as a start-over, each on the pass after the previous
// relay stopped; B only once more than DisconnectWait seconds have passed since that start-over,
// then A again at once.
TEST_F(MountRelayTest, WalkOverTwoFailingAddresses) {
  const std::string a = ClosedAddress("a");
  const std::string b = ClosedAddress("b");
  auto mount = std::make_shared<Mount>(
      "/relayed", 1, AddSourceGroup("1", {{"Relay", a}, {"Relay", b}, {"DisconnectWait", "10"}}));
  Walk walk(*mount);
  const time_t t = walk.now;

  EXPECT_EQ(walk.Pass(), a);
  EXPECT_EQ(walk.Pass(), b);
  EXPECT_EQ(walk.Pass(), a);
  EXPECT_EQ(walk.start_over, t);
  EXPECT_EQ(walk.Pass(), "");
  walk.now = t + 10;
  EXPECT_EQ(walk.Pass(), "") << "10 seconds are not more than DisconnectWait";
  walk.now = t + 11;
  EXPECT_EQ(walk.Pass(), b);
  EXPECT_EQ(walk.Pass(), a);
  EXPECT_EQ(walk.start_over, t + 11);
  EXPECT_EQ(walk.Pass(), "");
  EXPECT_TRUE(mount->GetSources().empty()) << "failed relays are detached";
  EXPECT_FALSE(mount->IsConnected());
}

// One address: the first failure is retried on the next pass as a start-over, later retries
// wait for more than DisconnectWait seconds. An address removed from the list sends the walk
// to the first address, without a start-over.
TEST_F(MountRelayTest, SingleAddressAndRemovedPosition) {
  const std::string a = ClosedAddress("a");
  auto group = AddSourceGroup("1", {{"Relay", a}});
  auto mount = std::make_shared<Mount>("/relayed", 1, group);
  Walk walk(*mount);
  const time_t t = walk.now;

  EXPECT_EQ(walk.Pass(), a);
  EXPECT_EQ(walk.Pass(), a);
  EXPECT_EQ(walk.start_over, t);
  walk.now = t + 30;
  EXPECT_EQ(walk.Pass(), "") << "DisconnectWait defaults to 30";
  walk.now = t + 31;
  EXPECT_EQ(walk.Pass(), a);
  EXPECT_EQ(walk.start_over, t + 31);

  const std::string b = ClosedAddress("b");
  const std::string c = ClosedAddress("c");
  mount->AddRelayAddress(b);
  mount->AddRelayAddress(c);
  mount->RemoveRelayAddress(a);
  EXPECT_EQ(mount->RelayAddress(), "");
  walk.now = t + 62;
  EXPECT_EQ(walk.Pass(), b);
  EXPECT_EQ(walk.start_over, t + 31) << "no start-over for a removed position";
  EXPECT_EQ(walk.Pass(), c);
}

// A relay whose stream ends stops itself before its disconnect event reaches the mount. Until
// the mount has let it go the walk starts no other relay, so an encoder that connects meanwhile
// takes over from it as from any active relay, instead of waiting as a standby behind a new
// relay that has not connected (one that never answers, here). Then the walk goes on.
TEST_F(MountRelayTest, EncoderConnectingAsTheRelayEndsTakesOver) {
  Config::Get("SocketTimeout", true)->SetValue("60");
  testsupport::SilentPeer silent;
  const std::string address = "http://127.0.0.1:" + std::to_string(silent.port()) + "/live";
  auto mount = std::make_shared<Mount>("/relayed", 1, AddSourceGroup("1", {{"Relay", address}}));
  Walk walk(*mount);
  auto active_name = [&] {
    std::shared_ptr<Source> active = mount->GetActiveSource();
    return active ? active->GetName() : "(none)";
  };
  auto ended = std::make_shared<testsupport::FakeSource>("Relay");
  mount->AddSource(ended);
  MountTestPeer::SetRelay(*mount, ended);
  ended->Connect();
  ASSERT_EQ(mount->GetActiveSource(), ended);

  ended->SignalStop();
  EXPECT_EQ(walk.Pass(), "") << "no relay beside the one the mount still holds";
  auto encoder = std::make_shared<testsupport::FakeSource>("Encoder");
  mount->AddSource(encoder);
  encoder->Connect();
  EXPECT_EQ(active_name(), "Encoder") << "the encoder takes over from the relay at once";
  ended->Disconnect();
  EXPECT_EQ(active_name(), "Encoder");
  EXPECT_TRUE(mount->IsConnected());

  MountStatsTestPeer::RelayStep(*mount, walk.start_over, walk.first_attempt);
  std::shared_ptr<Source> next = mount->GetRelaySource();
  ASSERT_NE(next, ended) << "the walk goes on once the mount has let the relay go";
  EXPECT_EQ(active_name(), "Encoder");
  EXPECT_EQ(mount->GetSources().size(), 2u);
  next->SignalStop();
  EXPECT_TRUE(WaitFor([&] { return mount->GetSources().size() == 1; }, 5s));
  encoder->Disconnect();
  EXPECT_FALSE(mount->IsConnected());
}

// The mount thread keeps a relay running on a real upstream server: the relay becomes the
// active source; the shutdown detaches and stops it, and a restarted thread relays the same
// address again.
TEST_F(MountRelayTest, MountThreadRelaysARealUpstream) {
  if (!testsupport::HaveMedia()) {
    GTEST_SKIP() << "ffmpeg is missing";
  }
  const std::vector<char> mp3 =
      testsupport::ReadBytes(testsupport::MediaFixturePath("mp3-44100-stereo.mp3"));
  ASSERT_FALSE(mp3.empty());
  std::vector<CapturePeer::Piece> pieces{
      {"HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\nicy-name: Upstream\r\n\r\n", {}}};
  constexpr std::size_t kSlice = 4096;
  for (std::size_t at = 0; at + kSlice <= mp3.size(); at += kSlice) {
    pieces.push_back({std::string(mp3.data() + at, kSlice), 30ms});
  }
  CapturePeer upstream(pieces);
  testsupport::LogMessages log;
  auto mount = std::make_shared<Mount>("/relayed", 1,
                                       AddSourceGroup("1", {{"Relay", upstream.Url("/live")}}));

  mount->Start();
  ASSERT_NE(upstream.Next(), "");
  ASSERT_TRUE(WaitFor([&] { return mount->IsConnected(); }, 5s));
  // The relay thread writes its line after the mount counts it connected; a stop before the
  // line would put "Closing Mount" first.
  ASSERT_NE(log.WaitForLine("Relay Connected", 5s), "");
  std::shared_ptr<Source> relay = mount->GetRelaySource();
  ASSERT_TRUE(relay);
  EXPECT_EQ(mount->GetActiveSource(), relay);
  EXPECT_EQ(mount->Name(), "Upstream");

  mount->WaitForStop();
  EXPECT_TRUE(relay->Stopped());
  EXPECT_FALSE(mount->IsConnected());
  EXPECT_TRUE(mount->GetSources().empty());
  EXPECT_TRUE(WaitFor([&] { return !relay->Connected(); }, 5s));
  EXPECT_FALSE(mount->IsConnected()) << "the stopped relay's disconnect reaches no mount";
  const std::vector<std::string> messages = log.Take();
  const std::vector<std::string> expected{"<127.0.0.1> Relay Connected (A: 127.0.0.1) [Upstream: " +
                                              upstream.Url("/live") + "] [Mount: /relayed]",
                                          "Closing Mount /relayed down"};
  EXPECT_EQ(messages, expected) << "a stop while streaming writes no relay line";

  mount->Start();
  EXPECT_NE(upstream.Next(), "") << "a restarted thread relays the address again";
  EXPECT_NE(mount->GetRelaySource(), relay);
  mount->WaitForStop();
}

} // namespace
