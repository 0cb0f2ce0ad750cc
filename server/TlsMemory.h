#pragma once
// The TLS library's small blocks in the block pools (core/BlockPool.h).
//
// A TLS connection's state is made by the thread that accepts it and freed by the pool worker
// that ends it. A block freed on a worker waits in that worker's cache of the C library for the
// worker's next block of its size, so the accepting thread's heap lent blocks to the workers'
// own passing work and grew for the ones it did not get back. From the pools, a leaving
// connection's blocks are the next one's, whichever thread makes or frees them.
//
// Blocks up to BlockPool::kMaxBlock come from the pool of their size, larger ones from malloc; a
// block goes back to whichever its address says (BlockPool::Owns). Under AddressSanitizer every
// block comes from malloc, so the sanitizer still sees each one.

#include <cstddef>

namespace tls_memory {

// Gives the library the three functions below; false when it has already allocated with its own
// (they can only be set before its first block), which it then keeps.
bool Install();

// The library's allocation interface: `file` and `line` name the library's caller and are not
// used. Allocate(0) gives null, Reallocate(null, n) allocates, Reallocate(p, 0) frees and gives
// null, Free(null) does nothing; null is also the answer when the system has no memory.
void* Allocate(std::size_t size, const char* file, int line);
void* Reallocate(void* block, std::size_t size, const char* file, int line);
void Free(void* block, const char* file, int line);

} // namespace tls_memory
