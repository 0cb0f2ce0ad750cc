/*
 * Turns outside text into UTF-8 that a statistics export can carry, as plain text, XML text or an
 * XML element name. The two text functions form a chain, xml_text filtering what export_text
 * returns. xml_element_name marks control bytes instead of dropping them, converts with the same
 * latin1_to_utf8 call, then rebuilds the name one code point at a time. Apart from one constant
 * table, no state outlives a call.
 */
#include "webpanel/ExportText.h"

#include <cstdint>

#include "core/OSTools.h"

namespace {

constexpr unsigned char kDelete = 0x7F;
constexpr char kReplacement = '_';

bool IsDroppedControl(unsigned char c) {
  return (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == kDelete;
}

bool IsAsciiLetter(std::uint32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(std::uint32_t c) { return c >= '0' && c <= '9'; }
bool InRange(std::uint32_t c, std::uint32_t low, std::uint32_t high) {
  return c >= low && c <= high;
}

// The characters that may begin an XML 1.0 name, the colon left out.
bool IsNameStart(std::uint32_t c) {
  return IsAsciiLetter(c) || c == '_' || InRange(c, 0xC0, 0xD6) || InRange(c, 0xD8, 0xF6) ||
         InRange(c, 0xF8, 0x2FF) || InRange(c, 0x370, 0x37D) || InRange(c, 0x37F, 0x1FFF) ||
         InRange(c, 0x200C, 0x200D) || InRange(c, 0x2070, 0x218F) || InRange(c, 0x2C00, 0x2FEF) ||
         InRange(c, 0x3001, 0xD7FF) || InRange(c, 0xF900, 0xFDCF) || InRange(c, 0xFDF0, 0xFFFD) ||
         InRange(c, 0x10000, 0xEFFFF);
}

// The further characters of a name.
bool IsNameChar(std::uint32_t c) {
  return IsNameStart(c) || IsAsciiDigit(c) || c == '-' || c == '.' || c == 0xB7 ||
         InRange(c, 0x300, 0x36F) || InRange(c, 0x203F, 0x2040);
}

// The code point at `at` of valid UTF-8; moves `at` past it.
std::uint32_t NextCodePoint(const std::string& text, std::size_t& at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = 1;
  std::uint32_t c = lead;
  if (lead >= 0xF0) {
    length = 4;
    c = lead & 0x07;
  } else if (lead >= 0xE0) {
    length = 3;
    c = lead & 0x0F;
  } else if (lead >= 0xC0) {
    length = 2;
    c = lead & 0x1F;
  }
  // Each further byte adds six bits: C3 A9 starts as 3 and becomes (3 << 6) | 0x29 = 0xE9. The
  // size test keeps a cut-off sequence from being read past the end; `at` may then land beyond the
  // text, which ends the caller's loop.
  for (std::size_t i = 1; i < length && at + i < text.size(); ++i) {
    c = (c << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  }
  at += length;
  return c;
}

} // namespace

std::string export_text(const std::string& text) {
  std::string kept;
  kept.reserve(text.size());
  for (char c : text) {
    if (!IsDroppedControl(static_cast<unsigned char>(c))) {
      kept += c;
    }
  }
  return latin1_to_utf8(kept, true);
}

std::string xml_text(const std::string& text) {
  static const std::string kNonCharacters[] = {"\xEF\xBF\xBE", "\xEF\xBF\xBF"};
  std::string out = export_text(text);
  // In valid UTF-8 the byte 0xEF only ever leads a sequence, so a match is a whole character.
  for (const std::string& bad : kNonCharacters) {
    // The search resumes at `at` itself, not behind it, because erasing moves the following bytes
    // there; two adjacent noncharacters are both removed.
    for (std::size_t at = out.find(bad); at != std::string::npos; at = out.find(bad, at)) {
      out.erase(at, bad.size());
    }
  }
  return out;
}

std::string xml_element_name(const std::string& key) {
  std::string marked = key;
  for (char& c : marked) {
    if (IsDroppedControl(static_cast<unsigned char>(c))) {
      c = kReplacement;
    }
  }
  const std::string utf8 = latin1_to_utf8(marked, true);
  std::string name;
  name.reserve(utf8.size() + 1);
  for (std::size_t at = 0; at < utf8.size();) {
    const std::size_t start = at;
    const std::uint32_t c = NextCodePoint(utf8, at);
    // Only a character that is legal later in a name gets the prefix: "7up" becomes "_7up", while
    // a leading space is simply replaced below.
    if (start == 0 && !IsNameStart(c) && IsNameChar(c)) {
      name += kReplacement;
    }
    if (IsNameChar(c)) {
      name.append(utf8, start, at - start);
    } else {
      name += kReplacement;
    }
  }
  return name.empty() ? std::string(1, kReplacement) : name;
}
