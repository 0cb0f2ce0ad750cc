// What a first hello offers: hellos the library writes with the groups set as each stack sets
// them, and hellos built here as GnuTLS and Chromium send them; every shorter piece of a hello,
// and a hello longer than its record, is not read.

#include "server/ClientHello.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/TlsTestSupport.h"

namespace {

// These numbers stand on the wire as two bytes each, in the list of groups and again in front of
// each key share.
constexpr std::uint16_t kX25519 = 29;
constexpr std::uint16_t kP256 = 23;
constexpr std::uint16_t kP384 = 24;
constexpr std::uint16_t kP521 = 25;
constexpr std::uint16_t kX448 = 30;
constexpr std::uint16_t kFfdhe2048 = 256;
constexpr std::uint16_t kFfdhe8192 = 260;
constexpr std::uint16_t kHybrid = 0x11ec;
// A reserved value that clients mix in to check that unknown groups are ignored; it must neither
// be chosen for a retry nor spoil the reading.
constexpr std::uint16_t kGrease = 0x2a2a;

// Writes the highest byte first, so Number(0x11ec, 2) gives 0x11 and then 0xec. Bits above the
// width are dropped without notice, so the caller picks a width the value fits.
std::string Number(std::size_t value, int width) {
  std::string bytes;
  for (int i = width - 1; i >= 0; --i) {
    bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  }
  return bytes;
}

// Puts the body's length in bytes, not its count of items, in front of it; an empty body still
// gets its length field, filled with zeros.
std::string Vector(const std::string& body, int width) { return Number(body.size(), width) + body; }

std::string Groups(const std::vector<std::uint16_t>& groups) {
  std::string list;
  for (std::uint16_t group : groups) {
    list += Number(group, 2);
  }
  return Vector(list, 2);
}

// Every share gets 32 filler bytes whatever its group, so an entry takes 36 bytes: two for the
// group, two for the length and the key. Only the framing matters to these tests, not whether the
// key fits its curve.
std::string Shares(const std::vector<std::uint16_t>& groups) {
  std::string list;
  for (std::uint16_t group : groups) {
    list += Number(group, 2) + Vector(std::string(32, 'k'), 2);
  }
  return Vector(list, 2);
}

using Extensions = std::vector<std::pair<std::uint16_t, std::string>>;

// A hello record with these extensions.
std::string Hello(const Extensions& extensions) {
  std::string list;
  for (const auto& [kind, data] : extensions) {
    list += Number(kind, 2) + Vector(data, 2);
  }
  // In order: version, random, empty session id, one cipher suite, one compression method and the
  // extensions. The zero byte is built with an explicit length because a string literal would end
  // at it. Without extensions their list is still written, with length zero.
  const std::string hello = Number(0x0303, 2) + std::string(32, 'r') + Vector("", 1) +
                            Vector(Number(0x1301, 2), 2) + Vector(std::string(1, '\0'), 1) +
                            Vector(list, 2);
  return "\x16" + Number(0x0301, 2) + Vector("\x01" + Vector(hello, 3), 2);
}

// The list has a one-byte length, unlike the groups and shares: with TLS 1.3 it reads 04 03 04 03
// 03, without it 02 03 03.
std::string Versions(bool tls13) {
  return Vector(tls13 ? Number(0x0304, 2) + Number(0x0303, 2) : Number(0x0303, 2), 1);
}

bool Read(ClientHello& hello, const std::string& record) {
  return hello.Read(reinterpret_cast<const unsigned char*>(record.data()), record.size());
}

// A retry request names the cheapest group the server takes that the hello lists without a key
// share; a hello that lists groups and none the server takes is to be refused.
TEST(ClientHello, ARetryNamesTheCheapestGroupListedWithoutAShare) {
  // A retry_group of 0 means no retry is named. That differs from refused, which is set only where
  // groups are listed and none of them is taken; a hello listing no groups is not refused.
  struct Case {
    const char* what;
    std::string record;
    bool tls13;
    std::uint16_t retry_group;
    bool refused = false;
  };
  // The order of cost shows in the results: with P-256 and X25519 shared, the GnuTLS hello gets
  // X448 ahead of P-384 and P-521. A hello with a cookie has already been through a retry and gets
  // no second one, even with X25519 listed and unshared.
  const Case cases[] = {
      {"the library's defaults", testsupport::ClientHelloRecord(), true, kP256},
      {"a share of P-256, X25519 listed", testsupport::ClientHelloRecord(false, "P-256:X25519"),
       true, kX25519},
      {"a share of P-384, P-521 listed", testsupport::ClientHelloRecord(false, "P-384:P-521"), true,
       kP521},
      {"X25519 alone, shared", testsupport::ClientHelloRecord(false, "X25519"), true, 0},
      {"TLS 1.2 only", testsupport::ClientHelloRecord(true), false, 0},
      {"the library's, an 8,192-bit finite-field group alone",
       testsupport::ClientHelloRecord(false, "ffdhe8192"), true, 0, true},
      {"finite-field groups alone",
       Hello({{43, Versions(true)},
              {10, Groups({kFfdhe2048, kFfdhe8192})},
              {51, Shares({kFfdhe8192})}}),
       true, 0, true},
      {"finite-field groups alone, below TLS 1.3", Hello({{10, Groups({kFfdhe8192})}}), false, 0,
       true},
      {"no groups listed, below TLS 1.3", Hello({}), false, 0},
      {"as GnuTLS sends it",
       Hello({{43, Versions(true)},
              {10, Groups({kP256, kX25519, kP384, kP521, kX448, kFfdhe2048})},
              {51, Shares({kP256, kX25519})}}),
       true, kX448},
      {"as Chromium sends it",
       Hello({{10, Groups({kGrease, kHybrid, kX25519, kP256, kP384})},
              {51, Shares({kGrease, kHybrid, kX25519})},
              {43, Versions(true)}}),
       true, kP256},
      {"a second hello, with its cookie",
       Hello({{43, Versions(true)},
              {10, Groups({kX25519, kP256})},
              {51, Shares({kP256})},
              {44, Vector("cookie", 2)}}),
       true, 0},
      {"no key shares", Hello({{43, Versions(true)}, {10, Groups({kX25519, kP256})}}), true, 0},
      {"only groups the server does not name",
       Hello({{43, Versions(true)}, {10, Groups({kX25519, kFfdhe2048})}, {51, Shares({kX25519})}}),
       true, 0},
      {"TLS 1.3 not among the versions",
       Hello({{43, Versions(false)}, {10, Groups({kX25519, kP256})}, {51, Shares({kX25519})}}),
       false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClientHello hello;
    ASSERT_TRUE(Read(hello, c.record));
    EXPECT_EQ(hello.OffersTls13(), c.tls13);
    EXPECT_EQ(hello.RetryGroup(), c.retry_group);
    EXPECT_EQ(hello.ListsNoGroupTaken(), c.refused);
    // A group named for a retry must also have a name to give, or whoever asks for it by name
    // would get null.
    if (c.retry_group != 0) {
      EXPECT_NE(ClientHello::GroupName(c.retry_group), nullptr);
    }
  }
}

TEST(ClientHello, AnythingButAWholeHelloInOneRecordIsNotRead) {
  const std::string record =
      Hello({{43, Versions(true)}, {10, Groups({kX25519, kP256})}, {51, Shares({kX25519})}});
  // One object is used for all the reads. The whole record leaves TLS 1.3 and a retry group of
  // P-256 in it, so each failed read must also clear what an earlier one found.
  ClientHello hello;
  ASSERT_TRUE(Read(hello, record));
  for (std::size_t length = 0; length < record.size(); ++length) {
    SCOPED_TRACE(length);
    EXPECT_FALSE(Read(hello, record.substr(0, length)));
    EXPECT_EQ(hello.RetryGroup(), 0);
    EXPECT_FALSE(hello.OffersTls13());
  }
  // A hello longer than its record (carried on in the next one).
  std::string cut = record;
  // Byte 4 is the low byte of the record's length, which falls from 108 to 98. The record is
  // complete in itself, but the hello inside still claims 104 bytes and only 94 follow its header.
  cut[4] = static_cast<char>(cut[4] - 10);
  EXPECT_FALSE(Read(hello, cut.substr(0, cut.size() - 10)));
  // An extension longer than the extensions.
  std::string overlong = Hello({{43, Versions(true)}});
  // The extension ends the record with five bytes of data, so the sixth byte from the end is the
  // low byte of its length: it now claims 127 bytes where five are left.
  overlong[overlong.size() - 6] = '\x7f';
  EXPECT_FALSE(Read(hello, overlong));
  // A key share longer than its list.
  std::string share = Hello({{51, Number(6, 2) + Number(kX25519, 2) + Number(32, 2)}});
  EXPECT_FALSE(Read(hello, share));
  EXPECT_FALSE(Read(hello, "\x17\x03\x03\x00\x01x")) << "application data";
  EXPECT_FALSE(Read(hello, "\x16\x03\x01\x00\x04\x02\x00\x00\x00")) << "a server hello";
}

} // namespace
