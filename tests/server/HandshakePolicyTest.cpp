// The handshake policy without sockets: peers that say what their clients sent, and a clock the
// test moves. Places are shared by networks only once every place is taken; a bounded share of
// the workers steps handshakes, answers first and one network's hellos after another's; a retry
// request is asked under pressure; room is made in its order, never by a whole hello that waits
// within its grace nor by a client that answered. Connections whose handshake ended wait for
// their first request within a bound of their own.

#include "server/HandshakePolicy.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Phase = HandshakePolicy::Phase;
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

constexpr std::size_t kWorkers = 2;

class HandshakePolicyTest : public ::testing::Test {
protected:
  void SetUp() override { now_ms = 1000000; }
  void TearDown() override {
    for (FakePeer& peer : peers_) {
      policy_.Leave(peer);
    }
    EXPECT_EQ(policy_.Working(), 0u);
  }

  FakePeer& Join(std::uint64_t network, Sight sight = Sight::NOTHING,
                 std::size_t bound = kLargeBound) {
    FakePeer& peer = peers_.emplace_back();
    peer.sight = sight;
    policy_.Join(peer, network, bound);
    return peer;
  }
  // A peer of `network` whose whole hello was worked: its place holds the server's flight, its
  // client silent.
  FakePeer& Placed(std::uint64_t network) {
    FakePeer& peer = Join(network, Sight::WHOLE);
    EXPECT_EQ(policy_.Whole(peer, false), Step::GO_ON);
    policy_.Stepped(peer);
    peer.sight = Sight::NOTHING;
    return peer;
  }
  // Fills every place left with worked hellos of `network`.
  void Fill(std::uint64_t network) {
    while (policy_.Places() < HandshakePolicy::kMaxPlaces) {
      Placed(network);
    }
  }

  static constexpr std::size_t kLargeBound = 4096;
  HandshakePolicy policy_{[] { return now_ms; }, kWorkers, [] {}};
  std::deque<FakePeer> peers_;
};

TEST_F(HandshakePolicyTest, TheWorkersShareIsAQuarterRoundedUpAndAtLeastOne) {
  const std::pair<std::size_t, std::size_t> cases[] = {{0, 1}, {1, 1}, {2, 1},  {4, 1},
                                                       {5, 2}, {6, 2}, {14, 4}, {62, 16}};
  for (const auto& [workers, share] : cases) {
    EXPECT_EQ(HandshakePolicy::WorkingBound(workers), share) << workers << " workers";
  }
}

// While places are free a network takes as many as its hellos need: no other network waits for
// them. Once every place is taken, the network holding the most past its share gives up its
// place that waited longest without an answer, never one whose client answered.
TEST_F(HandshakePolicyTest, ANetworkTakesPlacesNoOtherWaitsForAndGivesThemUpOnceTheyAreWanted) {
  std::vector<FakePeer*> own;
  for (std::size_t i = 0; i < 3 * HandshakePolicy::kNetworkPlaces; ++i) {
    own.push_back(&Placed(1));
  }
  EXPECT_EQ(policy_.Places(), 3 * HandshakePolicy::kNetworkPlaces);
  own[0]->sight = Sight::PART;
  Fill(1);
  for (std::uint64_t network : {2, 3}) {
    FakePeer& newcomer = Join(network, Sight::WHOLE);
    bool ended_one = false;
    EXPECT_EQ(policy_.Whole(newcomer, false, &ended_one), Step::GO_ON) << network;
    EXPECT_TRUE(ended_one);
    policy_.Stepped(newcomer);
  }
  EXPECT_FALSE(own[0]->ended) << "a client that answered lost its place";
  EXPECT_TRUE(own[1]->ended);
  EXPECT_TRUE(own[2]->ended);
  EXPECT_FALSE(own[3]->ended);
  EXPECT_EQ(policy_.Places(), HandshakePolicy::kMaxPlaces);
}

// Every network within its share: a newcomer, of any network, ends the longest waiting place
// whose client has not answered, looked for among all of them, so silent places behind many
// that answered still pass to the next hello.
TEST_F(HandshakePolicyTest, SilentPlacesBehindAnsweredOnesPassToTheNextHello) {
  std::vector<FakePeer*> first;
  for (std::size_t i = 0; i < HandshakePolicy::kNetworkPlaces; ++i) {
    first.push_back(&Placed(1));
    first.back()->sight = i < HandshakePolicy::kNetworkPlaces / 2 ? Sight::PART : Sight::NOTHING;
  }
  for (std::uint64_t network = 2; policy_.Places() < HandshakePolicy::kMaxPlaces; ++network) {
    for (std::size_t i = 0; i < HandshakePolicy::kNetworkPlaces; ++i) {
      Placed(network);
    }
  }
  FakePeer& next = Join(1, Sight::WHOLE);
  EXPECT_EQ(policy_.Whole(next, false), Step::GO_ON) << "its network's next hello waited";
  for (std::size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(first[i]->ended, i == HandshakePolicy::kNetworkPlaces / 2) << "place " << i;
  }
  policy_.Stepped(next);
}

// At most the workers' share steps handshakes at once. A hello past it waits, holding no place,
// and is told when a worker frees for it: answers first (a client that answered the server's
// flight, a second hello), then first hellos, a network's after another's and the newest first:
// a network that comes to wait is served next, and of a network's hellos the last that came.
TEST_F(HandshakePolicyTest, AtMostTheWorkersShareStepsAndTheFreedWorkerGoesToAnswersFirst) {
  FakePeer& answering = Placed(9);
  std::vector<FakePeer*> busy = {&Join(1, Sight::WHOLE), &Join(1, Sight::WHOLE)};
  for (FakePeer* peer : busy) {
    ASSERT_EQ(policy_.Whole(*peer, false), Step::GO_ON);
  }
  EXPECT_EQ(policy_.Working(), kWorkers);
  std::vector<FakePeer*> crowd;
  for (int i = 0; i < 3; ++i) {
    crowd.push_back(&Join(1, Sight::WHOLE));
    EXPECT_EQ(policy_.Whole(*crowd.back(), false), Step::WAIT);
  }
  std::vector<FakePeer*> others;
  for (int i = 0; i < 2; ++i) {
    others.push_back(&Join(2, Sight::WHOLE));
    EXPECT_EQ(policy_.Whole(*others.back(), false), Step::WAIT);
  }
  answering.sight = Sight::WHOLE;
  EXPECT_EQ(policy_.Answer(answering), Step::WAIT);
  EXPECT_EQ(policy_.Places(), 3u) << "a hello that waits for a worker holds a place";

  const std::vector<FakePeer*> expected = {&answering, others[1], crowd[2],
                                           others[0],  crowd[1],  crowd[0]};
  for (std::size_t turn = 0; turn < expected.size(); ++turn) {
    SCOPED_TRACE(turn);
    FakePeer& freeing = turn < busy.size() ? *busy[turn] : *expected[turn - busy.size()];
    policy_.Stepped(freeing);
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(expected[i]->go_ons, i <= turn ? 1 : 0) << "waiting " << i;
    }
    EXPECT_EQ(policy_.Working(), kWorkers);
    EXPECT_EQ(expected[turn] == &answering ? policy_.Answer(answering)
                                           : policy_.Whole(*expected[turn], false),
              Step::GO_ON);
  }
}

// A retry request's answer is never held back by its network, however many places that holds;
// with every place taken, it takes one.
TEST_F(HandshakePolicyTest, ASecondHelloIsNeverHeldBackByItsNetwork) {
  Fill(1);
  FakePeer& client = Join(1, Sight::WHOLE);
  ASSERT_EQ(policy_.Whole(client, true), Step::ASK_RETRY) << "every place taken is pressure";
  ASSERT_TRUE(policy_.RetryOut(client));
  EXPECT_TRUE(client.FlightOut());
  EXPECT_EQ(policy_.Retried(), 1u);
  bool ended_one = false;
  EXPECT_EQ(policy_.Whole(client, true, &ended_one), Step::GO_ON);
  EXPECT_TRUE(ended_one);
  EXPECT_EQ(policy_.Retried(), 0u);
  EXPECT_EQ(policy_.Places(), HandshakePolicy::kMaxPlaces);
  policy_.Stepped(client);
}

TEST_F(HandshakePolicyTest, UnderPressureAHelloThatCanBeAskedForARetryIsAsked) {
  FakePeer& calm = Join(1, Sight::WHOLE);
  EXPECT_EQ(policy_.Whole(calm, true), Step::GO_ON) << "asked without pressure";
  policy_.Stepped(calm);

  // A network's worked hellos, however many, are no pressure for another's.
  for (std::size_t i = 0; i < 3 * HandshakePolicy::kNetworkPlaces; ++i) {
    Placed(1);
  }
  FakePeer& elsewhere = Join(2, Sight::WHOLE);
  EXPECT_EQ(policy_.Whole(elsewhere, true), Step::GO_ON) << "asked for a retry request";
  policy_.Stepped(elsewhere);

  // Hellos not yet worked are, those arriving and those waiting for a worker alike.
  for (std::size_t i = 0; i < HandshakePolicy::kHelloPressure / 2; ++i) {
    Join(3, Sight::PART);
  }
  std::vector<FakePeer*> held = {&Join(3, Sight::WHOLE), &Join(3, Sight::WHOLE)};
  for (FakePeer* peer : held) {
    ASSERT_EQ(policy_.Whole(*peer, false), Step::GO_ON);
  }
  for (std::size_t i = 0; i < HandshakePolicy::kHelloPressure / 2; ++i) {
    EXPECT_EQ(policy_.Whole(Join(4, Sight::WHOLE), false), Step::WAIT);
  }
  FakePeer& asked = Join(5, Sight::WHOLE);
  FakePeer& cannot = Join(5, Sight::WHOLE);
  EXPECT_EQ(policy_.Whole(asked, true), Step::ASK_RETRY);
  ASSERT_TRUE(policy_.RetryOut(asked));
  EXPECT_EQ(policy_.Whole(cannot, false), Step::WAIT) << "a hello no retry fits jumped the queue";
  for (FakePeer* peer : held) {
    policy_.Stepped(*peer);
  }
}

TEST_F(HandshakePolicyTest, PastTheBoundAJoinEndsTheLongestWaitingThatHasNotAnswered) {
  constexpr std::size_t kBound = 4;
  FakePeer& answered = Join(1, Sight::WHOLE, kBound);
  ASSERT_EQ(policy_.Whole(answered, false), Step::GO_ON);
  policy_.Stepped(answered);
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
enum class Kind { ARRIVING, WAITS_FOR_WORKER, RETRY_OUT, PLACE };

struct Waiting {
  std::uint64_t network;
  Kind kind;
  Sight sight;
  // How long its flight or retry request has been out, or it has waited for a worker.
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
  constexpr std::int64_t kWorker = HandshakePolicy::kWorkerGraceMs;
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
      {"a retry request unanswered for its grace",
       {{1, Kind::RETRY_OUT, Sight::NOTHING, kRetry}},
       {0}},
      {"the longest waiting that may go, a half hello before a retry request",
       {{1, Kind::ARRIVING, Sight::PART}, {2, Kind::RETRY_OUT, Sight::NOTHING, kRetry}},
       {0}},
      {"the longest waiting that may go, a retry request before a hello waiting for a worker",
       {{2, Kind::RETRY_OUT, Sight::NOTHING, kRetry},
        {1, Kind::WAITS_FOR_WORKER, Sight::WHOLE, kWorker}},
       {0}},
      {"a hello waiting for a worker within its grace",
       {{1, Kind::WAITS_FOR_WORKER, Sight::WHOLE, kWorker - 1}},
       {}},
      {"a hello waiting for a worker for its grace",
       {{1, Kind::WAITS_FOR_WORKER, Sight::WHOLE, kWorker}},
       {0}},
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
    // No worker is free: whole hellos told to go on wait for one.
    HandshakePolicy policy([] { return now_ms; }, 1, [&rooms_left] { ++rooms_left; });
    std::deque<FakePeer> peers;
    FakePeer& busy = peers.emplace_back();
    busy.sight = Sight::WHOLE;
    policy.Join(busy, 999, kBound);
    ASSERT_EQ(policy.Whole(busy, false), Step::GO_ON);
    const std::int64_t at = now_ms;
    for (std::size_t i = 1; i < kBound; ++i) {
      // Those after the case's own are whole hellos of networks of their own.
      const Waiting w =
          i <= c.first.size() ? c.first[i - 1] : Waiting{100 + i, Kind::ARRIVING, Sight::WHOLE};
      FakePeer& peer = peers.emplace_back();
      policy.Join(peer, w.network, kBound);
      now_ms = at - w.age_ms;
      if (w.kind == Kind::PLACE) {
        ASSERT_TRUE(policy.TakePlace(peer));
      } else if (w.kind == Kind::RETRY_OUT) {
        ASSERT_TRUE(policy.RetryOut(peer));
      } else if (w.kind == Kind::WAITS_FOR_WORKER) {
        ASSERT_EQ(policy.Whole(peer, false), Step::WAIT);
      }
      now_ms = at;
      peer.sight = w.sight;
    }
    EXPECT_EQ(policy.MakeRoom(kBound), !c.ended.empty());
    for (std::size_t i = 1; i < peers.size(); ++i) {
      const bool expected = std::find(c.ended.begin(), c.ended.end(), i - 1) != c.ended.end();
      EXPECT_EQ(peers[i].ended, expected) << "entry " << i - 1;
    }
    EXPECT_FALSE(busy.ended) << "a handshake being worked was ended";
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
    EXPECT_EQ(policy.Working(), 0u);
  }
}

// A connection whose handshake ended leaves the handshakes (its place, its count in the waiting
// list, which a listener waiting for room is told of) and waits for its first request, until
// its request comes (Leave) or it closes.
TEST_F(HandshakePolicyTest, AnEndedHandshakeWaitsForItsRequestOutsideTheHandshakes) {
  int rooms_left = 0;
  HandshakePolicy policy([] { return now_ms; }, kWorkers, [&rooms_left] { ++rooms_left; });
  constexpr std::size_t kBound = 2;
  std::deque<FakePeer> peers(3);
  for (FakePeer& peer : peers) {
    peer.sight = Sight::WHOLE;
  }
  policy.Join(peers[0], 1, kBound);
  policy.Join(peers[1], 2, kBound);
  ASSERT_EQ(policy.Whole(peers[0], false), Step::GO_ON);
  policy.Stepped(peers[0]);
  EXPECT_FALSE(policy.MakeRoom(kBound));
  EXPECT_FALSE(policy.AwaitRequest(peers[0], kBound));
  EXPECT_EQ(rooms_left, 1) << "the listener waiting for room was not told";
  EXPECT_EQ(policy.Places(), 0u);
  EXPECT_EQ(policy.Waiting(), 1u);
  EXPECT_EQ(policy.AwaitingRequest(), 1u);
  EXPECT_TRUE(policy.MakeRoom(kBound));
  EXPECT_FALSE(policy.AwaitRequest(peers[0], kBound)) << "listed twice";
  EXPECT_EQ(policy.AwaitingRequest(), 1u);

  // A connection ended meanwhile is not listed again.
  policy.Join(peers[2], 3, kBound);
  peers[1].sight = Sight::PART;
  EXPECT_TRUE(policy.MakeRoom(kBound)) << "room made by ending a half hello";
  EXPECT_TRUE(peers[1].ended);
  EXPECT_FALSE(policy.AwaitRequest(peers[1], kBound));
  EXPECT_EQ(policy.AwaitingRequest(), 1u);

  policy.Leave(peers[0]);
  EXPECT_EQ(policy.AwaitingRequest(), 0u);
  for (FakePeer& peer : peers) {
    policy.Leave(peer);
  }
  EXPECT_EQ(policy.Waiting(), 0u);
}

struct Awaiting {
  std::uint64_t network;
  // What its client sent since its handshake ended.
  Sight sight;
};

struct RequestCase {
  const char* what;
  // The longest waiting, in order; networks of their own fill the bound behind them.
  std::vector<Awaiting> first;
  // The entry of `first` a newcomer ends.
  std::size_t ended;
};

// At the bound, a newcomer ends one that waits for its first request: of the network holding
// the most past its share if there is one, else of any network; of those the longest waiting
// whose client sent nothing or has gone, else the longest waiting.
TEST_F(HandshakePolicyTest, PastTheBoundOfThoseAwaitingARequestTheLongestSilentGoes) {
  constexpr std::size_t kBound = 16;
  const std::size_t share = HandshakePolicy::NetworkShare(kBound);
  ASSERT_EQ(share, 2u);
  const RequestCase cases[] = {
      {"all silent: the longest waiting", {{1, Sight::NOTHING}, {2, Sight::NOTHING}}, 0},
      {"a request that came is kept", {{1, Sight::PART}, {2, Sight::NOTHING}}, 1},
      {"a whole request too", {{1, Sight::WHOLE}, {2, Sight::WHOLE}, {3, Sight::NOTHING}}, 2},
      {"a client gone goes in its turn", {{1, Sight::PART}, {2, Sight::GONE}}, 1},
      {"every one asked: the longest waiting", {}, 0},
      {"a network past its share gives up its own",
       {{1, Sight::NOTHING}, {7, Sight::NOTHING}, {7, Sight::NOTHING}, {7, Sight::NOTHING}},
       1},
      {"of which one that sent nothing",
       {{1, Sight::NOTHING}, {7, Sight::PART}, {7, Sight::NOTHING}, {7, Sight::NOTHING}},
       2},
      {"a network at its share is like any",
       {{1, Sight::NOTHING}, {7, Sight::NOTHING}, {7, Sight::NOTHING}},
       0},
  };
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.what);
    HandshakePolicy policy([] { return now_ms; }, kWorkers, [] {});
    std::deque<FakePeer> peers;
    const bool all_asked = c.first.empty();
    for (std::size_t i = 0; i <= kBound; ++i) {
      const Awaiting a = i < c.first.size()
                             ? c.first[i]
                             : Awaiting{100 + i, all_asked ? Sight::PART : Sight::NOTHING};
      FakePeer& peer = peers.emplace_back();
      peer.sight = Sight::WHOLE;
      policy.Join(peer, a.network, kBound);
      ASSERT_EQ(policy.Whole(peer, false), Step::GO_ON);
      policy.Stepped(peer);
      // The newcomer, the last, ends one to join.
      EXPECT_EQ(policy.AwaitRequest(peer, kBound), i == kBound) << "entry " << i;
      peer.sight = a.sight;
    }
    for (std::size_t i = 0; i < kBound; ++i) {
      EXPECT_EQ(peers[i].ended, i == c.ended) << "entry " << i;
    }
    EXPECT_FALSE(peers.back().ended);
    EXPECT_EQ(policy.AwaitingRequest(), kBound);
    for (FakePeer& peer : peers) {
      policy.Leave(peer);
    }
    EXPECT_EQ(policy.AwaitingRequest(), 0u);
  }
}

} // namespace
