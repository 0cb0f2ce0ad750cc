// Request parsing over a connected socket pair: each case is fed whole and byte by byte, so the
// incomplete path (and a blank line split across receives) is exercised as well.

#include "server/Request.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/Config.h"
#include "server/Socket.h"
#include "support/TestAcceptor.h"
#include "support/TestSupport.h"

namespace {

using Method = Request::RequestMethod;
using Protocol = Request::RequestProtocol;

// A request on one end of a socket pair; the test writes the client's bytes into the other end.
struct Pair {
  Pair() {
    int fds[2];
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    socket = std::make_shared<Socket>(fds[0]);
    peer = fds[1];
    request = std::make_shared<Request>(socket);
  }
  ~Pair() { close(peer); }

  void Write(const std::string& bytes) const {
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(peer, bytes.data(), bytes.size()));
  }

  // Feeds the bytes whole or one byte per reading step; answers the last step's result.
  int Feed(const std::string& bytes, bool byte_by_byte) const {
    return FeedPieces(bytes, byte_by_byte ? 1 : bytes.size());
  }

  // Feeds the bytes in pieces of `size`, a reading step after each, until a step fails.
  int FeedPieces(const std::string& bytes, std::size_t size) const {
    int r = SOCKET_WOULDBLOCK;
    for (std::size_t at = 0; at < bytes.size() && r != SOCKET_ERROR; at += size) {
      Write(bytes.substr(at, size));
      r = request->ReadRequest();
    }
    return r;
  }

  // What the server side left unread in the connection.
  std::string Unread() const {
    std::string out;
    char buf[4096];
    int n;
    while ((n = socket->Recv(buf, sizeof(buf), 0, 0)) > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  std::shared_ptr<Socket> socket;
  int peer = -1;
  std::shared_ptr<Request> request;
};

class Feeding : public ::testing::TestWithParam<bool> {};
std::string FeedingName(const ::testing::TestParamInfo<bool>& feed) {
  return feed.param ? "ByteByByte" : "Whole";
}
INSTANTIATE_TEST_SUITE_P(WholeAndByteByByte, Feeding, ::testing::Bool(), FeedingName);

struct LineCase {
  std::string raw;
  Method method;
  Protocol protocol;
  float version;
  std::string path;
  const char* query;
  bool accepted; // ReadRequest answers the header length (else -1)
  bool valid;
  bool keep_alive;
};

TEST_P(Feeding, RequestLinesAndProtocols) {
  const LineCase cases[] = {
      {"GET /a%20b?x=1&y=%41&z&w= HTTP/1.1\r\nHost: h\r\n\r\n", Method::GET, Protocol::HTTP, 1.1f,
       "/a%20b", "?x=1&y=%41&z&w=", true, true, true},
      {"get /low http/1.0\r\n\r\n", Method::GET, Protocol::HTTP, 1.0f, "/low", "", true, true,
       false},
      {"GET / HTTP/1.1\r\n\r\n", Method::GET, Protocol::HTTP, 1.1f, "/", "", true, false, true},
      {"GET / ICE/1.0\r\n\r\n", Method::GET, Protocol::ICE, 1.0f, "/", "", true, true, false},
      {"GET / ICE/1.1\r\nHost: h\r\n\r\n", Method::GET, Protocol::ICE, 1.1f, "/", "", true, false,
       true},
      {"SOURCE /live ICE/1.0\n\n", Method::SOURCE, Protocol::ICE, 1.0f, "/live", "", true, true,
       false},
      {"PUT /live HTTP/1.1\r\nHost: h\r\nConnection: CLOSE\r\n\r\n", Method::PUT, Protocol::HTTP,
       1.1f, "/live", "", true, true, false},
      {"GET /;stream.mp3 ICY\r\n\r\n", Method::GET, Protocol::ICY, 1.0f, "/;stream.mp3", "", true,
       false, false},
      {"OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", Method::OPTIONS, Protocol::HTTP, 1.1f, "*", "",
       true, true, true},
      // Unusable request lines: complete, then refused with error code 0.
      {"PATCH / HTTP/1.1\r\nHost: h\r\n\r\n", Method::UNKNOWN, Protocol::HTTP, 1.1f, "/", "", false,
       false, true},
      {"GET  / HTTP/1.1\r\nHost: h\r\n\r\n", Method::UNKNOWN, Protocol::UNKNOWN, 1.0f, "", "",
       false, false, false},
      {"GET / FOO/1.0\r\n\r\n", Method::GET, Protocol::UNKNOWN, 1.0f, "/", "", false, false, false},
      {"GET /\r\n\r\n", Method::UNKNOWN, Protocol::UNKNOWN, 1.0f, "", "", false, false, false},
      // Read, but not valid: a control byte in the request line (a proxy may end the line at a
      // carriage return, or take a tab for a blank), two Host lines, a field line without a
      // colon, a folded line before the first field.
      {"GET /\rX HTTP/1.1\r\nHost: h\r\n\r\n", Method::GET, Protocol::HTTP, 1.1f, "/\rX", "", true,
       false, false},
      {std::string("GET /a\0b HTTP/1.0\r\n\r\n", 21), Method::GET, Protocol::HTTP, 1.0f,
       std::string("/a\0b", 4), "", true, false, false},
      {"GET /a\tb?c=\x01 HTTP/1.0\r\n\r\n", Method::GET, Protocol::HTTP, 1.0f, "/a\tb", "?c=\x01",
       true, false, false},
      {"GET / HTTP/1.1\x0b\r\nHost: h\r\n\r\n", Method::GET, Protocol::HTTP, 1.1f, "/", "", true,
       false, false},
      {"GET / HTTP/1.1\r\nHost: h\r\nhost: h\r\n\r\n", Method::GET, Protocol::HTTP, 1.1f, "/", "",
       true, false, false},
      {"GET / HTTP/1.0\r\nHost: a\r\nX: 1\r\nHOST: b\r\n\r\n", Method::GET, Protocol::HTTP, 1.0f,
       "/", "", true, false, false},
      {"GET / HTTP/1.1\r\nHost: h\r\nNoColonHere\r\n\r\n", Method::GET, Protocol::HTTP, 1.1f, "/",
       "", true, false, false},
      {"GET / HTTP/1.1\r\n X: folded\r\nHost: h\r\n\r\n", Method::GET, Protocol::HTTP, 1.1f, "/",
       "", true, false, false},
      // A folded line after a field continues it.
      {"GET / HTTP/1.1\r\nHost: h\r\nX: a\r\n\tb\r\n\r\n", Method::GET, Protocol::HTTP, 1.1f, "/",
       "", true, true, true},
      {"SOURCE /live ICE/1.0\r\nHost: h\r\nice-name: a\r\n\r\n", Method::SOURCE, Protocol::ICE,
       1.0f, "/live", "", true, true, false},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.raw));
    Pair pair;
    int r = pair.Feed(c.raw, GetParam());
    EXPECT_TRUE(pair.request->Complete());
    if (c.accepted) {
      EXPECT_EQ(static_cast<int>(c.raw.size()), r);
    } else {
      EXPECT_EQ(SOCKET_ERROR, r);
      EXPECT_EQ(0, pair.request->GetErrorCode());
    }
    EXPECT_EQ(c.method, pair.request->Method());
    EXPECT_EQ(c.protocol, pair.request->Protocol());
    EXPECT_FLOAT_EQ(c.version, pair.request->Version());
    EXPECT_EQ(c.path, pair.request->Path());
    EXPECT_EQ(c.query, pair.request->Query());
    EXPECT_EQ(c.valid, pair.request->Valid());
    EXPECT_EQ(c.keep_alive, pair.request->KeepAlive());
    EXPECT_EQ(c.raw, pair.request->GetRawRequest());
  }
}

// Each pair is split at its first "="; one without any is a name with an empty value.
TEST_P(Feeding, QueryParametersAreReadAsSent) {
  Pair pair;
  pair.Feed("GET /p?x=1&y=%41&z&w=&a=b=c&k=1&k=2 HTTP/1.0\r\n\r\n", GetParam());
  EXPECT_EQ("1", pair.request->GetQuery("x"));
  EXPECT_EQ("A", pair.request->GetQuery("y"));
  EXPECT_EQ("2", pair.request->GetQuery("k"));
  EXPECT_EQ("b=c", pair.request->GetQuery("a"));
  EXPECT_EQ((std::vector<std::string>{"a", "k", "w", "x", "y", "z"}),
            pair.request->GetAllQueryKeys());
  EXPECT_EQ("GET /p?x=1&y=%41&z&w=&a=b=c&k=1&k=2 HTTP/1.0", pair.request->FirstLine());
}

TEST_P(Feeding, IcyPasswordLine) {
  const std::string sixty_nine(69, 'p');
  struct Case {
    std::string line;
    bool login;
  } cases[] = {
      {"secret\r\n", true},      {"user:password\n", true},     {sixty_nine + "\r\n", true},
      {"abcde\r\n", false},      {sixty_nine + "p\r\n", false}, {"pass\x80word\r\n", false},
      {"pass\tword\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Pair pair;
    // The login is recognised as soon as its line has arrived, while the header is incomplete.
    EXPECT_EQ(SOCKET_WOULDBLOCK, pair.Feed(c.line, GetParam()));
    EXPECT_EQ(c.login ? Method::ICY_SOURCE : Method::UNKNOWN, pair.request->Method());
    EXPECT_FALSE(pair.request->Complete());
  }
  Pair login;
  login.Feed("secret\r\n", GetParam());
  EXPECT_EQ("SOURCE", login.request->MethodString());
}

TEST_P(Feeding, HeaderLines) {
  Pair pair;
  std::string raw = "GET / HTTP/1.1\r\n"
                    "Host: example.org:8123\r\n"
                    "X-Rep: 1\r\n"
                    "x-REP: 2\r\n"
                    " 3\r\n"
                    "Multi: one\r\n"
                    "\ttwo\r\n"
                    "NoColonHere\r\n"
                    ": empty name\r\n"
                    "Spaced   :  v  \r\n"
                    "Zero: a";
  raw += '\0';
  raw += "b\r\n\r\n";
  ASSERT_GT(pair.Feed(raw, GetParam()), 0);
  const auto& r = *pair.request;
  EXPECT_EQ("12 3", r.GetHeader("x-rep"));
  EXPECT_EQ("12 3", r.GetHeader("X-REP"));
  EXPECT_EQ("one two", r.GetHeader("multi"));
  EXPECT_EQ("v", r.GetHeader("spaced"));
  EXPECT_EQ("a", r.GetHeader("Zero"));
  EXPECT_EQ("", r.GetHeader("NoColonHere"));
  EXPECT_EQ((std::vector<std::string>{"Host", "Multi", "Spaced", "X-Rep", "Zero"}),
            r.GetAllHeaderKeys());
  // Without a listener's local port (a socket pair has none) the Host header gives the port.
  EXPECT_EQ("example.org", r.Host());
  EXPECT_EQ(8123, r.Port());
}

// A field set on a request after its header came replaces the one it sent, in any case, and
// joins the names the request lists; the rest still read as sent.
TEST(RequestHeaders, FieldsSetAfterTheHeader) {
  Pair pair;
  ASSERT_GT(pair.Feed("GET / HTTP/1.0\r\nUser-Agent: player\r\nHost: h\r\n\r\n", false), 0);
  Request& r = *pair.request;
  r.SetHeader("user-agent", "changed");
  r.SetHeader("Added", "yes");
  EXPECT_EQ("changed", r.GetHeader("User-Agent"));
  EXPECT_EQ("yes", r.GetHeader("ADDED"));
  EXPECT_EQ("h", r.GetHeader("Host"));
  EXPECT_EQ((std::vector<std::string>{"Added", "Host", "User-Agent"}), r.GetAllHeaderKeys());
  EXPECT_EQ("GET / HTTP/1.0\r\nUser-Agent: player\r\nHost: h\r\n\r\n", r.GetRawRequest());
}

// Header texts are copied into answers to other clients (a source's description reaches its
// listeners): control bytes other than a tab leave names and values, so a lone carriage
// return cannot start a header line of its own there.
TEST_P(Feeding, ControlBytesLeaveHeaderNamesAndValues) {
  Pair pair;
  std::string raw = "SOURCE /live HTTP/1.0\r\n"
                    "icy-genre: rock\rSet-Cookie: __quill_sess=attacker-fixed; path=/\r\n"
                    "ice-name: a\x01\x1b[2Jb\x7f\tc\r\n"
                    "ice-description: one\r\n"
                    " more\x0bline\r\n"
                    "X-\x02"
                    "Bell: ok\r\n"
                    "\r\n";
  ASSERT_GT(pair.Feed(raw, GetParam()), 0);
  const auto& r = *pair.request;
  EXPECT_EQ("rockSet-Cookie: __quill_sess=attacker-fixed; path=/", r.GetHeader("icy-genre"));
  EXPECT_EQ("a[2Jb\tc", r.GetHeader("ice-name"));
  EXPECT_EQ("one moreline", r.GetHeader("ice-description"));
  EXPECT_EQ("ok", r.GetHeader("X-Bell"));
  EXPECT_EQ("", r.GetHeader("Set-Cookie"));
}

// A line ends at a line feed, with or without a carriage return before it: the first empty line
// ends the header, and what follows stays unread.
TEST_P(Feeding, HeaderEndsAtTheFirstBlankLineAndLeavesTheRest) {
  const struct {
    std::string header;
    std::string rest;
  } cases[] = {
      // A bare line feed header followed by bytes that hold CR LF CR LF.
      {"GET /x HTTP/1.0\nX: 1\n\n", "ab\r\n\r\n"},
      {"GET /x HTTP/1.0\nX: 1\n\r\n", "GET /y HTTP/1.0\r\nX: 2\r\n\r\n"},
      {"GET /x HTTP/1.0\r\nX: 1\r\n\n", "GET /y HTTP/1.0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.header));
    Pair pair;
    pair.Feed(c.header + c.rest, GetParam());
    EXPECT_TRUE(pair.request->Complete());
    EXPECT_EQ(c.header, pair.request->GetRawRequest());
    EXPECT_EQ("1", pair.request->GetHeader("X"));
    EXPECT_TRUE(pair.request->Valid());
    EXPECT_EQ(c.rest, pair.Unread());
  }
}

TEST_P(Feeding, KeptAliveConnectionCarriesTheNextRequest) {
  Pair pair;
  const std::string first = "GET /one?a=1 HTTP/1.1\r\nHost: h\r\nX-First: 1\r\n\r\n";
  // Longer than the first peek, so the next request's reader has to grow its buffer.
  const std::string second =
      "GET /two HTTP/1.1\r\nHost: h\r\nX-Pad: " + std::string(3000, 'p') + "\r\n\r\n";
  if (GetParam()) {
    ASSERT_EQ(static_cast<int>(first.size()), pair.Feed(first, true));
    pair.Write(second);
  } else {
    pair.Write(first + second);
    ASSERT_EQ(static_cast<int>(first.size()), pair.request->ReadRequest());
  }
  // The first request still answers everything it learnt, and reads nothing more.
  EXPECT_EQ(0, pair.request->ReadRequest());
  EXPECT_EQ(first, pair.request->GetRawRequest());
  EXPECT_EQ("GET /one?a=1 HTTP/1.1", pair.request->FirstLine());
  EXPECT_EQ("1", pair.request->GetHeader("x-first"));
  EXPECT_EQ("1", pair.request->GetQuery("a"));
  EXPECT_TRUE(pair.request->KeepAlive());

  Request next(pair.socket);
  EXPECT_EQ(static_cast<int>(second.size()), next.ReadRequest());
  EXPECT_EQ("/two", next.Path());
  EXPECT_EQ(std::string(3000, 'p'), next.GetHeader("X-Pad"));
  EXPECT_EQ("", next.GetHeader("X-First"));
  EXPECT_EQ(second, next.GetRawRequest());
  EXPECT_EQ("", pair.Unread());
}

struct AcceptCase {
  const char* header; // nullptr: no Accept header
  const char* type;
  bool acceptable;
};

TEST_P(Feeding, AcceptQualities) {
  const AcceptCase cases[] = {
      {nullptr, "audio/mpeg", true},
      {"audio/mpeg;q=0.5, */*;q=0", "audio/mpeg", true},
      {"audio/mpeg;q=0.5, */*;q=0", "audio/aacp", false},
      {"audio/*;q=0.2", "audio/aacp", true},
      {"audio/*;q=0", "audio/aacp", false},
      {"*/*", "video/flv", true},
      {"audio/mpeg;q=", "audio/mpeg", true},
      {"audio/mpeg;q=1.5", "audio/mpeg", true},
      {"audio/mpeg;q=0.x", "audio/mpeg", false},
      {"audio/mpeg;q=.5", "audio/mpeg", true},
      {"audio/mpeg;q=0", "audio/mpeg", false},
      {"Audio/MPEG", "audio/mpeg", false},
      {"text/html", "audio/mpeg", false},
      {"text/html", "", false},
  };
  for (const AcceptCase& c : cases) {
    SCOPED_TRACE(std::string(c.header ? c.header : "(none)") + " / " + c.type);
    Pair pair;
    std::string raw = "GET / HTTP/1.0\r\n";
    if (c.header != nullptr) {
      raw += std::string("Accept: ") + c.header + "\r\n";
    }
    ASSERT_GT(pair.Feed(raw + "\r\n", GetParam()), 0);
    EXPECT_EQ(c.acceptable, pair.request->Acceptable(c.type));
  }
}

TEST_P(Feeding, PreferredProtocol) {
  const struct {
    const char* raw;
    Protocol preferred;
  } cases[] = {
      {"GET /;stream.mp3 HTTP/1.0\r\n\r\n", Protocol::ICY},
      {"GET /live HTTP/1.0\r\nIcy-MetaData: 1\r\n\r\n", Protocol::ICY},
      {"GET /live?http=1 HTTP/1.0\r\nIcy-MetaData: 1\r\n\r\n", Protocol::HTTP},
      {"GET /live?icy=y HTTP/1.0\r\n\r\n", Protocol::ICY},
      {"GET /live?icy= HTTP/1.0\r\n\r\n", Protocol::HTTP},
      {"GET /live ICE/1.0\r\n\r\n", Protocol::ICE},
      {"GET /live ICE/1.0\r\nIcy-MetaData: 0\r\n\r\n", Protocol::ICE},
      // Not valid (HTTP/1.1 without Host): its own protocol.
      {"GET /;x HTTP/1.1\r\nIcy-MetaData: 1\r\n\r\n", Protocol::HTTP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    Pair pair;
    ASSERT_GT(pair.Feed(c.raw, GetParam()), 0);
    EXPECT_EQ(c.preferred, pair.request->GetPreferredProtocol());
  }
}

std::string HeaderOfSize(std::size_t total) {
  std::string head = "GET / HTTP/1.0\r\nX-Pad: ";
  const std::string tail = "\r\n\r\n";
  return head + std::string(total - head.size() - tail.size(), 'a') + tail;
}

// MaxRequestBufferSize bounds the header however it arrives: at once, in pieces or a byte at a
// time, a header of the bound is read and one byte more is refused 507.
TEST(RequestLimits, TheHeaderBoundHoldsHoweverTheHeaderArrives) {
  testsupport::EventLogText();
  const struct {
    const char* bound; // "" for the default, 9216
    std::size_t size;
    bool accepted;
  } cases[] = {
      {"", 9216, true},       {"", 9217, false},       {"", 20000, false},   {"", 70000, false},
      {"1500", 1500, true},   {"1500", 1501, false},   {"1024", 1024, true}, {"1024", 1025, false},
      {"65536", 65536, true}, {"65536", 65537, false},
  };
  auto bound = Config::Get("MaxRequestBufferSize", true);
  for (const auto& c : cases) {
    bound->SetValue(c.bound);
    for (const std::size_t piece : {c.size, std::size_t{1000}, std::size_t{500}, std::size_t{1}}) {
      if (piece == 1 && c.size > 2048) {
        continue; // a byte at a time only where it stays quick
      }
      SCOPED_TRACE(std::string("bound ") + c.bound + ", " + std::to_string(c.size) +
                   " bytes in pieces of " + std::to_string(piece));
      Pair pair;
      const int r = pair.FeedPieces(HeaderOfSize(c.size), piece);
      if (c.accepted) {
        EXPECT_EQ(static_cast<int>(c.size), r);
        EXPECT_TRUE(pair.request->Valid());
      } else {
        EXPECT_EQ(SOCKET_ERROR, r);
        EXPECT_EQ(507, pair.request->GetErrorCode());
        EXPECT_FALSE(pair.request->KeepAlive());
        EXPECT_FALSE(pair.request->Complete());
      }
    }
  }
  bound->SetValue("");
  EXPECT_TRUE(testsupport::WaitForEventLog(
      "Recv Failed: Client Trying to send more than 9.00 KiB of data in their request payload"));
}

TEST(RequestReading, PeerCloseAndReadAfterComplete) {
  Pair pair;
  pair.Write("GET / HTT");
  EXPECT_EQ(SOCKET_WOULDBLOCK, pair.request->ReadRequest());
  close(pair.peer);
  pair.peer = -1;
  EXPECT_EQ(SOCKET_CLOSED, pair.request->ReadRequest());
  EXPECT_FALSE(pair.request->Complete());

  Pair done;
  ASSERT_GT(done.Feed("GET / HTTP/1.0\r\n\r\n", false), 0);
  // Complete: a further step takes nothing.
  EXPECT_EQ(0, done.request->ReadRequest());
}

// Other threads (the panel's request list, a mount registering a listener) read a request while
// its worker parses it; run under ThreadSanitizer this shows every read is published safely.
TEST(RequestThreads, ReadersWhileTheRequestIsParsed) {
  Pair pair;
  std::atomic<bool> done{false};
  std::atomic<int> passes{0};
  std::atomic<std::size_t> seen{0};
  std::thread reader([&] {
    while (!done.load()) {
      const Request& r = *pair.request;
      seen += r.Path().size() + r.Query().size() + r.FirstLine().size() + r.GetRawRequest().size() +
              r.GetHeader("Host").size() + r.GetAllHeaderKeys().size() + r.GetQuery("a").size() +
              r.User().size() + r.GetFormField("f").size() + r.PostData().size() +
              static_cast<std::size_t>(r.Valid()) + static_cast<std::size_t>(r.KeepAlive()) +
              static_cast<std::size_t>(r.Acceptable("audio/mpeg"));
      ++passes;
    }
  });
  ASSERT_TRUE(testsupport::WaitFor([&] { return passes.load() > 0; }, std::chrono::seconds(5)));
  const std::string body = "f=1&g=2";
  const std::string raw = "POST /form?a=b HTTP/1.1\r\nHost: h\r\nAccept: audio/*\r\n"
                          "Content-Type: application/x-www-form-urlencoded\r\n"
                          "Content-Length: 7\r\n\r\n" +
                          body;
  for (std::size_t at = 0; at < raw.size(); ++at) {
    // The last header byte travels with the body, whose step waits for its receive.
    std::size_t count = at + 1 == raw.size() - body.size() ? body.size() + 1 : 1;
    pair.Write(raw.substr(at, count));
    at += count - 1;
    ASSERT_NE(SOCKET_ERROR,
              pair.request->Complete() ? pair.request->ReadBody() : pair.request->ReadRequest());
  }
  ASSERT_EQ(static_cast<int>(body.size()), pair.request->ReadBody());
  done = true;
  reader.join();
  EXPECT_GT(seen.load(), 0u);
  EXPECT_TRUE(pair.request->FormComplete());
  EXPECT_EQ("1", pair.request->GetFormField("f"));
}

} // namespace
