#pragma once
// HelloCookie: what a TLS server puts in the cookie of a HelloRetryRequest, when it asks a
// client to answer once before it works a key exchange and a signature for it, and checks in the
// client's second hello. The library wraps it in a cookie of its own (the first hello's digest
// and the choices made, under a key of the context's), which lets the server free everything
// between the two hellos; this part ties the cookie to the client's address and port and to the
// moment it was given: an HMAC-SHA256, under a key drawn at random once per process, of the
// moment (steady milliseconds) and the peer's address and port, good for kLifeMs. A cookie seen
// from another address or port, later than that, from the future, or changed, is refused. A
// second hello is judged at the moment it came whole (SetArrival), however long it then waited
// for a worker: the server's own wait never spends its client's cookie.
//
// Threads: any thread, several at once. The key is drawn at its first use; the clock is set
// only by tests, while no handshake runs.

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

class HelloCookie {
public:
  // How long a given cookie is good: a client's round trip, and the wait of a second hello in a
  // busy server's queue, with room to spare.
  static constexpr std::int64_t kLifeMs = 10000;
  // The moment (big-endian milliseconds) and the first half of the HMAC (16 bytes).
  static constexpr std::size_t kStampBytes = 8;
  static constexpr std::size_t kBytes = kStampBytes + 16;

  // Writes the cookie of `peer` at `now_ms` into `out` (kBytes); false when the key could not
  // be drawn.
  static bool Make(const sockaddr_storage& peer, std::int64_t now_ms, unsigned char* out);
  // Whether `cookie` was made for `peer` within kLifeMs before `now_ms`.
  static bool Check(const sockaddr_storage& peer, std::int64_t now_ms, const unsigned char* cookie,
                    std::size_t length);

  // The library's callbacks, set on every server context: the peer is the connection's, the
  // moment the clock's, or for Verify the one SetArrival gave. 1 made or good, 0 not.
  static int Generate(SSL* ssl, unsigned char* cookie, size_t* length);
  static int Verify(SSL* ssl, const unsigned char* cookie, size_t length);
  // Verify judges the cookie of `ssl` at `*moment` (clock milliseconds), which outlives it.
  static void SetArrival(SSL* ssl, const std::int64_t* moment);

  // The clock the callbacks read, in milliseconds; null puts back the steady clock.
  using Clock = std::int64_t (*)();
  static void SetClock(Clock clock);
  static std::int64_t Now();
};
