// The request of an outgoing call, stepped as the outgoing client steps it: the exact request
// text a peer receives, reply parsing, however the reply arrives, and unreachable addresses. (The
// whole call on the client's loop, reply bodies, real servers and TLS: outgoing/HttpClientTest.)

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server/Request.h"
#include "server/Socket.h"
#include "support/CapturePeer.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using Method = Request::RequestMethod;
using Protocol = Request::RequestProtocol;
using testsupport::CapturePeer;

// A bound on a hung client, not a speed test: an 8 MB send under sanitizers on a busy machine
// takes seconds.
constexpr auto kDriveLimit = 30s;

// Repeats InitiateRequest the way its users do, until it answers anything but -2.
int Drive(Request& request) {
  const auto deadline = std::chrono::steady_clock::now() + kDriveLimit;
  int r = SOCKET_WOULDBLOCK;
  while ((r = request.InitiateRequest()) == SOCKET_WOULDBLOCK &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  return r;
}

std::vector<CapturePeer::Piece> Reply(const std::string& bytes) { return {{bytes, {}}}; }

struct TextCase {
  const char* name;
  std::string url_tail; // after "127.0.0.1:<port>", or a whole URL with {port}
  Method method;
  std::string body;
  Protocol protocol;
  float version;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string expected; // {host} stands for 127.0.0.1:<port>
};

std::string Fill(std::string text, const std::string& key, const std::string& value) {
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key)) {
    text.replace(at, key.size(), value);
  }
  return text;
}

TEST(RequestClientTest, RequestTextAsThePeerReceivesIt) {
  const std::string form = "application/x-www-form-urlencoded";
  const std::vector<TextCase> cases = {
      {"plain GET, no query",
       "http://{host}/path",
       Method::GET,
       "",
       Protocol::HTTP,
       1.0f,
       {},
       "GET /path HTTP/1.0\r\nHost: {host}\r\n\r\n"},
      {"query after the path",
       "http://{host}/p?a=1&b=x",
       Method::GET,
       "",
       Protocol::HTTP,
       1.1f,
       {},
       "GET /p?a=1&b=x HTTP/1.1\r\nHost: {host}\r\n\r\n"},
      {"POST body with its two lines",
       "http://{host}/f",
       Method::POST,
       "a=1&b=2",
       Protocol::HTTP,
       1.0f,
       {},
       "POST /f HTTP/1.0\r\nHost: {host}\r\nContent-Length: 7\r\nContent-Type: " + form +
           "\r\n\r\na=1&b=2"},
      {"POST without body",
       "http://{host}/f",
       Method::POST,
       "",
       Protocol::HTTP,
       1.0f,
       {},
       "POST /f HTTP/1.0\r\nHost: {host}\r\n\r\n"},
      {"GET ignores a body",
       "http://{host}/f",
       Method::GET,
       "a=1",
       Protocol::HTTP,
       1.0f,
       {},
       "GET /f HTTP/1.0\r\nHost: {host}\r\n\r\n"},
      {"set headers in name order after the body lines",
       "http://{host}/h",
       Method::POST,
       "x=1",
       Protocol::HTTP,
       1.1f,
       {{"X-b", "2"}, {"User-Agent", "ua"}, {"accept", "*/*"}},
       "POST /h HTTP/1.1\r\nHost: {host}\r\nContent-Length: 3\r\nContent-Type: " + form +
           "\r\naccept: */*\r\nUser-Agent: ua\r\nX-b: 2\r\n\r\nx=1"},
      {"Basic from the URL, empty password",
       "http://user:@{host}/",
       Method::GET,
       "",
       Protocol::HTTP,
       1.0f,
       {},
       "GET / HTTP/1.0\r\nHost: {host}\r\nAuthorization: Basic dXNlcjo=\r\n\r\n"},
      {"Basic after the set headers",
       "http://u:p@{host}/",
       Method::GET,
       "",
       Protocol::HTTP,
       1.0f,
       {{"Icy-MetaData", "1"}},
       "GET / HTTP/1.0\r\nHost: {host}\r\nIcy-MetaData: 1\r\nAuthorization: Basic dTpw\r\n\r\n"},
      {"ICY has no version",
       "http://{host}/live",
       Method::GET,
       "",
       Protocol::ICY,
       1.0f,
       {},
       "GET /live ICY\r\nHost: {host}\r\n\r\n"},
      {"path goes out encoded",
       "http://{host}/my%20stream%25x",
       Method::GET,
       "",
       Protocol::HTTP,
       1.0f,
       {},
       "GET /my%20stream%25x HTTP/1.0\r\nHost: {host}\r\n\r\n"},
      {"path and query as written, plus signs and escapes kept",
       "http://{host}/a+b%2Fc?x=a+b%26",
       Method::GET,
       "",
       Protocol::HTTP,
       1.0f,
       {},
       "GET /a+b%2Fc?x=a+b%26 HTTP/1.0\r\nHost: {host}\r\n\r\n"},
      {"a query right after the host",
       "http://{host}?x=/live",
       Method::GET,
       "",
       Protocol::HTTP,
       1.0f,
       {},
       "GET /?x=/live HTTP/1.0\r\nHost: {host}\r\n\r\n"},
      {"other schemes name no port",
       "icy://{host}/",
       Method::GET,
       "",
       Protocol::HTTP,
       1.0f,
       {},
       "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    CapturePeer peer;
    const std::string host = "127.0.0.1:" + std::to_string(peer.port());
    Request request(Fill(c.url_tail, "{host}", host), c.method, c.body, "", c.protocol, c.version);
    for (const auto& header : c.headers) {
      request.SetHeader(header.first, header.second);
    }
    EXPECT_EQ(Drive(request), 1);
    EXPECT_EQ(peer.Next(), Fill(c.expected, "{host}", host));
  }
}

// A request larger than the socket buffers goes out in several sends; every byte must arrive
// exactly once and in order.
TEST(RequestClientTest, PartialSendContinuesWithTheRest) {
  CapturePeer peer(Reply("HTTP/1.0 200 OK\r\n\r\n"), 300ms);
  const std::string big(8 * 1024 * 1024, 'v');
  Request request(peer.Url("/big"), Method::GET, "", "", Protocol::HTTP, 1.0f);
  request.SetHeader("X-Big", big);
  EXPECT_EQ(Drive(request), 1);
  const std::string expected =
      "GET /big HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(peer.port()) + "\r\nX-Big: " + big +
      "\r\n\r\n";
  const std::string got = peer.Next(kDriveLimit);
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
  EXPECT_EQ(request.Status(), 200);
}

struct ReplyCase {
  const char* name;
  std::string reply;
  Protocol protocol;
  float version;
  unsigned short status;
  std::string message;
  std::pair<std::string, std::string> header;
};

TEST(RequestClientTest, ReplyStatusLineAndHeaders) {
  const std::vector<ReplyCase> cases = {
      {"blank-separated reason",
       "HTTP/1.1 404 Not Found\r\nX-A: 1\r\n\r\n",
       Protocol::HTTP,
       1.1f,
       404,
       "404 Not Found",
       {"x-a", "1"}},
      {"ICY status line",
       "ICY 200 OK\r\nicy-name: n\r\n\r\n",
       Protocol::ICY,
       1.0f,
       200,
       "200 OK",
       {"Icy-Name", "n"}},
      {"lines before the status line",
       "garbage\r\nFOO 1 2\r\nHTTP/1.0 302 Found\r\n"
       "Location: /x\r\n\r\n",
       Protocol::HTTP,
       1.0f,
       302,
       "302 Found",
       {"Location", "/x"}},
      {"empty reason phrase",
       "HTTP/1.1 200 \r\nContent-Type: audio/mpeg\r\n\r\n",
       Protocol::HTTP,
       1.1f,
       200,
       "200",
       {"Content-Type", "audio/mpeg"}},
      {"no reason phrase",
       "HTTP/1.1 200\r\nContent-Type: audio/mpeg\r\n\r\n",
       Protocol::HTTP,
       1.1f,
       200,
       "200",
       {"Content-Type", "audio/mpeg"}},
      {"bare line feeds",
       "HTTP/1.0 201 Created\nX-B: b\n\n",
       Protocol::HTTP,
       1.0f,
       201,
       "201 Created",
       {"X-B", "b"}},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    CapturePeer peer(Reply(c.reply));
    Request request(peer.Url("/"), Method::GET, "", "", Protocol::HTTP, 1.0f);
    request.SetHeader("User-Agent", "sent only");
    ASSERT_EQ(Drive(request), 1);
    EXPECT_EQ(request.Protocol(), c.protocol);
    EXPECT_FLOAT_EQ(request.Version(), c.version);
    EXPECT_EQ(request.Status(), c.status);
    EXPECT_EQ(request.Message(), c.message);
    EXPECT_EQ(request.GetHeader(c.header.first), c.header.second);
    EXPECT_EQ(request.GetHeader("User-Agent"), "");
  }
}

// A peer the test drives itself, so that a reply can reach the client one byte per reading
// step: listens on 127.0.0.1, takes the client's connection and its request, then sends the
// reply, whole or byte by byte, with a step of the client after each piece has arrived.
class SteppedPeer {
public:
  SteppedPeer() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(addr);
    EXPECT_EQ(bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(listen(listen_fd_, 4), 0);
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
  }
  ~SteppedPeer() {
    if (conn_ >= 0) {
      close(conn_);
    }
    close(listen_fd_);
  }
  SteppedPeer(const SteppedPeer&) = delete;
  SteppedPeer& operator=(const SteppedPeer&) = delete;

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  // Steps the client until its whole request has arrived; false when it did not in time.
  bool TakeRequest(Request& request) {
    const auto deadline = std::chrono::steady_clock::now() + kDriveLimit;
    std::string got;
    while (std::chrono::steady_clock::now() < deadline) {
      if (request.InitiateRequest() != SOCKET_WOULDBLOCK) {
        return false;
      }
      if (conn_ < 0) {
        conn_ = accept(listen_fd_, nullptr, nullptr);
      }
      pollfd p{conn_ >= 0 ? conn_ : listen_fd_, POLLIN, 0};
      if (poll(&p, 1, 10) != 1 || conn_ < 0) {
        continue;
      }
      char chunk[4096];
      const ssize_t n = recv(conn_, chunk, sizeof(chunk), MSG_DONTWAIT);
      if (n > 0) {
        got.append(chunk, static_cast<std::size_t>(n));
      }
      if (got.find("\r\n\r\n") != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  // Sends `reply` whole or byte by byte, stepping the client once each piece has arrived, until
  // a step answers anything but -2; answers that step's result (-2 when none did).
  int Feed(Request& request, const std::string& reply, bool byte_by_byte) {
    return FeedPieces(request, reply, byte_by_byte ? 1 : reply.size());
  }

  // The same in pieces of `piece` bytes.
  int FeedPieces(Request& request, const std::string& reply, std::size_t piece) {
    int r = SOCKET_WOULDBLOCK;
    for (std::size_t at = 0; at < reply.size() && r == SOCKET_WOULDBLOCK; at += piece) {
      const std::string bytes = reply.substr(at, piece);
      EXPECT_EQ(send(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(bytes.size()));
      pollfd p{request.Socket()->Descriptor(), POLLIN, 0};
      EXPECT_EQ(poll(&p, 1, static_cast<int>(kDriveLimit.count() * 1000)), 1);
      r = request.InitiateRequest();
    }
    return r;
  }

private:
  int listen_fd_ = -1;
  int conn_ = -1;
  int port_ = 0;
};

struct StatusCase {
  std::string reply;
  unsigned short status;  // 0: no answer (the step fails)
  std::string problem;    // what ReplyProblem says then
  std::string field = ""; // a field of the answer taken, and its value
  std::string value = "";
};

// A status is three digits after HTTP/x.y or ICY, on the first line that begins with one of
// them; anything else is no answer: the step that completes the header fails, with status 0 and
// the reason for the log. Interim answers (1xx but 101) are passed over and the answer after them
// is the one taken, its fields alone; Content-Length fields that give two lengths make no answer,
// one length given again reads as that length. Each reply whole and byte by byte.
TEST(RequestClientTest, StatusLinesAsHttpReadsThem) {
  const std::string kNoLine = "an answer without a status line of HTTP/x.y or ICY";
  const std::string kNotThreeDigits = "an answer whose status is not three digits";
  const std::string kTwoLengths = "an answer whose Content-Length fields disagree";
  const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  const StatusCase cases[] = {
      {"HTTP/1.0 200 OK\r\n\r\n", 200, ""},
      {"HTTP/1.1 404 Not Found\r\nX-A: 1\r\n\r\n", 404, ""},
      {"HTTP/1.1 200\r\n\r\n", 200, ""},
      {"ICY 200 OK\r\n\r\n", 200, ""},
      {"HTTP/1.0 599 Odd\n\n", 599, ""},
      {"noise\r\nHTTP/1.0 302 Found\r\n\r\n", 302, ""},
      {"HTTP/1.0 65736 OK\r\n\r\n", 0, kNotThreeDigits},
      {"HTTP/1.0 -65336 OK\r\n\r\n", 0, kNotThreeDigits},
      {"HTTP/1.0 4294967496 OK\r\n\r\n", 0, kNotThreeDigits},
      {"HTTP/1.0 2000\r\n\r\n", 0, kNotThreeDigits},
      {"HTTP/1.0 20 OK\r\n\r\n", 0, kNotThreeDigits},
      {"HTTP/1.0 200OK\r\n\r\n", 0, kNotThreeDigits},
      {"HTTP/1.0 2O0 OK\r\n\r\n", 0, kNotThreeDigits},
      {"HTTP/1.0 +20 OK\r\n\r\n", 0, kNotThreeDigits},
      {"HTTP/1.0\r\n\r\n", 0, kNotThreeDigits},
      {"ICY 65736 OK\r\n\r\n", 0, kNotThreeDigits},
      {"XYZ 200 OK\r\n\r\n", 0, kNoLine},
      {"XYZ 200\r\nServer: x\r\n\r\n", 0, kNoLine},
      {"HTTP 200 OK\r\n\r\n", 0, kNoLine},
      {"HTTP/1 200 OK\r\n\r\n", 0, kNoLine},
      {"HTTP/x.y 200 OK\r\n\r\n", 0, kNoLine},
      {"ICE/1.0 200 OK\r\n\r\n", 0, kNoLine},
      {"200 OK\r\n\r\n", 0, kNoLine},
      {kContinue + "HTTP/1.1 200 OK\r\nX-A: 1\r\n\r\n", 200, "", "X-A", "1"},
      {kContinue + "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.0 404 Not Found\r\n\r\n",
       404, "", "Link", ""},
      {"HTTP/1.1 100 Continue\r\nContent-Length: 7\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: "
       "2\r\n\r\n",
       200, "", "Content-Length", "2"},
      {"HTTP/1.1 199 Odd\r\n\r\nICY 200 OK\r\n\r\n", 200, ""},
      {"HTTP/1.1 100 Continue\n\nHTTP/1.1 204 No Content\n\n", 204, ""},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n", 101, "", "Upgrade", "x"},
      {"HTTP/1.1 1x0 Continue\r\n\r\n", 0, kNotThreeDigits},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n", 0, kTwoLengths},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3, 4\r\n\r\n", 0, kTwoLengths},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\ncontent-length: 3\r\n ,4\r\n\r\n", 0, kTwoLengths},
      {kContinue + "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 30\r\n\r\n", 0,
       kTwoLengths},
      {"HTTP/1.1 200 OK\r\nContent-Length: 42\r\nContent-Length: 42\r\n\r\n", 200, "",
       "Content-Length", "42"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 42 , 42\r\n\r\n", 200, "", "Content-Length", "42"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 42\r\n\r\n", 200, "", "Content-Length", "42"},
  };
  for (const bool byte_by_byte : {false, true}) {
    for (const StatusCase& c : cases) {
      SCOPED_TRACE(std::string(byte_by_byte ? "byte by byte: " : "whole: ") + c.reply);
      SteppedPeer peer;
      Request request(peer.Url(), Method::GET, "", "", Protocol::HTTP, 1.0f);
      ASSERT_TRUE(peer.TakeRequest(request));
      const int r = peer.Feed(request, c.reply, byte_by_byte);
      if (c.status == 0) {
        EXPECT_EQ(r, SOCKET_ERROR);
        EXPECT_EQ(request.Protocol(), Protocol::UNKNOWN);
      } else {
        EXPECT_EQ(r, 1);
        EXPECT_NE(request.Protocol(), Protocol::UNKNOWN);
      }
      EXPECT_EQ(request.Status(), c.status);
      EXPECT_EQ(request.ReplyProblem(), c.problem);
      if (!c.field.empty()) {
        EXPECT_EQ(request.GetHeader(c.field), c.value);
      }
    }
  }
}

// Interim answers count toward the header bound of the answer after them: a peer that sends
// them without end is cut off as one with a long header is. A peer that closes after one has
// given no answer.
TEST(RequestClientTest, InterimAnswersShareTheHeaderBound) {
  std::string interims;
  while (interims.size() <= 9216) {
    interims += "HTTP/1.1 100 Continue\r\n\r\n";
  }
  SteppedPeer peer;
  Request request(peer.Url(), Method::GET, "", "", Protocol::HTTP, 1.1f);
  ASSERT_TRUE(peer.TakeRequest(request));
  EXPECT_EQ(peer.FeedPieces(request, interims + "HTTP/1.1 200 OK\r\n\r\n", 500), SOCKET_ERROR);
  EXPECT_EQ(request.Status(), 0);
  EXPECT_EQ(request.ReplyProblem(), "interim answers (1xx) and the answer after them longer than "
                                    "MaxRequestBufferSize together");

  CapturePeer closing(Reply("HTTP/1.1 100 Continue\r\nX-A: 1\r\n\r\n"));
  Request stepping(closing.Url("/"), Method::GET, "", "", Protocol::HTTP, 1.1f);
  EXPECT_EQ(Drive(stepping), SOCKET_CLOSED);
  EXPECT_EQ(stepping.Status(), 0);
  EXPECT_EQ(stepping.GetHeader("X-A"), "");
}

// A reply's header is bounded as a request's is (MaxRequestBufferSize, 9216 by default), however
// it arrives: one longer is no answer, whole or in pieces, and ReplyProblem says why.
TEST(RequestClientTest, TheReplyHeaderBoundHoldsHoweverTheReplyArrives) {
  const std::string head = "HTTP/1.0 200 OK\r\nX-Pad: ";
  const std::string tail = "\r\n\r\n";
  for (const std::size_t size : {std::size_t{9216}, std::size_t{9217}, std::size_t{30000}}) {
    const std::string reply = head + std::string(size - head.size() - tail.size(), 'a') + tail;
    for (const std::size_t piece : {size, std::size_t{500}}) {
      SCOPED_TRACE(std::to_string(size) + " bytes in pieces of " + std::to_string(piece));
      SteppedPeer peer;
      Request request(peer.Url(), Method::GET, "", "", Protocol::HTTP, 1.0f);
      ASSERT_TRUE(peer.TakeRequest(request));
      const int r = peer.FeedPieces(request, reply, piece);
      if (size <= 9216) {
        EXPECT_EQ(r, 1);
        EXPECT_EQ(request.Status(), 200);
        EXPECT_EQ(request.ReplyProblem(), "");
      } else {
        EXPECT_EQ(r, SOCKET_ERROR);
        EXPECT_EQ(request.Status(), 0);
        EXPECT_EQ(request.ReplyProblem(),
                  "an answer whose header is longer than MaxRequestBufferSize");
      }
    }
  }
}

TEST(RequestClientTest, ReplyHeaderSplitAcrossReceives) {
  CapturePeer peer({{"HTTP/1.0 200 OK\r\nX-A: 1\r\n", {}}, {"\r\n", 100ms}});
  Request stepping(peer.Url("/"), Method::GET, "", "", Protocol::HTTP, 1.0f);
  EXPECT_EQ(Drive(stepping), 1);
  EXPECT_EQ(stepping.GetHeader("X-A"), "1");
}

TEST(RequestClientTest, UnreachableAddressFailsWithoutReply) {
  const int port = testsupport::FreePort();
  const std::string target = "http://127.0.0.1:" + std::to_string(port) + "/";
  Request stepping(target, Method::GET, "", "", Protocol::HTTP, 1.0f);
  EXPECT_EQ(Drive(stepping), SOCKET_ERROR);
  EXPECT_EQ(stepping.Status(), 0);
  Request unknown(target, Method::GET, "", "", Protocol::UNKNOWN, 1.0f);
  EXPECT_EQ(unknown.InitiateRequest(), SOCKET_ERROR);
}

TEST(RequestClientTest, PeerClosingBeforeTheReplyHeader) {
  CapturePeer peer(Reply("HTTP/1.0 200"));
  Request stepping(peer.Url("/"), Method::GET, "", "", Protocol::HTTP, 1.0f);
  EXPECT_EQ(Drive(stepping), SOCKET_CLOSED);
}

} // namespace
