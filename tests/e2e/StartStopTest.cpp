// The real server binary from start to stop: first run (its account made once it listens, told
// through the console or the command that started a daemon, surviving a kill, and a user file
// with accounts kept), a start without an administrator, a second start in a running server's
// folder (refused before it touches a file), the pid file (never through a link, removed at a
// stop), PortBase migration, TLS listener choices, a second server on a busy port in the
// foreground and as a daemon, termination by SIGTERM in the foreground and as a daemon, a
// hang-up (an orderly stop in the foreground, a reload for a daemon), and the command line's exit
// statuses. Each run lives in its own temporary folder on free loopback ports.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/Patterns.h"
#include "support/ReceiverE2E.h"
#include "support/StreamE2E.h"
#include "support/TestCerts.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::CanBind;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WaitFor;
using testsupport::WriteFile;

// Bounds of waits for a start and a whole stop, only against a hang: a loaded machine running
// other tests beside takes its time; what a stop must take at most is kPromptStop.
constexpr auto kStartWait = 30s;
constexpr auto kStopWait = 60s;
constexpr const char* kTermination = "Received termination request, shutting down...";
constexpr const char* kLogEnd = "Logging Thread shutting down";
// However its peers behave.
constexpr auto kPromptStop = 2s;
constexpr int kFirstRunPort = 8000;

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

bool Accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in addr = Loopback(port);
  const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return ok;
}

bool ProcessGone(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) {
    return true;
  }
  // A zombie waiting for whoever adopted it has ended too.
  const auto close_paren = stat.rfind(')');
  return close_paren != std::string::npos && close_paren + 2 < stat.size() &&
         stat[close_paren + 2] == 'Z';
}

// Every file of a folder but those named in `skipped`, with its content.
std::map<std::string, std::string> Files(const TempDir& dir,
                                         const std::set<std::string>& skipped = {}) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    if (skipped.count(name) == 0) {
      files[name] = ReadFile(entry.path().string());
    }
  }
  return files;
}

// The first run's panel address with its password, as the console was told it; "" when not.
std::string FirstRunPassword(const std::string& told) {
  std::vector<std::string> match;
  return testsupport::Search(
             told,
             "No configuration file was found for this instance of Quillmoor\\.  If "
             "this is your\nfirst time running Quillmoor please configure Quillmoor "
             "by going to:\nhttp://admin:([0-9a-f]{8})@127\\.0\\.0\\.1:8000/admin\n",
             &match)
             ? match[1]
             : "";
}

std::string TrimmedEnd(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.pop_back();
  }
  return text;
}

// The status line of the answer to a panel login of `user` with `password`.
std::string PanelLogin(int port, const std::string& user, const std::string& password) {
  const int fd = testsupport::ConnectFrom(port);
  if (fd < 0) {
    return "";
  }
  testsupport::SendAll(fd, "GET /admin/ HTTP/1.0\r\n" +
                               testsupport::BasicAuthorization(user, password) + "\r\n");
  bool closed = false;
  const std::string answer = testsupport::ReceiveFrom(fd, &closed, 5s);
  close(fd);
  return answer.substr(0, answer.find("\r\n"));
}

// One server process in `dir`, with standard output and error in files there. With
// `idle_console` its standard input is a pipe that stays open and silent, as an operator's
// terminal would; otherwise it is at its end from the start.
class ServerRun {
public:
  ServerRun(const TempDir& dir, std::vector<std::string> args, bool idle_console = false)
      : dir_(dir) {
    std::vector<std::string> argv;
    if (idle_console) {
      const std::string fifo = dir.file("console.fifo");
      mkfifo(fifo.c_str(), 0600);
      // Read and write, so that neither end waits for the other to open.
      console_ = open(fifo.c_str(), O_RDWR);
      argv = {"sh", "-c", "exec \"$0\" \"$@\" < console.fifo", QUILLMOOR_BINARY};
    } else {
      argv = {QUILLMOOR_BINARY};
    }
    argv.insert(argv.end(), args.begin(), args.end());
    child_ = std::make_unique<testsupport::Child>(argv, dir.path(), dir.file("out.txt"),
                                                  dir.file("err.txt"));
  }
  ~ServerRun() {
    child_.reset();
    if (console_ >= 0) {
      close(console_);
    }
  }

  std::string Out() const { return ReadFile(dir_.file("out.txt")); }
  std::string Err() const { return ReadFile(dir_.file("err.txt")); }
  std::string Log() const { return ReadFile(dir_.file("quillmoor.log")); }
  bool WaitOut(const std::string& text) {
    return WaitFor([&] { return Out().find(text) != std::string::npos; }, kStartWait);
  }
  bool WaitErr(const std::string& text) {
    return WaitFor([&] { return Err().find(text) != std::string::npos; }, kStartWait);
  }
  bool WaitLog(const std::string& text) {
    return WaitFor([&] { return Log().find(text) != std::string::npos; }, kStartWait);
  }
  // The signal (SIGTERM unless given), then the exit status, or -1 when the process did not end
  // in time.
  int Terminate(int sig = SIGTERM) {
    child_->Signal(sig);
    return Ended();
  }
  // The exit status once it ends by itself, or -1 when it does not in time.
  int Ended() {
    int status = -1;
    return child_->Wait(kStopWait, &status) ? status : -1;
  }

private:
  const TempDir& dir_;
  int console_ = -1;
  std::unique_ptr<testsupport::Child> child_;
};

TEST(StartStopTest, FirstRunInAnEmptyFolder) {
  if (!CanBind(kFirstRunPort)) {
    GTEST_SKIP() << "127.0.0.1:8000 is taken; a first run always listens there";
  }
  TempDir dir;
  ServerRun server(dir, {});
  // On standard output, where a script that started the server reads the address.
  ASSERT_TRUE(server.WaitOut("/admin\n")) << server.Out() << server.Err();
  const std::string password = FirstRunPassword(server.Out());
  ASSERT_FALSE(password.empty()) << server.Out();
  EXPECT_EQ(server.Err(), "");
  EXPECT_TRUE(WaitFor([&] { return Accepts(kFirstRunPort); }, kStartWait));
  // The log says where the account is, never its password.
  ASSERT_TRUE(server.WaitLog("No configuration file was loaded: the account admin of the group "
                             "Administrator was made for the panel at "
                             "http://127.0.0.1:8000/admin; its password was told on the console "
                             "that started the server and is kept in quillmoor-users.xml"))
      << server.Log();
  EXPECT_EQ(server.Log().find(password), std::string::npos);

  // The autosave writes the first-run keys a little more than 5 seconds after the change.
  const std::string conf = dir.file("quillmoor.conf");
  EXPECT_TRUE(WaitFor(
      [&] {
        const std::string text = ReadFile(conf);
        return text.find("ScreenLog=False") != std::string::npos &&
               text.find("RealtimeLog=False") != std::string::npos &&
               text.find("Listen=127.0.0.1:8000") != std::string::npos;
      },
      10s))
      << ReadFile(conf);

  EXPECT_EQ(server.Terminate(), 0);
  const std::string users = ReadFile(dir.file("quillmoor-users.xml"));
  EXPECT_NE(users.find("admin"), std::string::npos) << users;
  EXPECT_NE(users.find(password), std::string::npos) << users;
  EXPECT_EQ(server.Log().find(password), std::string::npos);
}

// `-k` in a new folder: the command that started the daemon tells the panel's address with the
// new account, once the daemon has made it and listens, and the address lets one in at once.
TEST(StartStopTest, FirstRunAsADaemonTellsItsAccount) {
  if (!CanBind(kFirstRunPort)) {
    GTEST_SKIP() << "127.0.0.1:8000 is taken; a first run always listens there";
  }
  TempDir dir;
  TempDir outside;
  int status = -1;
  const std::string told = testsupport::Run("cd " + dir.path() + " && '" + QUILLMOOR_BINARY +
                                                "' -k 2>" + outside.file("err.txt") + " </dev/null",
                                            &status);
  EXPECT_EQ(status, 0);
  const pid_t pid = static_cast<pid_t>(std::atoi(ReadFile(dir.file("quillmoor.pid")).c_str()));
  ASSERT_GT(pid, 0);
  const std::string password = FirstRunPassword(told);
  EXPECT_FALSE(password.empty()) << told;
  EXPECT_EQ(ReadFile(outside.file("err.txt")), "");
  if (!password.empty()) {
    EXPECT_EQ(PanelLogin(kFirstRunPort, "admin", password), "HTTP/1.0 200 OK");
    const std::string log = ReadFile(dir.file("quillmoor.log"));
    EXPECT_NE(log.find("No configuration file was loaded: the account admin"), std::string::npos)
        << log;
    EXPECT_EQ(log.find(password), std::string::npos) << log;
  }

  kill(pid, SIGTERM);
  EXPECT_TRUE(WaitFor([&] { return ProcessGone(pid); }, kStopWait));
  EXPECT_FALSE(std::filesystem::exists(dir.file("quillmoor.pid"))) << "removed at the stop";
}

// A first run beside a user file keeps what it holds: a file with accounts is left as it is
// (its accounts log in, none is made), and a file without any gets the new account beside its
// ban list. No copy is made of either.
TEST(StartStopTest, FirstRunKeepsTheUserFile) {
  if (!CanBind(kFirstRunPort)) {
    GTEST_SKIP() << "127.0.0.1:8000 is taken; a first run always listens there";
  }
  const std::string ban = "<banned><username>Banned Users</username><usergroup>Anonymous"
                          "</usergroup><properties><property mount=\"-1\"><filter type=\"IP\">"
                          "203.0.113.9</filter></property></properties></banned>";
  struct Case {
    const char* name;
    std::string users;
    bool made; // whether the first run makes its account
  };
  const Case cases[] = {
      {"accounts",
       "<userlist version=\"1.0\">" + ban +
           "<users><user><username>boss</username><password>b0ss</password><usergroup>"
           "Administrator</usergroup><properties><property mount=\"-1\"><filter type=\"All\">*"
           "</filter></property></properties></user></users></userlist>\n",
       false},
      {"no accounts", "<userlist version=\"1.0\">" + ban + "<users/></userlist>\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir.file("quillmoor-users.xml"), c.users);
    ServerRun server(dir, {});
    ASSERT_TRUE(server.WaitOut(c.made ? "/admin\n" : "with one of them.\n")) << server.Out();
    const std::string password = FirstRunPassword(server.Out());
    EXPECT_EQ(server.Err(), "");
    if (c.made) {
      ASSERT_FALSE(password.empty()) << server.Out();
      EXPECT_EQ(PanelLogin(kFirstRunPort, "admin", password), "HTTP/1.0 200 OK");
    } else {
      EXPECT_NE(server.Out().find(
                    "\nNo configuration file was found for this instance of Quillmoor. The "
                    "accounts of quillmoor-users.xml are kept and no new account was made: log in "
                    "at http://127.0.0.1:8000/admin with one of them.\n"),
                std::string::npos)
          << server.Out();
      EXPECT_EQ(PanelLogin(kFirstRunPort, "boss", "b0ss"), "HTTP/1.0 200 OK");
      EXPECT_EQ(ReadFile(dir.file("quillmoor-users.xml")), c.users) << "not written at the start";
    }
    EXPECT_EQ(server.Terminate(), 0);
    const std::string users = ReadFile(dir.file("quillmoor-users.xml"));
    EXPECT_NE(users.find("203.0.113.9"), std::string::npos) << users;
    EXPECT_EQ(users.find("<username>admin</username>") != std::string::npos, c.made) << users;
    EXPECT_EQ(users.find("<username>boss</username>") != std::string::npos, !c.made) << users;
    for (const auto& [name, content] : Files(dir)) {
      EXPECT_EQ(name.find(".bak"), std::string::npos) << name;
    }
  }
}

// A first run that cannot listen makes no account and writes nothing: the folder stays as it
// was, so that the next start is a first run again. The console tells how to start on another
// port, as the README does: those lines, run with a password holding a percent sign, a
// backslash, quotes and a dollar sign, write it as typed, and the server then starts there and
// takes it.
TEST(StartStopTest, FirstRunThatCannotListenLeavesTheFolderAlone) {
  if (!CanBind(kFirstRunPort)) {
    GTEST_SKIP() << "127.0.0.1:8000 is taken; a first run always listens there";
  }
  const int taken = socket(AF_INET, SOCK_STREAM, 0);
  // As the server does, so that an earlier test's closed connections do not stand in the way.
  const int on = 1;
  setsockopt(taken, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  const sockaddr_in addr = Loopback(kFirstRunPort);
  ASSERT_EQ(bind(taken, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  TempDir dir;
  TempDir outside;
  testsupport::Child run({QUILLMOOR_BINARY}, dir.path(), outside.file("out.txt"),
                         outside.file("err.txt"));
  int status = -1;
  const bool ended = run.Wait(kStopWait, &status);
  close(taken);
  ASSERT_TRUE(ended);
  EXPECT_EQ(status, 1);
  const std::string recipe = "(umask 077; cat > " + dir.file("quillmoor.conf") +
                             ") <<'EOF'\nListen=127.0.0.1:8080\nAdminUser=admin\n"
                             "AdminPass=<password>\nEOF\n";
  EXPECT_EQ(ReadFile(outside.file("err.txt")),
            "Warning: Unable to bind to port 8000 on 127.0.0.1 (Address already in use)\nError "
            "Initializing any client ports, unable to continue.\nA first run always listens on "
            "127.0.0.1:8000. To start on another port, write the configuration file first, with "
            "the address and an account of the group Administrator, and start again; these five "
            "lines do it (type your password in place of <password>: the file holds it, so it is "
            "made readable by you alone):\n" +
                recipe);
  EXPECT_TRUE(Files(dir).empty()) << "files left: " << Files(dir).size();
  // The README gives the same lines for the folder scripts/run.sh runs in.
  const std::string readme = ReadFile(std::string(QUILLMOOR_SOURCE_DIR) + "/README.md");
  EXPECT_NE(readme.find(testsupport::Replace(recipe, "cat > [^)]*", "cat > run/quillmoor.conf")),
            std::string::npos);

  const int port = testsupport::FreePort();
  const std::string password = "50%off\\n'\"$HOME`";
  std::string lines = testsupport::Replace(recipe, "8080", std::to_string(port));
  lines.replace(lines.find("<password>"), 10, password);
  TempDir script;
  WriteFile(script.file("recipe.sh"), lines);
  int written = -1;
  testsupport::Run("cd " + dir.path() + " && bash " + script.file("recipe.sh"), &written);
  ASSERT_EQ(written, 0);
  EXPECT_EQ(ReadFile(dir.file("quillmoor.conf")), "Listen=127.0.0.1:" + std::to_string(port) +
                                                      "\nAdminUser=admin\nAdminPass=" + password +
                                                      "\n");
  struct stat info {};
  ASSERT_EQ(stat(dir.file("quillmoor.conf").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  ServerRun server(dir, {});
  ASSERT_TRUE(testsupport::WaitUntilAccepting(port, kStartWait)) << server.Log();
  EXPECT_TRUE(
      WaitFor([&] { return PanelLogin(port, "admin", password) == "HTTP/1.0 200 OK"; }, kStartWait))
      << server.Log();
  EXPECT_EQ(server.Terminate(), 0);
}

// The first run's account is in the user file, readable by its owner only, as soon as its
// password is printed: a run that ends by a kill leaves a server whose printed password works.
TEST(StartStopTest, FirstRunAccountOutlivesAKill) {
  if (!CanBind(kFirstRunPort)) {
    GTEST_SKIP() << "127.0.0.1:8000 is taken; a first run always listens there";
  }
  TempDir dir;
  std::string password;
  {
    ServerRun server(dir, {});
    ASSERT_TRUE(server.WaitOut("/admin\n")) << server.Out();
    password = FirstRunPassword(server.Out());
    ASSERT_FALSE(password.empty()) << server.Out();
    struct stat st {};
    ASSERT_EQ(stat(dir.file("quillmoor-users.xml").c_str(), &st), 0)
        << "the account is written before its password is printed";
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(ReadFile(dir.file("quillmoor-users.xml")).find(password), std::string::npos);
    // The autosave writes the configuration a little more than 5 seconds after the start.
    ASSERT_TRUE(WaitFor(
        [&] {
          return ReadFile(dir.file("quillmoor.conf")).find("Listen=127.0.0.1:8000") !=
                 std::string::npos;
        },
        10s));
    EXPECT_EQ(server.Terminate(SIGKILL), 128 + SIGKILL);
  }

  ServerRun again(dir, {});
  std::string answer;
  EXPECT_TRUE(WaitFor(
      [&] {
        answer = PanelLogin(kFirstRunPort, "admin", password);
        return answer == "HTTP/1.0 200 OK";
      },
      kStartWait))
      << answer;
  EXPECT_EQ(again.Terminate(), 0);
  // Both runs write to the same files.
  EXPECT_EQ(testsupport::Occurrences(again.Out(), "No configuration file was found"), 1);
  EXPECT_EQ(again.Log().find("No account of the group Administrator"), std::string::npos);
}

// A start that finds no administrator account says how to make one, on the console (a daemon's
// through the command that started it) and in the event log; doing as it says lets one in.
TEST(StartStopTest, StartWithoutAdministratorSaysHowToMakeOne) {
  TempDir dir;
  const int port = testsupport::FreePort();
  const std::string conf = "Listen=127.0.0.1:" + std::to_string(port) + "\n";
  WriteFile(dir.file("q.conf"), conf);
  const std::string told =
      "WARNING: No account of the group Administrator exists, so nobody can manage this server "
      "in the panel. To make one, stop the server, add the lines AdminUser=<name> and "
      "AdminPass=<password> to q.conf (with a name that no account has) and start it again.";
  {
    ServerRun server(dir, {"q.conf"});
    ASSERT_TRUE(server.WaitLog(told)) << server.Log();
    EXPECT_TRUE(
        WaitFor([&] { return server.Err().find(told + "\n") != std::string::npos; }, kStartWait))
        << server.Err();
    EXPECT_EQ(server.Terminate(), 0);
  }
  {
    int status = -1;
    const std::string said = testsupport::Run(
        "cd " + dir.path() + " && '" + QUILLMOOR_BINARY + "' q.conf -k 2>&1", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(said, told + "\n");
    const pid_t pid = static_cast<pid_t>(std::atoi(ReadFile(dir.file("quillmoor.pid")).c_str()));
    ASSERT_GT(pid, 0);
    kill(pid, SIGTERM);
    EXPECT_TRUE(WaitFor([&] { return ProcessGone(pid); }, kStopWait));
  }

  WriteFile(dir.file("q.conf"), conf + "AdminUser=boss\nAdminPass=s3cret\n");
  ServerRun server(dir, {"q.conf"});
  std::string answer;
  EXPECT_TRUE(WaitFor(
      [&] {
        answer = PanelLogin(port, "boss", "s3cret");
        return answer == "HTTP/1.0 200 OK";
      },
      kStartWait))
      << answer;
  EXPECT_EQ(server.Terminate(), 0);
  // Every run writes to the same files: the first told, the daemon's command the second time.
  EXPECT_EQ(testsupport::Occurrences(server.Err(), "WARNING"), 1) << server.Err();
  EXPECT_EQ(testsupport::Occurrences(server.Log(), told), 2) << server.Log();
}

TEST(StartStopTest, PortBaseBecomesAListenKey) {
  TempDir dir;
  const int port = testsupport::FreePort();
  const std::string value = std::to_string(port);
  WriteFile(dir.file("q.conf"), "PortBase=" + value + "\n");
  ServerRun server(dir, {"q.conf"});
  ASSERT_TRUE(server.WaitLog("Upgraded PortBase=" + value + " to Listen=" + value)) << server.Log();
  EXPECT_TRUE(WaitFor([&] { return Accepts(port); }, kStartWait));
  EXPECT_TRUE(WaitFor(
      [&] {
        const std::string text = ReadFile(dir.file("q.conf"));
        return text.find("Listen=" + value) != std::string::npos &&
               text.find("PortBase") == std::string::npos;
      },
      10s))
      << ReadFile(dir.file("q.conf"));
  EXPECT_EQ(server.Terminate(), 0);
}

// A ListenTLS key alone keeps the default plain address away too: without a certificate the
// server has no listener at all, and ends.
TEST(StartStopTest, ListenTlsWithoutCertificateIsIgnored) {
  TempDir dir;
  const int port = testsupport::FreePort();
  WriteFile(dir.file("q.conf"), "ListenTLS=127.0.0.1:" + std::to_string(port) + "\n");
  ServerRun server(dir, {"q.conf"});
  ASSERT_TRUE(server.WaitLog("Configuration Error: ListenTLS defined, but we have no Certificates, "
                             "ignoring."))
      << server.Log();
  EXPECT_FALSE(Accepts(port));
  EXPECT_EQ(server.Log().find("Listening to"), std::string::npos) << server.Log();
  EXPECT_EQ(server.Terminate(), 1);
}

TEST(StartStopTest, ListenTlsWithCertificateRunsOnlyTheTlsListener) {
  if (!testsupport::HaveProgram("openssl") || !testsupport::HaveProgram("curl")) {
    GTEST_SKIP() << "openssl or curl not installed";
  }
  TempDir dir;
  const auto cert =
      testsupport::MakeSelfSigned(dir.path(), "server", "/CN=localhost", {"localhost"});
  const int port = testsupport::FreePort();
  WriteFile(dir.file("q.conf"), "ListenTLS=127.0.0.1:" + std::to_string(port) +
                                    "\nCertificateFile1=" + cert.cert +
                                    "\nCertificateKey1=" + cert.key + "\n");
  ServerRun server(dir, {"q.conf"});
  ASSERT_TRUE(WaitFor([&] { return Accepts(port); }, kStartWait)) << server.Log();
  const std::string reply =
      testsupport::Run("curl -sk -m 5 -i https://127.0.0.1:" + std::to_string(port) + "/ 2>&1");
  EXPECT_EQ(reply.rfind("HTTP/1.1 ", 0), 0u) << reply;
  const std::string log = server.Log();
  EXPECT_EQ(log.find("Configuration Error: ListenTLS"), std::string::npos) << log;
  const auto first = log.find("Listening to");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("Listening to", first + 1), std::string::npos) << log;
  EXPECT_EQ(server.Terminate(), 0);
}

// The last path on the command line wins; SIGTERM stops a foreground server whose console is
// waiting for a word, and with it the host-name lookup thread that NameLookups started.
TEST(StartStopTest, SigtermStopsAForegroundServer) {
  TempDir dir;
  const int unused = testsupport::FreePort();
  const int port = testsupport::FreePort();
  WriteFile(dir.file("a.conf"), "Listen=127.0.0.1:" + std::to_string(unused) + "\n");
  WriteFile(dir.file("b.conf"),
            "Listen=127.0.0.1:" + std::to_string(port) + "\nNameLookups=True\n");
  ServerRun server(dir, {"a.conf", "b.conf"}, true);
  ASSERT_TRUE(server.WaitLog("Configuration loaded from b.conf")) << server.Log();
  ASSERT_TRUE(WaitFor([&] { return Accepts(port); }, kStartWait));
  EXPECT_FALSE(Accepts(unused));
  ASSERT_TRUE(server.WaitLog("Name Lookup Thread started."));

  EXPECT_EQ(server.Terminate(), 0);
  const std::string log = server.Log();
  const auto termination = log.find(kTermination);
  EXPECT_NE(termination, std::string::npos) << log;
  EXPECT_NE(log.find("Name Lookup Thread stopped.", termination), std::string::npos) << log;
  // The last words on standard output, after whatever status line was drawn last.
  const std::string out = TrimmedEnd(server.Out());
  EXPECT_EQ(out.substr(out.size() - std::min(out.size(), std::strlen(kLogEnd))), kLogEnd) << out;
}

// Starts the server in `dir` on q.conf as a daemon listening on `port`: the detached process's
// id once it accepts connections and its thread pool runs, or 0.
// `before` is run first by the same shell (such as a ulimit); `told` gets what the command wrote
// on its standard error.
pid_t StartDaemon(const TempDir& dir, int port, const std::string& before = "",
                  std::string* told = nullptr) {
  int status = -1;
  const std::string error = testsupport::Run("cd " + dir.path() + " && " + before + "'" +
                                                 QUILLMOOR_BINARY + "' q.conf -k 2>&1 >/dev/null",
                                             &status);
  if (told != nullptr) {
    *told = error;
  }
  EXPECT_EQ(status, 0);
  pid_t pid = 0;
  const bool started =
      WaitFor(
          [&] {
            pid = static_cast<pid_t>(std::atoi(ReadFile(dir.file("quillmoor.pid")).c_str()));
            return pid > 0;
          },
          kStartWait) &&
      WaitFor([&] { return Accepts(port); }, kStartWait) &&
      WaitFor(
          [&] {
            return ReadFile(dir.file("quillmoor.log")).find("Starting thread pool") !=
                   std::string::npos;
          },
          kStartWait);
  return started ? pid : 0;
}

// SIGTERM ends a daemon in order: it is gone within the stop wait and says why in its log. One
// that stays is killed.
void StopDaemon(const TempDir& dir, pid_t pid) {
  kill(pid, SIGTERM);
  const bool gone = WaitFor([&] { return ProcessGone(pid); }, kStopWait);
  if (!gone) {
    kill(pid, SIGKILL);
  }
  EXPECT_TRUE(gone);
  EXPECT_NE(ReadFile(dir.file("quillmoor.log")).find(kTermination), std::string::npos);
}

TEST(StartStopTest, SigtermStopsADaemon) {
  TempDir dir;
  const int port = testsupport::FreePort();
  WriteFile(dir.file("q.conf"), "Listen=127.0.0.1:" + std::to_string(port) + "\n");
  const pid_t pid = StartDaemon(dir, port);
  ASSERT_GT(pid, 0);
  StopDaemon(dir, pid);
}

// Started with a soft descriptor limit below its hard one, a daemon takes the hard one, and the
// command that starts it tells, before it returns, that the hard limit cannot hold the listeners
// the mount admits, with what to do.
TEST(StartStopTest, ADaemonTakesTheHardDescriptorLimitAndItsCommandTellsWhenItIsLow) {
  TempDir dir;
  const int port = testsupport::FreePort();
  WriteFile(dir.file("q.conf"), "Listen=127.0.0.1:" + std::to_string(port) +
                                    "\nAdminUser=admin\nAdminPass=adminpw\n"
                                    "SourceMount1=/live\nSourceUserMax1=1000\n");
  std::string told;
  const pid_t pid = StartDaemon(dir, port, "ulimit -S -n 256 && ulimit -H -n 512 && ", &told);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(told, "WARNING: The system lets this server open 512 descriptors, but its mounts "
                  "admit up to 1000 listeners, which with the server's own need about 1066: "
                  "listeners past about 446 will be refused. Raise the limit to at least 1066 and "
                  "start the server again: `ulimit -n 1066` (as root) in the shell that starts "
                  "it, or `LimitNOFILE=1066` in its systemd unit.\n");
  const std::string limits = ReadFile("/proc/" + std::to_string(pid) + "/limits");
  EXPECT_NE(limits.find("Max open files            512                  512 "), std::string::npos)
      << limits;
  EXPECT_NE(ReadFile(dir.file("quillmoor.log"))
                .find("Descriptor limit: 512 open files, raised from 256 to the system's hard "
                      "limit; room for about 446 listeners\n"),
            std::string::npos);
  StopDaemon(dir, pid);
}

// A second start in a running server's folder, with another configuration whose address is
// free or with a mistyped path (a first run), in the foreground or as a daemon, ends at once with
// status 1 and names the running server; it writes no file, not even the log, and opens nothing.
TEST(StartStopTest, ASecondStartInARunningServersFolderTouchesNothing) {
  TempDir dir;
  const int port = testsupport::FreePort();
  const int other = testsupport::FreePort();
  WriteFile(dir.file("q.conf"),
            "Listen=127.0.0.1:" + std::to_string(port) + "\nAdminUser=admin\nAdminPass=adminpw\n");
  WriteFile(dir.file("b.conf"), "Listen=127.0.0.1:" + std::to_string(other) +
                                    "\nSourceMount1=/relayed\nSourceRelay1=http://127.0.0.1:" +
                                    std::to_string(port) + "/none\n");
  ServerRun first(dir, {"q.conf"});
  ASSERT_TRUE(WaitFor([&] { return Accepts(port); }, kStartWait)) << first.Log();
  ASSERT_TRUE(WaitFor([&] { return !ReadFile(dir.file("quillmoor.pid")).empty(); }, kStartWait));
  const std::string pid = ReadFile(dir.file("quillmoor.pid"));
  // The first server's own output and logs go on changing.
  const std::set<std::string> own = {"out.txt", "err.txt", "quillmoor.log", "quillmoor-w3c.log"};
  const auto before = Files(dir, own);
  const std::string refusal = "Error: Another server (process " + pid +
                              ") is running with the pid file quillmoor.pid in this folder; this "
                              "one ends and leaves that server's files alone.\n";

  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"b.conf"}, {"qq.conf"}, {"b.conf", "-k"}, {"qq.conf", "-k"}}) {
    std::string command = "cd " + dir.path() + " && '" + QUILLMOOR_BINARY + "'";
    for (const auto& arg : args) {
      command += " " + arg;
    }
    SCOPED_TRACE(command);
    int status = -1;
    const std::string said = testsupport::Run(command + " 2>&1 >/dev/null </dev/null", &status);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(said, refusal);
    EXPECT_EQ(Files(dir, own), before);
    EXPECT_FALSE(Accepts(other));
  }
  // No other process logged its start.
  EXPECT_EQ(testsupport::Occurrences(first.Log(), "PID: "), 1) << first.Log();
  EXPECT_EQ(first.Log().find("/none"), std::string::npos) << first.Log();

  EXPECT_EQ(PanelLogin(port, "admin", "adminpw"), "HTTP/1.0 200 OK");
  EXPECT_EQ(first.Terminate(), 0);
  EXPECT_FALSE(std::filesystem::exists(dir.file("quillmoor.pid"))) << "removed at the stop";
}

// A server in another folder whose only address is taken says so on the console and ends with
// status 1, in the foreground and as a daemon (whose command reports it); it leaves no pid file
// and writes no user file.
TEST(StartStopTest, ServerOnABusyPortEnds) {
  TempDir busy;
  const int port = testsupport::FreePort();
  const std::string conf =
      "Listen=127.0.0.1:" + std::to_string(port) + "\nAdminUser=admin\nAdminPass=adminpw\n";
  WriteFile(busy.file("q.conf"), conf);
  ServerRun first(busy, {"q.conf"});
  ASSERT_TRUE(WaitFor([&] { return Accepts(port); }, kStartWait)) << first.Log();

  TempDir dir;
  WriteFile(dir.file("q.conf"), conf);
  const std::string refusal = "Warning: Unable to bind to port " + std::to_string(port) +
                              " on 127.0.0.1 (Address already in use)\nError Initializing any "
                              "client ports, unable to continue.\n";

  testsupport::Child second({QUILLMOOR_BINARY, "q.conf"}, dir.path(), dir.file("out2.txt"),
                            dir.file("err2.txt"));
  int status = -1;
  ASSERT_TRUE(second.Wait(kStopWait, &status)) << "a server that listens nowhere ends";
  EXPECT_EQ(status, 1);
  EXPECT_EQ(ReadFile(dir.file("err2.txt")), refusal);

  const std::string said = testsupport::Run(
      "cd " + dir.path() + " && '" + QUILLMOOR_BINARY + "' q.conf -k 2>&1", &status);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(said, refusal);
  // The detached process has ended too: every process id its log names.
  const std::string log = ReadFile(dir.file("quillmoor.log"));
  int started = 0;
  for (const auto& pid_line : testsupport::FindAll(log, "PID: ([0-9]+)")) {
    ++started;
    const pid_t pid = static_cast<pid_t>(std::stoi(pid_line[1]));
    EXPECT_TRUE(WaitFor([&] { return ProcessGone(pid); }, kStopWait)) << pid;
  }
  EXPECT_EQ(started, 2) << log;
  EXPECT_FALSE(std::filesystem::exists(dir.file("quillmoor.pid")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("quillmoor-users.xml")));
  EXPECT_EQ(ReadFile(dir.file("q.conf")), conf);

  EXPECT_EQ(PanelLogin(port, "admin", "adminpw"), "HTTP/1.0 200 OK");
  EXPECT_EQ(first.Terminate(), 0);
}

// A pid file that cannot be opened or locked (a link, a folder at its name) ends the start with
// status 1 and says why, in the foreground and through the command that starts a daemon, leaving
// the link and its target alone; with PidFile=0 the server runs without one. A killed server's
// stale file is taken over by the next start and removed at its stop.
TEST(StartStopTest, PidFileIsNoLinkAndGoesAtTheStop) {
  const int port = testsupport::FreePort();
  const std::string conf =
      "Listen=127.0.0.1:" + std::to_string(port) + "\nAdminUser=admin\nAdminPass=adminpw\n";
  const std::string refusal = "Error: The pid file quillmoor.pid could not be opened and locked "
                              "({reason}); this server ends. Remove what is at that name, or set "
                              "PidFile=0 to run without a pid file and without the lock that "
                              "keeps a second server out of this one's files.\n";
  struct Case {
    const char* what;
    std::string reason;
  };
  const Case cases[] = {{"link", "Too many levels of symbolic links"},
                        {"folder", "Is a directory"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    WriteFile(dir.file("q.conf"), conf);
    WriteFile(dir.file("victim"), "precious");
    if (std::string(c.what) == "link") {
      ASSERT_EQ(symlink("victim", dir.file("quillmoor.pid").c_str()), 0);
    } else {
      ASSERT_EQ(mkdir(dir.file("quillmoor.pid").c_str(), 0755), 0);
    }
    const std::string told = testsupport::Replace(refusal, "\\{reason\\}", c.reason);
    {
      ServerRun server(dir, {"q.conf"});
      EXPECT_EQ(server.Ended(), 1);
      EXPECT_EQ(server.Err(), told);
    }
    int status = -1;
    EXPECT_EQ(testsupport::Run("cd " + dir.path() + " && '" + QUILLMOOR_BINARY + "' q.conf -k 2>&1",
                               &status),
              told);
    EXPECT_EQ(status, 1);
    EXPECT_FALSE(Accepts(port));
    EXPECT_EQ(ReadFile(dir.file("victim")), "precious");
  }

  // The operator's choice: no pid file, and no lock; the link stays a link.
  TempDir dir;
  WriteFile(dir.file("victim"), "precious");
  ASSERT_EQ(symlink("victim", dir.file("quillmoor.pid").c_str()), 0);
  WriteFile(dir.file("q.conf"), conf + "PidFile=0\n");
  {
    ServerRun server(dir, {"q.conf"});
    EXPECT_TRUE(WaitFor([&] { return Accepts(port); }, kStartWait)) << server.Err();
    EXPECT_EQ(server.Terminate(), 0);
    EXPECT_EQ(server.Err(), "");
  }
  EXPECT_EQ(ReadFile(dir.file("victim")), "precious");
  struct stat info {};
  ASSERT_EQ(lstat(dir.file("quillmoor.pid").c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  WriteFile(dir.file("q.conf"), conf);

  std::filesystem::remove(dir.file("quillmoor.pid"));
  std::string killed;
  {
    ServerRun server(dir, {"q.conf"});
    ASSERT_TRUE(WaitFor([&] { return !ReadFile(dir.file("quillmoor.pid")).empty(); }, kStartWait));
    killed = ReadFile(dir.file("quillmoor.pid"));
    EXPECT_EQ(server.Terminate(SIGKILL), 128 + SIGKILL);
  }
  EXPECT_EQ(ReadFile(dir.file("quillmoor.pid")), killed);
  ServerRun again(dir, {"q.conf"});
  std::string pid;
  EXPECT_TRUE(WaitFor(
      [&] {
        pid = ReadFile(dir.file("quillmoor.pid"));
        return !pid.empty() && pid != killed;
      },
      kStartWait))
      << pid;
  EXPECT_EQ(again.Terminate(), 0);
  EXPECT_FALSE(std::filesystem::exists(dir.file("quillmoor.pid")));
}

// The day's name of the access log for a name with a date pattern (the access log's dates are
// UTC).
std::string UtcName(const char* pattern) {
  const time_t now = time(nullptr);
  struct tm parts {};
  gmtime_r(&now, &parts);
  char name[64];
  return std::string(name, std::strftime(name, sizeof(name), pattern, &parts));
}

// Started as root in a folder others can write, where links were planted at the access log's
// dated name and, once the event log was rotated, at the event log's: the server says where it
// runs, on the console and in the event log, and follows no link: the files they point at stay as
// they were, the event log's lines go on to the rotated file, and each refusal is logged once.
TEST(StartStopTest, LinksPlantedInTheFolderAreNotFollowed) {
  if (!testsupport::HaveProgram("ffmpeg") || !testsupport::HaveProgram("curl")) {
    GTEST_SKIP() << "ffmpeg or curl is missing";
  }
  TempDir dir;
  TempDir outside;
  ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
  const int port = testsupport::FreePort();
  WriteFile(dir.file("q.conf"), "Listen=127.0.0.1:" + std::to_string(port) +
                                    "\nW3CLogFile=access-%Y%m%d.log\nAdminUser=admin\nAdminPass="
                                    "adminpw\nSourceMount1=/live\nSourceUser1=deejay\n"
                                    "SourcePass1=secret\n");
  for (const char* victim : {"event", "access"}) {
    WriteFile(outside.file(victim), "precious\n");
  }
  // Near midnight UTC the next day's name may be the one opened.
  const std::string access = UtcName("access-%Y%m%d.log");
  ASSERT_EQ(symlink(outside.file("access").c_str(), dir.file(access).c_str()), 0);

  ServerRun server(dir, {"q.conf"});
  ASSERT_TRUE(testsupport::WaitForMount(port, "/live", kStartWait)) << server.Log();
  const std::string root_warning = "WARNING: The server runs as root in the folder " + dir.path() +
                                   ", which other users can write: they can put links and files "
                                   "where its settings, accounts, logs and pid file are. Run it "
                                   "as another user, or in a folder only root can write.";
  if (geteuid() == 0) {
    EXPECT_TRUE(server.WaitErr(root_warning + "\n")) << server.Err();
    EXPECT_TRUE(server.WaitLog(root_warning)) << server.Log();
  }
  auto encoder = testsupport::PushMp3(port, "/live", "deejay", "secret", false);
  ASSERT_TRUE(testsupport::WaitForLive(port, "/live", kStartWait)) << server.Log();
  const std::string listen =
      "curl -s -m 2 -o /dev/null http://127.0.0.1:" + std::to_string(port) + "/live";
  testsupport::Run(listen);
  const std::string refused = "WARNING: The log file {name} was not opened (Too many levels of "
                              "symbolic links): a log is never written through a link or into "
                              "anything but a plain file";
  const std::string access_refused = testsupport::Replace(refused, "\\{name\\}", access);
  EXPECT_TRUE(server.WaitLog(access_refused + ".")) << server.Log();

  // The event log is rotated away and a link put at its name.
  ASSERT_EQ(rename(dir.file("quillmoor.log").c_str(), dir.file("quillmoor.log.1").c_str()), 0);
  ASSERT_EQ(symlink(outside.file("event").c_str(), dir.file("quillmoor.log").c_str()), 0);
  testsupport::Run(listen);
  const std::string event_refused = testsupport::Replace(refused, "\\{name\\}", "quillmoor.log") +
                                    "; its lines go on to the file already open.";
  EXPECT_TRUE(WaitFor(
      [&] {
        return ReadFile(dir.file("quillmoor.log.1")).find(event_refused) != std::string::npos;
      },
      kStartWait))
      << ReadFile(dir.file("quillmoor.log.1"));
  testsupport::Run(listen);
  encoder.reset();
  EXPECT_EQ(server.Terminate(), 0);

  const std::string rotated = ReadFile(dir.file("quillmoor.log.1"));
  EXPECT_EQ(testsupport::Occurrences(rotated, event_refused), 1) << rotated;
  EXPECT_EQ(testsupport::Occurrences(rotated, access_refused), 1) << rotated;
  EXPECT_NE(rotated.find(kTermination), std::string::npos) << "written to the end";
  for (const char* victim : {"event", "access"}) {
    EXPECT_EQ(ReadFile(outside.file(victim)), "precious\n") << victim;
  }
  for (const std::string& link : {access, std::string("quillmoor.log")}) {
    struct stat info {};
    ASSERT_EQ(lstat(dir.file(link).c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode)) << link;
  }
}

// Started as root with its configuration file and user file in a folder others can write, where
// links to files elsewhere were planted at both names: the server says so for that folder too,
// and its saves (a setting saved on the panel, the accounts at the stop) replace each link by the
// file itself, with a line in the event log; the files the links named stay as they were.
TEST(StartStopTest, LinksAtTheConfigurationAndUserFilesAreReplacedNotWrittenThrough) {
  if (!testsupport::HaveProgram("curl")) {
    GTEST_SKIP() << "curl is missing";
  }
  TempDir dir;
  TempDir settings;
  TempDir outside;
  ASSERT_EQ(chmod(settings.path().c_str(), 01777), 0);
  const int port = testsupport::FreePort();
  const std::string conf = settings.file("q.conf");
  const std::string users = settings.file("users.xml");
  const std::string text = "Listen=127.0.0.1:" + std::to_string(port) +
                           "\nAdminUser=admin\nAdminPass=adminpw\nUserFile=" + users + "\n";
  WriteFile(outside.file("conf"), text);
  WriteFile(outside.file("users"), "precious\n");
  ASSERT_EQ(symlink(outside.file("conf").c_str(), conf.c_str()), 0);
  ASSERT_EQ(symlink(outside.file("users").c_str(), users.c_str()), 0);

  ServerRun server(dir, {conf});
  ASSERT_TRUE(testsupport::WaitUntilAccepting(port, kStartWait)) << server.Log();
  if (geteuid() == 0) {
    const std::string warning =
        "WARNING: The server runs as root with its configuration file " + conf + " in the folder " +
        settings.path() +
        ", which other users can write: they can put links and files where it is. Run it as "
        "another user, or keep the file in a folder only root can write.";
    EXPECT_TRUE(server.WaitErr(warning + "\n")) << server.Err();
    EXPECT_TRUE(server.WaitLog(warning)) << server.Log();
  }
  const std::string panel =
      "curl -s -i -m 5 -u admin:adminpw http://127.0.0.1:" + std::to_string(port) +
      "/admin/configure";
  ASSERT_TRUE(
      WaitFor([&] { return testsupport::Run(panel).rfind("HTTP/1.1 200", 0) == 0; }, kStartWait));
  testsupport::Run(panel + " --data 'action=Save&ClientTimeout=45'");
  EXPECT_TRUE(server.WaitLog("WARNING: " + conf +
                             " was a symbolic link; it was replaced by the file itself, and the "
                             "file it named was left as it was: the server writes no file through "
                             "a link"))
      << server.Log();
  EXPECT_EQ(server.Terminate(), 0);
  EXPECT_NE(server.Log().find("WARNING: The user file " + users +
                              " was a symbolic link; it was replaced by the file itself"),
            std::string::npos)
      << server.Log();

  EXPECT_EQ(ReadFile(outside.file("conf")), text);
  EXPECT_EQ(ReadFile(outside.file("users")), "precious\n");
  for (const std::string& name : {conf, users}) {
    struct stat info {};
    ASSERT_EQ(lstat(name.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode)) << name;
    EXPECT_EQ(info.st_mode & 077, 0u) << name << " is readable by its owner only";
  }
  EXPECT_NE(ReadFile(conf).find("ClientTimeout=45\n"), std::string::npos) << ReadFile(conf);
  EXPECT_NE(ReadFile(users).find("<username>admin</username>"), std::string::npos);
}

// A hang-up (a closed terminal, or kill -HUP) stops a foreground server in order: the user file
// is written and the autosave that the PortBase migration left waiting is saved.
TEST(StartStopTest, SighupStopsAForegroundServerInOrder) {
  TempDir dir;
  const int port = testsupport::FreePort();
  WriteFile(dir.file("q.conf"), "PortBase=" + std::to_string(port) +
                                    "\nSourceMount1=/live\nSourceUser1=deejay\n"
                                    "SourcePass1=secret\n");
  ServerRun server(dir, {"q.conf"}, true);
  ASSERT_TRUE(testsupport::WaitForMount(port, "/live", kStartWait)) << server.Log();

  EXPECT_EQ(server.Terminate(SIGHUP), 0);
  EXPECT_NE(server.Log().find(kTermination), std::string::npos) << server.Log();
  const std::string conf = ReadFile(dir.file("q.conf"));
  EXPECT_NE(conf.find("Listen=" + std::to_string(port) + "\n"), std::string::npos) << conf;
  EXPECT_EQ(conf.find("PortBase"), std::string::npos) << conf;
  EXPECT_NE(ReadFile(dir.file("quillmoor-users.xml")).find("deejay"), std::string::npos);
}

// A hang-up asks a daemon to read its configuration again, as the console's "r" does: a mount
// added to the file meanwhile starts, and the daemon runs on until SIGTERM.
TEST(StartStopTest, SighupReloadsADaemon) {
  TempDir dir;
  const int port = testsupport::FreePort();
  const std::string conf = "Listen=127.0.0.1:" + std::to_string(port) + "\n";
  WriteFile(dir.file("q.conf"), conf);
  const pid_t pid = StartDaemon(dir, port);
  ASSERT_GT(pid, 0);
  WriteFile(dir.file("q.conf"), conf + "SourceMount1=/added\n");

  kill(pid, SIGHUP);
  EXPECT_TRUE(testsupport::WaitForMount(port, "/added", kStartWait))
      << ReadFile(dir.file("quillmoor.log"));
  const std::string log = ReadFile(dir.file("quillmoor.log"));
  EXPECT_NE(log.find("Configuration reload started"), std::string::npos) << log;
  EXPECT_EQ(log.find(kTermination), std::string::npos) << log;
  EXPECT_FALSE(ProcessGone(pid));

  StopDaemon(dir, pid);
}

// A server whose peers all stall stops at once: its relay's upstream server and its encoder are
// paused (SIGSTOP) with their connections open, and a listener reads nothing while the intro's
// burst waits for it. No wait of the stop may last until one of them moves again.
TEST(StartStopTest, SigtermStopsPromptlyWhilePeersStall) {
  if (!testsupport::HaveProgram("ffmpeg")) {
    GTEST_SKIP() << "ffmpeg is missing";
  }
  TempDir up_dir;
  const int up_port = testsupport::FreePort();
  WriteFile(up_dir.file("quillmoor.conf"), "Listen=127.0.0.1:" + std::to_string(up_port) +
                                               "\nSourceMount1=/up\nSourceUser1=deejay\n"
                                               "SourcePass1=secret\n");
  testsupport::Child upstream({QUILLMOOR_BINARY, "quillmoor.conf"}, up_dir.path(),
                              up_dir.file("out.txt"), up_dir.file("err.txt"));
  // The listener accepts before the mounts are loaded, and ffmpeg tries once.
  ASSERT_TRUE(testsupport::WaitForMount(up_port, "/up", kStartWait));
  auto up_encoder = testsupport::PushMp3(up_port, "/up", "deejay", "secret", false);
  ASSERT_TRUE(testsupport::WaitForLive(up_port, "/up", kStartWait));

  TempDir dir;
  const int port = testsupport::FreePort();
  // An intro far larger than what the kernel buffers of a silent listener take.
  WriteFile(dir.file("intro.mp3"), testsupport::Mp3Frames(30));
  WriteFile(dir.file("quillmoor.conf"),
            "Listen=127.0.0.1:" + std::to_string(port) + "\nSourceMount1=/relayed\nSourceRelay1=" +
                "http://127.0.0.1:" + std::to_string(up_port) +
                "/up\nSourceMount2=/live\nSourceUser2=deejay\nSourcePass2=secret\nSourceIntro2=" +
                dir.file("intro.mp3") + "\n");
  ServerRun server(dir, {"quillmoor.conf"}, true);
  ASSERT_TRUE(testsupport::WaitForMount(port, "/live", kStartWait));
  auto encoder = testsupport::PushMp3(port, "/live", "deejay", "secret", false);
  ASSERT_TRUE(testsupport::WaitForLive(port, "/live", kStartWait)) << server.Log();
  ASSERT_TRUE(testsupport::WaitForLive(port, "/relayed", kStartWait)) << server.Log();

  const int silent = socket(AF_INET, SOCK_STREAM, 0);
  const int small = 4096;
  setsockopt(silent, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  const sockaddr_in addr = Loopback(port);
  ASSERT_EQ(connect(silent, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_TRUE(testsupport::SendAll(silent, "GET /live HTTP/1.0\r\n\r\n"));
  ASSERT_TRUE(server.WaitLog("/live) [L: 1]"));

  upstream.Signal(SIGSTOP);
  up_encoder->Signal(SIGSTOP);
  encoder->Signal(SIGSTOP);
  // Long enough for both readers to be waiting on their silent peers.
  std::this_thread::sleep_for(1s);

  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(server.Terminate(), 0);
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_LE(took, kPromptStop)
      << "stopping took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
      << " ms";
  close(silent);
  upstream.Signal(SIGCONT);
  up_encoder->Signal(SIGCONT);
  encoder->Signal(SIGCONT);

  const std::string log = server.Log();
  EXPECT_NE(log.find("Closing Mount /relayed down"), std::string::npos) << log;
  EXPECT_NE(log.find("Closing Mount /live down"), std::string::npos) << log;
  const std::string out = TrimmedEnd(server.Out());
  EXPECT_EQ(out.substr(out.size() - std::min(out.size(), std::strlen(kLogEnd))), kLogEnd) << out;
}

struct ExitCase {
  std::vector<std::string> args;
  int status;
  std::string out;
};

TEST(StartStopTest, CommandLineExitStatuses) {
  const std::vector<ExitCase> cases = {
      {{"-k", "start"},
       0,
       "Service Functionality is only available in Windows.  Use -k to daemonize."},
      {{"-k", "stop"},
       0,
       "Service Functionality is only available in Windows.  Use kill to stop the daemon "
       "process"},
      {{"-k", "install-service"},
       0,
       "Error: Cannot install Windows Service on non-Windows platform."},
      {{"-k", "bogus"}, 255, "Error: unrecognized service option bogus\n"},
      {{"-k", "a.conf"}, 255, "Error: unrecognized service option a.conf\n"},
      {{"-k", "-k"}, 255, "Error: unrecognized service option -k\n"},
      {{"-v"}, 255, "Warning: -v is not a recognized flag\n"},
      {{"a.conf", "-"}, 255, "Warning: - is not a recognized flag\n"},
  };
  for (const ExitCase& c : cases) {
    std::string command = "'" + std::string(QUILLMOOR_BINARY) + "'";
    for (const auto& arg : c.args) {
      command += " '" + arg + "'";
    }
    SCOPED_TRACE(command);
    TempDir dir;
    int status = -1;
    const std::string out = testsupport::Run("cd " + dir.path() + " && " + command, &status);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(out, c.out);
    // Nothing was started: no log, no pid file.
    EXPECT_FALSE(std::filesystem::exists(dir.file("quillmoor.log")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("quillmoor.pid")));
  }
}

} // namespace
