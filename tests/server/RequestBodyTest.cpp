// Request framing and POST bodies over a connected socket pair: lengths and transfer codings,
// what keeps a connection, size and field limits, URL-encoded fields, multipart parts.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/Config.h"
#include "server/Request.h"
#include "server/Socket.h"
#include "support/AllocatedBytes.h"
#include "support/TestAcceptor.h"

namespace {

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

  // One step as a receiver takes it once the body is wanted: the header, then the body.
  int Step() const { return request->Complete() ? request->ReadBody() : request->ReadRequest(); }

  // Reads the header and the body until both are complete or the request fails; answers the
  // bytes taken, or -1.
  int ReadAll() const {
    int total = 0;
    for (int step = 0; step < 10000; ++step) {
      const int r = Step();
      if (r == SOCKET_ERROR) {
        return r;
      }
      total += r > 0 ? r : 0;
      if (request->Complete() && request->FormComplete()) {
        break;
      }
    }
    return total;
  }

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

std::string Post(const std::string& type, const std::string& body) {
  return "POST /admin HTTP/1.1\r\nHost: h\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(RequestBody, UrlEncodedFields) {
  Pair pair;
  pair.Write(Post("application/x-www-form-urlencoded", "a=1&b=&c&d=x%20y&a=2&e=f=g&s=a+b"));
  EXPECT_GT(pair.ReadAll(), 0);
  const Request& r = *pair.request;
  EXPECT_EQ("2", r.GetFormField("a"));
  EXPECT_EQ("", r.GetFormField("b"));
  EXPECT_EQ("x y", r.GetFormField("d"));
  EXPECT_EQ("f=g", r.GetFormField("e"));
  EXPECT_EQ("a b", r.GetFormField("s"));
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c", "d", "e", "s"}), r.GetAllFormFields());
}

TEST(RequestBody, BodyArrivingByteByByte) {
  Pair pair;
  const std::string raw = Post("application/x-www-form-urlencoded", "name=quill&x=%41");
  int total = 0;
  for (std::size_t at = 0; at < raw.size(); ++at) {
    pair.Write(raw.substr(at, 1));
    int r = pair.Step();
    ASSERT_NE(SOCKET_ERROR, r);
    total += r > 0 ? r : 0;
  }
  EXPECT_TRUE(pair.request->FormComplete());
  EXPECT_EQ(static_cast<int>(raw.size()), total);
  EXPECT_EQ("quill", pair.request->GetFormField("name"));
  EXPECT_EQ("A", pair.request->GetFormField("x"));
}

TEST(RequestBody, BodiesThatAreNotDecoded) {
  const struct {
    std::string raw;
    std::string unread; // bytes that must stay in the connection
  } cases[] = {
      {Post("text/plain", "a=1"), ""},
      {Post("application/x-www-form-urlencoded-not", "a=1"), ""},
      {"POST / HTTP/1.0\r\nContent-Length: 0\r\n\r\n", ""},
      // No Content-Length: no body; what follows stays in the connection.
      {"POST / HTTP/1.0\r\n\r\na=1", "a=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    Pair pair;
    pair.Write(c.raw);
    EXPECT_GT(pair.ReadAll(), 0);
    EXPECT_TRUE(pair.request->FormComplete());
    EXPECT_TRUE(pair.request->GetAllFormFields().empty());
    EXPECT_EQ(c.unread, pair.Unread());
  }
}

// Libraries send the media type with a charset, in any case; the parameters are no part of it.
TEST(RequestBody, TheMediaTypeIsReadWithoutItsParameters) {
  for (const char* type :
       {"application/x-www-form-urlencoded; charset=UTF-8", "Application/X-WWW-Form-URLEncoded",
        " application/x-www-form-urlencoded ;charset=utf-8"}) {
    SCOPED_TRACE(type);
    Pair pair;
    pair.Write(Post(type, "a=1&song=Title"));
    EXPECT_GT(pair.ReadAll(), 0);
    EXPECT_EQ("Title", pair.request->GetFormField("song"));
  }
  Pair multipart;
  multipart.Write(Post("Multipart/Form-Data; boundary=XyZ",
                       "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\"\r\n"
                       "Content-Type: text/plain\r\n\r\n123\r\n--XyZ--\r\n"));
  EXPECT_GT(multipart.ReadAll(), 0);
  EXPECT_EQ(1u, multipart.request->GetAllMultipartForm().size());
}

// The header is read alone: the body stays in the connection until its reader asks for it.
TEST(RequestBody, TheHeaderStepLeavesTheBodyUnread) {
  Pair pair;
  const std::string head = "POST /x HTTP/1.1\r\nHost: h\r\nContent-Type: "
                           "application/x-www-form-urlencoded\r\nContent-Length: 7\r\n\r\n";
  pair.Write(head + "a=1&b=2");
  EXPECT_EQ(static_cast<int>(head.size()), pair.request->ReadRequest());
  EXPECT_EQ(0, pair.request->ReadRequest());
  EXPECT_TRUE(pair.request->Complete());
  EXPECT_FALSE(pair.request->FormComplete());
  EXPECT_EQ(7u, pair.request->UnreadBodyBytes());
  EXPECT_EQ(7, pair.request->ReadBody());
  EXPECT_EQ(0u, pair.request->UnreadBodyBytes());
  EXPECT_EQ("2", pair.request->GetFormField("b"));
}

// Fields are counted as they are read, empty ones too: a body of millions of them is given up
// at the bound instead of being split whole.
TEST(RequestBody, FormsWithMoreFieldsThanTheBoundAreRefused413) {
  testsupport::EventLogText();
  const std::string fields(Request::kMaxFormFields - 1, '&');
  std::string parts;
  for (std::size_t i = 0; i <= Request::kMaxFormFields; ++i) {
    parts += "--B\r\n\r\n";
  }
  const struct {
    std::string type;
    std::string body;
    bool refused;
  } cases[] = {
      {"application/x-www-form-urlencoded", fields + "a=1", false},
      {"application/x-www-form-urlencoded", fields + "&a=1", true},
      {"application/x-www-form-urlencoded", std::string(4 * Request::kMaxFormFields, '&'), true},
      {"multipart/form-data; boundary=B", parts + "--B--", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(c.body.size() - 8));
    Pair pair;
    std::thread writer([&] { pair.Write(Post(c.type, c.body)); });
    const int r = pair.ReadAll();
    writer.join();
    if (c.refused) {
      EXPECT_EQ(SOCKET_ERROR, r);
      EXPECT_EQ(413, pair.request->GetErrorCode());
      EXPECT_FALSE(pair.request->KeepAlive());
      EXPECT_TRUE(pair.request->GetAllFormFields().empty());
    } else {
      EXPECT_GT(r, 0);
      EXPECT_EQ("1", pair.request->GetFormField("a"));
    }
  }
  EXPECT_TRUE(testsupport::WaitForEventLog("> Recv Failed: Client sent a form of more than 65536 "
                                           "fields"));
}

// A length that is not a plain number cannot frame the body: the request is invalid (the
// receiver answers 400 and closes) and nothing after the header is taken as its body.
TEST(RequestBody, MalformedLengthMakesTheRequestInvalid) {
  for (const char* method : {"POST", "GET"}) {
    for (const char* length : {"-1", "-3", "abc", "1a", "+5", "0x10", "5 5", ""}) {
      SCOPED_TRACE(std::string(method) + " Content-Length: '" + length + "'");
      Pair pair;
      pair.Write(std::string(method) + " /x HTTP/1.1\r\nHost: h\r\nContent-Length: " + length +
                 "\r\n\r\na=1");
      EXPECT_GT(pair.ReadAll(), 0);
      EXPECT_TRUE(pair.request->Complete());
      EXPECT_FALSE(pair.request->Valid());
      EXPECT_EQ("a=1", pair.Unread());
    }
  }
  Pair plain;
  plain.Write("GET /x HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n");
  EXPECT_GT(plain.ReadAll(), 0);
  EXPECT_TRUE(plain.request->Valid());
}

TEST(RequestBody, RepeatedLengthsMakeTheRequestInvalid) {
  for (const char* second : {"5", "3", "0"}) {
    SCOPED_TRACE(std::string("second Content-Length: ") + second);
    Pair pair;
    pair.Write(std::string("POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\ncontent-length: ") +
               second + "\r\n\r\na=1&b");
    EXPECT_GT(pair.ReadAll(), 0);
    EXPECT_FALSE(pair.request->Valid());
  }
}

// Field lines HTTP/1.1 refuses make the request invalid (400 and the connection's end), whatever
// field they name; what real clients send beside them stays valid.
TEST(RequestBody, FieldLinesHttpRefusesMakeTheRequestInvalid) {
  using namespace std::string_literals;
  const struct {
    std::string line;
    bool valid;
  } cases[] = {
      {"Content-Length : 5", false},
      {"Content-Length\t: 5", false},
      {"Content-Length\x0b: 5", false},
      {"Content-Length: 0\x00"
       "5"s,
       false},
      {"Content-Length: 5\x0b", false},
      {"Content-Length: \x7f"
       "5",
       false},
      {"Content-Length: 5\rX-Other: 1", false},
      {"Transfer-Encoding\x0c: chunked", false},
      {"Content-Length: 5\r\n \x01", false},
      {"X-Other : 1", false},
      {"X-Ot\x00her: 1"s, false},
      {"X-Other: a\x00"
       "b"s,
       false},
      {"X Other: 1", false},
      {": 1", false},
      {"Content-Length:5", true},
      {"Content-Length: 5 \t", true},
      {"Content-Length:\t5", true},
      {"icy-metadata:1", true},
      {"ice-description: caf\xe9 \x01old encoder", true},
      {"User-Agent: a\r\n\tfolded", true},
  };
  for (const auto& c : cases) {
    for (bool byte_by_byte : {false, true}) {
      SCOPED_TRACE(testing::PrintToString(c.line) + (byte_by_byte ? " byte by byte" : " whole"));
      Pair pair;
      const std::string raw =
          "POST /x HTTP/1.1\r\nHost: h\r\n" + c.line +
          (c.line.find("Content-Length") == std::string::npos ? "\r\nContent-Length: 5" : "") +
          "\r\n\r\na=1&b";
      if (byte_by_byte) {
        for (char ch : raw) {
          pair.Write(std::string(1, ch));
          if (!pair.request->Complete()) {
            ASSERT_NE(SOCKET_ERROR, pair.request->ReadRequest());
          }
        }
      } else {
        pair.Write(raw);
      }
      EXPECT_NE(SOCKET_ERROR, pair.ReadAll());
      EXPECT_TRUE(pair.request->Complete());
      EXPECT_EQ(c.valid, pair.request->Valid());
      EXPECT_EQ(c.valid, pair.request->KeepAlive());
      if (!c.valid) {
        // Nothing after the header is read as a body.
        EXPECT_EQ("a=1&b", pair.Unread());
      }
    }
  }
}

// A body that nobody reads must not be read as the next request on the connection: only a
// small POST body sent at once is dropped before it; other bodies end the connection.
TEST(RequestBody, ABodyNoHandlerReadsEndsTheConnectionAfterTheAnswer) {
  struct Case {
    std::string head;
    bool keep_alive;
  };
  const std::string limit = std::to_string(Request::kDroppedBodyLimit);
  const std::string beyond = std::to_string(Request::kDroppedBodyLimit + 1);
  const Case cases[] = {
      {"GET /x HTTP/1.1\r\nHost: h\r\nContent-Length: 14\r\n\r\n", false},
      {"DELETE /x HTTP/1.1\r\nHost: h\r\nContent-Length: 14\r\n\r\n", false},
      {"GET /x HTTP/1.1\r\nHost: h\r\nContent-Length: 00\r\n\r\n", true},
      {"GET /x HTTP/1.1\r\nHost: h\r\n\r\n", true},
      {"POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: " + limit + "\r\n\r\n", true},
      {"POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: " + beyond + "\r\n\r\n", false},
      {"POST /x HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n", false},
      {"POST /x HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 0\r\n\r\n", true},
      // A source's stream follows its request, whatever frames it.
      {"PUT /live HTTP/1.1\r\nHost: h\r\n\r\n", false},
      {"PUT /live HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n", false},
      {"SOURCE /live HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    Pair pair;
    pair.Write(c.head + "GET /y HTTP/1.1\r\n\r\n");
    EXPECT_GT(pair.request->ReadRequest(), 0);
    EXPECT_TRUE(pair.request->Valid());
    EXPECT_EQ(pair.request->KeepAlive(), c.keep_alive);
  }
}

// A request framed two ways lets a proxy and this server disagree on where it ends: it is
// refused (the receiver answers 400 and closes), as is a coding this server does not read. Only
// a source's stream may come in chunks.
TEST(RequestBody, TransferCodingsFrameOnlyASourcesStream) {
  struct Case {
    const char* head;
    bool valid;
  };
  const Case cases[] = {
      {"POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n", false},
      {"PUT /live HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n",
       false},
      {"POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n", false},
      {"GET /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n", false},
      {"PUT /live HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n", false},
      {"PUT /live HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
       "chunked\r\n",
       false},
      {"PUT /live HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: identity\r\n", false},
      {"PUT /live HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n", true},
      {"SOURCE /live HTTP/1.1\r\nHost: h\r\nTransfer-Encoding:  Chunked \r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    Pair pair;
    pair.Write(std::string(c.head) + "\r\n4\r\nabcd\r\n0\r\n\r\n");
    EXPECT_GT(pair.request->ReadRequest(), 0);
    EXPECT_EQ(pair.request->Valid(), c.valid);
    if (c.valid) {
      EXPECT_TRUE(pair.request->ChunkedBody());
    }
    EXPECT_FALSE(pair.request->KeepAlive());
    EXPECT_EQ(0u, pair.request->UnreadBodyBytes());
    EXPECT_EQ("4\r\nabcd\r\n0\r\n\r\n", pair.Unread()) << "the body stays unread";
  }
}

// One empty line before a request line is no part of it: clients send one after a POST body on
// a kept connection. A second is.
TEST(RequestBody, OneEmptyLineBeforeTheRequestLineIsSkipped) {
  struct Case {
    std::vector<std::string> pieces;
    bool valid;
  };
  const Case cases[] = {
      {{"\r\nGET /a HTTP/1.1\r\nHost: h\r\n\r\n"}, true},
      {{"\nGET /a HTTP/1.0\r\n\r\n"}, true},
      {{"\r", "\n", "GET /a HTTP/1.0\r\n\r\n"}, true},
      {{"\r\n\r\nGET /a HTTP/1.1\r\nHost: h\r\n\r\n"}, false},
      {{"\r\n", "\r\nGET /a HTTP/1.1\r\nHost: h\r\n\r\n"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pieces.front() + "...");
    Pair pair;
    for (const std::string& piece : c.pieces) {
      pair.Write(piece);
      pair.request->ReadRequest();
    }
    EXPECT_TRUE(pair.request->Complete());
    EXPECT_EQ(pair.request->Valid(), c.valid);
    if (c.valid) {
      EXPECT_EQ("/a", pair.request->Path());
      EXPECT_EQ("GET /a HTTP/1.", pair.request->FirstLine().substr(0, 14));
    }
  }
}

// The request after one whose body nobody read drops that body first, as it arrives.
TEST(RequestBody, TheNextRequestDropsTheBodyLeftBeforeIt) {
  Pair pair;
  pair.request->SkipBeforeHeader(7);
  pair.Write("a=1");
  EXPECT_EQ(SOCKET_WOULDBLOCK, pair.request->ReadRequest());
  pair.Write("&b=2\r\nGET /next HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_GT(pair.request->ReadRequest(), 0);
  EXPECT_TRUE(pair.request->Valid());
  EXPECT_EQ("/next", pair.request->Path());
  EXPECT_EQ("", pair.Unread());
}

// A body step takes what has arrived and never waits for the rest: a client that sends a byte
// now and then holds no worker.
TEST(RequestBody, StepsNeverWaitForBytesStillToCome) {
  Pair pair;
  pair.Write("POST /x HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded"
             "\r\nContent-Length: 7\r\n\r\na=");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_GT(pair.request->ReadRequest(), 0);
  EXPECT_EQ(2, pair.request->ReadBody());
  EXPECT_EQ(0, pair.request->ReadBody());
  EXPECT_EQ(0, pair.request->ReadBody());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_FALSE(pair.request->FormComplete());
  pair.Write("1&b=2");
  EXPECT_EQ(5, pair.request->ReadBody());
  EXPECT_TRUE(pair.request->FormComplete());
  EXPECT_EQ("1", pair.request->GetFormField("a"));
  EXPECT_EQ("2", pair.request->GetFormField("b"));
}

// Only the form rules read a body: another body is taken off the connection and dropped, in
// steps, so the next request on the connection starts right after it.
TEST(RequestBody, BodiesNoFormRuleReadsAreTakenButNotKept) {
  const std::string body(3 * 1024 * 1024 + 7, 'z');
  Pair pair;
  const std::string next = "GET /next HTTP/1.1\r\nHost: h\r\n\r\n";
  std::thread writer([&] { pair.Write(Post("application/octet-stream", body) + next); });
  int largest = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!(pair.request->Complete() && pair.request->FormComplete()) &&
         std::chrono::steady_clock::now() < deadline) {
    const int r = pair.Step();
    ASSERT_NE(SOCKET_ERROR, r);
    largest = std::max(largest, r);
  }
  writer.join();
  EXPECT_TRUE(pair.request->FormComplete());
  EXPECT_TRUE(pair.request->PostData().empty());
  // A step stops after the receive that passes a mebibyte.
  EXPECT_LE(largest, 1024 * 1024 + 64 * 1024) << "one step takes about a mebibyte of body";
  EXPECT_EQ(next, pair.Unread());

  Pair form;
  form.Write(Post("application/x-www-form-urlencoded", "k=v"));
  EXPECT_GT(form.ReadAll(), 0);
  const std::vector<char> kept = form.request->PostData();
  EXPECT_EQ("k=v", std::string(kept.begin(), kept.end()));
}

TEST(RequestBody, LengthAboveUploadLimitIsRefusedBeforeAnyBodyByte) {
  testsupport::EventLogText();
  // 4294967297 would read as 1 if only 32 bits were kept.
  for (const char* length : {"104857601", "4294967297", "99999999999999999999999"}) {
    SCOPED_TRACE(length);
    Pair pair;
    pair.Write(std::string("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: ") + length +
               "\r\n\r\nxyz");
    EXPECT_GT(pair.request->ReadRequest(), 0);
    EXPECT_EQ(SOCKET_ERROR, pair.request->ReadBody());
    EXPECT_EQ(507, pair.request->GetErrorCode());
    EXPECT_FALSE(pair.request->KeepAlive());
    EXPECT_EQ("xyz", pair.Unread());
  }
  EXPECT_TRUE(testsupport::WaitForEventLog(
      "Recv Failed: Client Trying to send more than 100.00 MiB of data in their request payload"));
}

// A negative limit would read as about 4 GiB: it is read as the default (the loader tells it).
TEST(RequestBody, ANegativeUploadLimitIsReadAsTheDefault) {
  auto node = Config::Get("UploadLimit", true);
  node->SetValue("-1");
  EXPECT_EQ(104857600u, Request::UploadLimit());
  Pair pair;
  pair.Write("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 104857601\r\n\r\nxyz");
  EXPECT_GT(pair.request->ReadRequest(), 0);
  EXPECT_EQ(SOCKET_ERROR, pair.request->ReadBody());
  EXPECT_EQ(507, pair.request->GetErrorCode());
  node->SetValue("");
}

TEST(RequestBody, PeerClosingDuringTheBody) {
  Pair pair;
  pair.Write("POST / HTTP/1.0\r\nContent-Length: 10\r\n\r\nabc");
  EXPECT_GT(pair.request->ReadRequest(), 0);
  EXPECT_EQ(3, pair.request->ReadBody());
  close(pair.peer);
  pair.peer = -1;
  EXPECT_EQ(0, pair.request->ReadBody());
  EXPECT_FALSE(pair.request->FormComplete());
}

const char* const kMultipartBody =
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"note\"\r\n"
    "\r\n"
    "hello\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"upload\"; filename=\"song.txt\"\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "12345\r\n"
    "--XyZ--\r\n";

TEST(RequestBody, MultipartFilePart) {
  testsupport::EventLogText();
  Pair pair;
  pair.Write(Post("multipart/form-data; boundary=XyZ", kMultipartBody));
  EXPECT_GT(pair.ReadAll(), 0);
  auto uploads = pair.request->GetAllMultipartForm();
  ASSERT_EQ(1u, uploads.size());
  const auto& part = uploads.front();
  EXPECT_EQ("upload", part.name);
  EXPECT_EQ("song.txt", part.filename);
  EXPECT_EQ("text/plain", part.content_type);
  EXPECT_EQ("12345", std::string(part.data.begin(), part.data.end()));
  EXPECT_TRUE(pair.request->GetAllFormFields().empty());
  EXPECT_TRUE(testsupport::WaitForEventLog("> Received File: song.txt of type text/plain (5 B)"));
}

// A multipart body is read only with a boundary of 1 to 70 bytes: without one, or with a longer
// one, it is answered 400 before a byte of it is read, so a long boundary costs nothing whatever
// the body holds. Bodies of dashes, which a boundary of dashes matches everywhere.
TEST(RequestBody, MultipartBodiesNeedABoundaryOf1To70Bytes) {
  testsupport::EventLogText();
  const std::string dashes(Request::kDroppedBodyLimit, '-');
  const char* const kNone = "> Multipart form data submitted with no boundary defined.";
  const struct {
    std::string type;
    const char* logged; // null when the body is read
  } cases[] = {
      {"multipart/form-data; boundary=-", nullptr},
      {"multipart/form-data; boundary=" + std::string(70, '-'), nullptr},
      {"multipart/form-data; boundary=\"" + std::string(70, '-') + "\"", nullptr},
      {"multipart/form-data; boundary=" + std::string(71, '-'),
       "> Recv Failed: a multipart boundary of 71 bytes, more than 70; answered 400"},
      {"multipart/form-data; boundary=" + std::string(9000, '-'),
       "> Recv Failed: a multipart boundary of 9000 bytes, more than 70; answered 400"},
      {"multipart/form-data", kNone},
      {"multipart/form-data; charset=utf-8", kNone},
      {"multipart/form-data; boundary", kNone},
      {"multipart/form-data; boundary=", kNone},
      {"multipart/form-data; boundary=\"\"", kNone},
      {"multipart/form-data; not-boundary=XyZ", kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type.substr(0, 100));
    Pair pair;
    pair.Write(Post(c.type, dashes));
    if (c.logged == nullptr) {
      EXPECT_GT(pair.ReadAll(), 0);
      EXPECT_TRUE(pair.request->FormComplete());
      EXPECT_TRUE(pair.request->GetAllMultipartForm().empty());
      continue;
    }
    EXPECT_EQ(SOCKET_ERROR, pair.ReadAll());
    EXPECT_EQ(400, pair.request->GetErrorCode());
    EXPECT_FALSE(pair.request->KeepAlive());
    EXPECT_EQ(0u, Request::BodyBytesHeld());
    EXPECT_EQ(pair.Unread().size(), dashes.size()) << "nothing read";
    EXPECT_TRUE(testsupport::WaitForEventLog(c.logged));
  }
}

TEST(RequestBody, MisshapenMultipartChunksStoreNothing) {
  const char* bodies[] = {
      // File part whose headers never end.
      "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\"\r\n"
      "Content-Type: text/plain\r\n--B--",
      // Empty line right before the next boundary: the data range is reversed.
      "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\"\r\n"
      "Content-Type: text/plain\r\n\r\n--B--",
      // An empty file.
      "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\"\r\n"
      "Content-Type: text/plain\r\n\r\n\r\n--B--",
      // Header lines with nothing after the colon; a file part without a type.
      "--B\r\nContent-Disposition:\r\nContent-Type:\r\n\r\nx\r\n--B\r\n"
      "Content-Disposition: form-data; filename=\"a\"\r\n\r\nxyz\r\n--B--",
      // Boundary bytes right at the end.
      "B",
      "BB",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    Pair pair;
    pair.Write(Post("multipart/form-data; boundary=B", body));
    EXPECT_GT(pair.ReadAll(), 0);
    EXPECT_TRUE(pair.request->FormComplete());
    EXPECT_TRUE(pair.request->GetAllMultipartForm().empty());
  }
}

// Forms read as they were sent: a URL-encoded pair split at its first "=" (one without any is a
// name with an empty value), and a multipart body by the boundary parameter wherever it stands
// among the type's parameters, quoted or not, whatever it holds. Each fed whole and byte by byte.
TEST(RequestBody, FormsAreReadAsSent) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  using Files = std::vector<std::vector<std::string>>; // name, file name, type, data
  const auto part = [](const std::string& boundary, const std::string& data) {
    return "--" + boundary +
           "\r\nContent-Disposition: form-data; name=\"upload\"; filename=\"song.txt\"\r\n"
           "Content-Type: text/plain\r\n\r\n" +
           data + "\r\n--" + boundary + "--\r\n";
  };
  const Files hello = {{"upload", "song.txt", "text/plain", "hello"}};
  const struct {
    std::string type;
    std::string body;
    Fields fields;
    Files files;
  } cases[] = {
      {"application/x-www-form-urlencoded", "e=f=g&t=a%3Db", {{"e", "f=g"}, {"t", "a=b"}}, {}},
      {"application/x-www-form-urlencoded",
       "==&flag&&x=1&",
       {{"", "="}, {"flag", ""}, {"x", "1"}},
       {}},
      {"application/x-www-form-urlencoded", "a", {{"a", ""}}, {}},
      {"application/x-www-form-urlencoded",
       "%zz=%4&s=%E2%80%99+x",
       {{"%zz", "%4"}, {"s", "\xE2\x80\x99 x"}},
       {}},
      {"multipart/form-data; charset=utf-8; boundary=XyZ", part("XyZ", "hello"), {}, hello},
      {"multipart/form-data; boundary=\"XyZ\"", part("XyZ", "hello"), {}, hello},
      {"multipart/form-data; boundary=\"a=b\"", part("a=b", "hello"), {}, hello},
      {"multipart/form-data; boundary=a=b", part("a=b", "hello"), {}, hello},
      {"multipart/form-data;BOUNDARY=\"with space\\\"q\";charset=utf-8",
       part("with space\"q", "hello"),
       {},
       hello},
      {"multipart/form-data; boundary=----=_Part_7", part("----=_Part_7", "hello"), {}, hello},
      {"multipart/form-data; boundary=" + std::string(68, '-') + "7z",
       part(std::string(68, '-') + "7z", "hello"),
       {},
       hello},
      // The boundary's text inside the data, not as a delimiter line of its own.
      {"multipart/form-data; boundary=B",
       part("B", "x--B\r\n--By\r\n--B-"),
       {},
       {{"upload", "song.txt", "text/plain", "x--B\r\n--By\r\n--B-"}}},
      // A delimiter line's own line end leads no delimiter after it: what follows is its part.
      {"multipart/form-data; boundary=B",
       "--B\r\n--B\r\nContent-Disposition: form-data; name=\"n\"; filename=\"a\"\r\n"
       "Content-Type: text/plain\r\n\r\ndata\r\n--B--",
       {},
       {{"n", "a", "text/plain", "data"}}},
      // A preamble, blanks after a delimiter, an epilogue; a quoted file name with a ";".
      {"multipart/form-data; boundary=B",
       "preamble\r\n--B \t\r\nContent-Disposition: form-data; name=\"n\"; filename=\"a;b.txt\"\r\n"
       "Content-Type: text/plain\r\n\r\n12345\r\n--B--\r\nepilogue",
       {},
       {{"n", "a;b.txt", "text/plain", "12345"}}},
  };
  for (const auto& c : cases) {
    for (bool byte_by_byte : {false, true}) {
      SCOPED_TRACE(c.type + " " + testing::PrintToString(c.body) +
                   (byte_by_byte ? " byte by byte" : " whole"));
      Pair pair;
      const std::string raw = Post(c.type, c.body);
      if (byte_by_byte) {
        for (char ch : raw) {
          pair.Write(std::string(1, ch));
          ASSERT_NE(SOCKET_ERROR, pair.Step());
        }
      } else {
        pair.Write(raw);
        ASSERT_NE(SOCKET_ERROR, pair.ReadAll());
      }
      ASSERT_TRUE(pair.request->FormComplete());
      Fields fields;
      for (const std::string& name : pair.request->GetAllFormFields()) {
        fields.emplace_back(name, pair.request->GetFormField(name));
      }
      EXPECT_EQ(c.fields, fields);
      Files files;
      for (const auto& upload : pair.request->GetAllMultipartForm()) {
        files.push_back({upload.name, upload.filename, upload.content_type,
                         std::string(upload.data.begin(), upload.data.end())});
      }
      EXPECT_EQ(c.files, files);
    }
  }
}

// A kept form holds about its own size: its buffer is its Content-Length from the start, and its
// fields are decoded where they lie. Its bytes go back once its answer is made.
TEST(RequestBody, AFormHoldsAboutItsSizeAndGivesItBack) {
  constexpr std::size_t kValueBytes = 16u * 1024 * 1024;
  std::string body = "k=1&v=";
  while (body.size() < kValueBytes) {
    body += "x%41+";
  }
  const std::string raw = Post("application/x-www-form-urlencoded", body);
  Pair pair;
  const std::size_t before = testsupport::AllocatedBytes();
  std::thread writer([&] { pair.Write(raw); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!(pair.request->Complete() && pair.request->FormComplete()) &&
         std::chrono::steady_clock::now() < deadline) {
    ASSERT_NE(SOCKET_ERROR, pair.Step());
  }
  writer.join();
  ASSERT_TRUE(pair.request->FormComplete());
  const std::size_t held = testsupport::AllocatedBytes() - before;
  EXPECT_LE(held, body.size() + 1024 * 1024) << "a body of " << body.size() << " bytes";
  EXPECT_EQ("1", pair.request->GetFormField("k"));
  {
    const std::string value = pair.request->GetFormField("v");
    EXPECT_EQ((body.size() - 6) / 5 * 3, value.size());
    EXPECT_EQ("xA xA ", value.substr(0, 6));
  }
  EXPECT_EQ(body.size(), Request::BodyBytesHeld());
  pair.request->ReleaseBody();
  EXPECT_EQ(0u, Request::BodyBytesHeld());
  EXPECT_TRUE(pair.request->GetFormField("v").empty());
  EXPECT_LE(testsupport::AllocatedBytes(), before + 1024 * 1024);
}

// The header of a URL-encoded form of `length` bytes and its first three.
std::string FormStart(std::uint64_t length) {
  return "POST /admin HTTP/1.1\r\nHost: h\r\nContent-Type: "
         "application/x-www-form-urlencoded\r\nContent-Length: " +
         std::to_string(length) + "\r\n\r\na=1";
}

// The form bodies read at once have a bound across all requests: one past it is answered 503
// before a byte of it is read, and a small form still finds room beside large ones. A body's
// bytes go back when its request ends. Administrators' bodies, each account its own, so that
// only the bound itself refuses.
TEST(RequestBody, BodiesPastTheirBoundAreRefused503Unread) {
  testsupport::EventLogText();
  const std::uint64_t large = Request::UploadLimit();
  ASSERT_EQ(Request::kBodiesBound, Request::LargeBodiesBound());
  ASSERT_LE(2 * large, Request::kBodiesBound);
  ASSERT_GT(3 * large, Request::kBodiesBound);
  int accounts = 0;
  const auto start = [&](Pair& pair, std::uint64_t length) {
    pair.Write(FormStart(length));
    EXPECT_GT(pair.request->ReadRequest(), 0);
    pair.request->SetBodyAccount("admin" + std::to_string(++accounts % 4), true);
    return pair.request->ReadBody();
  };
  {
    auto first = std::make_unique<Pair>();
    Pair second;
    EXPECT_EQ(3, start(*first, large));
    EXPECT_EQ(3, start(second, large));
    EXPECT_EQ(2 * large, Request::BodyBytesHeld());
    Pair refused;
    EXPECT_EQ(SOCKET_ERROR, start(refused, large));
    EXPECT_EQ(503, refused.request->GetErrorCode());
    EXPECT_FALSE(refused.request->KeepAlive());
    EXPECT_EQ("a=1", refused.Unread());
    // Small forms have a part of their own.
    std::vector<std::unique_ptr<Pair>> small;
    for (std::uint64_t held = 0; held + Request::kDroppedBodyLimit <= Request::kSmallBodiesBound;
         held += Request::kDroppedBodyLimit) {
      small.push_back(std::make_unique<Pair>());
      EXPECT_EQ(3, start(*small.back(), Request::kDroppedBodyLimit));
    }
    Pair small_refused;
    EXPECT_EQ(SOCKET_ERROR, start(small_refused, 3));
    EXPECT_EQ(503, small_refused.request->GetErrorCode());
    small.clear();
    Pair small_again;
    small_again.Write(FormStart(3));
    EXPECT_GT(small_again.ReadAll(), 0);
    EXPECT_EQ("1", small_again.request->GetFormField("a"));
    // Once one large body's request ends, another large one is read.
    first.reset();
    Pair after;
    EXPECT_EQ(3, start(after, large));
  }
  EXPECT_EQ(0u, Request::BodyBytesHeld());
  EXPECT_TRUE(testsupport::WaitForEventLog("> Recv Failed: no room for a body of 100.00 MiB beside "
                                           "the bodies being read; answered 503"));
}

// A form of `length` bytes for the account, its first bytes sent: the pair while its body is
// kept, or null once it is answered 503 unread.
std::unique_ptr<Pair> HoldBody(std::uint64_t length, const std::string& account,
                               bool administrator) {
  auto pair = std::make_unique<Pair>();
  pair->Write(FormStart(length));
  EXPECT_GT(pair->request->ReadRequest(), 0);
  pair->request->SetBodyAccount(account, administrator);
  if (pair->request->ReadBody() == 3) {
    return pair;
  }
  EXPECT_EQ(503, pair->request->GetErrorCode());
  EXPECT_EQ("a=1", pair->Unread());
  return nullptr;
}

// Of each bound, one account holds at most its part and the accounts that are no
// Administrators together theirs: an account that sends bodies slowly keeps out neither another
// account nor an Administrator, whose bodies still fill the bound. Of the others' part of small
// forms, the last is only for the form of an account that holds none, one form each.
TEST(RequestBody, OneAccountAndTheOthersHoldOnlyTheirPartsOfEachBound) {
  struct Case {
    const char* name;
    std::uint64_t bound;
    std::uint64_t body;
    std::uint64_t fresh; // kept from the accounts that hold a body
  };
  const Case cases[] = {
      {"small forms", Request::kSmallBodiesBound, Request::kDroppedBodyLimit,
       Request::kFreshFormsPart},
      {"large forms", Request::LargeBodiesBound(), Request::LargeBodiesBound() / 16, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<Pair>> held;
    // Holds bodies for the account until one is refused; answers how many it holds.
    const auto fill = [&](const std::string& account, bool administrator) {
      std::uint64_t taken = 0;
      while (auto pair = HoldBody(c.body, account, administrator)) {
        held.push_back(std::move(pair));
        ++taken;
      }
      return taken;
    };
    EXPECT_EQ(fill("deejay", false), Request::AccountPart(c.bound) / c.body);
    EXPECT_EQ(fill("other", false),
              (Request::OthersPart(c.bound) - c.fresh - Request::AccountPart(c.bound)) / c.body);
    for (std::uint64_t i = 0; i < c.fresh / c.body; ++i) {
      EXPECT_EQ(fill("fresh" + std::to_string(i), false), 1u) << i;
    }
    EXPECT_EQ(fill("", false), 0u) << "the others' part is full";
    EXPECT_EQ(fill("admin", true), (c.bound - Request::OthersPart(c.bound)) / c.body);
    EXPECT_EQ(fill("admin2", true), 0u) << "the bound is full";
    EXPECT_EQ(c.bound, Request::BodyBytesHeld());
    // What one account gives back is for anyone within their parts.
    held.erase(held.begin());
    EXPECT_EQ(fill("third", false), 1u);
    held.clear();
    EXPECT_EQ(0u, Request::BodyBytesHeld());
  }

  // A limit past half of kBodiesBound doubles the large bound, so that an account's part holds
  // one body of the limit.
  auto node = Config::Get("UploadLimit", true);
  node->SetValue("209715200");
  const std::uint64_t limit = Request::UploadLimit();
  EXPECT_EQ(2 * limit, Request::LargeBodiesBound());
  {
    auto deejay = HoldBody(limit, "deejay", false);
    EXPECT_NE(deejay, nullptr);
    EXPECT_EQ(HoldBody(limit, "other", false), nullptr) << "past the others' part";
    EXPECT_NE(HoldBody(limit, "admin", true), nullptr);
  }
  node->SetValue("");
  EXPECT_EQ(0u, Request::BodyBytesHeld());
}

} // namespace
