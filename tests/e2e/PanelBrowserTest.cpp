// The panel in headless Chromium (tests/e2e/browser/*.mjs drive Debian's chromium through
// playwright-core): the first-run address behind its challenge, the page template with its
// stylesheet and images, refusal pages, payloads in attributes shown as text, a cross-site form
// post to an action ignored while the same post from the panel's page works, the public pages a
// listener sees, the live event log page showing a new line within a second, the streams table
// kept current without a reload and playing in the page, and the administration pages with
// their actions as an Administrator and as a Mount Manager. Each browser run is bounded in time
// and fails on any page script error or failed request.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/OSTools.h"
#include "support/BrowserE2E.h"
#include "support/DirectoryTestSupport.h"
#include "support/FakeDirectory.h"
#include "support/PanelExchange.h"
#include "support/Patterns.h"
#include "support/ReceiverE2E.h"
#include "support/StreamE2E.h"
#include "support/TestSupport.h"
#include "webpanel/WebPanel.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::JsonString;
using testsupport::ReadFile;
using testsupport::ReceiverServer;
using testsupport::RunBrowser;
using testsupport::Screenshot;
using testsupport::TempDir;

constexpr int kFirstRunPort = 8000;
constexpr const char* kConfig = "SourceMount1=/live\nSourceUser1=deejay\nSourcePass1=secret\n"
                                "SourceMount2=/quiet\n";

TEST(PanelBrowser, FirstRunAddressOpensTheAdministrationAreaAfterTheChallenge) {
  if (!testsupport::CanBind(kFirstRunPort)) {
    GTEST_SKIP() << "127.0.0.1:8000 is taken; a first run always listens there";
  }
  TempDir dir;
  Child server({QUILLMOOR_BINARY}, dir.path(), dir.file("out.txt"), dir.file("err.txt"), true);
  std::string address;
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        // Told on standard output, where a script that started the server reads it.
        const std::string printed = ReadFile(dir.file("out.txt"));
        std::vector<std::string> match;
        if (testsupport::Search(printed, "http://admin:[0-9a-f]{8}@127\\.0\\.0\\.1:8000/admin",
                                &match)) {
          address = match[0];
        }
        return !address.empty();
      },
      10s))
      << ReadFile(dir.file("out.txt")) << ReadFile(dir.file("err.txt"));
  // The address is told once the account is made, before connections are served, so it works
  // at once.
  RunBrowser("first_run.mjs", "{\"address\": " + JsonString(address) + ", \"screenshot\": " +
                                  JsonString(Screenshot("first-run-admin")) + "}");
  testsupport::StopServerCleanly(server, dir.file("err.txt"), 15s);
}

class PanelBrowserE2E : public ::testing::Test {
protected:
  void SetUp() override {
    server = std::make_unique<ReceiverServer>(kConfig);
    ASSERT_TRUE(server->Ready()) << ReadFile(server->dir().file("stderr.txt"));
    ASSERT_TRUE(testsupport::WaitForMount(server->port(), "/quiet", 20s));
  }
  std::string Base() const { return server->Url(""); }

  std::unique_ptr<ReceiverServer> server;
};

TEST_F(PanelBrowserE2E, RefusalPagesAreTemplatedAndShowNamesAsText) {
  RunBrowser("refusal_pages.mjs", "{\"base\": " + JsonString(Base()) +
                                      ", \"quiet\": \"/quiet\", \"screenshot\": " +
                                      JsonString(Screenshot("refused-listener")) + "}");
}

TEST_F(PanelBrowserE2E, PayloadsInAttributesShowAsTextAndRunNothing) {
  // Names as a ban list or an account list would show them: listeners choose them.
  const std::vector<std::string> names = {"\"><img src=x onerror=\"window.__ran=1\">",
                                          "<script>window.__ran=2</script>",
                                          "ban' onmouseover='window.__ran=3' x='"};
  testsupport::PanelExchange ex(
      testsupport::PanelRequest("GET", "/admin/users", "<script>window.__ran=4</script>", "pw"));
  WebPanel& panel = *ex.panel;
  Html rows;
  for (const std::string& name : names) {
    WebPanel::FormFieldDescription field;
    field.type = WebPanel::FieldType::TEXT;
    field.name = name;
    field.id = name;
    field.css_class = name;
    field.value = name;
    rows << "<tr><td>" << name << "</td><td>" << panel.create_form_field(field) << "</td></tr>";
  }
  std::vector<WebPanel::Tab> tabs = {{names[1], ""}, {names[2], names[0]}};
  const Html body = panel.create_tab(
      &tabs, panel.create_mb(Html("<form method=\"post\" action=\"\"><table>")
                                 << rows << "</table></form>",
                             names[0], WebPanel::BoxLayout::BLOCK)
                 << panel.create_combo_field(names[1], {{names[2], names[0]}}, names[2], true, "")
                 << panel.create_master_check("master", "select_check"));
  TempDir dir;
  const std::string page = dir.file("page.html");
  testsupport::WriteFile(page, panel.get_page_header(names[0]) << body << panel.get_page_footer());
  std::string names_json = "[";
  for (const std::string& name : names) {
    names_json += (names_json.size() > 1 ? ", " : "") + JsonString(name);
  }
  RunBrowser("escaping.mjs",
             "{\"base\": " + JsonString(Base()) + ", \"page\": " + JsonString(page) +
                 ", \"names\": " + names_json +
                 "], \"screenshot\": " + JsonString(Screenshot("escaped-payloads")) + "}");
}

TEST_F(PanelBrowserE2E, CrossSiteFormPostIsIgnoredAndTheOwnPageWorks) {
  if (!testsupport::HaveProgram("ffmpeg")) {
    GTEST_SKIP() << "ffmpeg is missing";
  }
  auto push = testsupport::PushMp3(server->port(), "/live", "deejay", "secret", false, 60);
  ASSERT_TRUE(testsupport::WaitForLive(server->port(), "/live", 15s)) << server->EventLog();
  testsupport::StreamListener listener(server->port(),
                                       "GET /live HTTP/1.0\r\nIcy-MetaData: 1\r\n\r\n");
  ASSERT_TRUE(listener.ReadHeader(5s));
  const std::size_t metaint = std::stoul(listener.Header("icy-metaint"));

  RunBrowser("cross_site.mjs", "{\"base\": " + JsonString(Base()) +
                                   ", \"user\": \"deejay\", \"password\": \"secret\", \"update\": "
                                   "\"/admin/metadata?mount=/live&mode=updinfo&song=\"}");

  // The listener hears the title from the panel's own page and never the foreign one.
  EXPECT_TRUE(testsupport::WaitForText(listener, "Own Page", 10s));
  EXPECT_EQ(testsupport::IcyTitles(listener.body, metaint), std::vector<std::string>{"Own Page"});
  listener.Close();
  push->Signal(SIGTERM);
  push->Wait(5s);
}

TEST_F(PanelBrowserE2E, PublicPagesShowTheStreamsToListeners) {
  if (!testsupport::HaveProgram("ffmpeg")) {
    GTEST_SKIP() << "ffmpeg is missing";
  }
  auto push = testsupport::PushMp3(server->port(), "/live", "deejay", "secret", false, 90,
                                   "Quill Live", {"-ice_genre", "Ambient", "-ice_public", "1"});
  ASSERT_TRUE(testsupport::WaitForLive(server->port(), "/live", 15s)) << server->EventLog();
  // Two titles from the encoder's side, so the history holds the first; the second's
  // apostrophe comes as U+2019, and the whole title stays UTF-8.
  for (const char* song : {"Dawn+Chorus", "Morning%27s+Caf%C3%A9+%E2%80%93+Live"}) {
    const std::string answer =
        server->Curl("", std::string("/admin.cgi?mode=updinfo&pass=deejay:secret&song=") + song);
    ASSERT_EQ(answer.rfind("HTTP/1.1 200 OK", 0), 0u) << answer;
  }
  ASSERT_TRUE(testsupport::WaitFor(
      [&] { return server->Curl("", "/view/1/played").find("Dawn Chorus") != std::string::npos; },
      10s));
  RunBrowser("public_pages.mjs",
             "{\"base\": " + JsonString(Base()) +
                 ", \"name\": \"Quill Live\", \"song\": \"Morning\xE2\x80\x99s Caf\xC3\xA9 "
                 "\xE2\x80\x93 Live\", \"previous\": "
                 "\"Dawn Chorus\", \"screenshots\": {\"home\": " +
                 JsonString(Screenshot("public-home")) +
                 ", \"stream\": " + JsonString(Screenshot("public-stream")) +
                 ", \"played\": " + JsonString(Screenshot("public-played")) +
                 ", \"about\": " + JsonString(Screenshot("public-about")) + "}}");
  push->Signal(SIGTERM);
  push->Wait(5s);
}

} // namespace

TEST(PanelBrowser, LiveLogPageShowsANewEventLineWithinASecond) {
  ReceiverServer server("AdminUser=admin\nAdminPass=adminpw\n");
  ASSERT_TRUE(server.Ready()) << ReadFile(server.dir().file("stderr.txt"));
  RunBrowser("live_log.mjs", "{\"base\": " + JsonString(server.Url("")) +
                                 ", \"user\": \"admin\", \"password\": \"adminpw\", "
                                 "\"screenshot\": " +
                                 JsonString(Screenshot("live-log")) + "}");
}

namespace {

// An array of JSON strings.
std::string JsonList(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (const std::string& text : texts) {
    out += (out.size() > 1 ? ", " : "") + JsonString(text);
  }
  return out + "]";
}

// Sets the current title of a mount as its encoder would.
void SetTitle(const ReceiverServer& server, const std::string& credentials,
              const std::string& song) {
  const std::string answer =
      server.Curl("", "/admin.cgi?mode=updinfo&pass=" + credentials + "&song=" + song);
  ASSERT_EQ(answer.rfind("HTTP/1.1 200 OK", 0), 0u) << answer;
}

TEST(PanelBrowser, StreamsTableFollowsTheMountsWithoutReloadAndPlaysInThePage) {
  if (!testsupport::HaveProgram("ffmpeg")) {
    GTEST_SKIP() << "ffmpeg is missing";
  }
  ReceiverServer server("SourceMount1=/live\nSourceUser1=deejay\nSourcePass1=secret\n"
                        "SourceMount2=/second\nSourceUser2=talker\nSourcePass2=secret2\n");
  ASSERT_TRUE(server.Ready()) << ReadFile(server.dir().file("stderr.txt"));
  auto push = testsupport::PushMp3(server.port(), "/live", "deejay", "secret", false, 120,
                                   "Quill Live", {"-ice_public", "1"});
  ASSERT_TRUE(testsupport::WaitForLive(server.port(), "/live", 15s)) << server.EventLog();
  SetTitle(server, "deejay:secret", "Opening+Song");
  const auto second = testsupport::PushMp3Command(
      server.port(), "/second", "talker", "secret2", 120, "Second Stream",
      {"-ice_public", "1", "-ice_genre", "Talk <b>& more</b>"});
  RunBrowser("streams_page.mjs",
             "{\"base\": " + JsonString(server.Url("")) + ", \"encoder\": " + JsonList(second) +
                 ", \"second\": 2, \"update\": " +
                 JsonString("/admin.cgi?mode=updinfo&pass=deejay:secret&song=") +
                 ", \"screenshot\": " + JsonString(Screenshot("streams-page")) + "}");
  push->Signal(SIGTERM);
  push->Wait(5s);
}

constexpr const char* kAdminConfig = "AdminUser=admin\nAdminPass=adminpw\n"
                                     "SourceMount1=/live\nSourceUser1=deejay\nSourcePass1=secret\n"
                                     "SourceMount2=/quiet\n";

TEST(PanelBrowser, AdministratorActsFromThePagesAndForeignFormsChangeNothing) {
  if (!testsupport::HaveProgram("ffmpeg")) {
    GTEST_SKIP() << "ffmpeg is missing";
  }
  testsupport::IcecastAnswers answers;
  testsupport::FakeDirectory directory(answers.Handler());
  const std::string port = std::to_string(directory.port());
  ReceiverServer server(std::string(kAdminConfig) +
                        "SourceDirectory1=http://yp:dirpw@127.0.0.1:" + port + "/cgi-bin/yp-cgi\n");
  ASSERT_TRUE(server.Ready()) << ReadFile(server.dir().file("stderr.txt"));
  auto push = testsupport::PushMp3(server.port(), "/live", "deejay", "secret", false, 120,
                                   "Quill Live", {"-ice_public", "1"});
  ASSERT_TRUE(testsupport::WaitForLive(server.port(), "/live", 15s)) << server.EventLog();
  ASSERT_TRUE(directory.WaitForRequests(1, 15s)) << server.EventLog();
  SetTitle(server, "deejay:secret", "First+Song");
  SetTitle(server, "deejay:secret", "Second+Song");

  RunBrowser("admin_pages.mjs",
             "{\"base\": " + JsonString(server.Url("")) +
                 ", \"user\": \"admin\", \"password\": \"adminpw\", \"directory\": " +
                 JsonString("http://***@127.0.0.1:" + port + "/cgi-bin/yp-cgi") +
                 ", \"screenshots\": {\"overview\": " + JsonString(Screenshot("admin-overview")) +
                 ", \"stats\": " + JsonString(Screenshot("admin-stream-stats")) + "}}");
  // Kick ended the encoder's connection, and the encoder with it.
  EXPECT_TRUE(push->Wait(10s)) << server.EventLog();
  const std::string config = ReadFile(server.dir().file("quillmoor.conf"));
  EXPECT_EQ(config.find("/fresh"), std::string::npos) << config;
  EXPECT_EQ(config.find("evil"), std::string::npos) << config;
}

// The fault seen on a station: a mount's Configure page drawn before a restart and saved
// unchanged after it, when the restart drew other node ids for its keys, put each value into
// another key (Auth off, a notification address into another, the notification password into a
// shown key).
TEST(PanelBrowser, ConfigurePageOpenAcrossARestartChangesNothingWhenSaved) {
  ReceiverServer server(
      "AdminUser=admin\nAdminPass=adminpw\nSourceMount3=/ogg\nSourceAuth3=1\n"
      "SourceNotifyListenerAdd3=http://127.0.0.1:9/add\n"
      "SourceNotifyListenerRemove3=http://127.0.0.1:9/remove\nSourceNotifyUser3=hook\n"
      "SourceNotifyPass3=hookpw\nSourcePublic3=0\n");
  ASSERT_TRUE(server.Ready()) << ReadFile(server.dir().file("stderr.txt"));
  const std::string drawn =
      testsupport::Body(server.Curl("-u admin:adminpw", "/admin/stream/3/configure"));
  ASSERT_NE(drawn.find("id=\"configForm\""), std::string::npos) << drawn;

  // A key line ahead of the mount's: every node of its group gets another id at the next start.
  server.Kill();
  const std::string conf = server.dir().file("quillmoor.conf");
  std::string text = ReadFile(conf);
  text.insert(text.find("SourceMount3"), "Hostname=radio.example\n");
  testsupport::WriteFile(conf, text);
  ASSERT_TRUE(server.Restart());

  RunBrowser("settings_restart.mjs",
             "{\"base\": " + JsonString(server.Url("")) +
                 ", \"user\": \"admin\", \"password\": \"adminpw\", \"path\": "
                 "\"/admin/stream/3/configure\", \"drawn\": " +
                 JsonString(drawn) + ", \"screenshot\": " +
                 JsonString(Screenshot("settings-drawn-before-restart")) + "}");
  const std::string saved = ReadFile(conf);
  for (const char* line : {"SourceAuth3=1\n", "SourceNotifyListenerAdd3=http://127.0.0.1:9/add\n",
                           "SourceNotifyUser3=hook\n", "SourcePublic3=1\n"}) {
    EXPECT_NE(saved.find(line), std::string::npos) << line << saved;
  }
}

// Listeners ticked on an MP3 mount and on an Ogg Vorbis mount, moved to the Ogg mount: neither
// moves (the MP3 stream is not the target's type, the Ogg listener plays it already), and the
// page says so, naming the types; the Vorbis listener moved to an Ogg Opus mount (the same type)
// stays too, and the page names the codecs; moved to another MP3 mount, the MP3 listener goes,
// and the page says how many moved.
TEST(PanelBrowser, AMoveNotMadeSaysWhyOnThePage) {
  if (!testsupport::HaveProgram("ffmpeg") || !testsupport::HaveProgram("curl")) {
    GTEST_SKIP() << "ffmpeg or curl is missing";
  }
  ReceiverServer server("AdminUser=admin\nAdminPass=adminpw\n"
                        "SourceMount1=/mp3\nSourceUser1=dj1\nSourcePass1=pw1\n"
                        "SourceMount2=/ogg\nSourceUser2=dj2\nSourcePass2=pw2\n"
                        "SourceMount3=/other\nSourceUser3=dj3\nSourcePass3=pw3\n"
                        "SourceMount4=/opus\nSourceUser4=dj4\nSourcePass4=pw4\n");
  ASSERT_TRUE(server.Ready()) << ReadFile(server.dir().file("stderr.txt"));
  std::vector<std::unique_ptr<Child>> peers;
  peers.push_back(testsupport::PushMp3(server.port(), "/mp3", "dj1", "pw1", false, 120));
  peers.push_back(testsupport::PushVorbis(server.port(), "/ogg", "dj2", "pw2", 120, {}));
  peers.push_back(testsupport::PushMp3(server.port(), "/other", "dj3", "pw3", false, 120));
  peers.push_back(testsupport::PushOpus(server.port(), "/opus", "dj4", "pw4", 120));
  for (const char* mount : {"/mp3", "/ogg", "/other", "/opus"}) {
    ASSERT_TRUE(testsupport::WaitForLive(server.port(), mount, 20s)) << server.EventLog();
  }
  for (const auto& [agent, mount] : {std::pair{"mp3-fan", "/mp3"}, std::pair{"ogg-fan", "/ogg"}}) {
    peers.push_back(std::make_unique<Child>(
        std::vector<std::string>{"curl", "-s", "-o", "/dev/null", "-A", agent, server.Url(mount)}));
  }
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        const std::string page = server.Curl("-u admin:adminpw", "/admin/listeners");
        return page.find("mp3-fan") != std::string::npos &&
               page.find("ogg-fan") != std::string::npos;
      },
      15s));
  RunBrowser(
      "move_refused.mjs",
      "{\"base\": " + JsonString(server.Url("")) +
          ", \"user\": \"admin\", \"password\": \"adminpw\", \"moves\": ["
          "{\"ticked\": [\"mp3-fan\", \"ogg-fan\"], \"target\": \"/ogg\", \"notice\": "
          "\"1 listener of /mp3 not moved to /ogg: /mp3 streams audio/mpeg and /ogg audio/ogg, and "
          "a listener moves only to a mount of its own stream's type. 1 listener of /ogg not "
          "moved to /ogg: it plays /ogg already.\", \"screenshot\": " +
          JsonString(Screenshot("listeners-move-not-made")) +
          "}, {\"ticked\": [\"ogg-fan\"], \"target\": \"/opus\", \"notice\": \"1 listener of "
          "/ogg not moved to /opus: /ogg streams Vorbis and /opus Opus (both audio/ogg), and a "
          "listener moves only to a mount of its own stream's codec.\", \"screenshot\": " +
          JsonString(Screenshot("listeners-move-other-codec")) +
          "}, {\"ticked\": [\"mp3-fan\"], \"target\": \"/other\", \"notice\": \"1 listener "
          "moved to /other.\", \"screenshot\": " +
          JsonString(Screenshot("listeners-moved")) +
          "}], \"stay\": {\"ogg-fan\": \"/ogg\"}, \"moved\": [\"mp3-fan\", \"/other\"]}");
  EXPECT_TRUE(server.WaitForLog("Mount Move request ignored, invalid target mime type!", 5s));
  EXPECT_TRUE(server.WaitForLog("Mount Move request ignored, target codec Opus is not Vorbis", 5s));
}

// A hand-written file with lines the server does not read (a key set again, blanks before "=",
// misspelt keys, one whose value is a password, a certificate key without a number, a group
// number without a key) and values read another way: the Settings page shows one row per key
// read, with the value that counts and what it is read as, and lists the other lines apart,
// without their values; a save from the page keeps each of those lines byte for byte.
TEST(PanelBrowser, SettingsPageShowsTheValuesInUseAndTheLinesNotRead) {
  const std::vector<std::string> unread_lines = {
      "hostname=b.example", "Hostname = c.example",   "Listen = 127.0.0.1:9",
      "SorceMount2=/typo",  "SorcePass2=s3cret-typo", "CertificateFile=/nowhere.pem",
      "Source1=x"};
  const std::string config = "AdminUser=admin\nAdminPass=adminpw\nHostname=a.example\n"
                             "hostname=b.example\nHostname = c.example\nListen = 127.0.0.1:9\n"
                             "SorceMount2=/typo\nSorcePass2=s3cret-typo\nSocketTimeout=ten\n"
                             "CertificateFile=/nowhere.pem\nSourceMount1=/live\nSource1=x\n"
                             "ClientTimeout=-1\n";
  ReceiverServer server(config);
  ASSERT_TRUE(server.Ready()) << ReadFile(server.dir().file("stderr.txt"));
  const std::string listen = "127.0.0.1:" + std::to_string(server.port());
  // Line 1 is the server's Listen line.
  const auto at = [](int line) { return "line " + std::to_string(line) + " of quillmoor.conf"; };
  const std::string unread =
      "[[\"hostname\", \"" + at(5) + "\", \"set already on " + at(4) + ", which counts\"], " +
      "[\"Hostname \", \"" + at(6) + "\", \"unknown key\"], [\"Listen \", \"" + at(7) +
      "\", \"unknown key\"], [\"SorceMount2\", \"" + at(8) +
      "\", \"unknown key\"], [\"SorcePass2\", \"" + at(9) +
      "\", \"unknown key\"], [\"CertificateFile\", \"" + at(11) +
      "\", \"no certificate number\"], [\"Source1\", \"" + at(13) + "\", \"unknown key\"]]";
  RunBrowser("settings_unread.mjs",
             "{\"base\": " + JsonString(server.Url("")) +
                 ", \"user\": \"admin\", \"password\": \"adminpw\", \"rows\": {\"Listen\": [" +
                 JsonString(listen) +
                 ", \"\"], \"Hostname\": [\"a.example\", \"\"], \"SocketTimeout\": [\"ten\", "
                 "\"read as 1\"], \"ClientTimeout\": [\"-1\", \"read as 0 (listeners wait for "
                 "ever)\"]}, \"unread\": " +
                 unread +
                 ", \"hidden\": [\"b.example\", \"c.example\", \"/typo\", \"s3cret\", "
                 "\"/nowhere.pem\"], \"changed\": [\"ClientTimeout\", \"45\"], \"screenshot\": " +
                 JsonString(Screenshot("settings-lines-not-read")) + "}");
  const std::string saved = ReadFile(server.dir().file("quillmoor.conf"));
  for (const std::string& line : unread_lines) {
    EXPECT_NE(saved.find("\n" + line + "\n"), std::string::npos) << line << "\n" << saved;
  }
  EXPECT_NE(saved.find("\nClientTimeout=45\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find("\nHostname=a.example\n"), std::string::npos) << saved;
}

// Two Source groups of one path, the first numberless: the first makes the mount, and the
// Settings page lists the other as a mount not made, with the group whose mount has the path.
TEST(PanelBrowser, SettingsPageListsTheGroupsOfAPathGivenTwice) {
  ReceiverServer server("AdminUser=admin\nAdminPass=adminpw\nSourceMount=/live\n"
                        "SourceMount5=/live\nSourceMount6=/other\n");
  ASSERT_TRUE(server.Ready()) << ReadFile(server.dir().file("stderr.txt"));
  RunBrowser(
      "settings_left_out.mjs",
      "{\"base\": " + JsonString(server.Url("")) +
          ", \"user\": \"admin\", \"password\": \"adminpw\", \"rows\": [[\"Source group "
          "5\", \"/live\", \"left out: the mount of Source group 1 has this path, and a path "
          "makes one mount\"]], \"screenshot\": " +
          JsonString(Screenshot("settings-mounts-not-made")) + "}");
}

TEST(PanelBrowser, MountManagerSeesAndActsOnlyOnItsMounts) {
  const char* users = R"(<userlist version="1.0">
  <banned><username>Banned Users</username><usergroup>Anonymous</usergroup></banned>
  <reserve><username>Reserved Users</username><usergroup>Anonymous</usergroup></reserve>
  <users>
    <user><username>keeper</username><password>keeperpw</password>
      <usergroup>Mount Manager</usergroup>
      <properties><property mount="1"><filter type="All">*</filter></property>
        <property mount="2"><filter type="All">*</filter></property></properties>
    </user>
  </users>
</userlist>
)";
  ReceiverServer server(std::string(kAdminConfig) + "SourceMount3=/other\n", users);
  ASSERT_TRUE(server.Ready()) << ReadFile(server.dir().file("stderr.txt"));
  ASSERT_TRUE(testsupport::WaitForMount(server.port(), "/other", 20s));
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        return testsupport::StatusLine(server.Curl("-u keeper:keeperpw", "/admin")) ==
               "HTTP/1.1 200 OK";
      },
      10s));
  RunBrowser("manager_pages.mjs", "{\"base\": " + JsonString(server.Url("")) +
                                      ", \"user\": \"keeper\", \"password\": \"keeperpw\", "
                                      "\"own\": [\"/live\", \"/quiet\"], \"other\": {\"id\": 3, "
                                      "\"path\": \"/other\"}}");
  // The Administrator's view: the other mount still runs, nothing was made or removed.
  const std::string overview = server.Curl("-u admin:adminpw", "/admin");
  EXPECT_NE(overview.find("<a href=\"/admin/stream/3\">/other</a>"), std::string::npos);
  EXPECT_EQ(overview.find("/mine"), std::string::npos);
  const std::string other = server.Curl("-u admin:adminpw", "/admin/stream/3/");
  EXPECT_NE(other.find("value=\"Disable\""), std::string::npos) << "still running";
}

} // namespace
