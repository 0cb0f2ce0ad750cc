/*
 * Checks the TLS side of the server with real clients: one test runs the listener itself, the
 * others run TLS connections behind a test acceptor. The listener test learns its port from the
 * log, since the system picks it, and then follows one client into the receiver list. The
 * fixture's tests drive command-line clients and judge the text these print. All of them share the
 * process-wide certificate configuration, so the order is to set the groups, reload, and only then
 * connect; each test clears the groups when it ends.
 */
#include "server/EncryptedServer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/Config.h"
#include "process/Hooks.h"
#include "server/EncryptedSocket.h"
#include "server/SSLContext.h"
#include "server/ServerManager.h"
#include "stream/ReceiverList.h"
#include "support/Patterns.h"
#include "support/TestAcceptor.h"
#include "support/TestCerts.h"
#include "support/TestSupport.h"
#include "support/TlsTestSupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::CertFiles;
using testsupport::LogWatch;
using testsupport::SClient;
using testsupport::TempDir;

// Answers a blocking descriptor that the caller must close, or -1. A failed socket() ends as -1
// too, because connect() then fails on the bad descriptor.
int ConnectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The port of the latest "Listening to 127.0.0.1:<port> ..." line, or 0.
int ListeningPort(LogWatch& log) {
  const testsupport::Pattern pattern(
      "Listening to 127\\.0\\.0\\.1:([0-9]+) for incoming connections\\.\\.\\.");
  int port = 0;
  for (const auto& line : log.Settle()) {
    std::vector<std::string> match;
    if (pattern.Search(line, &match)) {
      // The loop goes on after a match, so a later line overwrites an earlier port.
      port = std::stoi(match[1]);
    }
  }
  return port;
}

// The real TLS listener: it opens its address, hands every accepted connection to a receiver
// on a TLS connection with the default context, and stops on request.
TEST(EncryptedServerListenerTest, AcceptsOnItsAddressAndStops) {
  Hooks::Install(); // accepted connections become receivers
  TempDir dir;
  CertFiles cert = testsupport::MakeSelfSigned(dir.path(), "listener", "/CN=listener.test");
  testsupport::ClearCertificateConfig();
  testsupport::SetCertificateGroup("1", cert.cert, cert.key);
  ServerManager::ReloadCertificates();
  ASSERT_TRUE(ServerManager::GetDefaultSSL());

  auto node = std::make_shared<ConfigNode>("ListenTLS", "");
  // Port 0 lets the system choose a free port, so runs side by side do not collide; the number has
  // to be read back from the log.
  node->SetValue("127.0.0.1:0");
  LogWatch log;
  auto server = std::make_shared<EncryptedServer>(std::vector<std::shared_ptr<ConfigNode>>{node});
  server->Start();
  server->WaitForReady();
  ASSERT_TRUE(server->IsRunning());
  ASSERT_TRUE(log.WaitFor("for incoming connections..."));
  const int port = ListeningPort(log);
  ASSERT_GT(port, 0);
  EXPECT_EQ(log.Count("Server Bound"), 0u);

  // The count covers the whole process, so the test compares with the value before its own
  // connection instead of with 1.
  const size_t receivers_before = ReceiverList::Count();
  int client = ConnectTo(port);
  ASSERT_GE(client, 0);
  EXPECT_TRUE(
      testsupport::WaitFor([&] { return ReceiverList::Count() == receivers_before + 1; }, 3000ms));
  close(client);

  // The stop is requested before the waking connection is made; in the other order the listener
  // could wake, see no stop and wait again.
  server->SignalStop();
  // Wake the listener's wait so that it notices the stop now; this connection is not served.
  int waker = ConnectTo(port);
  server->WaitForStop();
  // The listener may already have closed its address, so a refused waker (-1) is no failure.
  if (waker >= 0) {
    close(waker);
  }
  EXPECT_FALSE(server->IsRunning());
  EXPECT_TRUE(log.WaitFor("Server Thread Shutting Down"));
  testsupport::ClearCertificateConfig();
}

// Handshakes and requests over the TLS connections that the listener makes (the default context
// of the moment), served by the real request parsing.
class TlsServingTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!testsupport::HaveProgram("openssl")) {
      GTEST_SKIP() << "openssl not installed";
    }
    one_ = testsupport::MakeSelfSigned(dir_.path(), "one", "/CN=one.test", {"www.one.test"});
    two_ = testsupport::MakeSelfSigned(dir_.path(), "two", "/CN=two.test");
    ten_ = testsupport::MakeSelfSigned(dir_.path(), "ten", "/CN=ten.test");
    testsupport::ClearCertificateConfig();
    testsupport::SetCertificateGroup("1", one_.cert, one_.key);
    testsupport::SetCertificateGroup("2", two_.cert, two_.key);
    testsupport::SetCertificateGroup("10", ten_.cert, ten_.key);
    ServerManager::ReloadCertificates();
    // The context is fetched for each accepted descriptor, not once here, so a reload in the
    // middle of a test shows on the next connection without a new acceptor.
    acceptor_ = std::make_unique<testsupport::TestAcceptor>(nullptr, [](int fd) {
      return std::static_pointer_cast<Socket>(
          std::make_shared<EncryptedSocket>(fd, ServerManager::GetDefaultSSL()));
    });
  }
  void TearDown() override {
    // Runs even when SetUp skipped the test; the pointer is then null and reset() does nothing.
    acceptor_.reset();
    testsupport::ClearCertificateConfig();
    ServerManager::ReloadCertificates();
  }

  std::string Client(const std::string& args) { return SClient(acceptor_->port(), args); }

  static bool Has(const std::string& output, const std::string& text) {
    return output.find(text) != std::string::npos;
  }

  TempDir dir_;
  CertFiles one_, two_, ten_;
  std::unique_ptr<testsupport::TestAcceptor> acceptor_;
};

// The subject line the client prints tells which certificate was served. It is matched as printed,
// with the spaces around the equals sign.
TEST_F(TlsServingTest, ServerNameChoosesTheCertificateAndTheDefaultServesTheRest) {
  struct Case {
    std::string args;
    std::string subject;
  };
  const Case cases[] = {
      {"-servername two.test", "subject=CN = two.test"},
      {"-servername ten.test", "subject=CN = ten.test"},
      {"-servername www.one.test", "subject=CN = one.test"},
      // Unknown names, other letter case and no name at all: the default, group 1 (1, 10, 2).
      {"-servername unknown.test", "subject=CN = one.test"},
      {"-servername TWO.test", "subject=CN = one.test"},
      {"-noservername", "subject=CN = one.test"},
  };
  for (const auto& c : cases) {
    const std::string output = Client(c.args);
    EXPECT_TRUE(Has(output, c.subject)) << c.args << "\n" << output;
  }
}

// The client lists h2 first, yet http/1.1 is chosen. Offering h2 alone does not fail the
// handshake: the certificate still arrives, just without a protocol agreed.
TEST_F(TlsServingTest, AlpnAnswersOnlyHttp11) {
  const std::string both = Client("-alpn h2,http/1.1");
  EXPECT_TRUE(Has(both, "ALPN protocol: http/1.1")) << both;
  const std::string h2_only = Client("-alpn h2");
  EXPECT_TRUE(Has(h2_only, "No ALPN negotiated")) << h2_only;
  EXPECT_TRUE(Has(h2_only, "subject=CN = one.test")) << h2_only;
}

// Without tickets, a TLS 1.2 client resumes by session ID, so the server must have kept the
// session. The two runs are separate connections, which means it has to outlive the first one's
// socket.
TEST_F(TlsServingTest, SessionIsResumedFromTheSharedCache) {
  const std::string session = dir_.file("session.pem");
  const std::string first = Client("-tls1_2 -no_ticket -sess_out " + session);
  EXPECT_TRUE(Has(first, "New, TLSv1.2")) << first;
  const std::string second = Client("-tls1_2 -no_ticket -sess_in " + session);
  EXPECT_TRUE(Has(second, "Reused, TLSv1.2")) << second;
}

// OpenSSL 3 puts TLS 1.1 below its default security level on both sides, so the client and the
// certificate's cipher list both lower it.
TEST_F(TlsServingTest, Tls11NeedsItsOptionWord) {
  const std::string client_args = "-tls1_1 -cipher DEFAULT@SECLEVEL=0";
  const std::string refused = Client(client_args);
  // The client prints this when no cipher was agreed, so the handshake did not complete.
  EXPECT_TRUE(Has(refused, "Cipher is (NONE)")) << refused;

  testsupport::SetCertificateGroup("1", "", "", "+tlsv1.1", "DEFAULT@SECLEVEL=0");
  // The option words alone do not renew a context: the files must change too.
  testsupport::WriteFile(one_.cert, testsupport::ReadFile(one_.cert) + "\n");
  // The added newline changes the file's bytes but not the certificate in it, so the key still
  // matches.
  ServerManager::ReloadCertificates();
  const std::string accepted = Client(client_args);
  EXPECT_TRUE(Has(accepted, "Protocol  : TLSv1.1")) << accepted;
  EXPECT_FALSE(Has(accepted, "Cipher is (NONE)")) << accepted;
}

TEST_F(TlsServingTest, ReplacedCertificateIsServedAfterAReload) {
  EXPECT_TRUE(Has(Client("-servername two.test"), "subject=CN = two.test"));
  // The same base name writes over the same files, so group 2 needs no new configuration, only the
  // reload.
  testsupport::MakeSelfSigned(dir_.path(), "two", "/CN=two-renewed.test");
  ServerManager::ReloadCertificates();
  // Asking by the new name tests the name lookup too: had the reload kept the old names, this one
  // would be unknown and the default, one.test, would answer.
  const std::string output = Client("-servername two-renewed.test");
  EXPECT_TRUE(Has(output, "subject=CN = two-renewed.test")) << output;
}

TEST_F(TlsServingTest, CurlGetsAnAnswerOverTls) {
  if (!testsupport::HaveProgram("curl")) {
    GTEST_SKIP() << "curl not installed";
  }
  int status = -1;
  // -k accepts the self-signed certificate, and -w adds the status code after the body, so a body
  // of "OK" with status 200 prints "OK 200" and then the verify result, which is not compared.
  const std::string output = testsupport::Run(
      "curl -k -sS --max-time 10 -w ' %{http_code} %{ssl_verify_result}' https://127.0.0.1:" +
          std::to_string(acceptor_->port()) + "/ 2>&1",
      &status);
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output.rfind("OK 200", 0), 0u) << output;
}

TEST_F(TlsServingTest, PlainHttpOnTheTlsPortIsClosedUnanswered) {
  int fd = ConnectTo(acceptor_->port());
  ASSERT_GE(fd, 0);
  const std::string request = "GET / HTTP/1.0\r\nHost: x\r\n\r\n";
  ASSERT_EQ(send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  std::string received;
  // Each round waits up to 50 ms. Bytes are collected and the wait goes on; only the end of the
  // stream or an error finishes it.
  EXPECT_TRUE(testsupport::WaitFor(
      [&] {
        char buffer[256];
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) {
          return false;
        }
        const ssize_t got = recv(fd, buffer, sizeof(buffer), 0);
        if (got > 0) {
          received.append(buffer, static_cast<size_t>(got));
          return false;
        }
        return true; // closed or reset
      },
      5000ms));
  // The server may send a TLS alert before closing, so the test rules out an HTTP answer, not
  // every byte.
  EXPECT_EQ(received.find("HTTP/"), std::string::npos) << received;
  close(fd);
  EXPECT_EQ(acceptor_->requests(), 0);
}

} // namespace
