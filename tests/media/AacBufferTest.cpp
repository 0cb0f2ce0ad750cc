/*
 * Checks how AacBuffer parses ADTS headers and cuts a byte stream into packets of one frame each.
 * Frame builds a frame whose written length may differ from its real one, and Cat, Truncated and
 * Garbage turn such pieces into inputs with known cuts. CutBytes feeds an input whole or in
 * slices, and the tests compare the packet sizes and the way the run ended. ExpectWholeFrames
 * parses the packets again, which also covers random input, where no sizes are known beforehand.
 * Real files are compared with the packet sizes that ffprobe reports.
 */
#include "media/AacBuffer.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "media/FileReader.h"
#include "support/CutterHarness.h"
#include "support/MediaFixtures.h"

namespace {

using testsupport::CutBytes;
using testsupport::CutRun;
using testsupport::Joined;
using testsupport::Sizes;

using Bytes = std::vector<char>;

// An ADTS frame of `length` bytes (the length also written into the header), zero-filled.
// `crc` makes it a 9-byte-header frame; `rate_index` and `channels` go into their fields.
Bytes Frame(int length, bool crc = false, int rate_index = 4, int channels = 2,
            int written_length = -1) {
  const int field = written_length < 0 ? length : written_length;
  // Seven bytes is the minimum, so the writes up to out[6] stay in range even for a smaller
  // length.
  Bytes out(static_cast<size_t>(length > 7 ? length : 7), 0);
  out[0] = static_cast<char>(0xFF);
  out[1] = static_cast<char>(crc ? 0xF0 : 0xF1);
  out[2] = static_cast<char>((1 << 6) | (rate_index << 2) | ((channels >> 2) & 0x01));
  // The 13-bit length is spread over three bytes as 2, 8 and 3 bits. For 1500 these are 0, 0xBB
  // and 4; 0xBB is negative where char is signed, so a parser has to convert it to unsigned before
  // shifting.
  out[3] = static_cast<char>(((channels & 0x03) << 6) | ((field >> 11) & 0x03));
  out[4] = static_cast<char>((field >> 3) & 0xFF);
  out[5] = static_cast<char>(((field & 0x07) << 5) | 0x1F);
  out[6] = static_cast<char>(0xFC);
  return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

Bytes Truncated(Bytes frame, size_t keep) {
  frame.resize(keep);
  return frame;
}

Bytes Garbage(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) {
    // Masking to 7 bits keeps 0xFF out, so garbage cannot contain the first byte of a sync.
    b = static_cast<char>(rng() & 0x7F);
  }
  return out;
}

// The size checks come first because IsFrameSync gets a bare pointer and cannot check the length
// itself. A failed ASSERT leaves only this helper; the calling test goes on.
void ExpectWholeFrames(const CutRun& run) {
  for (const auto& p : run.packets) {
    ASSERT_EQ(p->size, p->data.size());
    ASSERT_GE(p->size, static_cast<uint64_t>(AacBuffer::kHeaderSize));
    ASSERT_TRUE(AacBuffer::IsFrameSync(reinterpret_cast<const unsigned char*>(p->data.data())));
    const auto h = AacBuffer::ParseFrame(&p->data, 0);
    EXPECT_EQ(static_cast<int64_t>(p->size), h.frame_length);
    EXPECT_GE(h.frame_length, h.protection_absent ? 7 : 9);
  }
}

TEST(AacFrameHeader, Fields) {
  // The length is (0x80 & 3) << 11 = 0, plus 0x2E << 3 = 368, plus 0x7F >> 5 = 3, which makes 371.
  const Bytes header = {'\xFF', '\xF1', '\x50', '\x80', '\x2E', '\x7F', '\xFC'};
  const auto h = AacBuffer::ParseFrame(&header, 0);
  EXPECT_EQ(h.id, 0);
  EXPECT_EQ(h.layer, 0);
  EXPECT_TRUE(h.protection_absent);
  EXPECT_EQ(h.profile, 1);
  EXPECT_EQ(h.sampling_frequency_index, 4);
  EXPECT_EQ(h.sample_rate, 44100);
  EXPECT_EQ(h.samples_per_frame, 1024);
  EXPECT_EQ(h.channel_configuration, 2);
  EXPECT_EQ(h.frame_length, 371);

  struct Case {
    Bytes frame;
    int sample_rate, channels, length;
  } cases[] = {
      {Frame(1500), 44100, 2, 1500}, // length bits with byte 4 above 0x7F
      {Frame(8191), 44100, 2, 8191},
      {Frame(400, false, 3, 0), 48000, 2, 400}, // channel configuration 0 records 2
      {Frame(400, false, 11, 7), 8000, 7, 400},
      {Frame(400, false, 12, 1), 7350, 1, 400},
      {Frame(400, false, 13), 18, 2, 400},
      {Frame(400, false, 14), 18, 2, 400},
      {Frame(400, false, 15), 0, 2, 400},
  };
  for (const auto& c : cases) {
    const auto p = AacBuffer::ParseFrame(&c.frame, 0);
    EXPECT_EQ(p.sample_rate, c.sample_rate);
    EXPECT_EQ(p.channel_configuration, c.channels);
    EXPECT_EQ(p.frame_length, c.length);
  }
  EXPECT_FALSE(AacBuffer::ParseFrame(&cases[0].frame, 0).id);
  // In 0xF8 the ID bit (0x08) is set and the protection-absent bit (0x01) is clear, so the header
  // reads as MPEG-2 with a CRC.
  const Bytes mpeg2 = {'\xFF', '\xF8', '\x50', '\x80', '\x2E', '\x7F'};
  EXPECT_EQ(AacBuffer::ParseFrame(&mpeg2, 0).id, 1);
  EXPECT_FALSE(AacBuffer::ParseFrame(&mpeg2, 0).protection_absent);
}

TEST(AacFrameHeader, ShortVectorThrowsOutOfRange) {
  // The length field ends in the sixth byte, so five bytes must throw, and so must six bytes read
  // from offset 1.
  const Bytes five = {'\xFF', '\xF1', '\x50', '\x80', '\x2E'};
  EXPECT_THROW(AacBuffer::ParseFrame(&five, 0), std::out_of_range);
  const Bytes six = {'\xFF', '\xF1', '\x50', '\x80', '\x2E', '\x7F'};
  EXPECT_NO_THROW(AacBuffer::ParseFrame(&six, 0));
  EXPECT_THROW(AacBuffer::ParseFrame(&six, 1), std::out_of_range);
  // With this offset a bounds check written as offset + 6 would wrap round to 5 and pass.
  EXPECT_THROW(AacBuffer::ParseFrame(&six, ~0UL), std::out_of_range);
}

TEST(AacBufferFiles, CutsEveryFrameOfRealFiles) {
  if (!testsupport::HaveMedia()) {
    GTEST_SKIP() << "ffmpeg/ffprobe not installed";
  }
  for (const auto& fixture : testsupport::AacFixtures()) {
    SCOPED_TRACE(fixture.name);
    const std::string path = testsupport::MediaFixturePath(fixture.name);
    ASSERT_FALSE(path.empty());
    const Bytes file = testsupport::ReadBytes(path);

    auto cutter = std::make_shared<AacBuffer>(std::make_shared<FileReader>(path));
    const CutRun run = testsupport::CutAll(cutter, file.size() + 2);
    EXPECT_EQ(run.end, PacketBuffer::END_OF_STREAM);
    EXPECT_EQ(Sizes(run.packets), testsupport::ProbePacketSizes(path));
    // Comparing inside EXPECT_TRUE keeps a failure from printing the file's contents. Equality
    // shows that no byte was lost, repeated or moved between packets.
    EXPECT_TRUE(Joined(run.packets) == file);
    ExpectWholeFrames(run);
    EXPECT_EQ(cutter->GetAudioFrequency(), static_cast<uint32_t>(fixture.sample_rate));
    EXPECT_EQ(cutter->GetNumAudioChannels(), fixture.channels);
    EXPECT_DOUBLE_EQ(cutter->GetFrameTime(), 1000.0 / fixture.sample_rate * 1024);

    // Slices of 1 and 6 bytes are shorter than the 7-byte header, so headers can arrive in pieces;
    // the cuts must not change.
    const CutRun sliced = CutBytes<AacBuffer>(file, {1, 6, 501, 8000});
    EXPECT_EQ(sliced.end, PacketBuffer::END_OF_STREAM);
    EXPECT_EQ(Sizes(sliced.packets), Sizes(run.packets));
  }
}

TEST(AacBufferCutting, StreamsFedWholeAndByteByByte) {
  // A seven-byte frame is cut only if more data follows it, hence the two cases for it. A written
  // length below the header size (7, or 9 with a CRC) is skipped as a false sync, since a cut of
  // length 0 would make no progress.
  struct Case {
    const char* name;
    Bytes input;
    std::vector<uint64_t> sizes;
    int end;
  } cases[] = {
      {"frames",
       Cat({Frame(371), Frame(1500), Frame(9, true)}),
       {371, 1500, 9},
       PacketBuffer::END_OF_STREAM},
      {"garbage before the first sync",
       Cat({Garbage(50, 1), Frame(200)}),
       {200},
       PacketBuffer::END_OF_STREAM},
      {"seven bytes cut nothing", Frame(7), {}, PacketBuffer::END_OF_STREAM},
      {"seven-byte frame then more",
       Cat({Frame(7), Frame(10)}),
       {7, 10},
       PacketBuffer::END_OF_STREAM},
      {"truncated last frame dropped",
       Cat({Frame(300), Truncated(Frame(300), 100)}),
       {300},
       PacketBuffer::END_OF_STREAM},
      {"length 0 is no sync",
       Cat({Frame(7, false, 4, 2, 0), Frame(100)}),
       {100},
       PacketBuffer::END_OF_STREAM},
      {"length shorter than the header is no sync",
       Cat({Frame(7, false, 4, 2, 3), Frame(7, true, 4, 2, 8), Frame(100)}),
       {100},
       PacketBuffer::END_OF_STREAM},
      {"only length-0 headers",
       Cat({Frame(7, false, 4, 2, 0), Frame(7, false, 4, 2, 0), Frame(7, false, 4, 2, 0)}),
       {},
       PacketBuffer::END_OF_STREAM},
      {"layer bits set is no sync",
       Cat({Bytes{'\xFF', '\xF3', '\x50', '\x80', '\x2E', '\x7F'}, Frame(64)}),
       {64},
       PacketBuffer::END_OF_STREAM},
      {"a full window without a sync fails", Garbage(9000, 2), {}, PacketBuffer::FAILED},
  };
  for (const auto& c : cases) {
    // Both ways of feeding share one expected result, so the cutter may not depend on how many
    // bytes a read returns.
    for (const bool bytewise : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (bytewise ? " (byte by byte)" : " (whole)"));
      const CutRun run =
          CutBytes<AacBuffer>(c.input, bytewise ? std::vector<size_t>{1} : std::vector<size_t>{});
      EXPECT_EQ(run.end, c.end);
      EXPECT_EQ(Sizes(run.packets), c.sizes);
      ExpectWholeFrames(run);
    }
  }
}

TEST(AacBufferCutting, FirstFrameFixesTheStreamProperties) {
  // The later frames differ in rate or channel count, so the getters would show 48000 Hz or 2
  // channels if a later frame replaced the first one's values.
  auto reader = std::make_shared<testsupport::SliceReader>(
      Cat({Frame(371, false, 4, 1), Frame(300, false, 3, 2), Frame(300)}));
  auto cutter = std::make_shared<AacBuffer>(reader);
  const CutRun run = testsupport::CutAll(cutter, 10);
  ASSERT_EQ(run.packets.size(), 3u);
  EXPECT_EQ(cutter->GetAudioFrequency(), 44100u);
  EXPECT_EQ(cutter->GetNumAudioChannels(), 1);
  EXPECT_DOUBLE_EQ(cutter->GetFrameTime(), 1000.0 / 44100 * 1024);
}

TEST(AacBufferCutting, RandomInputEndsAndCutsOnlyWholeFrames) {
  for (unsigned seed = 1; seed <= 6; ++seed) {
    std::mt19937 rng(seed);
    Bytes input(20000);
    for (auto& b : input) {
      // Even seeds turn about one byte in eight into 0xFF, which gives many more false sync starts
      // than the plain random bytes of odd seeds.
      b = static_cast<char>(seed % 2 == 0 && rng() % 8 == 0 ? 0xFF : rng());
    }
    for (const bool bytewise : {false, true}) {
      SCOPED_TRACE("seed " + std::to_string(seed) + (bytewise ? " byte by byte" : ""));
      const CutRun run =
          CutBytes<AacBuffer>(input, bytewise ? std::vector<size_t>{1} : std::vector<size_t>{});
      EXPECT_NE(run.end, -1);
      ExpectWholeFrames(run);
    }
  }
}

} // namespace
