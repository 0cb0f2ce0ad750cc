// The configuration file edited by hand while the real server runs: the next save, started by a
// change made in the panel, writes the file by the tree as before, but keeps the edited file
// first and says where.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>

#include "support/ReceiverE2E.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ReadFile;

// The autosave comes 5 to 7 seconds after the change.
constexpr auto kSaveWait = 15s;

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
  edited += "HandAdded=yes\n";
  testsupport::WriteFile(conf, edited);

  const std::string answer =
      server.Curl("-u admin:adminpw --data 'action=Save&ClientTimeout=45'", "/admin/configure");
  ASSERT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  ASSERT_TRUE(testsupport::WaitFor(
      [&] { return ReadFile(conf).find("ClientTimeout=45\n") != std::string::npos; }, kSaveWait))
      << server.EventLog();
  const std::string saved = ReadFile(conf);
  EXPECT_NE(saved.find("Hostname=before.example\n"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("HandAdded"), std::string::npos) << saved;

  std::string kept;
  for (const auto& entry : std::filesystem::directory_iterator(server.dir().path())) {
    const std::string name = entry.path().filename().string();
    if (std::regex_match(name, std::regex("quillmoor\\.conf\\.[0-9]{14}\\.bak"))) {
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

} // namespace
