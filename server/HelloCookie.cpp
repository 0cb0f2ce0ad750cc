/*
 * Makes and checks the cookie that binds a client's second TLS hello to the address and port that
 * sent the first. A cookie is a big-endian millisecond stamp followed by a shortened HMAC-SHA256
 * over that stamp and the peer. Generate and Verify find the peer through the TLS object's
 * descriptor, then hand over to Make and Check, which share Mac. The key is drawn once per
 * process, so a cookie from another process or from before a restart does not verify.
 */
#include "server/HelloCookie.h"

#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>

namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kStampBytes = HelloCookie::kStampBytes;
constexpr std::size_t kMacBytes = HelloCookie::kBytes - kStampBytes;
// The family byte, the largest address and the port.
constexpr std::size_t kMaxSigned = kStampBytes + 1 + sizeof(in6_addr) + 2;

struct Key {
  std::array<unsigned char, kKeyBytes> bytes{};
  // Stays false when RAND_bytes fails; Mac then refuses, so no cookie is made or accepted under
  // the zeroed key. The draw is not tried again.
  bool drawn = false;
};

const Key& ProcessKey() {
  static const Key key = [] {
    Key drawn;
    drawn.drawn = RAND_bytes(drawn.bytes.data(), static_cast<int>(drawn.bytes.size())) == 1;
    return drawn;
  }();
  return key;
}

std::int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Null means SteadyMs.
std::atomic<HelloCookie::Clock> clock_in_use{nullptr};

// Where a TLS object keeps the moment its second hello came.
int ArrivalIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// The HMAC of the moment and the peer's address and port; false for a peer of no IP family or
// without a key.
bool Mac(const sockaddr_storage& peer, const unsigned char* stamp, unsigned char* mac) {
  const Key& key = ProcessKey();
  if (!key.drawn) {
    return false;
  }
  unsigned char signed_bytes[kMaxSigned];
  std::size_t length = 0;
  std::memcpy(signed_bytes, stamp, kStampBytes);
  length += kStampBytes;
  // The family byte keeps IPv4 and IPv6 inputs apart, since their addresses differ in length.
  signed_bytes[length++] = static_cast<unsigned char>(peer.ss_family);
  const void* address = nullptr;
  std::size_t address_bytes = 0;
  const void* port = nullptr;
  if (peer.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
    address = &v4.sin_addr;
    address_bytes = sizeof v4.sin_addr;
    port = &v4.sin_port;
  } else if (peer.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
    address = &v6.sin6_addr;
    address_bytes = sizeof v6.sin6_addr;
    port = &v6.sin6_port;
  } else {
    return false;
  }
  std::memcpy(signed_bytes + length, address, address_bytes);
  length += address_bytes;
  std::memcpy(signed_bytes + length, port, 2);
  length += 2;
  // HMAC writes the whole digest, so it goes here first and only its leading kMacBytes reach the
  // caller's buffer.
  unsigned char full[EVP_MAX_MD_SIZE];
  unsigned int full_length = 0;
  if (HMAC(EVP_sha256(), key.bytes.data(), static_cast<int>(key.bytes.size()), signed_bytes, length,
           full, &full_length) == nullptr ||
      full_length < kMacBytes) {
    return false;
  }
  std::memcpy(mac, full, kMacBytes);
  return true;
}

bool PeerOf(SSL* ssl, sockaddr_storage& peer) {
  socklen_t length = sizeof peer;
  const int descriptor = ssl != nullptr ? SSL_get_fd(ssl) : -1;
  return descriptor >= 0 &&
         getpeername(descriptor, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
}

} // namespace

bool HelloCookie::Make(const sockaddr_storage& peer, std::int64_t now_ms, unsigned char* out) {
  const auto moment = static_cast<std::uint64_t>(now_ms);
  for (std::size_t i = 0; i < kStampBytes; ++i) {
    // Highest byte first: a moment of 258 ends in the bytes 1 and 2.
    out[i] = static_cast<unsigned char>(moment >> (8 * (kStampBytes - 1 - i)));
  }
  return Mac(peer, out, out + kStampBytes);
}

bool HelloCookie::Check(const sockaddr_storage& peer, std::int64_t now_ms,
                        const unsigned char* cookie, std::size_t length) {
  if (cookie == nullptr || length != kBytes) {
    return false;
  }
  std::uint64_t moment = 0;
  for (std::size_t i = 0; i < kStampBytes; ++i) {
    moment = (moment << 8) | cookie[i];
  }
  // The order matters: a negative clock would turn huge when cast, and a stamp ahead of the clock
  // would wrap the subtraction. An age of exactly kLifeMs still passes.
  if (now_ms < 0 || moment > static_cast<std::uint64_t>(now_ms) ||
      static_cast<std::uint64_t>(now_ms) - moment > static_cast<std::uint64_t>(kLifeMs)) {
    return false;
  }
  unsigned char mac[kMacBytes];
  // The MAC is worked out again from the cookie's own stamp, and compared in a time that does not
  // depend on where the bytes differ.
  return Mac(peer, cookie, mac) && CRYPTO_memcmp(mac, cookie + kStampBytes, kMacBytes) == 0;
}

int HelloCookie::Generate(SSL* ssl, unsigned char* cookie, size_t* length) {
  sockaddr_storage peer{};
  if (!PeerOf(ssl, peer) || !Make(peer, Now(), cookie)) {
    return 0;
  }
  *length = kBytes;
  return 1;
}

int HelloCookie::Verify(SSL* ssl, const unsigned char* cookie, size_t length) {
  sockaddr_storage peer{};
  // Age is measured at the second hello's arrival when that was set, so a wait before verification
  // does not use up the cookie's life.
  const auto* arrived = static_cast<const std::int64_t*>(SSL_get_ex_data(ssl, ArrivalIndex()));
  return PeerOf(ssl, peer) && Check(peer, arrived != nullptr ? *arrived : Now(), cookie, length)
             ? 1
             : 0;
}

// Only the pointer is kept, so the moment must stay valid until Verify has run or another pointer,
// or null, replaces it.
void HelloCookie::SetArrival(SSL* ssl, const std::int64_t* moment) {
  SSL_set_ex_data(ssl, ArrivalIndex(), const_cast<std::int64_t*>(moment));
}

void HelloCookie::SetClock(Clock clock) { clock_in_use.store(clock); }

std::int64_t HelloCookie::Now() {
  const Clock clock = clock_in_use.load();
  return clock != nullptr ? clock() : SteadyMs();
}
