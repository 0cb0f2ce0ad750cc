#pragma once
// Blocks of one size for what a connection keeps for its whole life: its receiver, request,
// response, socket and stream writer, its request's text and header fields, its packet queue's
// storage and the registries' entries for it. In the general heap they sit between the
// short-lived blocks of passes and answers, so a crowd that renews itself leaves holes in every
// worker's heap that only grow; kept apart, a leaving listener's blocks are exactly what the next
// one needs. A stream's packets come from them too (see packet/Buffer.h). Blocks come from slabs of
// kSlabBytes of their own, touched only as they are handed out; a slab whose blocks are all free
// goes back to the system, except one kept per size.
//
// Any thread may allocate and free; each pool takes its own mutex, and no other lock is taken
// under it. Pools live until the process ends.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

class BlockPool {
public:
  static constexpr std::size_t kGranule = 16;
  static constexpr std::size_t kMaxBlock = 1024;
  static constexpr std::size_t kSlabBytes = std::size_t{64} * 1024;
  // A block is aligned to its size's largest power of two, up to this (a cache line).
  static constexpr std::size_t kMaxAlign = 64;

  // The pool of blocks of `size` bytes rounded up to kGranule; size is 1 to kMaxBlock.
  static BlockPool& For(std::size_t size);

  // Never null: throws std::bad_alloc like operator new when the system has no memory.
  void* Allocate();
  // Any block of any pool; the slab it lies in knows its pool.
  static void Free(void* block) noexcept;
  // True when `block` lies in a pool's slab, so a caller that also has blocks of malloc can tell
  // which to give it back to; lock-free. A block of a pool is always its pool's until freed.
  static bool Owns(const void* block) noexcept;
  // The size of the pool that owns `block`: what it can hold.
  static std::size_t SizeOf(const void* block) noexcept;

  std::size_t BlockSize() const { return block_size; }
  // Figures for tests and the soak's notes.
  std::size_t Slabs() const;
  std::size_t BlocksInUse() const;

  explicit BlockPool(std::size_t block_size_) : block_size(block_size_) {}
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;

private:
  struct Slab;

  static char* blocks_of(Slab* slab) noexcept;
  Slab* new_slab();
  void release(Slab* slab) noexcept;
  void give_back(Slab* slab, void* block) noexcept;
  static void link_front(Slab*& list, Slab* slab) noexcept;
  static void unlink(Slab*& list, Slab* slab) noexcept;

  const std::size_t block_size;
  mutable std::mutex lock;
  // Slabs with a free block; full slabs are on no list. The one empty slab kept is `spare`.
  Slab* open = nullptr;
  Slab* spare = nullptr;
  std::size_t slabs = 0;
  std::size_t in_use = 0;
};

// An allocator for the blocks a connection keeps: an allocation of up to kMaxBlock bytes comes
// from the pool of its size, a larger one from operator new (the two sides agree by the size
// alone). Under AddressSanitizer every block comes from operator new, so the sanitizer still
// sees each object's own lifetime (a pool reuses a block and would hide a use after free, and
// the sanitizer's leak check does not look into the slabs); the pool's own tests run in every
// build.
template <typename T> struct PoolAllocator {
  using value_type = T;

  PoolAllocator() = default;
  template <typename U> PoolAllocator(const PoolAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (pooled(n)) {
      return static_cast<T*>(BlockPool::For(n * sizeof(T)).Allocate());
    }
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }

  void deallocate(T* p, std::size_t n) noexcept {
    if (pooled(n)) {
      BlockPool::Free(p);
      return;
    }
    ::operator delete(p);
  }

  template <typename U> bool operator==(const PoolAllocator<U>&) const noexcept { return true; }

private:
  static constexpr bool pooled(std::size_t n) {
#if defined(__SANITIZE_ADDRESS__)
    (void)n;
    return false;
#else
    return n != 0 && n <= BlockPool::kMaxBlock / sizeof(T) && alignof(T) <= BlockPool::kMaxAlign;
#endif
  }
};

// Text kept as long as a connection, in the pools.
using pooled_string = std::basic_string<char, std::char_traits<char>, PoolAllocator<char>>;
// Bytes kept a while and made in great numbers, a stream's packets.
using pooled_bytes = std::vector<char, PoolAllocator<char>>;

// std::make_shared with the object and its count in one pooled block.
template <typename T, typename... Args> std::shared_ptr<T> make_pooled(Args&&... args) {
  return std::allocate_shared<T>(PoolAllocator<T>(), std::forward<Args>(args)...);
}
