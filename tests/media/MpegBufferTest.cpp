#include "media/MpegBuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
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

Bytes Hex(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) {
    out.push_back(static_cast<char>(v));
  }
  return out;
}

// A frame: the header followed by zero bytes up to `length` (zeros hold no false sync).
Bytes Frame(std::initializer_list<int> header, size_t length) {
  Bytes out = Hex(header);
  out.resize(length, 0);
  return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

Bytes Garbage(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) {
    b = static_cast<char>(rng() & 0x7F); // no 0xFF: no sync can start here
  }
  return out;
}

// What every packet handed on must be: a whole frame that starts with a header the cutter
// accepts and is exactly as long as that header says.
void ExpectWholeFrames(const CutRun& run) {
  for (const auto& p : run.packets) {
    ASSERT_EQ(p->size, p->data.size());
    ASSERT_GE(p->size, MpegBuffer::kHeaderSize);
    ASSERT_TRUE(MpegBuffer::IsFrameSync(reinterpret_cast<const unsigned char*>(p->data.data())));
    EXPECT_EQ(static_cast<int64_t>(p->size),
              MpegBuffer::FrameLength(MpegBuffer::ParseFrame(&p->data, 0)));
  }
}

TEST(MpegFrameHeader, FieldsAndFrameLengths) {
  struct Case {
    Bytes header;
    int version, layer, bitrate, sample_rate, samples, padding, channel_mode;
    bool stereo, crc;
    int length;
  } cases[] = {
      // MPEG-1 Layer III 128 kbit/s 44.1 kHz joint stereo, without and with padding.
      {Hex({0xFF, 0xFB, 0x90, 0x64}), 3, 2, 128, 44100, 1152, 0, 1, true, false, 417},
      {Hex({0xFF, 0xFB, 0x92, 0x64}), 3, 2, 128, 44100, 1152, 1, 1, true, false, 418},
      // MPEG-2 Layer III 64 kbit/s 22.05 kHz single channel, protected.
      {Hex({0xFF, 0xF2, 0x80, 0xC0}), 2, 2, 64, 22050, 576, 0, 3, false, true, 208},
      {Hex({0xFF, 0xF3, 0x82, 0xC0}), 2, 2, 64, 22050, 576, 1, 3, false, false, 209},
      // MPEG-1 Layer I 32 kbit/s 44.1 kHz dual channel: whole 4-byte slots.
      {Hex({0xFF, 0xFF, 0x10, 0x80}), 3, 0, 32, 44100, 384, 0, 2, true, false, 32},
      {Hex({0xFF, 0xFF, 0x12, 0x80}), 3, 0, 32, 44100, 384, 1, 2, true, false, 36},
      // MPEG-1 Layer II 384 kbit/s 32 kHz stereo.
      {Hex({0xFF, 0xFD, 0xE8, 0x00}), 3, 1, 384, 32000, 1152, 0, 0, true, false, 1728},
      // MPEG-2.5 Layer III 8 kbit/s 8 kHz.
      {Hex({0xFF, 0xE3, 0x18, 0xC0}), 0, 2, 8, 8000, 576, 0, 3, false, false, 72},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.header));
    const auto h = MpegBuffer::ParseFrame(&c.header, 0);
    EXPECT_EQ(h.version, c.version);
    EXPECT_EQ(h.layer, c.layer);
    EXPECT_EQ(h.bitrate, c.bitrate);
    EXPECT_EQ(h.sample_rate, c.sample_rate);
    EXPECT_EQ(h.samples_per_frame, c.samples);
    EXPECT_EQ(h.padding, c.padding);
    EXPECT_EQ(h.channel_mode, c.channel_mode);
    EXPECT_EQ(h.stereo, c.stereo);
    EXPECT_EQ(h.crc, c.crc);
    EXPECT_TRUE(MpegBuffer::IsFrameSync(reinterpret_cast<const unsigned char*>(c.header.data())));
    EXPECT_EQ(MpegBuffer::FrameLength(h), c.length);
  }
}

TEST(MpegFrameHeader, ReservedCodesStayInsideTheTablesAndAreNoSync) {
  const Bytes reserved[] = {
      Hex({0xFF, 0xEB, 0x90, 0x64}), // version field 1
      Hex({0xFF, 0xF9, 0x90, 0x64}), // layer field 0
      Hex({0xFF, 0xFB, 0xF0, 0x64}), // bit-rate index 15
      Hex({0xFF, 0xFB, 0x9C, 0x64}), // sampling index 3
      Hex({0xFF, 0xFB, 0x00, 0x64}), // free format: no length to cut by
      Hex({0xFF, 0xE9, 0xFC, 0xFF}), // everything reserved at once
  };
  for (const auto& header : reserved) {
    SCOPED_TRACE(testing::PrintToString(header));
    EXPECT_FALSE(MpegBuffer::IsFrameSync(reinterpret_cast<const unsigned char*>(header.data())));
    const auto h = MpegBuffer::ParseFrame(&header, 0);
    EXPECT_TRUE(h.bitrate == 0 || h.sample_rate == 0 || h.samples_per_frame == 0);
  }
  // The header also parses in the middle of a vector.
  const Bytes shifted = Hex({0x00, 0xFF, 0xFB, 0x90, 0x64});
  EXPECT_EQ(MpegBuffer::ParseFrame(&shifted, 1).bitrate, 128);
}

TEST(MpegFrameHeader, ShortVectorThrowsOutOfRange) {
  const Bytes three = Hex({0xFF, 0xFB, 0x90});
  EXPECT_THROW(MpegBuffer::ParseFrame(&three, 0), std::out_of_range);
  const Bytes four = Hex({0xFF, 0xFB, 0x90, 0x64});
  EXPECT_THROW(MpegBuffer::ParseFrame(&four, 1), std::out_of_range);
  EXPECT_THROW(MpegBuffer::ParseFrame(&four, ~0UL), std::out_of_range);
}

// ffmpeg-made MP3 files at several rates, read from disk: one packet per frame as ffprobe sees
// them, nothing lost, and the stream properties of the first frame.
TEST(MpegBufferFiles, CutsEveryFrameOfRealFiles) {
  if (!testsupport::HaveMedia()) {
    GTEST_SKIP() << "ffmpeg/ffprobe not installed";
  }
  for (const auto& fixture : testsupport::Mp3Fixtures()) {
    SCOPED_TRACE(fixture.name);
    const std::string path = testsupport::MediaFixturePath(fixture.name);
    ASSERT_FALSE(path.empty());
    const Bytes file = testsupport::ReadBytes(path);

    auto cutter = std::make_shared<MpegBuffer>(std::make_shared<FileReader>(path));
    const CutRun run = testsupport::CutAll(cutter, file.size() + 2);
    EXPECT_EQ(run.end, PacketBuffer::END_OF_STREAM);
    EXPECT_EQ(Sizes(run.packets), testsupport::ProbePacketSizes(path));
    EXPECT_TRUE(Joined(run.packets) == file);
    ExpectWholeFrames(run);

    const int samples = fixture.sample_rate >= 32000 ? 1152 : 576;
    EXPECT_EQ(cutter->GetAudioFrequency(), static_cast<uint32_t>(fixture.sample_rate));
    EXPECT_EQ(cutter->GetNumAudioChannels(), fixture.channels);
    EXPECT_DOUBLE_EQ(cutter->GetFrameTime(), 1000.0 / fixture.sample_rate * samples);

    // Delivered in odd slices the stream gives the same packets.
    const CutRun sliced = CutBytes<MpegBuffer>(file, {1, 7, 333, 4096});
    EXPECT_EQ(sliced.end, PacketBuffer::END_OF_STREAM);
    EXPECT_EQ(Sizes(sliced.packets), Sizes(run.packets));
  }
}

TEST(MpegBufferCutting, StreamsFedWholeAndByteByByte) {
  const Bytes f417 = Frame({0xFF, 0xFB, 0x90, 0x64}, 417);
  const Bytes f418 = Frame({0xFF, 0xFB, 0x92, 0x64}, 418);
  const Bytes mono = Frame({0xFF, 0xF3, 0x80, 0xC0}, 208);
  struct Case {
    const char* name;
    Bytes input;
    std::vector<uint64_t> sizes;
    int end;
  } cases[] = {
      {"two frames", Cat({f417, f418}), {417, 418}, PacketBuffer::END_OF_STREAM},
      {"garbage before the first frame",
       Cat({Garbage(100, 1), f417, f417}),
       {417, 417},
       PacketBuffer::END_OF_STREAM},
      {"truncated last frame dropped",
       Cat({f417, Bytes(f418.begin(), f418.begin() + 300)}),
       {417},
       PacketBuffer::END_OF_STREAM},
      {"four bytes cut nothing", Hex({0xFF, 0xFB, 0x90, 0x64}), {}, PacketBuffer::END_OF_STREAM},
      {"reserved candidates skipped",
       Cat({Hex({0xFF, 0xEB, 0x90, 0x64, 0xFF, 0xF9, 0x90, 0x64, 0xFF, 0xFB, 0xF0, 0x64, 0xFF, 0xFB,
                 0x9C, 0x64}),
            f417}),
       {417},
       PacketBuffer::END_OF_STREAM},
      {"free format, no padding, is not a frame",
       Cat({Frame({0xFF, 0xFB, 0x00, 0x64}, 40), f418}),
       {418},
       PacketBuffer::END_OF_STREAM},
      {"free format with padding is not a one-byte frame",
       Cat({Frame({0xFF, 0xFB, 0x02, 0x64}, 40), f417}),
       {417},
       PacketBuffer::END_OF_STREAM},
      {"only free-format headers",
       Cat({Frame({0xFF, 0xFB, 0x00, 0x64}, 500), Frame({0xFF, 0xFB, 0x02, 0x64}, 500)}),
       {},
       PacketBuffer::END_OF_STREAM},
      {"false sync in damaged data costs one wrong frame",
       Cat({Frame({0xFF, 0xF3, 0x80, 0xC0}, 100), f417, f417}),
       {208, 417},
       PacketBuffer::END_OF_STREAM},
      {"mono frames", Cat({mono, mono}), {208, 208}, PacketBuffer::END_OF_STREAM},
      {"a full window without a header fails", Garbage(9000, 2), {}, PacketBuffer::FAILED},
  };
  for (const auto& c : cases) {
    for (const bool bytewise : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (bytewise ? " (byte by byte)" : " (whole)"));
      const CutRun run =
          CutBytes<MpegBuffer>(c.input, bytewise ? std::vector<size_t>{1} : std::vector<size_t>{});
      EXPECT_EQ(run.end, c.end);
      EXPECT_EQ(Sizes(run.packets), c.sizes);
      ExpectWholeFrames(run);
    }
  }
}

TEST(MpegBufferCutting, FirstFrameFixesTheStreamProperties) {
  struct Case {
    Bytes first;
    uint32_t rate;
    uint16_t channels;
    double frame_time;
  } cases[] = {
      {Frame({0xFF, 0xFB, 0x90, 0x64}, 417), 44100, 2, 1000.0 / 44100 * 1152},
      {Frame({0xFF, 0xFB, 0x90, 0x84}, 417), 44100, 2, 1000.0 / 44100 * 1152}, // dual channel
      {Frame({0xFF, 0xF3, 0x80, 0xC0}, 208), 22050, 1, 1000.0 / 22050 * 576},
      {Frame({0xFF, 0xFF, 0x10, 0x00}, 32), 44100, 2, 1000.0 / 44100 * 384},
  };
  // A later frame at another rate and channel mode changes nothing.
  const Bytes later = Frame({0xFF, 0xFB, 0x94, 0xC0}, 384);
  for (const auto& c : cases) {
    auto reader = std::make_shared<testsupport::SliceReader>(Cat({c.first, later, later}));
    auto cutter = std::make_shared<MpegBuffer>(reader);
    EXPECT_EQ(cutter->GetFrameTime(), 0);
    const CutRun run = testsupport::CutAll(cutter, 10);
    ASSERT_EQ(run.packets.size(), 3u);
    EXPECT_EQ(run.packets[1]->size, 384u);
    EXPECT_EQ(cutter->GetAudioFrequency(), c.rate);
    EXPECT_EQ(cutter->GetNumAudioChannels(), c.channels);
    EXPECT_DOUBLE_EQ(cutter->GetFrameTime(), c.frame_time);
  }
}

// Random bytes, and random bytes salted with sync bytes, in one piece and byte by byte: the
// run ends, and whatever it cuts is a whole frame.
TEST(MpegBufferCutting, RandomInputEndsAndCutsOnlyWholeFrames) {
  for (unsigned seed = 1; seed <= 6; ++seed) {
    std::mt19937 rng(seed);
    Bytes input(20000);
    for (auto& b : input) {
      b = static_cast<char>(seed % 2 == 0 && rng() % 8 == 0 ? 0xFF : rng());
    }
    for (const bool bytewise : {false, true}) {
      SCOPED_TRACE("seed " + std::to_string(seed) + (bytewise ? " byte by byte" : ""));
      const CutRun run =
          CutBytes<MpegBuffer>(input, bytewise ? std::vector<size_t>{1} : std::vector<size_t>{});
      EXPECT_NE(run.end, -1);
      ExpectWholeFrames(run);
    }
  }
}

// An ID3v2 tag (version `major`, the footer flag as asked) whose body repeats a frame header, so
// that only its declared size can tell where the audio begins.
Bytes Id3v2(size_t body, int major = 3, bool footer = false) {
  Bytes tag = Hex({'I', 'D', '3', major, 0, footer ? 0x10 : 0,
                   static_cast<int>((body >> 21) & 0x7F), static_cast<int>((body >> 14) & 0x7F),
                   static_cast<int>((body >> 7) & 0x7F), static_cast<int>(body & 0x7F)});
  const Bytes lookalike = Hex({0xFF, 0xFB, 0x90, 0x64, 0x20});
  for (size_t i = 0; i < body; ++i) {
    tag.push_back(lookalike[i % lookalike.size()]);
  }
  if (footer) {
    const Bytes end = Hex({'3', 'D', 'I', major, 0, 0x10, 0, 0, 0, 0});
    tag.insert(tag.end(), end.begin(), end.end());
  }
  return tag;
}

// An ID3v1 tag whose title holds a frame header.
Bytes Id3v1() {
  Bytes tag = Hex({'T', 'A', 'G', 0xFF, 0xFB, 0x90, 0x64});
  tag.resize(128, ' ');
  return tag;
}

// A frame that holds `name` at `offset`, where an information frame keeps its tag.
Bytes Tagged(Bytes frame, size_t offset, const char* name) {
  std::copy(name, name + 4, frame.begin() + static_cast<std::ptrdiff_t>(offset));
  return frame;
}

// Files carry tags and an information frame besides their audio; neither reaches listeners,
// and no byte inside a tag is taken for a frame.
TEST(MpegBufferCutting, TagsAndInformationFramesAreDropped) {
  const Bytes f417 = Frame({0xFF, 0xFB, 0x90, 0x64}, 417);
  const Bytes f418 = Frame({0xFF, 0xFB, 0x92, 0x64}, 418);
  const Bytes crc = Frame({0xFF, 0xFA, 0x90, 0x64}, 417);  // protected by a CRC
  const Bytes mono = Frame({0xFF, 0xF3, 0x80, 0xC0}, 208); // MPEG-2
  struct Case {
    const char* name;
    Bytes input;
    Bytes audio; // what the packets must hold
  } cases[] = {
      {"ID3v2 tag in front", Cat({Id3v2(300), f417, f418}), Cat({f417, f418})},
      {"ID3v2 tag larger than the read window", Cat({Id3v2(20000), f417}), f417},
      {"ID3v2.4 tag with a footer", Cat({Id3v2(50, 4, true), f418}), f418},
      {"ID3v1 tag at the end", Cat({f417, f418, Id3v1()}), Cat({f417, f418})},
      {"tags where two files meet", Cat({f417, Id3v1(), Id3v2(100), f418}), Cat({f417, f418})},
      {"Info frame", Cat({Tagged(f417, 36, "Info"), f418}), f418},
      {"Xing frame", Cat({Tagged(f417, 36, "Xing"), f418}), f418},
      {"Xing frame after a CRC", Cat({Tagged(crc, 38, "Xing"), f418}), f418},
      {"Xing frame of MPEG-2 mono", Cat({Tagged(mono, 13, "Xing"), mono}), mono},
      {"VBRI frame", Cat({Tagged(f417, 36, "VBRI"), f418}), f418},
      {"ID3v2 tag, then an Info frame", Cat({Id3v2(40), Tagged(f417, 36, "Info"), f418}), f418},
      {"audio that holds Info elsewhere stays", Cat({Tagged(f417, 40, "Info"), f418}),
       Cat({Tagged(f417, 40, "Info"), f418})},
      {"ID3 marker without a valid header is stepped over",
       Cat({Hex({'I', 'D', '3', 0xFF, 0, 0, 0, 0, 0, 0}), f417}), f417},
  };
  for (const auto& c : cases) {
    for (const bool bytewise : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (bytewise ? " (byte by byte)" : " (whole)"));
      const CutRun run =
          CutBytes<MpegBuffer>(c.input, bytewise ? std::vector<size_t>{1} : std::vector<size_t>{});
      EXPECT_EQ(run.end, PacketBuffer::END_OF_STREAM);
      EXPECT_TRUE(Joined(run.packets) == c.audio) << Sizes(run.packets).size() << " packets";
      ExpectWholeFrames(run);
    }
  }
}

} // namespace
