/*
 * Turns configuration text into key lines, decides which of them count, and walks a main file with
 * the files it includes in reading order. ForEachKeyLine opens each file through an IncludeGuard,
 * skips what CarriesNoSetting names, splits the rest with ParseKeyLine and hands them to the
 * caller. A LineJudge then says whether a line is read and which group it belongs to. Its answer
 * depends on the lines judged before, so one judge must be fed the lines in file order. Likewise
 * the guard's Push and Pop must follow the opening and finishing of files exactly.
 */
#include "core/ConfigSyntax.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "core/Config.h"
#include "core/OSTools.h"

namespace configsyntax {

namespace {

// The path with every link and "." or ".." resolved; the path itself when that fails.
std::string Resolved(const std::string& path) {
  std::string resolved = get_absolute_path(path);
  return resolved.empty() ? path : resolved;
}

// The text must be longer than the prefix: a bare "Source" or "Default" names no attribute and is
// not taken as a grouped key.
bool StartsWith(const std::string& text, const char* prefix, std::size_t length) {
  return text.size() > length && text.compare(0, length, prefix) == 0;
}

// Cuts the rest of the key at its first run of digits: "SourceUserMax12" gives attribute "UserMax"
// and number "12". Without digits the whole rest is the attribute and the number stays empty,
// which marks a numberless line.
void SplitGroupedKey(KeyLine& line, std::size_t prefix_length) {
  const std::string rest = line.key.substr(prefix_length);
  const auto first_digit =
      std::find_if(rest.begin(), rest.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
  line.attribute.assign(rest.begin(), first_digit);
  auto digits_end =
      std::find_if(first_digit, rest.end(), [](unsigned char c) { return std::isdigit(c) == 0; });
  std::string digits(first_digit, digits_end);
  if (digits.empty()) {
    return;
  }
  // Leading zeros go, so "007" and "7" name one group and GroupNumberInRange can compare numbers
  // as text; "000" becomes "0".
  const std::size_t nonzero = digits.find_first_not_of('0');
  line.number = nonzero == std::string::npos ? "0" : digits.substr(nonzero);
}

} // namespace

// An indented line counts as a comment even when it holds an equals sign.
bool CarriesNoSetting(const std::string& line) {
  if (line.empty()) {
    return true;
  }
  const char first = line[0];
  if (first == ';' || first == ' ' || first == '\t') {
    return true;
  }
  return line.find('=') == std::string::npos;
}

KeyLine ParseKeyLine(const std::string& text) {
  KeyLine line;
  const std::size_t equals = text.find('=');
  // Only the first equals sign splits, so a value may contain more of them. The key is not
  // trimmed: a space before the sign stays part of it.
  line.key = text.substr(0, equals);
  if (equals != std::string::npos) {
    line.value = text.substr(equals + 1);
    trim(line.value);
  }
  // The lowercase copy serves the prefix tests only; key and attribute keep the letters of the
  // file, so a line can be reported as written.
  std::string lower = line.key;
  tolower(lower);
  if (lower == "include") {
    line.kind = KeyKind::INCLUDE;
  } else if (StartsWith(lower, "certificate", kCertificatePrefixLength)) {
    line.kind = KeyKind::CERTIFICATE;
    SplitGroupedKey(line, kCertificatePrefixLength);
  } else if (StartsWith(lower, "source", kSourcePrefixLength)) {
    line.kind = KeyKind::SOURCE;
    SplitGroupedKey(line, kSourcePrefixLength);
  } else if (StartsWith(lower, "default", kDefaultPrefixLength)) {
    line.kind = KeyKind::DEFAULT;
    line.attribute = line.key.substr(kDefaultPrefixLength);
  }
  return line;
}

int GroupNumber(const std::string& key) {
  if (key.empty() || std::isdigit(static_cast<unsigned char>(key[0])) == 0) {
    return -1;
  }
  // strtol stops at the first character that is no digit and saturates on overflow; the cap then
  // keeps the narrowing to int from wrapping.
  const long number = std::strtol(key.c_str(), nullptr, 10);
  return static_cast<int>(std::min<long>(number, INT_MAX));
}

// Compares digits as text, so a number too long for an integer type cannot overflow. This holds
// only without leading zeros: if the last group were 250, "99" would pass by its length and "251"
// fail by its digits. An empty number passes too, so callers test for that first.
bool GroupNumberInRange(const std::string& number) {
  const std::string last = std::to_string(kLastGroupNumber);
  return number.size() < last.size() || (number.size() == last.size() && number <= last);
}

Judgement LineJudge::Judge(const KeyLine& line, const std::string& here) {
  Judgement judged;
  // The label's letter keeps the families apart in first_lines_: "C1" and "S1" are different
  // groups, and server keys share the empty label.
  std::string group;
  configkeys::Place place = configkeys::SERVER;
  std::string name = line.key;
  switch (line.kind) {
  case KeyKind::INCLUDE:
    return judged;
  case KeyKind::CERTIFICATE:
    if (line.number.empty()) {
      judged.unread = Unread::NO_NUMBER;
      return judged;
    }
    if (!GroupNumberInRange(line.number)) {
      judged.unread = Unread::PAST_LAST_GROUP;
      return judged;
    }
    group = "C" + line.number;
    place = configkeys::CERTIFICATE;
    name = line.attribute;
    break;
  case KeyKind::SOURCE:
    place = configkeys::SOURCE;
    name = line.attribute;
    if (!line.number.empty()) {
      if (!GroupNumberInRange(line.number)) {
        judged.unread = Unread::PAST_LAST_GROUP;
        return judged;
      }
      group = "S" + line.number;
    } else if (Lower(line.attribute) == "mount") {
      // Every numberless Mount line gets a fresh label, "O1" then "O2", so a second one starts
      // another group and is never a repeated key.
      group = "O" + std::to_string(++old_style_groups_);
    } else if (latest_source_.empty()) {
      judged.unread = Unread::NO_GROUP;
      return judged;
    } else {
      group = latest_source_;
    }
    break;
  case KeyKind::DEFAULT:
    group = "D";
    place = configkeys::DEFAULT;
    name = line.attribute;
    break;
  case KeyKind::TOP_LEVEL:
    break;
  }
  // Set before the checks below, so a line left unread as unknown or repeated still names its
  // group; the saver needs that to put it back.
  judged.group = group;
  const configkeys::Key* known = configkeys::Find(name, place);
  if (known == nullptr) {
    judged.unread = Unread::UNKNOWN_KEY;
    return judged;
  }
  if (!known->several) {
    // emplace keeps the earlier entry, so the first line wins and its place is what the report
    // names. Keys that may stand on several lines are never recorded.
    const auto first = first_lines_.emplace(std::make_pair(group, Lower(name)), here);
    if (!first.second) {
      judged.unread = Unread::SECOND_LINE;
      judged.first = first.first->second;
      return judged;
    }
  }
  // The loader makes a group for the first line of it that it reads (an old-style Mount line
  // makes one each); a numberless line joins the latest made.
  if (line.kind == KeyKind::SOURCE && (line.number.empty() || sources_met_.insert(group).second)) {
    // After SourceIntro1, SourceIntro2 and SourceNote1, a numberless SourceGenre or SourceNote
    // joins "S2": group 1 was met before, so returning to it does not make it the latest.
    latest_source_ = group;
  }
  judged.key = known;
  return judged;
}

std::string UnreadReason(const Judgement& judgement) {
  switch (judgement.unread) {
  case Unread::NONE:
    return "";
  case Unread::NO_NUMBER:
    return "no certificate number";
  case Unread::PAST_LAST_GROUP:
    return "a group number past " + std::to_string(kLastGroupNumber);
  case Unread::NO_GROUP:
    return "no Source group before it";
  case Unread::UNKNOWN_KEY:
    return "unknown key";
  case Unread::SECOND_LINE:
    return "set already on " + judgement.first + ", which counts";
  }
  return "";
}

// Removes what it returns, so repeated calls with one key hand out its nodes in list order, one
// for each line of a key that stands on several, and null once none is left.
std::shared_ptr<ConfigNode> TakeByKey(std::vector<std::shared_ptr<ConfigNode>>& list,
                                      const std::string& key) {
  const std::string lower = Lower(key);
  for (auto it = list.begin(); it != list.end(); ++it) {
    if ((*it)->GetKey(false) == lower) {
      // This copy keeps the node alive when erase destroys the list's own pointer.
      std::shared_ptr<ConfigNode> node = *it;
      list.erase(it);
      return node;
    }
  }
  return nullptr;
}

// A line break in a value would make its remainder a line of its own at the next load. Breaks are
// dropped, not replaced: "a", break, "b" becomes "ab".
std::string SingleLine(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\n') {
      out += c;
    }
  }
  return out;
}

std::string WithoutByteOrderMark(const std::string& content) {
  const std::string mark = kByteOrderMark;
  return content.compare(0, mark.size(), mark) == 0 ? content.substr(mark.size()) : content;
}

// Walks depth first: an included file's lines come right after its include line, before the rest
// of the including file. False means the main file could not be read; a refused include is
// reported and the walk goes on.
bool ForEachKeyLine(const std::string& path, const EachKeyLine& each,
                    void (*tell)(const std::string& text), const OpenedFile& opened,
                    const RefusedInclude& refused) {
  struct OpenFile {
    std::string path;
    std::istringstream in;
    std::size_t line = 0;
  };
  IncludeGuard guard;
  // Held by pointer because opening an include may grow the vector while the loop still uses a
  // reference to the including file.
  std::vector<std::unique_ptr<OpenFile>> files;
  const auto quiet = [](const std::string&) {};
  // `from`: the file whose include line names it, at that line; none for the main file.
  const auto open = [&](const std::string& name, const OpenFile* from, const KeyLine* include) {
    std::string content;
    if (from == nullptr) {
      if (!ReadWhole(name, content)) {
        return false;
      }
      // The main file is pushed as well, so an include that leads back to it is found to be a
      // cycle.
      guard.Push(name);
    } else if (const IncludeGuard::Verdict verdict = guard.Open(
                   content, name, from->path, from->line, tell != nullptr ? tell : +quiet);
               verdict != IncludeGuard::Verdict::OK) {
      if (refused) {
        refused(from->path, from->line, *include, IncludeGuard::Why(verdict, name));
      }
      return false;
    }
    if (opened) {
      opened(name, content);
    }
    auto file = std::make_unique<OpenFile>();
    file->path = name;
    file->in.str(WithoutByteOrderMark(content));
    files.push_back(std::move(file));
    return true;
  };
  if (!open(path, nullptr, nullptr)) {
    return false;
  }
  while (!files.empty()) {
    OpenFile& file = *files.back();
    std::string text;
    if (!std::getline(file.in, text)) {
      files.pop_back();
      guard.Pop();
      continue;
    }
    ++file.line;
    if (CarriesNoSetting(text)) {
      continue;
    }
    const KeyLine line = ParseKeyLine(text);
    if (line.kind == KeyKind::INCLUDE) {
      // The result is not needed: on success the new file is on top of the stack, on refusal the
      // same file continues with its next line.
      open(line.value, &file, &line);
      continue;
    }
    each(file.path, file.line, text, line);
  }
  return true;
}

bool ReadWhole(const std::string& path, std::string& content) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return false;
  }
  std::ostringstream whole;
  whole << in.rdbuf();
  // An empty file sets the fail state of the output stream only, so it still counts as read, with
  // empty content.
  if (in.bad()) {
    return false;
  }
  content = whole.str();
  return true;
}

IncludeGuard::Verdict IncludeGuard::Check(const std::string& path) const {
  if (depth_ >= kMaxIncludeDepth) {
    return Verdict::TOO_DEEP;
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    const std::pair<dev_t, ino_t> id(info.st_dev, info.st_ino);
    // Tested before the files already read, since an open file is among those too and would
    // otherwise be told as a repeat.
    if (std::find(open_.begin(), open_.end(), id) != open_.end()) {
      return Verdict::CYCLE;
    }
    // The path is checked besides the device and inode, because a file replaced since it was read
    // may have a new inode under its old name.
    if (read_.count(id) != 0 || read_paths_.count(Resolved(path)) != 0) {
      return Verdict::AGAIN;
    }
  }
  return Verdict::OK;
}

void IncludeGuard::Push(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    open_.emplace_back(info.st_dev, info.st_ino);
    read_.emplace(info.st_dev, info.st_ino);
    read_paths_.insert(Resolved(path));
  } else {
    // A placeholder keeps open_ as long as depth_, so the matching Pop removes the right entry.
    open_.emplace_back(0, 0);
  }
  ++depth_;
}

void IncludeGuard::Pop() {
  if (depth_ == 0) {
    return;
  }
  // Only the open entry goes; read_ and read_paths_ keep the file, so a later include of it is
  // refused as read already.
  open_.pop_back();
  --depth_;
}

IncludeGuard::Verdict IncludeGuard::Open(std::string& content, const std::string& path,
                                         const std::string& from, std::size_t line, Tell tell) {
  Verdict verdict = Check(path);
  // The file is pushed only after it was read, so a caller owes a Pop for an OK verdict and for no
  // other.
  if (verdict == Verdict::OK && !ReadWhole(path, content)) {
    verdict = Verdict::UNREADABLE;
  }
  if (verdict != Verdict::OK) {
    tell(Message(verdict, path, from, line));
    return verdict;
  }
  Push(path);
  return Verdict::OK;
}

std::string IncludeGuard::Message(Verdict verdict, const std::string& path, const std::string& from,
                                  std::size_t line) {
  if (verdict == Verdict::UNREADABLE) {
    return "WARNING: " + path + " could not be loaded";
  }
  if (verdict == Verdict::CYCLE) {
    return "Configuration Error: " + path + " included at line " + std::to_string(line) + " of " +
           from + " is already being read (include cycle), ignored.";
  }
  if (verdict == Verdict::AGAIN) {
    return "Configuration Error: " + path + " included at line " + std::to_string(line) + " of " +
           from + " was read already, ignored: a file is read once.";
  }
  return "Configuration Error: " + path + " included at line " + std::to_string(line) + " of " +
         from + " exceeds the limit of " + std::to_string(kMaxIncludeDepth) +
         " nested configuration files, ignored.";
}

std::string IncludeGuard::Why(Verdict verdict, const std::string& path) {
  switch (verdict) {
  case Verdict::OK:
    break;
  case Verdict::CYCLE:
    return path + " is already being read (include cycle)";
  case Verdict::AGAIN:
    return path + " was read already: a file is read once";
  case Verdict::TOO_DEEP:
    return "more than " + std::to_string(kMaxIncludeDepth) + " nested configuration files";
  case Verdict::UNREADABLE:
    return path + " could not be read";
  }
  return "";
}

} // namespace configsyntax
