// The request phase of the real server over loopback, with curl and raw sockets: refusals of
// invalid, banned and wrongly-methoded requests, the header size limit, the time limits of an
// unanswered connection, the accounts' parts of the bodies read at once, and the same answers
// over TLS.

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/ReceiverE2E.h"
#include "support/StreamE2E.h"
#include "support/TestCerts.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ConnectFrom;
using testsupport::ReceiveFrom;
using testsupport::ReceiverServer;

using testsupport::SendAll;

// 127.0.0.2 is on the ban list; it still reaches the 127.0.0.1 listener.
constexpr const char* kUsers = R"(<userlist version="1.0">
  <banned><username>Banned Users</username><usergroup>Anonymous</usergroup>
    <properties><property mount="-1"><filter type="IP">127.0.0.2</filter></property></properties>
  </banned>
  <users></users>
</userlist>
)";
// Workers enough for the connections that wait in a form body, and an administrator, whose
// forms are read.
constexpr const char* kConfig = "ThreadPool=8\nAdminUser=admin\nAdminPass=adminpw\n";

std::string StatusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// The listener accepts before the user file is loaded: waits until the ban list applies.
bool BanListLoaded(int port) {
  return testsupport::WaitFor(
      [&] {
        int fd = ConnectFrom(port, "127.0.0.2");
        SendAll(fd, "GET / HTTP/1.0\r\n\r\n");
        bool closed = false;
        std::string answer = ReceiveFrom(fd, &closed, 2s);
        close(fd);
        return answer.find(" 403 ") != std::string::npos;
      },
      20s);
}

class RequestPhaseE2E : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(testsupport::HaveProgram("curl"));
    server = new ReceiverServer(kConfig, kUsers);
    ASSERT_TRUE(server->Ready()) << testsupport::ReadFile(server->dir().file("stderr.txt"));
    ASSERT_TRUE(BanListLoaded(server->port()));
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  static std::string Curl(const std::string& options, const std::string& path) {
    return server->Curl(options, path);
  }
  static std::string Raw(const std::string& request, bool* closed, const char* from = "127.0.0.1") {
    int fd = ConnectFrom(server->port(), from);
    EXPECT_GE(fd, 0);
    SendAll(fd, request);
    std::string answer = ReceiveFrom(fd, closed, 5s);
    close(fd);
    return answer;
  }

  static ReceiverServer* server;
};

ReceiverServer* RequestPhaseE2E::server = nullptr;

TEST_F(RequestPhaseE2E, InvalidFirstLinesGetTheBare400) {
  const char* requests[] = {
      "BREW /pot HTTP/1.1\r\nHost: h\r\n\r\n", // no such method
      "GET /x SMTP/1.0\r\n\r\n",               // no such protocol
      "GET /x HTTP/1.1\r\n\r\n",               // 1.1 without Host
  };
  for (const char* request : requests) {
    SCOPED_TRACE(request);
    bool closed = false;
    std::string answer = Raw(request, &closed);
    EXPECT_EQ(answer.rfind("<!DOCTYPE", 0), 0u) << answer;
    EXPECT_NE(answer.find("<h1>Bad Request</h1>"), std::string::npos);
    EXPECT_TRUE(closed);
  }
}

TEST_F(RequestPhaseE2E, DeleteGets405WithTheAllowHeaderAndKeepsTheConnection) {
  std::string answer = Curl("-X DELETE", "/x");
  EXPECT_EQ(StatusLine(answer), "HTTP/1.1 405 Method Not Allowed") << answer;
  EXPECT_NE(answer.find("\r\nAllow: GET,HEAD,POST,PUT,OPTIONS,SOURCE\r\n"), std::string::npos);
  EXPECT_NE(answer.find("See &apos;Allow&apos; Header for more details."), std::string::npos);

  // Without "Connection: close" the same connection takes the next request.
  bool closed = true;
  int fd = ConnectFrom(server->port());
  SendAll(fd, "DELETE /x HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(StatusLine(ReceiveFrom(fd, &closed, 5s)), "HTTP/1.1 405 Method Not Allowed");
  EXPECT_FALSE(closed);
  SendAll(fd, "GET /none HTTP/1.0\r\n\r\n");
  EXPECT_EQ(StatusLine(ReceiveFrom(fd, &closed, 5s)), "HTTP/1.0 404 Not Found");
  EXPECT_TRUE(closed);
  close(fd);
}

// libshout's default TLS probe asks about the server as a whole; it gets the allowed methods and
// no upgrade, with no body, and the connection stays open for its login.
TEST_F(RequestPhaseE2E, OptionsAsteriskGetsTheAllowedMethodsAndNoUpgrade) {
  bool closed = true;
  int fd = ConnectFrom(server->port());
  SendAll(fd, "OPTIONS * HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: TLS/1.0\r\n\r\n");
  const std::string answer = ReceiveFrom(fd, &closed, 5s);
  EXPECT_EQ(StatusLine(answer), "HTTP/1.1 200 OK") << answer;
  EXPECT_NE(answer.find("\r\nAllow: GET,HEAD,POST,OPTIONS,PUT\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\r\nContent-Length: 0\r\n"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("Upgrade"), std::string::npos) << answer;
  EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), "");
  EXPECT_FALSE(closed);
  SendAll(fd, "GET /none HTTP/1.0\r\n\r\n");
  EXPECT_EQ(StatusLine(ReceiveFrom(fd, &closed, 5s)), "HTTP/1.0 404 Not Found");
  close(fd);
  // Lines are written in order: once the 404's line is in, a line for the asterisk would be too.
  ASSERT_TRUE(server->WaitForLog("Invalid Resource Request (/none)", 5s));
  EXPECT_EQ(server->EventLog().find("Invalid Resource Request (*)"), std::string::npos);
}

TEST_F(RequestPhaseE2E, HeaderOf10KilobytesGets507) {
  std::string answer = Curl("-H 'X-Fill: " + std::string(10 * 1024, 'a') + "'", "/x");
  // The header was never parsed, so the answer keeps the default version.
  EXPECT_EQ(StatusLine(answer), "HTTP/1.0 507 Insufficient Storage") << answer.substr(0, 300);
  EXPECT_NE(answer.find(">Insufficient Storage</h2>"), std::string::npos);
}

// The answer to a request sent at once, or in pieces of `piece` bytes with a short pause after
// each, so that the server reads them one by one; no piece is sent once an answer has come.
std::string AnswerInPieces(int port, const std::string& request, std::size_t piece, bool* closed) {
  const int fd = ConnectFrom(port);
  EXPECT_GE(fd, 0);
  for (std::size_t at = 0; at < request.size(); at += piece) {
    SendAll(fd, request.substr(at, piece));
    pollfd answered{fd, POLLIN, 0};
    if (poll(&answered, 1, 10) != 0) {
      break;
    }
  }
  std::string answer = ReceiveFrom(fd, closed, 10s);
  close(fd);
  return answer;
}

// MaxRequestBufferSize bounds the header however it arrives: each size gets the same answer at
// once and in 500-byte pieces, the stream's 404 up to the bound and 507 past it, for the default
// bound, a configured one that is no multiple of the reader's steps, and the 64 KiB cap.
TEST(RequestPhaseHeaderBound, EverySizeGetsTheSameAnswerAtOnceAndInPieces) {
  constexpr const char* kFound = "HTTP/1.0 404 Not Found";
  constexpr const char* kTooLarge = "HTTP/1.0 507 Insufficient Storage";
  const struct {
    const char* setting;
    std::vector<std::pair<std::size_t, const char*>> sizes;
  } bounds[] = {
      {"", {{9216, kFound}, {9217, kTooLarge}, {12000, kTooLarge}, {65536, kTooLarge}}},
      {"MaxRequestBufferSize=5000\n", {{4500, kFound}, {5000, kFound}, {5001, kTooLarge}}},
      {"MaxRequestBufferSize=65536\n", {{65536, kFound}, {65537, kTooLarge}}},
  };
  for (const auto& bound : bounds) {
    ReceiverServer server(bound.setting);
    ASSERT_TRUE(server.Ready());
    for (const auto& [size, expected] : bound.sizes) {
      const std::string head = "GET /nothere HTTP/1.0\r\nX-Pad: ";
      const std::string request = head + std::string(size - head.size() - 4, 'a') + "\r\n\r\n";
      for (const std::size_t piece : {size, std::size_t{500}}) {
        SCOPED_TRACE(std::string(bound.setting) + std::to_string(size) + " bytes in pieces of " +
                     std::to_string(piece));
        bool closed = false;
        const std::string answer = AnswerInPieces(server.port(), request, piece, &closed);
        EXPECT_EQ(StatusLine(answer), expected) << answer.substr(0, 200);
        EXPECT_TRUE(closed);
      }
    }
  }
}

// A length that is not a plain number cannot frame a body: the request gets the bare 400 and
// the connection ends, so nothing after the header is read as a request of its own.
TEST_F(RequestPhaseE2E, MalformedContentLengthGets400AndTheConnectionCloses) {
  for (const char* method : {"POST", "GET"}) {
    for (const char* length : {"-1", "12abc", "+3"}) {
      SCOPED_TRACE(std::string(method) + " Content-Length: " + length);
      bool closed = false;
      const std::string answer =
          Raw(std::string(method) + " /x HTTP/1.1\r\nHost: h\r\nContent-Length: " + length +
                  "\r\n\r\nGET /none HTTP/1.1\r\nHost: h\r\n\r\n",
              &closed);
      EXPECT_EQ(answer.rfind("<!DOCTYPE", 0), 0u) << answer;
      EXPECT_NE(answer.find("<h1>Bad Request</h1>"), std::string::npos);
      EXPECT_EQ(answer.find("HTTP/1.1 404"), std::string::npos) << "a second answer: " << answer;
      EXPECT_TRUE(closed);
    }
  }
}

// A request framed both by a length and by chunks, or by chunks where no stream follows, is
// refused with the bare 400 and the connection ends: the request hidden in its body is never
// served, whichever framing a proxy in front of the server believed.
TEST_F(RequestPhaseE2E, RequestsFramedByChunksGet400AndHideNoRequest) {
  const std::string hidden = "GET /smuggled-path HTTP/1.1\r\nHost: h\r\n\r\n";
  char size[16];
  snprintf(size, sizeof(size), "%zx", hidden.size());
  const std::string chunked = std::string(size) + "\r\n" + hidden + "\r\n0\r\n\r\n";
  const char* heads[] = {
      "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n",
      "POST /status.json HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n",
      "GET /status.json HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n",
  };
  for (const char* head : heads) {
    SCOPED_TRACE(head);
    bool closed = false;
    const std::string answer = Raw(head + chunked + hidden, &closed);
    EXPECT_NE(answer.find("<h1>Bad Request</h1>"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("HTTP/1.1"), std::string::npos) << "a second answer: " << answer;
    EXPECT_TRUE(closed);
  }
  // Lines are written in order: a line for the hidden request would come before this one's.
  SendAll(ConnectFrom(server->port()), "GET /none HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(server->WaitForLog("Invalid Resource Request (/none)", 5s));
  EXPECT_EQ(server->EventLog().find("/smuggled-path"), std::string::npos) << server->EventLog();
}

// A request line or field line HTTP/1.1 refuses (a control byte in the request line; a blank or a
// control byte before the colon, a control byte in a value that frames the body, a NUL, a line
// without a colon, a folded line before the first field; a second Host line) gets the bare 400
// and the connection's end: neither the request after it nor one its body may hold is served,
// whatever a proxy in front read.
TEST_F(RequestPhaseE2E, LooseFieldLinesGet400AndHideNoRequest) {
  using namespace std::string_literals;
  const std::string hidden = "GET /smuggled-path HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string length = std::to_string(hidden.size());
  const std::string lines[] = {
      "Content-Length : " + length,
      "Content-Length\x0b: " + length,
      "Content-Length: 0\x00"s + length,
      "Content-Length: " + length + "\x0c",
      "Transfer-Encoding : chunked",
      "Content-Length\t: " + length,
      "X-Forwarded-For : 10.0.0.1\r\nContent-Length: " + length,
      "X-Note: a\rContent-Length: " + length,
      "Content-Length: " + length + "\r\nNoColonHere",
      "Content-Length: " + length + "\r\nHost: other",
  };
  std::vector<std::string> heads;
  for (const char* method : {"POST /status.json", "GET /status.json"}) {
    for (const std::string& line : lines) {
      heads.push_back(std::string(method) + " HTTP/1.1\r\nHost: h\r\n" + line + "\r\n\r\n");
    }
  }
  for (const std::string& request_line :
       {"GET /status.json\rX HTTP/1.1"s, "GET /status.json\x00X HTTP/1.1"s,
        "GET /status.json\x01 HTTP/1.1"s, "GET /status.json\tHTTP/1.1 HTTP/1.1"s}) {
    heads.push_back(request_line + "\r\nHost: h\r\n\r\n");
  }
  heads.push_back("GET /status.json HTTP/1.1\r\n Host: h\r\nHost: h\r\n\r\n");
  for (const std::string& head : heads) {
    SCOPED_TRACE(testing::PrintToString(head));
    bool closed = false;
    const std::string answer =
        Raw(head + hidden + "GET /after-path HTTP/1.1\r\nHost: h\r\n\r\n", &closed);
    EXPECT_EQ(answer.rfind("<!DOCTYPE", 0), 0u) << answer;
    EXPECT_NE(answer.find("<h1>Bad Request</h1>"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("HTTP/1.1"), std::string::npos) << "a second answer: " << answer;
    EXPECT_TRUE(closed);
  }
  // Lines are written in order: a line for a request behind these would come before this one's.
  const int last = ConnectFrom(server->port());
  SendAll(last, "GET /none-after-loose HTTP/1.0\r\n\r\n");
  const bool logged = server->WaitForLog("Invalid Resource Request (/none-after-loose)", 5s);
  close(last);
  ASSERT_TRUE(logged);
  EXPECT_EQ(server->EventLog().find("/smuggled-path"), std::string::npos) << server->EventLog();
  EXPECT_EQ(server->EventLog().find("/after-path"), std::string::npos) << server->EventLog();
}

// On a kept connection, a POST body that no path reads is dropped, and the empty line a client
// sends after it is no request: both requests behind it are answered.
TEST_F(RequestPhaseE2E, AnUnreadBodyAndAnEmptyLineBeforeTheNextRequestAreSkipped) {
  bool closed = false;
  const std::string body = "GET /in-the-body HTTP/1.0\r\n\r\n";
  const std::string answer =
      Raw("POST /status.json HTTP/1.1\r\nHost: h\r\nContent-Type: "
          "application/x-www-form-urlencoded\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body +
              "\r\nGET /status.xml HTTP/1.1\r\nHost: h\r\n\r\n"
              "\r\nGET /status.json HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
          &closed);
  std::size_t answers = 0;
  for (std::size_t at = answer.find("HTTP/1.1 200 OK"); at != std::string::npos;
       at = answer.find("HTTP/1.1 200 OK", at + 1)) {
    ++answers;
  }
  EXPECT_EQ(answers, 3u) << answer;
  EXPECT_EQ(answer.find(" 400 "), std::string::npos) << answer;
  EXPECT_EQ(answer.find("Bad Request"), std::string::npos) << answer;
  EXPECT_TRUE(closed);
  EXPECT_EQ(server->EventLog().find("/in-the-body"), std::string::npos) << server->EventLog();
}

// A body too large to drop as it comes is read only where a login opens a path that takes one:
// sent without one it is refused with 413 before a byte of it is read.
TEST_F(RequestPhaseE2E, ALargeBodySentWithoutALoginGets413) {
  bool closed = false;
  const std::string answer =
      Raw("POST /status.json HTTP/1.1\r\nHost: h\r\nContent-Type: "
          "application/x-www-form-urlencoded\r\nContent-Length: 103809024\r\n\r\na=1&",
          &closed);
  EXPECT_EQ(StatusLine(answer), "HTTP/1.1 413 Request Entity Too Large") << answer;
  EXPECT_TRUE(closed);
  EXPECT_TRUE(server->WaitForLog(
      "> Receiver refused a body of 103809024 bytes sent without a login (/status.json)", 5s));
  // The administrator's form of the same size is answered after it has come whole: its answer
  // does not wait for a byte that never comes, its login opens the path.
  const int fd = ConnectFrom(server->port());
  SendAll(fd, "POST /admin/metadata HTTP/1.1\r\nHost: h\r\n" +
                  testsupport::BasicAuthorization("admin", "adminpw") +
                  "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: "
                  "103809024\r\n\r\na=1&");
  EXPECT_EQ(ReceiveFrom(fd, &closed, 1s), "") << "answered before the body came";
  EXPECT_FALSE(closed);
  close(fd);
}

// The administrator's multipart form whose boundary is longer than 70 bytes gets the bare 400
// and the connection ends before its body comes, whatever its length; one of 70 is read and
// answered.
TEST_F(RequestPhaseE2E, AMultipartBoundaryOfMoreThan70BytesGets400BeforeTheBody) {
  const std::string dashes(64 * 1024, '-');
  for (const std::size_t length : {70, 71, 9000}) {
    SCOPED_TRACE(length);
    const bool read = length <= 70;
    const int fd = ConnectFrom(server->port());
    SendAll(fd, "POST /admin/ HTTP/1.1\r\nHost: h\r\nConnection: close\r\n" +
                    testsupport::BasicAuthorization("admin", "adminpw") +
                    "Content-Type: multipart/form-data; boundary=" + std::string(length, '-') +
                    "\r\nContent-Length: " + std::to_string(dashes.size()) + "\r\n\r\n" +
                    (read ? dashes : ""));
    bool closed = false;
    const std::string answer = ReceiveFrom(fd, &closed, 10s);
    close(fd);
    if (read) {
      EXPECT_EQ(StatusLine(answer), "HTTP/1.1 200 OK") << answer.substr(0, 300);
    } else {
      EXPECT_EQ(answer.rfind("<!DOCTYPE", 0), 0u) << answer.substr(0, 300);
      EXPECT_NE(answer.find("<h1>Bad Request</h1>"), std::string::npos);
    }
    EXPECT_TRUE(closed);
  }
  EXPECT_TRUE(
      server->WaitForLog("> Recv Failed: a multipart boundary of 9000 bytes, more than 70", 5s));
}

TEST_F(RequestPhaseE2E, StreamRequestForAnUnknownPathGets404) {
  std::string answer = Curl("", "/no-such-mount");
  EXPECT_EQ(StatusLine(answer), "HTTP/1.1 404 Not Found") << answer;
  EXPECT_NE(answer.find("Page Not Found"), std::string::npos);
  EXPECT_NE(answer.find("The requested resource could not be located"), std::string::npos);
  EXPECT_TRUE(
      server->WaitForLog("<127.0.0.1> Invalid Resource Request (/no-such-mount) {UA: curl/", 5s));
}

TEST_F(RequestPhaseE2E, BannedAddressIsRefusedBeforeThePanel) {
  std::string answer = Curl("--interface 127.0.0.2", "/admin");
  EXPECT_EQ(StatusLine(answer), "HTTP/1.1 403 Forbidden") << answer;
  EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), "Forbidden");
  std::string allowed = Curl("", "/admin");
  EXPECT_EQ(allowed.find(" 403 "), std::string::npos) << "only the banned address is refused";
}

// The time limits count from the accept. One idle connection and one with half a header are
// dropped without an answer once 15 seconds have passed. Two connections whose header is
// complete but whose form body is still arriving outlive that (a byte at least every 15
// seconds, the body's no-progress limit). After 60 seconds the HTTP/1.0 one, its body still
// incomplete, gets 408 alone, as its request is not keep-alive; the keep-alive one's last byte
// arrives after 60 seconds: its answer comes, followed by 408, since its fresh request is not
// keep-alive.
TEST_F(RequestPhaseE2E, TimeLimitsOfAnUnansweredConnection) {
  const auto start = std::chrono::steady_clock::now();
  int idle = ConnectFrom(server->port());
  int half = ConnectFrom(server->port());
  int old_form = ConnectFrom(server->port());
  int kept_form = ConnectFrom(server->port());
  ASSERT_TRUE(idle >= 0 && half >= 0 && old_form >= 0 && kept_form >= 0);
  SendAll(half, "GET /x HTTP/1.0\r\nUser-Agent: slow\r\n");
  const std::string login = testsupport::BasicAuthorization("admin", "adminpw");
  SendAll(old_form, "POST /admin/metadata HTTP/1.0\r\n" + login + "Content-Length: 7\r\n\r\n");
  SendAll(kept_form,
          "POST /admin/metadata HTTP/1.1\r\nHost: h\r\n" + login + "Content-Length: 7\r\n\r\n");
  const auto body_byte = [&](std::chrono::steady_clock::time_point at) {
    std::this_thread::sleep_until(at);
    if (at < start + 60s) {
      SendAll(old_form, "x");
    }
    SendAll(kept_form, "x");
  };
  body_byte(start + 10s);

  bool closed = false;
  EXPECT_EQ(ReceiveFrom(idle, &closed, 25s), "");
  EXPECT_TRUE(closed);
  const auto idle_end = std::chrono::steady_clock::now() - start;
  EXPECT_GE(idle_end, 14s) << "not before 15 seconds from the accept";
  EXPECT_EQ(ReceiveFrom(half, &closed, 10s), "");
  EXPECT_TRUE(closed);

  bool open_closed = true;
  EXPECT_EQ(ReceiveFrom(old_form, &open_closed, 1ms), "");
  EXPECT_FALSE(open_closed) << "a complete header is not dropped at 15 seconds";

  // The rule is about the connection's age, so the test waits for the clock: the last byte
  // arrives after 60 seconds.
  for (auto at : {start + 22s, start + 34s, start + 46s, start + 58s, start + 61s, start + 63s}) {
    body_byte(at);
  }
  std::string alone = ReceiveFrom(old_form, &closed, 35s);
  EXPECT_EQ(StatusLine(alone), "HTTP/1.0 408 Request Timeout");
  EXPECT_EQ(alone.find(" 404 "), std::string::npos) << alone;
  EXPECT_TRUE(closed);
  std::string both = ReceiveFrom(kept_form, &closed, 35s);
  EXPECT_EQ(StatusLine(both), "HTTP/1.1 404 Not Found");
  EXPECT_NE(both.find("HTTP/1.0 408 Request Timeout"), std::string::npos) << both;
  EXPECT_TRUE(closed);
  for (int fd : {idle, half, old_form, kept_form}) {
    close(fd);
  }
}

// Two Mount Source accounts, each of a mount of its own, and a third of the first's mount,
// beside the administrator.
constexpr const char* kSourceAccounts = R"(<userlist version="1.0"><users>
  <user><username>deejay</username><password>djpw</password><usergroup>Mount Source</usergroup>
    <properties><property mount="1"><filter type="All">*</filter></property></properties></user>
  <user><username>other</username><password>otherpw</password><usergroup>Mount Source</usergroup>
    <properties><property mount="2"><filter type="All">*</filter></property></properties></user>
  <user><username>third</username><password>thirdpw</password><usergroup>Mount Source</usergroup>
    <properties><property mount="1"><filter type="All">*</filter></property></properties></user>
</users></userlist>
)";

// Forms of an account whose bodies come slowly: each connection's header and first bytes are
// sent, the rest never; a byte now and then keeps each within its no-progress limit.
class SlowForms {
public:
  SlowForms(int port, const std::string& path, const std::string& user, const std::string& pass,
            int count, std::size_t body = kBody) {
    for (int i = 0; i < count; ++i) {
      const int fd = ConnectFrom(port);
      EXPECT_GE(fd, 0);
      SendAll(fd, "POST " + path + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n" +
                      testsupport::BasicAuthorization(user, pass) +
                      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                      std::to_string(body) + "\r\n\r\na=1");
      open.push_back(fd);
    }
  }
  ~SlowForms() {
    for (int fd : open) {
      close(fd);
    }
  }
  SlowForms(const SlowForms&) = delete;
  SlowForms& operator=(const SlowForms&) = delete;

  // Takes the answers that have come: each must be 503 with Retry-After. Answers how many
  // forms have been refused so far.
  std::size_t Refused() {
    keep_coming();
    for (auto it = open.begin(); it != open.end();) {
      pollfd p{*it, POLLIN, 0};
      if (poll(&p, 1, 0) <= 0) {
        ++it;
        continue;
      }
      bool closed = false;
      const std::string answer = ReceiveFrom(*it, &closed, 1s);
      EXPECT_EQ(StatusLine(answer), "HTTP/1.1 503 Service Unavailable") << answer;
      EXPECT_NE(answer.find("\r\nRetry-After: 10\r\n"), std::string::npos) << answer;
      close(*it);
      it = open.erase(it);
      ++refused;
    }
    return refused;
  }

  static constexpr std::size_t kBody = 64 * 1024;

private:
  void keep_coming() {
    if (std::chrono::steady_clock::now() - last_byte < 5s) {
      return;
    }
    last_byte = std::chrono::steady_clock::now();
    for (int fd : open) {
      SendAll(fd, "1");
    }
  }

  std::vector<int> open;
  std::size_t refused = 0;
  std::chrono::steady_clock::time_point last_byte = std::chrono::steady_clock::now();
};

// A whole small form of the account, answered on its own connection: the status line.
std::string WholeForm(int port, const std::string& path, const std::string& user,
                      const std::string& pass) {
  const int fd = ConnectFrom(port);
  SendAll(fd, "POST " + path + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n" +
                  testsupport::BasicAuthorization(user, pass) +
                  "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 3\r\n"
                  "\r\na=1");
  bool closed = false;
  const std::string answer = ReceiveFrom(fd, &closed, 10s);
  close(fd);
  return StatusLine(answer);
}

// A Mount Source account that sends its forms slowly holds at most half of the small forms'
// bound: its forms past that are answered 503, and another account's form is still read. The
// accounts that are no administrators hold at most three quarters of it together, less a part
// kept for the form of an account that holds none: the second account's slow forms are refused
// past that, and so is its next form, while a third account's form and the administrator's
// Settings form are answered. Large bodies of the two accounts wait all along.
TEST(RequestPhaseBodies, ASlowAccountKeepsOutNeitherAnotherAccountNorTheAdministrator) {
  ReceiverServer server(std::string(kConfig) + "SourceMount1=/one\nSourceMount2=/two\n",
                        kSourceAccounts);
  ASSERT_TRUE(server.Ready());
  ASSERT_TRUE(testsupport::WaitForMount(server.port(), "/one", 15s));
  ASSERT_TRUE(testsupport::WaitForMount(server.port(), "/two", 15s));
  ASSERT_EQ(WholeForm(server.port(), "/admin/", "deejay", "djpw"), "HTTP/1.1 200 OK");

  constexpr std::size_t kBound = 16 * 1024 * 1024;
  constexpr std::size_t kAccountForms = kBound / 2 / SlowForms::kBody;
  constexpr std::size_t kOthersForms = kBound * 3 / 4 / SlowForms::kBody;
  constexpr std::size_t kFreshForms = kBound / 8 / SlowForms::kBody;
  constexpr std::size_t kPast = 8;
  // A quarter of the large bodies' bound: an account holds two, the two accounts three.
  constexpr std::size_t kLarge = 64 * 1024 * 1024;
  std::vector<SlowForms*> dripping;
  // Every slow body gets its bytes while the test waits for the forms' refusals.
  const auto refused = [&](SlowForms& forms, std::size_t count) {
    return testsupport::WaitFor(
        [&] {
          for (SlowForms* each : dripping) {
            each->Refused();
          }
          return forms.Refused() >= count;
        },
        10s);
  };

  SlowForms deejay_large(server.port(), "/admin/", "deejay", "djpw", 3, kLarge);
  dripping.push_back(&deejay_large);
  EXPECT_TRUE(refused(deejay_large, 1)) << "the account's third large body";
  SlowForms other_large(server.port(), "/admin/", "other", "otherpw", 2, kLarge);
  dripping.push_back(&other_large);
  EXPECT_TRUE(refused(other_large, 1)) << "the accounts' fourth large body";

  SlowForms deejay(server.port(), "/admin/", "deejay", "djpw", kAccountForms + kPast);
  dripping.push_back(&deejay);
  EXPECT_TRUE(refused(deejay, kPast))
      << deejay.Refused() << " of the account's forms past its part refused";
  EXPECT_EQ(WholeForm(server.port(), "/admin/", "other", "otherpw"), "HTTP/1.1 200 OK");

  // As many as would fill the whole bound beside the first account's.
  const std::size_t other_forms = kBound / SlowForms::kBody - kAccountForms + kPast;
  const std::size_t other_past = other_forms - (kOthersForms - kFreshForms - kAccountForms);
  SlowForms other(server.port(), "/admin/", "other", "otherpw", other_forms);
  dripping.push_back(&other);
  EXPECT_TRUE(refused(other, other_past))
      << other.Refused() << " of the second account's forms past the others' part refused";
  EXPECT_EQ(WholeForm(server.port(), "/admin/", "other", "otherpw"),
            "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(WholeForm(server.port(), "/admin/", "third", "thirdpw"), "HTTP/1.1 200 OK");
  EXPECT_EQ(WholeForm(server.port(), "/admin/configure", "admin", "adminpw"), "HTTP/1.1 200 OK");
  EXPECT_EQ(deejay.Refused(), kPast);
  EXPECT_EQ(other.Refused(), other_past);
  EXPECT_EQ(deejay_large.Refused(), 1u);
  EXPECT_EQ(other_large.Refused(), 1u);
}

TEST(RequestPhaseTls, TlsListenerGivesThePlainListenersAnswers) {
  ASSERT_TRUE(testsupport::HaveProgram("curl"));
  testsupport::TempDir certs;
  testsupport::CertFiles files =
      testsupport::MakeSelfSigned(certs.path(), "server", "/CN=localhost");
  const int tls_port = testsupport::FreePort();
  ReceiverServer server("ListenTLS=127.0.0.1:" + std::to_string(tls_port) + "\nCertificateFile1=" +
                            files.cert + "\nCertificateKey1=" + files.key + "\n",
                        kUsers);
  ASSERT_TRUE(server.Ready());
  ASSERT_TRUE(BanListLoaded(server.port()));
  const std::string https = "https://127.0.0.1:" + std::to_string(tls_port);
  const std::string http = "http://127.0.0.1:" + std::to_string(server.port());
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        int fd = ConnectFrom(tls_port);
        if (fd >= 0) {
          close(fd);
        }
        return fd >= 0;
      },
      10s));

  struct Case {
    const char* options;
    const char* path;
  };
  const std::string fill_4k = "-H 'X-Fill: " + std::string(4096, 'a') + "'";
  const std::string fill_8k = "-H 'X-Fill: " + std::string(8192, 'a') + "'";
  const std::string fill_16k = "-H 'X-Fill: " + std::string(16384, 'a') + "'";
  // Headers beyond one TLS record are read as fast as in plain; 16 KiB is too large (507).
  const Case cases[] = {{"", "/no-such-mount"},
                        {"-X DELETE", "/x"},
                        {"--interface 127.0.0.2", "/"},
                        {fill_4k.c_str(), "/no-such-mount"},
                        {fill_8k.c_str(), "/no-such-mount"},
                        {fill_16k.c_str(), "/no-such-mount"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.options).substr(0, 40) + " " + c.path);
    // Status line, headers without the date and the fresh session cookie, and body.
    auto answer = [&](const std::string& base, const std::string& extra) {
      return testsupport::Run("curl -s -i --max-time 10 " + extra + " " + c.options + " '" + base +
                              c.path + "' | grep -v -e '^Date:' -e '^Set-Cookie:'");
    };
    std::string plain = answer(http, "");
    const auto start = std::chrono::steady_clock::now();
    std::string secure = answer(https, "-k");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_FALSE(plain.empty());
    EXPECT_EQ(secure, plain);
  }
}

} // namespace
