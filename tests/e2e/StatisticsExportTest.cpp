// The statistics exports of the real server with real encoders (ffmpeg, shout) and listeners
// connected: xmllint and jq accept every document, the fields follow their table in both views,
// an Ogg stream whose title holds Latin-1 and control bytes and whose tag key is no XML name
// leaves both documents well formed, JSONP is served only where it is allowed (and node runs
// it), a long poll waits beyond the receivers' own time limits until a title changes, and the
// comma-separated status line of a mount named by id or by path.

#include <tinyxml2.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ReceiverE2E.h"
#include "support/StreamE2E.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::ReadFile;
using testsupport::ReceiverServer;
using testsupport::StreamListener;
using testsupport::TempDir;

constexpr const char* kConfig =
    "SourceMount1=/live\nSourceUser1=deejay\nSourcePass1=secret\nSourceUserMax1=50\n"
    "SourceMount2=/shout\nSourceUser2=shouter\nSourcePass2=hackme\n"
    "SourceMount3=/quiet\n"
    "SourceMount4=/guarded\nSourceAuth4=1\n"
    "AdminUser=admin\nAdminPass=adminpw\n";
constexpr const char* kAdmin = "-u admin:adminpw";
constexpr const char* kTitleUpdate = "/admin/metadata?mount=/live&mode=updinfo&song=";
// What the Ogg encoder puts into its comments: a title with a Latin-1 letter and a control
// byte, and a tag whose key can be no XML element name.
constexpr const char* kOddTitle = "title=Caf\xE9\x01 Song";
constexpr const char* kOddTag = "1 bad<key>=v\xE9";

// The fields of a mount record, in the order of the export's table. `xml` lists elements
// (the id is an attribute there, and some elements are always written).
std::string MountFields(bool admin, bool xml, bool tags, bool limit, bool played, bool peers) {
  std::vector<std::string> fields;
  if (!xml) {
    fields.push_back("id");
  }
  for (const char* name : {"mount", "status", "name", "description", "genre", "url", "bitrate",
                           "meta_song", "meta_url"}) {
    fields.push_back(name);
  }
  if (tags) {
    fields.push_back("meta_custom_tags");
  }
  for (const char* name : {"nodes", "peak_nodes", "unique_nodes"}) {
    fields.push_back(name);
  }
  if (limit || xml) {
    fields.push_back("max_nodes");
  }
  for (const char* name : {"average_connect_time", "tuneins", "extended_tuneins"}) {
    fields.push_back(name);
  }
  if (admin) {
    for (const char* name : {"average_quarter_hour", "connect_time", "bytes_recv", "bytes_sent"}) {
      fields.push_back(name);
    }
  }
  for (const char* name : {"content_type", "audio_info", "sub_type"}) {
    fields.push_back(name);
  }
  if (admin && (played || xml)) {
    fields.push_back("played");
  }
  if (admin && (peers || xml)) {
    fields.push_back("peers");
  }
  std::string joined;
  for (const std::string& field : fields) {
    joined += (joined.empty() ? "" : ",") + field;
  }
  return joined;
}

constexpr const char* kTopFields =
    "version,total_nodes,total_unique_nodes,total_peak_nodes,startup_time,system_time,"
    "active_sources,sources";

// The child element names of an element, joined by ",".
std::string ChildNames(const tinyxml2::XMLElement* element) {
  std::string names;
  for (auto* child = element->FirstChildElement(); child; child = child->NextSiblingElement()) {
    names += (names.empty() ? "" : ",") + std::string(child->Name());
  }
  return names;
}

class StatisticsExportE2E : public ::testing::Test {
protected:
  void SetUp() override {
    for (const char* tool : {"curl", "ffmpeg", "xmllint", "jq"}) {
      if (!testsupport::HaveProgram(tool)) {
        GTEST_SKIP() << tool << " is missing (scripts/install-deps.sh installs it)";
      }
    }
    server = std::make_unique<ReceiverServer>(kConfig);
    ASSERT_TRUE(server->Ready()) << ReadFile(server->dir().file("stderr.txt"));
    ASSERT_TRUE(testsupport::WaitForMount(server->port(), "/quiet", 20s));
    live_encoder = testsupport::PushMp3(
        server->port(), "/live", "deejay", "secret", false, 240, "Quill Live",
        {"-ice_genre", "Jazz", "-ice_description", "Evening", "-ice_url", "http://quill.example/"});
    ASSERT_TRUE(testsupport::WaitForLive(server->port(), "/live", 15s)) << server->EventLog();
    // The probe that saw the mount live has left, so counts start from nobody.
    ASSERT_TRUE(testsupport::WaitFor(
        [&] {
          Fetch(kAdmin, "/admin/status.json?src=1", "probe.json");
          return Check("jq -e '.sources[0].nodes == 0'", "probe.json") == 0;
        },
        10s));
  }

  // Fetches `path` with curl into a file of the test's folder; answers the content type.
  std::string Fetch(const std::string& options, const std::string& path, const std::string& file) {
    return testsupport::Run("curl -s --max-time 10 -o '" + files.file(file) +
                            "' -w '%{content_type}' " + options + " '" + server->Url(path) + "'");
  }
  // Runs a checker on a fetched file; answers its exit status.
  int Check(const std::string& command, const std::string& file) {
    int status = -1;
    testsupport::Run(command + " '" + files.file(file) + "' >/dev/null 2>&1", &status);
    return status;
  }
  void SetTitle(const std::string& encoded_title) {
    const std::string answer = server->Curl("-u deejay:secret", kTitleUpdate + encoded_title);
    ASSERT_NE(answer.find("Metadata update successful"), std::string::npos) << answer;
  }

  TempDir files;
  std::unique_ptr<ReceiverServer> server;
  std::unique_ptr<Child> live_encoder;
};

TEST_F(StatisticsExportE2E, LiveExportsPassXmllintAndJqAndFollowTheFieldTable) {
  if (!testsupport::HaveProgram("shout")) {
    GTEST_SKIP() << "shout is missing";
  }
  // The Ogg stream of the second encoder, with its odd title and tag.
  const std::string ogg = files.file("odd.ogg");
  Child make_ogg({"ffmpeg",    "-hide_banner",
                  "-loglevel", "error",
                  "-f",        "lavfi",
                  "-i",        "anoisesrc=d=120:c=pink:r=44100",
                  "-ac",       "2",
                  "-c:a",      "libvorbis",
                  "-q:a",      "4",
                  "-metadata", kOddTitle,
                  "-metadata", kOddTag,
                  "-f",        "ogg",
                  ogg});
  int made = -1;
  ASSERT_TRUE(make_ogg.Wait(60s, &made));
  ASSERT_EQ(made, 0);
  Child shout({"sh", "-c",
               "exec shout --format ogg --tls-mode disabled -H 127.0.0.1 -P " +
                   std::to_string(server->port()) +
                   " --mount /shout --user shouter --pass hackme < '" + ogg + "'"});
  ASSERT_TRUE(testsupport::WaitForLive(server->port(), "/shout", 15s)) << server->EventLog();
  // The comments follow the stream's first page.
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        Fetch("", "/status.json?src=/shout", "comments.json");
        return Check("jq -e '.sources[0].sub_type == \"Vorbis\"'", "comments.json") == 0;
      },
      15s))
      << ReadFile(files.file("comments.json"));

  SetTitle("First+Song");
  SetTitle("Caf%E9%01+%26+%3CNow%3E");
  StreamListener fan(server->port(), "GET /live HTTP/1.0\r\nUser-Agent: Quill Tester\r\n\r\n");
  StreamListener other(server->port(), "GET /live HTTP/1.0\r\n\r\n", "127.0.0.2");
  ASSERT_TRUE(fan.ReadHeader(5s));
  ASSERT_TRUE(other.ReadHeader(5s));
  // The second update came within a quarter second of the first, so it rides once the quarter
  // second has passed; only then is the first one history.
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        Fetch(kAdmin, "/admin/status.json", "admin.json");
        return Check("jq -e '.sources[] | select(.mount == \"/live\") | .played | length > 0'",
                     "admin.json") == 0;
      },
      10s))
      << ReadFile(files.file("admin.json"));

  struct Export {
    const char* options;
    const char* path;
    const char* file;
    const char* type;
    bool admin;
  };
  const std::vector<Export> exports = {
      {"", "/status.xml", "public.xml", "text/xml; charset=UTF-8", false},
      {"", "/status.json", "public.json", "application/json; charset=UTF-8", false},
      {kAdmin, "/admin/status.xml", "admin.xml", "text/xml; charset=UTF-8", true},
      {kAdmin, "/admin/status.json", "admin.json", "application/json; charset=UTF-8", true},
      {"", "/status.json?src=2", "one.json", "application/json; charset=UTF-8", false},
      {"", "/status.xml?src=/shout", "one.xml", "text/xml; charset=UTF-8", false},
  };
  for (const Export& e : exports) {
    SCOPED_TRACE(e.path);
    EXPECT_EQ(Fetch(e.options, e.path, e.file), e.type);
    const bool xml = std::string(e.file).find(".xml") != std::string::npos;
    EXPECT_EQ(Check(xml ? "xmllint --noout" : "jq .", e.file), 0) << ReadFile(files.file(e.file));
  }

  // JSON, read by jq: the fields of each mount in the order of the table.
  int status = -1;
  const std::string public_fields =
      testsupport::Run("jq -r '(keys_unsorted|join(\",\")), (.sources[] | .mount + \" \" + "
                       "(keys_unsorted|join(\",\")))' " +
                           files.file("public.json"),
                       &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(public_fields, std::string(kTopFields) + "\n/live " +
                               MountFields(false, false, false, true, false, false) + "\n/shout " +
                               MountFields(false, false, true, false, false, false) + "\n");
  const std::string admin_fields =
      testsupport::Run("jq -r '.sources[] | .mount + \" \" + (keys_unsorted|join(\",\"))' " +
                       files.file("admin.json"));
  EXPECT_EQ(admin_fields, "/guarded " + MountFields(true, false, false, false, false, false) +
                              "\n/live " + MountFields(true, false, false, true, true, true) +
                              "\n/quiet " + MountFields(true, false, false, false, false, false) +
                              "\n/shout " + MountFields(true, false, true, false, false, false) +
                              "\n");
  const std::string values = testsupport::Run(
      "jq -r '.sources[] | select(.mount == \"/live\") | [.status, .name, .genre, "
      ".description, .url, .meta_song, .nodes, .max_nodes, (.played | map(.song_title) | "
      "join(\"|\")), (.peers | map(.ip + \"/\" + .user_agent) | sort | join(\"|\"))] | "
      "join(\";\")' " +
      files.file("admin.json"));
  EXPECT_EQ(values, "1;Quill Live;Jazz;Evening;http://quill.example/;Caf\xC3\xA9 & <Now>;2;50;"
                    "First Song;127.0.0.1/Quill Tester|127.0.0.2/\n");
  const std::string odd =
      testsupport::Run("jq -r '.sources[] | select(.mount == \"/shout\") | [.meta_song, .sub_type, "
                       ".meta_custom_tags[\"1 bad<key>\"]] | join(\";\")' " +
                       files.file("public.json"));
  EXPECT_EQ(odd, "Caf\xC3\xA9 Song;Vorbis;v\xC3\xA9\n");
  EXPECT_EQ(
      testsupport::Run("jq -c '[.active_sources, [.sources[].id]]' " + files.file("one.json")),
      "[2,[2]]\n");

  // XML, read back: the same tables as elements.
  tinyxml2::XMLDocument admin_xml;
  ASSERT_EQ(admin_xml.LoadFile(files.file("admin.xml").c_str()), tinyxml2::XML_SUCCESS);
  const tinyxml2::XMLElement* root = admin_xml.RootElement();
  EXPECT_STREQ(root->Name(), "quillmoor");
  EXPECT_EQ(ChildNames(root), kTopFields);
  std::string admin_elements;
  for (auto* source = root->FirstChildElement("sources")->FirstChildElement("source"); source;
       source = source->NextSiblingElement("source")) {
    admin_elements += std::string(source->Attribute("id")) + " " + ChildNames(source) + "\n";
  }
  EXPECT_EQ(admin_elements, "4 " + MountFields(true, true, false, false, false, false) + "\n1 " +
                                MountFields(true, true, false, true, true, true) + "\n3 " +
                                MountFields(true, true, false, false, false, false) + "\n2 " +
                                MountFields(true, true, true, false, false, false) + "\n");
  const std::string one = ReadFile(files.file("one.xml"));
  EXPECT_NE(one.find("<_1_bad_key_>v\xC3\xA9</_1_bad_key_>"), std::string::npos) << one;
  EXPECT_NE(one.find("<meta_song>Caf\xC3\xA9 Song</meta_song>"), std::string::npos) << one;
}

TEST_F(StatisticsExportE2E, JsonpOnlyOutsideTheAdminAreaAndOnlyForPlainCallbackNames) {
  if (!testsupport::HaveProgram("node")) {
    GTEST_SKIP() << "node is missing";
  }
  EXPECT_EQ(Fetch("", "/status.json?callback=cb_1", "wrapped.js"),
            "application/javascript; charset=UTF-8");
  const std::string wrapped = ReadFile(files.file("wrapped.js"));
  EXPECT_EQ(wrapped.rfind("cb_1({\"version\":", 0), 0u) << wrapped;
  EXPECT_EQ(wrapped.substr(wrapped.size() - 2), ");");
  // A page that loads it as a script gets the statistics handed to its function.
  int status = -1;
  testsupport::Run("node -e \"let got; function cb_1(x) { got = x; } "
                   "eval(require('fs').readFileSync(process.argv[1], 'utf8')); "
                   "process.exit(got.sources[0].mount === '/live' ? 0 : 1)\" " +
                       files.file("wrapped.js"),
                   &status);
  EXPECT_EQ(status, 0);

  for (const char* target : {"/status.json?callback=window.alert", "/status.json?callback=1cb",
                             "/status.json?callback=alert(1)%2F%2F"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(Fetch("", target, "plain.json"), "application/json; charset=UTF-8");
    EXPECT_EQ(Check("jq .", "plain.json"), 0);
  }
  // The admin view never: it holds the listeners' addresses.
  EXPECT_EQ(Fetch(kAdmin, "/admin/status.json?callback=cb_1", "admin.json"),
            "application/json; charset=UTF-8");
  EXPECT_EQ(Check("jq -e '.sources[0].bytes_sent'", "admin.json"), 0);
}

TEST_F(StatisticsExportE2E, LongPollWaitsPastTheReceiverLimitsUntilATitleChanges) {
  // Every public mount is watched; a second poll watches only the mount without a source.
  Child all({"curl", "-s", "--max-time", "120", "-o", files.file("all.json"), "-w", "%{http_code}",
             server->Url("/status.json?wfc=y")},
            "", files.file("all.code"));
  Child quiet({"curl", "-s", "--max-time", "75", "-o", files.file("quiet.xml"), "-w",
               "%{http_code}", server->Url("/status.xml?wfc=y&src=3")},
              "", files.file("quiet.code"));
  // The server has no time limit of its own: both wait beyond the 60 seconds after which a
  // connection still reading a request is answered 408.
  EXPECT_FALSE(all.Wait(65s)) << ReadFile(files.file("all.json"));
  EXPECT_EQ(ReadFile(files.file("all.json")), "");

  SetTitle("Changed+Title");
  int status = -1;
  ASSERT_TRUE(all.Wait(10s, &status)) << "the title change ends the poll";
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ReadFile(files.file("all.code")), "200");
  EXPECT_EQ(Check("jq -e '.sources[] | select(.mount == \"/live\") | "
                  ".meta_song == \"Changed Title\"'",
                  "all.json"),
            0)
      << ReadFile(files.file("all.json"));

  // The watched mount did not change: that poll ends only by the client's own time-out.
  ASSERT_TRUE(quiet.Wait(20s, &status));
  EXPECT_EQ(status, 28) << "curl's operation time-out";
  EXPECT_EQ(ReadFile(files.file("quiet.xml")), "");
  EXPECT_EQ(ReadFile(files.file("quiet.code")), "000");
  // The server lives on after the client went.
  EXPECT_EQ(Fetch("", "/status.xml", "after.xml"), "text/xml; charset=UTF-8");
  EXPECT_EQ(Check("xmllint --noout", "after.xml"), 0);
}

// Many open long polls: nothing answers them while nothing changes, a title change answers
// each with the new document, the next poll on the same connection waits again, and the
// server's stop ends the waiting polls without waiting for them.
TEST_F(StatisticsExportE2E, OpenLongPollsAnswerATitleChangeWaitAgainAndEndWithTheServer) {
  constexpr int kPolls = 20;
  const std::string poll = "GET /status.json?wfc=y HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<std::unique_ptr<StreamListener>> polls;
  for (int i = 0; i < kPolls; ++i) {
    polls.push_back(std::make_unique<StreamListener>(server->port(), poll));
  }
  // Each request has had its first pass long before this: they all wait.
  EXPECT_FALSE(polls.front()->ReadHeader(300ms));
  for (const auto& p : polls) {
    EXPECT_FALSE(p->ReadHeader(1ms)) << p->body;
  }

  SetTitle("Polled+Title");
  for (const auto& p : polls) {
    ASSERT_TRUE(p->ReadHeader(5s)) << "a poll was not answered";
    EXPECT_EQ(p->header.substr(0, p->header.find("\r\n")), "HTTP/1.1 200 OK");
    const std::size_t length = std::stoul(p->Header("Content-Length"));
    p->ReadBody(length, 5s);
    ASSERT_EQ(p->body.size(), length);
    EXPECT_NE(p->body.find("\"meta_song\":\"Polled Title\""), std::string::npos) << p->body;
    EXPECT_TRUE(p->Send(poll));
  }
  EXPECT_FALSE(polls.front()->ReadHeader(300ms));
  for (const auto& p : polls) {
    p->ReadBody(p->body.size() + 1, 1ms);
    EXPECT_FALSE(p->closed);
    EXPECT_EQ(p->body.find("HTTP/1.1"), std::string::npos) << "answered without a change";
  }

  EXPECT_LT(server->Stop(), 10s);
  for (const auto& p : polls) {
    EXPECT_TRUE(p->WaitClosed(2s));
  }
}

TEST_F(StatisticsExportE2E, StatusLineOfAMountByIdAndByPath) {
  StreamListener fan(server->port(), "GET /live HTTP/1.0\r\n\r\n");
  StreamListener other(server->port(), "GET /live HTTP/1.0\r\n\r\n", "127.0.0.2");
  ASSERT_TRUE(fan.ReadHeader(5s));
  ASSERT_TRUE(other.ReadHeader(5s));
  SetTitle("Rock+%26+Roll+Caf%E9");

  // listeners, on the air, peak, limit, unique listeners, bit rate (ffmpeg declares none), song
  const std::string line = "2,1,2,50,2,0,Rock &amp; Roll Caf\xC3\xA9";
  const std::string page = "<!DOCTYPE html><html><head><meta http-equiv=\"Pragma\" "
                           "content=\"no-cache\"></head><body>" +
                           line + "<br /></body></html>";
  for (const char* path : {"/7.html?src=1", "/7.html?src=/live", "/7?src=1"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Fetch("", path, "line.html"), "text/html; charset=UTF-8");
    EXPECT_EQ(ReadFile(files.file("line.html")), page);
  }
  EXPECT_EQ(Fetch("", "/7?src=/live&m=plain", "line.txt"), "text/plain; charset=UTF-8");
  EXPECT_EQ(ReadFile(files.file("line.txt")), line + "\r\n");
  // A mount without a source, and a value that names no mount.
  Fetch("", "/7?src=/quiet&m=plain", "quiet.txt");
  EXPECT_EQ(ReadFile(files.file("quiet.txt")), "0,0,0,-1,0,0,\r\n");
  Fetch("", "/7?src=/nowhere&m=plain", "none.txt");
  EXPECT_EQ(ReadFile(files.file("none.txt")), "");
}

} // namespace
