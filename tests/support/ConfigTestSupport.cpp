/*
 * Works on the configuration tree by walking child lists, and on the event log through a tap.
 * ResetConfigTree detaches everything under the root and puts back only the emptied groups, while
 * DumpTree leaves the walk to the recursive Dump. LogMessages::Take writes a marker through the
 * log itself and returns the new lines that came before it.
 */
#include "support/ConfigTestSupport.h"

#include <atomic>
#include <chrono>

#include "core/Config.h"
#include "core/Log.h"

namespace testsupport {

namespace {

void Dump(const std::shared_ptr<ConfigNode>& node, const std::string& prefix, std::string& out) {
  for (const auto& child : node->GetAllChildren(false)) {
    const std::string path = prefix + child->GetKey(true);
    const auto children = child->GetAllChildren(false);
    const std::string value = child->GetValue("");
    // A node with both a value and members gets its own line before theirs; a leaf without a value
    // still shows, as "path=".
    if (children.empty() || !value.empty()) {
      out += path + "=" + value + "\n";
    }
    Dump(child, path + "/", out);
  }
}

} // namespace

void ResetConfigTree() {
  auto root = Config::GetRoot();
  std::vector<std::shared_ptr<ConfigNode>> groups;
  for (const auto& child : root->GetAllChildren(false)) {
    const std::string key = child->GetKey(false);
    if (key == "default" || key == "certificate" || key == "source") {
      for (const auto& member : child->GetAllChildren(false)) {
        child->RemoveChild(member);
      }
      groups.push_back(child);
    }
    root->RemoveChild(child);
  }
  // Cleared while detached, so that an emptied group is not pruned; added back in order.
  for (const auto& group : groups) {
    group->SetValue("");
    root->AddChild(group);
  }
}

std::string DumpTree(const std::shared_ptr<ConfigNode>& root) {
  std::string out;
  Dump(root, "", out);
  return out;
}

std::vector<std::string> LogMessages::Take() {
  static std::atomic<int> counter{0};
  const std::string marker = "config-test-marker-" + std::to_string(++counter);
  LogWrite(Log::Level::NORMAL) << marker << std::endl;
  tap_.WaitForLine(marker, std::chrono::seconds(10));
  const auto lines = tap_.Lines();
  std::vector<std::string> messages;
  for (std::size_t i = seen_; i < lines.size(); ++i) {
    std::string text = lines[i];
    const std::size_t stamp_end = text.find("] ");
    if (text.rfind("[", 0) == 0 && stamp_end != std::string::npos) {
      // In "[12:00] started" the "] " is at 6, so the text from 8 on, "started", is kept.
      text = text.substr(stamp_end + 2);
    }
    // Counts the marker as seen too, so the next call starts with the line after it.
    seen_ = i + 1;
    if (text == marker) {
      break;
    }
    messages.push_back(text);
  }
  return messages;
}

} // namespace testsupport
