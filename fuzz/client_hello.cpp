// libFuzzer driver for the reader of a TLS client's first hello (server/ClientHello.h).
//
// Input: the bytes that wait on a connection, held in a vector of exactly their size so that any
// read past the end is caught. A record is self-delimited: when the input is read as a hello, the
// record alone reads the same, and the record less its last byte does not read. A group named
// for a retry request is one the server can name.

#include <cstdint>
#include <vector>

#include "server/ClientHello.h"

namespace {

void Check(bool condition) {
  if (!condition) {
    __builtin_trap();
  }
}

bool Read(ClientHello& hello, const std::vector<unsigned char>& bytes, std::size_t length) {
  const std::vector<unsigned char> exact(bytes.begin(), bytes.begin() + length);
  return hello.Read(exact.data(), exact.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::vector<unsigned char> bytes(data, data + size);
  ClientHello whole;
  if (!Read(whole, bytes, bytes.size())) {
    Check(whole.RetryGroup() == 0 && !whole.OffersTls13());
    return 0;
  }
  const std::uint16_t group = whole.RetryGroup();
  Check(group == 0 || ClientHello::GroupName(group) != nullptr);
  Check(group == 0 || whole.OffersTls13());
  constexpr std::size_t kRecordHeader = 5;
  const std::size_t record = kRecordHeader + ((std::size_t{bytes[3]} << 8) | bytes[4]);
  Check(record <= bytes.size());
  ClientHello alone;
  Check(Read(alone, bytes, record));
  Check(alone.RetryGroup() == group && alone.OffersTls13() == whole.OffersTls13() &&
        alone.HasCookie() == whole.HasCookie());
  ClientHello cut;
  Check(!Read(cut, bytes, record - 1));
  return 0;
}
