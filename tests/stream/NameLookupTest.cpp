#include "stream/NameLookupThread.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/Config.h"
#include "stream/Mount.h"
#include "stream/MountList.h"
#include "stream/Receiver.h"
#include "support/ConfigTestSupport.h"
#include "support/EncoderPeers.h"
#include "support/ForkedRun.h"
#include "support/MountStatsPeer.h"
#include "support/MountTestSupport.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::LoopbackPair;
using testsupport::WaitFor;
using Messages = std::vector<std::string>;

constexpr const char* kStarted = "Name Lookup Thread started.";
constexpr const char* kStopped = "Name Lookup Thread stopped.";

// A listener connected from 127.0.0.1, whose host name starts as its address.
struct Listener {
  Listener() : receiver(std::make_shared<Receiver>(pair.server)) {}
  bool Resolved() { return receiver->GetHostname() != receiver->GetIP(); }
  LoopbackPair pair;
  std::shared_ptr<Receiver> receiver;
};

// Without the key at start-up no thread ever runs, even when the key is added later: the
// listener sits on a node outside the tree. Run in a fresh process, since only the first Init
// of a process acts.
TEST(NameLookupTest, KeyAbsentAtStartStartsNothing) {
  testsupport::TempDir dir;
  const auto result = testsupport::RunForked(
      [] {
        NameLookupThread::Init();
        Listener listener;
        NameLookupThread::AddReceiver(listener.receiver);
        Config::Get("NameLookups", true)->SetValue("true");
        const bool quiet = !NameLookupThread::Running() &&
                           NameLookupThread::QueuedReceivers() == 0 && !listener.Resolved();
        return quiet ? 0 : 1;
      },
      dir.path());
  ASSERT_TRUE(result.finished);
  EXPECT_EQ(result.status, 0);
}

// With the key present the listener starts and stops the thread as the value changes.
TEST(NameLookupTest, SwitchedByTheKeyAndResolvingListeners) {
  testsupport::ResetConfigTree();
  testsupport::LogMessages log;
  std::shared_ptr<ConfigNode> key = Config::Get("NameLookups", true);
  key->SetValue("false");
  NameLookupThread::Init();
  EXPECT_FALSE(NameLookupThread::Running());
  Listener early;
  NameLookupThread::AddReceiver(early.receiver);
  EXPECT_EQ(NameLookupThread::QueuedReceivers(), 0u) << "dropped while the thread is off";

  // A listener registered on a mount before the thread starts is looked up at its start.
  auto mount = std::make_shared<Mount>("/live", 1, testsupport::AddSourceGroup("1", {}));
  MountList::Add(mount);
  Listener registered;
  MountStatsTestPeer::AddReceiver(*mount, registered.receiver);
  EXPECT_EQ(log.Take(), Messages{});

  key->SetValue("true");
  EXPECT_TRUE(NameLookupThread::Running());
  EXPECT_TRUE(WaitFor([&] { return registered.Resolved(); }, 5s));
  EXPECT_EQ(registered.receiver->GetHostname(), "localhost");
  EXPECT_FALSE(early.Resolved());

  Listener queued;
  NameLookupThread::AddReceiver(queued.receiver);
  NameLookupThread::AddReceiver(queued.receiver);
  EXPECT_TRUE(WaitFor([&] { return queued.Resolved(); }, 5s));
  key->SetValue("yes");
  EXPECT_EQ(log.Take(), Messages{kStarted}) << "a second true value starts nothing";

  // Turning it off returns once the thread has ended.
  key->SetValue("false");
  EXPECT_FALSE(NameLookupThread::Running());
  EXPECT_EQ(log.Take(), Messages{kStopped});
  Listener late;
  NameLookupThread::AddReceiver(late.receiver);
  EXPECT_EQ(NameLookupThread::QueuedReceivers(), 0u);

  // Starts and stops in any order never meet an unjoined thread: a start right after a stop
  // request, a second join, a stop request with no thread.
  key->SetValue("true");
  NameLookupThread::SignalStop();
  NameLookupThread::Start();
  NameLookupThread::WaitForStop();
  NameLookupThread::WaitForStop();
  NameLookupThread::SignalStop();
  EXPECT_FALSE(NameLookupThread::Running());
  const Messages messages = log.Take();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front(), kStarted);
  EXPECT_EQ(messages.back(), kStopped);

  MountStatsTestPeer::ClearReceivers(*mount);
  MountList::WaitForStop();
  testsupport::ResetConfigTree();
}

} // namespace
