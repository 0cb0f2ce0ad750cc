// docs/configuration.md names every key the server reads, and only those. The server's keys are
// its two key tables (the server settings the panel offers, the mount settings table) and every
// key the sources look up by name (`Config::Get("LogFile")`, `group->GetChild("File")`, or a
// named constant such as `kMountKey`), so a key read anywhere without being documented fails
// here; so does a documented key that nothing reads any more.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/Config.h"
#include "core/ConfigKeys.h"
#include "core/OSTools.h"
#include "stream/Mount.h"
#include "support/MountTestSupport.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;

// Lower-case key -> where it was found (a key as written, and the file or table).
using Keys = std::map<std::string, std::string>;

// The group nodes of the tree are no keys of their own.
const std::set<std::string> kGroupNodes = {"default", "certificate", "source"};

void AddKey(Keys& keys, const std::string& key, const std::string& where) {
  if (kGroupNodes.count(Lower(key)) == 0) {
    keys.emplace(Lower(key), key + " (" + where + ")");
  }
}

// The sources of the server: every .cpp and .h outside the tests, tools and build folders.
std::vector<fs::path> ServerSources() {
  const std::set<std::string> skipped = {"tests", "fuzz",    "bench", "node_modules",
                                         "docs",  "scripts", "cmake", "run"};
  std::vector<fs::path> files;
  for (const auto& top : fs::directory_iterator(QUILLMOOR_SOURCE_DIR)) {
    const std::string name = top.path().filename().string();
    if (!top.is_directory() || skipped.count(name) != 0 || name.rfind("build", 0) == 0 ||
        name[0] == '.') {
      continue;
    }
    for (const auto& entry : fs::recursive_directory_iterator(top.path())) {
      const std::string extension = entry.path().extension().string();
      if (entry.is_regular_file() && (extension == ".cpp" || extension == ".h")) {
        files.push_back(entry.path());
      }
    }
  }
  return files;
}

// Keys looked up by name in the sources; a named constant is resolved in its own file, else in
// any source. A constant that resolves nowhere fails the test, so a new way of naming keys
// cannot slip past it.
Keys SourceKeys() {
  const std::regex lookup(
      R"re((?:Config::Get|Config::GetAll|GetChild|GetChildren|ChildExists)\(\s*(?:"([A-Za-z][A-Za-z0-9]*)"|(k[A-Za-z0-9_]+)))re");
  std::map<fs::path, std::string> texts;
  for (const fs::path& file : ServerSources()) {
    texts[file] = ReadFile(file.string());
  }
  auto resolve = [&](const std::string& constant, const std::string& own) {
    const std::regex definition("\\b" + constant + R"re(\s*=\s*"([^"]*)")re");
    std::smatch match;
    if (std::regex_search(own, match, definition)) {
      return match[1].str();
    }
    for (const auto& [file, text] : texts) {
      if (std::regex_search(text, match, definition)) {
        return match[1].str();
      }
    }
    return std::string();
  };
  Keys keys;
  for (const auto& [file, text] : texts) {
    const std::string where = fs::relative(file, QUILLMOOR_SOURCE_DIR).string();
    for (std::sregex_iterator it(text.begin(), text.end(), lookup), end; it != end; ++it) {
      if ((*it)[1].matched) {
        AddKey(keys, (*it)[1], where);
        continue;
      }
      const std::string key = resolve((*it)[2], text);
      EXPECT_FALSE(key.empty()) << (*it)[2] << " in " << where << " names no key text";
      if (!key.empty()) {
        AddKey(keys, key, where);
      }
    }
  }
  return keys;
}

Keys ServerKeys() {
  Keys keys = SourceKeys();
  for (const std::string& key : Config::GetKnownConfigKeys()) {
    AddKey(keys, key, "the server settings table");
  }
  for (const std::string& key : MountTestPeer::SettingKeys()) {
    AddKey(keys, key, "the mount settings table");
  }
  return keys;
}

std::vector<std::string> Cells(const std::string& row) {
  std::vector<std::string> cells;
  std::string cell;
  for (std::size_t i = 1; i < row.size(); ++i) {
    if (row[i] == '|') {
      trim(cell);
      cells.push_back(cell);
      cell.clear();
    } else {
      cell += row[i];
    }
  }
  return cells;
}

// The keys of the document: the first cell of every row of a table whose header begins with
// "Key", in backquotes. Each such row fills every column.
Keys DocumentedKeys(const std::string& document) {
  Keys keys;
  std::istringstream lines(document);
  std::string line;
  std::vector<std::string> header;
  bool in_table = false;
  bool key_table = false;
  int number = 0;
  while (std::getline(lines, line)) {
    ++number;
    if (line.rfind("|", 0) != 0) {
      in_table = false;
      continue;
    }
    const std::vector<std::string> cells = Cells(line);
    if (!in_table) {
      in_table = true;
      header = cells;
      key_table = !cells.empty() && cells[0] == "Key";
      continue;
    }
    if (!key_table || line.rfind("|---", 0) == 0) {
      continue;
    }
    const std::string where = "line " + std::to_string(number);
    EXPECT_EQ(cells.size(), header.size()) << where << ": " << line;
    for (const std::string& cell : cells) {
      EXPECT_FALSE(cell.empty()) << where << ": every column is filled";
    }
    std::smatch match;
    const bool quoted = std::regex_match(cells[0], match, std::regex("`([A-Za-z0-9]+)`"));
    EXPECT_TRUE(quoted) << where << ": the key in backquotes";
    if (quoted) {
      EXPECT_TRUE(keys.emplace(Lower(match[1]), match[1].str() + " (" + where + ")").second)
          << where << ": " << match[1] << " is documented twice";
    }
  }
  return keys;
}

// A key as the loader is to know it: its name, where it may stand, whether it is a number.
struct Place {
  std::string name;
  unsigned places = 0;
  bool number = false;
  std::string Describe() const {
    return name + " places " + std::to_string(places) + (number ? " number" : " text");
  }
};

// Each documented key with where it may stand and whether it is a number, as the document
// says: a key of the Mounts section stands in a mount's group, and as a Default key unless it is
// "Own only"; a row that describes itself as `Certificate<Key>N` is a certificate's key, and as
// a Default key when its text names one; any other key of the Server section stands alone. Its
// type is a number when the Type column says "integer".
std::map<std::string, Place> DocumentedPlaces(const std::string& document) {
  std::map<std::string, Place> keys;
  std::istringstream lines(document);
  std::string line;
  std::string section;
  while (std::getline(lines, line)) {
    if (line.rfind("## ", 0) == 0) {
      section = line.substr(3);
      continue;
    }
    const std::vector<std::string> cells =
        line.rfind("| `", 0) == 0 ? Cells(line) : std::vector<std::string>();
    std::smatch match;
    if (cells.size() < 5 || !std::regex_match(cells[0], match, std::regex("`([A-Za-z0-9]+)`"))) {
      continue;
    }
    Place place{match[1], 0, cells[1].rfind("integer", 0) == 0};
    const std::string& text = cells[4];
    if (section == "Mounts") {
      place.places = configkeys::SOURCE;
      if (text.find("Own only") == std::string::npos) {
        place.places |= configkeys::DEFAULT;
      }
    } else if (text.rfind("`Certificate", 0) == 0) {
      place.places = configkeys::CERTIFICATE;
      if (text.find("`Default" + place.name + "`") != std::string::npos) {
        place.places |= configkeys::DEFAULT;
      }
    } else {
      place.places = configkeys::SERVER;
    }
    keys[Lower(place.name)] = place;
  }
  return keys;
}

std::string Listed(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) {
    text += "\n  " + name;
  }
  return text;
}

TEST(ConfigurationDoc, DocumentsEveryKeyTheServerReadsAndNoOther) {
  const Keys server = ServerKeys();
  const Keys documented =
      DocumentedKeys(ReadFile(std::string(QUILLMOOR_SOURCE_DIR) + "/docs/configuration.md"));
  // The scan finds the reads that every part of the server makes.
  for (const char* known : {"listen", "file", "mount", "user", "disabled", "usermax"}) {
    EXPECT_EQ(server.count(known), 1u) << known;
  }

  std::vector<std::string> undocumented;
  std::vector<std::string> unknown;
  for (const auto& [key, where] : server) {
    if (documented.count(key) == 0) {
      undocumented.push_back(where);
    }
  }
  for (const auto& [key, where] : documented) {
    if (server.count(key) == 0) {
      unknown.push_back(where);
    }
  }
  EXPECT_TRUE(undocumented.empty())
      << "read by the server, missing from docs/configuration.md:" << Listed(undocumented);
  EXPECT_TRUE(unknown.empty()) << "documented, but the server reads no such key:"
                               << Listed(unknown);
}

// The keys the loader knows (and reports any other) are the documented ones, each where the
// document says it may stand, and the documented integers are the ones it checks as numbers.
TEST(ConfigurationDoc, TheLoaderKnowsTheDocumentedKeysWhereTheyStand) {
  const auto documented =
      DocumentedPlaces(ReadFile(std::string(QUILLMOOR_SOURCE_DIR) + "/docs/configuration.md"));
  ASSERT_GT(documented.size(), 50u);
  std::set<std::string> known;
  for (const configkeys::Key& key : configkeys::All()) {
    known.insert(Lower(key.name));
    const auto found = documented.find(Lower(key.name));
    if (found == documented.end()) {
      ADD_FAILURE() << "the loader knows " << key.name << ", the document does not";
      continue;
    }
    const Place loader{key.name, key.places, key.number};
    EXPECT_EQ(loader.Describe(), found->second.Describe());
  }
  for (const auto& [key, row] : documented) {
    EXPECT_EQ(known.count(key), 1u) << "documented, but the loader reports it: " << row.name;
  }
}

} // namespace
