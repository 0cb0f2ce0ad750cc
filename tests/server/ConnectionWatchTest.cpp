// The connection watch: a look answers "maybe readable" until the watch has seen the descriptor
// quiet, and again after bytes, the end of the stream or a stop; a wake-up is called for each
// of those until its owner forgets it, which never ends the wake-up of the number's next owner.
// A write wake-up is called once, when a full connection has room again or its peer ends.

#include "server/ConnectionWatch.h"

#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/Socket.h"
#include "support/EventLogTap.h"
#include "support/Patterns.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;

class ConnectionWatchTest : public ::testing::Test {
protected:
  // Fills what the first end can send until it takes no more.
  void FillFirstEnd() {
    fcntl(ends_[0], F_SETFL, fcntl(ends_[0], F_GETFL, 0) | O_NONBLOCK);
    const std::vector<char> chunk(4096, 'f');
    while (write(ends_[0], chunk.data(), chunk.size()) > 0) {
    }
    ASSERT_EQ(errno, EAGAIN);
  }
  // Reads everything the second end has been sent.
  void DrainSecondEnd() {
    fcntl(ends_[1], F_SETFL, fcntl(ends_[1], F_GETFL, 0) | O_NONBLOCK);
    std::vector<char> chunk(65536);
    while (read(ends_[1], chunk.data(), chunk.size()) > 0) {
    }
  }
  // Whether the watch has dealt with every event before now: a wake-up registered now on a
  // pair of its own, for bytes already there, has been called.
  static bool WatchCaughtUp() {
    int pair[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0 || write(pair[1], "s", 1) != 1) {
      return false;
    }
    std::atomic<bool> called{false};
    ConnectionWatch::WakeWhenReadable(pair[0], &called, [&called] { called.store(true); });
    const bool caught_up = testsupport::WaitFor([&] { return called.load(); }, 2s);
    ConnectionWatch::Forget(&called);
    close(pair[0]);
    close(pair[1]);
    return caught_up;
  }

  void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends_), 0); }
  void TearDown() override {
    ConnectionWatch::Stop();
    for (int fd : ends_) {
      if (fd >= 0) {
        close(fd);
      }
    }
  }
  bool BecomesReadable() {
    return testsupport::WaitFor([&] { return ConnectionWatch::TakeReadable(ends_[0]); }, 2s);
  }
  int ends_[2] = {-1, -1};
};

TEST_F(ConnectionWatchTest, WithoutTheWatchEveryLookIsMaybe) {
  EXPECT_FALSE(ConnectionWatch::Watch(ends_[0]));
  EXPECT_TRUE(ConnectionWatch::TakeReadable(ends_[0]));
  EXPECT_TRUE(ConnectionWatch::TakeReadable(ends_[0]));
}

TEST_F(ConnectionWatchTest, MarksBytesAndTheEndOfTheStream) {
  ConnectionWatch::Start();
  EXPECT_TRUE(ConnectionWatch::TakeReadable(ends_[1])) << "not watched";
  ASSERT_TRUE(ConnectionWatch::Watch(ends_[0]));
  EXPECT_TRUE(ConnectionWatch::TakeReadable(ends_[0])) << "the first look covers what came before";
  EXPECT_FALSE(ConnectionWatch::TakeReadable(ends_[0]));
  EXPECT_TRUE(ConnectionWatch::TakeReadable(ends_[1])) << "still not watched";

  ASSERT_EQ(write(ends_[1], "x", 1), 1);
  EXPECT_TRUE(BecomesReadable());
  EXPECT_FALSE(ConnectionWatch::TakeReadable(ends_[0])) << "one mark per event";
  ConnectionWatch::MarkReadable(ends_[0]);
  EXPECT_TRUE(ConnectionWatch::TakeReadable(ends_[0])) << "put back by a look that left the byte";

  ASSERT_EQ(shutdown(ends_[1], SHUT_WR), 0);
  EXPECT_TRUE(BecomesReadable()) << "the end of the stream";

  ConnectionWatch::Stop();
  EXPECT_TRUE(ConnectionWatch::TakeReadable(ends_[0])) << "stopped: maybe";
  EXPECT_TRUE(ConnectionWatch::TakeReadable(ends_[0]));
}

TEST_F(ConnectionWatchTest, ANumberWatchedAgainStartsReadable) {
  ConnectionWatch::Start();
  ASSERT_TRUE(ConnectionWatch::Watch(ends_[0]));
  EXPECT_TRUE(ConnectionWatch::TakeReadable(ends_[0]));
  EXPECT_FALSE(ConnectionWatch::TakeReadable(ends_[0]));
  // Closed and given to a new connection: the new owner's first look is never skipped.
  close(ends_[0]);
  close(ends_[1]);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends_), 0);
  ASSERT_TRUE(ConnectionWatch::Watch(ends_[0]));
  EXPECT_TRUE(ConnectionWatch::TakeReadable(ends_[0]));
  EXPECT_FALSE(ConnectionWatch::TakeReadable(ends_[0]));
  ASSERT_EQ(write(ends_[1], "y", 1), 1);
  EXPECT_TRUE(BecomesReadable()) << "events reach the new connection";
}

// Whether an epoll set of this process holds `fd`, as the kernel tells it.
bool InAnEpollSet(int fd) {
  const testsupport::Pattern entry("tfd:\\s+" + std::to_string(fd) + "\\s");
  for (const auto& link : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(link.path(), error).string() != "anon_inode:[eventpoll]") {
      continue;
    }
    std::ifstream info("/proc/self/fdinfo/" + link.path().filename().string());
    for (std::string line; std::getline(info, line);) {
      if (entry.Search(line)) {
        return true;
      }
    }
  }
  return false;
}

// A watched connection that closes sets its number's mark back: the number's next connection
// is "maybe readable" until it is watched itself, and a wake-up of its own takes it out of the
// epoll set when forgotten, so later owners of the number cost the watch no events.
TEST_F(ConnectionWatchTest, AClosedConnectionLeavesItsNumberUnwatched) {
  ConnectionWatch::Start();
  const int number = ends_[0];
  {
    Socket streaming(ends_[0]);
    ends_[0] = -1;
    ASSERT_TRUE(ConnectionWatch::Watch(number));
    EXPECT_TRUE(ConnectionWatch::TakeReadable(number));
    EXPECT_FALSE(ConnectionWatch::TakeReadable(number)) << "quiet";
    streaming.Close();
  }
  close(ends_[1]);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends_), 0);
  ASSERT_EQ(ends_[0], number) << "the lowest free number is given first";
  EXPECT_TRUE(ConnectionWatch::TakeReadable(number)) << "the closed connection's mark stayed";

  const int owner = 0;
  ASSERT_TRUE(ConnectionWatch::WakeWhenReadable(number, &owner, [] {}));
  EXPECT_TRUE(InAnEpollSet(number));
  ConnectionWatch::Forget(&owner);
  EXPECT_FALSE(InAnEpollSet(number)) << "the number stayed in the set after its wake-up ended";
}

TEST_F(ConnectionWatchTest, AWakeUpIsCalledForBytesAndTheEndUntilForgotten) {
  std::atomic<int> calls{0};
  auto wake = [&calls] { calls.fetch_add(1); };
  auto called = [&calls](int n) {
    return testsupport::WaitFor([&calls, n] { return calls.load() == n; }, 2s);
  };
  EXPECT_FALSE(ConnectionWatch::WakeWhenReadable(ends_[0], &calls, wake))
      << "the watch does not run";

  ConnectionWatch::Start();
  ASSERT_TRUE(ConnectionWatch::WakeWhenReadable(ends_[0], &calls, wake));
  ASSERT_EQ(write(ends_[1], "x", 1), 1);
  EXPECT_TRUE(called(1)) << "bytes";

  ConnectionWatch::Forget(&calls);
  // A second pair's wake-up, called after the first pair's event was dealt with.
  int others[2] = {-1, -1};
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, others), 0);
  std::atomic<bool> sentinel{false};
  ASSERT_TRUE(ConnectionWatch::WakeWhenReadable(others[0], &sentinel,
                                                [&sentinel] { sentinel.store(true); }));
  ASSERT_EQ(write(ends_[1], "y", 1), 1);
  ASSERT_EQ(write(others[1], "z", 1), 1);
  EXPECT_TRUE(testsupport::WaitFor([&] { return sentinel.load(); }, 2s));
  EXPECT_EQ(calls.load(), 1) << "called after Forget";
  ConnectionWatch::Forget(&sentinel);
  close(others[0]);
  close(others[1]);

  ASSERT_TRUE(ConnectionWatch::WakeWhenReadable(ends_[0], &calls, wake));
  EXPECT_TRUE(called(2)) << "unread bytes: called at once";
  ASSERT_EQ(shutdown(ends_[1], SHUT_WR), 0);
  EXPECT_TRUE(called(3)) << "the end";
  ConnectionWatch::Forget(&calls);
}

// Bytes left unread raise no second event by themselves: a look again calls the wake-up once
// more while they wait, and a descriptor without a wake-up is left alone.
TEST_F(ConnectionWatchTest, ALookAgainCallsTheWakeUpOfBytesLeftUnread) {
  std::atomic<int> calls{0};
  ConnectionWatch::Start();
  ASSERT_TRUE(
      ConnectionWatch::WakeWhenReadable(ends_[0], &calls, [&calls] { calls.fetch_add(1); }));
  ASSERT_EQ(write(ends_[1], "x", 1), 1);
  ASSERT_TRUE(testsupport::WaitFor([&] { return calls.load() == 1; }, 2s));
  ASSERT_TRUE(WatchCaughtUp());
  EXPECT_EQ(calls.load(), 1) << "no new event without a look";
  ConnectionWatch::LookAgain(ends_[0]);
  EXPECT_TRUE(testsupport::WaitFor([&] { return calls.load() == 2; }, 2s));

  char byte = 0;
  ASSERT_EQ(read(ends_[0], &byte, 1), 1);
  ConnectionWatch::LookAgain(ends_[0]);
  ASSERT_TRUE(WatchCaughtUp());
  EXPECT_EQ(calls.load(), 2) << "called with nothing to read";
  ConnectionWatch::Forget(&calls);
  ASSERT_EQ(write(ends_[1], "y", 1), 1);
  ConnectionWatch::LookAgain(ends_[0]);
  ASSERT_TRUE(WatchCaughtUp());
  EXPECT_EQ(calls.load(), 2) << "called after Forget";
}

// A connection's number is given to the next one as soon as it is closed, possibly before its
// owner forgets its wake-up: that late Forget leaves the new owner's wake-up in place.
TEST_F(ConnectionWatchTest, AWakeUpForgottenAfterTheCloseLeavesTheNumbersNextOwner) {
  ConnectionWatch::Start();
  int first_owner = 0;
  ASSERT_TRUE(ConnectionWatch::WakeWhenReadable(ends_[0], &first_owner, [] {}));
  const int number = ends_[0];
  close(ends_[0]);
  close(ends_[1]);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends_), 0);
  ASSERT_EQ(ends_[0], number) << "the lowest free number is given first";
  std::atomic<int> calls{0};
  ASSERT_TRUE(
      ConnectionWatch::WakeWhenReadable(ends_[0], &calls, [&calls] { calls.fetch_add(1); }));
  ConnectionWatch::Forget(&first_owner);
  ASSERT_EQ(write(ends_[1], "x", 1), 1);
  EXPECT_TRUE(testsupport::WaitFor([&] { return calls.load() == 1; }, 2s))
      << "the new owner's wake-up was ended";
  ConnectionWatch::Forget(&calls);
}

// A write wake-up waits for room, is called once and is then done; registered on a connection
// that has room, or whose peer has ended, it is called at once; a forgotten one is never called.
TEST_F(ConnectionWatchTest, AWriteWakeUpIsCalledOnceWhenAFullConnectionHasRoom) {
  std::atomic<int> calls{0};
  auto wake = [&calls] { calls.fetch_add(1); };
  EXPECT_FALSE(ConnectionWatch::WakeWhenWritable(ends_[0], &calls, wake))
      << "the watch does not run";

  ConnectionWatch::Start();
  FillFirstEnd();
  ASSERT_TRUE(ConnectionWatch::WakeWhenWritable(ends_[0], &calls, wake));
  ASSERT_TRUE(WatchCaughtUp());
  EXPECT_EQ(calls.load(), 0) << "called while the connection is full";

  DrainSecondEnd();
  EXPECT_TRUE(testsupport::WaitFor([&] { return calls.load() == 1; }, 2s)) << "room";
  FillFirstEnd();
  DrainSecondEnd();
  ASSERT_TRUE(WatchCaughtUp());
  EXPECT_EQ(calls.load(), 1) << "called again without a new registration";

  ASSERT_TRUE(ConnectionWatch::WakeWhenWritable(ends_[0], &calls, wake));
  EXPECT_TRUE(testsupport::WaitFor([&] { return calls.load() == 2; }, 2s)) << "room already";

  FillFirstEnd();
  ASSERT_TRUE(ConnectionWatch::WakeWhenWritable(ends_[0], &calls, wake));
  ConnectionWatch::ForgetWritable(&calls);
  DrainSecondEnd();
  ASSERT_TRUE(WatchCaughtUp());
  EXPECT_EQ(calls.load(), 2) << "called after ForgetWritable";

  FillFirstEnd();
  ASSERT_TRUE(ConnectionWatch::WakeWhenWritable(ends_[0], &calls, wake));
  close(ends_[1]);
  ends_[1] = -1;
  EXPECT_TRUE(testsupport::WaitFor([&] { return calls.load() == 3; }, 2s)) << "the peer's end";
}

// The same owner's read and write wake-ups are apart: each is called for its own event, and
// forgetting one leaves the other.
TEST_F(ConnectionWatchTest, AnOwnersReadAndWriteWakeUpsAreApart) {
  ConnectionWatch::Start();
  std::atomic<int> reads{0};
  std::atomic<int> writes{0};
  const int owner = 0;
  FillFirstEnd();
  ASSERT_TRUE(
      ConnectionWatch::WakeWhenReadable(ends_[0], &owner, [&reads] { reads.fetch_add(1); }));
  ASSERT_TRUE(
      ConnectionWatch::WakeWhenWritable(ends_[0], &owner, [&writes] { writes.fetch_add(1); }));
  ASSERT_EQ(write(ends_[1], "x", 1), 1);
  EXPECT_TRUE(testsupport::WaitFor([&] { return reads.load() == 1; }, 2s));
  ASSERT_TRUE(WatchCaughtUp());
  EXPECT_EQ(writes.load(), 0) << "bytes to read are no room to send";

  ConnectionWatch::Forget(&owner);
  DrainSecondEnd();
  EXPECT_TRUE(testsupport::WaitFor([&] { return writes.load() == 1; }, 2s))
      << "the read wake-up's end ended the write wake-up";
  EXPECT_EQ(reads.load(), 1);
}

// A descriptor epoll cannot take (a regular file) is refused by every kind of watch, so its
// waiter tests it itself; the refusal is told once, not for every connection.
TEST_F(ConnectionWatchTest, ADescriptorItCannotWatchIsRefusedAndToldOnce) {
  testsupport::EventLogTap log;
  ConnectionWatch::Start();
  testsupport::TempDir dir;
  const int file = open(dir.file("plain").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  const int owner = 0;
  for (int round = 0; round < 2; ++round) {
    EXPECT_FALSE(ConnectionWatch::Watch(file));
    EXPECT_TRUE(ConnectionWatch::TakeReadable(file)) << "an unwatched descriptor is maybe readable";
    EXPECT_FALSE(ConnectionWatch::WakeWhenReadable(file, &owner, [] {}));
    EXPECT_FALSE(ConnectionWatch::WakeWhenWritable(file, &owner, [] {}));
  }
  close(file);
  EXPECT_NE(log.WaitForLine("Connection watch refused a connection", 5s), "");
  EXPECT_EQ(log.Count("Connection watch refused a connection"), 1);
  ASSERT_TRUE(WatchCaughtUp()) << "a refusal stopped the watch";
}

} // namespace
