// Listener admission with the real binary: listener and per-address limits, the bit-rate limit,
// a mount's ban list, the reserve list taking a place, and Auth decided by a notification
// endpoint of the test, whose listener_add and listener_remove bodies are checked byte for byte.

#include <rapidjson/document.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/OSTools.h"
#include "support/CapturePeer.h"
#include "support/PanelExchange.h"
#include "support/Patterns.h"
#include "support/PythonPeer.h"
#include "support/ReceiverE2E.h"
#include "support/StreamE2E.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::CapturePeer;
using testsupport::ReceiverServer;
using testsupport::StreamListener;

constexpr const char* kGet = "GET /live HTTP/1.0\r\nUser-Agent: Admission Test\r\n\r\n";

std::string StatusLine(const std::string& header) { return header.substr(0, header.find("\r\n")); }

// A user file with the given ban and reserve filters for mount 1.
std::string Users(const std::string& banned_ip, const std::string& reserved_ip) {
  auto filter = [](const std::string& ip) {
    return ip.empty() ? std::string()
                      : "<properties><property mount=\"1\"><filter type=\"IP\">" + ip +
                            "</filter></property></properties>";
  };
  return "<userlist version=\"1.0\"><banned><username>Banned Users</username>"
         "<usergroup>Anonymous</usergroup>" +
         filter(banned_ip) +
         "</banned><reserve><username>Reserved Users</username><usergroup>Anonymous</usergroup>" +
         filter(reserved_ip) + "</reserve><users></users></userlist>\n";
}

// A server with /live fed by ffmpeg.
class LiveServer {
public:
  LiveServer(const std::string& settings, const std::string& users = "")
      : server("SourceMount1=/live\nSourceUser1=deejay\nSourcePass1=secret\n" + settings, users) {
    if (!server.Ready() || !testsupport::HaveProgram("ffmpeg")) {
      return;
    }
    push = testsupport::PushMp3(server.port(), "/live", "deejay", "secret", false);
    // The probes of the wait have left once the mount counts nobody.
    live = testsupport::WaitForLive(server.port(), "/live", 15s) && server.WaitForLog("[L: 0]", 5s);
  }
  ReceiverServer server;
  std::unique_ptr<testsupport::Child> push;
  bool live = false;
};

// The mounts whose source is connected, as an Administrator's export tells.
std::size_t OnAir(const ReceiverServer& server) {
  rapidjson::Document document;
  document.Parse(testsupport::Body(server.Curl("-u admin:adminpw", "/admin/status.json")).c_str());
  std::size_t on_air = 0;
  if (!document.HasParseError() && document.IsObject() && document.HasMember("sources")) {
    for (const auto& source : document["sources"].GetArray()) {
      on_air += source["status"].GetInt() == 1 ? 1 : 0;
    }
  }
  return on_air;
}

// Opens a listener and answers the status line of its answer.
std::string Status(StreamListener& listener) {
  return listener.ReadHeader(5s) ? StatusLine(listener.header) : "(no answer)";
}

TEST(AdmissionE2E, ListenerAndAddressLimits) {
  if (!testsupport::HaveProgram("ffmpeg")) {
    GTEST_SKIP() << "ffmpeg is missing";
  }
  LiveServer live("SourceUserMax1=2\nSourceIPUserMax1=1\n");
  ASSERT_TRUE(live.live) << live.server.EventLog();
  const int port = live.server.port();

  StreamListener first(port, kGet, "127.0.0.2");
  EXPECT_EQ(Status(first), "HTTP/1.0 200 OK");
  StreamListener same_address(port, kGet, "127.0.0.2");
  EXPECT_EQ(Status(same_address), "HTTP/1.0 503 Service Unavailable");
  EXPECT_NE(same_address.body.find("Mount is Full"), std::string::npos);
  StreamListener second(port, kGet, "127.0.0.3");
  EXPECT_EQ(Status(second), "HTTP/1.0 200 OK");
  StreamListener third(port, kGet, "127.0.0.4");
  EXPECT_EQ(Status(third), "HTTP/1.0 503 Service Unavailable");
  StreamListener icy_third(port, "GET /live HTTP/1.0\r\nIcy-MetaData: 1\r\n\r\n", "127.0.0.5");
  EXPECT_EQ(Status(icy_third), "ICY 400 Mount Full");
  EXPECT_TRUE(
      live.server.WaitForLog("<127.0.0.2> /live IP Full [U: Anonymous] (A: 127.0.0.1:", 5s));
  EXPECT_TRUE(live.server.WaitForLog("<127.0.0.4> /live Full [U: Anonymous] (A: 127.0.0.1:", 5s));

  // A place that frees up is taken again.
  first.Close();
  ASSERT_TRUE(live.server.WaitForLog("<127.0.0.2> Connection Closed", 5s));
  StreamListener after(port, kGet, "127.0.0.4");
  EXPECT_EQ(Status(after), "HTTP/1.0 200 OK");
}

TEST(AdmissionE2E, BanAndReserveLists) {
  if (!testsupport::HaveProgram("ffmpeg")) {
    GTEST_SKIP() << "ffmpeg is missing";
  }
  LiveServer live("SourceUserMax1=1\n", Users("127.0.0.6", "127.0.0.7"));
  ASSERT_TRUE(live.live) << live.server.EventLog();
  const int port = live.server.port();

  StreamListener banned(port, kGet, "127.0.0.6");
  EXPECT_EQ(Status(banned), "HTTP/1.0 403 Forbidden");
  EXPECT_NE(banned.body.find("Forbidden Access"), std::string::npos);

  StreamListener regular(port, kGet, "127.0.0.2");
  ASSERT_EQ(Status(regular), "HTTP/1.0 200 OK");
  // Only a listener connected for a whole second can give its place away.
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        StreamListener vip(port, kGet, "127.0.0.7");
        return Status(vip) == "HTTP/1.0 200 OK";
      },
      5s));
  EXPECT_TRUE(live.server.WaitForLog(
      "<127.0.0.7> /live Kicking 127.0.0.2 to make room for new Reserve", 5s));
  EXPECT_TRUE(regular.WaitClosed(5s)) << "the kicked listener is closed";
}

TEST(AdmissionE2E, AuthByNotificationEndpoint) {
  if (!testsupport::HaveProgram("ffmpeg")) {
    GTEST_SKIP() << "ffmpeg is missing";
  }
  CapturePeer admits(
      "HTTP/1.0 200 OK\r\nicecast-auth-user: 1\r\nicecast-auth-timelimit: 2\r\n\r\n");
  CapturePeer refuses("HTTP/1.0 200 OK\r\nicecast-auth-user: 0\r\n\r\n");
  CapturePeer removes;
  LiveServer live("Hostname=radio.test\nSourceAuth1=1\nSourceNotifyListenerAdd1=" +
                  admits.Url("/add") + "\nSourceNotifyListenerRemove1=" + removes.Url("/gone") +
                  "\nSourceNotifyUser1=hook\nSourceNotifyPass1=word\n"
                  "SourceMount2=/closed\nSourceBackup2=/live\nSourceAuth2=1\n"
                  "SourceNotifyListenerAdd2=" +
                  refuses.Url("/add") + "\n");
  ASSERT_TRUE(live.live) << live.server.EventLog();
  const int port = live.server.port();
  // Whatever the probes of the start-up caused, the endpoint starts afresh here.
  while (!admits.Next(200ms).empty()) {
  }
  while (!removes.Next(200ms).empty()) {
  }

  StreamListener listener(port,
                          "GET /live HTTP/1.0\r\nUser-Agent: Player \"1\" & co\r\n"
                          "Authorization: Basic YW5uOnB3\r\n\r\n",
                          "127.0.0.8");
  ASSERT_EQ(Status(listener), "HTTP/1.0 200 OK");
  const std::string add = admits.Next();
  EXPECT_EQ(add.rfind("POST /add HTTP/1.0\r\n", 0), 0u) << add;
  EXPECT_NE(add.find("Authorization: Basic aG9vazp3b3Jk\r\n"), std::string::npos) << add;
  const std::string body = add.substr(add.find("\r\n\r\n") + 4);
  // The port the server listens on, not a built-in one.
  const std::string prefix =
      "action=listener_add&server=radio.test&port=" + std::to_string(port) + "&client=";
  ASSERT_EQ(body.rfind(prefix, 0), 0u) << body;
  const std::string client =
      body.substr(prefix.size(), body.find('&', prefix.size()) - prefix.size());
  // MD5 of "pw".
  EXPECT_EQ(body, prefix + client +
                      "&mount=%2Flive&user=ann&pass=8fe4c11451281c094a6578e6ddbf5eed"
                      "&ip=127.0.0.8&agent=\"Player+%221%22+%26+co\"");

  // The reply's time limit of 2 seconds closes the listener.
  EXPECT_TRUE(listener.WaitClosed(10s));
  const std::string gone = removes.Next();
  const std::string gone_body = gone.substr(gone.find("\r\n\r\n") + 4);
  EXPECT_EQ(gone_body.rfind("action=listener_remove&server=radio.test&port=" +
                                std::to_string(port) + "&client=" + client +
                                "&mount=%2Flive&user=ann&pass=8fe4c11451281c094a6578e6ddbf5eed"
                                "&duration=",
                            0),
            0u)
      << gone_body;

  StreamListener refused(port, "GET /closed HTTP/1.0\r\n\r\n", "127.0.0.9");
  EXPECT_EQ(Status(refused), "HTTP/1.0 401 Unauthorized");
  EXPECT_EQ(refused.Header("WWW-Authenticate"), "Basic realm=\"Quillmoor Server\"");
  EXPECT_NE(refused.body.find("You must authenticate to connect to this mount."),
            std::string::npos);
  EXPECT_NE(refuses.Next().find("action=listener_add&"), std::string::npos);
  EXPECT_TRUE(
      live.server.WaitForLog("<127.0.0.9> Not Authorized [U: Anonymous] (A: 127.0.0.1:", 5s));
  EXPECT_EQ(removes.Next(300ms), "") << "a refused listener is never released";
}

// Answers as a real HTTP server (Python's) sends them: the "100 Continue" before an answer is
// passed over, so the answer after it admits the listener; an answer whose two Content-Length
// fields disagree is no answer, and admits nobody, with a line that says why.
TEST(AdmissionE2E, TheAddressesAnswerIsReadAsHttpSays) {
  for (const char* tool : {"ffmpeg", "python3"}) {
    if (!testsupport::HaveProgram(tool)) {
      GTEST_SKIP() << tool << " is missing";
    }
  }
  auto continues = testsupport::PythonPeer::Notifications();
  auto two_lengths = testsupport::PythonPeer::Notifications();
  ASSERT_TRUE(continues->Ready() && two_lengths->Ready());
  LiveServer live("AdminUser=admin\nAdminPass=adminpw\nSourceAuth1=1\nSourceNotifyListenerAdd1=" +
                  continues->Url("/continue") +
                  "\nSourceMount2=/twice\nSourceUser2=dj2\nSourcePass2=pw2\nSourceAuth2=1\n"
                  "SourceNotifyListenerAdd2=" +
                  two_lengths->Url("/two-lengths") + "\n");
  ASSERT_TRUE(live.server.Ready()) << live.server.EventLog();
  const int port = live.server.port();
  auto twice = testsupport::PushMp3(port, "/twice", "dj2", "pw2", false);
  // Asked of the export: a probing listener would call the addresses.
  ASSERT_TRUE(testsupport::WaitFor([&] { return OnAir(live.server) == 2; }, 20s))
      << live.server.EventLog();

  StreamListener admitted(port, kGet, "127.0.0.8");
  EXPECT_EQ(Status(admitted), "HTTP/1.0 200 OK") << live.server.EventLog();
  ASSERT_TRUE(continues->WaitRequests(1, 5s));
  EXPECT_EQ(continues->Requests()[0].first, "/continue");

  StreamListener refused(port, "GET /twice HTTP/1.0\r\n\r\n", "127.0.0.9");
  EXPECT_EQ(Status(refused), "HTTP/1.0 401 Unauthorized");
  EXPECT_TRUE(
      live.server.WaitForLog("does not answer: an answer whose Content-Length fields disagree", 5s))
      << live.server.EventLog();
  EXPECT_TRUE(live.server.WaitForLog("<127.0.0.9> Not Authorized [U: Anonymous]", 5s));
}

// A form body's fields in their order, each as sent (still encoded).
using Fields = std::vector<std::pair<std::string, std::string>>;
Fields FormFields(const std::string& body) {
  Fields fields;
  for (const std::string& pair : split(body, '&')) {
    const std::size_t equals = pair.find('=');
    fields.emplace_back(pair.substr(0, equals),
                        equals == std::string::npos ? "" : pair.substr(equals + 1));
  }
  return fields;
}

// A request's header lines (after the request line, before the blank line), each as its name
// and value.
Fields HeaderLines(const std::string& head) {
  Fields lines;
  std::vector<std::string> all = split(head, '\n');
  for (std::size_t i = 1; i < all.size(); ++i) {
    std::string line = all[i];
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    const std::size_t colon = line.find(": ");
    if (colon != std::string::npos) {
      lines.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
  }
  return lines;
}

// The fields whose values the test cannot make the documented ones, and the form each takes.
const std::map<std::string, std::string> kVaryingFields = {{"port", "[0-9]+"},
                                                           {"client", "[0-9a-f]+(-[0-9a-f]+){4}"},
                                                           {"ip", "[0-9]+(\\.[0-9]+){3}"},
                                                           {"duration", "[0-9]+"}};

// A body a call sent against the one documented: the same fields in the same order, the same
// values but where the test cannot give them, and those of the documented form.
void ExpectDocumented(const std::string& sent, const std::string& documented) {
  SCOPED_TRACE(documented);
  const Fields got = FormFields(sent);
  const Fields doc = FormFields(documented);
  ASSERT_EQ(got.size(), doc.size()) << sent;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].first, doc[i].first) << sent;
    const auto varying = kVaryingFields.find(doc[i].first);
    if (varying == kVaryingFields.end()) {
      EXPECT_EQ(got[i].second, doc[i].second) << sent;
    } else {
      EXPECT_TRUE(testsupport::Match(got[i].second, varying->second)) << got[i].second;
      EXPECT_TRUE(testsupport::Match(doc[i].second, varying->second)) << doc[i].second;
    }
  }
}

// docs/notifications.md tells what the calls send: its example request is the request a
// listener-add call makes (its header lines, in their order, and its body's fields), and its
// example remove body the body of that listener's remove, for a listener and settings that are
// those the page names; a listener that sends no credentials sends an empty user and the digest
// of an empty password.
TEST(AdmissionE2E, TheDocumentedCallsAreTheOnesMade) {
  if (!testsupport::HaveProgram("ffmpeg")) {
    GTEST_SKIP() << "ffmpeg is missing";
  }
  const std::string doc =
      testsupport::ReadFile(std::string(QUILLMOOR_SOURCE_DIR) + "/docs/notifications.md");
  std::string add_request;
  std::string remove_body;
  for (const auto& block : testsupport::FindAll(doc, "```[a-z]*\n([^`]*)\n```")) {
    if (block[1].rfind("POST ", 0) == 0) {
      add_request = block[1];
    } else if (block[1].rfind("action=listener_remove&", 0) == 0) {
      remove_body = block[1];
    }
  }
  ASSERT_NE(add_request.find("\n\n"), std::string::npos) << "no example request:\n" << doc;
  ASSERT_FALSE(remove_body.empty()) << "no example remove body:\n" << doc;
  const std::string add_head = add_request.substr(0, add_request.find("\n\n"));
  const std::string add_body = add_request.substr(add_request.find("\n\n") + 2);
  // What the page says of its listener and mount.
  std::map<std::string, std::string> documented;
  for (const auto& [name, value] : FormFields(add_body)) {
    documented[name] = value;
  }
  const std::string agent =
      UrlDecode(documented["agent"].substr(1, documented["agent"].size() - 2));
  ASSERT_EQ(documented["agent"], "\"" + UrlEncode(agent) + "\"");
  ASSERT_EQ(documented["pass"], GenerateMD5Hash("pw")) << "the page's listener logs in as ann:pw";
  ASSERT_EQ(documented["user"], "ann");
  ASSERT_EQ(documented["mount"], "%2Flive");

  CapturePeer admits("HTTP/1.0 200 OK\r\nicecast-auth-user: 1\r\n\r\n");
  CapturePeer removes;
  LiveServer live("Hostname=" + UrlDecode(documented["server"]) +
                  "\nSourceAuth1=1\nSourceNotifyListenerAdd1=" + admits.Url("/listener-add") +
                  "\nSourceNotifyListenerRemove1=" + removes.Url("/listener-remove") +
                  "\nSourceNotifyUser1=hook\nSourceNotifyPass1=word\n");
  ASSERT_TRUE(live.live) << live.server.EventLog();
  const int port = live.server.port();
  // Whatever the probes of the start-up caused, the peers start afresh here.
  while (!admits.Next(200ms).empty()) {
  }
  while (!removes.Next(200ms).empty()) {
  }

  auto listener = std::make_unique<StreamListener>(port,
                                                   "GET /live HTTP/1.0\r\nUser-Agent: " + agent +
                                                       "\r\nAuthorization: Basic YW5uOnB3\r\n\r\n",
                                                   "127.0.0.8");
  ASSERT_EQ(Status(*listener), "HTTP/1.0 200 OK");
  const std::string add = admits.Next();
  ASSERT_NE(add.find("\r\n\r\n"), std::string::npos) << add;
  const std::string sent_head = add.substr(0, add.find("\r\n\r\n"));
  const std::string sent_body = add.substr(add.find("\r\n\r\n") + 4);
  EXPECT_EQ(sent_head.substr(0, sent_head.find("\r\n")), add_head.substr(0, add_head.find('\n')));
  const Fields sent_lines = HeaderLines(sent_head);
  const Fields doc_lines = HeaderLines(add_head);
  ASSERT_EQ(sent_lines.size(), doc_lines.size()) << add;
  for (std::size_t i = 0; i < sent_lines.size(); ++i) {
    EXPECT_EQ(sent_lines[i].first, doc_lines[i].first) << add;
    if (sent_lines[i].first == "Content-Length") {
      EXPECT_EQ(sent_lines[i].second, std::to_string(sent_body.size()));
      EXPECT_EQ(doc_lines[i].second, std::to_string(add_body.size())) << "the page's own length";
    } else if (sent_lines[i].first != "Host") {
      EXPECT_EQ(sent_lines[i].second, doc_lines[i].second);
    }
  }
  ExpectDocumented(sent_body, add_body);
  const std::string client = FormFields(sent_body)[3].second;
  EXPECT_EQ(FormFields(sent_body)[2].second, std::to_string(port));
  EXPECT_EQ(FormFields(sent_body)[7].second, "127.0.0.8");

  listener.reset();
  const std::string gone = removes.Next(10s);
  ASSERT_NE(gone.find("\r\n\r\n"), std::string::npos) << gone;
  const std::string gone_body = gone.substr(gone.find("\r\n\r\n") + 4);
  ExpectDocumented(gone_body, remove_body);
  EXPECT_EQ(FormFields(gone_body)[3].second, client) << "the remove names the listener of the add";

  StreamListener anonymous(port, "GET /live HTTP/1.0\r\n\r\n", "127.0.0.9");
  ASSERT_EQ(Status(anonymous), "HTTP/1.0 200 OK");
  const std::string anonymous_add = admits.Next();
  EXPECT_NE(
      anonymous_add.find("&user=&pass=d41d8cd98f00b204e9800998ecf8427e&ip=127.0.0.9&agent=\"\""),
      std::string::npos)
      << anonymous_add;
}

// A listener plays a fallback mount with Auth only when that mount would admit it, at its
// request and when its own mount's encoder leaves; otherwise it is as if there were no fallback:
// refused for want of a source, or left waiting until ClientTimeout ends it.
TEST(AdmissionE2E, FallbackWithAuthTakesOnlyListenersItWouldAdmit) {
  if (!testsupport::HaveProgram("ffmpeg")) {
    GTEST_SKIP() << "ffmpeg is missing";
  }
  const std::string users =
      "<userlist version=\"1.0\"><users><user><username>fan</username><password>fanpw"
      "</password><usergroup>Listener</usergroup><properties><property mount=\"1\"><filter "
      "type=\"All\">*</filter></property></properties></user></users></userlist>\n";
  ReceiverServer server("ClientTimeout=2\nSourceMount1=/live\nSourceUser1=deejay\n"
                        "SourcePass1=secret\nSourceAuth1=1\nSourceMount2=/open\n"
                        "SourceBackup2=/live\nSourceMount3=/own\nSourceUser3=owner\n"
                        "SourcePass3=ownpw\nSourceBackup3=/live\n",
                        users);
  ASSERT_TRUE(server.Ready());
  const int port = server.port();
  const std::string fan = testsupport::BasicAuthorization("fan", "fanpw");
  ASSERT_TRUE(testsupport::WaitForMount(port, "/live", 10s));
  auto fallback = testsupport::PushMp3(port, "/live", "deejay", "secret", false);
  ASSERT_TRUE(testsupport::WaitForLive(port, "/live", 15s, "127.0.0.1", fan)) << server.EventLog();

  StreamListener anonymous(port, "GET /open HTTP/1.0\r\n\r\n", "127.0.0.2");
  EXPECT_EQ(Status(anonymous), "HTTP/1.0 503 Service Unavailable");
  EXPECT_NE(anonymous.body.find("Mount has no source"), std::string::npos) << anonymous.body;
  EXPECT_TRUE(server.WaitForLog("<127.0.0.2> No Source (", 5s)) << server.EventLog();
  StreamListener admitted(port, "GET /open HTTP/1.0\r\n" + fan + "\r\n", "127.0.0.3");
  EXPECT_EQ(Status(admitted), "HTTP/1.0 200 OK");
  admitted.ReadBody(16384, 5s);
  EXPECT_GE(admitted.body.size(), 16384u) << "the fallback's stream";

  auto own = testsupport::PushMp3(port, "/own", "owner", "ownpw", false);
  ASSERT_TRUE(testsupport::WaitForLive(port, "/own", 15s)) << server.EventLog();
  StreamListener waiting(port, "GET /own HTTP/1.0\r\n\r\n", "127.0.0.4");
  StreamListener moving(port, "GET /own HTTP/1.0\r\n" + fan + "\r\n", "127.0.0.5");
  ASSERT_EQ(Status(waiting), "HTTP/1.0 200 OK");
  ASSERT_EQ(Status(moving), "HTTP/1.0 200 OK");
  waiting.ReadBody(8192, 5s);
  moving.ReadBody(8192, 5s);

  own->Signal(SIGKILL);
  own->Wait(5s);
  EXPECT_TRUE(waiting.WaitClosed(10s)) << "ended by ClientTimeout";
  EXPECT_TRUE(server.WaitForLog("<127.0.0.4> Not Authorized [U: Anonymous]", 5s));
  const std::size_t had = moving.body.size();
  moving.ReadBody(had + 32768, 10s);
  EXPECT_GE(moving.body.size(), had + 32768) << "the fan hears the fallback";
  EXPECT_FALSE(moving.closed);
}

// A fallback whose Auth a notification decides is asked once for a waiting listener, not on
// each of its passes, and its refusal leaves the listener to ClientTimeout.
TEST(AdmissionE2E, FallbackNotificationIsMadeOncePerListener) {
  if (!testsupport::HaveProgram("ffmpeg")) {
    GTEST_SKIP() << "ffmpeg is missing";
  }
  CapturePeer refuses("HTTP/1.0 200 OK\r\nicecast-auth-user: 0\r\n\r\n");
  LiveServer live("ClientTimeout=3\nSourceBackup1=/guarded\nSourceMount2=/guarded\n"
                  "SourceAuth2=1\nSourceNotifyListenerAdd2=" +
                  refuses.Url("/add") + "\n");
  ASSERT_TRUE(live.live) << live.server.EventLog();
  StreamListener listener(live.server.port(), kGet, "127.0.0.8");
  ASSERT_EQ(Status(listener), "HTTP/1.0 200 OK");
  listener.ReadBody(8192, 5s);

  live.push->Signal(SIGKILL);
  live.push->Wait(5s);
  const std::string add = refuses.Next();
  EXPECT_NE(add.find("&mount=%2Fguarded&"), std::string::npos) << add;
  EXPECT_TRUE(listener.WaitClosed(10s));
  EXPECT_EQ(refuses.Next(0ms), "") << "asked once in all";
}

// A fallback's listener-add reply that names a time limit holds the listener to it there,
// counted from the admission to the fallback, not from the connection.
TEST(AdmissionE2E, AFallbackReplysTimeLimitHoldsThere) {
  if (!testsupport::HaveProgram("ffmpeg")) {
    GTEST_SKIP() << "ffmpeg is missing";
  }
  CapturePeer admits(
      "HTTP/1.0 200 OK\r\nicecast-auth-user: 1\r\nicecast-auth-timelimit: 3\r\n\r\n");
  LiveServer live("SourceBackup1=/guarded\nSourceMount2=/guarded\nSourceUser2=guard\n"
                  "SourcePass2=guardpw\nSourceAuth2=1\nSourceNotifyListenerAdd2=" +
                  admits.Url("/add") + "\n");
  ASSERT_TRUE(live.live) << live.server.EventLog();
  const int port = live.server.port();
  auto guarded = testsupport::PushMp3(port, "/guarded", "guard", "guardpw", false, 90);
  StreamListener listener(port, kGet, "127.0.0.8");
  ASSERT_EQ(Status(listener), "HTTP/1.0 200 OK");
  // Longer than the limit on /live (past the join's burst, in real time): only the time on the
  // fallback counts.
  listener.ReadBody(16000, 5s);
  listener.ReadBody(listener.body.size() + 4 * 16000, 10s);

  live.push->Signal(SIGKILL);
  live.push->Wait(5s);
  EXPECT_NE(admits.Next(10s).find("&mount=%2Fguarded&"), std::string::npos);
  const auto admitted = std::chrono::steady_clock::now();
  const std::size_t had = listener.body.size();
  listener.ReadBody(had + 16000, 5s);
  EXPECT_GE(listener.body.size(), had + 16000) << "the fallback plays";
  EXPECT_TRUE(listener.WaitClosed(10s)) << "held to the fallback's time limit";
  EXPECT_GE(std::chrono::steady_clock::now() - admitted, 2s);
}

// A notification address that takes the connection and never answers holds up neither a listener
// (a mount without Auth admits it at once, and tells the address beside it) nor the stop, and a
// listener whose call waits when its mount closes leaves cleanly.
TEST(AdmissionE2E, SilentNotificationPeerHoldsUpNeitherListenerNorStop) {
  if (!testsupport::HaveProgram("ffmpeg")) {
    GTEST_SKIP() << "ffmpeg is missing";
  }
  testsupport::SilentPeer silent;
  LiveServer live("SocketTimeout=1\nSourceNotifyListenerAdd1=" + silent.Url("/add") +
                  "\nSourceNotifyListenerRemove1=" + silent.Url("/gone") + "\n");
  ASSERT_TRUE(live.live) << live.server.EventLog();
  const int port = live.server.port();

  const auto asked = std::chrono::steady_clock::now();
  StreamListener first(port, kGet, "127.0.0.8");
  ASSERT_EQ(Status(first), "HTTP/1.0 200 OK");
  const auto waited = std::chrono::steady_clock::now() - asked;
  EXPECT_LT(waited, 4s) << "the add call held the listener past SocketTimeout";
  ASSERT_TRUE(live.server.WaitForLog("<127.0.0.8> Connection Opened", 5s));

  // Without Auth the next listener is admitted at once too, its add call held for the address
  // that stopped answering when the stop comes.
  StreamListener second(port, kGet, "127.0.0.9");
  ASSERT_EQ(Status(second), "HTTP/1.0 200 OK");
  EXPECT_LE(live.server.Stop(), 3s);
  const std::string log = live.server.EventLog();
  const auto closing = log.find("Closing Mount /live down");
  ASSERT_NE(closing, std::string::npos) << log;
  EXPECT_EQ(log.find("<127.0.0.9> Error trying to unregister"), std::string::npos) << log;
  EXPECT_NE(log.find("<127.0.0.8> Connection Closed", closing), std::string::npos) << log;
}

// ffmpeg sending 128 kbit/s MP3 to two mounts limited to 120 and 128 kbit/s: once the sources
// have sent for 20 seconds, every listener of the first is refused and every listener of the
// second admitted, at whatever moment of a second they ask, and the Streams page reads the
// encoder's own rate. The second limit leaves the encoder the 2 % the limit allows: an encoder
// held up a moment on a busy machine catches up by about that much, and a rate read 3 % high
// is still refused.
TEST(AdmissionE2E, BitRateLimitAnswersASteadyEncoderAlike) {
  if (!testsupport::HaveProgram("ffmpeg")) {
    GTEST_SKIP() << "ffmpeg is missing";
  }
  ReceiverServer server("SourceMount1=/over\nSourceUser1=deejay\nSourcePass1=secret\n"
                        "SourceAvgBitrateLimit1=120\n"
                        "SourceMount2=/within\nSourceUser2=other\nSourcePass2=secret\n"
                        "SourceAvgBitrateLimit2=128\nAdminUser=admin\nAdminPass=adminpw\n");
  ASSERT_TRUE(server.Ready());
  const int port = server.port();
  auto over_push = testsupport::PushMp3(port, "/over", "deejay", "secret", false, 90);
  auto within_push = testsupport::PushMp3(port, "/within", "other", "secret", false, 90);
  ASSERT_TRUE(testsupport::WaitForLive(port, "/over", 15s)) << server.EventLog();
  ASSERT_TRUE(testsupport::WaitForLive(port, "/within", 15s)) << server.EventLog();
  auto ask = [port](const char* path) {
    StreamListener listener(port, std::string("GET ") + path + " HTTP/1.0\r\n\r\n");
    return Status(listener);
  };
  // The sources are judged once they have sent for 20 seconds.
  ASSERT_TRUE(testsupport::WaitFor([&] { return ask("/over") != "HTTP/1.0 200 OK"; }, 40s))
      << server.EventLog();
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ask("/over"), "HTTP/1.0 509 Bandwidth Limit Exceeded");
    EXPECT_EQ(ask("/within"), "HTTP/1.0 200 OK");
    std::this_thread::sleep_for(170ms);
  }
  EXPECT_TRUE(server.WaitForLog("/over Exceeds Bitrate Limit [U: Anonymous]", 5s));

  // The rate of each mount, in the order of the mounts. It is the average of the last ten
  // seconds, which an encoder held up for a fifth of a second and catching up moves by 2 %: a
  // reading off the encoder's rate must come right within a few seconds, and a rate counted
  // wrong (kibibits, a second too many or too few) never does.
  std::string page;
  std::vector<double> rates;
  auto reads_the_encoders_rate = [&] {
    page = server.Curl("-u admin:adminpw", "/admin");
    rates.clear();
    for (const auto& rate : testsupport::FindAll(page, R"(<td>([0-9.]+) kbps</td>)")) {
      rates.push_back(std::stod(rate[1]));
    }
    return rates.size() == 2 && std::all_of(rates.begin(), rates.end(), [](double kbps) {
             return kbps >= 126.0 && kbps <= 130.0;
           });
  };
  EXPECT_TRUE(testsupport::WaitFor(reads_the_encoders_rate, 10s)) << page;
}

} // namespace
