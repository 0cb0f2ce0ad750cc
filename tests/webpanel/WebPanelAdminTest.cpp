// The administration area's pages over real requests: which page and tab each path shows to
// whom, the streams table's administration view with its actions, the mount statistics page
// with its actions and rows, the directory table, and where the player's scripts go. Actions
// that another site posts are refused silently.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/Config.h"
#include "process/Hooks.h"
#include "server/UserManagement.h"
#include "stream/Mount.h"
#include "stream/MountList.h"
#include "support/ConfigTestSupport.h"
#include "support/MountTestSupport.h"
#include "support/PanelExchange.h"
#include "support/UserTestSupport.h"
#include "webpanel/WebPanel.h"

namespace {

using testsupport::Body;
using testsupport::FakeSource;
using testsupport::PanelExchange;
using testsupport::PanelRequest;
using testsupport::StatusLine;
using Group = User::UserGroup;

// A complete header line with its own CRLF, because Post appends it unchanged to the header block.
// It and "Sec-Fetch-Site: cross-site" are the two signs of another site that the tests send.
constexpr const char* kForeign = "Origin: http://elsewhere.example\r\n";

// An empty part is found at position 0, so a table row whose text is "" passes this check on any
// page.
bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The configuration tree, the mount list and the user registry are process-wide, so they are
// rebuilt before each test and emptied after it. Tests act through Get and Post and then read the
// mounts directly, because a refused action can answer with the same 200 as a performed one.
class WebPanelAdminTest : public ::testing::Test {
protected:
  void SetUp() override {
    Hooks::Install(); // the user registry sees the mount registry
    testsupport::ResetConfigTree();
    testsupport::RemoveAllUsers();
    // 1 /live, 2 /two, 5 /five.
    testsupport::AddSourceGroup("1", {{"Mount", "/live"}});
    testsupport::AddSourceGroup("2", {{"Mount", "/two"}});
    testsupport::AddSourceGroup("5", {{"Mount", "/five"}});
    // The groups must be in the configuration before this call, since the mounts that the tests
    // look up as 1, 2 and 5 come from them.
    MountList::Init();
    // The users cover three kinds of access. The administrator's list holds -1 instead of mount
    // ids and reaches the mounts of all three groups; the manager has 2 and 5 but not 1; solo has
    // exactly one mount, so the area shows that mount in place of the streams table.
    testsupport::AddUser("admin", Group::ADMINISTRATOR, {-1});
    testsupport::AddUser("manager", Group::MOUNT_MANAGER, {5, 2});
    testsupport::AddUser("solo", Group::MOUNT_SOURCE, {2});
  }
  void TearDown() override {
    // Sources are disconnected before the mounts they were added to are stopped. Users and
    // configuration go last, so the next test finds nothing left of this one.
    for (auto& source : sources_) {
      source->Disconnect();
    }
    MountList::WaitForStop();
    testsupport::RemoveAllUsers();
    testsupport::ResetConfigTree();
  }
  // Puts a connected source on an existing mount; the lookup is not checked, so the id must be one
  // of those from SetUp. The first source added becomes the active one and a second waits behind
  // it, which the next_source test relies on.
  std::shared_ptr<FakeSource> OnAir(int id, const std::string& name) {
    auto source = std::make_shared<FakeSource>(name, true);
    source->Connect();
    MountList::GetMount(id)->AddSource(source);
    // The fixture shares ownership, so a test may ignore the returned pointer and TearDown can
    // still disconnect the source.
    sources_.push_back(source);
    return source;
  }
  static std::string Get(const std::string& target, const std::string& user,
                         const std::string& headers = "") {
    PanelExchange ex(PanelRequest("GET", target, user, "pw", headers));
    // A wrong result fails the test without ending it, so the caller still gets the raw answer:
    // status line, headers and body in one string.
    EXPECT_EQ(ex.panel->ProcessRequest(), WebPanel::HANDLED) << target;
    return ex.Received();
  }
  // A form post as a browser sends it; `headers` may name the site it came from.
  static std::string Post(const std::string& target, const std::string& user,
                          const std::string& form, const std::string& headers = "") {
    // Content-Length is the byte count of the encoded form, for example 13 for "action=Enable",
    // and has to match the body appended after the header block. The extra headers come last, so
    // they must bring their own CRLF.
    PanelExchange ex(PanelRequest("POST", target, user, "pw",
                                  "Content-Type: application/x-www-form-urlencoded\r\n"
                                  "Content-Length: " +
                                      std::to_string(form.size()) + "\r\n" + headers) +
                     form);
    EXPECT_EQ(ex.panel->ProcessRequest(), WebPanel::HANDLED) << target;
    return ex.Received();
  }
  static bool Disabled(int id) {
    // Looks for the key itself, not its value: a mount whose key held a false value would still
    // count as disabled here. Enable therefore has to remove the key to satisfy the tests.
    return MountList::GetMount(id)->GetConfigNode()->ChildExists("Disabled");
  }
  // The tab labels of a page, the selected one in brackets.
  static std::string Tabs(const std::string& page) {
    std::string tabs;
    // On a page without a tab view this is npos, the loop is not entered and the result is "",
    // which is what the case table expects for the 404 pages.
    std::size_t at = page.find("<div class=\"tabView\"><ul>");
    const std::size_t end = page.find("</ul>", at);
    // Starting at one past the last hit moves on to the next item. When no item is left, find
    // returns npos, which is never less than end, so the loop stops there as well as at the end of
    // the list.
    while (at != std::string::npos && (at = page.find("<li", at + 1)) < end) {
      // The first '>' closes the list item's tag and the second closes the link's tag inside it,
      // so an unselected label begins right after this position. The selected item holds plain
      // text without a link and does not use it.
      const std::size_t open = page.find('>', page.find(">", at) + 1);
      // 17 is the length of the compared text up to its closing quote. A linked Users item
      // followed by the selected Bans item comes out as "Users [Bans] "; each label is followed by
      // a space, so the expected strings end in one.
      if (page.compare(at, 17, "<li id=\"selected\"") == 0) {
        const std::size_t start = page.find('>', at) + 1;
        tabs += "[" + page.substr(start, page.find("</li>", start) - start) + "] ";
      } else {
        tabs += page.substr(open + 1, page.find("</a>", open) - open - 1) + " ";
      }
    }
    return tabs;
  }

  std::vector<std::shared_ptr<FakeSource>> sources_;
};

// Each row is one request. The tab string is compared as a whole, so a row fixes which tabs exist,
// their order and the selected one, and an empty string demands that there is no tab view.
TEST_F(WebPanelAdminTest, PathsPickThePageAndTabByUser) {
  struct Case {
    const char* target;
    const char* user;
    const char* status;
    const char* tabs; // "" when the page has no tab view
    const char* text; // a text the page must hold
  };
  // The same path is repeated with different users on purpose. "/admin/configure" gives the
  // administrator the server's Settings tab, the manager of two mounts a 404, and solo the
  // Configure tab of its one mount. An unknown tab name under a valid stream falls back to Stats
  // instead of a 404.
  const Case cases[] = {
      {"/admin", "admin", "HTTP/1.0 200 OK", "[Streams] Listeners Settings Mount Defaults ",
       "<title>Quillmoor Multimedia Server - Administration Panel</title>"},
      {"/admin/", "manager", "HTTP/1.0 200 OK", "[Streams] Listeners ", "/admin/stream/5\""},
      {"/admin/index.html", "admin", "HTTP/1.0 200 OK",
       "[Streams] Listeners Settings Mount Defaults ", ""},
      {"/admin/listeners", "manager", "HTTP/1.0 200 OK", "Streams [Listeners] ", ""},
      {"/admin/configure", "admin", "HTTP/1.0 200 OK",
       "Streams Listeners [Settings] Mount Defaults ", ""},
      {"/admin/configure_defaults", "admin", "HTTP/1.0 200 OK",
       "Streams Listeners Settings [Mount Defaults] ", ""},
      // Settings are an Administrator's; a manager of two mounts gets the area's 404 page.
      {"/admin/configure", "manager", "HTTP/1.0 404 Not Found", "",
       "The requested page does not exist."},
      {"/admin/nothing", "admin", "HTTP/1.0 404 Not Found", "",
       "The requested page does not exist."},
      {"/admin/stream/2/", "manager", "HTTP/1.0 200 OK",
       "[Stats] Listeners Played Publication Lists Configure Users Bans Reserve ",
       "<td>two is offline</td>"},
      {"/admin/stream/2/played", "admin", "HTTP/1.0 200 OK",
       "Stats Listeners [Played] Publication Lists Configure Users Bans Reserve ",
       "There is currently no song history."},
      {"/admin/stream/2/publication", "admin", "HTTP/1.0 200 OK",
       "Stats Listeners Played [Publication Lists] Configure Users Bans Reserve ",
       "No directories are available."},
      {"/admin/stream/2/whatever", "admin", "HTTP/1.0 200 OK",
       "[Stats] Listeners Played Publication Lists Configure Users Bans Reserve ", ""},
      {"/admin/stream/x/", "admin", "HTTP/1.0 404 Not Found", "", "This stream id is invalid."},
      {"/admin/stream/-3/", "admin", "HTTP/1.0 404 Not Found", "", "This stream id is invalid."},
      {"/admin/stream/99/", "admin", "HTTP/1.0 404 Not Found", "",
       "The Stream ID 99 does not exist"},
      // A mount that exists but that the user does not manage.
      {"/admin/stream/1/", "manager", "HTTP/1.0 404 Not Found", "",
       "The Stream ID 1 does not exist"},
      // A user with one mount sees it under every path of the area.
      {"/admin/", "solo", "HTTP/1.0 200 OK",
       "[Stats] Listeners Played Publication Lists Configure Users Bans Reserve ", "two is "},
      {"/admin/configure", "solo", "HTTP/1.0 200 OK",
       "Stats Listeners Played Publication Lists [Configure] Users Bans Reserve ", ""},
      {"/admin/users", "solo", "HTTP/1.0 200 OK",
       "Stats Listeners Played Publication Lists Configure [Users] Bans Reserve ", ""},
      {"/admin/users", "admin", "HTTP/1.0 200 OK", "[Users] Bans Reserves ", ""},
      {"/admin/users?m=b", "admin", "HTTP/1.0 200 OK", "Users [Bans] Reserves ",
       "<li><a href=\"?m=u\">Users</a></li><li id=\"selected\">Bans</li><li><a href=\"?m=v\">"},
      {"/admin/users?m=v", "admin", "HTTP/1.0 200 OK", "Users Bans [Reserves] ", ""},
      {"/admin/users", "manager", "HTTP/1.0 404 Not Found", "", ""},
      {"/admin/receiver/abc", "admin", "HTTP/1.0 200 OK", "", "Receiver Stats for abc</h2>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " as " + c.user);
    const std::string page = Get(c.target, c.user);
    EXPECT_EQ(StatusLine(page), c.status);
    EXPECT_EQ(Tabs(page), c.tabs);
    EXPECT_TRUE(Has(page, c.text)) << Body(page);
  }

  // The area's 404 page is the whole answer, sent once.
  const std::string missing = Get("/admin/nothing", "admin");
  // The search starts at 1 to step over the doctype that opens the body; a further one would mean
  // that a second page was appended to the answer.
  EXPECT_EQ(Body(missing).find("<!DOCTYPE html>", 1), std::string::npos);
  EXPECT_TRUE(Has(missing, "<title>Quillmoor Multimedia Server - Page Not Found</title>"));
}

// The redirect is decided before the id is looked at: stream 7 does not exist and x is no number,
// yet both are sent to the path with the slash, and the 404 belongs to that second request.
// "/admin" redirects for solo, while the administrator gets the streams table there with a 200.
TEST_F(WebPanelAdminTest, StreamPathsWithoutTabRedirectToTheFolder) {
  for (const auto& [target, user, location] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"/admin/stream/7", "admin", "/admin/stream/7/"},
           {"/admin/stream/x", "admin", "/admin/stream/x/"},
           {"/admin", "solo", "/admin/"}}) {
    SCOPED_TRACE(target + " as " + user);
    const std::string answer = Get(target, user);
    EXPECT_EQ(StatusLine(answer), "HTTP/1.0 303 See Other");
    // The line breaks on both sides make this match the whole header line, so an absolute address
    // or a longer path would fail.
    EXPECT_TRUE(Has(answer, "\r\nLocation: " + location + "\r\n"));
  }
}

TEST_F(WebPanelAdminTest, NextSourceSwitchesOnEachVisitButNotFromAnotherSite) {
  auto first = OnAir(2, "First");
  auto second = OnAir(2, "Second");
  auto mount = MountList::GetMount(2);
  // The steps below depend on this start. With two sources the active one goes from First to
  // Second on the first visit and back to First on the next.
  ASSERT_EQ(mount->GetActiveSource(), first);
  Get("/admin/stream/2/next_source", "manager");
  EXPECT_EQ(mount->GetActiveSource(), second);
  const std::string page = Get("/admin/stream/2/next_source", "manager");
  EXPECT_EQ(mount->GetActiveSource(), first);
  EXPECT_EQ(Tabs(page), "[Stats] Listeners Played Publication Lists Configure Users Bans Reserve ");
  // First is active before this request, so a switch that slipped through would show as Second.
  // The request is still answered, since Get expects HANDLED.
  Get("/admin/stream/2/next_source", "manager", "Sec-Fetch-Site: cross-site\r\n");
  EXPECT_EQ(mount->GetActiveSource(), first);
}

TEST_F(WebPanelAdminTest, StreamsAdministrationViewShowsEveryMountWithTraffic) {
  auto live = OnAir(1, "Live");
  // The angle brackets in the title check that the table escapes what a source sends.
  live->Publish(testsupport::Song("A <Song>"));
  // Mount 5 has no such key yet, so this call has to create it. With that, one page shows the
  // three sections: /live on the air, /two inactive and /five disabled.
  MountList::GetMount(5)->GetConfigNode()->GetChild("Disabled", true)->SetValue(true);
  // Waiting here keeps the page request from racing with the mount's stop.
  MountList::GetMount(5)->WaitForStop();

  const std::string page = Get("/admin", "admin");
  // The table is nine columns wide: the name cell spans two and seven more follow. The colspan
  // values in the expectations below add up to the same nine.
  EXPECT_TRUE(Has(page,
                  "<form method=\"POST\"><table class=\"tableView\"><tr class=\"tableViewHead\">"
                  "<td colspan=\"2\"><input type=\"checkbox\" id=\"master_select_check\" "
                  "name=\"\" style=\"vertical-align: middle;\" onclick=\"toggleBox()\" />"
                  "Name</td><td>Last IP</td><td>Playing</td><td>Connect Time</td>"
                  "<td>Listeners</td><td>Bitrate</td><td>Bytes Received</td>"
                  "<td>Bytes Sent</td></tr>"));
  // The row for an empty table is part of the page even when streams exist, and is then hidden by
  // its style.
  EXPECT_TRUE(Has(page, "<tr id=\"tableViewNone\" class=\"tableViewCol\" style=\"display: none;\">"
                        "<td colspan=\"9\">No streams are available.</td></tr>"));
  // The checkbox is named after the mount path, and that name is what the form posts back, for
  // example "%2Flive=on" in the action tests.
  EXPECT_TRUE(Has(page,
                  "<tr class=\"tableViewCol\" id=\"internalStation1\"><td class=\"tableViewIndex\" "
                  "colspan=\"2\"><input type=\"checkbox\" id=\"select_check\" name=\"/live\" "
                  "style=\"vertical-align: middle;\" /><a href=\"/sbin/tunein.pls?mnt=%2Flive\""));
  // The empty cell is Last IP, which the fake source leaves blank; the title arrives with its
  // brackets escaped.
  EXPECT_TRUE(Has(page, "<a class=\"streamName\" href=\"/admin/stream/1/\">/live</a></span></td>"
                        "<td></td><td class=\"metaSong\">A &lt;Song&gt;</td>"));
  // Name over two columns, five blank ones and two byte counts make nine. This link has no closing
  // slash, so following it goes through the redirect to the folder.
  EXPECT_TRUE(Has(page, "<tr class=\"tableViewHead\"><td colspan=\"9\">Inactive Mounts</td></tr>"
                        "<tr class=\"tableViewCol\"><td class=\"tableViewIndex\" colspan=\"2\">"
                        "<input type=\"checkbox\" id=\"select_check\" name=\"/two\" />"
                        "<a href=\"/admin/stream/2\">/two</a></td><td colspan=\"5\"></td>"
                        "<td>0 B</td><td>0 B</td></tr>"));
  EXPECT_TRUE(Has(page,
                  "<tr class=\"tableViewHead\"><td colspan=\"9\">Disabled Mounts</td></tr>"
                  "<tr class=\"tableViewColDisabled\"><td class=\"tableViewIndex\" colspan=\"2\">"
                  "<input type=\"checkbox\" id=\"select_check\" name=\"/five\" />"));
  // The buttons span four columns and the Totals label takes the fifth, which puts the bold 0
  // under Listeners, the sixth column.
  EXPECT_TRUE(Has(page,
                  "<td id=\"mount_actions\" colspan=\"4\"><input type=\"submit\" name=\"action\" "
                  "value=\"Kick\" /><input type=\"submit\" name=\"action\" value=\"Disable\" />"
                  "<input type=\"submit\" name=\"action\" value=\"Enable\" /> "
                  "<input type=\"button\" name=\"\" value=\"Add\" onclick=\"actionQuery()\" />"
                  "<input type=\"submit\" name=\"action\" value=\"Delete\" /></td>"
                  "<td style=\"text-align: right;\"><b>Totals:</b></td><td><b>0</b></td>"));
  EXPECT_TRUE(Has(page, "var oldForm = '';"));
  // The administration view has no live refresh.
  EXPECT_FALSE(Has(page, "/scripts/jquery.min.js"));

  // A manager has neither Create nor Delete, and sees its own mounts only.
  const std::string managed = Get("/admin", "manager");
  // The manager's rights hide the two buttons, and its mount list hides /live; the checks that
  // follow make sure that its own two mounts are still there, including the disabled one.
  EXPECT_FALSE(Has(managed, "value=\"Delete\""));
  EXPECT_FALSE(Has(managed, "value=\"Add\""));
  EXPECT_FALSE(Has(managed, "/live"));
  EXPECT_TRUE(Has(managed, "name=\"/two\""));
  EXPECT_TRUE(Has(managed, "name=\"/five\""));
}

TEST_F(WebPanelAdminTest, StreamsFormActionsByRightAndSite) {
  auto live = OnAir(1, "Live");
  // Another site's forms change nothing, whoever's browser posts them.
  for (const char* form : {"action=Create&addr=evil", "action=Delete&%2Ftwo=on",
                           "action=Disable&%2Ftwo=on", "action=Kick&%2Flive=on"}) {
    SCOPED_TRACE(form);
    // A refusal is silent: the status is 200 as for an accepted form. What proves it is the state
    // of the mounts after the loop.
    EXPECT_EQ(StatusLine(Post("/admin", "admin", form, kForeign)), "HTTP/1.0 200 OK");
    EXPECT_EQ(StatusLine(Post("/admin", "admin", form, "Sec-Fetch-Site: cross-site\r\n")),
              "HTTP/1.0 200 OK");
  }
  EXPECT_FALSE(MountList::GetMount("/evil", "", ""));
  EXPECT_TRUE(MountList::GetMount(2));
  EXPECT_FALSE(Disabled(2));
  EXPECT_FALSE(live->Stopped());

  // A manager may not create or delete, nor touch a mount it does not manage.
  Post("/admin", "manager", "action=Create&addr=mine");
  // /two is the manager's own mount, so this is refused for lack of the right to delete. The next
  // two posts are the reverse: actions the manager may use, aimed at /live, which it does not
  // manage.
  Post("/admin", "manager", "action=Delete&%2Ftwo=on");
  Post("/admin", "manager", "action=Disable&%2Flive=on");
  Post("/admin", "manager", "action=Kick&%2Flive=on");
  EXPECT_FALSE(MountList::GetMount("/mine", "", ""));
  EXPECT_TRUE(MountList::GetMount(2));
  EXPECT_FALSE(Disabled(1));
  EXPECT_FALSE(live->Stopped());
  // Enable on a mount without the key changes nothing; Disable and Enable act on its own.
  Post("/admin", "manager", "action=Enable&%2Ftwo=on");
  EXPECT_FALSE(Disabled(2));
  // One post can carry several ticked mounts, and the action applies to both. The Enable that
  // follows names /two alone, so /five must stay disabled.
  Post("/admin", "manager", "action=Disable&%2Ftwo=on&%2Ffive=on");
  EXPECT_TRUE(Disabled(2));
  EXPECT_TRUE(Disabled(5));
  Post("/admin", "manager", "action=Enable&%2Ftwo=on");
  EXPECT_FALSE(Disabled(2));
  EXPECT_TRUE(Disabled(5));

  // The Administrator's own page: Kick stops the active source; Create with or without the
  // slash; Delete removes the row.
  Post("/admin", "admin", "action=Kick&%2Flive=on");
  // The same form was posted twice from another site and the manager posted a Kick too, all
  // without effect, so this stop comes from the administrator's own post.
  EXPECT_TRUE(live->Stopped());
  const std::string created = Post("/admin", "admin", "action=Create&addr=fresh");
  ASSERT_TRUE(MountList::GetMount("/fresh", "", ""));
  EXPECT_TRUE(Has(created, ">/fresh</a>")) << "the new mount is listed at once";
  Post("/admin", "admin", "action=Create&addr=%2Ffresh");
  // Mounts 1, 2 and 5 plus /fresh make four. The disabled /five is counted too, so this list is
  // not limited to running mounts.
  EXPECT_EQ(MountList::GetAllMounts(false).size(), 4u) << "the same path again is refused";
  const std::string deleted = Post("/admin", "admin", "action=Delete&%2Ffresh=on");
  EXPECT_FALSE(MountList::GetMount("/fresh", "", ""));
  EXPECT_FALSE(Has(deleted, "/fresh"));
}

TEST_F(WebPanelAdminTest, EmptyStreamsTableOffersCreateToAnAdministrator) {
  // Stopping the mounts empties the list in the middle of the test; TearDown simply does it again.
  MountList::WaitForStop();
  const std::string page = Get("/admin", "admin");
  // Without mounts the column heads are hidden, and the path field with its Create button takes
  // the place of the actions row.
  EXPECT_TRUE(Has(page, "<tr class=\"tableViewHead\" style=\"display: none;\">"));
  EXPECT_TRUE(Has(page,
                  "<tr class=\"tableViewCol\"><td colspan=\"9\"><input type=\"text\" "
                  "name=\"addr\" /> <input type=\"submit\" name=\"action\" value=\"Create\" />"
                  "</td></tr></table></form>"));
  EXPECT_FALSE(Has(page, "mount_actions"));
}

TEST_F(WebPanelAdminTest, MountStatisticsPageRowsButtonsAndActions) {
  auto live = OnAir(1, "Live");
  auto record = testsupport::Song("Now");
  // Set before publishing, so that the page shows the bytes as hexadecimal pairs: 'A', 'b' and a
  // line feed become "41 62 0A ", with a space after each pair.
  record->raw = {'A', 'b', '\n'};
  live->Publish(record);
  // The query's rmd asks for the raw metadata row; the public page further down gets the same
  // query and must not show it.
  const std::string page = Get("/admin/stream/1/?rmd=y", "admin");
  for (const char* row :
       {"Tune-Ins:</td><td>0 (5 mins: 0)",
        "Average Listening Time (TSL):</td>"
        "<td>0:00:00",
        "Average Quarter Hour (AQH):</td><td>0", "Raw Metadata:</td><td>41 62 0A ",
        "<form method=\"POST\"><input type=\"submit\" name=\"action\" "
        "value=\"Kick\" /><input type=\"submit\" name=\"action\" "
        "value=\"Disable\" /><input type=\"submit\" name=\"action\" "
        "value=\"Reset Stats\" /></form>"}) {
    EXPECT_TRUE(Has(page, row)) << row;
  }
  // The public page has none of these, whatever the query says.
  const std::string view = Get("/view/1/?rmd=y&rpb=y", "");
  for (const char* row : {"Tune-Ins:", "(TSL)", "(AQH)", "Raw Metadata:", "name=\"action\""}) {
    EXPECT_FALSE(Has(view, row)) << row;
  }
  // Without a source: no Kick; a disabled mount offers Enable.
  const std::string offline = Get("/admin/stream/2/", "admin");
  // Disable directly after the opening of the form shows that no Kick button comes before it.
  EXPECT_TRUE(Has(offline, "<form method=\"POST\"><input type=\"submit\" name=\"action\" "
                           "value=\"Disable\" />"));
  Post("/admin/stream/2/", "admin", "action=Enable");
  EXPECT_FALSE(Disabled(2)) << "Enable without the key changes nothing";
  Post("/admin/stream/2/", "admin", "action=Disable", kForeign);
  EXPECT_FALSE(Disabled(2)) << "another site's post";
  Post("/admin/stream/2/", "admin", "action=Disable");
  EXPECT_TRUE(Disabled(2));
  // The page is requested after the mount has stopped, so that it shows the settled state with its
  // Enable button.
  MountList::GetMount(2)->WaitForStop();
  EXPECT_TRUE(Has(Get("/admin/stream/2/", "admin"), "value=\"Enable\" /><input"));
  Post("/admin/stream/2/", "admin", "action=Enable");
  EXPECT_FALSE(Disabled(2)) << "Disable then Enable leaves no key";

  // The foreign Kick goes first, while the source still runs; after the real one a wrongly
  // accepted post could no longer be noticed.
  Post("/admin/stream/1/", "admin", "action=Kick", "Sec-Fetch-Site: cross-site\r\n");
  EXPECT_FALSE(live->Stopped());
  Post("/admin/stream/1/", "admin", "action=Kick");
  EXPECT_TRUE(live->Stopped());
}

TEST_F(WebPanelAdminTest, PlayerScriptsGoWithTheStreamsTableUnlessLpIsSet) {
  OnAir(1, "Live");
  for (const auto& [target, user, player] :
       std::vector<std::tuple<std::string, std::string, bool>>{{"/admin", "admin", true},
                                                               {"/admin?lp=1", "admin", false},
                                                               {"/", "", true},
                                                               {"/?lp=y", "", false},
                                                               {"/admin/stream/1/", "admin", false},
                                                               {"/about", "", false}}) {
    SCOPED_TRACE(target);
    const std::string page = Get(target, user);
    const std::size_t head_end = page.find("</head>");
    const std::size_t head_script = page.find("<script type=\"text/javascript\" "
                                              "src=\"/scripts/swfobject.js\"></script>");
    // A missing script gives npos, which is not less than any position, so one comparison covers
    // both "absent" and "not in the head".
    EXPECT_EQ(head_script < head_end, player);
    const std::size_t embed = page.find("swfobject.embedSWF('/flash/quillmoor.swf', 'playfall'");
    // Here npos would be greater than the position of the display area, so the missing case needs
    // its own test before the order is compared.
    EXPECT_EQ(embed != std::string::npos && embed > page.find("<div id=\"displayArea\""), player);
  }
  // The home page's live refresh loads the local jQuery, with or without the player.
  EXPECT_TRUE(Has(Get("/?lp=y", ""), "<script type=\"text/javascript\" "
                                     "src=\"/scripts/jquery.min.js\"></script>"));
}

TEST_F(WebPanelAdminTest, DirectoryTableWithoutAPublicationAndUnknownIds) {
  // The builders are called directly, without ProcessRequest. The temporary exchange lives until
  // the end of the statement, long enough for the comparison.
  EXPECT_EQ(PanelExchange(PanelRequest("GET", "/admin", "admin", "pw"))
                .panel->create_publication_list(42),
            "Stream ID: 42 was not found.");
  PanelExchange ex(PanelRequest("GET", "/admin", "admin", "pw"));
  EXPECT_EQ(ex.panel->create_mount_stats(42, true), "Stream ID: 42 does not exist.");
  // Mount 1 exists but has no publication, so the answer is a table with a notice row and not the
  // message for an unknown id.
  EXPECT_EQ(ex.panel->create_publication_list(1),
            "<table class=\"tableView\"><tr class=\"tableViewCol\"><td colspan=\"3\">"
            "No directories are available.</td></tr></table>");
}

} // namespace
