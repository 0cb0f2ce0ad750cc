// The real server with Source groups in its configuration file: the messages for invalid
// groups in group order, a group added to the file and taken in by the console command "r",
// every mount closed down on SIGTERM, and a mount deleted in the panel while ffmpeg feeds it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "support/StreamE2E.h"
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
                             "SourcePass3=secret\n"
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

// The server reads its console from a FIFO that the test writes.
class ConsoleServer {
public:
  explicit ConsoleServer(const std::string& config_text) {
    WriteFile(dir.file("quillmoor.conf"), config_text);
    const std::string console = dir.file("console");
    if (mkfifo(console.c_str(), 0600) != 0) {
      return;
    }
    server = std::make_unique<Child>(
        std::vector<std::string>{"sh", "-c", "exec \"$0\" quillmoor.conf < console",
                                 QUILLMOOR_BINARY},
        dir.path(), dir.file("stdout"), dir.file("stderr"));
    // Read and write, so the open never waits for the server and the console never sees an end.
    input = open(console.c_str(), O_RDWR);
  }
  ~ConsoleServer() {
    if (server) {
      server->Signal(SIGTERM);
      server->Wait(15s);
    }
    if (input >= 0) {
      close(input);
    }
  }
  bool Type(const std::string& line) {
    return write(input, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  }
  std::string Log() const { return ReadFile(dir.file("quillmoor.log")); }
  bool WaitForLog(const std::string& text, int times = 1) const {
    return WaitFor([&] { return Count(Log(), text) >= times; }, kLogWait);
  }

  TempDir dir;
  std::unique_ptr<Child> server;
  int input = -1;
};

// Deleting a mount disconnects its encoder with a line in the event log, and the emptied group
// it leaves gives a later reload nothing to report.
TEST(MountConfig, DeletedMountDropsItsEncoderAndLeavesNothingToReload) {
  for (const char* tool : {"ffmpeg", "curl"}) {
    if (!testsupport::HaveProgram(tool)) {
      GTEST_SKIP() << tool << " is missing";
    }
  }
  const int port = testsupport::FreePort();
  ConsoleServer console("Listen=127.0.0.1:" + std::to_string(port) +
                        "\nScreenLog=false\nAdminUser=admin\nAdminPass=adminpw\n"
                        "SourceMount1=/stays\nSourceMount2=/gone\nSourceUser2=deejay\n"
                        "SourcePass2=secret\n");
  ASSERT_GE(console.input, 0);
  ASSERT_TRUE(testsupport::WaitForMount(port, "/gone", kLogWait)) << console.Log();
  auto encoder = testsupport::PushMp3(port, "/gone", "deejay", "secret", false, 120);
  ASSERT_TRUE(testsupport::WaitForLive(port, "/gone", 15s)) << console.Log();

  const std::string answer =
      testsupport::Run("curl -s -m 10 -o /dev/null -w '%{http_code}' -u admin:adminpw -d "
                       "'action=Delete&%2Fgone=on' http://127.0.0.1:" +
                       std::to_string(port) + "/admin");
  EXPECT_EQ(answer, "200");
  EXPECT_TRUE(console.WaitForLog("> Source Disconnected: mount /gone deleted")) << console.Log();
  EXPECT_TRUE(encoder->Wait(10s)) << "the encoder's connection was closed";
  EXPECT_FALSE(testsupport::WaitForLive(port, "/gone", 1s));

  // Once the deletion is saved, a group added to the file tells when a reload has walked the
  // groups, the emptied one among them.
  const std::string file = console.dir.file("quillmoor.conf");
  ASSERT_TRUE(WaitFor([&] { return ReadFile(file).find("/gone") == std::string::npos; }, 15s))
      << ReadFile(file);
  WriteFile(file, ReadFile(file) + "SourceMount3=/later\n");
  ASSERT_TRUE(console.Type("r\n"));
  ASSERT_TRUE(testsupport::WaitForMount(port, "/later", kLogWait)) << console.Log();
  const std::string text = console.Log();
  EXPECT_EQ(text.find("Configuration Error"), std::string::npos) << text;
}

} // namespace
