// The allocator the build links: the memory figures of the tests read it, and its purging thread
// gives a crowd's freed memory back while the server is idle; a daemon's child, which the fork
// leaves without that thread, must get it back.

#include "process/Allocator.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#if defined(QUILLMOOR_JEMALLOC)
#include <jemalloc/jemalloc.h>
#endif

#include "support/AllocatedBytes.h"
#include "support/ForkedRun.h"
#include "support/TestSupport.h"

namespace {

// Keeps the compiler from dropping a block that is only written and freed.
void Use(void* block) { asm volatile("" : : "r"(block) : "memory"); }

// A figure that stays 0 (the C library's counters under jemalloc) or misses a thread's cached
// blocks would let every memory test pass or fail on nothing.
TEST(Allocator, AllocatedBytesFollowBlocksOfEverySize) {
  // A small block, a TLS record buffer's size (kept in a thread's cache when freed), and one the
  // allocator maps on its own.
  for (const std::size_t size : {std::size_t{64}, std::size_t{17 * 1024}, std::size_t{4} << 20}) {
    SCOPED_TRACE(size);
    const std::size_t before = testsupport::AllocatedBytes();
    void* block = std::malloc(size);
    ASSERT_NE(block, nullptr);
    std::memset(block, 1, size);
    Use(block);
    const std::size_t with = testsupport::AllocatedBytes();
    std::free(block);
    const std::size_t after = testsupport::AllocatedBytes();
    ASSERT_GT(with, before);
    EXPECT_GE(with - before, size);
    ASSERT_GT(with, after);
    EXPECT_GE(with - after, size);
  }
}

#if defined(QUILLMOOR_JEMALLOC)

bool purging() {
  bool on = false;
  std::size_t size = sizeof(on);
  return mallctl("background_thread", &on, &size, nullptr, 0) == 0 && on;
}

TEST(Allocator, ADaemonsChildPurgesAgain) {
  EXPECT_TRUE(purging());
  testsupport::TempDir dir;
  const auto result = testsupport::RunForked(
      [] {
        if (purging()) {
          return 1;
        }
        if (!allocator::StartPurging() || !purging()) {
          return 2;
        }
        return allocator::StartPurging() && purging() ? 0 : 3;
      },
      dir.path());
  ASSERT_TRUE(result.finished);
  EXPECT_EQ(result.status, 0);
}

#else

TEST(Allocator, ADaemonsChildPurgesAgain) {
  EXPECT_FALSE(allocator::StartPurging());
  GTEST_SKIP() << "jemalloc is not linked: the Release build (scripts/test.sh) runs this";
}

#endif

} // namespace
