// The notification client with real peers on loopback and a name server of the test's own: each
// call ends once, as its peer makes it end, and leaves no descriptor behind; a host's name is
// looked up on the loop, so a name server that does not answer holds only the calls waiting for
// its names; a call handed in while a stop ends the thread is made; calls work again after a
// stop; and without descriptors or a thread the calls fail, the tick still runs and the client
// works again once it can, rather than spin or throw.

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
#include "support/CapturePeer.h"
#include "support/FakeNameServer.h"
#include "support/ForkedRun.h"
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

// How each call ended and when, by its name.
class Ends {
public:
  HttpClient::Done For(const std::string& name) {
    return [this, name](std::shared_ptr<Request> request, End end) {
      std::lock_guard<std::mutex> guard(mutex_);
      ended_[name].push_back({end, Clock::now(), request->Status()});
      changed_.notify_all();
    };
  }
  struct Ended {
    End end;
    Clock::time_point at;
    int status;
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
  };
  // The cut-off comes at 1.5 s: a deadline before it ends the call first.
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
  };
  const int descriptors = testsupport::ProcEntries("fd");
  Ends ends;
  {
    HttpClient client([] {}, {names.Address()});
    const auto started = Clock::now();
    for (const Case& c : cases) {
      client.Start(Post(c.target), started + c.deadline, ends.For(c.name));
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
      client.Start(Post(target), started + 1s, ends.For("held " + std::to_string(i)));
      client.Start(Post(target), started + 1s, ends.For("held again " + std::to_string(i)));
    }
    ASSERT_TRUE(names.WaitQuestions(prefix + std::to_string(held - 1) + ".held.test", 1, 5s));
    const auto asked = Clock::now();
    client.Start(Post(answers.Url("/n")), asked + 20s, ends.For("numeric"));
    client.Start(Post("http://localhost:" + port + "/n"), asked + 20s, ends.For("localhost"));
    client.Start(Post("http://fast.test:" + port + "/n"), asked + 20s, ends.For("fast"));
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
        client.Start(Post(refused), Clock::now() + 20s, [&](std::shared_ptr<Request>, End) {
          std::unique_lock<std::mutex> guard(mutex);
          in_done = true;
          changed.notify_all();
          changed.wait(guard, [&] { return go_on; });
          guard.unlock();
          client.Start(Post(refused), Clock::now() + 20s, [&](std::shared_ptr<Request>, End) {
            std::lock_guard<std::mutex> made(mutex);
            second_made = true;
          });
        });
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
  client.Start(Post(answers.Url("/n")), Clock::now() + 20s, ends.For("before"));
  ASSERT_TRUE(ends.Of("before"));
  client.CutOff(Clock::now());
  client.Stop();
  client.Start(Post(answers.Url("/n")), Clock::now() + 20s, ends.For("after"));
  const auto after = ends.Of("after");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->end, End::ANSWERED);
  client.Stop();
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
            warm.Start(Post(answers.Url("/n")), Clock::now() + 20s, ends.For("warm"));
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
          client->Start(Post(answers.Url("/n")), Clock::now() + 20s,
                        [&](std::shared_ptr<Request> request, End end) {
                          starved_done(std::move(request), end);
                          client->TickAt(Clock::now() + 200ms);
                        });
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
          client->Start(Post(answers.Url("/n")), Clock::now() + 20s, ends.For("later"));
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
        client.Start(Post(answers.Url("/n")), Clock::now() + 20s,
                     [&](std::shared_ptr<Request> request, End end) {
                       ended_on = std::this_thread::get_id();
                       client.Start(Post(answers.Url("/n")), Clock::now() + 20s,
                                    ends.For("handed in by its end"));
                       first_done(std::move(request), end);
                     });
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
        client.Start(Post(answers.Url("/n")), Clock::now() + 20s, ends.For("later"));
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
