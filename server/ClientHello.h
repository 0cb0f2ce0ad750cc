#pragma once
// ClientHello: what a TLS client's first hello offers, read from its first record before any TLS
// object is made: whether it offers TLS 1.3, whether it lists any key exchange group the server
// takes (SSLContext::kServerGroups), and which of them a retry request may name so that every
// conforming client can answer it. A retry request that names no group
// (a cookie alone) is legal, but some stacks cannot build a second hello after it; one that
// names a group the client listed and sent no key share for must be answered with one share of
// that group, by every stack.
//
// Outside input: every length is checked against what encloses it; a hello that does not fit
// whole in the first record (or is no hello) is not read, and offers nothing here.
//
// Threads: a value type; any thread.

#include <cstddef>
#include <cstdint>

class ClientHello {
public:
  // Reads a record (header included) as far as `length` bytes go; false when it is no whole
  // hello in one record, and the offer is then as after construction.
  bool Read(const unsigned char* record, std::size_t length);

  bool OffersTls13() const { return tls13; }
  // The hello carries a cookie: it answers a retry request.
  bool HasCookie() const { return cookie; }
  // The hello lists key exchange groups and none that the server takes: answered with TLS 1.3,
  // the server could only refuse it; below TLS 1.3 the cipher list's other key exchanges remain.
  bool ListsNoGroupTaken() const { return groups_listed && listed == 0; }
  // The cheapest group the server takes that the client lists without a key share for it, for
  // a first TLS 1.3 hello with key shares; 0 when there is none.
  std::uint16_t RetryGroup() const;
  // The library's name of a group the server takes ("P-256"); null for any other.
  static const char* GroupName(std::uint16_t group);

private:
  bool tls13 = false;
  bool cookie = false;
  bool key_shares = false;
  bool groups_listed = false;
  // Bits of the groups the server takes, by their place in its table.
  std::uint8_t listed = 0;
  std::uint8_t shared = 0;
};
