// The legacy ICY source login against the real server, with raw sockets: the accepted login
// and the hand-over of the encoder's connection, and every refusal.

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "support/ReceiverE2E.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ConnectFrom;
using testsupport::ReceiveFrom;
using testsupport::ReceiverServer;
using testsupport::SendAll;

// Mount 1 takes the encoder "deejay"; mount 2 is bound to 127.0.0.3, a local address the listener
// does not have. "fan" may listen on mount 1 but not feed it; 127.0.0.2 is banned.
constexpr const char* kConfig = "SourceMount1=/live\n"
                                "SourceUser1=deejay\n"
                                "SourcePass1=secret\n"
                                "SourceMount2=/bound\n"
                                "SourceIP2=127.0.0.3\n"
                                "SourceUser2=deejay2\n"
                                "SourcePass2=secret2\n";
constexpr const char* kUsers = R"(<userlist version="1.0">
  <banned><username>Banned Users</username><usergroup>Anonymous</usergroup>
    <properties><property mount="-1"><filter type="IP">127.0.0.2</filter></property></properties>
  </banned>
  <users>
    <user><username>fan</username><password>fanpw</password><usergroup>Listener</usergroup>
      <properties><property mount="1"><filter type="All">*</filter></property></properties>
    </user>
  </users>
</userlist>
)";

class IcySourceLogin : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    server = new ReceiverServer(kConfig, kUsers);
    ASSERT_TRUE(server->Ready()) << testsupport::ReadFile(server->dir().file("stderr.txt"));
    // The listener accepts before the mounts and the user file are loaded: wait until a
    // login of "fan" gets as far as the mount test.
    ASSERT_TRUE(testsupport::WaitFor(
        [] {
          int fd = ConnectFrom(server->port());
          SendAll(fd, "fan:fanpw\r\n");
          bool closed = false;
          ReceiveFrom(fd, &closed, 2s);
          close(fd);
          return server->EventLog().find("ICY Source user fan is not a Source user") !=
                 std::string::npos;
        },
        20s));
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  static ReceiverServer* server;
};

ReceiverServer* IcySourceLogin::server = nullptr;

TEST_F(IcySourceLogin, GoodLoginIsAcceptedAndTheEncoderHandedToASource) {
  int fd = ConnectFrom(server->port());
  ASSERT_GE(fd, 0);
  SendAll(fd, "deejay:secret\r\n");
  bool closed = true;
  EXPECT_EQ(ReceiveFrom(fd, &closed, 5s), "OK2\r\nicy-caps:11\r\n\r\n");
  EXPECT_FALSE(closed);

  // The header block ends the login; from then on a pushed source owns the connection, and it
  // is the source that reports the encoder's leaving.
  SendAll(fd, "icy-name:Test Stream\r\ncontent-type:audio/mpeg\r\nicy-br:128\r\n\r\n");
  EXPECT_EQ(ReceiveFrom(fd, &closed, 300ms), "");
  EXPECT_FALSE(closed) << "the source keeps reading";
  close(fd);
  EXPECT_TRUE(server->WaitForLog("<127.0.0.1> Source Disconnected", 10s)) << server->EventLog();
}

// An encoder that logs in and leaves before its header block: the login ends with the
// connection, and the event log says nothing of a mount the encoder never reached.
TEST_F(IcySourceLogin, ALoginThatLeavesBeforeItsHeadersLogsNoError) {
  int fd = ConnectFrom(server->port());
  ASSERT_GE(fd, 0);
  SendAll(fd, "deejay:secret\r\n");
  bool closed = true;
  EXPECT_EQ(ReceiveFrom(fd, &closed, 5s), "OK2\r\nicy-caps:11\r\n\r\n");
  shutdown(fd, SHUT_WR);
  // The server closes its end at the end of its closing sequence, after leaving the mount.
  ReceiveFrom(fd, &closed, 10s);
  EXPECT_TRUE(closed);
  close(fd);
  // A line logged after that: the log keeps the order in which lines come.
  server->Curl("", "/after-the-icy-login");
  ASSERT_TRUE(server->WaitForLog("Invalid Resource Request (/after-the-icy-login)", 10s))
      << server->EventLog();
  EXPECT_EQ(server->EventLog().find("Error trying to unregister receiver"), std::string::npos)
      << server->EventLog();
}

TEST_F(IcySourceLogin, RefusalsSendBadPasswordAndClose) {
  struct Case {
    const char* from;
    const char* line;
    const char* logged; // empty: nothing particular is logged
  };
  const Case cases[] = {
      {"127.0.0.1", "deejay:wrong\r\n", "<127.0.0.1> ICY Source bad password for user deejay"},
      {"127.0.0.1", "deejay:\r\n", "<127.0.0.1> ICY Source bad password for user deejay"},
      {"127.0.0.1", "ghost:secret\r\n", "<127.0.0.1> ICY Source unknown user"},
      // The legacy line's first field is a password: the unknown "user" is not logged.
      {"127.0.0.1", "hunter22:#1\r\n", "<127.0.0.1> ICY Source unknown user"},
      {"127.0.0.1", "fan:fanpw\r\n", "<127.0.0.1> ICY Source user fan is not a Source user"},
      {"127.0.0.1", "deejay2:secret2\r\n",
       "<127.0.0.1> ICY Source user deejay2 connected to wrong IP"},
      {"127.0.0.2", "deejay:secret\r\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " " + c.line);
    int fd = ConnectFrom(server->port(), c.from);
    ASSERT_GE(fd, 0);
    SendAll(fd, c.line);
    bool closed = false;
    EXPECT_EQ(ReceiveFrom(fd, &closed, 5s), "bad password\r\n");
    EXPECT_TRUE(closed);
    close(fd);
    if (*c.logged != '\0') {
      EXPECT_TRUE(server->WaitForLog(c.logged, 5s));
    }
  }
  EXPECT_EQ(server->EventLog().find("ghost"), std::string::npos);
  EXPECT_EQ(server->EventLog().find("hunter22"), std::string::npos);
}

} // namespace
