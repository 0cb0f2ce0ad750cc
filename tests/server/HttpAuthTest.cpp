/*
 * Sends requests with Basic and Digest credentials and with cookies, then looks at both the reply
 * and the parsed Request. Most go over loopback to a test server, by curl or as raw text through
 * Send, and AuthHandler answers with the user's name or a 401 challenge. Parsed instead reads a
 * request from a socket pair, with no server or handler, and leaves the Digest check to the
 * caller. Accounts, sessions and nonce counts are shared by the whole process, so the fixture sets
 * them up and clears what it can around each test, under a fake clock that only moves forward.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "core/OSTools.h"
#include "server/Request.h"
#include "server/Response.h"
#include "server/Sessions.h"
#include "server/Socket.h"
#include "server/UserManagement.h"
#include "support/TestAcceptor.h"
#include "support/TestSupport.h"

namespace {

using testsupport::TestAcceptor;

// The handler offers this realm and DigestFields hashes it into its answers, so both must use the
// same value. The curl tests spell it out and have to change with it.
constexpr const char* kRealm = "Quillmoor Server";

// Atomic because the test moves the clock while the server, which answers on another thread, may
// read it.
std::atomic<time_t> g_now{0};
time_t FakeNow() { return g_now.load(); }

// Answers 401 with a challenge unless the request resolves to someone; the body names the user.
// Its answer needs an account, so it has a Digest answer checked.
void AuthHandler(const std::shared_ptr<Request>& request, Response& ok) {
  // Must come before UserList::Get: until this check a Digest answer leaves User() empty, and the
  // lookup would have no name to go by.
  request->CheckDigest();
  auto user = UserList::Get(request);
  if (user == UserList::GetAnonymousUser()) {
    // The refusal goes out through a Response of its own, and the early return keeps `ok` from
    // sending a second answer to the same request.
    Response denied(request, 401);
    denied.RequireAuthorization(kRealm);
    denied.SetHeader("Content-Type", "text/plain");
    denied.SendHeader("denied");
    return;
  }
  ok.SetHeader("Content-Type", "text/plain");
  ok.SendHeader("user=" + user->Username());
}

// Whether a reply's header and its Content-Length body have arrived (the test acceptor keeps
// the last request, and with it the connection, open).
bool ReplyComplete(const std::string& reply) {
  auto end = reply.find("\r\n\r\n");
  if (end == std::string::npos) {
    return false;
  }
  // With no Content-Length in the header the reply counts as complete at once. A match beyond
  // `end` lies in the body and is not a header line.
  auto length = reply.find("Content-Length: ");
  if (length == std::string::npos || length > end) {
    return true;
  }
  // 16 is the length of "Content-Length: ". For the body "denied" the number is 6, so with the
  // blank line starting at offset 100 the reply is complete at 100 + 4 + 6 = 110 bytes.
  std::size_t body = std::strtoul(reply.c_str() + length + 16, nullptr, 10);
  return reply.size() >= end + 4 + body;
}

// Sends `text` and reads the reply.
std::string RawExchange(int port, const std::string& text) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  // MSG_NOSIGNAL turns a connection closed by the server into a failed send instead of a signal
  // that would end the test program. A failed connect or a short send gives an empty reply.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size())) {
    // Five seconds bound the whole exchange. poll waits 100 ms at a time so that the deadline is
    // looked at again even when nothing arrives; whatever came by then is returned.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) {
        continue;
      }
      char buffer[4096];
      ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
      if (n <= 0) {
        break;
      }
      reply.append(buffer, static_cast<size_t>(n));
      if (ReplyComplete(reply)) {
        break;
      }
    }
  }
  ::close(fd);
  return reply;
}

std::string Md5(const std::string& text) { return GenerateMD5Hash(text); }

// The defaults make an answer that is accepted once `nonce` is filled in, so a test changes just
// the field it is about. `uri` and `method` must match the request line that Send and Parsed
// write. `password` goes into the hash and is not sent.
struct DigestFields {
  std::string username = "alice";
  std::string password = "pw1";
  std::string realm = kRealm;
  std::string nonce;
  std::string uri = "/auth?x=1";
  std::string method = "GET";
  std::string qop = "auth";
  std::string nc = "00000001";
  std::string cnonce = "0a4f113b";
};

// The Digest formula for qop=auth. It hashes the fields as they stand, so a header with another
// uri or count still carries a response that fits it, and is refused for that field and not for a
// wrong hash.
std::string DigestResponse(const DigestFields& f) {
  std::string ha1 = Md5(f.username + ":" + f.realm + ":" + f.password);
  std::string ha2 = Md5(f.method + ":" + f.uri);
  return Md5(ha1 + ":" + f.nonce + ":" + f.nc + ":" + f.cnonce + ":" + f.qop + ":" + ha2);
}

std::string DigestHeader(const DigestFields& f) {
  return "Digest username=\"" + f.username + "\", realm=\"" + f.realm + "\", nonce=\"" + f.nonce +
         "\", uri=\"" + f.uri + "\", qop=" + f.qop + ", nc=" + f.nc + ", cnonce=\"" + f.cnonce +
         "\", response=\"" + DigestResponse(f) + "\"";
}

class HttpAuth : public ::testing::Test {
protected:
  void SetUp() override {
    // The table of nonces lives as long as the process, and one test may leave it forgetting
    // what was issued up to its clock: the clock never goes back from one test to the next.
    g_now = std::max(::time(nullptr), g_now.load() + 1);
    SessionList::SetClock(&FakeNow);
    SessionList::Clear();
    auto alice = UserList::Add("alice", "pw1");
    alice->SetGroup(User::UserGroup::ADMINISTRATOR);
    alice->AddProperty(-1, "*", User::RequestProperty::ALL);
  }
  void TearDown() override {
    UserList::Remove("alice");
    auto ban = UserList::GetBanUser();
    ban->RemoveMount(-1);
    SessionList::SetClock(nullptr);
    // Also undoes StuckId, with which later tests could not get more than one session.
    SessionList::SetIdGenerator(nullptr);
    SessionList::Clear();
  }
  // curl -v writes the headers to stderr; 2>&1 puts them in the same string as the body, which is
  // how tests find "< HTTP/1.1 401". The options reach the shell as they are, so a caller must
  // quote values with blanks itself.
  std::string Curl(const std::string& options, const std::string& path = "/auth") {
    return testsupport::Run("curl -sv --max-time 5 " + options + " '" + acceptor.Url(path) +
                            "' 2>&1");
  }
  // A GET /auth?x=1 over HTTP/1.0 with extra header lines; answers the parsed request.
  std::shared_ptr<Request> Send(const std::string& header_lines, std::string* reply = nullptr) {
    // Each header line must bring its own "\r\n", since just the closing blank line is added here.
    // Parsed, in contrast, takes its line without one.
    std::string text = "GET /auth?x=1 HTTP/1.0\r\n" + header_lines + "\r\n";
    std::string answer = RawExchange(acceptor.port(), text);
    if (reply != nullptr) {
      *reply = answer;
    }
    return acceptor.last_request();
  }

  TestAcceptor acceptor{&AuthHandler};
};

TEST_F(HttpAuth, BasicOverHttp10IsChallengedAndAccepted) {
  ASSERT_TRUE(testsupport::HaveProgram("curl"));
  // With --anyauth curl first asks without credentials, picks a scheme from the challenge and asks
  // again, so one output holds both the 401 and the final answer. The handler makes the same call
  // for either version, yet HTTP/1.0 is expected to get a Basic challenge and HTTP/1.1 a Digest
  // one.
  std::string out = Curl("--http1.0 --anyauth -u alice:pw1");
  EXPECT_NE(out.find("< HTTP/1.0 401"), std::string::npos) << out;
  EXPECT_NE(out.find("WWW-Authenticate: Basic realm=\"Quillmoor Server\""), std::string::npos)
      << out;
  EXPECT_NE(out.find("user=alice"), std::string::npos) << out;

  out = Curl("--http1.0 --anyauth -u alice:wrong");
  EXPECT_EQ(out.find("user=alice"), std::string::npos) << out;
  EXPECT_NE(out.find("< HTTP/1.0 401"), std::string::npos) << out;
}

TEST_F(HttpAuth, DigestOverHttp11IsAccepted) {
  std::string out = Curl("--digest -u alice:pw1", "/auth?x=1");
  EXPECT_NE(out.find("WWW-Authenticate: Digest realm=\"Quillmoor Server\""), std::string::npos)
      << out;
  EXPECT_NE(out.find("user=alice"), std::string::npos) << out;
  auto request = acceptor.last_request();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->User(), "alice");
  // A Digest answer does not carry the password, so Pass() must have been filled from the account
  // once the response proved right.
  EXPECT_EQ(request->Pass(), "pw1");

  out = Curl("--digest -u alice:nope", "/auth?x=1");
  EXPECT_EQ(out.find("user=alice"), std::string::npos) << out;
  // stale=true tells a client to try the same password again with the new nonce. After a wrong
  // password it would be misleading, as the client should ask its user instead.
  EXPECT_EQ(out.find("stale=true"), std::string::npos) << out;
}

TEST_F(HttpAuth, ReplayedDigestWithExpiredOrForeignNonceIsStale) {
  std::string out = Curl("--digest -u alice:pw1", "/auth?x=1");
  ASSERT_NE(out.find("user=alice"), std::string::npos) << out;
  // curl's last request is the one that answered the challenge, so it carries the complete
  // Authorization header to send again.
  const std::string captured = acceptor.last_request()->GetHeader("Authorization");
  ASSERT_EQ(captured.rfind("Digest ", 0), 0u) << captured;

  // Sent again on a new connection within the nonce's lifetime, its count does not rise: a
  // replay, answered with a fresh challenge.
  out = Curl("-H 'Authorization: " + captured + "'", "/auth?x=1");
  EXPECT_EQ(out.find("user=alice"), std::string::npos) << out;
  EXPECT_NE(out.find("< HTTP/1.1 401"), std::string::npos) << out;
  EXPECT_NE(out.find("stale=true"), std::string::npos) << out;

  // Moves the fake clock alone, past the nonce's lifetime. The header is now too old as well as
  // used.
  g_now = g_now.load() + 301;
  out = Curl("-H 'Authorization: " + captured + "'", "/auth?x=1");
  EXPECT_EQ(out.find("user=alice"), std::string::npos) << out;
  EXPECT_NE(out.find("< HTTP/1.1 401"), std::string::npos) << out;
  EXPECT_NE(out.find("stale=true"), std::string::npos) << out;
  // curl answers the stale challenge with the fresh nonce by itself.
  out = Curl("--digest -u alice:pw1", "/auth?x=1");
  EXPECT_NE(out.find("user=alice"), std::string::npos) << out;

  struct Case {
    std::string nonce;
    std::string password;
    bool stale;
  };
  const std::string issued_elsewhere = "MTcwMDAwMDAwMDpkZWFkLWJlZWY6MDAwMA==";
  // The current time with a signature this server did not make.
  const std::string forged_text =
      std::to_string(g_now.load()) + ":" + GenerateUuid() + ":" + std::string(64, '0');
  // Its time is the present one, so age cannot be the reason for the refusal; the signature has to
  // be.
  const std::string forged = Base64Encode(forged_text.data(), forged_text.size());
  // A nonce is called stale only if the response is right for the password. In the last row nonce
  // and password are both wrong, and the plain refusal wins.
  const Case cases[] = {
      {issued_elsewhere, "pw1", true},
      {"bm9uY2U=", "pw1", true},
      {forged, "pw1", true},
      {issued_elsewhere, "wrong", false},
  };
  for (const Case& c : cases) {
    DigestFields f;
    f.nonce = c.nonce;
    f.password = c.password;
    std::string reply;
    auto request = Send("Authorization: " + DigestHeader(f) + "\r\n", &reply);
    SCOPED_TRACE(c.nonce);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->User(), "");
    EXPECT_EQ(request->DigestNonceStale(), c.stale);
    EXPECT_NE(reply.find(" 401 "), std::string::npos) << reply;
  }
}

TEST_F(HttpAuth, BasicCredentialForms) {
  struct Case {
    std::string header;
    std::string user;
    std::string pass;
  };
  auto b64 = [](const std::string& s) { return Base64Encode(s.data(), s.size()); };
  // The first colon divides name from password, so "alice:p:w:d" gives "alice" and "p:w:d". With
  // nothing after the colon the name keeps it, "alice:", and so matches no account here. The
  // scheme's case does not matter, but a second blank after it voids the header.
  const Case cases[] = {
      {"Basic " + b64("alice:pw1"), "alice", "pw1"},
      {"BASIC " + b64("alice:p:w:d"), "alice", "p:w:d"},
      {"basic " + b64("alice:"), "alice:", ""},
      {"Basic " + b64("alice"), "", ""},
      {"Basic  " + b64("alice:pw1"), "", ""},
      {"Basic", "", ""},
      {"Bearer " + b64("alice:pw1"), "", ""},
  };
  for (const Case& c : cases) {
    auto request = Send("Authorization: " + c.header + "\r\n");
    ASSERT_TRUE(request) << c.header;
    // For Basic, User() is what the client claims: "p:w:d" is not alice's password, yet her name
    // is returned. UserList::Get is what judges it. For Digest, User() stays empty unless the
    // check succeeds.
    EXPECT_EQ(request->User(), c.user) << c.header;
    EXPECT_EQ(request->Pass(), c.pass) << c.header;
  }
  // A name with an empty password never resolves to the account.
  auto request = Send("Authorization: Basic " + b64("alice:") + "\r\n");
  EXPECT_EQ(UserList::Get(request), UserList::GetAnonymousUser());
}

TEST_F(HttpAuth, DigestParameterChecks) {
  // Each call takes a new nonce, because counts are kept by nonce: two accepted answers with
  // nc=00000001 on one nonce would make the second a replay.
  auto valid = [] {
    DigestFields f;
    f.nonce = Request::DigestNonce();
    return f;
  };
  struct Case {
    std::string name;
    std::string header;
    bool accepted;
  };
  DigestFields absolute = valid();
  absolute.uri = "http://127.0.0.1/auth?x=1";
  DigestFields other_query = valid();
  // The response fits this uri, but the request line asks for x=1. An answer made for one target
  // must not open another.
  other_query.uri = "/auth?x=2";
  DigestFields auth_int = valid();
  auth_int.qop = "auth-int";
  DigestFields unknown = valid();
  unknown.username = "nobody";
  // An account that does not exist must not pass for one with an empty password.
  unknown.password = "";
  DigestFields f = valid();
  const std::string resp = DigestResponse(f);
  DigestFields g = valid();
  const std::string tight = "Digest username=\"alice\",realm=\"" + g.realm + "\",nonce=\"" +
                            g.nonce + "\",uri=\"/auth?x=1\",qop=auth,nc=" + g.nc + ",cnonce=\"" +
                            g.cnonce + "\",response=\"" + DigestResponse(g) + "\"";
  DigestFields h = valid();
  DigestFields no_count = valid();
  no_count.nc = "";
  DigestFields zero_count = valid();
  zero_count.nc = "00000000";
  DigestFields bad_count = valid();
  bad_count.nc = "0000000g";
  const std::string no_qop = "Digest username=\"alice\", realm=\"" + f.realm + "\", nonce=\"" +
                             f.nonce + "\", uri=\"/auth?x=1\", response=\"" + resp + "\"";
  // Shares f's nonce and count with the "valid" case, which runs first and uses them up. As stale
  // is expected to be false here, the header must be refused for its form before its count is
  // judged.
  const std::string blank_after_quote = "Digest username=\"alice\" , realm=\"" + f.realm +
                                        "\", nonce=\"" + f.nonce +
                                        "\", uri=\"/auth?x=1\", qop=auth, nc=" + f.nc +
                                        ", cnonce=\"" + f.cnonce + "\", response=\"" + resp + "\"";
  // substr(7) drops "Digest ", seven characters, so that the scheme can be spelled in another
  // case.
  const Case cases[] = {
      {"valid", DigestHeader(f), true},
      {"no blanks", tight, true},
      {"scheme case", "dIGEST " + DigestHeader(h).substr(7), true},
      {"no count", DigestHeader(no_count), false},
      {"zero count", DigestHeader(zero_count), false},
      {"count not hexadecimal", DigestHeader(bad_count), false},
      {"absolute uri", DigestHeader(absolute), false},
      {"other query", DigestHeader(other_query), false},
      {"auth-int", DigestHeader(auth_int), false},
      {"no qop", no_qop, false},
      {"blank after quote", blank_after_quote, false},
      {"unknown account", DigestHeader(unknown), false},
  };
  for (const Case& c : cases) {
    auto request = Send("Authorization: " + c.header + "\r\n");
    ASSERT_TRUE(request) << c.name;
    EXPECT_EQ(request->User(), c.accepted ? "alice" : "") << c.name;
    EXPECT_EQ(request->Pass(), c.accepted ? "pw1" : "") << c.name;
    // None of these refusals may be called stale, as a new nonce would not cure them.
    EXPECT_FALSE(request->DigestNonceStale()) << c.name;
  }
}

// A nonce answers many requests, each with a higher count; a count that does not rise above
// the last one accepted is a replay and is refused as stale, even with the right password (the
// stale challenge itself is in ResponseTest and the end-to-end tests).
TEST_F(HttpAuth, DigestCountMustRiseForEachNonce) {
  DigestFields f;
  f.nonce = Request::DigestNonce();
  struct Step {
    const char* nc;
    bool accepted;
  };
  // Counts are compared as hexadecimal numbers: after 0000000a, which is 10, 3 is too low,
  // 0000000A is the same 10 again, and 0000000b, 11, rises.
  const Step steps[] = {
      {"00000001", true},  {"00000001", false}, {"00000002", true}, {"0000000a", true},
      {"00000003", false}, {"0000000A", false}, {"0000000b", true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.nc);
    f.nc = step.nc;
    std::string reply;
    auto request = Send("Authorization: " + DigestHeader(f) + "\r\n", &reply);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->User(), step.accepted ? "alice" : "");
    EXPECT_EQ(request->DigestNonceStale(), !step.accepted);
    EXPECT_EQ(reply.find(" 401 ") != std::string::npos, !step.accepted) << reply;
  }
  // A wrong password with a fresh count is no replay and records nothing: the right password
  // with that count still works.
  f.nc = "0000000c";
  f.password = "wrong";
  EXPECT_EQ(Send("Authorization: " + DigestHeader(f) + "\r\n")->User(), "");
  f.password = "pw1";
  EXPECT_EQ(Send("Authorization: " + DigestHeader(f) + "\r\n")->User(), "alice");
}

// A GET /auth?x=1 with the header line, parsed from a socket pair (no answer); a Digest answer
// is left unchecked.
std::shared_ptr<Request> Parsed(const std::string& header_line) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
    return nullptr;
  }
  // The Socket takes fds[0], so only the writing end is closed here. The short request fits the
  // socket's buffer, which lets one thread write it whole, close, and then read it.
  fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  auto request = std::make_shared<Request>(std::make_shared<Socket>(fds[0]));
  const std::string text = "GET /auth?x=1 HTTP/1.0\r\n" + header_line + "\r\n\r\n";
  const bool sent = ::write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fds[1]);
  // Null if the text did not go out whole or was not parsed, so callers assert the result before
  // using it.
  return sent && request->ReadRequest() > 0 ? request : nullptr;
}

// The counts are kept for a bounded number of nonces: when a nonce's count had to be
// forgotten, that nonce (and any issued no later) is refused as stale rather than replayable.
TEST_F(HttpAuth, ForgottenNonceCountsAreRefusedNotReopened) {
  DigestFields oldest;
  oldest.nonce = Request::DigestNonce();
  auto first = Parsed("Authorization: " + DigestHeader(oldest));
  ASSERT_TRUE(first);
  first->CheckDigest();
  ASSERT_EQ(first->User(), "alice");
  // Puts the newer nonces a second after the oldest. Forgetting a nonce also refuses those issued
  // no later, so without this step pushing out the oldest would spoil the ones from the same
  // second.
  g_now = g_now.load() + 1;
  // The table holds 8192 nonces: as many newer ones push the oldest out.
  for (int i = 0; i < 8192; ++i) {
    DigestFields f;
    f.nonce = Request::DigestNonce();
    auto request = Parsed("Authorization: " + DigestHeader(f));
    ASSERT_TRUE(request);
    request->CheckDigest();
    ASSERT_EQ(request->User(), "alice") << i;
  }
  // A rising count would pass had the nonce been kept.
  oldest.nc = "00000002";
  auto replay = Parsed("Authorization: " + DigestHeader(oldest));
  ASSERT_TRUE(replay);
  replay->CheckDigest();
  EXPECT_EQ(replay->User(), "");
  // The clock moved by one second in this test, so it is the forgotten count and not the nonce's
  // age that makes it stale.
  EXPECT_TRUE(replay->DigestNonceStale());
}

// The header parse only reads a Digest answer; the check, once, costs the same digests whether
// the name is an account or not and whether the password is right or not, so its time tells
// neither.
TEST_F(HttpAuth, DigestIsCheckedOnlyWhenAskedWithTheSameWorkForEveryName) {
  struct Case {
    const char* what;
    std::string username;
    std::string password;
    bool fresh_nonce;
    const char* user; // User() after the check
    bool stale;
  };
  const Case cases[] = {
      {"right password", "alice", "pw1", true, "alice", false},
      {"wrong password", "alice", "wrong", true, "", false},
      {"no account", "mallory", "pw1", true, "", false},
      {"right password, foreign nonce", "alice", "pw1", false, "", true},
  };
  std::vector<std::uint64_t> work;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DigestFields f;
    f.username = c.username;
    f.password = c.password;
    f.nonce = c.fresh_nonce ? Request::DigestNonce() : "bm9uY2U=";
    // The counter runs on through the whole process, so just differences mean anything. It is read
    // after the nonce is made; the hashes DigestHeader computes for the client's side do not enter
    // it, as the check after the parse shows.
    const std::uint64_t before = Request::DigestsComputed();
    auto request = Parsed("Authorization: " + DigestHeader(f));
    ASSERT_TRUE(request);
    EXPECT_TRUE(request->CredentialsOffered());
    EXPECT_TRUE(request->DigestUnchecked());
    EXPECT_EQ(request->User(), "");
    EXPECT_EQ(Request::DigestsComputed(), before) << "the parse computes none";

    request->CheckDigest();
    work.push_back(Request::DigestsComputed() - before);
    EXPECT_FALSE(request->DigestUnchecked());
    EXPECT_EQ(request->User(), c.user);
    EXPECT_EQ(request->DigestNonceStale(), c.stale);
    request->CheckDigest();
    EXPECT_EQ(Request::DigestsComputed() - before, work.back()) << "checked once";
  }
  // Without this, the comparison below would also hold if no check computed anything at all.
  EXPECT_GT(work.front(), 0u);
  EXPECT_EQ(std::count(work.begin(), work.end(), work.front()),
            static_cast<std::ptrdiff_t>(work.size()));
}

TEST_F(HttpAuth, CookiesAreParsed) {
  // The later of two cookies with one name wins, "flag" without a value and "empty=" are dropped,
  // and the first "=" divides, so t is "x=y".
  auto request = Send("Cookie: a=1; b=2; a=3; flag; empty=; t=x=y\r\n");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->GetAllCookieKeys(), (std::vector<std::string>{"a", "b", "t"}));
  EXPECT_EQ(request->GetCookie("a"), "3");
  EXPECT_EQ(request->GetCookie("b"), "2");
  EXPECT_EQ(request->GetCookie("t"), "x=y");
}

TEST_F(HttpAuth, CookieJarKeepsOneSession) {
  testsupport::TempDir dir;
  const std::string jar = dir.file("jar");
  // -c saves cookies to the jar and -b sends those in it, so two separate curl runs act as one
  // browser.
  std::string out = Curl("-c " + jar + " -b " + jar + " -u alice:pw1");
  ASSERT_NE(out.find("Set-Cookie: __quill_sess="), std::string::npos) << out;
  const std::string first = acceptor.last_request()->GetSessionUUID();
  ASSERT_FALSE(first.empty());
  acceptor.last_request()->SetSessionVar("admin_listener_table_sort", "name");

  out = Curl("-c " + jar + " -b " + jar + " -u alice:pw1");
  auto second = acceptor.last_request();
  EXPECT_EQ(second->GetCookie("__quill_sess"), first);
  EXPECT_EQ(second->GetSessionUUID(), first);
  EXPECT_EQ(second->GetSessionVar("admin_listener_table_sort", "x"), "name");
  // Within a session an unset variable is empty; the fallback is for requests that have no
  // session, as the StuckId test shows.
  EXPECT_EQ(second->GetSessionVar("unset", "fallback"), "");
  std::string stored = testsupport::ReadFile(jar);
  // curl's cookie file separates its fields by tabs, with the value right after the name.
  EXPECT_NE(stored.find("__quill_sess\t" + first), std::string::npos) << stored;

  // An empty or unknown session cookie gets a new session, announced in Set-Cookie.
  for (const std::string cookie : {"__quill_sess=", "__quill_sess=gone"}) {
    std::string reply;
    auto request = Send("Cookie: " + cookie + "\r\n", &reply);
    const std::string id = request->GetSessionUUID();
    EXPECT_FALSE(id.empty());
    EXPECT_NE(id, first);
    EXPECT_NE(reply.find("Set-Cookie: __quill_sess=" + id + "; path=/"), std::string::npos)
        << reply;
  }
}

std::string StuckId() { return "always-the-same"; }

TEST_F(HttpAuth, WithoutSessionVariablesFallBackAndNoCookieIsSet) {
  SessionList::SetIdGenerator(&StuckId);
  // Takes the one id that StuckId can produce. The request that follows finds no free id and has
  // to go on without a session, so what it sets is dropped.
  ASSERT_EQ(SessionList::Add("127.0.0.1", "", ""), "always-the-same");
  std::string reply;
  auto request = Send("", &reply);
  EXPECT_EQ(request->GetSessionUUID(), "");
  EXPECT_EQ(request->GetSessionVar("any", "fallback"), "fallback");
  request->SetSessionVar("any", "value");
  EXPECT_EQ(request->GetSessionVar("any", "fallback"), "fallback");
  EXPECT_EQ(reply.find("Set-Cookie"), std::string::npos) << reply;
}

TEST_F(HttpAuth, BanListMatchesTheRealPeerAndUserAgent) {
  UserList::GetBanUser()->AddProperty(-1, "127.0.0.2", User::RequestProperty::IP);
  UserList::GetBanUser()->AddProperty(-1, "EvilPlayer/1.0", User::RequestProperty::USER_AGENT);
  std::string out = Curl("--interface 127.0.0.2 -u alice:pw1");
  EXPECT_NE(out.find("user=Banned Users"), std::string::npos) << out;
  out = Curl("-A EvilPlayer/1.0 -u alice:pw1");
  EXPECT_NE(out.find("user=Banned Users"), std::string::npos) << out;
  // Neither the address nor the agent is listed, which shows that a ban touches just the values it
  // names.
  out = Curl("--interface 127.0.0.3 -A Player/2.0 -u alice:pw1");
  EXPECT_NE(out.find("user=alice"), std::string::npos) << out;
}

} // namespace
