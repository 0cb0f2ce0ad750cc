/*
 * Drives the source registry by hand: the tests call Poll and Process on its worker from their own
 * thread, so each reaping pass happens at a known moment. The entries are RegisteredSource
 * objects, whose optional thread does nothing but sleep until the stop flag is set. The registry,
 * its worker and the list of signalled identifiers outlive a single test, so tests take their
 * entries out again or measure against a starting count.
 */
#include "stream/SourceList.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/ThreadPool.h"
#include "packet/Buffer.h"
#include "server/UserManagement.h"
#include "stream/Source.h"

// The thread pool is not started here: the tests drive the registry's worker themselves.
namespace {

using namespace std::chrono_literals;

std::mutex signal_lock;
// Identifiers in the order SignalStop was called on their sources, guarded by signal_lock. It is
// shared by the whole file, so a test that reads it clears it first.
std::vector<std::string> signalled;

// A source with a chosen identifier, path and account, and a reading loop that runs until
// its stop flag is set.
class RegisteredSource : public Source {
public:
  // Replaces the identifier the base class drew with the chosen one. Without an account the base's
  // user stays in place.
  explicit RegisteredSource(const std::string& id, const std::string& mount_path = "",
                            std::shared_ptr<User> account = nullptr) {
    uuid = id;
    path = mount_path;
    if (account) {
      user = std::move(account);
    }
  }
  ~RegisteredSource() override { shutdown(); }

  // Notes the identifier first and releases signal_lock before the base call, so the lock is not
  // held while the source is being stopped.
  void SignalStop() override {
    {
      std::lock_guard<std::mutex> guard(signal_lock);
      signalled.push_back(uuid);
    }
    Source::SignalStop();
  }

  // Call it once per source: assigning to a std::thread that is still joinable ends the program.
  // The loop looks at the flag about every millisecond, so a join after the stop is short.
  void StartLoop() {
    thread = std::thread([this] {
      while (!stop.load()) {
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  // The loop ends by itself, as a reading loop does at the end of its stream.
  void EndOfStream() { stop.store(true); }
  // Also true for a source whose loop was never started, so it proves a join only after StartLoop.
  bool Joined() { return !thread.joinable(); }
};

std::shared_ptr<RegisteredSource> Make(const std::string& id, const std::string& mount_path = "",
                                       std::shared_ptr<User> account = nullptr) {
  return std::make_shared<RegisteredSource>(id, mount_path, std::move(account));
}

// Compares the pointers, so another source filed under the same identifier does not count.
bool Registered(const std::shared_ptr<Source>& source) {
  return SourceList::GetSourceByUUID(source->GetUUID()) == source;
}

TEST(SourceList, FirstAddMakesTheOneWorker) {
  // Null if no Add came before in this process; otherwise the worker of an earlier test, which the
  // Add below must keep.
  const auto before = SourceList::Worker();
  auto a = Make("worker-a");
  SourceList::Add(a);
  const auto worker = SourceList::Worker();
  ASSERT_TRUE(worker);
  if (before) {
    EXPECT_EQ(worker, before);
  }
  auto b = Make("worker-b");
  SourceList::Add(b);
  EXPECT_EQ(SourceList::Worker(), worker) << "a second Add makes no second worker";
  SourceList::Remove(a);
  SourceList::Remove(b);
}

TEST(SourceList, IdentifiersAndEntries) {
  // Counts are compared with this base, so entries already in the registry do not disturb the
  // test.
  const std::size_t base = SourceList::Count();
  auto first = Make("same-id");
  SourceList::Add(first);
  SourceList::Add(first);
  EXPECT_EQ(SourceList::Count(), base + 1) << "the same source twice is one entry";

  auto second = Make("same-id");
  SourceList::Add(second);
  EXPECT_EQ(SourceList::Count(), base + 1);
  EXPECT_EQ(SourceList::GetSourceByUUID("same-id"), second) << "the later source replaces";

  auto stranger = Make("not-registered");
  SourceList::Remove(stranger);
  EXPECT_EQ(SourceList::Count(), base + 1);

  SourceList::Remove(first); // erases whatever is filed under its identifier
  EXPECT_FALSE(SourceList::GetSourceByUUID("same-id"));
  EXPECT_EQ(SourceList::Count(), base);
  EXPECT_EQ(SourceList::GetList().count("same-id"), 0u);

  const std::string drawn = SourceList::GenerateUUID();
  EXPECT_FALSE(drawn.empty());
  EXPECT_FALSE(SourceList::GetSourceByUUID(drawn));
}

// Identifiers sort the running source first, so the pass has to go on past a live entry to reach
// the two stopped ones. These stopped in different ways, one by its loop's end and one by a
// signal.
TEST(SourceList, WorkerPassReapsStoppedSources) {
  auto running = Make("pass-1-running");
  auto ended = Make("pass-2-ended");
  auto told = Make("pass-3-told");
  for (const auto& s : {running, ended, told}) {
    s->StartLoop();
    SourceList::Add(s);
  }
  ended->EndOfStream();
  // The qualified call skips the override, so the flag is set without an entry in signalled.
  told->Source::SignalStop();

  auto worker = SourceList::Worker();
  ASSERT_TRUE(worker);
  EXPECT_EQ(worker->Poll(1), ThreadPool::Priority::HIGH);
  EXPECT_EQ(worker->Poll(1), ThreadPool::Priority::NONE) << "the pass it asked for is pending";
  worker->Process();
  EXPECT_EQ(worker->Poll(1), ThreadPool::Priority::HIGH) << "the pass has ended";
  worker->Process();

  EXPECT_TRUE(Registered(running));
  EXPECT_FALSE(running->Stopped());
  for (const auto& s : {ended, told}) {
    SCOPED_TRACE(s->GetUUID());
    EXPECT_FALSE(Registered(s));
    EXPECT_TRUE(s->Joined()) << "joined before it was dropped";
  }
  // The flag is set at once, but the thread may still be in its sleep; Joined holds afterwards
  // because the pass waits for the thread.
  running->EndOfStream();
  worker->Process();
  EXPECT_FALSE(Registered(running));
  EXPECT_TRUE(running->Joined());
  worker->Process();
}

TEST(SourceList, ActiveSourceByCredentials) {
  // Static, so a repeated run in the same process reuses the account instead of adding its name
  // again.
  static auto dj = [] {
    auto account = UserList::Add("cred-dj", "pw1");
    account->SetGroup(User::UserGroup::MOUNT_SOURCE);
    return account;
  }();
  static auto other = [] {
    auto account = UserList::Add("cred-other", "pw2");
    account->SetGroup(User::UserGroup::MOUNT_SOURCE);
    return account;
  }();
  const auto anonymous = UserList::GetAnonymousUser();
  auto on_a = Make("cred-1", "/a", dj);
  auto on_b = Make("cred-2", "/b", dj);
  auto no_path = Make("cred-3", "", dj);
  auto relay = Make("cred-4", "", anonymous);
  auto upper = Make("cred-5", "/A", other);
  for (const auto& s : {on_a, on_b, no_path, relay, upper}) {
    SourceList::Add(s);
  }

  struct Case {
    const char* name;
    std::shared_ptr<User> account;
    std::string path;
    // Null where the lookup must find nothing.
    std::shared_ptr<Source> expected;
  };
  // The account must match as well as the path. For dj and an empty path cred-1, cred-2 and cred-3
  // all qualify and cred-1 is the answer; for "/x" not even cred-3, which has no path, is taken.
  const std::vector<Case> by_account = {
      {"empty path: the first in identifier order", dj, "", on_a},
      {"exact path", dj, "/b", on_b},
      {"letter case counts", dj, "/B", nullptr},
      {"an empty source path matches only an empty path", dj, "/x", nullptr},
      {"another account's mount", other, "/a", nullptr},
      {"another account", other, "/A", upper},
      {"no account", nullptr, "", nullptr},
      {"the anonymous user finds no relay", anonymous, "", nullptr},
  };
  for (const auto& c : by_account) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SourceList::GetActiveSourceByCredentials(c.account, c.path), c.expected);
  }
  for (const auto& s : {on_a, on_b, no_path, relay, upper}) {
    SourceList::Remove(s);
  }
}

// A title update for an account whose encoder is still logging in waits for its source and is
// the source's once it is filed; the latest one wins, a login that ends without a source drops
// it, and an update for an account with neither source nor login is not taken.
TEST(SourceList, TitlesWaitForALoginInProgress) {
  static auto dj = [] {
    auto account = UserList::Add("login-dj", "pw");
    account->SetGroup(User::UserGroup::MOUNT_SOURCE);
    return account;
  }();
  const auto title = [](const std::string& song) {
    auto record = std::make_shared<METADATA>();
    record->song = song;
    return record;
  };
  EXPECT_FALSE(SourceList::SetTitle(dj, title("Nobody")));

  auto left = SourceList::BeginLogin(dj);
  EXPECT_TRUE(SourceList::SetTitle(dj, title("Dropped")));
  // Ending the login without a source discards the waiting title, so the account is back to having
  // neither and the next update is refused.
  SourceList::EndLogin(left, nullptr);
  EXPECT_FALSE(SourceList::SetTitle(dj, title("Nobody")));

  auto login = SourceList::BeginLogin(dj);
  EXPECT_TRUE(SourceList::SetTitle(dj, title("First")));
  const auto second = title("Second");
  EXPECT_TRUE(SourceList::SetTitle(dj, second));
  auto source = Make("login-1", "", dj);
  EXPECT_FALSE(source->GetMetadata());
  // Files the source without a separate Add and hands it the waiting record itself, as the pointer
  // comparison below shows.
  SourceList::EndLogin(login, source);
  EXPECT_EQ(SourceList::GetSourceByUUID("login-1"), source);
  EXPECT_EQ(source->GetMetadata(), second);
  // From now on the source takes the updates itself.
  const auto third = title("Third");
  EXPECT_TRUE(SourceList::SetTitle(dj, third));
  EXPECT_EQ(source->GetMetadata(), third);
  SourceList::Remove(source);
}

// Last in this file: the worker's stop flag is never cleared.
TEST(SourceList, StopSignalsJoinsAndRemovesEverySource) {
  // Entries left by other tests would show up in the signal order and the final count.
  for (const auto& entry : SourceList::GetList()) {
    SourceList::Remove(entry.second);
  }
  // Made and added as c, a, b, so the expected order a, b, c can come only from the identifiers,
  // not from the order of entry.
  auto c = Make("stop-c");
  auto a = Make("stop-a");
  auto b = Make("stop-b");
  for (const auto& s : {c, a, b}) {
    s->StartLoop();
    SourceList::Add(s);
  }
  {
    std::lock_guard<std::mutex> guard(signal_lock);
    signalled.clear();
  }
  auto worker = SourceList::Worker();
  ASSERT_TRUE(worker);
  worker->SignalStop();
  ASSERT_EQ(worker->Poll(1), ThreadPool::Priority::HIGH);
  // A single pass after the stop request signals the sources, joins their threads and empties the
  // registry.
  worker->Process();
  {
    std::lock_guard<std::mutex> guard(signal_lock);
    // The exact list also shows that each source was signalled once.
    EXPECT_EQ(signalled, (std::vector<std::string>{"stop-a", "stop-b", "stop-c"}));
  }
  for (const auto& s : {a, b, c}) {
    EXPECT_TRUE(s->Stopped());
    EXPECT_TRUE(s->Joined());
  }
  EXPECT_EQ(SourceList::Count(), 0u) << "the count follows the last removal";
}

} // namespace
