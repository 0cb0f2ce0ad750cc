// A listening receiver between mounts: moved by the panel to another mount, and moving by its
// own passes to the fallback mount and back; each time counted on exactly one mount. A listener
// that stops reading asks for no pass until it has room to send or a limit falls due.

#include "stream/Receiver.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "packet/Buffer.h"
#include "packet/PacketLink.h"
#include "server/ConnectionWatch.h"
#include "server/Response.h"
#include "server/Sessions.h"
#include "server/Socket.h"
#include "stream/Mount.h"
#include "stream/MountList.h"
#include "support/ConfigTestSupport.h"
#include "support/MountTestSupport.h"
#include "support/NotifyPeer.h"
#include "support/ReceiverTestPeer.h"
#include "support/TestSupport.h"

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
  // A connected source of the content `type` whose cutter tells `codecs`.
  void FeedTyped(const std::shared_ptr<Mount>& mount, const std::string& type,
                 const std::string& codecs = "") {
    auto source = std::make_shared<FakeSource>(mount->Address());
    sources_.push_back(source);
    source->SetContentType(type);
    source->MakeBuffer()->SetCodecs(codecs);
    mount->AddSource(source);
    source->Connect();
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

// The administrator's move plays the target whatever it says, so the target counts the
// listener: a full mount with Auth, which would admit nobody, lists it, and it can be moved on
// from there (also while it plays a fallback) and kicked, and leaves the mount it is on.
TEST_F(ReceiverStreamTest, AMovedListenerIsCountedWhereItPlaysWhateverTheTargetSays) {
  testsupport::LogMessages log;
  auto a = AddMount("/a", 1, {{"Backup", "/spare"}});
  auto closed = AddMount("/closed", 2, {{"UserMax", "0"}, {"Auth", "1"}});
  auto spare = AddMount("/spare", 3, {});
  auto on_a = Feed(a, "Station A");
  Feed(closed, "Closed");
  Feed(spare, "Spare");
  testsupport::LoopbackConnection conn;
  auto receiver = std::make_shared<Receiver>(conn.server);
  Listen(*receiver, conn, "/a");
  ASSERT_EQ(receiver->GetStatus(), Status::SERVING);

  using Moved = Receiver::MoveResult;
  EXPECT_EQ(receiver->SetMount(closed), Moved::MOVED);
  EXPECT_EQ(receiver->GetMount(), closed);
  EXPECT_EQ(closed->FindReceiver(receiver->GetUUID()), receiver) << "listed where it plays";
  EXPECT_EQ(a->ReceiverSize(), 0u);
  receiver->Process();
  EXPECT_EQ(closed->ReceiverSize(), 1u) << "its pass keeps it there";

  EXPECT_EQ(receiver->SetMount(a), Moved::MOVED);
  EXPECT_EQ(receiver->GetMount(), a) << "moved on";
  EXPECT_EQ(closed->ReceiverSize(), 0u);
  on_a->Disconnect();
  receiver->Process();
  ASSERT_EQ(receiver->ActiveMount(), "/spare");
  EXPECT_EQ(receiver->SetMount(spare), Moved::THERE);
  EXPECT_EQ(receiver->GetMount(), a) << "to the fallback it plays: it stays counted where it is";
  EXPECT_EQ(receiver->SetMount(a), Moved::RETURNS) << "to the mount that counts it";
  EXPECT_EQ(a->ReceiverSize(), 1u);
  EXPECT_EQ(receiver->SetMount(closed), Moved::MOVED);
  EXPECT_EQ(receiver->GetMount(), closed) << "from the fallback";
  EXPECT_EQ(receiver->ActiveMount(), "");
  EXPECT_EQ(a->ReceiverSize(), 0u);
  EXPECT_EQ(spare->ReceiverSize(), 0u);

  log.Take();
  receiver->Kick();
  receiver->Process();
  EXPECT_EQ(receiver->GetStatus(), Status::FINISHED);
  EXPECT_EQ(closed->ReceiverSize(), 0u);
  for (const std::string& line : log.Take()) {
    EXPECT_EQ(line.find("Error trying to unregister"), std::string::npos) << line;
  }
}

// A move the listener cannot make says why and changes nothing: a mount of another stream type,
// one without a source, the mount it plays; and a listener that has left moves nowhere.
TEST_F(ReceiverStreamTest, AMoveNotMadeSaysWhy) {
  using Moved = Receiver::MoveResult;
  auto mp3 = AddMount("/mp3", 1, {});
  auto ogg = AddMount("/ogg", 2, {});
  auto silent = AddMount("/silent", 3, {});
  FeedTyped(mp3, "audio/mpeg");
  FeedTyped(ogg, "application/ogg");
  testsupport::LoopbackConnection conn;
  auto receiver = std::make_shared<Receiver>(conn.server);
  Listen(*receiver, conn, "/mp3");
  ASSERT_EQ(receiver->GetStatus(), Status::SERVING);

  EXPECT_EQ(receiver->SetMount(ogg), Moved::OTHER_TYPE);
  EXPECT_EQ(receiver->SetMount(silent), Moved::NO_SOURCE);
  EXPECT_EQ(receiver->SetMount(mp3), Moved::THERE);
  EXPECT_EQ(receiver->GetMount(), mp3);
  EXPECT_EQ(mp3->ReceiverSize(), 1u);
  EXPECT_EQ(ogg->ReceiverSize(), 0u);

  receiver->Kick();
  receiver->Process();
  EXPECT_EQ(receiver->SetMount(ogg), Moved::GONE);
  EXPECT_EQ(ogg->ReceiverSize(), 0u);
}

// One content type, other codecs (Ogg Vorbis and Ogg Opus): a move between them is refused as one
// between types is; codecs that are the same, or not told, let it go.
TEST_F(ReceiverStreamTest, AMoveToAnotherCodecIsNotMade) {
  using Moved = Receiver::MoveResult;
  int id = 0;
  const auto coded = [&](const std::string& path, const char* codecs) {
    auto mount = AddMount(path, ++id, {});
    FeedTyped(mount, "application/ogg", codecs);
    return mount;
  };
  auto vorbis = coded("/vorbis", "Vorbis");
  auto opus = coded("/opus", "Opus");
  auto video = coded("/video", "Vorbis and Theora");
  auto untold = coded("/untold", "");
  auto also = coded("/also", "Vorbis");
  testsupport::LoopbackConnection conn;
  auto receiver = std::make_shared<Receiver>(conn.server);
  Listen(*receiver, conn, "/vorbis");
  ASSERT_EQ(receiver->GetStatus(), Status::SERVING);

  EXPECT_EQ(receiver->SetMount(opus), Moved::OTHER_CODEC);
  EXPECT_EQ(receiver->SetMount(video), Moved::OTHER_CODEC);
  EXPECT_EQ(receiver->GetMount(), vorbis);
  EXPECT_EQ(opus->ReceiverSize() + video->ReceiverSize(), 0u);
  EXPECT_EQ(receiver->SetMount(also), Moved::MOVED);
  EXPECT_EQ(receiver->SetMount(untold), Moved::MOVED);
  EXPECT_EQ(receiver->GetMount(), untold);
  EXPECT_EQ(untold->ReceiverSize(), 1u);
  receiver->Kick();
  receiver->Process();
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
  // Its tune-in was counted on its own mount, and so is its staying on.
  ReceiverTestPeer::Age(*receiver, 300);
  receiver->Process();
  EXPECT_EQ(own->ExTuneIns(), 1u);
  EXPECT_EQ(spare->ExTuneIns(), 0u);

  Feed(own, "Own again");
  receiver->Process();
  EXPECT_EQ(receiver->ActiveMount(), "") << "back on its own mount";
  EXPECT_EQ(receiver->GetStatus(), Status::SERVING);

  receiver->Kick();
  receiver->Process();
  EXPECT_EQ(own->ReceiverSize(), 0u);
  EXPECT_EQ(spare->ReceiverSize(), 0u);
}

// A fallback deleted while a listener plays it still has the listener-remove call that its
// listener-add call admitted the listener for: the listener leaves it while still holding it.
TEST_F(ReceiverStreamTest, ADeletedFallbackIsToldOfTheListenerLeavingIt) {
  testsupport::NotifyPeer peer;
  auto own = AddMount("/own", 1, {{"Backup", "/spare"}});
  auto spare = AddMount("/spare", 2,
                        {{"Auth", "1"},
                         {"NotifyListenerAdd", peer.Url("/add")},
                         {"NotifyListenerRemove", peer.Url("/remove")}});
  auto live = Feed(own, "Own");
  auto spare_source = Feed(spare, "Spare");
  testsupport::LoopbackConnection conn;
  auto receiver = std::make_shared<Receiver>(conn.server);
  Listen(*receiver, conn, "/own");
  ASSERT_EQ(receiver->GetStatus(), Status::SERVING);

  live->Disconnect();
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        receiver->Process();
        return receiver->ActiveMount() == "/spare";
      },
      5s));
  MountList::Remove(spare);
  spare_source->Disconnect();
  spare.reset();
  Feed(own, "Own again");
  receiver->Process();
  EXPECT_EQ(receiver->ActiveMount(), "") << "back on its own mount";
  EXPECT_TRUE(peer.WaitCount("listener_remove", "%2Fspare", 1, 5s));

  receiver->Kick();
  receiver->Process();
  EXPECT_EQ(receiver->GetStatus(), Status::FINISHED);
}

// A listener whose source leaves before its first audio byte waits for the next source as one
// that has been playing would: ClientTimeout counts from its connection, not from no byte ever.
TEST_F(ReceiverStreamTest, AListenerWithoutAudioYetWaitsWhenItsSourceLeaves) {
  auto own = AddMount("/own", 1, {});
  auto live = Feed(own, "Own");
  testsupport::LoopbackConnection conn;
  auto receiver = std::make_shared<Receiver>(conn.server);
  Listen(*receiver, conn, "/own");
  ASSERT_EQ(receiver->GetStatus(), Status::SERVING);
  EXPECT_EQ(conn.Receive().rfind("HTTP/1.0 200 OK\r\n", 0), 0u);

  live->Disconnect();
  receiver->Process();
  EXPECT_EQ(receiver->GetStatus(), Status::SERVING) << "waits for a source";
  EXPECT_EQ(own->ReceiverSize(), 1u);

  receiver->Kick();
  receiver->Process();
  EXPECT_EQ(own->ReceiverSize(), 0u);
}

// A listener's request keeps no panel session for the stream's life and is sent no cookie; a
// session its cookie names stays as it was.
TEST_F(ReceiverStreamTest, AListenerKeepsNoSessionOfItsOwn) {
  auto a = AddMount("/a", 1, {});
  Feed(a, "Station A");
  const std::size_t before = SessionList::Count();
  testsupport::LoopbackConnection conn;
  auto receiver = std::make_shared<Receiver>(conn.server);
  Listen(*receiver, conn, "/a");
  ASSERT_EQ(receiver->GetStatus(), Status::SERVING);
  const std::string header = conn.Receive();
  EXPECT_EQ(header.find("Set-Cookie"), std::string::npos) << header;
  EXPECT_EQ(SessionList::Count(), before) << "a session was kept for the listener";

  const std::string named = SessionList::Add("127.0.0.1", "", "");
  testsupport::LoopbackConnection with_cookie;
  auto panel_user = std::make_shared<Receiver>(with_cookie.server);
  with_cookie.Send("GET /a HTTP/1.1\r\nCookie: " + std::string(SessionList::kCookieName) + "=" +
                   named + "\r\n\r\n");
  for (int i = 0; i < 100 && panel_user->GetStatus() == Status::READING_REQUEST; ++i) {
    panel_user->Process();
  }
  EXPECT_NE(SessionList::Get(named), nullptr) << "the named session was dropped";
  EXPECT_EQ(SessionList::Count(), before + 1);
  for (const auto& r : {receiver, panel_user}) {
    r->Kick();
    r->Process();
  }
  SessionList::Remove(named);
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

// Small socket buffers on both ends, so that a listener that does not read fills them soon.
void ShrinkBuffers(testsupport::LoopbackConnection& conn) {
  const int size = 4096;
  setsockopt(conn.client, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(conn.server->Descriptor(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

// Hands the receiver packets of the buffer it has joined, as that buffer's pass would.
class PacketFeed {
public:
  explicit PacketFeed(Receiver& r) : receiver(r) {}
  void Hand(std::size_t bytes) {
    auto packet = std::make_shared<Buffer>();
    packet->data.assign(bytes, '\0');
    packet->size = bytes;
    packet->sequence = ++sequence;
    packet->origin = ReceiverTestPeer::Joined(receiver);
    receiver.OnNewLink(std::make_shared<PacketLink>(packet));
  }

private:
  Receiver& receiver;
  std::uint64_t sequence = 0;
};

// Hands the receiver packets of the buffer it had joined when the feed was made, chained as that
// buffer chains them, so that whoever holds a link holds every later packet; keeps the packets'
// lives in view.
class ChainFeed {
public:
  explicit ChainFeed(Receiver& r) : receiver(r), origin(ReceiverTestPeer::Joined(r)) {}
  void Hand(std::size_t bytes) {
    auto packet = std::make_shared<Buffer>();
    packet->data.assign(bytes, '\0');
    packet->size = bytes;
    packet->sequence = ++sequence;
    packet->origin = origin;
    auto link = std::make_shared<PacketLink>(packet);
    if (last) {
      last->next = link;
    }
    last = link;
    handed.push_back(packet);
    receiver.OnNewLink(link);
  }
  // Packets handed from the `first`-th on that somebody besides the feed's last link holds.
  std::size_t AliveFrom(std::size_t first) const {
    std::size_t alive = 0;
    for (std::size_t i = first; i + 1 < handed.size(); ++i) {
      alive += handed[i].expired() ? 0 : 1;
    }
    return alive;
  }
  std::size_t Count() const { return handed.size(); }

private:
  Receiver& receiver;
  const void* const origin;
  std::uint64_t sequence = 0;
  std::shared_ptr<PacketLink> last;
  std::vector<std::weak_ptr<Buffer>> handed;
};

// A listener that stopped reading, whose passes do not come while its buffer hands on twice the
// ceiling: it lets go of its queue at the ceiling and takes nothing after, and the rest of its
// answer holds the packets it was written from, not their links (which would hold everything
// handed on after them). The next pass ends it for its queue.
TEST_F(ReceiverStreamTest, AListenerThatDoesNotReadHoldsNothingPastTheCeilingWhateverItsPasses) {
  ConnectionWatch::Start();
  auto mount = AddMount("/stuck", 1, {});
  Feed(mount, "Station");
  testsupport::LoopbackConnection conn;
  ShrinkBuffers(conn);
  auto receiver = std::make_shared<Receiver>(conn.server);
  Listen(*receiver, conn, "/stuck");
  ASSERT_EQ(receiver->GetStatus(), Status::SERVING);
  ChainFeed feed(*receiver);
  const std::uint64_t packet = 16384;
  for (int i = 0; i < 64 && receiver->PollDelayMs() < 1000; ++i) {
    feed.Hand(packet);
    receiver->Process();
  }
  ASSERT_GT(receiver->PollDelayMs(), 1000) << "the listener did not come to wait for room";
  const std::size_t blocked_at = feed.Count();

  while ((feed.Count() - blocked_at) * packet <= 2 * Receiver::kQueueCeiling) {
    feed.Hand(packet);
  }
  EXPECT_EQ(ReceiverTestPeer::QueuedPackets(*receiver), 0u);
  EXPECT_EQ(feed.AliveFrom(blocked_at), 0u)
      << "of " << feed.Count() - blocked_at << " packets handed since the listener blocked";
  EXPECT_EQ(receiver->PollDelayMs(), 0) << "the ceiling wakes the listener";
  receiver->Process();
  EXPECT_EQ(receiver->GetStatus(), Status::CLOSING);
  EXPECT_EQ(receiver->LastError(), ENOBUFS);
  receiver->Process();
  ConnectionWatch::Stop();
}

// Reads whatever has come, without waiting; answers the byte count.
std::size_t ReadSome(int fd) {
  std::vector<char> chunk(65536);
  std::size_t total = 0;
  for (;;) {
    const ssize_t n = recv(fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
    if (n <= 0) {
      return total;
    }
    total += static_cast<std::size_t>(n);
  }
}

// A listener whose client stops reading: once its connection takes no more, it asks for no
// pass until the connection watch tells of room, its queue passes the limit, or its time limits
// (the send's no-progress limit, the mount's listener timer) fall due.
TEST_F(ReceiverStreamTest, AListenerThatCannotSendWaitsForRoomOrItsLimits) {
  struct Case {
    const char* name;
    const char* listener_timer; // minutes
    int aged;                   // seconds since the connect
    long long least_ms;
    long long most_ms;
  };
  // The no-progress limit: 15 s after the last byte the connection took, on the whole-second
  // clock; the timer: a minute after the connect.
  const Case cases[] = {
      {"no-progress limit", "0", 0, 15000, 17000},
      {"listener timer", "1", 55, 5000, 7000},
  };
  ConnectionWatch::Start();
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    const std::string path = "/blocked" + std::to_string(id);
    auto mount = AddMount(path, id, {{"ListenerTimer", c.listener_timer}});
    Feed(mount, "Station");
    testsupport::LoopbackConnection conn;
    ShrinkBuffers(conn);
    auto receiver = std::make_shared<Receiver>(conn.server);
    Listen(*receiver, conn, path);
    ASSERT_EQ(receiver->GetStatus(), Status::SERVING);
    ReceiverTestPeer::Age(*receiver, c.aged);
    PacketFeed feed(*receiver);
    for (int i = 0; i < 64 && receiver->PollDelayMs() < 1000; ++i) {
      feed.Hand(16384);
      receiver->Process();
    }
    const long long waiting = receiver->PollDelayMs();
    EXPECT_GE(waiting, c.least_ms) << "a blocked listener is passed before its limits";
    EXPECT_LE(waiting, c.most_ms);
    EXPECT_EQ(receiver->Poll(1), ThreadPool::Priority::NONE);

    // The client reads again: room wakes the listener through the watch, and the pass sends
    // what waited.
    ASSERT_TRUE(testsupport::WaitFor(
        [&] {
          ReadSome(conn.client);
          return receiver->PollDelayMs() == 0;
        },
        2s))
        << "room to send did not wake the listener";
    EXPECT_EQ(receiver->Poll(1), ThreadPool::Priority::LOW);
    receiver->Process();
    EXPECT_TRUE(testsupport::WaitFor([&] { return ReadSome(conn.client) > 0; }, 2s));
    receiver->Kick();
    receiver->Process();
    EXPECT_EQ(receiver->GetStatus(), Status::FINISHED);
  }
  ConnectionWatch::Stop();
}

// Its queue passing the limit wakes a blocked listener at once; that pass ends it.
TEST_F(ReceiverStreamTest, ABlockedListenerWhoseQueuePassesTheLimitIsEnded) {
  ConnectionWatch::Start();
  auto mount = AddMount("/full", 1, {});
  Feed(mount, "Station");
  testsupport::LoopbackConnection conn;
  ShrinkBuffers(conn);
  auto receiver = std::make_shared<Receiver>(conn.server);
  Listen(*receiver, conn, "/full");
  ASSERT_EQ(receiver->GetStatus(), Status::SERVING);
  PacketFeed feed(*receiver);
  for (int i = 0; i < 64 && receiver->PollDelayMs() < 1000; ++i) {
    feed.Hand(16384);
    receiver->Process();
  }
  ASSERT_GT(receiver->PollDelayMs(), 1000) << "the listener did not come to wait for room";
  const std::uint64_t packet = 16384;
  while (ReceiverTestPeer::QueuedBytes(*receiver) + packet <= Receiver::kMaxQueuedBytes) {
    feed.Hand(packet);
  }
  EXPECT_GT(receiver->PollDelayMs(), 0) << "woken below the limit";
  feed.Hand(packet);
  EXPECT_EQ(receiver->PollDelayMs(), 0) << "the queue passed the limit unseen";
  receiver->Process();
  EXPECT_EQ(receiver->GetStatus(), Status::CLOSING);
  receiver->Process();
  EXPECT_EQ(mount->ReceiverSize(), 0u) << "the closing pass did not leave the mount";
  ConnectionWatch::Stop();
}

// The buffer's pass hands packets on beside the listener's own: one that found the listener
// still joined may push its packet after the closing pass has let go of the queue. The ended
// listener, whose rest waits for a peer that does not read, keeps none of it: whoever holds a
// link holds every packet handed on after it, and the stream goes on.
TEST_F(ReceiverStreamTest, AnEndedListenerKeepsNoPacketHandedOnAsItEnds) {
  ConnectionWatch::Start();
  auto mount = AddMount("/ended", 1, {});
  FeedKept(mount, "Station", 1);
  testsupport::LoopbackConnection conn;
  ShrinkBuffers(conn);
  auto receiver = std::make_shared<Receiver>(conn.server);
  Listen(*receiver, conn, "/ended");
  ASSERT_EQ(receiver->GetStatus(), Status::SERVING);
  const void* joined = ReceiverTestPeer::Joined(*receiver);
  ASSERT_NE(joined, nullptr);
  ChainFeed feed(*receiver);
  const std::uint64_t packet = 16384;
  for (int i = 0; i < 64 && receiver->PollDelayMs() < 1000; ++i) {
    feed.Hand(packet);
    receiver->Process();
  }
  ASSERT_GT(receiver->PollDelayMs(), 1000) << "the listener did not come to wait for room";
  while (ReceiverTestPeer::QueuedBytes(*receiver) <= Receiver::kMaxQueuedBytes) {
    feed.Hand(packet);
  }
  receiver->Process();
  ASSERT_EQ(receiver->GetStatus(), Status::CLOSING);
  receiver->Process();
  ASSERT_EQ(receiver->GetStatus(), Status::CLOSING) << "the rest of its answer waits for the peer";
  ASSERT_EQ(ReceiverTestPeer::Joined(*receiver), nullptr);

  // A hand-on that read the listener as joined just before the closing pass pushes after it.
  ReceiverTestPeer::Join(*receiver, joined);
  const std::size_t late = feed.Count();
  feed.Hand(packet);
  ReceiverTestPeer::Join(*receiver, nullptr);
  for (int i = 0; i < 8; ++i) {
    feed.Hand(packet);
  }
  EXPECT_EQ(ReceiverTestPeer::QueuedPackets(*receiver), 0u);
  EXPECT_EQ(feed.AliveFrom(late), 0u)
      << "of " << feed.Count() - late << " packets handed on since the listener ended";
  ConnectionWatch::Stop();
}

} // namespace
