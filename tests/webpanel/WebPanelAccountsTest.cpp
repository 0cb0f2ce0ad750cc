// The account, access-list and settings pages over real requests: who may create, edit and
// delete which accounts and entries, the redirects that end a successful form, and which
// configuration nodes a saved settings form may touch.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/Config.h"
#include "core/OSTools.h"
#include "process/Hooks.h"
#include "server/Request.h"
#include "server/UserManagement.h"
#include "stream/Mount.h"
#include "stream/MountList.h"
#include "stream/Source.h"
#include "stream/SourceList.h"
#include "support/ConfigTestSupport.h"
#include "support/MountTestSupport.h"
#include "support/PanelExchange.h"
#include "support/Patterns.h"
#include "support/TestSupport.h"
#include "support/UserTestSupport.h"
#include "webpanel/WebPanel.h"

namespace {

using testsupport::PanelExchange;
using testsupport::PanelRequest;
using Group = User::UserGroup;
using Kind = User::RequestProperty;

std::string Post(const std::string& target, const std::string& user, const std::string& body) {
  return PanelRequest("POST", target, user, "pw",
                      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n") +
         body;
}

// The field by which a drawn settings form names where it was drawn from, ready to join a post.
std::string DrawnField(const std::string& form) {
  std::vector<std::string> match;
  EXPECT_TRUE(testsupport::Search(form, "name=\"config_form\" value=\"([^\"]+)\"", &match)) << form;
  return "config_form=" + (match.empty() ? std::string() : match[1]) + "&";
}

// That field of the form at `target` as `user` draws it: the server settings, or the mount's.
std::string DrawnField(const std::string& target, const std::string& user, int mount = 0) {
  PanelExchange drawn(PanelRequest("GET", target, user, "pw"));
  return DrawnField(mount == 0 ? drawn.panel->create_root_config()
                               : drawn.panel->create_mount_config(mount));
}

std::shared_ptr<User> Account(const std::string& name, Group group, int mount) {
  auto account = UserList::Add(name, "pw");
  EXPECT_NE(account, UserList::GetAnonymousUser()) << name;
  account->SetGroup(group);
  if (mount != -2) {
    account->AddProperty(mount, "*", Kind::ALL);
  }
  return account;
}

bool Exists(const std::string& name) {
  return UserList::Find(name) != UserList::GetAnonymousUser();
}

class WebPanelAccountsTest : public ::testing::Test {
protected:
  void SetUp() override {
    Hooks::Install();
    testsupport::ResetConfigTree();
    testsupport::RemoveAllUsersAndLists();
    UserList::Init(dir_.file("users.xml"));
    testsupport::AddSourceGroup("1", {{"Mount", "/one"}});
    testsupport::AddSourceGroup("2", {{"Mount", "/two"}});
    MountList::Init();
    Account("admin", Group::ADMINISTRATOR, -1);
    Account("manager", Group::MOUNT_MANAGER, 1);
  }
  void TearDown() override {
    MountList::WaitForStop();
    // Relays the settings forms made: gone before the process exits, as a stopping source
    // wakes the thread pool.
    for (const auto& entry : SourceList::GetList()) {
      entry.second->WaitForStop();
      SourceList::Remove(entry.second);
    }
    testsupport::RemoveAllUsersAndLists();
    testsupport::ResetConfigTree();
  }

  testsupport::TempDir dir_;
};

TEST_F(WebPanelAccountsTest, ListShowsNamesAsTextAndLinksOnlyWhatTheUserMayEdit) {
  Account("<b>bold</b>", Group::LISTENER, 1);
  Account("stats", Group::STATISTICS, 1);
  Account("wide", Group::MOUNT_SOURCE, -1);
  Account("a%b+c", Group::LISTENER, 1);

  PanelExchange admin(PanelRequest("GET", "/admin/users", "admin", "pw"));
  const std::string all = admin.panel->create_user_list(-1);
  EXPECT_NE(all.find("&lt;b&gt;bold&lt;/b&gt;"), std::string::npos) << all;
  EXPECT_EQ(all.find("<b>bold"), std::string::npos) << all;
  EXPECT_NE(all.find("href=\"?u=a%25b%2Bc\""), std::string::npos) << all;
  // The own account cannot be ticked.
  EXPECT_NE(all.find("name=\"admin\" disabled"), std::string::npos) << all;

  PanelExchange manager(PanelRequest("GET", "/admin/stream/1/users", "manager", "pw"));
  const std::string tab = manager.panel->create_user_list(1);
  EXPECT_NE(tab.find("href=\"?u=manager\""), std::string::npos) << tab;
  // Statistics ranks above a Mount Manager; "wide" holds the all-mounts filter.
  EXPECT_EQ(tab.find("?u=stats"), std::string::npos) << tab;
  EXPECT_EQ(tab.find("?u=wide"), std::string::npos) << tab;
  EXPECT_NE(tab.find("name=\"stats\" disabled"), std::string::npos) << tab;

  // The encoded name comes back unchanged through the link.
  PanelExchange edit(PanelRequest("GET", "/admin/users?u=a%25b%2Bc", "admin", "pw"));
  EXPECT_NE(edit.panel->create_user_list(-1).find("Username:</td><td>a%b+c<"), std::string::npos);
  // A Mount Manager typing the address of an account he may not edit gets the list.
  PanelExchange typed(PanelRequest("GET", "/admin/stream/1/users?u=wide", "manager", "pw"));
  EXPECT_EQ(typed.panel->create_user_list(1).find("Username:"), std::string::npos);
}

TEST_F(WebPanelAccountsTest, CreateSaveAndCancelRedirectOnlyWhenTheyWork) {
  struct Case {
    const char* what;
    std::string body;
    bool redirected;
    bool made;
  };
  const Case cases[] = {
      {"a listener", "action=Create&username=dj&password=x1&password-confirm=x1&group=6", true,
       true},
      {"passwords that differ", "action=Create&username=dj&password=x1&password-confirm=x2&group=6",
       false, false},
      {"the placeholder",
       "action=Create&username=dj&password=*******&password-confirm=*******&group=6", false, false},
      {"a group above the manager",
       "action=Create&username=dj&password=x&password-confirm=x&group=3", false, false},
      {"a group the form never offers",
       "action=Create&username=dj&password=x&password-confirm=x&group=9", false, false},
      {"an existing name", "action=Create&username=manager&password=x&password-confirm=x&group=6",
       false, false},
      {"cancel", "action=Cancel", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UserList::Remove("dj");
    PanelExchange ex(Post("/admin/stream/1/users", "manager", c.body));
    const std::string page = ex.panel->create_user_form(nullptr, 1);
    const std::string answer = ex.Received();
    EXPECT_EQ(answer.find("Location: /admin/stream/1/users\r\n") != std::string::npos, c.redirected)
        << answer;
    EXPECT_EQ(page.empty(), c.redirected) << page;
    EXPECT_EQ(Exists("dj"), c.made);
  }
  // Made on a mount tab, a listener gets that mount's "*" filter and shows on the tab.
  PanelExchange made(Post("/admin/stream/1/users", "manager",
                          "action=Create&username=dj&password=x1&password-confirm=x1&group=6"));
  made.panel->create_user_form(nullptr, 1);
  auto dj = UserList::Find("dj");
  EXPECT_EQ(dj->GetAllProperties(1, true).at(1).count("*"), 1u);
  EXPECT_TRUE(UserList::Get("dj", "x1")->Username() == "dj");
  EXPECT_NE(testsupport::ReadFile(dir_.file("users.xml")).find("<username>dj</username>"),
            std::string::npos);

  // Save with differing passwords keeps the password, still applies the group and redirects.
  PanelExchange save(Post("/admin/users?u=dj", "admin",
                          "action=Save&password=new&password-confirm=other&group=5"));
  EXPECT_TRUE(save.panel->create_user_form(dj, -1).empty());
  EXPECT_EQ(dj->GetGroup(), Group::MOUNT_SOURCE);
  EXPECT_TRUE(dj->Authenticate("x1"));
  EXPECT_NE(save.Received().find("Location: /admin/users\r\n"), std::string::npos);
}

// The values of the selected options of the form's Group box.
std::vector<std::string> SelectedGroups(const std::string& page) {
  const std::size_t begin = page.find("<select name=\"group\"");
  const std::size_t end = page.find("</select>", begin);
  std::vector<std::string> selected;
  if (begin == std::string::npos || end == std::string::npos) {
    return selected;
  }
  const std::string box = page.substr(begin, end - begin);
  for (const auto& option : testsupport::FindAll(box, "<option value=\"([0-9]+)\" selected>")) {
    selected.push_back(option[1]);
  }
  return selected;
}

TEST_F(WebPanelAccountsTest, GroupBoxOfANewAccountStartsAtTheLeastPrivilegedGroup) {
  auto dj = Account("dj", Group::MOUNT_MANAGER, 1);
  struct Case {
    const char* what;
    const char* target;
    const char* panel_user;
    int mount;
    bool existing;
    const char* selected;
  };
  const Case cases[] = {
      {"the server-wide page", "/admin/users", "admin", -1, false, "6"},
      {"a mount tab", "/admin/stream/1/users", "admin", 1, false, "5"},
      {"a Mount Manager's mount tab", "/admin/stream/1/users", "manager", 1, false, "5"},
      {"an existing account keeps its own", "/admin/users?u=dj", "admin", -1, true, "4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PanelExchange ex(PanelRequest("GET", c.target, c.panel_user, "pw"));
    const std::string page = ex.panel->create_user_form(c.existing ? dj : nullptr, c.mount);
    EXPECT_EQ(SelectedGroups(page), std::vector<std::string>{c.selected}) << page;
  }
}

TEST_F(WebPanelAccountsTest, MountTabDeleteSparesAccountsRankingAboveThePanelUser) {
  Account("boss", Group::ADMINISTRATOR, 1);
  Account("stats", Group::STATISTICS, 1);
  auto both = Account("both", Group::LISTENER, 1);
  both->AddProperty(2, "*", Kind::ALL);
  Account("only", Group::LISTENER, 1);
  PanelExchange ex(Post("/admin/stream/1/users", "manager",
                        "action=Delete&boss=on&stats=on&both=on&only=on&nobody=on"));
  ex.panel->create_user_list(1);
  EXPECT_TRUE(Exists("boss"));
  EXPECT_TRUE(Exists("stats"));
  EXPECT_FALSE(Exists("only"));
  ASSERT_TRUE(Exists("both"));
  EXPECT_EQ(both->GetAllProperties(-1, false).count(1), 0u);
  EXPECT_EQ(both->GetAllProperties(-1, false).count(2), 1u);

  // On the server-wide page the own account stays.
  PanelExchange own(Post("/admin/users", "admin", "action=Delete&admin=on&both=on"));
  own.panel->create_user_list(-1);
  EXPECT_TRUE(Exists("admin"));
  EXPECT_FALSE(Exists("both"));
}

TEST_F(WebPanelAccountsTest, PropertyListsAddAndDeleteWhereTheUserMay) {
  auto bans = UserList::GetBanUser();
  bans->AddProperty(-1, "10.0.0.1", Kind::IP);
  bans->AddProperty(1, "10.0.0.2", Kind::IP);
  bans->AddProperty(2, "10.0.0.3", Kind::IP);

  // A Mount Manager sees the all-mounts ban disabled and cannot delete it, nor delete in another
  // mount by naming it.
  PanelExchange view(PanelRequest("GET", "/admin/stream/1/bans", "manager", "pw"));
  const std::string list = view.panel->create_property_list(bans, 1);
  EXPECT_NE(list.find("name=\"10.0.0.1\" disabled"), std::string::npos) << list;
  EXPECT_EQ(list.find("10.0.0.3"), std::string::npos) << list;
  PanelExchange other(Post("/admin/stream/1/bans", "manager",
                           "action=Delete&property_list=2&property_list_subform=list&10.0.0.2=on"));
  other.panel->create_property_list(bans, 1);
  EXPECT_EQ(bans->GetAllProperties(1, true).at(1).count("10.0.0.2"), 1u);
  PanelExchange own(Post("/admin/stream/1/bans", "manager",
                         "action=Delete&property_list=1&property_list_subform=list&10.0.0.2=on&"
                         "10.0.0.1=on"));
  own.panel->create_property_list(bans, 1);
  EXPECT_EQ(bans->GetAllProperties(1, true).count(1), 0u);
  EXPECT_EQ(bans->GetAllProperties(-1, true).count(-1), 1u);

  // Adding: the list's Create opens the form, whose Create adds and comes back to the page.
  PanelExchange add(Post("/admin/stream/1/bans?x=1", "manager",
                         "action=Create&property_list_subform=form&property_list=1&target=10.9.8.7&"
                         "type=2"));
  EXPECT_TRUE(add.panel->create_property_list(bans, 1).empty());
  EXPECT_NE(add.Received().find("Location: /admin/stream/1/bans?x=1\r\n"), std::string::npos);
  EXPECT_EQ(bans->GetAllProperties(1, true).at(1).count("10.9.8.0/24"), 1u);
  EXPECT_NE(testsupport::ReadFile(dir_.file("users.xml")).find("10.9.8.0/24"), std::string::npos);
  // A kind the form never offers adds nothing.
  PanelExchange odd(
      Post("/admin/users?m=b", "admin",
           "action=Create&property_list_subform=form&property_list=-1&target=x&type=9"));
  EXPECT_FALSE(odd.panel->create_property_list(bans, -1).empty());
  EXPECT_EQ(bans->GetAllProperties(-1, true).at(-1).count("x"), 0u);

  // An account's access: the Mount Manager can neither add nor delete; an Administrator can.
  auto dj = Account("dj", Group::LISTENER, 1);
  PanelExchange refused(Post("/admin/stream/1/users?u=dj", "manager",
                             "action=Delete&property_list=1&property_list_subform=list&*=on"));
  refused.panel->create_user_form(dj, 1);
  PanelExchange no_form(
      Post("/admin/stream/1/users?u=dj", "manager", "action=Create&property_list_subform=list"));
  EXPECT_EQ(no_form.panel->create_user_form(dj, 1).find("name=\"target\""), std::string::npos);
  EXPECT_EQ(dj->GetAllProperties(1, true).at(1).count("*"), 1u);
  PanelExchange granted(Post("/admin/users?u=dj", "admin",
                             "action=Create&property_list_subform=form&property_list=2&"
                             "target=*&type=4"));
  granted.panel->create_user_form(dj, -1);
  EXPECT_NE(granted.Received().find("Location: /admin/users?u=dj\r\n"), std::string::npos);
  EXPECT_EQ(dj->GetAllProperties(2, true).at(2).count("*"), 1u);
  PanelExchange removed(Post("/admin/users?u=dj", "admin",
                             "action=Delete&property_list=1&property_list_subform=list&*=on"));
  removed.panel->create_user_form(dj, -1);
  EXPECT_EQ(dj->GetAllProperties(1, true).count(1), 0u);
}

TEST_F(WebPanelAccountsTest, SettingsFormsApplyOnlyTheNodesAndKeysTheyOffer) {
  auto root = Config::GetRoot();
  root->GetChild("AdminPass", true)->SetValue("secret");
  root->GetChild("Hostname", true)->SetValue("radio.test");
  auto one = MountList::GetMount(1)->GetConfigNode();
  auto pass = one->GetChild("Pass", true);
  pass->SetValue("sourcepw");
  auto relay = one->GetChild("Relay", true);
  relay->SetValue("http://up:stream@127.0.0.1:9/live");
  auto notify = one->GetChild("NotifyPass", true);
  notify->SetValue("hookpw");
  auto note = one->GetChild("Note", true);
  note->SetValue("old");
  auto front_door = one->GetChild("IsDefault", true);
  front_door->SetValue("0");
  const std::string admin_pass_id = std::to_string(root->GetChild("AdminPass")->GetId());

  PanelExchange server(Post("/admin/configure", "admin",
                            "action=Save&" + DrawnField("/admin/configure", "admin") +
                                admin_pass_id + "=changed&" +
                                std::to_string(root->GetChild("Hostname")->GetId()) +
                                "=&Debug=1&Invented=1&SourceMount9=/sneaky"));
  const std::string form = server.panel->create_root_config();
  EXPECT_EQ(root->GetChild("AdminPass")->GetValue(""), "secret");
  EXPECT_FALSE(root->ChildExists("Hostname"));
  EXPECT_EQ(root->GetChild("Debug")->GetValue(""), "1");
  EXPECT_FALSE(root->ChildExists("Invented"));
  EXPECT_FALSE(root->ChildExists("SourceMount9"));
  EXPECT_EQ(form.find("secret"), std::string::npos) << form;
  // The cleared key is offered again by the Add Entry box (its markup is in the page head).
  const std::string head = server.panel->head_extra.str();
  EXPECT_NE(head.find("<option value=\"Hostname\">"), std::string::npos) << head;
  EXPECT_EQ(head.find("<option value=\"Debug\">"), std::string::npos) << head;

  // The Administrator's mount form shows the relay without its credentials and the notify
  // password hidden.
  PanelExchange view(PanelRequest("GET", "/admin/stream/1/configure", "admin", "pw"));
  const std::string mount_form = view.panel->create_mount_config(1);
  EXPECT_EQ(mount_form.find("up:stream"), std::string::npos) << mount_form;
  EXPECT_NE(mount_form.find("value=\"http://127.0.0.1:9/live\""), std::string::npos);
  EXPECT_NE(mount_form.find("type=\"password\" name=\"" + std::to_string(notify->GetId()) +
                            "\" value=\"hookpw\""),
            std::string::npos)
      << mount_form;
  EXPECT_EQ(mount_form.find("sourcepw"), std::string::npos);

  // A Mount Manager sees none of the Administrator's keys and is offered none of them.
  PanelExchange managed(PanelRequest("GET", "/admin/stream/1/configure", "manager", "pw"));
  const std::string managed_form = managed.panel->create_mount_config(1);
  for (const char* hidden :
       {"Relay", "NotifyPass", "hookpw", "127.0.0.1:9", "sourcepw", "IsDefault"}) {
    EXPECT_EQ(managed_form.find(hidden), std::string::npos) << hidden << "\n" << managed_form;
  }
  EXPECT_NE(managed_form.find("value=\"old\""), std::string::npos) << managed_form;
  const std::string offered = managed.panel->head_extra.str();
  for (const char* key :
       {"Intro", "Relay", "Directory", "Backup", "IsDefault", "NotifyUser", "NotifyPass"}) {
    EXPECT_EQ(offered.find(std::string("<option value=\"") + key + "\">"), std::string::npos)
        << key;
  }
  EXPECT_NE(offered.find("<option value=\"UserMax\">"), std::string::npos) << offered;

  // Nor may it change them, by their nodes or as new keys; the note changes.
  PanelExchange manager(
      Post("/admin/stream/1/configure", "manager",
           "action=Save&" + DrawnField("/admin/stream/1/configure", "manager", 1) +
               std::to_string(pass->GetId()) + "=x&" + std::to_string(relay->GetId()) +
               "=http://127.0.0.2:9/&" + std::to_string(notify->GetId()) + "=stolen&" +
               std::to_string(front_door->GetId()) + "=1&" + std::to_string(note->GetId()) +
               "=new&Intro=/etc/passwd&Directory=http://127.0.0.2:9/yp&Backup=/two&NotifyUser=u&"
               "IsDefault=1&UserMax=5"));
  manager.panel->create_mount_config(1);
  EXPECT_EQ(pass->GetValue(""), "sourcepw");
  EXPECT_EQ(relay->GetValue(""), "http://up:stream@127.0.0.1:9/live");
  EXPECT_EQ(notify->GetValue(""), "hookpw");
  EXPECT_EQ(front_door->GetValue(""), "0");
  EXPECT_EQ(one->GetChildren("IsDefault").size(), 1u);
  EXPECT_EQ(note->GetValue(""), "new");
  for (const char* key : {"Intro", "Directory", "Backup", "NotifyUser"}) {
    EXPECT_FALSE(one->ChildExists(key)) << key;
  }
  EXPECT_EQ(one->GetChild("UserMax")->GetValue(""), "5");

  // An Administrator posting the shown relay back keeps its credentials; a new one replaces it.
  const std::string drawn = DrawnField("/admin/stream/1/configure", "admin", 1);
  PanelExchange same(
      Post("/admin/stream/1/configure", "admin",
           "action=Save&" + drawn + std::to_string(relay->GetId()) + "=http://127.0.0.1:9/live"));
  same.panel->create_mount_config(1);
  EXPECT_EQ(relay->GetValue(""), "http://up:stream@127.0.0.1:9/live");
  PanelExchange moved(Post("/admin/stream/1/configure", "admin",
                           "action=Save&" + drawn + std::to_string(relay->GetId()) +
                               "=http://127.0.0.3:9/live&Relay=http://127.0.0.4:9/b"));
  moved.panel->create_mount_config(1);
  EXPECT_EQ(relay->GetValue(""), "http://127.0.0.3:9/live");
  EXPECT_EQ(one->GetChildren("Relay").size(), 2u);

  PanelExchange missing(PanelRequest("GET", "/admin/stream/7/configure", "admin", "pw"));
  EXPECT_EQ(missing.panel->create_mount_config(7), "Stream ID: 7 is not a configured stream id.");
  PanelExchange defaults(PanelRequest("GET", "/admin/configure_defaults", "manager", "pw"));
  EXPECT_EQ(defaults.panel->create_mount_config(-1),
            "Stream ID: -1 is not a configured stream id.");
}

// Rows are named by node ids, which a restart draws anew: a form not drawn from this start and
// this node, or naming an id its node no longer has, changes nothing at all (its new keys
// included) and says so above the form as it now stands. A post naming no id (a script adding a
// key) needs no origin.
TEST_F(WebPanelAccountsTest, SettingsFormDrawnFromAnotherTreeChangesNothing) {
  auto one = MountList::GetMount(1)->GetConfigNode();
  auto note = one->GetChild("Note", true);
  note->SetValue("old");
  auto removed = one->GetChild("IPUserMax", true);
  removed->SetValue("2");
  const std::string target = "/admin/stream/1/configure";
  const std::string drawn = DrawnField(target, "admin", 1);
  removed->SetValue("");
  const std::string change = std::to_string(note->GetId()) + "=new&UserMax=9";
  const std::string other_mount =
      std::to_string(MountList::GetMount(2)->GetConfigNode()->GetChild("Mount")->GetId());

  struct Case {
    const char* why;
    std::string fields;
  };
  const std::vector<Case> refused = {
      {"no origin", change},
      {"another start",
       "config_form=0-0-4000-8000-0/" + std::to_string(one->GetId()) + "&" + change},
      {"another mount's form", DrawnField("/admin/stream/2/configure", "admin", 2) + change},
      {"a key removed since", drawn + change + "&" + std::to_string(removed->GetId()) + "=3"},
      {"another mount's key", drawn + change + "&" + other_mount + "=/moved"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.why);
    PanelExchange post(Post(target, "admin", "action=Save&" + c.fields));
    const std::string page = post.panel->create_mount_config(1);
    EXPECT_NE(page.find("<td colspan=\"2\" id=\"formNotice\"><b>Nothing was changed: this form "
                        "was drawn before the configuration changed"),
              std::string::npos)
        << page;
    EXPECT_EQ(note->GetValue(""), "old");
    EXPECT_FALSE(one->ChildExists("UserMax"));
    EXPECT_FALSE(one->ChildExists("IPUserMax"));
    EXPECT_EQ(MountList::GetMount(2)->Address(), "/two");
  }

  PanelExchange fresh(Post(target, "admin", "action=Save&" + drawn + change));
  std::string page = fresh.panel->create_mount_config(1);
  EXPECT_EQ(page.find("formNotice"), std::string::npos) << page;
  EXPECT_EQ(note->GetValue(""), "new");
  EXPECT_EQ(one->GetChild("UserMax")->GetValue(""), "9");
  PanelExchange script(Post(target, "admin", "action=Save&Intro=/intro.mp3"));
  page = script.panel->create_mount_config(1);
  EXPECT_EQ(page.find("formNotice"), std::string::npos) << page;
  EXPECT_EQ(one->GetChild("Intro")->GetValue(""), "/intro.mp3");
}

} // namespace
