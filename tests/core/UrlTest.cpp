#include "core/url.h"

#include <string>

#include <gtest/gtest.h>

namespace {

struct Case {
  const char* text;
  const char* protocol;
  const char* user;
  const char* pass;
  const char* host;
  uint16_t port;
  const char* path;
  const char* query;
  bool valid;
  const char* composed;
};

const Case kCases[] = {
    // Defaults: scheme, port and path.
    {"http://example.com", "http", "", "", "example.com", 80, "/", "", true, "http://example.com/"},
    {"example.com:8000/stream", "http", "", "", "example.com", 8000, "/stream", "", true,
     "http://example.com:8000/stream"},
    {"HTTPS://Example.COM/Live", "https", "", "", "example.com", 443, "/Live", "", true,
     "https://example.com/Live"},
    {"https://h.example:443/", "https", "", "", "h.example", 443, "/", "", true,
     "https://h.example/"},
    {"https://h.example:80/", "https", "", "", "h.example", 80, "/", "", true,
     "https://h.example:80/"},
    {"http://h.example:80/", "http", "", "", "h.example", 80, "/", "", true, "http://h.example/"},
    {"ftp://files.example:21/pub", "ftp", "", "", "files.example", 21, "/pub", "", true,
     "ftp://files.example:21/pub"},
    // Any scheme keeps a port it would not default to: a relay reads the text back.
    {"icy://h:8000/live", "icy", "", "", "h", 8000, "/live", "", true, "icy://h:8000/live"},
    {"icy://h/live", "icy", "", "", "h", 80, "/live", "", true, "icy://h/live"},
    // A scheme only at the start: "://" in a query is the query's.
    {"host/x?next=http://other/y", "http", "", "", "host", 80, "/x", "next=http://other/y", true,
     "http://host/x?next=http://other/y"},
    // User information, up to the authority's last "@".
    {"http://u:p:w@host:8080/a?b=c", "http", "u", "p:w", "host", 8080, "/a", "b=c", true,
     "http://u:p:w@host:8080/a?b=c"},
    {"http://source@host/", "http", "source", "", "host", 80, "/", "", true, "http://source@host/"},
    {"http://:secret@host/", "http", "", "secret", "host", 80, "/", "", true,
     "http://:secret@host/"},
    {"http://u:p@ss@host/", "http", "u", "p@ss", "host", 80, "/", "", true, "http://u:p@ss@host/"},
    // User and password answered with their escapes decoded, written back as they came; a "%"
    // that begins no escape stays.
    {"http://r%65lay:p%40ss%3Aw%2F%3F%23@h/", "http", "relay", "p@ss:w/?#", "h", 80, "/", "", true,
     "http://r%65lay:p%40ss%3Aw%2F%3F%23@h/"},
    {"http://us%3Aer:p%2Fw%3F%23@h/", "http", "us:er", "p/w?#", "h", 80, "/", "", true,
     "http://us%3Aer:p%2Fw%3F%23@h/"},
    {"http://u:a%2540%25@h/", "http", "u", "a%40%", "h", 80, "/", "", true,
     "http://u:a%2540%25@h/"},
    {"http://u:50%off%4@h/", "http", "u", "50%off%4", "h", 80, "/", "", true,
     "http://u:50%off%4@h/"},
    {"http://u:%e2%82%ac@h/", "http", "u", "\xE2\x82\xAC", "h", 80, "/", "", true,
     "http://u:%e2%82%ac@h/"},
    // An "@" after the authority never chooses the host; a "?" or "#" ends the authority.
    {"http://dir.example/cgi?mail=a@b.c", "http", "", "", "dir.example", 80, "/cgi", "mail=a@b.c",
     true, "http://dir.example/cgi?mail=a@b.c"},
    {"http://dir.example/a@b/c", "http", "", "", "dir.example", 80, "/a@b/c", "", true,
     "http://dir.example/a@b/c"},
    {"http://dir.example?mail=a@b.c", "http", "", "", "dir.example", 80, "/", "mail=a@b.c", true,
     "http://dir.example/?mail=a@b.c"},
    {"http://host?x=/live", "http", "", "", "host", 80, "/", "x=/live", true,
     "http://host/?x=/live"},
    // A fragment is never sent.
    {"http://dir.example#x@b.c/", "http", "", "", "dir.example", 80, "/", "", true,
     "http://dir.example/"},
    {"http://h/a?b#c d", "http", "", "", "h", 80, "/a", "b", true, "http://h/a?b"},
    // Ports: digits alone, 1 to 65535.
    {"http://host:65535/", "http", "", "", "host", 65535, "/", "", true, "http://host:65535/"},
    {"http://host:08000/", "http", "", "", "host", 8000, "/", "", true, "http://host:8000/"},
    {"http://host:65616/live", "http", "", "", "host", 0, "/live", "", false, "http://host:0/live"},
    {"http://host:70000/", "http", "", "", "host", 0, "/", "", false, "http://host:0/"},
    {"http://host:99999999999999999999/", "http", "", "", "host", 0, "/", "", false,
     "http://host:0/"},
    {"http://host:0/x", "http", "", "", "host", 0, "/x", "", false, "http://host:0/x"},
    {"http://host:/x", "http", "", "", "host", 0, "/x", "", false, "http://host:0/x"},
    {"http://host:81abc/x", "http", "", "", "host", 0, "/x", "", false, "http://host:0/x"},
    {"http://host:-1/x", "http", "", "", "host", 0, "/x", "", false, "http://host:0/x"},
    {"http://host/a:b?c:d", "http", "", "", "host", 80, "/a:b", "c:d", true, "http://host/a:b?c:d"},
    // Host checks; an invalid host keeps scheme, user information and port.
    {"http://a.b/", "http", "", "", "a.b", 80, "/", "", true, "http://a.b/"},
    {"http://.a/x?q", "http", "", "", "", 80, "/", "", false, "http:///"},
    {"https://u:p@bad..host:9000/x?y", "https", "u", "p", "", 9000, "/", "", false,
     "https://u:p@:9000/"},
    {"http://[::1]:8000/", "http", "", "", "", 0, "/", "", false, "http://:0/"},
    {"http://ho st/", "http", "", "", "", 80, "/", "", false, "http:///"},
    // The path and query are kept as written, percent escapes and "+" included.
    {"http://host/a%20b+c?x=%20+y", "http", "", "", "host", 80, "/a%20b+c", "x=%20+y", true,
     "http://host/a%20b+c?x=%20+y"},
    {"http://h/a%3Fb?c?d", "http", "", "", "h", 80, "/a%3Fb", "c?d", true, "http://h/a%3Fb?c?d"},
    {"http://h/%2541", "http", "", "", "h", 80, "/%2541", "", true, "http://h/%2541"},
    {"http://h/caf%C3%A9%0a", "http", "", "", "h", 80, "/caf%C3%A9%0a", "", true,
     "http://h/caf%C3%A9%0a"},
    {"http://h/~a-b_c.d!$&'()*,;=:@/", "http", "", "", "h", 80, "/~a-b_c.d!$&'()*,;=:@/", "", true,
     "http://h/~a-b_c.d!$&'()*,;=:@/"},
    // A path or query no URL holds: blanks, quotes, bytes above 0x7E, broken escapes.
    {"http://h/a b", "http", "", "", "", 80, "/", "", false, "http:///"},
    {"http://h/live?a=b c", "http", "", "", "", 80, "/", "", false, "http:///"},
    {"http://h/a\"b", "http", "", "", "", 80, "/", "", false, "http:///"},
    {"http://h/caf\xC3\xA9", "http", "", "", "", 80, "/", "", false, "http:///"},
    {"http://h/a%2", "http", "", "", "", 80, "/", "", false, "http:///"},
    {"http://h/a?%zz", "http", "", "", "", 80, "/", "", false, "http:///"},
    {"http://h/a\r\nX: y", "http", "", "", "", 80, "/", "", false, "http:///"},
    // Nothing after the scheme.
    {"http://", "http", "", "", "", 80, "/", "", false, "http:///"},
    {"https://", "https", "", "", "", 443, "/", "", false, "https:///"},
};

TEST(Url, ParsesAndComposes) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const url u(c.text);
    EXPECT_EQ(u.Protocol(), c.protocol);
    EXPECT_EQ(u.User(), c.user);
    EXPECT_EQ(u.Pass(), c.pass);
    EXPECT_EQ(u.Host(), c.host);
    EXPECT_EQ(u.Port(), c.port);
    EXPECT_EQ(u.Path(), c.path);
    EXPECT_EQ(u.Query(), c.query);
    EXPECT_EQ(u.IsValid(), c.valid);
    EXPECT_EQ(u.to_string(), c.composed);
    if (c.valid) {
      const url again(u.to_string());
      EXPECT_EQ(again.Protocol(), u.Protocol());
      EXPECT_EQ(again.User(), u.User());
      EXPECT_EQ(again.Pass(), u.Pass());
      EXPECT_EQ(again.Host(), u.Host());
      EXPECT_EQ(again.Port(), u.Port());
      EXPECT_EQ(again.Path(), u.Path());
      EXPECT_EQ(again.Query(), u.Query());
    }
  }
}

TEST(Url, DefaultValueHasNoHost) {
  const url u;
  EXPECT_EQ(u.Protocol(), "");
  EXPECT_EQ(u.Host(), "");
  EXPECT_EQ(u.Path(), "/");
  EXPECT_EQ(u.Port(), 80);
  EXPECT_FALSE(u.IsValid());
}

TEST(Url, HostWithEmbeddedNulIsRefused) {
  const url u(std::string("http://good.example\0evil/x", 26));
  EXPECT_EQ(u.Host(), "");
  EXPECT_FALSE(u.IsValid());
}

} // namespace
