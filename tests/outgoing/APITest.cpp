// Notification calls as the queue makes them, with real peers: what reaches the notified
// address (credentials, path, body limit), the reply handed back, failures answered as a request
// without reply, https addresses called over verified TLS only (a certificate that does not
// verify said as such), a silent peer held to SocketTimeout and a stop to a second, calls that
// work again after a stop and fail rather than throw without a thread, and calls in flight that
// hold no thread: many silent peers beside one that answers at once. (The queue's rules
// themselves: NotificationQueueTest.)

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/Config.h"
#include "core/OSTools.h"
#include "outgoing/API.h"
#include "server/Request.h"
#include "server/ServerManager.h"
#include "support/AllocatedBytes.h"
#include "support/CapturePeer.h"
#include "support/ForkedRun.h"
#include "support/NotifyPeer.h"
#include "support/PythonPeer.h"
#include "support/TestCerts.h"
#include "support/TestSupport.h"
#include "support/ThreadLimit.h"

namespace {

using namespace std::chrono_literals;
using testsupport::CapturePeer;

const std::string kForm = "application/x-www-form-urlencoded";

std::string Basic(const std::string& pair) {
  return "Authorization: Basic " + Base64Encode(pair.data(), pair.size()) + "\r\n";
}

std::string Fill(std::string text, const std::string& key, const std::string& value) {
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key)) {
    text.replace(at, key.size(), value);
  }
  return text;
}

// What a queued call's answer said.
struct Reply {
  int status = -1;
  std::string message;
  std::vector<std::string> keys;
  std::map<std::string, std::string> headers;
  std::string GetHeader(const std::string& key) const {
    const auto found = headers.find(key);
    return found == headers.end() ? "" : found->second;
  }
};

// A call of the test, whose answer is kept for the test's thread.
class TestCall : public API::QueuedCall {
public:
  TestCall(const std::string& address, const std::string& user, const std::string& password,
           const std::string& body, std::shared_ptr<std::promise<Reply>> answer,
           std::vector<std::string> wanted_headers)
      : API::QueuedCall(address, user, password, body), answer_(std::move(answer)),
        wanted_(std::move(wanted_headers)) {}
  void Answered(const Request& reply) override {
    Reply got;
    got.status = reply.Status();
    got.message = reply.Message();
    got.keys = reply.GetAllHeaderKeys();
    for (const std::string& key : wanted_) {
      got.headers[key] = reply.GetHeader(key);
    }
    answer_->set_value(std::move(got));
  }
  void Dropped() override { answer_->set_value(Reply{}); }
  std::string DropLine() const override { return "test call dropped"; }

private:
  std::shared_ptr<std::promise<Reply>> answer_;
  std::vector<std::string> wanted_;
};

// Queues a call and hands back the future of its answer.
std::future<Reply> Queue(const std::string& address, const std::string& user,
                         const std::string& password, const std::string& body,
                         std::vector<std::string> headers = {}, API::Kind kind = API::Kind::ASK) {
  auto answer = std::make_shared<std::promise<Reply>>();
  std::future<Reply> future = answer->get_future();
  API::Enqueue(
      kind, std::make_unique<TestCall>(address, user, password, body, answer, std::move(headers)));
  return future;
}

// Queues a call and waits for its answer (at most a minute).
Reply Call(const std::string& address, const std::string& user, const std::string& password,
           const std::string& body, std::vector<std::string> headers = {}) {
  std::future<Reply> answer = Queue(address, user, password, body, std::move(headers));
  if (answer.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "no answer to the call to " << address;
    return Reply{};
  }
  return answer.get();
}

struct CallCase {
  const char* name;
  std::string address; // {host} stands for 127.0.0.1:<port>
  std::string user;
  std::string password;
  std::string expected;
};

TEST(APITest, TextReceivedByTheNotifiedAddress) {
  const std::string head = "Host: {host}\r\nContent-Length: 3\r\nContent-Type: " + kForm + "\r\n";
  const std::vector<CallCase> cases = {
      {"address credentials win", "http://au:ap@{host}/n", "u", "p",
       "POST /n HTTP/1.0\r\n" + head + Basic("au:ap") + "\r\na=1"},
      {"address user with the password argument", "http://au@{host}/n", "u", "p",
       "POST /n HTTP/1.0\r\n" + head + Basic("au:p") + "\r\na=1"},
      {"arguments when the address has none", "http://{host}/n", "u", "p",
       "POST /n HTTP/1.0\r\n" + head + Basic("u:p") + "\r\na=1"},
      {"no credentials anywhere", "http://{host}/n", "", "",
       "POST /n HTTP/1.0\r\n" + head + "\r\na=1"},
      {"the query is not sent", "http://{host}/n?secret=1&x=2", "", "",
       "POST /n HTTP/1.0\r\n" + head + "\r\na=1"},
      {"a password with @ and / stays a password", "http://{host}/n", "u", "p@evil.test/x",
       "POST /n HTTP/1.0\r\n" + head + Basic("u:p@evil.test/x") + "\r\na=1"},
      {"escapes are decoded once", "http://{host}/a%2520b", "", "",
       "POST /a%2520b HTTP/1.0\r\n" + head + "\r\na=1"},
  };
  for (const CallCase& c : cases) {
    SCOPED_TRACE(c.name);
    CapturePeer peer;
    const std::string host = "127.0.0.1:" + std::to_string(peer.port());
    const Reply reply = Call(Fill(c.address, "{host}", host), c.user, c.password, "a=1");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(peer.Next(), Fill(c.expected, "{host}", host));
  }
}

TEST(APITest, BodyIsFormattedAndCutAt255Bytes) {
  CapturePeer peer;
  const std::string long_value(300, 'v');
  Call(peer.Url("/n"), "", "",
       API::Form("action=listener_add&server=%s&port=%d&x=%s", "host", 8000, long_value.c_str()));
  const std::string body =
      ("action=listener_add&server=host&port=8000&x=" + long_value).substr(0, 255);
  const std::string got = peer.Next();
  EXPECT_NE(got.find("\r\nContent-Length: 255\r\n"), std::string::npos) << got;
  EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), body);
}

TEST(APITest, ReplyIsHandedToTheCaller) {
  CapturePeer peer("HTTP/1.0 403 Forbidden\r\nicecast-auth-message: no\r\n\r\n");
  const Reply reply =
      Call(peer.Url("/auth"), "", "", "action=listener_add", {"Icecast-Auth-Message"});
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(reply.message, "403 Forbidden");
  EXPECT_EQ(reply.GetHeader("Icecast-Auth-Message"), "no");
}

TEST(APITest, FailuresAnswerARequestWithoutReply) {
  const int closed_port = testsupport::FreePort();
  CapturePeer hangs_up(std::string{});
  const std::vector<std::string> addresses = {
      "http://127.0.0.1:" + std::to_string(closed_port) + "/n",
      hangs_up.Url("/n"),
      "not a url",
  };
  for (const std::string& address : addresses) {
    SCOPED_TRACE(address);
    const Reply reply = Call(address, "u", "p", "a=1");
    EXPECT_EQ(reply.status, 0);
    EXPECT_EQ(reply.message, "");
    EXPECT_TRUE(reply.keys.empty());
  }
}

// A peer that takes the connection and never answers ends its call after SocketTimeout in
// all, not after a time limit of each step.
TEST(APITest, SilentPeerEndsTheCallAfterSocketTimeoutInAll) {
  auto timeout = Config::Get("SocketTimeout", true);
  timeout->SetValue("1");
  testsupport::SilentPeer peer;
  const auto started = std::chrono::steady_clock::now();
  const Reply reply = Call(peer.Url("/n"), "u", "p", "a=1");
  const auto took = std::chrono::steady_clock::now() - started;
  timeout->SetValue("");
  EXPECT_TRUE(peer.WaitAccepted(1, 0ms));
  EXPECT_EQ(reply.status, 0);
  EXPECT_TRUE(reply.keys.empty());
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 3s);
  API::WaitForStop();
}

// A stop leaves every call at most a second: one in flight on a silent peer and one made after
// the stop end by then, while a peer that answers at once is still told. Run in a fresh process,
// since a stop is for good (the client's thread ended first: a forked copy has none).
TEST(APITest, StopEndsCallsWithinASecond) {
  API::WaitForStop();
  testsupport::TempDir dir;
  const auto result = testsupport::RunForked(
      [] {
        using Clock = std::chrono::steady_clock;
        Config::Get("SocketTimeout", true)->SetValue("30");
        testsupport::SilentPeer silent;
        CapturePeer answers;
        std::future<Reply> in_flight = Queue(silent.Url("/n"), "", "", "a=1");
        const bool was_in_flight = silent.WaitAccepted(1, 5s);
        const auto stopped = Clock::now();
        API::SignalStop();
        std::future<Reply> told = Queue(answers.Url("/n"), "", "", "a=2");
        std::future<Reply> late = Queue(silent.Url("/n"), "", "", "a=3", {}, API::Kind::RELEASE);
        if (!was_in_flight) {
          return 1;
        }
        if (in_flight.wait_until(stopped + 2s) != std::future_status::ready) {
          return 2;
        }
        if (late.wait_until(stopped + 2s) != std::future_status::ready) {
          return 3;
        }
        const std::string got = answers.Next(0ms);
        const bool heard = got.size() >= 3 && got.substr(got.size() - 3) == "a=2";
        return told.get().status == 200 && heard ? 0 : 4;
      },
      dir.path());
  ASSERT_TRUE(result.finished) << "a call outlived the stop";
  EXPECT_EQ(result.status, 0) << "1: never in flight, 2: the call in flight, 3: the call after "
                                 "the stop, 4: the answering peer";
}

// After a stop has ended (SignalStop, WaitForStop) calls are made and answered again, not cut
// short by the cut-off of the stop that was (past once the stop's call in flight ended at it);
// and a second stop ends its calls again. Forked, so that a stop that stays leaves the program's
// other tests alone.
TEST(APITest, CallsWorkAgainAfterAStop) {
  API::WaitForStop();
  testsupport::TempDir dir;
  const auto result = testsupport::RunForked(
      [] {
        Config::Get("SocketTimeout", true)->SetValue("30");
        testsupport::SilentPeer silent;
        CapturePeer answers;
        std::future<Reply> stopped_call = Queue(silent.Url("/n"), "", "", "a=1");
        if (!silent.WaitAccepted(1, 5s)) {
          return 1;
        }
        API::SignalStop();
        API::WaitForStop();
        std::future<Reply> after = Queue(answers.Url("/n"), "", "", "a=2");
        if (after.wait_for(10s) != std::future_status::ready || after.get().status != 200) {
          return 2;
        }
        std::future<Reply> held = Queue(silent.Url("/n"), "", "", "a=3");
        if (!silent.WaitAccepted(2, 5s)) {
          return 1;
        }
        const auto stopped = std::chrono::steady_clock::now();
        API::SignalStop();
        if (held.wait_until(stopped + 2s) != std::future_status::ready) {
          return 3;
        }
        API::WaitForStop();
        return 0;
      },
      dir.path());
  ASSERT_TRUE(result.finished) << "a call outlived a stop";
  EXPECT_EQ(result.status, 0) << "1: a silent call never in flight, 2: the call after the stop, "
                                 "3: the second stop did not end its call";
}

// When the client's thread cannot be started (the process's threads at their limit), a queued
// call neither throws out of Enqueue nor stays counted: it is answered as failed at once, the
// stop's wait returns, and once threads can be started the next call is answered. Forked, since
// it lowers the limit of threads (of an unprivileged user: it does not bind the superuser).
TEST(APITest, WithoutAThreadACallFailsAndTheStopEnds) {
  API::WaitForStop();
  testsupport::TempDir dir;
  const auto result = testsupport::RunForked(
      [] {
        CapturePeer answers;
        const std::optional<rlimit> was = testsupport::ForbidNewThreads();
        if (!was) {
          return 1;
        }
        std::future<Reply> failed = Queue(answers.Url("/n"), "", "", "a=1");
        if (failed.wait_for(0s) != std::future_status::ready || failed.get().status != 0) {
          return 2;
        }
        if (API::InFlight() != 0) {
          return 3;
        }
        API::WaitForStop();
        testsupport::AllowThreads(*was);
        std::future<Reply> later = Queue(answers.Url("/n"), "", "", "a=2");
        if (later.wait_for(10s) != std::future_status::ready || later.get().status != 200) {
          return 4;
        }
        API::WaitForStop();
        return 0;
      },
      dir.path(), "", 30s);
  ASSERT_TRUE(result.finished) << "the stop's wait never returned";
  EXPECT_EQ(result.status, 0) << "1: no unprivileged user, 2: the call was not answered at once "
                                 "as failed, 3: it stayed counted, 4: the next call, 99: Enqueue "
                                 "threw";
}

// Two hundred silent addresses never heard before, five calls queued for each, hold their share
// of calls in flight each (4, until the first fails) and no thread: a call to an address that
// answers at once is answered at once, however long the silent ones take (SocketTimeout=30); the
// calls cost a descriptor each in flight and a few KiB each. Run in a fresh process, whose stop
// ends the silent calls (the client's thread ended first: a forked copy has none).
TEST(APITest, SilentAddressesHoldNoThreadAndLeaveAnAnsweringOneFree) {
  API::WaitForStop();
  testsupport::TempDir dir;
  const auto result = testsupport::RunForked(
      [] {
        using Clock = std::chrono::steady_clock;
        constexpr int kSilent = 200;
        constexpr int kCalls = 5 * kSilent;
        Config::Get("SocketTimeout", true)->SetValue("30");
        testsupport::SilentPeer silent(kSilent);
        CapturePeer answers;
        const int threads_before = testsupport::ProcEntries("task");
        const int descriptors_before = testsupport::ProcEntries("fd");
        const std::size_t bytes_before = testsupport::AllocatedBytes();
        std::vector<std::future<Reply>> waiting;
        for (int round = 0; round < 5; ++round) {
          for (int i = 0; i < kSilent; ++i) {
            waiting.push_back(Queue(silent.Url(static_cast<std::size_t>(i), "/n"), "", "", "a=1"));
          }
        }
        if (!silent.WaitAccepted(kSilent, 10s)) {
          return 1;
        }
        const auto asked = Clock::now();
        std::future<Reply> told = Queue(answers.Url("/n"), "", "", "a=2");
        if (told.wait_for(1s) != std::future_status::ready || told.get().status != 200) {
          return 2;
        }
        std::cout
            << "answered in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count()
            << " ms beside " << API::InFlight() << " silent calls in flight, " << API::Waiting()
            << " waiting, " << testsupport::ProcEntries("task") - threads_before
            << " threads more\n";
        // The answered call leaves the count just after its answer.
        const std::size_t share = API::kMaxCallsPerAddress;
        testsupport::WaitFor([&] { return API::InFlight() == share * kSilent; }, 5s);
        if (API::InFlight() != share * kSilent || API::Waiting() != (5 - share) * kSilent) {
          return 3;
        }
        if (!silent.WaitAccepted(static_cast<int>(share) * kSilent, 10s) ||
            silent.Accepted() != static_cast<int>(share) * kSilent) {
          return 4;
        }
        if (testsupport::ProcEntries("task") > threads_before + 1) {
          return 5;
        }
        // Each call in flight holds its connection, whose other end the silent peer (in this
        // process) holds too; the client adds its epoll set and its wake-up.
        const int descriptors = testsupport::ProcEntries("fd") - descriptors_before;
        const std::size_t bytes = testsupport::AllocatedBytes() - bytes_before;
        std::cout << descriptors << " descriptors and " << bytes / 1024 << " KiB more for "
                  << kCalls << " calls (" << bytes / kCalls << " bytes a call)\n";
        if (descriptors > 2 * static_cast<int>(share) * kSilent + 2) {
          return 6;
        }
        if (bytes / kCalls > 16 * 1024) {
          return 7;
        }
        API::SignalStop();
        API::WaitForStop();
        return 0;
      },
      dir.path(), dir.file("figures"));
  std::cout << testsupport::ReadFile(dir.file("figures"));
  ASSERT_TRUE(result.finished);
  EXPECT_EQ(result.status, 0) << "1: the silent calls were not made, 2: the answering address "
                                 "waited, 3: calls in flight and waiting, 4: not its share to each "
                                 "silent address, 5: threads, 6: descriptors, 7: memory";
}

class HttpsNotificationTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!testsupport::HaveProgram("openssl")) {
      GTEST_SKIP() << "openssl not installed";
    }
    ca_ = testsupport::MakeCA(dir_.path(), "ca");
    setenv("SSL_CERT_FILE", ca_.cert.c_str(), 1);
    ServerManager::ReloadCertificates();
    unsetenv("SSL_CERT_FILE");
  }
  void TearDown() override { ServerManager::ReloadCertificates(); }

  testsupport::TempDir dir_;
  testsupport::CertFiles ca_;
};

TEST_F(HttpsNotificationTest, CalledOverVerifiedTls) {
  if (!testsupport::HaveProgram("python3")) {
    GTEST_SKIP() << "python3 not installed";
  }
  const auto peer = testsupport::PythonPeer::Echo(
      testsupport::MakeSignedBy(ca_, dir_.path(), "localhost", "localhost"));
  ASSERT_TRUE(peer->Ready());
  const Reply reply = Call(peer->HttpsUrl("/n"), "u", "p", "a=1", {"X-Auth", "X-Body"});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.GetHeader("X-Auth"), "Basic " + Base64Encode("u:p", 3));
  EXPECT_EQ(reply.GetHeader("X-Body"), "a=1");
}

// A plain listener behind an https address never sees the credentials in the clear, and a
// peer that never completes the handshake does not hold the caller beyond SocketTimeout.
TEST_F(HttpsNotificationTest, PlainPeerNeverSeesTheRequest) {
  auto timeout = Config::Get("SocketTimeout", true);
  timeout->SetValue("1");
  CapturePeer peer;
  const Reply reply =
      Call("https://127.0.0.1:" + std::to_string(peer.port()) + "/n", "user", "secret", "a=1");
  timeout->SetValue("");
  EXPECT_EQ(reply.status, 0);
  const std::string got = peer.Next();
  EXPECT_EQ(got.find("POST"), std::string::npos);
  EXPECT_EQ(got.find(Base64Encode("user:secret", 11)), std::string::npos);
}

// An https address whose certificate does not verify (self-signed, signed by an authority the
// server does not trust, or naming another host) gets no call, and what the address is said to
// do names the certificate and the library's reason, not a connection that ended without an
// answer; a peer that speaks plain HTTP there fails the handshake, said with its reason.
TEST_F(HttpsNotificationTest, ACertificateThatDoesNotVerifyIsSaidSo) {
  if (!testsupport::HaveProgram("python3")) {
    GTEST_SKIP() << "python3 not installed";
  }
  const auto stranger = testsupport::MakeCA(dir_.path(), "stranger");
  const struct {
    const char* name;
    testsupport::CertFiles cert; // none: plain HTTP
    std::string why;
  } cases[] = {
      {"self-signed",
       testsupport::MakeSelfSigned(dir_.path(), "self", "/CN=localhost", {"localhost"}),
       "its certificate did not verify (self-signed certificate)"},
      {"an authority not trusted",
       testsupport::MakeSignedBy(stranger, dir_.path(), "stranger-leaf", "localhost"),
       "its certificate did not verify (unable to get local issuer certificate)"},
      {"another host's", testsupport::MakeSignedBy(ca_, dir_.path(), "other", "other.test"),
       "its certificate did not verify (hostname mismatch)"},
      {"plain HTTP", {}, "the TLS handshake failed (wrong version number)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto peer = testsupport::PythonPeer::Echo(c.cert);
    ASSERT_TRUE(peer->Ready());
    const std::string address = peer->HttpsUrl("/n");
    const Reply reply = Call(address, "u", "p", "a=1", {"X-Body"});
    EXPECT_EQ(reply.status, 0);
    // The address is judged just after the call's answer.
    std::optional<API::Outage> outage;
    ASSERT_TRUE(
        testsupport::WaitFor([&] { return (outage = API::OutageOf(address)).has_value(); }, 5s));
    EXPECT_EQ(outage->why, c.why);
  }
}

} // namespace
