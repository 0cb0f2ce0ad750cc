// The panel object: who the request resolves to and which mounts that user manages, the two
// senders with their exact headers, the cross-site test of actions and the number reader.

#include "webpanel/WebPanel.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "core/Log.h"
#include "process/Hooks.h"
#include "server/UserManagement.h"
#include "stream/Mount.h"
#include "stream/MountList.h"
#include "support/ConfigTestSupport.h"
#include "support/MountTestSupport.h"
#include "support/PanelExchange.h"
#include "support/UserTestSupport.h"

namespace {

using testsupport::PanelExchange;
using testsupport::PanelRequest;
using Group = User::UserGroup;

class WebPanelTest : public ::testing::Test {
protected:
  void SetUp() override {
    Hooks::Install(); // the user registry sees the mount registry
    testsupport::ResetConfigTree();
    testsupport::RemoveAllUsers();
  }
  void TearDown() override {
    MountList::WaitForStop();
    testsupport::RemoveAllUsers();
    testsupport::ResetConfigTree();
  }
  static std::vector<int> VisibleIds(const std::string& name) {
    PanelExchange ex(PanelRequest("GET", "/admin", name, name.empty() ? "" : "pw"));
    std::vector<int> ids;
    for (const auto& mount : ex.panel->visible_mounts) {
      ids.push_back(mount->GetID());
    }
    return ids;
  }
};

TEST_F(WebPanelTest, VisibleMountsFollowGroupAndProperties) {
  // Path order differs from id order: /a is 7, /b is 2, /c is 5.
  testsupport::AddSourceGroup("7", {{"Mount", "/a"}});
  testsupport::AddSourceGroup("2", {{"Mount", "/b"}});
  testsupport::AddSourceGroup("5", {{"Mount", "/c"}});
  MountList::Init();
  testsupport::AddUser("admin", Group::ADMINISTRATOR, {-1});
  testsupport::AddUser("everywhere", Group::MOUNT_MANAGER, {-1});
  testsupport::AddUser("manager", Group::MOUNT_MANAGER, {5, 2});
  testsupport::AddUser("source", Group::MOUNT_SOURCE, {7});
  testsupport::AddUser("stats", Group::STATISTICS, {7, 2, 5});
  testsupport::AddUser("listener", Group::LISTENER, {7, 2, 5});

  EXPECT_EQ(VisibleIds("admin"), (std::vector<int>{7, 2, 5}));
  EXPECT_EQ(VisibleIds("everywhere"), (std::vector<int>{7, 2, 5}));
  EXPECT_EQ(VisibleIds("manager"), (std::vector<int>{2, 5}));
  EXPECT_EQ(VisibleIds("source"), (std::vector<int>{7}));
  EXPECT_TRUE(VisibleIds("stats").empty());
  EXPECT_TRUE(VisibleIds("listener").empty());
  EXPECT_TRUE(VisibleIds("").empty());

  PanelExchange ex(PanelRequest("GET", "/admin", "manager", "pw"));
  EXPECT_EQ(ex.panel->get_mount_by_id(2)->Address(), "/b");
  EXPECT_EQ(ex.panel->get_mount_by_id(7), nullptr); // exists, not the manager's
  EXPECT_EQ(ex.panel->get_mount_by_address("/c")->GetID(), 5);
  EXPECT_EQ(ex.panel->get_mount_by_address("/C"), nullptr);

  // A new request resolves the user again.
  PanelExchange other(PanelRequest("GET", "/admin", "source", "pw"));
  ex.panel->SetRequest(other.request);
  EXPECT_EQ(ex.panel->user->Username(), "source");
  EXPECT_EQ(ex.panel->visible_mounts.size(), 1u);
}

TEST_F(WebPanelTest, SendFinalWritesTheHeadersInOrder) {
  struct Case {
    const char* method;
    unsigned status;
    bool cross_origin;
    const char* header;
  };
  const std::string kCache = "Content-Type: text/plain\r\n"
                             "Content-Length: 5\r\n"
                             "Cache-Control: no-store, no-cache, must-revalidate\r\n"
                             "Pragma: no-cache\r\n"
                             "Expires: Mon, 25 Jan 2002 10:11:57 GMT\r\n";
  const std::vector<Case> cases = {
      {"GET", 200, false, ""},     {"HEAD", 200, false, ""},
      {"OPTIONS", 200, false, ""}, {"GET", 200, true, "Access-Control-Allow-Origin: *\r\n"},
      {"GET", 401, false, ""},     {"GET", 404, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.status));
    PanelExchange ex(PanelRequest(c.method, "/x"));
    ex.panel->send_final(std::string("hello"), "text/plain", c.status, c.cross_origin);
    const std::string answer = ex.Received();
    std::string expected = kCache + c.header;
    if (std::string(c.method) == "OPTIONS") {
      expected += "Allow: GET,HEAD,POST,OPTIONS,PUT\r\n";
    }
    // Status line, Server, Date and Connection come first; the challenge follows Connection.
    const std::string head = testsupport::HeaderBlock(answer);
    std::size_t after_connection = head.find("Connection: Close\r\n");
    ASSERT_NE(after_connection, std::string::npos) << head;
    after_connection += 19;
    std::string rest = head.substr(after_connection);
    if (c.status == 401) {
      EXPECT_EQ(rest.rfind("WWW-Authenticate: Basic realm=\"Quillmoor Server\"\r\n", 0), 0u);
      rest = rest.substr(rest.find("\r\n") + 2);
    }
    EXPECT_EQ(rest.substr(0, expected.size()), expected);
    EXPECT_EQ(head.find("WWW-Authenticate") != std::string::npos, c.status == 401);
    EXPECT_EQ(testsupport::Body(answer), std::string(c.method) == "HEAD" ? "" : "hello");
    EXPECT_NE(ex.panel->response, nullptr);
  }
}

TEST_F(WebPanelTest, RedirectCarriesNoTypeAndNoCacheHeaders) {
  for (const char* method : {"GET", "HEAD"}) {
    PanelExchange ex(PanelRequest(method, "/view/3"));
    ex.panel->send_redirect("/view/3/?a=<b>");
    const std::string answer = ex.Received();
    EXPECT_EQ(testsupport::StatusLine(answer), "HTTP/1.0 303 See Other");
    EXPECT_NE(answer.find("\r\nContent-Length: 0\r\nLocation: /view/3/?a=<b>\r\n"),
              std::string::npos);
    EXPECT_EQ(answer.find("Content-Type"), std::string::npos);
    EXPECT_EQ(answer.find("Cache-Control"), std::string::npos);
    EXPECT_EQ(testsupport::Body(answer), "");
  }
}

TEST_F(WebPanelTest, DestructionWithdrawsTheLiveLogSubscription) {
  int id = -1;
  {
    PanelExchange ex(PanelRequest("GET", "/admin/tail/log"));
    ex.panel->log_receiver_id = Log::AddLogReceiver(Log::LogType::EVENT_LOG);
    id = ex.panel->log_receiver_id;
    ASSERT_GE(id, 0);
  }
  // The lowest free identifier is the withdrawn one.
  const int again = Log::AddLogReceiver(Log::LogType::EVENT_LOG);
  EXPECT_EQ(again, id);
  Log::RemoveLogReceiver(again, Log::LogType::EVENT_LOG);
}

TEST_F(WebPanelTest, CrossSiteRequestsAreTold) {
  struct Case {
    const char* headers;
    bool same_site;
  };
  const std::vector<Case> cases = {
      {"", true}, // encoders, scripts, curl
      {"Host: panel:8000\r\n", true},
      {"Host: panel:8000\r\nSec-Fetch-Site: same-origin\r\n", true},
      {"Host: panel:8000\r\nSec-Fetch-Site: none\r\n", true},
      {"Host: panel:8000\r\nSec-Fetch-Site: cross-site\r\n", false},
      {"Host: panel:8000\r\nSec-Fetch-Site: Cross-Site\r\n", false},
      {"Host: panel:8000\r\nOrigin: http://panel:8000\r\n", true},
      {"Host: Panel:8000\r\nOrigin: http://PANEL:8000\r\n", true},
      {"Host: panel:8000\r\nOrigin: http://evil.example\r\n", false},
      {"Host: panel:8000\r\nOrigin: http://panel:8001\r\n", false},
      {"Host: panel:8000\r\nOrigin: http://panel\r\n", false},
      {"Host: panel\r\nOrigin: http://panel\r\n", true},
      {"Host: panel\r\nOrigin: http://panel:80\r\n", true},
      {"Host: panel\r\nOrigin: https://panel\r\n", false},
      {"Host: panel:8000\r\nOrigin: null\r\n", false},
      {"Origin: http://panel:8000\r\n", false}, // no Host to compare with
      {"Host: panel:8000\r\nReferer: http://panel:8000/admin?x=1\r\n", true},
      {"Host: panel:8000\r\nReferer: http://evil.example/panel:8000/\r\n", false},
      {"Host: panel:8000\r\nReferer: http://panel:8000@evil.example/\r\n", false},
      // Origin wins over Referer.
      {"Host: panel:8000\r\nOrigin: http://evil.example\r\nReferer: http://panel:8000/\r\n", false},
      {"Host: [::1]:8000\r\nOrigin: http://[::1]:8000\r\n", true},
      {"Host: [::1]:8000\r\nOrigin: http://[::2]:8000\r\n", false},
      // A same-site page on another port is still another host.
      {"Host: 127.0.0.1:8000\r\nSec-Fetch-Site: same-site\r\nOrigin: http://127.0.0.1:9000\r\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    PanelExchange ex(
        PanelRequest("POST", "/admin", "", "", std::string(c.headers) + "Content-Length: 0\r\n"));
    EXPECT_EQ(ex.panel->same_site_request(), c.same_site);
  }
}

TEST_F(WebPanelTest, NumbersAreReadWithRangeChecks) {
  struct Case {
    const char* text;
    bool valid;
    int value;
  };
  const std::vector<Case> cases = {
      {"0", true, 0},
      {"42", true, 42},
      {"-1", true, -1},
      {"007", true, 7},
      {"2147483647", true, INT_MAX},
      {"-2147483648", true, INT_MIN},
      {"2147483648", false, 0},
      {"-2147483649", false, 0},
      {"99999999999999999999", false, 0},
      {"", false, 0},
      {"-", false, 0},
      {"+1", false, 0},
      {"1a", false, 0},
      {" 1", false, 0},
      {"1.5", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int value = 12345;
    EXPECT_EQ(WebPanel::read_number(c.text, &value), c.valid);
    EXPECT_EQ(value, c.valid ? c.value : 12345);
  }
}

} // namespace
