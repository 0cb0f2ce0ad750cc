// The read watch: a look answers "maybe readable" until the watch has seen the descriptor
// quiet, and again after bytes, the end of the stream or a stop; a wake-up is called for each
// of those until its owner forgets it, which never ends the wake-up of the number's next owner.

#include "server/ReadWatch.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;

class ReadWatchTest : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends_), 0); }
  void TearDown() override {
    ReadWatch::Stop();
    for (int fd : ends_) {
      if (fd >= 0) {
        close(fd);
      }
    }
  }
  bool BecomesReadable() {
    return testsupport::WaitFor([&] { return ReadWatch::TakeReadable(ends_[0]); }, 2s);
  }
  int ends_[2] = {-1, -1};
};

TEST_F(ReadWatchTest, WithoutTheWatchEveryLookIsMaybe) {
  EXPECT_FALSE(ReadWatch::Watch(ends_[0]));
  EXPECT_TRUE(ReadWatch::TakeReadable(ends_[0]));
  EXPECT_TRUE(ReadWatch::TakeReadable(ends_[0]));
}

TEST_F(ReadWatchTest, MarksBytesAndTheEndOfTheStream) {
  ReadWatch::Start();
  EXPECT_TRUE(ReadWatch::TakeReadable(ends_[1])) << "not watched";
  ASSERT_TRUE(ReadWatch::Watch(ends_[0]));
  EXPECT_TRUE(ReadWatch::TakeReadable(ends_[0])) << "the first look covers what came before";
  EXPECT_FALSE(ReadWatch::TakeReadable(ends_[0]));
  EXPECT_TRUE(ReadWatch::TakeReadable(ends_[1])) << "still not watched";

  ASSERT_EQ(write(ends_[1], "x", 1), 1);
  EXPECT_TRUE(BecomesReadable());
  EXPECT_FALSE(ReadWatch::TakeReadable(ends_[0])) << "one mark per event";
  ReadWatch::MarkReadable(ends_[0]);
  EXPECT_TRUE(ReadWatch::TakeReadable(ends_[0])) << "put back by a look that left the byte";

  ASSERT_EQ(shutdown(ends_[1], SHUT_WR), 0);
  EXPECT_TRUE(BecomesReadable()) << "the end of the stream";

  ReadWatch::Stop();
  EXPECT_TRUE(ReadWatch::TakeReadable(ends_[0])) << "stopped: maybe";
  EXPECT_TRUE(ReadWatch::TakeReadable(ends_[0]));
}

TEST_F(ReadWatchTest, ANumberWatchedAgainStartsReadable) {
  ReadWatch::Start();
  ASSERT_TRUE(ReadWatch::Watch(ends_[0]));
  EXPECT_TRUE(ReadWatch::TakeReadable(ends_[0]));
  EXPECT_FALSE(ReadWatch::TakeReadable(ends_[0]));
  // Closed and given to a new connection: the new owner's first look is never skipped.
  close(ends_[0]);
  close(ends_[1]);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends_), 0);
  ASSERT_TRUE(ReadWatch::Watch(ends_[0]));
  EXPECT_TRUE(ReadWatch::TakeReadable(ends_[0]));
  EXPECT_FALSE(ReadWatch::TakeReadable(ends_[0]));
  ASSERT_EQ(write(ends_[1], "y", 1), 1);
  EXPECT_TRUE(BecomesReadable()) << "events reach the new connection";
}

TEST_F(ReadWatchTest, AWakeUpIsCalledForBytesAndTheEndUntilForgotten) {
  std::atomic<int> calls{0};
  auto wake = [&calls] { calls.fetch_add(1); };
  auto called = [&calls](int n) {
    return testsupport::WaitFor([&calls, n] { return calls.load() == n; }, 2s);
  };
  EXPECT_FALSE(ReadWatch::WakeWhenReadable(ends_[0], &calls, wake)) << "the watch does not run";

  ReadWatch::Start();
  ASSERT_TRUE(ReadWatch::WakeWhenReadable(ends_[0], &calls, wake));
  ASSERT_EQ(write(ends_[1], "x", 1), 1);
  EXPECT_TRUE(called(1)) << "bytes";

  ReadWatch::Forget(&calls);
  // A second pair's wake-up, called after the first pair's event was dealt with.
  int others[2] = {-1, -1};
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, others), 0);
  std::atomic<bool> sentinel{false};
  ASSERT_TRUE(
      ReadWatch::WakeWhenReadable(others[0], &sentinel, [&sentinel] { sentinel.store(true); }));
  ASSERT_EQ(write(ends_[1], "y", 1), 1);
  ASSERT_EQ(write(others[1], "z", 1), 1);
  EXPECT_TRUE(testsupport::WaitFor([&] { return sentinel.load(); }, 2s));
  EXPECT_EQ(calls.load(), 1) << "called after Forget";
  ReadWatch::Forget(&sentinel);
  close(others[0]);
  close(others[1]);

  ASSERT_TRUE(ReadWatch::WakeWhenReadable(ends_[0], &calls, wake));
  EXPECT_TRUE(called(2)) << "unread bytes: called at once";
  ASSERT_EQ(shutdown(ends_[1], SHUT_WR), 0);
  EXPECT_TRUE(called(3)) << "the end";
  ReadWatch::Forget(&calls);
}

// A connection's number is given to the next one as soon as it is closed, possibly before its
// owner forgets its wake-up: that late Forget leaves the new owner's wake-up in place.
TEST_F(ReadWatchTest, AWakeUpForgottenAfterTheCloseLeavesTheNumbersNextOwner) {
  ReadWatch::Start();
  int first_owner = 0;
  ASSERT_TRUE(ReadWatch::WakeWhenReadable(ends_[0], &first_owner, [] {}));
  const int number = ends_[0];
  close(ends_[0]);
  close(ends_[1]);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends_), 0);
  ASSERT_EQ(ends_[0], number) << "the lowest free number is given first";
  std::atomic<int> calls{0};
  ASSERT_TRUE(ReadWatch::WakeWhenReadable(ends_[0], &calls, [&calls] { calls.fetch_add(1); }));
  ReadWatch::Forget(&first_owner);
  ASSERT_EQ(write(ends_[1], "x", 1), 1);
  EXPECT_TRUE(testsupport::WaitFor([&] { return calls.load() == 1; }, 2s))
      << "the new owner's wake-up was ended";
  ReadWatch::Forget(&calls);
}

} // namespace
