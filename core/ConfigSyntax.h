#pragma once
// The line syntax of the configuration file, shared by the loader and the saver: which lines
// carry a setting, how a key line splits into key and value, and how keys are classified into
// include lines, grouped keys (Certificate<Attr><N>, Source<Attr><N>, Default<Name>) and
// top-level keys. Also the guard that keeps nested include lines from going on forever.
// Pure functions and per-call objects; any thread.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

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

// The file's text after a UTF-8 byte order mark at its start, which some editors write and which
// would otherwise become part of the first line's key.
std::string WithoutByteOrderMark(const std::string& content);
// The mark itself, for a file that is written back as it was found.
inline constexpr const char* kByteOrderMark = "\xEF\xBB\xBF";

// Reads the whole file at `path` into `content`; false when it cannot be opened or read.
bool ReadWhole(const std::string& path, std::string& content);

// What the server last read from or wrote to each configuration file (by path as given), so
// that a save tells an edit made on disk since from its own last look. Any thread.
void RememberContent(const std::string& path, const std::string& content);
// Whether `content`, which the file at `path` holds now, differs from what the server last read
// from or wrote to it; true for a file it has neither read nor written.
bool ChangedOnDisk(const std::string& path, const std::string& content);

// Keys and values as the saver writes them: line breaks cannot survive a load, and a value
// that held one would otherwise add lines (settings) of its own to the file.
std::string SingleLine(const std::string& text);

// The files being read, main file first. Refuses a file that is already open further down
// (an include cycle) and a file beyond kMaxIncludeDepth.
class IncludeGuard {
public:
  enum class Verdict { OK, CYCLE, TOO_DEEP };
  // Checks `path` before it is opened as the next file.
  Verdict Check(const std::string& path) const;
  // Records a file that was opened; pairs with Pop.
  void Push(const std::string& path);
  void Pop();
  // Reads `path`, included at line `line` of `from`, into `content` and pushes it: answers
  // true. A refused include (with its message) or a file that cannot be read is logged and
  // answers false, leaving the guard as it was.
  bool Open(std::string& content, const std::string& path, const std::string& from,
            std::size_t line);
  // The "Configuration Error: " message for a refused include.
  static std::string Message(Verdict verdict, const std::string& path, const std::string& from,
                             std::size_t line);

private:
  std::vector<std::pair<dev_t, ino_t>> open_;
  std::size_t depth_ = 0;
};

} // namespace configsyntax
