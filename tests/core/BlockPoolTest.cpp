#include "core/BlockPool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace {

// Each test takes a size no other test here uses, so the pools' figures are its own.
TEST(BlockPool, HandsOutDistinctAlignedBlocksAndTakesThemBack) {
  BlockPool& pool = BlockPool::For(1000);
  ASSERT_EQ(pool.BlockSize(), 1008U);
  EXPECT_EQ(&BlockPool::For(993), &pool);
  EXPECT_NE(&BlockPool::For(992), &pool);

  const std::size_t per_slab = BlockPool::kSlabBytes / pool.BlockSize();
  std::vector<char*> blocks;
  std::set<char*> seen;
  for (std::size_t i = 0; i < 3 * per_slab; ++i) {
    auto* block = static_cast<char*>(pool.Allocate());
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(block) % alignof(std::max_align_t), 0U);
    std::memset(block, static_cast<int>(i & 0xff), pool.BlockSize());
    blocks.push_back(block);
    seen.insert(block);
  }
  EXPECT_EQ(seen.size(), blocks.size());
  EXPECT_EQ(pool.BlocksInUse(), blocks.size());
  EXPECT_GE(pool.Slabs(), 3U);
  // No block overlapped another: each still holds its own pattern whole.
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const auto expected = static_cast<char>(i & 0xff);
    for (std::size_t b = 0; b < pool.BlockSize(); ++b) {
      ASSERT_EQ(blocks[i][b], expected) << "block " << i << " byte " << b;
    }
  }

  // A freed block is the next one handed out.
  BlockPool::Free(blocks[5]);
  EXPECT_EQ(pool.Allocate(), blocks[5]);

  // Emptied slabs go back to the system, all but one.
  for (char* block : blocks) {
    BlockPool::Free(block);
  }
  EXPECT_EQ(pool.BlocksInUse(), 0U);
  EXPECT_EQ(pool.Slabs(), 1U);
  // The kept slab serves the next block.
  void* again = pool.Allocate();
  EXPECT_EQ(pool.Slabs(), 1U);
  BlockPool::Free(again);
}

// Blocks made on some threads and freed on others, as a listener's objects are: nothing is lost
// or handed out twice (ThreadSanitizer checks the hand-over).
TEST(BlockPool, BlocksMadeAndFreedOnDifferentThreads) {
  BlockPool& pool = BlockPool::For(200);
  constexpr int kThreads = 4;
  constexpr int kRounds = 3000;
  std::vector<std::vector<void*>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        auto* block = static_cast<std::uint64_t*>(pool.Allocate());
        *block = (static_cast<std::uint64_t>(t) << 32) | static_cast<std::uint64_t>(i);
        made[t].push_back(block);
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  threads.clear();
  std::set<void*> all;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kRounds; ++i) {
      ASSERT_EQ(*static_cast<std::uint64_t*>(made[t][i]),
                (static_cast<std::uint64_t>(t) << 32) | static_cast<std::uint64_t>(i));
      all.insert(made[t][i]);
    }
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kRounds));
  EXPECT_EQ(pool.BlocksInUse(), all.size());
  // Each thread frees another's blocks while allocating again.
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (void* block : made[(t + 1) % kThreads]) {
        BlockPool::Free(block);
        BlockPool::Free(pool.Allocate());
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(pool.BlocksInUse(), 0U);
  EXPECT_EQ(pool.Slabs(), 1U);
}

struct Counted {
  explicit Counted(int& lives_) : lives(lives_) { ++lives; }
  ~Counted() { --lives; }
  int& lives;
  char payload[600] = {};
};

TEST(BlockPool, PooledSharedObjectsLiveAndDieLikeMadeShared) {
  int lives = 0;
  std::weak_ptr<Counted> watch;
  {
    std::shared_ptr<Counted> object = make_pooled<Counted>(lives);
    watch = object;
    EXPECT_EQ(lives, 1);
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_EQ(BlockPool::For(sizeof(Counted) + 16).BlocksInUse(), 1U);
#endif
  }
  EXPECT_EQ(lives, 0);
  EXPECT_TRUE(watch.expired());
  watch.reset();
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_EQ(BlockPool::For(sizeof(Counted) + 16).BlocksInUse(), 0U);
#endif
}

// A caller that also holds blocks of malloc tells the two apart by address; a slab given back to
// the system is no pool's any more.
TEST(BlockPool, OwnsItsBlocksAndNothingElse) {
  BlockPool& pool = BlockPool::For(720);
  void* other = std::malloc(720);
  int local = 0;
  EXPECT_FALSE(BlockPool::Owns(other));
  EXPECT_FALSE(BlockPool::Owns(&local));
  EXPECT_FALSE(BlockPool::Owns(nullptr));
  std::free(other);

  std::vector<void*> blocks;
  std::set<std::uintptr_t> slabs;
  for (std::size_t i = 0; i < 3 * (BlockPool::kSlabBytes / 720); ++i) {
    blocks.push_back(pool.Allocate());
    ASSERT_TRUE(BlockPool::Owns(blocks.back()));
    ASSERT_EQ(BlockPool::SizeOf(blocks.back()), 720U);
    slabs.insert(reinterpret_cast<std::uintptr_t>(blocks.back()) & ~(BlockPool::kSlabBytes - 1));
  }
  ASSERT_GE(slabs.size(), 3U);
  for (void* block : blocks) {
    BlockPool::Free(block);
  }
  ASSERT_EQ(pool.Slabs(), 1U);
  std::size_t still_owned = 0;
  for (std::uintptr_t slab : slabs) {
    still_owned += BlockPool::Owns(reinterpret_cast<void*>(slab + 64)) ? 1 : 0;
  }
  EXPECT_EQ(still_owned, 1U) << "only the slab kept for the next block";
}

// A packet is aligned to a cache line: pooled, every one of a slab's blocks still is, whatever
// the slab's header takes.
struct alignas(64) Line {
  char bytes[320] = {};
};

TEST(BlockPool, CacheLineAlignedObjectsStayAligned) {
  std::vector<std::shared_ptr<Line>> lines;
  const std::size_t per_slab = BlockPool::kSlabBytes / sizeof(Line);
  for (std::size_t i = 0; i < 2 * per_slab; ++i) {
    lines.push_back(make_pooled<Line>());
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(lines.back().get()) % 64, 0U) << "object " << i;
  }
#if !defined(__SANITIZE_ADDRESS__)
  // The object and its counts in one block, from the pool of their size.
  EXPECT_EQ(BlockPool::For(sizeof(Line) + 64).BlocksInUse(), lines.size());
#endif
}

// Containers ask for blocks of many sizes: those up to the largest block come from the pools,
// larger ones from the heap, and each goes back where it came from.
TEST(BlockPool, ContainersGrowAcrossTheLargestBlockAndBack) {
  std::vector<std::size_t> before;
  for (std::size_t size = BlockPool::kGranule; size <= BlockPool::kMaxBlock;
       size += BlockPool::kGranule) {
    before.push_back(BlockPool::For(size).BlocksInUse());
  }
  {
    pooled_string text;
    std::vector<std::uint32_t, PoolAllocator<std::uint32_t>> numbers;
    for (std::uint32_t i = 0; i < 3 * BlockPool::kMaxBlock; ++i) {
      text.push_back(static_cast<char>('a' + i % 26));
      numbers.push_back(i);
    }
    text.resize(40);
    text.shrink_to_fit();
    numbers.resize(10);
    numbers.shrink_to_fit();
    EXPECT_EQ(text, pooled_string("abcdefghijklmnopqrstuvwxyzabcdefghijklmn"));
    for (std::uint32_t i = 0; i < 10; ++i) {
      EXPECT_EQ(numbers[i], i);
    }
  }
  std::size_t index = 0;
  for (std::size_t size = BlockPool::kGranule; size <= BlockPool::kMaxBlock;
       size += BlockPool::kGranule) {
    EXPECT_EQ(BlockPool::For(size).BlocksInUse(), before[index++]) << "blocks of " << size;
  }
}

} // namespace
