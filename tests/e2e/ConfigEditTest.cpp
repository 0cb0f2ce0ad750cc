// The configuration file edited by hand while the real server runs, as an operator does: the
// next save, started by a change made in the panel, writes the file by the tree as before, but
// keeps the edited file first and says where; when no copy can be kept, the page that made the
// change says it was not saved, and the change is written by a later save. A group deleted by
// hand and read again (a hang-up) is gone from the settings, the page and the next save; a mount
// deleted in the panel names the group that makes its path's mount next, and the reload that
// makes it says so; a save leaves every line in its file, so another configuration including
// the same file reads what it did; a numberless group added while a renumbered mount keeps its
// number gets a mount at once; an include not followed is listed on the Settings page; and
// numberless groups take the numbers older user files gave rights on.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/BrowserE2E.h"
#include "support/DaemonE2E.h"
#include "support/Patterns.h"
#include "support/ReceiverE2E.h"
#include "support/StreamE2E.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Daemon;
using testsupport::JsonString;
using testsupport::Occurrences;
using testsupport::ReadFile;

// The autosave comes 5 to 7 seconds after the change.
constexpr auto kSaveWait = 15s;
// As long as any server of the suite is given to start, or to read its file again, on a busy
// machine.
constexpr auto kWait = 20s;
constexpr const char* kAdmin = "-u admin:adminpw";
constexpr const char* kAdminLines = "AdminUser=admin\nAdminPass=adminpw\n";

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string StatusOf(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// A change of a server setting saved from the Settings page, which writes the files at once.
std::string SaveFromThePanel(const Daemon& daemon) {
  return daemon.Curl(std::string(kAdmin) + " --data 'action=Save&ClientTimeout=45'",
                     "/admin/configure");
}

// The browser's arguments for the Settings page's lists (settings_left_out.mjs).
std::string ListArguments(int port, const std::string& rows, const std::string& unread,
                          const std::string& screenshot) {
  return "{\"base\": " + JsonString("http://127.0.0.1:" + std::to_string(port)) +
         ", \"user\": \"admin\", \"password\": \"adminpw\", \"rows\": " + rows +
         (unread.empty() ? "" : ", \"unread\": " + unread) +
         ", \"screenshot\": " + JsonString(testsupport::Screenshot(screenshot)) + "}";
}

// A settings form's inputs as a browser posts them: name and value of each, in page order.
std::vector<std::pair<std::string, std::string>> Inputs(const std::string& page) {
  std::vector<std::pair<std::string, std::string>> inputs;
  const std::string input = "<input type=\"(?:text|password|hidden)\" name=\"([^\"]+)\""
                            "(?: value=\"([^\"]*)\")?";
  for (const auto& found : testsupport::FindAll(page, input)) {
    inputs.emplace_back(found[1], found[2]);
  }
  return inputs;
}

// The rows of a settings form: each key shown with its field's name (a node id) and value.
std::map<std::string, std::pair<std::string, std::string>> Rows(const std::string& page) {
  std::map<std::string, std::pair<std::string, std::string>> rows;
  const std::string row = "<td class=\"tableViewIndex\">([^<]+)</td><td><input type=\"(?:text|"
                          "password)\" name=\"([0-9]+)\"(?: value=\"([^\"]*)\")?";
  for (const auto& found : testsupport::FindAll(page, row)) {
    rows[found[1]] = {found[2], found[3]};
  }
  return rows;
}

// curl's options that post these inputs with the form's Save.
std::string PostOf(const std::vector<std::pair<std::string, std::string>>& inputs) {
  std::string options = std::string(kAdmin) + " --data action=Save";
  for (const auto& [name, value] : inputs) {
    options += " --data-urlencode '" + name + "=" + value + "'";
  }
  return options;
}

TEST(ConfigEditE2E, HandEditIsKeptBeforeAPanelChangeIsSaved) {
  if (!testsupport::HaveProgram("curl")) {
    GTEST_SKIP() << "curl is missing";
  }
  testsupport::ReceiverServer server(
      "AdminUser=admin\nAdminPass=adminpw\nHostname=before.example\n");
  ASSERT_TRUE(server.Ready());
  const std::string conf = server.dir().file("quillmoor.conf");
  std::string edited = ReadFile(conf);
  edited.replace(edited.find("before.example"), 14, "edited.example");
  // A setting the edit added (a line of a key nothing reads would stay, as written).
  edited += "YPLog=false\n";
  testsupport::WriteFile(conf, edited);

  const std::string answer =
      server.Curl("-u admin:adminpw --data 'action=Save&ClientTimeout=45'", "/admin/configure");
  ASSERT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  ASSERT_TRUE(testsupport::WaitFor(
      [&] { return ReadFile(conf).find("ClientTimeout=45\n") != std::string::npos; }, kSaveWait))
      << server.EventLog();
  const std::string saved = ReadFile(conf);
  EXPECT_NE(saved.find("Hostname=before.example\n"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("YPLog"), std::string::npos) << saved;

  std::string kept;
  for (const auto& entry : std::filesystem::directory_iterator(server.dir().path())) {
    const std::string name = entry.path().filename().string();
    if (testsupport::Match(name, "quillmoor\\.conf\\.[0-9]{14}\\.bak")) {
      kept = name;
    }
  }
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(ReadFile(server.dir().file(kept)), edited);
  struct stat info {};
  ASSERT_EQ(stat(server.dir().file(kept).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_NE(server.EventLog().find("WARNING: quillmoor.conf was changed since it was last read "
                                   "or saved; it was kept as " +
                                   kept + " before saving"),
            std::string::npos)
      << server.EventLog();
}

// A hand edit of an included file whose name leaves no room for a copy's date and time: the
// panel's change cannot be saved without losing the edit, so the file stays as edited and the
// page says the change was not saved; once the edit is undone, a later save (the watch's, or the
// one at the stop) writes the change.
TEST(ConfigEditE2E, SaveRefusedForWantOfACopyIsSaidOnThePageAndDoneLater) {
  if (!testsupport::HaveProgram("curl")) {
    GTEST_SKIP() << "curl is missing";
  }
  testsupport::TempDir elsewhere;
  const std::string included = elsewhere.file(std::string(240, 'q') + ".conf");
  testsupport::WriteFile(included, "Hostname=before.example\n");
  testsupport::ReceiverServer server("AdminUser=admin\nAdminPass=adminpw\ninclude=" + included +
                                     "\n");
  ASSERT_TRUE(server.Ready());
  const std::string form = server.Curl(kAdmin, "/admin/configure");
  const auto rows = Rows(form);
  ASSERT_EQ(rows.count("Hostname"), 1u) << form;
  std::vector<std::pair<std::string, std::string>> inputs = Inputs(form);
  for (auto& [name, value] : inputs) {
    if (name == rows.at("Hostname").first) {
      value = "after.example";
    }
  }
  const std::string edited = "; by hand\nHostname=before.example\n";
  testsupport::WriteFile(included, edited);

  const std::string answer = server.Curl(PostOf(inputs), "/admin/configure");
  ASSERT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_NE(answer.find("id=\"formNotice\"><b>The change is in effect but could not be saved to "
                        "the configuration file"),
            std::string::npos)
      << answer;
  EXPECT_EQ(Rows(answer).at("Hostname").second, "after.example");
  EXPECT_EQ(ReadFile(included), edited);
  EXPECT_NE(server.EventLog().find("WARNING: " + included +
                                   " was changed since it was last read or saved, and no copy of "
                                   "it could be kept"),
            std::string::npos)
      << server.EventLog();

  testsupport::WriteFile(included, "Hostname=before.example\n");
  server.Stop();
  EXPECT_EQ(ReadFile(included), "Hostname=after.example\n") << server.EventLog();
}

// Groups that make no mount (one whose path an earlier group's mount has, one without a path),
// deleted from the file by the operator as the warnings invite and read again at a hang-up, are
// gone: not told again, not listed, not written back by the next save, nothing at the next
// start.
TEST(ConfigEditE2E, AGroupDeletedByHandStaysDeleted) {
  if (!testsupport::HaveProgram("curl")) {
    GTEST_SKIP() << "curl is missing";
  }
  Daemon daemon;
  const std::string head = daemon.Listen() + kAdminLines + "SourceMount1=/a\n";
  const std::string left_out =
      "Configuration Warning: Source group 2 gives /a, the path of the mount of Source group 1: "
      "a path makes one mount, from the first group that gives it, so group 2 makes none.";
  const std::string no_path =
      "Configuration Error: Mount with no SourceMount3 definition.  Please define SourceMount3.";
  std::string said;
  ASSERT_TRUE(daemon.Start(head + "SourceMount2=/a\nSourceAuth2=1\nSourcePass3=secret3\n", &said));
  EXPECT_EQ(said, left_out + "\n" + no_path + "\n");
  ASSERT_TRUE(testsupport::WaitForMount(daemon.port(), "/a", kWait)) << daemon.Log();
  ASSERT_TRUE(Has(daemon.Curl(kAdmin, "/admin/configure"), "id=\"groupsLeftOut\""));

  // Group 4, new, is made after every group before it was read.
  daemon.Reload(head + "SourceMount4=/b\n");
  ASSERT_TRUE(testsupport::WaitForMount(daemon.port(), "/b", kWait)) << daemon.Log();
  EXPECT_TRUE(testsupport::WaitFor(
      [&] { return !Has(daemon.Curl(kAdmin, "/admin/configure"), "id=\"groupsLeftOut\""); }, 5s))
      << daemon.Curl(kAdmin, "/admin/configure");
  EXPECT_EQ(Occurrences(daemon.Log(), left_out), 1) << daemon.Log();
  EXPECT_EQ(Occurrences(daemon.Log(), no_path), 1) << daemon.Log();

  ASSERT_EQ(StatusOf(SaveFromThePanel(daemon)), "HTTP/1.1 200 OK");
  const std::string saved = ReadFile(daemon.File("q.conf"));
  EXPECT_TRUE(Has(saved, "\nClientTimeout=45\n")) << saved;
  for (const char* gone : {"SourceMount2", "SourceAuth2", "SourcePass3", "secret3"}) {
    EXPECT_FALSE(Has(saved, gone)) << gone << "\n" << saved;
  }
  ASSERT_TRUE(daemon.Stop());
  ASSERT_TRUE(daemon.Start(saved, &said));
  EXPECT_EQ(said, "");
}

// A mount deleted in the panel whose path a group left out also gives: the page after the
// Delete names that group; the hang-up that reads the file again makes the mount from it, with
// its own settings, and says so; a start after it logs which group made the mount.
TEST(ConfigEditE2E, APanelDeleteNamesTheGroupThatMakesThePathsMountNext) {
  if (!testsupport::HaveProgram("curl")) {
    GTEST_SKIP() << "curl is missing";
  }
  Daemon daemon;
  ASSERT_TRUE(daemon.Start(daemon.Listen() + kAdminLines +
                           "SourceMount1=/live\nSourceMount2=/live\nSourceAuth2=1\n"));
  ASSERT_TRUE(testsupport::WaitForMount(daemon.port(), "/stream/1", kWait)) << daemon.Log();
  testsupport::RunBrowser(
      "mount_delete.mjs",
      "{\"base\": " + JsonString("http://127.0.0.1:" + std::to_string(daemon.port())) +
          ", \"user\": \"admin\", \"password\": \"adminpw\", \"path\": \"/live\", "
          "\"notice\": \"Source group 2 gives /live too: at the next reload or start it makes the "
          "mount /live, with its own settings.\", \"screenshot\": " +
          JsonString(testsupport::Screenshot("mount-delete-names-the-next-group")) + "}");
  const std::string saved = ReadFile(daemon.File("q.conf"));
  EXPECT_FALSE(Has(saved, "SourceMount1")) << saved;
  EXPECT_TRUE(Has(daemon.Curl(kAdmin, "/admin/configure"),
                  "left out while the mount of Source group 1 had this path; that mount was "
                  "deleted, and the first group that gives the path makes its mount at the next "
                  "reload or start"));

  daemon.HangUp();
  const std::string made = "Configuration Warning: Source group 2 makes the mount /live now, "
                           "with its own settings: it was left out while the mount of Source "
                           "group 1 had the path.";
  ASSERT_TRUE(testsupport::WaitFor([&] { return Has(daemon.Log(), made); }, kWait)) << daemon.Log();
  EXPECT_TRUE(testsupport::WaitForMount(daemon.port(), "/stream/2", kWait)) << daemon.Log();
  EXPECT_TRUE(testsupport::WaitFor(
      [&] { return !Has(daemon.Curl(kAdmin, "/admin/configure"), "id=\"groupsLeftOut\""); }, 5s));

  ASSERT_TRUE(daemon.Stop());
  ASSERT_TRUE(daemon.Start(ReadFile(daemon.File("q.conf"))));
  // The line follows the mount's start; the log is written by a thread of its own.
  EXPECT_TRUE(testsupport::WaitFor(
      [&] {
        const std::string log = daemon.Log();
        return Has(log.substr(log.rfind("PID: ")), "Source group 2 makes the mount /live\n");
      },
      kWait))
      << daemon.Log();
}

// Two servers include one file, each giving its own group 1 a path after it. A save of the first
// with no mount setting changed leaves the path in its own file, so the second, started again,
// reads its own path as before.
TEST(ConfigEditE2E, ASaveLeavesEachLineInItsFileForAnotherThatIncludesIt) {
  if (!testsupport::HaveProgram("curl")) {
    GTEST_SKIP() << "curl is missing";
  }
  testsupport::TempDir shared;
  const std::string included = shared.file("inc.conf");
  testsupport::WriteFile(included, "SourcePass1=one\n");
  Daemon first;
  Daemon second;
  const std::string main_of_first =
      first.Listen() + kAdminLines + "include=" + included + "\nSourceMount1=/a\n";
  ASSERT_TRUE(first.Start(main_of_first));
  ASSERT_TRUE(
      second.Start(second.Listen() + kAdminLines + "include=" + included + "\nSourceMount1=/b\n"));
  ASSERT_TRUE(testsupport::WaitForMount(first.port(), "/a", kWait)) << first.Log();
  ASSERT_TRUE(testsupport::WaitForMount(second.port(), "/b", kWait)) << second.Log();

  ASSERT_EQ(StatusOf(SaveFromThePanel(first)), "HTTP/1.1 200 OK");
  EXPECT_EQ(ReadFile(first.File("q.conf")), main_of_first + "ClientTimeout=45\n");
  EXPECT_EQ(ReadFile(included), "SourcePass1=one\n");

  ASSERT_TRUE(second.Stop());
  std::string said;
  ASSERT_TRUE(second.Start(ReadFile(second.File("q.conf")), &said));
  EXPECT_EQ(said, "");
  EXPECT_TRUE(testsupport::WaitForMount(second.port(), "/b", kWait)) << second.Log();
  EXPECT_EQ(StatusOf(second.Curl("", "/a")), "HTTP/1.1 404 Not Found");
}

// While a mount renumbered by hand keeps its old number (until the next start), a numberless
// group added and read at a hang-up takes a number no mount holds, and its mount is made at
// once. A numbered group given the kept number waits for the start: told, and listed on the
// Settings page.
TEST(ConfigEditE2E, AGroupAddedDuringARenumberingIsMadeOrListed) {
  if (!testsupport::HaveProgram("curl")) {
    GTEST_SKIP() << "curl is missing";
  }
  Daemon daemon;
  const std::string head = daemon.Listen() + kAdminLines;
  ASSERT_TRUE(daemon.Start(head + "SourceMount1=/a\n"));
  ASSERT_TRUE(testsupport::WaitForMount(daemon.port(), "/a", kWait)) << daemon.Log();
  daemon.Reload(head + "SourceMount2=/a\n");
  ASSERT_TRUE(testsupport::WaitFor(
      [&] { return Has(daemon.Log(), "Source group 2 gives /a number 2, which takes effect"); },
      kWait))
      << daemon.Log();

  daemon.Reload(head + "SourceMount2=/a\nSourceMount=/new\n");
  ASSERT_TRUE(testsupport::WaitForMount(daemon.port(), "/new", kWait)) << daemon.Log();
  EXPECT_TRUE(testsupport::WaitFor(
      [&] { return Has(daemon.Log(), "Source group 3 makes the mount /new\n"); }, kWait))
      << daemon.Log();
  EXPECT_TRUE(testsupport::WaitForMount(daemon.port(), "/stream/3", kWait));
  EXPECT_FALSE(Has(daemon.Curl(kAdmin, "/admin/configure"), "id=\"groupsLeftOut\""));

  daemon.Reload(head + "SourceMount2=/a\nSourceMount=/new\nSourceMount1=/later\n");
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        return Has(daemon.Log(), "Configuration Warning: Source group 1 gives /later number 1, "
                                 "which /a keeps until the next start: /later starts then.");
      },
      kWait))
      << daemon.Log();
  ASSERT_TRUE(testsupport::WaitFor(
      [&] { return Has(daemon.Curl(kAdmin, "/admin/configure"), "id=\"groupsLeftOut\""); }, 5s));
  testsupport::RunBrowser("settings_left_out.mjs",
                          ListArguments(daemon.port(),
                                        "[[\"Source group 1\", \"/later\", \"starts at the next "
                                        "start: /a keeps number 1 until then\"]]",
                                        "", "settings-group-waits-for-the-start"));
}

// A file included twice and a missing include: told on the console of a daemon's start and in
// the event log, and listed on the Settings page with the lines not read.
TEST(ConfigEditE2E, IncludesNotFollowedAreToldAndListed) {
  if (!testsupport::HaveProgram("curl")) {
    GTEST_SKIP() << "curl is missing";
  }
  Daemon daemon;
  testsupport::WriteFile(daemon.File("inc.conf"), "SourceMount1=/a\n");
  std::string said;
  ASSERT_TRUE(daemon.Start(daemon.Listen() + kAdminLines +
                               "include=inc.conf\nSourceMount2=/a\ninclude=./inc.conf\n"
                               "include=absent.conf\n",
                           &said));
  const std::string twice = "Configuration Error: ./inc.conf included at line 6 of q.conf was "
                            "read already, ignored: a file is read once.";
  const std::string absent = "WARNING: absent.conf could not be loaded";
  const std::string left_out = "Configuration Warning: Source group 2 gives /a, the path of the "
                               "mount of Source group 1: a path makes one mount, from the first "
                               "group that gives it, so group 2 makes none.";
  EXPECT_EQ(said, twice + "\n" + absent + "\n" + left_out + "\n");
  ASSERT_TRUE(testsupport::WaitForMount(daemon.port(), "/a", kWait)) << daemon.Log();
  for (const std::string& told : {twice, absent}) {
    EXPECT_TRUE(testsupport::WaitFor([&] { return Occurrences(daemon.Log(), told) == 1; }, kWait))
        << told << "\n"
        << daemon.Log();
  }
  testsupport::RunBrowser(
      "settings_left_out.mjs",
      ListArguments(daemon.port(),
                    "[[\"Source group 2\", \"/a\", \"left out: the mount of Source group 1 has "
                    "this path, and a path makes one mount\"]]",
                    "[[\"include\", \"line 6 of q.conf\", \"./inc.conf was read already: a file "
                    "is read once\"], [\"include\", \"line 7 of q.conf\", \"absent.conf could "
                    "not be read\"]]",
                    "settings-includes-not-followed"));
}

// Numberless groups new to the configuration are numbered from the one started last: beside
// group 1, /a then /b become /a 3 and /b 2, the numbers a user file written for them gave its
// rights on (no path was kept then). A save writes those numbers in place, and a start reads the
// same.
TEST(ConfigEditE2E, NumberlessGroupsTakeTheNumbersOlderUserFilesGaveRightsOn) {
  if (!testsupport::HaveProgram("curl")) {
    GTEST_SKIP() << "curl is missing";
  }
  const std::string users =
      "<userlist version=\"1.0\"><users>"
      "<user><username>admin</username><password>adminpw</password><usergroup>Administrator"
      "</usergroup><properties><property mount=\"-1\"><filter type=\"All\">*</filter>"
      "</property></properties></user>"
      "<user><username>bdj</username><password>bpw</password><usergroup>Mount Source"
      "</usergroup><properties><property mount=\"2\"><filter type=\"All\">*</filter>"
      "</property></properties></user></users></userlist>\n";
  testsupport::ReceiverServer server(
      std::string(kAdminLines) + "SourceMount1=/x\nSourceMount=/a\nSourceMount=/b\n", users);
  ASSERT_TRUE(server.Ready());
  const auto put = [&](const std::string& path) {
    return StatusOf(server.Curl("-m 3 -X PUT -u bdj:bpw -H 'Content-Type: audio/mpeg' "
                                "--data-binary ''",
                                path));
  };
  // The `times`-th source bdj sent to /b is accepted.
  const auto expect_bdj_sends_to_b_only = [&](int times) {
    ASSERT_TRUE(testsupport::WaitForMount(server.port(), "/b", kWait)) << server.EventLog();
    EXPECT_EQ(put("/a"), "HTTP/1.1 401 Unauthorized");
    put("/b");
    EXPECT_TRUE(testsupport::WaitFor(
        [&] {
          return Occurrences(server.EventLog(), "Source accepted on /b, account bdj") == times;
        },
        kWait))
        << server.EventLog();
  };
  expect_bdj_sends_to_b_only(1);
  const std::string conf = server.dir().file("quillmoor.conf");
  ASSERT_EQ(StatusOf(server.Curl(std::string(kAdmin) + " --data 'action=Save&ClientTimeout=45'",
                                 "/admin/configure")),
            "HTTP/1.1 200 OK");
  EXPECT_TRUE(Has(ReadFile(conf), "\nSourceMount1=/x\nSourceMount3=/a\nSourceMount2=/b\n"))
      << ReadFile(conf);
  server.Stop();
  ASSERT_TRUE(server.Restart());
  expect_bdj_sends_to_b_only(2);
}

} // namespace
