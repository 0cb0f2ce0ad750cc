#include "core/url.h"

#include "core/OSTools.h"

#include <cstring>

namespace {

constexpr uint16_t kHttpPort = 80;
constexpr uint16_t kHttpsPort = 443;
constexpr const char* kSchemeSeparator = "://";
constexpr const char* kDefaultScheme = "http";
constexpr const char* kSecureScheme = "https";
constexpr const char* kDefaultPath = "/";

// Bytes that may not appear in a host name, besides blanks and control bytes.
constexpr const char* kHostForbidden = "&()<>@,;:\\\"[]";

// What ends the authority: the path, the query or the fragment.
constexpr const char* kAuthorityEnd = "/?#";

// Bytes a path holds as they are, besides letters, digits and percent escapes.
constexpr const char* kPathBytes = "-._~!$&'()*+,;=:@/";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The port a text without one is read with.
uint16_t DefaultPort(const std::string& protocol) {
  return protocol == kSecureScheme ? kHttpsPort : kHttpPort;
}

// A scheme: a letter, then letters, digits, "+", "-" or ".".
bool IsScheme(const std::string& text) {
  if (text.empty() || !IsLetter(text[0])) {
    return false;
  }
  for (const char c : text) {
    if (!IsLetter(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

// A port written as decimal digits alone, 1 to 65535; anything else is 0.
uint16_t ReadPort(const std::string& text) {
  if (text.empty()) {
    return 0;
  }
  unsigned long value = 0;
  for (const char c : text) {
    if (!IsDigit(c)) {
      return 0;
    }
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > UINT16_MAX) {
      return 0;
    }
  }
  return static_cast<uint16_t>(value);
}

// Whether a path (or, with `in_query`, a query) is written as a URL may hold it: every byte is
// allowed there or begins a whole percent escape. A blank, a quote or a byte above 0x7E is not.
bool WrittenAsUrl(const std::string& text, bool in_query) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size() || !IsHex(text[i + 1]) || !IsHex(text[i + 2])) {
        return false;
      }
      i += 2;
    } else if (!IsLetter(c) && !IsDigit(c) &&
               (c == '\0' || std::strchr(kPathBytes, c) == nullptr) && !(in_query && c == '?')) {
      return false;
    }
  }
  return true;
}

int HexValue(char c) {
  return IsDigit(c) ? c - '0' : (c >= 'a' && c <= 'f' ? c - 'a' : c - 'A') + 10;
}

// User information with its percent escapes decoded; a "%" that begins none stays as it is.
std::string Decoded(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && IsHex(text[i + 1]) && IsHex(text[i + 2])) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

} // namespace

url::url() : path(kDefaultPath), port(kHttpPort) {}

std::string url::User() const { return Decoded(user); }

std::string url::Pass() const { return Decoded(pass); }

url::url(const std::string& text) : url() { parse(text); }

url::Span url::Authority(const std::string& text) {
  // A scheme only where the text begins with one: "://" further on (in a query) is not one.
  std::size_t begin = 0;
  const std::size_t scheme_end = text.find(kSchemeSeparator);
  if (scheme_end != std::string::npos && IsScheme(text.substr(0, scheme_end))) {
    begin = scheme_end + std::strlen(kSchemeSeparator);
  }
  const std::size_t end = text.find_first_of(kAuthorityEnd, begin);
  return {begin, end == std::string::npos ? text.size() : end};
}

void url::parse(const std::string& text) {
  const Span span = Authority(text);
  const size_t authority = span.begin;
  const size_t authority_end = span.end;
  if (authority != 0) {
    protocol = text.substr(0, authority - std::strlen(kSchemeSeparator));
    tolower(protocol);
  } else {
    protocol = kDefaultScheme;
  }

  std::string host_and_port = text.substr(authority, authority_end - authority);
  // The last "@" ends the user information, so that one in a password stays there.
  const size_t at = host_and_port.rfind('@');
  if (at != std::string::npos) {
    const std::string userinfo = host_and_port.substr(0, at);
    const size_t colon = userinfo.find(':');
    if (colon == std::string::npos) {
      user = userinfo;
    } else {
      user = userinfo.substr(0, colon);
      pass = userinfo.substr(colon + 1);
    }
    host_and_port.erase(0, at + 1);
  }

  const size_t port_colon = host_and_port.find(':');
  if (port_colon != std::string::npos) {
    host = host_and_port.substr(0, port_colon);
    port = ReadPort(host_and_port.substr(port_colon + 1));
  } else {
    host = host_and_port;
    port = DefaultPort(protocol);
  }
  tolower(host);

  // The fragment is the reader's own and is never sent.
  const size_t fragment = text.find('#', authority_end);
  const std::string rest = text.substr(
      authority_end, (fragment == std::string::npos ? text.size() : fragment) - authority_end);
  const size_t question = rest.find('?');
  const std::string path_text = rest.substr(0, question);
  const std::string query_text =
      question == std::string::npos ? std::string() : rest.substr(question + 1);

  // An embedded NUL would hide the rest of the host from the byte check.
  if (host.find('\0') != std::string::npos || !valid_hostname(host.c_str()) ||
      !WrittenAsUrl(path_text, false) || !WrittenAsUrl(query_text, true)) {
    host.clear();
    query.clear();
    return;
  }
  path = path_text.empty() ? kDefaultPath : path_text;
  query = query_text;
}

bool url::valid_hostname(const char* host_text) const {
  if (host_text == nullptr || *host_text == '\0') {
    return false;
  }
  char previous = '.'; // so that a leading full stop is refused like a doubled one
  for (const char* p = host_text; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x21 || c > 0x7E || std::strchr(kHostForbidden, c) != nullptr) {
      return false;
    }
    if (c == '.' && previous == '.') {
      return false;
    }
    previous = static_cast<char>(c);
  }
  return true;
}

std::string url::to_string() const {
  std::string out = protocol + kSchemeSeparator;
  // A password without a user is still a credential a relay sends.
  if (!user.empty() || !pass.empty()) {
    out += user;
    if (!pass.empty()) {
      out += ':';
      out += pass;
    }
    out += '@';
  }
  out += host;
  // The text is parsed again (a relay connects to what it reads back), so any port the scheme
  // would not default to is written.
  if (port != DefaultPort(protocol)) {
    out += ':';
    out += std::to_string(port);
  }
  out += path;
  if (!query.empty()) {
    out += '?';
    out += query;
  }
  return out;
}

bool url::IsValid() const { return !host.empty() && port != 0; }
