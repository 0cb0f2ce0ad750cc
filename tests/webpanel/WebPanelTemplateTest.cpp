// The page frame: title, selected menu item, the status bar's figures and welcome, the admin
// drop-down list by group and page, scripts from the body in the head, and the error pages.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/UserManagement.h"
#include "stream/MountList.h"
#include "support/PanelExchange.h"
#include "webpanel/WebPanel.h"

namespace {

using testsupport::PanelExchange;
using testsupport::PanelRequest;

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

class WebPanelTemplateTest : public ::testing::Test {
protected:
  void SetUp() override {
    auto admin = UserList::Add("boss", "pw");
    admin->SetGroup(User::UserGroup::ADMINISTRATOR);
    admin->AddProperty(-1, "*", User::RequestProperty::ALL);
    auto stats = UserList::Add("counter", "pw");
    stats->SetGroup(User::UserGroup::STATISTICS);
    stats->AddProperty(-1, "*", User::RequestProperty::ALL);
  }
  void TearDown() override {
    UserList::Remove("boss");
    UserList::Remove("counter");
  }
};

TEST_F(WebPanelTemplateTest, TitleAndSelectedMenuItem) {
  PanelExchange ex(PanelRequest("GET", "/"));
  EXPECT_NE(ex.panel->get_page_header("").find("<title>Quillmoor Multimedia Server</title>"),
            std::string::npos);
  EXPECT_NE(ex.panel->get_page_header("Mount <is> Full")
                .find("<title>Quillmoor Multimedia Server - Mount &lt;is&gt; Full</title>"),
            std::string::npos);

  struct Case {
    const char* path;
    const char* selected;
  };
  for (const Case& c : std::vector<Case>{{"/about", "About"},
                                         {"/aboutus", "About"},
                                         {"/", "Home"},
                                         {"/status.xml", "Home"},
                                         {"/admin/configure", "Admin"},
                                         {"/administrator", "Admin"},
                                         {"/ADMIN", "Home"}}) {
    SCOPED_TRACE(c.path);
    PanelExchange page(PanelRequest("GET", c.path));
    const std::string header = page.panel->get_page_header("");
    const std::string marker = "id=\"siteMenuItemSelected\"><a href=\"";
    ASSERT_EQ(Count(header, marker), 1u);
    const std::size_t at = header.find(marker);
    EXPECT_EQ(header.substr(header.find("<span>", at) + 6, std::string(c.selected).size()),
              c.selected);
    EXPECT_EQ(page.panel->get_page_footer().find("siteMenuItemSelected"), std::string::npos);
  }
}

TEST_F(WebPanelTemplateTest, StatusBarCountsAndWelcome) {
  PanelExchange ex(PanelRequest("GET", "/"));
  const std::string bar = "<div class=\"pageBar\">Currently there is <span id=\"activeSources\">";
  EXPECT_NE(ex.panel->get_page_header("").find(
                bar + "0 active sources</span> with <span id=\"totalNodes\">0 listeners</span>!"),
            std::string::npos);
  MountList::IncTotalActiveMounts(1);
  MountList::IncTotalReceivers(2);
  const std::string header = ex.panel->get_page_header("");
  MountList::IncTotalActiveMounts(-1);
  MountList::IncTotalReceivers(-2);
  EXPECT_NE(header.find(bar + "1 active source</span> with <span id=\"totalNodes\">2 "
                              "listeners</span>!"),
            std::string::npos);

  // Only a page that checks the login greets, and only an account whose password was right,
  // by its name encoded: the name a client merely sends is never shown, and a public page
  // does not tell whether a password is right.
  const std::string odd = "<img src=x onerror=alert(1)>";
  auto account = UserList::Add(odd, "pw");
  account->SetGroup(User::UserGroup::ADMINISTRATOR);
  account->AddProperty(-1, "*", User::RequestProperty::ALL);
  struct Case {
    const char* path;
    std::string user;
    const char* password;
    bool greeted;
  };
  for (const Case& c : std::vector<Case>{{"/admin/nothing", odd, "pw", true},
                                         {"/admin/nothing", odd, "wrong", false},
                                         {"/admin/nothing", "nobody", "pw", false},
                                         {"/view/7/", odd, "pw", false},
                                         {"/index.html", odd, "pw", false},
                                         {"/index.html", odd, "wrong", false}}) {
    SCOPED_TRACE(std::string(c.path) + " " + c.password);
    PanelExchange named(PanelRequest("GET", c.path, c.user, c.password));
    named.panel->ProcessRequest();
    const std::string page = named.Received();
    const std::string status_bar = "<div class=\"pageBar\">";
    ASSERT_NE(page.find(status_bar), std::string::npos) << page;
    EXPECT_EQ(page.find(status_bar +
                        "Welcome &lt;img src=x onerror=alert(1)&gt;! &nbsp;Currently there "
                        "is") != std::string::npos,
              c.greeted);
    EXPECT_EQ(page.find("Welcome") != std::string::npos, c.greeted);
  }
  UserList::Remove(odd);
}

// The admin list, like the greeting, only on a page that checks the login: a public page shows
// the same list for a right password as for a wrong one.
TEST_F(WebPanelTemplateTest, AdminListOnlyForAdministratorsOnPagesThatCheckTheLogin) {
  const std::string list = "<ul><li><a href=\"/admin/users\"><span>Users</span></a></li><li><a "
                           "href=\"/admin/log\"><span>Event Log</span></a></li></ul>";
  struct Case {
    const char* path;
    const char* user;
    const char* password;
    bool shown;
  };
  for (const Case& c : std::vector<Case>{{"/admin/nothing", "boss", "pw", true},
                                         {"/admin/nothing", "boss", "wrong", false},
                                         {"/admin/nothing", "counter", "pw", false},
                                         {"/admin/nothing", "", "", false},
                                         {"/index.html", "boss", "pw", false},
                                         {"/about", "boss", "pw", false},
                                         {"/view/7/", "boss", "pw", false}}) {
    SCOPED_TRACE(std::string(c.path) + " " + c.user + " " + c.password);
    PanelExchange ex(PanelRequest("GET", c.path, c.user, c.password));
    ex.panel->ProcessRequest();
    const std::string page = ex.Received();
    // Header and footer.
    EXPECT_EQ(Count(page, list), c.shown ? 2u : 0u) << page;
    // The Admin item itself is always there.
    EXPECT_NE(page.find("<a href=\"/admin\"><span>Admin</span></a>"), std::string::npos);
  }
  // Nor on a refusal page that a receiver sends.
  PanelExchange refusal(PanelRequest("GET", "/nowhere", "boss", "pw"));
  EXPECT_EQ(Count(refusal.panel->BuildErrorPage(404, "Page Not Found", "Gone"), list), 0u);
}

TEST_F(WebPanelTemplateTest, BodyScriptsFollowTheAlertScriptInTheHead) {
  PanelExchange ex(PanelRequest("GET", "/admin", "boss", "pw"));
  ex.panel->head_extra << "<script>first()</script>";
  ex.panel->head_extra << "<script>second()</script>";
  ex.panel->page_wrap("<p>body</p>", "T", 200);
  const std::string page = testsupport::Body(ex.Received());
  const std::size_t alert = page.find("function toggle(alertString, level)");
  const std::size_t first = page.find("<script>first()</script>");
  const std::size_t second = page.find("<script>second()</script>");
  const std::size_t head_end = page.find("</head><body>");
  EXPECT_LT(alert, first);
  EXPECT_LT(first, second);
  EXPECT_LT(second, head_end);
  EXPECT_EQ(page.rfind("<!DOCTYPE html>\r\n", 0), 0u);
  EXPECT_NE(page.find("<div id=\"displayArea\" style=\"overflow: auto;\"><p>body</p></div>"),
            std::string::npos);
  EXPECT_EQ(page.substr(page.size() - 24), "</div>\r\n</body>\r\n</html>");
}

TEST_F(WebPanelTemplateTest, ErrorPages) {
  PanelExchange ex(PanelRequest("GET", "/live"));
  const std::string not_found = ex.panel->BuildErrorPage(404, "", "");
  EXPECT_NE(not_found.find("<title>Quillmoor Multimedia Server - Not Found</title>"),
            std::string::npos);
  EXPECT_NE(not_found.find("<h2 style=\"border-bottom: solid 1px #202066;\">Not Found</h2><div "
                           "class=\"valueDisplay\">Not Found</div>"),
            std::string::npos);

  const std::string no_source =
      ex.panel->BuildErrorPage(503, "Mount has no source", "Mount source is unavailable.");
  EXPECT_NE(no_source.find("- Mount has no source</title>"), std::string::npos);
  EXPECT_NE(no_source.find(">Mount has no source</h2><div class=\"valueDisplay\">Mount source "
                           "is unavailable.</div>"),
            std::string::npos);
  // The message is text: markup in it is shown, not obeyed.
  EXPECT_NE(ex.panel->BuildErrorPage(405, "", "See 'Allow' <Header>")
                .find(">Method Not Allowed</h2><div class=\"valueDisplay\">See &apos;Allow&apos; "
                      "&lt;Header&gt;</div>"),
            std::string::npos);
  // A code without a phrase still gives a page.
  EXPECT_NE(ex.panel->BuildErrorPage(299, "", "").find(">Error</h2>"), std::string::npos);
  // Building a page sends nothing.
  EXPECT_EQ(ex.Received(), "");
}

TEST_F(WebPanelTemplateTest, AuthenticationRequestIsA401Page) {
  PanelExchange ex(PanelRequest("GET", "/admin"));
  ex.panel->send_authentication_request();
  const std::string answer = ex.Received();
  EXPECT_EQ(testsupport::StatusLine(answer), "HTTP/1.0 401 Unauthorized");
  EXPECT_NE(answer.find("\r\nContent-Type: text/html; charset=UTF-8\r\n"), std::string::npos);
  EXPECT_NE(answer.find("<title>Quillmoor Multimedia Server - Not Authenticated</title>"),
            std::string::npos);
  EXPECT_NE(answer.find(">Not Authenticated</h2><div class=\"valueDisplay\">You must autheticate "
                        "to use the Administration panel.</div>"),
            std::string::npos);
}

} // namespace
