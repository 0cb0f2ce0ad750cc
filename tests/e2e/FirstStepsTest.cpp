// The README's first steps, run as written: the commands and configuration lines are read from
// README.md's "First steps" section, so the section cannot go stale. The server is started with
// the section's command in a folder of the test's own (QUILLMOOR_RUN_DIR) and stopped with the
// console keys the section gives; ffmpeg pushes with the section's command and the section's
// player listens, as written (a test machine has no sound device, which the command allows for).
//
// The panel way: one folder, the mount and its account made in headless Chromium, the stream
// played, the server stopped and started again, the stream played again. The file way: a first
// run stopped, the section's lines added, started again, the stream played. Either way the event
// log may hold no warning that the section does not quote. A first run always listens on
// 127.0.0.1:8000, so the tests are skipped when that port is taken.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/BrowserE2E.h"
#include "support/Patterns.h"
#include "support/ReceiverE2E.h"
#include "support/StreamE2E.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::JsonString;
using testsupport::ReadFile;
using testsupport::RunBrowser;
using testsupport::Screenshot;
using testsupport::TempDir;

constexpr int kFirstRunPort = 8000;
// A first run may build the server first.
constexpr auto kStartLimit = 900s;
constexpr auto kQuitLimit = 30s;
// The name the section's player gives itself (mpv's).
constexpr const char* kPlayerAgent = "libmpv";

std::string Readme() { return ReadFile(std::string(QUILLMOOR_SOURCE_DIR) + "/README.md"); }

struct Section {
  std::vector<std::string> commands;
  std::string config;
  std::string text; // the section's words, white space collapsed
};

std::string Collapsed(const std::string& text) { return testsupport::Replace(text, "\\s+", " "); }

// The README's "First steps" section: each line of a "sh" block is one command, "conf" blocks
// are configuration lines.
Section FirstSteps() {
  std::istringstream readme(Readme());
  Section section;
  std::string line;
  bool inside = false;
  std::string block;
  while (std::getline(readme, line)) {
    if (line.rfind("## ", 0) == 0) {
      inside = line.rfind("## First steps", 0) == 0;
      continue;
    }
    if (!inside) {
      continue;
    }
    section.text += line + "\n";
    if (line.rfind("```", 0) == 0) {
      block = block.empty() ? line.substr(3) + ":" : "";
      continue;
    }
    if (block == "sh:" && !line.empty()) {
      section.commands.push_back(line);
    } else if (block == "conf:" && !line.empty()) {
      section.config += line + "\n";
    }
  }
  section.text = Collapsed(section.text);
  return section;
}

// The end of a log file: enough to see why a step failed.
std::string Tail(const std::string& path) {
  const std::string text = ReadFile(path);
  return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

// Event log lines with "Warning" or "WARNING" whose message the section does not quote.
std::vector<std::string> UnexplainedWarnings(const std::string& log, const Section& section) {
  std::vector<std::string> unexplained;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find("Warning") == std::string::npos && line.find("WARNING") == std::string::npos) {
      continue;
    }
    // "[time] message"
    const std::size_t message = line.find("] ");
    const std::string text = message == std::string::npos ? line : line.substr(message + 2);
    if (section.text.find(Collapsed(text)) == std::string::npos) {
      unexplained.push_back(line);
    }
  }
  return unexplained;
}

// One command of the section, run by bash in the source folder in a session of its own.
std::unique_ptr<Child> Start(const std::string& command, const std::string& environment,
                             const TempDir& logs, const std::string& name) {
  return std::make_unique<Child>(
      std::vector<std::string>{"bash", "-c", environment + " exec " + command},
      QUILLMOOR_SOURCE_DIR, logs.file(name + ".out"), logs.file(name + ".err"), true);
}

void Stop(std::unique_ptr<Child>& child) {
  if (child) {
    kill(-child->pid(), SIGTERM);
    if (!child->Wait(20s)) {
      kill(-child->pid(), SIGKILL);
      child->Wait(5s);
    }
    child.reset();
  }
}

class FirstStepsE2E : public ::testing::Test {
protected:
  void SetUp() override {
    for (const char* tool : {"ffmpeg", "mpv", "node", "curl"}) {
      if (!testsupport::HaveProgram(tool)) {
        GTEST_SKIP() << tool << " is missing";
      }
    }
    if (!testsupport::CanBind(kFirstRunPort)) {
      GTEST_SKIP() << "127.0.0.1:8000 is taken; a first run always listens there";
    }
    steps = FirstSteps();
    ASSERT_EQ(steps.commands.size(), 3u) << "server, encoder and player";
    ASSERT_FALSE(steps.config.empty());
  }
  void TearDown() override {
    Stop(player);
    Stop(encoder);
    Stop(server);
    if (console >= 0) {
      close(console);
    }
  }

  // Starts the server with the section's first command in `folder`, its console reading what
  // the test types; answers once it accepts connections.
  bool StartServer(const TempDir& folder, const std::string& name) {
    const std::string keys = logs.file(name + ".keys");
    if (mkfifo(keys.c_str(), 0600) != 0) {
      return false;
    }
    server =
        Start(steps.commands[0] + " < '" + keys + "'",
              "QUILLMOOR_RUN_DIR='" + folder.path() + "' CMAKE_BUILD_PARALLEL_LEVEL=3", logs, name);
    // Read and write, so that opening never waits for the console to open its end.
    console = open(keys.c_str(), O_RDWR);
    return console >= 0 &&
           testsupport::WaitFor(
               [&] {
                 return testsupport::WaitUntilAccepting(kFirstRunPort, 1s) || server->Wait(0ms);
               },
               kStartLimit) &&
           !server->Wait(0ms);
  }
  // The panel address that a first run told on its standard output once it made the account, or
  // "".
  std::string PrintedAddress(const std::string& name) {
    std::vector<std::string> match;
    testsupport::WaitFor(
        [&] {
          return testsupport::Search(ReadFile(logs.file(name + ".out")),
                                     "http://admin:[0-9a-f]{8}@127\\.0\\.0\\.1:8000/admin", &match);
        },
        30s);
    return match.empty() ? "" : match[0];
  }
  // Types the quit keys the section gives; true when the server ended.
  bool QuitServer() {
    const std::string keys = "x\ny\n";
    const bool typed =
        write(console, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size());
    const bool ended = typed && server->Wait(kQuitLimit);
    close(console);
    console = -1;
    if (ended) {
      server.reset();
    }
    return ended;
  }

  // The section's encoder is on the air and its player is listed in the panel, still playing a
  // few seconds on.
  void SendAndListen(const std::string& address, const std::string& name) {
    encoder = Start(steps.commands[1], "", logs, name + "-encoder");
    ASSERT_TRUE(testsupport::WaitForLive(kFirstRunPort, "/live", 20s))
        << Tail(logs.file(name + "-encoder.err"));
    player = Start(steps.commands[2], "", logs, name + "-player");
    const bool listed = testsupport::WaitFor(
        [&] {
          return testsupport::Run("curl -s '" + address + "/listeners'").find(kPlayerAgent) !=
                 std::string::npos;
        },
        20s);
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(listed && !player->Wait(0ms)) << Tail(logs.file(name + "-player.err"));
  }
  void StopPeers() {
    Stop(player);
    Stop(encoder);
  }
  void ExpectOnlyExplainedWarnings(const TempDir& folder) {
    const std::string log = ReadFile(folder.file("quillmoor.log"));
    ASSERT_FALSE(log.empty());
    for (const std::string& line : UnexplainedWarnings(log, steps)) {
      ADD_FAILURE() << "a warning the README does not explain: " << line;
    }
  }

  Section steps;
  TempDir logs;
  int console = -1;
  std::unique_ptr<Child> server;
  std::unique_ptr<Child> encoder;
  std::unique_ptr<Child> player;
};

TEST_F(FirstStepsE2E, ThePanelWayKeepsTheMountAndItsAccountAcrossARestart) {
  TempDir station;
  ASSERT_TRUE(StartServer(station, "first")) << Tail(logs.file("first.err"));
  const std::string address = PrintedAddress("first");
  ASSERT_FALSE(address.empty()) << ReadFile(logs.file("first.out"));
  RunBrowser("first_steps.mjs",
             "{\"step\": \"setup\", \"address\": " + JsonString(address) +
                 ", \"mount\": \"/live\", \"user\": \"dj\", \"password\": \"hackme\", \"group\": "
                 "\"Mount Source\", \"screenshot\": " +
                 JsonString(Screenshot("first-steps-account")) + "}",
             90s);
  SendAndListen(address, "first");
  RunBrowser("first_steps.mjs",
             "{\"step\": \"listener\", \"address\": " + JsonString(address) +
                 ", \"mount\": \"/live\", \"agent\": \"" + kPlayerAgent +
                 "\", \"screenshot\": " + JsonString(Screenshot("first-steps-listener")) + "}",
             90s);
  StopPeers();
  ASSERT_TRUE(QuitServer()) << "x, Enter, y, Enter did not stop the server";

  // The same command in the same folder: the mount and the account are still there.
  ASSERT_TRUE(StartServer(station, "again")) << Tail(logs.file("again.err"));
  EXPECT_EQ(PrintedAddress("again"), "") << "not a first run";
  SendAndListen(address, "again");
  RunBrowser("first_steps.mjs",
             "{\"step\": \"source\", \"address\": " + JsonString(address) +
                 ", \"mount\": \"/live\", \"user\": \"dj\", \"password\": \"hackme\", "
                 "\"screenshot\": " +
                 JsonString(Screenshot("first-steps-source-account")) + "}",
             90s);
  StopPeers();
  ASSERT_TRUE(QuitServer());
  ExpectOnlyExplainedWarnings(station);
}

TEST_F(FirstStepsE2E, TheFileWayMakesTheMountAndItsAccount) {
  TempDir station;
  ASSERT_TRUE(StartServer(station, "first")) << Tail(logs.file("first.err"));
  const std::string address = PrintedAddress("first");
  ASSERT_FALSE(address.empty()) << ReadFile(logs.file("first.out"));
  ASSERT_TRUE(QuitServer());
  const std::string conf = station.file("quillmoor.conf");
  testsupport::WriteFile(conf, ReadFile(conf) + steps.config);
  ASSERT_TRUE(StartServer(station, "again")) << Tail(logs.file("again.err"));
  SendAndListen(address, "again");
  StopPeers();
  ASSERT_TRUE(QuitServer());
  ExpectOnlyExplainedWarnings(station);
}

} // namespace
