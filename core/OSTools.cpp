#include "core/OSTools.h"

#include <iconv.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>

// Text and encoding helpers. The network, identity and time helpers live in OSToolsSystem.cpp.

namespace {

// Encoders name their account and password in this query value.
constexpr const char* kPassQueryName = "pass";
constexpr const char* kMaskedValue = "***";
// The typographic apostrophe that stands for "'" in titles: U+2019, and its Windows-1252 byte,
// which Latin-1 leaves to an invisible control character.
constexpr const char* kUtf8Apostrophe = "\xE2\x80\x99";
constexpr unsigned char kLatin1Apostrophe = 0x92;
// What a byte a character set does not have becomes: U+FFFD.
constexpr const char* kUtf8Replacement = "\xEF\xBF\xBD";
// The names of ISO-8859-1 (with its registered aliases) and of UTF-8 a text may be said to be in.
constexpr const char* kLatin1Names[] = {
    "iso-8859-1", "iso8859-1", "iso_8859-1", "iso_8859-1:1987", "latin1",    "latin-1",
    "l1",         "ibm819",    "cp819",      "csisolatin1",     "iso-ir-100"};
constexpr const char* kUtf8Names[] = {"utf-8", "utf8"};
// The names iconv knows are far shorter; a longer one is no name.
constexpr std::size_t kMaxCharsetName = 64;
// A converted text may take this many bytes for each of its own, above what any set gives
// (U+FFFD, three bytes, stands for one byte), so that no name can make a title grow without end.
constexpr std::size_t kMaxUtf8BytesPerByte = 16;
// The bytes iconv writes at a time.
constexpr std::size_t kConvertChunk = 512;
// The longest UTF-8 sequence, and the longest of the forms before RFC 3629 (up to 2^31 - 1),
// which the C library still writes.
constexpr std::size_t kMaxUtf8Sequence = 4;
constexpr std::size_t kMaxOldUtf8Sequence = 6;

bool IsAsciiLetter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsAsciiDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsAsciiAlnum(unsigned char c) { return IsAsciiLetter(c) || IsAsciiDigit(c); }

int HexValue(unsigned char c) {
  if (IsAsciiDigit(c)) {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// Value of a Base64 character, or -1 for anything outside the alphabet.
int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') {
    return c - 'A';
  }
  if (c >= 'a' && c <= 'z') {
    return c - 'a' + 26;
  }
  if (IsAsciiDigit(c)) {
    return c - '0' + 52;
  }
  if (c == '+') {
    return 62;
  }
  if (c == '/') {
    return 63;
  }
  return -1;
}

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }
bool InRange(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

// Length of the well-formed UTF-8 sequence (no overlong form, no surrogate, nothing past
// U+10FFFF) that begins `text`, control characters and NUL included, or 0 when none does.
size_t Utf8WellFormedLength(std::string_view text) {
  // A byte past the end reads as NUL, which is no continuation byte.
  const auto byte = [text](size_t i) {
    return i < text.size() ? static_cast<unsigned char>(text[i]) : static_cast<unsigned char>(0);
  };
  if (text.empty()) {
    return 0;
  }
  const unsigned char c = byte(0);
  if (c < 0x80) {
    return 1;
  }
  if (InRange(c, 0xC2, 0xDF)) {
    return IsContinuation(byte(1)) ? 2 : 0;
  }
  if (c == 0xE0) {
    return InRange(byte(1), 0xA0, 0xBF) && IsContinuation(byte(2)) ? 3 : 0;
  }
  if (InRange(c, 0xE1, 0xEC) || c == 0xEE || c == 0xEF) {
    return IsContinuation(byte(1)) && IsContinuation(byte(2)) ? 3 : 0;
  }
  if (c == 0xED) {
    return InRange(byte(1), 0x80, 0x9F) && IsContinuation(byte(2)) ? 3 : 0;
  }
  if (c == 0xF0) {
    return InRange(byte(1), 0x90, 0xBF) && IsContinuation(byte(2)) && IsContinuation(byte(3)) ? 4
                                                                                              : 0;
  }
  if (InRange(c, 0xF1, 0xF3)) {
    return IsContinuation(byte(1)) && IsContinuation(byte(2)) && IsContinuation(byte(3)) ? 4 : 0;
  }
  if (c == 0xF4) {
    return InRange(byte(1), 0x80, 0x8F) && IsContinuation(byte(2)) && IsContinuation(byte(3)) ? 4
                                                                                              : 0;
  }
  return 0;
}

// Length of the UTF-8 sequence that starts at `p`, or 0 when the bytes there form none of the
// accepted sequences (well-formed, and no control byte but tab, LF and CR). `p` points into a
// NUL-terminated text.
size_t Utf8SequenceLength(const unsigned char* p) {
  const unsigned char c = p[0];
  if (c < 0x80) {
    return c == 0x09 || c == 0x0A || c == 0x0D || InRange(c, 0x20, 0x7E) ? 1 : 0;
  }
  const auto* text = reinterpret_cast<const char*>(p);
  return Utf8WellFormedLength(std::string_view(text, strnlen(text, kMaxUtf8Sequence)));
}

// The text with each ill-formed sequence as one U+FFFD: a byte that begins no well-formed
// sequence, with the continuation bytes its own form announces (the 5- and 6-byte forms of old
// included), so that a character the C library wrote in a form UTF-8 has not stands as one.
std::string Utf8WellFormed(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    if (const size_t n = Utf8WellFormedLength(text.substr(at)); n > 0) {
      out.append(text.substr(at, n));
      at += n;
      continue;
    }
    size_t announced = static_cast<size_t>(std::countl_one(static_cast<unsigned char>(text[at])));
    if (announced < 2 || announced > kMaxOldUtf8Sequence) {
      announced = 1;
    }
    const size_t end = std::min(at + announced, text.size());
    for (++at; at < end && IsContinuation(static_cast<unsigned char>(text[at])); ++at) {
    }
    out += kUtf8Replacement;
  }
  return out;
}

constexpr const char* kReservedDeviceNames[] = {"con", "prn", "aux", "nul"};
constexpr size_t kDevicePrefixLength = 3;

} // namespace

const std::string base64_chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string& rtrim(std::string& s, const std::string& set) {
  const size_t last = s.find_last_not_of(set);
  if (last == std::string::npos) {
    s.clear();
  } else {
    s.erase(last + 1);
  }
  return s;
}

std::string& ltrim(std::string& s, const std::string& set) {
  const size_t first = s.find_first_not_of(set);
  if (first != std::string::npos) {
    s.erase(0, first);
  }
  return s;
}

std::string& trim(std::string& s, const std::string& set) { return ltrim(rtrim(s, set), set); }

void tolower(std::string& s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
}

std::string Lower(std::string s) {
  tolower(s);
  return s;
}

int ToInt(const std::string& text) {
  const long long value = std::strtoll(text.c_str(), nullptr, 10);
  return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

bool ToBool(const std::string& text) {
  const std::string lower = Lower(text);
  return lower == "1" || lower == "yes" || lower == "true";
}

void toupper(std::string& s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
}

std::vector<std::string>& split(const std::string& s, char delim, std::vector<std::string>& elems,
                                int32_t limit) {
  char current = delim;
  size_t pos = 0;
  while (pos < s.size()) {
    const size_t end = s.find(current, pos);
    if (end == std::string::npos) {
      elems.push_back(s.substr(pos));
      pos = s.size();
    } else {
      elems.push_back(s.substr(pos, end - pos));
      pos = end + 1;
    }
    // Past the limit the rest is read line by line.
    if (limit != 0 && static_cast<int64_t>(elems.size()) >= limit) {
      current = '\n';
    }
  }
  return elems;
}

std::vector<std::string> split(const std::string& s, char delim, int32_t limit) {
  std::vector<std::string> elems;
  split(s, delim, elems, limit);
  return elems;
}

std::string charToHex(char c) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  const auto b = static_cast<unsigned char>(c);
  return std::string{kDigits[b >> 4], kDigits[b & 0x0F]};
}

std::string UrlEncode(const std::string& s, bool keep_slash) {
  static constexpr std::string_view kUnreserved = "!'()*-._~";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (IsAsciiAlnum(b) || kUnreserved.find(c) != std::string_view::npos) {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else if (c == '/' && keep_slash) {
      out += c;
    } else {
      out += '%';
      out += charToHex(c);
    }
  }
  return out;
}

std::string UrlDecode(const std::string& s) {
  std::string out = s;
  out.resize(UrlDecodeInPlace(out.data(), out.size()));
  return out;
}

std::size_t UrlDecodeInPlace(char* text, std::size_t size) {
  std::size_t out = 0;
  for (std::size_t in = 0; in < size; ++in) {
    char c = text[in];
    if (c == '+') {
      c = ' ';
    } else if (c == '%' && in + 2 < size && HexValue(text[in + 1]) >= 0 &&
               HexValue(text[in + 2]) >= 0) {
      c = static_cast<char>(HexValue(text[in + 1]) * 16 + HexValue(text[in + 2]));
      in += 2;
    }
    text[out++] = c;
  }
  return out;
}

std::string MaskQueryPass(const std::string& text) {
  const std::size_t start = text.find('?');
  if (start == std::string::npos) {
    return text;
  }
  // To the end, "#" included: the request reader takes a value up to the next "&", so a
  // password may hold "#" and whatever follows it.
  const std::size_t end = text.size();
  std::string out = text.substr(0, start + 1);
  std::size_t at = start + 1;
  while (at <= end) {
    const std::size_t stop = std::min(text.find('&', at), end);
    const std::string pair = text.substr(at, stop - at);
    const std::size_t equals = pair.find('=');
    // The panel reads query names decoded, so an encoded name is masked too.
    if (equals != std::string::npos && UrlDecode(pair.substr(0, equals)) == kPassQueryName) {
      out += pair.substr(0, equals + 1) + kMaskedValue;
    } else {
      out += pair;
    }
    if (stop < end) {
      out += '&';
    }
    at = stop + 1;
  }
  return out;
}

std::string Base64Encode(const void* data, uint64_t len) {
  const auto* in = static_cast<const unsigned char*>(data);
  std::string out;
  out.reserve((len + 2) / 3 * 4);
  uint64_t i = 0;
  for (; i + 3 <= len; i += 3) {
    const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    out += base64_chars[(v >> 18) & 0x3F];
    out += base64_chars[(v >> 12) & 0x3F];
    out += base64_chars[(v >> 6) & 0x3F];
    out += base64_chars[v & 0x3F];
  }
  const uint64_t rest = len - i;
  if (rest > 0) {
    uint32_t v = uint32_t{in[i]} << 16;
    if (rest == 2) {
      v |= uint32_t{in[i + 1]} << 8;
    }
    out += base64_chars[(v >> 18) & 0x3F];
    out += base64_chars[(v >> 12) & 0x3F];
    out += rest == 2 ? base64_chars[(v >> 6) & 0x3F] : '=';
    out += '=';
  }
  return out;
}

std::string Base64Decode(const std::string& s) {
  std::string out;
  out.reserve(s.size() / 4 * 3 + 2);
  uint32_t group = 0;
  int have = 0;
  for (char c : s) {
    const int v = Base64Value(static_cast<unsigned char>(c));
    if (v < 0) {
      break;
    }
    group = (group << 6) | static_cast<uint32_t>(v);
    if (++have == 4) {
      out += static_cast<char>((group >> 16) & 0xFF);
      out += static_cast<char>((group >> 8) & 0xFF);
      out += static_cast<char>(group & 0xFF);
      group = 0;
      have = 0;
    }
  }
  // A last group of two or three characters carries one or two bytes; a lone one carries none.
  if (have == 2) {
    out += static_cast<char>((group >> 4) & 0xFF);
  } else if (have == 3) {
    out += static_cast<char>((group >> 10) & 0xFF);
    out += static_cast<char>((group >> 2) & 0xFF);
  }
  return out;
}

std::string html_encode(std::string s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
    case '"':
      out += "&quot;";
      break;
    case '&':
      out += "&amp;";
      break;
    case '\'':
      out += "&apos;";
      break;
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    default:
      out += c;
    }
  }
  return out;
}

bool is_utf8(const char* s) {
  if (s == nullptr) {
    return false;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  while (*p != 0) {
    const size_t n = Utf8SequenceLength(p);
    if (n == 0) {
      return false;
    }
    p += n;
  }
  return true;
}

std::string latin1_to_utf8(const std::string& s, bool keep_utf8) {
  if (keep_utf8 && is_utf8(s.c_str())) {
    return s;
  }
  std::string out;
  out.reserve(s.size() * 2);
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out += c;
    } else if (b == kLatin1Apostrophe) {
      out += kUtf8Apostrophe;
    } else if (b < 0xC0) {
      out += static_cast<char>(0xC2);
      out += c;
    } else {
      out += static_cast<char>(0xC3);
      out += static_cast<char>(b - 0x40);
    }
  }
  return out;
}

std::optional<std::string> charset_to_utf8(const std::string& s, std::string_view charset) {
  std::string name(charset);
  trim(name);
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
    name = name.substr(1, name.size() - 2);
    trim(name);
  }
  tolower(name);
  // Only the characters names are made of: a name must not bring iconv suffixes ("//IGNORE").
  const bool plain = std::all_of(name.begin(), name.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return IsAsciiAlnum(b) || c == '-' || c == '_' || c == '.' || c == ':';
  });
  if (name.empty() || name.size() > kMaxCharsetName || !plain) {
    return std::nullopt;
  }
  for (const char* latin1 : kLatin1Names) {
    if (name == latin1) {
      return latin1_to_utf8(s, false);
    }
  }
  for (const char* utf8 : kUtf8Names) {
    if (name == utf8) {
      return std::nullopt;
    }
  }
  iconv_t cd = iconv_open("UTF-8", name.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    return std::nullopt;
  }
  struct Closer {
    iconv_t cd;
    ~Closer() { iconv_close(cd); }
  } closer{cd};

  const std::size_t limit = s.size() * kMaxUtf8BytesPerByte;
  std::string out;
  out.reserve(s.size() * 2);
  // iconv's type takes no const; it only reads the input.
  char* in = const_cast<char*>(s.data());
  std::size_t in_left = s.size();
  char chunk[kConvertChunk];
  for (;;) {
    char* to = chunk;
    std::size_t room = sizeof chunk;
    // With the input read, a last call ends a shifted state (sets such as ISO-2022-JP).
    const bool ending = in_left == 0;
    const std::size_t done =
        ending ? iconv(cd, nullptr, nullptr, &to, &room) : iconv(cd, &in, &in_left, &to, &room);
    const int error = errno;
    out.append(chunk, static_cast<std::size_t>(to - chunk));
    if (out.size() > limit) {
      return std::nullopt;
    }
    if (done != static_cast<std::size_t>(-1)) {
      if (ending) {
        // The UCS-4 sets write values past U+10FFFF, in forms UTF-8 has not, as they come.
        std::string text = Utf8WellFormed(out);
        if (text.size() > limit) {
          return std::nullopt;
        }
        return text;
      }
    } else if (error == E2BIG) {
      continue;
    } else if (!ending && (error == EILSEQ || error == EINVAL)) {
      out += kUtf8Replacement;
      ++in;
      --in_left;
    } else {
      return std::nullopt;
    }
  }
}

std::string utf8_substr(const std::string& s, uint32_t first, uint32_t count) {
  if (count == 0 || s.empty()) {
    return "";
  }
  const uint64_t last = uint64_t{first} + count;
  size_t begin = std::string::npos;
  size_t end = std::string::npos;
  uint64_t index = 0;
  for (size_t i = 0; i < s.size(); ++index) {
    if (index == first) {
      begin = i;
    }
    if (index == last) {
      end = i;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c & 0x80) == 0) {
      i += 1;
    } else if ((c & 0xE0) == 0xC0) {
      i += 2;
    } else if ((c & 0xF0) == 0xE0) {
      i += 3;
    } else if ((c & 0xF8) == 0xF0) {
      i += 4;
    } else {
      return "";
    }
  }
  if (begin == std::string::npos) {
    return "";
  }
  return end == std::string::npos ? s.substr(begin) : s.substr(begin, end - begin);
}

std::string welips(std::string s, uint32_t n) {
  uint64_t characters = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 0 || !IsContinuation(static_cast<unsigned char>(s[i]))) {
      ++characters;
    }
  }
  if (characters < n) {
    return s;
  }
  std::string cut = utf8_substr(s, 0, n);
  trim(cut);
  return cut + "...";
}

void printable_filter(std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (b >= 0x20 && b <= 0x7E) {
      out += c;
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned>(b));
      out += escaped;
    }
  }
  s.swap(out);
}

bool is_control_byte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b < 0x20 || b == 0x7F;
}

std::string strip_controls(std::string s, bool keep_tab) {
  s.erase(
      std::remove_if(s.begin(), s.end(),
                     [keep_tab](char c) { return is_control_byte(c) && !(keep_tab && c == '\t'); }),
      s.end());
  return s;
}

std::string icy_title_text(std::string title) {
  // c_str() would stop at a NUL that a decoded value may hold and judge only the front.
  if (title.find('\0') != std::string::npos || !is_utf8(title.c_str())) {
    // Read as the pages read it, so that ICY listeners get the same text.
    title = latin1_to_utf8(title, false);
  }
  if (title.find('\'') == std::string::npos) {
    return title;
  }
  std::string out;
  out.reserve(title.size() + 8);
  for (char c : title) {
    if (c != '\'') {
      out += c;
    } else {
      out += kUtf8Apostrophe;
    }
  }
  return out;
}

std::string icy_url_text(const std::string& address) {
  std::string out;
  out.reserve(address.size());
  for (char c : address) {
    if (c == '\'') {
      out += "%27";
    } else {
      out += c;
    }
  }
  return out;
}

bool is_number(const std::string& s) {
  if (s.empty()) {
    return false;
  }
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!IsAsciiDigit(c) && !(i == 0 && c == '-')) {
      return false;
    }
  }
  return true;
}

bool is_js_method(const std::string& s) {
  if (s.empty()) {
    return false;
  }
  const auto head = static_cast<unsigned char>(s[0]);
  if (!IsAsciiLetter(head) && head != '_' && head != '?') {
    return false;
  }
  for (size_t i = 1; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!IsAsciiAlnum(c) && c != '_' && c != '$') {
      return false;
    }
  }
  return true;
}

bool is_safe_filepath(std::string path) {
  char previous = 0;
  for (char c : path) {
    const auto b = static_cast<unsigned char>(c);
    if (!IsAsciiAlnum(b) && c != '/' && c != '-' && c != '_' && c != '.') {
      return false;
    }
    if (c == '.' && previous == '.') {
      return false;
    }
    previous = c;
  }
  tolower(path);
  for (const std::string& component : split(path, '/')) {
    const std::vector<std::string> parts = split(component, '.', 1);
    const std::string& name = parts.size() == 2 ? parts[0] : component;
    for (const char* reserved : kReservedDeviceNames) {
      if (name == reserved) {
        return false;
      }
    }
    if (name.size() > kDevicePrefixLength &&
        (name.compare(0, 3, "com") == 0 || name.compare(0, 3, "lpt") == 0) &&
        IsAsciiDigit(static_cast<unsigned char>(name[3]))) {
      return false;
    }
  }
  return true;
}

void bytes_to_hex(const void* data, uint64_t len, std::string& out) {
  static const std::string hex_char = "0123456789ABCDEF";
  out.clear();
  if (len == 0) {
    return;
  }
  const auto* in = static_cast<const unsigned char*>(data);
  out.reserve(len * 3);
  for (uint64_t i = 0; i < len; ++i) {
    out += hex_char[in[i] >> 4];
    out += hex_char[in[i] & 0x0F];
    out += ' ';
  }
}

void bytes_to_hex(const std::vector<uint8_t>& data, std::string& out) {
  if (!data.empty()) {
    bytes_to_hex(data.data(), data.size(), out);
  }
}

std::string UrlFixer(const std::string& s) {
  return s.find("://") == std::string::npos ? "http://" + s : s;
}

std::locale EnvironmentLocale() {
  try {
    return std::locale("");
  } catch (const std::runtime_error&) {
    // A locale named by the environment but not installed must not cost the page its numbers.
    return std::locale::classic();
  }
}
