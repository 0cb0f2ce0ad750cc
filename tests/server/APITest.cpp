// Notification calls: what reaches the notified address (credentials, path, body limit), the
// reply handed back, failures answered as a request without reply, https addresses called
// over verified TLS only, and the queue of calls: a few at a time, a share per address that
// answers and one call at a time to one that does not, admissions and releases in turn,
// bounded.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <iostream>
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
#include "server/API.h"
#include "server/Request.h"
#include "server/ServerManager.h"
#include "support/CapturePeer.h"
#include "support/ForkedRun.h"
#include "support/NotifyPeer.h"
#include "support/TestCerts.h"
#include "support/TestSupport.h"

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
    auto request = API::CallURL(Fill(c.address, "{host}", host), c.user, c.password, "a=%d", 1);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->Status(), 200);
    EXPECT_EQ(peer.Next(), Fill(c.expected, "{host}", host));
  }
}

TEST(APITest, BodyIsFormattedAndCutAt255Bytes) {
  CapturePeer peer;
  const std::string long_value(300, 'v');
  auto request = API::CallURL(peer.Url("/n"), "", "", "action=listener_add&server=%s&port=%d&x=%s",
                              "host", 8000, long_value.c_str());
  const std::string body =
      ("action=listener_add&server=host&port=8000&x=" + long_value).substr(0, 255);
  const std::string got = peer.Next();
  EXPECT_NE(got.find("\r\nContent-Length: 255\r\n"), std::string::npos) << got;
  EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), body);
}

TEST(APITest, ReplyIsHandedToTheCaller) {
  CapturePeer peer("HTTP/1.0 403 Forbidden\r\nicecast-auth-message: no\r\n\r\n");
  auto request = API::CallURL(peer.Url("/auth"), "", "", "action=%s", "listener_add");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->Status(), 403);
  EXPECT_EQ(request->Message(), "403 Forbidden");
  EXPECT_EQ(request->GetHeader("Icecast-Auth-Message"), "no");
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
    auto request = API::CallURL(address, "u", "p", "a=1");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->Status(), 0);
    EXPECT_EQ(request->Message(), "");
    EXPECT_TRUE(request->GetAllHeaderKeys().empty());
  }
}

// A peer that takes the connection and never answers holds the caller for SocketTimeout in
// all, not for a time limit of each step.
TEST(APITest, SilentPeerHoldsTheCallerForSocketTimeoutInAll) {
  auto timeout = Config::Get("SocketTimeout", true);
  timeout->SetValue("1");
  testsupport::SilentPeer peer;
  const auto started = std::chrono::steady_clock::now();
  auto request = API::CallURL(peer.Url("/n"), "u", "p", "a=1");
  const auto took = std::chrono::steady_clock::now() - started;
  timeout->SetValue("");
  EXPECT_TRUE(peer.WaitAccepted(1, 0ms));
  EXPECT_EQ(request->Status(), 0);
  EXPECT_TRUE(request->GetAllHeaderKeys().empty());
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 3s);
}

// A stop leaves every call at most a second: one in flight on a silent peer and one made after
// the stop end by then, while a peer that answers at once is still told. Run in a fresh process,
// since a stop is for good.
TEST(APITest, StopEndsCallsWithinASecond) {
  testsupport::TempDir dir;
  const auto result = testsupport::RunForked(
      [] {
        using Clock = std::chrono::steady_clock;
        Config::Get("SocketTimeout", true)->SetValue("30");
        testsupport::SilentPeer silent;
        CapturePeer answers;
        Clock::time_point in_flight_end;
        std::thread in_flight([&] {
          API::CallURL(silent.Url("/n"), "", "", "a=1");
          in_flight_end = Clock::now();
        });
        const bool was_in_flight = silent.WaitAccepted(1, 5s);
        const auto stopped = Clock::now();
        API::SignalStop();
        const auto told = API::CallURL(answers.Url("/n"), "", "", "a=2");
        API::CallURL(silent.Url("/n"), "", "", "a=3");
        const auto late_end = Clock::now();
        in_flight.join();
        if (!was_in_flight) {
          return 1;
        }
        if (in_flight_end - stopped > 2s) {
          return 2;
        }
        if (late_end - stopped > 2s) {
          return 3;
        }
        const std::string got = answers.Next(0ms);
        const bool heard = got.size() >= 3 && got.substr(got.size() - 3) == "a=2";
        return told->Status() == 200 && heard ? 0 : 4;
      },
      dir.path());
  ASSERT_TRUE(result.finished) << "a call outlived the stop";
  EXPECT_EQ(result.status, 0) << "1: never in flight, 2: the call in flight, 3: the call after "
                                 "the stop, 4: the answering peer";
}

// A queued call of the test: Make and Drop run what the test gives them.
class TestCall : public API::QueuedCall {
public:
  TestCall(std::function<void()> make, std::function<void()> drop,
           const std::atomic<bool>* wanted = nullptr)
      : make_(std::move(make)), drop_(std::move(drop)), wanted_(wanted) {}
  void Make() override { make_(); }
  void Drop() override { drop_(); }
  bool Wanted() const override { return wanted_ == nullptr || wanted_->load(); }

private:
  std::function<void()> make_;
  std::function<void()> drop_;
  const std::atomic<bool>* wanted_;
};

// An address of its own for each number: host and port name a call's address.
std::string Address(int n) { return "http://peer" + std::to_string(n) + ".test:8000/n"; }

void Queue(
    API::Purpose purpose, std::function<void()> make, std::function<void()> drop = [] {},
    const std::string& address = Address(0)) {
  API::Enqueue(purpose, address, std::make_unique<TestCall>(std::move(make), std::move(drop)));
}

constexpr int kShare = static_cast<int>(API::kMaxCallsPerAddress);
// Addresses whose shares take every thread.
constexpr int kSharesOfAllThreads =
    static_cast<int>(API::kMaxCallThreads / API::kMaxCallsPerAddress);

// Addresses that answered a first call and then hold their answers (slow, not silent): queued
// calls are made at most kMaxCallsPerAddress at once to one address, releases at most
// kMaxReleaseThreads, all at most kMaxCallThreads, whatever waits behind them; the threads
// releases leave free take admissions; WaitForStop returns once every call has been made.
TEST(APITest, QueuedCallsAreMadeAFewAtATime) {
  auto timeout = Config::Get("SocketTimeout", true);
  timeout->SetValue("30");
  const int most = static_cast<int>(API::kMaxCallThreads);
  const int releases = static_cast<int>(API::kMaxReleaseThreads);
  // One address for a crowd of admissions, then enough for the releases and one more.
  std::vector<std::unique_ptr<testsupport::NotifyPeer>> peers;
  for (int i = 0; i < kSharesOfAllThreads + 2; ++i) {
    peers.push_back(std::make_unique<testsupport::NotifyPeer>());
  }
  const auto under_way = [&] {
    int count = 0;
    for (auto& peer : peers) {
      count += peer->Waiting();
    }
    return count;
  };
  // No more than `count` calls get under way: the count holds for half a second.
  const auto stays_at = [&](int count) {
    return !testsupport::WaitFor([&] { return under_way() > count; }, 500ms);
  };
  std::atomic<int> made{0};
  const auto queue = [&](API::Purpose purpose, int peer) {
    const std::string url = peers[static_cast<std::size_t>(peer)]->Url("/n");
    Queue(
        purpose,
        [&made, url] {
          API::CallURL(url, "", "", "action=%s", "x");
          ++made;
        },
        [] {}, url);
  };
  // Each address answers a first call, and is trusted with its share from then on.
  for (int peer = 0; peer < static_cast<int>(peers.size()); ++peer) {
    queue(API::Purpose::ADMIT, peer);
  }
  ASSERT_TRUE(testsupport::WaitFor([&] { return made == static_cast<int>(peers.size()); }, 5s));
  for (auto& peer : peers) {
    peer->Hold();
  }
  made = 0;

  for (int i = 0; i < kShare + 1; ++i) {
    queue(API::Purpose::ADMIT, 0);
  }
  const std::optional<API::Outage> outage = API::OutageOf(peers[0]->Url("/n"));
  EXPECT_TRUE(testsupport::WaitFor([&] { return under_way() == kShare; }, 5s))
      << under_way() << " under way; " << (outage ? "not answering: " + outage->why : "answering");
  EXPECT_TRUE(stays_at(kShare)) << "more at once than an address's share";
  peers[0]->Release();
  EXPECT_TRUE(testsupport::WaitFor([&] { return made == kShare + 1; }, 5s));
  made = 0;

  // Releases to every address but the first and the last, more than their bound.
  int queued = 0;
  for (int peer = 1; peer <= kSharesOfAllThreads; ++peer) {
    for (int i = 0; i < kShare; ++i, ++queued) {
      queue(API::Purpose::RELEASE, peer);
    }
  }
  EXPECT_TRUE(testsupport::WaitFor([&] { return under_way() == releases; }, 5s))
      << under_way() << " under way";
  EXPECT_TRUE(stays_at(releases)) << "more releases at once than the bound";
  const int admits = most - releases + 1;
  for (int i = 0; i < admits; ++i, ++queued) {
    queue(API::Purpose::ADMIT, kSharesOfAllThreads + 1);
  }
  EXPECT_TRUE(testsupport::WaitFor([&] { return under_way() == most; }, 5s))
      << "admissions wait for releases: " << under_way() << " under way";
  EXPECT_TRUE(stays_at(most)) << "more calls at once than the bound";
  for (auto& peer : peers) {
    peer->Release();
  }
  API::WaitForStop();
  timeout->SetValue("");
  EXPECT_EQ(made.load(), queued);
}

// Calls of the test that wait, each until the test lets it end.
class Gates {
public:
  // The calls that waited for a gate may still be waking: they end before the gates go, also
  // when a test ends early.
  ~Gates() {
    OpenAll();
    API::WaitForStop();
  }
  // A call that records `name` when it starts and then waits for its gate.
  std::function<void()> Held(int gate, std::string name) {
    return [this, gate, name] {
      std::unique_lock<std::mutex> lock(mutex_);
      started_.push_back(name);
      changed_.notify_all();
      changed_.wait(lock, [&] { return all_open_ || open_.count(gate) > 0; });
    };
  }
  // A call that only records `name`.
  std::function<void()> Quick(std::string name) {
    return [this, name] {
      std::lock_guard<std::mutex> lock(mutex_);
      started_.push_back(name);
      changed_.notify_all();
    };
  }
  void Open(int gate) {
    std::lock_guard<std::mutex> lock(mutex_);
    open_.insert(gate);
    changed_.notify_all();
  }
  void OpenAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    all_open_ = true;
    changed_.notify_all();
  }
  bool WaitStarted(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return started_.size() >= count; });
  }
  // Holds every notification thread with an admission that waits for its gate, from 0 on,
  // each at an address of its own (kHeldAddresses on), which has not answered yet.
  void HoldEveryThread() {
    const int most = static_cast<int>(API::kMaxCallThreads);
    for (int i = 0; i < most; ++i) {
      Queue(
          API::Purpose::ADMIT, Held(i, "busy"), [] {}, Address(kHeldAddresses + i));
    }
    ASSERT_TRUE(WaitStarted(most, 5s));
  }
  static constexpr int kHeldAddresses = 1000;
  std::vector<std::string> Started() {
    std::lock_guard<std::mutex> lock(mutex_);
    return started_;
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<int> open_;
  bool all_open_ = false;
  std::vector<std::string> started_;
};

// One address's admissions and releases take turns, each kind in the order queued: with
// every thread busy, the first to come free takes them one by one (an address that has not
// answered yet has one call under way at a time).
TEST(APITest, AnAddressTakesAdmissionsAndReleasesInTurn) {
  Gates gates;
  const int most = static_cast<int>(API::kMaxCallThreads);
  gates.HoldEveryThread();
  const std::string address = Address(kSharesOfAllThreads);
  const std::vector<std::pair<API::Purpose, std::string>> queued = {
      {API::Purpose::RELEASE, "release 1"}, {API::Purpose::ADMIT, "admit 1"},
      {API::Purpose::RELEASE, "release 2"}, {API::Purpose::ADMIT, "admit 2"},
      {API::Purpose::ADMIT, "admit 3"},     {API::Purpose::ADMIT, "admit 4"},
      {API::Purpose::RELEASE, "release 3"},
  };
  for (const auto& [purpose, name] : queued) {
    Queue(
        purpose, gates.Quick(name), [] {}, address);
  }
  gates.Open(0);
  ASSERT_TRUE(gates.WaitStarted(static_cast<std::size_t>(most) + queued.size(), 5s));
  const std::vector<std::string> started = gates.Started();
  EXPECT_EQ(std::vector<std::string>(started.begin() + most, started.end()),
            (std::vector<std::string>{"admit 1", "release 1", "admit 2", "release 2", "admit 3",
                                      "release 3", "admit 4"}));
  gates.OpenAll();
  API::WaitForStop();
}

// A full queue gives up one call for each new call, and tells each dropped call: a call of the
// address with the most calls waiting (the new one counted at its own), its newest admission,
// and its oldest release only when it has no admission. So a crowd at one address never pushes
// out another address's calls, and an address loses the admissions, whose listeners can be
// refused or ask again, before the releases.
TEST(APITest, AFullQueueDropsFromTheAddressWithTheMostWaiting) {
  using Purpose = API::Purpose;
  const auto bound = static_cast<int>(API::kMaxQueuedCalls);
  const int half = bound / 2;
  // Calls of one purpose to one address (A or B); the calls are numbered in the order queued,
  // from 0.
  struct Calls {
    int count;
    Purpose purpose;
    char address;
  };
  struct Case {
    const char* what;
    std::vector<Calls> filled_with; // `bound` calls in all
    std::vector<Calls> then;
    std::vector<int> dropped;
  };
  const Case cases[] = {
      {"full of releases",
       {{bound, Purpose::RELEASE, 'A'}},
       {{1, Purpose::RELEASE, 'A'}, {1, Purpose::ADMIT, 'A'}, {1, Purpose::RELEASE, 'B'}},
       {0, bound + 1, 1}},
      {"releases at two addresses: the more crowded one loses",
       {{2, Purpose::RELEASE, 'B'}, {bound - 2, Purpose::RELEASE, 'A'}},
       {{2, Purpose::RELEASE, 'B'}},
       {2, 3}},
      {"full of admissions",
       {{bound, Purpose::ADMIT, 'A'}},
       {{1, Purpose::RELEASE, 'A'}, {1, Purpose::ADMIT, 'A'}},
       {bound - 1, bound + 1}},
      {"full of one address's admissions, another's admission",
       {{bound, Purpose::ADMIT, 'A'}},
       {{2, Purpose::ADMIT, 'B'}},
       {bound - 1, bound - 2}},
      {"a crowded address loses its admissions before its releases",
       {{half, Purpose::RELEASE, 'A'}, {bound - half, Purpose::ADMIT, 'A'}},
       {{2, Purpose::RELEASE, 'A'}, {1, Purpose::RELEASE, 'B'}},
       {bound - 1, bound - 2, bound - 3}},
      {"a crowd of releases never pushes out another address's admission",
       {{bound, Purpose::RELEASE, 'A'}},
       {{2, Purpose::ADMIT, 'B'}},
       {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<int> dropped;
    std::atomic<int> made{0};
    int number = 0;
    const auto numbered = [&](const std::vector<Calls>& runs) {
      for (const Calls& run : runs) {
        for (int i = 0; i < run.count; ++i, ++number) {
          Queue(
              run.purpose, [&made] { ++made; }, [&dropped, at = number] { dropped.push_back(at); },
              Address(kSharesOfAllThreads + run.address));
        }
      }
    };
    Gates gates;
    gates.HoldEveryThread();
    numbered(c.filled_with);
    EXPECT_TRUE(dropped.empty());
    numbered(c.then);
    EXPECT_EQ(dropped, c.dropped);
    gates.OpenAll();
    API::WaitForStop();
    EXPECT_EQ(made.load(), bound);
  }
}

// Addresses that take calls and have not answered yet hold one thread each, however many calls
// wait for them: a call to another address is made at once while a thread is free; and the
// threads take the addresses in turn, so one with many calls queued does not delay another's.
TEST(APITest, AnAddressThatHangsHoldsOneThread) {
  Gates gates;
  const int most = static_cast<int>(API::kMaxCallThreads);
  // Every thread but one, which the others' calls share.
  const int hanging = most - 1;
  for (int address = 0; address < hanging; ++address) {
    for (int i = 0; i < 50; ++i) {
      Queue(
          API::Purpose::ADMIT, gates.Held(1, "hung"), [] {}, Address(address));
    }
  }
  ASSERT_TRUE(gates.WaitStarted(static_cast<std::size_t>(hanging), 5s));
  EXPECT_FALSE(gates.WaitStarted(static_cast<std::size_t>(hanging) + 1, 500ms))
      << "an address that never answered had more than one call under way";
  Queue(
      API::Purpose::ADMIT, gates.Quick("live"), [] {}, Address(hanging));
  ASSERT_TRUE(gates.WaitStarted(static_cast<std::size_t>(hanging) + 1, 5s))
      << "a live address waited for hanging ones";
  std::vector<std::string> started = gates.Started();
  EXPECT_EQ(started.back(), "live");

  // The last free thread goes to a crowded address: once it comes free it takes the next
  // address's call, queued behind the whole crowd, before the crowd's next one.
  for (int i = 0; i < 40; ++i) {
    Queue(
        API::Purpose::ADMIT, gates.Held(i == 0 ? 10 : 99, "crowd"), [] {}, Address(hanging + 1));
  }
  const std::size_t busy = started.size() + 1;
  ASSERT_TRUE(gates.WaitStarted(busy, 5s));
  Queue(
      API::Purpose::ADMIT, gates.Quick("other"), [] {}, Address(hanging + 2));
  gates.Open(10);
  ASSERT_TRUE(gates.WaitStarted(busy + 1, 5s));
  EXPECT_EQ(gates.Started()[busy], "other") << "the other address waited behind the crowd";
  gates.OpenAll();
  API::WaitForStop();
}

// Listeners that join and leave fast leave admissions nobody waits for: a full queue lets those
// go, unmade, before it drops a call of their address.
TEST(APITest, AFullQueueLetsGoAdmissionsNobodyWaitsForFirst) {
  const auto bound = static_cast<int>(API::kMaxQueuedCalls);
  std::atomic<bool> wanted{true};
  std::atomic<int> made{0};
  std::atomic<int> dropped{0};
  Gates gates;
  gates.HoldEveryThread();
  for (int i = 0; i < bound - 1; ++i) {
    API::Enqueue(
        API::Purpose::ADMIT, Address(0),
        std::make_unique<TestCall>([&made] { ++made; }, [&dropped] { ++dropped; }, &wanted));
  }
  Queue(
      API::Purpose::RELEASE, [&made] { ++made; }, [&dropped] { ++dropped; });
  wanted = false;
  Queue(
      API::Purpose::ADMIT, [&made] { ++made; }, [&dropped] { ++dropped; });
  EXPECT_EQ(dropped.load(), 0);
  gates.OpenAll();
  API::WaitForStop();
  EXPECT_EQ(made.load(), 2) << "the release and the new admission";
}

// A full queue makes room for each new call with the same work however many calls wait: it
// asks no waiting call but the one it gives up whether its listener still waits, where looking
// at every waiting call made each call queued thousands of times slower.
TEST(APITest, AFullQueueLooksAtNoWaitingCallToMakeRoom) {
  using Clock = std::chrono::steady_clock;
  const auto bound = static_cast<int>(API::kMaxQueuedCalls);
  constexpr int kNewCalls = 2000;
  // A call that counts each time it is asked whether it is wanted.
  class Counted : public API::QueuedCall {
  public:
    explicit Counted(std::atomic<long>& asked) : asked_(asked) {}
    void Make() override {}
    void Drop() override {}
    bool Wanted() const override {
      ++asked_;
      return true;
    }

  private:
    std::atomic<long>& asked_;
  };
  std::atomic<long> asked{0};
  Gates gates;
  gates.HoldEveryThread();
  const auto queue = [&](int count, int address) {
    const auto began = Clock::now();
    for (int i = 0; i < count; ++i) {
      API::Enqueue(API::Purpose::ADMIT, Address(address), std::make_unique<Counted>(asked));
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - began).count() / count;
  };
  const double with_room = queue(bound, 0);
  asked = 0;
  const double full = queue(kNewCalls, 1);
  std::cout << "queueing a call: " << with_room << " ns with room, " << full << " ns when full\n";
  EXPECT_LE(asked.load(), 2L * kNewCalls) << "a full queue asked waiting calls to make room";
  gates.OpenAll();
  API::WaitForStop();
}

// Addresses that stopped answering (here: the connection is refused) are known as such, with
// why and since when, and the calls that failed and were dropped since; they take one call at a
// time, and all of them together at most kMaxQuietCalls threads, however many calls wait for
// them, while a call to an address that was not called before starts at once. Once an address
// answers again it is no longer known as stopped, and it takes its share again. (What the event
// log and the panel tell of it, the end-to-end tests read.)
TEST(APITest, AddressesThatStopAnsweringTakeOneCallAtATime) {
  const int quiet = static_cast<int>(API::kMaxQuietCalls) + 4;
  const auto bound = static_cast<int>(API::kMaxQueuedCalls);
  std::vector<std::unique_ptr<testsupport::NotifyPeer>> down;
  for (int i = 0; i < quiet; ++i) {
    down.push_back(std::make_unique<testsupport::NotifyPeer>(
        "HTTP/1.0 200 OK\r\nicecast-auth-user: 1\r\n\r\n", true));
  }
  const auto lane = [&](int i) { return down[static_cast<std::size_t>(i)]->Url("/n"); };
  std::atomic<int> made{0};
  const auto call = [&](int i) {
    Queue(
        API::Purpose::ADMIT,
        [&made, url = lane(i)] {
          API::CallURL(url, "", "", "a=1");
          ++made;
        },
        [] {}, lane(i));
  };
  EXPECT_FALSE(API::OutageOf(lane(0))) << "known before any call";
  const std::time_t began = std::time(nullptr);
  constexpr int kFailing = 3;
  for (int round = 0; round < kFailing; ++round) {
    for (int i = 0; i < quiet; ++i) {
      call(i);
    }
  }
  ASSERT_TRUE(testsupport::WaitFor([&] { return made == kFailing * quiet; }, 10s));
  for (int i = 0; i < quiet; ++i) {
    const std::optional<API::Outage> outage = API::OutageOf(lane(i));
    ASSERT_TRUE(outage) << i;
    EXPECT_EQ(outage->where, down[static_cast<std::size_t>(i)]->Url("").substr(7));
    EXPECT_EQ(outage->why, "refused");
    EXPECT_GE(outage->since, began);
    EXPECT_EQ(outage->failed, static_cast<std::size_t>(kFailing));
    EXPECT_EQ(outage->dropped, 0u);
  }

  Gates quiet_calls;
  Gates busy;
  for (int i = 0; i < quiet; ++i) {
    for (int n = 0; n < 2; ++n) {
      Queue(
          API::Purpose::ADMIT, quiet_calls.Held(1, "quiet"), [] {}, lane(i));
    }
  }
  const auto quiet_bound = static_cast<std::size_t>(API::kMaxQuietCalls);
  ASSERT_TRUE(quiet_calls.WaitStarted(quiet_bound, 5s));
  EXPECT_FALSE(quiet_calls.WaitStarted(quiet_bound + 1, 500ms))
      << "addresses that stopped answering held more than their threads";
  Queue(
      API::Purpose::ADMIT, quiet_calls.Quick("fresh"), [] {}, Address(0));
  EXPECT_TRUE(quiet_calls.WaitStarted(quiet_bound + 1, 5s)) << "a fresh address waited";
  quiet_calls.OpenAll();
  ASSERT_TRUE(quiet_calls.WaitStarted(static_cast<std::size_t>(2 * quiet) + 1, 5s));

  // The second address, still down and the most crowded, loses two calls to a full queue.
  // Most of the queue waits for other addresses, whose calls go side by side afterwards.
  std::atomic<int> dropped{0};
  std::atomic<int> emptied{0};
  busy.HoldEveryThread();
  const int others = static_cast<int>(API::kMaxCallThreads);
  const int crowd = 2000;
  for (int i = 0; i < bound - crowd; ++i) {
    Queue(
        API::Purpose::ADMIT, [&emptied] { ++emptied; }, [&dropped] { ++dropped; },
        Address(3000 + i % others));
  }
  for (int i = 0; i < crowd + 2; ++i) {
    Queue(
        API::Purpose::ADMIT, [&emptied] { ++emptied; }, [&dropped] { ++dropped; }, lane(1));
  }
  EXPECT_EQ(dropped.load(), 2);
  busy.OpenAll();
  // Emptied, so that the calls below are not the ones a full queue gives up.
  ASSERT_TRUE(testsupport::WaitFor([&] { return emptied == bound; }, 30s)) << emptied;
  const std::optional<API::Outage> losing = API::OutageOf(lane(1));
  ASSERT_TRUE(losing);
  EXPECT_EQ(losing->dropped, 2u);

  made = 0;
  for (const int i : {0, 1}) {
    down[static_cast<std::size_t>(i)]->Open();
    call(i);
  }
  EXPECT_TRUE(testsupport::WaitFor([&] { return made == 2; }, 10s));
  EXPECT_FALSE(API::OutageOf(lane(0))) << "answering again";
  EXPECT_FALSE(API::OutageOf(lane(1))) << "answering again";
  EXPECT_TRUE(API::OutageOf(lane(2))) << "still down";
  // Answering again, the first takes its share: its calls held at once are its share.
  down[0]->Hold();
  for (int i = 0; i < kShare + 1; ++i) {
    call(0);
  }
  EXPECT_TRUE(testsupport::WaitFor([&] { return down[0]->Waiting() == kShare; }, 5s));
  down[0]->Release();
  API::WaitForStop();
  EXPECT_FALSE(API::OutageOf(lane(2))) << "a stopped queue forgets its addresses";
}

// A stop ends the queued calls as it ends calls in flight: the queue is empty within a second
// or so, however many wait to a silent peer.
TEST(APITest, StopEndsQueuedCallsWithinASecond) {
  testsupport::TempDir dir;
  const auto result = testsupport::RunForked(
      [] {
        using Clock = std::chrono::steady_clock;
        Config::Get("SocketTimeout", true)->SetValue("30");
        testsupport::SilentPeer silent;
        const int most = static_cast<int>(API::kMaxReleaseThreads);
        for (int i = 0; i < 3 * most; ++i) {
          Queue(
              API::Purpose::RELEASE, [&silent] { API::CallURL(silent.Url("/n"), "", "", "a=1"); },
              [] {}, silent.Url("/n"));
        }
        if (!silent.WaitAccepted(1, 5s)) {
          return 1;
        }
        const auto stopped = Clock::now();
        API::SignalStop();
        API::WaitForStop();
        return Clock::now() - stopped < 2500ms ? 0 : 2;
      },
      dir.path());
  ASSERT_TRUE(result.finished) << "a queued call outlived the stop";
  EXPECT_EQ(result.status, 0) << "1: no call made, 2: the queue outlived the stop";
}

bool Accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return ok;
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

// A small HTTPS server that answers every POST with 200 and reports what it received in two
// reply headers.
constexpr const char* kHttpsEcho = R"(import http.server, ssl, sys
class Echo(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get('Content-Length', 0)))
        self.send_response(200)
        self.send_header('X-Auth', self.headers.get('Authorization', ''))
        self.send_header('X-Body', body.decode())
        self.end_headers()
server = http.server.HTTPServer(('127.0.0.1', int(sys.argv[1])), Echo)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[2], sys.argv[3])
server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()
)";

TEST_F(HttpsNotificationTest, CalledOverVerifiedTls) {
  if (!testsupport::HaveProgram("python3")) {
    GTEST_SKIP() << "python3 not installed";
  }
  const auto cert = testsupport::MakeSignedBy(ca_, dir_.path(), "localhost", "localhost");
  testsupport::WriteFile(dir_.file("echo.py"), kHttpsEcho);
  const int port = testsupport::FreePort();
  testsupport::Child server(
      {"python3", dir_.file("echo.py"), std::to_string(port), cert.cert, cert.key});
  ASSERT_TRUE(testsupport::WaitFor([&] { return Accepts(port); }, 30s));
  auto request =
      API::CallURL("https://localhost:" + std::to_string(port) + "/n", "u", "p", "a=%d", 1);
  EXPECT_EQ(request->Status(), 200);
  EXPECT_EQ(request->GetHeader("X-Auth"), "Basic " + Base64Encode("u:p", 3));
  EXPECT_EQ(request->GetHeader("X-Body"), "a=1");
}

// A plain listener behind an https address never sees the credentials in the clear, and a
// peer that never completes the handshake does not hold the caller beyond SocketTimeout.
TEST_F(HttpsNotificationTest, PlainPeerNeverSeesTheRequest) {
  auto timeout = Config::Get("SocketTimeout", true);
  timeout->SetValue("1");
  CapturePeer peer;
  auto request = API::CallURL("https://127.0.0.1:" + std::to_string(peer.port()) + "/n", "user",
                              "secret", "a=1");
  timeout->SetValue("");
  EXPECT_EQ(request->Status(), 0);
  const std::string got = peer.Next();
  EXPECT_EQ(got.find("POST"), std::string::npos);
  EXPECT_EQ(got.find(Base64Encode("user:secret", 11)), std::string::npos);
}

} // namespace
