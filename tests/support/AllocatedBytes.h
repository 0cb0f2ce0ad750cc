#pragma once
// The bytes the process holds from its allocator, read from whichever allocator the build uses:
// jemalloc's statistics, the sanitizer runtime's count, or the C library's.
//
// Any thread. Takes no lock of ours; the figure covers every thread, so a test measures while
// its own threads are quiet.

#include <cstddef>

namespace testsupport {

// Blocks handed out and not yet freed, in bytes (as the allocator rounds them). Freed blocks
// that wait in the calling thread's cache are returned first, so they do not count.
std::size_t AllocatedBytes();

} // namespace testsupport
