// The pid file: where the PidFile key puts it, that it is never written through a link (the start
// then ends), that a second process finds it locked and is told by whom, and what a release
// leaves behind. Each case runs in forked processes, since the lock belongs to a process.

#include "process/PidFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "core/Config.h"
#include "support/ForkedRun.h"
#include "support/TestSupport.h"

namespace {

using testsupport::ReadFile;
using testsupport::RunForked;
using testsupport::TempDir;
using testsupport::WriteFile;

std::set<std::string> Names(const TempDir& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

void SetPidFile(const char* value) {
  if (value != nullptr) {
    Config::Get("PidFile", true)->SetValue(value);
  }
}

TEST(PidFile, WhereTheSettingPutsIt) {
  struct Case {
    const char* value; // nullptr: key absent
    const char* file;  // where the pid is expected, nullptr: nowhere
    int status;        // 1: the start ends, refused
  };
  const Case cases[] = {
      {nullptr, "quillmoor.pid", 0},
      {"server.pid", "server.pid", 0},
      {"0", nullptr, 0},
      // A file that cannot be had is no choice to run without one.
      {"missing/folder/server.pid", nullptr, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(absent)");
    TempDir dir;
    auto result = RunForked(
        [&] {
          SetPidFile(c.value);
          std::string refusal;
          if (!PidFile::Lock(refusal)) {
            return 1;
          }
          PidFile::Write();
          return 0;
        },
        dir.path());
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.status, c.status);
    if (c.file) {
      EXPECT_EQ(ReadFile(dir.file(c.file)), std::to_string(result.pid));
    }
    EXPECT_EQ(Names(dir).size(), c.file ? 1u : 0u) << "no other file or folder is made";
  }
}

// While one process holds the file, another is refused with the holder's id and changes
// nothing; once the holder released it, the file is gone and the next one takes the name.
TEST(PidFile, ASecondProcessIsRefusedAndTold) {
  TempDir dir;
  const std::string ready = dir.file("ready");
  const std::string release = dir.file("release");
  testsupport::ForkedResult holder;
  std::thread holding([&] {
    holder = RunForked(
        [&] {
          std::string refusal;
          if (!PidFile::Lock(refusal)) {
            return 1;
          }
          PidFile::Write();
          WriteFile(ready, "");
          testsupport::WaitFor([&] { return std::filesystem::exists(release); },
                               std::chrono::seconds(10));
          PidFile::Release();
          return 0;
        },
        dir.path());
  });
  const bool held = testsupport::WaitFor([&] { return std::filesystem::exists(ready); },
                                         std::chrono::seconds(10));
  const std::string written = ReadFile(dir.file("quillmoor.pid"));
  const auto refused = RunForked(
      [&] {
        std::string refusal;
        if (PidFile::Lock(refusal)) {
          return 1;
        }
        WriteFile("told.txt", refusal);
        return 0;
      },
      dir.path());
  WriteFile(release, "");
  holding.join();
  ASSERT_TRUE(held);
  ASSERT_TRUE(holder.finished);
  EXPECT_EQ(holder.status, 0);

  ASSERT_TRUE(refused.finished);
  EXPECT_EQ(refused.status, 0) << "the lock was taken twice";
  EXPECT_EQ(written, std::to_string(holder.pid));
  EXPECT_EQ(ReadFile(dir.file("told.txt")),
            "Error: Another server (process " + std::to_string(holder.pid) +
                ") is running with the pid file quillmoor.pid in this folder; this one ends and "
                "leaves that server's files alone.\n");
  EXPECT_FALSE(std::filesystem::exists(dir.file("quillmoor.pid"))) << "removed at the release";

  const auto next = RunForked(
      [&] {
        std::string refusal;
        return PidFile::Lock(refusal) ? 0 : 1;
      },
      dir.path());
  EXPECT_EQ(next.status, 0);
}

// A link at the pid file's name is never followed, and the start it refuses ends; a stale file that
// a process found and neither wrote nor made stays at its release, one it wrote goes.
TEST(PidFile, LinksAreNotFollowedAndStaleFilesStay) {
  TempDir dir;
  WriteFile(dir.file("victim"), "precious");
  ASSERT_EQ(symlink("victim", dir.file("linked.pid").c_str()), 0);
  WriteFile(dir.file("stale.pid"), "12345");

  // A process that locks the pid file `value`, writes it when `write`, and releases it: its
  // status is 0 when it was not refused.
  const auto run = [&](const char* value, bool write) {
    return RunForked(
        [&] {
          SetPidFile(value);
          std::string refusal;
          const bool locked = PidFile::Lock(refusal);
          if (write) {
            PidFile::Write();
          }
          PidFile::Release();
          return locked ? 0 : 1;
        },
        dir.path());
  };
  EXPECT_EQ(run("linked.pid", true).status, 1) << "no server runs without its lock";
  EXPECT_EQ(ReadFile(dir.file("victim")), "precious");
  struct stat info {};
  ASSERT_EQ(lstat(dir.file("linked.pid").c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));

  EXPECT_EQ(run("stale.pid", false).status, 0);
  EXPECT_EQ(ReadFile(dir.file("stale.pid")), "12345");
  EXPECT_EQ(run("stale.pid", true).status, 0);
  EXPECT_FALSE(std::filesystem::exists(dir.file("stale.pid")));
}

} // namespace
