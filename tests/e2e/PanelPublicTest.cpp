// The public side of the panel on the real server with a live encoder, seen with curl, mpg123
// and an ICY listener: every public path with its type and size, the same answer whatever
// credentials come with it, the robots and cross-domain texts byte for byte, ACME files and the
// escapes refused, playlists that mpg123 plays, the encoders' title update by credentials (and
// what it refuses), and the pass value kept out of the logs.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/PanelExchange.h"
#include "support/ReceiverE2E.h"
#include "support/StreamE2E.h"
#include "support/TestCerts.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ReadFile;
using testsupport::ReceiverServer;
using testsupport::StreamListener;

constexpr const char* kSuccess = "HTTP/1.1 200 OK";

std::string StatusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

std::string Body(const std::string& answer) {
  const std::size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

// `text` with what follows each `marker`, up to the next of the characters `end`, as "*".
std::string Mask(std::string text, const std::string& marker, const char* end) {
  for (std::size_t at = text.find(marker); at != std::string::npos;
       at = text.find(marker, at + 1)) {
    const std::size_t from = at + marker.size();
    text.replace(from, text.find_first_of(end, from) - from, "*");
  }
  return text;
}

// An answer without the figures that change from one request to the next: the date, the new
// session's id, the export's clock and the stream's measured bit rate (with the length it
// gives the page).
std::string LiveFiguresMasked(std::string answer) {
  const std::pair<const char*, const char*> figures[] = {
      {"\r\nDate: ", "\r"},   {"__quill_sess=", ";"},     {"\"system_time\":", ","},
      {"<system_time>", "<"}, {"Bitrate:</td><td>", "<"}, {"\r\nContent-Length: ", "\r"},
  };
  for (const auto& [marker, end] : figures) {
    answer = Mask(std::move(answer), marker, end);
  }
  return answer;
}

class PanelPublicE2E : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(testsupport::HaveProgram("curl"));
    ASSERT_TRUE(testsupport::HaveProgram("ffmpeg"));
    ASSERT_TRUE(testsupport::HaveProgram("mpg123"));
    files = new testsupport::TempDir();
    namespace fs = std::filesystem;
    const std::string root = files->file("acme");
    fs::create_directories(root + "/.well-known/acme-challenge");
    testsupport::WriteFile(root + "/.well-known/acme-challenge/token", "challenge-answer");
    testsupport::WriteFile(root + "/secret.txt", "above the served folder");
    fs::create_directories(files->file("acme-other/.well-known"));
    testsupport::WriteFile(files->file("acme-other/.well-known/token"), "sibling");
    testsupport::WriteFile(files->file("outside.txt"), "outside");
    fs::create_symlink(files->file("outside.txt"), root + "/.well-known/out");
    fs::create_symlink(files->file("acme-other"), root + "/.well-known/other");
    const testsupport::CertFiles cert =
        testsupport::MakeSelfSigned(files->path(), "server", "/CN=localhost");
    tls_port = testsupport::FreePort();
    server = new ReceiverServer(
        "SourceMount1=/live\nSourceUser1=deejay\nSourcePass1=secret\nSourceMount2=/quiet\n"
        "AdminUser=admin\nAdminPass=adminpw\nACMEWebRoot=" +
        root + "\nListenTLS=127.0.0.1:" + std::to_string(tls_port) +
        "\nCertificateFile1=" + cert.cert + "\nCertificateKey1=" + cert.key + "\n");
    ASSERT_TRUE(server->Ready()) << ReadFile(server->dir().file("stderr.txt"));
    ASSERT_TRUE(testsupport::WaitForMount(server->port(), "/quiet", 20s));
    push = testsupport::PushMp3(server->port(), "/live", "deejay", "secret", false, 240,
                                "Quill Live", {"-ice_public", "1"})
               .release();
    ASSERT_TRUE(testsupport::WaitForLive(server->port(), "/live", 15s)) << server->EventLog();
  }
  static void TearDownTestSuite() {
    if (push) {
      push->Signal(SIGTERM);
      push->Wait(5s);
    }
    delete push;
    delete server;
    delete files;
    push = nullptr;
    server = nullptr;
    files = nullptr;
  }
  static std::string Curl(const std::string& options, const std::string& path) {
    return server->Curl(options, path);
  }
  // "<status> <content type> <bytes>" of a GET.
  static std::string Summary(const std::string& path) {
    return testsupport::Run("curl -s --path-as-is --max-time 10 -o /dev/null -w '%{http_code} "
                            "%{content_type} %{size_download}' '" +
                            server->Url(path) + "'");
  }

  static testsupport::TempDir* files;
  static ReceiverServer* server;
  static testsupport::Child* push;
  static int tls_port;
};

testsupport::TempDir* PanelPublicE2E::files = nullptr;
ReceiverServer* PanelPublicE2E::server = nullptr;
testsupport::Child* PanelPublicE2E::push = nullptr;
int PanelPublicE2E::tls_port = 0;

TEST_F(PanelPublicE2E, EveryPublicPathWithItsTypeAndSize) {
  struct Case {
    const char* path;
    const char* summary; // status, content type and size; a size of "*" is any
  };
  const std::vector<Case> cases = {
      {"/robots.txt", "200 text/plain 52"},
      {"/crossdomain.xml", "200 text/xml 198"},
      {"/favicon.ico", "200 image/vnd.microsoft.icon 5430"},
      {"/images/logo.png", "200 image/png 11936"},
      {"/images/quillmoor.png", "200 image/png 2039"},
      {"/images/play.png", "200 image/png 2224"},
      {"/images/stop.png", "200 image/png 2058"},
      {"/flash/quillmoor.swf", "200 application/x-shockwave-flash 71810"},
      {"/stylesheets/main.css", "200 text/css *"},
      {"/", "200 text/html; charset=UTF-8 *"},
      {"/index.html", "200 text/html; charset=UTF-8 *"},
      {"/view/1", "303  0"},
      {"/view/1/", "200 text/html; charset=UTF-8 *"},
      {"/view/1/played", "200 text/html; charset=UTF-8 *"},
      {"/view/x/", "404 text/html; charset=UTF-8 *"},
      {"/about", "200 text/html; charset=UTF-8 *"},
      {"/sbin/tunein.pls?mnt=/live", "200 audio/x-scpls *"},
      {"/sbin/tunein?mnt=/live", "200 audio/mpegurl *"},
      {"/.well-known/acme-challenge/token", "200 application/octet-stream 16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string summary = Summary(c.path);
    std::string expected = c.summary;
    if (expected.back() == '*') {
      expected.pop_back();
      EXPECT_EQ(summary.substr(0, expected.size()), expected);
      EXPECT_GT(std::stoul(summary.substr(expected.size())), 40u) << summary;
    } else {
      EXPECT_EQ(summary, expected);
    }
  }

  // The texts byte for byte: the connected public mount is kept from robots.
  EXPECT_EQ(Body(Curl("", "/robots.txt")),
            "User-agent: *\r\nDisallow: /stream*\r\nDisallow: /live\r\n");
  EXPECT_EQ(Body(Curl("", "/crossdomain.xml")),
            "<?xml version=\"1.0\"?>\r\n<!DOCTYPE cross-domain-policy SYSTEM "
            "\"http://www.adobe.com/xml/dtds/cross-domain-policy.dtd\">\r\n"
            "<cross-domain-policy>\r\n\t<allow-access-from domain=\"*\" />\r\n"
            "</cross-domain-policy>");
  // The home page lists the stream; its page names it and its song.
  EXPECT_NE(Curl("", "/").find("<a class=\"streamName\" href=\"/view/1/\">Quill Live</a>"),
            std::string::npos);
  EXPECT_NE(Curl("", "/view/1/").find("<td>live is online and currently public</td>"),
            std::string::npos);
  EXPECT_NE(Curl("", "/about")
                .find("Quillmoor Multimedia Server version 1.1.0 beta (Linux "
                      "64-bit)<br />Compiled on "),
            std::string::npos);
}

// A page that needs no login counts no failed one, so it must not tell a right password from a
// wrong one: every public answer, the refusal pages included, is the same for no credentials,
// a wrong password, a right one (the Administrator's and a mount account's) and an unknown name.
TEST_F(PanelPublicE2E, PublicAnswersAreTheSameWhateverCredentialsComeWithThem) {
  struct Case {
    std::string options;
    std::string path;
  };
  std::vector<Case> cases = {
      {"", "/robots.txt"},
      {"", "/crossdomain.xml"},
      {"", "/index.html"},
      {"-A Mozilla/5.0", "/"},
      {"", "/view/1"},
      {"", "/view/1/"},
      {"", "/view/1/played"},
      {"", "/view/2/"},
      {"", "/view/99/"},
      {"", "/view/x/"},
      {"", "/about"},
      {"", "/aboutus"},
      {"", "/status.xml"},
      {"", "/status.json"},
      {"", "/status.json?callback=shown"},
      {"", "/status.xml?src=/live"},
      {"", "/7"},
      {"", "/7.html"},
      {"", "/sbin/tunein.pls?mnt=/live"},
      {"", "/sbin/tunein?mnt=/live"},
      {"", "/sbin/tunein.m3u?mnt=/quiet"},
      {"", "/sbin/tunein.pls?mnt=/none"},
      {"", "/.well-known/acme-challenge/token"},
      {"", "/.well-known/acme-challenge/missing"},
      {"", "/ADMIN"},
      {"", "/nowhere"},
      {"", "/quiet"},
      {"-X DELETE", "/live"},
  };
  for (const auto& file : WebPanel::ServedFiles()) {
    cases.push_back({"", file.path});
  }
  for (const WebPanel::Route& route : WebPanel::Routes()) {
    if (route.rule.access == WebPanel::Access::EVERYONE) {
      EXPECT_TRUE(std::any_of(cases.begin(), cases.end(),
                              [&](const Case& c) {
                                return testsupport::RouteTakes(route,
                                                               c.path.substr(0, c.path.find('?')));
                              }))
          << "no case for the public route " << route.path;
    }
  }

  // The probes that waited for the stream have left: nobody listens while the answers are
  // compared.
  ASSERT_TRUE(testsupport::WaitFor(
      [] { return Curl("", "/status.json").find("\"total_nodes\":0,") != std::string::npos; },
      10s));
  // One curl run asks every case in turn with the same credentials, each answer into a file.
  testsupport::TempDir out;
  auto answers = [&](const std::string& login) {
    std::string command = "curl";
    for (std::size_t i = 0; i < cases.size(); ++i) {
      command += (i == 0 ? "" : " --next") + std::string(" -s -i --path-as-is --max-time 10 ") +
                 login + " " + cases[i].options + " -o '" + out.file(std::to_string(i)) + "' '" +
                 server->Url(cases[i].path) + "'";
    }
    testsupport::Run(command);
    std::vector<std::string> masked;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      masked.push_back(LiveFiguresMasked(ReadFile(out.file(std::to_string(i)))));
    }
    return masked;
  };
  const std::vector<std::string> anonymous = answers("");
  for (const char* login :
       {"-u admin:wrong", "-u admin:adminpw", "-u deejay:secret", "-u nobody:adminpw"}) {
    const std::vector<std::string> named = answers(login);
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].options + " " + cases[i].path);
      ASSERT_EQ(anonymous[i].rfind("HTTP/1.1 ", 0), 0u) << anonymous[i];
      EXPECT_EQ(named[i], anonymous[i]) << login;
    }
  }
}

TEST_F(PanelPublicE2E, AcmeFilesAreServedAndEscapesAreRefused) {
  EXPECT_EQ(Body(Curl("", "/.well-known/acme-challenge/token")), "challenge-answer");
  // Refused requests go on as stream requests: no mount has these paths.
  for (const char* path : {"/.well-known/../secret.txt", "/.well-known/%2e%2e/secret.txt",
                           "/.well-known/%2E%2E/%2E%2E/outside.txt", "/.well-known/out",
                           "/.well-known/other/.well-known/token", "/.well-known/acme-challenge/",
                           "/.well-known/acme-challenge/missing"}) {
    SCOPED_TRACE(path);
    const std::string answer = Curl("--path-as-is", path);
    EXPECT_EQ(StatusLine(answer), "HTTP/1.1 404 Not Found");
    EXPECT_NE(answer.find("The requested resource could not be located"), std::string::npos);
    for (const char* leaked : {"above the served folder", "sibling", "outside"}) {
      EXPECT_EQ(answer.find(leaked), std::string::npos) << leaked;
    }
  }
}

TEST_F(PanelPublicE2E, PlaylistsNameTheStreamAndMpg123PlaysThem) {
  const std::string host = "127.0.0.1:" + std::to_string(server->port());
  EXPECT_EQ(Body(Curl("", "/sbin/tunein.pls?mnt=/live")),
            "[playlist]\r\nFile1=http://" + host +
                "/live\r\nTitle1=Quill Live\r\nLength1=-1\r\nNumberOfEntries=1\r\nVersion=2\r\n");
  EXPECT_EQ(Body(Curl("", "/sbin/tunein.m3u?mnt=/live")),
            "#EXTM3U\r\n#EXTINF:-1,Quill Live\r\nhttp://" + host + "/live\r\n");
  // Without a Host header the address names the key Hostname (default "localhost") and the
  // port; over TLS the scheme is https.
  EXPECT_EQ(Body(Curl("-0 -H 'Host:'", "/sbin/tunein?mnt=/live")),
            "#EXTM3U\r\n#EXTINF:-1,Quill Live\r\nhttp://localhost:" +
                std::to_string(server->port()) + "/live\r\n");
  const std::string secure =
      testsupport::Run("curl -s -k --max-time 10 'https://127.0.0.1:" + std::to_string(tls_port) +
                       "/sbin/tunein.pls?mnt=/live'");
  EXPECT_NE(secure.find("File1=https://127.0.0.1:" + std::to_string(tls_port) + "/live\r\n"),
            std::string::npos)
      << secure;
  // No mount: the receiver's 404 page.
  EXPECT_EQ(StatusLine(Curl("", "/sbin/tunein.pls?mnt=/none")), "HTTP/1.1 404 Not Found");

  for (const char* playlist : {"/sbin/tunein.pls?mnt=/live", "/sbin/tunein.m3u?mnt=/live"}) {
    SCOPED_TRACE(playlist);
    testsupport::TempDir out;
    int status = -1;
    const std::string log = testsupport::Run("timeout 30 mpg123 -n 40 -w '" + out.file("out.wav") +
                                                 "' -@ '" + server->Url(playlist) + "' 2>&1",
                                             &status);
    EXPECT_EQ(status, 0) << log;
    // A WAV header and 40 decoded frames of 1152 samples.
    EXPECT_GT(ReadFile(out.file("out.wav")).size(), 40u * 1152u) << log;
  }
}

TEST_F(PanelPublicE2E, EncoderTitleUpdateByCredentialsAndWhatItRefuses) {
  StreamListener listener(server->port(), "GET /live HTTP/1.0\r\nIcy-MetaData: 1\r\n\r\n");
  ASSERT_TRUE(listener.ReadHeader(5s));
  const std::size_t metaint = std::stoul(listener.Header("icy-metaint"));

  // Each refused request goes on into the administration area, which asks for a login.
  struct Refused {
    const char* query;
    const char* why;
  };
  const std::vector<Refused> refused = {
      {"mode=updinfo&pass=deejay:wrong&song=Wrong+Password", "wrong password"},
      {"mode=updinfo&pass=deejay:&song=Empty+Password", "empty password"},
      {"mode=updinfo&pass=deejay&song=No+Colon", "no account name"},
      {"mode=updinfo&pass=secret&song=Password+Alone", "password alone"},
      {"mode=updinfo&pass=:secret&song=No+Name", "empty account name"},
      {"mode=other&pass=deejay:secret&song=Other+Mode", "another mode"},
      {"mode=updinfo&pass=admin:adminpw&song=No+Source", "an account without a source"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.why);
    EXPECT_EQ(StatusLine(Curl("", std::string("/admin.cgi?") + r.query)),
              "HTTP/1.1 401 Unauthorized");
  }
  // Accepted on any path of the area; the answer is the status line and headers alone.
  const std::string accepted =
      Curl("", "/admin/metadata?mode=updinfo&pass=deejay:secret:ignored&song=First+Title");
  EXPECT_EQ(StatusLine(accepted), kSuccess);
  EXPECT_EQ(accepted.find("Content-Type"), std::string::npos);
  EXPECT_TRUE(testsupport::WaitForText(listener, "First Title", 10s));
  EXPECT_EQ(StatusLine(Curl("", "/admin.cgi?pass=deejay%3Asecret&mode=updinfo&song=It%27s+"
                                "Rock+%27n%27+Roll&url=http%3A%2F%2Fradio.example")),
            kSuccess);
  EXPECT_TRUE(testsupport::WaitForText(listener,
                                       "It\xE2\x80\x99s Rock \xE2\x80\x99n\xE2\x80\x99 Roll", 10s));
  EXPECT_EQ(testsupport::IcyTitles(listener.body, metaint),
            (std::vector<std::string>{"First Title",
                                      "It\xE2\x80\x99s Rock \xE2\x80\x99n\xE2\x80\x99 Roll"}));
  EXPECT_NE(listener.body.find("StreamUrl='http://radio.example'"), std::string::npos);
  listener.Close();
}

// What an update's title becomes: "song", or libshout's "artist" and "title"; a title in the set
// named by "charset" (Latin-1, Windows-1251, ...), and a title that is not UTF-8, turned into
// UTF-8; an apostrophe as U+2019. The listener hears the same text as the exports show.
TEST_F(PanelPublicE2E, UpdateTitlesFromTheirPartsAndCharsetsWithoutApostrophes) {
  StreamListener listener(server->port(), "GET /live HTTP/1.0\r\nIcy-MetaData: 1\r\n\r\n");
  ASSERT_TRUE(listener.ReadHeader(5s));
  const std::size_t metaint = std::stoul(listener.Header("icy-metaint"));
  struct Case {
    const char* query;
    const char* heard;    // the StreamTitle bytes
    const char* exported; // meta_song in the exports
  };
  const std::vector<Case> cases = {
      {"song=Don%27t+Stop+%E2%80%93+Caf%C3%A9", "Don\xE2\x80\x99t Stop \xE2\x80\x93 Caf\xC3\xA9",
       "Don\xE2\x80\x99t Stop \xE2\x80\x93 Caf\xC3\xA9"},
      {"song=Don%27t+Caf%E9", "Don\xE2\x80\x99t Caf\xC3\xA9", "Don\xE2\x80\x99t Caf\xC3\xA9"},
      {"charset=ISO-8859-1&song=Caf%E9+d%27Or", "Caf\xC3\xA9 d\xE2\x80\x99Or",
       "Caf\xC3\xA9 d\xE2\x80\x99Or"},
      {"charset=UTF%2d8&artist=Interop&title=Track%201", "Interop - Track 1", "Interop - Track 1"},
      {"charset=latin1&artist=Bj%F6rk&title=J%F3ga", "Bj\xC3\xB6rk - J\xC3\xB3ga",
       "Bj\xC3\xB6rk - J\xC3\xB3ga"},
      // Other sets are turned into UTF-8 from the set named, not read as Latin-1.
      {"charset=windows-1251&song=%CF%F0%E8%E2%E5%F2%2C+%EC%E8%F0",
       "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, \xD0\xBC\xD0\xB8\xD1\x80",
       "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, \xD0\xBC\xD0\xB8\xD1\x80"},
      {"charset=windows-1252&song=Le+%93mot%94+%80+Don%27t",
       "Le \xE2\x80\x9Cmot\xE2\x80\x9D \xE2\x82\xAC Don\xE2\x80\x99t",
       "Le \xE2\x80\x9Cmot\xE2\x80\x9D \xE2\x82\xAC Don\xE2\x80\x99t"},
      // A value UTF-8 has no form for is U+FFFD, and the rest of the title stays as sent.
      {"charset=UCS-4&song=%00%00%00A%7F%FF%FF%FF%00%00%00%E9", "A\xEF\xBF\xBD\xC3\xA9",
       "A\xEF\xBF\xBD\xC3\xA9"},
      {"title=Only+Title", "Only Title", "Only Title"},
      {"artist=Only+Artist", "Only Artist", "Only Artist"},
  };
  std::vector<std::string> heard;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const std::string answer =
        Curl("", std::string("/admin.cgi?mode=updinfo&pass=deejay:secret&") + c.query);
    ASSERT_EQ(StatusLine(answer), kSuccess) << answer;
    const std::string song = std::string("\"meta_song\":\"") + c.exported + "\"";
    EXPECT_TRUE(testsupport::WaitFor(
        [&] { return Curl("", "/status.json").find(song) != std::string::npos; }, 10s))
        << Curl("", "/status.json");
    EXPECT_NE(Curl("", "/status.xml").find(std::string("<meta_song>") + c.exported + "<"),
              std::string::npos)
        << Curl("", "/status.xml");
    EXPECT_TRUE(
        testsupport::WaitForText(listener, "StreamTitle='" + std::string(c.heard) + "';", 10s));
    heard.push_back(c.heard);
  }
  // A listener that joins gets the packets the mount keeps for a burst, with the titles the test
  // before this one set: the updates' titles are those from the first of them on.
  std::vector<std::string> titles = testsupport::IcyTitles(listener.body, metaint);
  titles.erase(titles.begin(), std::find(titles.begin(), titles.end(), heard.front()));
  EXPECT_EQ(titles, heard);
}

TEST_F(PanelPublicE2E, PassValuesStayOutOfTheLogs) {
  // Listeners that name a pass in their query, one with "#" in it (the reader takes it whole),
  // and page requests referred by such addresses.
  for (const char* query : {"?pass=deejay:secret", "?pass=deejay:sec#ret&x=1"}) {
    StreamListener listener(server->port(), std::string("GET /live") + query +
                                                " HTTP/1.0\r\nIcy-MetaData: 1\r\n\r\n");
    ASSERT_TRUE(listener.ReadHeader(5s));
    listener.ReadBody(1000, 5s);
    listener.Close();
  }
  Curl("-H 'Referer: " + server->Url("/admin.cgi?mode=updinfo&pass=deejay:secret") + "'",
       "/stylesheets/main.css");
  Curl("-H 'Referer: " + server->Url("/admin.cgi?pass=deejay:sec#ret&mode=updinfo") + "'",
       "/stylesheets/main.css");
  Curl("", "/admin.cgi?mode=updinfo&pass=deejay:secret&song=Logged");
  const std::string w3c = server->dir().file("quillmoor-w3c.log");
  ASSERT_TRUE(testsupport::WaitFor(
      [&] { return ReadFile(w3c).find("/live ?pass=***") != std::string::npos; }, 10s))
      << ReadFile(w3c);
  ASSERT_TRUE(
      server->WaitForLog("|R: " + server->Url("/admin.cgi?mode=updinfo&pass=***") + "|", 10s))
      << server->EventLog();
  ASSERT_TRUE(testsupport::WaitFor(
      [&] { return ReadFile(w3c).find("/live ?pass=***&x=1") != std::string::npos; }, 10s))
      << ReadFile(w3c);
  ASSERT_TRUE(
      server->WaitForLog("|R: " + server->Url("/admin.cgi?pass=***&mode=updinfo") + "|", 10s))
      << server->EventLog();
  for (const char* secret : {"deejay:secret", "deejay:sec", "#ret"}) {
    EXPECT_EQ(ReadFile(w3c).find(secret), std::string::npos) << secret;
    EXPECT_EQ(server->EventLog().find(secret), std::string::npos) << secret;
  }
}

} // namespace
