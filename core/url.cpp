#include "core/url.h"

#include "core/OSTools.h"

#include <climits>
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

// What ends the authority when looking for user information: an "@" in the path, query or
// fragment belongs to them and must not choose the host.
constexpr const char* kAuthorityEnd = "/?#";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The port a text without one is read with.
uint16_t DefaultPort(const std::string& protocol) {
  return protocol == kSecureScheme ? kHttpsPort : kHttpPort;
}

// Path bytes written as they are. A "+" is not among them: parsing reads it as a blank.
bool PathByteAsIs(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(static_cast<char>(c))) {
    return true;
  }
  return c != '\0' && std::strchr("-._~!$&'()*,;=:@/", c) != nullptr;
}

// The leading decimal digits of text[pos..], read the way strtol reads them (saturating at
// LONG_MAX, 0 when there are none), then reduced to 16 bits.
uint16_t ReadPort(const std::string& text, size_t pos) {
  unsigned long long value = 0;
  const unsigned long long limit = static_cast<unsigned long long>(LONG_MAX);
  for (; pos < text.size() && IsDigit(text[pos]); ++pos) {
    value = value * 10 + static_cast<unsigned long long>(text[pos] - '0');
    if (value > limit) {
      value = limit;
    }
  }
  return static_cast<uint16_t>(value & 0xFFFFu);
}

} // namespace

url::url() : path(kDefaultPath), port(kHttpPort) {}

url::url(const std::string& text) : url() { parse(text); }

void url::parse(const std::string& text) {
  size_t authority = 0;
  const size_t scheme_end = text.find(kSchemeSeparator);
  if (scheme_end == std::string::npos) {
    protocol = kDefaultScheme;
  } else {
    protocol = text.substr(0, scheme_end);
    tolower(protocol);
    authority = scheme_end + std::strlen(kSchemeSeparator);
    if (authority >= text.size()) {
      return;
    }
  }

  size_t host_start = authority;
  size_t authority_end = text.find_first_of(kAuthorityEnd, authority);
  if (authority_end == std::string::npos) {
    authority_end = text.size();
  }
  const size_t at = text.find('@', authority);
  if (at != std::string::npos && at < authority_end) {
    const std::string userinfo = text.substr(authority, at - authority);
    const size_t colon = userinfo.find(':');
    if (colon == std::string::npos) {
      user = userinfo;
    } else {
      user = userinfo.substr(0, colon);
      pass = userinfo.substr(colon + 1);
    }
    host_start = at + 1;
  }

  size_t path_start = text.find('/', host_start);
  if (path_start == std::string::npos) {
    path_start = text.size();
  }

  const size_t port_colon = text.find(':', host_start);
  if (port_colon != std::string::npos && port_colon < path_start) {
    host = text.substr(host_start, port_colon - host_start);
    port = ReadPort(text, port_colon + 1);
  } else {
    host = text.substr(host_start, path_start - host_start);
    port = DefaultPort(protocol);
  }
  tolower(host);

  // An embedded NUL would hide the rest of the host from the byte check.
  if (host.find('\0') != std::string::npos || !valid_hostname(host.c_str())) {
    host.clear();
    query.clear();
    return;
  }

  const size_t question = text.find('?', path_start);
  const size_t path_end = question == std::string::npos ? text.size() : question;
  path = UrlDecode(text.substr(path_start, path_end - path_start));
  if (path.empty()) {
    path = kDefaultPath;
  }
  query = question == std::string::npos ? std::string() : text.substr(question + 1);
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
  // The text is parsed again (a relay connects to what it reads back), so it must give the same
  // port and the same decoded path: any port the scheme would not default to is written, and
  // the path is encoded again.
  if (port != DefaultPort(protocol)) {
    out += ':';
    out += std::to_string(port);
  }
  static const char kHex[] = "0123456789ABCDEF";
  for (const char c : path) {
    const auto b = static_cast<unsigned char>(c);
    if (PathByteAsIs(b)) {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    }
  }
  if (!query.empty()) {
    out += '?';
    out += query;
  }
  return out;
}

bool url::IsValid() const { return !host.empty() && port != 0; }
