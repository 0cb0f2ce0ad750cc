#include "support/AllocatedBytes.h"

#include <cstdint>

#if defined(QUILLMOOR_JEMALLOC)
#include <jemalloc/jemalloc.h>
#else
#include <malloc.h>
#endif

// Present only when a sanitizer runtime (which brings its own allocator) is linked in, also into
// a program whose own files were compiled without the sanitizer (the fuzz build's tests).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace testsupport {

std::size_t AllocatedBytes() {
  if (__sanitizer_get_current_allocated_bytes != nullptr) {
    return __sanitizer_get_current_allocated_bytes();
  }
#if defined(QUILLMOOR_JEMALLOC)
  // A thread's cache holds freed blocks that jemalloc still counts as allocated; the counts are
  // refreshed only when the epoch advances.
  mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
  std::uint64_t epoch = 1;
  std::size_t size = sizeof(epoch);
  mallctl("epoch", &epoch, &size, &epoch, size);
  std::size_t allocated = 0;
  size = sizeof(allocated);
  return mallctl("stats.allocated", &allocated, &size, nullptr, 0) == 0 ? allocated : 0;
#else
  const struct mallinfo2 info = mallinfo2();
  // Large blocks are mapped on their own and counted apart.
  return info.uordblks + info.hblkhd;
#endif
}

} // namespace testsupport
