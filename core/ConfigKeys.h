#pragma once
// Every key the configuration file may hold: where it may stand and whether its value is a whole
// number. The loader reports a line whose key nothing reads, and a number setting given text;
// docs/configuration.md documents exactly these keys (its test holds the two together).
// Constant data and pure functions; any thread.

#include <span>
#include <string>

namespace configkeys {

// Where a key may stand; one key may stand in several places.
enum Place : unsigned {
  SERVER = 1U << 0,      // on its own: Listen=...
  SOURCE = 1U << 1,      // in a mount's group: SourceUserMax1=...
  DEFAULT = 1U << 2,     // after "Default": DefaultUserMax=...
  CERTIFICATE = 1U << 3, // in a certificate's group: CertificateFile1=...
};

struct Key {
  const char* name; // as the documentation writes it
  unsigned places;  // Place bits
  bool number;      // read as a whole decimal number
};

// The whole table, in no particular order.
std::span<const Key> All();

// The key of that name (any letter case) that may stand in `place`, or null.
const Key* Find(const std::string& name, Place place);

// Whether a number setting's value is written as one: an optional sign and digits only. Other
// text is still read the way every number setting reads it (ToInt: "15min" is 15, "ten" is 0).
bool WholeNumber(const std::string& value);

} // namespace configkeys
