// The log message builder: which statements are queued at which level, how std::endl and the
// destructor cut messages, and how values are written. Each case runs in a forked process with
// its own log thread; the messages are read back from the event log file.

#include "core/Log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <functional>
#include <iomanip>
#include <string>
#include <vector>

#include "core/Config.h"
#include "support/ForkedRun.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ReadFile;
using testsupport::TempDir;

// Counts how often the builder formats it.
int formatted = 0;
// An empty value that leaves a trace only when it is streamed, so a test can tell a skipped
// statement from one whose text was formatted and then thrown away.
struct Counted {};
std::ostream& operator<<(std::ostream& out, const Counted&) {
  ++formatted;
  return out << "counted";
}

// The message texts of the file, without stamps, after the "PID: " line.
std::vector<std::string> Messages(const std::string& file) {
  std::vector<std::string> messages;
  const std::string text = ReadFile(file);
  std::string::size_type start = 0;
  bool after_pid = false;
  // A final newline moves start to the size and ends the loop, so it adds no empty entry; an empty
  // message in the middle still comes out as "".
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    // Without a newline, end - start is far larger than the text and substr stops at its end.
    const std::string line = text.substr(start, end - start);
    start = end == std::string::npos ? text.size() : end + 1;
    // Only the first "] " is cut at, so a message may itself contain one.
    const auto close = line.find("] ");
    const std::string body = close == std::string::npos ? line : line.substr(close + 2);
    if (after_pid) {
      messages.push_back(body);
    } else if (body.rfind("PID: ", 0) == 0) {
      after_pid = true;
    }
  }
  return messages;
}

struct Case {
  const char* name;
  Log::Level current;
  std::function<void()> statements;
  std::vector<std::string> expected;
  // Cases that leave this out expect 0, so they also check that nothing was formatted.
  int formats = 0; // how often Counted{} is written
};

TEST(LogWriteTest, LevelsAndMessageBoundaries) {
  const char* null_text = nullptr;
  const Case cases[] = {
      {"debug at normal level queues nothing",
       Log::Level::NORMAL,
       [] {
         // The second Counted follows an endl, so suppression has to outlast the first message.
         // Formatting both would end the child with status 12.
         LogWrite(Log::Level::DEBUG) << "hidden " << Counted{} << std::endl
                                     << Counted{} << std::endl;
         // No endl here: the destructor has to stay silent too.
         LogWrite(Log::Level::DEBUG) << "hidden tail";
         // Shows that the log worked, so the missing lines above were really suppressed.
         LogWrite(Log::Level::NORMAL) << "shown" << std::endl;
       },
       {"shown"}},
      {"debug level queues both",
       Log::Level::DEBUG,
       [] {
         LogWrite(Log::Level::DEBUG) << "debug " << Counted{} << std::endl;
         LogWrite(Log::Level::NORMAL) << "normal" << std::endl;
       },
       {"debug counted", "normal"},
       1},
      {"text without endl is queued at destruction",
       Log::Level::NORMAL,
       [] { LogWrite(Log::Level::NORMAL) << "no line end " << 42; },
       {"no line end 42"}},
      {"one message per endl and the rest at destruction",
       Log::Level::NORMAL,
       [] { LogWrite(Log::Level::NORMAL) << "one" << std::endl
                                         << "two" << std::endl
                                         << "three"; },
       {"one", "two", "three"}},
      {"endl first queues an empty message",
       Log::Level::NORMAL,
       [] {
         LogWrite(Log::Level::NORMAL) << std::endl;
         // The endl leaves nothing over, so the destructor must not add another empty message.
         LogWrite(Log::Level::NORMAL) << "next" << std::endl;
       },
       {"", "next"}},
      {"a null text ends what the message takes",
       Log::Level::NORMAL,
       [null_text] {
         // In libstdc++ a null char pointer sets badbit, so "after" and 1 are dropped. The endl
         // still queues "before ", and the next message must start without that error state.
         LogWrite(Log::Level::NORMAL) << "before " << null_text << "after" << 1 << std::endl
                                      << "fresh stream" << std::endl;
       },
       {"before ", "fresh stream"}},
      {"manipulators last for the message only",
       Log::Level::NORMAL,
       [] { LogWrite(Log::Level::NORMAL) << std::hex << 255 << std::endl
                                         << 255 << std::endl; },
       {"ff", "255"}},
      {"value types",
       Log::Level::NORMAL,
       [] {
         std::atomic<int> atomic_int{-7};
         std::atomic<unsigned int> atomic_uint{7};
         // Default formatting keeps six significant digits, so 1234567.0 becomes 1.23457e+06.
         LogWrite(Log::Level::NORMAL)
             << -12 << " " << 3000000000UL << " " << 18446744073709551615ULL << " " << 1234567.0
             << " " << 0.5 << " " << atomic_int << " " << atomic_uint << " " << std::string("str")
             << std::endl;
       },
       {"-12 3000000000 18446744073709551615 1.23457e+06 0.5 -7 7 str"}},
      {"a level change does not alter a builder already made",
       Log::Level::DEBUG,
       [] {
         LogWrite debug(Log::Level::DEBUG);
         Log::SetLevel(Log::Level::NORMAL);
         debug << "made at debug level" << std::endl;
         LogWrite(Log::Level::DEBUG) << "made at normal level" << std::endl;
         // The reverse of the builder above: made while DEBUG is off, it stays silent after the
         // level is raised. The level counts at construction, not at each <<.
         LogWrite suppressed(Log::Level::DEBUG);
         Log::SetLevel(Log::Level::DEBUG);
         suppressed << "still suppressed" << std::endl;
       },
       {"made at debug level"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto result = testsupport::RunForked(
        [&] {
          Config::Get("ScreenLog", true)->SetValue("false");
          // Has to come before the statements, since a builder takes the level when it is made.
          Log::SetLevel(c.current);
          Log::SetFile("events.log", "0");
          c.statements();
          Log::Stop();
          // Suppressed statements must not have formatted anything.
          return formatted == c.formats ? 0 : 10 + formatted;
        },
        dir.path());
    ASSERT_TRUE(result.finished);
    // The offset of 10 keeps the status non-zero even when a value was expected and none was
    // formatted.
    EXPECT_EQ(result.status, 0) << "10 + the number of values formatted";
    EXPECT_EQ(Messages(dir.file("events.log")), c.expected);
  }
}

TEST(LogWriteTest, MessageCarriesTheTimeOfItsHandOver) {
  TempDir dir;
  auto result = testsupport::RunForked(
      [&] {
        Config::Get("ScreenLog", true)->SetValue("false");
        Log::SetFile("events.log", "0");
        {
          // A named builder, so that time can pass between its construction and its endl.
          LogWrite statement(Log::Level::NORMAL);
          statement << "started";
          const time_t made = ::time(nullptr);
          // Stamps have whole seconds, so the clock must reach a later one before the two moments
          // can be told apart.
          testsupport::WaitFor([&] { return ::time(nullptr) > made; }, 3s);
          // Written before the endl, so the stamp can be equal or later but not earlier.
          testsupport::WriteFile("handover.txt", std::to_string(::time(nullptr)));
          statement << " and ended" << std::endl;
        }
        Log::Stop();
        return 0;
      },
      dir.path());
  ASSERT_TRUE(result.finished);
  ASSERT_EQ(result.status, 0);
  const std::string log = ReadFile(dir.file("events.log"));
  const auto at = log.find("] started and ended");
  ASSERT_NE(at, std::string::npos) << log;
  // The stamp ends right before "]": 10 characters of date, "@" and 8 of time make 19.
  const std::string stamp = log.substr(at - 19, 19);
  struct tm parts {};
  ASSERT_NE(strptime(stamp.c_str(), "%m/%d/%Y@%H:%M:%S", &parts), nullptr) << stamp;
  // Lets mktime work out daylight saving itself; the 0 from the initialiser would put summer
  // stamps an hour off.
  parts.tm_isdst = -1;
  EXPECT_GE(mktime(&parts), std::stol(ReadFile(dir.file("handover.txt"))));
}

} // namespace
