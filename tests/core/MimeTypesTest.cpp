// The MIME table: the file format, case rules, lookups on the system's real table, and where the
// table comes from. Each load runs in a forked process, which starts with an empty
// table as the server does.

#include "core/MimeTypes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/Config.h"
#include "core/Log.h"
#include "support/ForkedRun.h"
#include "support/TestSupport.h"

namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

constexpr const char* kOctet = "application/octet-stream";

// What a fresh server process answers: the table is loaded from `mime_file` (the MimeFile key;
// absent when empty), else from `system_file`, in a forked process, which looks up every path and
// then stops its log.
struct Loaded {
  std::map<std::string, std::string> types; // path -> type
  std::string log;                          // the event log it wrote
  bool ok = false;
};

Loaded LoadInFreshProcess(const std::string& mime_file, const std::vector<std::string>& paths,
                          const std::string& workdir,
                          const std::string& system_file = MimeTypes::kSystemMimeFile) {
  auto result = testsupport::RunForked(
      [&] {
        Config::Get("ScreenLog", true)->SetValue("false");
        Config::Get("PidFile", true)->SetValue("0");
        if (!mime_file.empty()) {
          Config::Get("MimeFile", true)->SetValue(mime_file);
        }
        Log::SetFile("events.log", "0");
        MimeTypes::Init(system_file);
        std::string answers;
        for (const auto& path : paths) {
          answers += MimeTypes::GetMimeType(path) + "\n";
        }
        WriteFile("answers.txt", answers);
        Log::Stop();
        return 0;
      },
      workdir);
  Loaded loaded;
  loaded.ok = result.finished && result.status == 0;
  loaded.log = ReadFile(workdir + "/events.log");
  std::istringstream answers(ReadFile(workdir + "/answers.txt"));
  std::string type;
  for (const auto& path : paths) {
    std::getline(answers, type);
    loaded.types[path] = type;
  }
  return loaded;
}
TEST(MimeTypesTest, FileFormatAndLookups) {
  TempDir dir;
  WriteFile(dir.file("test.types"), "# comment\n"
                                    "; also a comment\n"
                                    "\n"
                                    "typeonly\n"
                                    "text/html\t\thtml htm\n"
                                    "  text/plain txt  \n"
                                    "text/css css\r\n"
                                    "audio/x-mpeg mp3\n"
                                    "audio/mpeg mp3 MPX\n"
                                    "application/old one\n"
                                    "application/old two  three\n"
                                    "application/tabbed\tta\ttb\n"
                                    "d/file ext\n");
  struct Case {
    const char* path;
    const char* type;
  };
  const Case cases[] = {
      {"index.HTM", "text/html"},
      {"/srv/www/page.html", "text/html"},
      {"notes.txt", "text/plain"},
      {"style.css", "text/css"},
      {"song.mp3", "audio/mpeg"}, // the type that sorts first wins
      {"song.mpx", kOctet},       // capitals in the file never match
      {"a.one", kOctet},          // a later line replaces the list
      {"a.two", "application/old"},
      {"a.three", "application/old"},
      {"a.ta", kOctet}, // a tab does not separate extensions
      {"README", kOctet},
      {"name.", kOctet},
      {"unknown.xyz", kOctet},
      {"typeonly", kOctet},
      {"old.d/file", kOctet},
  };
  std::vector<std::string> paths;
  for (const auto& c : cases) {
    paths.push_back(c.path);
  }
  const Loaded loaded = LoadInFreshProcess("test.types", paths, dir.path());
  ASSERT_TRUE(loaded.ok);
  for (const auto& c : cases) {
    EXPECT_EQ(loaded.types.at(c.path), c.type) << c.path;
  }
  EXPECT_NE(loaded.log.find("] Mime Types loaded from test.types\n"), std::string::npos)
      << loaded.log;
}

TEST(MimeTypesTest, ExtensionIsTheTextAfterTheLastFullStop) {
  EXPECT_EQ(MimeTypes::extract_file_ext("archive.tar.gz"), "gz");
  EXPECT_EQ(MimeTypes::extract_file_ext("old.d/file"), "d/file");
  EXPECT_EQ(MimeTypes::extract_file_ext("name."), "");
  EXPECT_EQ(MimeTypes::extract_file_ext("README"), "");
}

// Nothing configured and no table in the working folder, as on a first run: the system's.
TEST(MimeTypesTest, SystemTable) {
  ASSERT_TRUE(std::filesystem::exists(MimeTypes::kSystemMimeFile)) << "install media-types";
  TempDir dir;
  const Loaded loaded = LoadInFreshProcess(
      "", {"intro.mp3", "INDEX.HTM", "stream.ogg", "file.qmunknownext"}, dir.path());
  ASSERT_TRUE(loaded.ok);
  EXPECT_NE(loaded.log.find(std::string("] Mime Types loaded from ") + MimeTypes::kSystemMimeFile),
            std::string::npos)
      << loaded.log;
  EXPECT_EQ(loaded.types.at("intro.mp3"), "audio/mpeg");
  EXPECT_EQ(loaded.types.at("INDEX.HTM"), "text/html");
  EXPECT_EQ(loaded.types.at("stream.ogg"), "audio/ogg");
  EXPECT_EQ(loaded.types.at("file.qmunknownext"), kOctet);
}

// Where the table comes from: the configured file, else the system's. Only when neither can be
// opened is there a warning, which names the configured file.
TEST(MimeTypesTest, TheConfiguredFileElseTheSystemTable) {
  struct Case {
    const char* what;
    const char* mime_file; // "": key absent
    bool own_file;         // a mime.types in the working folder
    bool system_file;      // the system's table is there
    const char* mp3;       // the type answered for a.mp3
    const char* logged;    // nullptr: nothing about MIME types
  };
  const Case cases[] = {
      {"nothing configured, no table of its own", "", false, true, "audio/mpeg",
       "] Mime Types loaded from system.types\n"},
      {"nothing configured, a table of its own", "", true, true, "audio/x-own",
       "] Mime Types loaded from mime.types\n"},
      {"a configured file that is missing", "missing.types", false, true, "audio/mpeg",
       "] Mime Types loaded from system.types\n"},
      {"no table anywhere", "missing.types", false, false, kOctet,
       "] WARNING: MimeFile: missing.types could not be loaded\n"},
      {"no table anywhere, nothing configured", "", false, false, kOctet,
       "] WARNING: MimeFile: mime.types could not be loaded\n"},
      {"0 loads nothing", "0", true, true, kOctet, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    if (c.own_file) {
      WriteFile(dir.file("mime.types"), "audio/x-own mp3\n");
    }
    if (c.system_file) {
      WriteFile(dir.file("system.types"), "audio/mpeg mpga mp3\ntext/html html\n");
    }
    const Loaded loaded =
        LoadInFreshProcess(c.mime_file, {"a.mp3", "a.txt"}, dir.path(), "system.types");
    ASSERT_TRUE(loaded.ok);
    EXPECT_EQ(loaded.types.at("a.mp3"), c.mp3);
    EXPECT_EQ(loaded.types.at("a.txt"), kOctet);
    if (c.logged) {
      EXPECT_NE(loaded.log.find(c.logged), std::string::npos) << loaded.log;
    } else {
      EXPECT_EQ(loaded.log.find("Mime"), std::string::npos) << loaded.log;
    }
    if (c.mp3 != kOctet) {
      EXPECT_EQ(loaded.log.find("WARNING"), std::string::npos) << loaded.log;
    }
  }
}

} // namespace
