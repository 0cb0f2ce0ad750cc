#include "stream/ReceiverList.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "core/Config.h"
#include "core/ThreadPool.h"
#include "server/Socket.h"
#include "stream/Receiver.h"
#include "support/EventLogTap.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;

// A loopback connection: the accepted end wrapped in a Socket as the listener does it, and the
// raw client end.
struct Connection {
  Connection() {
    signal(SIGPIPE, SIG_IGN);
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    listen(lfd, 1);
    socklen_t len = sizeof(addr);
    getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
    client = socket(AF_INET, SOCK_STREAM, 0);
    connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    int fd = accept(lfd, nullptr, nullptr);
    close(lfd);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
    server = std::make_shared<Socket>(fd);
  }
  ~Connection() { close(client); }

  // True when the server side ended the connection within the deadline.
  bool Ended(std::chrono::milliseconds timeout) const {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char byte;
    return recv(client, &byte, 1, 0) == 0;
  }
  // True when the connection is still open (nothing to read, no end of stream).
  bool StillOpen() const {
    char byte;
    return recv(client, &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
  }

  int client = -1;
  std::shared_ptr<Socket> server;
};

TEST(Receiver, StartsWithTheConnectionsAddressesAndAFreshIdentifier) {
  Connection a;
  Connection b;
  auto first = std::make_shared<Receiver>(a.server);
  auto second = std::make_shared<Receiver>(b.server);
  EXPECT_EQ(first->GetIP(), "127.0.0.1");
  EXPECT_EQ(first->GetHostname(), "127.0.0.1") << "the address until a lookup replaces it";
  EXPECT_EQ(first->GetLocalIP(), "127.0.0.1");
  EXPECT_EQ(first->GetStatus(), Receiver::ReceiverStatus::READING_REQUEST);
  EXPECT_FALSE(first->GetUUID().empty());
  EXPECT_NE(first->GetUUID(), second->GetUUID());
  EXPECT_TRUE(a.StillOpen()) << "construction does no input or output";
}

TEST(ReceiverList, DrawsIdentifiersWithoutDuplicatesOnAnEmptyRegistry) {
  testsupport::EventLogTap log;
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    seen.insert(ReceiverList::GenerateUUID());
  }
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_EQ(log.Count("Duplicate UUID"), 0);
  EXPECT_EQ(ReceiverList::Count(), 0u) << "drawing reserves nothing";
}

TEST(ReceiverList, AddsLooksUpAndRemovesByIdentifier) {
  Connection c;
  auto receiver = std::make_shared<Receiver>(c.server);
  std::string id = receiver->GetUUID();
  ASSERT_EQ(ReceiverList::GetReceiver(id), nullptr);

  ReceiverList::Add(receiver);
  EXPECT_EQ(ReceiverList::GetReceiver(id), receiver);
  EXPECT_EQ(ReceiverList::Count(), 1u);

  Connection other;
  auto stranger = std::make_shared<Receiver>(other.server);
  ReceiverList::Remove(stranger);  // never added: nothing changes
  EXPECT_EQ(ReceiverList::GetReceiver(id), receiver);
  EXPECT_EQ(ReceiverList::Count(), 1u);

  ReceiverList::Remove(receiver);
  EXPECT_EQ(ReceiverList::GetReceiver(id), nullptr);
  EXPECT_EQ(ReceiverList::Count(), 0u);
  EXPECT_EQ(ReceiverList::GetReceiver("no-such-id"), nullptr);
}

TEST(Receiver, AsksForAPassOnlyWhenNoneIsQueuedOrRunning) {
  Connection c;
  auto receiver = std::make_shared<Receiver>(c.server);
  // The first pass is queued by ReceiverList::Add itself, so polls stay quiet until it ran.
  EXPECT_EQ(receiver->Poll(1000), ThreadPool::Priority::NONE);
  EXPECT_EQ(receiver->Poll(1000), ThreadPool::Priority::NONE);

  receiver->Process();
  EXPECT_EQ(receiver->GetStatus(), Receiver::ReceiverStatus::FINISHED);
  EXPECT_TRUE(c.Ended(2s)) << "the pass ended the connection";

  EXPECT_EQ(receiver->Poll(1), ThreadPool::Priority::LOW) << "the pass cleared its flag";
  EXPECT_EQ(receiver->Poll(1), ThreadPool::Priority::NONE) << "already asked";
  receiver->Process();  // a finished receiver only leaves the registry again
  receiver->Kick();
  EXPECT_EQ(receiver->Poll(0), ThreadPool::Priority::LOW) << "a kicked receiver asks at once";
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
  Connection c;
  auto receiver = std::make_shared<Receiver>(c.server);
  std::string id = receiver->GetUUID();
  ReceiverList::Add(receiver);
  receiver.reset();
  expect(ReceiverList::GetReceiver(id) != nullptr, "registered");
  expect(c.StillOpen(), "no pass before the pool starts");

  ThreadPool::Start();
  expect(c.Ended(3s), "the queued first pass ran on the pool");
  expect(testsupport::WaitFor([&] { return ReceiverList::GetReceiver(id) == nullptr; }, 3s),
         "the finished receiver left the registry");
  ThreadPool::WaitForStop();
  std::exit(ok ? 0 : 1);
}

TEST(ReceiverList, FirstPassIsQueuedAtOnceAndRunsWhenThePoolStarts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(FirstPassWaitsForThePoolAndThenRuns(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
