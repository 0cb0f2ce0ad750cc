// The allocator's purging thread gives a crowd's freed memory back while the server is idle; a
// daemon's child, which the fork leaves without it, must get it back.

#include "process/Allocator.h"

#include <gtest/gtest.h>

#if defined(QUILLMOOR_JEMALLOC)
#include <jemalloc/jemalloc.h>
#endif

#include "support/ForkedRun.h"
#include "support/TestSupport.h"

namespace {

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

#endif

} // namespace
