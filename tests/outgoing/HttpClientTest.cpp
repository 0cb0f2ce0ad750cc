// The outgoing client with real peers on loopback (raw ones, python's http.server, openssl
// s_server over verified TLS) and a name server of the test's own: each call ends once, as its
// peer, its deadline, the cut-off (only for the calls that take it) or a cancel makes it end, and
// leaves no descriptor behind but the connection a caller keeps; an answer's body is read as far
// as its length and the caller's bound say; a host's name is looked up on the loop, so a name
// server that does not answer holds only the calls waiting for its names; a call handed in while
// a stop ends the thread is made; calls work again after a stop; and without descriptors or a
// thread the calls fail, the tick still runs and the client works again once it can, rather than
// spin or throw.

#include "outgoing/HttpClient.h"

#include <dirent.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/Config.h"
#include "core/Log.h"
#include "server/Request.h"
#include "server/ServerManager.h"
#include "server/Socket.h"
#include "support/CapturePeer.h"
#include "support/FakeNameServer.h"
#include "support/ForkedRun.h"
#include "support/OwnNamespaces.h"
#include "support/PythonPeer.h"
#include "support/ReceiverE2E.h"
#include "support/TestCerts.h"
#include "support/TestSupport.h"
#include "support/ThreadLimit.h"
#include "support/ThreadWait.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using End = HttpClient::End;

std::shared_ptr<Request> Post(const std::string& target) {
  return std::make_shared<Request>(target, Request::RequestMethod::POST, "a=1", "",
                                   Request::RequestProtocol::HTTP, 1.0f);
}

std::shared_ptr<Request> Get(const std::string& target, float version = 1.0f) {
  return std::make_shared<Request>(target, Request::RequestMethod::GET, "", "",
                                   Request::RequestProtocol::HTTP, version);
}

// How each call ended and when, by its name.
class Ends {
public:
  HttpClient::Done For(const std::string& name) {
    return [this, name](std::shared_ptr<Request> request, End end) {
      std::lock_guard<std::mutex> guard(mutex_);
      const int status = request->Status();
      ended_[name].push_back({end, Clock::now(), status, std::move(request)});
      changed_.notify_all();
    };
  }
  struct Ended {
    End end;
    Clock::time_point at;
    int status;
    std::shared_ptr<Request> request;
  };
  // Waits up to `timeout` for the call's end.
  std::optional<Ended> Of(const std::string& name, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock<std::mutex> guard(mutex_);
    if (!changed_.wait_for(guard, timeout, [&] { return ended_.count(name) != 0; })) {
      return std::nullopt;
    }
    return ended_[name].front();
  }
  std::size_t Times(const std::string& name) {
    std::lock_guard<std::mutex> guard(mutex_);
    return ended_.count(name) == 0 ? 0 : ended_[name].size();
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::vector<Ended>> ended_;
};

// The peers listen on 127.0.0.1: names are looked up in IPv4, as a server bound there does.
class HttpClientTest : public ::testing::Test {
protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    Config::Get("ServIP", true)->SetValue("127.0.0.1");
  }
  void TearDown() override { Config::Get("ServIP", true)->SetValue(""); }
};

// Each kind of peer ends its call once, the way it should and when it should, and once all have
// ended and the thread is stopped every descriptor they used is closed.
TEST_F(HttpClientTest, EveryCallEndsOnceAndLeavesNoDescriptor) {
  testsupport::CapturePeer answers;
  testsupport::SilentPeer silent;
  testsupport::FakeNameServer names;
  ASSERT_TRUE(names.Listening());
  names.Answer("peer.test", "127.0.0.1", 60);
  const std::string port = std::to_string(answers.port());
  const std::string refused = "http://127.0.0.1:" + std::to_string(testsupport::FreePort());
  struct Case {
    const char* name;
    std::string target;
    std::chrono::milliseconds deadline;
    End expected;
    std::chrono::milliseconds earliest;
    std::chrono::milliseconds latest;
    bool cut_off = true;
  };
  // The cut-off comes at 1.5 s: a deadline before it ends the call first; a call that does not
  // take it runs to its own.
  const Case cases[] = {
      {"answered", answers.Url("/n"), 20s, End::ANSWERED, 0ms, 5s},
      {"answered by a name in the hosts file", "http://localhost:" + port + "/n", 20s,
       End::ANSWERED, 0ms, 5s},
      {"answered by a name the name server knows", "http://peer.test:" + port + "/n", 20s,
       End::ANSWERED, 0ms, 5s},
      {"refused", refused + "/n", 20s, End::FAILED, 0ms, 5s},
      {"no such name", "http://peer.invalid:80/n", 20s, End::UNRESOLVED, 0ms, 5s},
      {"silent", silent.Url("/n"), 1s, End::TIMED_OUT, 900ms, 1400ms},
      {"silent past the cut-off", silent.Url("/n"), 30s, End::CUT_SHORT, 1400ms, 5s},
      {"silent, without the cut-off", silent.Url("/n"), 2500ms, End::TIMED_OUT, 2400ms, 5s, false},
  };
  const int descriptors = testsupport::ProcEntries("fd");
  Ends ends;
  {
    HttpClient client([] {}, {names.Address()});
    const auto started = Clock::now();
    for (const Case& c : cases) {
      client.Start({.request = Post(c.target),
                    .deadline = started + c.deadline,
                    .done = ends.For(c.name),
                    .cut_off = c.cut_off});
    }
    client.CutOff(started + 1500ms);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const auto ended = ends.Of(c.name);
      ASSERT_TRUE(ended);
      EXPECT_EQ(ended->end, c.expected);
      EXPECT_EQ(ended->status, c.expected == End::ANSWERED ? 200 : 0);
      EXPECT_GE(ended->at - started, c.earliest);
      EXPECT_LE(ended->at - started, c.latest);
    }
    client.Stop();
    EXPECT_EQ(client.InFlight(), 0u);
    for (const Case& c : cases) {
      EXPECT_EQ(ends.Times(c.name), 1u) << c.name;
    }
    // The silent peer still holds its ends of the silent calls; ours are closed, the
    // resolver's too, and the client keeps only its wake-up.
    EXPECT_EQ(testsupport::ProcEntries("fd"), descriptors + silent.Accepted() + 1);
  }
}

// A name server that never answers some names (a lame delegation) holds only the calls waiting
// for them, each until its own deadline: a call to an address as written, one to a name in the
// hosts file and one to a name the server answers at once are answered meanwhile on the client's
// one thread, beside 4, 8 or 64 such names with two calls each. Calls waiting for one name share
// its one look-up.
TEST_F(HttpClientTest, ANameServerThatDoesNotAnswerHoldsOnlyItsNames) {
  testsupport::CapturePeer answers;
  testsupport::FakeNameServer names;
  ASSERT_TRUE(names.Listening());
  names.Hold("held.test");
  names.Answer("fast.test", "127.0.0.1", 60);
  const std::string port = std::to_string(answers.port());
  for (const int held : {4, 8, 64}) {
    SCOPED_TRACE(std::to_string(held) + " held names");
    Ends ends;
    HttpClient client([] {}, {names.Address()});
    const auto started = Clock::now();
    const std::string prefix = "n" + std::to_string(held) + "-";
    for (int i = 0; i < held; ++i) {
      const std::string target =
          "http://" + prefix + std::to_string(i) + ".held.test:" + port + "/n";
      client.Start({Post(target), started + 1s, ends.For("held " + std::to_string(i))});
      client.Start({Post(target), started + 1s, ends.For("held again " + std::to_string(i))});
    }
    ASSERT_TRUE(names.WaitQuestions(prefix + std::to_string(held - 1) + ".held.test", 1, 5s));
    const auto asked = Clock::now();
    client.Start({Post(answers.Url("/n")), asked + 20s, ends.For("numeric")});
    client.Start({Post("http://localhost:" + port + "/n"), asked + 20s, ends.For("localhost")});
    client.Start({Post("http://fast.test:" + port + "/n"), asked + 20s, ends.For("fast")});
    for (const char* name : {"numeric", "localhost", "fast"}) {
      SCOPED_TRACE(name);
      const auto ended = ends.Of(name);
      ASSERT_TRUE(ended);
      EXPECT_EQ(ended->end, End::ANSWERED);
      EXPECT_LT(ended->at - asked, 500ms) << "it waited for the held names";
      std::cout << name << " answered in "
                << std::chrono::duration_cast<std::chrono::microseconds>(ended->at - asked).count()
                << " us beside " << held << " held names\n";
    }
    for (int i = 0; i < held; ++i) {
      for (const std::string call : {"held ", "held again "}) {
        const auto ended = ends.Of(call + std::to_string(i));
        ASSERT_TRUE(ended) << call << i;
        EXPECT_EQ(ended->end, End::TIMED_OUT) << "its deadline covers the look-up";
        EXPECT_LT(ended->at - started, 1500ms);
      }
      EXPECT_EQ(names.Questions(prefix + std::to_string(i) + ".held.test"), 1) << i;
    }
    client.Stop();
  }
}

// A ServIP written as a name is not looked up on the client's thread (where every outgoing call
// is made): with a name server that never answers it, a call still leaves at once, from an
// address the system chooses, and the name server is not asked.
TEST_F(HttpClientTest, AServIpNameHoldsNoCall) {
  testsupport::RunWithOwnNameServer(
      "", "timeout:5 attempts:2",
      [](testsupport::FakeNameServer& names) {
        names.Hold("held.test");
        Config::Get("ServIP", true)->SetValue("from.held.test");
        testsupport::CapturePeer answers;
        Ends ends;
        HttpClient client([] {}, {names.Address()});
        const auto started = Clock::now();
        client.Start({Post(answers.Url("/n")), started + 20s, ends.For("call")});
        const auto ended = ends.Of("call");
        client.Stop();
        std::string why;
        if (!ended || ended->end != End::ANSWERED) {
          why += "the call was not answered; ";
        } else if (ended->at - started >= 1s) {
          why += "the call waited " +
                 std::to_string(
                     std::chrono::duration_cast<std::chrono::milliseconds>(ended->at - started)
                         .count()) +
                 " ms; ";
        }
        if (names.Questions("from.held.test") != 0) {
          why += "the name server was asked for the ServIP name; ";
        }
        std::cout << why;
        return why.empty() ? 0 : 1;
      },
      60s);
}

// A call handed in while a stop ends the thread (here by the last call's answer, on the thread
// itself, as a released listener's remove is) is made, and the stop ends: it neither waits for
// ever nor leaves the call unmade. Forked, so that a stop that never ends is only killed.
TEST_F(HttpClientTest, ACallHandedInWhileAStopEndsTheThreadIsMade) {
  testsupport::TempDir dir;
  const auto result = testsupport::RunForked(
      [] {
        const std::string refused =
            "http://127.0.0.1:" + std::to_string(testsupport::FreePort()) + "/n";
        std::mutex mutex;
        std::condition_variable changed;
        bool in_done = false;
        bool go_on = false;
        bool second_made = false;
        HttpClient client([] {});
        client.Start({Post(refused), Clock::now() + 20s, [&](std::shared_ptr<Request>, End) {
                        std::unique_lock<std::mutex> guard(mutex);
                        in_done = true;
                        changed.notify_all();
                        changed.wait(guard, [&] { return go_on; });
                        guard.unlock();
                        client.Start(
                            {Post(refused), Clock::now() + 20s, [&](std::shared_ptr<Request>, End) {
                               std::lock_guard<std::mutex> made(mutex);
                               second_made = true;
                             }});
                      }});
        {
          std::unique_lock<std::mutex> guard(mutex);
          if (!changed.wait_for(guard, 10s, [&] { return in_done; })) {
            return 1;
          }
        }
        std::thread stopper([&] {
          pthread_setname_np(pthread_self(), "stopper");
          client.Stop();
        });
        // The stop waits for the thread, which is in the first call's answer.
        if (!testsupport::WaitFor([] { return testsupport::ThreadsWaitOnFutex("stopper"); }, 10s)) {
          stopper.join();
          return 2;
        }
        {
          std::lock_guard<std::mutex> guard(mutex);
          go_on = true;
          changed.notify_all();
        }
        stopper.join();
        std::lock_guard<std::mutex> guard(mutex);
        return second_made ? 0 : 3;
      },
      dir.path(), "", 30s);
  ASSERT_TRUE(result.finished) << "the stop never ended";
  EXPECT_EQ(result.status, 0) << "1: the first call never ended, 2: the stop never waited, 3: "
                                 "the call handed in was not made";
}

// A stop ends the thread and forgets its cut-off: calls made after it are answered, not cut
// short as the stop's calls were.
TEST_F(HttpClientTest, CallsWorkAgainAfterAStop) {
  testsupport::CapturePeer answers;
  Ends ends;
  HttpClient client([] {});
  client.Start({.request = Post(answers.Url("/n")),
                .deadline = Clock::now() + 20s,
                .done = ends.For("before"),
                .cut_off = true});
  ASSERT_TRUE(ends.Of("before"));
  client.CutOff(Clock::now());
  client.Stop();
  client.Start({.request = Post(answers.Url("/n")),
                .deadline = Clock::now() + 20s,
                .done = ends.For("after"),
                .cut_off = true});
  const auto after = ends.Of("after");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->end, End::ANSWERED);
  client.Stop();
}

// Makes one call and waits for its end.
Ends::Ended CallAndWait(HttpClient& client, HttpClient::Call call) {
  Ends ends;
  call.done = ends.For("call");
  client.Start(std::move(call));
  const auto ended = ends.Of("call", 60s);
  EXPECT_TRUE(ended) << "the call never ended";
  return ended ? *ended : Ends::Ended{End::NOT_MADE, Clock::now(), 0, nullptr};
}

// The request a call sends is the request's own text, from the local address it names.
TEST_F(HttpClientTest, ACallSendsItsRequestAsWritten) {
  testsupport::CapturePeer peer;
  HttpClient client([] {});
  const auto request =
      std::make_shared<Request>(peer.Url("/a?b=c"), Request::RequestMethod::POST, "k=v",
                                "127.0.0.1", Request::RequestProtocol::HTTP, 1.0f);
  const auto ended = CallAndWait(client, {request, Clock::now() + 20s, nullptr});
  EXPECT_EQ(ended.end, End::ANSWERED);
  EXPECT_EQ(peer.Next(), "POST /a?b=c HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(peer.port()) +
                             "\r\nContent-Length: 3\r\nContent-Type: "
                             "application/x-www-form-urlencoded\r\n\r\nk=v");
  EXPECT_EQ(request->GetIP(), "127.0.0.1");
  EXPECT_EQ(request->GetLocalIP(), "127.0.0.1");
  client.Stop();
}

// Cancel ends a call at once, whatever it waits for (a silent peer, a name its server holds),
// with its connection closed; a call that has ended is not ended again.
TEST_F(HttpClientTest, ACancelledCallEndsAtOnce) {
  testsupport::CapturePeer answers;
  testsupport::SilentPeer silent;
  testsupport::FakeNameServer names;
  ASSERT_TRUE(names.Listening());
  names.Hold("held.test");
  const int descriptors = testsupport::ProcEntries("fd");
  Ends ends;
  {
    HttpClient client([] {}, {names.Address()});
    const HttpClient::CallId waiting_peer =
        client.Start({Post(silent.Url("/n")), Clock::now() + 30s, ends.For("silent peer")});
    const HttpClient::CallId waiting_name =
        client.Start({Post("http://a.held.test:" + std::to_string(silent.port()) + "/n"),
                      Clock::now() + 30s, ends.For("held name")});
    const HttpClient::CallId answered =
        client.Start({Post(answers.Url("/n")), Clock::now() + 30s, ends.For("answered")});
    ASSERT_TRUE(silent.WaitAccepted(1, 10s));
    ASSERT_TRUE(names.WaitQuestions("a.held.test", 1, 10s));
    ASSERT_TRUE(ends.Of("answered"));
    for (const auto& [id, name] :
         {std::pair{waiting_peer, "silent peer"}, std::pair{waiting_name, "held name"},
          std::pair{answered, "answered"}}) {
      SCOPED_TRACE(name);
      const auto asked = Clock::now();
      client.Cancel(id);
      const auto ended = ends.Of(name);
      ASSERT_TRUE(ended);
      if (std::string(name) == "answered") {
        EXPECT_EQ(ended->end, End::ANSWERED);
      } else {
        EXPECT_EQ(ended->end, End::CANCELLED);
        EXPECT_LT(ended->at - asked, 1s);
      }
    }
    client.Stop();
    for (const char* name : {"silent peer", "held name", "answered"}) {
      EXPECT_EQ(ends.Times(name), 1u) << name;
    }
    // Only the silent peer's end of its connection, and the client's wake-up, are left.
    EXPECT_EQ(testsupport::ProcEntries("fd"), descriptors + silent.Accepted() + 1);
  }
}

// A call that keeps its connection hands an answered one back open, out of the loop, with the
// bytes after the answer's header unread; one that fails closes it as every other call does.
TEST_F(HttpClientTest, AnAnsweredConnectionIsKeptForItsCaller) {
  testsupport::CapturePeer streaming(std::vector<testsupport::CapturePeer::Piece>{
      {"HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\n\r\nfirst bytes", {}},
      {" and more", 200ms}});
  testsupport::CapturePeer plain("HTTP/1.0 200 OK\r\n\r\n");
  const std::string refused = "http://127.0.0.1:" + std::to_string(testsupport::FreePort()) + "/";
  HttpClient client([] {});

  HttpClient::Call kept{Get(streaming.Url("/live")), Clock::now() + 20s, nullptr};
  kept.keep_connection = true;
  const auto answered = CallAndWait(client, std::move(kept));
  ASSERT_EQ(answered.end, End::ANSWERED);
  const std::shared_ptr<Socket> connection = answered.request->Socket();
  ASSERT_TRUE(connection);
  EXPECT_GE(connection->Descriptor(), 0);
  std::string stream;
  char buffer[64];
  for (int r = 0; (r = connection->Recv(buffer, sizeof(buffer), 0, 10)) > 0;) {
    stream.append(buffer, static_cast<std::size_t>(r));
  }
  EXPECT_EQ(stream, "first bytes and more");

  const auto closed = CallAndWait(client, {Get(plain.Url("/")), Clock::now() + 20s, nullptr});
  ASSERT_EQ(closed.end, End::ANSWERED);
  EXPECT_LT(closed.request->Socket()->Descriptor(), 0);

  HttpClient::Call failing{Get(refused), Clock::now() + 20s, nullptr};
  failing.keep_connection = true;
  const auto failed = CallAndWait(client, std::move(failing));
  EXPECT_EQ(failed.end, End::FAILED);
  const std::shared_ptr<Socket> none = failed.request->Socket();
  EXPECT_TRUE(!none || none->Descriptor() < 0);
  client.Stop();
}

// An answer's body is read as far as its Content-Length says and the caller's bound allows, as
// far as it came when the peer ends it or the deadline comes first; a length that is no plain
// number, or does not fit in 32 bits, reads as none.
TEST_F(HttpClientTest, AnswerBodiesAreReadAsFarAsAsked) {
  const std::string head10 = "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n";
  struct Case {
    const char* name;
    std::vector<testsupport::CapturePeer::Piece> reply;
    std::size_t bound;
    std::string expected;
    std::chrono::milliseconds deadline = 20s;
  };
  const Case cases[] = {
      {"in two receives", {{head10 + "abcd", {}}, {"efghij", 100ms}}, 64, "abcdefghij"},
      {"a short body is what arrived", {{head10 + "abcd", {}}}, 64, "abcd"},
      {"a body still coming at the deadline",
       {{head10 + "abcd", {}}, {"efghij", 5s}},
       64,
       "abcd",
       1s},
      {"the bound before the length", {{head10 + "abcdefghij", {}}}, 4, "abcd"},
      {"a length far past the bound",
       {{"HTTP/1.0 200 OK\r\nContent-Length: 50000000\r\n\r\n" + std::string(300000, 'x'), {}}},
       200000,
       std::string(200000, 'x')},
      {"no Content-Length", {{"HTTP/1.0 200 OK\r\n\r\nabc", {}}}, 64, ""},
      // Cut to 32 bits, 4294967297 would read as 1.
      {"a length beyond 32 bits",
       {{"HTTP/1.0 200 OK\r\nContent-Length: 4294967297\r\n\r\nabc", {}}},
       64,
       ""},
      {"a length that is no plain number",
       {{"HTTP/1.0 200 OK\r\nContent-Length: -1\r\n\r\nabc", {}}},
       64,
       ""},
      {"a length with a tail", {{"HTTP/1.0 200 OK\r\nContent-Length: 2x\r\n\r\nabc", {}}}, 64, ""},
      // Joined, the two would read as 33.
      {"one length given twice",
       {{"HTTP/1.0 200 OK\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabcdef", {}}},
       64,
       "abc"},
      {"after an interim answer",
       {{"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcdef", {}}},
       64,
       "abc"},
      {"not asked for", {{head10 + "abcdefghij", {}}}, 0, ""},
  };
  HttpClient client([] {});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::CapturePeer peer(c.reply);
    HttpClient::Call call{Get(peer.Url("/")), Clock::now() + c.deadline, nullptr};
    call.body = c.bound;
    const auto asked = Clock::now();
    const auto ended = CallAndWait(client, std::move(call));
    EXPECT_EQ(ended.end, End::ANSWERED);
    EXPECT_EQ(ended.status, 200);
    EXPECT_EQ(ended.request->ReplyBody().size(), c.expected.size());
    EXPECT_TRUE(ended.request->ReplyBody() == c.expected);
    EXPECT_LT(ended.at - asked, c.deadline + 500ms);
  }
  client.Stop();
}

// A real HTTP server (python's http.server): an answer with its body, and a missing file.
TEST_F(HttpClientTest, ARealHttpServerIsCalled) {
  if (!testsupport::HaveProgram("python3")) {
    GTEST_SKIP() << "python3 not installed";
  }
  testsupport::TempDir dir;
  const std::string content = "hello from a real server\n";
  testsupport::WriteFile(dir.file("hello.txt"), content);
  const auto server = testsupport::PythonPeer::Files(dir.path());
  ASSERT_TRUE(server->Ready());
  const std::string base = server->Url("");
  HttpClient client([] {});

  HttpClient::Call hello{Get(base + "/hello.txt"), Clock::now() + 20s, nullptr};
  hello.body = 1024;
  const auto found = CallAndWait(client, std::move(hello));
  ASSERT_EQ(found.end, End::ANSWERED);
  EXPECT_EQ(found.request->Message(), "200 OK");
  EXPECT_EQ(found.request->GetHeader("content-length"), std::to_string(content.size()));
  EXPECT_EQ(found.request->ReplyBody(), content);

  const auto missing =
      CallAndWait(client, {Get(base + "/missing", 1.1f), Clock::now() + 20s, nullptr});
  ASSERT_EQ(missing.end, End::ANSWERED);
  EXPECT_EQ(missing.request->Status(), 404);
  EXPECT_EQ(missing.request->Message(), "404 File not found");
  client.Stop();
}

// "https" goes over TLS with the client context, which checks the peer's chain and host name:
// openssl s_server with a certificate of an authority the test trusts answers; one named for
// another host fails, with the handshake's reason.
TEST_F(HttpClientTest, HttpsIsCalledOverVerifiedTls) {
  if (!testsupport::HaveProgram("openssl")) {
    GTEST_SKIP() << "openssl not installed";
  }
  testsupport::TempDir dir;
  const testsupport::CertFiles authority = testsupport::MakeCA(dir.path(), "ca");
  setenv("SSL_CERT_FILE", authority.cert.c_str(), 1);
  ServerManager::ReloadCertificates();
  unsetenv("SSL_CERT_FILE");
  struct Case {
    const char* name;
    const char* certified_host;
    End expected;
  };
  const Case cases[] = {{"verified", "localhost", End::ANSWERED},
                        {"another host's certificate", "other.test", End::FAILED}};
  HttpClient client([] {});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto cert =
        testsupport::MakeSignedBy(authority, dir.path(), c.certified_host, c.certified_host);
    const int port = testsupport::FreePort();
    testsupport::Child server({"openssl", "s_server", "-accept",
                               "127.0.0.1:" + std::to_string(port), "-cert", cert.cert, "-key",
                               cert.key, "-www", "-quiet"});
    ASSERT_TRUE(testsupport::WaitUntilAccepting(port, 10s));
    const auto ended = CallAndWait(client, {Get("https://localhost:" + std::to_string(port) + "/"),
                                            Clock::now() + 20s, nullptr});
    EXPECT_EQ(ended.end, c.expected);
    EXPECT_EQ(ended.status, c.expected == End::ANSWERED ? 200 : 0);
    EXPECT_TRUE(ended.request->Socket() && ended.request->Socket()->Secure());
  }
  client.Stop();
  ServerManager::ReloadCertificates();
}

// With every descriptor taken the thread cannot make its epoll set (nor, for a client made
// then, its wake-up): each call fails at once as not made, which tells nothing of its peer; a
// tick asked meanwhile (here by the failed call's end, as the queue asks one) runs when due
// without a call to carry it; the thread then ends rather than spin, and once descriptors are
// free again the next call is made. Forked, since it lowers the process's descriptor limit; the
// scenario prints what went wrong.
TEST_F(HttpClientTest, WithoutDescriptorsCallsFailTheTickRunsAndTheClientRecovers) {
  for (const bool made_starved : {false, true}) {
    SCOPED_TRACE(made_starved ? "the client made without descriptors" : "the client made before");
    testsupport::TempDir dir;
    const auto result = testsupport::RunForked(
        [made_starved] {
          testsupport::CapturePeer answers;
          Ends ends;
          std::mutex mutex;
          std::condition_variable changed;
          bool ticked = false;
          const auto tick = [&] {
            std::lock_guard<std::mutex> guard(mutex);
            ticked = true;
            changed.notify_all();
          };
          {
            // The sanitizer's first check of a kind of object takes a descriptor: a call made
            // whole and a log line first leave no such check to the starved calls.
            LogWrite(Log::Level::NORMAL) << "A warm-up line" << std::endl;
            HttpClient warm([] {});
            warm.Start({Post(answers.Url("/n")), Clock::now() + 20s, ends.For("warm")});
            ends.Of("warm", 10s);
            warm.Stop();
          }
          std::optional<HttpClient> client;
          if (!made_starved) {
            client.emplace(tick);
          }
          // Opened first: the threads are counted while no descriptor is free.
          DIR* tasks = opendir("/proc/self/task");
          const auto count_threads = [tasks] {
            rewinddir(tasks);
            int count = 0;
            while (const dirent* entry = readdir(tasks)) {
              count += entry->d_name[0] != '.' ? 1 : 0;
            }
            return count;
          };
          const int threads = count_threads();
          rlimit was{};
          getrlimit(RLIMIT_NOFILE, &was);
          // The lowest free number is the next descriptor: none may be made from it on.
          const int lowest = dup(0);
          close(lowest);
          rlimit none = was;
          none.rlim_cur = static_cast<rlim_t>(lowest);
          setrlimit(RLIMIT_NOFILE, &none);
          if (made_starved) {
            client.emplace(tick);
          }
          const auto starved_done = ends.For("starved");
          client->Start({Post(answers.Url("/n")), Clock::now() + 20s,
                         [&](std::shared_ptr<Request> request, End end) {
                           starved_done(std::move(request), end);
                           client->TickAt(Clock::now() + 200ms);
                         }});
          const auto starved = ends.Of("starved", 10s);
          bool ran = false;
          {
            std::unique_lock<std::mutex> guard(mutex);
            ran = changed.wait_for(guard, 5s, [&] { return ticked; });
          }
          // Without a descriptor, and with nothing more to do, the thread ends.
          const bool ended = testsupport::WaitFor([&] { return count_threads() == threads; }, 10s);
          setrlimit(RLIMIT_NOFILE, &was);
          closedir(tasks);
          client->Start({Post(answers.Url("/n")), Clock::now() + 20s, ends.For("later")});
          const auto later = ends.Of("later", 10s);
          std::string why;
          if (!starved || starved->end != End::NOT_MADE) {
            why += "the starved call did not end as not made; ";
          }
          if (!ran) {
            why += "the tick never ran; ";
          }
          if (!ended) {
            why += "the thread did not end; ";
          }
          if (!later || later->end != End::ANSWERED) {
            why += "the next call was not answered; ";
          }
          std::cout << why;
          return why.empty() ? 0 : 1;
        },
        dir.path(), dir.file("why"), 60s);
    ASSERT_TRUE(result.finished) << "a call never ended";
    EXPECT_EQ(result.status, 0) << testsupport::ReadFile(dir.file("why"));
  }
}

// When no thread can be started (the process's threads at their limit), Start neither throws
// nor keeps the call: it fails as not made on the caller's thread, and so does a call handed in
// by that failure's end (as a released listener's remove is), by the same loop; once threads
// can be started again the next call is made. Forked, since it lowers the limit of threads (of
// an unprivileged user: the limit does not bind the superuser).
TEST_F(HttpClientTest, WithoutAThreadCallsFailOnTheCallersThread) {
  testsupport::TempDir dir;
  const auto result = testsupport::RunForked(
      [] {
        testsupport::CapturePeer answers;
        Ends ends;
        HttpClient client([] {});
        const std::optional<rlimit> was = testsupport::ForbidNewThreads();
        if (!was) {
          std::cout << "could not become an unprivileged user";
          return 1;
        }
        const std::thread::id caller = std::this_thread::get_id();
        std::thread::id ended_on;
        const auto first_done = ends.For("first");
        client.Start({Post(answers.Url("/n")), Clock::now() + 20s,
                      [&](std::shared_ptr<Request> request, End end) {
                        ended_on = std::this_thread::get_id();
                        client.Start({Post(answers.Url("/n")), Clock::now() + 20s,
                                      ends.For("handed in by its end")});
                        first_done(std::move(request), end);
                      }});
        std::string why;
        for (const char* name : {"first", "handed in by its end"}) {
          const auto ended = ends.Of(name, 0ms);
          if (!ended || ended->end != End::NOT_MADE) {
            why += std::string(name) + ": not failed at once as not made; ";
          }
        }
        if (ended_on != caller) {
          why += "failed on another thread; ";
        }
        if (client.InFlight() != 0) {
          why += "calls stayed counted; ";
        }
        testsupport::AllowThreads(*was);
        client.Start({Post(answers.Url("/n")), Clock::now() + 20s, ends.For("later")});
        const auto later = ends.Of("later", 10s);
        if (!later || later->end != End::ANSWERED) {
          why += "the next call was not answered; ";
        }
        client.Stop();
        std::cout << why;
        return why.empty() ? 0 : 1;
      },
      dir.path(), dir.file("why"), 60s);
  ASSERT_TRUE(result.finished) << "a call never ended";
  EXPECT_EQ(result.status, 0) << (result.status == 99 ? "Start threw"
                                                      : testsupport::ReadFile(dir.file("why")));
}

} // namespace
