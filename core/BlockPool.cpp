#include "core/BlockPool.h"

#include <sys/mman.h>

#include <atomic>
#include <cassert>
#include <cstdint>

struct BlockPool::Slab {
  BlockPool* pool;
  Slab* prev;
  Slab* next;
  void* free_list;       // blocks given back, each holding the next
  std::uint32_t used;    // blocks handed out now
  std::uint32_t touched; // blocks[0, touched) were handed out at least once
  std::uint32_t capacity;
};

namespace {

// The header takes whole cache lines, so blocks whose size is a multiple of an alignment up to
// kMaxAlign all lie on it.
constexpr std::size_t header_bytes(std::size_t size) {
  return (size + BlockPool::kMaxAlign - 1) / BlockPool::kMaxAlign * BlockPool::kMaxAlign;
}

// Which 64 KiB stretches of the address space are slabs: one bit each, in leaves made as slabs
// first appear under them and kept. Set before a slab's first block is handed out and cleared
// after its last is back, so a block's owner reads its bit as it was when the block was made.
constexpr unsigned kAddressBits = 47;
constexpr unsigned kSlabShift = 16;
constexpr unsigned kLeafShift = 16;
constexpr std::size_t kLeafWords = (std::size_t{1} << kLeafShift) / 64;
constexpr std::size_t kLeaves = std::size_t{1} << (kAddressBits - kSlabShift - kLeafShift);
static_assert(BlockPool::kSlabBytes == std::size_t{1} << kSlabShift);

struct SlabLeaf {
  std::atomic<std::uint64_t> words[kLeafWords];
};

std::atomic<SlabLeaf*> slab_leaves[kLeaves];

bool mark_slab(std::uintptr_t slab, bool present) {
  const std::uintptr_t index = slab >> kSlabShift;
  if ((index >> kLeafShift) >= kLeaves) {
    return false;
  }
  std::atomic<SlabLeaf*>& entry = slab_leaves[index >> kLeafShift];
  SlabLeaf* leaf = entry.load(std::memory_order_acquire);
  if (leaf == nullptr) {
    auto* made = new (std::nothrow) SlabLeaf{};
    if (made == nullptr) {
      return false;
    }
    if (entry.compare_exchange_strong(leaf, made, std::memory_order_acq_rel)) {
      leaf = made;
    } else {
      delete made;
    }
  }
  const std::uintptr_t bit = index & ((std::uintptr_t{1} << kLeafShift) - 1);
  const std::uint64_t mask = std::uint64_t{1} << (bit % 64);
  if (present) {
    leaf->words[bit / 64].fetch_or(mask, std::memory_order_release);
  } else {
    leaf->words[bit / 64].fetch_and(~mask, std::memory_order_release);
  }
  return true;
}

} // namespace

bool BlockPool::Owns(const void* block) noexcept {
  const std::uintptr_t index = reinterpret_cast<std::uintptr_t>(block) >> kSlabShift;
  if ((index >> kLeafShift) >= kLeaves) {
    return false;
  }
  const SlabLeaf* leaf = slab_leaves[index >> kLeafShift].load(std::memory_order_acquire);
  if (leaf == nullptr) {
    return false;
  }
  const std::uintptr_t bit = index & ((std::uintptr_t{1} << kLeafShift) - 1);
  return (leaf->words[bit / 64].load(std::memory_order_acquire) >> (bit % 64)) & 1;
}

std::size_t BlockPool::SizeOf(const void* block) noexcept {
  const auto* slab = reinterpret_cast<const Slab*>(reinterpret_cast<std::uintptr_t>(block) &
                                                   ~static_cast<std::uintptr_t>(kSlabBytes - 1));
  return slab->pool->block_size;
}

char* BlockPool::blocks_of(Slab* slab) noexcept {
  return reinterpret_cast<char*>(slab) + header_bytes(sizeof(Slab));
}

BlockPool& BlockPool::For(std::size_t size) {
  static constexpr std::size_t kPools = kMaxBlock / kGranule;
  // Never destroyed: a thread that outlives the statics may still free its blocks.
  static BlockPool* const pools = [] {
    auto* made = static_cast<BlockPool*>(::operator new(sizeof(BlockPool) * kPools));
    for (std::size_t i = 0; i < kPools; ++i) {
      new (&made[i]) BlockPool((i + 1) * kGranule);
    }
    return made;
  }();
  assert(size >= 1 && size <= kMaxBlock);
  return pools[(size - 1) / kGranule];
}

void* BlockPool::Allocate() {
  std::lock_guard<std::mutex> guard(lock);
  if (open == nullptr) {
    if (spare != nullptr) {
      open = spare;
      spare = nullptr;
    } else {
      open = new_slab();
    }
  }
  Slab* slab = open;
  void* block = slab->free_list;
  if (block != nullptr) {
    slab->free_list = *static_cast<void**>(block);
  } else {
    block = blocks_of(slab) + std::size_t{slab->touched} * block_size;
    ++slab->touched;
  }
  ++slab->used;
  ++in_use;
  if (slab->used == slab->capacity) {
    unlink(open, slab);
  }
  return block;
}

void BlockPool::Free(void* block) noexcept {
  if (block == nullptr) {
    return;
  }
  auto* slab = reinterpret_cast<Slab*>(reinterpret_cast<std::uintptr_t>(block) &
                                       ~static_cast<std::uintptr_t>(kSlabBytes - 1));
  slab->pool->give_back(slab, block);
}

void BlockPool::give_back(Slab* slab, void* block) noexcept {
  std::lock_guard<std::mutex> guard(lock);
  *static_cast<void**>(block) = slab->free_list;
  slab->free_list = block;
  if (slab->used == slab->capacity) {
    link_front(open, slab);
  }
  --slab->used;
  --in_use;
  if (slab->used != 0) {
    return;
  }
  unlink(open, slab);
  if (spare == nullptr) {
    spare = slab;
  } else {
    release(slab);
  }
}

BlockPool::Slab* BlockPool::new_slab() {
  // Twice the size, so that a whole slab aligned to its size lies inside; the rest goes back.
  // The alignment is what lets Free find a block's slab from its address alone.
  const std::size_t mapped = 2 * kSlabBytes;
  void* area = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED) {
    throw std::bad_alloc();
  }
  const auto start = reinterpret_cast<std::uintptr_t>(area);
  const std::uintptr_t aligned = (start + kSlabBytes - 1) & ~(kSlabBytes - 1);
  if (aligned != start) {
    munmap(area, aligned - start);
  }
  const std::uintptr_t end = start + mapped;
  if (end != aligned + kSlabBytes) {
    munmap(reinterpret_cast<void*>(aligned + kSlabBytes), end - (aligned + kSlabBytes));
  }
  if (!mark_slab(aligned, true)) {
    munmap(reinterpret_cast<void*>(aligned), kSlabBytes);
    throw std::bad_alloc();
  }
  auto* slab = reinterpret_cast<Slab*>(aligned);
  slab->pool = this;
  slab->prev = nullptr;
  slab->next = nullptr;
  slab->free_list = nullptr;
  slab->used = 0;
  slab->touched = 0;
  slab->capacity =
      static_cast<std::uint32_t>((kSlabBytes - header_bytes(sizeof(Slab))) / block_size);
  ++slabs;
  return slab;
}

void BlockPool::release(Slab* slab) noexcept {
  mark_slab(reinterpret_cast<std::uintptr_t>(slab), false);
  munmap(slab, kSlabBytes);
  --slabs;
}

void BlockPool::link_front(Slab*& list, Slab* slab) noexcept {
  slab->prev = nullptr;
  slab->next = list;
  if (list != nullptr) {
    list->prev = slab;
  }
  list = slab;
}

void BlockPool::unlink(Slab*& list, Slab* slab) noexcept {
  if (slab->prev != nullptr) {
    slab->prev->next = slab->next;
  } else if (list == slab) {
    list = slab->next;
  }
  if (slab->next != nullptr) {
    slab->next->prev = slab->prev;
  }
  slab->prev = nullptr;
  slab->next = nullptr;
}

std::size_t BlockPool::Slabs() const {
  std::lock_guard<std::mutex> guard(lock);
  return slabs;
}

std::size_t BlockPool::BlocksInUse() const {
  std::lock_guard<std::mutex> guard(lock);
  return in_use;
}
