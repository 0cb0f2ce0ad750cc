/*
 * Parses the first TLS record of a connection into a small summary of the client's offer, and
 * picks from it the group a retry request could name. Read walks record, handshake message, hello
 * and extensions through Bytes cursors, each confined to the vector that encloses it. It keeps two
 * masks, groups listed and groups with a key share, with one bit per group at its place in
 * SSLContext::kServerGroups. RetryGroup reads the masks back in that same order.
 */
#include "server/ClientHello.h"

#include <iterator>

#include "server/SSLContext.h"

namespace {

constexpr unsigned char kHandshakeRecord = 22;
constexpr unsigned char kClientHelloMessage = 1;
constexpr std::size_t kRecordVersionBytes = 2;
constexpr std::size_t kHelloVersionAndRandomBytes = 2 + 32;
constexpr std::uint16_t kSupportedGroups = 10;
constexpr std::uint16_t kCookie = 44;
constexpr std::uint16_t kSupportedVersions = 43;
constexpr std::uint16_t kKeyShare = 51;
constexpr std::size_t kTls13 = 0x0304;

// The fresh TLS object that takes a second hello takes every one of them again.
constexpr auto& kGroups = SSLContext::kServerGroups;
// The listed and shared masks are std::uint8_t, so a ninth group's bit would be lost in the cast.
static_assert(std::size(kGroups) <= 8, "one bit per group");

int GroupIndex(std::size_t id) {
  int index = 0;
  for (const SSLContext::Group& group : kGroups) {
    if (group.id == id) {
      return index;
    }
    ++index;
  }
  return -1;
}

// Big-endian fields and length-prefixed vectors, each checked against what is left.
class Bytes {
public:
  Bytes(const unsigned char* at, std::size_t left) : at_(at), left_(left) {}
  bool empty() const { return left_ == 0; }
  // Takes `width` bytes, most significant first: 03 04 gives 0x0304. With too few left it returns
  // false and moves nothing, which is also how the number loops in Read end.
  bool number(std::size_t width, std::size_t& value) {
    if (width > left_) {
      return false;
    }
    value = 0;
    for (std::size_t i = 0; i < width; ++i) {
      value = (value << 8) | at_[i];
    }
    at_ += width;
    left_ -= width;
    return true;
  }
  bool skip(std::size_t count) {
    if (count > left_) {
      return false;
    }
    at_ += count;
    left_ -= count;
    return true;
  }
  // The next `length_width`-prefixed vector.
  bool vector(std::size_t length_width, Bytes& inner) {
    std::size_t length = 0;
    if (!number(length_width, length) || length > left_) {
      return false;
    }
    inner = Bytes(at_, length);
    at_ += length;
    left_ -= length;
    return true;
  }

private:
  const unsigned char* at_;
  std::size_t left_;
};

} // namespace

bool ClientHello::Read(const unsigned char* record, std::size_t length) {
  *this = ClientHello();
  Bytes bytes(record, length);
  Bytes body(nullptr, 0);
  Bytes hello(nullptr, 0);
  std::size_t type = 0;
  std::size_t message = 0;
  // A hello split over several records fails here, since its 3-byte length exceeds what is left of
  // this record's body.
  if (!bytes.number(1, type) || type != kHandshakeRecord || !bytes.skip(kRecordVersionBytes) ||
      !bytes.vector(2, body) || !body.number(1, message) || message != kClientHelloMessage ||
      !body.vector(3, hello)) {
    return false;
  }
  Bytes skipped(nullptr, 0);
  if (!hello.skip(kHelloVersionAndRandomBytes) || !hello.vector(1, skipped) ||
      !hello.vector(2, skipped) || !hello.vector(1, skipped)) {
    return false;
  }
  // Filled apart and copied only at the end, so a hello that breaks off in a late extension leaves
  // the object as just constructed.
  ClientHello read;
  Bytes extensions(nullptr, 0);
  // A hello may end before the extensions: it is then read, and offers nothing.
  if (!hello.empty() && !hello.vector(2, extensions)) {
    return false;
  }
  while (!extensions.empty()) {
    std::size_t kind = 0;
    Bytes data(nullptr, 0);
    if (!extensions.number(2, kind) || !extensions.vector(2, data)) {
      return false;
    }
    Bytes list(nullptr, 0);
    std::size_t value = 0;
    switch (kind) {
    case kSupportedVersions:
      if (!data.vector(1, list)) {
        return false;
      }
      while (list.number(2, value)) {
        read.tls13 = read.tls13 || value == kTls13;
      }
      break;
    case kSupportedGroups:
      if (!data.vector(2, list)) {
        return false;
      }
      read.groups_listed = true;
      while (list.number(2, value)) {
        if (const int index = GroupIndex(value); index >= 0) {
          read.listed |= static_cast<std::uint8_t>(1U << index);
        }
      }
      break;
    case kKeyShare:
      if (!data.vector(2, list)) {
        return false;
      }
      // Set even for an empty list, with which a client asks for a retry, so that RetryGroup can
      // still name a group.
      read.key_shares = true;
      while (!list.empty()) {
        Bytes share(nullptr, 0);
        if (!list.number(2, value) || !list.vector(2, share)) {
          return false;
        }
        if (const int index = GroupIndex(value); index >= 0) {
          read.shared |= static_cast<std::uint8_t>(1U << index);
        }
      }
      break;
    case kCookie:
      read.cookie = true;
      break;
    default:
      break;
    }
  }
  *this = read;
  return true;
}

std::uint16_t ClientHello::RetryGroup() const {
  if (!tls13 || cookie || !key_shares) {
    return 0;
  }
  // Table order decides, not the client's: with listed 0b11 and shared 0b01 the first group is
  // passed over and the second's id returned.
  int index = 0;
  for (const SSLContext::Group& group : kGroups) {
    const auto bit = static_cast<std::uint8_t>(1U << index++);
    if ((listed & bit) != 0 && (shared & bit) == 0) {
      return group.id;
    }
  }
  return 0;
}

const char* ClientHello::GroupName(std::uint16_t group) {
  const int index = GroupIndex(group);
  return index >= 0 ? kGroups[index].name : nullptr;
}
