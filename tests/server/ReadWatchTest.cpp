// The read watch: a look answers "maybe readable" until the watch has seen the descriptor
// quiet, and again after bytes, the end of the stream or a stop.

#include "server/ReadWatch.h"

#include <sys/socket.h>
#include <unistd.h>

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

} // namespace
