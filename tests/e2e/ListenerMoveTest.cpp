// The panel's move of listeners with the real server, ffmpeg feeding four mounts and raw ICY
// listeners: moved into a full mount, into one whose listener-add address says no and into one
// whose address has not answered yet, every listener is counted on the mount it plays (whose
// title it hears) in the panel's listener list and in both exports, before and after each move;
// a listener moved in counts toward the mount's limit, can be moved again and kicked, and leaves
// without an error; the mount it left is told at the move, with the seconds it spent there.

#include <rapidjson/document.h>
#include <tinyxml2.h>

#include <chrono>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/NotifyPeer.h"
#include "support/PanelExchange.h"
#include "support/Patterns.h"
#include "support/ReceiverE2E.h"
#include "support/RelayTree.h"
#include "support/StreamE2E.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::Body;
using testsupport::Child;
using testsupport::PlayingListener;
using testsupport::ReceiverServer;
using testsupport::WaitFor;
// Listener identifier to the path of the mount that counts it.
using Places = std::map<std::string, std::string>;

constexpr const char* kAdmin = "-u admin:adminpw";
constexpr const char* kRefuses = "HTTP/1.0 200 OK\r\nicecast-auth-user: 0\r\n\r\n";
// Each mount: its path, the title its listeners hear and its settings beyond the notification
// addresses.
struct MountSpec {
  const char* path;
  const char* title;
  const char* settings;
};
// /full takes two listeners and one from each address; /gate's address refuses everyone; /slow's
// answers only when the test lets it.
constexpr MountSpec kMounts[] = {
    {"/live", "Live-Title", ""},
    {"/full", "Full-Title", "SourceUserMax2=2\nSourceIPUserMax2=1\n"},
    {"/gate", "Gate-Title", "SourceAuth3=1\n"},
    {"/slow", "Slow-Title", ""},
};

double Seconds(Clock::duration measured) { return std::chrono::duration<double>(measured).count(); }

class ListenerMoveE2E : public ::testing::Test {
protected:
  void SetUp() override {
    for (const char* tool : {"ffmpeg", "curl"}) {
      if (!testsupport::HaveProgram(tool)) {
        GTEST_SKIP() << tool << " is missing";
      }
    }
    // /slow's call waits as long as the test holds its answer.
    std::string config = "AdminUser=admin\nAdminPass=adminpw\nSocketTimeout=20\n";
    int id = 1;
    for (const MountSpec& mount : kMounts) {
      const std::string n = std::to_string(id++);
      config += "SourceMount" + n + "=" + mount.path + "\nSourceUser" + n + "=dj" + n +
                "\nSourcePass" + n + "=pw" + n + "\n" + mount.settings +
                "SourceNotifyListenerRemove" + n + "=" + removes.Url("/remove") + "\n";
    }
    config += "SourceNotifyListenerAdd3=" + refuses.Url("/add") +
              "\nSourceNotifyListenerAdd4=" + slow.Url("/add") + "\n";
    server = std::make_unique<ReceiverServer>(config);
    ASSERT_TRUE(server->Ready());
    id = 1;
    for (const MountSpec& mount : kMounts) {
      const std::string n = std::to_string(id++);
      pushes.push_back(
          testsupport::PushMp3(server->port(), mount.path, "dj" + n, "pw" + n, false, 120));
    }
    // Asked of the export: /gate and /slow would keep a probing listener out, or waiting.
    ASSERT_TRUE(WaitFor([&] { return OnAir() == std::size(kMounts); }, 20s)) << Exports();
    id = 1;
    for (const MountSpec& mount : kMounts) {
      const std::string n = std::to_string(id++);
      const std::string set =
          server->Curl("-u dj" + n + ":pw" + n, std::string("/admin/metadata?mode=updinfo&mount=") +
                                                    mount.path + "&song=" + mount.title);
      ASSERT_EQ(set.rfind("HTTP/1.1 200", 0), 0u) << set;
    }
  }
  void TearDown() override {
    listeners.clear();
    for (auto& push : pushes) {
      push->Signal(SIGTERM);
      push->Wait(5s);
    }
  }

  // A listener of `path` that hears its title; answers its identifier, the peer the mount lists
  // that none listed before.
  std::string Listen(const std::string& path, const std::string& title) {
    const Places before = Counted();
    const auto asked = Clock::now();
    listeners.push_back(std::make_unique<PlayingListener>("127.0.0.1", server->port(), path));
    PlayingListener& listener = *listeners.back();
    EXPECT_TRUE(listener.WaitForHeader(10s)) << server->EventLog();
    EXPECT_TRUE(listener.WaitForTitle(title, 10s));
    std::string fresh;
    EXPECT_TRUE(WaitFor(
        [&] {
          for (const auto& [id, mount] : Counted()) {
            if (before.count(id) == 0 && mount == path) {
              fresh = id;
              return true;
            }
          }
          return false;
        },
        5s))
        << Exports();
    connected[fresh] = asked;
    return fresh;
  }
  // The panel's action on the listeners `ids`, as an Administrator posts it.
  void Act(const std::string& form, const std::vector<std::string>& ids) {
    std::string data = form;
    for (const std::string& id : ids) {
      data += "&" + id + "=on";
    }
    const std::string answer =
        server->Curl(std::string(kAdmin) + " --data '" + data + "'", "/admin/listeners");
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer.substr(0, 200);
  }
  void Move(const std::string& id, int target) {
    Act("action=Move+To%3A&destStationId=" + std::to_string(target), {id});
  }

  // The mounts whose source is connected.
  std::size_t OnAir() const {
    rapidjson::Document document;
    document.Parse(Body(server->Curl(kAdmin, "/admin/status.json")).c_str());
    std::size_t on_air = 0;
    if (!document.HasParseError() && document.IsObject() && document.HasMember("sources")) {
      for (const auto& source : document["sources"].GetArray()) {
        on_air += source["status"].GetInt() == 1 ? 1 : 0;
      }
    }
    return on_air;
  }
  // Where /admin/status.json counts each listener; a mount whose count is not its list of
  // listeners, or a total that is not their sum, counts a listener nowhere ("?").
  Places Counted() const {
    Places places;
    rapidjson::Document document;
    document.Parse(Body(server->Curl(kAdmin, "/admin/status.json")).c_str());
    if (document.HasParseError() || !document.IsObject()) {
      places["?"] = "the JSON export";
      return places;
    }
    std::size_t total = 0;
    for (const auto& source : document["sources"].GetArray()) {
      const std::string mount = source["mount"].GetString();
      std::size_t listed = 0;
      if (source.HasMember("peers")) {
        for (const auto& peer : source["peers"].GetArray()) {
          places[peer["id"].GetString()] = mount;
          ++listed;
        }
      }
      if (source["nodes"].GetUint64() != listed) {
        places["?"] = mount + " counts " + std::to_string(source["nodes"].GetUint64());
      }
      total += listed;
    }
    if (document["total_nodes"].GetUint64() != total) {
      places["?"] = "the total counts " + std::to_string(document["total_nodes"].GetUint64());
    }
    return places;
  }
  // The same from /admin/status.xml.
  Places CountedInXml() const {
    Places places;
    const std::string xml = Body(server->Curl(kAdmin, "/admin/status.xml"));
    tinyxml2::XMLDocument document;
    if (document.Parse(xml.c_str()) != tinyxml2::XML_SUCCESS) {
      places["?"] = "the XML export";
      return places;
    }
    std::size_t total = 0;
    const tinyxml2::XMLElement* sources = document.RootElement()->FirstChildElement("sources");
    for (const tinyxml2::XMLElement* source = sources->FirstChildElement("source");
         source != nullptr; source = source->NextSiblingElement("source")) {
      const std::string mount = source->FirstChildElement("mount")->GetText();
      std::size_t listed = 0;
      const tinyxml2::XMLElement* peers = source->FirstChildElement("peers");
      for (const tinyxml2::XMLElement* peer = peers->FirstChildElement("peer"); peer != nullptr;
           peer = peer->NextSiblingElement("peer")) {
        places[peer->Attribute("id")] = mount;
        ++listed;
      }
      if (std::to_string(listed) != source->FirstChildElement("nodes")->GetText()) {
        places["?"] = mount + " counts " + source->FirstChildElement("nodes")->GetText();
      }
      total += listed;
    }
    if (std::to_string(total) !=
        document.RootElement()->FirstChildElement("total_nodes")->GetText()) {
      places["?"] = "the total";
    }
    return places;
  }
  // The same from the Administrator's listener list.
  Places Listed() const {
    Places places;
    for (
        const auto& row : testsupport::FindAll(
            Body(server->Curl(kAdmin, "/admin/listeners")),
            R"re(/admin/receiver/([^"]+)">[^<]*</a></td><td><a href="/admin/stream/[0-9]+/">([^<]+)</a>)re")) {
      places[row[1]] = row[2];
    }
    return places;
  }
  // Every view counts each listener of `expected` on its mount, and no other.
  void ExpectCounted(const Places& expected, const char* when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(Counted(), expected) << Exports();
    EXPECT_EQ(CountedInXml(), expected);
    EXPECT_EQ(Listed(), expected);
  }
  // The seconds that the listener-remove call of `mount` ("%2Flive") for the listener `id`
  // tells, once it came; -1 when none did within 10 s.
  double Told(const std::string& mount, const std::string& id) {
    double seconds = -1;
    WaitFor(
        [&] {
          const auto clients = removes.Clients("listener_remove", mount);
          const auto durations = removes.Values("listener_remove", mount, "duration");
          for (std::size_t i = 0; i < clients.size(); ++i) {
            if (clients[i] == id) {
              seconds = std::stod(durations[i]);
              return true;
            }
          }
          return false;
        },
        10s);
    return seconds;
  }
  std::string Exports() const {
    return Body(server->Curl(kAdmin, "/admin/status.json")) + "\n" + server->EventLog();
  }

  testsupport::NotifyPeer removes;
  testsupport::NotifyPeer refuses{kRefuses};
  testsupport::NotifyPeer slow;
  std::unique_ptr<ReceiverServer> server;
  std::vector<std::unique_ptr<Child>> pushes;
  std::vector<std::unique_ptr<PlayingListener>> listeners;
  // When each listener connected, by its identifier.
  std::map<std::string, Clock::time_point> connected;
};

TEST_F(ListenerMoveE2E, AMovedListenerIsCountedOnTheMountItPlaysWhateverThatMountSays) {
  const std::string there = Listen("/full", "Full-Title");
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(Listen("/live", "Live-Title"));
  }
  ASSERT_FALSE(::testing::Test::HasFailure());
  PlayingListener& to_full = *listeners[1];
  PlayingListener& to_gate = *listeners[2];
  PlayingListener& to_slow = *listeners[3];
  Places expected = {{there, "/full"}, {ids[0], "/live"}, {ids[1], "/live"}, {ids[2], "/live"}};
  ExpectCounted(expected, "before the moves");

  // Into /full, past its limit for the address: counted there, and the next listener finds it
  // full. /live is told at once, with the seconds it counted the listener.
  Move(ids[0], 2);
  const auto into_full = Clock::now();
  expected[ids[0]] = "/full";
  ExpectCounted(expected, "moved into a full mount");
  EXPECT_TRUE(to_full.WaitForTitle("Full-Title", 10s));
  testsupport::StreamListener newcomer(server->port(), "GET /full HTTP/1.0\r\n\r\n", "127.0.0.2");
  EXPECT_TRUE(newcomer.ReadHeader(5s));
  EXPECT_EQ(newcomer.header.rfind("HTTP/1.0 503", 0), 0u) << "the moved listener counts there";
  EXPECT_NEAR(Told("%2Flive", ids[0]), Seconds(into_full - connected[ids[0]]), 2.0);
  EXPECT_FALSE(to_full.Closed());

  // Into /gate, whose address says no: counted there before its answer and after.
  Move(ids[1], 3);
  expected[ids[1]] = "/gate";
  ExpectCounted(expected, "moved into a mount whose address says no");
  ASSERT_TRUE(refuses.WaitCount("listener_add", "%2Fgate", 1, 10s));
  ASSERT_TRUE(server->WaitForLog("> Not Authorized [U: Anonymous] (A: ", 10s));
  ExpectCounted(expected, "after that address said no");
  EXPECT_TRUE(to_gate.WaitForTitle("Gate-Title", 10s));

  // Into /slow, whose address holds its answer: counted there meanwhile. Its listener was on
  // /live for a while before.
  slow.Hold();
  ASSERT_TRUE(WaitFor([&] { return Clock::now() - connected[ids[2]] >= 4s; }, 10s));
  Move(ids[2], 4);
  const auto into_slow = Clock::now();
  expected[ids[2]] = "/slow";
  ASSERT_TRUE(WaitFor([&] { return slow.Waiting() == 1; }, 10s));
  ExpectCounted(expected, "moved into a mount whose address has not answered");
  EXPECT_TRUE(to_slow.WaitForTitle("Slow-Title", 10s));
  slow.Release();
  ASSERT_TRUE(WaitFor([&] { return slow.Waiting() == 0; }, 10s));
  ExpectCounted(expected, "after that address answered");

  // Moved on from /slow and /gate: /slow is told at that move of the seconds it counted the
  // listener, not those of its whole connection; /gate, whose address said no, of nothing.
  ASSERT_TRUE(WaitFor([&] { return Clock::now() - into_slow >= 3s; }, 10s));
  Move(ids[2], 1);
  Move(ids[1], 1);
  const auto out_of_slow = Clock::now();
  expected[ids[2]] = "/live";
  expected[ids[1]] = "/live";
  ExpectCounted(expected, "moved again");
  EXPECT_TRUE(to_slow.WaitForTitle("Live-Title", 10s));
  const double on_slow = Told("%2Fslow", ids[2]);
  EXPECT_NEAR(on_slow, Seconds(out_of_slow - into_slow), 2.0);
  EXPECT_LT(on_slow, Seconds(out_of_slow - connected[ids[2]]) - 2.0)
      << "the whole connection's seconds";

  // Kicked from /full: it leaves the mount that counts it, which is told of its seconds there.
  Act("action=Kick", {ids[0]});
  const auto kicked = Clock::now();
  EXPECT_TRUE(WaitFor([&] { return to_full.Closed(); }, 10s));
  expected.erase(ids[0]);
  ExpectCounted(expected, "after the kick");
  EXPECT_NEAR(Told("%2Ffull", ids[0]), Seconds(kicked - into_full), 2.0);

  listeners.clear();
  ASSERT_TRUE(WaitFor([&] { return Counted().empty(); }, 10s)) << Exports();
  EXPECT_TRUE(removes.Clients("listener_remove", "%2Fgate").empty()) << "its address said no";
  EXPECT_EQ(server->EventLog().find("Error trying to unregister"), std::string::npos)
      << server->EventLog();
}

} // namespace
