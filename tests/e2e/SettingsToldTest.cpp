// Settings the real binary takes another way than written: each is told once on the console and
// in the event log, with the key, the line and what is used instead, and keeps the reading it
// has (a truth value with a typo is false, so its mount stays open to everyone). A line the
// loader did not take is written back as it was at the next save, so that a carriage return
// inside a key cannot make it a setting at the next start; a group number past the last is told
// and its group left out, so that its account cannot send to another mount.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ReceiverE2E.h"
#include "support/StreamE2E.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Occurrences;
using testsupport::ReadFile;
using testsupport::ReceiverServer;

constexpr auto kWait = 15s;
// The autosave comes 5 to 7 seconds after a change; a change saved on a settings page at once.
constexpr auto kSaveWait = 15s;

std::string StatusOf(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

std::string Told(const std::string& text) { return "Configuration Warning: " + text + "\n"; }

// The console and the event log each tell every line of `told` once per start (`starts` in the
// folder so far, whose console and log files grow); the console nothing else.
void ExpectToldOnce(const ReceiverServer& server, const std::string& told, int starts = 1) {
  const std::string err = server.dir().file("stderr.txt");
  std::string all;
  for (int i = 0; i < starts; ++i) {
    all += told;
  }
  EXPECT_TRUE(testsupport::WaitFor([&] { return ReadFile(err) == all; }, kWait)) << ReadFile(err);
  std::size_t start = 0;
  while (start < told.size()) {
    const std::size_t end = told.find('\n', start);
    const std::string line = told.substr(start, end - start);
    EXPECT_EQ(Occurrences(server.EventLog(), line), starts) << line << "\n" << server.EventLog();
    start = end + 1;
  }
}

// The server's first line is its Listen line, so the file's lines below count from 2.
TEST(SettingsTold, SettingsTakenAnotherWayAreToldOnceAndKeepTheirReadings) {
  if (!testsupport::HaveProgram("ffmpeg") || !testsupport::HaveProgram("curl")) {
    GTEST_SKIP() << "ffmpeg or curl is missing";
  }
  ReceiverServer server("AdminUser=admin\nAdminPass=adminpw\n"
                        "SourceMount1=/live\nSourceUser1=deejay\nSourcePass1=secret\n"
                        "SourceAuth1=yess\n"
                        "SourceMount2=/members\nSourceUser2=dj2\nSourcePass2=secret2\n"
                        "SourceAuth2=yes\n"
                        "Hostname=first.example\nHostname=second.example\n"
                        "DefaultMetaInterval=100\nThreadPool=2\nSourceUserMax2=-1x\n");
  ASSERT_TRUE(server.Ready());
  ExpectToldOnce(
      server,
      Told("SourceAuth1 on line 7 of quillmoor.conf is not a truth value (\"yess\"), read as "
           "false.") +
          Told("Hostname on line 13 of quillmoor.conf sets a key already set on line 12 of "
               "quillmoor.conf, ignored: the first line counts.") +
          Told("DefaultMetaInterval on line 14 of quillmoor.conf is 100, outside what it takes "
               "(at least 1024), read as 1024.") +
          Told("ThreadPool on line 15 of quillmoor.conf is 2, outside what it takes (3 to 64), "
               "read as 0 (the number of processors, 4 with 2 or fewer).") +
          Told("SourceUserMax2 on line 16 of quillmoor.conf is not a whole number (\"-1x\"), "
               "read as -1 (no limit)."));

  // Both mounts on the air: the typo leaves /live open to everyone, as it was read; the mount
  // written with "yes" asks for an account.
  auto live = testsupport::PushMp3(server.port(), "/live", "deejay", "secret", false, 20);
  auto members = testsupport::PushMp3(server.port(), "/members", "dj2", "secret2", false, 20);
  ASSERT_TRUE(testsupport::WaitForLive(server.port(), "/live", kWait)) << server.EventLog();
  ASSERT_TRUE(testsupport::WaitForLive(server.port(), "/members", kWait, "127.0.0.1",
                                       testsupport::BasicAuthorization("admin", "adminpw")))
      << server.EventLog();
  EXPECT_EQ(StatusOf(server.Curl("-m 2", "/live")), "HTTP/1.1 200 OK");
  EXPECT_EQ(StatusOf(server.Curl("-m 2", "/members")), "HTTP/1.1 401 Unauthorized");
  EXPECT_NE(server.EventLog().find("Starting thread pool of "), std::string::npos);
  EXPECT_EQ(server.EventLog().find("Starting thread pool of 2 "), std::string::npos);
}

// A user file with the account the panel is used with.
const char* const kAdminUsers =
    "<userlist version=\"1.0\"><users><user><username>admin</username><password>adminpw"
    "</password><usergroup>Administrator</usergroup><properties><property mount=\"-1\">"
    "<filter type=\"All\">*</filter></property></properties></user></users></userlist>\n";

// A carriage return inside a key, and groups past the last number: the lines stay unread after a
// change saved from the panel and a restart.
TEST(SettingsTold, LinesTheLoaderDidNotTakeStayUnreadAfterASaveAndARestart) {
  if (!testsupport::HaveProgram("curl")) {
    GTEST_SKIP() << "curl is missing";
  }
  const std::string untaken = "Admin\rPass=letmein\n"
                              "SourceMount2147483648=/c\nSourceUser2147483648=cuser\n"
                              "SourcePass2147483648=cpass\n";
  ReceiverServer server("AdminUser=boss\n" + untaken, kAdminUsers);
  ASSERT_TRUE(server.Ready());
  const std::string told =
      Told("unknown key \"Admin\\x0dPass\" on line 3 of quillmoor.conf, ignored.") +
      Told("SourceMount2147483648 on line 4 of quillmoor.conf names Source group 2147483648, "
           "past the last group number 2147483647: the group is left out.");
  ExpectToldOnce(server, told);

  const std::string conf = server.dir().file("quillmoor.conf");
  const std::string answer =
      server.Curl("-u admin:adminpw --data 'action=Save&ClientTimeout=45'", "/admin/configure");
  ASSERT_EQ(StatusOf(answer), "HTTP/1.1 200 OK") << answer;
  ASSERT_TRUE(testsupport::WaitFor(
      [&] { return ReadFile(conf).find("ClientTimeout=45\n") != std::string::npos; }, kSaveWait))
      << server.EventLog();
  const std::string saved = ReadFile(conf);
  EXPECT_NE(saved.find("\nAdminUser=boss\n" + untaken), std::string::npos) << saved;
  EXPECT_EQ(saved.find("\nAdminPass="), std::string::npos) << saved;

  server.Stop();
  ASSERT_TRUE(server.Restart());
  ExpectToldOnce(server, told, 2);
  // No account was made from the unread line, nor from the group left out.
  EXPECT_EQ(StatusOf(server.Curl("-u boss:letmein", "/admin")), "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(StatusOf(server.Curl("-X PUT -u cuser:cpass -H 'Content-Type: audio/mpeg' "
                                 "--data-binary ''",
                                 "/c")),
            "HTTP/1.1 404 Not Found");
}

// A missing included file is told on the console like every other mistake, not only in the
// event log; a mount's path given twice is told there too and listed on the Settings page as a
// line not read: the mount takes the first.
TEST(SettingsTold, AMissingIncludeAndAPathGivenTwiceAreToldAndListed) {
  if (!testsupport::HaveProgram("curl")) {
    GTEST_SKIP() << "curl is missing";
  }
  ReceiverServer server("AdminUser=admin\nAdminPass=adminpw\ninclude=absent.conf\n"
                        "SourceMount1=/first\nSourceMount1=/second\n");
  ASSERT_TRUE(server.Ready());
  ExpectToldOnce(server, "WARNING: absent.conf could not be loaded\n" +
                             Told("SourceMount1 on line 6 of quillmoor.conf sets a key already "
                                  "set on line 5 of quillmoor.conf, ignored: the first line "
                                  "counts."));
  ASSERT_TRUE(testsupport::WaitForMount(server.port(), "/first", kWait));
  EXPECT_EQ(StatusOf(server.Curl("-m 2", "/second")), "HTTP/1.1 404 Not Found");
  const std::string page = server.Curl("-u admin:adminpw", "/admin/configure");
  EXPECT_NE(page.find("line 6 of quillmoor.conf</td><td>not read: set already on line 5 of "
                      "quillmoor.conf, which counts"),
            std::string::npos)
      << page;
}

// Group numbers past 2147483647 once stood for that last number: each such group's account could
// send to the others. Now they are told and left out, and the last number is a group of its own.
TEST(SettingsTold, GroupNumbersPastTheLastAreLeftOut) {
  if (!testsupport::HaveProgram("ffmpeg") || !testsupport::HaveProgram("curl")) {
    GTEST_SKIP() << "ffmpeg or curl is missing";
  }
  ReceiverServer server("AdminUser=admin\nAdminPass=adminpw\n"
                        "SourceMount2147483648=/c\nSourceUser2147483648=cuser\n"
                        "SourcePass2147483648=cpass\n"
                        "SourceMount99999999999=/d\nSourceUser99999999999=duser\n"
                        "SourcePass99999999999=dpass\n"
                        "SourceMount2147483647=/e\nSourceUser2147483647=euser\n"
                        "SourcePass2147483647=epass\n");
  ASSERT_TRUE(server.Ready());
  ExpectToldOnce(server,
                 Told("SourceMount2147483648 on line 4 of quillmoor.conf names Source group "
                      "2147483648, past the last group number 2147483647: the group is left "
                      "out.") +
                     Told("SourceMount99999999999 on line 7 of quillmoor.conf names Source group "
                          "99999999999, past the last group number 2147483647: the group is left "
                          "out."));
  ASSERT_TRUE(testsupport::WaitForMount(server.port(), "/e", kWait));
  const auto put = [&](const std::string& account, const std::string& path) {
    return StatusOf(server.Curl(
        "-X PUT -u " + account + " -H 'Content-Type: audio/mpeg' --data-binary ''", path));
  };
  EXPECT_EQ(put("duser:dpass", "/c"), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(put("cuser:cpass", "/d"), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(put("cuser:cpass", "/e"), "HTTP/1.1 401 Unauthorized");
  // The last number's own account sends to it with a real encoder.
  auto encoder = testsupport::PushMp3(server.port(), "/e", "euser", "epass", false, 10);
  EXPECT_TRUE(testsupport::WaitForLive(server.port(), "/e", kWait)) << server.EventLog();
}

} // namespace
