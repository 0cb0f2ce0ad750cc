/*
 * Exercises the allocator that OpenSSL is given for its memory, first through a real server
 * context and connection, then by calling Allocate, Reallocate and Free directly with a file and
 * line, as the library does. The pools' counts of blocks in use show where a block came from. They
 * are shared by the whole program, so the tests compare them with an earlier reading, and do so
 * only in builds without the address sanitizer.
 */
#include "server/TlsMemory.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/BlockPool.h"

namespace {

// Asks for one size per granule up to kMaxBlock, so the sum covers the small sizes whichever of
// them the library happens to request.
std::size_t PooledBlocksInUse() {
  std::size_t total = 0;
  for (std::size_t size = BlockPool::kGranule; size <= BlockPool::kMaxBlock;
       size += BlockPool::kGranule) {
    total += BlockPool::For(size).BlocksInUse();
  }
  return total;
}

// First in this program: the library takes its functions only before its first block.
TEST(TlsMemory, TheLibraryTakesItsBlocksFromHere) {
  const std::size_t before = PooledBlocksInUse();
  ASSERT_TRUE(tls_memory::Install());
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  ASSERT_NE(context, nullptr);
  SSL* connection = SSL_new(context);
  ASSERT_NE(connection, nullptr);
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_GT(PooledBlocksInUse(), before);
#else
  (void)before;
#endif
  SSL_free(connection);
  SSL_CTX_free(context);
}

// Each block keeps its bytes through every resize, across the largest pooled size and back.
TEST(TlsMemory, BlocksKeepTheirBytesThroughResizes) {
  const std::size_t largest_pooled = BlockPool::kMaxBlock;
  const std::vector<std::vector<std::size_t>> walks = {
      {1, 2, 15, 16, 17, 100, 1},
      {largest_pooled, largest_pooled + 1, largest_pooled},
      {100, 5000, 70000, 3000, 40},
      {largest_pooled + 1, 9000, 20},
  };
  for (const auto& walk : walks) {
    auto* block = static_cast<unsigned char*>(tls_memory::Allocate(walk[0], __FILE__, __LINE__));
    ASSERT_NE(block, nullptr);
    std::size_t size = walk[0];
    for (std::size_t i = 0; i < size; ++i) {
      // The factor 7 is odd, so the pattern repeats only after 256 bytes and a copy shifted by a
      // few bytes shows up.
      block[i] = static_cast<unsigned char>(i * 7);
    }
    for (std::size_t step = 1; step < walk.size(); ++step) {
      block = static_cast<unsigned char*>(
          tls_memory::Reallocate(block, walk[step], __FILE__, __LINE__));
      ASSERT_NE(block, nullptr);
      ASSERT_EQ(reinterpret_cast<std::uintptr_t>(block) % 16, 0U);
      // Growing from 100 to 5000 must keep 100 bytes, shrinking from 70000 to 3000 must keep 3000.
      const std::size_t kept = std::min(size, walk[step]);
      for (std::size_t i = 0; i < kept; ++i) {
        ASSERT_EQ(block[i], static_cast<unsigned char>(i * 7))
            << "byte " << i << " of " << size << " -> " << walk[step];
      }
      // Bytes gained by growing have no defined value; they are filled so that the next step can
      // check the whole block.
      for (std::size_t i = kept; i < walk[step]; ++i) {
        block[i] = static_cast<unsigned char>(i * 7);
      }
      size = walk[step];
    }
    tls_memory::Free(block, __FILE__, __LINE__);
  }
}

TEST(TlsMemory, NullAndZeroAsTheLibraryExpects) {
  EXPECT_EQ(tls_memory::Allocate(0, __FILE__, __LINE__), nullptr);
  tls_memory::Free(nullptr, __FILE__, __LINE__);
  void* block = tls_memory::Reallocate(nullptr, 40, __FILE__, __LINE__);
  ASSERT_NE(block, nullptr);
  std::memset(block, 1, 40);
  // No Free follows, because a resize to zero hands the block back and returns null.
  EXPECT_EQ(tls_memory::Reallocate(block, 0, __FILE__, __LINE__), nullptr);
}

#if !defined(__SANITIZE_ADDRESS__)
// A small block comes from the pool of its size and goes back to it.
TEST(TlsMemory, SmallBlocksComeFromTheirPool) {
  BlockPool& pool = BlockPool::For(333);
  const std::size_t before = pool.BlocksInUse();
  void* block = tls_memory::Allocate(333, __FILE__, __LINE__);
  EXPECT_EQ(pool.BlocksInUse(), before + 1);
  tls_memory::Free(block, __FILE__, __LINE__);
  EXPECT_EQ(pool.BlocksInUse(), before);
}
#endif

} // namespace
