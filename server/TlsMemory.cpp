#include "server/TlsMemory.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "core/BlockPool.h"

namespace tls_memory {
namespace {

constexpr bool pooled(std::size_t total) {
#if defined(__SANITIZE_ADDRESS__)
  (void)total;
  return false;
#else
  return total <= BlockPool::kMaxBlock;
#endif
}

std::size_t& size_of(void* header) { return *static_cast<std::size_t*>(header); }

} // namespace

bool Install() { return CRYPTO_set_mem_functions(Allocate, Reallocate, Free) == 1; }

void* Allocate(std::size_t size, const char*, int) {
  if (size == 0 || size > static_cast<std::size_t>(-1) - kHeaderBytes) {
    return nullptr;
  }
  const std::size_t total = size + kHeaderBytes;
  void* header = nullptr;
  if (pooled(total)) {
    try {
      header = BlockPool::For(total).Allocate();
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  } else {
    header = std::malloc(total);
    if (header == nullptr) {
      return nullptr;
    }
  }
  size_of(header) = size;
  return static_cast<char*>(header) + kHeaderBytes;
}

void* Reallocate(void* block, std::size_t size, const char* file, int line) {
  if (block == nullptr) {
    return Allocate(size, file, line);
  }
  if (size == 0) {
    Free(block, file, line);
    return nullptr;
  }
  if (size > static_cast<std::size_t>(-1) - kHeaderBytes) {
    return nullptr;
  }
  void* header = static_cast<char*>(block) - kHeaderBytes;
  const std::size_t old_size = size_of(header);
  const bool was_pooled = pooled(old_size + kHeaderBytes);
  const bool will_be_pooled = pooled(size + kHeaderBytes);
  if (!was_pooled && !will_be_pooled) {
    void* grown = std::realloc(header, size + kHeaderBytes);
    if (grown == nullptr) {
      return nullptr;
    }
    size_of(grown) = size;
    return static_cast<char*>(grown) + kHeaderBytes;
  }
  // A pooled block holds what rounds to its own size; it keeps a request that still does.
  if (was_pooled && will_be_pooled &&
      &BlockPool::For(old_size + kHeaderBytes) == &BlockPool::For(size + kHeaderBytes)) {
    size_of(header) = size;
    return block;
  }
  void* moved = Allocate(size, file, line);
  if (moved == nullptr) {
    return nullptr;
  }
  std::memcpy(moved, block, old_size < size ? old_size : size);
  Free(block, file, line);
  return moved;
}

void Free(void* block, const char*, int) {
  if (block == nullptr) {
    return;
  }
  void* header = static_cast<char*>(block) - kHeaderBytes;
  if (pooled(size_of(header) + kHeaderBytes)) {
    BlockPool::Free(header);
  } else {
    std::free(header);
  }
}

} // namespace tls_memory
