#include "packet/PacketBuffer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/OSTools.h"
#include "packet/MediaReader.h"
#include "server/Socket.h"
#include "support/EventLogTap.h"

namespace {

using namespace std::chrono_literals;

// A reader that plays a script: each step is either a block of bytes or a bare result.
class ScriptedReader : public MediaReader {
public:
  struct Step {
    int result;        // used when `bytes` is empty
    std::string bytes; // delivered as far as the window takes them, the rest on the next read
    const char* reason = nullptr; // with a failing result: the stream's bytes were refused
  };

  int Read(char* buffer, unsigned long long offset, unsigned long long count) override {
    ++reads;
    if (steps.empty()) {
      return SOCKET_CLOSED;
    }
    Step step = steps.front();
    steps.pop_front();
    if (step.bytes.empty()) {
      return step.reason != nullptr ? refuse(step.reason, step.result) : step.result;
    }
    std::size_t n = std::min<std::size_t>(step.bytes.size(), count);
    std::memcpy(buffer + offset, step.bytes.data(), n);
    if (n < step.bytes.size()) {
      steps.push_front({0, step.bytes.substr(n)});
    }
    return static_cast<int>(n);
  }
  void Reset() override { ++resets; }

  void Bytes(const std::string& bytes) { steps.push_back({0, bytes}); }
  void Result(int result, const char* reason = nullptr) { steps.push_back({result, "", reason}); }
  void Current(std::shared_ptr<METADATA> record) { metadata = std::move(record); }

  std::deque<Step> steps;
  int reads = 0;
  int resets = 0;
};

// The generic buffer with its protected parts opened for the tests.
class TestBuffer : public PacketBuffer {
public:
  using PacketBuffer::add;
  using PacketBuffer::advance_buffer;
  using PacketBuffer::PacketBuffer;
  std::uint64_t Limit() { return packet_buffer_size; }
  std::uint64_t Filled() { return read_length; }
  // As a cutter does once it has read the first frame's header.
  void SetFrameTime(double ms) { frame_time = ms; }
  const std::vector<char>& Window() { return read_buffer; }
  // Puts bytes into the window as a read would.
  void Preload(const std::string& bytes) {
    std::copy(bytes.begin(), bytes.end(), read_buffer.begin() + static_cast<long>(read_length));
    read_length += bytes.size();
  }
};

// A cutter that never finds a packet.
class NeverCuts : public TestBuffer {
public:
  using TestBuffer::TestBuffer;

protected:
  bool read_packet() override { return false; }
};

// A cutter that turns every filled byte into one header page of `page_size` bytes.
class HeaderPages : public TestBuffer {
public:
  HeaderPages(std::shared_ptr<MediaReader> source, unsigned long limit, std::size_t page_size)
      : TestBuffer(std::move(source), limit), page_size_(page_size) {}

protected:
  bool read_packet() override {
    advance_buffer(1);
    auto page = std::make_shared<Buffer>();
    page->data.assign(page_size_, 'h');
    page->size = page->data.size();
    page->header_group = 1;
    add(page);
    return true;
  }

private:
  std::size_t page_size_;
};

std::shared_ptr<Buffer> Packet(std::uint64_t size, std::int64_t group = 0,
                               std::shared_ptr<METADATA> record = nullptr) {
  auto packet = std::make_shared<Buffer>();
  packet->data.assign(size, static_cast<char>('a' + size % 26));
  packet->size = size;
  packet->header_group = group;
  packet->metadata = std::move(record);
  return packet;
}

// Records made once per name; "R=" gives a record equal to R by content, another object.
class NamedRecords {
public:
  std::shared_ptr<METADATA> operator()(const std::string& name) {
    if (name.empty()) {
      return nullptr;
    }
    auto& slot = records_[name];
    if (!slot) {
      slot = std::make_shared<METADATA>();
      slot->song = name.back() == '=' ? name.substr(0, name.size() - 1) : name;
    }
    return slot;
  }

private:
  std::map<std::string, std::shared_ptr<METADATA>> records_;
};

// Each packet a title interval after the one before, for the tests of what rides where.
void SpaceTitlesApart(PacketBuffer& buffer) {
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  buffer.SetTitleClock([now] { return *now += PacketBuffer::kMinTitleInterval; });
}

std::string Pattern(std::size_t count) {
  std::string bytes(count, '\0');
  for (std::size_t i = 0; i < count; ++i) {
    bytes[i] = static_cast<char>(i % 251);
  }
  return bytes;
}

// --- Filling and the generic cutter ---

TEST(PacketBufferFill, GenericCutterTakes500ByteSlicesOnceMoreThan500AreFilled) {
  auto reader = std::make_shared<ScriptedReader>();
  const std::string stream = Pattern(1200);
  reader->Bytes(stream);
  auto buffer = std::make_shared<TestBuffer>(reader, PacketBuffer::kGenericPacketBufferLimit);

  EXPECT_EQ(buffer->FillBuffer(), PacketBuffer::FillResult::PACKET);
  EXPECT_EQ(buffer->Filled(), 700u);
  EXPECT_EQ(buffer->FillBuffer(), PacketBuffer::FillResult::PACKET);
  EXPECT_EQ(buffer->Filled(), 200u);
  EXPECT_EQ(reader->reads, 1) << "the second packet came from bytes already filled";

  auto kept = buffer->GetBufferSnapShot();
  ASSERT_EQ(kept.size(), 2u);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(kept[i]->size, 500u);
    EXPECT_EQ(std::string(kept[i]->data.begin(), kept[i]->data.end()), stream.substr(i * 500, 500));
    EXPECT_EQ(kept[i]->header_group, 0);
    EXPECT_EQ(kept[i]->metadata, nullptr);
  }
  EXPECT_EQ(buffer->GetBufferSize(), 1000u);
  EXPECT_EQ(buffer->GetBufferCount(), 2u);

  // 200 left + 300 more is exactly 500: still no packet, and the end drops them.
  reader->Bytes(Pattern(300));
  EXPECT_EQ(buffer->FillBuffer(), PacketBuffer::FillResult::END_OF_STREAM);
  EXPECT_EQ(buffer->Filled(), 0u);
  EXPECT_EQ(buffer->GetBufferCount(), 2u);
}

TEST(PacketBufferFill, ExactlyOneByteOverTheSliceLeavesThatByte) {
  auto reader = std::make_shared<ScriptedReader>();
  reader->Bytes(Pattern(501));
  auto buffer = std::make_shared<TestBuffer>(reader, PacketBuffer::kGenericPacketBufferLimit);
  EXPECT_EQ(buffer->FillBuffer(), PacketBuffer::FillResult::PACKET);
  EXPECT_EQ(buffer->Filled(), 1u);
  EXPECT_EQ(buffer->Window()[0], Pattern(501)[500]);
  EXPECT_EQ(buffer->Window().size(), PacketBuffer::kReadWindowSize);
}

TEST(PacketBufferFill, ReaderResultsEndTheCallAndDropFilledBytes) {
  struct Case {
    const char* name;
    std::string before; // bytes filled before the result (fewer than a packet)
    int result;
    const char* refused; // the reader's reason, if any
    int expected;
    std::uint32_t error;
    std::string reason; // FailureReason afterwards
  };
  const Case cases[] = {
      {"end of stream at once", "", SOCKET_CLOSED, nullptr, PacketBuffer::FillResult::END_OF_STREAM,
       0, ""},
      {"end of stream after a partial packet", Pattern(300), SOCKET_CLOSED, nullptr,
       PacketBuffer::FillResult::END_OF_STREAM, 0, ""},
      {"time-out", Pattern(300), SOCKET_WOULDBLOCK, nullptr, PacketBuffer::FillResult::FAILED,
       ETIMEDOUT, ""},
      {"error without a socket", Pattern(10), SOCKET_ERROR, nullptr,
       PacketBuffer::FillResult::FAILED, 0, "Read failed"},
      {"refused bytes", Pattern(10), SOCKET_ERROR, "Refused block",
       PacketBuffer::FillResult::FAILED, 0, "Refused block"},
      {"bytes too slow", Pattern(10), SOCKET_WOULDBLOCK, "Line not complete in time",
       PacketBuffer::FillResult::FAILED, 0, "Line not complete in time"},
  };
  for (const auto& c : cases) {
    auto reader = std::make_shared<ScriptedReader>();
    if (!c.before.empty()) {
      reader->Bytes(c.before);
    }
    reader->Result(c.result, c.refused);
    auto buffer = std::make_shared<TestBuffer>(reader, 1000);
    EXPECT_EQ(buffer->FillBuffer(), c.expected) << c.name;
    EXPECT_EQ(buffer->Filled(), 0u) << c.name;
    EXPECT_EQ(buffer->SocketError(), c.error) << c.name;
    EXPECT_EQ(buffer->FailureReason(), c.reason) << c.name;
    EXPECT_EQ(buffer->GetBufferCount(), 0u) << c.name;
  }
}

// A reader over a real connection, as the ICY and HTTP readers are.
class SocketReader : public MediaReader {
public:
  explicit SocketReader(std::shared_ptr<Socket> connection) { socket = std::move(connection); }
  int Read(char* buffer, unsigned long long offset, unsigned long long count) override {
    return socket->Recv(buffer + offset, static_cast<int>(count), 0, 0);
  }
};

TEST(PacketBufferFill, ReaderErrorTakesTheSocketsErrorNumber) {
  signal(SIGPIPE, SIG_IGN);
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  listen(lfd, 1);
  socklen_t len = sizeof(addr);
  getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  int client = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  int fd = accept(lfd, nullptr, nullptr);
  close(lfd);
  // An abortive close: the server end reads a connection reset.
  linger abort{1, 0};
  setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
  close(client);

  auto reader = std::make_shared<SocketReader>(std::make_shared<Socket>(fd));
  auto buffer = std::make_shared<TestBuffer>(reader, 1000);
  EXPECT_EQ(buffer->FillBuffer(), PacketBuffer::FillResult::FAILED);
  EXPECT_EQ(buffer->SocketError(), static_cast<std::uint32_t>(ECONNRESET));
  EXPECT_EQ(buffer->FailureReason(), "") << "the error number is the cause";
}

TEST(PacketBufferFill, FullWindowWithoutAPacketFailsAndKeepsTheErrorNumber) {
  auto reader = std::make_shared<ScriptedReader>();
  reader->Result(SOCKET_WOULDBLOCK); // leaves 110 recorded
  reader->Bytes(Pattern(5000));
  reader->Bytes(Pattern(5000));
  auto buffer = std::make_shared<NeverCuts>(reader, 1000);
  EXPECT_EQ(buffer->FillBuffer(), PacketBuffer::FillResult::FAILED);
  ASSERT_EQ(buffer->SocketError(), static_cast<std::uint32_t>(ETIMEDOUT));

  EXPECT_EQ(buffer->FillBuffer(), PacketBuffer::FillResult::FAILED);
  EXPECT_EQ(buffer->Filled(), 0u);
  EXPECT_EQ(buffer->SocketError(), static_cast<std::uint32_t>(ETIMEDOUT));
  EXPECT_EQ(buffer->FailureReason(), "No packet in 8192 bytes of input")
      << "the cause, not the stale error number";
  EXPECT_EQ(reader->reads, 3) << "the window filled with two reads of 5000 and 3192 bytes";
  EXPECT_EQ(reader->steps.size(), 1u) << "1808 bytes were not asked for";
}

TEST(PacketBufferFill, AdvanceBufferKeepsTheWindowSizeAndRefusesBadCounts) {
  TestBuffer buffer(nullptr, 1000);
  const std::string bytes = Pattern(300);
  buffer.Preload(bytes);

  EXPECT_TRUE(buffer.advance_buffer(0).empty());
  EXPECT_TRUE(buffer.advance_buffer(301).empty());
  EXPECT_EQ(buffer.Filled(), 300u);

  std::vector<char> front = buffer.advance_buffer(120);
  EXPECT_EQ(std::string(front.begin(), front.end()), bytes.substr(0, 120));
  EXPECT_EQ(buffer.Filled(), 180u);
  ASSERT_EQ(buffer.Window().size(), PacketBuffer::kReadWindowSize);
  EXPECT_EQ(std::string(buffer.Window().begin(), buffer.Window().begin() + 180), bytes.substr(120));

  std::vector<char> rest = buffer.advance_buffer(180);
  EXPECT_EQ(std::string(rest.begin(), rest.end()), bytes.substr(120));
  EXPECT_EQ(buffer.Filled(), 0u);
  EXPECT_EQ(buffer.Window().size(), PacketBuffer::kReadWindowSize);
}

TEST(PacketBufferFill, ResyncEmptiesTheWindowAndResetsTheReader) {
  auto reader = std::make_shared<ScriptedReader>();
  reader->Result(SOCKET_WOULDBLOCK);
  TestBuffer buffer(reader, 1000);
  buffer.FillBuffer();
  buffer.Preload(Pattern(42));
  buffer.Resync();
  EXPECT_EQ(buffer.Filled(), 0u);
  EXPECT_EQ(buffer.SocketError(), 0u);
  EXPECT_EQ(reader->resets, 1);
  EXPECT_TRUE(
      std::all_of(buffer.Window().begin(), buffer.Window().end(), [](char c) { return c == 0; }));
}

// --- Keeping and trimming ---

// One packet of a trimming case: size, header group, and the name of the record it carries
// ("" for none).
struct Kept {
  std::uint64_t size;
  std::int64_t group;
  const char* record;
};

TEST(PacketBufferKeep, TrimsOldestFirstMovesMetadataAndKeepsTheNewestHeaderGroup) {
  struct Case {
    const char* name;
    unsigned int limit;
    std::vector<Kept> before;
    Kept incoming;
    std::vector<Kept> after;
    std::uint64_t limit_after;
    const char* current; // the buffer's record after the add
  };
  const Case cases[] = {
      {"limit 0 keeps everything",
       0,
       {{400, 0, ""}, {400, 0, ""}, {400, 0, ""}},
       {400, 0, ""},
       {{400, 0, ""}, {400, 0, ""}, {400, 0, ""}, {400, 0, ""}},
       0,
       ""},
      {"packet as large as the limit trims nothing",
       500,
       {{300, 0, ""}, {300, 0, ""}},
       {500, 0, ""},
       {{300, 0, ""}, {300, 0, ""}, {500, 0, ""}},
       500,
       ""},
      {"packet larger than the limit trims nothing",
       500,
       {{300, 0, ""}},
       {600, 0, ""},
       {{300, 0, ""}, {600, 0, ""}},
       500,
       ""},
      {"room left: nothing dropped",
       1000,
       {{300, 0, ""}, {300, 0, ""}},
       {400, 0, ""},
       {{300, 0, ""}, {300, 0, ""}, {400, 0, ""}},
       1000,
       ""},
      {"oldest packet dropped",
       1000,
       {{400, 0, ""}, {400, 0, ""}},
       {400, 0, ""},
       {{400, 0, ""}, {400, 0, ""}},
       1000,
       ""},
      {"dropped record moves to a successor without one",
       1000,
       {{400, 0, "A"}, {400, 0, ""}},
       {400, 0, ""},
       {{400, 0, "A"}, {400, 0, ""}},
       1000,
       "A"},
      {"successor keeps its own record",
       1000,
       {{400, 0, "A"}, {400, 0, "B"}},
       {400, 0, ""},
       {{400, 0, "B"}, {400, 0, ""}},
       1000,
       "B"},
      {"record of the last dropped packet is lost from the list",
       500,
       {{400, 0, "A"}},
       {400, 0, ""},
       {{400, 0, ""}},
       500,
       "A"},
      {"record moves along as several packets go",
       1000,
       {{300, 0, "A"}, {300, 0, ""}, {300, 0, ""}},
       {600, 0, ""},
       {{300, 0, "A"}, {600, 0, ""}},
       1000,
       "A"},
      {"older header group goes with the ordinary packet before the newer group",
       1000,
       {{100, 1, ""}, {100, 1, ""}, {300, 0, ""}, {100, 2, ""}, {300, 0, ""}},
       {500, 0, ""},
       {{100, 2, ""}, {300, 0, ""}, {500, 0, ""}},
       1000,
       ""},
      {"older header group goes when its last ordinary packet makes the room",
       1000,
       {{100, 1, ""}, {100, 1, ""}, {300, 0, ""}, {100, 2, ""}, {300, 0, ""}},
       {400, 0, ""},
       {{100, 2, ""}, {300, 0, ""}, {400, 0, ""}},
       1000,
       ""},
      {"older header group goes before the newer group's first page",
       500,
       {{100, 1, ""}, {300, 0, ""}},
       {200, 2, ""},
       {{200, 2, ""}},
       500,
       ""},
      {"older header group goes rather than the limit growing for the newer group",
       300,
       {{100, 1, ""}, {100, 1, ""}},
       {250, 2, ""},
       {{250, 2, ""}},
       300,
       ""},
      {"header pages of the only group stay, ordinary packets after them go",
       700,
       {{100, 1, ""}, {300, 0, ""}, {300, 0, ""}},
       {300, 0, ""},
       {{100, 1, ""}, {300, 0, ""}, {300, 0, ""}},
       700,
       ""},
      {"only header pages left: the limit grows by the new packet",
       300,
       {{100, 1, ""}, {100, 1, ""}},
       {200, 0, ""},
       {{100, 1, ""}, {100, 1, ""}, {200, 0, ""}},
       500,
       ""},
      {"a record rides onto a header page",
       600,
       {{300, 0, "A"}, {100, 1, ""}},
       {300, 0, ""},
       {{100, 1, "A"}, {300, 0, ""}},
       600,
       "A"},
  };
  for (const auto& c : cases) {
    NamedRecords record;
    TestBuffer buffer(nullptr, 0);
    SpaceTitlesApart(buffer);
    for (const auto& k : c.before) {
      buffer.add(Packet(k.size, k.group, record(k.record)));
    }
    buffer.SetPacketBufferSize(c.limit);
    buffer.add(Packet(c.incoming.size, c.incoming.group, record(c.incoming.record)));

    auto kept = buffer.GetBufferSnapShot();
    ASSERT_EQ(kept.size(), c.after.size()) << c.name;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      EXPECT_EQ(kept[i]->size, c.after[i].size) << c.name << " #" << i;
      EXPECT_EQ(kept[i]->header_group, c.after[i].group) << c.name << " #" << i;
      EXPECT_EQ(kept[i]->metadata, record(c.after[i].record)) << c.name << " #" << i;
      EXPECT_EQ(kept[i]->data.size(), kept[i]->size) << c.name << " #" << i;
      total += kept[i]->size;
    }
    EXPECT_EQ(buffer.GetBufferSize(), total) << c.name;
    EXPECT_EQ(buffer.GetBufferCount(), kept.size()) << c.name;
    EXPECT_EQ(buffer.Limit(), c.limit_after) << c.name;
    EXPECT_EQ(buffer.GetMetaData(), record(c.current)) << c.name;
  }
}

TEST(PacketBufferKeep, AMovedRecordGoesOntoACopyAndLeavesTheHandedOutPacketAlone) {
  auto song = std::make_shared<METADATA>();
  TestBuffer buffer(nullptr, 1000);
  buffer.add(Packet(400, 0, song));
  buffer.add(Packet(400));
  std::shared_ptr<Buffer> handed_out = buffer.GetBufferSnapShot()[1];
  const std::vector<char> bytes = handed_out->data;

  buffer.add(Packet(400));

  EXPECT_EQ(handed_out->metadata, nullptr) << "a published packet never changes";
  auto kept = buffer.GetBufferSnapShot();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_NE(kept[0], handed_out);
  EXPECT_EQ(kept[0]->metadata, song);
  EXPECT_EQ(kept[0]->data, bytes);
  EXPECT_EQ(kept[0]->size, handed_out->size);
  EXPECT_EQ(kept[0]->header_group, handed_out->header_group);
}

TEST(PacketBufferKeep, GrowingTheLimitIsLoggedOncePerPacket) {
  testsupport::EventLogTap log;
  TestBuffer buffer(nullptr, 300);
  buffer.add(Packet(100, 1));
  buffer.add(Packet(100, 1));
  buffer.add(Packet(200));
  EXPECT_EQ(buffer.Limit(), 500u);
  const std::string message =
      "Large Packet detected.  Increasing PacketBuffer Size Limit." + DataSizeToString(500, false);
  EXPECT_NE(log.WaitForLine(message, 3s), "");
  buffer.add(Packet(50));
  EXPECT_EQ(log.Count("Large Packet detected."), 1);
}

TEST(PacketBufferKeep, HeaderPagesThatWouldGrowTheLimitPast16MiBEndTheFill) {
  testsupport::EventLogTap log;
  constexpr std::size_t kPage = 4 * 1024 * 1024;
  auto reader = std::make_shared<ScriptedReader>();
  reader->Bytes("12345");
  HeaderPages buffer(reader, 5 * 1024 * 1024, kPage);

  // 5 MiB, then 9 and 13 MiB as pages pile up; the fourth page would need 17 MiB.
  for (int page = 0; page < 3; ++page) {
    ASSERT_EQ(buffer.FillBuffer(), PacketBuffer::FillResult::PACKET) << page;
  }
  EXPECT_EQ(buffer.Limit(), 13u * 1024 * 1024);
  EXPECT_EQ(buffer.FillBuffer(), PacketBuffer::FillResult::FAILED);
  EXPECT_EQ(buffer.Filled(), 0u);
  EXPECT_EQ(buffer.SocketError(), static_cast<std::uint32_t>(ENOBUFS));
  EXPECT_EQ(buffer.FailureReason(), "Packet buffer limit would exceed " +
                                        DataSizeToString(PacketBuffer::kMaxRaisedLimit, false));
  EXPECT_EQ(buffer.Limit(), 13u * 1024 * 1024);
  EXPECT_EQ(buffer.GetBufferCount(), 3u) << "the oversized page is not kept";
  EXPECT_EQ(buffer.GetBufferSize(), 3u * kPage);
  EXPECT_NE(log.WaitForLine("PacketBuffer Size Limit would exceed", 3s), "");
}

// --- Metadata stamping ---

TEST(PacketBufferKeep, StampsPacketRecordsReaderChangesAndPendingRecordsInThatOrder) {
  struct Step {
    const char* name;
    const char* reader;  // the reader's current record after this step ("" keeps it)
    const char* pending; // handed to SetMetaData before the packet ("" none)
    const char* carried; // record the packet is cut with ("" none)
    const char* stamped; // expected record on the kept packet ("" none)
    const char* current; // expected GetMetaData ("" none)
  };
  const Step steps[] = {
      {"plain packet, nothing known", "", "", "", "", ""},
      {"pending record rides once, not current", "", "P1", "", "P1", ""},
      {"nothing left pending", "", "", "", "", ""},
      {"only the second of two pending records", "", "P2|P3", "", "P3", ""},
      {"first reader record becomes current", "R", "", "", "R", "R"},
      {"unchanged reader record is not stamped again", "", "", "", "", "R"},
      {"equal reader record of another object: pending wins", "R=", "P4", "", "P4", "R"},
      {"packet's own record becomes current; pending waits", "", "P5", "C", "C", "C"},
      {"reader record differs from the packet's: reader wins over pending", "", "", "", "R=", "R="},
      {"pending record finally rides", "", "", "", "P5", "R="},
  };
  NamedRecords record;
  auto reader = std::make_shared<ScriptedReader>();
  TestBuffer buffer(reader, 0);
  SpaceTitlesApart(buffer);
  for (const auto& step : steps) {
    if (*step.reader) {
      reader->Current(record(step.reader));
    }
    std::string pending = step.pending;
    for (std::size_t bar; (bar = pending.find('|')) != std::string::npos;) {
      buffer.SetMetaData(record(pending.substr(0, bar)));
      pending.erase(0, bar + 1);
    }
    if (!pending.empty()) {
      buffer.SetMetaData(record(pending));
    }
    buffer.add(Packet(10, 0, record(step.carried)));
    EXPECT_EQ(buffer.GetBufferSnapShot().back()->metadata, record(step.stamped)) << step.name;
    EXPECT_EQ(buffer.GetMetaData(), record(step.current)) << step.name;
  }
}

TEST(PacketBufferKeep, TitleChangesKeepTheirIntervalAndTheLatestAlwaysRides) {
  struct Step {
    int at_ms;
    const char* reader;         // the reader's current record from this packet on ("" keeps it)
    const char* pending;        // handed to SetMetaData before the packet ("" none)
    const char* carried;        // record the packet is cut with ("" none)
    const char* stamped;        // expected record on the packet ("" none)
    const char* listeners_have; // expected GetStampedMetaData
    bool held_back;             // expected TitleChangesHeldBack
  };
  const Step steps[] = {
      {0, "", "", "C1", "C1", "C1", false}, // the first change goes at once
      {10, "", "", "C2", "", "C1", true},   // too soon: taken off its packet and held back
      {20, "", "P1", "", "", "C1", true},   // a later update replaces it
      {249, "", "", "", "", "C1", true},
      {250, "", "", "", "P1", "P1", true}, // the latest rides with no further change
      {260, "", "", "", "", "P1", true},   // and only once
      {600, "R1", "", "", "R1", "R1", true},
      {610, "R2", "", "", "", "R1", true},
      {700, "", "P2", "", "", "R1", true},
      {849, "", "", "", "", "R1", true},
      {850, "", "", "", "P2", "P2", true},
      {5000, "", "P3", "", "P3", "P3", true},
  };
  NamedRecords record;
  auto reader = std::make_shared<ScriptedReader>();
  TestBuffer buffer(reader, 0);
  auto now = std::chrono::steady_clock::time_point();
  buffer.SetTitleClock([&now] { return now; });
  for (const auto& step : steps) {
    SCOPED_TRACE(step.at_ms);
    now = std::chrono::steady_clock::time_point() + std::chrono::milliseconds(step.at_ms);
    if (*step.reader) {
      reader->Current(record(step.reader));
    }
    if (*step.pending) {
      buffer.SetMetaData(record(step.pending));
    }
    buffer.add(Packet(10, 0, record(step.carried)));
    EXPECT_EQ(buffer.GetBufferSnapShot().back()->metadata, record(step.stamped));
    EXPECT_EQ(buffer.GetStampedMetaData(), record(step.listeners_have));
    EXPECT_EQ(buffer.TitleChangesHeldBack(), step.held_back);
  }
}

// A stream whose frames tell their duration counts the title interval in its own time, whether
// its bytes come in a rush or trickle; the clock holds it only once it floods.
TEST(PacketBufferKeep, TimedStreamsCountTheTitleIntervalInTheirOwnTime) {
  constexpr double kFrameMs = 26;
  constexpr int kFramesPerSecond = 40;
  const auto burst = static_cast<int>(PacketBuffer::kTitleBurst);
  struct Case {
    std::string name;
    std::chrono::milliseconds clock_step; // the clock's advance per look at it
    std::map<int, std::string> carried;   // packet index -> record it is cut with
    std::map<int, std::string> stamped;   // packet index -> record expected on it
  };
  std::vector<Case> cases = {
      // A relay reading its upstream's burst: the titles were seconds apart in the stream.
      {"burst",
       std::chrono::milliseconds(0),
       {{0, "T1"}, {40, "T2"}, {80, "T3"}, {81, "T4"}, {85, "T5"}},
       // T4 and T5 came within 250 ms of the stream: the latest rides once it has passed
       // (10 frames of 26 ms after T3).
       {{0, "T1"}, {40, "T2"}, {80, "T3"}, {90, "T5"}}},
      // An encoder trickling a new title with every frame is still held to the interval.
      {"trickle",
       std::chrono::milliseconds(1000),
       {{0, "A"}, {1, "B"}, {9, "C"}, {10, "D"}, {11, "E"}},
       {{0, "A"}, {10, "D"}, {20, "E"}}},
  };
  // A burst of far more titles than the clock would let in at once, a second apart in the
  // stream, all read at one moment: each keeps its place.
  Case relay{"long burst", std::chrono::milliseconds(0), {}, {}};
  for (int n = 0; n < 3 * burst; ++n) {
    relay.carried[kFramesPerSecond * n] = "B" + std::to_string(n);
  }
  relay.stamped = relay.carried;
  cases.push_back(relay);
  // An encoder changing its title with every frame, sent faster than it plays: after the change
  // held back, the clock (standing still here) lets in only kTitleBurst more.
  Case every_frame{"every frame", std::chrono::milliseconds(0), {}, {}};
  for (int i = 0; i < 20 * burst; ++i) {
    every_frame.carried[i] = "F" + std::to_string(i);
  }
  for (int n = 0; n <= burst; ++n) {
    every_frame.stamped[10 * n] = every_frame.carried[10 * n];
  }
  cases.push_back(every_frame);
  // One that spaces its titles apart but sends far faster than it plays: once it runs more than
  // kMaxTitleLead ahead of the clock, kTitleBurst more changes, then none while the clock stands.
  Case ahead{"ahead of the clock", std::chrono::milliseconds(0), {}, {}};
  int after_lead = 0;
  for (int i = 0; i * kFrameMs <= PacketBuffer::kMaxTitleLead.count() + 20 * 260; i += 10) {
    ahead.carried[i] = "L" + std::to_string(i);
    if (i * kFrameMs <= PacketBuffer::kMaxTitleLead.count() || after_lead++ < burst) {
      ahead.stamped[i] = ahead.carried[i];
    }
  }
  cases.push_back(ahead);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NamedRecords record;
    TestBuffer buffer(std::make_shared<ScriptedReader>(), 1000);
    buffer.SetFrameTime(kFrameMs);
    auto now = std::chrono::steady_clock::time_point();
    buffer.SetTitleClock([&now, step = c.clock_step] { return now += step; });
    for (int i = 0; i <= 30 + c.carried.rbegin()->first; ++i) {
      const auto carried = c.carried.find(i);
      buffer.add(Packet(10, 0, carried == c.carried.end() ? nullptr : record(carried->second)));
      const auto stamped = c.stamped.find(i);
      ASSERT_EQ(buffer.GetBufferSnapShot().back()->metadata,
                stamped == c.stamped.end() ? nullptr : record(stamped->second))
          << "packet " << i;
    }
  }
}

} // namespace
