// The README's first steps, run as written: the commands and configuration lines are read from
// README.md's "First steps" section, so the section cannot go stale. The server is started with
// the section's command in a folder of the test's own (QUILLMOOR_RUN_DIR), the panel steps are
// done in headless Chromium, ffmpeg pushes with the section's command and the section's player
// listens (with SDL's silent audio driver: a test machine has no sound card), and the panel
// shows the listener. Then the configuration lines alone, in a fresh folder, give the same
// mount. A first run always listens on 127.0.0.1:8000, so the test is skipped when that port is
// taken.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/BrowserE2E.h"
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

struct Section {
  std::vector<std::string> commands;
  std::string config;
};

// The fenced blocks of the README's "First steps" section: each line of a "sh" block is one
// command, "conf" blocks are configuration lines.
Section FirstSteps() {
  std::istringstream readme(ReadFile(std::string(QUILLMOOR_SOURCE_DIR) + "/README.md"));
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
  return section;
}

// The end of a log file: enough to see why a step failed.
std::string Tail(const std::string& path) {
  const std::string text = ReadFile(path);
  return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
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
    for (const char* tool : {"ffmpeg", "ffplay", "node", "curl"}) {
      if (!testsupport::HaveProgram(tool)) {
        GTEST_SKIP() << tool << " is missing";
      }
    }
    if (!testsupport::CanBind(kFirstRunPort)) {
      GTEST_SKIP() << "127.0.0.1:8000 is taken; a first run always listens there";
    }
  }
  void TearDown() override {
    Stop(player);
    Stop(encoder);
    Stop(server);
  }
  // Starts the server with the section's first command in `folder`; answers the printed panel
  // address once it accepts connections.
  std::string StartServer(const std::string& command, const TempDir& folder,
                          const std::string& name) {
    server =
        Start(command, "QUILLMOOR_RUN_DIR='" + folder.path() + "' CMAKE_BUILD_PARALLEL_LEVEL=3",
              logs, name);
    std::string address;
    testsupport::WaitFor(
        [&] {
          std::smatch match;
          const std::string printed = ReadFile(logs.file(name + ".out"));
          if (std::regex_search(
                  printed, match,
                  std::regex("http://admin:[0-9a-f]{8}@127\\.0\\.0\\.1:8000/admin"))) {
            address = match[0];
          }
          return !address.empty() && testsupport::WaitUntilAccepting(kFirstRunPort, 1s);
        },
        kStartLimit);
    return address;
  }

  // The player is listed in the panel and still plays a few seconds on.
  bool Listening(const std::string& address) {
    const bool listed = testsupport::WaitFor(
        [&] {
          return testsupport::Run("curl -s '" + address + "/listeners'").find("Lavf") !=
                 std::string::npos;
        },
        20s);
    std::this_thread::sleep_for(3s);
    return listed && !player->Wait(0ms);
  }

  TempDir logs;
  std::unique_ptr<Child> server;
  std::unique_ptr<Child> encoder;
  std::unique_ptr<Child> player;
};

TEST_F(FirstStepsE2E, TheReadmeTakesANewBroadcasterFromNothingToAPlayedStream) {
  const Section steps = FirstSteps();
  ASSERT_EQ(steps.commands.size(), 3u) << "server, encoder and player";
  ASSERT_FALSE(steps.config.empty());
  const std::string& run_server = steps.commands[0];
  const std::string& push = steps.commands[1];
  const std::string& listen = steps.commands[2];
  const std::string silent = "SDL_AUDIODRIVER=dummy";

  // The panel way: the mount and its source account made in the browser.
  TempDir station;
  const std::string address = StartServer(run_server, station, "server");
  ASSERT_FALSE(address.empty()) << ReadFile(logs.file("server.out"))
                                << ReadFile(logs.file("server.err"));
  RunBrowser("first_steps.mjs",
             "{\"step\": \"setup\", \"address\": " + JsonString(address) +
                 ", \"mount\": \"/live\", \"user\": \"dj\", \"password\": \"hackme\", \"group\": "
                 "\"Mount Source\", \"screenshot\": " +
                 JsonString(Screenshot("first-steps-account")) + "}",
             90s);
  encoder = Start(push, "", logs, "encoder");
  ASSERT_TRUE(testsupport::WaitForLive(kFirstRunPort, "/live", 20s))
      << Tail(logs.file("encoder.err"));
  player = Start(listen, silent, logs, "player");
  ASSERT_TRUE(Listening(address)) << Tail(logs.file("player.err"));
  RunBrowser("first_steps.mjs",
             "{\"step\": \"listener\", \"address\": " + JsonString(address) +
                 ", \"mount\": \"/live\", \"agent\": \"Lavf\", \"screenshot\": " +
                 JsonString(Screenshot("first-steps-listener")) + "}",
             90s);
  Stop(player);
  Stop(encoder);
  Stop(server);

  // The file way: a fresh folder, the first run stopped, the lines added, started again.
  TempDir kept;
  const std::string kept_address = StartServer(run_server, kept, "kept");
  ASSERT_FALSE(kept_address.empty());
  Stop(server);
  const std::string conf = kept.path() + "/quillmoor.conf";
  testsupport::WriteFile(conf, ReadFile(conf) + steps.config);
  server = Start(run_server, "QUILLMOOR_RUN_DIR='" + kept.path() + "'", logs, "again");
  ASSERT_TRUE(testsupport::WaitUntilAccepting(kFirstRunPort, 60s));
  encoder = Start(push, "", logs, "encoder2");
  ASSERT_TRUE(testsupport::WaitForLive(kFirstRunPort, "/live", 20s))
      << Tail(logs.file("encoder2.err"));
  player = Start(listen, silent, logs, "player2");
  EXPECT_TRUE(Listening(kept_address)) << Tail(logs.file("player2.err"));
}

} // namespace
