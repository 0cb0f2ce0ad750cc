#pragma once
// Byte vectors written as text, for tables of wire formats: hex pairs with 'quoted' text pieces
// in, blank-separated hex pairs out.

#include <cstdlib>
#include <string>
#include <vector>

namespace testsupport {

// Bytes from hex pairs, with text pieces written in single quotes: "02 00 02 'ab'".
inline std::vector<char> B(const std::string& text) {
  std::vector<char> out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == ' ') {
      ++i;
    } else if (text[i] == '\'') {
      const std::size_t close = text.find('\'', i + 1);
      out.insert(out.end(), text.begin() + static_cast<long>(i) + 1,
                 text.begin() + static_cast<long>(close));
      i = close + 1;
    } else {
      out.push_back(static_cast<char>(std::strtoul(text.substr(i, 2).c_str(), nullptr, 16)));
      i += 2;
    }
  }
  return out;
}

// "02 00 61".
inline std::string Hex(const std::vector<char>& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += std::string(out.empty() ? "" : " ") + digits[b >> 4] + digits[b & 15];
  }
  return out;
}

// `a` followed by `b`.
inline std::vector<char> operator+(std::vector<char> a, const std::vector<char>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

} // namespace testsupport
