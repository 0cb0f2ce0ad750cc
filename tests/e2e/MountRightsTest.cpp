// Accounts' rights belong to the mount they were given for, with the real server and real peers:
// a mount renumbered by hand takes its accounts' rights to its new number at the next start (a
// hang-up leaves it its number until then), and a mount given its old number gets none of them;
// rights held without the path of their mount (a user file written before paths were kept) stay
// on their number, kept (and logged) until a mount has it again, and no mount made meanwhile in
// the panel takes that number; mounts made and deleted in the panel reach the configuration file
// at once (or the page says they could not), and the user file is kept as a copy before a write
// that loses something of it.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "support/DaemonE2E.h"
#include "support/ReceiverE2E.h"
#include "support/StreamE2E.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ReadFile;
using testsupport::WriteFile;

constexpr auto kWait = 15s;
constexpr const char* kAdmin = "-u admin:adminpw";

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string StatusOf(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// The configuration with /aac as mount `number`, beside /one and /two.
std::string Config(int number) {
  const std::string n = std::to_string(number);
  return "AdminUser=admin\nAdminPass=adminpw\nSourceMount1=/one\nSourceMount2=/two\nSourceMount" +
         n + "=/aac\nSourceAuth" + n + "=1\n";
}

using testsupport::Daemon;

// ogdj's own mount, /opus numbered 3, is as it was, on the air and on the panel; /news,
// numbered 13, is not its: its encoder is refused, by ffmpeg and by a plain PUT, and so is its
// panel page.
void ExpectOnlyItsOwnMountOpenToOgdj(const Daemon& daemon) {
  const int port = daemon.port();
  EXPECT_EQ(StatusOf(daemon.Curl("-u ogdj:ogpw", "/admin/stream/3/")), "HTTP/1.1 200 OK");
  {
    auto encoder = testsupport::PushMp3(port, "/opus", "ogdj", "ogpw", false);
    EXPECT_TRUE(testsupport::WaitForLive(port, "/opus", kWait)) << daemon.Log();
  }
  auto refused = testsupport::PushMp3(port, "/news", "ogdj", "ogpw", false, 3);
  int sent = -1;
  ASSERT_TRUE(refused->Wait(kWait, &sent));
  EXPECT_NE(sent, 0) << "ffmpeg sent to /news as ogdj";
  EXPECT_EQ(StatusOf(daemon.Curl(
                "-X PUT -u ogdj:ogpw -H 'Content-Type: audio/mpeg' --data-binary ''", "/news")),
            "HTTP/1.1 401 Unauthorized");
  EXPECT_NE(StatusOf(daemon.Curl("-u ogdj:ogpw", "/admin/stream/13/")), "HTTP/1.1 200 OK");
}

// The copies of the user file in the server's folder.
std::vector<std::string> UserFileCopies(const testsupport::TempDir& dir) {
  std::vector<std::string> copies;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("quillmoor-users.xml.", 0) == 0 && Has(name, ".bak")) {
      copies.push_back(entry.path().string());
    }
  }
  return copies;
}

// Whether the encoder account sends to /aac and the listener account plays it: ffmpeg sends,
// and a listener with the account's credentials gets the stream.
void ExpectOnTheAir(const testsupport::ReceiverServer& server) {
  auto encoder = testsupport::PushMp3(server.port(), "/aac", "aacdj", "aacpw", false);
  EXPECT_TRUE(testsupport::WaitForLive(server.port(), "/aac", kWait, "127.0.0.1",
                                       testsupport::BasicAuthorization("fan", "fanpw")))
      << server.EventLog();
}

// Rights without a path stay on their number.
TEST(MountRights, RenumberedMountKeepsItsAccountsRightsUntilTheNumberComesBack) {
  if (!testsupport::HaveProgram("ffmpeg") || !testsupport::HaveProgram("curl")) {
    GTEST_SKIP() << "ffmpeg or curl is missing";
  }
  const std::string users =
      "<userlist version=\"1.0\"><users>"
      "<user><username>aacdj</username><password>aacpw</password><usergroup>Mount Source"
      "</usergroup><properties><property mount=\"3\"><filter type=\"All\">*</filter></property>"
      "</properties></user>"
      "<user><username>fan</username><password>fanpw</password><usergroup>Listener</usergroup>"
      "<properties><property mount=\"3\"><filter type=\"All\">*</filter></property></properties>"
      "</user></users></userlist>\n";
  testsupport::ReceiverServer server(Config(3), users);
  ASSERT_TRUE(server.Ready());
  const std::string conf = server.dir().file("quillmoor.conf");
  ASSERT_TRUE(testsupport::WaitForMount(server.port(), "/aac", kWait));
  ExpectOnTheAir(server);
  server.Stop();

  // Renumbered by hand, with the server stopped.
  const std::string listen = ReadFile(conf).substr(0, ReadFile(conf).find('\n') + 1);
  WriteFile(conf, listen + Config(9));
  ASSERT_TRUE(server.Restart());
  ASSERT_TRUE(testsupport::WaitForMount(server.port(), "/aac", kWait));
  for (const char* account : {"aacdj", "fan"}) {
    EXPECT_TRUE(server.WaitForLog(std::string("WARNING: Account ") + account +
                                      " holds filters for mount number 3, which the "
                                      "configuration does not define; they are kept",
                                  kWait))
        << server.EventLog();
  }
  EXPECT_EQ(StatusOf(server.Curl("-X PUT -u aacdj:aacpw -H 'Content-Type: audio/mpeg' "
                                 "--data-binary ''",
                                 "/aac")),
            "HTTP/1.1 401 Unauthorized");
  {
    // On the air from another account, the mount still refuses the listener account.
    auto encoder = testsupport::PushMp3(server.port(), "/aac", "admin", "adminpw", false);
    ASSERT_TRUE(testsupport::WaitForLive(server.port(), "/aac", kWait, "127.0.0.1",
                                         testsupport::BasicAuthorization("admin", "adminpw")));
    EXPECT_EQ(StatusOf(server.Curl("-u fan:fanpw", "/aac")), "HTTP/1.1 401 Unauthorized");
  }
  // A mount made in the panel meanwhile takes neither a configured number nor the kept one, and
  // is in the file when the answer comes.
  server.Curl(std::string(kAdmin) + " --data 'action=Create&addr=%2Ffresh'", "/admin");
  EXPECT_TRUE(Has(ReadFile(conf), "SourceMount4=/fresh\n")) << ReadFile(conf);
  EXPECT_FALSE(Has(ReadFile(conf), "SourceMount3")) << ReadFile(conf);
  server.Stop();
  const std::string kept = ReadFile(server.dir().file("quillmoor-users.xml"));
  EXPECT_EQ(testsupport::Occurrences(kept, "<property mount=\"3\">"), 2) << kept;
  EXPECT_TRUE(UserFileCopies(server.dir()).empty()) << "nothing of the file was lost";

  // The number put back gives the accounts their mount again.
  std::string restored = ReadFile(conf);
  for (const std::string key : {"SourceMount", "SourceAuth"}) {
    restored.replace(restored.find(key + "9="), key.size() + 2, key + "3=");
  }
  WriteFile(conf, restored);
  ASSERT_TRUE(server.Restart());
  ASSERT_TRUE(testsupport::WaitForMount(server.port(), "/aac", kWait));
  ExpectOnTheAir(server);
  EXPECT_FALSE(Has(server.EventLog().substr(server.EventLog().rfind("PID: ")), "mount number 3"));
}

// The same renumbering read by a running daemon (a hang-up, as the console's "r"): the mount
// keeps its number, and its accounts their rights on it, until the next start, as logged, and
// the user file still holds them there at the stop; the next start moves them to the new number.
TEST(MountRights, RenumberedAndReloadedKeepsTheRights) {
  Daemon daemon;
  ASSERT_TRUE(daemon.Start(daemon.Listen() + Config(3) + "SourceUser3=aacdj\nSourcePass3=aacpw\n"));
  ASSERT_TRUE(testsupport::WaitForMount(daemon.port(), "/aac", kWait));

  daemon.Reload(daemon.Listen() + Config(9));
  EXPECT_TRUE(testsupport::WaitForMount(daemon.port(), "/aac", kWait));
  EXPECT_TRUE(testsupport::WaitFor(
      [&] {
        return Has(daemon.Log(), "WARNING: Account aacdj holds filters for mount number 3, which "
                                 "the configuration does not define; /aac keeps that number until "
                                 "the next start, when they follow it to the number the "
                                 "configuration gives it");
      },
      kWait))
      << daemon.Log();
  EXPECT_TRUE(daemon.Stop());
  EXPECT_TRUE(Has(daemon.Users(), "<property mount=\"3\" path=\"/aac\">")) << daemon.Users();

  ASSERT_TRUE(daemon.Start(daemon.Listen() + Config(9)));
  EXPECT_TRUE(testsupport::WaitFor(
      [&] {
        return Has(daemon.Log(), "Account aacdj holds filters for mount number 3, given for "
                                 "/aac, which now has number 9: they follow /aac to number 9");
      },
      kWait))
      << daemon.Log();
  EXPECT_TRUE(daemon.Stop());
  EXPECT_TRUE(Has(daemon.Users(), "<property mount=\"9\" path=\"/aac\">")) << daemon.Users();
}

// A mount renumbered by hand while the daemon runs, from 3 to 13 with its SourceUser line and
// back (a hang-up each time, which leaves the mount its number until a start): its account keeps
// its rights on 3 alone, so a mount given 13 later is open neither to that account's encoder nor
// to it on the panel, and the user file holds no rights on 13 at the stop.
TEST(MountRights, ARenumberingThereAndBackLeavesNoRightsOnTheNumberBetween) {
  if (!testsupport::HaveProgram("ffmpeg") || !testsupport::HaveProgram("curl")) {
    GTEST_SKIP() << "ffmpeg or curl is missing";
  }
  Daemon daemon;
  const auto conf = [&](int opus, bool news) {
    const std::string n = std::to_string(opus);
    return daemon.Listen() + "AdminUser=admin\nAdminPass=adminpw\nSourceMount" + n +
           "=/opus\nSourceUser" + n + "=ogdj\nSourcePass" + n + "=ogpw\n" +
           (news ? "SourceMount13=/news\n" : "");
  };
  ASSERT_TRUE(daemon.Start(conf(3, false)));
  const int port = daemon.port();
  ASSERT_TRUE(testsupport::WaitForMount(port, "/opus", kWait));

  daemon.Reload(conf(13, false));
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        return Has(daemon.Log(),
                   "WARNING: Account ogdj holds filters for mount number 3, which the "
                   "configuration does not define; /opus keeps that number until the next start");
      },
      kWait))
      << daemon.Log();
  daemon.Reload(conf(3, false));
  // Its number's address answers once the mount has it again.
  ASSERT_TRUE(testsupport::WaitForMount(port, "/stream/3", kWait)) << daemon.Log();
  daemon.Reload(conf(3, true));
  ASSERT_TRUE(testsupport::WaitForMount(port, "/news", kWait)) << daemon.Log();

  ExpectOnlyItsOwnMountOpenToOgdj(daemon);
  EXPECT_EQ(StatusOf(daemon.Curl(kAdmin, "/admin/stream/13/")), "HTTP/1.1 200 OK");

  EXPECT_TRUE(daemon.Stop());
  const std::string users = daemon.Users();
  EXPECT_TRUE(Has(users, "<property mount=\"3\" path=\"/opus\">")) << users;
  EXPECT_FALSE(Has(users, "<property mount=\"13\"")) << users;
}

// A station renumbered by hand (/mp3 from 1 to 2, /ogg from 2 to 3, and a new /news at 1),
// read by a hang-up and then started again: every account keeps its mount, the DJs of the
// SourceUser lines, an account made in the panel before the hang-up and one made after it (on
// the number the mount kept until the start). Their rights follow their mount's path to its new
// number at the start, one log line each, and the mount now on the freed number gets none.
TEST(MountRights, RightsFollowTheirMountRenumberedByHand) {
  if (!testsupport::HaveProgram("ffmpeg") || !testsupport::HaveProgram("curl")) {
    GTEST_SKIP() << "ffmpeg or curl is missing";
  }
  Daemon daemon;
  const auto conf = [&](int mp3, int ogg, bool news) {
    const std::string m = std::to_string(mp3);
    const std::string o = std::to_string(ogg);
    return daemon.Listen() + "AdminUser=admin\nAdminPass=adminpw\n" +
           (news ? "SourceMount1=/news\n" : "") + "SourceMount" + m + "=/mp3\nSourceUser" + m +
           "=dj1\nSourcePass" + m + "=pw1\nSourceMount" + o + "=/ogg\nSourceUser" + o +
           "=dj2\nSourcePass" + o + "=pw2\n";
  };
  const auto make_account = [&](const std::string& name) {
    daemon.Curl(std::string(kAdmin) + " --data 'action=Create&username=" + name +
                    "&password=" + name + "pw&password-confirm=" + name + "pw&group=5'",
                "/admin/stream/1/users");
  };
  ASSERT_TRUE(daemon.Start(conf(1, 2, false)));
  const int port = daemon.port();
  ASSERT_TRUE(testsupport::WaitForMount(port, "/ogg", kWait));
  make_account("before");
  ASSERT_TRUE(Has(daemon.Users(), "<username>before</username>")) << daemon.Users();

  daemon.Reload(conf(2, 3, true));
  ASSERT_TRUE(testsupport::WaitFor(
      [&] { return Has(daemon.Log(), "Source group 2 gives /mp3 number 2"); }, kWait))
      << daemon.Log();
  make_account("after");
  ASSERT_TRUE(Has(daemon.Users(), "<username>after</username>")) << daemon.Users();
  ASSERT_TRUE(daemon.Stop());

  ASSERT_TRUE(daemon.Start(conf(2, 3, true)));
  ASSERT_TRUE(testsupport::WaitForMount(port, "/stream/2", kWait)) << daemon.Log();
  for (const auto& [who, from, path, to] :
       {std::tuple{"dj1", 1, "/mp3", 2}, std::tuple{"before", 1, "/mp3", 2},
        std::tuple{"after", 1, "/mp3", 2}, std::tuple{"dj2", 2, "/ogg", 3}}) {
    const std::string line = std::string("Account ") + who + " holds filters for mount number " +
                             std::to_string(from) + ", given for " + path + ", which now has " +
                             "number " + std::to_string(to) + ": they follow " + path +
                             " to number " + std::to_string(to);
    EXPECT_EQ(testsupport::Occurrences(daemon.Log(), line), 1) << line << "\n" << daemon.Log();
  }
  for (const auto& [account, password, mount] :
       {std::tuple{"dj1", "pw1", "/mp3"}, std::tuple{"before", "beforepw", "/mp3"},
        std::tuple{"after", "afterpw", "/mp3"}, std::tuple{"dj2", "pw2", "/ogg"}}) {
    auto encoder = testsupport::PushMp3(port, mount, account, password, false);
    const std::string accepted =
        std::string("Source accepted on ") + mount + ", account " + account + "\n";
    EXPECT_TRUE(testsupport::WaitFor([&] { return Has(daemon.Log(), accepted); }, kWait))
        << accepted << daemon.Log();
  }
  EXPECT_EQ(StatusOf(daemon.Curl("-u before:beforepw", "/admin/stream/2/")), "HTTP/1.1 200 OK");
  for (const char* account : {"dj1:pw1", "before:beforepw", "after:afterpw", "dj2:pw2"}) {
    EXPECT_EQ(StatusOf(daemon.Curl(std::string("-X PUT -u ") + account +
                                       " -H 'Content-Type: audio/mpeg' --data-binary ''",
                                   "/news")),
              "HTTP/1.1 401 Unauthorized")
        << account;
  }
  EXPECT_NE(StatusOf(daemon.Curl("-u before:beforepw", "/admin/stream/1/")), "HTTP/1.1 200 OK");

  EXPECT_TRUE(daemon.Stop());
  const std::string users = daemon.Users();
  EXPECT_EQ(testsupport::Occurrences(users, "<property mount=\"2\" path=\"/mp3\">"), 3) << users;
  EXPECT_EQ(testsupport::Occurrences(users, "<property mount=\"3\" path=\"/ogg\">"), 1) << users;
  EXPECT_FALSE(Has(users, "<property mount=\"1\"")) << users;
}

// A renumbering read by a running daemon (a hang-up) takes no mount off the air: /a numbered 1
// and /b 2, made 2 and 3 by hand, keep their numbers, their encoders and their listeners until
// the next start, and each group says so in one line; the rights warnings name what the file
// says. The renumbering undone by a second hang-up leaves them as they are, and says nothing.
TEST(MountRights, ARenumberingByAHangUpTakesNoMountOffTheAir) {
  if (!testsupport::HaveProgram("ffmpeg") || !testsupport::HaveProgram("curl")) {
    GTEST_SKIP() << "ffmpeg or curl is missing";
  }
  Daemon daemon;
  const auto conf = [&](int a, int b, bool more) {
    const std::string na = std::to_string(a);
    const std::string nb = std::to_string(b);
    return daemon.Listen() + "AdminUser=admin\nAdminPass=adminpw\nSourceMount" + na +
           "=/a\nSourceUser" + na + "=dja\nSourcePass" + na + "=pa\nSourceMount" + nb +
           "=/b\nSourceUser" + nb + "=djb\nSourcePass" + nb + "=pb\n" +
           (more ? "SourceMount4=/c\n" : "");
  };
  ASSERT_TRUE(daemon.Start(conf(1, 2, false)));
  const int port = daemon.port();
  ASSERT_TRUE(testsupport::WaitForMount(port, "/a", kWait));
  ASSERT_TRUE(testsupport::WaitForMount(port, "/b", kWait));
  auto encoder_a = testsupport::PushMp3(port, "/a", "dja", "pa", false, 120);
  auto encoder_b = testsupport::PushMp3(port, "/b", "djb", "pb", false, 120);
  ASSERT_TRUE(testsupport::WaitForLive(port, "/a", kWait)) << daemon.Log();
  ASSERT_TRUE(testsupport::WaitForLive(port, "/b", kWait)) << daemon.Log();
  testsupport::StreamListener listener_a(port, "GET /a HTTP/1.0\r\n\r\n");
  testsupport::StreamListener listener_b(port, "GET /b HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(listener_a.ReadHeader(5s));
  ASSERT_TRUE(listener_b.ReadHeader(5s));
  // Both mounts on the air: each listener gets a second more of its stream, a new listener is
  // answered, and each encoder still sends.
  const auto expect_on_the_air = [&] {
    for (auto* listener : {&listener_a, &listener_b}) {
      const std::size_t had = listener->body.size();
      listener->ReadBody(had + 16 * 1024, kWait);
      EXPECT_GE(listener->body.size(), had + 16 * 1024) << daemon.Log();
      EXPECT_FALSE(listener->closed) << daemon.Log();
    }
    EXPECT_TRUE(testsupport::WaitForLive(port, "/a", kWait)) << daemon.Log();
    EXPECT_TRUE(testsupport::WaitForLive(port, "/b", kWait)) << daemon.Log();
    EXPECT_FALSE(encoder_a->Wait(0ms));
    EXPECT_FALSE(encoder_b->Wait(0ms));
  };
  expect_on_the_air();

  const std::string renumbered_a = "Configuration Warning: Source group 2 gives /a number 2, "
                                   "which takes effect at the next start: until then /a keeps its "
                                   "number 1, and the rights given on it.";
  const std::string renumbered_b = "Configuration Warning: Source group 3 gives /b number 3, "
                                   "which takes effect at the next start: until then /b keeps its "
                                   "number 2, and the rights given on it.";
  daemon.Reload(conf(2, 3, false));
  // The rights warnings come last in a reload.
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        return Has(daemon.Log(), "WARNING: Account djb holds filters for mount number 2, which "
                                 "the configuration gives to /a, while they were given for /b");
      },
      kWait))
      << daemon.Log();
  EXPECT_TRUE(Has(daemon.Log(), "WARNING: Account dja holds filters for mount number 1, which "
                                "the configuration does not define"))
      << daemon.Log();
  EXPECT_TRUE(Has(daemon.Log(), renumbered_a)) << daemon.Log();
  EXPECT_TRUE(Has(daemon.Log(), renumbered_b)) << daemon.Log();
  // Each keeps its number: its address by number and its panel page.
  EXPECT_TRUE(testsupport::WaitForLive(port, "/stream/1", kWait)) << daemon.Log();
  EXPECT_EQ(StatusOf(daemon.Curl("-u dja:pa", "/admin/stream/1/")), "HTTP/1.1 200 OK");
  expect_on_the_air();

  daemon.Reload(conf(1, 2, true));
  // A new group starts once the reload has walked the groups.
  ASSERT_TRUE(testsupport::WaitForMount(port, "/c", kWait)) << daemon.Log();
  expect_on_the_air();
  const std::string log = daemon.Log();
  EXPECT_EQ(testsupport::Occurrences(log, renumbered_a), 1) << log;
  EXPECT_EQ(testsupport::Occurrences(log, renumbered_b), 1) << log;
  EXPECT_FALSE(Has(log, "Closing Mount")) << log;
  EXPECT_FALSE(Has(log, "Source Disconnected")) << log;
  for (const char* path : {"/a", "/b"}) {
    EXPECT_FALSE(Has(log, std::string("Invalid Resource Request (") + path + ")")) << log;
  }
  EXPECT_TRUE(daemon.Stop());
}

// Create and Delete on the Streams tab write the configuration file before they answer; the
// rights on a deleted mount leave the user file at once, which is kept as a copy first.
TEST(MountRights, PanelMountsReachTheFileAtOnce) {
  if (!testsupport::HaveProgram("curl")) {
    GTEST_SKIP() << "curl is missing";
  }
  testsupport::ReceiverServer server("AdminUser=admin\nAdminPass=adminpw\n");
  ASSERT_TRUE(server.Ready());
  const std::string conf = server.dir().file("quillmoor.conf");
  const std::string users = server.dir().file("quillmoor-users.xml");

  server.Curl(std::string(kAdmin) + " --data 'action=Create&addr=%2Fmade'", "/admin");
  EXPECT_TRUE(Has(ReadFile(conf), "SourceMount1=/made\n")) << ReadFile(conf);
  server.Curl(std::string(kAdmin) + " --data "
                                    "'action=Create&username=dj&password=djpw&password-confirm=djpw"
                                    "&group=5'",
              "/admin/stream/1/users");
  ASSERT_TRUE(Has(ReadFile(users), "<property mount=\"1\" path=\"/made\">")) << ReadFile(users);

  const std::string page =
      server.Curl(std::string(kAdmin) + " --data 'action=Delete&%2Fmade=on'", "/admin");
  EXPECT_FALSE(Has(page, "formNotice")) << page;
  EXPECT_FALSE(Has(ReadFile(conf), "/made")) << ReadFile(conf);
  EXPECT_FALSE(Has(ReadFile(users), "<property mount=\"1\"")) << ReadFile(users);
  const auto copies = UserFileCopies(server.dir());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(Has(ReadFile(copies[0]), "<property mount=\"1\" path=\"/made\">"));
  EXPECT_TRUE(server.WaitForLog("was kept as " + copies[0].substr(copies[0].rfind('/') + 1) +
                                    " before a save that leaves out some of what it held",
                                kWait))
      << server.EventLog();
}

// When the configuration file cannot be written (an included file edited by hand whose name
// leaves no room for a copy's date and time), the Streams page made after a Create says so.
TEST(MountRights, APanelMountNotWrittenIsSaidOnThePage) {
  if (!testsupport::HaveProgram("curl")) {
    GTEST_SKIP() << "curl is missing";
  }
  testsupport::TempDir elsewhere;
  const std::string included = elsewhere.file(std::string(240, 'q') + ".conf");
  WriteFile(included, "Hostname=before.example\n");
  testsupport::ReceiverServer server("AdminUser=admin\nAdminPass=adminpw\ninclude=" + included +
                                     "\n");
  ASSERT_TRUE(server.Ready());
  ASSERT_EQ(StatusOf(server.Curl(kAdmin, "/admin")), "HTTP/1.1 200 OK");
  WriteFile(included, "; by hand\nHostname=before.example\n");

  const std::string page =
      server.Curl(std::string(kAdmin) + " --data 'action=Create&addr=%2Fmade'", "/admin");
  EXPECT_TRUE(Has(page, "id=\"formNotice\"><b>The change is in effect but could not be saved to "
                        "the configuration file"))
      << page;
  EXPECT_TRUE(Has(page, ">/made</a>")) << page;
}

// A user file edited by hand while the server runs is kept as a copy, with a warning naming it,
// before the server writes over it.
TEST(MountRights, UserFileEditedWhileRunningIsKeptBeforeTheNextSave) {
  if (!testsupport::HaveProgram("curl")) {
    GTEST_SKIP() << "curl is missing";
  }
  testsupport::ReceiverServer server("AdminUser=admin\nAdminPass=adminpw\n");
  ASSERT_TRUE(server.Ready());
  const std::string users = server.dir().file("quillmoor-users.xml");
  // Once the panel answers, the accounts are loaded.
  ASSERT_EQ(StatusOf(server.Curl(kAdmin, "/admin")), "HTTP/1.1 200 OK");
  const std::string edit =
      "<userlist version=\"1.0\"><users><user><username>hand</username><password>pw</password>"
      "<usergroup>Listener</usergroup></user></users></userlist>\n";
  WriteFile(users, edit);

  server.Curl(std::string(kAdmin) + " --data "
                                    "'action=Create&username=made&password=pw&password-confirm=pw"
                                    "&group=6'",
              "/admin/users");
  EXPECT_TRUE(Has(ReadFile(users), "<username>made</username>")) << ReadFile(users);
  EXPECT_FALSE(Has(ReadFile(users), "<username>hand</username>")) << ReadFile(users);
  const auto copies = UserFileCopies(server.dir());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(ReadFile(copies[0]), edit);
  EXPECT_TRUE(server.WaitForLog("WARNING: The user file quillmoor-users.xml was changed since it "
                                "was last read or saved; it was kept as " +
                                    copies[0].substr(copies[0].rfind('/') + 1) + " before saving",
                                kWait))
      << server.EventLog();
}

} // namespace
