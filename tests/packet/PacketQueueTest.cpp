/*
 * Checks that a packet queue hands back the very objects pushed into it, in push order, whatever
 * links run between them. Small helpers build packets, a buffer the tests feed directly, and a
 * listener whose callback puts each packet in a queue to be drained later. The queue is first
 * driven alone, then from two threads. After that come the chains packets form through `next`:
 * freeing a long one, following a buffer's stream through trimming, and letting go of packets the
 * buffer has dropped.
 */
#include "packet/PacketQueue.h"

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "packet/PacketBuffer.h"

namespace {

std::shared_ptr<Buffer> Packet(std::uint64_t size, std::int64_t group = 0,
                               std::shared_ptr<METADATA> record = nullptr) {
  auto packet = std::make_shared<Buffer>();
  packet->data.assign(size, 'p');
  packet->size = size;
  packet->header_group = group;
  packet->metadata = std::move(record);
  return packet;
}

// The generic buffer, fed by the test, with a listener that only queues.
class FedBuffer : public PacketBuffer {
public:
  FedBuffer(unsigned long limit) : PacketBuffer(nullptr, limit) {}
  using PacketBuffer::add;
};

class QueueListener : public PacketBufferListener {
public:
  void OnNewPacket(std::shared_ptr<Buffer>& packet) override { queue.push(packet); }
  // Empties the queue, so a second call returns only what arrived since. The tests drain straight
  // after the last `add`, without waiting, so delivery must be finished when `add` returns.
  std::vector<std::shared_ptr<Buffer>> Drain() {
    std::vector<std::shared_ptr<Buffer>> out;
    std::shared_ptr<Buffer> packet;
    while (queue.try_pop(packet)) {
      out.push_back(std::move(packet));
    }
    return out;
  }
  PacketQueue queue;
};

// Reduces packets to their addresses, so comparisons test identity: a copy with equal contents
// would not match.
std::vector<const Buffer*> Pointers(const std::vector<std::shared_ptr<Buffer>>& packets) {
  std::vector<const Buffer*> out;
  for (const auto& p : packets) {
    out.push_back(p.get());
  }
  return out;
}

TEST(PacketQueue, GivesBackWhatWasPushedInOrderWhetherLinkedOrNot) {
  // Six packets; `links` joins packet i to i+1 where true; `pushes` is the order handed in.
  struct Case {
    const char* name;
    std::vector<bool> links;
    std::vector<int> pushes;
  };
  // In the fourth case packet 5 is pushed ahead of 3 and 4, though 4 links to it; following that
  // link after 4 would hand out 5 twice. In the last case the second push of 1 does not follow the
  // first by link, yet it must still come out.
  const Case cases[] = {
      {"one linked run", {true, true, true, true, true}, {0, 1, 2, 3, 4, 5}},
      {"nothing linked", {false, false, false, false, false}, {0, 1, 2, 3, 4, 5}},
      {"kept pages, a gap, then a run", {true, false, false, true, true}, {0, 1, 3, 4, 5}},
      {"a late packet of another stream between runs",
       {true, true, false, true, true},
       {0, 1, 5, 3, 4}},
      {"the same packet twice", {true, true, true, true, true}, {0, 1, 1, 2}},
  };
  for (const auto& c : cases) {
    std::vector<std::shared_ptr<Buffer>> packets;
    for (int i = 0; i < 6; ++i) {
      packets.push_back(Packet(10 + static_cast<std::uint64_t>(i)));
    }
    for (std::size_t i = 0; i < c.links.size(); ++i) {
      if (c.links[i]) {
        packets[i]->Link(packets[i + 1]);
      }
    }
    PacketQueue queue;
    std::vector<const Buffer*> expected;
    for (int index : c.pushes) {
      queue.push(packets[static_cast<std::size_t>(index)]);
      expected.push_back(packets[static_cast<std::size_t>(index)].get());
    }
    // Size counts pushes, not distinct packets: the last case expects 4 from three packets.
    EXPECT_EQ(queue.size(), c.pushes.size()) << c.name;
    std::vector<const Buffer*> popped;
    std::shared_ptr<Buffer> out;
    while (queue.try_pop(out)) {
      popped.push_back(out.get());
    }
    EXPECT_EQ(popped, expected) << c.name;
    EXPECT_TRUE(queue.empty()) << c.name;
    EXPECT_EQ(queue.size(), 0u) << c.name;
  }
}

TEST(PacketQueue, PopsAndPushesInterleavedKeepTheOrder) {
  std::vector<std::shared_ptr<Buffer>> packets;
  for (int i = 0; i < 8; ++i) {
    packets.push_back(Packet(1));
    if (i > 0) {
      packets[static_cast<std::size_t>(i - 1)]->Link(packets.back());
    }
  }
  PacketQueue queue;
  std::shared_ptr<Buffer> out;
  queue.push(packets[0]);
  queue.push(packets[1]);
  ASSERT_TRUE(queue.try_pop(out));
  EXPECT_EQ(out, packets[0]);
  ASSERT_TRUE(queue.try_pop(out));
  EXPECT_EQ(out, packets[1]);
  // Packet 1 already links to packet 2, which has not been pushed, so the queue must stop at its
  // last push and not at the end of the chain.
  EXPECT_FALSE(queue.try_pop(out));
  EXPECT_EQ(out, packets[1]) << "an empty queue leaves the output alone";
  // Emptied, the queue starts a fresh run at the next packet.
  queue.push(packets[2]);
  queue.push(packets[3]);
  queue.push(packets[7]); // not linked after 3
  ASSERT_TRUE(queue.try_pop(out));
  EXPECT_EQ(out, packets[2]);
  queue.clear();
  EXPECT_TRUE(queue.empty());
  EXPECT_FALSE(queue.try_pop(out));
  // Packet 4 is linked after 3, which `clear` dropped; it must come out without the queue relying
  // on that predecessor.
  queue.push(packets[4]);
  ASSERT_TRUE(queue.try_pop(out));
  EXPECT_EQ(out, packets[4]);
}

TEST(PacketQueue, AReaderOnAnotherThreadGetsEveryPacketOnceInOrder) {
  // The feeding side links each packet to the last and hands it on at once, keeping only the
  // newest, as a buffer does; the reader writes and drops what it takes.
  constexpr std::uint64_t kPackets = 20000;
  PacketQueue queue;
  std::thread feeder([&queue] {
    std::shared_ptr<Buffer> newest;
    for (std::uint64_t n = 1; n <= kPackets; ++n) {
      auto packet = Packet(1);
      packet->sequence = n;
      if (newest) {
        // The link is set before the push, and the reader may already have popped and dropped the
        // earlier packet; `newest` keeps it alive for this write.
        newest->Link(packet);
      }
      newest = packet;
      queue.push(packet);
      if (n % 1000 == 0) {
        std::this_thread::yield();
      }
    }
  });
  std::uint64_t expected = 1;
  bool in_order = true;
  while (expected <= kPackets) {
    std::shared_ptr<Buffer> packet;
    // Empty here only means the reader has caught up, so the loop ends on the count of packets
    // taken.
    if (!queue.try_pop(packet)) {
      std::this_thread::yield();
      continue;
    }
    in_order = in_order && packet->sequence == expected;
    ++expected;
  }
  feeder.join();
  EXPECT_TRUE(in_order);
  EXPECT_TRUE(queue.empty());
}

TEST(PacketChain, ALongRunNobodyElseHoldsIsFreedWithoutARecursionPerPacket) {
  // Freed by recursion, this run would need far more stack than a thread has.
  constexpr int kPackets = 200000;
  auto head = Packet(1);
  std::weak_ptr<Buffer> tail;
  {
    // `last` lives only in this block; once it ends, `head` is the sole owner of the chain and
    // `tail` merely watches its end.
    std::shared_ptr<Buffer> last = head;
    for (int i = 1; i < kPackets; ++i) {
      auto next = Packet(1);
      last->Link(next);
      last = std::move(next);
    }
    tail = last;
  }
  std::weak_ptr<Buffer> second = head->next;
  std::shared_ptr<Buffer> held_middle = head->next->next;
  // Frees the first two packets and stops at the third, which `held_middle` owns; resetting that
  // one later releases the remaining 199,998.
  head.reset();
  EXPECT_TRUE(second.expired());
  EXPECT_FALSE(tail.expired()) << "a packet somebody holds keeps the rest of its run";
  held_middle.reset();
  EXPECT_TRUE(tail.expired());
}

TEST(PacketChain, AListenerQueueGetsTheBurstAndTheStreamWithoutAGapOrARepeat) {
  // Header pages kept in front, a record moved onto a copy, packets trimmed: the listener's
  // queue still gives back exactly the burst, then every packet after it.
  FedBuffer buffer(1000);
  auto song = std::make_shared<METADATA>();
  song->song = "a song";
  // Two pages of 50 and three packets of 300 fill the limit of 1000 exactly. The sixth packet
  // makes 1300, so the oldest 300 goes and the pages stay, which leaves the five packets expected
  // below.
  buffer.add(Packet(50, 1));
  buffer.add(Packet(50, 1));
  buffer.add(Packet(300, 0, song));
  buffer.add(Packet(300));
  buffer.add(Packet(300));
  buffer.add(Packet(300)); // trims the packet with the record: it moves onto a copy

  auto early = std::make_shared<QueueListener>();
  auto late = std::make_shared<QueueListener>();
  buffer.AddListener(early, false);
  // Taken before the live packets, which push this burst's 300-byte packets out of the buffer; the
  // snapshot keeps them alive for the address comparison.
  const std::vector<std::shared_ptr<Buffer>> burst = buffer.GetBufferSnapShot();
  ASSERT_EQ(burst.size(), 5u);
  ASSERT_EQ(burst[2]->metadata, song);
  buffer.AddListener(late, true);

  std::vector<std::shared_ptr<Buffer>> live;
  for (int i = 0; i < 10; ++i) {
    live.push_back(Packet(300));
    buffer.add(live.back());
  }
  std::vector<std::shared_ptr<Buffer>> expected = burst;
  expected.insert(expected.end(), live.begin(), live.end());
  EXPECT_EQ(Pointers(late->Drain()), Pointers(expected));
  EXPECT_EQ(Pointers(early->Drain()), Pointers(live));
  buffer.RemoveListener(early);
  buffer.RemoveListener(late);
}

TEST(PacketChain, KeptHeaderPagesDoNotHoldTheStreamThatWentPastThem) {
  FedBuffer buffer(1000);
  buffer.add(Packet(50, 1));
  buffer.add(Packet(50, 1));
  // Weak pointers let the test see when a packet is freed without keeping it alive itself.
  std::vector<std::weak_ptr<Buffer>> audio;
  for (int i = 0; i < 40; ++i) {
    auto packet = Packet(300);
    audio.push_back(packet);
    buffer.add(std::move(packet));
  }
  const auto kept = buffer.GetBufferSnapShot();
  ASSERT_EQ(kept.size(), 5u);
  EXPECT_EQ(kept[0]->header_group, 1);
  EXPECT_EQ(kept[1]->header_group, 1);
  // With 100 bytes of pages, three packets of 300 fit, so indexes 0 to 36 must be gone. A page
  // still linked to the first audio packet would hold all 40 through the chain.
  for (std::size_t i = 0; i + 3 < audio.size(); ++i) {
    EXPECT_TRUE(audio[i].expired()) << "packet " << i << " left the buffer but is still held";
  }
  for (std::size_t i = audio.size() - 3; i < audio.size(); ++i) {
    EXPECT_FALSE(audio[i].expired()) << "packet " << i;
  }
}

} // namespace
