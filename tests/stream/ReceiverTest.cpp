/*
 * Drives a Receiver over a real loopback connection and checks when it asks for a pass, what a
 * pass does and which packets it queues. Most tests play the thread pool by hand on one thread:
 * Poll says whether a pass is due, Process runs it. A new Receiver counts as already queued, so a
 * test that wants an answer from Poll runs Process first. Peer reaches the state that has no
 * public setter, such as the countdown, the process lock and the joined buffer. The last test
 * repeats the cycle with real threads, where the order of calls is left to chance.
 */
#include "stream/Receiver.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/Config.h"
#include "packet/Buffer.h"
#include "process/Hooks.h"
#include "server/Request.h"
#include "server/UserManagement.h"
#include "stream/Mount.h"
#include "support/ReceiverTestPeer.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using Status = Receiver::ReceiverStatus;
using Priority = ThreadPool::Priority;
using Peer = ReceiverTestPeer;

std::shared_ptr<Buffer> Packet(std::uint64_t size) {
  auto packet = std::make_shared<Buffer>();
  // The payload and the separate size field are kept equal here, because the byte counts checked
  // below are worked out from the size passed in.
  packet->data.assign(size, 'x');
  packet->size = size;
  return packet;
}

TEST(Receiver, StartsWithTheConnectionsAddressesAndNoOutput) {
  testsupport::LoopbackConnection a;
  testsupport::LoopbackConnection b;
  auto first = std::make_shared<Receiver>(a.server);
  auto second = std::make_shared<Receiver>(b.server);
  EXPECT_EQ(first->GetIP(), "127.0.0.1");
  EXPECT_EQ(first->GetHostname(), "127.0.0.1") << "the address until a lookup replaces it";
  EXPECT_EQ(first->GetLocalIP(), "127.0.0.1");
  EXPECT_EQ(first->GetStatus(), Status::READING_REQUEST);
  EXPECT_NE(first->GetUUID(), second->GetUUID());
  EXPECT_EQ(first->GetMount(), nullptr);
  EXPECT_EQ(first->ActiveMount(), "");
  EXPECT_EQ(first->LastError(), 0);
  EXPECT_EQ(first->GetBitrate(true), 0u);
  // Starts as true so that the EXPECT_FALSE below passes only if Receive itself found the
  // connection open.
  bool closed = true;
  EXPECT_EQ(a.Receive(&closed, 50ms), "");
  EXPECT_FALSE(closed) << "construction does no input or output";
}

// Each row: the state set before one Poll, and its answer.
TEST(Receiver, PollAnswersByStateCountdownAndKick) {
  // One row is written into a receiver that has had its first pass. Poll takes elapsed off the
  // countdown and a pass is due at 0 or below: 200 - 50 leaves 150 and gives NONE, 200 - 200
  // leaves 0 and gives LOW. A kick overrides both the countdown and the NORMAL that a closing
  // receiver with a mount would get.
  struct Case {
    const char* what;
    Status status;
    std::int64_t countdown;
    long long elapsed;
    int packets;
    bool kick;
    bool with_mount;
    Priority expected;
  };
  const Case cases[] = {
      {"a requesting receiver that is due", Status::READING_REQUEST, 0, 1, 0, false, false,
       Priority::LOW},
      {"the countdown stays above 0", Status::READING_REQUEST, 200, 50, 0, false, false,
       Priority::NONE},
      {"the countdown reaches exactly 0", Status::READING_REQUEST, 200, 200, 0, false, false,
       Priority::LOW},
      {"streaming, overdue with packets waiting", Status::SERVING, -10000, 1, 3, false, true,
       Priority::LOW},
      {"closing without a mount", Status::CLOSING, -10000, 1, 0, false, false, Priority::LOW},
      {"closing with a mount that has no source", Status::CLOSING, 0, 1, 0, false, true,
       Priority::NORMAL},
      {"closing with its mount, but kicked", Status::CLOSING, 0, 1, 0, true, true, Priority::LOW},
      {"kicked with a long countdown", Status::SERVING, 100000, 1, 0, true, false, Priority::LOW},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::LoopbackConnection conn;
    auto receiver = std::make_shared<Receiver>(conn.server);
    ASSERT_EQ(receiver->Poll(c.elapsed), Priority::NONE) << "the first pass is queued already";
    EXPECT_EQ(receiver->PollDelayMs(), ThreadPool::kWaitForWake) << "no poll while queued";
    receiver->Process(); // clears the flag the constructor set
    EXPECT_GT(receiver->PollDelayMs(), 0) << "nothing arrived: no pass on the next cycle";
    EXPECT_EQ(receiver->Poll(1), Priority::NONE) << "nothing arrived: no pass yet";
    // The Poll just above answered NONE because the receiver still waits for input. That wait has
    // to end before the row's state is set, or it would hide the effect of the status and
    // countdown.
    Peer::StopWaiting(*receiver);
    Peer::SetStatus(*receiver, c.status);
    Peer::SetCountdown(*receiver, c.countdown);
    if (c.with_mount) {
      Peer::SetMount(*receiver, std::make_shared<Mount>("/m", -1, std::make_shared<ConfigNode>()));
    }
    for (int i = 0; i < c.packets; ++i) {
      auto packet = Packet(10);
      receiver->OnNewPacket(packet);
    }
    if (c.kick) {
      receiver->Kick();
      EXPECT_EQ(receiver->PollDelayMs(), 0) << "a kick makes it due at once";
    }
    EXPECT_EQ(receiver->Poll(c.elapsed), c.expected);
    if (c.expected != Priority::NONE) {
      // Zero elapsed time leaves the countdown alone, so this NONE comes from the pass already
      // asked for. Only a run of Process makes the receiver ready to ask again.
      EXPECT_EQ(receiver->Poll(0), Priority::NONE) << "asked once until the pass has run";
      EXPECT_EQ(receiver->PollDelayMs(), ThreadPool::kWaitForWake)
          << "the pass asks for the next poll itself";
    } else {
      // Reached by the 200 and 50 row: the countdown and the delay must both be 150, so the
      // manager can sleep exactly that long.
      EXPECT_EQ(Peer::Countdown(*receiver), c.countdown - c.elapsed);
      EXPECT_EQ(receiver->PollDelayMs(), c.countdown - c.elapsed) << "due when the pause ends";
    }
  }
}

TEST(Receiver, PollAndPassYieldToAHeldProcessLock) {
  testsupport::LoopbackConnection conn;
  auto receiver = std::make_shared<Receiver>(conn.server);
  receiver->Process();
  // Sent before the lock is taken, so there is real work waiting and only the lock can explain why
  // Poll and Process do nothing.
  conn.Send("GET /nowhere HTTP/1.0\r\n\r\n");

  spinlock& lock = Peer::ProcessLock(*receiver);
  lock.lock(); // a switching operation runs
  // Poll and Process run on the very thread that holds the lock, so they must give up at once;
  // waiting for it would hang the test.
  EXPECT_EQ(receiver->Poll(1), Priority::NONE);
  receiver->Process(); // a pass queued meanwhile returns at once
  lock.unlock();
  bool closed = true;
  EXPECT_EQ(conn.Receive(&closed, 100ms), "") << "the skipped pass did not touch the connection";
  EXPECT_FALSE(closed);

  EXPECT_EQ(receiver->Poll(1), Priority::LOW) << "the skipped pass left the flag cleared";
  receiver->Process();
  EXPECT_NE(conn.Receive(&closed).find(" 404 "), std::string::npos);
  EXPECT_TRUE(closed);
  EXPECT_EQ(receiver->GetStatus(), Status::FINISHED);
}

TEST(Receiver, PacketsQueueBelowTheCeilingUntilTheClosingPassDropsThem) {
  testsupport::LoopbackConnection conn;
  auto receiver = std::make_shared<Receiver>(conn.server);
  receiver->Process();
  for (int i = 0; i < 3; ++i) {
    // Each packet is half the ceiling, so the total goes to about 0.5, 1 and 1.5 times the
    // ceiling. The third one carries the queue past it and is still kept.
    auto packet = Packet(Receiver::kMaxQueuedBytes / 2);
    receiver->OnNewPacket(packet);
  }
  EXPECT_EQ(Peer::QueuedPackets(*receiver), 3u)
      << "below the ceiling, no limit is tested when queueing";
  EXPECT_EQ(Peer::QueuedBytes(*receiver), 3 * (Receiver::kMaxQueuedBytes / 2));

  // With so long a countdown, only the kick can make the next Poll answer LOW.
  Peer::SetCountdown(*receiver, 100000);
  receiver->Kick();
  EXPECT_EQ(receiver->Poll(1), Priority::LOW) << "a kick asks for a pass at once";
  receiver->Process();
  EXPECT_EQ(receiver->GetStatus(), Status::FINISHED);
  EXPECT_EQ(Peer::QueuedPackets(*receiver), 0u);
  EXPECT_EQ(Peer::QueuedBytes(*receiver), 0u);
  EXPECT_TRUE(conn.Ended(1s));
}

TEST(Receiver, TakesNoPacketOfABufferItHasLeft) {
  // Straggling packets of a buffer left for another would play after the new one's.
  testsupport::LoopbackConnection conn;
  auto receiver = std::make_shared<Receiver>(conn.server);
  // These two integers only lend their addresses as distinct buffer identities; their values play
  // no part.
  int left = 0;
  int joined = 0;
  auto from = [](const void* buffer) {
    auto packet = Packet(10);
    packet->origin = buffer;
    return packet;
  };
  Peer::Join(*receiver, &left);
  auto first = from(&left);
  receiver->OnNewPacket(first);
  Peer::Join(*receiver, &joined);
  // The queue holds one packet from before the switch. The packet from left is now refused and the
  // one from joined is taken, which makes 2. Switching filters arrivals but does not remove what
  // was queued earlier.
  for (const void* origin : {static_cast<const void*>(&left), static_cast<const void*>(&joined)}) {
    auto packet = from(origin);
    receiver->OnNewPacket(packet);
  }
  EXPECT_EQ(Peer::QueuedPackets(*receiver), 2u) << "the one before the switch and the new one";
  Peer::Join(*receiver, nullptr);
  auto late = from(&joined);
  receiver->OnNewPacket(late);
  EXPECT_EQ(Peer::QueuedPackets(*receiver), 2u) << "a receiver that left every buffer takes none";
}

// The administrator's form, whose body the panel reads once the login is judged.
class AdminForm : public ::testing::Test {
protected:
  void SetUp() override {
    Hooks::Install();
    auto boss = UserList::Add("boss", "pw");
    boss->SetGroup(User::UserGroup::ADMINISTRATOR);
    boss->AddProperty(-1, "*", User::RequestProperty::ALL);
  }
  // The user list is reached through static calls and outlives the fixture, so the user is removed
  // to keep it out of later tests.
  void TearDown() override { UserList::Remove("boss"); }
  // The length is only what the header declares. The caller appends the body, and so decides how
  // much of it is still missing.
  static std::string Head(int length) {
    return "POST /admin/metadata HTTP/1.0\r\nAuthorization: Basic Ym9zczpwdw==\r\n"
           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(length) + "\r\n\r\n";
  }
};

// A pass takes what has arrived of a body and returns: a client that sends its body slowly
// holds no worker. The pool's stop still ends the connection.
TEST_F(AdminForm, APassNeverWaitsForTheRestOfABody) {
  testsupport::LoopbackConnection conn;
  auto receiver = std::make_shared<Receiver>(conn.server);
  conn.Send(Head(100) + "name=");
  // The first pass reads the header and the body's first bytes.
  receiver->Process();
  // The clock starts after the first pass, so the work on the header is not counted. The two timed
  // passes find 5 of 100 body bytes and nothing new.
  const auto start = std::chrono::steady_clock::now();
  receiver->Process();
  receiver->Process();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 300ms)
      << "a pass waited for the rest of the body";
  EXPECT_EQ(receiver->GetStatus(), Status::READING_REQUEST);
  receiver->SignalStop();
  receiver->Process();
  EXPECT_EQ(receiver->GetStatus(), Status::FINISHED);
  EXPECT_TRUE(conn.Ended(1s));
}

// A pass that ends waiting for more of a body has the connection looked at again within a few
// milliseconds, not at the end of its countdown, and is asked for once the bytes are there.
TEST_F(AdminForm, AReceiverWaitingForABodyIsPolledSoonAndAskedForWhenBytesArrive) {
  testsupport::LoopbackConnection conn;
  auto receiver = std::make_shared<Receiver>(conn.server);
  conn.Send(Head(10) + "name=");
  receiver->Process();
  receiver->Process();
  ASSERT_EQ(receiver->GetStatus(), Status::READING_REQUEST);
  const long long delay = receiver->PollDelayMs();
  EXPECT_GT(delay, 0) << "nothing arrived: no poll on every cycle";
  EXPECT_LE(delay, 10) << "the connection is looked at again soon";
  // The whole delay is used up and still no pass is asked for, since no bytes came. The receiver
  // then sets itself a new short delay, checked below to be 1 to 10 ms.
  EXPECT_EQ(receiver->Poll(delay), Priority::NONE) << "nothing to read yet";
  EXPECT_GT(receiver->PollDelayMs(), 0);
  EXPECT_LE(receiver->PollDelayMs(), 10);

  // Five bytes, which with the five of "name=" complete the declared length of 10.
  conn.Send("a=1&b");
  // Polled repeatedly because the bytes need a moment to arrive. The first LOW must be caught
  // here, as further polls answer NONE until the pass has run.
  ASSERT_TRUE(testsupport::WaitFor([&] { return receiver->Poll(1) == Priority::LOW; }, 1s))
      << "the rest of the body did not ask for a pass";
  receiver->SignalStop();
  receiver->Process();
  EXPECT_EQ(receiver->GetStatus(), Status::FINISHED);
}

TEST(Receiver, AccessRecordDescribesTheRequestAndTheConnection) {
  testsupport::LoopbackConnection conn;
  auto receiver = std::make_shared<Receiver>(conn.server);
  conn.Send("GET /live?x=1 HTTP/1.0\r\nUser-Agent: probe/1\r\n\r\n");
  // The request is read directly instead of through Process, so no response is produced and the
  // status and byte count below stay 0.
  auto request = Peer::CurrentRequest(*receiver);
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        request->ReadRequest();
        return request->Complete();
      },
      2s));
  Log::ReceiverStats stats = receiver->GetLogStats();
  EXPECT_EQ(stats.cs_method, "GET");
  EXPECT_EQ(stats.cs_uri_stem, "/live");
  EXPECT_EQ(stats.cs_uri_query, "?x=1");
  EXPECT_EQ(stats.user_agent, "probe/1");
  EXPECT_EQ(stats.c_ip, "127.0.0.1");
  EXPECT_EQ(stats.s_ip, "127.0.0.1");
  EXPECT_EQ(stats.s_dns, "localhost");
  EXPECT_EQ(stats.sc_status, 0) << "no response yet";
  EXPECT_EQ(stats.sc_bytes, 0u);
  EXPECT_EQ(stats.cs_version, "");
  EXPECT_EQ(stats.metatitle, "");
}

// The pool's manager and one worker, as the pool drives them: the manager polls and queues,
// the worker runs what was queued, and a packet buffer and a kick arrive from other threads.
// A pass is never queued twice, and the kick ends the receiver.
TEST(Receiver, ManagerWorkerAndFeederNeverQueueAPassTwice) {
  testsupport::LoopbackConnection conn;
  auto receiver = std::make_shared<Receiver>(conn.server);
  std::atomic<int> queued{1}; // the constructor's first pass
  std::atomic<bool> twice{false};
  std::atomic<bool> done{false};

  std::thread manager([&] {
    while (!done.load()) {
      // The counter is raised only when Poll asks for a pass. An old value of 0 is right; anything
      // higher means an earlier pass was still waiting to be taken.
      if (receiver->Poll(1) != Priority::NONE && queued.fetch_add(1) != 0) {
        twice.store(true);
      }
    }
  });
  std::thread worker([&] {
    while (!done.load()) {
      if (queued.load() > 0) {
        // Lowered before the pass runs, because Process lets the manager ask again. Lowering it
        // afterwards could make a rightful new pass look like a second one.
        queued.fetch_sub(1);
        receiver->Process();
        if (receiver->GetStatus() == Status::FINISHED) {
          done.store(true);
        }
      }
    }
  });
  std::thread feeder([&] {
    for (int i = 0; i < 200; ++i) {
      auto packet = Packet(100);
      receiver->OnNewPacket(packet);
    }
    receiver->Kick();
  });
  feeder.join();
  bool finished = testsupport::WaitFor([&] { return done.load(); }, 5s);
  // Set again in case the wait timed out; otherwise both loops would run on and the joins would
  // never return.
  done.store(true);
  manager.join();
  worker.join();
  EXPECT_TRUE(finished) << "the kick closed the receiver";
  EXPECT_FALSE(twice.load()) << "a pass was queued while another was queued or running";
  EXPECT_TRUE(conn.Ended(1s));
}

} // namespace
