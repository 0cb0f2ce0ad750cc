#pragma once
// Regular expressions for the tests (ECMAScript syntax, as std::regex takes them). Only
// Patterns.cpp includes the regex header: instantiated in each test file that used it, it cost
// seconds of compile time there.

#include <memory>
#include <string>
#include <vector>

namespace testsupport {

// A pattern compiled once, for a test that applies it to many texts. A bad pattern throws
// std::regex_error, as std::regex does.
class Pattern {
public:
  explicit Pattern(const std::string& pattern);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // Whether the pattern occurs in `text`. On a match `groups` gets the whole match and then
  // each group ("" for a group that took no part); without a match it is emptied.
  bool Search(const std::string& text, std::vector<std::string>* groups = nullptr) const;
  // As Search, but the pattern must match the whole text.
  bool Match(const std::string& text, std::vector<std::string>* groups = nullptr) const;
  // The groups of every match, in text order, as Search gives them (std::sregex_iterator).
  std::vector<std::vector<std::string>> FindAll(const std::string& text) const;
  // `text` with every match replaced: std::regex_replace, so "$&" and "$1" in `replacement`
  // stand for the match and its groups.
  std::string Replace(const std::string& text, const std::string& replacement) const;

private:
  struct Compiled;
  std::unique_ptr<Compiled> compiled_;
};

// The same, compiling `pattern` for the one call.
bool Search(const std::string& text, const std::string& pattern,
            std::vector<std::string>* groups = nullptr);
bool Match(const std::string& text, const std::string& pattern,
           std::vector<std::string>* groups = nullptr);
std::vector<std::vector<std::string>> FindAll(const std::string& text, const std::string& pattern);
std::string Replace(const std::string& text, const std::string& pattern,
                    const std::string& replacement);

} // namespace testsupport
