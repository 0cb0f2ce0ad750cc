#pragma once
// Every key the configuration file may hold, one row each: where it may stand, its type, its
// default, how its text is read, whether it may stand on several lines and whether the panel
// offers it. This is the one list of keys and the one place of a key's default and reading: the
// server's own settings are read through it (Config::Text, Config::Number, Config::Truth), a
// mount's settings table (stream/MountSettings.cpp) gives each of its rows a behaviour and takes
// the rest from here, and the loader reports a line whose key no row names and a value its row
// takes another way than written. docs/configuration.md documents exactly these keys (its test
// holds the two together).
// Constant data and pure functions; any thread.

#include <array>
#include <climits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace configkeys {

// Where a key may stand; one key may stand in several places.
enum Place : unsigned {
  SERVER = 1U << 0,      // on its own: Listen=...
  SOURCE = 1U << 1,      // in a mount's group: SourceUserMax1=...
  DEFAULT = 1U << 2,     // after "Default": DefaultUserMax=...
  CERTIFICATE = 1U << 3, // in a certificate's group: CertificateFile1=...
};

enum class Type {
  TEXT,
  TRUTH,  // "1", "yes" and "true" in any case are true; any other text is false
  NUMBER, // a whole decimal number the way strtol reads it ("15min" is 15, "ten" is 0), held to
          // the range of int and then to the row's bounds
};

// What a number key takes. A number below `least` is read as `least`, or as the default with
// `below_default`; one above `most` as `most`. With `sixteen_bits` only the number's low 16 bits
// count, before the bounds.
struct Bounds {
  int least = INT_MIN;
  int most = INT_MAX;
  bool below_default = false;
  bool sixteen_bits = false;
};

// What the values from `least` to `most` of a number key mean, for a report that reads one.
struct Meaning {
  int least = 0;
  int most = -1; // an empty range: no meaning
  const char* text = "";
};

struct Key {
  const char* name; // as the documentation writes it
  unsigned places;  // Place bits
  Type type;
  const char* builtin = ""; // the default, as the file would write it; "" for none
  bool offered = true;      // offered by the panel's settings form of its place
  bool several = false;     // may stand on several lines, each adding a value
  Bounds bounds{};
  std::array<Meaning, 2> meanings{};
  // A text key that takes one of these words (any letter case) reads any other text as its
  // default; none (all null) for a free text.
  std::array<const char*, 3> words{};
  // A text key that takes an IP address as written (or "any"): the server never looks a name
  // up for it, since it would wait on a name server where others' calls are made.
  bool address = false;
};

namespace table {

constexpr Key Text(const char* name, unsigned places, const char* builtin = "") {
  return Key{name, places, Type::TEXT, builtin};
}
constexpr Key Truth(const char* name, unsigned places, const char* builtin) {
  return Key{name, places, Type::TRUTH, builtin};
}
constexpr Key Number(const char* name, unsigned places, const char* builtin, Bounds bounds = {},
                     std::array<Meaning, 2> meanings = {}) {
  return Key{name, places, Type::NUMBER, builtin, true, false, bounds, meanings};
}
constexpr Key Words(const char* name, unsigned places, const char* builtin,
                    std::array<const char*, 3> words) {
  Key key{name, places, Type::TEXT, builtin};
  key.words = words;
  return key;
}
constexpr Key Hidden(Key key) {
  key.offered = false;
  return key;
}
constexpr Key Several(Key key) {
  key.several = true;
  return key;
}
constexpr Key Address(Key key) {
  key.address = true;
  return key;
}

constexpr unsigned kMount = SOURCE | DEFAULT;
// Read from a mount's own group only: written as Default keys they would do nothing.
constexpr unsigned kOwnOnly = SOURCE;
constexpr unsigned kTls = CERTIFICATE | DEFAULT;
constexpr Meaning kNoLimitAtOrBelowZero{INT_MIN, 0, "no limit"};

} // namespace table

// The whole table: the server's settings in the order the panel offers them, then the
// certificate's, then the mount's in the order the panel offers them.
inline constexpr std::array kKeys = {
    // The server's own settings.
    table::Number("ClientTimeout", SERVER, "30", {0}, {{{0, 0, "listeners wait for ever"}}}),
    table::Truth("Debug", SERVER, "false"),
    table::Text("Hostname", SERVER, "localhost"),
    table::Text("LogFile", SERVER, "quillmoor.log"),
    table::Text("MimeFile", SERVER, "mime.types"),
    table::Truth("NameLookups", SERVER, "false"),
    table::Text("PidFile", SERVER, "quillmoor.pid"),
    table::Several(table::Text("Listen", SERVER, "127.0.0.1:8000")),
    table::Several(table::Text("ListenTLS", SERVER)),
    table::Truth("RealtimeLog", SERVER, "true"),
    table::Truth("ScreenLog", SERVER, "true"),
    table::Several(table::Address(table::Text("ServIP", SERVER))),
    table::Number("SocketTimeout", SERVER, "5", {1, 3600}),
    table::Text("SrcIP", SERVER),
    table::Number("ThreadPool", SERVER, "0", {3, 64, true},
                  {{{0, 0, "the number of processors, 4 with 2 or fewer"}}}),
    table::Truth("WebLog", SERVER, "true"),
    table::Truth("YPLog", SERVER, "true"),
    table::Number("UploadLimit", SERVER, "104857600", {0, INT_MAX, true}),
    table::Number("MaxRequestBufferSize", SERVER, "9216", {1024, 65536, true}),
    table::Text("ACMEWebRoot", SERVER),
    table::Hidden(table::Text("AdminPass", SERVER)),
    table::Hidden(table::Text("AdminUser", SERVER)),
    table::Hidden(table::Several(table::Text("PortBase", SERVER))),
    table::Hidden(table::Text("UserFile", SERVER, "quillmoor-users.xml")),
    table::Hidden(table::Text("W3CLogFile", SERVER, "quillmoor-w3c.log")),
    // A certificate's settings; the TLS ones also as defaults.
    table::Hidden(table::Text("File", CERTIFICATE)),
    table::Hidden(table::Text("Key", CERTIFICATE)),
    table::Hidden(table::Text("TLSCipherList", table::kTls)),
    table::Hidden(table::Text("TLSOptions", table::kTls)),
    // A mount's settings.
    table::Truth("Auth", table::kMount, "false"),
    table::Number("AvgBitrateLimit", table::kMount, "-1", {}, {{table::kNoLimitAtOrBelowZero}}),
    table::Text("Backup", table::kMount),
    table::Several(table::Text("Directory", table::kMount)),
    table::Hidden(table::Truth("Disabled", table::kMount, "false")),
    table::Number("DisconnectWait", table::kMount, "0", {}, {{{0, 0, "keeps the current wait"}}}),
    table::Text("Intro", table::kMount),
    table::Address(table::Text("IP", table::kOwnOnly)),
    table::Number("IPUserMax", table::kMount, "-1", {}, {{table::kNoLimitAtOrBelowZero}}),
    table::Truth("IsDefault", table::kOwnOnly, "false"),
    table::Number("ListenerTimer", table::kMount, "0", {}, {{table::kNoLimitAtOrBelowZero}}),
    table::Number("MetaInterval", table::kMount, "8192", {1024}),
    table::Text("NameFormat", table::kMount),
    table::Text("Note", table::kMount),
    table::Text("NotifyAuthHeader", table::kMount, "icecast-auth-user"),
    table::Text("NotifyAuthRealm", table::kMount),
    table::Text("NotifyListenerAdd", table::kMount),
    table::Text("NotifyListenerRemove", table::kMount),
    table::Text("NotifyMountAdd", table::kMount),
    table::Text("NotifyMountRemove", table::kMount),
    table::Text("NotifyPass", table::kMount),
    table::Text("NotifyTimeLimitHeader", table::kMount, "icecast-auth-timelimit"),
    table::Text("NotifyUser", table::kMount),
    table::Text("Port", table::kOwnOnly),
    table::Words("Public", table::kMount, "Source", {"Source", "Always", "Never"}),
    table::Truth("PublicRelays", table::kMount, "true"),
    table::Several(table::Text("Relay", table::kOwnOnly)),
    table::Number("ShowLastSongs", table::kMount, "20", {0, 50, false, true},
                  {{{0, 0, "keeps no titles"}}}),
    table::Number("UserMax", table::kMount, "-1", {},
                  {{{0, 0, "admits nobody"}, {INT_MIN, -1, "no limit"}}}),
    // Read by the mount's registry and the mount's own construction.
    table::Hidden(table::Text("Mount", table::kOwnOnly)),
    table::Hidden(table::Text("Pass", table::kOwnOnly)),
    table::Hidden(table::Text("User", table::kOwnOnly)),
};

// The row of that name (as the table writes it) that may stand in `place`. Evaluated while
// compiling: a name no such row has does not compile.
consteval const Key& Row(std::string_view name, Place place) {
  for (const Key& key : kKeys) {
    if (std::string_view(key.name) == name && (key.places & place) != 0) {
      return key;
    }
  }
  throw "no row of the key table has this name in this place";
}

// A server setting's row, named where it is read: Config::Number("SocketTimeout"). The name
// must be a server setting's of that type, or the reading does not compile.
template <Type kType> class ServerKey {
public:
  consteval ServerKey(const char* name) : key_(&Row(name, SERVER)) {
    if (key_->type != kType) {
      throw "this server setting has another type";
    }
  }
  const Key& key() const { return *key_; }

private:
  const Key* key_;
};
using TextKey = ServerKey<Type::TEXT>;
using NumberKey = ServerKey<Type::NUMBER>;
using TruthKey = ServerKey<Type::TRUTH>;

// The whole table.
std::span<const Key> All();

// The key of that name (any letter case) that may stand in `place`, or null.
const Key* Find(const std::string& name, Place place);

// The names of the keys the panel's settings form of `place` offers, in the table's order.
std::vector<std::string> Offered(Place place);

// The readings of a value that is set (not empty); an empty value stands for the row's default.
int Number(const Key& key, const std::string& text);
bool Truth(const std::string& text);

// Whether a number setting's value is written as one: an optional sign and digits only.
bool WholeNumber(const std::string& value);

// How the row takes a set value when that is another way than written, as the end of a
// report that begins with the key and where it stands ("is not a whole number (\"ten\"),
// read as 0 (admits nobody)"); empty when the value is taken as written.
std::string Misread(const Key& key, const std::string& text);

} // namespace configkeys
