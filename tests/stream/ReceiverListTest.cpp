#include "stream/ReceiverList.h"

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/Config.h"
#include "core/ThreadPool.h"
#include "stream/Receiver.h"
#include "support/EventLogTap.h"
#include "support/ReceiverTestPeer.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;

// An identifier source that hands out a script, then "spare-N".
std::vector<std::string> g_script;
std::size_t g_draws = 0;
std::string ScriptedUuid() {
  std::size_t n = g_draws++;
  return n < g_script.size() ? g_script[n] : "spare-" + std::to_string(n);
}

class ScriptedIds : public ::testing::Test {
protected:
  void SetUp() override {
    g_script.clear();
    g_draws = 0;
    ReceiverList::SetUuidSource(&ScriptedUuid);
  }
  void TearDown() override { ReceiverList::SetUuidSource(nullptr); }
};

TEST(ReceiverList, DrawsDistinctIdentifiersAndReservesNone) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    seen.insert(ReceiverList::GenerateUUID());
  }
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_EQ(ReceiverList::Count(), 0u) << "drawing reserves nothing";
}

TEST_F(ScriptedIds, EmptyRegistryDrawsOnceWithoutMessage) {
  testsupport::EventLogTap log;
  g_script = {"only"};
  EXPECT_EQ(ReceiverList::GenerateUUID(), "only");
  EXPECT_EQ(g_draws, 1u);
  EXPECT_EQ(ReceiverList::GenerateUUID(), "spare-1") << "not reserved by the first draw";
  EXPECT_EQ(log.Count("Duplicate UUID"), 0);
}

TEST_F(ScriptedIds, RegisteredIdentifierIsDrawnAgainWithAMessagePerDraw) {
  testsupport::EventLogTap log;
  g_script = {"taken", "taken", "taken", "fresh"};
  testsupport::LoopbackConnection conn;
  auto holder = std::make_shared<Receiver>(conn.server);
  ASSERT_EQ(holder->GetUUID(), "taken");
  ReceiverList::Add(holder);

  EXPECT_EQ(ReceiverList::GenerateUUID(), "fresh");
  EXPECT_EQ(g_draws, 4u);
  EXPECT_NE(log.WaitForLine("Duplicate UUID, regenerating [fresh]", 2s), "");
  EXPECT_EQ(log.Count("Duplicate UUID, regenerating [taken]"), 1) << "the second draw";
  ReceiverList::Remove(holder);
}

TEST_F(ScriptedIds, SameIdentifierAddedTwiceReplacesTheEntry) {
  g_script = {"twin", "twin"};
  testsupport::LoopbackConnection a;
  testsupport::LoopbackConnection b;
  auto older = std::make_shared<Receiver>(a.server);
  auto newer = std::make_shared<Receiver>(b.server); // drawn before the older one was entered
  ReceiverList::Add(older);
  ReceiverList::Add(newer);
  EXPECT_EQ(ReceiverList::GetReceiver("twin"), newer);
  EXPECT_EQ(ReceiverList::Count(), 1u);
  ReceiverList::Remove(older); // erases the entry under its identifier, whoever holds it
  EXPECT_EQ(ReceiverList::GetReceiver("twin"), nullptr);
}

TEST_F(ScriptedIds, AReplacedEntryIsKeyedByTheReceiverThatReplacedIt) {
  g_script = {"twin", "twin"};
  testsupport::LoopbackConnection a;
  testsupport::LoopbackConnection b;
  auto older = std::make_shared<Receiver>(a.server);
  auto newer = std::make_shared<Receiver>(b.server);
  ReceiverMap receivers;
  EnterReceiver(receivers, older);
  EnterReceiver(receivers, newer);
  older.reset(); // a key still viewing its identifier would now dangle
  ASSERT_EQ(receivers.size(), 1u);
  EXPECT_EQ(receivers.begin()->first.data(), newer->GetUUID().data());
  EXPECT_EQ(receivers.begin()->first, "twin");
  EXPECT_EQ(receivers.begin()->second, newer);
}

TEST(ReceiverList, AddsLooksUpAndRemovesByIdentifier) {
  testsupport::LoopbackConnection c;
  auto receiver = std::make_shared<Receiver>(c.server);
  std::string id(receiver->GetUUID());
  ASSERT_EQ(ReceiverList::GetReceiver(id), nullptr);

  ReceiverList::Add(receiver);
  EXPECT_EQ(ReceiverList::GetReceiver(id), receiver);
  EXPECT_EQ(ReceiverList::Count(), 1u);

  testsupport::LoopbackConnection other;
  auto stranger = std::make_shared<Receiver>(other.server);
  ReceiverList::Remove(stranger); // never added: nothing changes
  EXPECT_EQ(ReceiverList::GetReceiver(id), receiver);
  EXPECT_EQ(ReceiverList::Count(), 1u);

  ReceiverList::Remove(receiver);
  EXPECT_EQ(ReceiverList::GetReceiver(id), nullptr);
  EXPECT_EQ(ReceiverList::Count(), 0u);
  EXPECT_EQ(ReceiverList::GetReceiver("no-such-id"), nullptr);
}

// The pool starts once per process, so this runs in a fresh child process.
void FirstPassWaitsForThePoolAndThenRuns() {
  bool ok = true;
  auto expect = [&](bool cond, const char* what) {
    if (!cond) {
      std::cerr << "check failed: " << what << std::endl;
      ok = false;
    }
  };
  Config::Get("ThreadPool", true)->SetValue("3");
  testsupport::LoopbackConnection c;
  auto receiver = std::make_shared<Receiver>(c.server);
  std::string id(receiver->GetUUID());
  ReceiverList::Add(receiver);
  receiver.reset();
  c.Send("GET /nothing HTTP/1.0\r\n\r\n");
  expect(ReceiverList::GetReceiver(id) != nullptr, "registered");
  bool closed = true;
  expect(c.Receive(&closed, 100ms).empty() && !closed, "no pass before the pool starts");

  ThreadPool::Start();
  std::string answer = c.Receive(&closed, 3000ms, 1000ms);
  expect(answer.find("HTTP/1.0 404") == 0, "the queued first pass answered on the pool");
  expect(closed, "and closed the connection");
  expect(testsupport::WaitFor([&] { return ReceiverList::GetReceiver(id) == nullptr; }, 3s),
         "the finished receiver left the registry");
  ThreadPool::WaitForStop();
  std::exit(ok ? 0 : 1);
}

TEST(ReceiverList, FirstPassIsQueuedAtOnceAndRunsWhenThePoolStarts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(FirstPassWaitsForThePoolAndThenRuns(), ::testing::ExitedWithCode(0), "");
}

} // namespace
