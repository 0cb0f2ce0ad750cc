// The panel's management pages in headless Chromium against the real server, with encoders on
// three mounts and real curl and mpg123 listeners: an Administrator kicks, bans (address,
// network, user agent), reserves and moves listeners, makes, edits and deletes accounts and
// ban entries and changes server and mount settings; then a Mount Manager of two of the mounts
// does its share and is refused the rest. Afterwards the listeners, the user file (xmllint), the
// configuration file and the mounts are checked from outside.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/BrowserE2E.h"
#include "support/ReceiverE2E.h"
#include "support/StreamE2E.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::JsonString;
using testsupport::ReadFile;
using testsupport::ReceiverServer;
using testsupport::RunBrowser;
using testsupport::Screenshot;
using testsupport::TempDir;

constexpr const char* kPayloadAgent = "<script>window.__ran=1</script>";
constexpr const char* kPayloadUser = "<img src=x onerror=window.__ran=2>";
constexpr const char* kConfig = "AdminUser=admin\nAdminPass=adminpw\n"
                                "SourceMount1=/live\nSourceUser1=one\nSourcePass1=pw1\n"
                                "SourceMount2=/second\nSourceUser2=two\nSourcePass2=pw2\n"
                                "SourceMount3=/third\nSourceUser3=three\nSourcePass3=pw3\n";

class PanelManageE2E : public ::testing::Test {
protected:
  void SetUp() override {
    for (const char* tool : {"ffmpeg", "mpg123", "curl", "xmllint", "node"}) {
      if (!testsupport::HaveProgram(tool)) {
        GTEST_SKIP() << tool << " is missing";
      }
    }
    server = std::make_unique<ReceiverServer>(kConfig);
    ASSERT_TRUE(server->Ready()) << ReadFile(server->dir().file("stderr.txt"));
    const char* mounts[][3] = {
        {"/live", "one", "pw1"}, {"/second", "two", "pw2"}, {"/third", "three", "pw3"}};
    for (const auto& [mount, user, pass] : mounts) {
      pushes.push_back(testsupport::PushMp3(server->port(), mount, user, pass, false, 240));
    }
    for (const auto& [mount, user, pass] : mounts) {
      ASSERT_TRUE(testsupport::WaitForLive(server->port(), mount, 20s)) << server->EventLog();
    }
  }
  void TearDown() override {
    listeners.clear();
    for (auto& push : pushes) {
      push->Signal(SIGTERM);
      push->Wait(5s);
    }
  }

  // A curl listener from a loopback address of its own, told apart by its User-Agent.
  Child* Listen(const std::string& from, const std::string& mount, const std::string& agent,
                const std::string& credentials = "", const std::string& header = "") {
    std::vector<std::string> argv = {"curl",        "-s", "-o", "/dev/null",
                                     "--interface", from, "-A", agent};
    if (!credentials.empty()) {
      argv.insert(argv.end(), {"-u", credentials});
    }
    if (!header.empty()) {
      argv.insert(argv.end(), {"-H", header});
    }
    argv.push_back(server->Url(mount));
    listeners.push_back(std::make_unique<Child>(argv));
    return listeners.back().get();
  }
  std::string AdminPage(const std::string& path) const {
    return server->Curl("-u admin:adminpw", path);
  }
  // Waits until the Administrator's listener table holds every text.
  bool Listed(const std::vector<std::string>& texts) const {
    return testsupport::WaitFor(
        [&] {
          const std::string page = AdminPage("/admin/listeners");
          for (const std::string& text : texts) {
            if (page.find(text) == std::string::npos) {
              return false;
            }
          }
          return true;
        },
        15s);
  }
  // The HTTP status a new listener from `from` with `agent` gets on `mount`.
  std::string Admission(const std::string& from, const std::string& mount,
                        const std::string& agent) const {
    return testsupport::Run("curl -s -o /dev/null -m 3 -w '%{http_code}' --interface " + from +
                            " -A '" + agent + "' " + server->Url(mount));
  }
  std::string UserXPath(const std::string& xpath) const {
    std::string out = testsupport::Run("xmllint --xpath '" + xpath + "' '" +
                                       server->dir().file("quillmoor-users.xml") + "' 2>&1");
    while (!out.empty() && out.back() == '\n') {
      out.pop_back();
    }
    return out;
  }
  bool ConfigHolds(const std::string& line) const {
    return testsupport::WaitFor(
        [&] {
          return ReadFile(server->dir().file("quillmoor.conf")).find(line + "\n") !=
                 std::string::npos;
        },
        15s);
  }

  std::unique_ptr<ReceiverServer> server;
  std::vector<std::unique_ptr<Child>> pushes;
  std::vector<std::unique_ptr<Child>> listeners;
};

TEST_F(PanelManageE2E, AdministratorAndMountManagerManageListenersAccountsAndSettings) {
  Child* payload =
      Listen("127.0.0.2", "/live?pass=hunter2", kPayloadAgent, std::string(kPayloadUser) + ":pw",
             "Proxy-Authorization: Basic cHJveHk6c2VjcmV0");
  Child* ban_ip = Listen("127.0.0.5", "/live", "ban-ip");
  Child* ban_net = Listen("127.0.1.7", "/live", "ban-net");
  Child* reserve = Listen("127.0.0.9", "/live", "reserve-me");
  Child* move = Listen("127.0.0.11", "/live", "move-me");
  TempDir wav;
  listeners.push_back(std::make_unique<Child>(
      std::vector<std::string>{"mpg123", "-q", "-w", wav.file("out.wav"), server->Url("/live")}));
  Child* player = listeners.back().get();
  ASSERT_TRUE(Listed({"ban-ip", "ban-net", "reserve-me", "move-me", "mpg123",
                      "&lt;script&gt;window.__ran=1&lt;/script&gt;"}))
      << AdminPage("/admin/listeners");

  RunBrowser("manage_admin.mjs", "{\"base\": " + JsonString(server->Url("")) +
                                     ", \"user\": \"admin\", \"password\": \"adminpw\", "
                                     "\"payloadAgent\": " +
                                     JsonString(kPayloadAgent) +
                                     ", \"payloadUser\": " + JsonString(kPayloadUser) +
                                     ", \"shots\": " + JsonString(Screenshot()) + "}");

  // Kicked and banned listeners are gone; the reserved and the moved one still listen.
  for (Child* gone : {payload, ban_ip, ban_net, player}) {
    EXPECT_TRUE(gone->Wait(10s));
  }
  EXPECT_FALSE(reserve->Wait(0ms));
  EXPECT_FALSE(move->Wait(0ms));
  // The bans hold for new connections; the second mount now takes one listener.
  EXPECT_EQ(Admission("127.0.0.5", "/live", "fresh"), "403");
  EXPECT_EQ(Admission("127.0.1.99", "/live", "fresh"), "403");
  // The agent ban holds mpg123's whole User-Agent.
  const std::string agent_ban = UserXPath("string(//banned//filter[starts-with(., \"mpg123/\")])");
  ASSERT_EQ(agent_ban.rfind("mpg123/", 0), 0u) << UserXPath("//banned");
  EXPECT_EQ(Admission("127.0.0.30", "/live", agent_ban), "403");
  EXPECT_EQ(Admission("127.0.0.30", "/second", "fresh"), "503");
  EXPECT_TRUE(ConfigHolds("Hostname=radio.example"))
      << ReadFile(server->dir().file("quillmoor.conf"));
  EXPECT_TRUE(ConfigHolds("SourceUserMax2=1")) << ReadFile(server->dir().file("quillmoor.conf"));

  // The user file: well-formed, with the accounts and lists the pages made.
  EXPECT_EQ(testsupport::Run("xmllint --noout '" + server->dir().file("quillmoor-users.xml") +
                             "' 2>&1; echo $?"),
            "0\n");
  EXPECT_EQ(UserXPath("string(//users/user[username=\"keeper\"]/usergroup)"), "Mount Manager");
  EXPECT_EQ(UserXPath("count(//users/user[username=\"gone\"])"), "0");
  EXPECT_EQ(UserXPath(std::string("count(//users/user[username=\"") + kPayloadUser + "\"])"), "1");
  EXPECT_NE(UserXPath("string(//banned)").find("127.0.1.0/24"), std::string::npos)
      << UserXPath("//banned");
  EXPECT_NE(UserXPath("string(//reserve)").find("127.0.0.9"), std::string::npos);

  // The Mount Manager's turn.
  Child* elsewhere = Listen("127.0.0.21", "/third", "elsewhere");
  Listen("127.0.0.20", "/live", "mm-kick");
  Listen("127.0.0.22", "/live", "mm-ban");
  ASSERT_TRUE(Listed({"elsewhere", "mm-kick", "mm-ban"})) << AdminPage("/admin/listeners");
  RunBrowser("manage_keeper.mjs", "{\"base\": " + JsonString(server->Url("")) +
                                      ", \"user\": \"keeper\", \"password\": \"keeperpw\", "
                                      "\"admin\": \"admin\", \"adminPassword\": \"adminpw\", "
                                      "\"shots\": " +
                                      JsonString(Screenshot()) + "}");
  EXPECT_FALSE(elsewhere->Wait(0ms));
  // The manager's ban covers each of its mounts, not the third one.
  EXPECT_EQ(Admission("127.0.0.22", "/live", "again"), "403");
  EXPECT_EQ(Admission("127.0.0.22", "/third", "again"), "200");
  for (const char* mount : {"1", "2"}) {
    EXPECT_EQ(UserXPath(std::string("count(//banned//property[@mount=\"") + mount +
                        "\"]/filter[.=\"127.0.0.22\"])"),
              "1")
        << UserXPath("//banned");
  }
  EXPECT_TRUE(ConfigHolds("SourceNote1=kept")) << ReadFile(server->dir().file("quillmoor.conf"));
  EXPECT_EQ(ReadFile(server->dir().file("quillmoor.conf")).find("Intro"), std::string::npos);
  EXPECT_EQ(UserXPath("count(//users/user[username=\"fan\"])"), "0");
  EXPECT_EQ(UserXPath("count(//users/user[username=\"admin\"])"), "1");
}

} // namespace
