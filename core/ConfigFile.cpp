// Loading the configuration file into the tree, and the entry points that load it (Init,
// Reload), save a change at once (SaveNow) and release the autosave watch (Stop).

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/Config.h"
#include "core/ConfigKeys.h"
#include "core/ConfigSyntax.h"
#include "core/ConfigWatch.h"
#include "core/Log.h"
#include "core/OSTools.h"

using configsyntax::KeyKind;
using configsyntax::KeyLine;
using configsyntax::TakeByKey;

namespace {

using NodePtr = std::shared_ptr<ConfigNode>;
using NodeList = std::vector<NodePtr>;

// Serialises the main-thread entry points that replace the watch.
std::mutex watch_mutex;

// Between Init and Stop: the configuration file is the live tree's, and a change asks for a save.
std::atomic<bool> file_kept{false};

std::atomic<Config::SourceRemovedFn> source_removed_hook{nullptr};
std::atomic<Config::ReloadedFn> reloaded_hook{nullptr};

// A group met during this load, with its attributes that no line has named yet.
struct GroupEntry {
  NodePtr group;
  NodeList unmet;
};

struct OpenFile {
  std::string path;
  std::istringstream in;
  std::size_t line = 0;
};

class Loader {
public:
  explicit Loader(NodePtr root) : root_(std::move(root)) {
    defaults_ = root_->GetChild("Default", true);
    certificates_ = root_->GetChild("Certificate", true);
    sources_ = root_->GetChild("Source", true);
  }

  bool Load(const std::string& path) {
    auto main = std::make_unique<OpenFile>();
    main->path = path;
    std::string content;
    if (!configsyntax::ReadWhole(path, content)) {
      LogWrite(Log::Level::NORMAL)
          << "WARNING: " << path
          << " could not be loaded. Please Configure via your web browser or provide a path to "
             "a configuration file if quillmoor.conf is not located in the current working "
             "directory."
          << std::endl;
      return false;
    }
    RememberContent(path, content);
    main->in.str(configsyntax::WithoutByteOrderMark(content));
    root_snapshot_ = root_->GetAllChildren(false);
    default_snapshot_ = defaults_->GetAllChildren(false);
    certificate_snapshot_ = certificates_->GetAllChildren(false);
    source_snapshot_ = sources_->GetAllChildren(false);

    guard_.Push(path);
    files_.push_back(std::move(main));
    while (!files_.empty()) {
      OpenFile& file = *files_.back();
      std::string text;
      if (!std::getline(file.in, text)) {
        files_.pop_back();
        guard_.Pop();
        continue;
      }
      ++file.line;
      if (configsyntax::CarriesNoSetting(text)) {
        continue;
      }
      HandleLine(file, configsyntax::ParseKeyLine(text));
    }

    FinishSources();
    RemoveVanishedSources();
    LogWrite(Log::Level::NORMAL) << "Configuration loaded from " << path << std::endl;
    return true;
  }

private:
  void HandleLine(OpenFile& file, const KeyLine& line) {
    if (line.kind == KeyKind::INCLUDE) {
      Include(file, line.value);
      return;
    }
    const std::string here = "line " + std::to_string(file.line) + " of " + file.path;
    const configsyntax::Judgement judged = judge_.Judge(line, here);
    if (judged.unread != configsyntax::Unread::NONE) {
      TellUnread(file, line, here, judged);
      return;
    }
    switch (line.kind) {
    case KeyKind::INCLUDE:
      break;
    case KeyKind::CERTIFICATE:
      Store(NumberedGroup(certificate_work_, certificate_snapshot_, certificates_, line.number),
            line);
      break;
    case KeyKind::SOURCE:
      if (!line.number.empty()) {
        Store(NumberedGroup(source_work_, source_snapshot_, sources_, line.number), line);
      } else if (Lower(line.attribute) == "mount") {
        LogWrite(Log::Level::NORMAL)
            << "Configuration Warning: Detected old style Source definition " << line.key
            << " on line " << file.line << ".  Please start using indexes when possible."
            << std::endl;
        Store(OldStyleGroup(line.value), line);
      } else {
        Store(source_work_.front(), line);
      }
      break;
    case KeyKind::DEFAULT: {
      NodePtr node = TakeByKey(default_snapshot_, line.attribute);
      if (!node) {
        node = defaults_->AddChild(std::make_shared<ConfigNode>(line.attribute, ""));
      }
      node->SetValue(line.value);
      break;
    }
    case KeyKind::TOP_LEVEL: {
      NodePtr node = TakeByKey(root_snapshot_, line.key);
      if (!node) {
        node = root_->AddChild(std::make_shared<ConfigNode>(line.key, ""));
      }
      node->SetValue(line.value);
      break;
    }
    }
    const std::string misread = configkeys::Misread(*judged.key, line.value);
    if (!misread.empty()) {
      Config::ReportMistake("Configuration Warning: " + line.key + " on " + here + " " + misread +
                            ".");
    }
  }

  // A line left unread stays in the file as it is (the saver writes it back) and enters no
  // setting; why is told once per load: a key nothing reads once per key (its value is not
  // shown, as it may be a password under a misspelt key), a group past the last number once per
  // group, any other such line each time.
  void TellUnread(const OpenFile& file, const KeyLine& line, const std::string& here,
                  const configsyntax::Judgement& judged) {
    switch (judged.unread) {
    case configsyntax::Unread::NONE:
      break;
    case configsyntax::Unread::NO_NUMBER:
      Config::ReportMistake("WARNING: " + line.key +
                            " is not a valid Certificate decleration.  Ignoring.");
      break;
    case configsyntax::Unread::PAST_LAST_GROUP: {
      const std::string kind = line.kind == KeyKind::SOURCE ? "Source" : "Certificate";
      if (out_of_range_reported_.insert(kind + line.number).second) {
        Config::ReportMistake("Configuration Warning: " + line.key + " on " + here + " names " +
                              kind + " group " + line.number + ", past the last group number " +
                              std::to_string(configsyntax::kLastGroupNumber) +
                              ": the group is left out.");
      }
      break;
    }
    case configsyntax::Unread::NO_GROUP:
      Config::ReportMistake("Configuration Warning: Source definition " + line.key +
                            " is missing its index at line " + std::to_string(file.line) +
                            ", ignored.");
      break;
    case configsyntax::Unread::UNKNOWN_KEY:
      if (unknown_reported_.insert(Lower(line.key)).second) {
        Config::ReportMistake("Configuration Warning: unknown key \"" + line.key + "\" on " + here +
                              ", ignored.");
      }
      break;
    case configsyntax::Unread::SECOND_LINE:
      Config::ReportMistake("Configuration Warning: " + line.key + " on " + here +
                            " sets a key already set on " + judged.first +
                            ", ignored: the first line counts.");
      break;
    }
  }

  void Include(const OpenFile& from, const std::string& path) {
    auto file = std::make_unique<OpenFile>();
    std::string content;
    if (!guard_.Open(content, path, from.path, from.line, &Config::ReportMistake)) {
      return;
    }
    RememberContent(path, content);
    file->in.str(configsyntax::WithoutByteOrderMark(content));
    file->path = path;
    files_.push_back(std::move(file));
  }

  // The entry of the group numbered `number`: met before in this load, or taken from the
  // snapshot, or made now. New entries go to the front.
  GroupEntry& NumberedGroup(std::deque<GroupEntry>& work, NodeList& snapshot, const NodePtr& parent,
                            const std::string& number) {
    for (auto& entry : work) {
      if (entry.group->GetKey(true) == number) {
        return entry;
      }
    }
    NodePtr group = TakeByKey(snapshot, number);
    if (!group) {
      group = parent->GetChild(number, true);
    }
    work.push_front(GroupEntry{group, group->GetAllChildren(false)});
    return work.front();
  }

  GroupEntry& OldStyleGroup(const std::string& mount) {
    NodePtr group;
    for (auto it = source_snapshot_.begin(); it != source_snapshot_.end(); ++it) {
      if ((*it)->GetChild("Mount", false)->GetValue("") == mount) {
        group = *it;
        source_snapshot_.erase(it);
        break;
      }
    }
    if (!group) {
      // Numbered at the end of the load, once every numbered group is known.
      group = std::make_shared<ConfigNode>();
    }
    source_work_.push_front(GroupEntry{group, group->GetAllChildren(false)});
    return source_work_.front();
  }

  static void Store(GroupEntry& entry, const KeyLine& line) {
    NodePtr node = TakeByKey(entry.unmet, line.attribute);
    if (!node) {
      node = entry.group->AddChild(std::make_shared<ConfigNode>(line.attribute, ""));
    }
    node->SetValue(line.value);
  }

  // Clears what the file no longer sets in the groups the tree had, and numbers the old-style
  // groups new to it: the latest met takes the lowest free number. They join the tree in the
  // file's order, the order in which the saver and the next reload find an old-style group by
  // its path; another order would hand one group's lines to another of the same path.
  void FinishSources() {
    int candidate = 1;
    std::set<std::string> given;
    NodeList made;
    for (auto& entry : source_work_) {
      if (!entry.group->GetKey(true).empty()) {
        for (const auto& attribute : entry.unmet) {
          attribute->SetValue(std::string());
        }
        continue;
      }
      while (sources_->ChildExists(std::to_string(candidate)) ||
             given.count(std::to_string(candidate)) != 0) {
        ++candidate;
      }
      given.insert(std::to_string(candidate));
      entry.group->SetKey(std::to_string(candidate));
      made.push_back(entry.group);
    }
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
      sources_->AddChild(*it);
    }
  }

  void RemoveVanishedSources() {
    const Config::SourceRemovedFn removed = source_removed_hook.load();
    if (removed == nullptr) {
      return;
    }
    for (const auto& group : source_snapshot_) {
      const int number = configsyntax::GroupNumber(group->GetKey(true));
      if (number >= 0) {
        removed(number);
      }
    }
  }

  NodePtr root_;
  NodePtr defaults_;
  NodePtr certificates_;
  NodePtr sources_;
  NodeList root_snapshot_;
  NodeList default_snapshot_;
  NodeList certificate_snapshot_;
  NodeList source_snapshot_;
  std::deque<GroupEntry> certificate_work_;
  std::deque<GroupEntry> source_work_;
  std::vector<std::unique_ptr<OpenFile>> files_;
  configsyntax::IncludeGuard guard_;
  configsyntax::LineJudge judge_;
  // Lowercase keys already reported as unknown during this load.
  std::set<std::string> unknown_reported_;
  // The groups already told to be out of range: "Source" or "Certificate" and the number.
  std::set<std::string> out_of_range_reported_;
};

} // namespace

bool Config::LoadQuillmoor(const std::string& path) { return Loader(GetRoot()).Load(path); }

std::vector<Config::UnreadLine> Config::LinesNotRead(const std::string& path) {
  std::vector<UnreadLine> unread;
  configsyntax::LineJudge judge;
  configsyntax::IncludeGuard guard;
  std::vector<std::unique_ptr<OpenFile>> files;
  const auto open = [&](const std::string& name) {
    std::string content;
    if (guard.Check(name) != configsyntax::IncludeGuard::Verdict::OK ||
        !configsyntax::ReadWhole(name, content)) {
      return;
    }
    auto file = std::make_unique<OpenFile>();
    file->path = name;
    file->in.str(configsyntax::WithoutByteOrderMark(content));
    guard.Push(name);
    files.push_back(std::move(file));
  };
  open(path);
  while (!files.empty()) {
    OpenFile& file = *files.back();
    std::string text;
    if (!std::getline(file.in, text)) {
      files.pop_back();
      guard.Pop();
      continue;
    }
    ++file.line;
    if (configsyntax::CarriesNoSetting(text)) {
      continue;
    }
    const KeyLine line = configsyntax::ParseKeyLine(text);
    if (line.kind == KeyKind::INCLUDE) {
      open(line.value);
      continue;
    }
    const std::string here = "line " + std::to_string(file.line) + " of " + file.path;
    const configsyntax::Judgement judged = judge.Judge(line, here);
    if (judged.unread != configsyntax::Unread::NONE) {
      unread.push_back({file.path, file.line, line.key, configsyntax::UnreadReason(judged)});
    }
  }
  return unread;
}

bool Config::Init(const std::string& path) {
  std::lock_guard<std::mutex> guard(watch_mutex);
  if (!path.empty()) {
    std::lock_guard<spinlock> state(state_lock);
    config_file = path;
  }
  if (config_watch) {
    config_watch->Stop();
    config_watch.reset();
  }
  const bool loaded = LoadQuillmoor(GetConfigFile());
  config_watch = std::make_shared<ConfigWatch>(GetRoot());
  file_kept.store(true);
  return loaded;
}

void Config::Reload() {
  {
    std::lock_guard<std::mutex> guard(watch_mutex);
    // Saves a change that is still waiting before the file is read again.
    if (config_watch) {
      config_watch->Stop();
      config_watch.reset();
    }
    LogWrite(Log::Level::NORMAL) << "Configuration reload started" << std::endl;
    LoadQuillmoor(GetConfigFile());
    config_watch = std::make_shared<ConfigWatch>(GetRoot());
  }
  if (const ReloadedFn reloaded = reloaded_hook.load()) {
    reloaded();
  }
}

bool Config::SaveNow() { return !file_kept.load() || Save(); }

void Config::SetReloadHooks(SourceRemovedFn source_removed, ReloadedFn reloaded) {
  source_removed_hook.store(source_removed);
  reloaded_hook.store(reloaded);
}

void Config::Stop(bool save) {
  std::lock_guard<std::mutex> guard(watch_mutex);
  file_kept.store(false);
  if (config_watch) {
    config_watch->Stop(save);
    config_watch.reset();
  }
}
