// The panel on the real server, seen with curl and raw listeners: the exact header order and
// cache headers of panel answers, the session cookie, the challenge and the templated pages that
// panel requests and refused listeners get, and the logged-in title update with its cross-site
// refusal heard by a listener.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/PanelExchange.h"
#include "support/ReceiverE2E.h"
#include "support/StreamE2E.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::HeaderValue;
using testsupport::ReceiverServer;
using testsupport::StreamListener;

// The mounts have different roles. /live names a source account that the title test pushes with,
// while no test feeds /quiet, so a listener there can count on the 503 page. The admin account is
// separate from deejay, which lets the last test update as a user who does not own the source.
constexpr const char* kConfig = "SourceMount1=/live\nSourceUser1=deejay\nSourcePass1=secret\n"
                                "SourceMount2=/quiet\n"
                                "AdminUser=admin\nAdminPass=adminpw\n";

// An answer without any line break comes back whole, because find then gives npos and substr takes
// everything.
std::string StatusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// The names of the header lines, in order.
std::vector<std::string> HeaderNames(const std::string& answer) {
  std::vector<std::string> names;
  // The + 2 keeps the line break that ends the last header line, which the loop needs as its stop
  // mark. Without a blank line, npos + 2 wraps to 1, so head is at most one character and the
  // result is an empty list.
  const std::string head = answer.substr(0, answer.find("\r\n\r\n") + 2);
  // Starting at the first line break skips the status line. For "S\r\nA: 1\r\n", at is 1, the name
  // runs from 3 to the colon at 4 and gives "A", then at becomes 7, and 7 + 2 is not below the
  // size of 9, so the loop ends.
  for (std::size_t at = head.find("\r\n"); at != std::string::npos && at + 2 < head.size();) {
    const std::size_t next = head.find("\r\n", at + 2);
    names.push_back(head.substr(at + 2, head.find(':', at + 2) - at - 2));
    at = next;
  }
  return names;
}

// One server serves the whole suite, so sessions and mounts outlive a single test. A test that
// puts a source on a mount has to take it off again.
class PanelAnswersE2E : public ::testing::Test {
protected:
  // A failed ASSERT returns from here at once. If curl is missing, server stays null, and deleting
  // it in the teardown is still harmless.
  static void SetUpTestSuite() {
    ASSERT_TRUE(testsupport::HaveProgram("curl"));
    server = new ReceiverServer(kConfig);
    ASSERT_TRUE(server->Ready()) << testsupport::ReadFile(server->dir().file("stderr.txt"));
    ASSERT_TRUE(testsupport::WaitForMount(server->port(), "/quiet", 20s));
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  // The options are pasted in as one string, so callers put single quotes round a value with
  // spaces or special characters. The tests rely on the result holding header and body together.
  static std::string Curl(const std::string& options, const std::string& path) {
    return server->Curl(options, path);
  }
  static ReceiverServer* server;
};

ReceiverServer* PanelAnswersE2E::server = nullptr;

TEST_F(PanelAnswersE2E, PanelPagesCarryTheirHeadersInOrder) {
  // The lists are compared as whole vectors, so an added, missing or moved header fails the test,
  // not just a wrong value.
  const std::vector<std::string> page = {"Server",       "Date",           "Connection",
                                         "Content-Type", "Content-Length", "Cache-Control",
                                         "Pragma",       "Expires",        "Set-Cookie"};
  const std::string css = Curl("", "/stylesheets/main.css");
  EXPECT_EQ(StatusLine(css), "HTTP/1.1 200 OK");
  EXPECT_EQ(HeaderNames(css), page);
  EXPECT_EQ(HeaderValue(css, "Content-Type"), "text/css");
  EXPECT_EQ(HeaderValue(css, "Cache-Control"), "no-store, no-cache, must-revalidate");
  EXPECT_EQ(HeaderValue(css, "Pragma"), "no-cache");
  EXPECT_EQ(HeaderValue(css, "Expires"), "Mon, 25 Jan 2002 10:11:57 GMT");
  EXPECT_EQ(HeaderValue(css, "Connection"), "Keep-Alive");

  // HEAD: the same header, Content-Length included, and no body.
  const std::string head = Curl("-I", "/images/logo.png");
  EXPECT_EQ(HeaderNames(head), page);
  EXPECT_EQ(HeaderValue(head, "Content-Length"), "11936");
  EXPECT_EQ(head.substr(head.find("\r\n\r\n") + 4), "");
  const std::string logo = Curl("", "/images/logo.png");
  // What remains after the blank line is the body. With the header ending at 300, a size of 12240
  // gives 12240 - 300 - 4 = 11936, the length that HEAD announced.
  EXPECT_EQ(logo.size() - logo.find("\r\n\r\n") - 4, 11936u);
  EXPECT_EQ(HeaderValue(logo, "Content-Type"), "image/png");

  // The challenge follows Connection: Digest for HTTP/1.1, Basic for HTTP/1.0.
  const std::vector<std::string> challenged = {
      "Server",         "Date",          "Connection", "WWW-Authenticate", "Content-Type",
      "Content-Length", "Cache-Control", "Pragma",     "Expires",          "Set-Cookie"};
  const std::string digest = Curl("", "/admin");
  EXPECT_EQ(StatusLine(digest), "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(HeaderNames(digest), challenged);
  // rfind with position 0 can match only at the start, so this is a prefix test. The rest of a
  // Digest challenge carries a nonce and cannot be compared with fixed text.
  EXPECT_EQ(HeaderValue(digest, "WWW-Authenticate").rfind("Digest realm=\"Quillmoor Server\"", 0),
            0u);
  // The -0 option makes curl speak HTTP/1.0, which has no Digest to rely on.
  const std::string basic = Curl("-0", "/admin");
  EXPECT_EQ(StatusLine(basic), "HTTP/1.0 401 Unauthorized");
  EXPECT_EQ(HeaderValue(basic, "WWW-Authenticate"), "Basic realm=\"Quillmoor Server\"");
  EXPECT_NE(basic.find("You must autheticate to use the Administration panel."), std::string::npos);
}

TEST_F(PanelAnswersE2E, SessionCookieIsSetAndKept) {
  const std::string first = Curl("", "/stylesheets/main.css");
  const std::string cookie = HeaderValue(first, "Set-Cookie");
  // This has to be an ASSERT: the prefix is 13 characters long, and the substr offsets below are
  // valid only once it is known to be there.
  ASSERT_EQ(cookie.rfind("__quill_sess=", 0), 0u) << cookie;
  EXPECT_EQ(cookie.substr(cookie.size() - 8), "; path=/");
  // For "__quill_sess=abc; path=/" the semicolon is at 16, so 16 - 13 = 3 characters are taken,
  // "abc".
  const std::string id = cookie.substr(13, cookie.find(';') - 13);
  EXPECT_FALSE(id.empty());
  const std::string again = Curl("-H 'Cookie: __quill_sess=" + id + "'", "/stylesheets/main.css");
  EXPECT_EQ(HeaderValue(again, "Set-Cookie"), cookie) << "the same session is named again";
}

TEST_F(PanelAnswersE2E, CredentialsOpenTheAreaWithBasicAndDigest) {
  for (const char* options : {"-u admin:adminpw", "--digest -u admin:adminpw"}) {
    SCOPED_TRACE(options);
    // curl shows the challenge of the Digest exchange first; the last answer counts.
    std::string answer = Curl(options, "/admin");
    // With Basic, curl sends the credentials at once, the only status line is at 0 and nothing is
    // erased. With no status line at all, rfind gives npos, the whole text goes and the checks
    // below fail.
    answer.erase(0, answer.rfind("HTTP/1.1 "));
    EXPECT_EQ(StatusLine(answer), "HTTP/1.1 200 OK");
    EXPECT_NE(answer.find("Welcome admin! &nbsp;"), std::string::npos);
    EXPECT_NE(answer.find("<span>Event Log</span>"), std::string::npos);
    EXPECT_NE(answer.find("<title>Quillmoor Multimedia Server - Administration Panel</title>"),
              std::string::npos);
  }
  EXPECT_EQ(StatusLine(Curl("-u admin:wrong", "/admin")), "HTTP/1.1 401 Unauthorized");
}

TEST_F(PanelAnswersE2E, RefusedListenersAndStrayPathsGetTheTemplatedPage) {
  struct Case {
    const char* options;
    const char* path;
    const char* status;
    const char* title;
    const char* message;
  };
  // The rows differ in what the path is: a configured mount without a source, a path that is no
  // mount, and a real mount asked with a wrong method.
  const std::vector<Case> cases = {
      {"", "/quiet", "HTTP/1.1 503 Service Unavailable", "Mount has no source",
       "Mount source is unavailable."},
      {"", "/nowhere", "HTTP/1.1 404 Not Found", "Page Not Found",
       "The requested resource could not be located"},
      {"-X DELETE", "/live", "HTTP/1.1 405 Method Not Allowed", "Method Not Allowed",
       "An inappropriate method was requested.  See &apos;Allow&apos; Header for more details."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string answer = Curl(c.options, c.path);
    EXPECT_EQ(StatusLine(answer), c.status);
    EXPECT_NE(
        answer.find(std::string("<title>Quillmoor Multimedia Server - ") + c.title + "</title>"),
        std::string::npos);
    EXPECT_NE(answer.find("<link type=\"text/css\" rel=\"stylesheet\" "
                          "href=\"/stylesheets/main.css\" />"),
              std::string::npos);
    EXPECT_NE(answer.find(std::string("<div class=\"valueDisplay\">") + c.message + "</div>"),
              std::string::npos);
    EXPECT_NE(answer.find("<div class=\"footerBar\">"), std::string::npos);
  }
  // A name a listener merely sends is not greeted, raw or encoded.
  const std::string named = Curl("-u '<script>x</script>:pw'", "/quiet");
  EXPECT_EQ(StatusLine(named), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(named.find("Welcome"), std::string::npos);
  EXPECT_EQ(named.find("<script>x</script>"), std::string::npos);
}

TEST_F(PanelAnswersE2E, LoggedInTitleUpdateAndItsCrossSiteRefusal) {
  if (!testsupport::HaveProgram("ffmpeg")) {
    GTEST_SKIP() << "ffmpeg is missing";
  }
  auto push = testsupport::PushMp3(server->port(), "/live", "deejay", "secret", false, 60);
  // The listener may connect only once the source is live, otherwise it would get an error page
  // instead of a stream.
  ASSERT_TRUE(testsupport::WaitForLive(server->port(), "/live", 15s)) << server->EventLog();
  // Icy-MetaData: 1 asks for titles mixed into the audio. The icy-metaint header tells how many
  // audio bytes lie between two title blocks, and IcyTitles needs it to find them.
  StreamListener listener(server->port(), "GET /live HTTP/1.0\r\nIcy-MetaData: 1\r\n\r\n");
  ASSERT_TRUE(listener.ReadHeader(5s));
  const std::size_t metaint = std::stoul(listener.Header("icy-metaint"));

  const std::string update = "/admin/metadata?mount=/live&mode=updinfo&song=";
  const std::string success = "<?xml version=\"1.0\"?>\r\n<iceresponse><message>Metadata update "
                              "successful</message><return>1</return></iceresponse>";
  // Sent by a browser for another site: the update is ignored and the area answers as for any
  // other path (the source account manages one mount: that mount's page).
  for (const char* foreign : {"-H 'Sec-Fetch-Site: cross-site'", "-H 'Origin: http://evil.example'",
                              "-H 'Referer: http://evil.example/page'"}) {
    SCOPED_TRACE(foreign);
    const std::string refused = Curl(std::string("-u deejay:secret ") + foreign, update + "Evil");
    EXPECT_EQ(StatusLine(refused), "HTTP/1.1 200 OK");
    EXPECT_NE(refused.find("<td>live is online"), std::string::npos);
    EXPECT_EQ(refused.find("Metadata update successful"), std::string::npos);
  }
  // The same request from the panel's own pages, and from an encoder without those headers.
  const std::string own =
      Curl("-u deejay:secret -H 'Sec-Fetch-Site: same-origin' -H 'Origin: " + server->Url("") + "'",
           update + "Own+Page");
  EXPECT_EQ(StatusLine(own), "HTTP/1.1 200 OK");
  EXPECT_EQ(HeaderValue(own, "Content-Type"), "text/xml");
  EXPECT_EQ(own.substr(own.find("\r\n\r\n") + 4), success);
  // Waiting here puts the first title on the wire before the second update can replace it.
  EXPECT_TRUE(testsupport::WaitForText(listener, "Own Page", 10s));
  const std::string encoder = Curl("-u deejay:secret", update + "It%27s+Mine");
  EXPECT_EQ(encoder.substr(encoder.find("\r\n\r\n") + 4), success);
  // The plain apostrophe sent as %27 reaches the listener as the typographic one, U+2019, in
  // UTF-8.
  EXPECT_TRUE(testsupport::WaitForText(listener, "It\xE2\x80\x99s Mine", 10s));
  // The exact list also proves that none of the three "Evil" updates reached the stream.
  EXPECT_EQ(testsupport::IcyTitles(listener.body, metaint),
            (std::vector<std::string>{"Own Page", "It\xE2\x80\x99s Mine"}));

  // Another user's source, or a mount without one, is not found; the encoder is told.
  const std::string other = Curl("-u admin:adminpw", update + "Admin");
  EXPECT_EQ(StatusLine(other), "HTTP/1.1 404 Not Found");
  EXPECT_NE(other.find("<return>0</return>"), std::string::npos);
  listener.Close();
  // The encoder is stopped and waited for, so it does not run on into another test on the shared
  // server.
  push->Signal(SIGTERM);
  push->Wait(5s);
}

} // namespace
