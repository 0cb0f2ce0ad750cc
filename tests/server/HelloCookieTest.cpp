/*
 * Checks that a hello cookie is good for one peer, address and port, and for a limited time after
 * it was made. The first test hands Make and Check the peer and the time directly. The second goes
 * through Generate and Verify, which take the peer from the SSL's socket and the time from a clock
 * the test installs, or from an arrival time attached to the SSL. That clock belongs to the whole
 * process, so the test takes it out again at its end.
 */
#include "server/HelloCookie.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

// A colon in the text picks IPv6, otherwise IPv4. The text must be a valid numeric address, since
// inet_pton's result is not looked at.
sockaddr_storage Peer(const char* address, std::uint16_t port) {
  sockaddr_storage peer{};
  if (std::strchr(address, ':') != nullptr) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(peer);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    inet_pton(AF_INET6, address, &v6.sin6_addr);
  } else {
    auto& v4 = reinterpret_cast<sockaddr_in&>(peer);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    inet_pton(AF_INET, address, &v4.sin_addr);
  }
  return peer;
}

constexpr std::int64_t kMade = 5'000'000;

TEST(HelloCookieTest, GoodOnlyForItsPeerWithinItsLife) {
  const sockaddr_storage peer = Peer("127.0.4.7", 40001);
  std::array<unsigned char, HelloCookie::kBytes> cookie{};
  ASSERT_TRUE(HelloCookie::Make(peer, kMade, cookie.data()));

  struct Case {
    const char* what;
    sockaddr_storage seen_from;
    std::int64_t now;
    bool good;
  };
  // The life includes both its ends: an age of 0 or kLifeMs passes, an age of -1 or kLifeMs + 1
  // does not. The IPv6 row carries the same four address bytes and port, so the cookie must depend
  // on the address family or form too.
  const Case cases[] = {
      {"at once", peer, kMade, true},
      {"at the end of its life", peer, kMade + HelloCookie::kLifeMs, true},
      {"past its life", peer, kMade + HelloCookie::kLifeMs + 1, false},
      {"from the future", peer, kMade - 1, false},
      {"another address", Peer("127.0.4.8", 40001), kMade, false},
      {"another port", Peer("127.0.4.7", 40002), kMade, false},
      {"the same bytes in IPv6", Peer("::ffff:127.0.4.7", 40001), kMade, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HelloCookie::Check(c.seen_from, c.now, cookie.data(), cookie.size()), c.good)
        << c.what;
  }

  // Any byte changed, of the moment or of the code, and any other length, is refused.
  for (std::size_t at = 0; at < cookie.size(); ++at) {
    auto changed = cookie;
    // Flipping the lowest bit changes a byte whatever its value, and the fresh copy keeps the
    // change to one byte a turn.
    changed[at] ^= 0x01;
    EXPECT_FALSE(HelloCookie::Check(peer, kMade, changed.data(), changed.size())) << "byte " << at;
  }
  EXPECT_FALSE(HelloCookie::Check(peer, kMade, cookie.data(), cookie.size() - 1));
  std::array<unsigned char, HelloCookie::kBytes + 1> longer{};
  // The right cookie with a zero byte after it, so that its length alone is wrong.
  std::memcpy(longer.data(), cookie.data(), cookie.size());
  EXPECT_FALSE(HelloCookie::Check(peer, kMade, longer.data(), longer.size()));
  EXPECT_FALSE(HelloCookie::Check(peer, kMade, nullptr, cookie.size()));

  // A moment moved later, to stretch the life, breaks the code.
  auto moved = cookie;
  // The stamp's last byte but one counts in steps of 256: kMade is 0x4C4B40, so 0x4B becomes 0x4C
  // without a carry. Checked at kMade + 257, the moved stamp is 1 old and not from the future, so
  // the refusal must come from the code and not from the time.
  moved[HelloCookie::kStampBytes - 2] += 1;
  EXPECT_FALSE(HelloCookie::Check(peer, kMade + 256 + 1, moved.data(), moved.size()));

  // An IPv6 peer likewise.
  const sockaddr_storage six = Peer("fd00::5", 443);
  ASSERT_TRUE(HelloCookie::Make(six, kMade, cookie.data()));
  EXPECT_TRUE(HelloCookie::Check(six, kMade + 1, cookie.data(), cookie.size()));
  EXPECT_FALSE(HelloCookie::Check(Peer("fd00::6", 443), kMade + 1, cookie.data(), cookie.size()));
}

std::int64_t test_now = 0;
std::int64_t TestClock() { return test_now; }

// A TCP connection on loopback, its two ends.
struct Connection {
  int client = -1;
  int server = -1;
  // Port 0 lets the system choose a free port, which getsockname reads back for connect. The
  // listen queue completes the connection before accept is called, so one thread can play both
  // ends. If a step fails, server stays -1, which the test asserts against.
  Connection() {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        listen(listener, 1) == 0 &&
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      client = socket(AF_INET, SOCK_STREAM, 0);
      if (connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        server = accept(listener, nullptr, nullptr);
      }
    }
    close(listener);
  }
  ~Connection() {
    close(client);
    close(server);
  }
};

// The library's callbacks read the connection's peer and the clock that tests set.
TEST(HelloCookieTest, CallbacksTieTheCookieToTheConnectionsPeerAndTheClock) {
  HelloCookie::SetClock(TestClock);
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  ASSERT_NE(context, nullptr);
  Connection first;
  Connection second;
  ASSERT_GE(first.server, 0);
  ASSERT_GE(second.server, 0);
  SSL* on_first = SSL_new(context);
  SSL* on_second = SSL_new(context);
  SSL* without_descriptor = SSL_new(context);
  // SSL_set_fd does not hand over the descriptor: Connection still closes it, after the SSL
  // objects are freed.
  SSL_set_fd(on_first, first.server);
  SSL_set_fd(on_second, second.server);

  test_now = kMade;
  std::array<unsigned char, 255> cookie{};
  size_t length = 0;
  ASSERT_EQ(HelloCookie::Generate(on_first, cookie.data(), &length), 1);
  EXPECT_EQ(length, HelloCookie::kBytes);
  // It gets the same buffer as the call before. The cases below verify that first cookie, so a
  // failed Generate must leave it as it was.
  EXPECT_EQ(HelloCookie::Generate(without_descriptor, cookie.data(), &length), 0);

  struct Case {
    const char* what;
    SSL* ssl;
    std::int64_t now;
    int good;
  };
  const Case cases[] = {
      {"its connection, later", on_first, kMade + HelloCookie::kLifeMs, 1},
      {"its connection, too late", on_first, kMade + HelloCookie::kLifeMs + 1, 0},
      {"its connection, before it was made", on_first, kMade - 1, 0},
      {"another connection (another port)", on_second, kMade, 0},
      {"no connection", without_descriptor, kMade, 0},
  };
  for (const Case& c : cases) {
    test_now = c.now;
    EXPECT_EQ(HelloCookie::Verify(c.ssl, cookie.data(), HelloCookie::kBytes), c.good) << c.what;
  }

  // A second hello is judged as it came, however long it then waited for a worker.
  std::int64_t came = kMade + HelloCookie::kLifeMs;
  // The pointer is kept, not the value: the later change of `came` counts without another call, so
  // `came` must outlive the last Verify.
  HelloCookie::SetArrival(on_first, &came);
  // By the clock alone the cookie is now ten lives old and would be refused; acceptance shows that
  // the arrival time is what counts.
  test_now = kMade + 10 * HelloCookie::kLifeMs;
  EXPECT_EQ(HelloCookie::Verify(on_first, cookie.data(), HelloCookie::kBytes), 1)
      << "judged as it was worked";
  came = kMade + HelloCookie::kLifeMs + 1;
  test_now = came;
  EXPECT_EQ(HelloCookie::Verify(on_first, cookie.data(), HelloCookie::kBytes), 0)
      << "came too late";

  SSL_free(without_descriptor);
  SSL_free(on_second);
  SSL_free(on_first);
  SSL_CTX_free(context);
  HelloCookie::SetClock(nullptr);
}

} // namespace
