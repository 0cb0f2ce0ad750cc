// The event log: line format, repeat folding, files, the backlog and
// subscribers, and what reaches the console. Every case runs the log in a forked process, since
// the log thread starts once and stops for good.

#include "core/Log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/Config.h"
#include "process/Hooks.h"
#include "stream/MountList.h"
#include "support/ForkedRun.h"
#include "support/Patterns.h"
#include "support/TestSupport.h"
#include "support/ThreadWait.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WaitFor;

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string::size_type start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string LocalStamp(time_t when) {
  struct tm parts {};
  localtime_r(&when, &parts);
  char buffer[64];
  std::strftime(buffer, sizeof buffer, "%m/%d/%Y@%H:%M:%S", &parts);
  return buffer;
}

std::string LocalDate(time_t when, const char* format) {
  struct tm parts {};
  localtime_r(&when, &parts);
  char buffer[64];
  std::strftime(buffer, sizeof buffer, format, &parts);
  return buffer;
}

// A line is "[" + stamp + "] " + text.
struct Line {
  std::string stamp;
  std::string text;
};

Line Parse(const std::string& line) {
  static const testsupport::Pattern format(R"(^\[(\d\d/\d\d/\d{4}@\d\d:\d\d:\d\d)\] (.*)$)");
  std::vector<std::string> match;
  if (!format.Match(line, &match)) {
    ADD_FAILURE() << "not an event log line: " << line;
    return {};
  }
  return {match[1], match[2]};
}

std::vector<std::string> Texts(const std::vector<std::string>& lines) {
  std::vector<std::string> texts;
  for (const auto& line : lines) {
    texts.push_back(Parse(line).text);
  }
  return texts;
}

// How long a scenario waits for something the log thread does: long enough for a loaded machine
// under a sanitizer; only a thread that never does it runs the whole wait.
constexpr auto kEventWait = 60s;

// Waits in the scenario until the wall clock has moved on to the next second.
void NextSecond() {
  const time_t now = ::time(nullptr);
  WaitFor([&] { return ::time(nullptr) > now; }, kEventWait);
}

// Waits in the scenario until the log thread sleeps on its condition variable.
bool LogThreadAsleep() {
  return WaitFor([] { return testsupport::ThreadsWaitOnFutex("Log Thread"); }, kEventWait);
}

// The usual start: banner, configuration keys, log thread.
void StartLog(const std::string& log_file, const std::string& w3c_file = "w3c.log") {
  Log::Init("quillmoor.log");
  Log::SetFile(log_file, w3c_file);
}

class EventLogTest : public ::testing::Test {
protected:
  // Runs the scenario in a fresh process with this test's folder as working directory and its
  // console captured in console.txt; the scenario's return value must be 0.
  void Run(const std::function<int()>& scenario) {
    t0_ = ::time(nullptr);
    result_ = testsupport::RunForked(scenario, dir_.path(), dir_.file("console.txt"));
    t1_ = ::time(nullptr);
    ASSERT_TRUE(result_.finished) << "the scenario did not end";
    ASSERT_EQ(result_.status, 0);
  }
  std::vector<std::string> FileLines(const std::string& name) {
    return SplitLines(ReadFile(dir_.file(name)));
  }
  bool Exists(const std::string& name) { return std::filesystem::exists(dir_.file(name)); }
  bool StampInRun(const std::string& stamp) {
    for (time_t t = t0_; t <= t1_; ++t) {
      if (LocalStamp(t) == stamp) {
        return true;
      }
    }
    return false;
  }

  TempDir dir_;
  testsupport::ForkedResult result_;
  time_t t0_ = 0;
  time_t t1_ = 0;
};

TEST_F(EventLogTest, WritesStampedFilteredLines) {
  Run([] {
    StartLog("events.log");
    Log::WriteString("hello world");
    Log::WriteString(std::string("tab\there\x01 \xe9\0", 12));
    Log::Stop();
    return 0;
  });
  const auto lines = FileLines("events.log");
  ASSERT_EQ(lines.size(), 3u) << ReadFile(dir_.file("events.log"));
  const std::string pid = std::to_string(result_.pid);
  EXPECT_EQ(Texts(lines), (std::vector<std::string>{"PID: " + pid, "hello world",
                                                    "tab\\x09here\\x01 \\xe9\\x00"}));
  for (const auto& line : lines) {
    EXPECT_TRUE(StampInRun(Parse(line).stamp)) << line;
  }
}

// With no status line to refresh, a quiet log thread sleeps until a line comes or the stop.
TEST_F(EventLogTest, AQuietLogThreadSleepsUntilALineComes) {
  Run([] {
    StartLog("events.log");
    if (!WaitFor([] { return ReadFile("events.log").find("PID: ") != std::string::npos; },
                 kEventWait) ||
        !LogThreadAsleep()) {
      return 1;
    }
    const long long before = testsupport::ThreadSwitches("Log Thread");
    std::this_thread::sleep_for(500ms); // a time in which nothing should happen
    const long long slept = testsupport::ThreadSwitches("Log Thread") - before;
    if (before < 0 || slept > 2) {
      std::fprintf(stderr, "log thread woke %lld times while nothing came\n", slept);
      return 2;
    }
    Log::WriteString("wake up");
    if (!WaitFor([] { return ReadFile("events.log").find("wake up") != std::string::npos; },
                 kEventWait) ||
        !LogThreadAsleep()) {
      return 3;
    }
    const auto stop_at = std::chrono::steady_clock::now();
    Log::Stop();
    return std::chrono::steady_clock::now() - stop_at < 1s ? 0 : 4;
  });
}

TEST_F(EventLogTest, FoldsRepeatsIntoACountStampedWithTheNextMessage) {
  Run([] {
    Log::WriteString(""); // equal to the initial last message: counted, not written
    StartLog("events.log");
    Log::WriteString("same");
    Log::WriteString("same");
    Log::WriteString("same");
    // Escapes are unambiguous: a tab and the text "\x09" are different lines.
    Log::WriteString("a\tb");
    Log::WriteString("a\\x09b");
    Log::WriteString("a\\x09b");
    NextSecond();
    Log::WriteString("other");
    Log::WriteString("tail");
    Log::WriteString("tail"); // a count still pending at the stop is not written
    Log::Stop();
    Log::WriteString("after stop");
    return 0;
  });
  const auto lines = FileLines("events.log");
  ASSERT_EQ(lines.size(), 9u) << ReadFile(dir_.file("events.log"));
  const auto texts = Texts(lines);
  EXPECT_EQ(texts[0], "Last message repeated 1 times");
  EXPECT_EQ(texts[1].rfind("PID: ", 0), 0u);
  EXPECT_EQ(texts[2], "same");
  EXPECT_EQ(texts[3], "Last message repeated 2 times");
  EXPECT_EQ(texts[4], "a\\x09b");
  EXPECT_EQ(texts[5], "a\\\\x09b");
  EXPECT_EQ(texts[6], "Last message repeated 1 times");
  EXPECT_EQ(texts[7], "other");
  EXPECT_EQ(texts[8], "tail");
  // The repeat line carries the time of the message that ended the run, which came a second
  // later than the repeats themselves.
  EXPECT_EQ(Parse(lines[6]).stamp, Parse(lines[7]).stamp);
  EXPECT_NE(Parse(lines[5]).stamp, Parse(lines[6]).stamp);
  EXPECT_EQ(ReadFile(dir_.file("events.log")).find("after stop"), std::string::npos);
}

TEST_F(EventLogTest, DatePatternNamesTheFileAndMakesItsFolders) {
  Run([] {
    StartLog("logs/daily/%Y-%m-%d.log");
    Log::WriteString("dated");
    Log::Stop();
    return 0;
  });
  std::string found;
  for (time_t t = t0_; t <= t1_; ++t) {
    const std::string name = "logs/daily/" + LocalDate(t, "%Y-%m-%d") + ".log";
    if (Exists(name)) {
      found = name;
    }
  }
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(Texts(FileLines(found)).back(), "dated");
}

TEST_F(EventLogTest, PatternThatDoesNotFitIsUsedAsItStands) {
  const std::string pattern = "long/" + std::string(130, 'n') + "-%Y.log";
  Run([pattern] {
    StartLog(pattern);
    Log::WriteString("kept");
    Log::Stop();
    return 0;
  });
  ASSERT_TRUE(Exists(pattern));
  EXPECT_EQ(Texts(FileLines(pattern)).back(), "kept");
}

TEST_F(EventLogTest, LogFileZeroWritesNoFileButFeedsBacklogAndSubscribers) {
  Run([this] {
    const int early = Log::AddLogReceiver(Log::LogType::EVENT_LOG);
    StartLog("0");
    Log::WriteString("unfiled");
    Log::Stop();
    std::string report;
    for (const auto& line : Log::QueryLog(early, Log::LogType::EVENT_LOG)) {
      report += line + "\n";
    }
    report += "--\n";
    const int late = Log::AddLogReceiver(Log::LogType::EVENT_LOG);
    for (const auto& line : Log::QueryLog(late, Log::LogType::EVENT_LOG)) {
      report += line + "\n";
    }
    testsupport::WriteFile(dir_.file("report.txt"), report);
    return 0;
  });
  EXPECT_FALSE(Exists("0"));
  EXPECT_FALSE(Exists("quillmoor.log"));
  const auto report = FileLines("report.txt");
  ASSERT_EQ(report.size(), 5u);
  EXPECT_EQ(Parse(report[1]).text, "unfiled");
  EXPECT_EQ(report[2], "--");
  EXPECT_EQ(report[4], report[1]);
  // The console still shows the line.
  EXPECT_NE(ReadFile(dir_.file("console.txt")).find("] unfiled"), std::string::npos);
}

TEST_F(EventLogTest, NewSubscriberGetsTheLastTwentyLinesOnce) {
  Run([this] {
    StartLog("events.log");
    for (int i = 1; i <= 25; ++i) {
      Log::WriteString("line " + std::to_string(i));
    }
    Log::Stop();
    const int id = Log::AddLogReceiver(Log::LogType::EVENT_LOG);
    std::string report;
    for (const auto& line : Log::QueryLog(id, Log::LogType::EVENT_LOG)) {
      report += Parse(line).text + "\n";
    }
    report += "--\n";
    report += std::to_string(Log::QueryLog(id, Log::LogType::EVENT_LOG).size()) + "\n";
    testsupport::WriteFile(dir_.file("report.txt"), report);
    return 0;
  });
  const auto report = FileLines("report.txt");
  ASSERT_EQ(report.size(), 22u);
  EXPECT_EQ(report[0], "line 6");
  EXPECT_EQ(report[19], "line 25");
  EXPECT_EQ(report[21], "0");
}

TEST(EventLogSubscribers, IdsReuseTheSmallestFreeNumberPerKind) {
  const int a = Log::AddLogReceiver(Log::LogType::EVENT_LOG);
  const int b = Log::AddLogReceiver(Log::LogType::EVENT_LOG);
  const int c = Log::AddLogReceiver(Log::LogType::EVENT_LOG);
  EXPECT_EQ(std::vector<int>({a, b, c}), std::vector<int>({0, 1, 2}));
  EXPECT_EQ(Log::AddLogReceiver(Log::LogType::W3C_LOG), 0);

  Log::RemoveLogReceiver(1, Log::LogType::EVENT_LOG);
  Log::RemoveLogReceiver(7, Log::LogType::EVENT_LOG); // unknown: ignored
  EXPECT_EQ(Log::AddLogReceiver(Log::LogType::EVENT_LOG), 1);

  EXPECT_THROW(Log::QueryLog(9, Log::LogType::EVENT_LOG), std::out_of_range);
  // The lock is free again after the error.
  EXPECT_TRUE(Log::QueryLog(0, Log::LogType::EVENT_LOG).empty());

  for (int id = 0; id <= 2; ++id) {
    Log::RemoveLogReceiver(id, Log::LogType::EVENT_LOG);
  }
  Log::RemoveLogReceiver(0, Log::LogType::W3C_LOG);
}

// ----- Console -------------------------------------------------------------------------------

// Waits in the scenario until the console capture holds `text`.
bool ConsoleShows(const std::string& console, const std::string& text) {
  return WaitFor([&] { return ReadFile(console).find(text) != std::string::npos; }, kEventWait);
}

// Waits until `text` stands in the event log file: the pass that wrote it has then drawn
// whatever it draws once the next line is there.
bool FileShows(const std::string& file, const std::string& text) {
  return WaitFor([&] { return ReadFile(file).find(text) != std::string::npos; }, kEventWait);
}

TEST_F(EventLogTest, ConsoleShowsBannerLinesStatusAndClosingLine) {
  Run([this] {
    StartLog("events.log");
    Hooks::Install();
    MountList::Init();
    Log::WriteString("to the console");
    // The rates are formatted only on a refresh pass, about twice a second.
    const bool refreshed = ConsoleShows(dir_.file("console.txt"), "Tx: 0 bps<->0 bps");
    Log::Stop();
    return refreshed ? 0 : 1;
  });
  const std::string console = ReadFile(dir_.file("console.txt"));
  const std::string rule = "/" + std::string(50, '*') + "/";
  const std::string banner = rule + "\n" +
                             "/** Quillmoor Distributed Network Multimedia Server/1.1.0 beta"
                             "(Linux 64-bit)\n/**\n/** Live audio streaming over HTTP, ICY and "
                             "TLS\n/**\n" +
                             rule + "\nEvent Log:\n";
  EXPECT_EQ(console.rfind(banner, 0), 0u) << console;
  EXPECT_TRUE(testsupport::Search(console, R"(\r\[[^\]]+\] to the console *\n)"));
  // Until the first refresh the rates are empty.
  EXPECT_NE(console.find("\r<Status> Sources: 0 Nodes: 0 (Unique: 0) Tx: <->"), std::string::npos)
      << console;
  EXPECT_TRUE(console.ends_with("Logging Thread shutting down\n")) << console;
}

TEST_F(EventLogTest, ScreenLogAndRealtimeLogSwitchLinesAndStatus) {
  struct Case {
    const char* key;
    bool lines;
    bool status;
  };
  const Case cases[] = {
      {"ScreenLog", false, true},
      {"RealtimeLog", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    TempDir dir;
    auto result = testsupport::RunForked(
        [&] {
          Config::Get(c.key, true)->SetValue("false");
          StartLog("events.log");
          Hooks::Install();
          MountList::Init();
          Log::WriteString("probe one");
          if (!FileShows("events.log", "probe one")) {
            return 1;
          }
          Log::WriteString("probe two");
          if (!FileShows("events.log", "probe two")) {
            return 1;
          }
          if (c.status && !ConsoleShows("console.txt", "<Status>")) {
            return 2;
          }
          Log::Stop();
          return 0;
        },
        dir.path(), dir.file("console.txt"));
    ASSERT_TRUE(result.finished);
    ASSERT_EQ(result.status, 0);
    const std::string console = ReadFile(dir.file("console.txt"));
    EXPECT_EQ(console.find("Event Log:") != std::string::npos, c.lines);
    EXPECT_EQ(console.find("] probe one") != std::string::npos, c.lines);
    EXPECT_EQ(console.find("<Status>") != std::string::npos, c.status) << console;
  }
}

TEST_F(EventLogTest, StatusLinePaddingAndPause) {
  const std::string long_text(60, 'L');
  const std::string short_text(50, 's');
  Run([&] {
    const std::string console = dir_.file("console.txt");
    StartLog("events.log");
    Hooks::Install();
    MountList::Init();
    Log::Pause(true, long_text);
    Log::WriteString("first");
    if (!ConsoleShows(console, "\r" + long_text)) {
      return 1;
    }
    Log::WriteString("after the long status");
    if (!FileShows("events.log", "after the long status")) {
      return 2;
    }
    Log::Pause(true, short_text);
    Log::WriteString("second");
    if (!ConsoleShows(console, "\r" + short_text)) {
      return 3;
    }
    Log::Pause(true, "");
    Log::WriteString("hidden status");
    if (!FileShows("events.log", "hidden status")) {
      return 4;
    }
    // Logged before the pause ends, so that nothing else can be drawn ahead of it.
    Log::WriteString("resumed");
    Log::Pause(false, "");
    if (!ConsoleShows(console, "<Status>")) {
      return 5;
    }
    Log::Stop();
    return 0;
  });
  const std::string console = ReadFile(dir_.file("console.txt"));
  // A shorter status line covers the longer one with blanks.
  EXPECT_NE(console.find("\r" + short_text + std::string(10, ' ') + "\r"), std::string::npos)
      << console;
  // A console line written after a 60-character status line covers it.
  std::vector<std::string> match;
  ASSERT_TRUE(testsupport::Search(console, R"(\r\[[^\]]+\] after the long status( *)\n)", &match));
  EXPECT_GE(match[0].size() - 2, 61u);
  // With an empty pause text nothing is drawn after the line.
  const auto hidden = console.find("] hidden status");
  const auto resumed = console.find("\r[", hidden);
  ASSERT_NE(hidden, std::string::npos);
  ASSERT_NE(resumed, std::string::npos);
  const std::string between = console.substr(hidden, resumed - hidden);
  EXPECT_EQ(between.find_first_not_of(" \n", std::string("] hidden status").size()),
            std::string::npos)
      << between;
}

// The file stays open between lines: a process out of descriptors still writes that it is.
TEST_F(EventLogTest, LinesStillReachTheFileWhenDescriptorsRunOut) {
  Run([this] {
    StartLog("events.log");
    Log::WriteString("before");
    if (!WaitFor(
            [&] { return ReadFile(dir_.file("events.log")).find("before") != std::string::npos; },
            kEventWait)) {
      return 2;
    }
    const int reader = ::open("events.log", O_RDONLY | O_CLOEXEC);
    struct stat before {};
    ::fstat(reader, &before);
    const off_t size_before = before.st_size;
    // A low limit, so that running out takes few descriptors.
    struct rlimit limit {};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 256);
    setrlimit(RLIMIT_NOFILE, &limit);
    std::vector<int> held;
    for (;;) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        break;
      }
      held.push_back(fd);
    }
    const int error = errno;
    Log::WriteString("Accept failed: Too many open files");
    // The file's size, through a descriptor taken before: nothing else can be opened now.
    const bool grew = WaitFor(
        [&] {
          struct stat info {};
          return ::fstat(reader, &info) == 0 && info.st_size > size_before;
        },
        kEventWait);
    // The sanitizers' own checks need descriptors when the log thread ends.
    for (int fd : held) {
      ::close(fd);
    }
    ::close(reader);
    Log::Stop();
    return error != EMFILE ? 3 : grew ? 0 : 4;
  });
  const auto texts = Texts(FileLines("events.log"));
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back(), "Accept failed: Too many open files");
}

// A file renamed or removed under the log (rotation) is followed by a new one of its name; the
// rotated file keeps only the lines written before.
TEST_F(EventLogTest, RotatedOrRemovedFileIsOpenedAgain) {
  Run([this] {
    auto written = [&](const std::string& name, const std::string& text) {
      return WaitFor([&] { return ReadFile(dir_.file(name)).find(text) != std::string::npos; },
                     kEventWait);
    };
    StartLog("events.log");
    Log::WriteString("first");
    if (!written("events.log", "first")) {
      return 2;
    }
    std::filesystem::rename(dir_.file("events.log"), dir_.file("events.log.1"));
    Log::WriteString("second");
    if (!written("events.log", "second")) {
      return 3;
    }
    std::filesystem::remove(dir_.file("events.log"));
    Log::WriteString("third");
    if (!written("events.log", "third")) {
      return 4;
    }
    Log::Stop();
    return 0;
  });
  EXPECT_EQ(Texts(FileLines("events.log.1")).back(), "first");
  EXPECT_EQ(Texts(FileLines("events.log")), std::vector<std::string>{"third"});
}

// A date pattern's next period opens the file of that period.
TEST_F(EventLogTest, NextPeriodOfADatePatternOpensItsFile) {
  Run([] {
    StartLog("ev-%H%M%S.log");
    Log::WriteString("early");
    NextSecond();
    NextSecond();
    Log::WriteString("late");
    Log::Stop();
    return 0;
  });
  std::vector<std::string> early;
  std::vector<std::string> late;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("ev-", 0) != 0) {
      continue;
    }
    const std::string text = ReadFile(entry.path().string());
    if (text.find("early") != std::string::npos) {
      early.push_back(name);
    }
    if (text.find("late") != std::string::npos) {
      late.push_back(name);
    }
  }
  ASSERT_EQ(early.size(), 1u);
  ASSERT_EQ(late.size(), 1u);
  EXPECT_NE(early[0], late[0]);
}

} // namespace
