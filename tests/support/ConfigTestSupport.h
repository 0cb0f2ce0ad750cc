#pragma once
// Helpers for the configuration tests: emptying the process-wide tree between tests, a text
// picture of a tree to compare against, and the event log messages of one test step.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/EventLogTap.h"

class ConfigNode;

namespace testsupport {

// Removes every top-level key and every member of the three groups from the process-wide
// tree, and clears the groups' own values, without notifying anyone.
void ResetConfigTree();

// One line per node below `root`, depth first in tree order: the keys of the path joined by
// "/", then "=" and the value; group nodes without a value appear only through their members.
std::string DumpTree(const std::shared_ptr<ConfigNode>& root);

// The messages (without time stamps) that the event log wrote since the last call, or since
// construction. Waits for a marker message of its own, so everything queued before the call
// is included.
class LogMessages {
public:
  std::vector<std::string> Take();
  // Waits until a line containing `text` was written; answers it, or "" after the timeout.
  std::string WaitForLine(const std::string& text, std::chrono::milliseconds timeout) {
    return tap_.WaitForLine(text, timeout);
  }

private:
  EventLogTap tap_;
  std::size_t seen_ = 0;
};

} // namespace testsupport
