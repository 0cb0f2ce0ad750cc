/*
 * Answers new allocations by size and later calls by address: Reallocate and Free are not told
 * where a block came from, so they ask BlockPool before they touch it.
 */
#include "server/TlsMemory.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "core/BlockPool.h"

namespace tls_memory {
namespace {

constexpr bool pooled(std::size_t size) {
#if defined(__SANITIZE_ADDRESS__)
  (void)size;
  return false;
#else
  return size <= BlockPool::kMaxBlock;
#endif
}

// A C library calls in here and an exception must not cross it, so a pool out of memory answers
// null, as malloc does.
void* from_pool(std::size_t size) {
  try {
    return BlockPool::For(size).Allocate();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

} // namespace

bool Install() { return CRYPTO_set_mem_functions(Allocate, Reallocate, Free) == 1; }

void* Allocate(std::size_t size, const char*, int) {
  if (size == 0) {
    return nullptr;
  }
  return pooled(size) ? from_pool(size) : std::malloc(size);
}

void* Reallocate(void* block, std::size_t size, const char* file, int line) {
  if (block == nullptr) {
    return Allocate(size, file, line);
  }
  if (size == 0) {
    Free(block, file, line);
    return nullptr;
  }
  if (!BlockPool::Owns(block)) {
    // Made by malloc, so larger than any pool's block.
    if (!pooled(size)) {
      return std::realloc(block, size);
    }
    void* moved = from_pool(size);
    if (moved != nullptr) {
      // The old block is larger than kMaxBlock and size is not, so size bytes lie within both
      // blocks.
      std::memcpy(moved, block, size);
      std::free(block);
    }
    return moved;
  }
  const std::size_t held = BlockPool::SizeOf(block);
  // A size served by blocks of the same length needs no move.
  if (pooled(size) && BlockPool::For(size).BlockSize() == held) {
    return block;
  }
  void* moved = Allocate(size, file, line);
  if (moved != nullptr) {
    std::memcpy(moved, block, held < size ? held : size);
    BlockPool::Free(block);
  }
  return moved;
}

void Free(void* block, const char*, int) {
  if (block == nullptr) {
    return;
  }
  if (BlockPool::Owns(block)) {
    BlockPool::Free(block);
  } else {
    std::free(block);
  }
}

} // namespace tls_memory
