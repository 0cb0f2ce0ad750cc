#pragma once
// The line syntax of the configuration file, shared by the loader and the saver: which lines
// carry a setting, how a key line splits into key and value, and how keys are classified into
// include lines, grouped keys (Certificate<Attr><N>, Source<Attr><N>, Default<Name>) and
// top-level keys. Also the guard that keeps nested include lines from going on forever.
// Pure functions and per-call objects; any thread.

#include <sys/types.h>

#include <climits>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/ConfigKeys.h"

class ConfigNode;

namespace configsyntax {

inline constexpr const char* kCertificatePrefix = "Certificate";
inline constexpr const char* kSourcePrefix = "Source";
inline constexpr const char* kDefaultPrefix = "Default";
inline constexpr std::size_t kCertificatePrefixLength = 11;
inline constexpr std::size_t kSourcePrefixLength = 6;
inline constexpr std::size_t kDefaultPrefixLength = 7;
// Files open at once: the main file and the files it includes, nested.
inline constexpr std::size_t kMaxIncludeDepth = 16;

enum class KeyKind { INCLUDE, CERTIFICATE, SOURCE, DEFAULT, TOP_LEVEL };

struct KeyLine {
  std::string key;   // everything before the first "=", untrimmed
  std::string value; // everything after it, without surrounding white space
  KeyKind kind = KeyKind::TOP_LEVEL;
  // Grouped keys only: the text between the prefix and the first digit (file's letter case)...
  std::string attribute;
  // ...and the group's number as decimal text without leading zeros ("" when there is no digit).
  std::string number;
};

// Empty lines, lines that start with ";", a blank or a tab, and lines without "=".
bool CarriesNoSetting(const std::string& line);

// Splits and classifies a line that carries a setting.
KeyLine ParseKeyLine(const std::string& line);

// The decimal number of a group key ("1" -> 1); -1 when the key does not start with a digit.
int GroupNumber(const std::string& key);

// The largest group number: a mount's number is its identity, an int.
inline constexpr int kLastGroupNumber = INT_MAX;
// Whether a KeyLine's group number (decimal text without leading zeros) is at most
// kLastGroupNumber. A larger one would stand for another group's number once read as an int.
bool GroupNumberInRange(const std::string& number);

// Why the loader leaves a line that carries a setting unread.
enum class Unread {
  NONE,            // read
  NO_NUMBER,       // a Certificate key without a group number
  PAST_LAST_GROUP, // a group number past kLastGroupNumber
  NO_GROUP,        // a Source key without a number, before any Source group
  UNKNOWN_KEY,     // no row of the key table has the key where it stands
  SECOND_LINE,     // the line's group had the key from an earlier line, which counts
};

struct Judgement {
  Unread unread = Unread::NONE;
  // The row of a line read; null for one left unread.
  const configkeys::Key* key = nullptr;
  // SECOND_LINE: where the line that counts stands, as its `here` was given.
  std::string first;
  // The group the line stands in: "S<n>" for Source group n, "O<k>" for the k-th numberless
  // (old-style) Source group of the reading, "C<n>" a Certificate group, "D" the defaults, ""
  // the server's own keys and a Source line before any group. A numberless Source line stands in
  // the group it would join, read or not.
  std::string group;
};

// Judges the lines of one reading of the configuration, fed in the loader's order (the main file
// and its includes, depth first), as the loader takes them: the loader reads only the lines it
// judges read, and the saver writes the others back as they stand, so a save never turns an
// unread line into a setting nor drops it.
class LineJudge {
public:
  // A line that carries a setting and is no include line; `here` names where it stands, for the
  // report of a later line that repeats its key.
  Judgement Judge(const KeyLine& line, const std::string& here);

private:
  // The group a numberless Source line joins: the latest new one, "" before any.
  std::string latest_source_;
  std::set<std::string> sources_met_;
  int old_style_groups_ = 0;
  // Where each single-valued key was first set: by its group ("" the server's own, "D" the
  // defaults, "C<n>", "S<n>" or "O<k>" for a certificate, a numbered or an old-style mount group)
  // and its lowercase name.
  std::map<std::pair<std::string, std::string>, std::string> first_lines_;
};

// A few words on why a line is not read, for a page that lists such lines.
std::string UnreadReason(const Judgement& judgement);

// Takes the first node of `list` whose key equals `key` without regard to case out of it; null
// when there is none.
std::shared_ptr<ConfigNode> TakeByKey(std::vector<std::shared_ptr<ConfigNode>>& list,
                                      const std::string& key);

// The file's text after a UTF-8 byte order mark at its start, which some editors write and which
// would otherwise become part of the first line's key.
std::string WithoutByteOrderMark(const std::string& content);
// The mark itself, for a file that is written back as it was found.
inline constexpr const char* kByteOrderMark = "\xEF\xBB\xBF";

// Calls `each` with every line of the file at `path` and its includes that carries a setting
// and is no include line, in the loader's order (an include's lines at its place): the file it
// stands in, its 1-based number there, its text and its reading. A file that cannot be read, or
// an include the guard refuses, is passed over: `tell`, when given, hears why, and `refused`,
// when given, gets the include line with a few words on why. `opened`, when given, sees each
// file's text as it is read. False when the file at `path` cannot be read.
using EachKeyLine = std::function<void(const std::string& file, std::size_t line,
                                       const std::string& text, const KeyLine& key_line)>;
using OpenedFile = std::function<void(const std::string& file, const std::string& content)>;
using RefusedInclude = std::function<void(const std::string& file, std::size_t line,
                                          const KeyLine& key_line, const std::string& why)>;
bool ForEachKeyLine(const std::string& path, const EachKeyLine& each,
                    void (*tell)(const std::string& text) = nullptr, const OpenedFile& opened = {},
                    const RefusedInclude& refused = {});

// Reads the whole file at `path` into `content`; false when it cannot be opened or read.
bool ReadWhole(const std::string& path, std::string& content);

// A value as the saver writes it: without line feeds, which would end its line and add lines
// (settings) of its own to the file. A carriage return stays, as a load keeps it inside a line.
std::string SingleLine(const std::string& text);

// The files being read, main file first. Refuses a file that is already open further down
// (an include cycle), a file this reading has read already (its lines would be read again, and a
// save could write them for one place only), and a file beyond kMaxIncludeDepth.
class IncludeGuard {
public:
  enum class Verdict { OK, CYCLE, AGAIN, TOO_DEEP, UNREADABLE };
  // Checks `path` before it is opened as the next file.
  Verdict Check(const std::string& path) const;
  // Records a file that was opened; pairs with Pop.
  void Push(const std::string& path);
  void Pop();
  // Reads `path`, included at line `line` of `from`, into `content` and pushes it: answers OK.
  // A refused include or a file that cannot be read (UNREADABLE) is told through `tell` and
  // answers why, leaving the guard as it was.
  using Tell = void (*)(const std::string& text);
  Verdict Open(std::string& content, const std::string& path, const std::string& from,
               std::size_t line, Tell tell);
  // The message for an include that was not read, as the log and the console tell it.
  static std::string Message(Verdict verdict, const std::string& path, const std::string& from,
                             std::size_t line);
  // A few words on why `path` was not read, for a page that lists such lines.
  static std::string Why(Verdict verdict, const std::string& path);

private:
  std::vector<std::pair<dev_t, ino_t>> open_;
  // Each file read, by its identity and by its resolved path: a save replaces a file it has
  // written, which then has another identity.
  std::set<std::pair<dev_t, ino_t>> read_;
  std::set<std::string> read_paths_;
  std::size_t depth_ = 0;
};

} // namespace configsyntax
