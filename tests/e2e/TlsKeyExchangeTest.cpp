// Hellos whose key exchange groups are none of the server's, from the TLS stacks users run: a
// client that offers nothing newer than TLS 1.2 is served as the TLS library serves it, with a
// key exchange of the server's cipher list, while one answered with TLS 1.3 gets the
// handshake_failure alert (which it gets before any TLS object is made, as
// tests/server/EncryptedSocketTest.cpp shows).

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "support/ReceiverE2E.h"
#include "support/TestCerts.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ReceiverServer;

constexpr int kClientSeconds = 10;

struct Client {
  const char* name;
  std::string command;
  // What it prints when it got in, or was refused with alert 40.
  const char* want;
};

TEST(TlsKeyExchange, Tls12ClientsOfOtherGroupsGetInAndTls13OnesAreRefused) {
  for (const char* program : {"openssl", "gnutls-cli"}) {
    if (!testsupport::HaveProgram(program)) {
      GTEST_SKIP() << program << " is missing";
    }
  }
  testsupport::TempDir certs;
  // An RSA key, as most servers have: it has a key exchange of its own below TLS 1.3.
  const testsupport::CertFiles files =
      testsupport::MakeSelfSigned(certs.path(), "server", "/CN=127.0.0.1", {}, true);
  const int tls_port = testsupport::FreePort();
  const std::string port = std::to_string(tls_port);
  ReceiverServer server("ListenTLS=127.0.0.1:" + port + "\nCertificateFile1=" + files.cert +
                        "\nCertificateKey1=" + files.key + "\n");
  ASSERT_TRUE(server.Ready());
  ASSERT_TRUE(testsupport::WaitUntilAccepting(tls_port, 20s));

  const std::string s_client = "openssl s_client -brief -connect 127.0.0.1:" + port + " ";
  const auto gnutls = [&](const std::string& priority) {
    return "gnutls-cli --insecure -p " + port + " --priority " + priority + " 127.0.0.1";
  };
  const Client clients[] = {
      {"gnutls-cli, TLS 1.2 and ffdhe2048",
       gnutls("NORMAL:-VERS-TLS1.3:-GROUP-ALL:+GROUP-FFDHE2048"), "Handshake was completed"},
      {"s_client, TLS 1.2 and brainpoolP256r1", s_client + "-tls1_2 -groups brainpoolP256r1",
       "CONNECTION ESTABLISHED"},
      {"gnutls-cli, TLS 1.3 and ffdhe2048", gnutls("NORMAL:-GROUP-ALL:+GROUP-FFDHE2048"),
       "Received alert [40]"},
      {"s_client, TLS 1.3 and ffdhe2048", s_client + "-tls1_3 -groups ffdhe2048",
       "SSL alert number 40"},
  };
  for (const Client& client : clients) {
    const std::string said = testsupport::Run("timeout " + std::to_string(kClientSeconds) + " " +
                                              client.command + " </dev/null 2>&1");
    EXPECT_NE(said.find(client.want), std::string::npos) << client.name << ":\n" << said;
  }
}

} // namespace
