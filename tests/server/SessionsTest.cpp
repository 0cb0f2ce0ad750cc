#include "server/Sessions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/EventLogTap.h"

namespace {

constexpr time_t kStart = 1'700'000'000;

std::atomic<time_t> g_now{kStart};
time_t FakeNow() { return g_now.load(); }

// Identifiers handed out in order; the last one repeats. Counts the draws.
std::vector<std::string> g_ids;
std::size_t g_draws = 0;
std::string ScriptedIds() {
  std::string id = g_ids[std::min(g_draws, g_ids.size() - 1)];
  ++g_draws;
  return id;
}

class Sessions : public ::testing::Test {
protected:
  void SetUp() override {
    g_now = kStart;
    SessionList::SetClock(&FakeNow);
    SessionList::Clear();
  }
  void TearDown() override {
    SessionList::SetClock(nullptr);
    SessionList::SetIdGenerator(nullptr);
    SessionList::SetCapacity(0);
    SessionList::Clear();
  }
  static void Script(std::vector<std::string> ids) {
    g_ids = std::move(ids);
    g_draws = 0;
    SessionList::SetIdGenerator(&ScriptedIds);
  }
};

TEST_F(Sessions, KnownIdStaysAndUnknownOrEmptyGetsANewOne) {
  std::string first = SessionList::Add("10.0.0.1", "GET / HTTP/1.1\r\n\r\n", "");
  ASSERT_FALSE(first.empty());
  ASSERT_TRUE(SessionList::Get(first));
  EXPECT_EQ(SessionList::Add("10.0.0.1", "", first), first);
  std::string other = SessionList::Add("10.0.0.1", "", "not-a-session");
  EXPECT_NE(other, first);
  EXPECT_NE(other, "not-a-session");
  EXPECT_EQ(SessionList::Count(), 2u);
  EXPECT_FALSE(SessionList::Get("not-a-session"));
}

TEST_F(Sessions, SixDrawsThenGiveUp) {
  Script({"taken"});
  ASSERT_EQ(SessionList::Add("a", "", ""), "taken");

  // Five more taken draws, then a free one: the sixth draw still makes a session.
  Script({"taken", "taken", "taken", "taken", "taken", "sixth"});
  EXPECT_EQ(SessionList::Add("a", "", ""), "sixth");
  EXPECT_EQ(g_draws, 6u);

  testsupport::EventLogTap log;
  Script({"taken"});
  EXPECT_EQ(SessionList::Add("a", "", ""), "");
  EXPECT_EQ(g_draws, 6u);
  EXPECT_EQ(SessionList::Count(), 2u);
  EXPECT_NE(log.WaitForLine("Unable to Generate a Session ID.", std::chrono::seconds(5)), "");
}

TEST_F(Sessions, PruneDropsSessionsIdleOverAnHour) {
  // The first Add after start prunes and sets the prune time to kStart.
  std::string kept = SessionList::Add("a", "", "");
  std::string dropped = SessionList::Add("a", "", "");
  g_now = kStart + 1;
  SessionList::Get(kept)->Get("never-set", ""); // an access, though the variable is unset

  g_now = kStart + 3601;
  SessionList::Prune();
  EXPECT_TRUE(SessionList::Get(kept)); // last access 3600 s ago
  EXPECT_FALSE(SessionList::Get(dropped));
}

TEST_F(Sessions, AddPrunesAtMostEveryFiveMinutesAndBindingIsNoAccess) {
  struct Step {
    time_t at;
    bool present_after;
  };
  // The session is made at kStart by the first Add, which prunes; every later Add binds to it.
  const Step steps[] = {
      {kStart + 300, true},   // exactly 300 s after the last prune: no prune
      {kStart + 3500, true},  // prunes; idle 3500 s is not enough
      {kStart + 3700, true},  // idle 3700 s, but only 200 s since the last prune
      {kStart + 3801, false}, // prunes again
  };
  std::string id = SessionList::Add("a", "", "");
  for (const Step& step : steps) {
    g_now = step.at;
    SessionList::Add("a", "", id);
    EXPECT_EQ(static_cast<bool>(SessionList::Get(id)), step.present_after) << step.at - kStart;
  }
}

TEST_F(Sessions, VariablesSurviveInAHeldSessionAfterPruning) {
  std::string id = SessionList::Add("a", "", "");
  auto held = SessionList::Get(id);
  held->Set("admin_listener_table_sort", "bitrate");
  EXPECT_EQ(held->Get("admin_listener_table_sort", "ignored"), "bitrate");
  EXPECT_EQ(held->Get("unset", "ignored"), "");
  EXPECT_EQ(held->UpdateDate(), kStart);

  g_now = kStart + 4000;
  SessionList::Prune();
  EXPECT_FALSE(SessionList::Get(id));
  held->Set("k", "v");
  EXPECT_EQ(held->Get("k", ""), "v");
  std::string again = SessionList::Add("a", "", id);
  EXPECT_NE(again, id);
  EXPECT_EQ(SessionList::Get(again)->Get("admin_listener_table_sort", ""), "");
}

TEST_F(Sessions, RegistryIsBoundedAndEvictsTheLeastRecentlyUsed) {
  SessionList::SetCapacity(8);
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) {
    g_now = kStart + i;
    ids.push_back(SessionList::Add("a", "", ""));
  }
  g_now = kStart + 100;
  SessionList::Get(ids[0])->Get("touch", ""); // the oldest is now the most recently used
  std::string newest = SessionList::Add("a", "", "");
  EXPECT_LE(SessionList::Count(), 8u);
  EXPECT_TRUE(SessionList::Get(newest));
  EXPECT_TRUE(SessionList::Get(ids[0]));
  EXPECT_FALSE(SessionList::Get(ids[1]));
  EXPECT_TRUE(SessionList::Get(ids[7]));

  // However many requests come without a cookie, the registry stays within its bound.
  for (int i = 0; i < 100; ++i) {
    ASSERT_FALSE(SessionList::Add("a", "", "").empty());
    ASSERT_LE(SessionList::Count(), 8u);
  }
}

TEST_F(Sessions, ConcurrentRequestsShareTheRegistry) {
  SessionList::SetCapacity(64);
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      std::string id;
      for (int i = 0; i < kRounds; ++i) {
        // Every other request comes back with its cookie.
        id = SessionList::Add("10.0.0." + std::to_string(t), "", i % 2 == 0 ? "" : id);
        if (auto session = SessionList::Get(id)) {
          session->Set("n", std::to_string(i));
          session->Get("n", "");
        }
        if (i % 50 == 0) {
          SessionList::Prune();
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_LE(SessionList::Count(), 64u + kThreads);
}

} // namespace
