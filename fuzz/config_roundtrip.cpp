// libFuzzer driver for the configuration loader and saver: a file loaded, saved unchanged and
// loaded again gives every key, every group and every mount the settings it had; every line
// the first load read comes back in its file and place, with its value (a numberless group's
// line numbered); and the lines the first load did not read come back byte for byte, each in
// its file, and are again not read.
//
// Input: the main file's text, then a NUL byte and the text of the one file it may include,
// "inc.conf" (the main file may include only that file or itself; any other input is passed
// over, so that a save writes nothing outside the scratch folder).

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/Config.h"
#include "core/ConfigSyntax.h"
#include "core/OSTools.h"
#include "fuzz/FuzzSupport.h"

namespace {

constexpr const char* kMain = "q.conf";
constexpr const char* kIncluded = "inc.conf";

using Settings = std::map<std::string, std::vector<std::string>>;

// Every value the tree below `root` holds, by where it stands and its lower-case key, in the
// order the tree holds them (repeated keys such as Listen count in that order); and, for each
// path, the number of the first Source group that gives it (the group its mount is made from).
Settings Read(const std::shared_ptr<ConfigNode>& root) {
  Settings settings;
  const auto defaults = root->GetChild("default", false);
  const auto certificates = root->GetChild("certificate", false);
  const auto sources = root->GetChild("source", false);
  for (const auto& node : root->GetAllChildren(false)) {
    if (node != defaults && node != certificates && node != sources) {
      settings["top " + node->GetKey(false)].push_back(node->GetValue(""));
    }
  }
  for (const auto& node : defaults->GetAllChildren(false)) {
    settings["default " + node->GetKey(false)].push_back(node->GetValue(""));
  }
  const std::pair<const char*, std::shared_ptr<ConfigNode>> groups[] = {
      {"certificate ", certificates}, {"source ", sources}};
  for (const auto& [kind, parent] : groups) {
    for (const auto& group : parent->GetAllChildren(false)) {
      for (const auto& node : group->GetAllChildren(false)) {
        settings[kind + group->GetKey(false) + " " + node->GetKey(false)].push_back(
            node->GetValue(""));
      }
    }
  }
  for (const auto& group : sources->GetAllChildren(false)) {
    const auto mount = group->GetChild("mount", false);
    if (!mount->GetKey(true).empty()) {
      settings.emplace("path " + mount->GetValue(""), std::vector<std::string>{group->GetKey()});
    }
  }
  return settings;
}

// The lines of the files that the loader does not read, each with its file, sorted.
std::vector<std::string> NotRead() {
  std::vector<std::string> lines;
  configsyntax::LineJudge judge;
  configsyntax::ForEachKeyLine(kMain,
                               [&](const std::string& file, std::size_t, const std::string& text,
                                   const configsyntax::KeyLine& line) {
                                 if (judge.Judge(line, "").unread != configsyntax::Unread::NONE) {
                                   lines.push_back(file + "\n" + text);
                                 }
                               });
  std::sort(lines.begin(), lines.end());
  return lines;
}

// A line the loader reads: its file, what it sets (kind and lower-case key) and its value, and
// the number of its group as written ("" for none).
struct LineRead {
  std::string file;
  std::string setting;
  std::string number;
  std::string value;
};

std::vector<LineRead> LinesRead() {
  std::vector<LineRead> lines;
  configsyntax::LineJudge judge;
  configsyntax::ForEachKeyLine(kMain, [&](const std::string& file, std::size_t, const std::string&,
                                          const configsyntax::KeyLine& line) {
    if (judge.Judge(line, "").unread != configsyntax::Unread::NONE) {
      return;
    }
    const bool top = line.kind == configsyntax::KeyKind::TOP_LEVEL;
    lines.push_back(
        {file,
         std::to_string(static_cast<int>(line.kind)) + " " + Lower(top ? line.key : line.attribute),
         line.number, line.value});
  });
  return lines;
}

// Whether the save kept each line read where it stood: in the same file, in the same order
// among the lines read, with the same value and group number (a numberless line may gain one).
bool SameLinesRead(const std::vector<LineRead>& before, const std::vector<LineRead>& after) {
  return std::equal(before.begin(), before.end(), after.begin(), after.end(),
                    [](const LineRead& a, const LineRead& b) {
                      return a.file == b.file && a.setting == b.setting && a.value == b.value &&
                             (a.number.empty() || a.number == b.number);
                    });
}

// Whether every include line of `text` names a file of the scratch folder.
bool IncludesStayHere(const std::string& text) {
  std::istringstream in(configsyntax::WithoutByteOrderMark(text));
  for (std::string line; std::getline(in, line);) {
    if (configsyntax::CarriesNoSetting(line)) {
      continue;
    }
    const configsyntax::KeyLine parsed = configsyntax::ParseKeyLine(line);
    if (parsed.kind == configsyntax::KeyKind::INCLUDE && parsed.value != kMain &&
        parsed.value != kIncluded) {
      return false;
    }
  }
  return true;
}

void Write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// What is told of the files goes to the console too: kept off it while the files are read.
bool Load(const std::shared_ptr<ConfigNode>& root) {
  fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, STDERR_FILENO);
  const bool loaded = Config::LoadQuillmoor(kMain, root);
  fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(null);
  return loaded;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const bool ready = fuzzsupport::Setup();
  (void)ready;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  const std::string main = input.substr(0, split);
  const std::string included = split == std::string::npos ? "" : input.substr(split + 1);
  if (!IncludesStayHere(main) || !IncludesStayHere(included)) {
    return 0;
  }
  Write(kMain, main);
  Write(kIncluded, included);

  auto first = std::make_shared<ConfigNode>("globalnode", "Global Node");
  fuzzsupport::Check(Load(first));
  const Settings loaded = Read(first);
  const std::vector<std::string> not_read = NotRead();
  const std::vector<LineRead> read = LinesRead();

  fuzzsupport::Check(Config::SaveQuillmoor(kMain, first));

  auto second = std::make_shared<ConfigNode>("globalnode", "Global Node");
  fuzzsupport::Check(Load(second));
  fuzzsupport::Check(Read(second) == loaded);
  fuzzsupport::Check(NotRead() == not_read);
  fuzzsupport::Check(SameLinesRead(read, LinesRead()));
  return 0;
}
