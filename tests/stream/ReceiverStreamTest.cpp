// A listening receiver between mounts: moved by the panel to another mount, and moving by its
// own passes to the fallback mount and back; each time counted on exactly one mount.

#include "stream/Receiver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "stream/Mount.h"
#include "stream/MountList.h"
#include "support/ConfigTestSupport.h"
#include "support/MountTestSupport.h"
#include "support/ReceiverTestPeer.h"

namespace {

using namespace std::chrono_literals;
using Status = Receiver::ReceiverStatus;
using testsupport::FakeSource;

class ReceiverStreamTest : public ::testing::Test {
protected:
  void SetUp() override { testsupport::ResetConfigTree(); }
  void TearDown() override {
    for (const auto& source : sources_) {
      source->Disconnect();
    }
    MountList::WaitForStop();
    testsupport::ResetConfigTree();
  }
  std::shared_ptr<Mount> AddMount(const std::string& path, int id,
                                  const testsupport::KeyValues& values) {
    auto mount =
        std::make_shared<Mount>(path, id, testsupport::AddSourceGroup(std::to_string(id), values));
    MountList::Add(mount);
    return mount;
  }
  std::shared_ptr<FakeSource> Feed(const std::shared_ptr<Mount>& mount, const std::string& name) {
    auto source = std::make_shared<FakeSource>(name);
    sources_.push_back(source);
    mount->AddSource(source);
    source->Connect();
    return source;
  }
  // A connected source whose buffer keeps `kept` packets named "[<name><n>]".
  std::shared_ptr<testsupport::FedBuffer> FeedKept(const std::shared_ptr<Mount>& mount,
                                                   const std::string& name, int kept) {
    auto source = std::make_shared<FakeSource>(name);
    sources_.push_back(source);
    auto buffer = source->MakeBuffer();
    for (int i = 0; i < kept; ++i) {
      buffer->Add(Piece(name, i));
    }
    mount->AddSource(source);
    source->Connect();
    return buffer;
  }
  static std::string Piece(const std::string& name, int n) {
    return "[" + name + std::to_string(n) + "]";
  }
  // Runs passes until the receiver has answered its request.
  void Listen(Receiver& receiver, testsupport::LoopbackConnection& conn, const std::string& path) {
    conn.Send("GET " + path + " HTTP/1.0\r\n\r\n");
    for (int i = 0; i < 100 && receiver.GetStatus() == Status::READING_REQUEST; ++i) {
      receiver.Process();
    }
  }

  std::vector<std::shared_ptr<FakeSource>> sources_;
};

TEST_F(ReceiverStreamTest, MoveToAnotherMountCountsTheListenerThereOnly) {
  auto a = AddMount("/a", 1, {});
  auto b = AddMount("/b", 2, {});
  Feed(a, "Station A");
  Feed(b, "Station B");
  testsupport::LoopbackConnection conn;
  auto receiver = std::make_shared<Receiver>(conn.server);
  Listen(*receiver, conn, "/a");
  ASSERT_EQ(receiver->GetStatus(), Status::SERVING);
  const std::string header = conn.Receive();
  EXPECT_EQ(header.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << header;
  EXPECT_NE(header.find("icy-name: Station A\r\n"), std::string::npos) << header;
  EXPECT_EQ(a->ReceiverSize(), 1u);

  receiver->SetMount(b);
  EXPECT_EQ(a->ReceiverSize(), 0u);
  EXPECT_EQ(b->ReceiverSize(), 1u);
  EXPECT_EQ(receiver->GetMount(), b);

  receiver->Kick();
  receiver->Process();
  EXPECT_EQ(receiver->GetStatus(), Status::FINISHED);
  EXPECT_EQ(b->ReceiverSize(), 0u) << "released by the mount it was moved to";
  EXPECT_TRUE(conn.Ended(1s));
}

TEST_F(ReceiverStreamTest, FallbackWhileTheOwnMountIsSilentAndBack) {
  auto own = AddMount("/own", 1, {{"Backup", "/spare"}});
  auto spare = AddMount("/spare", 2, {});
  auto live = Feed(own, "Own");
  Feed(spare, "Spare");
  testsupport::LoopbackConnection conn;
  auto receiver = std::make_shared<Receiver>(conn.server);
  Listen(*receiver, conn, "/own");
  ASSERT_EQ(receiver->GetStatus(), Status::SERVING);
  EXPECT_EQ(receiver->ActiveMount(), "");

  live->Disconnect();
  receiver->Process();
  EXPECT_EQ(receiver->ActiveMount(), "/spare") << "plays the fallback";
  EXPECT_EQ(receiver->GetMount(), own) << "and stays counted on its own mount";
  EXPECT_EQ(own->ReceiverSize(), 1u);
  EXPECT_EQ(spare->ReceiverSize(), 0u);

  Feed(own, "Own again");
  receiver->Process();
  EXPECT_EQ(receiver->ActiveMount(), "") << "back on its own mount";
  EXPECT_EQ(receiver->GetStatus(), Status::SERVING);

  receiver->Kick();
  receiver->Process();
  EXPECT_EQ(own->ReceiverSize(), 0u);
  EXPECT_EQ(spare->ReceiverSize(), 0u);
}

// Only the join replays what a mount keeps: a listener that has been playing goes on from the
// present moment of each buffer it moves to, the fallback's and its own mount's next source's.
// Told of that source while it plays the fallback, it takes nothing of it before its own pass
// brings it back.
TEST_F(ReceiverStreamTest, MovesGoOnFromThePresentMomentAndOnlyTheJoinReplays) {
  auto own = AddMount("/own", 1, {{"Backup", "/spare"}});
  auto spare = AddMount("/spare", 2, {});
  FeedKept(own, "own", 2);
  auto spare_buffer = FeedKept(spare, "spare", 2);
  testsupport::LoopbackConnection conn;
  auto receiver = std::make_shared<Receiver>(conn.server);
  Listen(*receiver, conn, "/own");
  ASSERT_EQ(receiver->GetStatus(), Status::SERVING);
  const std::string joined = conn.Receive();
  EXPECT_NE(joined.find(Piece("own", 0) + Piece("own", 1)), std::string::npos) << joined;

  sources_.front()->Disconnect();
  receiver->Process();
  ASSERT_EQ(receiver->ActiveMount(), "/spare");
  spare_buffer->Add(Piece("spare", 2));
  receiver->Process();
  EXPECT_EQ(conn.Receive(), Piece("spare", 2)) << "the fallback from its present moment";

  auto back = FeedKept(own, "back", 2);
  back->Add(Piece("back", 2));
  receiver->Process();
  EXPECT_EQ(receiver->ActiveMount(), "") << "back on its own mount";
  back->Add(Piece("back", 3));
  receiver->Process();
  EXPECT_EQ(conn.Receive(), Piece("back", 3)) << "the new source from its present moment";

  receiver->Kick();
  receiver->Process();
  EXPECT_EQ(receiver->GetStatus(), Status::FINISHED);
}

TEST_F(ReceiverStreamTest, HeadIsAnsweredAndReleasedInOnePass) {
  auto a = AddMount("/a", 1, {});
  Feed(a, "Station A");
  testsupport::LoopbackConnection conn;
  auto receiver = std::make_shared<Receiver>(conn.server);
  conn.Send("HEAD /a HTTP/1.0\r\n\r\n");
  receiver->Process();
  EXPECT_EQ(a->TuneIns(), 1u) << "registered";
  EXPECT_EQ(a->ReceiverSize(), 0u) << "and released in the same pass";
  bool closed = false;
  const std::string answer = conn.Receive(&closed);
  EXPECT_EQ(answer.rfind("HTTP/1.0 200 OK\r\n", 0), 0u);
  EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), "") << "no stream after the header";
  EXPECT_TRUE(closed);
}

} // namespace
