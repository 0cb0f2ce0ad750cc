// Writing the tree back into the configuration file and its included files, keeping comment
// lines, blank lines, include lines and every key line in its file and place: another file may
// include the same file and read its lines for its own groups. A setting no line of the files
// names (added since they were read) is written where its group's first lines end. A line the
// loader does not read (an unknown key, a key its group had already, a group number past the
// last or none at all, a Source line before any group) is written back byte for byte: it holds
// no setting to write. Such a line means what the lines before it make of it, so the save writes
// it only where the next load leaves it unread again, and a numberless Source line only where it
// stands in the group it stood in; a numberless group's lines are written with the number of the
// group that the load made of them.

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/Config.h"
#include "core/ConfigSyntax.h"
#include "core/Log.h"
#include "core/OSTools.h"

using configsyntax::KeyKind;
using configsyntax::KeyLine;
using configsyntax::TakeByKey;

namespace {

using NodePtr = std::shared_ptr<ConfigNode>;
using NodeList = std::vector<NodePtr>;

// A configuration file holds passwords: one the server creates is readable by its owner only.
constexpr mode_t kNewFileMode = 0600;

// One save at a time: the console, the watch's timer and the panel may all ask for one.
std::mutex save_mutex;
// Changes of the live tree the watch has seen, and how many of them the last save of the live
// tree that wrote every file had seen when it started.
std::atomic<std::uint64_t> changes_seen{0};
std::atomic<std::uint64_t> changes_saved{0};

// A key is written as the tree holds it, so that the loader reads the same key again: a key the
// loader left unread (one with a carriage return inside, say) stays unread, never becoming
// another key. A key that cannot stand on one line (none the loader or the panel makes) is left
// out with a report.
std::string Line(const std::string& key, const std::string& value) {
  if (key.find('\n') != std::string::npos) {
    LogWrite(Log::Level::NORMAL) << "WARNING: a configuration key holding a line break was left "
                                    "out of the file"
                                 << std::endl;
    return "";
  }
  return key + "=" + configsyntax::SingleLine(value) + "\n";
}

// The loader tells an include it cannot follow as a mistake; a save only notes it again.
void NoteInEventLog(const std::string& text) { LogWrite(Log::Level::NORMAL) << text << std::endl; }

std::string GroupLine(const char* prefix, const NodePtr& attribute, const std::string& number) {
  return Line(prefix + attribute->GetKey(true) + number, attribute->GetValue(""));
}

// The number of the Source group a judgement names ("S<n>"); "" for any other.
std::string SourceNumber(const std::string& group) {
  return group.size() > 1 && group[0] == 'S' ? group.substr(1) : std::string();
}

// A Certificate or Source group met in the files, with its settings not written yet.
struct GroupState {
  std::string number; // its lines are written with
  std::string label;  // the group as the line judge names it ("C<n>", "S<n>", "O<k>")
  NodeList unwritten;
};

// The groups of one family (Certificate or Source).
struct Family {
  const char* prefix;
  NodeList unmatched;                    // the tree's groups no line has met yet
  std::map<std::string, GroupState> met; // by number
  // The group whose lines are being met, completed when another line comes between.
  std::optional<std::string> open;
};

// A line written back as it stands: one that carries no setting, or a key line the loader does
// not read.
struct Kept {
  std::string text;
  bool unread = false;
  KeyLine line;                   // unread only
  bool numberless_source = false; // a numberless Source line...
  std::string number;             // ...and the number of the group it stands in ("" none known)
  std::string where;              // "line N of F"
};

struct FileText {
  std::string path;
  std::istringstream in;
  bool read = false;    // whether the file could be read
  std::string original; // the file as this save found it
  std::string text;     // the file as this save writes it
  std::size_t line = 0;
};

class Saver {
public:
  Saver(const std::string& path, const NodePtr& root) : path_(path) {
    const NodePtr defaults = root->GetChild("default", false);
    const NodePtr certificates = root->GetChild("certificate", false);
    const NodePtr sources = root->GetChild("source", false);
    for (auto& node : root->GetAllChildren(false)) {
      if (node != defaults && node != certificates && node != sources) {
        top_.push_back(node);
      }
    }
    defaults_ = defaults->GetAllChildren(false);
    certificates_.unmatched = certificates->GetAllChildren(false);
    sources_.unmatched = sources->GetAllChildren(false);
  }

  bool Save() {
    auto main = std::make_unique<FileText>();
    main->path = path_;
    if (!configsyntax::ReadWhole(path_, main->original)) {
      AppendUnmatched(main->text);
      return Finish(*main);
    }
    main->read = true;
    Survey();
    StartReading(*main);
    guard_.Push(path_);
    files_.push_back(std::move(main));
    bool all_written = true;
    while (!files_.empty()) {
      FileText& file = *files_.back();
      std::string text;
      if (std::getline(file.in, text)) {
        ++file.line;
        HandleLine(file, text);
        continue;
      }
      CompleteCertificate();
      CompleteSource();
      MovePending();
      if (files_.size() == 1) {
        AppendUnmatched(file.text);
        AppendUnwritten(file.text);
      }
      const bool is_main = files_.size() == 1;
      if (is_main) {
        all_written = Finish(file) && all_written;
      } else if (!Replace(file)) {
        all_written = false;
      }
      files_.pop_back();
      guard_.Pop();
    }
    return all_written;
  }

private:
  // The main file is written last; the success line only follows a save that wrote everything.
  bool Finish(const FileText& main) {
    if (!Replace(main)) {
      return false;
    }
    if (!write_failed_) {
      LogWrite(Log::Level::NORMAL) << "Configuration saved to " << main.path << std::endl;
      return true;
    }
    return false;
  }

  bool Replace(const FileText& file) {
    bool replaced_link = false;
    if (!KeepEdits(file) ||
        !ReplaceFile(file.path, file.text, kNewFileMode, true, &replaced_link).empty()) {
      CouldNotSave(file.path);
      return false;
    }
    if (replaced_link) {
      LogWrite(Log::Level::NORMAL) << "WARNING: " << file.path
                                   << " was a symbolic link; it was replaced by the file itself, "
                                      "and the file it named was left as it was: the server "
                                      "writes no file through a link"
                                   << std::endl;
    }
    RememberContent(file.path, file.text);
    return true;
  }

  // A file edited on disk since the server last read or wrote it loses those edits to the save
  // (its keys follow the tree): it is kept as it is first. False when it could not be kept.
  static bool KeepEdits(const FileText& file) {
    if (!file.read || !ChangedOnDisk(file.path, file.original)) {
      return true;
    }
    std::string kept;
    if (!KeepAside(file.path, file.original, kept)) {
      LogWrite(Log::Level::NORMAL) << "WARNING: " << file.path
                                   << " was changed since it was last read or saved, and no copy "
                                      "of it could be kept"
                                   << std::endl;
      return false;
    }
    LogWrite(Log::Level::NORMAL) << "WARNING: " << file.path
                                 << " was changed since it was last read or saved; it was kept "
                                    "as "
                                 << kept << " before saving" << std::endl;
    return true;
  }

  void CouldNotSave(const std::string& path) {
    write_failed_ = true;
    LogWrite(Log::Level::NORMAL) << "WARNING: " << path << " could not be saved" << std::endl;
  }

  std::string& Text() { return files_.back()->text; }

  // What the files hold, read as the loader reads them: the numbers of the numbered Source
  // groups (a numberless group's Mount line stands for a group of its path that no numbered line
  // names, as the loader took it), and how many lines name each setting of each group, so that
  // a group's setting is written on its own line wherever that stands.
  void Survey() {
    configsyntax::LineJudge judge;
    configsyntax::ForEachKeyLine(
        path_, [&](const std::string&, std::size_t, const std::string&, const KeyLine& line) {
          const configsyntax::Judgement judged = judge.Judge(line, "");
          if (judged.unread != configsyntax::Unread::NONE) {
            return;
          }
          if (line.kind == KeyKind::SOURCE && !line.number.empty()) {
            claimed_.insert(line.number);
          }
          if (line.kind == KeyKind::SOURCE || line.kind == KeyKind::CERTIFICATE) {
            ++lines_ahead_[{judged.group, Lower(line.attribute)}];
          }
        });
  }

  // A key line the tree gives, written into `text`; the next load reads the lines in this order.
  void Write(std::string& text, const std::string& line) {
    if (line.empty()) {
      return;
    }
    text += line;
    out_judge_.Judge(configsyntax::ParseKeyLine(line.substr(0, line.size() - 1)), "");
  }

  // A byte order mark the file begins with stays where it was, out of the way of its first key.
  static void StartReading(FileText& file) {
    const std::string text = configsyntax::WithoutByteOrderMark(file.original);
    if (text.size() != file.original.size()) {
      file.text = configsyntax::kByteOrderMark;
    }
    file.in.str(text);
  }

  void MovePending() {
    for (Kept& kept : pending_) {
      if (kept.unread) {
        PlaceUnread(std::move(kept));
      } else {
        Text() += kept.text + "\n";
      }
    }
    pending_.clear();
  }

  // Writes an unread line back where the next load leaves it unread, a numberless Source line
  // in the group it stood in. Elsewhere (its group, or the line before it that set its key, is
  // no longer written) it would be read, or read as another group's: it is left out, and told.
  void PlaceUnread(Kept kept) {
    configsyntax::LineJudge trial = out_judge_;
    const configsyntax::Judgement judged = trial.Judge(kept.line, "");
    const bool same_group = !kept.numberless_source || SourceNumber(judged.group) == kept.number;
    if (judged.unread != configsyntax::Unread::NONE && same_group) {
      out_judge_ = std::move(trial);
      Text() += kept.text + "\n";
      return;
    }
    LogWrite(Log::Level::NORMAL)
        << "WARNING: \"" << kept.line.key << "\" on " << kept.where
        << ", a line the server does not read, was left out of the file: "
        << (same_group ? "without the line before it that sets its key, it would be read"
                       : "the Source group it stands in is no longer written there")
        << std::endl;
  }

  // The number of the group a numberless Source line stands in, as the input's judgement names
  // it: a numbered group's own, or the one this save gave the numberless group.
  std::string InputNumber(const std::string& group) const {
    if (!group.empty() && group[0] == 'O') {
      const auto it = old_style_.find(group);
      return it != old_style_.end() ? it->second : std::string();
    }
    return SourceNumber(group);
  }

  void HandleLine(FileText& file, const std::string& text) {
    if (configsyntax::CarriesNoSetting(text)) {
      Kept comment;
      comment.text = text;
      pending_.push_back(std::move(comment));
      return;
    }
    const KeyLine line = configsyntax::ParseKeyLine(text);
    configsyntax::Judgement judged;
    if (line.kind != KeyKind::INCLUDE) {
      judged = judge_.Judge(line, "");
      if (judged.unread != configsyntax::Unread::NONE) {
        Kept kept;
        kept.text = text;
        kept.unread = true;
        kept.line = line;
        kept.numberless_source = line.kind == KeyKind::SOURCE && line.number.empty();
        kept.number = InputNumber(judged.group);
        kept.where = "line " + std::to_string(file.line) + " of " + file.path;
        pending_.push_back(std::move(kept));
        return;
      }
    }
    switch (line.kind) {
    case KeyKind::INCLUDE:
      CompleteCertificate();
      CompleteSource();
      MovePending();
      Text() += text + "\n";
      Include(file, line.value);
      break;
    case KeyKind::CERTIFICATE:
      Grouped(certificates_, line.number, judged.group, line.attribute);
      break;
    case KeyKind::SOURCE:
      if (!line.number.empty()) {
        Grouped(sources_, line.number, judged.group, line.attribute);
      } else if (Lower(line.attribute) == "mount") {
        OldStyleMount(line, judged.group);
      } else if (const std::string number = InputNumber(judged.group); !number.empty()) {
        Grouped(sources_, number, judged.group, line.attribute);
      }
      break;
    case KeyKind::DEFAULT:
      CompleteSource();
      MovePending();
      if (NodePtr node = TakeByKey(defaults_, line.attribute)) {
        Write(Text(), Line("Default" + node->GetKey(true), node->GetValue("")));
      }
      break;
    case KeyKind::TOP_LEVEL:
      CompleteSource();
      MovePending();
      if (NodePtr node = TakeByKey(top_, line.key)) {
        Write(Text(), Line(node->GetKey(true), node->GetValue("")));
      }
      break;
    }
  }

  void Include(const FileText& from, const std::string& path) {
    auto file = std::make_unique<FileText>();
    if (guard_.Open(file->original, path, from.path, from.line, &NoteInEventLog) !=
        configsyntax::IncludeGuard::Verdict::OK) {
      return;
    }
    file->read = true;
    StartReading(*file);
    file->path = path;
    files_.push_back(std::move(file));
  }

  // A line of group `number` of `family` ("" none), as `label` names the group, that sets
  // `attribute`: written on its own line with the group's number (dropped when the tree has no
  // such setting now). A line of another group between two of one completes the first.
  void Grouped(Family& family, const std::string& number, const std::string& label,
               const std::string& attribute) {
    --lines_ahead_[{label, Lower(attribute)}];
    if (family.open != number) {
      Complete(family);
      family.open = number;
    }
    MovePending();
    auto met = family.met.find(number);
    if (met == family.met.end()) {
      NodePtr group = TakeByKey(family.unmatched, number);
      if (!group) {
        return;
      }
      met =
          family.met.emplace(number, GroupState{number, label, group->GetAllChildren(false)}).first;
    }
    if (NodePtr node = TakeByKey(met->second.unwritten, attribute)) {
      Write(Text(), GroupLine(family.prefix, node, number));
    }
  }

  // The numberless group `group` ("O<k>") of the files is the first group of its path, in the
  // tree's order, that no numbered line names: the one the loader made of it.
  void OldStyleMount(const KeyLine& line, const std::string& group) {
    CompleteSource();
    MovePending();
    std::string& number = old_style_[group];
    NodeList& unmatched = sources_.unmatched;
    for (auto it = unmatched.begin(); it != unmatched.end(); ++it) {
      const std::string key = (*it)->GetKey(true);
      if (claimed_.count(key) == 0 && (*it)->GetChild("Mount", false)->GetValue("") == line.value) {
        number = key;
        sources_.met.emplace(key, GroupState{key, group, (*it)->GetAllChildren(false)});
        unmatched.erase(it);
        Grouped(sources_, number, group, line.attribute);
        return;
      }
    }
  }

  // Writes the settings of the open group that no line further on names: those added since the
  // files were read land where the group's first lines end.
  void Complete(Family& family) {
    if (!family.open) {
      return;
    }
    const auto met = family.met.find(*family.open);
    family.open.reset();
    if (met == family.met.end()) {
      return;
    }
    GroupState& group = met->second;
    std::map<std::string, int> kept;
    NodeList waiting;
    for (const auto& attribute : group.unwritten) {
      const std::string key = attribute->GetKey(false);
      const auto ahead = lines_ahead_.find({group.label, key});
      if (ahead != lines_ahead_.end() && kept[key] < ahead->second) {
        ++kept[key];
        waiting.push_back(attribute);
        continue;
      }
      Write(Text(), GroupLine(family.prefix, attribute, group.number));
    }
    group.unwritten = std::move(waiting);
  }
  void CompleteCertificate() { Complete(certificates_); }
  void CompleteSource() { Complete(sources_); }

  void AppendUnmatched(std::string& text) {
    for (const auto& node : top_) {
      Write(text, Line(node->GetKey(true), node->GetValue("")));
    }
    for (const auto& node : defaults_) {
      Write(text, Line("Default" + node->GetKey(true), node->GetValue("")));
    }
    for (const Family* family : {&certificates_, &sources_}) {
      for (const auto& group : family->unmatched) {
        for (const auto& attribute : group->GetAllChildren(false)) {
          Write(text, GroupLine(family->prefix, attribute, group->GetKey(true)));
        }
      }
    }
  }

  // A setting kept for a line further on that never came (the files changed during the save)
  // is not lost.
  void AppendUnwritten(std::string& text) {
    for (Family* family : {&certificates_, &sources_}) {
      for (auto& [number, group] : family->met) {
        for (const auto& attribute : group.unwritten) {
          Write(text, GroupLine(family->prefix, attribute, number));
        }
        group.unwritten.clear();
      }
    }
  }

  std::string path_;
  NodeList top_;
  NodeList defaults_;
  Family certificates_{"Certificate", {}, {}, {}};
  Family sources_{"Source", {}, {}, {}};
  std::vector<std::unique_ptr<FileText>> files_;
  // The lines since the last key line written, to be placed before the next one.
  std::vector<Kept> pending_;
  configsyntax::IncludeGuard guard_;
  // Fed every line in the loader's order, so that it leaves the same lines unread.
  configsyntax::LineJudge judge_;
  // Fed every key line written, in the order the next load reads them.
  configsyntax::LineJudge out_judge_;
  // The numbers of the numbered Source groups the files have.
  std::set<std::string> claimed_;
  // For each group (as the line judge names it) and lowercase setting, the lines of the files
  // that name it and that the save has not met yet.
  std::map<std::pair<std::string, std::string>, int> lines_ahead_;
  // The number written for each numberless group of the files ("O<k>"; "" when none fits).
  std::map<std::string, std::string> old_style_;
  bool write_failed_ = false;
};

} // namespace

bool Config::SaveQuillmoor(const std::string& path, std::shared_ptr<ConfigNode> root) {
  std::lock_guard<std::mutex> guard(save_mutex);
  return Saver(path, root).Save();
}

bool Config::Save() {
  std::lock_guard<std::mutex> guard(save_mutex);
  // Read before the tree is: a change counted here is already in the tree this save writes.
  const std::uint64_t seen = changes_seen.load();
  if (!Saver(GetConfigFile(), GetRoot()).Save()) {
    return false;
  }
  changes_saved.store(seen);
  return true;
}

void Config::NoteChange() { changes_seen.fetch_add(1); }

bool Config::Unsaved() { return changes_saved.load() != changes_seen.load(); }
