#include "core/ConfigWatch.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/Config.h"
#include "core/Log.h"
#include "support/ConfigFixture.h"
#include "support/ConfigTestSupport.h"
#include "support/TestSupport.h"

namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;
using Messages = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

constexpr const char* kSaved = "Configuration saved to quillmoor.conf";

int CountOf(const Messages& messages, const std::string& text) {
  return static_cast<int>(std::count(messages.begin(), messages.end(), text));
}

class ConfigWatchTest : public ::testing::Test {
protected:
  void SetUp() override {
    Config::Stop();
    testsupport::ResetConfigTree();
  }
  void TearDown() override {
    Config::Stop();
    testsupport::ResetConfigTree();
    Log::SetLevel(Log::Level::NORMAL);
  }

  // Loads the fixture and starts the watch; the files are saved once first, so that a later
  // save differs from them only where the tree changed.
  void InitFixture() {
    WriteFile("quillmoor.conf", testsupport::kFixtureMain);
    WriteFile("extra.conf", testsupport::kFixtureExtra);
    ASSERT_TRUE(Config::Init("quillmoor.conf"));
    Config::Save();
    ASSERT_EQ(testsupport::Run("cp quillmoor.conf before.conf && cp extra.conf before-extra.conf"),
              "");
    log_.Take();
  }

  testsupport::ScopedWorkDir dir_;
  testsupport::LogMessages log_;
};

TEST_F(ConfigWatchTest, BurstOfChangesIsSavedOnceAfterTheQuietPeriod) {
  InitFixture();
  auto hostname = Config::Get("Hostname");
  for (const char* value : {"a.example", "b.example", "c.example"}) {
    hostname->SetValue(value);
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  hostname->SetValue("final.example");
  const auto last_change = Clock::now();

  ASSERT_TRUE(testsupport::WaitFor(
      [] {
        return ReadFile("quillmoor.conf").find("Hostname=final.example\n") != std::string::npos;
      },
      std::chrono::seconds(12)));
  const auto waited = Clock::now() - last_change;
  EXPECT_GE(waited, std::chrono::seconds(5));
  EXPECT_LE(waited, std::chrono::seconds(9));

  int status = -1;
  const std::string diff = testsupport::Run("diff before.conf quillmoor.conf", &status);
  Messages changed;
  for (std::size_t start = 0, end; (end = diff.find('\n', start)) != std::string::npos;
       start = end + 1) {
    if (diff[start] == '<' || diff[start] == '>') {
      changed.push_back(diff.substr(start, end - start));
    }
  }
  EXPECT_EQ(changed, (Messages{"< Hostname=radio.example", "> Hostname=final.example"})) << diff;
  EXPECT_EQ(testsupport::Run("diff before-extra.conf extra.conf"), "");

  Config::Stop();
  EXPECT_EQ(CountOf(log_.Take(), kSaved), 1);
}

TEST_F(ConfigWatchTest, OnlyRealChangesStartASave) {
  InitFixture();
  Config::Get("Hostname")->SetValue("radio.example");
  Config::GetRoot()->GetChild("Brand", true);
  Config::GetRoot()->RemoveChild(Config::Get("A"));
  Config::Stop();
  EXPECT_EQ(ReadFile("quillmoor.conf"), ReadFile("before.conf"));
  EXPECT_EQ(CountOf(log_.Take(), kSaved), 0);
  // The silently made key is still written by the next save.
  Config::Save();
  const std::string saved = ReadFile("quillmoor.conf");
  EXPECT_EQ(saved.substr(saved.size() - 7), "Brand=\n");
}

TEST_F(ConfigWatchTest, StopAndReloadSaveAWaitingChangeFirst) {
  InitFixture();
  Config::Get("Hostname")->SetValue("stopped.example");
  Config::Stop();
  // Saved by the time Stop returns.
  EXPECT_NE(ReadFile("quillmoor.conf").find("Hostname=stopped.example\n"), std::string::npos);
  EXPECT_EQ(log_.Take(), (Messages{"WARNING: missing.conf could not be loaded", kSaved}));

  ASSERT_TRUE(Config::Init(""));
  Config::Get("Hostname")->SetValue("kept.example");
  Config::Reload();
  // Without the save before the reload, the file's old value would come back.
  EXPECT_EQ(Config::Get("Hostname")->GetValue(""), "kept.example");
  const Messages messages = log_.Take();
  const auto saved = std::find(messages.begin(), messages.end(), kSaved);
  const auto reload =
      std::find(messages.begin(), messages.end(), std::string("Configuration reload started"));
  ASSERT_NE(saved, messages.end());
  EXPECT_LT(saved, reload);
  // The new watch after the reload works.
  Config::Get("Hostname")->SetValue("after.example");
  Config::Stop();
  EXPECT_NE(ReadFile("quillmoor.conf").find("Hostname=after.example\n"), std::string::npos);
}

// A change saved at once on request is not written again when the quiet period ends.
TEST_F(ConfigWatchTest, AChangeSavedOnRequestIsNotSavedAgain) {
  InitFixture();
  Config::Get("Hostname")->SetValue("asked.example");
  EXPECT_TRUE(Config::SaveNow());
  EXPECT_NE(ReadFile("quillmoor.conf").find("Hostname=asked.example\n"), std::string::npos);
  // The waiting timer ends and finds nothing left to save.
  Config::Stop();
  EXPECT_EQ(CountOf(log_.Take(), kSaved), 1);
}

// A file edited by hand whose copy cannot be kept (its name leaves no room for the copy's date
// and time) is not written, and the change stays waiting: refused at once on request and by the
// watch's own save, it is written by the next save, here the watch's stop, once the file is as
// the server last left it.
TEST_F(ConfigWatchTest, ASaveRefusedForWantOfACopyIsTriedAgain) {
  const std::string name = std::string(240, 'q') + ".conf";
  WriteFile(name, "Hostname=before.example\n");
  ASSERT_TRUE(Config::Init(name));
  const std::string edited = "; by hand\nHostname=before.example\n";
  WriteFile(name, edited);
  testsupport::EventLogTap tap;
  const std::string refused = "WARNING: " + name +
                              " was changed since it was last read or saved, and no copy of it "
                              "could be kept";
  Config::Get("Hostname")->SetValue("after.example");
  EXPECT_FALSE(Config::SaveNow());
  EXPECT_TRUE(
      testsupport::WaitFor([&] { return tap.Count(refused) == 2; }, std::chrono::seconds(15)))
      << testing::PrintToString(tap.Lines());
  EXPECT_EQ(ReadFile(name), edited);

  WriteFile(name, "Hostname=before.example\n");
  Config::Stop();
  EXPECT_EQ(ReadFile(name), "Hostname=after.example\n");
}

TEST_F(ConfigWatchTest, DebugKeyMovesTheLogLevelAtOnce) {
  WriteFile("quillmoor.conf", "Debug=true\n");
  ASSERT_TRUE(Config::Init("quillmoor.conf"));
  // The value that a load brings does not change the level.
  EXPECT_EQ(Log::GetLevel(), Log::Level::NORMAL);
  struct Case {
    const char* value;
    Log::Level level;
  };
  const Case cases[] = {{"1", Log::Level::DEBUG},    {"off", Log::Level::NORMAL},
                        {"YES", Log::Level::DEBUG},  {"0", Log::Level::NORMAL},
                        {"True", Log::Level::DEBUG}, {"", Log::Level::NORMAL}};
  for (const auto& c : cases) {
    Config::Get("Debug", true)->SetValue(c.value);
    EXPECT_EQ(Log::GetLevel(), c.level) << "'" << c.value << "'";
  }
  // The arrival of a Debug node counts as well.
  Config::GetRoot()->AddChild(std::make_shared<ConfigNode>("DEBUG", ""));
  Config::Get("debug")->SetValue("yes");
  EXPECT_EQ(Log::GetLevel(), Log::Level::DEBUG);
}

// A process that ends while a change waits writes it as it ends: the watch goes with the statics,
// before the tree and the file name, long before the quiet period would be over. The exiting
// process is a death-test child, which runs this body again from its start in a fresh process
// and finds the folder through the environment it inherits.
TEST(ConfigWatchAtExit, ProcessEndSavesAWaitingChange) {
  constexpr const char* kFolderVariable = "QM_TEST_EXIT_SAVE_FOLDER";
  std::unique_ptr<testsupport::TempDir> own;
  std::string folder;
  if (const char* inherited = std::getenv(kFolderVariable)) {
    folder = inherited;
  } else {
    own = std::make_unique<testsupport::TempDir>();
    folder = own->path();
    setenv(kFolderVariable, folder.c_str(), 1);
    WriteFile(own->file("quillmoor.conf"), "Hostname=before.example\n");
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (chdir(folder.c_str()) != 0 || !Config::Init("quillmoor.conf")) {
          std::exit(2);
        }
        Config::Get("Hostname")->SetValue("at-exit.example");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  unsetenv(kFolderVariable);
  EXPECT_EQ(ReadFile(folder + "/quillmoor.conf"), "Hostname=at-exit.example\n");
}

// Changes from several threads, and a stop in the middle of them: one save for the whole
// burst, none after the stop, and no timer thread outliving the watch.
TEST_F(ConfigWatchTest, ConcurrentChangesAndStopMakeOneSave) {
  InitFixture();
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      auto node = Config::Get("Writer" + std::to_string(t), true);
      for (int i = 0; !done.load(); ++i) {
        node->SetValue(std::to_string(i));
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Config::Stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  done.store(true);
  for (auto& w : writers) {
    w.join();
  }
  EXPECT_EQ(CountOf(log_.Take(), kSaved), 1);
  EXPECT_NE(ReadFile("quillmoor.conf").find("Writer3="), std::string::npos);
}

} // namespace
