#include "packet/PacketLink.h"

#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A buffer's packets from place `first` on, chained as a buffer chains them.
std::vector<std::shared_ptr<PacketLink>> Chain(const void* origin, std::uint64_t first,
                                               std::size_t count) {
  std::vector<std::shared_ptr<PacketLink>> links;
  for (std::size_t i = 0; i < count; ++i) {
    auto packet = std::make_shared<Buffer>();
    packet->origin = origin;
    packet->sequence = first + i;
    links.push_back(std::make_shared<PacketLink>(packet));
    if (i > 0) {
      links[i - 1]->next = links[i];
    }
  }
  return links;
}

std::vector<std::uint64_t> TakeAll(PacketQueue& queue) {
  std::vector<std::uint64_t> places;
  std::shared_ptr<PacketLink> link;
  while (queue.try_pop(link)) {
    places.push_back(link->packet->sequence);
  }
  return places;
}

TEST(PacketQueue, RunsOfChainsOtherBuffersAndLoosePacketsComeOutInTheOrderPushed) {
  int one = 0;
  int other = 0;
  PacketQueue queue;
  EXPECT_TRUE(queue.empty());
  const auto first = Chain(&one, 1, 400);
  for (const auto& link : first) {
    queue.push(link);
  }
  // Another buffer, a gap in the same one, and packets of no buffer at all.
  const auto second = Chain(&other, 1, 3);
  for (const auto& link : second) {
    queue.push(link);
  }
  const auto after_gap = Chain(&one, 500, 2);
  queue.push(after_gap[0]);
  queue.push(after_gap[1]);
  queue.push(Chain(nullptr, 0, 1)[0]);
  queue.push(Chain(nullptr, 1, 1)[0]);
  EXPECT_EQ(queue.size(), 407u);

  std::vector<std::uint64_t> expected;
  for (std::uint64_t place = 1; place <= 400; ++place) {
    expected.push_back(place);
  }
  expected.insert(expected.end(), {1, 2, 3, 500, 501, 0, 1});
  EXPECT_EQ(TakeAll(queue), expected);
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(queue.size(), 0u);

  // Emptied half-way, the queue takes a new run from scratch.
  for (const auto& link : first) {
    queue.push(link);
  }
  std::shared_ptr<PacketLink> taken;
  ASSERT_TRUE(queue.try_pop(taken));
  queue.clear();
  EXPECT_TRUE(queue.empty());
  EXPECT_FALSE(queue.try_pop(taken));
  queue.push(first.back());
  EXPECT_EQ(TakeAll(queue), std::vector<std::uint64_t>{400});

  // Shut, it lets go of what it holds and takes nothing after.
  const std::weak_ptr<PacketLink> held = first[1];
  queue.push(first[1]);
  EXPECT_FALSE(queue.is_shut());
  queue.shut();
  EXPECT_TRUE(queue.is_shut());
  EXPECT_TRUE(queue.empty());
  queue.push(first[2]);
  EXPECT_TRUE(queue.empty());
  EXPECT_FALSE(queue.try_pop(taken));
  EXPECT_EQ(held.use_count(), 2) << "only the chain and the test's list hold it";
}

TEST(PacketLink, TheOnlyHolderOfALongChainLetsGoWithoutDeepRecursion) {
  // A listener far behind holds the only reference to a chain this long; freed link by nested
  // link, its destructors would run out of stack.
  constexpr std::size_t kLinks = 1'000'000;
  auto head = std::make_shared<PacketLink>(std::make_shared<Buffer>());
  std::weak_ptr<PacketLink> last;
  {
    std::shared_ptr<PacketLink> tail = head;
    for (std::size_t i = 1; i < kLinks; ++i) {
      tail->next = std::make_shared<PacketLink>(nullptr);
      tail = tail->next;
    }
    last = tail;
  }
  // A link held elsewhere stays, with what follows it.
  std::shared_ptr<PacketLink> middle = head;
  for (std::size_t i = 0; i < kLinks / 2; ++i) {
    middle = middle->next;
  }
  head.reset();
  EXPECT_FALSE(last.expired());
  middle.reset();
  EXPECT_TRUE(last.expired());
}

} // namespace
