// The W3C access log: header of a new file, the record line field by field, quoting, and file
// names. Records are queued in a forked process with its own log thread and read back from the
// file it wrote.

#include "core/Log.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "core/Config.h"
#include "support/ForkedRun.h"
#include "support/TestSupport.h"
#include "support/W3CRecord.h"

namespace {

using testsupport::ReadFile;
using testsupport::TempDir;

// A final newline adds no empty line: "a\nb\n" and "a\nb" both give two lines. An empty line in
// the middle is kept.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string::size_type start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    // Without a newline, end is npos and the length is huge; substr cuts it to the rest of the
    // text.
    lines.push_back(text.substr(start, end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

std::string Utc(time_t when, const char* format) {
  struct tm parts {};
  gmtime_r(&when, &parts);
  char buffer[64];
  std::strftime(buffer, sizeof buffer, format, &parts);
  return buffer;
}

// Queues the records in a fresh log and waits until everything is written.
struct AccessRun {
  // Text passed as existing is written before the fork, so the log finds a file that already has
  // content.
  AccessRun(const std::string& w3c_file, const std::vector<Log::ReceiverStats>& records,
            const std::string& existing = "") {
    if (!existing.empty()) {
      testsupport::WriteFile(dir.file(w3c_file), existing);
    }
    // Taken before the fork, and t1 after the child has ended, so a stamp made in between lies
    // within the two, both included.
    t0 = ::time(nullptr);
    result = testsupport::RunForked(
        [&] {
          Config::Get("ScreenLog", true)->SetValue("false");
          Config::Get("PidFile", true)->SetValue("0");
          // The event log gets the name "0" and so writes no file; the access log is then the only
          // log file in the folder.
          Log::SetFile("0", w3c_file);
          for (const auto& record : records) {
            Log::LogReceiver(record);
          }
          // Must come before the return, so that the queued records are in the file when the child
          // ends.
          Log::Stop();
          return 0;
        },
        dir.path());
    t1 = ::time(nullptr);
  }
  // True when "date time" of a line is a UTC time of the run.
  bool InRun(const std::string& date_time) const {
    // The log's exact second is unknown, so each second of the run is formatted and compared as
    // text. With t0 = 100 and t1 = 102, three stamps are tried.
    for (time_t t = t0; t <= t1; ++t) {
      if (Utc(t, "%Y-%m-%d %H:%M:%S") == date_time) {
        return true;
      }
    }
    return false;
  }

  TempDir dir;
  testsupport::ForkedResult result;
  time_t t0 = 0;
  time_t t1 = 0;
};

// A record with every field filled. The byte count is above 4294967295, so a 32-bit counter would
// show. The 99 seconds since start do not appear in the expected line, while the 61 of time_taken
// do.
Log::ReceiverStats Record(const std::string& ua, const std::string& title) {
  Log::ReceiverStats stats;
  stats.s_ip = "127.0.0.1";
  stats.s_dns = "radio.example";
  stats.c_ip = "127.0.0.2";
  stats.c_dns = "client.example";
  stats.cs_username = "dj";
  stats.cs_method = "GET";
  stats.cs_uri_stem = "/live";
  stats.cs_uri_query = "?type=mp3";
  stats.seconds_since_start = 99;
  stats.sc_status = 200;
  stats.sc_bytes = 5000000000ULL;
  stats.time_taken = 61;
  stats.cs_version = "HTTP/1.1";
  stats.user_agent = ua;
  stats.metatitle = title;
  return stats;
}

TEST(AccessLogTest, NewFileGetsHeaderThenOneLinePerRecord) {
  Log::ReceiverStats empty;
  empty.cs_method = "GET";
  empty.cs_uri_stem = "/";

  // Control characters become \x escapes and a space in the plain URI field becomes "+". In quoted
  // fields spaces stay and quotes are doubled, while the UTF-8 bytes of the é pass unchanged.
  Log::ReceiverStats hostile = Record("x\r\ny", "Line\nBreak \"q\" Caf\xc3\xa9");
  hostile.cs_username = "evil\nuser";
  hostile.cs_uri_stem = "/a b";
  hostile.c_dns = "host\tname";

  // A bare quote or backslash from a client: quote-aware readers must still find every field.
  Log::ReceiverStats quoting = Record("ua \\ \"", "t");
  // In plain fields a quote becomes \x22 and a backslash is doubled. The client's own text \x41
  // thus comes out as \\x41 and cannot be taken for an escape.
  quoting.cs_username = "a\"b";
  quoting.cs_uri_stem = "/p\\q\"";
  quoting.cs_uri_query = "?q=\"x y\"&r=\\x41";

  struct Case {
    Log::ReceiverStats record;
    std::string fields; // everything after "date time "
  };
  const Case cases[] = {
      {Record("a\"b", "Song"),
       "127.0.0.1 radio.example 127.0.0.2 client.example dj GET /live ?type=mp3 200 "
       "5000000000 61 \"HTTP/1.1\" \"a\"\"b\" \"Song\""},
      // Empty plain fields leave blanks side by side; the others become "-" or "".
      {empty, "    - GET / - 0 0 0 \"\" - -"},
      // Client and encoder texts cannot break the line or shift the fields.
      {hostile,
       "127.0.0.1 radio.example 127.0.0.2 host\\x09name evil\\x0auser GET /a+b ?type=mp3 200 "
       "5000000000 61 \"HTTP/1.1\" \"x\\x0d\\x0ay\" \"Line\\x0aBreak \"\"q\"\" Caf\xc3\xa9\""},
      {quoting, "127.0.0.1 radio.example 127.0.0.2 client.example a\\x22b GET /p\\\\q\\x22 "
                "?q=\\x22x+y\\x22&r=\\\\x41 200 5000000000 61 \"HTTP/1.1\" \"ua \\\\ \"\"\" \"t\""},
  };
  std::vector<Log::ReceiverStats> records;
  for (const auto& c : cases) {
    records.push_back(c.record);
  }
  // All records go through one run into one file, so the header must appear once and the lines
  // follow in the order of the cases.
  AccessRun run("access.log", records);
  ASSERT_TRUE(run.result.finished);
  ASSERT_EQ(run.result.status, 0);

  const auto lines = SplitLines(ReadFile(run.dir.file("access.log")));
  // Four header lines and one per case. It has to be an ASSERT, because the checks below index
  // into lines.
  ASSERT_EQ(lines.size(), 4u + std::size(cases)) << ReadFile(run.dir.file("access.log"));
  EXPECT_EQ(lines[0], "#Software:  Quillmoor Distributed Network Media Server 1.1.0 beta");
  EXPECT_EQ(lines[1], "#Version: 1.0");
  ASSERT_EQ(lines[2].rfind("#Date: ", 0), 0u);
  // "#Date: " is 7 characters long; the rest is the stamp.
  EXPECT_TRUE(run.InRun(lines[2].substr(7))) << lines[2];
  EXPECT_EQ(lines[3],
            "#Fields: date time s-ip s-dns c-ip c-dns cs-username cs-method cs-uri-stem "
            "cs-uri-query sc-status sc-bytes time-taken cs-version cs(User-Agent) x-metatitle");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const std::string& line = lines[4 + i];
    // The date and time take 19 characters, so this keeps the substr calls below in range.
    ASSERT_GT(line.size(), 20u);
    EXPECT_TRUE(run.InRun(line.substr(0, 19))) << line;
    // The comparison starts at the blank after the time. For the empty record, that blank and the
    // four leading ones of its text surround four empty fields.
    EXPECT_EQ(line.substr(19), " " + cases[i].fields);
    // The same number as the names in the #Fields line; an unescaped blank or quote would change
    // it.
    EXPECT_EQ(testsupport::W3CFields(line).size(), 16u) << line;
  }
  // The header's date is the first record's.
  EXPECT_EQ(lines[2].substr(7), lines[4].substr(0, 19));
}

// A file that already has text gets no header, and its earlier line stays in place. Empty user
// agent and title are written as a bare "-", without quotes.
TEST(AccessLogTest, FileWithTextGetsOnlyTheRecord) {
  AccessRun run("access.log", {Record("", "")}, "earlier line\n");
  ASSERT_TRUE(run.result.finished);
  const auto lines = SplitLines(ReadFile(run.dir.file("access.log")));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "earlier line");
  EXPECT_TRUE(lines[1].ends_with(" \"HTTP/1.1\" - -")) << lines[1];
}

TEST(AccessLogTest, UtcDatePatternNamesTheFileAndMakesItsFolder) {
  AccessRun run("w3c/%Y%m%d-access.log", {Record("ua", "t")});
  ASSERT_TRUE(run.result.finished);
  std::string found;
  // The date may change during the run, so the name is built for each second of it and the one
  // that exists is taken.
  for (time_t t = run.t0; t <= run.t1; ++t) {
    const std::string name = run.dir.file("w3c/" + Utc(t, "%Y%m%d") + "-access.log");
    if (std::filesystem::exists(name)) {
      found = name;
    }
  }
  ASSERT_FALSE(found.empty());
  // Four header lines and the record: a file in a newly made folder starts like any new one.
  EXPECT_EQ(SplitLines(ReadFile(found)).size(), 5u);
}

TEST(AccessLogTest, FileNameZeroDropsTheRecords) {
  AccessRun run("0", {Record("ua", "t")});
  ASSERT_TRUE(run.result.finished);
  ASSERT_EQ(run.result.status, 0);
  // Holds only while nothing else writes to the folder, which is also why the run names its event
  // log "0".
  EXPECT_TRUE(std::filesystem::is_empty(run.dir.path()));
}

TEST(AccessLogTest, EscapeQuoteDoublesEveryQuote) {
  EXPECT_EQ(Log::w3c_escape_quote(""), "");
  EXPECT_EQ(Log::w3c_escape_quote("plain"), "plain");
  // Each quote is doubled by itself, even next to another: four quotes become eight. The enclosing
  // quotes of a field are not added here.
  EXPECT_EQ(Log::w3c_escape_quote("\"a\"\"b\""), "\"\"a\"\"\"\"b\"\"");
}

} // namespace
