// The event log's console in a real terminal: the start banner, "Event Log:", logged lines,
// the status line, and switching ScreenLog and RealtimeLog while the log runs. The log is
// started by a small tool program inside a private tmux server.

#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ReadFile;
using testsupport::Run;
using testsupport::TempDir;
using testsupport::WaitFor;

constexpr auto kScreenWait = 10s;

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

std::vector<std::string> Rows(const std::string& screen) {
  std::vector<std::string> rows;
  std::string::size_type start = 0;
  while (start < screen.size()) {
    const auto end = screen.find('\n', start);
    rows.push_back(screen.substr(start, end - start));
    start = end == std::string::npos ? screen.size() : end + 1;
  }
  while (!rows.empty() && rows.back().find_first_not_of(' ') == std::string::npos) {
    rows.pop_back();
  }
  return rows;
}

// A tmux server of this test's own, killed at the end.
class Terminal {
public:
  Terminal() {
    std::random_device random;
    socket_ = "qm-console-" + std::to_string(getpid()) + "-" + std::to_string(random());
  }
  ~Terminal() { Tmux("kill-server"); }

  bool Start(const std::string& workdir, const std::string& program) {
    int status = -1;
    // The pane stays after the program ends, so that its last words can be read.
    Tmux("new-session -d -x 160 -y 50 -c " + Quote(workdir) + " " + Quote(program) +
             " \\; set-option -w remain-on-exit on",
         &status);
    return status == 0;
  }
  void Type(const std::string& text) {
    Tmux("send-keys -t 0 -l " + Quote(text));
    Tmux("send-keys -t 0 Enter");
  }
  // The whole pane with its history, one row per line.
  std::string Screen() { return Tmux("capture-pane -p -t 0 -S -"); }
  bool WaitForScreen(const std::string& text) {
    return WaitFor([&] { return Screen().find(text) != std::string::npos; }, kScreenWait);
  }

private:
  std::string Tmux(const std::string& args, int* status = nullptr) {
    return Run("tmux -L " + socket_ + " " + args + " 2>/dev/null", status);
  }

  std::string socket_;
};

class ConsoleLogTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!testsupport::HaveProgram("tmux")) {
      GTEST_SKIP() << "tmux is not installed";
    }
    ASSERT_TRUE(
        terminal_.Start(dir_.path(), std::string(QUILLMOOR_TOOLS_DIR) + "/qm_tool_log_console"));
  }
  // Logs a line and waits until the log file holds it: by then the console has received it
  // and the pass that wrote it has drawn its status line.
  bool Log(const std::string& text) {
    terminal_.Type("log " + text);
    return WaitFor(
        [&] {
          return ReadFile(dir_.file("quillmoor.log")).find("] " + text + "\n") != std::string::npos;
        },
        kScreenWait);
  }

  TempDir dir_;
  Terminal terminal_;
};

TEST_F(ConsoleLogTest, BannerLinesAndStatusLine) {
  ASSERT_TRUE(terminal_.WaitForScreen("<Status>")) << terminal_.Screen();
  ASSERT_TRUE(Log("hello terminal"));
  ASSERT_TRUE(terminal_.WaitForScreen("Tx: 0 bps<->0 bps")) << terminal_.Screen();

  const auto rows = Rows(terminal_.Screen());
  ASSERT_GE(rows.size(), 9u);
  const std::string rule = "/" + std::string(50, '*') + "/";
  const std::vector<std::string> banner = {
      rule,         "/** Quillmoor Distributed Network Multimedia Server/1.1.0 beta(Linux 64-bit)",
      "/**",        "/** Live audio streaming over HTTP, ICY and TLS",
      "/**",        rule,
      "Event Log:",
  };
  for (std::size_t i = 0; i < banner.size(); ++i) {
    EXPECT_EQ(rows[i], banner[i]);
  }
  const std::string screen = terminal_.Screen();
  EXPECT_NE(screen.find("] PID: "), std::string::npos) << screen;
  EXPECT_NE(screen.find("] hello terminal"), std::string::npos) << screen;
  // The status line stands on the last row, below the logged lines.
  EXPECT_EQ(rows.back().rfind("<Status> Sources: 0 Nodes: 0 (Unique: 0) Tx: 0 bps<->0 bps", 0), 0u)
      << screen;

  terminal_.Type("quit");
  EXPECT_TRUE(terminal_.WaitForScreen("Logging Thread shutting down")) << terminal_.Screen();
}

TEST_F(ConsoleLogTest, SwitchingScreenLogAndRealtimeLog) {
  ASSERT_TRUE(terminal_.WaitForScreen("<Status>")) << terminal_.Screen();

  // ScreenLog off: lines reach the file but not the console; the status line stays.
  terminal_.Type("screen off");
  ASSERT_TRUE(Log("quiet line"));
  ASSERT_TRUE(Log("second quiet line"));
  std::string screen = terminal_.Screen();
  EXPECT_EQ(screen.find("] quiet line"), std::string::npos) << screen;
  EXPECT_EQ(Rows(screen).back().rfind("<Status>", 0), 0u) << screen;

  terminal_.Type("screen on");
  ASSERT_TRUE(Log("loud line"));
  ASSERT_TRUE(terminal_.WaitForScreen("] loud line")) << terminal_.Screen();

  // RealtimeLog off: lines go on, no status line is drawn below them.
  terminal_.Type("realtime off");
  ASSERT_TRUE(Log("no status below"));
  ASSERT_TRUE(Log("still no status"));
  screen = terminal_.Screen();
  const auto off = screen.find("] no status below");
  ASSERT_NE(off, std::string::npos) << screen;
  EXPECT_EQ(screen.find("<Status>", off), std::string::npos) << screen;
  EXPECT_NE(Rows(screen).back().find("] still no status"), std::string::npos) << screen;

  terminal_.Type("realtime on");
  ASSERT_TRUE(Log("status again"));
  ASSERT_TRUE(WaitFor(
      [&] {
        screen = terminal_.Screen();
        const auto at = screen.find("] status again");
        return at != std::string::npos && screen.find("<Status>", at) != std::string::npos;
      },
      kScreenWait))
      << screen;
  terminal_.Type("quit");
}

} // namespace
