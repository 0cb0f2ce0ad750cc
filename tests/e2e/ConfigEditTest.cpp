// The configuration file edited by hand while the real server runs: the next save, started by a
// change made in the panel, writes the file by the tree as before, but keeps the edited file
// first and says where; when no copy can be kept, the page that made the change says it was not
// saved, and the change is written by a later save.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/Patterns.h"
#include "support/ReceiverE2E.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ReadFile;

// The autosave comes 5 to 7 seconds after the change.
constexpr auto kSaveWait = 15s;
constexpr const char* kAdmin = "-u admin:adminpw";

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

} // namespace
