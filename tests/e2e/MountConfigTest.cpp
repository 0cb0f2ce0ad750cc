// The real server with Source groups in its configuration file: the messages for invalid
// groups in group order, a group added to the file and taken in by the console command "r",
// and every mount closed down on SIGTERM.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WaitFor;
using testsupport::WriteFile;

constexpr auto kLogWait = 10s;

const char* const kSlashTwo = "Configuration Error: SourceMount2 must start with /.";
const char* const kNoMountThree =
    "Configuration Error: Mount with no SourceMount3 definition.  Please define SourceMount3.";
const char* const kRootFour =
    "Configuration Error: Definition of / or /;* as SourceMounts are illegal, use "
    "SourceIsDefault4=Yes instead.";

int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

TEST(MountConfig, GroupsLoadReloadAndCloseWithTheServer) {
  TempDir dir;
  const std::string config = dir.file("quillmoor.conf");
  const std::string log = dir.file("quillmoor.log");
  const std::string groups = "SourceMount1=/a\n"
                             "SourceMount2=live\n"
                             "SourcePassword3=secret\n"
                             "SourceMount4=/\n"
                             "SourceMount5=/b\n";
  const std::string settings = "Listen=127.0.0.1:" + std::to_string(testsupport::FreePort()) +
                               "\nScreenLog=false\nRealtimeLog=false\nW3CLogFile=0\n";
  WriteFile(config, settings + groups);
  const std::string console = dir.file("console");
  ASSERT_EQ(mkfifo(console.c_str(), 0600), 0);

  Child server({"sh", "-c", "exec \"$0\" quillmoor.conf < console", QUILLMOOR_BINARY}, dir.path(),
               dir.file("stdout"), dir.file("stderr"));
  // Read and write, so the open never waits for the server and the console never sees an end.
  const int input = open(console.c_str(), O_RDWR);
  ASSERT_GE(input, 0);

  ASSERT_TRUE(WaitFor([&] { return ReadFile(log).find(kRootFour) != std::string::npos; }, kLogWait))
      << ReadFile(log);
  std::string text = ReadFile(log);
  const auto two = text.find(kSlashTwo);
  const auto three = text.find(kNoMountThree);
  const auto four = text.find(kRootFour);
  ASSERT_NE(two, std::string::npos);
  ASSERT_NE(three, std::string::npos);
  EXPECT_LT(two, three);
  EXPECT_LT(three, four);

  WriteFile(config, settings + groups + "SourceMount6=/c\n");
  const std::string reload = "r\n";
  ASSERT_EQ(write(input, reload.data(), reload.size()), static_cast<ssize_t>(reload.size()));
  ASSERT_TRUE(WaitFor([&] { return Count(ReadFile(log), kRootFour) == 2; }, kLogWait))
      << ReadFile(log);
  text = ReadFile(log);
  EXPECT_EQ(Count(text, kSlashTwo), 2);
  EXPECT_EQ(Count(text, kNoMountThree), 2);

  server.Signal(SIGTERM);
  int status = -1;
  ASSERT_TRUE(server.Wait(15s, &status));
  close(input);
  EXPECT_EQ(status, 0);
  text = ReadFile(log);
  for (const char* path : {"/a", "/b", "/c"}) {
    EXPECT_EQ(Count(text, std::string("Closing Mount ") + path + " down"), 1) << path << "\n"
                                                                              << text;
  }
  EXPECT_EQ(Count(text, "Closing Mount "), 3) << text;
  EXPECT_EQ(Count(text, "already defined"), 0) << text;
}

} // namespace
