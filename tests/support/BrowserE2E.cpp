/*
 * Runs a node script as a child process with its output captured in a temporary folder, and turns
 * its exit status into test expectations; the other helpers build its JSON arguments and
 * screenshot paths.
 */
#include "support/BrowserE2E.h"

#include <signal.h>

#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/TestSupport.h"

namespace testsupport {

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof(escaped), "\\u%04x", c);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string Screenshot(const std::string& name) {
  std::filesystem::create_directories("screenshots");
  return std::filesystem::absolute(name.empty() ? "screenshots" : "screenshots/" + name + ".png")
      .string();
}

void RunBrowser(const std::string& script, const std::string& json_args,
                std::chrono::seconds limit) {
  TempDir out;
  Child node(
      {"node", std::string(QUILLMOOR_SOURCE_DIR) + "/tests/e2e/browser/" + script, json_args}, "",
      out.file("stdout"), out.file("stderr"), true);
  // Starts at a value that is not success, so a script whose status is never filled in also fails
  // the second expectation, which prints what it wrote.
  int status = -1;
  const bool ended = node.Wait(limit, &status);
  if (!ended) {
    // The browser belongs to the script's session: end them together.
    kill(-node.pid(), SIGKILL);
  }
  EXPECT_TRUE(ended) << script << " outlived its limit";
  EXPECT_EQ(status, 0) << ReadFile(out.file("stdout")) << ReadFile(out.file("stderr"))
                       << "\n(the browser tests need `bash scripts/install-deps.sh`)";
}

} // namespace testsupport
