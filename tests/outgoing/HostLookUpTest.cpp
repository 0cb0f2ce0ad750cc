// Host names looked up on an event loop against a name server of the test's own: what is found,
// what fails and why; a held name holds nobody else; one look-up per name however many ask; an
// answer kept for its time to live and a failure for a short while (a clock the test moves); a
// changed resolv.conf read by the next look-up; and a look-up under way when the owner goes ends
// unheeded.

#include "outgoing/HostLookUp.h"

#include <ares.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "support/FakeNameServer.h"
#include "support/ForkedRun.h"
#include "support/OwnNamespaces.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using Clock = HostLookUp::Clock;
using testsupport::FakeNameServer;

// An epoll loop that owns a HostLookUp, as a client's thread would, on the test's clock.
class Loop {
public:
  // Asks `servers` ("address:port", ...), or resolv.conf's when empty.
  explicit Loop(const std::string& servers) : epoll_(epoll_create1(EPOLL_CLOEXEC)) {
    look_ups_.emplace([this](int fd, bool read, bool write) { Watch(fd, read, write); },
                      [this](const HostLookUp::Name& name, const HostLookUp::Result& result) {
                        found_[name.host] = result;
                        ++told_[name.host];
                      },
                      HostLookUp::Settings{servers, [this] { return now; }});
  }
  ~Loop() {
    look_ups_.reset();
    close(epoll_);
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  std::optional<HostLookUp::Result> Find(const std::string& host) {
    return look_ups_->Find({host, AF_INET});
  }
  // Runs the loop until `host`'s look-up is told, at most `timeout`.
  std::optional<HostLookUp::Result> Told(const std::string& host,
                                         std::chrono::milliseconds timeout = 10s) {
    const auto until = Clock::now() + timeout;
    while (found_.count(host) == 0 && Clock::now() < until) {
      Turn(until);
    }
    const auto found = found_.find(host);
    return found == found_.end() ? std::nullopt : std::optional(found->second);
  }
  // One wait of the loop, at most until `until`.
  void Turn(Clock::time_point until) {
    if (const auto due = look_ups_->Due()) {
      until = std::min(until, *due);
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    epoll_event ready[8];
    const int count =
        epoll_wait(epoll_, ready, 8, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    for (int i = 0; i < count; ++i) {
      look_ups_->Ready(ready[i].data.fd, (ready[i].events & (EPOLLIN | EPOLLERR)) != 0,
                       (ready[i].events & EPOLLOUT) != 0);
    }
    if (const auto due = look_ups_->Due(); due && *due <= Clock::now()) {
      look_ups_->Expire();
    }
  }
  int TimesTold(const std::string& host) const {
    const auto found = told_.find(host);
    return found == told_.end() ? 0 : found->second;
  }
  void Forget(const std::string& host) { found_.erase(host); }
  std::size_t Watched() const { return watched_.size(); }
  HostLookUp& look_ups() { return *look_ups_; }
  // The owner's look-ups go, the loop stays.
  void End() { look_ups_.reset(); }

  Clock::time_point now = Clock::now();

private:
  void Watch(int fd, bool read, bool write) {
    epoll_event event{};
    event.events = (read ? EPOLLIN : 0U) | (write ? EPOLLOUT : 0U);
    event.data.fd = fd;
    if (!read && !write) {
      epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
      watched_.erase(fd);
      return;
    }
    epoll_ctl(epoll_, watched_.insert(fd).second ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &event);
  }

  int epoll_;
  std::set<int> watched_;
  std::map<std::string, HostLookUp::Result> found_;
  std::map<std::string, int> told_;
  std::optional<HostLookUp> look_ups_;
};

// Each kind of name ends as it should: found with its address, not found, or found at once in
// the hosts file (told by Find itself, never later).
TEST(HostLookUpTest, NamesAreFoundOrFailForWhatTheyAre) {
  FakeNameServer server;
  ASSERT_TRUE(server.Listening());
  server.Answer("peer.test", "127.0.0.9", 60);
  Loop loop(server.Address());
  EXPECT_FALSE(loop.Find("peer.test")) << "found before the name server answered";
  EXPECT_FALSE(loop.Find("nobody.test"));
  const auto peer = loop.Told("peer.test");
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->error, 0);
  EXPECT_EQ(peer->address, "127.0.0.9");
  const auto nobody = loop.Told("nobody.test");
  ASSERT_TRUE(nobody);
  EXPECT_EQ(nobody->error, ARES_ENOTFOUND);
  EXPECT_EQ(nobody->Why(), "Domain name not found");

  const auto local = loop.Find("localhost");
  ASSERT_TRUE(local) << "the hosts file is read at once";
  EXPECT_EQ(local->error, 0);
  EXPECT_EQ(local->address, "127.0.0.1");
  loop.Turn(Clock::now() + 100ms);
  EXPECT_EQ(loop.TimesTold("localhost"), 0);
  EXPECT_EQ(server.Questions("localhost"), 0);
}

// Names the server never answers hold only themselves: a name it answers is found while 64 of
// them wait, and each name is asked once however many ask for it.
TEST(HostLookUpTest, AHeldNameHoldsOnlyItselfAndIsAskedOnce) {
  FakeNameServer server;
  ASSERT_TRUE(server.Listening());
  server.Hold("held.test");
  server.Answer("fast.test", "127.0.0.1", 60);
  Loop loop(server.Address());
  for (int i = 0; i < 64; ++i) {
    for (int again = 0; again < 3; ++again) {
      EXPECT_FALSE(loop.Find("n" + std::to_string(i) + ".held.test"));
    }
  }
  ASSERT_TRUE(server.WaitQuestions("n63.held.test", 1, 5s));
  const auto asked = Clock::now();
  EXPECT_FALSE(loop.Find("fast.test"));
  const auto fast = loop.Told("fast.test", 5s);
  const auto took = Clock::now() - asked;
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->address, "127.0.0.1");
  EXPECT_LT(took, 500ms);
  std::cout << "a name answered at once found in "
            << std::chrono::duration_cast<std::chrono::microseconds>(took).count()
            << " us beside 64 held names\n";
  EXPECT_EQ(loop.look_ups().Pending(), 64u);
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(server.Questions("n" + std::to_string(i) + ".held.test"), 1) << i;
  }
}

// An answer is kept for its time to live and a failure for kFailureKeep, on the owner's clock:
// within them nobody asks the name server again.
TEST(HostLookUpTest, AnswersAreKeptForTheirTimeToLiveAndFailuresAShortWhile) {
  FakeNameServer server;
  ASSERT_TRUE(server.Listening());
  server.Answer("kept.test", "127.0.0.5", 30);
  Loop loop(server.Address());
  EXPECT_FALSE(loop.Find("kept.test"));
  ASSERT_TRUE(loop.Told("kept.test"));
  EXPECT_FALSE(loop.Find("gone.test"));
  ASSERT_TRUE(loop.Told("gone.test"));
  const auto start = loop.now;
  struct Case {
    const char* host;
    Clock::duration after;
    bool kept;
  };
  const Case cases[] = {
      {"kept.test", 29s, true},
      {"gone.test", HostLookUp::kFailureKeep - 1s, true},
      {"kept.test", 31s, false},
      {"gone.test", HostLookUp::kFailureKeep + 1s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " after " +
                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(c.after).count()) +
                 " s");
    loop.now = start + c.after;
    const int asked = server.Questions(c.host);
    const auto kept = loop.Find(c.host);
    EXPECT_EQ(kept.has_value(), c.kept);
    if (kept) {
      EXPECT_EQ(kept->error == 0, std::string(c.host) == "kept.test");
      EXPECT_EQ(server.Questions(c.host), asked);
    } else {
      loop.Forget(c.host);
      EXPECT_TRUE(loop.Told(c.host));
      EXPECT_EQ(server.Questions(c.host), asked + 1);
    }
  }
}

// The owner going with a look-up under way: nothing is told after, and the resolver's sockets
// were all given back to the owner's watch.
TEST(HostLookUpTest, ALookUpUnderWayEndsUnheededWithItsOwner) {
  FakeNameServer server;
  ASSERT_TRUE(server.Listening());
  server.Hold("held.test");
  Loop loop(server.Address());
  const int descriptors = testsupport::ProcEntries("fd");
  EXPECT_FALSE(loop.Find("a.held.test"));
  ASSERT_TRUE(server.WaitQuestions("a.held.test", 1, 5s));
  EXPECT_GT(loop.Watched(), 0u);
  loop.End();
  EXPECT_EQ(loop.Watched(), 0u);
  EXPECT_EQ(loop.TimesTold("a.held.test"), 0);
  EXPECT_EQ(testsupport::ProcEntries("fd"), descriptors);
}

// A resolv.conf changed while the look-ups run is read by the next look-up that starts with none
// under way, as the system's look-ups read it: first it names a server that is not there, then
// the test's. In namespaces of the test's own, where resolv.conf is the test's file and the name
// server listens on port 53.
TEST(HostLookUpTest, AChangedResolvConfIsReadByTheNextLookUp) {
  if (!testsupport::HaveProgram("ip")) {
    GTEST_SKIP() << "ip is missing";
  }
  testsupport::TempDir dir;
  const std::string conf = dir.file("resolv.conf");
  testsupport::WriteFile(conf, "nameserver 127.0.0.2\n");
  const auto result = testsupport::RunForked(
      [&] {
        if (!testsupport::EnterOwnNamespaces(true) ||
            !testsupport::MountOver(conf, "/etc/resolv.conf")) {
          return testsupport::kNoNamespace;
        }
        FakeNameServer server(53);
        if (!server.Listening()) {
          return testsupport::kNoNamespace;
        }
        server.Answer("peer.test", "127.0.0.9", 60);
        Loop loop("");
        std::string why;
        loop.Find("peer.test");
        const auto before = loop.Told("peer.test");
        if (!before || before->error == 0) {
          why += "found through a server that is not there; ";
        }
        testsupport::WriteFile(conf, "nameserver 127.0.0.1\n");
        loop.now += HostLookUp::kFailureKeep + std::chrono::seconds(1);
        loop.Forget("peer.test");
        loop.Find("peer.test");
        const auto after = loop.Told("peer.test");
        if (!after || after->address != "127.0.0.9") {
          why += "the changed resolv.conf was not read; ";
        }
        std::cout << why;
        return why.empty() ? 0 : 1;
      },
      dir.path(), dir.file("why"), 60s);
  if (result.status == testsupport::kNoNamespace) {
    GTEST_SKIP() << "no namespaces of the test's own can be made here";
  }
  ASSERT_TRUE(result.finished);
  EXPECT_EQ(result.status, 0) << testsupport::ReadFile(dir.file("why"));
}

} // namespace
