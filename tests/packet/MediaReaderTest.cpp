#include "packet/MediaReader.h"

#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "packet/MediaWriter.h"
#include "server/Socket.h"
#include "support/EncoderPeers.h"

namespace {

// Sends `count` bytes from the client end and receives them all through the Socket.
void Transfer(testsupport::LoopbackPair& pair, std::size_t count) {
  pair.Send(std::string(count, 'x'));
  std::vector<char> bytes(count);
  std::size_t got = 0;
  while (got < count) {
    int n = pair.server->Recv(bytes.data(), static_cast<int>(count - got), 0, 2);
    ASSERT_GT(n, 0);
    got += static_cast<std::size_t>(n);
  }
}

// Exposes the accounting hooks at chosen times.
class ClockedReader : public MediaReader {
public:
  void Record(time_t at, unsigned int bytes) { set_transfer_diff_at(at, bytes); }
  void RecordNow(unsigned int bytes) { set_transfer_diff(bytes); }
  std::uint64_t RateAt(time_t now, bool last_ten) { return GetBytesPerSecondAt(now, last_ten); }
  std::size_t HistoryEntries() { return transfer_history.size(); }
  time_t OldestSecond() { return transfer_history.begin()->first; }
};

// Exposes the receive of the socket readers.
class ReceivingReader : public MediaReader {
public:
  int Receive(Socket& connection, char* dest, unsigned long long count) {
    return receive_some(connection, dest, count, 2);
  }
};

// An encoder's frames trickle in: receives that take everything that has arrived come at most
// once a pace, so the feeding thread wakes for several frames at a time.
TEST(MediaReader, ReceivesOfATrickleComeOncePerPace) {
  using Clock = std::chrono::steady_clock;
  constexpr int kFrames = 30;
  constexpr std::size_t kFrameBytes = 100;
  testsupport::LoopbackPair pair;
  ReceivingReader reader;
  const auto begun = Clock::now();
  std::thread encoder([&pair] {
    for (int i = 0; i < kFrames; ++i) {
      pair.Send(std::string(kFrameBytes, 'f'));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  std::vector<char> window(4096);
  std::size_t got = 0;
  int receives = 0;
  while (got < kFrames * kFrameBytes) {
    const int n = reader.Receive(*pair.server, window.data(), window.size());
    ASSERT_GT(n, 0);
    got += static_cast<std::size_t>(n);
    ++receives;
  }
  encoder.join();
  const auto paces = (Clock::now() - begun) / MediaReader::kReceivePace;
  EXPECT_LE(receives, paces + 2) << "after " << got << " bytes";
  EXPECT_EQ(got, kFrames * kFrameBytes);
}

// A receive that fills all it was offered leaves more waiting: the next one does not wait.
TEST(MediaReader, AFullReceiveIsFollowedAtOnce) {
  using Clock = std::chrono::steady_clock;
  testsupport::LoopbackPair pair;
  ReceivingReader reader;
  pair.Send(std::string(20000, 'b'));
  std::vector<char> window(1000);
  const auto begun = Clock::now();
  std::size_t got = 0;
  while (got < 20000) {
    const int n = reader.Receive(*pair.server, window.data(), window.size());
    ASSERT_EQ(n, 1000);
    got += 1000;
  }
  EXPECT_LT(Clock::now() - begun, 5 * MediaReader::kReceivePace);
}

// An encoder that sends as fast as the connection allows is read as fast, even when each
// receive empties the connection's small buffer.
TEST(MediaReader, AFastStreamIsNotPaced) {
  using Clock = std::chrono::steady_clock;
  constexpr std::size_t kTotal = 8 << 20;
  testsupport::LoopbackPair pair;
  const int small = 64 * 1024;
  ASSERT_EQ(setsockopt(pair.server->Descriptor(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)), 0);
  ReceivingReader reader;
  const auto begun = Clock::now();
  std::thread encoder([&pair] {
    const std::string block(4096, 'z');
    for (std::size_t sent = 0; sent < kTotal; sent += block.size()) {
      pair.Send(block);
    }
  });
  std::vector<char> window(256 * 1024);
  std::size_t got = 0;
  while (got < kTotal) {
    const int n = reader.Receive(*pair.server, window.data(), window.size());
    ASSERT_GT(n, 0);
    got += static_cast<std::size_t>(n);
  }
  encoder.join();
  // Paced after every receive that emptied the buffer, 8 MiB would take over a hundred paces.
  EXPECT_LT(Clock::now() - begun, 20 * MediaReader::kReceivePace);
}

TEST(MediaReader, BaseReaderReadsNothing) {
  MediaReader reader;
  std::vector<char> window(16, 'a');
  EXPECT_EQ(reader.Read(window.data(), 0, window.size()), SOCKET_ERROR);
  reader.Reset();
  EXPECT_EQ(window, std::vector<char>(16, 'a'));
  EXPECT_EQ(reader.GetSocket(), nullptr);
  EXPECT_EQ(reader.GetMetaData(), nullptr);
  EXPECT_EQ(reader.GetIP(), "");
  EXPECT_EQ(reader.GetBytesRead(), 0u);
  EXPECT_EQ(reader.GetBytesPerSecond(false), 0u);
}

TEST(MediaReader, BytesReadCarryOverWhenTheConnectionIsReplaced) {
  testsupport::LoopbackPair first;
  testsupport::LoopbackPair second;
  MediaReader reader;
  reader.SetSocket(first.server);
  Transfer(first, 1000);
  EXPECT_EQ(reader.GetBytesRead(), 1000u);
  EXPECT_EQ(reader.GetIP(), "127.0.0.1");

  reader.SetSocket(second.server);
  EXPECT_EQ(reader.GetSocket(), second.server);
  EXPECT_EQ(reader.GetBytesRead(), 1000u);
  Transfer(second, 250);
  EXPECT_EQ(reader.GetBytesRead(), 1250u);

  // Dropping the connection keeps everything counted so far.
  reader.SetSocket(nullptr);
  EXPECT_EQ(reader.GetBytesRead(), 1250u);
  EXPECT_EQ(reader.GetIP(), "");
}

TEST(MediaReader, HistoryKeepsTheElevenNewestSecondsAndAddsWithinASecond) {
  ClockedReader reader;
  for (time_t second = 1000; second < 1012; ++second) {
    reader.Record(second, 10);
  }
  EXPECT_EQ(reader.HistoryEntries(), 11u);
  EXPECT_EQ(reader.OldestSecond(), 1001);

  ClockedReader same;
  same.Record(500, 100);
  same.Record(500, 23);
  EXPECT_EQ(same.HistoryEntries(), 1u);
  EXPECT_EQ(same.RateAt(500, false), 123u);

  // The wall-clock form records in the current second.
  ClockedReader now;
  now.RecordNow(40);
  now.RecordNow(2);
  EXPECT_EQ(now.HistoryEntries(), 1u);
  EXPECT_EQ(now.GetBytesPerSecond(false), 42u);
}

// The bytes of a second count once it is over, over the seconds from the first up to now: the
// current second is still coming in, and a source may have stopped sending.
TEST(MediaReader, AveragesOverTheSecondsTheBytesCover) {
  struct Entry {
    time_t second;
    unsigned int bytes;
  };
  struct Case {
    const char* name;
    std::vector<Entry> history;
    time_t now;
    bool last_ten;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {"whole history from its oldest second to the one under way",
       {{100, 1000}, {101, 1000}, {105, 1000}},
       106,
       false,
       500},
      {"a stalled source's silent seconds count up to now",
       {{100, 1000}, {101, 1000}, {105, 1000}},
       300,
       false,
       15},
      {"and in the last ten too", {{195, 1000}, {196, 1000}}, 200, true, 400},
      {"the current second is left out", {{100, 1000}, {101, 1000}, {102, 400}}, 102, false, 1000},
      {"last ten skips older entries", {{185, 5000}, {195, 1000}, {198, 1000}}, 200, true, 200},
      {"a history younger than ten seconds covers its own seconds",
       {{195, 1000}, {196, 1000}, {197, 300}},
       197,
       true,
       1000},
      {"one entry is its own bytes", {{100, 777}}, 100, false, 777},
      {"empty history", {}, 100, false, 0},
      {"no entry in the last ten seconds", {{100, 5000}}, 200, true, 0},
      {"entry exactly at the window start counts", {{190, 900}, {199, 900}}, 200, true, 180},
      {"entry at the current second only", {{200, 900}}, 200, true, 900},
  };
  for (const auto& c : cases) {
    ClockedReader reader;
    for (const auto& e : c.history) {
      reader.Record(e.second, e.bytes);
    }
    EXPECT_EQ(reader.RateAt(c.now, c.last_ten), c.expected) << c.name;
  }
}

// A steady 128 kbit/s source read in tenths of a second reads 128 kbit/s at every moment, in
// both windows, once its first second is over: not more while the current second fills up.
TEST(MediaReader, ASteadyStreamReadsItsOwnRateAtEveryMoment) {
  constexpr unsigned int kBytesPerTenth = 1600;
  constexpr time_t kStart = 5000;
  ClockedReader reader;
  for (int tenth = 0; tenth < 300; ++tenth) {
    const time_t now = kStart + tenth / 10;
    reader.Record(now, kBytesPerTenth);
    if (now == kStart) {
      continue;
    }
    SCOPED_TRACE(tenth);
    EXPECT_EQ(reader.RateAt(now, false), 16000u);
    EXPECT_EQ(reader.RateAt(now, true), 16000u);
  }
}

// Records what a write would send: the pending record at the time of each write.
class RecordingWriter : public MediaWriter {
public:
  int Write(const std::vector<char>* packet, unsigned long long /*offset*/,
            unsigned long long count) override {
    if (metadata) {
      sent.push_back(metadata);
      metadata.reset();
    }
    return packet ? static_cast<int>(count) : 0;
  }
  std::vector<std::shared_ptr<METADATA>> sent;
};

TEST(MediaWriter, PendingMetadataIsReplacedByNewerRecordsButNotByNull) {
  RecordingWriter writer;
  std::vector<char> bytes(10, 'b');
  auto first = std::make_shared<METADATA>();
  auto second = std::make_shared<METADATA>();

  writer.SetMetadata(first);
  writer.SetMetadata(nullptr);
  EXPECT_EQ(writer.Write(&bytes, 0, bytes.size()), 10);
  ASSERT_EQ(writer.sent.size(), 1u);
  EXPECT_EQ(writer.sent[0], first);

  writer.SetMetadata(first);
  writer.SetMetadata(second);
  writer.Write(&bytes, 0, bytes.size());
  ASSERT_EQ(writer.sent.size(), 2u);
  EXPECT_EQ(writer.sent[1], second);

  writer.Write(&bytes, 0, bytes.size());
  EXPECT_EQ(writer.sent.size(), 2u);
}

} // namespace
