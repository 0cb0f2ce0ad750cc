// The handshake policy without sockets: peers that say what their clients sent, and a clock the
// test moves. A network waits past its share of the places and its newest waiting hello gets the
// next one; a retry request is asked under pressure; room is made in its order, never by a whole
// hello that waits nor by a client that answered.

#include "server/HandshakePolicy.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Sight = HandshakePolicy::Peer::Sight;
using Step = HandshakePolicy::Step;

std::int64_t now_ms = 0;

class FakePeer : public HandshakePolicy::Peer {
public:
  Sight Look() override { return sight; }
  void End() override { ended = true; }
  void GoOn() override { ++go_ons; }
  using Peer::FlightOut;

  Sight sight = Sight::NOTHING;
  bool ended = false;
  int go_ons = 0;
};

class HandshakePolicyTest : public ::testing::Test {
protected:
  void SetUp() override { now_ms = 1000000; }

  FakePeer& Join(std::uint64_t network, Sight sight = Sight::NOTHING,
                 std::size_t bound = kLargeBound) {
    FakePeer& peer = peers_.emplace_back();
    peer.sight = sight;
    policy_.Join(peer, network, bound);
    return peer;
  }
  // A peer of `network` holding a place, its client silent.
  FakePeer& Placed(std::uint64_t network) {
    FakePeer& peer = Join(network, Sight::WHOLE);
    EXPECT_EQ(policy_.Whole(peer, false), Step::GO_ON);
    peer.sight = Sight::NOTHING;
    return peer;
  }

  static constexpr std::size_t kLargeBound = 4096;
  HandshakePolicy policy_{[] { return now_ms; }, [] {}};
  std::deque<FakePeer> peers_;
};

TEST_F(HandshakePolicyTest, ANetworkPastItsPlacesWaitsAndItsNewestHelloGetsTheNextPlace) {
  std::vector<FakePeer*> placed;
  for (std::size_t i = 0; i < HandshakePolicy::kNetworkPlaces; ++i) {
    placed.push_back(&Placed(1));
  }
  FakePeer& older = Join(1, Sight::WHOLE);
  FakePeer& newer = Join(1, Sight::WHOLE);
  EXPECT_EQ(policy_.Whole(older, false), Step::WAIT);
  EXPECT_EQ(policy_.Whole(newer, false), Step::WAIT);
  EXPECT_FALSE(newer.FlightOut());
  FakePeer& elsewhere = Join(2, Sight::WHOLE);
  EXPECT_EQ(policy_.Whole(elsewhere, false), Step::GO_ON) << "another network waits for nothing";

  policy_.Leave(*placed.front());
  EXPECT_EQ(newer.go_ons, 1) << "the newest waiting hello was not told";
  EXPECT_EQ(older.go_ons, 0);
  EXPECT_EQ(policy_.Whole(newer, false), Step::GO_ON);
  EXPECT_TRUE(newer.FlightOut());
  EXPECT_EQ(policy_.Whole(older, false), Step::WAIT);

  // A place whose client left the flight unanswered for the grace goes to the network's next
  // hello; one whose client answered stays.
  now_ms += HandshakePolicy::kAnswerGraceMs;
  placed[1]->sight = Sight::PART;
  EXPECT_EQ(policy_.Whole(older, false), Step::GO_ON);
  EXPECT_FALSE(placed[1]->ended) << "a client that answered lost its place";
  EXPECT_TRUE(placed[2]->ended);
  EXPECT_EQ(policy_.Places(), HandshakePolicy::kNetworkPlaces + 1);
  for (FakePeer& peer : peers_) {
    policy_.Leave(peer);
  }
  EXPECT_EQ(policy_.Waiting(), 0u);
}

// Nothing tells a waiting hello that its network's places went quiet: it asks again when the
// oldest of them may go, and then takes it.
TEST_F(HandshakePolicyTest, AWaitingHelloIsToldWhenItsNetworksOldestPlaceMayGo) {
  FakePeer& oldest = Placed(1);
  now_ms += 300;
  for (std::size_t i = 1; i < HandshakePolicy::kNetworkPlaces; ++i) {
    Placed(1);
  }
  FakePeer& waiting = Join(1, Sight::WHOLE);
  EXPECT_EQ(policy_.RecheckMs(waiting), -1) << "told before it waits";
  now_ms += 100;
  ASSERT_EQ(policy_.Whole(waiting, false), Step::WAIT);
  EXPECT_EQ(policy_.RecheckMs(waiting), HandshakePolicy::kAnswerGraceMs - 400);

  now_ms += HandshakePolicy::kAnswerGraceMs - 400;
  EXPECT_EQ(policy_.Whole(waiting, false), Step::GO_ON);
  EXPECT_TRUE(oldest.ended);
  EXPECT_EQ(policy_.RecheckMs(waiting), -1) << "told while it holds a place";

  // Places past their grace whose clients answered: again after a grace, not at once.
  now_ms += 400;
  for (FakePeer& peer : peers_) {
    peer.sight = peer.ended ? peer.sight : Sight::PART;
  }
  FakePeer& next = Join(1, Sight::WHOLE);
  ASSERT_EQ(policy_.Whole(next, false), Step::WAIT);
  EXPECT_EQ(policy_.RecheckMs(next), HandshakePolicy::kAnswerGraceMs);
}

TEST_F(HandshakePolicyTest, UnderPressureAHelloThatCanBeAskedForARetryIsAsked) {
  FakePeer& calm = Join(1, Sight::WHOLE);
  EXPECT_EQ(policy_.Whole(calm, true), Step::GO_ON) << "asked without pressure";
  policy_.Leave(calm);

  for (std::size_t i = 0; i < HandshakePolicy::kHelloPressure; ++i) {
    Join(1, Sight::PART);
  }
  FakePeer& asked = Join(1, Sight::WHOLE);
  FakePeer& cannot = Join(1, Sight::WHOLE);
  EXPECT_EQ(policy_.Whole(asked, true), Step::ASK_RETRY);
  ASSERT_TRUE(policy_.RetryOut(asked));
  EXPECT_TRUE(asked.FlightOut());
  EXPECT_EQ(policy_.Retried(), 1u);
  EXPECT_EQ(policy_.Whole(cannot, false), Step::GO_ON) << "a hello no retry fits waited";
  EXPECT_EQ(policy_.Whole(asked, true), Step::GO_ON) << "the second hello";
  EXPECT_EQ(policy_.Retried(), 0u);
  EXPECT_EQ(policy_.Places(), 2u);

  // Every place taken is pressure too.
  for (FakePeer& peer : peers_) {
    policy_.Leave(peer);
  }
  FakePeer& longest = Placed(0);
  for (std::size_t network = 1; network < HandshakePolicy::kMaxPlaces; ++network) {
    Placed(network);
  }
  FakePeer& late = Join(9999, Sight::WHOLE);
  EXPECT_EQ(policy_.Whole(late, true), Step::ASK_RETRY);
  bool ended_one = false;
  EXPECT_EQ(policy_.Whole(late, false, &ended_one), Step::GO_ON);
  EXPECT_TRUE(ended_one);
  EXPECT_TRUE(longest.ended) << "the longest waiting place did not end";
  EXPECT_EQ(policy_.Places(), HandshakePolicy::kMaxPlaces);
}

TEST_F(HandshakePolicyTest, PastTheBoundAJoinEndsTheLongestWaitingThatHasNotAnswered) {
  constexpr std::size_t kBound = 4;
  FakePeer& answered = Join(1, Sight::WHOLE, kBound);
  ASSERT_EQ(policy_.Whole(answered, false), Step::GO_ON);
  answered.sight = Sight::PART;
  for (std::uint64_t network = 2; network <= kBound; ++network) {
    Join(network, Sight::WHOLE, kBound);
  }
  EXPECT_FALSE(policy_.MakeRoom(kBound));
  Join(9, Sight::WHOLE, kBound);
  EXPECT_FALSE(answered.ended);
  EXPECT_TRUE(peers_[1].ended);
  EXPECT_EQ(policy_.Waiting(), kBound);
}

// A full waiting list: what each entry is, and which of them MakeRoom ends.
enum class Kind { ARRIVING, RETRY_OUT, PLACE };

struct Waiting {
  std::uint64_t network;
  Kind kind;
  Sight sight;
  // How long its flight or retry request has been out.
  std::int64_t age_ms = 0;
};

struct RoomCase {
  const char* what;
  std::vector<Waiting> first;
  // The entries of `first` that end; none: no room.
  std::vector<std::size_t> ended;
};

TEST_F(HandshakePolicyTest, RoomIsMadeInItsOrderAndNeverByAWholeHelloOrAnAnswer) {
  constexpr std::size_t kBound = 16;
  constexpr std::int64_t kAnswer = HandshakePolicy::kAnswerGraceMs;
  constexpr std::int64_t kRetry = HandshakePolicy::kRetryGraceMs;
  const Waiting whole{1, Kind::ARRIVING, Sight::WHOLE};
  const RoomCase cases[] = {
      {"a whole hello", {whole}, {}},
      {"half a hello", {{1, Kind::ARRIVING, Sight::PART}}, {0}},
      {"nothing", {{1, Kind::ARRIVING, Sight::NOTHING}}, {0}},
      {"two peers gone, both",
       {{1, Kind::ARRIVING, Sight::GONE}, whole, {3, Kind::PLACE, Sight::GONE}},
       {0, 2}},
      {"a flight unanswered within the grace", {{1, Kind::PLACE, Sight::NOTHING, kAnswer - 1}}, {}},
      {"a flight unanswered for the grace", {{1, Kind::PLACE, Sight::NOTHING, kAnswer}}, {0}},
      {"a flight answered long ago", {{1, Kind::PLACE, Sight::PART, 10 * kAnswer}}, {}},
      {"a retry request within its grace", {{1, Kind::RETRY_OUT, Sight::NOTHING, kRetry - 1}}, {}},
      {"a retry request unanswered before a half hello",
       {{1, Kind::ARRIVING, Sight::PART}, {2, Kind::RETRY_OUT, Sight::NOTHING, kRetry}},
       {1}},
      {"a network past its share before a half hello",
       {{1, Kind::ARRIVING, Sight::PART},
        {7, Kind::ARRIVING, Sight::WHOLE},
        {7, Kind::ARRIVING, Sight::WHOLE},
        {7, Kind::ARRIVING, Sight::WHOLE}},
       {1}},
      {"a network past its share keeps its answered",
       {{7, Kind::PLACE, Sight::PART},
        {7, Kind::ARRIVING, Sight::WHOLE},
        {7, Kind::ARRIVING, Sight::WHOLE}},
       {1}},
  };
  for (const RoomCase& c : cases) {
    SCOPED_TRACE(c.what);
    int rooms_left = 0;
    HandshakePolicy policy([] { return now_ms; }, [&rooms_left] { ++rooms_left; });
    std::deque<FakePeer> peers;
    const std::int64_t at = now_ms;
    for (std::size_t i = 0; i < kBound; ++i) {
      // Those after the case's own are whole hellos of networks of their own.
      const Waiting w =
          i < c.first.size() ? c.first[i] : Waiting{100 + i, Kind::ARRIVING, Sight::WHOLE};
      FakePeer& peer = peers.emplace_back();
      policy.Join(peer, w.network, kBound);
      now_ms = at - w.age_ms;
      if (w.kind == Kind::PLACE) {
        ASSERT_TRUE(policy.TakePlace(peer));
      } else if (w.kind == Kind::RETRY_OUT) {
        ASSERT_TRUE(policy.RetryOut(peer));
      }
      now_ms = at;
      peer.sight = w.sight;
    }
    EXPECT_EQ(policy.MakeRoom(kBound), !c.ended.empty());
    for (std::size_t i = 0; i < peers.size(); ++i) {
      const bool expected = std::find(c.ended.begin(), c.ended.end(), i) != c.ended.end();
      EXPECT_EQ(peers[i].ended, expected) << "entry " << i;
    }
    EXPECT_EQ(policy.Waiting(), kBound - c.ended.size());
    if (c.ended.empty()) {
      // The listener waits for room: one leaving tells it.
      EXPECT_EQ(rooms_left, 0);
      policy.Leave(peers.back());
      EXPECT_EQ(rooms_left, 1);
    }
    for (FakePeer& peer : peers) {
      policy.Leave(peer);
    }
  }
}

} // namespace
