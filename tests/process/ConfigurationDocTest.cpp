// docs/configuration.md names every key the server reads, and only those, each with the type,
// default and places its row of the key table gives. The server's keys are the key table's rows,
// the mount settings table's and every key the sources look up by name (`group->GetChild("File")`,
// or a named constant such as `kMountKey`), so a key read anywhere without being documented fails
// here; so does a documented key that nothing reads any more, and a server setting read by name
// with a default of its own instead of through its row.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/Config.h"
#include "core/ConfigKeys.h"
#include "core/OSTools.h"
#include "stream/Mount.h"
#include "support/MountTestSupport.h"
#include "support/Patterns.h"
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
  const testsupport::Pattern lookup(
      R"re((?:Config::Get|Config::GetAll|GetChild|GetChildren|ChildExists)\(\s*(?:"([A-Za-z][A-Za-z0-9]*)"|(k[A-Za-z0-9_]+)))re");
  std::map<fs::path, std::string> texts;
  for (const fs::path& file : ServerSources()) {
    texts[file] = ReadFile(file.string());
  }
  auto resolve = [&](const std::string& constant, const std::string& own) {
    const testsupport::Pattern definition("\\b" + constant + R"re(\s*=\s*"([^"]*)")re");
    std::vector<std::string> match;
    if (definition.Search(own, &match)) {
      return match[1];
    }
    for (const auto& [file, text] : texts) {
      if (definition.Search(text, &match)) {
        return match[1];
      }
    }
    return std::string();
  };
  Keys keys;
  for (const auto& [file, text] : texts) {
    const std::string where = fs::relative(file, QUILLMOOR_SOURCE_DIR).string();
    for (const auto& found : lookup.FindAll(text)) {
      // The quoted name is never empty, so an empty group is one that did not take part.
      if (!found[1].empty()) {
        AddKey(keys, found[1], where);
        continue;
      }
      const std::string key = resolve(found[2], text);
      EXPECT_FALSE(key.empty()) << found[2] << " in " << where << " names no key text";
      if (!key.empty()) {
        AddKey(keys, key, where);
      }
    }
  }
  return keys;
}

Keys ServerKeys() {
  Keys keys = SourceKeys();
  for (const configkeys::Key& key : configkeys::All()) {
    AddKey(keys, key.name, "the key table");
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
    std::vector<std::string> match;
    const bool quoted = testsupport::Match(cells[0], "`([A-Za-z0-9]+)`", &match);
    EXPECT_TRUE(quoted) << where << ": the key in backquotes";
    if (quoted) {
      EXPECT_TRUE(keys.emplace(Lower(match[1]), match[1] + " (" + where + ")").second)
          << where << ": " << match[1] << " is documented twice";
    }
  }
  return keys;
}

// A key as the document and the key table have it: its name, where it may stand, its type,
// whether it may stand on several lines and its default (as the document shows it).
struct Place {
  std::string name;
  unsigned places = 0;
  configkeys::Type type = configkeys::Type::TEXT;
  bool several = false;
  std::string builtin;
  std::string Describe() const {
    const char* types[] = {"text", "truth", "number"};
    return name + " places " + std::to_string(places) + " " + types[static_cast<int>(type)] +
           (several ? " several" : " single") + " default " + builtin;
  }
};

// A row's default as the document's Default column begins: "none", a truth value as on or
// off, a number as it is, a text in backquotes. A certificate's key names the Default key it
// falls back to.
std::string ShownDefault(const configkeys::Key& key) {
  if ((key.places & configkeys::CERTIFICATE) != 0 && (key.places & configkeys::DEFAULT) != 0) {
    return std::string("`Default") + key.name + "`";
  }
  if (key.type == configkeys::Type::TRUTH) {
    return configkeys::Truth(key.builtin) ? "on" : "off";
  }
  if (*key.builtin == '\0') {
    return "none";
  }
  return key.type == configkeys::Type::NUMBER ? key.builtin : std::string("`") + key.builtin + "`";
}

// Each documented key with where it may stand, its type and default, as the document says: a
// key of the Mounts section stands in a mount's group, and as a Default key unless it is "Own
// only"; a row that describes itself as `Certificate<Key>N` is a certificate's key, and as a
// Default key when its text names one; any other key of the Server section stands alone. Its
// type is a number when the Type column says "integer", a truth value when it says "truth";
// "several lines allowed" there lets it stand on several lines. The default is the Default
// column up to its first blank.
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
    std::vector<std::string> match;
    if (cells.size() < 5 || !testsupport::Match(cells[0], "`([A-Za-z0-9]+)`", &match)) {
      continue;
    }
    Place place;
    place.name = match[1];
    place.type = cells[1].rfind("integer", 0) == 0 ? configkeys::Type::NUMBER
                 : cells[1].rfind("truth", 0) == 0 ? configkeys::Type::TRUTH
                                                   : configkeys::Type::TEXT;
    place.several = cells[1].find("several lines allowed") != std::string::npos;
    place.builtin = cells[2].substr(0, cells[2].find(' '));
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
// document says it may stand, with the type, the lines and the default the document gives.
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
    const Place loader{key.name, key.places, key.type, key.several, ShownDefault(key)};
    EXPECT_EQ(loader.Describe(), found->second.Describe());
  }
  for (const auto& [key, row] : documented) {
    EXPECT_EQ(known.count(key), 1u) << "documented, but the loader reports it: " << row.name;
  }
}

// Every server setting is read through its row of the key table, which holds its default and
// reading once: no source reads one by name with a default of its own.
TEST(ConfigurationDoc, ServerSettingsAreReadThroughTheKeyTable) {
  const testsupport::Pattern read(
      R"re(Config::Get\(\s*"([A-Za-z0-9]+)"\s*(?:,\s*false\s*)?\)\s*->\s*GetValue)re");
  const testsupport::Pattern through(R"re(Config::(?:Text|Number|Truth)\(")re");
  int settings_read = 0;
  for (const fs::path& file : ServerSources()) {
    const std::string text = ReadFile(file.string());
    const std::string where = fs::relative(file, QUILLMOOR_SOURCE_DIR).string();
    for (const auto& found : read.FindAll(text)) {
      EXPECT_EQ(configkeys::Find(found[1], configkeys::SERVER), nullptr)
          << where << " reads the server setting " << found[1] << " with a default of its own";
    }
    settings_read += static_cast<int>(through.FindAll(text).size());
  }
  // The scan finds the reads that go through the table.
  EXPECT_GT(settings_read, 20);
}

} // namespace
