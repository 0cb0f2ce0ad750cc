// The statistics exports over real requests and real mounts: both documents field by field in
// the admin and the public view, the mount filter, texts from outside that must not break the
// documents, JSONP only where it is allowed, the change test behind the long poll, and the
// comma-separated status line.

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/OSTools.h"
#include "process/Hooks.h"
#include "server/Request.h"
#include "server/UserManagement.h"
#include "stream/Mount.h"
#include "stream/MountList.h"
#include "stream/Receiver.h"
#include "support/ConfigTestSupport.h"
#include "support/EncoderPeers.h"
#include "support/MountStatsPeer.h"
#include "support/MountTestSupport.h"
#include "support/PanelExchange.h"
#include "support/UserTestSupport.h"
#include "webpanel/WebPanel.h"

namespace {

using testsupport::FakeSource;
using testsupport::HeaderValue;
using testsupport::PanelExchange;
using testsupport::PanelRequest;
using Group = User::UserGroup;

// A source with every descriptive field an encoder can send.
class DescribedSource : public FakeSource {
public:
  // The name goes through the base class and the other details are filled in afterwards, before a
  // mount can see the source. The bitrate is text, which is why the JSON export shows it in
  // quotes.
  explicit DescribedSource(const std::string& stream_name) : FakeSource(stream_name, true) {
    details.description = "All day long";
    details.url = "http://radio.example/";
    details.bitrate = "128";
    details.audio_info = "channels=2;samplerate=44100";
  }
};

// A listener connection with a parsed request, entered on a mount without the admission path.
struct Listener {
  // Sends a real request through a loopback connection, because the user name and the player's
  // name in the exports are taken from the parsed request. The caller then hands the receiver to a
  // mount through the test peer.
  Listener(const std::string& user_agent, const std::string& user) {
    receiver = std::make_shared<Receiver>(pair.server);
    pair.Send(PanelRequest("GET", "/live", user, "pw", "User-Agent: " + user_agent + "\r\n"));
    auto request = receiver->GetRequest();
    // The bytes may not have arrived when the first read happens, so reading is repeated until the
    // request is complete or three seconds have passed. The steady clock keeps the limit right if
    // the system time is changed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!request->Complete() && std::chrono::steady_clock::now() < deadline) {
      request->ReadRequest();
    }
    // A constructor cannot use the ASSERT macros, which return from the function, so an incomplete
    // request is reported here and the test goes on.
    EXPECT_TRUE(request->Complete());
  }
  // Members are destroyed in reverse order, so the receiver reference is dropped before the
  // connection it was built on.
  testsupport::LoopbackPair pair;
  std::shared_ptr<Receiver> receiver;
};

// Runs one request on a panel of its own and returns the raw answer. The result code is not
// checked here; a caller that cares passes a pointer for it, and the others may leave it null.
std::string Answer(const std::string& method, const std::string& target,
                   const std::string& user = "", int* result = nullptr) {
  PanelExchange ex(PanelRequest(method, target, user, "pw"));
  const int answer = ex.panel->ProcessRequest();
  if (result != nullptr) {
    *result = answer;
  }
  return ex.Received();
}

// Parses JSON strictly (UTF-8 checked); fails the test on an error.
rapidjson::Document ParseJson(const std::string& text) {
  rapidjson::Document document;
  // The flag makes the parser check the encoding of strings too; without it a stray Latin-1 byte
  // in a title would go through unnoticed.
  document.Parse<rapidjson::kParseValidateEncodingFlag>(text.c_str(), text.size());
  // After an error the document stays null and is still returned, so callers should test its type
  // as SourceIds does.
  EXPECT_FALSE(document.HasParseError()) << rapidjson::GetParseError_En(document.GetParseError())
                                         << " at " << document.GetErrorOffset() << " in " << text;
  return document;
}

// The ids of the "sources" records of a JSON export; "absent" when the key is missing.
std::string SourceIds(const std::string& json) {
  rapidjson::Document document = ParseJson(json);
  // Tells a missing key from an empty array: the first gives "absent", the second "", and the
  // tests expect one or the other depending on why nothing is listed.
  if (!document.IsObject() || !document.HasMember("sources")) {
    return "absent";
  }
  std::string ids;
  for (const auto& source : document["sources"].GetArray()) {
    // Keeps the order of the document, so "1,0" also states that mount 1 comes before mount 0.
    ids += (ids.empty() ? "" : ",") + std::to_string(source["id"].GetInt());
  }
  return ids;
}

// This fixture creates no mounts. Each test adds its own groups and then runs MountList::Init,
// either directly or through LoadMounts, because the list is built from the configuration present
// at that moment.
class WebPanelExportsTest : public ::testing::Test {
protected:
  void SetUp() override {
    Hooks::Install(); // the user registry sees the mount registry
    testsupport::ResetConfigTree();
    testsupport::RemoveAllUsers();
    testsupport::AddUser("admin", Group::ADMINISTRATOR, {-1});
  }
  void TearDown() override {
    for (const auto& source : sources_) {
      source->Disconnect();
    }
    // The tests put receivers on the mounts through the peer and not through admission, so they
    // are taken off the same way before the mounts are stopped.
    for (const auto& mount : MountList::GetAllMounts(false)) {
      MountStatsTestPeer::ClearReceivers(*mount);
    }
    MountList::WaitForStop();
    testsupport::RemoveAllUsers();
    testsupport::ResetConfigTree();
  }

  // Mounts: 0 /zero and 1 /live (with a limit of 100) on the air, 2 /quiet running without a
  // source, 3 /guarded on the air behind Auth, 4 /off disabled.
  void LoadMounts() {
    // Id 0 is included because it is a valid id that is easily mistaken for "none"; the filter and
    // change tests select it explicitly.
    testsupport::AddSourceGroup("0", {{"Mount", "/zero"}});
    testsupport::AddSourceGroup("1", {{"Mount", "/live"}, {"UserMax", "100"}});
    testsupport::AddSourceGroup("2", {{"Mount", "/quiet"}});
    testsupport::AddSourceGroup("3", {{"Mount", "/guarded"}, {"Auth", "1"}});
    testsupport::AddSourceGroup("4", {{"Mount", "/off"}, {"Disabled", "1"}});
    MountList::Init();
    // The order fixes the indexes in sources_: 0 belongs to mount 0, 1 to mount 1 and 2 to mount
    // 3. Later tests publish through sources_[0] and sources_[1], so a change here would silently
    // redirect them.
    for (int id : {0, 1, 3}) {
      Connect(id, std::make_shared<FakeSource>("Station " + std::to_string(id), true));
    }
  }
  // Takes a ready-made source, so that a test can pass a DescribedSource as well as a plain one,
  // and returns it for further publishing.
  std::shared_ptr<FakeSource> Connect(int id, std::shared_ptr<FakeSource> source) {
    auto mount = MountList::GetMount(id);
    EXPECT_TRUE(mount);
    source->Connect();
    mount->AddSource(source);
    sources_.push_back(source);
    return source;
  }

  std::vector<std::shared_ptr<FakeSource>> sources_;
};

// Builds one mount with every optional part filled, exports it as XML and as JSON, and compares
// the complete bodies. A new, renamed or moved field in either document therefore has to be
// entered in the expected text too.
TEST_F(WebPanelExportsTest, AdminViewDocumentsCarryEveryFieldInOrder) {
  testsupport::AddSourceGroup("1", {{"Mount", "/live"}, {"UserMax", "100"}});
  testsupport::AddSourceGroup("2", {{"Mount", "/quiet"}});
  MountList::Init();
  auto live = MountList::GetMount(1);
  auto source = std::make_shared<DescribedSource>("Quill FM");
  Connect(1, source);
  // This song is published only to be replaced: when the second one arrives it moves to the
  // history, which feeds the "played" part of both documents.
  auto first = testsupport::Song("First Song");
  first->tags = {{"Label", "Indie"}};
  source->Publish(first);
  auto current = testsupport::Song("Second & <Best>");
  current->url = "http://song.example/?a=1&b=2";
  current->codec = "Vorbis";
  // The upper-case key checks that names are written in lower case. The year separates the
  // formats: XML keeps the text 0042, while JSON writes the number 42.
  current->tags = {{"ARTIST", "Someone"}, {"Year", "0042"}};
  source->Publish(current);
  Listener fan("Player/1.0", "fan");
  // Entering the receiver past admission raises the listener count to 1 but leaves the peak,
  // unique and tune-in figures at 0, as the expected documents show.
  MountStatsTestPeer::AddReceiver(*live, fan.receiver);

  // The two requests select the same mount in the two possible ways, by path here and by id for
  // JSON.
  PanelExchange xml_ex(PanelRequest("GET", "/admin/status.xml?src=/live", "admin", "pw"));
  ASSERT_EQ(xml_ex.panel->ProcessRequest(), WebPanel::HANDLED);
  PanelExchange json_ex(PanelRequest("GET", "/admin/status.json?src=1", "admin", "pw"));
  ASSERT_EQ(json_ex.panel->ProcessRequest(), WebPanel::HANDLED);

  const auto description = live->GetMountDescription();
  const auto history = live->GetSongHistory();
  // The history holds replaced songs and not the current one, so two published songs give one
  // entry. The check must stop the test, because front() is used next.
  ASSERT_EQ(history.size(), 1u);
  // The values that only the run knows.
  const std::vector<std::pair<std::string, std::string>> values = {
      {"{total}", std::to_string(MountList::TotalReceivers())},
      {"{unique}", std::to_string(MountList::TotalUniqueReceivers())},
      {"{peak}", std::to_string(MountList::TotalPeakReceivers())},
      {"{started}", std::to_string(MountList::StartTime())},
      {"{connected}", std::to_string(description.connect_time)},
      {"{replaced}", std::to_string(history.front().first)},
      {"{uuid}", std::string(fan.receiver->GetUUID())},
      {"{accepted}", std::to_string(fan.receiver->ConnectTime())},
      {"{served}", std::to_string(fan.receiver->GetLastServiceTime())},
  };
  // Replaces the tokens in an expected text. The time is a parameter because each document carries
  // the creation time of its own panel, and the two may fall in different seconds.
  auto fill = [&](std::string text, time_t now) {
    auto all = values;
    all.emplace_back("{now}", std::to_string(now));
    for (const auto& [token, value] : all) {
      // The search begins again at the start after each replacement, so repeated tokens are
      // covered. It ends because no value, being a number or a UUID, contains a token.
      for (std::size_t at = text.find(token); at != std::string::npos; at = text.find(token)) {
        text.replace(at, token.size(), value);
      }
    }
    return text;
  };

  const std::string xml = xml_ex.Received();
  EXPECT_EQ(testsupport::StatusLine(xml), "HTTP/1.0 200 OK");
  EXPECT_EQ(HeaderValue(xml, "Content-Type"), "text/xml; charset=UTF-8");
  EXPECT_EQ(HeaderValue(xml, "Access-Control-Allow-Origin"), "*");
  // The raw text begins right after the parenthesis and ends with a line break; both, like the
  // indentation in steps of four spaces, are part of the comparison. The count of active sources
  // is 2 although the filter lets one mount through.
  const char* expected_xml = R"(<quillmoor>
    <version>1.1.0 beta</version>
    <total_nodes>{total}</total_nodes>
    <total_unique_nodes>{unique}</total_unique_nodes>
    <total_peak_nodes>{peak}</total_peak_nodes>
    <startup_time>{started}</startup_time>
    <system_time>{now}</system_time>
    <active_sources>2</active_sources>
    <sources>
        <source id="1">
            <mount>/live</mount>
            <status>1</status>
            <name>Quill FM</name>
            <description>All day long</description>
            <genre>Test</genre>
            <url>http://radio.example/</url>
            <bitrate>128</bitrate>
            <meta_song>Second &amp; &lt;Best&gt;</meta_song>
            <meta_url>http://song.example/?a=1&amp;b=2</meta_url>
            <meta_custom_tags>
                <artist>Someone</artist>
                <year>0042</year>
            </meta_custom_tags>
            <nodes>1</nodes>
            <peak_nodes>0</peak_nodes>
            <unique_nodes>0</unique_nodes>
            <max_nodes>100</max_nodes>
            <average_connect_time>0</average_connect_time>
            <tuneins>0</tuneins>
            <extended_tuneins>0</extended_tuneins>
            <average_quarter_hour>0</average_quarter_hour>
            <connect_time>{connected}</connect_time>
            <bytes_recv>0</bytes_recv>
            <bytes_sent>0</bytes_sent>
            <content_type>audio/mpeg</content_type>
            <audio_info>channels=2;samplerate=44100</audio_info>
            <sub_type>Vorbis</sub_type>
            <played>
                <song_event>
                    <song_title>First Song</song_title>
                    <entry_time>{replaced}</entry_time>
                    <entry_hits>0</entry_hits>
                    <custom_tags>
                        <label>Indie</label>
                    </custom_tags>
                </song_event>
            </played>
            <peers>
                <peer id="{uuid}">
                    <ip>127.0.0.1</ip>
                    <user>fan</user>
                    <user_agent>Player/1.0</user_agent>
                    <pconnect_time>{accepted}</pconnect_time>
                    <lservice_time>{served}</lservice_time>
                    <pbytes_sent>0</pbytes_sent>
                </peer>
            </peers>
        </source>
    </sources>
</quillmoor>
)";
  EXPECT_EQ(testsupport::Body(xml), fill(expected_xml, xml_ex.panel->created));

  const std::string json = json_ex.Received();
  EXPECT_EQ(HeaderValue(json, "Content-Type"), "application/json; charset=UTF-8");
  EXPECT_EQ(HeaderValue(json, "Access-Control-Allow-Origin"), "*");
  // JSON comes as a single line, so the pieces join without separators. Numbers stand bare, except
  // the bitrate, which stays text.
  const char* expected_json =
      R"({"version":"1.1.0 beta","total_nodes":{total},"total_unique_nodes":{unique},)"
      R"("total_peak_nodes":{peak},"startup_time":{started},"system_time":{now},)"
      R"("active_sources":2,"sources":[{"id":1,"mount":"/live","status":1,"name":"Quill FM",)"
      R"("description":"All day long","genre":"Test","url":"http://radio.example/",)"
      R"("bitrate":"128","meta_song":"Second & <Best>","meta_url":"http://song.example/?a=1&b=2",)"
      R"("meta_custom_tags":{"artist":"Someone","year":42},"nodes":1,"peak_nodes":0,)"
      R"("unique_nodes":0,"max_nodes":100,"average_connect_time":0,"tuneins":0,)"
      R"("extended_tuneins":0,"average_quarter_hour":0,"connect_time":{connected},)"
      R"("bytes_recv":0,"bytes_sent":0,"content_type":"audio/mpeg",)"
      R"("audio_info":"channels=2;samplerate=44100","sub_type":"Vorbis",)"
      R"("played":[{"song_title":"First Song","entry_time":{replaced},"entry_hits":0,)"
      R"("custom_tags":{"label":"Indie"}}],)"
      R"("peers":[{"id":"{uuid}","ip":"127.0.0.1","user":"fan","user_agent":"Player/1.0",)"
      R"("pconnect_time":{accepted},"lservice_time":{served},"pbytes_sent":0}]}]})";
  EXPECT_EQ(testsupport::Body(json), fill(expected_json, json_ex.panel->created));
}

TEST_F(WebPanelExportsTest, PublicViewListsConnectedOpenMountsWithoutTraffic) {
  LoadMounts();
  Listener fan("Player/1.0", "");
  MountStatsTestPeer::AddReceiver(*MountList::GetMount(1), fan.receiver);

  const std::string json = testsupport::Body(Answer("GET", "/status.json"));
  // The order is by path, /live before /zero, and not by id. Mount 2 has no source, 3 asks for a
  // login and 4 is disabled, so none of them appears.
  EXPECT_EQ(SourceIds(json), "1,0") << "in path order, without Auth, the waiting and the stopped";
  rapidjson::Document document = ParseJson(json);
  EXPECT_EQ(document["active_sources"].GetUint(), 2u);
  const auto& live = document["sources"][0];
  const auto& zero = document["sources"][1];
  // A mount without a limit is shown differently by the two formats: JSON leaves the key out,
  // while XML writes an empty max_nodes element, checked further down.
  EXPECT_FALSE(zero.HasMember("max_nodes")) << "no limit";
  EXPECT_EQ(live["max_nodes"].GetInt(), 100);
  EXPECT_EQ(live["nodes"].GetUint(), 1u);
  for (const char* admin_only :
       {"average_quarter_hour", "connect_time", "bytes_recv", "bytes_sent", "played", "peers"}) {
    EXPECT_FALSE(live.HasMember(admin_only)) << admin_only;
  }
  // No song has been published, so there are no tags to show.
  EXPECT_FALSE(live.HasMember("meta_custom_tags"));

  const std::string xml = testsupport::Body(Answer("GET", "/status.xml"));
  EXPECT_NE(xml.find("            <max_nodes/>\n"), std::string::npos) << xml;
  // The patterns leave out the closing bracket so that an empty element would be found as well.
  EXPECT_EQ(xml.find("<peers"), std::string::npos);
  EXPECT_EQ(xml.find("<played"), std::string::npos);
  EXPECT_EQ(xml.find("<bytes_sent"), std::string::npos);
  EXPECT_EQ(xml.find("/guarded"), std::string::npos);
}

TEST_F(WebPanelExportsTest, AdminViewListsEveryVisibleMountWithItsStatus) {
  LoadMounts();
  const std::string json = testsupport::Body(Answer("GET", "/admin/status.json", "admin"));
  rapidjson::Document document = ParseJson(json);
  // The administrator's count covers the five mounts it can see, including the waiting and the
  // disabled one; the public view counts 2 for the same set.
  EXPECT_EQ(document["active_sources"].GetUint(), 5u);
  std::string statuses;
  for (const auto& source : document["sources"].GetArray()) {
    statuses += std::string(source["mount"].GetString()) + "=" +
                std::to_string(source["status"].GetInt()) + " ";
    EXPECT_FALSE(source.HasMember("played")) << "no history yet";
    EXPECT_FALSE(source.HasMember("peers")) << "no listeners";
  }
  // In path order: 1 stands for a mount with a source, -1 for one that runs without a source and 2
  // for a disabled one.
  EXPECT_EQ(statuses, "/guarded=1 /live=1 /off=2 /quiet=-1 /zero=1 ");

  const std::string xml = testsupport::Body(Answer("GET", "/admin/status.xml", "admin"));
  // XML writes empty elements where JSON leaves the keys out, as the loop above checked.
  EXPECT_NE(xml.find("            <played/>\n            <peers/>\n"), std::string::npos) << xml;
}

TEST_F(WebPanelExportsTest, NoMountsGiveAnEmptyList) {
  MountList::Init();
  const std::string xml = testsupport::Body(Answer("GET", "/status.xml"));
  EXPECT_NE(xml.find("    <active_sources>0</active_sources>\n    <sources/>\n</quillmoor>\n"),
            std::string::npos)
      << xml;
  const std::string json = testsupport::Body(Answer("GET", "/status.json"));
  // With no mounts at all JSON has no "sources" key. That differs from a filter that matches
  // nothing, where the array is present but empty.
  EXPECT_EQ(SourceIds(json), "absent");
  EXPECT_EQ(ParseJson(json)["active_sources"].GetUint(), 0u);
}

TEST_F(WebPanelExportsTest, SrcSelectsByLeadingIdOrExactPath) {
  LoadMounts();
  struct Case {
    const char* src;
    const char* ids;
  };
  // Leading digits are enough, so "1abc" means mount 1, while a path must match exactly in case
  // and length. "4294967297" is 2 to the power of 32 plus 1 and would become 1 if it were cut to
  // 32 bits; it has to select nothing.
  const std::vector<Case> cases = {
      {"1", "1"},     {"1abc", "1"}, {"0", "0"},         {"/live", "1"},
      {"/zero", "0"}, {"/Live", ""}, {"/live/", ""},     {"9", ""},
      {"live", ""},   {"-1", ""},    {"4294967297", ""}, {"%2Flive", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src);
    const std::string json =
        testsupport::Body(Answer("GET", std::string("/status.json?src=") + c.src));
    EXPECT_EQ(SourceIds(json), c.ids);
    EXPECT_EQ(ParseJson(json)["active_sources"].GetUint(), 2u) << "the filter leaves the count";
  }
  const std::string xml = testsupport::Body(Answer("GET", "/status.xml?src=/nowhere"));
  EXPECT_NE(xml.find("<active_sources>2</active_sources>\n    <sources/>"), std::string::npos);
}

TEST_F(WebPanelExportsTest, OutsideTextsKeepBothDocumentsWellFormed) {
  testsupport::AddSourceGroup("1", {{"Mount", "/live"}});
  MountList::Init();
  // A Latin-1 byte and a control character in the name: E9 must come out as the UTF-8 pair C3 A9,
  // and 01 must disappear, since XML 1.0 cannot carry it.
  auto source = Connect(1, std::make_shared<FakeSource>("Caf\xE9 \x01Radio", true));
  // The literal is split because "e" is a hexadecimal digit and would otherwise join the escape
  // before it. EF BF BF is the UTF-8 form of U+FFFF, which XML forbids; in this title each of the
  // three bytes is converted as a Latin-1 character of its own.
  auto record = testsupport::Song("Gr\xFC\xDF"
                                  "e\x02\x1F \xEF\xBF\xBF end");
  // The keys check how names are made fit for XML, the values how JSON decides between number and
  // text. They are set before publishing so that the mount receives them with the title.
  record->tags = {
      {"1 bad<key>", "v\xE9"},          {"Count", "0042"}, {"Minus", "-"}, {"Mixed", "12a"},
      {"Huge", "99999999999999999999"}, {"Neg", "-7"},     {"x:y", "<&>"}};
  source->Publish(record);

  const std::string xml = testsupport::Body(Answer("GET", "/status.xml"));
  tinyxml2::XMLDocument parsed;
  // The test has to stop here on a parse error, since the lines below follow element pointers
  // without checking them.
  ASSERT_EQ(parsed.Parse(xml.c_str(), xml.size()), tinyxml2::XML_SUCCESS) << parsed.ErrorStr();
  const tinyxml2::XMLElement* mount =
      parsed.RootElement()->FirstChildElement("sources")->FirstChildElement("source");
  EXPECT_STREQ(mount->FirstChildElement("name")->GetText(), "Caf\xC3\xA9 Radio");
  EXPECT_STREQ(mount->FirstChildElement("meta_song")->GetText(), "Gr\xC3\xBC\xC3\x9F"
                                                                 "e \xC3\xAF\xC2\xBF\xC2\xBF end");
  const tinyxml2::XMLElement* tags = mount->FirstChildElement("meta_custom_tags");
  // The leading digit gets an underscore in front, and the space and both brackets become
  // underscores. JSON, checked below, keeps the key as it was sent.
  EXPECT_STREQ(tags->FirstChildElement("_1_bad_key_")->GetText(), "v\xC3\xA9");
  EXPECT_STREQ(tags->FirstChildElement("count")->GetText(), "0042") << "XML keeps every value text";
  EXPECT_STREQ(tags->FirstChildElement("x_y")->GetText(), "<&>");

  const std::string json = testsupport::Body(Answer("GET", "/status.json"));
  rapidjson::Document document = ParseJson(json);
  const auto& live = document["sources"][0];
  EXPECT_STREQ(live["name"].GetString(), "Caf\xC3\xA9 Radio");
  const auto& values = live["meta_custom_tags"];
  EXPECT_STREQ(values["1 bad<key>"].GetString(), "v\xC3\xA9");
  EXPECT_EQ(values["count"].GetInt64(), 42);
  // Values that look like integers become numbers: "0042" gives 42 and a lone minus gives 0, while
  // "12a" stays text because of its letter.
  EXPECT_EQ(values["minus"].GetInt64(), 0);
  EXPECT_STREQ(values["mixed"].GetString(), "12a");
  // The twenty nines exceed the 64-bit range and stop at its upper limit instead of wrapping
  // round.
  EXPECT_EQ(values["huge"].GetInt64(), INT64_MAX);
  EXPECT_EQ(values["neg"].GetInt64(), -7);
}

TEST_F(WebPanelExportsTest, JsonpOnlyAroundThePublicViewAndOnlyForPlainCallbackNames) {
  LoadMounts();
  struct Case {
    const char* target;
    const char* callback; // the wrapping expected; "" for plain JSON
  };
  // Accepted names consist of letters, digits, underscores and dollar signs. A question mark
  // passes as the first character but not later, and a dollar sign later but not first. Dots and
  // parentheses are refused, so the parameter can name a plain function but not reach into an
  // object or form a call.
  const std::vector<Case> cases = {
      {"/status.json?callback=cb_1", "cb_1"}, {"/status.json?callback=%3Fx", "?x"},
      {"/status.json?callback=_x1$", "_x1$"}, {"/status.json?callback=jQuery123_$", "jQuery123_$"},
      {"/status.json?callback=a.b", ""},      {"/status.json?callback=window.alert", ""},
      {"/status.json?callback=x?", ""},       {"/status.json?callback=$cb", ""},
      {"/status.json?callback=1cb", ""},      {"/status.json?callback=alert(1)//", ""},
      {"/status.json?callback=a-b", ""},      {"/status.json?callback=caf%C3%A9", ""},
      {"/status.json?callback=", ""},         {"/admin/status.json?callback=cb_1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // The administrator's login goes with every target, so it is the path and not the user that
    // decides whether a callback is honoured.
    const std::string answer = Answer("GET", c.target, "admin");
    std::string body = testsupport::Body(answer);
    EXPECT_EQ(HeaderValue(answer, "Access-Control-Allow-Origin"), "*");
    if (*c.callback == '\0') {
      EXPECT_EQ(HeaderValue(answer, "Content-Type"), "application/json; charset=UTF-8");
    } else {
      EXPECT_EQ(HeaderValue(answer, "Content-Type"), "application/javascript; charset=UTF-8");
      const std::string open = std::string(c.callback) + "(";
      // Searching backwards from position 0 can match only at the start, which makes this a test
      // for the prefix.
      ASSERT_EQ(body.rfind(open, 0), 0u) << body;
      ASSERT_EQ(body.substr(body.size() - 2), ");");
      // Cuts the opening and the two closing characters. For a body of cb_1({}); that is 9 - 5 - 2
      // = 2 characters, leaving the empty object.
      body = body.substr(open.size(), body.size() - open.size() - 2);
    }
    // Reached with and without a callback, so whatever is left must be valid JSON by itself.
    ParseJson(body);
  }
}

TEST_F(WebPanelExportsTest, ChangeTestWatchesWhatListenersSee) {
  LoadMounts();
  auto live = MountList::GetMount(1);
  // Index 1 is the source of mount 1, by the order in which LoadMounts connects them.
  auto source = sources_[1];
  {
    // One panel is used for the whole block because the comparison state lives in it: the first
    // call stores a snapshot and later calls compare against that.
    PanelExchange ex(PanelRequest("GET", "/status.json?wfc=y"));
    WebPanel& panel = *ex.panel;
    EXPECT_FALSE(panel.stats_changed()) << "the first call takes the baseline";
    EXPECT_FALSE(panel.stats_changed());
    live->IncBytesSent(5000);
    MountStatsTestPeer::SetListeningFigures(*live, 9, 9, 9, 9);
    EXPECT_FALSE(panel.stats_changed()) << "bytes, tune-ins and unique counts do not count";
    source->Publish(testsupport::Song("New Title"));
    EXPECT_TRUE(panel.stats_changed());
    // Reporting a change clears the snapshot, so the next call stores a new baseline and returns
    // false. Each step below therefore needs a quiet call between two changes; without it the
    // second change would become part of the baseline and be missed.
    EXPECT_TRUE(panel.stats_snapshot.empty());
    EXPECT_FALSE(panel.stats_changed()) << "a new baseline";
    Listener fan("Player/1.0", "");
    MountStatsTestPeer::AddReceiver(*live, fan.receiver);
    EXPECT_TRUE(panel.stats_changed()) << "a listener joined";
    EXPECT_FALSE(panel.stats_changed());
    // A leaving listener has to count as much as a joining one, since the number of listeners is
    // part of what the public sees.
    MountStatsTestPeer::ClearReceivers(*live);
    EXPECT_TRUE(panel.stats_changed()) << "a listener left";
    EXPECT_FALSE(panel.stats_changed());
    // /quiet gets a source: it enters the public list.
    Connect(2, std::make_shared<FakeSource>("Late", true));
    EXPECT_TRUE(panel.stats_changed());
  }
  // A watched mount: changes elsewhere do not end the wait.
  for (const char* src : {"0", "0abc", "/zero"}) {
    SCOPED_TRACE(src);
    PanelExchange ex(PanelRequest("GET", std::string("/status.json?wfc=y&src=") + src));
    WebPanel& panel = *ex.panel;
    EXPECT_FALSE(panel.stats_changed());
    // The first call resolves the parameter and remembers the mount. The three spellings all lead
    // to mount 0, so an id of zero must not be treated as a missing parameter.
    EXPECT_EQ(panel.watched_mount, MountList::GetMount(0));
    // The title includes the spelling under test so that it differs from the previous round's.
    source->Publish(testsupport::Song(std::string("Elsewhere ") + src));
    EXPECT_FALSE(panel.stats_changed());
    sources_[0]->Publish(testsupport::Song(std::string("Here ") + src));
    EXPECT_TRUE(panel.stats_changed());
    // The mount is let go together with the snapshot when the wait ends, so the panel does not
    // keep holding it.
    EXPECT_FALSE(panel.watched_mount);
  }
  // A value that names no mount watches every public mount.
  PanelExchange none(PanelRequest("GET", "/status.json?wfc=y&src=/nowhere"));
  EXPECT_FALSE(none.panel->stats_changed());
  // An unknown path is no error here: no single mount is remembered, and a change on any listed
  // mount ends the wait, as the next lines show with mount 1.
  EXPECT_FALSE(none.panel->watched_mount);
  source->Publish(testsupport::Song("Anything"));
  EXPECT_TRUE(none.panel->stats_changed());
}

TEST_F(WebPanelExportsTest, LongPollStaysPendingUntilAChange) {
  LoadMounts();
  for (const char* path : {"/status.xml", "/status.json"}) {
    SCOPED_TRACE(path);
    // The same panel is asked repeatedly, as a waiting connection would be. The first call takes
    // the baseline and the second finds nothing new, so both stay pending.
    PanelExchange ex(PanelRequest("GET", std::string(path) + "?wfc=1"));
    EXPECT_EQ(ex.panel->ProcessRequest(), WebPanel::PENDING);
    EXPECT_EQ(ex.panel->ProcessRequest(), WebPanel::PENDING);
    EXPECT_EQ(ex.Received(), "") << "nothing is sent while the statistics stay";
    // The path in the title makes the second round's song differ from the first one's; the same
    // title again would not count as a change.
    sources_[1]->Publish(testsupport::Song(std::string("Polled ") + path));
    EXPECT_EQ(ex.panel->ProcessRequest(), WebPanel::HANDLED);
    const std::string answer = ex.Received();
    EXPECT_EQ(testsupport::StatusLine(answer), "HTTP/1.0 200 OK");
    EXPECT_NE(answer.find(std::string("Polled ") + path), std::string::npos);
  }
  // Without "wfc" the export goes at once; the admin exports are never held.
  int result = -1;
  // An empty value counts as no request to wait, so the answer must come at once.
  Answer("GET", "/status.json?wfc=", "", &result);
  EXPECT_EQ(result, WebPanel::HANDLED);
  Answer("GET", "/admin/status.json?wfc=1", "admin", &result);
  EXPECT_EQ(result, WebPanel::HANDLED);
}

TEST_F(WebPanelExportsTest, StatusLineOfOneMount) {
  testsupport::AddSourceGroup("1", {{"Mount", "/live"}, {"UserMax", "50"}});
  // The default mount also requires a login, which lets one case show that the status line is
  // served for it even to a visitor without a user.
  testsupport::AddSourceGroup("2", {{"Mount", "/guarded"}, {"Auth", "1"}, {"IsDefault", "yes"}});
  testsupport::AddSourceGroup("3", {{"Mount", "/quiet"}});
  MountList::Init();
  auto source = Connect(1, std::make_shared<DescribedSource>("Quill FM"));
  source->Publish(testsupport::Song("Rock & <Roll> Caf\xE9"));
  Listener fan("Player/1.0", "");
  MountStatsTestPeer::AddReceiver(*MountList::GetMount(1), fan.receiver);
  // This source describes no bitrate, so its line shows 0 in that place.
  Connect(2, std::make_shared<FakeSource>("Hidden", false))->Publish(testsupport::Song("Secret"));

  const std::string page_start =
      "<!DOCTYPE html><html><head><meta http-equiv=\"Pragma\" content=\"no-cache\"></head><body>";
  const std::string page_end = "</body></html>";
  // The line starts with the listener count and whether a source is on the air; the fourth field
  // is the listener limit and the sixth the bitrate. The title comes last, converted to UTF-8 and
  // escaped for HTML, even in the plain form.
  const std::string live_line = "1,1,0,50,0,128,Rock &amp; &lt;Roll&gt; Caf\xC3\xA9";
  struct Case {
    const char* target;
    std::string body;
    const char* type;
  };
  // A limit of -1 stands for a mount without UserMax. An offline mount still gets a full line with
  // an empty title, while an unknown one gets no line: an empty body in plain form and an empty
  // page in HTML, both with status 200.
  const std::vector<Case> cases = {
      {"/7.html?src=1", page_start + live_line + "<br />" + page_end, "html"},
      {"/7.html?src=/live", page_start + live_line + "<br />" + page_end, "html"},
      {"/7?src=1&m=plain", live_line + "\r\n", "plain"},
      {"/7?src=/live&m=myscriptsucks",
       "<HTML><meta http-equiv=\"Pragma\" content=\"no-cache\"></head><body>" + live_line +
           "<br />" + page_end,
       "html"},
      // Without "src": the mount linked to "/", here one behind Auth.
      {"/7?m=plain", "0,1,0,-1,0,0,Secret\r\n", "plain"},
      {"/7?src=/quiet&m=plain", "0,0,0,-1,0,0,\r\n", "plain"},
      {"/7?src=/nowhere&m=plain", "", "plain"},
      {"/7.html?src=9", page_start + page_end, "html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const std::string answer = Answer("GET", c.target);
    EXPECT_EQ(testsupport::StatusLine(answer), "HTTP/1.0 200 OK");
    EXPECT_EQ(testsupport::Body(answer), c.body);
    EXPECT_EQ(HeaderValue(answer, "Content-Type"),
              std::string("text/") + c.type + "; charset=UTF-8");
    // HeaderValue gives "" for a header that is absent, so other sites' scripts are not invited to
    // read this answer, unlike the two exports.
    EXPECT_EQ(HeaderValue(answer, "Access-Control-Allow-Origin"), "");
  }
}

} // namespace
