// A mount's Configure tab on the real server, seen with curl by each role that may open it: the
// keys that reach out of the mount (its directories, its fallback, the front door `/`, the
// notification account) are shown to and changed by Administrators alone; a Mount Source and a
// Mount Manager change the mount's other keys, and a post of their own making changes no more.
// The notification password is in no page that either of them can open.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/PanelExchange.h"
#include "support/ReceiverE2E.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ReadFile;
using testsupport::ReceiverServer;

constexpr const char* kNotifyPass = "hook-secret-pw";
constexpr const char* kNotifyUser = "hookuser";
constexpr const char* kBackup = "/members";
constexpr const char* kOwnKeys[] = {"Directory", "Backup", "IsDefault", "NotifyUser", "NotifyPass"};

// "solo" sends to /live alone; "keeper" manages /live and /members.
constexpr const char* kUsers = R"(<userlist version="1.0"><users>
    <user><username>solo</username><password>solopw</password><usergroup>Mount Source</usergroup>
      <properties><property mount="1"><filter type="All">*</filter></property></properties>
    </user>
    <user><username>keeper</username><password>keeperpw</password><usergroup>Mount Manager</usergroup>
      <properties><property mount="1"><filter type="All">*</filter></property>
        <property mount="2"><filter type="All">*</filter></property></properties>
    </user>
</users></userlist>
)";

// The directory address names a loopback port where nothing listens.
std::string Config(const std::string& directory) {
  return std::string("AdminUser=admin\nAdminPass=adminpw\n"
                     "SourceMount1=/live\nSourceDirectory1=") +
         directory + "\nSourceBackup1=" + kBackup + "\nSourceNotifyUser1=" + kNotifyUser +
         "\nSourceNotifyPass1=" + kNotifyPass +
         "\nSourceIsDefault1=0\nSourceNote1=first\n"
         "SourceMount2=/members\nSourceAuth2=1\n";
}

// The row of `key` in a settings form: the node id its input is named by, or "" without one.
std::string NodeId(const std::string& form, const std::string& key) {
  const std::string row = "<td class=\"tableViewIndex\">" + key + "</td><td><input type=\"";
  const std::size_t at = form.find(row);
  if (at == std::string::npos) {
    return "";
  }
  const std::size_t name = form.find("name=\"", at) + 6;
  return form.substr(name, form.find('"', name) - name);
}

// The field that ties a post to the form it was drawn from, as "name=value&".
std::string Origin(const std::string& form) {
  const std::string field = "name=\"config_form\" value=\"";
  const std::size_t at = form.find(field);
  if (at == std::string::npos) {
    ADD_FAILURE() << "no origin field\n" << form;
    return "";
  }
  const std::size_t value = at + field.size();
  return "config_form=" + form.substr(value, form.find('"', value) - value) + "&";
}

struct Role {
  const char* name;
  const char* login;
  const char* group;
};
constexpr Role kRoles[] = {{"solo", "solo:solopw", "Mount Source"},
                           {"keeper", "keeper:keeperpw", "Mount Manager"}};

class PanelMountSettingsE2E : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(testsupport::HaveProgram("curl"));
    directory = "http://127.0.0.1:" + std::to_string(testsupport::FreePort()) + "/cgi-bin/yp-cgi";
    server = std::make_unique<ReceiverServer>(Config(directory), kUsers);
    ASSERT_TRUE(server->Ready()) << ReadFile(server->dir().file("stderr.txt"));
    ASSERT_TRUE(testsupport::WaitFor(
        [&] { return testsupport::StatusLine(Page("keeper:keeperpw", "/admin")) == kOk; }, 20s));
  }
  std::string Page(const std::string& login, const std::string& path) const {
    return server->Curl("-u " + login, path);
  }
  std::string Post(const std::string& login, const std::string& path,
                   const std::string& form) const {
    return server->Curl("-u " + login + " -d '" + form + "'", path);
  }
  std::string AdminForm() const { return Page("admin:adminpw", "/admin/stream/1/configure"); }

  static constexpr const char* kOk = "HTTP/1.1 200 OK";
  std::string directory;
  std::unique_ptr<ReceiverServer> server;
};

TEST_F(PanelMountSettingsE2E, OnlyAdministratorsSeeAndChangeTheKeysThatReachOut) {
  const std::string before = AdminForm();
  for (const char* key : kOwnKeys) {
    ASSERT_NE(NodeId(before, key), "") << key << "\n" << before;
  }
  EXPECT_NE(before.find("type=\"password\" name=\"" + NodeId(before, "NotifyPass") + "\" value=\"" +
                        kNotifyPass + "\""),
            std::string::npos);

  for (const Role& role : kRoles) {
    SCOPED_TRACE(role.group);
    const std::string form = Page(role.login, "/admin/stream/1/configure");
    ASSERT_EQ(testsupport::StatusLine(form), kOk);
    ASSERT_NE(NodeId(form, "Note"), "") << form;
    for (const char* key : kOwnKeys) {
      EXPECT_EQ(NodeId(form, key), "") << key << " is shown";
      EXPECT_EQ(form.find(std::string("<option value=\"") + key + "\">"), std::string::npos)
          << key << " is offered";
    }
    EXPECT_NE(form.find("<option value=\"UserMax\">"), std::string::npos);
    EXPECT_EQ(form.find(directory), std::string::npos);

    // Their nodes by id and new keys of their names, posted by hand, change nothing; the note
    // and a new key of the mount's own do.
    const std::string note = std::string("by-") + role.name;
    std::string post = Origin(form) + "action=Save&" + NodeId(form, "Note") + "=" + note +
                       "&UserMax=7&Directory=http://127.0.0.1:9/&Backup=/live&IsDefault=1"
                       "&NotifyUser=forged&NotifyPass=forged";
    for (const char* key : kOwnKeys) {
      post += "&" + NodeId(before, key) + "=forged";
    }
    EXPECT_EQ(testsupport::StatusLine(Post(role.login, "/admin/stream/1/configure", post)), kOk);
    const std::string after = AdminForm();
    EXPECT_NE(after.find("value=\"" + note + "\""), std::string::npos) << after;
    const std::string user_max = NodeId(after, "UserMax");
    EXPECT_NE(user_max, "") << after;
    EXPECT_EQ(after.find("forged"), std::string::npos) << after;
    EXPECT_EQ(after.find("127.0.0.1:9/"), std::string::npos) << after;
    for (const char* key : kOwnKeys) {
      EXPECT_EQ(NodeId(after, key), NodeId(before, key)) << key;
    }
    // Cleared, so that the next role is offered it again.
    Post("admin:adminpw", "/admin/stream/1/configure",
         Origin(after) + "action=Save&" + user_max + "=");
  }

  // The Administrator changes them.
  EXPECT_EQ(testsupport::StatusLine(Post(
                "admin:adminpw", "/admin/stream/1/configure",
                Origin(before) + "action=Save&" + NodeId(before, "NotifyPass") + "=new-hook-pw&" +
                    NodeId(before, "Backup") + "=&Directory=http://127.0.0.1:9/second")),
            kOk);
  const std::string changed = AdminForm();
  EXPECT_NE(changed.find("value=\"new-hook-pw\""), std::string::npos) << changed;
  EXPECT_EQ(NodeId(changed, "Backup"), "");
  EXPECT_EQ(testsupport::Occurrences(changed, "<td class=\"tableViewIndex\">Directory</td>"), 2);

  // And the file the tree's watch writes holds the Administrator's values, no forged one.
  const std::string file = server->dir().file("quillmoor.conf");
  ASSERT_TRUE(testsupport::WaitFor(
      [&] { return ReadFile(file).find("SourceNotifyPass1=new-hook-pw\n") != std::string::npos; },
      15s))
      << ReadFile(file);
  const std::string saved = ReadFile(file);
  EXPECT_NE(saved.find("SourceNote1=by-keeper\n"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("forged"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("SourceBackup1"), std::string::npos) << saved;
  EXPECT_NE(saved.find("SourceIsDefault1=0\n"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("SourceIsDefault1=1"), std::string::npos) << saved;
}

// Every page of the area that a Mount Source or a Mount Manager may open, and the public ones,
// keep the notification account to themselves.
TEST_F(PanelMountSettingsE2E, NotificationAccountIsInNoPageOfOtherRoles) {
  std::vector<std::string> paths = {"/", "/index.html", "/view/1/", "/status.xml", "/status.json"};
  for (const WebPanel::Route& route : WebPanel::Routes()) {
    if (route.match == WebPanel::Match::EXACT &&
        std::string_view(route.path).starts_with("/admin") &&
        route.rule.access != WebPanel::Access::ADMINISTRATOR) {
      paths.push_back(route.path);
    }
  }
  for (const WebPanel::StreamTab& tab : WebPanel::StreamTabs()) {
    for (const char* id : {"1", "2"}) {
      paths.push_back(std::string("/admin/stream/") + id + "/" + tab.tab);
    }
    // A user with one mount has its tabs under every path of the area.
    paths.push_back(std::string("/admin/") + tab.tab);
  }

  for (const Role& role : kRoles) {
    for (const std::string& path : paths) {
      SCOPED_TRACE(std::string(role.group) + " " + path);
      const std::string page = Page(role.login, path);
      ASSERT_NE(testsupport::StatusLine(page), "");
      EXPECT_NE(testsupport::StatusLine(page), "HTTP/1.1 401 Unauthorized");
      EXPECT_EQ(page.find(kNotifyPass), std::string::npos);
      EXPECT_EQ(page.find(kNotifyUser), std::string::npos);
    }
  }
  // The Administrator's Configure tab is where they are.
  EXPECT_NE(AdminForm().find(kNotifyPass), std::string::npos);
}

} // namespace
