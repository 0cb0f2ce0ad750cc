// Loading the configuration file into the tree, and the entry points that load it (Init,
// Reload), save a change at once (SaveNow) and release the autosave watch (Stop).

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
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
std::atomic<Config::NumberHeldFn> number_held_hook{nullptr};
std::atomic<Config::ReloadedFn> reloaded_hook{nullptr};

// A group met during this load, with its attributes that no line has named yet.
struct GroupEntry {
  NodePtr group;
  NodeList unmet;
  // An old-style group found in the tree under a number that the file now gives a numbered
  // group: it takes a free number, as a new one does, so that no two groups share one.
  bool renumber = false;
};

class Loader {
public:
  // `live`: the server's own tree, whose vanished groups go to the hook.
  Loader(NodePtr root, bool live) : root_(std::move(root)), live_(live) {
    defaults_ = root_->GetChild("Default", true);
    certificates_ = root_->GetChild("Certificate", true);
    sources_ = root_->GetChild("Source", true);
  }

  bool Load(const std::string& path) {
    root_snapshot_ = root_->GetAllChildren(false);
    default_snapshot_ = defaults_->GetAllChildren(false);
    certificate_snapshot_ = certificates_->GetAllChildren(false);
    source_snapshot_ = sources_->GetAllChildren(false);
    const bool read = configsyntax::ForEachKeyLine(
        path,
        [this](const std::string& file, std::size_t number, const std::string&,
               const KeyLine& line) { Read(file, number, line); },
        &Config::ReportMistake, &RememberContent);
    if (!read) {
      LogWrite(Log::Level::NORMAL)
          << "WARNING: " << path
          << " could not be loaded. Please Configure via your web browser or provide a path to "
             "a configuration file if quillmoor.conf is not located in the current working "
             "directory."
          << std::endl;
      return false;
    }

    MatchSourceGroups();
    for (const KeyLine& line : read_) {
      Apply(line);
    }
    FinishSources();
    RemoveVanishedSources();
    LogWrite(Log::Level::NORMAL) << "Configuration loaded from " << path << std::endl;
    return true;
  }

private:
  // Judges a line and tells what it does not do as written, in the files' order. A line that is
  // read is kept and stored once every line is known, so that a Source group can be matched to
  // the tree's by its path first.
  void Read(const std::string& file, std::size_t number, KeyLine line) {
    const std::string here = "line " + std::to_string(number) + " of " + file;
    const configsyntax::Judgement judged = judge_.Judge(line, here);
    if (judged.unread != configsyntax::Unread::NONE) {
      TellUnread(number, line, here, judged);
      return;
    }
    if (line.kind == KeyKind::SOURCE && line.number.empty() && IsMountLine(line)) {
      LogWrite(Log::Level::NORMAL)
          << "Configuration Warning: Detected old style Source definition " << line.key
          << " on line " << number << ".  Please start using indexes when possible." << std::endl;
    }
    const std::string misread = configkeys::Misread(*judged.key, line.value);
    if (!misread.empty()) {
      Config::ReportMistake("Configuration Warning: " + line.key + " on " + here + " " + misread +
                            ".");
    }
    read_.push_back(std::move(line));
  }

  static bool IsMountLine(const KeyLine& line) { return Lower(line.attribute) == "mount"; }

  void Apply(const KeyLine& line) {
    switch (line.kind) {
    case KeyKind::INCLUDE:
      break;
    case KeyKind::CERTIFICATE:
      Store(NumberedGroup(certificate_work_, certificate_snapshot_, certificates_, line.number),
            line);
      break;
    case KeyKind::SOURCE:
      if (!line.number.empty()) {
        Store(SourceGroup(line.number), line);
      } else if (IsMountLine(line)) {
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
  }

  // A line left unread stays in the file as it is (the saver writes it back) and enters no
  // setting; why is told once per load: a key nothing reads once per key (its value is not
  // shown, as it may be a password under a misspelt key), a group past the last number once per
  // group, any other such line each time.
  void TellUnread(std::size_t number, const KeyLine& line, const std::string& here,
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
                            " is missing its index at line " + std::to_string(number) +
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

  static std::string MountOf(const NodePtr& group) {
    return group->GetChild("Mount", false)->GetValue("");
  }

  // Takes the first group of the snapshot that `fits` out of it; null when none does.
  template <typename Fits> NodePtr TakeSource(const Fits& fits) {
    for (auto it = source_snapshot_.begin(); it != source_snapshot_.end(); ++it) {
      if (fits(*it)) {
        NodePtr group = *it;
        source_snapshot_.erase(it);
        return group;
      }
    }
    return nullptr;
  }

  // Gives each numbered Source group of the file its node before a line is stored: the tree's
  // group of that number and path; else the group of that path, renumbered by hand (its node,
  // and with it its mount, its sources and its listeners, stay: the mount registry keeps the
  // mount's number until the next start); else the group of that number (its path changed by
  // hand); else a new one. The rules are tried in that order over every group, so that a swap of
  // two numbers keeps both nodes whatever order the file names them in.
  void MatchSourceGroups() {
    std::vector<std::string> numbers;
    std::map<std::string, std::string> paths;
    for (const KeyLine& line : read_) {
      if (line.kind != KeyKind::SOURCE || line.number.empty()) {
        continue;
      }
      if (paths.emplace(line.number, "").second) {
        numbers.push_back(line.number);
      }
      if (IsMountLine(line)) {
        paths[line.number] = line.value;
      }
    }
    const auto same_number_and_path = [](const NodePtr& group, const std::string& number,
                                         const std::string& path) {
      return !path.empty() && group->GetKey(false) == number && MountOf(group) == path;
    };
    const auto same_path = [](const NodePtr& group, const std::string&, const std::string& path) {
      return !path.empty() && MountOf(group) == path;
    };
    const auto same_number = [](const NodePtr& group, const std::string& number,
                                const std::string&) { return group->GetKey(false) == number; };
    using Rule = bool (*)(const NodePtr&, const std::string&, const std::string&);
    for (const Rule rule : {Rule(same_number_and_path), Rule(same_path), Rule(same_number)}) {
      for (const std::string& number : numbers) {
        if (source_groups_.count(number) != 0) {
          continue;
        }
        const std::string& path = paths[number];
        if (NodePtr group = TakeSource([&](const NodePtr& g) { return rule(g, number, path); })) {
          source_groups_.emplace(number, std::move(group));
        }
      }
    }
    for (const std::string& number : numbers) {
      NodePtr& group = source_groups_[number];
      if (!group) {
        // Made whatever the tree holds: a group that the file no longer has may still bear the
        // number until the end of the load. It joins the tree there, in the file's order.
        group = std::make_shared<ConfigNode>(number, number);
        new_numbers_.insert(number);
      } else if (group->GetKey(false) != number) {
        group->SetKey(number);
      }
    }
  }

  GroupEntry& SourceGroup(const std::string& number) {
    const NodePtr& group = source_groups_.at(number);
    for (auto& entry : source_work_) {
      if (entry.group == group) {
        return entry;
      }
    }
    source_work_.push_front(GroupEntry{group, group->GetAllChildren(false)});
    return source_work_.front();
  }

  GroupEntry& OldStyleGroup(const std::string& mount) {
    NodePtr group = TakeSource([&](const NodePtr& g) { return MountOf(g) == mount; });
    const bool renumber = group && source_groups_.count(group->GetKey(false)) != 0;
    if (!group) {
      // Numbered at the end of the load, once every numbered group is known.
      group = std::make_shared<ConfigNode>();
    }
    source_work_.push_front(GroupEntry{group, group->GetAllChildren(false), renumber});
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
  // groups new to it from the group started last to the first, each with the lowest number that
  // no group of the tree or the file has and, at a reload, no mount holds (a mount keeps its
  // number until the next start): the numbers older user files gave rights on. The groups new
  // to the tree join it in the order of their first lines: of two groups of one path, the
  // mount registry makes the first it finds, which is then the first in the file, also once a
  // save has numbered the old-style lines.
  void FinishSources() {
    const Config::NumberHeldFn held = live_ ? number_held_hook.load() : nullptr;
    std::set<std::string> given = new_numbers_;
    int candidate = 1;
    const auto taken = [&](int number) {
      const std::string text = std::to_string(number);
      return sources_->ChildExists(text) || given.count(text) != 0 ||
             (held != nullptr && held(number));
    };
    // The group started last first.
    NodeList made;
    for (GroupEntry& entry : source_work_) {
      const bool keyed = !entry.group->GetKey(true).empty();
      const bool new_numbered = keyed && new_numbers_.count(entry.group->GetKey(false)) != 0;
      if (keyed && !new_numbered) {
        for (const auto& attribute : entry.unmet) {
          attribute->SetValue(std::string());
        }
      }
      if (new_numbered || !keyed) {
        made.push_back(entry.group);
      }
      if (keyed && !entry.renumber) {
        continue;
      }
      while (taken(candidate)) {
        ++candidate;
      }
      given.insert(std::to_string(candidate));
      entry.group->SetKey(std::to_string(candidate));
    }
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
      sources_->AddChild(*it);
    }
  }

  void RemoveVanishedSources() {
    const Config::SourceRemovedFn removed = live_ ? source_removed_hook.load() : nullptr;
    for (const auto& group : source_snapshot_) {
      const std::string number = group->GetKey(true);
      if (configsyntax::GroupNumber(number) < 0) {
        continue;
      }
      // A group no mount held (a group left out, one without a path) leaves with its settings.
      // A mount's stays, emptied, to keep its number taken, unless another group has it now; so
      // does the emptied group a deleted mount left.
      const bool held = removed != nullptr && removed(group);
      if ((!held && !group->GetAllChildren(false).empty()) ||
          sources_->GetChildren(number).size() > 1) {
        sources_->RemoveChild(group);
      }
    }
  }

  NodePtr root_;
  bool live_;
  NodePtr defaults_;
  NodePtr certificates_;
  NodePtr sources_;
  NodeList root_snapshot_;
  NodeList default_snapshot_;
  NodeList certificate_snapshot_;
  NodeList source_snapshot_;
  std::deque<GroupEntry> certificate_work_;
  std::deque<GroupEntry> source_work_;
  // The lines read, in the files' order.
  std::vector<KeyLine> read_;
  // The node of each numbered Source group of the file, by its number.
  std::map<std::string, NodePtr> source_groups_;
  // The numbers of the numbered groups new to the tree, which join it at the end of the load.
  std::set<std::string> new_numbers_;
  configsyntax::LineJudge judge_;
  // Lowercase keys already reported as unknown during this load.
  std::set<std::string> unknown_reported_;
  // The groups already told to be out of range: "Source" or "Certificate" and the number.
  std::set<std::string> out_of_range_reported_;
};

} // namespace

bool Config::LoadQuillmoor(const std::string& path) { return Loader(GetRoot(), true).Load(path); }

bool Config::LoadQuillmoor(const std::string& path, std::shared_ptr<ConfigNode> root) {
  return Loader(std::move(root), false).Load(path);
}

std::vector<Config::UnreadLine> Config::LinesNotRead(const std::string& path) {
  std::vector<UnreadLine> unread;
  configsyntax::LineJudge judge;
  configsyntax::ForEachKeyLine(
      path,
      [&](const std::string& file, std::size_t number, const std::string&, const KeyLine& line) {
        const std::string here = "line " + std::to_string(number) + " of " + file;
        const configsyntax::Judgement judged = judge.Judge(line, here);
        if (judged.unread != configsyntax::Unread::NONE) {
          unread.push_back({file, number, line.key, configsyntax::UnreadReason(judged)});
        }
      },
      nullptr, {},
      [&](const std::string& file, std::size_t number, const KeyLine& line,
          const std::string& why) {
        unread.push_back({file, number, line.key, why});
      });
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

void Config::SetReloadHooks(SourceRemovedFn source_removed, NumberHeldFn number_held,
                            ReloadedFn reloaded) {
  source_removed_hook.store(source_removed);
  number_held_hook.store(number_held);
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
