/*
 * Keeps the settings as a tree of shared nodes and tells listeners when a value changes or a child
 * is added. A setter swaps the text under the node's lock, lets go of it, then runs the
 * notification from the changed node up through its parents; an emptied leaf is detached at the
 * end. Lookups give back shared pointers, so a node stays valid for its holder even after it
 * leaves the tree. Process-wide lookups start at one lazily built root and read a setting's text
 * afresh on each call.
 */
#include "core/Config.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

#include "core/Log.h"
#include "core/OSTools.h"
#include "core/Service.h"

// Notifications work on a copied list of shared pointers, so an entry outlives its removal from
// the node. That keeps the flag and the counter readable for a notification that is still walking
// its copy.
struct ConfigNode::ListenerEntry {
  explicit ListenerEntry(ConfigNodeListener* l) : listener(l) {}
  ConfigNodeListener* const listener;
  // Set once by RemoveListener; a notification that finds it set skips the listener.
  std::atomic<bool> removed{false};
  // Calls of this listener in progress, on any thread.
  std::atomic<int> active{0};
};

namespace {

// The registrations this thread is running right now, linked through their marks on the stack,
// innermost first. A listener that removes itself (or a listener above it on the stack) must not
// wait for its own call to end. A plain pointer rather than a container: a watch destroyed with
// the statics at exit still removes itself, after the thread's thread_local objects are gone.
class RunningMark;
thread_local const RunningMark* t_running = nullptr;

// Stands for one call in progress. The caller raises `active` before making the mark; the
// destructor lowers it on every way out of the loop body. Marks must end in reverse order of their
// making, which holds while they are plain locals.
class RunningMark {
public:
  explicit RunningMark(ConfigNode::ListenerEntry* entry) : entry_(entry), outer_(t_running) {
    t_running = this;
  }
  ~RunningMark() {
    t_running = outer_;
    // Comes last, as a RemoveListener waiting on another thread may return, and its caller destroy
    // the listener, as soon as the count drops.
    entry_->active.fetch_sub(1);
  }
  RunningMark(const RunningMark&) = delete;
  RunningMark& operator=(const RunningMark&) = delete;

  // How many calls of `entry` this thread is inside of.
  static int CallsOnThisThread(const ConfigNode::ListenerEntry* entry) {
    int calls = 0;
    for (const RunningMark* mark = t_running; mark != nullptr; mark = mark->outer_) {
      calls += mark->entry_ == entry ? 1 : 0;
    }
    return calls;
  }

private:
  ConfigNode::ListenerEntry* entry_;
  const RunningMark* outer_;
};

} // namespace

// ---------------------------------------------------------------------------------------------
// ConfigNode

ConfigNode::ConfigNode() = default;

ConfigNode::ConfigNode(const std::string& key, const std::string& friendly_name)
    : id_(Config::GetNewNodeId()), key_(key), key_lower_(Lower(key)),
      friendly_name_(friendly_name.empty() ? key : friendly_name) {}

uint64_t ConfigNode::GetId() const {
  std::lock_guard<spinlock> guard(lock_);
  return id_;
}

std::string ConfigNode::GetKey(bool original) const {
  std::lock_guard<spinlock> guard(lock_);
  return original ? key_ : key_lower_;
}

void ConfigNode::SetKey(const std::string& key) {
  if (key.empty()) {
    return;
  }
  std::string lower = Lower(key);
  std::lock_guard<spinlock> guard(lock_);
  key_ = key;
  key_lower_ = std::move(lower);
  if (id_ == 0) {
    // Draws the id with lock_ held, which is allowed because config_lock is the innermost lock.
    id_ = Config::GetNewNodeId();
  }
}

std::string ConfigNode::GetFriendlyName() const {
  std::lock_guard<spinlock> guard(lock_);
  return friendly_name_.empty() ? key_ : friendly_name_;
}

std::string ConfigNode::GetValue(const char* def) const {
  std::lock_guard<spinlock> guard(lock_);
  if (value_.empty()) {
    // A null default reads as empty text; building a std::string from a null pointer would be
    // undefined.
    return def != nullptr ? std::string(def) : std::string();
  }
  return value_;
}

std::string ConfigNode::GetValue(const std::string& def) const {
  std::lock_guard<spinlock> guard(lock_);
  return value_.empty() ? def : value_;
}

int ConfigNode::GetValue(int def) const {
  std::string value;
  {
    std::lock_guard<spinlock> guard(lock_);
    // Only the copy is made under the spinlock; the parsing below runs without it.
    value = value_;
  }
  if (value.empty()) {
    return def;
  }
  return ToInt(value);
}

bool ConfigNode::GetValue(bool def) const {
  std::string value;
  {
    std::lock_guard<spinlock> guard(lock_);
    value = value_;
  }
  if (value.empty()) {
    return def;
  }
  return ToBool(value);
}

void ConfigNode::SetValue(const char* value) {
  ChangeValue(value != nullptr ? std::string(value) : std::string());
}

void ConfigNode::SetValue(const std::string& value) { ChangeValue(value); }

void ConfigNode::SetValue(bool value) { ChangeValue(value ? "True" : "False"); }

// The comparison and the swap share one hold of the lock, so the old value reported is the very
// one this call replaced. The node must be owned by a shared_ptr, or shared_from_this throws.
void ConfigNode::ChangeValue(const std::string& value) {
  std::string old_value;
  {
    std::lock_guard<spinlock> guard(lock_);
    if (value_ == value) {
      return;
    }
    old_value = std::move(value_);
    value_ = value;
  }
  // Runs after the lock is released: TriggerListeners takes lock_ itself, and listeners may read
  // this node.
  TriggerListeners(shared_from_this(), old_value);
}

// The caller holds lock_. The answer is empty when there is no parent or the parent has already
// been freed.
std::shared_ptr<ConfigNode> ConfigNode::ParentLocked() const { return parent_.lock(); }

std::shared_ptr<ConfigNode> ConfigNode::GetParent() const {
  std::shared_ptr<ConfigNode> parent;
  {
    std::lock_guard<spinlock> guard(lock_);
    parent = ParentLocked();
  }
  if (parent) {
    return parent;
  }
  return std::const_pointer_cast<ConfigNode>(shared_from_this());
}

// Changes only the upward link. AddChild, GetChild and RemoveChild update children_ in the same
// hold of the parent's lock, so both directions stay in step.
void ConfigNode::SetParent(const std::shared_ptr<ConfigNode>& parent) {
  std::lock_guard<spinlock> guard(lock_);
  if (parent.get() == this) {
    parent_.reset();
  } else {
    parent_ = parent;
  }
}

std::shared_ptr<ConfigNode> ConfigNode::AddChild(std::shared_ptr<ConfigNode> child) {
  // A node cannot hold itself; taking its own lock twice would also hang.
  if (!child || child.get() == this) {
    return child;
  }
  {
    std::lock_guard<spinlock> guard(lock_);
    if (child->GetKey(true).empty()) {
      return child;
    }
    // Compares node identity, not keys: two different nodes with the key "Source" can both be
    // children, and GetChildren returns both.
    if (std::find(children_.begin(), children_.end(), child) != children_.end()) {
      return child;
    }
    child->SetParent(shared_from_this());
    children_.push_back(child);
  }
  // Starts at this node, not at the child, so listeners on the child itself are not called. As the
  // changed node is not the one notified here, the pruning step is skipped and a child added
  // without a value stays.
  TriggerListeners(child, std::string());
  return child;
}

void ConfigNode::RemoveChild(const std::shared_ptr<ConfigNode>& child) {
  if (!child) {
    return;
  }
  std::lock_guard<spinlock> guard(lock_);
  auto it = std::find(children_.begin(), children_.end(), child);
  if (it == children_.end()) {
    return;
  }
  // Passing the child as its own parent is how SetParent is told to clear the link.
  child->SetParent(child);
  children_.erase(it);
}

std::shared_ptr<ConfigNode> ConfigNode::GetChild(const std::string& name, bool create) {
  const std::string lower = Lower(name);
  {
    std::lock_guard<spinlock> guard(lock_);
    for (const auto& child : children_) {
      if (child->GetKey(false) == lower) {
        return child;
      }
    }
    // Search and append share one hold of the lock, so two threads asking to create the same name
    // get the same node.
    if (create) {
      auto child = std::make_shared<ConfigNode>(name, name);
      child->SetParent(shared_from_this());
      children_.push_back(child);
      return child;
    }
  }
  // A value set on this node is kept only in the node itself: it has no parent, so nothing in the
  // tree changes.
  return std::make_shared<ConfigNode>();
}

std::shared_ptr<ConfigNode> ConfigNode::GetChild(uint64_t id) {
  {
    std::lock_guard<spinlock> guard(lock_);
    for (const auto& child : children_) {
      if (child->GetId() == id) {
        return child;
      }
    }
  }
  return std::make_shared<ConfigNode>();
}

bool ConfigNode::ChildExists(const std::string& name) const {
  const std::string lower = Lower(name);
  std::lock_guard<spinlock> guard(lock_);
  for (const auto& child : children_) {
    if (child->GetKey(false) == lower) {
      return true;
    }
  }
  return false;
}

std::vector<std::shared_ptr<ConfigNode>> ConfigNode::GetChildren(const std::string& name) const {
  const std::string lower = Lower(name);
  std::vector<std::shared_ptr<ConfigNode>> found;
  std::lock_guard<spinlock> guard(lock_);
  for (const auto& child : children_) {
    if (child->GetKey(false) == lower) {
      found.push_back(child);
    }
  }
  return found;
}

std::vector<std::shared_ptr<ConfigNode>> ConfigNode::GetAllChildren(bool sorted) const {
  std::vector<std::shared_ptr<ConfigNode>> copy;
  {
    std::lock_guard<spinlock> guard(lock_);
    copy = children_;
  }
  if (sorted) {
    // Keys are read once each, so the comparison never takes a lock.
    std::vector<std::pair<std::string, std::shared_ptr<ConfigNode>>> keyed;
    keyed.reserve(copy.size());
    for (auto& child : copy) {
      // The key is read before the pointer is taken: std::move is only a cast, and the move itself
      // happens inside emplace_back once both arguments are ready.
      keyed.emplace_back(child->GetKey(false), std::move(child));
    }
    // Stable, so children with equal keys keep their insertion order.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    copy.clear();
    for (auto& entry : keyed) {
      copy.push_back(std::move(entry.second));
    }
  }
  return copy;
}

bool ConfigNode::sort_key(const std::shared_ptr<ConfigNode>& a,
                          const std::shared_ptr<ConfigNode>& b) {
  return a->GetKey(false) < b->GetKey(false);
}

// Works depth first over a copy, because clearing a leaf can remove it from children_ during the
// walk. Once its children are gone, a node with a value is a leaf too and is pruned in turn. A
// node whose value was already empty triggers no notification and so stays in the tree.
void ConfigNode::Delete() {
  for (const auto& child : GetAllChildren(false)) {
    child->Delete();
  }
  SetValue(std::string());
}

void ConfigNode::AddListener(ConfigNodeListener* listener) {
  if (listener == nullptr) {
    return;
  }
  std::lock_guard<spinlock> guard(lock_);
  for (const auto& entry : listeners_) {
    if (entry->listener == listener) {
      return;
    }
  }
  listeners_.push_back(std::make_shared<ListenerEntry>(listener));
}

void ConfigNode::RemoveListener(const ConfigNodeListener* listener) {
  std::shared_ptr<ListenerEntry> entry;
  {
    std::lock_guard<spinlock> guard(lock_);
    auto it = std::find_if(listeners_.begin(), listeners_.end(),
                           [listener](const auto& e) { return e->listener == listener; });
    if (it == listeners_.end()) {
      return;
    }
    entry = *it;
    listeners_.erase(it);
  }
  // Pairs with the increment-then-check in TriggerListeners: either that call sees the flag, or
  // this thread sees its count and waits for it.
  entry->removed.store(true);
  // Calls on this thread cannot end while it waits here, so they are left out. A listener removing
  // itself sees active 1 and own 1 and returns at once; with a second thread also inside, active
  // is 2 and the loop waits until it falls to 1.
  const int own = RunningMark::CallsOnThisThread(entry.get());
  // Waits without lock_, since the running listener may need this node's lock to finish.
  while (entry->active.load() > own) {
    std::this_thread::yield();
  }
}

// Calls itself on each parent with the same `node`, so listeners higher up learn which node
// changed. Listeners are called from a copy, so they may add or remove registrations meanwhile;
// one added during the walk is first called at the next change.
void ConfigNode::TriggerListeners(const std::shared_ptr<ConfigNode>& node,
                                  const std::string& old_value) {
  std::vector<std::shared_ptr<ListenerEntry>> listeners;
  {
    std::lock_guard<spinlock> guard(lock_);
    listeners = listeners_;
  }
  for (const auto& entry : listeners) {
    // Must precede the check of `removed`. Were the flag read first, RemoveListener could set it
    // and see a count of 0 in between, then return while this call was about to begin.
    entry->active.fetch_add(1);
    RunningMark mark(entry.get());
    if (entry->removed.load()) {
      continue;
    }
    if (entry->listener->OnConfigNodeChanged(node, old_value)) {
      return;
    }
  }

  std::shared_ptr<ConfigNode> parent;
  {
    std::lock_guard<spinlock> guard(lock_);
    parent = ParentLocked();
  }
  if (parent) {
    parent->TriggerListeners(node, old_value);
  }

  // Pruning comes last so that every ancestor's listeners still saw the node attached.
  if (node.get() != this) {
    return;
  }
  bool prune = false;
  {
    std::lock_guard<spinlock> guard(lock_);
    // Read again because the listeners ran without the lock and may have moved the node, given it
    // a new value or added children.
    parent = ParentLocked();
    prune = parent && value_.empty() && children_.empty();
  }
  if (prune) {
    // Called with lock_ released: RemoveChild locks the parent and then this node through
    // SetParent, so holding lock_ here would hang.
    parent->RemoveChild(shared_from_this());
  }
}

// ---------------------------------------------------------------------------------------------
// Config: process-wide lookups

spinlock Config::config_lock;
uint64_t Config::node_id = 0;
spinlock Config::state_lock;
std::string Config::config_file = "quillmoor.conf";
std::shared_ptr<ConfigNode> Config::config_node;
std::shared_ptr<ConfigWatch> Config::config_watch;

uint64_t Config::GetNewNodeId() {
  std::lock_guard<spinlock> guard(config_lock);
  return node_id++;
}

std::shared_ptr<ConfigNode> Config::GetRoot() {
  {
    std::lock_guard<spinlock> guard(state_lock);
    if (config_node) {
      return config_node;
    }
  }
  // Built outside the lock (node construction takes config_lock); the first one published wins.
  auto root = std::make_shared<ConfigNode>("globalnode", "Global Node");
  root->AddChild(std::make_shared<ConfigNode>("Default", "Defaults"));
  root->AddChild(std::make_shared<ConfigNode>("Certificate", "Certificates"));
  root->AddChild(std::make_shared<ConfigNode>("Source", "Sources"));
  std::lock_guard<spinlock> guard(state_lock);
  if (!config_node) {
    config_node = std::move(root);
  }
  return config_node;
}

std::shared_ptr<ConfigNode> Config::Get(const std::string& name, bool create) {
  return GetRoot()->GetChild(name, create);
}

std::vector<std::shared_ptr<ConfigNode>> Config::GetAll(const std::string& name) {
  return GetRoot()->GetChildren(name);
}

std::vector<std::string> Config::GetKnownConfigKeys() {
  return configkeys::Offered(configkeys::SERVER);
}

std::string Config::Text(configkeys::TextKey key) {
  return Get(key.key().name, false)->GetValue(key.key().builtin);
}

int Config::Number(configkeys::NumberKey key) {
  const configkeys::Key& row = key.key();
  // The row's default passes through the same conversion as a stored text.
  return configkeys::Number(row, Get(row.name, false)->GetValue(row.builtin));
}

// The temporary shared pointer lives until the full expression ends, so the node reference stays
// valid throughout the call.
bool Config::Truth(configkeys::TruthKey key) { return Truth(key, *Get(key.key().name, false)); }

bool Config::Truth(configkeys::TruthKey key, const ConfigNode& node) {
  return configkeys::Truth(node.GetValue(key.key().builtin));
}

std::string Config::GetConfigFile() {
  std::lock_guard<spinlock> guard(state_lock);
  return config_file;
}

void Config::ReportMistake(const std::string& text) {
  LogWrite(Log::Level::NORMAL) << text << std::endl;
  // As the event log writes it: a control byte of the file (a carriage return inside a line)
  // shown as an escape, so that it can hide nothing on the console either.
  std::string shown = text;
  printable_filter(shown);
  // The line end is added after the filter, which would otherwise treat it as one more control
  // byte.
  Service::Notice(shown + "\n");
}
