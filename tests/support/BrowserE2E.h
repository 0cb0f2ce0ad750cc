#pragma once
// Helpers for the panel's browser tests: the headless Chromium scripts of tests/e2e/browser/,
// run by node with their arguments as one JSON object, and the folder their screenshots go to.

#include <chrono>
#include <string>

namespace testsupport {

// A JSON string literal of the text (quotes, backslashes and control bytes escaped).
std::string JsonString(const std::string& text);
// The absolute path of screenshots/<name>.png below the working folder (made when missing);
// with an empty name, the folder itself.
std::string Screenshot(const std::string& name = "");
// Runs tests/e2e/browser/<script> with its JSON arguments; fails the test with the script's
// output when it fails or outlives `limit` (then it is killed with the browser it started).
void RunBrowser(const std::string& script, const std::string& json_args,
                std::chrono::seconds limit = std::chrono::seconds(240));

} // namespace testsupport
