// Faults in a relay tree of four server processes on their own loopback addresses (origin,
// two edges, an edge of the first edge): an edge killed while its listeners play, the origin
// frozen for longer than a relay's read time-out, the origin's encoder leaving and coming
// back. Each ends within a bound, and the listeners that should play on do.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/MediaFixtures.h"
#include "support/RelayTree.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::PlayingListener;
using testsupport::ReceiverServer;
using testsupport::RelayTree;
using testsupport::WaitFor;
using Clock = std::chrono::steady_clock;

constexpr auto kTitleWait = 15s;
// A relay stops reading an upstream that sends nothing after this long.
constexpr auto kReadTimeout = 30s;
// 128 kbit/s.
constexpr double kBytesPerSecond = 16000;
// The relay walk's wait plus the whole-second clock it is measured on, and the relay's
// connection attempt.
constexpr auto kWalkBound =
    std::chrono::seconds(RelayTree::kDisconnectWait + 1 + RelayTree::kSocketTimeout);
// Allowance for starting processes and the sanitizers' pace.
constexpr auto kSlack = 3s;

std::chrono::milliseconds Since(Clock::time_point then) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - then);
}

std::string Connected(const ReceiverServer& edge) {
  return "> Relay Connected (A: " + edge.host() + ")";
}

// Waits until `text` occurs `count` times in the edge's event log.
bool WaitForCount(const ReceiverServer& server, const std::string& text, int count,
                  std::chrono::milliseconds timeout) {
  return WaitFor([&] { return RelayTree::CountInLog(server, text) >= count; }, timeout);
}

class FaultRelayTree : public ::testing::Test {
protected:
  void SetUp() override {
    if (!testsupport::HaveMedia()) {
      GTEST_SKIP() << "ffmpeg is missing";
    }
    tree = std::make_unique<RelayTree>();
    ASSERT_EQ(tree->Trouble(), "");
    for (int e = 0; e < RelayTree::kEdges; ++e) {
      listeners.push_back(
          std::make_unique<PlayingListener>(tree->edge(e).host(), tree->edge(e).port(), "/live"));
      ASSERT_TRUE(listeners.back()->WaitForHeader(10s)) << listeners.back()->Header();
    }
    ASSERT_TRUE(tree->SetStandbyTitle("Standby Music"));
    ASSERT_TRUE(tree->SetTitle("Before The Fault"));
    for (auto& listener : listeners) {
      ASSERT_TRUE(listener->WaitForTitle("Before The Fault", kTitleWait));
    }
  }

  // Whatever happened, the relay account's password shows in no server's logs.
  void TearDown() override {
    listeners.clear();
    if (!tree) {
      return;
    }
    const std::string logs = tree->StopAndCollectLogs();
    EXPECT_EQ(logs.find(RelayTree::kRelayPassword), std::string::npos) << logs;
    EXPECT_EQ(logs.find(RelayTree::kRelayCredentials64), std::string::npos) << logs;
  }

  PlayingListener& listener(int edge) { return *listeners[static_cast<std::size_t>(edge)]; }

  // Every listener but the ones of `except` gets the title and then a second of audio, on the
  // connection it had from the start, with its blocks in place.
  void ExpectAllPlay(const std::string& title, int except = -1) {
    ASSERT_TRUE(tree->SetTitle(title));
    for (int e = 0; e < RelayTree::kEdges; ++e) {
      if (e == except) {
        continue;
      }
      SCOPED_TRACE(tree->edge(e).host());
      EXPECT_TRUE(listener(e).WaitForTitle(title, kTitleWait)) << tree->edge(e).EventLog();
      const auto from = Clock::now();
      EXPECT_TRUE(WaitFor([&] { return listener(e).BytesSince(from) >= kBytesPerSecond; }, 5s));
      EXPECT_FALSE(listener(e).Closed());
      const std::vector<std::string> titles = listener(e).Titles();
      EXPECT_TRUE(titles.empty() || titles.front() != "(blocks out of place)");
    }
  }

  std::unique_ptr<RelayTree> tree;
  std::vector<std::unique_ptr<PlayingListener>> listeners;
};

// The first edge, which the edge of the edge relays, is killed and started again: the second
// edge's listener plays on undisturbed; the restarted edge relays the origin at once, and the
// edge of the edge relays it again within its walk's wait.
TEST_F(FaultRelayTree, KilledEdgeRelaysAgainWhileTheOtherEdgePlaysOn) {
  ReceiverServer& killed = tree->edge(0);
  ReceiverServer& deeper = tree->edge(2);
  const int killed_relays = RelayTree::CountInLog(killed, Connected(killed));
  const int deeper_relays = RelayTree::CountInLog(deeper, Connected(deeper));
  const auto kill_time = Clock::now();
  killed.Kill();
  EXPECT_TRUE(WaitFor([&] { return listener(0).Closed(); }, 5s));
  // The edge of the edge loses its upstream; its walk keeps asking and is refused.
  EXPECT_TRUE(deeper.WaitForLog("> Relay Disconnected", 10s)) << deeper.EventLog();
  EXPECT_TRUE(
      deeper.WaitForLog("<" + killed.Url("/live") + "> Relay Connect Failed (A: none)", 10s))
      << deeper.EventLog();
  std::this_thread::sleep_for(2s);

  ASSERT_TRUE(killed.Restart());
  const auto restarted = Clock::now();
  ASSERT_TRUE(WaitForCount(killed, Connected(killed), killed_relays + 1, kWalkBound + kSlack))
      << killed.EventLog();
  const auto killed_back = Since(restarted);
  const auto relaying = Clock::now();
  ASSERT_TRUE(WaitForCount(deeper, Connected(deeper), deeper_relays + 1, kWalkBound + kSlack))
      << deeper.EventLog();
  const auto deeper_back = Since(relaying);
  RecordProperty("restarted_edge_relays_after_ms", static_cast<int>(killed_back.count()));
  RecordProperty("edge_of_edge_relays_after_ms", static_cast<int>(deeper_back.count()));

  // Undisturbed: the second edge's listener never went quiet and kept the stream's rate.
  const auto outage = Since(kill_time);
  const auto silence = listener(1).LongestSilenceSince(kill_time);
  RecordProperty("other_edge_longest_silence_ms", static_cast<int>(silence.count()));
  EXPECT_LT(silence, 2500ms);
  EXPECT_GE(static_cast<double>(listener(1).BytesSince(kill_time)),
            0.7 * kBytesPerSecond * static_cast<double>(outage.count()) / 1000.0);

  // The listener of the edge of the edge stayed and plays again, as does a new listener of the
  // restarted edge.
  listeners[0] = std::make_unique<PlayingListener>(killed.host(), killed.port(), "/live");
  ASSERT_TRUE(listener(0).WaitForHeader(10s)) << listener(0).Header();
  ExpectAllPlay("After The Restart");
}

// The origin is frozen (SIGSTOP) until both edges have given up on their relays after the read
// time-out and their walks' next attempts have timed out too; the standby edge's listener moves
// to its fallback meanwhile. Thawed (SIGCONT), the origin is relayed again within the walk's
// wait, and every listener hears it, the standby edge's back on its own mount.
TEST_F(FaultRelayTree, FrozenOriginIsGivenUpAndRelayedAgain) {
  const std::vector<int> direct{0, 1};
  std::vector<int> relays;
  for (int e : direct) {
    relays.push_back(RelayTree::CountInLog(tree->edge(e), Connected(tree->edge(e))));
  }
  tree->origin().Signal(SIGSTOP);
  // No edge gives up before the read time-out (its whole-second clock may take a second off).
  EXPECT_FALSE(WaitFor(
      [&] {
        for (int e : direct) {
          if (RelayTree::CountInLog(tree->edge(e), "> Relay Disconnected") > 0) {
            return true;
          }
        }
        return false;
      },
      kReadTimeout - 2s));
  for (int e : direct) {
    ReceiverServer& edge = tree->edge(e);
    EXPECT_TRUE(edge.WaitForLog(
        "> Relay Disconnected [Error: (110) Connection timed out] (A: " + edge.host() + ")", 10s))
        << edge.EventLog();
  }
  EXPECT_TRUE(listener(1).WaitForTitle("Standby Music", 10s)) << tree->edge(1).EventLog();
  const auto on_standby = Clock::now();
  for (int e : direct) {
    ReceiverServer& edge = tree->edge(e);
    // The address shows without the relay account.
    const std::string address = "http://***@" + tree->origin().host() + ":" +
                                std::to_string(tree->origin().port()) + "/live";
    EXPECT_TRUE(edge.WaitForLog("<" + address + "> Relay Connect Failed (A: " + edge.host() + ")",
                                kWalkBound + kSlack))
        << edge.EventLog();
  }
  // The standby plays to the listener meanwhile.
  EXPECT_TRUE(WaitFor([&] { return listener(1).BytesSince(on_standby) >= kBytesPerSecond; }, 5s));

  tree->origin().Signal(SIGCONT);
  for (std::size_t i = 0; i < direct.size(); ++i) {
    ReceiverServer& edge = tree->edge(direct[i]);
    EXPECT_TRUE(WaitForCount(edge, Connected(edge), relays[i] + 1, kWalkBound + kSlack))
        << edge.EventLog();
  }
  ExpectAllPlay("After The Thaw");
  const std::vector<std::string> titles = listener(1).Titles();
  EXPECT_NE(std::find(titles.begin(), titles.end(), "Standby Music"), titles.end());
}

// The origin's encoder stops: the origin lets the relays go, the edges' walks are told there is
// no source, the standby edge's listener moves to its fallback. The encoder comes back: titles
// and audio resume on every edge.
TEST_F(FaultRelayTree, OriginEncoderLeavesAndComesBack) {
  tree->StopEncoder();
  for (int e : {0, 1}) {
    ReceiverServer& edge = tree->edge(e);
    EXPECT_TRUE(edge.WaitForLog("> Relay Connect Failed [Error: (", 15s)) << edge.EventLog();
  }
  EXPECT_TRUE(listener(1).WaitForTitle("Standby Music", 10s)) << tree->edge(1).EventLog();

  tree->StartEncoder();
  // The encoder's title update is taken once it is on the air again.
  const auto deadline = Clock::now() + 20s;
  while (!tree->SetTitle("Encoder Is Back") && Clock::now() < deadline) {
    std::this_thread::sleep_for(500ms);
  }
  ExpectAllPlay("After The Encoder");
}

} // namespace
