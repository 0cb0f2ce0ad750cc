// The console commands of a foreground server in a real terminal: quit with confirmation,
// reload, save, words that are no command, and Ctrl-C while the console waits. The server runs
// inside a private tmux server that is killed at the end.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>

#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WaitFor;
using testsupport::WriteFile;

constexpr auto kWait = 10s;
// A generous bound for a whole stop.
constexpr auto kStopWait = 15s;

std::string Quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

class ConsoleTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!testsupport::HaveProgram("tmux")) {
      GTEST_SKIP() << "tmux is not installed";
    }
    std::random_device random;
    socket_ = "qm-console-" + std::to_string(getpid()) + "-" + std::to_string(random());
    port_ = testsupport::FreePort();
    WriteFile(dir_.file("q.conf"),
              "Listen=127.0.0.1:" + std::to_string(port_) + "\nRealtimeLog=True\n");
    // The shell stays to report the exit status; it only catches the signals, so the server
    // starts with their default handling.
    const std::string program =
        "trap : INT TERM; " + Quote(QUILLMOOR_BINARY) + " q.conf; echo \"exit status $?\"";
    int status = -1;
    Tmux("new-session -d -x 160 -y 50 -c " + Quote(dir_.path()) + " sh -c " + Quote(program) +
             " \\; set-option -w remain-on-exit on",
         &status);
    ASSERT_EQ(status, 0);
    ASSERT_TRUE(WaitForLog("Starting thread pool")) << Log();
  }
  void TearDown() override { Tmux("kill-server"); }

  std::string Log() { return ReadFile(dir_.file("quillmoor.log")); }
  bool WaitForLog(const std::string& text, std::size_t times = 1) {
    return WaitFor([&] { return Count(Log(), text) >= times; }, kWait);
  }
  void Type(const std::string& text) {
    Tmux("send-keys -t 0 -l " + Quote(text));
    Tmux("send-keys -t 0 Enter");
  }
  std::string Screen() { return Tmux("capture-pane -p -t 0 -S -"); }
  bool WaitForScreen(const std::string& text, std::chrono::milliseconds timeout = kWait) {
    return WaitFor([&] { return Screen().find(text) != std::string::npos; }, timeout);
  }
  std::string Tmux(const std::string& args, int* status = nullptr) {
    return testsupport::Run("tmux -L " + socket_ + " " + args + " 2>/dev/null", status);
  }

  TempDir dir_;
  std::string socket_;
  int port_ = 0;
};

TEST_F(ConsoleTest, CommandsAndConfirmedQuit) {
  // "x" asks; any answer but y or yes lets the server run on.
  Type("x");
  ASSERT_TRUE(WaitForScreen("Are you sure you wish to quit Quillmoor? [Y or yes to confirm]"))
      << Screen();
  Type("no");
  // Commands are lower case: "X" is no command, so "yes" after it is just another word.
  Type("X");
  Type("yes");

  // "s" writes the configuration file: proof that the console still takes commands.
  const std::string conf = dir_.file("q.conf");
  std::filesystem::remove(conf);
  Type("s");
  ASSERT_TRUE(WaitFor(
      [&] {
        return ReadFile(conf).find("Listen=127.0.0.1:" + std::to_string(port_)) !=
               std::string::npos;
      },
      kWait))
      << Log();

  // "r" loads the file again.
  ASSERT_EQ(Count(Log(), "Configuration loaded from q.conf"), 1u) << Log();
  Type("r");
  ASSERT_TRUE(WaitForLog("Configuration loaded from q.conf", 2)) << Log();
  EXPECT_EQ(Screen().find("exit status"), std::string::npos) << Screen();

  Type("x");
  Type("YES");
  ASSERT_TRUE(WaitForScreen("exit status 0", kStopWait)) << Screen();
  EXPECT_NE(Screen().find("Logging Thread shutting down"), std::string::npos);
  EXPECT_EQ(Log().find("Received termination request"), std::string::npos) << Log();
}

// Ctrl-C stops the server while its console waits for a word, without one being typed.
TEST_F(ConsoleTest, CtrlCWhileTheConsoleWaits) {
  Tmux("send-keys -t 0 C-c");
  ASSERT_TRUE(WaitForScreen("exit status 0", kStopWait)) << Screen();
  EXPECT_NE(Log().find("Received termination request, shutting down..."), std::string::npos)
      << Log();
}

} // namespace
