// The public answers of the panel: the texts for robots and Flash clients, the home page's
// streams table, the stream pages with their redirects, refusals and tabs, the about page, the
// stylesheet and the files of an ACME challenge folder with the escapes it refuses.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/Config.h"
#include "core/MimeTypes.h"
#include "core/OSTools.h"
#include "core/Version.h"
#include "process/Hooks.h"
#include "server/UserManagement.h"
#include "stream/MountList.h"
#include "support/ConfigTestSupport.h"
#include "support/MountTestSupport.h"
#include "support/PanelExchange.h"
#include "support/TestSupport.h"
#include "webpanel/WebPanel.h"

namespace {

using testsupport::Body;
using testsupport::FakeSource;
using testsupport::HeaderValue;
using testsupport::PanelExchange;
using testsupport::PanelRequest;
using testsupport::StatusLine;

// Sends GET requests through a fresh panel each time and compares status, headers and page
// fragments with the expected text. The fixture loads three mounts and two listener accounts;
// tests put fake sources on the mounts with OnAir and fetch answers with Get, and this helper
// looks for a fragment in them. AcmeFilesTest builds on that fixture and adds a folder tree for
// the challenge files. Configuration, mounts and users are shared by the whole process, so each
// test relies on SetUp and TearDown to start from a known state.
bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Mount ids are the source group names, so the id 1 used in OnAir, in /view/1/ and in account
// properties means /live.
class WebPanelPublicTest : public ::testing::Test {
protected:
  void SetUp() override {
    Hooks::Install(); // the user registry sees the mount registry
    testsupport::ResetConfigTree();
    // 1 /live, 2 /members (listeners must sign in), 3 /my show.
    testsupport::AddSourceGroup("1", {{"Mount", "/live"}, {"ShowLastSongs", "5"}});
    // Auth makes this the mount that the robots text and the home page leave out, and whose page
    // needs a login.
    testsupport::AddSourceGroup("2", {{"Mount", "/members"}, {"Auth", "yes"}});
    testsupport::AddSourceGroup("3", {{"Mount", "/my show"}});
    MountList::Init();
    auto member = UserList::Add("member", "pw");
    member->SetGroup(User::UserGroup::LISTENER);
    // This account has rights on mount 2 alone, which is enough for /view/2/.
    member->AddProperty(2, "*", User::RequestProperty::ALL);
    auto everywhere = UserList::Add("everywhere", "pw");
    everywhere->SetGroup(User::UserGroup::LISTENER);
    // The id -1 covers every mount, so this account is admitted to mount 2 without naming it.
    everywhere->AddProperty(-1, "*", User::RequestProperty::ALL);
  }
  // Sources go off air first, then the mounts are waited for, and the configuration is reset last.
  void TearDown() override {
    for (auto& source : sources_) {
      source->Disconnect();
    }
    MountList::WaitForStop();
    UserList::Remove("member");
    UserList::Remove("everywhere");
    testsupport::ResetConfigTree();
  }
  // Puts a connected source named `name` on the mount with this id.
  std::shared_ptr<FakeSource> OnAir(int id, const std::string& name) {
    auto source = std::make_shared<FakeSource>(name, true);
    MountList::GetMount(id)->AddSource(source);
    source->Connect();
    // Keeps the source for TearDown to disconnect, and keeps it alive when the caller ignores the
    // returned pointer.
    sources_.push_back(source);
    return source;
  }
  // A single pass has to finish the answer, so this does not suit requests that return PENDING.
  // Redirects, 401 and 404 pages count as HANDLED too; a request given back to the receiver fails
  // here with its target in the message. Accounts used with it need the password "pw".
  static std::string Get(const std::string& target, const std::string& user = "") {
    PanelExchange ex(PanelRequest("GET", target, user, "pw"));
    EXPECT_EQ(ex.panel->ProcessRequest(), WebPanel::HANDLED) << target;
    return ex.Received();
  }

  std::vector<std::shared_ptr<FakeSource>> sources_;
};

TEST_F(WebPanelPublicTest, RobotsListConnectedPublicMountsAndTheCrossDomainPolicyIsFixed) {
  // Asked before any source connects: /live is configured but not listed until it is on air.
  EXPECT_EQ(Body(Get("/robots.txt")), "User-agent: *\r\nDisallow: /stream*\r\n");
  OnAir(1, "Live");
  // This mount is on air as well, so only its login requirement can keep it out of the list.
  OnAir(2, "Members");
  const std::string robots = Get("/robots.txt");
  EXPECT_EQ(HeaderValue(robots, "Content-Type"), "text/plain");
  // A mount that asks listeners to sign in is not listed.
  EXPECT_EQ(Body(robots), "User-agent: *\r\nDisallow: /stream*\r\nDisallow: /live\r\n");

  const std::string policy = Get("/crossdomain.xml");
  EXPECT_EQ(HeaderValue(policy, "Content-Type"), "text/xml");
  EXPECT_EQ(Body(policy), "<?xml version=\"1.0\"?>\r\n"
                          "<!DOCTYPE cross-domain-policy SYSTEM "
                          "\"http://www.adobe.com/xml/dtds/cross-domain-policy.dtd\">\r\n"
                          "<cross-domain-policy>\r\n"
                          "\t<allow-access-from domain=\"*\" />\r\n"
                          "</cross-domain-policy>");
}

TEST_F(WebPanelPublicTest, HomePageListsTheStreamsListenersMayHear) {
  // Fetched while nothing is on air. The table head and the "no streams" row are in the page
  // either way and only their display style changes: here the head is hidden, and with a stream
  // listed the "no streams" row is.
  const std::string empty = Get("/");
  EXPECT_TRUE(Has(empty, "<h2>Quillmoor Streams</h2><table class=\"tableView\">"));
  EXPECT_TRUE(Has(empty, "<tr class=\"tableViewHead\" style=\"display: none;\">"));
  EXPECT_TRUE(Has(empty, "<tr id=\"tableViewNone\" class=\"tableViewCol\"><td colspan=\"5\">"
                         "No streams are available.</td></tr>"));

  // The angle brackets here and the ampersand in the song title show that both texts are escaped
  // in the table.
  auto live = OnAir(1, "Live <Radio>");
  auto record = testsupport::Song("Tom & Jerry");
  record->codec = "MP3";
  live->Publish(record);
  OnAir(2, "Members Only");
  const std::string page = Get("/index.html");
  EXPECT_EQ(StatusLine(page), "HTTP/1.0 200 OK");
  EXPECT_TRUE(Has(page, "<tr id=\"tableViewNone\" class=\"tableViewCol\" "
                        "style=\"display: none;\">"));
  // The mount path appears in two forms: encoded as a query value in the link (%2Flive) and plain
  // in the id (/live). The codec "MP3" is shown in lower case.
  EXPECT_TRUE(Has(page,
                  "<tr class=\"tableViewCol\" id=\"internalStation1\"><td class=\"tableViewIndex\" "
                  "colspan=\"2\"><a href=\"/sbin/tunein.pls?mnt=%2Flive\" id=\"/live\" "
                  "type=\"audio/mpeg; codecs=&quot;mp3&quot;\">"));
  EXPECT_TRUE(Has(page, "<a class=\"streamName\" href=\"/view/1/\">Live &lt;Radio&gt;</a>"));
  EXPECT_TRUE(Has(page, "<td class=\"metaSong\">Tom &amp; Jerry</td><td class=\"genreBitrate\">"
                        "Test</td><td class=\"receiversCount\" style=\"white-space: nowrap;\">"
                        "0 (0 unique)</td></tr>"));
  EXPECT_FALSE(Has(page, "Members Only")) << "listeners must sign in to that mount";
}

TEST_F(WebPanelPublicTest, PlayLinkTypeIsTheStreamTypeEncodedOnce) {
  // The live refresh sets the same attribute from the export: the content type, then the codec
  // in lower case between double quotes.
  auto live = OnAir(1, "Live");
  auto record = testsupport::Song("Song");
  // Holds each character that matters: capitals, an ampersand and double quotes. It is lowered to
  // opus&"x", put between quotes and then escaped, which gives &quot;opus&amp;&quot;x&quot;&quot;.
  // A second escaping would turn &amp; into &amp;amp; and fail the match.
  record->codec = "Opus&\"X\"";
  live->Publish(record);
  const std::string type = "type=\"audio/mpeg; codecs=&quot;opus&amp;&quot;x&quot;&quot;\">";
  EXPECT_TRUE(Has(Get("/"), "id=\"/live\" " + type)) << Get("/");
  // The fixture has listeners only, and the administration page needs an account of this group.
  auto admin = UserList::Add("boss", "pw");
  admin->SetGroup(User::UserGroup::ADMINISTRATOR);
  admin->AddProperty(-1, "*", User::RequestProperty::ALL);
  EXPECT_TRUE(Has(Get("/admin", "boss"), "id=\"/live\" " + type)) << Get("/admin", "boss");
  // TearDown removes just the fixture's own two accounts, so this one has to go here.
  UserList::Remove("boss");
}

TEST_F(WebPanelPublicTest, StreamPagesRedirectRefuseAndShowTheirTabs) {
  auto live = OnAir(1, "Live");
  // The order matters: the song published last is the one now playing, and the earlier one moves
  // to the history with its age.
  live->Publish(testsupport::Song("First"));
  live->Publish(testsupport::Song("Second"));
  OnAir(2, "Members");
  struct Case {
    const char* target;
    const char* user;
    const char* status;
    const char* shows;
  };
  // The tab links are relative, which is why /view/1 is redirected: from there "played" would lead
  // to /view/played, from /view/1/ it leads to /view/1/played. The ids differ in their answers: -1
  // is a number without a stream and gets a normal page saying so, abc is no number and gets 404,
  // and 99999999999 is beyond a 32-bit integer (at most 2147483647) and gets 404 instead of
  // wrapping to some other id.
  const std::vector<Case> cases = {
      {"/view/1", "", "HTTP/1.0 303 See Other", ""},
      {"/view/", "", "HTTP/1.0 303 See Other", ""},
      {"/view/1/", "", "HTTP/1.0 200 OK",
       "<li id=\"selected\">Stats</li><li><a href=\"played\">Played</a></li>"},
      {"/view/1/stats", "", "HTTP/1.0 200 OK", "<td>live is online and currently public</td>"},
      {"/view/1/played", "", "HTTP/1.0 200 OK",
       "<li><a href=\"stats\">Stats</a></li><li id=\"selected\">Played</li>"},
      {"/view/1/played", "", "HTTP/1.0 200 OK", "Last 1 tracks played on live"},
      {"/view/3/", "", "HTTP/1.0 200 OK", "<td>my show is offline</td>"},
      {"/view/3/played", "", "HTTP/1.0 200 OK", "There is currently no song history."},
      {"/view/-1/", "", "HTTP/1.0 200 OK", "Stream ID: -1 does not exist."},
      {"/view/abc/", "", "HTTP/1.0 404 Not Found", "This stream id is invalid."},
      {"/view//", "", "HTTP/1.0 404 Not Found", "This stream id is invalid."},
      {"/view/99999999999/", "", "HTTP/1.0 404 Not Found", "Stream ID Not Found"},
      // A mount that asks listeners to sign in shows its page only to those it admits.
      {"/view/2/", "", "HTTP/1.0 401 Unauthorized", "You must autheticate"},
      {"/view/2/", "member", "HTTP/1.0 200 OK", "<td>members is online and currently private</td>"},
      {"/view/2/played", "everywhere", "HTTP/1.0 200 OK", "There is currently no song history."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " as '" + c.user + "'");
    const std::string answer = Get(c.target, c.user);
    EXPECT_EQ(StatusLine(answer), c.status);
    EXPECT_TRUE(Has(answer, c.shows)) << answer;
  }
  EXPECT_EQ(HeaderValue(Get("/view/1"), "Location"), "/view/1/");
  // The redirect just appends a slash, even with no id in the path; the address it leads to then
  // answers 404, as the table above shows.
  EXPECT_EQ(HeaderValue(Get("/view/"), "Location"), "/view//");
  const std::string stats = Get("/view/1/");
  EXPECT_TRUE(Has(stats, "<td class=\"tableViewIndex\">Now Playing:</td><td>Second</td>"));
  EXPECT_TRUE(Has(stats, "<td class=\"tableViewIndex\">Listeners:</td><td>0 (0 Unique)</td>"));
  EXPECT_FALSE(Has(stats, "Tune-Ins")) << "the public page has no administrative rows";
  const std::string played = Get("/view/1/played");
  // The history row has the age first and the title after it. Only the end of the age is compared,
  // because its value depends on when the test runs.
  EXPECT_TRUE(Has(played, " ago</td><td>First</td></tr>"));
}

TEST_F(WebPanelPublicTest, OnlyWebAddressesOfAStreamBecomeLinks) {
  struct Case {
    const char* website;
    const char* row;
  };
  const std::vector<Case> cases = {
      {"radio.example/home",
       "Website:</td><td><a href=\"http://radio.example/home\">radio.example/home</a>"},
      {"HTTPS://radio.example",
       "Website:</td><td><a href=\"HTTPS://radio.example\">HTTPS://radio.example</a>"},
      {"javascript://%0Aalert(1)", "Website:</td><td>javascript://%0Aalert(1)</td>"},
      {"data://text/html,<b>x</b>", "Website:</td><td>data://text/html,&lt;b&gt;x&lt;/b&gt;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.website);
    // Made by hand instead of through OnAir, because the website is set before connecting and the
    // source lasts for one round only.
    auto source = std::make_shared<FakeSource>("Live");
    source->SetWebsite(c.website);
    MountList::GetMount(1)->AddSource(source);
    source->Connect();
    const std::string page = Get("/view/1/");
    EXPECT_TRUE(Has(page, c.row)) << page;
    // Takes the source off /live before the next round adds its own, so a page cannot show the
    // previous address. TearDown does not know these sources.
    source->Disconnect();
  }
}

TEST_F(WebPanelPublicTest, AboutPageNamesTheVersionAndTheBuildDate) {
  const struct tm built = BuildTime();
  char date[128];
  // Formatted from the build time, since a fixed date would fail with the next build. %d pads the
  // day to two digits, as in "March 05, 2031".
  strftime(date, sizeof(date), "%B %d, %Y", &built);
  for (const char* target : {"/about", "/about.html", "/aboutus"}) {
    SCOPED_TRACE(target);
    const std::string page = Get(target);
    EXPECT_EQ(StatusLine(page), "HTTP/1.0 200 OK");
    EXPECT_TRUE(Has(page, ">About Quillmoor</h2>"));
    EXPECT_TRUE(Has(page, "<br />Quillmoor Multimedia Server version 1.1.0 beta (Linux "
                          "64-bit)<br />Compiled on " +
                              std::string(date) + "</div>"));
    // All three addresses mark the same menu entry, the one linking to /about.
    EXPECT_TRUE(Has(page, "<li class=\"siteMenuItem\" id=\"siteMenuItemSelected\"><a "
                          "href=\"/about\">"));
  }
}

TEST_F(WebPanelPublicTest, StylesheetIsOneLineOfItsRulesInOrder) {
  const std::string css = Body(Get("/stylesheets/main.css"));
  EXPECT_EQ(css.find('\n'), std::string::npos);
  // The order is part of the check: in CSS, of two rules with equal weight the later one wins, so
  // moving a rule can change the look of a page. The dropdown entry includes a stylesheet comment
  // because everything between one rule's closing brace and the next opening brace counts as the
  // selector.
  const std::vector<std::string> selectors = {
      "body,td,th, html",
      "a img",
      "body",
      "a",
      ".pageBackground",
      ".headerBar",
      "#quillPlayer",
      ".marrowdale",
      ".siteMenu",
      ".siteMenu a",
      ".siteMenuItem",
      "#siteMenuItemSelected",
      "#siteMenuItemSelected:hover",
      ".siteMenuItem:hover",
      "/*--- DROPDOWN ---*/.siteMenu ul",
      ".siteMenu ul li",
      ".siteMenu ul a",
      ".siteMenu li:hover ul",
      ".siteMenu li:hover",
      ".siteMenuItem ul li",
      ".siteMenuItem ul li a",
      ".siteMenuItem li:hover a",
      ".siteMenuItem li:hover ul a",
      ".siteMenuItem li:hover ul li a:hover",
      ".tooltip",
      ".pageBar",
      ".barButton",
      ".pageAlert",
      ".innerAlert",
      ".pageBody",
      ".pageContent",
      ".pageContentTitle",
      ".tabView",
      ".tabView ul",
      ".tabView ul li a",
      ".tabView li",
      ".tabView #selected",
      ".tabView div",
      ".tableView",
      ".tableView th",
      ".tableViewHead td",
      ".tableViewHead a",
      ".tableViewCol td",
      ".tableViewCol tr",
      ".tableViewColDisabled td",
      ".tableViewColDisabled tr",
      ".tableViewIndex",
      ".valueInUse",
      ".tableView td",
      ".messageBox",
      ".messageBox h2",
      ".messageBox hr",
      ".messageBox .valueDisplay",
      ".messageBox table",
      ".push",
      ".footerBar",
      ".footerSiteMap",
      ".footerSiteMap a",
      ".footerSiteMap li",
      ".footerSiteMap span",
      ".footerSiteMap li ul",
      ".footerSiteMap li ul li",
      ".footerSiteMap li ul li span",
      ".footerSiteMap li ul li a",
      ".footerTermsCW",
      "div#preloaderPlay",
      "div#preloaderStop",
  };
  // Guards the list above itself against an entry lost or doubled while editing.
  ASSERT_EQ(selectors.size(), 67u);
  // Each rule: its selector, then the declarations directly behind the brace.
  std::vector<std::string> found;
  // Cuts the text at braces: in "a{x}b{y}" the first round finds the braces at 1 and 3, stores "a"
  // and goes on at 4. Text left over without a full rule gives npos and stops the test. Nested
  // braces, as in a media block, would not be split correctly.
  std::size_t at = 0;
  while (at < css.size()) {
    const std::size_t open = css.find('{', at);
    const std::size_t close = css.find('}', open);
    ASSERT_NE(close, std::string::npos) << css.substr(at);
    found.push_back(css.substr(at, open - at));
    at = close + 1;
  }
  // Comparing the whole lists catches missing, added and reordered rules at once.
  EXPECT_EQ(found, selectors);
  // Samples of the declarations; those without a closing brace compare only the beginning of their
  // rule.
  for (const char* rule :
       {"#quillPlayer{\tposition: absolute;\ttop: 0px;\tright: 400px;\tbackground-color: #EBEBFF;",
        "div#preloaderPlay{\tbackground: url(/images/play.png) no-repeat -9999px -9999px;}",
        "div#preloaderStop{\tbackground: url(/images/stop.png) no-repeat -9999px -9999px;}",
        ".tableViewColDisabled td{\tbackground-color: #CCC;\tcolor: #777;",
        ".pageContent{\toverflow: hidden;\twidth: 94%;\tmargin-top: 20px !important;"}) {
    EXPECT_TRUE(Has(css, rule)) << rule;
  }
}

// Inherits the mounts, the accounts and TearDown; only SetUp is extended, with a tree of files
// that may be served and of files that must not be.
class AcmeFilesTest : public WebPanelPublicTest {
protected:
  void SetUp() override {
    // Has to run first: it resets the configuration, which would drop the MimeFile key set below.
    WebPanelPublicTest::SetUp();
    namespace fs = std::filesystem;
    const std::string root = dir_.file("root");
    // Creates the parent folders too; the innermost one is there to be requested as a folder,
    // which is not served.
    fs::create_directories(root + "/.well-known/acme-challenge/folder");
    testsupport::WriteFile(root + "/.well-known/acme-challenge/token", "token-bytes");
    testsupport::WriteFile(root + "/.well-known/notes.txt", "plain text");
    testsupport::WriteFile(root + "/secret", "in the root, not below /.well-known/");
    // A sibling folder whose name begins with the root's.
    fs::create_directories(dir_.file("root-other/.well-known"));
    // Comparing only the beginning of the path would take root-other for a part of root.
    testsupport::WriteFile(dir_.file("root-other/.well-known/token"), "sibling");
    testsupport::WriteFile(dir_.file("outside"), "outside");
    // Three links: one to a file outside the root, one to the sibling folder, and one whose target
    // lies inside the root and may be read.
    fs::create_symlink(dir_.file("outside"), root + "/.well-known/out");
    fs::create_symlink(dir_.file("root-other"), root + "/.well-known/other");
    fs::create_symlink(root + "/.well-known/notes.txt", root + "/.well-known/inside");
    // Opening a pipe for reading normally blocks until a writer comes, so the request has to be
    // turned down without waiting on it.
    EXPECT_EQ(0, mkfifo((root + "/.well-known/pipe").c_str(), 0600));
    // Maps txt alone, so the token file, which has no extension, is sent as
    // application/octet-stream.
    testsupport::WriteFile(dir_.file("mime.types"), "text/plain txt\n");
    Config::Get("MimeFile", true)->SetValue(dir_.file("mime.types"));
    // Called after the key and the file are in place, so that the table is loaded from them.
    MimeTypes::Init();
  }
  void SetRoot(const std::string& root) { Config::Get("ACMEWebRoot", true)->SetValue(root); }
  testsupport::TempDir dir_;
};

TEST_F(AcmeFilesTest, FilesBelowTheRootAreServedAndEscapesAreNot) {
  struct Case {
    const char* target;
    const char* type; // "" when the request goes back to the receiver
    const char* body;
  };
  // The targets that climb out with dots name files that SetUp really created:
  // /.well-known/../secret would reach the secret file in the root, and two steps up lead to
  // outside and root-other. Their refusal therefore does not come from a missing file. The dots
  // are tried plain and percent-encoded, in both letter cases.
  const std::vector<Case> cases = {
      {"/.well-known/acme-challenge/token", "application/octet-stream", "token-bytes"},
      {"/.well-known/notes.txt", "text/plain", "plain text"},
      // A link inside the root is read as the file it names.
      {"/.well-known/inside", "text/plain", "plain text"},
      {"/.well-known/acme-challenge/missing", "", ""},
      {"/.well-known/acme-challenge/folder", "", ""},
      {"/.well-known/acme-challenge/", "", ""},
      {"/.well-known/pipe", "", ""},
      {"/.well-known/out", "", ""},
      {"/.well-known/other/.well-known/token", "", ""},
      {"/.well-known/../secret", "", ""},
      {"/.well-known/../../root-other/.well-known/token", "", ""},
      {"/.well-known/%2e%2e/secret", "", ""},
      {"/.well-known/%2E%2E/%2E%2E/outside", "", ""},
      {"/.well-known/con.txt", "", ""},
  };
  // The root may be configured with or without a slash at its end; both forms must give the same
  // answers.
  for (const std::string& root : {dir_.file("root"), dir_.file("root") + "/"}) {
    SetRoot(root);
    for (const Case& c : cases) {
      SCOPED_TRACE(root + " " + c.target);
      PanelExchange ex(PanelRequest("GET", c.target));
      const int result = ex.panel->ProcessRequest();
      const std::string answer = ex.Received();
      if (std::string(c.type).empty()) {
        // Nothing may have been sent at this point, because the receiver goes on with the request
        // and gives its own answer.
        EXPECT_EQ(result, WebPanel::NOT_HANDLED);
        EXPECT_EQ(answer, "");
        continue;
      }
      EXPECT_EQ(result, WebPanel::HANDLED);
      EXPECT_EQ(StatusLine(answer), "HTTP/1.0 200 OK");
      EXPECT_EQ(HeaderValue(answer, "Content-Type"), c.type);
      EXPECT_EQ(HeaderValue(answer, "Cache-Control"), "no-store, no-cache, must-revalidate");
      EXPECT_EQ(Body(answer), c.body);
    }
  }
  // Without a root nothing is served.
  SetRoot("");
  // The same token was served in the loop above, so only the changed root can explain the
  // different result.
  PanelExchange ex(PanelRequest("GET", "/.well-known/acme-challenge/token"));
  EXPECT_EQ(ex.panel->ProcessRequest(), WebPanel::NOT_HANDLED);
}

} // namespace
