// The panel router over real requests: panel paths against stream paths, access to the
// administration area by group, the results and what each answer carries.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "process/Hooks.h"
#include "server/Request.h"
#include "server/UserManagement.h"
#include "stream/MountList.h"
#include "support/ConfigTestSupport.h"
#include "support/MountTestSupport.h"
#include "support/PanelExchange.h"
#include "support/UserTestSupport.h"
#include "webpanel/WebPanel.h"

namespace {

using testsupport::PanelExchange;
using testsupport::PanelRequest;
using Group = User::UserGroup;

constexpr const char* kMozilla = "User-Agent: Mozilla/5.0 (X11; Linux x86_64)\r\n";
constexpr const char* kPlayer = "User-Agent: mpg123/1.31\r\n";

class WebPanelRouterTest : public ::testing::Test {
protected:
  void SetUp() override {
    Hooks::Install(); // the user registry sees the mount registry
    testsupport::ResetConfigTree();
    testsupport::RemoveAllUsers();
    testsupport::AddUser("admin", Group::ADMINISTRATOR, {-1});
    testsupport::AddUser("manager", Group::MOUNT_MANAGER, {5, 2});
    testsupport::AddUser("solo", Group::MOUNT_SOURCE, {2});
    testsupport::AddUser("stats", Group::STATISTICS, {1, 2, 5});
    testsupport::AddUser("listener", Group::LISTENER, {-1});
  }
  void TearDown() override {
    MountList::WaitForStop();
    testsupport::RemoveAllUsers();
    testsupport::ResetConfigTree();
  }

  // Mounts 1 /live, 2 /two and 5 /five; with `root`, /live also answers "/".
  static void LoadMounts(bool root) {
    testsupport::KeyValues live = {{"Mount", "/live"}};
    if (root) {
      live.push_back({"IsDefault", "yes"});
    }
    testsupport::AddSourceGroup("1", live);
    testsupport::AddSourceGroup("2", {{"Mount", "/two"}});
    testsupport::AddSourceGroup("5", {{"Mount", "/five"}});
    MountList::Init();
  }
};

struct Case {
  const char* method;
  const char* target;
  const char* user; // password "pw"; "" for none
  const char* headers;
  int result;
  const char* status; // status line; "" when nothing is sent
};

void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " as '" + c.user + "' " + c.headers);
    PanelExchange ex(PanelRequest(c.method, c.target, c.user, "pw", c.headers));
    EXPECT_EQ(ex.panel->ProcessRequest(), c.result);
    EXPECT_EQ(testsupport::StatusLine(ex.Received()), c.status);
  }
}

constexpr int kHandled = WebPanel::HANDLED;
constexpr int kNotHandled = WebPanel::NOT_HANDLED;
constexpr int kPending = WebPanel::PENDING;

// A POST's body is read only for a row for logged-in users, once the login is checked and the
// row lets the user in; once it is in, the walk goes on at that row and answers.
TEST_F(WebPanelRouterTest, OnlyARowThatLetsTheUserInAsksForTheBody) {
  LoadMounts(false);
  const std::string form =
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 3\r\n";
  struct BodyCase {
    const char* target;
    const char* user;
    int result;
    bool administrator = false; // the account the body is read for (NEEDS_BODY)
  };
  const BodyCase cases[] = {
      {"/status.json", "", kHandled},
      {"/status.json", "admin", kHandled},
      {"/admin/metadata", "", kHandled},
      {"/admin/metadata", "listener", kHandled},
      {"/live", "admin", kNotHandled},
      {"/admin/metadata", "admin", WebPanel::NEEDS_BODY, true},
      {"/admin/users", "admin", WebPanel::NEEDS_BODY, true},
      {"/admin/stream/2/", "manager", WebPanel::NEEDS_BODY, false},
  };
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " as '" + c.user + "'");
    PanelExchange ex(PanelRequest("POST", c.target, c.user, "pw", form) + "a=1", false);
    EXPECT_EQ(ex.panel->ProcessRequest(), c.result);
    if (c.result != WebPanel::NEEDS_BODY) {
      EXPECT_FALSE(ex.request->FormComplete()) << "a body nobody may use was read";
      continue;
    }
    EXPECT_EQ(ex.Received(), "") << "nothing is answered before the body";
    // The body takes the share of the account that logged in.
    EXPECT_EQ(ex.request->BodyAccount(), std::make_pair(std::string(c.user), c.administrator));
    ex.ReadBody();
    EXPECT_EQ(ex.request->GetFormField("a"), "1");
    EXPECT_EQ(ex.panel->ProcessRequest(), kHandled);
    EXPECT_NE(testsupport::StatusLine(ex.Received()), "");
  }
}

TEST_F(WebPanelRouterTest, PanelPathsAgainstStreamPathsWithoutAMountAtRoot) {
  LoadMounts(false);
  RunCases({
      // "/" is the panel's for every client while no mount answers it.
      {"GET", "/", "", kPlayer, kHandled, "HTTP/1.0 200 OK"},
      {"GET", "/", "", kMozilla, kHandled, "HTTP/1.0 200 OK"},
      {"GET", "/index.html", "", "", kHandled, "HTTP/1.0 200 OK"},
      {"GET", "/robots.txt", "", "", kHandled, "HTTP/1.0 200 OK"},
      {"GET", "/crossdomain.xml", "", "", kHandled, "HTTP/1.0 200 OK"},
      {"GET", "/view/3/", "", "", kHandled, "HTTP/1.0 200 OK"},
      {"GET", "/aboutus", "", "", kHandled, "HTTP/1.0 200 OK"},
      {"GET", "/status.xml", "", "", kHandled, "HTTP/1.0 200 OK"},
      {"GET", "/status.json", "", "", kHandled, "HTTP/1.0 200 OK"},
      // A long poll answers nothing on its first pass.
      {"GET", "/status.json?wfc=1", "", "", kPending, ""},
      {"GET", "/status.xml?wfc=1", "", "", kPending, ""},
      {"GET", "/7", "", "", kHandled, "HTTP/1.0 200 OK"},
      {"GET", "/7.html", "", "", kHandled, "HTTP/1.0 200 OK"},
      {"GET", "/sbin/tunein.pls?mnt=/live", "", "", kHandled, "HTTP/1.0 200 OK"},
      {"GET", "/stylesheets/main.css", "", "", kHandled, "HTTP/1.0 200 OK"},
      {"GET", "/images/logo.png", "", "", kHandled, "HTTP/1.0 200 OK"},
      {"GET", "/images/quillmoor.png", "", "", kHandled, "HTTP/1.0 200 OK"},
      {"GET", "/favicon.ico", "", "", kHandled, "HTTP/1.0 200 OK"},
      {"GET", "/images/play.png", "", "", kHandled, "HTTP/1.0 200 OK"},
      {"GET", "/flash/quillmoor.swf", "", "", kHandled, "HTTP/1.0 200 OK"},
      // Not the panel's: exact, case-sensitive tests; a playlist needs an existing mount.
      {"GET", "/live", "", kMozilla, kNotHandled, ""},
      {"GET", "/ADMIN", "", "", kNotHandled, ""},
      {"GET", "/Status.xml", "", "", kNotHandled, ""},
      {"GET", "/7.htm", "", "", kNotHandled, ""},
      {"GET", "/sbin/tunein", "", "", kNotHandled, ""},
      {"GET", "/sbin/tunein?mnt=/none", "", "", kNotHandled, ""},
      {"GET", "/.well-known/acme-challenge/token", "", "", kNotHandled, ""},
      {"GET", "/stream/1", "", "", kNotHandled, ""},
  });
}

TEST_F(WebPanelRouterTest, RootWithAMountGoesToBrowsersOnly) {
  LoadMounts(true);
  RunCases({
      {"GET", "/", "", kMozilla, kHandled, "HTTP/1.0 200 OK"},
      {"GET", "/", "", kPlayer, kNotHandled, ""},
      {"GET", "/", "", "", kNotHandled, ""},
      {"GET", "/index.html", "", kPlayer, kHandled, "HTTP/1.0 200 OK"},
  });
}

TEST_F(WebPanelRouterTest, AdministrationAreaByGroup) {
  LoadMounts(false);
  const char* kChallenge = "HTTP/1.0 401 Unauthorized";
  const char* kNoPage = "HTTP/1.0 404 Not Found";
  RunCases({
      {"GET", "/admin", "", "", kHandled, kChallenge},
      {"GET", "/administrator", "", "", kHandled, kChallenge},
      {"GET", "/admin", "admin", "", kHandled, "HTTP/1.0 200 OK"},
      {"GET", "/admin/users", "stats", "", kHandled, kChallenge},
      {"GET", "/admin/users", "listener", "", kHandled, kChallenge},
      {"GET", "/admin/users", "manager", "", kHandled, kNoPage},
      // The event log and its tail are an Administrator's; the exports are every manager's. A
      // user with one mount sees that mount's page under every other path of the area.
      {"GET", "/admin/log", "solo", "", kHandled, "HTTP/1.0 200 OK"},
      {"GET", "/admin/tail/log", "manager", "", kHandled, kNoPage},
      {"GET", "/admin/log", "admin", "", kHandled, "HTTP/1.0 200 OK"},
      {"GET", "/admin/tail/log", "admin", "", kPending, "HTTP/1.0 200 OK"},
      {"GET", "/admin/status.xml", "manager", "", kHandled, "HTTP/1.0 200 OK"},
      {"GET", "/admin/status.json", "solo", "", kHandled, "HTTP/1.0 200 OK"},
      {"GET", "/admin/status.json", "stats", "", kHandled, kChallenge},
      // A wrong password ("wrong:pw") resolves to nobody.
      {"GET", "/admin", "admin:wrong", "", kHandled, kChallenge},
      // The router never checks the method.
      {"POST", "/admin", "admin", "Content-Length: 0\r\n", kHandled, "HTTP/1.0 200 OK"},
      {"PUT", "/admin/anything", "manager", "", kHandled, kNoPage},
  });
}

TEST_F(WebPanelRouterTest, AnswersCarryTheirHeadersAndHeadGetsNoBody) {
  LoadMounts(false);
  for (const char* method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    PanelExchange ex(PanelRequest(method, "/stylesheets/main.css"));
    ASSERT_EQ(ex.panel->ProcessRequest(), kHandled);
    const std::string answer = ex.Received();
    EXPECT_NE(answer.find("\r\nContent-Type: text/css\r\n"), std::string::npos);
    EXPECT_NE(answer.find("\r\nCache-Control: no-store, no-cache, must-revalidate\r\n"),
              std::string::npos);
    const std::size_t length_at = answer.find("\r\nContent-Length: ");
    ASSERT_NE(length_at, std::string::npos);
    const std::size_t length = std::stoul(answer.substr(length_at + 18));
    EXPECT_GT(length, 1000u);
    EXPECT_EQ(testsupport::Body(answer).size(), std::string(method) == "HEAD" ? 0 : length);
  }

  // The challenge goes with the 401 page only.
  PanelExchange anonymous(PanelRequest("GET", "/admin"));
  anonymous.panel->ProcessRequest();
  const std::string challenged = anonymous.Received();
  EXPECT_NE(challenged.find("\r\nWWW-Authenticate: Basic realm=\"Quillmoor Server\"\r\n"),
            std::string::npos);
  EXPECT_NE(challenged.find("You must autheticate to use the Administration panel."),
            std::string::npos);
  PanelExchange admin(PanelRequest("GET", "/admin/nothing", "admin", "pw"));
  admin.panel->ProcessRequest();
  const std::string page = admin.Received();
  EXPECT_EQ(page.find("WWW-Authenticate"), std::string::npos);
  EXPECT_NE(page.find("The requested page does not exist."), std::string::npos);
  EXPECT_NE(page.find("Welcome admin! &nbsp;"), std::string::npos);
}

} // namespace
