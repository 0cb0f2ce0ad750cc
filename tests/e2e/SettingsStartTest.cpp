// The real binary started on configurations with mistakes: each mistake is told once on the
// console (standard error, or through the command that started a daemon) and in the event log,
// the server goes on where it can, and ends with status 1 when no listener is left. Also the
// addresses a port alone opens, "[::]" taking IPv6 alone, a taken address named with its reason,
// and a cipher list the TLS library cannot use. Each run lives in its own temporary folder on free
// loopback ports.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/NotifyPeer.h"
#include "support/ReceiverE2E.h"
#include "support/StreamE2E.h"
#include "support/TestCerts.h"
#include "support/TestSupport.h"
#include "support/TlsTestSupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Occurrences;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WaitFor;
using testsupport::WriteFile;

// As long as any server of the suite is given to start on a busy machine.
constexpr auto kStartWait = 20s;
constexpr auto kStopWait = 15s;
// A first line that keeps the console free of the warning about a missing administrator.
constexpr const char* kAdmin = "AdminUser=admin\nAdminPass=adminpw\n";
constexpr const char* kNoListener = "Error Initializing any client ports, unable to continue.\n";

std::string NoAddress(const std::string& key_and_value) {
  return "Configuration Error: " + key_and_value +
         " is not an address to listen on (a port alone, or host:port with an IPv4 host or an "
         "IPv6 host in brackets), not opened.\n";
}

// One foreground server on q.conf in `dir`, its console's standard error in err.txt.
class Foreground {
public:
  explicit Foreground(const TempDir& dir) : dir_(dir) {
    child_ =
        std::make_unique<testsupport::Child>(std::vector<std::string>{QUILLMOOR_BINARY, "q.conf"},
                                             dir.path(), dir.file("out.txt"), dir.file("err.txt"));
  }
  std::string Err() const { return ReadFile(dir_.file("err.txt")); }
  std::string Log() const { return ReadFile(dir_.file("quillmoor.log")); }
  // The exit status once it ends by itself; -1 when it does not in time.
  int Ended() {
    int status = -1;
    return child_->Wait(kStopWait, &status) ? status : -1;
  }
  int Terminate() {
    child_->Signal(SIGTERM);
    return Ended();
  }

private:
  const TempDir& dir_;
  std::unique_ptr<testsupport::Child> child_;
};

// Starts q.conf in `dir` as a daemon: the start command's exit status and everything it said.
std::string StartDaemon(const TempDir& dir, int* status) {
  return testsupport::Run("cd " + dir.path() + " && '" + QUILLMOOR_BINARY + "' q.conf -k 2>&1",
                          status);
}

// Stops the daemon whose pid file is in `dir`.
void StopDaemon(const TempDir& dir) {
  const pid_t pid = static_cast<pid_t>(std::atoi(ReadFile(dir.file("quillmoor.pid")).c_str()));
  ASSERT_GT(pid, 0);
  kill(pid, SIGTERM);
  EXPECT_TRUE(WaitFor([&] { return kill(pid, 0) != 0; }, kStopWait));
}

// A file with a byte order mark, a Listen value that is no address beside a good one, a
// misspelt key written twice and two number settings written as text: the server runs on the
// good address, and says each mistake once, naming the key, the value and what it uses.
TEST(SettingsStart, MistakesAreToldOnceOnTheConsoleAndInTheLog) {
  TempDir dir;
  const int port = testsupport::FreePort();
  WriteFile(dir.file("q.conf"), "\xEF\xBB\xBFListen=127.0.0.1:" + std::to_string(port) +
                                    "\nListen=abc\nSorceMount2=/typo\nSourceMount1=/live\n"
                                    "SourceUserMax1=ten\nSocketTimeout=abc\nSorcemount2=/again\n" +
                                    kAdmin);
  const std::string told =
      "Configuration Warning: unknown key \"SorceMount2\" on line 3 of q.conf, ignored.\n"
      "Configuration Warning: SourceUserMax1 on line 5 of q.conf is not a whole number "
      "(\"ten\"), read as 0 (admits nobody).\n"
      "Configuration Warning: SocketTimeout on line 6 of q.conf is not a whole number "
      "(\"abc\"), outside what it takes (1 to 3600), read as 1.\n" +
      NoAddress("Listen=abc");
  {
    Foreground server(dir);
    ASSERT_TRUE(testsupport::WaitUntilAccepting(port, kStartWait)) << server.Log();
    EXPECT_TRUE(WaitFor([&] { return server.Err() == told; }, kStartWait)) << server.Err();
    ASSERT_TRUE(
        WaitFor([&] { return server.Log().find("Starting thread pool") != std::string::npos; },
                kStartWait));
    for (const char* line : {"unknown key \"SorceMount2\"", "SourceUserMax1 on line 5",
                             "SocketTimeout on line 6", "Configuration Error: Listen=abc"}) {
      EXPECT_EQ(Occurrences(server.Log(), line), 1) << line;
    }
    // The number keeps its reading: the mount admits nobody.
    const std::string answer = testsupport::Run(
        "curl -s -o /dev/null -w '%{http_code}' -m 5 http://127.0.0.1:" + std::to_string(port) +
        "/live");
    EXPECT_EQ(answer, "503");
    EXPECT_EQ(server.Terminate(), 0);
  }
  int status = -1;
  EXPECT_EQ(StartDaemon(dir, &status), told);
  EXPECT_EQ(status, 0);
  StopDaemon(dir);
}

// Two Source groups of one path (the first numberless) and an AdminPass that the user file holds
// otherwise: each is told once on the console (in the foreground, and through the command that
// starts a daemon) and in the event log; the first group of the path makes the mount, and the
// user file's password holds.
TEST(SettingsStart, APathGivenTwiceAndAPasswordNotAppliedAreTold) {
  if (!testsupport::HaveProgram("curl")) {
    GTEST_SKIP() << "curl is missing";
  }
  TempDir dir;
  const int port = testsupport::FreePort();
  WriteFile(dir.file("q.conf"), "Listen=127.0.0.1:" + std::to_string(port) +
                                    "\nAdminUser=admin\nAdminPass=newpw\nSourceMount=/live\n"
                                    "SourceMount5=/live\nSourceUser5=dj5\nSourcePass5=pw5\n");
  WriteFile(dir.file("quillmoor-users.xml"),
            "<userlist version=\"1.0\"><users><user><username>admin</username><password>oldpw"
            "</password><usergroup>Administrator</usergroup><properties><property mount=\"-1\">"
            "<filter type=\"All\">*</filter></property></properties></user></users></userlist>\n");
  const std::string told =
      "Configuration Warning: Source group 5 gives /live, the path of the mount of Source group "
      "1: a path makes one mount, from the first group that gives it, so group 5 makes none.\n"
      "Configuration Warning: AdminPass is not the password of the account admin in the user "
      "file quillmoor-users.xml, which holds: the account keeps its password from there. Change "
      "it on the panel's Users page, or in the user file while the server is stopped.\n";
  const auto status_of = [&](const std::string& options, const std::string& path) {
    return testsupport::Run("curl -s -o /dev/null -w '%{http_code}' -m 5 " + options +
                            " http://127.0.0.1:" + std::to_string(port) + path);
  };
  {
    Foreground server(dir);
    ASSERT_TRUE(testsupport::WaitUntilAccepting(port, kStartWait)) << server.Log();
    EXPECT_TRUE(WaitFor([&] { return server.Err() == told; }, kStartWait)) << server.Err();
    ASSERT_TRUE(
        WaitFor([&] { return server.Log().find("Starting thread pool") != std::string::npos; },
                kStartWait));
    for (const char* line : {"Source group 5 gives /live", "AdminPass is not the password"}) {
      EXPECT_EQ(Occurrences(server.Log(), line), 1) << line;
    }
    EXPECT_EQ(Occurrences(server.Log(), "newpw") + Occurrences(server.Log(), "oldpw"), 0);
    EXPECT_EQ(status_of("-u admin:oldpw", "/admin"), "200");
    EXPECT_EQ(status_of("-u admin:newpw", "/admin"), "401");
    // Group 5 made no mount, and no account that could send to /live.
    EXPECT_EQ(
        status_of("-X PUT -u dj5:pw5 -H 'Content-Type: audio/mpeg' --data-binary ''", "/live"),
        "401");
    EXPECT_EQ(server.Terminate(), 0);
  }
  int status = -1;
  EXPECT_EQ(StartDaemon(dir, &status), told);
  EXPECT_EQ(status, 0);
  StopDaemon(dir);
}

// Values that would break things (SocketTimeout=0 fails every notification call and relay at
// once, ClientTimeout=-1 drops every listener the moment its source leaves, MaxRequestBufferSize
// and UploadLimit of -1 read as 4 GiB) are told at the start with what is used instead, and the
// server runs on that: a listener of a mount whose listener-add address decides is admitted,
// and stays while the encoder is away to hear the next one.
TEST(SettingsStart, SettingsOutsideTheirBoundsAreToldAndHeldThere) {
  if (!testsupport::HaveProgram("ffmpeg")) {
    GTEST_SKIP() << "ffmpeg is missing";
  }
  testsupport::NotifyPeer peer;
  TempDir dir;
  const int port = testsupport::FreePort();
  WriteFile(dir.file("q.conf"), "Listen=127.0.0.1:" + std::to_string(port) +
                                    "\nSocketTimeout=0\nClientTimeout=-1\nMaxRequestBufferSize=-1\n"
                                    "UploadLimit=-1\nSourceMount1=/live\nSourceUser1=deejay\n"
                                    "SourcePass1=secret\nSourceAuth1=1\nSourceNotifyListenerAdd1=" +
                                    peer.Url("/add") + "\n" + kAdmin);
  const std::string told =
      "Configuration Warning: SocketTimeout on line 2 of q.conf is 0, outside what it takes (1 to "
      "3600), read as 1.\n"
      "Configuration Warning: ClientTimeout on line 3 of q.conf is -1, outside what it takes (at "
      "least 0), read as 0 (listeners wait for ever).\n"
      "Configuration Warning: MaxRequestBufferSize on line 4 of q.conf is -1, outside what it "
      "takes (1024 to 65536), read as 9216.\n"
      "Configuration Warning: UploadLimit on line 5 of q.conf is -1, outside what it takes (at "
      "least 0), read as 104857600.\n";
  Foreground server(dir);
  ASSERT_TRUE(testsupport::WaitUntilAccepting(port, kStartWait)) << server.Log();
  EXPECT_TRUE(WaitFor([&] { return server.Err() == told; }, kStartWait)) << server.Err();

  std::unique_ptr<testsupport::StreamListener> listener;
  {
    auto encoder = testsupport::PushMp3(port, "/live", "deejay", "secret", false);
    ASSERT_TRUE(testsupport::WaitForLive(port, "/live", 20s)) << server.Log();
    listener = std::make_unique<testsupport::StreamListener>(port, "GET /live HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(listener->ReadHeader(10s)) << server.Log();
    EXPECT_EQ(listener->header.substr(0, listener->header.find("\r\n")), "HTTP/1.0 200 OK");
    listener->ReadBody(16000, 10s);
    ASSERT_GE(listener->body.size(), 16000u);
  }
  // The encoder is gone (ffmpeg killed); the next one finds the listener still there.
  ASSERT_TRUE(WaitFor([&] { return server.Log().find("Source Disconnected") != std::string::npos; },
                      kStartWait))
      << server.Log();
  const std::size_t before = listener->body.size();
  auto next = testsupport::PushMp3(port, "/live", "deejay", "secret", false);
  listener->ReadBody(before + 16000, 20s);
  EXPECT_FALSE(listener->closed) << server.Log();
  EXPECT_GE(listener->body.size(), before + 16000) << server.Log();
  next.reset();
  EXPECT_EQ(server.Terminate(), 0);
}

// With no listener left, whatever the reason, the start ends with status 1 and the console says
// why, in the foreground and through the command that starts a daemon; no pid file is written.
TEST(SettingsStart, NoListenerLeftEndsTheStartWithStatusOne) {
  const std::string port = std::to_string(testsupport::FreePort());
  struct Case {
    std::string config;
    std::string told;
  };
  const Case cases[] = {
      {"Listen=abc\n", NoAddress("Listen=abc") + kNoListener},
      {"Listen=127.0.0.1\nListen=localhost:" + port + "\n",
       NoAddress("Listen=127.0.0.1") + NoAddress("Listen=localhost:" + port) + kNoListener},
      // No host before the colon, and a port alone that is none: each would open every address.
      {"Listen=:" + port + "\nListen=[]:" + port + "\nListen=0\nListen=00\n",
       NoAddress("Listen=:" + port) + NoAddress("Listen=[]:" + port) + NoAddress("Listen=0") +
           NoAddress("Listen=00") + kNoListener},
      {"ListenTLS=127.0.0.1:" + port +
           "\nCertificateFile1=missing.pem\nCertificateKey1=missing.key\n",
       std::string("ERROR: Unable to open certificate missing.pem\n"
                   "Configuration Error: ListenTLS defined, but we have no Certificates, "
                   "ignoring.\n") +
           kNoListener},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    TempDir dir;
    WriteFile(dir.file("q.conf"), c.config + kAdmin);
    Foreground server(dir);
    EXPECT_EQ(server.Ended(), 1);
    EXPECT_EQ(server.Err(), c.told);
    int status = -1;
    EXPECT_EQ(StartDaemon(dir, &status), c.told);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(ReadFile(dir.file("quillmoor.pid")), "");
  }
}

// A port alone listens on IPv4 and IPv6, with nothing to report.
TEST(SettingsStart, APortAloneTakesIpv4AndIpv6) {
  TempDir dir;
  const int port = testsupport::FreePort();
  WriteFile(dir.file("q.conf"), "Listen=" + std::to_string(port) + "\n" + kAdmin);
  Foreground server(dir);
  ASSERT_TRUE(testsupport::WaitUntilAccepting(port, kStartWait)) << server.Log();
  ASSERT_TRUE(testsupport::WaitUntilAccepting(port, kStartWait, "::1")) << server.Log();
  for (const std::string host : {"127.0.0.1", "[::1]"}) {
    EXPECT_EQ(testsupport::Run("curl -s -o /dev/null -w '%{http_code}' -m 5 http://" + host + ":" +
                               std::to_string(port) + "/nothere"),
              "404")
        << host;
  }
  EXPECT_EQ(Occurrences(server.Log(), "Server Bound 2 sockets"), 1) << server.Log();
  EXPECT_EQ(Occurrences(server.Log(), "Unable to bind"), 0) << server.Log();
  EXPECT_EQ(server.Terminate(), 0);
  EXPECT_EQ(server.Err(), "");
}

// "[::]" with a port takes IPv6 connections only, and the event log says so where it names the
// address; IPv4 clients are refused.
TEST(SettingsStart, EveryIpv6AddressIsIpv6OnlyAndSaysSo) {
  TempDir dir;
  const int port = testsupport::FreePort();
  WriteFile(dir.file("q.conf"), "Listen=[::]:" + std::to_string(port) + "\n" + kAdmin);
  Foreground server(dir);
  ASSERT_TRUE(testsupport::WaitUntilAccepting(port, kStartWait, "::1")) << server.Log();
  const std::string curl = "curl -s -o /dev/null -w '%{http_code}' -m 5 http://";
  EXPECT_EQ(testsupport::Run(curl + "[::1]:" + std::to_string(port) + "/nothere"), "404");
  EXPECT_EQ(testsupport::Run(curl + "127.0.0.1:" + std::to_string(port) + "/nothere"), "000");
  EXPECT_EQ(Occurrences(server.Log(), "Listening to :::" + std::to_string(port) +
                                          " for incoming connections... (IPv6 only; use a port "
                                          "alone for both)"),
            1)
      << server.Log();
  EXPECT_EQ(server.Terminate(), 0);
  EXPECT_EQ(server.Err(), "");
}

// One of two addresses is taken by another program: the server runs on the other and names the
// taken address and the reason, in the log and on the console.
TEST(SettingsStart, ATakenAddressIsNamedWithItsReason) {
  int busy = 0;
  const int holder = testsupport::ListenOnLoopback(&busy, 4);
  ASSERT_GE(holder, 0);
  TempDir dir;
  const int port = testsupport::FreePort();
  WriteFile(dir.file("q.conf"), "Listen=127.0.0.1:" + std::to_string(busy) +
                                    "\nListen=127.0.0.1:" + std::to_string(port) + "\n" + kAdmin);
  Foreground server(dir);
  ASSERT_TRUE(testsupport::WaitUntilAccepting(port, kStartWait)) << server.Log();
  const std::string told = "Warning: Unable to bind to port " + std::to_string(busy) +
                           " on 127.0.0.1 (Address already in use)";
  EXPECT_TRUE(WaitFor([&] { return server.Err() == told + "\n"; }, kStartWait)) << server.Err();
  EXPECT_EQ(Occurrences(server.Log(), told), 1) << server.Log();
  EXPECT_EQ(server.Terminate(), 0);
  close(holder);
}

// A cipher list the TLS library cannot use is told at the certificate's loading with its key,
// and TLS 1.2 handshakes still succeed with the library's default list.
TEST(SettingsStart, AnUnusableCipherListIsToldAndTls12StillWorks) {
  if (!testsupport::HaveProgram("openssl")) {
    GTEST_SKIP() << "openssl not installed";
  }
  TempDir dir;
  const auto cert =
      testsupport::MakeSelfSigned(dir.path(), "server", "/CN=localhost", {"localhost"});
  const int port = testsupport::FreePort();
  WriteFile(dir.file("q.conf"),
            "ListenTLS=127.0.0.1:" + std::to_string(port) + "\nCertificateFile1=" + cert.cert +
                "\nCertificateKey1=" + cert.key + "\nCertificateTLSCipherList1=NOPE\n" + kAdmin);
  Foreground server(dir);
  ASSERT_TRUE(testsupport::WaitUntilAccepting(port, kStartWait)) << server.Log();
  const std::string told = "Configuration Error: CertificateTLSCipherList1=NOPE names no cipher "
                           "OpenSSL can use, its default cipher list is used instead.";
  EXPECT_EQ(server.Err(), told + "\n");
  const std::string handshake = testsupport::SClient(port, "-tls1_2 -servername localhost", "Q\n");
  EXPECT_NE(handshake.find("Protocol  : TLSv1.2"), std::string::npos) << handshake;
  EXPECT_EQ(handshake.find("Cipher is (NONE)"), std::string::npos) << handshake;
  EXPECT_EQ(server.Terminate(), 0);
  // The log thread writes its lines on its own time; the stop drains them.
  EXPECT_EQ(Occurrences(server.Log(), told), 1) << server.Log();
}

} // namespace
