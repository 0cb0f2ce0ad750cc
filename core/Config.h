#pragma once
// The configuration tree: one in-memory tree of named text values, filled from the
// configuration file, changed at run time, watched by listeners and written back by the saver.
//
// Ownership: every `ConfigNode` is a shared object (make_shared). A parent owns its children;
// the link from a child to its parent does not own (the root is held by `Config`, groups by the
// root), so a subtree that leaves the tree is freed with its last holder. Listeners are raw
// pointers the node does not own.
//
// Threads: any thread may read or change the tree. Each node's `spinlock` guards its own
// members (id, key, friendly name, value, parent link, children, listeners) and is held only for
// short copies and comparisons, never while a listener runs. Lock order: a parent's lock before
// a child's, `Config::config_lock` innermost.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/ConfigKeys.h"
#include "core/spinlock.h"

class ConfigNode;
class ConfigWatch;

// Told about changes of a node and of everything below it. Called on the thread that made the
// change, with no configuration lock held; it may read and change the tree itself.
// A listener that returns true ends the notification at its own level: for a listener of the
// changed node the whole notification ends (and an emptied node is not pruned); for a listener
// of an ancestor only the ascent above that ancestor ends.
// Not owned by the nodes: remove it with `ConfigNode::RemoveListener` before destroying it.
class ConfigNodeListener {
public:
  virtual bool OnConfigNodeChanged(std::shared_ptr<ConfigNode> node, std::string old_value) = 0;

protected:
  ~ConfigNodeListener() = default;
};

class ConfigNode : public std::enable_shared_from_this<ConfigNode> {
public:
  // Detached node: id 0, empty key, friendly name and value.
  ConfigNode();
  // Key in the caller's letter case; the friendly name defaults to the key. Draws an id.
  explicit ConfigNode(const std::string& key, const std::string& friendly_name = "");
  ConfigNode(const ConfigNode&) = delete;
  ConfigNode& operator=(const ConfigNode&) = delete;

  uint64_t GetId() const;
  // With true the key as stored, with false its lowercase form.
  std::string GetKey(bool original = true) const;
  // Replaces the key (an empty key is ignored); a node with id 0 draws an id. Notifies nobody.
  void SetKey(const std::string& key);
  // The friendly name, or the key when it is empty.
  std::string GetFriendlyName() const;

  // Typed getters: the caller's default while the value is empty.
  std::string GetValue(const char* def) const;
  std::string GetValue(const std::string& def) const;
  // The leading decimal number the way strtol reads it (12abc -> 12, abc -> 0), held to the
  // range of int.
  int GetValue(int def) const;
  // "1", "yes" and "true" in any case are true; any other text is false.
  bool GetValue(bool def) const;

  // Setters store the text and notify only when it differs from the current value. Storing the
  // empty text on a leaf with a parent removes it from the tree after the notification.
  void SetValue(const char* value);
  void SetValue(const std::string& value);
  // Stored as "True" or "False".
  void SetValue(bool value);
  // Numbers would silently convert to bool; write them as text.
  void SetValue(int value) = delete;

  // The parent, or the node itself when it has none.
  std::shared_ptr<ConfigNode> GetParent() const;
  // Passing the node itself clears the parent. Called by the tree operations with the parent's
  // lock held (parent before child is the permitted nesting).
  void SetParent(const std::shared_ptr<ConfigNode>& parent);

  // Appends a child with a non-empty key that is not already among the children and notifies
  // this node's listeners and those above it (old value empty). Answers the child.
  std::shared_ptr<ConfigNode> AddChild(std::shared_ptr<ConfigNode> child);
  // Detaches this very child, if present. Notifies nobody.
  void RemoveChild(const std::shared_ptr<ConfigNode>& child);
  // First child whose key equals the name without regard to case. When none: with create, a new
  // child keyed by the name is appended silently; without, a new detached empty node.
  // Never empty.
  std::shared_ptr<ConfigNode> GetChild(const std::string& name, bool create = false);
  // First child with that id, or a new detached empty node.
  std::shared_ptr<ConfigNode> GetChild(uint64_t id);
  bool ChildExists(const std::string& name) const;
  // Every child with that key, in insertion order.
  std::vector<std::shared_ptr<ConfigNode>> GetChildren(const std::string& name) const;
  // A copy of the children; sorted by lowercase key (byte-wise, prefix first) when asked.
  std::vector<std::shared_ptr<ConfigNode>> GetAllChildren(bool sorted = false) const;
  // Clears every leaf below this node and then this node's own value, with notifications.
  void Delete();

  static bool sort_key(const std::shared_ptr<ConfigNode>& a, const std::shared_ptr<ConfigNode>& b);

  // Registers a listener once. After RemoveListener returns, the listener is not called again
  // by any thread, and no call on another thread is still running it (a call on the removing
  // thread itself may be unwinding). Do not call RemoveListener while holding a lock that the
  // listener takes.
  void AddListener(ConfigNodeListener* listener);
  void RemoveListener(const ConfigNodeListener* listener);

  // Runs the notification on this node for a change of `node` (this node or one below it).
  void TriggerListeners(const std::shared_ptr<ConfigNode>& node, const std::string& old_value);

  // One registration; shared with the notifications that copied it, so removal can wait for
  // them. Internal to the tree.
  struct ListenerEntry;

private:
  void ChangeValue(const std::string& value);
  std::shared_ptr<ConfigNode> ParentLocked() const;

  uint64_t id_ = 0;
  std::string key_;
  std::string key_lower_;
  std::string friendly_name_;
  std::string value_;
  std::weak_ptr<ConfigNode> parent_;
  std::vector<std::shared_ptr<ConfigNode>> children_;
  std::vector<std::shared_ptr<ListenerEntry>> listeners_;
  mutable spinlock lock_;
};

// Process-wide access to the tree, the file it came from and its autosave watch.
// Everything here runs on any thread unless noted; loading and reloading run on the main thread.
class Config {
public:
  // The root ("globalnode"); made with its three groups on first use. Never empty.
  static std::shared_ptr<ConfigNode> GetRoot();
  // First top-level node of that key; see ConfigNode::GetChild. Never empty.
  static std::shared_ptr<ConfigNode> Get(const std::string& name, bool create = false);
  // Every top-level node of that key, in file order.
  static std::vector<std::shared_ptr<ConfigNode>> GetAll(const std::string& name);
  // The server settings the panel's Settings page offers, in the key table's order.
  static std::vector<std::string> GetKnownConfigKeys();

  // A server setting as its row of the key table (core/ConfigKeys.h) reads it: the row's
  // default while the first top-level node of that key is missing or empty. The row is named
  // where the setting is read, Config::Number("SocketTimeout"), and checked while compiling.
  // Each call looks the node up and copies its text, as Get and GetValue do: a change (the
  // panel, a reload) is read by the next call.
  static std::string Text(configkeys::TextKey key);
  static int Number(configkeys::NumberKey key);
  static bool Truth(configkeys::TruthKey key);
  // The same reading of a node of that key that the caller holds (a listener of the key).
  static bool Truth(configkeys::TruthKey key, const ConfigNode& node);
  // Hands out the next node id; guarded by config_lock.
  static uint64_t GetNewNodeId();

  // Main thread, once at start-up: stores a non-empty path, loads the file and starts the
  // autosave watch. True when the file was read.
  static bool Init(const std::string& path);
  // Main thread (console): saves a waiting change, loads the file again, starts a new watch and
  // calls the reload hook (the server reloads its TLS certificates there).
  static void Reload();

  // What a load means to the layers above, set by the top layer at start (empty: nothing).
  // `source_removed` gets every numbered Source group that a reload no longer finds, during the
  // load (main thread, the watch being replaced): a group is found again by its number and path,
  // else by its path (renumbered by hand), else by its number (its path changed by hand), and
  // keeps its node, so a mount holding it goes on. It answers whether a mount held the group:
  // such a group stays in the tree, emptied, its number taken (as does the emptied group of a
  // mount deleted before); one that no mount held leaves the tree with its settings, so none of a
  // group the file no longer has stays (nor is written back by a save).
  // `number_held` tells whether a mount holds a number now (a mount keeps its number until the
  // next start, whatever the file says): a reload gives a numberless group new to the tree none
  // of those, so that its mount can be made at once. `reloaded` runs once Reload has loaded the
  // file and started the new watch.
  using SourceRemovedFn = bool (*)(const std::shared_ptr<ConfigNode>& group);
  using NumberHeldFn = bool (*)(int number);
  using ReloadedFn = void (*)();
  static void SetReloadHooks(SourceRemovedFn source_removed, NumberHeldFn number_held,
                             ReloadedFn reloaded);
  // Stop sequence, before the log stops: releases the watch, saving a waiting change now; with
  // `save` false (after a start that failed) the changes are dropped and no file is written.
  static void Stop(bool save = true);
  // Loads the file and its includes into the tree. True when the main file could be opened.
  static bool LoadQuillmoor(const std::string& path);
  // The same into the tree below `root`, a tree of its own (a check of what a file reads as);
  // a group the file no longer has is handed to no hook, as no mount holds it.
  static bool LoadQuillmoor(const std::string& path, std::shared_ptr<ConfigNode> root);

  // Writes the tree below `root` into the file and its includes, keeping comments and every line
  // in its file and place (a setting no line names goes where its group's first lines end, or at
  // the end of the main file). A file that changed on disk since the server last read or wrote
  // it is first kept as <name>.<date-time>.bak (0600), with a warning naming it, and only the
  // newest ten such copies of each file stay; a file of which no copy could be kept is not
  // written. True when every file was written. Saves never overlap.
  static bool SaveQuillmoor(const std::string& path, std::shared_ptr<ConfigNode> root);
  // Saves the live tree into the configuration file. True when every file was written. A save
  // that was refused or failed leaves the live tree's changes unsaved: the watch tries again at
  // its next save, and at the latest when it stops.
  static bool Save();
  // A change made on request (the panel's settings forms), saved at once so that the request
  // can tell whether it reached the file: Save, between Init and Stop; otherwise true, nothing
  // being kept in a file then. Any thread.
  static bool SaveNow();
  // The watch counts each change of the live tree here.
  static void NoteChange();
  // Whether the live tree changed since the last save of it that wrote every file started.
  static bool Unsaved();

  // The main configuration file's path.
  static std::string GetConfigFile();

  // A line of the configuration files, as they stand on disk, that carries a setting the loader
  // does not read (the saver writes such lines back as they are), or an include line whose file
  // it does not read (missing, or read already).
  struct UnreadLine {
    std::string file;
    std::size_t line = 0;
    std::string key; // as written
    std::string why; // a few words
  };
  // Reads the file at `path` and its includes (nothing is logged, nothing changes) and answers
  // those lines in the loader's order. Any thread.
  static std::vector<UnreadLine> LinesNotRead(const std::string& path);

  // Tells the operator of a mistake in the settings, once where it is met: in the event log
  // and on the console (Service::Notice), the same text in both (a control byte as an escape).
  // Every mistake the loader meets is told here. Main thread.
  static void ReportMistake(const std::string& text);

private:
  // Guards node_id only; the innermost lock.
  static spinlock config_lock;
  static uint64_t node_id;
  // Guards config_file and the publication of config_node.
  static spinlock state_lock;
  // Declared in this order so that the watch is destroyed first at exit, with the file name and
  // the tree still in place.
  static std::string config_file;
  static std::shared_ptr<ConfigNode> config_node;
  // Main thread only (Init, Reload, Stop), under the watch mutex.
  static std::shared_ptr<ConfigWatch> config_watch;
};
