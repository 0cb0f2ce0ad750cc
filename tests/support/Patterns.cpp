/*
 * Wraps std::regex behind a type whose compiled form is known only here. Search and Match run the
 * expression and pass the outcome through Found, which fills the caller's groups; the free
 * functions build a temporary Pattern and forward to its methods.
 */
#include "support/Patterns.h"

#include <regex>

namespace testsupport {

struct Pattern::Compiled {
  explicit Compiled(const std::string& pattern) : regex(pattern) {}
  std::regex regex;
};

namespace {

// A match holds iterators into the searched text, so the groups are copied into strings that can
// outlive it.
std::vector<std::string> Groups(const std::smatch& match) {
  std::vector<std::string> groups;
  for (const auto& group : match) {
    groups.push_back(group.str());
  }
  return groups;
}

// Callers that want only the answer pass null. Otherwise the old contents are replaced either way,
// so no groups of an earlier search remain.
bool Found(bool found, const std::smatch& match, std::vector<std::string>* groups) {
  if (groups != nullptr) {
    *groups = found ? Groups(match) : std::vector<std::string>();
  }
  return found;
}

} // namespace

Pattern::Pattern(const std::string& pattern) : compiled_(std::make_unique<Compiled>(pattern)) {}

// Defaulted here and not in the header, because the unique_ptr needs Compiled to be complete when
// it deletes it.
Pattern::~Pattern() = default;

bool Pattern::Search(const std::string& text, std::vector<std::string>* groups) const {
  std::smatch match;
  return Found(std::regex_search(text, match, compiled_->regex), match, groups);
}

bool Pattern::Match(const std::string& text, std::vector<std::string>* groups) const {
  std::smatch match;
  return Found(std::regex_match(text, match, compiled_->regex), match, groups);
}

std::vector<std::vector<std::string>> Pattern::FindAll(const std::string& text) const {
  std::vector<std::vector<std::string>> all;
  // The default-constructed `end` marks the end of the matches. For "a1b2" and "([a-z])([0-9])"
  // the result is {"a1", "a", "1"} and {"b2", "b", "2"}.
  for (std::sregex_iterator it(text.begin(), text.end(), compiled_->regex), end; it != end; ++it) {
    all.push_back(Groups(*it));
  }
  return all;
}

std::string Pattern::Replace(const std::string& text, const std::string& replacement) const {
  return std::regex_replace(text, compiled_->regex, replacement);
}

bool Search(const std::string& text, const std::string& pattern, std::vector<std::string>* groups) {
  // The expression is compiled again on each call, so a loop over many texts is better served by
  // one Pattern.
  return Pattern(pattern).Search(text, groups);
}

bool Match(const std::string& text, const std::string& pattern, std::vector<std::string>* groups) {
  return Pattern(pattern).Match(text, groups);
}

std::vector<std::vector<std::string>> FindAll(const std::string& text, const std::string& pattern) {
  return Pattern(pattern).FindAll(text);
}

std::string Replace(const std::string& text, const std::string& pattern,
                    const std::string& replacement) {
  return Pattern(pattern).Replace(text, replacement);
}

} // namespace testsupport
