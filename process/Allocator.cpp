#include "process/Allocator.h"

#if defined(QUILLMOOR_JEMALLOC)
#include <jemalloc/jemalloc.h>

// Read by the allocator before its first block. Freed pages go back after a second, without the
// lazy stage in between (muzzy pages would still count as resident until the kernel takes them).
// One purging thread does for every arena: its work is a few system calls a second at most, and
// the server's thread count then stays what it was at the start. Two arenas rather than several
// per core: each arena keeps partly used slabs of every size class, which a crowd of listeners
// pays for in every arena its workers touch, and the workers' thread caches keep them off the
// arenas' locks. Those caches hold half the default and no block above 1 KiB: a crowd's arrival
// passes blocks of 1 to 4 KiB through every worker (a listener's send backlog as it grows), and
// what each cache kept of them stayed resident. Slabs of the small classes are one page, so a
// class that a crowd touches keeps a page partly used rather than up to seven
// (bench/results.md has the figures).
extern "C" {
const char* malloc_conf = "narenas:2,tcache_max:1024,lg_tcache_nslots_mul:-1,slab_sizes:1-4096:1,"
                          "background_thread:true,max_background_threads:1,"
                          "dirty_decay_ms:1000,muzzy_decay_ms:0";
}
#endif

namespace allocator {

#if defined(QUILLMOOR_JEMALLOC)

bool StartPurging() {
  bool on = true;
  return mallctl("background_thread", nullptr, nullptr, &on, sizeof(on)) == 0;
}

#else

bool StartPurging() { return false; }

#endif

} // namespace allocator
