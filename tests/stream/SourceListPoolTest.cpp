// The source registry with its worker on a running thread pool.

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/Config.h"
#include "core/ThreadPool.h"
#include "media/HTTPReader.h"
#include "packet/PacketBuffer.h"
#include "server/Request.h"
#include "stream/PullSource.h"
#include "stream/PushSource.h"
#include "stream/SourceList.h"
#include "support/EncoderPeers.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::LoopbackPair;
using testsupport::WaitFor;

constexpr const char* kSourceRequest =
    "SOURCE /live HTTP/1.0\r\nContent-Type: application/octet-stream\r\n\r\n";

class PoolEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    Config::Get("ThreadPool", true)->SetValue("3");
    ThreadPool::Start();
  }
  void TearDown() override { ThreadPool::WaitForStop(); }
};

const auto* const kPool = ::testing::AddGlobalTestEnvironment(new PoolEnvironment);

// Holds the source while it is connected, like a mount with its attached source; the
// disconnect event breaks the pair.
class HoldingListener final : public SourceEvent,
                              public std::enable_shared_from_this<HoldingListener> {
public:
  void SourceConnect(std::shared_ptr<Source> source) override {
    std::lock_guard<std::mutex> guard(lock_);
    held_ = source;
  }
  void SourceDisconnect(std::shared_ptr<Source> source) override {
    source->RemoveEventListener(shared_from_this());
    std::lock_guard<std::mutex> guard(lock_);
    held_.reset();
  }
  // Like a mount: the reading thread starts inside the source's constructor, so a source may
  // have connected before this listener is added; its flag tells.
  void Attach(const std::shared_ptr<Source>& source) {
    source->AddEventListener(shared_from_this());
    if (source->Connected()) {
      SourceConnect(source);
    }
  }
  std::shared_ptr<Source> Held() {
    std::lock_guard<std::mutex> guard(lock_);
    return held_;
  }

private:
  std::mutex lock_;
  std::shared_ptr<Source> held_;
};

// Stops the source it is told has disconnected, as a mount stops its relay, and keeps the
// event going until the test lets it end.
class StoppingListener final : public SourceEvent,
                               public std::enable_shared_from_this<StoppingListener> {
public:
  void SourceDisconnect(std::shared_ptr<Source> source) override {
    source->RemoveEventListener(shared_from_this());
    source->SignalStop();
    ended_.get_future().wait();
  }
  void EndEvent() { ended_.set_value(); }

private:
  std::promise<void> ended_;
};

TEST(SourceListPool, FinishedSourceAndItsBufferAreDestroyed) {
  std::weak_ptr<Source> weak_source;
  std::weak_ptr<PacketBuffer> weak_buffer;
  auto mount = std::make_shared<HoldingListener>();
  // Plays the buffer like a receiver, and leaves it like one.
  auto player = std::make_shared<testsupport::PacketCollector>();
  {
    LoopbackPair pair;
    auto request = testsupport::ParseRequest(pair, kSourceRequest);
    ASSERT_TRUE(request);
    auto source = std::make_shared<PushSource>(request);
    mount->Attach(source);
    SourceList::Add(source);
    ASSERT_TRUE(WaitFor([&] { return source->GetBuffer() != nullptr; }, 3s));
    auto buffer = source->GetBuffer();
    buffer->AddListener(player, PacketBuffer::Join::BURST);
    pair.Send(std::string(20000, 's'));
    ASSERT_TRUE(WaitFor([&] { return player->Count() >= 30; }, 3s))
        << "packets reach the player through the pool";
    // The connect event follows the buffer's start on the source's own thread, so the first
    // packets may come before it.
    EXPECT_TRUE(WaitFor([&] { return mount->Held() == source; }, 3s));
    pair.CloseClient();
    ASSERT_TRUE(WaitFor([&] { return source->Stopped(); }, 3s));
    buffer->RemoveListener(player);
    weak_source = source;
    weak_buffer = buffer;
  }
  EXPECT_TRUE(WaitFor([&] { return weak_source.expired() && weak_buffer.expired(); }, 5s))
      << "the worker joined and dropped the source, and the buffer left the pool";
  EXPECT_FALSE(mount->Held());
}

// A relay refused at once stops in its thread's first steps, which may come before the thread
// that started it has stored the thread's handle; the stop wakes the registry's worker. The
// worker must still join the thread before it lets the relay go: the thread holds a reference
// while it tells the mount, and when everyone else has let go meanwhile, the last one dropped
// there would join the thread from itself.
TEST(SourceListPool, RelayStoppedAtOnceIsJoinedBeforeItGoes) {
  auto mount = std::make_shared<StoppingListener>();
  std::weak_ptr<Source> weak_relay;
  {
    auto relay = std::make_shared<PullSource>(
        "http://127.0.0.1:" + std::to_string(testsupport::FreePort()) + "/live", "/relayed");
    // In the mount thread's order: registered and attached before it starts.
    SourceList::Add(relay);
    relay->AddEventListener(mount);
    relay->Start();
    weak_relay = relay;
  }
  mount->EndEvent();
  EXPECT_TRUE(WaitFor([&] { return weak_relay.expired(); }, 5s))
      << "the worker joined and dropped the relay";
}

// A source that stopped, its thread joined: its wake-up of the registry's worker has been asked.
std::shared_ptr<PushSource> StoppedSource(LoopbackPair& pair) {
  auto request = testsupport::ParseRequest(pair, kSourceRequest);
  if (!request) {
    return nullptr;
  }
  auto source = std::make_shared<PushSource>(request);
  pair.CloseClient();
  source->WaitForStop();
  return source;
}

// An encoder that leaves before its source is entered in the registry (a stream refused at its
// header does) stops while no pass of the worker can find it: the entry itself must bring the
// worker back, or the source and its thread stay until some other source stops. So that nothing
// else brings it back, the worker exists before the entry (the first entry makes it, and its
// first pass would find the source anyway) and has spent the wake-up of that stop: another
// source, entered while it runs and then stopped, is reaped by the pass that wake-up asks for.
TEST(SourceListPool, ASourceStoppedBeforeItIsEnteredIsStillReaped) {
  std::weak_ptr<Source> weak_source;
  {
    LoopbackPair pair;
    auto source = StoppedSource(pair);
    ASSERT_TRUE(source);
    std::weak_ptr<Source> weak_other;
    {
      LoopbackPair other_pair;
      auto request = testsupport::ParseRequest(other_pair, kSourceRequest);
      ASSERT_TRUE(request);
      auto other = std::make_shared<PushSource>(request);
      SourceList::Add(other);
      ASSERT_TRUE(SourceList::Worker());
      other_pair.CloseClient();
      weak_other = other;
    }
    ASSERT_TRUE(WaitFor([&] { return weak_other.expired(); }, 10s));
    SourceList::Add(source);
    weak_source = source;
  }
  EXPECT_TRUE(WaitFor([&] { return weak_source.expired(); }, 10s))
      << "the worker joined and dropped the source";
}

// Last in this file: it stops the pool.
TEST(SourceListPool, PoolStopEndsEverySource) {
  HTTPReader::SetTimeouts(1, 1);
  std::vector<std::unique_ptr<LoopbackPair>> pairs;
  std::vector<std::shared_ptr<PushSource>> sources;
  for (int i = 0; i < 3; ++i) {
    pairs.push_back(std::make_unique<LoopbackPair>());
    auto request = testsupport::ParseRequest(*pairs.back(), kSourceRequest);
    ASSERT_TRUE(request);
    // Encoders that stay connected and send nothing: the threads wait in their reads.
    sources.push_back(std::make_shared<PushSource>(request));
    SourceList::Add(sources.back());
  }
  // An encoder that leaves at once: once the worker has reaped it, the worker runs on the pool.
  {
    LoopbackPair leaving;
    auto request = testsupport::ParseRequest(leaving, kSourceRequest);
    ASSERT_TRUE(request);
    auto gone = std::make_shared<PushSource>(request);
    SourceList::Add(gone);
    leaving.CloseClient();
    ASSERT_TRUE(WaitFor([&] { return !SourceList::GetSourceByUUID(gone->GetUUID()); }, 5s));
  }
  ASSERT_EQ(SourceList::Count(), 3u);
  ThreadPool::SignalStop();
  // Returns only once every item, the registry's worker included, has left the pool.
  ThreadPool::WaitForStop();
  EXPECT_EQ(SourceList::Count(), 0u);
  for (const auto& s : sources) {
    EXPECT_TRUE(s->Stopped());
    EXPECT_FALSE(s->Connected());
  }
  HTTPReader::SetTimeouts(HTTPReader::kReceiveTimeoutSeconds, HTTPReader::kSizeLineTimeoutSeconds);
}

} // namespace
