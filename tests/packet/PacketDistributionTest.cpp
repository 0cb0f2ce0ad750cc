#include "packet/PacketBuffer.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/Config.h"
#include "core/ThreadPool.h"
#include "packet/MediaReader.h"
#include "support/TestAcceptor.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using Priority = ThreadPool::Priority;

// The real thread pool, started by the first test that needs it and stopped after the last.
class PoolEnvironment : public ::testing::Environment {
public:
  void TearDown() override { ThreadPool::WaitForStop(); }
};
const auto* const pool_environment = ::testing::AddGlobalTestEnvironment(new PoolEnvironment);

void EnsurePool() {
  static std::once_flag once;
  std::call_once(once, [] {
    Config::Get("ThreadPool", true)->SetValue("4");
    ThreadPool::Start();
  });
}

// A listener as a receiver is one: it only queues the links it is handed, takes the packets
// from its queue when asked (here: records them), and may hold the buffer it listens to.
class Listener final : public PacketBufferListener, public std::enable_shared_from_this<Listener> {
public:
  void OnNewLink(const std::shared_ptr<PacketLink>& link) override { queue.push(link); }
  void OnNewPacket(std::shared_ptr<Buffer>& /*packet*/) override {
    ADD_FAILURE() << "a packet came without its link";
  }
  std::vector<std::shared_ptr<Buffer>> Received() {
    std::lock_guard<std::mutex> guard(mutex);
    std::shared_ptr<PacketLink> link;
    while (queue.try_pop(link)) {
      received.push_back(link->packet);
    }
    return received;
  }
  std::size_t Count() { return Received().size(); }
  std::shared_ptr<PacketBufferListener> Self() { return shared_from_this(); }

  std::shared_ptr<PacketBuffer> joined;

private:
  PacketQueue queue;
  std::mutex mutex;
  std::vector<std::shared_ptr<Buffer>> received;
};

// A buffer whose packets the test adds itself. MarkStarted puts it in the started mode without
// handing it to the pool, so that the test runs the manager's polls and the passes by hand.
class TestBuffer : public PacketBuffer {
public:
  explicit TestBuffer(unsigned long limit = 0) : PacketBuffer(nullptr, limit) {}
  using PacketBuffer::add;
  void MarkStarted() { started.store(true); }
  bool Started() { return started.load(); }
};

// A packet whose first bytes are its index.
std::shared_ptr<Buffer> Packet(std::uint32_t index) {
  auto packet = std::make_shared<Buffer>();
  packet->data.assign(16, 0);
  std::memcpy(packet->data.data(), &index, sizeof(index));
  packet->size = packet->data.size();
  return packet;
}

std::uint32_t IndexOf(const std::shared_ptr<Buffer>& packet) {
  std::uint32_t index;
  std::memcpy(&index, packet->data.data(), sizeof(index));
  return index;
}

// Fails unless the packets' indices run without a gap or a repeat.
void ExpectConsecutive(const std::vector<std::shared_ptr<Buffer>>& got, const std::string& who) {
  for (std::size_t k = 1; k < got.size(); ++k) {
    ASSERT_EQ(IndexOf(got[k]), IndexOf(got[k - 1]) + 1) << who << ", packet " << k;
  }
}

std::vector<std::shared_ptr<Buffer>> Sequence(const std::vector<std::shared_ptr<Buffer>>& all,
                                              std::initializer_list<int> indices) {
  std::vector<std::shared_ptr<Buffer>> picked;
  for (int i : indices) {
    picked.push_back(all[static_cast<std::size_t>(i)]);
  }
  return picked;
}

// --- Not started: direct hand-off ---

TEST(PacketDistributionDirect, BurstReplaysKeptPacketsThenEachNewPacketArrivesAsItIsAdded) {
  auto buffer = std::make_shared<TestBuffer>();
  std::vector<std::shared_ptr<Buffer>> packets;
  for (int i = 0; i < 5; ++i) {
    packets.push_back(Packet(i));
  }
  buffer->add(packets[0]);
  buffer->add(packets[1]);
  buffer->add(packets[2]);

  auto bursted = std::make_shared<Listener>();
  auto plain = std::make_shared<Listener>();
  buffer->AddListener(bursted->Self(), PacketBuffer::Join::BURST);
  buffer->AddListener(plain->Self(), PacketBuffer::Join::NEXT);
  EXPECT_EQ(bursted->Received(), Sequence(packets, {0, 1, 2}));
  EXPECT_TRUE(plain->Received().empty());

  buffer->add(packets[3]);
  EXPECT_EQ(bursted->Received(), Sequence(packets, {0, 1, 2, 3}));
  EXPECT_EQ(plain->Received(), Sequence(packets, {3}));

  // Listed once however often it joins; an absent listener leaves quietly.
  buffer->AddListener(plain->Self(), PacketBuffer::Join::NEXT);
  buffer->RemoveListener(std::make_shared<Listener>()->Self());
  buffer->add(packets[4]);
  EXPECT_EQ(plain->Received(), Sequence(packets, {3, 4}));

  buffer->RemoveListener(plain->Self());
  buffer->add(Packet(5));
  EXPECT_EQ(plain->Count(), 2u);
  EXPECT_EQ(bursted->Count(), 6u);
}

// A listener that joins at the present gets the pages an Ogg player needs before any other (the
// header pages of the newest header group handed on) and then the next packet, nothing of the
// rest that is kept. Each row: the header group of each packet added before the join (0: an
// ordinary packet), and the indices the listener holds after the join and one packet more.
TEST(PacketDistributionDirect, PresentJoinTakesTheNewestHeaderPagesThenTheNextPacket) {
  struct Case {
    const char* what;
    std::vector<std::int64_t> groups;
    std::vector<std::uint32_t> expected;
  };
  const Case cases[] = {
      {"no header pages: the next packet only", {0, 0, 0}, {3}},
      {"the newest of two links", {1, 1, 0, 0, 2, 2, 0, 0}, {4, 5, 8}},
      {"header pages handed on last lead on to the next packet", {3, 3}, {0, 1, 2}},
      {"an empty buffer", {}, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto buffer = std::make_shared<TestBuffer>();
    std::uint32_t index = 0;
    for (std::int64_t group : c.groups) {
      auto packet = Packet(index++);
      packet->header_group = group;
      buffer->add(packet);
    }
    auto listener = std::make_shared<Listener>();
    buffer->AddListener(listener->Self(), PacketBuffer::Join::PRESENT);
    buffer->add(Packet(index));
    std::vector<std::uint32_t> got;
    for (const auto& packet : listener->Received()) {
      got.push_back(IndexOf(packet));
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST(PacketDistributionDirect, AQueueFollowsTheChainThroughLeavingAndAReplayThatAdjoinsIt) {
  // A window of one packet (16 bytes each), so that the replay after a rejoin starts right
  // after what the queue still holds from before.
  auto buffer = std::make_shared<TestBuffer>(20);
  auto listener = std::make_shared<Listener>();
  std::vector<std::shared_ptr<Buffer>> packets;
  for (int i = 0; i < 6; ++i) {
    packets.push_back(Packet(i));
  }
  buffer->AddListener(listener->Self(), PacketBuffer::Join::NEXT);
  buffer->add(packets[0]);
  buffer->add(packets[1]);
  buffer->RemoveListener(listener->Self());
  buffer->add(packets[2]);
  buffer->AddListener(listener->Self(), PacketBuffer::Join::BURST);
  buffer->add(packets[3]);
  EXPECT_EQ(listener->Received(), Sequence(packets, {0, 1, 2, 3}));

  // Held while the buffer moves on: the replay's chain leads into the buffer's own.
  auto held = std::make_shared<Listener>();
  buffer->AddListener(held->Self(), PacketBuffer::Join::BURST);
  buffer->add(packets[4]);
  buffer->add(packets[5]);
  EXPECT_EQ(held->Received(), Sequence(packets, {3, 4, 5}));
  buffer->RemoveListener(held->Self());
  buffer->RemoveListener(listener->Self());
}

TEST(PacketDistributionDirect, StopAndStartMisuse) {
  auto buffer = std::make_shared<TestBuffer>();
  buffer->SignalStop(); // never started: nothing happens
  EXPECT_FALSE(buffer->Started());

  TestBuffer unowned;
  EXPECT_THROW(unowned.Start(), std::bad_weak_ptr);
  EXPECT_FALSE(unowned.Started());
}

// --- Started: passes run by hand ---

TEST(PacketDistributionStarted, PollAsksForOnePassWhileWorkWaits) {
  auto buffer = std::make_shared<TestBuffer>();
  buffer->MarkStarted();
  EXPECT_EQ(buffer->Poll(1), Priority::NONE) << "idle";

  buffer->add(Packet(0));
  EXPECT_EQ(buffer->Poll(1), Priority::HIGH);
  EXPECT_EQ(buffer->Poll(1), Priority::NONE) << "a pass is queued";
  buffer->Process();
  EXPECT_EQ(buffer->Poll(1), Priority::NONE) << "idle again";

  auto listener = std::make_shared<Listener>();
  buffer->AddListener(listener->Self(), PacketBuffer::Join::NEXT);
  EXPECT_EQ(buffer->Poll(1), Priority::NONE) << "a join is made at once";
  buffer->RemoveListener(listener->Self());
  EXPECT_EQ(buffer->Poll(1), Priority::HIGH) << "a removal waits";
  buffer->Process();
  EXPECT_EQ(buffer->Poll(1), Priority::NONE);
}

// A listener joining at the present gets the header pages of the newest header group handed on,
// then every packet from the next one on, through the passes: header pages still queued after
// them, each once, and a newer link's header pages still queued only after the older link's
// pages queued before them, whose headers it has. Each row: the header group of each packet
// (0: an ordinary page), how many were handed on before the join, the buffer's limit (0: keep
// all) and the indices the listener holds after one packet more and a pass.
TEST(PacketDistributionStarted, PresentJoinReplaysTheNewestHeaderGroupHandedOn) {
  struct Case {
    const char* what;
    std::vector<std::int64_t> groups;
    std::size_t handed_on;
    unsigned long limit;
    std::vector<std::uint32_t> expected;
  };
  const Case cases[] = {
      {"a group's later pages still queued", {7, 7, 7}, 1, 0, {0, 1, 2, 3}},
      {"a new link's headers still queued",
       {1, 1, 0, 0, 0, 2, 2, 0},
       3,
       0,
       {0, 1, 3, 4, 5, 6, 7, 8}},
      {"the older headers trimmed from the window",
       {1, 1, 0, 0, 2, 2, 0},
       3,
       16 * 3,
       {0, 1, 3, 4, 5, 6, 7}},
      {"the new link's headers handed on", {1, 1, 0, 2, 2, 0}, 5, 0, {3, 4, 5, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto buffer = std::make_shared<TestBuffer>(c.limit);
    buffer->MarkStarted();
    std::uint32_t index = 0;
    for (std::int64_t group : c.groups) {
      auto packet = Packet(index++);
      packet->header_group = group;
      buffer->add(packet);
      if (index == c.handed_on) {
        buffer->Process();
      }
    }
    auto listener = std::make_shared<Listener>();
    buffer->AddListener(listener->Self(), PacketBuffer::Join::PRESENT);
    buffer->add(Packet(index));
    buffer->Process();
    std::vector<std::uint32_t> got;
    for (const auto& packet : listener->Received()) {
      got.push_back(IndexOf(packet));
    }
    EXPECT_EQ(got, c.expected);
    buffer->RemoveListener(listener->Self());
    buffer->Process();
  }
}

TEST(PacketDistributionStarted, PassesHandOnPacketsAndABurstEndsAtTheLastOneHandedOn) {
  auto buffer = std::make_shared<TestBuffer>();
  buffer->MarkStarted();
  std::vector<std::shared_ptr<Buffer>> packets;
  for (int i = 0; i < 6; ++i) {
    packets.push_back(Packet(i));
  }
  for (int i = 0; i < 3; ++i) {
    buffer->add(packets[static_cast<std::size_t>(i)]);
  }
  auto early = std::make_shared<Listener>();
  buffer->AddListener(early->Self(), PacketBuffer::Join::NEXT);
  EXPECT_TRUE(early->Received().empty()) << "nothing is handed on before a pass";
  buffer->Process();
  EXPECT_EQ(early->Received(), Sequence(packets, {0, 1, 2}))
      << "a listener that joined without a burst gets the packets not yet handed on";

  // Three kept packets were handed on: a burst replays them at once.
  auto bursted = std::make_shared<Listener>();
  buffer->AddListener(bursted->Self(), PacketBuffer::Join::BURST);
  EXPECT_EQ(bursted->Received(), Sequence(packets, {0, 1, 2}));
  buffer->add(packets[3]);
  EXPECT_EQ(bursted->Count(), 3u) << "the fourth waits for the next pass";
  auto plain = std::make_shared<Listener>();
  buffer->AddListener(plain->Self(), PacketBuffer::Join::NEXT);
  // Twice: still one entry.
  buffer->AddListener(plain->Self(), PacketBuffer::Join::NEXT);
  buffer->Process();
  EXPECT_EQ(bursted->Received(), Sequence(packets, {0, 1, 2, 3}));
  EXPECT_EQ(plain->Received(), Sequence(packets, {3}));

  // A burst ends at the last packet handed on, not at the latest add.
  buffer->add(packets[4]);
  auto late = std::make_shared<Listener>();
  buffer->AddListener(late->Self(), PacketBuffer::Join::BURST);
  EXPECT_EQ(late->Received(), Sequence(packets, {0, 1, 2, 3}));

  buffer->RemoveListener(early->Self());
  buffer->Process();
  EXPECT_EQ(early->Received(), Sequence(packets, {0, 1, 2, 3})) << "removed before packet 4";
  EXPECT_EQ(plain->Received(), Sequence(packets, {3, 4}));
  EXPECT_EQ(late->Received(), Sequence(packets, {0, 1, 2, 3, 4}));
}

// The burst a joining listener replays is the kept window up to the last packet handed on, also
// while the window trims its oldest packets, moves a record onto a successor's copy or keeps an
// Ogg header group in front; the packets after it reach the listener by the next pass.
TEST(PacketDistributionStarted, TheBurstFollowsTheKeptWindowThroughEveryKindOfTrim) {
  struct Case {
    const char* name;
    int record_every;       // a packet with a metadata record every this many (0: none)
    int header_pages_every; // a two-page header group every this many (0: none)
  };
  const Case cases[] = {{"plain packets", 0, 0},
                        {"records move onto successors", 7, 0},
                        {"header groups stay in front", 0, 11},
                        {"both", 5, 13}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto buffer = std::make_shared<TestBuffer>(16 * 10);
    buffer->MarkStarted();
    std::uint32_t handed_on = 0; // indices below this were handed on
    unsigned seed = 7;
    auto next = [&seed] { return (seed = seed * 1103515245 + 12345) >> 16; };
    for (std::uint32_t i = 0; i < 300; ++i) {
      auto packet = Packet(i);
      if (c.record_every != 0 && i % c.record_every == 0) {
        packet->metadata = std::make_shared<METADATA>();
      }
      if (c.header_pages_every != 0 && i % c.header_pages_every < 2) {
        packet->header_group = 1 + i / c.header_pages_every;
      }
      buffer->add(packet);
      if (next() % 3 == 0) {
        buffer->Process();
        handed_on = i + 1;
      }
      if (next() % 5 == 0) {
        std::vector<std::shared_ptr<Buffer>> expected;
        for (const auto& kept : buffer->GetBufferSnapShot()) {
          if (IndexOf(kept) < handed_on) {
            expected.push_back(kept);
          }
        }
        auto joining = std::make_shared<Listener>();
        buffer->AddListener(joining->Self(), PacketBuffer::Join::BURST);
        ASSERT_EQ(joining->Received(), expected) << "join after packet " << i;
        buffer->Process();
        handed_on = i + 1;
        auto got = joining->Received();
        ASSERT_FALSE(got.empty());
        ASSERT_EQ(IndexOf(got.back()), i) << "the pass brings it up to the newest packet";
        buffer->RemoveListener(joining->Self());
      }
    }
  }
}

TEST(PacketDistributionStarted, StopAppliesQueuedChangesAndHandsOnQueuedPackets) {
  auto buffer = std::make_shared<TestBuffer>();
  buffer->MarkStarted();
  auto staying = std::make_shared<Listener>();
  auto leaving = std::make_shared<Listener>();
  buffer->AddListener(staying->Self(), PacketBuffer::Join::NEXT);
  buffer->AddListener(leaving->Self(), PacketBuffer::Join::NEXT);
  buffer->Process();

  auto packet = Packet(0);
  buffer->add(packet);
  buffer->RemoveListener(leaving->Self());
  auto joining = std::make_shared<Listener>();
  buffer->AddListener(joining->Self(), PacketBuffer::Join::NEXT);
  std::weak_ptr<Listener> leaving_alive = leaving;
  leaving.reset();

  buffer->SignalStop();
  EXPECT_FALSE(buffer->Started());
  EXPECT_TRUE(leaving_alive.expired()) << "the queued removal released the listener";
  EXPECT_EQ(staying->Received(), std::vector<std::shared_ptr<Buffer>>{packet});
  EXPECT_EQ(joining->Received(), std::vector<std::shared_ptr<Buffer>>{packet});

  // Stopped: packets go straight to the listeners from add.
  auto next = Packet(1);
  buffer->add(next);
  EXPECT_EQ(staying->Count(), 2u);
  EXPECT_EQ(joining->Received().back(), next);
  EXPECT_EQ(buffer->Poll(1), Priority::NONE);
}

// A listener that joins while a pass is handing a packet on gets its burst and then every packet
// after it: the ones that pass hands on after the join too, none twice.
TEST(PacketDistributionStarted, AJoinDuringAPassMissesNothing) {
  // Holds the pass inside its hand-out of packet 3 until released.
  class Holding final : public PacketBufferListener {
  public:
    void OnNewPacket(std::shared_ptr<Buffer>& packet) override {
      if (IndexOf(packet) == 3) {
        in_hand.store(true);
        while (!release.load()) {
          std::this_thread::yield();
        }
      }
    }
    std::atomic<bool> in_hand{false};
    std::atomic<bool> release{false};
  };
  auto buffer = std::make_shared<TestBuffer>();
  buffer->MarkStarted();
  auto holding = std::make_shared<Holding>();
  buffer->AddListener(holding, PacketBuffer::Join::NEXT);
  for (std::uint32_t i = 0; i < 3; ++i) {
    buffer->add(Packet(i));
  }
  buffer->Process();
  for (std::uint32_t i = 3; i < 6; ++i) {
    buffer->add(Packet(i));
  }

  std::thread pass([&] { buffer->Process(); });
  const bool held = testsupport::WaitFor([&] { return holding->in_hand.load(); }, 5s);
  auto joining = std::make_shared<Listener>();
  std::atomic<bool> joined{false};
  std::thread join([&] {
    buffer->AddListener(joining->Self(), PacketBuffer::Join::BURST);
    joined.store(true);
  });
  // A join that does not wait for the packet in hand is over well within this; one that waits
  // ends after the release.
  testsupport::WaitFor([&] { return joined.load(); }, 200ms);
  holding->release.store(true);
  pass.join();
  join.join();
  ASSERT_TRUE(held);
  buffer->Process();

  auto got = joining->Received();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(IndexOf(got.front()), 0u);
  EXPECT_EQ(IndexOf(got.back()), 5u);
  ExpectConsecutive(got, "joining");
  buffer->RemoveListener(holding);
  buffer->RemoveListener(joining->Self());
}

// --- Started on the real thread pool ---

// A reader that serves `count` 500-byte packets, each starting with its index, in reads of
// uneven length.
class NumberedStream : public MediaReader {
public:
  explicit NumberedStream(std::uint32_t count) : bytes(count * 500 + 1, 0) {
    for (std::uint32_t i = 0; i < count; ++i) {
      std::memcpy(&bytes[i * 500], &i, sizeof(i));
    }
  }
  int Read(char* buffer, unsigned long long offset, unsigned long long count) override {
    if (position == bytes.size()) {
      return 0;
    }
    std::size_t n = std::min<std::size_t>({count, bytes.size() - position, 1 + position % 1300});
    std::memcpy(buffer + offset, &bytes[position], n);
    position += n;
    return static_cast<int>(n);
  }

private:
  std::vector<char> bytes;
  std::size_t position = 0;
};

// Listeners that take every packet and keep none.
class Silent final : public PacketBufferListener {
public:
  void OnNewPacket(std::shared_ptr<Buffer>& /*packet*/) override {}
};

// Joins enough silent listeners that the buffer's passes run on the pool's workers, not on the
// thread that adds the packets; they leave with the returned list.
std::vector<std::shared_ptr<PacketBufferListener>> JoinCrowd(PacketBuffer& buffer) {
  std::vector<std::shared_ptr<PacketBufferListener>> crowd;
  for (std::size_t i = 0; i < PacketBuffer::kPassOnFeederListeners; ++i) {
    crowd.push_back(std::make_shared<Silent>());
    buffer.AddListener(crowd.back(), PacketBuffer::Join::NEXT);
  }
  return crowd;
}

void LeaveAll(PacketBuffer& buffer, const std::vector<std::shared_ptr<PacketBufferListener>>& all) {
  for (const auto& listener : all) {
    buffer.RemoveListener(listener);
  }
}

TEST(PacketDistributionPool, EveryListenerGetsTheStreamInOrderWhileOthersComeAndGo) {
  EnsurePool();
  constexpr std::uint32_t kPackets = 3000;
  auto buffer =
      std::make_shared<PacketBuffer>(std::make_shared<NumberedStream>(kPackets), 64 * 1024);
  auto first = std::make_shared<Listener>();
  auto second = std::make_shared<Listener>();
  buffer->AddListener(first->Self(), PacketBuffer::Join::NEXT);
  const auto crowd = JoinCrowd(*buffer);
  buffer->Start();
  buffer->AddListener(second->Self(), PacketBuffer::Join::NEXT);

  std::thread feeder([&] {
    while (buffer->FillBuffer() == PacketBuffer::FillResult::PACKET) {
    }
  });
  // Listeners join with a burst and leave again while the stream runs.
  std::vector<std::shared_ptr<Listener>> visitors;
  for (int i = 0; i < 20; ++i) {
    auto visitor = std::make_shared<Listener>();
    buffer->AddListener(visitor->Self(), PacketBuffer::Join::BURST);
    if (i % 2 == 0) {
      buffer->RemoveListener(visitor->Self());
    }
    visitors.push_back(visitor);
    std::this_thread::yield();
  }
  feeder.join();

  ASSERT_TRUE(testsupport::WaitFor(
      [&] { return first->Count() == kPackets && second->Count() == kPackets; }, 10s))
      << first->Count() << " " << second->Count();
  for (auto* listener : {first.get(), second.get()}) {
    auto got = listener->Received();
    for (std::uint32_t i = 0; i < kPackets; ++i) {
      ASSERT_EQ(IndexOf(got[i]), i);
    }
  }
  // A visitor's burst runs on this thread and the rest of its stream comes from passes on the
  // pool's workers: together they are the stream without a gap or a repeat, and a visitor that
  // stays gets it to its end.
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        for (std::size_t i = 1; i < visitors.size(); i += 2) {
          auto got = visitors[i]->Received();
          if (got.empty() || IndexOf(got.back()) != kPackets - 1) {
            return false;
          }
        }
        return true;
      },
      10s));
  for (std::size_t i = 0; i < visitors.size(); ++i) {
    ExpectConsecutive(visitors[i]->Received(), "visitor " + std::to_string(i));
  }
  // Once the last pass has ended, a joining listener's burst is the newest kept window.
  std::vector<std::shared_ptr<Buffer>> burst;
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        auto late = std::make_shared<Listener>();
        buffer->AddListener(late->Self(), PacketBuffer::Join::BURST);
        buffer->RemoveListener(late->Self());
        burst = late->Received();
        return !burst.empty() && IndexOf(burst.back()) == kPackets - 1;
      },
      5s));
  EXPECT_LE(burst.size() * 500, 64u * 1024);
  EXPECT_GT(burst.size() * 500, 64u * 1024 - 500) << "the kept window is full";
  for (std::size_t i = 1; i < burst.size(); ++i) {
    EXPECT_EQ(IndexOf(burst[i]), IndexOf(burst[i - 1]) + 1);
  }

  buffer->SignalStop();
  for (auto& v : visitors) {
    buffer->RemoveListener(v->Self());
  }
  LeaveAll(*buffer, crowd);
}

TEST(PacketDistributionPool, StoppingWhileTheStreamRunsLosesAndReordersNothing) {
  EnsurePool();
  constexpr std::uint32_t kPackets = 3000;
  auto buffer =
      std::make_shared<PacketBuffer>(std::make_shared<NumberedStream>(kPackets), 64 * 1024);
  auto listener = std::make_shared<Listener>();
  const auto crowd = JoinCrowd(*buffer);
  buffer->Start();
  buffer->AddListener(listener->Self(), PacketBuffer::Join::NEXT);
  std::atomic<std::uint32_t> cut{0};
  std::thread feeder([&] {
    while (buffer->FillBuffer() == PacketBuffer::FillResult::PACKET) {
      cut.fetch_add(1);
    }
  });
  // Stop in the middle of the stream, while passes are handing packets on.
  ASSERT_TRUE(testsupport::WaitFor([&] { return cut.load() >= kPackets / 3; }, 10s));
  buffer->SignalStop();
  feeder.join();

  // Everything after the stop went straight from add; nothing queued before it was dropped.
  auto got = listener->Received();
  ASSERT_EQ(got.size(), kPackets);
  for (std::uint32_t i = 0; i < kPackets; ++i) {
    ASSERT_EQ(IndexOf(got[i]), i);
  }
  buffer->RemoveListener(listener->Self());
  LeaveAll(*buffer, crowd);
}

// While nobody or few listen, the thread that adds a packet runs the pass itself: nothing waits
// for a worker, and a listener that joins right after replays every kept packet. One listener
// more, and the passes go to the pool's workers.
TEST(PacketDistributionPool, APassFewHearRunsOnTheAddingThread) {
  EnsurePool();
  class Counted : public PacketBuffer {
  public:
    using PacketBuffer::PacketBuffer;
    std::uint64_t Undistributed() { return undistributed_bytes.load(); }
    bool Idle() { return !processing.load(); }
    ThreadPool::Priority Poll(long long elapsed_ms) override {
      polls.fetch_add(1);
      return PacketBuffer::Poll(elapsed_ms);
    }
    std::atomic<int> polls{0};
  };
  // Records the threads it was handed packets on.
  class Where final : public PacketBufferListener {
  public:
    void OnNewPacket(std::shared_ptr<Buffer>& /*packet*/) override {
      std::lock_guard<std::mutex> guard(mutex);
      ++count;
      if (std::this_thread::get_id() != feeder) {
        ++elsewhere;
      }
    }
    std::mutex mutex;
    std::thread::id feeder = std::this_thread::get_id();
    std::uint32_t count = 0;
    std::uint32_t elsewhere = 0;
  };
  constexpr std::uint32_t kPackets = 40;
  for (std::size_t listening :
       {std::size_t{0}, std::size_t{1}, PacketBuffer::kPassOnFeederListeners,
        PacketBuffer::kPassOnFeederListeners + 1}) {
    SCOPED_TRACE(listening);
    auto buffer = std::make_shared<Counted>(std::make_shared<NumberedStream>(kPackets), 64 * 1024);
    std::vector<std::shared_ptr<Where>> present;
    for (std::size_t i = 0; i < listening; ++i) {
      present.push_back(std::make_shared<Where>());
      buffer->AddListener(present.back(), PacketBuffer::Join::NEXT);
    }
    buffer->Start();
    // The manager polls a new buffer once; after that only a wake-up would make it poll again.
    ASSERT_TRUE(
        testsupport::WaitFor([&] { return buffer->polls.load() > 0 && buffer->Idle(); }, 5s));
    const bool here = listening <= PacketBuffer::kPassOnFeederListeners;
    while (buffer->FillBuffer() == PacketBuffer::FillResult::PACKET) {
      if (here) {
        ASSERT_EQ(buffer->Undistributed(), 0u);
      }
    }
    for (const auto& listener : present) {
      ASSERT_TRUE(testsupport::WaitFor(
          [&] {
            std::lock_guard<std::mutex> guard(listener->mutex);
            return listener->count == kPackets;
          },
          5s));
      std::lock_guard<std::mutex> guard(listener->mutex);
      if (here) {
        EXPECT_EQ(listener->elsewhere, 0u);
      } else {
        EXPECT_GT(listener->elsewhere, 0u) << "some passes ran on workers";
      }
    }
    auto late = std::make_shared<Listener>();
    buffer->AddListener(late->Self(), PacketBuffer::Join::BURST);
    EXPECT_EQ(late->Received(), buffer->GetBufferSnapShot());
    EXPECT_EQ(late->Count(), kPackets);
    buffer->RemoveListener(late->Self());
    for (const auto& listener : present) {
      buffer->RemoveListener(listener);
    }
    buffer->SignalStop();
  }
}

TEST(PacketDistributionPool, BufferAndListenerAreReleasedAfterRemoveListener) {
  EnsurePool();
  auto buffer = std::make_shared<PacketBuffer>(std::make_shared<NumberedStream>(50), 1000);
  auto listener = std::make_shared<Listener>();
  buffer->Start();
  listener->joined = buffer;
  buffer->AddListener(listener->Self(), PacketBuffer::Join::BURST);
  while (buffer->FillBuffer() == PacketBuffer::FillResult::PACKET) {
  }
  ASSERT_TRUE(testsupport::WaitFor([&] { return listener->Count() == 50; }, 5s));

  // The receiver's way out: leave the buffer, then the buffer's owner stops it.
  listener->joined->RemoveListener(listener->Self());
  buffer->SignalStop();
  std::weak_ptr<PacketBuffer> buffer_alive = buffer;
  std::weak_ptr<Listener> listener_alive = listener;
  buffer.reset();
  listener->joined.reset();
  listener.reset();
  EXPECT_TRUE(
      testsupport::WaitFor([&] { return buffer_alive.expired() && listener_alive.expired(); }, 5s));
}

TEST(PacketDistributionPool, StartingTwiceListsTheBufferOnce) {
  EnsurePool();
  auto buffer = std::make_shared<TestBuffer>();
  buffer->Start();
  buffer->Start();
  auto listener = std::make_shared<Listener>();
  buffer->AddListener(listener->Self(), PacketBuffer::Join::NEXT);
  buffer->add(Packet(0));
  // Delivered by a pass: the manager has listed the buffer.
  ASSERT_TRUE(testsupport::WaitFor([&] { return listener->Count() == 1; }, 5s));
  buffer->RemoveListener(listener->Self());
  buffer->SignalStop();
  EXPECT_TRUE(testsupport::WaitFor([&] { return buffer.use_count() == 1; }, 5s))
      << "a second listing would keep a reference";
}

// --- Throttle: packets not yet handed on are bounded ---

// A buffer on a reader, started without the pool: only the test's passes hand packets on.
class HeldBuffer : public PacketBuffer {
public:
  explicit HeldBuffer(std::shared_ptr<MediaReader> source)
      : PacketBuffer(std::move(source), 64 * 1024) {}
  void MarkStarted() { started.store(true); }
  std::uint64_t Undistributed() { return undistributed_bytes.load(); }
};

// A source that outruns the distribution stops being read once the packets waiting to be
// handed on exceed the bound, and goes on, with nothing lost, as the passes catch up.
TEST(PacketDistributionThrottle, AFeederAheadOfTheDistributionWaitsWithoutReading) {
  constexpr std::uint32_t kPackets = 12000; // 6 MB, three times the bound
  auto buffer = std::make_shared<HeldBuffer>(std::make_shared<NumberedStream>(kPackets));
  auto listener = std::make_shared<Listener>();
  buffer->AddListener(listener->Self(), PacketBuffer::Join::NEXT);
  buffer->MarkStarted();
  std::atomic<std::uint32_t> cut{0};
  std::atomic<bool> ended{false};
  std::thread feeder([&] {
    while (buffer->FillBuffer() == PacketBuffer::FillResult::PACKET) {
      ++cut;
    }
    ended = true;
  });

  ASSERT_TRUE(testsupport::WaitFor(
      [&] { return buffer->Undistributed() > PacketBuffer::kMaxUndistributedBytes; }, 10s));
  // What the read window still holds is cut without a read; then the feeder waits.
  std::this_thread::sleep_for(100ms);
  const std::uint32_t held_at = cut.load();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(cut.load(), held_at) << "the feeder went on reading";
  EXPECT_LE(buffer->Undistributed(),
            PacketBuffer::kMaxUndistributedBytes + PacketBuffer::kReadWindowSize);
  EXPECT_LT(held_at, kPackets);

  while (!ended.load()) {
    buffer->Process();
    std::this_thread::sleep_for(1ms);
  }
  feeder.join();
  buffer->Process();
  EXPECT_EQ(cut.load(), kPackets);
  const auto received = listener->Received();
  ASSERT_EQ(received.size(), kPackets);
  for (std::uint32_t i = 0; i < kPackets; ++i) {
    ASSERT_EQ(IndexOf(received[i]), i);
  }
  EXPECT_EQ(buffer->Undistributed(), 0u);
}

// A distribution that never catches up ends the stream with a line, rather than holding the
// source for ever.
TEST(PacketDistributionThrottle, ADistributionThatNeverCatchesUpEndsTheStream) {
  testsupport::EventLogText();
  auto buffer = std::make_shared<HeldBuffer>(std::make_shared<NumberedStream>(12000));
  buffer->MarkStarted();
  const auto start = std::chrono::steady_clock::now();
  int result = PacketBuffer::FillResult::PACKET;
  while (result == PacketBuffer::FillResult::PACKET) {
    result = buffer->FillBuffer();
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(result, PacketBuffer::FillResult::FAILED);
  EXPECT_EQ(buffer->SocketError(), static_cast<std::uint32_t>(ENOBUFS));
  EXPECT_EQ(buffer->FailureReason(), "Packet distribution has not kept up with the source");
  EXPECT_GE(took.count(), PacketBuffer::kDistributionStallSeconds - 0.5);
  EXPECT_TRUE(testsupport::WaitForEventLog(
      "Packet distribution has not kept up with the source for 15 seconds, ending stream."));
  buffer->Process();
}

} // namespace
