/*
 * Exercises configuration nodes and the global tree built from them with GoogleTest. A change on a
 * node is followed as it climbs through its ancestors: listeners append strings to a shared
 * journal or bump counters, and the tests compare these with the exact calls expected. The same
 * small trees show when an emptied node is pruned, when lookups create nodes and which operations
 * stay silent. The last tests remove listeners during notifications and change one tree from
 * several threads. Listeners are registered by raw pointer, so each must be removed before it is
 * destroyed if its node can still change.
 */
#include "core/Config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using NodePtr = std::shared_ptr<ConfigNode>;

// The empty second argument is the friendly name; a node without one reports its key instead.
NodePtr MakeNode(const std::string& key) { return std::make_shared<ConfigNode>(key, ""); }

// Records every call as "name:changed key:old value" into a shared journal.
class Recorder : public ConfigNodeListener {
public:
  // Keeps only a reference to the journal, which must outlive the recorder. The answer is what
  // each notification returns, and true stops the change from climbing further.
  Recorder(std::string name, std::vector<std::string>& journal, bool answer = false)
      : name_(std::move(name)), journal_(journal), answer_(answer) {}
  bool OnConfigNodeChanged(std::shared_ptr<ConfigNode> node, std::string old_value) override {
    // A detached node is its own parent, so the suffix shows up if a node was pruned before this
    // listener heard of the change. No expected journal contains it, which makes early pruning
    // fail the comparison.
    journal_.push_back(name_ + ":" + node->GetKey(true) + ":" + old_value +
                       (node->GetParent() == node ? ":detached" : ""));
    return answer_;
  }

private:
  std::string name_;
  std::vector<std::string>& journal_;
  bool answer_;
};

// root -> group -> leaf (value "v"), with a recorder on each level.
struct SmallTree {
  // The tree is built and the leaf given its value before any recorder is registered, so a test
  // starts with an empty journal. Only the leaf and group answers can be chosen; the root recorder
  // returns false.
  explicit SmallTree(bool leaf_answer = false, bool group_answer = false)
      : root(MakeNode("root")), group(MakeNode("group")), leaf(MakeNode("leaf")),
        on_root("root", journal), on_group("group", journal, group_answer),
        on_leaf("leaf", journal, leaf_answer) {
    root->AddChild(group);
    group->AddChild(leaf);
    leaf->SetValue("v");
    journal.clear();
    root->AddListener(&on_root);
    group->AddListener(&on_group);
    leaf->AddListener(&on_leaf);
  }
  // The nodes hold raw pointers to the recorders, and a test may still hold a node when the tree
  // goes, so the recorders are unregistered before they are destroyed.
  ~SmallTree() {
    root->RemoveListener(&on_root);
    group->RemoveListener(&on_group);
    leaf->RemoveListener(&on_leaf);
  }
  bool LeafAttached() const { return group->GetChildren("leaf").size() == 1; }

  NodePtr root, group, leaf;
  // Declared before the recorders that refer to it, so it is constructed earlier and destroyed
  // later than they are.
  std::vector<std::string> journal;
  Recorder on_root, on_group, on_leaf;
};

TEST(ConfigNodeTest, TypedGettersReadTextNumbersAndBooleans) {
  struct Case {
    const char* value;
    int as_int; // with default 7
    bool as_bool_default_true;
    bool as_bool_default_false;
  };
  // The default counts only for an empty value: "abc" reads as 0, not 7, and as false even when
  // the default is true. The words for true match in any case but are not trimmed, hence "true "
  // is false.
  const Case cases[] = {
      {"", 7, true, false},        // empty: the defaults
      {"12abc", 12, false, false}, // leading number, as strtol reads it
      {"abc", 0, false, false},
      {" -5", -5, false, false},
      {"+3", 3, false, false},
      {"99999999999", 2147483647, false, false}, // held to the range of int
      {"1", 1, true, true},
      {"TRUE", 0, true, true},
      {"Yes", 0, true, true},
      {"on", 0, false, false},
      {"0", 0, false, false},
      {"true ", 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("value '") + c.value + "'");
    auto node = MakeNode("k");
    node->SetValue(c.value);
    EXPECT_EQ(node->GetValue(7), c.as_int);
    EXPECT_EQ(node->GetValue(true), c.as_bool_default_true);
    EXPECT_EQ(node->GetValue(false), c.as_bool_default_false);
    // A literal and a std::string are both tried because C++ prefers converting a char pointer to
    // bool over building a std::string, so a literal could silently pick the boolean getter.
    EXPECT_EQ(node->GetValue("dflt"), *c.value ? std::string(c.value) : "dflt");
    EXPECT_EQ(node->GetValue(std::string("dflt")), *c.value ? std::string(c.value) : "dflt");
  }
}

TEST(ConfigNodeTest, BooleansAreStoredAsWordsAndRepeatsNotifyNobody) {
  auto root = MakeNode("root");
  auto node = root->AddChild(MakeNode("Flag"));
  std::vector<std::string> journal;
  Recorder recorder("r", journal);
  node->AddListener(&recorder);
  node->SetValue(true);
  node->SetValue(true);
  // The boolean was stored as the text "True", so writing that text is no change. Of the four
  // writes only the first and the last reach the journal, with old values "" and "True".
  node->SetValue("True");
  EXPECT_EQ(node->GetValue(""), "True");
  node->SetValue(false);
  EXPECT_EQ(node->GetValue(""), "False");
  EXPECT_EQ(journal, (std::vector<std::string>{"r:Flag:", "r:Flag:True"}));
  node->RemoveListener(&recorder);
}

TEST(ConfigNodeTest, NotificationRules) {
  struct Case {
    const char* name;
    bool leaf_answer;
    bool group_answer;
    const char* new_value;
    std::vector<std::string> journal;
    bool leaf_attached_after;
  };
  const Case cases[] = {
      {"change goes up to the root",
       false,
       false,
       "w",
       {"leaf:leaf:v", "group:leaf:v", "root:leaf:v"},
       true},
      {"same value notifies nobody", false, false, "v", {}, true},
      {"emptied leaf is pruned after every level saw it attached",
       false,
       false,
       "",
       {"leaf:leaf:v", "group:leaf:v", "root:leaf:v"},
       false},
      {"true from the changed node's listener ends it all and keeps the node",
       true,
       false,
       "",
       {"leaf:leaf:v"},
       true},
      {"true from an ancestor ends the ascent only; the node is still pruned",
       false,
       true,
       "",
       {"leaf:leaf:v", "group:leaf:v"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh tree, since an earlier one may have pruned the leaf.
    SmallTree tree(c.leaf_answer, c.group_answer);
    tree.leaf->SetValue(c.new_value);
    EXPECT_EQ(tree.journal, c.journal);
    EXPECT_EQ(tree.LeafAttached(), c.leaf_attached_after);
    if (!c.leaf_attached_after) {
      // Being its own parent is how a pruned node shows that it is detached; the tree fixture
      // still owns it, so it can be asked.
      EXPECT_EQ(tree.leaf->GetParent(), tree.leaf);
    }
  }
}

TEST(ConfigNodeTest, StructureChangesAndWhoHearsOfThem) {
  SmallTree tree;
  // A node with children keeps its place when its value is cleared.
  tree.group->SetValue("g");
  // Clearing the value would prune a leaf, but the group still holds one.
  tree.group->SetValue("");
  EXPECT_EQ(tree.root->GetChildren("group").size(), 1u);

  tree.journal.clear();
  // A new child reaches its parent's listeners with an empty old value; nothing is pruned.
  auto second = tree.group->AddChild(MakeNode("LEAF"));
  // The leaf's recorder is silent because the news starts at the parent and climbs; a sibling is
  // not on that path.
  EXPECT_EQ(tree.journal, (std::vector<std::string>{"group:LEAF:", "root:LEAF:"}));
  // Keys match regardless of case and need not be unique, so "leaf" and "LEAF" live side by side.
  // A single lookup yields the one added first.
  EXPECT_EQ(tree.group->GetChildren("Leaf").size(), 2u);
  EXPECT_EQ(tree.group->GetChild("leaf", false), tree.leaf);

  tree.journal.clear();
  // Adding again, adding a keyless node, creating through GetChild and removing tell nobody.
  EXPECT_EQ(tree.group->AddChild(second), second);
  auto keyless = std::make_shared<ConfigNode>();
  // The keyless node is handed back as if added, but it stays its own parent and does not join the
  // children.
  EXPECT_EQ(tree.group->AddChild(keyless), keyless);
  EXPECT_EQ(keyless->GetParent(), keyless);
  auto created = tree.group->GetChild("Made", true);
  EXPECT_EQ(created->GetKey(true), "Made");
  EXPECT_EQ(created->GetParent(), tree.group);
  EXPECT_TRUE(tree.group->ChildExists("made"));
  tree.group->RemoveChild(second);
  EXPECT_EQ(second->GetParent(), second);
  EXPECT_TRUE(tree.journal.empty());
  // The two left are the original leaf and "Made"; the second leaf was removed and the keyless
  // node never joined.
  EXPECT_EQ(tree.group->GetAllChildren(false).size(), 2u);

  // A missing child without create is a fresh detached node; writing it changes nothing.
  auto missing = tree.group->GetChild("nothere", false);
  // Id 0 marks a node that has no key, so a caller can tell a failed lookup from a real node. The
  // lookup by id further down reports failure the same way.
  EXPECT_EQ(missing->GetId(), 0u);
  EXPECT_EQ(missing->GetKey(true), "");
  missing->SetValue("x");
  EXPECT_FALSE(tree.group->ChildExists("nothere"));
  EXPECT_EQ(tree.group->GetChild(created->GetId()), created);
  EXPECT_EQ(tree.group->GetChild(uint64_t{123456789})->GetId(), 0u);
  EXPECT_TRUE(tree.journal.empty());
}

TEST(ConfigNodeTest, DeleteClearsLeavesAndKeepsTheGroup) {
  SmallTree tree;
  auto other = tree.group->AddChild(MakeNode("other"));
  other->SetValue("o");
  // Created without a value, so Delete finds nothing to clear here and the node survives as the
  // group's only child.
  tree.group->GetChild("empty", true);
  tree.journal.clear();
  tree.group->Delete();
  // Each cleared member is an ordinary value change that climbs to the root. "other" has no
  // recorder of its own, so it leaves two entries where the leaf leaves three.
  EXPECT_EQ(tree.journal, (std::vector<std::string>{"leaf:leaf:v", "group:leaf:v", "root:leaf:v",
                                                    "group:other:o", "root:other:o"}));
  // The already empty member was neither changed nor removed.
  EXPECT_EQ(tree.group->GetAllChildren(false).size(), 1u);
  EXPECT_EQ(tree.root->GetChild("group", false), tree.group);
}

TEST(ConfigNodeTest, KeysIdsNamesAndOrder) {
  auto root = MakeNode("root");
  auto a = MakeNode("Alpha");
  EXPECT_NE(a->GetId(), root->GetId());
  EXPECT_EQ(a->GetKey(true), "Alpha");
  EXPECT_EQ(a->GetKey(false), "alpha");
  EXPECT_EQ(a->GetFriendlyName(), "Alpha");
  EXPECT_EQ(std::make_shared<ConfigNode>("k", "Nice")->GetFriendlyName(), "Nice");

  auto blank = std::make_shared<ConfigNode>();
  // An empty key gives no id; the node gets one only with its first real key.
  blank->SetKey("");
  EXPECT_EQ(blank->GetId(), 0u);
  blank->SetKey("Named");
  EXPECT_NE(blank->GetId(), 0u);
  EXPECT_EQ(blank->GetFriendlyName(), "Named");

  root->AddChild(MakeNode("2"));
  root->AddChild(MakeNode("10"));
  root->AddChild(a);
  std::vector<std::string> sorted;
  for (const auto& child : root->GetAllChildren(true)) {
    sorted.push_back(child->GetKey(true));
  }
  // Sorting compares keys as text, not as numbers, so "10" comes before "2". Without sorting,
  // children keep the order in which they were added, which puts "2" first.
  EXPECT_EQ(sorted, (std::vector<std::string>{"10", "2", "Alpha"}));
  EXPECT_EQ(root->GetAllChildren(false)[0]->GetKey(true), "2");
  EXPECT_EQ(root->GetParent(), root);
}

TEST(ConfigTest, GlobalLookupsNeverAddKeysWhenReading) {
  // This tree is shared by the whole process, so the test uses keys of its own and clears them
  // before it ends.
  auto root = Config::GetRoot();
  EXPECT_EQ(root->GetKey(true), "globalnode");
  EXPECT_EQ(root->GetFriendlyName(), "Global Node");
  for (const char* group : {"Default", "Certificate", "Source"}) {
    EXPECT_TRUE(root->ChildExists(group)) << group;
  }
  // The lookup does not create the key, and the node it returns is empty, so the default 41 comes
  // back.
  EXPECT_EQ(Config::Get("config-test-missing", false)->GetValue(41), 41);
  EXPECT_FALSE(root->ChildExists("config-test-missing"));

  auto first = Config::Get("ConfigTestListen", true);
  first->SetValue("a");
  Config::GetRoot()->AddChild(MakeNode("configtestlisten"))->SetValue("b");
  EXPECT_EQ(Config::Get("CONFIGTESTLISTEN")->GetValue(""), "a");
  const auto all = Config::GetAll("configtestlisten");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1]->GetValue(""), "b");
  // Emptying a childless node prunes it from the root. The loop runs over the test's own list, so
  // the shrinking tree does not disturb it.
  for (const auto& node : all) {
    node->SetValue("");
  }
  EXPECT_FALSE(root->ChildExists("ConfigTestListen"));

  const auto known = Config::GetKnownConfigKeys();
  // Count and positions are pinned, so adding or moving a known key means updating these lines.
  // The assertion ends the test before a shorter list could be indexed.
  ASSERT_EQ(known.size(), 20u);
  EXPECT_EQ(known.front(), "ClientTimeout");
  EXPECT_EQ(known[7], "Listen");
  EXPECT_EQ(known.back(), "ACMEWebRoot");
}

// A listener that removes itself, or is removed by another listener of the same change, while
// the notification runs on this thread: no wait for itself, and no later call.
TEST(ConfigNodeTest, ListenersRemovedDuringANotificationAreNotCalledAgain) {
  auto node = MakeNode("k");
  int first_calls = 0;
  int second_calls = 0;
  struct Remover : ConfigNodeListener {
    std::function<void()> action;
    bool OnConfigNodeChanged(std::shared_ptr<ConfigNode>, std::string) override {
      action();
      return false;
    }
  };
  Remover first;
  Remover second;
  // On the write of "x" this runs first and removes both listeners, so the second is skipped
  // although the same change was due to reach it. The write of "y" then finds nobody, leaving the
  // counts at 1 and 0.
  first.action = [&] {
    ++first_calls;
    node->RemoveListener(&first);
    node->RemoveListener(&second);
  };
  second.action = [&] { ++second_calls; };
  node->AddListener(&first);
  node->AddListener(&second);
  node->AddListener(&first); // registered once only
  node->SetValue("x");
  node->SetValue("y");
  EXPECT_EQ(first_calls, 1);
  EXPECT_EQ(second_calls, 0);
}

// Listeners come and go on one thread and are destroyed right after their removal while other
// threads keep changing the node: a call after removal would touch freed memory.
TEST(ConfigNodeTest, RemovedListenerIsNeverCalledAfterRemovalReturns) {
  auto root = MakeNode("root");
  auto node = root->AddChild(MakeNode("k"));
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; !done.load(); ++i) {
        // Thread number and counter make each text new, such as "2-17"; a repeated value would
        // notify nobody and starve the listener.
        node->SetValue(std::to_string(t) + "-" + std::to_string(i));
      }
    });
  }
  struct Counting final : ConfigNodeListener {
    std::atomic<int> calls{0};
    std::atomic<bool> removed{false};
    std::atomic<int> late_calls{0};
    bool OnConfigNodeChanged(std::shared_ptr<ConfigNode>, std::string) override {
      calls.fetch_add(1);
      // Stays inside the call a little, as a real listener does, so removals meet calls in
      // progress; then touches its own state.
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      // The flag is set only after RemoveListener has returned, so seeing it here means that
      // removal did not wait for a call still running.
      if (removed.load()) {
        late_calls.fetch_add(1);
      }
      return false;
    }
  };
  int late = 0;
  for (int round = 0; round < 100; ++round) {
    auto listener = std::make_unique<Counting>();
    // Even rounds listen on the changed node itself, odd rounds on the root, which the change
    // reaches only by climbing.
    auto* target = (round % 2 == 0) ? node.get() : root.get();
    target->AddListener(listener.get());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Waits until the writers are really calling the listener, so that removal competes with live
    // calls. The deadline turns missing notifications into a failure instead of a hang.
    while (listener->calls.load() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    ASSERT_GT(listener->calls.load(), 0);
    target->RemoveListener(listener.get());
    listener->removed.store(true);
    // Longer than the pause inside a call, to give a straggler time to record itself before the
    // listener is destroyed at the end of the round.
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    late += listener->late_calls.load();
  }
  done.store(true);
  for (auto& w : writers) {
    w.join();
  }
  EXPECT_EQ(late, 0);
}

// Structure and values changed from several threads at once; the sanitizer builds watch the
// parent links, the child lists and the values.
TEST(ConfigNodeTest, ConcurrentChangesKeepTheTreeConsistent) {
  auto root = MakeNode("root");
  auto group = root->AddChild(MakeNode("group"));
  std::atomic<int> notified{0};
  struct Counter : ConfigNodeListener {
    std::atomic<int>& n;
    explicit Counter(std::atomic<int>& count) : n(count) {}
    bool OnConfigNodeChanged(std::shared_ptr<ConfigNode>, std::string) override {
      n.fetch_add(1);
      return false;
    }
  } counter(notified);
  root->AddListener(&counter);
  constexpr int kThreads = 4;
  constexpr int kRounds = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // A key per thread keeps one thread from pruning the node another is writing. The "shared"
      // nodes do collide by key, but each thread removes exactly the node it added.
      const std::string mine = "key" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        auto node = group->GetChild(mine, true);
        // The node was just created empty, so this is a real change in every round, and so is the
        // clearing below.
        node->SetValue(std::to_string(i + 1));
        EXPECT_EQ(node->GetParent(), group);
        // The result is dropped; the call is there to read and sort the child list while other
        // threads alter it.
        group->GetAllChildren(true);
        node->SetValue(""); // prunes it again
        auto added = group->AddChild(MakeNode("shared"));
        added->GetParent();
        group->RemoveChild(added);
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  root->RemoveListener(&counter);
  EXPECT_TRUE(group->GetAllChildren(false).empty());
  // Per round: two value changes and one added child reach the root.
  EXPECT_EQ(notified.load(), kThreads * kRounds * 3);
}

} // namespace
