// The request phase of a receiver's pass, driven pass by pass over a loopback connection.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/Config.h"
#include "process/Hooks.h"
#include "server/ConnectionWatch.h"
#include "server/UserManagement.h"
#include "stream/Mount.h"
#include "stream/MountList.h"
#include "stream/Receiver.h"
#include "support/EventLogTap.h"
#include "support/ReceiverTestPeer.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using Status = Receiver::ReceiverStatus;
using Peer = ReceiverTestPeer;
using testsupport::Occurrences;

std::string StatusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

class RequestPhase : public ::testing::Test {
protected:
  void SetUp() override {
    Hooks::Install(); // a receiver's refusal pages come from the panel through the hooks
    receiver = std::make_shared<Receiver>(conn.server);
    receiver->Process(); // the constructor's first pass: nothing has arrived yet
  }
  void TearDown() override {
    for (const auto& entry : UserList::GetUserList(-1)) {
      UserList::Remove(entry.first);
    }
    for (const auto& entry : UserList::GetBanUser()->GetAllProperties(-1, false)) {
      UserList::GetBanUser()->RemoveMount(entry.first);
    }
  }
  // Sends the text, runs one pass and answers what came back.
  std::string Exchange(const std::string& text, bool* closed) {
    conn.Send(text);
    receiver->Process();
    return conn.Receive(closed);
  }

  testsupport::LoopbackConnection conn;
  std::shared_ptr<Receiver> receiver;
};

TEST_F(RequestPhase, CompleteRequestsAreTestedInOrder) {
  struct Case {
    const char* request;
    const char* starts_with;
    const char* must_contain;
    bool keeps_connection;
  };
  const Case cases[] = {
      // A 400 is the bare page without a header block.
      {"BREW / HTTP/1.1\r\nHost: a\r\n\r\n", "<!DOCTYPE", "<h1>Bad Request</h1>", false},
      {"GET / HTTP/1.1\r\n\r\n", "<!DOCTYPE", "<h1>Bad Request</h1>", false}, // no Host
      {"DELETE /x HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 405",
       "Allow: GET,HEAD,POST,PUT,OPTIONS,SOURCE", true},
      {"DELETE /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", "HTTP/1.1 405",
       "See &apos;Allow&apos; Header for more details.", false},
      {"GET /none HTTP/1.0\r\n\r\n", "HTTP/1.0 404", "Page Not Found", false},
      {"GET /;stream.mp3 HTTP/1.0\r\n\r\n", "ICY 404", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    testsupport::LoopbackConnection other;
    auto r = std::make_shared<Receiver>(other.server);
    other.Send(c.request);
    r->Process();
    bool closed = false;
    std::string answer = other.Receive(&closed);
    EXPECT_EQ(answer.substr(0, std::string(c.starts_with).size()), c.starts_with) << answer;
    EXPECT_NE(answer.find(c.must_contain), std::string::npos) << answer;
    EXPECT_EQ(closed, !c.keeps_connection);
    EXPECT_EQ(r->GetStatus(), c.keeps_connection ? Status::READING_REQUEST : Status::FINISHED);
  }
}

// A first line that is neither a request line nor an ICY login line is answered as soon as it
// has arrived, with no header block behind it: an encoder's login line (with a colon) gets
// "invalid password", anything else the 400 page. The log gives the address and the reason,
// never the line (it may hold a password). A request line whose method or protocol is known
// still waits for its header, as before.
TEST_F(RequestPhase, AFirstLineThatIsNeitherRequestNorLoginIsAnsweredAtOnce) {
  struct Case {
    const char* line;
    const char* answer_starts;
    const char* logged; // "" when nothing is refused yet
  };
  const Case cases[] = {
      {"dj2:my pass\r\n", "invalid password\r\n",
       "<127.0.0.1> ICY Source refused, its login line holds a blank"},
      {"dj2:my pass word\r\n", "invalid password\r\n",
       "<127.0.0.1> ICY Source refused, its login line holds a blank"},
      {"a:pw\n", "invalid password\r\n",
       "<127.0.0.1> ICY Source refused, its login line is not 6 to 69 characters long"},
      {"dj:\x01\x02\x03\x04\r\n", "invalid password\r\n",
       "<127.0.0.1> ICY Source refused, its login line holds a byte that is no printable ASCII "
       "character"},
      {"hello\r\n", "<!DOCTYPE",
       "<127.0.0.1> Receiver refused its first line, it is not a method, a path and a protocol"},
      {"GET /\r\n", "<!DOCTYPE",
       "<127.0.0.1> Receiver refused its first line, it is not a method, a path and a protocol"},
      {"FOO / BAR/1.0\r\n", "<!DOCTYPE",
       "<127.0.0.1> Receiver refused its first line, it is not a method, a path and a protocol"},
      {"BREW / HTTP/1.1\r\n", "", ""},
      {"GET / FOO/1.0\r\n", "", ""},
      {"GET / HTTP/1.1\r\n", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    testsupport::EventLogTap log;
    testsupport::LoopbackConnection other;
    auto r = std::make_shared<Receiver>(other.server);
    other.Send(c.line);
    r->Process();
    bool closed = false;
    const std::string answer = other.Receive(&closed, 200ms, 50ms);
    EXPECT_EQ(answer.substr(0, std::string(c.answer_starts).size()), c.answer_starts) << answer;
    if (*c.logged == '\0') {
      EXPECT_FALSE(closed);
      EXPECT_EQ(r->GetStatus(), Status::READING_REQUEST) << "waits for the rest of its header";
      continue;
    }
    EXPECT_TRUE(closed);
    EXPECT_EQ(r->GetStatus(), Status::FINISHED);
    EXPECT_NE(log.WaitForLine(c.logged, 2s), "");
    std::string text = c.line;
    text.erase(text.find_first_of("\r\n"));
    EXPECT_EQ(log.Count(text), 0) << "the line itself is not logged";
  }
}

TEST_F(RequestPhase, KeepAliveConnectionServesTheNextRequest) {
  bool closed = true;
  std::string first = Exchange("DELETE /a HTTP/1.1\r\nHost: h\r\n\r\n", &closed);
  EXPECT_EQ(StatusLine(first), "HTTP/1.1 405 Method Not Allowed");
  EXPECT_FALSE(closed);
  std::string second = Exchange("GET /b HTTP/1.0\r\n\r\n", &closed);
  EXPECT_EQ(StatusLine(second).substr(0, 12), "HTTP/1.0 404");
  EXPECT_TRUE(closed);
}

TEST_F(RequestPhase, BannedAddressIsRefusedBeforeAnythingElse) {
  UserList::GetBanUser()->AddProperty(-1, "127.0.0.1", User::RequestProperty::IP);
  bool closed = false;
  std::string answer = Exchange("GET /admin HTTP/1.0\r\n\r\n", &closed);
  EXPECT_EQ(StatusLine(answer), "HTTP/1.0 403 Forbidden");
  EXPECT_EQ(answer.substr(answer.size() - 9), "Forbidden") << "the body is the word";
  EXPECT_TRUE(closed);
}

TEST_F(RequestPhase, OversizedHeaderGets507AndTheConnectionCloses) {
  std::string big = "GET / HTTP/1.0\r\nX-Fill: " + std::string(10 * 1024, 'a') + "\r\n\r\n";
  conn.Send(big);
  std::string answer;
  bool closed = false;
  // The header arrives over several passes; the pass that passes the limit answers.
  for (int i = 0; i < 50 && !closed; ++i) {
    receiver->Process();
    answer += conn.Receive(&closed, 50ms, 50ms);
  }
  EXPECT_EQ(StatusLine(answer), "HTTP/1.0 507 Insufficient Storage");
  EXPECT_NE(answer.find(">Insufficient Storage</h2>"), std::string::npos)
      << "page built from the reason phrases";
  EXPECT_TRUE(closed);
}

TEST_F(RequestPhase, IncompleteRequestIsDroppedSilentlyAfter15Seconds) {
  conn.Send("GET / HTTP/1.0\r\n");
  receiver->Process();
  bool closed = true;
  EXPECT_EQ(conn.Receive(&closed, 50ms), "");
  EXPECT_FALSE(closed) << "still within 15 seconds";

  Peer::Age(*receiver, 16);
  receiver->Process();
  EXPECT_EQ(conn.Receive(&closed), "") << "dropped without an answer";
  EXPECT_TRUE(closed);
}

// A long poll or a panel kept open holds its connection for minutes: each request on it gets
// its own 15 seconds, counted from the answer before it.
TEST_F(RequestPhase, KeptAliveConnectionGivesEachRequestItsOwn15Seconds) {
  Peer::Age(*receiver, 16);
  bool closed = true;
  std::string first = Exchange("DELETE /a HTTP/1.1\r\nHost: h\r\n\r\n", &closed);
  EXPECT_EQ(StatusLine(first), "HTTP/1.1 405 Method Not Allowed");
  ASSERT_FALSE(closed);

  EXPECT_EQ(Exchange("GET /b HTTP/1.1\r\n", &closed), "");
  EXPECT_FALSE(closed) << "the next request has only begun";
  std::string second = Exchange("Host: h\r\n\r\n", &closed);
  EXPECT_EQ(StatusLine(second).substr(0, 12), "HTTP/1.1 404") << second;
  ASSERT_FALSE(closed);

  EXPECT_EQ(Exchange("GET /c HTTP/1.1\r\n", &closed), "");
  Peer::Age(*receiver, 16);
  receiver->Process();
  EXPECT_EQ(conn.Receive(&closed), "") << "dropped without an answer";
  EXPECT_TRUE(closed);
}

TEST_F(RequestPhase, After60SecondsOnlyAnUnansweredRequestGets408) {
  Peer::Age(*receiver, 61);
  bool closed = false;
  // An answered request that is not keep-alive closes with its own answer alone.
  std::string answered = Exchange("GET /x HTTP/1.0\r\n\r\n", &closed);
  EXPECT_EQ(Occurrences(answered, "HTTP/1.0 "), 1) << answered;
  EXPECT_EQ(answered.find(" 408 "), std::string::npos);
  EXPECT_TRUE(closed);

  // A keep-alive answer starts a fresh request, which is not keep-alive yet: 408 and close.
  testsupport::LoopbackConnection other;
  auto r = std::make_shared<Receiver>(other.server);
  Peer::Age(*r, 61);
  other.Send("DELETE /x HTTP/1.1\r\nHost: h\r\n\r\n");
  r->Process();
  std::string both = other.Receive(&closed);
  EXPECT_EQ(StatusLine(both), "HTTP/1.1 405 Method Not Allowed");
  EXPECT_NE(both.find("HTTP/1.0 408"), std::string::npos) << both;
  EXPECT_TRUE(closed);
}

// With the connection watch running, a connection whose request has not come whole asks the pool
// for no poll (not even a readiness test) until bytes or its peer's end wake it, or until the pass
// at which a time limit of the request phase falls due: the header's 15 seconds, the 408 of a
// connection 60 seconds old, or a second for a body's own no-progress limit.
TEST_F(RequestPhase, AWaitingRequestIsWokenByItsConnectionOrPassedAtItsTimeLimit) {
  struct WatchRunning {
    WatchRunning() { ConnectionWatch::Start(); }
    ~WatchRunning() { ConnectionWatch::Stop(); }
  } watch;
  struct Case {
    const char* what;
    const char* sent;
    int age;
    std::int64_t due_s;
    bool woken_by_close;
  };
  const Case cases[] = {
      {"nothing sent yet", "", 0, 16, false},
      {"nothing sent, the client leaves", "", 0, 16, true},
      {"half a header, 10 s after the accept", "GET / HTTP/1.0\r\n", 10, 6, false},
      {"a kept-alive connection 50 s old before its next request",
       "DELETE /a HTTP/1.1\r\nHost: h\r\n\r\n", 50, 11, false},
      // A body is read only where a login opens a path that takes one.
      {"part of a body",
       "POST /admin/metadata HTTP/1.0\r\nAuthorization: Basic Ym9zczpwdw==\r\n"
       "Content-Length: 10\r\n\r\na=",
       0, 1, true},
  };
  auto boss = UserList::Add("boss", "pw");
  boss->SetGroup(User::UserGroup::ADMINISTRATOR);
  boss->AddProperty(-1, "*", User::RequestProperty::ALL);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::LoopbackConnection other;
    auto r = std::make_shared<Receiver>(other.server);
    Peer::Age(*r, c.age);
    other.Send(c.sent);
    // The first pass takes what came (and answers a whole request); the second finds nothing.
    r->Process();
    r->Process();
    ASSERT_EQ(r->GetStatus(), Status::READING_REQUEST);
    const long long delay = r->PollDelayMs();
    EXPECT_LE(delay, c.due_s * 1000);
    EXPECT_GE(delay, std::max<std::int64_t>(c.due_s - 1, 1) * 1000);
    EXPECT_EQ(r->Poll(delay - 1), ThreadPool::Priority::NONE) << "due before its time limit";

    if (c.woken_by_close) {
      close(other.client);
      other.client = -1;
    } else {
      other.Send("x");
    }
    EXPECT_TRUE(testsupport::WaitFor([&] { return r->PollDelayMs() == 0; }, 2s))
        << "not woken by its connection";
    EXPECT_EQ(r->Poll(0), ThreadPool::Priority::LOW);
    r->Process();
    EXPECT_EQ(r->GetStatus(), c.woken_by_close ? Status::FINISHED : Status::READING_REQUEST);
    r->SignalStop();
    r->Process();
    EXPECT_EQ(r->GetStatus(), Status::FINISHED);
  }
}

class IcyLogin : public RequestPhase {
protected:
  void SetUp() override {
    RequestPhase::SetUp();
    auto source = UserList::Add("encoder", "pw");
    source->SetGroup(User::UserGroup::MOUNT_SOURCE);
    source->AddProperty(7, "*", User::RequestProperty::ALL);
    auto listener = UserList::Add("fan", "pw");
    listener->SetGroup(User::UserGroup::LISTENER);
    listener->AddProperty(7, "*", User::RequestProperty::ALL);
  }
};

// Every refusal sends "bad password" and closes; the log tells them apart. The two lines with
// the right password pass every account test and stop only at the missing mount.
TEST_F(IcyLogin, RefusalsSendBadPasswordAndClose) {
  struct Case {
    const char* line;
    const char* logged;
  };
  const Case cases[] = {
      {"nocolonhere\r\n", "> ICY Source lacks a username."},
      // An unknown name may be a password (the legacy "password:#1" line): never logged.
      {"ghost:pw\r\n", "> ICY Source unknown user"},
      {"s3cr3t:#1\r\n", "> ICY Source unknown user"},
      {"encoder:wrong\r\n", "> ICY Source bad password for user encoder"},
      {"encoder:\r\n", "> ICY Source bad password for user encoder"},
      {"fan:pw\r\n", "> ICY Source user fan is not a Source user"},
      {"encoder:pw:trailing\r\n", "> ICY Source user encoder has no mount"},
      {"encoder:pw\n", "> ICY Source user encoder has no mount"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    testsupport::EventLogTap log;
    testsupport::LoopbackConnection other;
    auto r = std::make_shared<Receiver>(other.server);
    other.Send(c.line);
    r->Process();
    bool closed = false;
    EXPECT_EQ(other.Receive(&closed), "bad password\r\n");
    EXPECT_TRUE(closed);
    EXPECT_NE(log.WaitForLine("> Incoming ICY Source", 2s), "");
    EXPECT_NE(log.WaitForLine(c.logged, 2s), "");
    EXPECT_EQ(log.Count("ghost"), 0);
    EXPECT_EQ(log.Count("s3cr3t"), 0);
  }
}

TEST_F(IcyLogin, BannedAddressIsRefusedLikeAWrongPassword) {
  UserList::GetBanUser()->AddProperty(-1, "127.0.0.0/8", User::RequestProperty::SUBNET);
  testsupport::EventLogTap log;
  bool closed = false;
  EXPECT_EQ(Exchange("encoder:pw\r\n", &closed), "bad password\r\n");
  EXPECT_TRUE(closed);
  EXPECT_EQ(log.Count("has no mount"), 0) << "refused before the account is looked at";
}

// The login is accepted once the first mount exists; the encoder's header block must then be
// complete within 15 seconds of the accept.
TEST_F(IcyLogin, AcceptedEncoderThatNeverEndsItsHeaderIsDroppedAfter15Seconds) {
  auto mount = std::make_shared<Mount>("/live", 7, std::make_shared<ConfigNode>());
  MountList::Add(mount);
  bool closed = true;
  EXPECT_EQ(Exchange("encoder:pw\r\nicy-name:half", &closed), "OK2\r\nicy-caps:11\r\n\r\n");
  EXPECT_FALSE(closed);
  receiver->Process();
  EXPECT_EQ(receiver->GetStatus(), Status::READING_REQUEST) << "still reading the header block";

  Peer::Age(*receiver, 16);
  receiver->Process();
  EXPECT_EQ(conn.Receive(&closed), "") << "no second answer";
  EXPECT_TRUE(closed);
  MountList::Remove(mount);
}

} // namespace
