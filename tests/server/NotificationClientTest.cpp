// The notification client with real peers on loopback: each call ends once, as its peer makes
// it end, and leaves no descriptor behind; a host's name is looked up off the loop, so a name
// server that does not answer holds only the calls waiting for that name; a call handed in while
// a stop ends the thread is made; and without descriptors the calls fail and the thread ends
// rather than spin.

#include "server/NotificationClient.h"

#include <netdb.h>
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
#include "server/Request.h"
#include "support/CapturePeer.h"
#include "support/ForkedRun.h"
#include "support/TestSupport.h"
#include "support/ThreadWait.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using End = NotificationClient::End;

std::shared_ptr<Request> Post(const std::string& target) {
  return std::make_shared<Request>(target, Request::RequestMethod::POST, "a=1", "",
                                   Request::RequestProtocol::HTTP, 1.0f);
}

// How each call ended and when, by its name.
class Ends {
public:
  NotificationClient::Done For(const std::string& name) {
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

// A name server the test holds: names with "held" in them wait until Release, "*.invalid"
// names are not found, the rest go to the system's look-up. What the look-up threads use is
// shared with them, since a look-up may outlive the test's objects.
class HeldNames {
public:
  NotificationClient::LookUp LookUp() {
    return [state = state_](const std::string& host, unsigned short port, int family,
                            std::string& address) {
      {
        std::unique_lock<std::mutex> guard(state->mutex);
        ++state->asked[host];
        state->changed.notify_all();
        if (host.find("held") != std::string::npos) {
          // Bounded, so that a client that waits for it (a fault) still ends.
          state->changed.wait_for(guard, 30s, [&] { return state->released; });
          return EAI_AGAIN;
        }
      }
      if (host.size() > 8 && host.compare(host.size() - 8, 8, ".invalid") == 0) {
        return EAI_NONAME;
      }
      return NotificationClient::SystemLookUp(host, port, family, address);
    };
  }
  int Asked(const std::string& host) {
    std::lock_guard<std::mutex> guard(state_->mutex);
    return state_->asked[host];
  }
  bool WaitAsked(const std::string& host) {
    std::unique_lock<std::mutex> guard(state_->mutex);
    return state_->changed.wait_for(guard, 10s, [&] { return state_->asked[host] > 0; });
  }
  void Release() {
    std::lock_guard<std::mutex> guard(state_->mutex);
    state_->released = true;
    state_->changed.notify_all();
  }
  ~HeldNames() { Release(); }

private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, int> asked;
    bool released = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The peers listen on 127.0.0.1: names are looked up in IPv4, as a server bound there does.
class NotificationClientTest : public ::testing::Test {
protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    Config::Get("ServIP", true)->SetValue("127.0.0.1");
  }
  void TearDown() override { Config::Get("ServIP", true)->SetValue(""); }
};

// Each kind of peer ends its call once, the way it should and when it should, and once all have
// ended and the thread is stopped every descriptor they used is closed.
TEST_F(NotificationClientTest, EveryCallEndsOnceAndLeavesNoDescriptor) {
  testsupport::CapturePeer answers;
  testsupport::SilentPeer silent;
  HeldNames names;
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
      {"answered by name", "http://localhost:" + std::to_string(answers.port()) + "/n", 20s,
       End::ANSWERED, 0ms, 5s},
      {"refused", refused + "/n", 20s, End::FAILED, 0ms, 5s},
      {"no such name", "http://peer.invalid:80/n", 20s, End::UNRESOLVED, 0ms, 5s},
      {"silent", silent.Url("/n"), 1s, End::TIMED_OUT, 900ms, 1400ms},
      {"silent past the cut-off", silent.Url("/n"), 30s, End::CUT_SHORT, 1400ms, 5s},
  };
  const int descriptors = testsupport::ProcEntries("fd");
  Ends ends;
  {
    NotificationClient client([] {}, names.LookUp());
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
    // The silent peer still holds its ends of the silent calls; ours are closed, and the
    // client keeps only its wake-up.
    EXPECT_EQ(testsupport::ProcEntries("fd"), descriptors + silent.Accepted() + 1);
  }
}

// A name server that does not answer holds only the calls waiting for its names, each until its
// own deadline: a call to an address as written, and one to a name already known to the system
// (localhost, from the hosts file), are answered meanwhile on the client's one thread. Calls
// waiting for one name share its look-up.
TEST_F(NotificationClientTest, ANameIsLookedUpOffTheLoop) {
  testsupport::CapturePeer answers;
  HeldNames names;
  Ends ends;
  NotificationClient client([] {}, names.LookUp());
  const auto started = Clock::now();
  const std::string held = "http://held.test:" + std::to_string(answers.port()) + "/n";
  client.Start(Post(held), started + 1s, ends.For("held"));
  client.Start(Post(held), started + 1s, ends.For("held again"));
  ASSERT_TRUE(names.WaitAsked("held.test"));
  client.Start(Post(answers.Url("/n")), started + 20s, ends.For("numeric"));
  client.Start(Post("http://localhost:" + std::to_string(answers.port()) + "/n"), started + 20s,
               ends.For("localhost"));
  for (const char* name : {"numeric", "localhost"}) {
    SCOPED_TRACE(name);
    const auto ended = ends.Of(name);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->end, End::ANSWERED);
    EXPECT_LT(ended->at - started, 900ms) << "it waited for the held name";
  }
  EXPECT_EQ(ends.Times("held"), 0u);
  for (const char* name : {"held", "held again"}) {
    SCOPED_TRACE(name);
    const auto ended = ends.Of(name);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->end, End::TIMED_OUT) << "its deadline covers the look-up";
    EXPECT_LT(ended->at - started, 1500ms);
  }
  EXPECT_EQ(names.Asked("held.test"), 1);
  names.Release();
  client.Stop();
}

// A call handed in while a stop ends the thread (here by the last call's answer, on the thread
// itself, as a released listener's remove is) is made, and the stop ends: it neither waits for
// ever nor leaves the call unmade. Forked, so that a stop that never ends is only killed.
TEST_F(NotificationClientTest, ACallHandedInWhileAStopEndsTheThreadIsMade) {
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
        NotificationClient client([] {});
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

// With every descriptor taken, the thread cannot make its epoll set: each call fails at once
// and the thread ends (a thread that waits on nothing would spin); once descriptors are free
// again the next call is made. Forked, since it lowers the process's descriptor limit.
TEST_F(NotificationClientTest, WithoutDescriptorsTheCallsFailAndTheThreadEnds) {
  testsupport::TempDir dir;
  const auto result = testsupport::RunForked(
      [] {
        testsupport::CapturePeer answers;
        Ends ends;
        NotificationClient client([] {});
        const int threads = testsupport::ProcEntries("task");
        rlimit was{};
        getrlimit(RLIMIT_NOFILE, &was);
        // The lowest free number is the next descriptor: none may be made from it on.
        const int lowest = dup(0);
        close(lowest);
        rlimit none = was;
        none.rlim_cur = static_cast<rlim_t>(lowest);
        setrlimit(RLIMIT_NOFILE, &none);
        client.Start(Post(answers.Url("/n")), Clock::now() + 20s, ends.For("starved"));
        const auto starved = ends.Of("starved", 10s);
        // Counting the threads takes a descriptor.
        setrlimit(RLIMIT_NOFILE, &was);
        const bool ended =
            testsupport::WaitFor([&] { return testsupport::ProcEntries("task") == threads; }, 10s);
        if (!starved || starved->end != End::FAILED) {
          return 1;
        }
        if (!ended) {
          return 2;
        }
        client.Start(Post(answers.Url("/n")), Clock::now() + 20s, ends.For("later"));
        const auto later = ends.Of("later", 10s);
        return later && later->end == End::ANSWERED ? 0 : 3;
      },
      dir.path(), "", 60s);
  ASSERT_TRUE(result.finished) << "a call never ended";
  EXPECT_EQ(result.status, 0) << "1: the starved call did not fail, 2: the thread did not end, "
                                 "3: the next call was not made";
}

} // namespace
