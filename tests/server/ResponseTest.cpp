// Response composition and the send backlog over a connected socket pair; the peer end reads
// exactly what the client would receive.

#include "server/Response.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/TransferRate.h"
#include "server/Request.h"
#include "server/Sessions.h"
#include "server/Socket.h"

namespace {

struct Exchange {
  explicit Exchange(const std::string& request_text) {
    int fds[2];
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    socket = std::make_shared<Socket>(fds[0]);
    peer = fds[1];
    request = std::make_shared<Request>(socket);
    EXPECT_EQ(static_cast<ssize_t>(request_text.size()),
              write(peer, request_text.data(), request_text.size()));
    EXPECT_GT(request->ReadRequest(), 0);
    response = std::make_shared<Response>(request);
  }
  ~Exchange() { close(peer); }

  // Everything the client has received so far.
  std::string Received() const {
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = read(peer, buf, sizeof(buf))) > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  std::shared_ptr<Socket> socket;
  int peer = -1;
  std::shared_ptr<Request> request;
  std::shared_ptr<Response> response;
};

constexpr const char* kHttp11 = "GET /live HTTP/1.1\r\nHost: h\r\n\r\n";
constexpr const char* kHttp10 = "GET /live HTTP/1.0\r\n\r\n";

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

std::string HeaderBlock(const std::string& received) {
  return received.substr(0, received.find("\r\n\r\n") + 4);
}

TEST(ResponseHeader, BareBadRequestPage) {
  Exchange ex(kHttp11);
  Response response(ex.request, 400);
  response.SendHeader("");
  response.Flush();
  EXPECT_EQ(
      "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\"><html><head><title>400 Bad Request"
      "</title></head><body>\r\n<h1>Bad Request</h1>\r\n<p>Your browser sent a request that this "
      "server could not understand.<br /></p><hr>\r\n<address>Quillmoor Multimedia server port "
      "localhost8000</address>\r\n</body></html>",
      ex.Received());
}

TEST(ResponseHeader, IcyStyle) {
  Exchange ex(kHttp11);
  Response response(ex.request, 400, "Mount Full");
  response.SetProtocol(Response::Protocol::ICY, 1.0f);
  response.SetHeader("content-type", "audio/mpeg");
  response.SendHeader("");
  EXPECT_EQ(
      "ICY 400 Mount Full\r\n"
      "icy-notice1:<BR>This stream requires a media player\r\n"
      "icy-notice2:Quillmoor Distributed Network Media Server/1.1.0 beta (Linux 64-bit)<BR>\r\n"
      "content-type:audio/mpeg\r\n"
      "\r\n",
      ex.Received());
  EXPECT_EQ("ICY", response.Version());
}

TEST(ResponseHeader, HttpBlock) {
  Exchange ex(kHttp11);
  Response& response = *ex.response;
  response.SetHeader("Content-Type", "text/plain");
  response.SetHeader("Date", "yesterday");
  response.SetHeader("X-Second", "2");
  response.SetHeader("Content-Type", "text/html");
  response.SendHeader("hello");
  const std::string got = ex.Received();
  const std::string head = HeaderBlock(got);
  EXPECT_EQ(0u, head.find("HTTP/1.1 200 OK\r\n"
                          "Server: Quillmoor Distributed Network Media Server/1.1.0 beta "
                          "(Linux 64-bit)\r\nDate: "));
  EXPECT_EQ(1u, Count(head, "Date: ")) << head;
  EXPECT_EQ(std::string::npos, head.find("yesterday"));
  EXPECT_NE(std::string::npos, head.find("GMT\r\nConnection: Keep-Alive\r\n"
                                         "Content-Type: text/html\r\nX-Second: 2\r\n"
                                         "Content-Length: 5\r\n"))
      << head;
  // The session cookie, when the request is bound to a session, closes the block.
  const std::string session = ex.request->GetSessionUUID();
  const std::string cookie =
      session.empty() ? "" : "Set-Cookie: __quill_sess=" + session + "; path=/\r\n";
  EXPECT_EQ(head.size() - cookie.size() - 2, head.find("Content-Length: 5\r\n") + 19) << head;
  EXPECT_EQ(std::string::npos, head.find("Transfer-Encoding"));
  EXPECT_EQ("hello", got.substr(head.size()));
  EXPECT_EQ("HTTP/1.1", response.Version());
}

// A session whose identifier no answer will carry (an ICY answer has no cookie) leaves the
// registry with the header; one an HTTP answer names stays, and so does the session a
// request's cookie named, whatever the answer.
TEST(ResponseHeader, OnlyASessionNobodyCanNameLeavesWithAnIcyHeader) {
  struct Case {
    const char* name;
    bool icy;
    bool named_by_cookie;
    bool stays;
  };
  const Case cases[] = {
      {"ICY answer, new session", true, false, false},
      {"HTTP answer, new session", false, false, true},
      {"ICY answer, session named by the cookie", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string cookie;
    if (c.named_by_cookie) {
      Exchange first(kHttp11);
      cookie = "Cookie: __quill_sess=" + first.request->GetSessionUUID() + "\r\n";
    }
    Exchange ex(std::string("GET /live HTTP/1.1\r\nHost: h\r\n") + cookie + "\r\n");
    const std::string id = ex.request->GetSessionUUID();
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(SessionList::Get(id));
    if (c.icy) {
      ex.response->SetProtocol(Response::Protocol::ICY, 1.0f);
    }
    ex.response->SendHeader("");
    EXPECT_EQ(static_cast<bool>(SessionList::Get(id)), c.stays);
    EXPECT_EQ(ex.request->GetSessionUUID().empty(), !c.stays);
    EXPECT_EQ(ex.Received().find("Set-Cookie: __quill_sess=" + id) != std::string::npos, !c.icy);
  }
}

// The writer refuses a header whose name or value holds a control byte (a tab may sit in a
// value): no text of a peer's can add a line to the block or end it early.
TEST(ResponseHeader, NamesAndValuesWithControlBytesAreNotWritten) {
  struct Case {
    std::string name;
    std::string value;
    bool written;
  };
  const Case cases[] = {
      {"icy-genre", "rock\rSet-Cookie: __quill_sess=attacker-fixed; path=/", false},
      {"icy-name", "a\nb", false},
      {"icy-url", std::string("a\0b", 3), false},
      {"icy-br", "1\x7f", false},
      {"X-Bad\r\nName", "v", false},
      {"X-Tab\tName", "v", false},
      {"icy-description", "tab\tinside", true},
      {"icy-pub", "1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.name + ": " + c.value));
    Exchange ex(kHttp11);
    ex.response->SetHeader(c.name, c.value);
    ex.response->SendHeader("x");
    const std::string head = HeaderBlock(ex.Received());
    EXPECT_EQ(c.written, head.find(c.name + ": " + c.value + "\r\n") != std::string::npos) << head;
    EXPECT_EQ(std::string::npos, head.find("attacker-fixed"));
    // Every line of the block ends with CR LF, and no bare CR or LF is left inside one.
    EXPECT_EQ(Count(head, "\r"), Count(head, "\n")) << head;
    EXPECT_EQ(Count(head, "\r"), Count(head, "\r\n")) << head;
  }
}

TEST(ResponseHeader, ChunkedOnlyForHttp11WithoutLength) {
  const struct {
    const char* request;
    const char* body;
    bool chunked;
    const char* connection;
  } cases[] = {
      {kHttp11, "", true, "Connection: Keep-Alive\r\n"},
      {kHttp11, "x", false, "Connection: Keep-Alive\r\n"},
      {"GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", "", true, "Connection: Close\r\n"},
      {kHttp10, "", false, "Connection: Close\r\n"},
      {kHttp10, "x", false, "Connection: Close\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.request) + "|" + c.body);
    Exchange ex(c.request);
    ex.response->SendHeader(c.body);
    const std::string head = HeaderBlock(ex.Received());
    EXPECT_EQ(c.chunked, ex.response->IsTransferChunkedEncoding());
    EXPECT_EQ(c.chunked, head.find("Transfer-Encoding: chunked\r\n") != std::string::npos);
    EXPECT_NE(std::string::npos, head.find(c.connection));
  }
}

TEST(ResponseHeader, OptionsAnswerCarriesAllowAfterEarlierHeaders) {
  Exchange ex("OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n");
  ex.response->SetHeader("X-Before", "1");
  ex.response->SendHeader("");
  EXPECT_NE(std::string::npos,
            ex.Received().find("X-Before: 1\r\nAllow: GET,HEAD,POST,OPTIONS,PUT\r\n"));
}

TEST(ResponseHeader, AuthenticationChallenges) {
  {
    Exchange ex(kHttp10);
    ex.response->RequireAuthorization("Quillmoor Server");
    ex.response->SendHeader("");
    EXPECT_NE(std::string::npos,
              ex.Received().find("\r\nWWW-Authenticate: Basic realm=\"Quillmoor Server\"\r\n"));
  }
  std::string nonces[2];
  for (std::string& nonce : nonces) {
    Exchange ex(kHttp11);
    ex.response->RequireAuthorization("Mount A");
    ex.response->SendHeader("");
    const std::string got = ex.Received();
    const std::string lead = "\r\nWWW-Authenticate: Digest realm=\"Mount A\", nonce=\"";
    std::size_t at = got.find(lead);
    ASSERT_NE(std::string::npos, at);
    std::size_t start = at + lead.size();
    std::size_t end = got.find('"', start);
    nonce = got.substr(start, end - start);
    EXPECT_FALSE(nonce.empty());
    EXPECT_EQ(end, got.find("\", algorithm=MD5, qop=\"auth\"\r\n", end));
  }
  EXPECT_NE(nonces[0], nonces[1]);
}

TEST(ResponseHeader, InterimAnswerThenTheFinalOneWithItsHeaders) {
  Exchange ex("PUT /live HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\n");
  Response interim(ex.request, 100);
  interim.SetHeader("X-Early", "1");
  interim.SendHeader("");
  Response& final_answer = *ex.response;
  final_answer.SetHeader("Content-Type", "audio/mpeg");
  final_answer.SetHeader("X-Late", "2");
  final_answer.SetHeader("Content-Type", "audio/aacp");
  final_answer.SendHeader("");
  const std::string got = ex.Received();
  const std::string lead = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n";
  EXPECT_EQ(0u, got.find(lead)) << got;
  EXPECT_NE(std::string::npos,
            got.find("\r\nContent-Type: audio/aacp\r\nX-Late: 2\r\nTransfer-Encoding: chunked\r\n"))
      << got;
  EXPECT_EQ(std::string::npos, got.find("X-Early")) << got;
  EXPECT_EQ(1u, Count(got, "Content-Type"));
}

TEST(ResponseChunks, FramingAndComments) {
  Exchange ex(kHttp11);
  Response& response = *ex.response;
  response.SetTransferEncodingComment("too early");
  response.SendHeader("");
  ex.Received();
  const std::vector<char> data(500, 'd');
  response.SetTransferEncodingComment("x");
  response.SetTransferEncodingComment("line\nfeed");
  EXPECT_EQ(500, response.Buffer(&data, 0, 500));
  EXPECT_EQ(3, response.Buffer(&data, 10, 3));
  EXPECT_EQ(0, response.Buffer(static_cast<const std::vector<char>*>(nullptr), 0, 0));
  response.Disconnect();
  response.Disconnect();
  EXPECT_GT(response.Flush(), 0);
  EXPECT_EQ("1f4; x\r\n" + std::string(500, 'd') + "\r\n3\r\nddd\r\n0\r\n\r\n0\r\n\r\n",
            ex.Received());
}

TEST(ResponseChunks, NotChunkedMeansNoFramingAndNoEnd) {
  Exchange ex(kHttp10);
  Response& response = *ex.response;
  response.SendHeader("");
  ex.Received();
  response.SetTransferEncodingComment("x");
  const std::vector<char> data = {'a', 'b', 'c'};
  response.Buffer(&data, 1, 2);
  response.Disconnect();
  EXPECT_EQ(2, response.Flush());
  EXPECT_EQ("bc", ex.Received());
  // Nothing waiting: nothing offered.
  EXPECT_EQ(-1, response.Flush());
}

// A HEAD gets the header a GET would get (the body's length, or chunked) and not one byte more:
// no page, no stream bytes written after the header, no end of a chunked body.
TEST(ResponseHead, EndsAfterTheHeaderAGetWouldGet) {
  const struct {
    const char* request;
    const char* body;
    const char* framing; // in the header of both answers
  } cases[] = {
      {"HEAD /x HTTP/1.1\r\nHost: h\r\n\r\n", "<p>Not Found</p>", "Content-Length: 16\r\n"},
      {"HEAD /live HTTP/1.1\r\nHost: h\r\n\r\n", "", "Transfer-Encoding: chunked\r\n"},
      {"HEAD /live HTTP/1.0\r\n\r\n", "", "Connection: Close\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    std::string get_request = c.request;
    get_request.replace(0, 4, "GET");
    Exchange head(c.request);
    Exchange get(get_request);
    for (Exchange* ex : {&head, &get}) {
      Response& response = *ex->response;
      response.SetHeader("Content-Type", "text/html");
      response.SendHeader(c.body);
      const std::vector<char> stream(100, 's');
      EXPECT_EQ(100, response.Buffer(&stream, 0, 100));
      EXPECT_EQ(100, response.Send(&stream, stream.size(), 0));
      response.Disconnect();
      response.Flush();
    }
    const std::string head_bytes = head.Received();
    const std::string get_bytes = get.Received();
    EXPECT_EQ(head_bytes, HeaderBlock(head_bytes)) << "nothing after the header";
    EXPECT_NE(head_bytes.find(c.framing), std::string::npos) << head_bytes;
    EXPECT_NE(get_bytes.find(c.framing), std::string::npos) << get_bytes;
    EXPECT_GT(get_bytes.size(), HeaderBlock(get_bytes).size()) << "a GET's body follows";
  }
}

TEST(ResponseSend, ZeroLengthSendKeepsTheConnection) {
  Exchange ex(kHttp11);
  const std::vector<char> none;
  EXPECT_EQ(0, ex.response->Send(&none, 0, 0));
  EXPECT_EQ(1, ex.socket->CanSend());
  const std::vector<char> data = {'o', 'k'};
  EXPECT_EQ(2, ex.response->Send(&data, 2, 0));
  EXPECT_EQ("ok", ex.Received());
}

// Offers data until the connection would block, so the next bytes wait in the backlog.
void FillConnection(Response& response) {
  const std::vector<char> block(65536, 'f');
  for (int i = 0; i < 1000 && response.GetBytesBuffered() == 0; ++i) {
    ASSERT_EQ(65536, response.Send(&block, block.size(), 0));
  }
  ASSERT_GT(response.GetBytesBuffered(), 0u);
}

// Sends the header, then fills the connection; answers the filler's bytes that wait, behind
// which whatever is buffered next waits too.
std::uint64_t BlockAfterHeader(Exchange& ex) {
  ex.response->SendHeader("");
  ex.Received();
  FillConnection(*ex.response);
  return ex.response->GetBytesBuffered();
}

// Sends the backlog while the peer reads; answers everything the peer received.
std::string SendAll(Exchange& ex) {
  std::string got;
  for (int i = 0; i < 10000 && ex.response->GetBytesBuffered() > 0; ++i) {
    got += ex.Received();
    if (ex.response->SendBuffer() == -1) {
      ADD_FAILURE() << "the send failed";
      break;
    }
  }
  return got + ex.Received();
}

TEST(ResponseSend, BacklogLimit) {
  Exchange ex(kHttp11);
  Response& response = *ex.response;
  FillConnection(response);
  const std::uint64_t waiting = response.GetBytesBuffered();
  std::vector<char> rest(Response::kMaxBacklog - waiting, 'r');
  EXPECT_EQ(static_cast<int>(rest.size()), response.Send(&rest, rest.size(), 0));
  EXPECT_EQ(Response::kMaxBacklog, response.GetBytesBuffered());
  EXPECT_EQ(SOCKET_WOULDBLOCK, response.SendBuffer());
  EXPECT_EQ(EAGAIN, response.LastError());

  const std::vector<char> one = {'1'};
  EXPECT_EQ(-1, response.Send(&one, 1, 0));
  EXPECT_EQ(ENOBUFS, response.LastError());
  EXPECT_EQ(0u, response.GetBytesBuffered());
}

TEST(ResponseSend, WouldBlockKeepsBytesAndSendsThemFirst) {
  Exchange ex(kHttp11);
  Response& response = *ex.response;
  FillConnection(response);
  const std::vector<char> tail = {'T', 'A', 'I', 'L'};
  const std::uint64_t before = response.GetBytesBuffered();
  EXPECT_EQ(4, response.Send(&tail, 4, 0));
  EXPECT_EQ(before + 4, response.GetBytesBuffered());
  // Drain the client side; the backlog then leaves in order, ending with the tail.
  std::string got;
  while (response.GetBytesBuffered() > 0) {
    got += ex.Received();
    ASSERT_NE(-1, response.SendBuffer());
  }
  got += ex.Received();
  EXPECT_EQ("TAIL", got.substr(got.size() - 4));
  EXPECT_EQ(1, response.SendBuffer());
}

// A peer that does not read never holds the flushing thread: Flush sends what the connection
// takes and leaves the rest for SendBuffer, which delivers it in order once the peer reads.
TEST(ResponseSend, FlushLeavesWhatTheConnectionDoesNotTake) {
  Exchange ex(kHttp11);
  Response& response = *ex.response;
  FillConnection(response);
  const std::uint64_t waiting = response.GetBytesBuffered();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(0, response.Flush());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_EQ(waiting, response.GetBytesBuffered());

  std::string got = ex.Received();
  EXPECT_GT(response.Flush(), 0);
  while (response.GetBytesBuffered() > 0) {
    got += ex.Received();
    ASSERT_NE(-1, response.SendBuffer());
  }
  got += ex.Received();
  EXPECT_EQ(std::string::npos, got.find_first_not_of('f'));
  EXPECT_EQ(0u, got.size() % 65536) << "every block arrived whole";
}

TEST(ResponseSend, ClosedPeerFails) {
  Exchange ex(kHttp11);
  close(ex.peer);
  ex.peer = -1;
  const std::vector<char> data(10, 'x');
  EXPECT_EQ(-1, ex.response->Send(&data, data.size(), MSG_NOSIGNAL));
  EXPECT_NE(0, ex.response->LastError());
  EXPECT_EQ(0u, ex.response->GetBytesBuffered());
}

// Shared bytes interleave with copied ones (chunk framing here) in the order they were
// buffered, survive a connection that blocks halfway through a piece, and are let go once sent;
// bytes of other vectors are copied, so changing those afterwards changes nothing.
TEST(ResponseSend, SharedBytesGoOutInOrderAndAreLetGoOnceSent) {
  Exchange ex(kHttp11);
  Response& response = *ex.response;
  const std::uint64_t filler = BlockAfterHeader(ex);

  std::vector<std::shared_ptr<std::vector<char>>> packets;
  std::string want;
  std::vector<char> scratch = {'c', 'o', 'p', 'y'};
  for (int i = 0; i < 40; ++i) {
    auto packet = std::make_shared<std::vector<char>>(3000 + i, static_cast<char>('a' + i % 26));
    packets.push_back(packet);
    response.ShareBytes(packet, packet.get());
    ASSERT_EQ(static_cast<int>(packet->size() - 7),
              response.Buffer(packet.get(), 7, packet->size() - 7));
    response.ShareBytes(nullptr, nullptr);
    ASSERT_EQ(4, response.Buffer(&scratch, 0, 4));
    char size[16];
    snprintf(size, sizeof(size), "%zx", packet->size() - 7);
    want += std::string(size) + "\r\n" + std::string(packet->begin() + 7, packet->end()) +
            "\r\n4\r\ncopy\r\n";
  }
  scratch.assign(4, 'X');
  EXPECT_EQ(2, packets[0].use_count()) << "held by the backlog";

  const std::string got = SendAll(ex);
  ASSERT_EQ(0u, response.GetBytesBuffered());
  ASSERT_GE(got.size(), filler + want.size());
  const std::size_t tail = got.size() - want.size();
  EXPECT_TRUE(got.substr(tail) == want) << "the stream after the filler differs";
  EXPECT_EQ(std::string::npos, got.substr(0, tail).find_first_not_of('f'));
  for (const auto& packet : packets) {
    EXPECT_EQ(1, packet.use_count());
  }
}

// An ending answer keeps only what its shared bytes need: each owner narrowed (here a holder
// standing for a packet's link, which would keep later packets) is let go at once, and the rest
// still goes out whole, each packet let go once sent.
TEST(ResponseSend, NarrowedOwnersAreLetGoAndTheRestStillGoesOut) {
  struct Holder {
    std::shared_ptr<std::vector<char>> packet;
  };
  Exchange ex(kHttp11);
  Response& response = *ex.response;
  const std::uint64_t filler = BlockAfterHeader(ex);

  std::vector<std::shared_ptr<std::vector<char>>> packets;
  std::vector<std::weak_ptr<Holder>> holders;
  std::string want;
  for (int i = 0; i < 10; ++i) {
    auto packet = std::make_shared<std::vector<char>>(3000 + i, static_cast<char>('a' + i));
    auto holder = std::make_shared<Holder>(Holder{packet});
    packets.push_back(packet);
    holders.push_back(holder);
    response.ShareBytes(std::move(holder), packet.get());
    ASSERT_EQ(static_cast<int>(packet->size()), response.Buffer(packet.get(), 0, packet->size()));
    response.ShareBytes(nullptr, nullptr);
    char size[16];
    snprintf(size, sizeof(size), "%zx", packet->size());
    want += std::string(size) + "\r\n" + std::string(packet->begin(), packet->end()) + "\r\n";
  }
  EXPECT_FALSE(holders[0].expired()) << "held by the backlog";
  response.NarrowOwners([](const std::shared_ptr<const void>& owner) {
    return std::shared_ptr<const void>(static_cast<const Holder*>(owner.get())->packet);
  });
  for (const auto& holder : holders) {
    EXPECT_TRUE(holder.expired());
  }
  EXPECT_EQ(2, packets[0].use_count()) << "the packet itself is still held";
  // Narrowed again, a piece keeps the owner it was given: it is a packet now, no holder.
  response.NarrowOwners([](const std::shared_ptr<const void>&) -> std::shared_ptr<const void> {
    ADD_FAILURE() << "a narrowed owner narrowed again";
    return nullptr;
  });
  EXPECT_EQ(2, packets[0].use_count());

  const std::string got = SendAll(ex);
  ASSERT_EQ(0u, response.GetBytesBuffered());
  ASSERT_GE(got.size(), filler + want.size());
  EXPECT_TRUE(got.substr(got.size() - want.size()) == want) << "the rest differs";
  for (const auto& packet : packets) {
    EXPECT_EQ(1, packet.use_count());
  }
}

TEST(ResponseRate, HistoryAverages) {
  Exchange ex(kHttp11);
  EXPECT_EQ(0u, ex.response->GetBytesPerSecond(false));
  const std::vector<char> data(1234, 'x');
  ASSERT_EQ(1234, ex.response->Send(&data, data.size(), 0));
  // One second's bytes, under way or just over, are that second's rate in both windows.
  EXPECT_EQ(1234u, ex.response->GetBytesPerSecond(false));
  EXPECT_EQ(1234u, ex.response->GetBytesPerSecond(true));
}

using History = Response::TransferHistory;

struct RateCase {
  const char* name;
  std::vector<std::pair<time_t, std::uint64_t>> sent; // (second, bytes) in the order sent
  time_t now;
  std::uint64_t whole;
  std::uint64_t recent;
};

TEST(ResponseRate, HistoryAcrossGapsWrapsAndAClockSetBack) {
  std::vector<std::pair<time_t, std::uint64_t>> eleven;
  for (time_t s = 1; s <= 11; ++s) {
    eleven.emplace_back(s, 100);
  }
  auto twelfth = eleven;
  twelfth.emplace_back(12, 100);
  // At 11 seconds held, a second send in the latest second still drops the oldest (3 to 12
  // left), and a third drops nothing more.
  auto repeated = twelfth;
  repeated.emplace_back(12, 100);
  repeated.emplace_back(12, 50);
  std::vector<std::pair<time_t, std::uint64_t>> thirty;
  for (time_t s = 1; s <= 30; ++s) {
    thirty.emplace_back(s, static_cast<std::uint64_t>(s));
  }
  auto back_when_full = eleven;
  back_when_full.emplace_back(0, 7);
  auto back_then_on = back_when_full;
  back_then_on.emplace_back(12, 1);

  const RateCase cases[] = {
      {"empty", {}, 100, 0, 0},
      {"one second, under way", {{100, 1234}}, 100, 1234, 1234},
      {"one second, later", {{100, 1234}}, 111, 1234 / 11, 0},
      {"gap", {{100, 1000}, {105, 500}}, 110, 150, 150},
      {"gap, older second out of the recent window", {{100, 1000}, {105, 500}}, 112, 125, 50},
      {"nothing recent", {{100, 1000}, {105, 500}}, 120, 75, 0},
      {"eleven seconds, the last under way", eleven, 11, 100, 100},
      {"wrap", twelfth, 12, 100, 100},
      {"repeated latest second", repeated, 12, 100, 100},
      {"thirty seconds keep the last eleven", thirty, 30, 245 / 10, 245 / 10},
      {"thirty seconds, recent part", thirty, 35, 275 / 15, 165 / 10},
      {"clock set back", {{100, 10}, {105, 20}, {103, 30}}, 113, 60 / 13, 50 / 10},
      {"clock set back when full", back_when_full, 11, 907 / 11, 90},
      {"and on again", back_then_on, 12, 100, 100},
  };
  for (const RateCase& c : cases) {
    SCOPED_TRACE(c.name);
    History history;
    for (const auto& [second, bytes] : c.sent) {
      history.Add(second, bytes);
    }
    EXPECT_EQ(c.whole, history.Average(false, c.now));
    EXPECT_EQ(c.recent, history.Average(true, c.now));
  }
}

// The same history kept as an ordered map of seconds, pruned the same way, must give the same
// answers whatever the clock does.
TEST(ResponseRate, HistoryMatchesAnOrderedMapOfSeconds) {
  std::map<time_t, std::uint64_t> model;
  auto model_average = [&model](bool recent, time_t now) {
    TransferRate rate(now, recent);
    for (const auto& [second, bytes] : model) {
      rate.Count(second, bytes);
    }
    return rate.PerSecond();
  };

  History history;
  std::mt19937 random(20261212);
  time_t now = 1000;
  for (int step = 0; step < 5000; ++step) {
    const unsigned roll = random() % 20;
    // Mostly the same or the next second, sometimes a gap, now and then a clock set back.
    now += roll < 8 ? 0 : roll < 16 ? 1 : roll < 19 ? static_cast<time_t>(random() % 12) : -3;
    const std::uint64_t bytes = 1 + random() % 5000;
    while (model.size() > 10) {
      model.erase(model.begin());
    }
    model[now] += bytes;
    history.Add(now, bytes);
    const time_t asked = now + static_cast<time_t>(random() % 14);
    ASSERT_EQ(model_average(false, asked), history.Average(false, asked)) << step;
    ASSERT_EQ(model_average(true, asked), history.Average(true, asked)) << step;
  }
}

TEST(ResponseTable, ReasonPhrases) {
  EXPECT_EQ(50u, Response::respMsg.size());
  EXPECT_EQ("Checkpoint", Response::respMsg.at(103));
  EXPECT_EQ("Switch Proxy", Response::respMsg.at(306));
  EXPECT_EQ("Bandwidth Limit Exceeded", Response::respMsg.at(509));
  EXPECT_EQ("Insufficient Storage", Response::respMsg.at(507));
}

} // namespace
