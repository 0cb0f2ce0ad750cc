#pragma once
// An absolute URL split into its parts: relay, directory and notification addresses, stream
// web addresses, and the target of outgoing requests.
//
// A text is read as a URL means it, or not at all: a scheme only at its start, the authority up
// to the first "/", "?" or "#", the user information up to the authority's last "@" (the user up
// to its first ":", the password after it; each answered with its percent escapes decoded, so
// that "p%40ss%3Aw%2F%3F%23" is the password "p@ss:w/?#"; a "%" that begins no escape stays as
// it is), a port of digits alone from 1 to 65535, and a path and query of the bytes a URL may
// hold (percent escapes whole), kept as written so that they are sent as written; a fragment is
// dropped. A host is a name or an IPv4 address: an IPv6 literal in brackets is refused. A text
// that is none of this (a port of 65616 or "80x", a blank in the path or query, an empty or
// malformed host) leaves the host empty and `IsValid()` false.
//
// A plain value: copied and assigned freely, no shared state, so each thread uses its own.

#include <cstddef>
#include <cstdint>
#include <string>

class url {
public:
  // Empty texts, path "/", port 80.
  url();
  // Starts like the default constructor, then parses `text`.
  explicit url(const std::string& text);

  // Composes the text again: protocol "://" [[user] [":" pass] "@"] host [":" port] path
  // ["?" query], which parses back to the same value when the text was valid. The port is
  // written unless it is the one the scheme defaults to (443 for "https", else 80).
  std::string to_string() const;

  // True when the host is not empty and the port is not 0.
  bool IsValid() const;

  // Where the authority ([user [":" pass] "@"] host [":" port]) of `text` begins and ends, as
  // parsing reads it, for code that must find it in the text as written.
  struct Span {
    std::size_t begin;
    std::size_t end;
  };
  static Span Authority(const std::string& text);

  std::string Protocol() const { return protocol; }
  // Decoded (see above).
  std::string User() const;
  std::string Pass() const;
  std::string Host() const { return host; }
  std::string Path() const { return path; }
  std::string Query() const { return query; }
  uint16_t Port() const { return port; }

private:
  void parse(const std::string& text);
  bool valid_hostname(const char* host_text) const;

  std::string protocol; // lower-cased; "http" when the text names none
  std::string user;     // as written, percent escapes kept
  std::string pass;     // as written, percent escapes kept
  std::string host;     // lower-cased; empty when the text is not a valid URL
  std::string path;     // as written, percent escapes kept; "/" when the text has none
  std::string query;    // after the "?", as written
  uint16_t port;        // 80, or 443 for "https", when the text names none; 0 when not a port
};
