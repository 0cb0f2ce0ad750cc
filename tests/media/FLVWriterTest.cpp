// FLV output writer: byte layouts of the file header, audio and script tags from synthetic
// frames, packets passed over, and real MP3 and AAC streams cut by the real cutters, written
// through a real response and read back by ffprobe and ffmpeg.

#include "media/FLVWriter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/Version.h"
#include "media/AMFHelper.h"
#include "media/AacBuffer.h"
#include "media/MpegBuffer.h"
#include "packet/Buffer.h"
#include "server/Response.h"
#include "support/CutterHarness.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"
#include "support/WriterTap.h"

namespace {

using Bytes = std::vector<char>;
using testsupport::WriterTap;
using Format = FLVWriter::FLVSoundFormat;

constexpr const char* kRequest = "GET /live?flv HTTP/1.0\r\n\r\n";

// Taking ints lets callers write bytes such as 0xFF directly; in a braced list of char that would
// be a narrowing error where char is signed.
Bytes Of(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) {
    out.push_back(static_cast<char>(v));
  }
  return out;
}

std::string Hex(const std::string& bytes) {
  std::string out;
  // Room for two hex digits, the space and the terminating zero. The loop variable must be
  // unsigned, or 0xFF would be widened to FFFFFFFF and cut short by snprintf.
  char item[4];
  for (unsigned char c : bytes) {
    snprintf(item, sizeof(item), "%02X ", c);
    out += item;
  }
  if (!out.empty()) {
    out.pop_back();
  }
  return out;
}

std::string Str(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// An MPEG audio frame: the four header bytes, then a byte pattern up to the header's length.
Bytes Mp3Frame(std::initializer_list<int> header) {
  Bytes frame = Of(header);
  // The length comes from MpegBuffer's own parser, so the frame always agrees with its header. FF
  // FB 90 64 means 128 kbit/s at 44.1 kHz without padding: 144 * 128000 / 44100 = 417 bytes,
  // rounded down.
  const int length = MpegBuffer::FrameLength(MpegBuffer::ParseFrame(&frame, 0));
  for (int i = 4; i < length; ++i) {
    frame.push_back(static_cast<char>(i & 0x7F));
  }
  return frame;
}

// An ADTS frame of `length` bytes in all (a CRC adds two header bytes).
Bytes AdtsFrame(int profile, int frequency_index, int channels, bool crc, int length) {
  Bytes frame =
      Of({0xFF, crc ? 0xF0 : 0xF1, (profile << 6) | (frequency_index << 2) | (channels >> 2),
          ((channels & 3) << 6) | ((length >> 11) & 3), (length >> 3) & 0xFF,
          ((length & 7) << 5) | 0x1F, 0xFC});
  // The CRC is a fixed 12 34, not computed from the frame. It serves to show whether the writer
  // strips nine header bytes instead of seven.
  if (crc) {
    frame.push_back(0x12);
    frame.push_back(0x34);
  }
  // Each filler byte is its own position modulo 128, so stripping one header byte too many or too
  // few shows up in the comparison.
  while (static_cast<int>(frame.size()) < length) {
    frame.push_back(static_cast<char>(frame.size() & 0x7F));
  }
  return frame;
}

const Bytes kMp3Stereo44 = Mp3Frame({0xFF, 0xFB, 0x90, 0x64});

// Each call gets its own copy of the test's frame, as the writer gets a packet's bytes.
std::unique_ptr<std::vector<char>> AsPacket(const Bytes& bytes) {
  return std::make_unique<std::vector<char>>(bytes);
}
const Bytes kAacStereo44 = AdtsFrame(1, 4, 2, false, 200);

// One parsed tag: the timestamp is in milliseconds, and data leaves out the 11-byte tag header and
// the 4-byte size that follows the tag.
struct Tag {
  int type = 0;
  std::uint32_t timestamp = 0;
  std::string data;
};

// Splits an FLV body into its tags, checking the file header and every previous-tag size.
std::vector<Tag> ParseFlv(const std::string& body, bool* ok) {
  std::vector<Tag> tags;
  *ok = body.size() >= 13 && Hex(body.substr(0, 13)) == "46 4C 56 01 04 00 00 00 09 00 00 00 00";
  // The first tag starts after the 9-byte file header and the 4-byte previous-tag size, which is 0
  // there.
  std::size_t at = 13;
  // Reads a big-endian number without a bounds check, so callers must first make sure that the
  // bytes exist. The cast to unsigned char stops bytes above 0x7F from setting the higher bits.
  auto number = [&](std::size_t pos, int bytes) {
    std::uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) {
      v = (v << 8) | static_cast<unsigned char>(body[pos + i]);
    }
    return v;
  };
  while (*ok && at < body.size()) {
    // A whole tag header must be present before the number calls below read from it.
    if (at + 11 > body.size()) {
      *ok = false;
      break;
    }
    Tag tag;
    tag.type = static_cast<unsigned char>(body[at]);
    const std::uint32_t size = number(at + 1, 3);
    // FLV stores the low 24 bits of the timestamp first and the top 8 bits in a separate byte
    // after them.
    tag.timestamp = number(at + 4, 3) | (number(at + 7, 1) << 24);
    // The order of the conditions matters: the length test must come before the trailing size is
    // read. That size counts header and data, so a tag with 418 data bytes ends in 429. On a
    // mismatch the tags read so far are returned and ok is false.
    if (number(at + 8, 3) != 0 || at + 11 + size + 4 > body.size() ||
        number(at + 11 + size, 4) != 11 + size) {
      *ok = false;
      break;
    }
    tag.data = body.substr(at + 11, size);
    tags.push_back(tag);
    at += 11 + size + 4;
  }
  return tags;
}

// A malformed body fails the test through EXPECT but still returns the tags before the fault, so
// callers must check the count before indexing.
std::vector<Tag> Written(WriterTap& tap) {
  bool ok = false;
  std::vector<Tag> tags = ParseFlv(tap.Body(), &ok);
  EXPECT_TRUE(ok) << "not a well-formed FLV body";
  return tags;
}

// The AMF0 property "name" = `value` as it stands inside an ECMA array.
std::string Property(const std::string& name, const Bytes& value) {
  // The name length takes two bytes, of which the first is fixed at 0, so names must stay below
  // 256 characters. The braced list keeps that zero byte, which a plain C string would treat as
  // its end. The value must bring its own AMF type marker.
  return std::string{'\0', static_cast<char>(name.size())} + name + Str(value);
}

std::shared_ptr<METADATA> Record(const std::string& song, const std::string& address = "") {
  auto record = std::make_shared<METADATA>();
  record->song = song;
  record->url = address;
  return record;
}

TEST(FLVWriterLayout, FirstMp3WriteIsFileHeaderAndOneAudioTag) {
  // The expected bytes below are worked out for a 417-byte frame, so a different length would make
  // the comparison meaningless.
  ASSERT_EQ(417u, kMp3Stereo44.size());
  WriterTap tap(kRequest);
  FLVWriter writer(tap.response, Format::MP3);
  // The temporary packet lives until the end of this full expression, so the pointer from get() is
  // valid only during the call.
  const int answered = writer.Write(AsPacket(kMp3Stereo44).get(), 0, kMp3Stereo44.size());

  // After the 13 opening bytes comes an audio tag (08) of 0x1A2 = 418 bytes, the flags byte plus
  // the frame, with timestamp and stream ID 0. The closing 0x1AD = 429 is 11 + 418.
  const std::string expected =
      Hex(Str(Of({0x46, 0x4C, 0x56, 0x01, 0x04, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00,
                  0x08, 0x00, 0x01, 0xA2, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2F}))) +
      " " + Hex(Str(kMp3Stereo44)) + " 00 00 01 AD";
  const std::string body = tap.Body();
  EXPECT_EQ(expected, Hex(body));
  // The first write also answers for the file header: 13 + 11 + 418 + 4 = 446 bytes.
  EXPECT_EQ(static_cast<int>(body.size()), answered);
}

TEST(FLVWriterLayout, AacSequenceHeaderThenFramesWithoutTheirOwnHeader) {
  WriterTap tap(kRequest);
  FLVWriter writer(tap.response, Format::AAC);
  const Bytes with_crc = AdtsFrame(1, 4, 2, true, 150);
  const Bytes frames[] = {kAacStereo44, with_crc, kAacStereo44};
  for (const Bytes& frame : frames) {
    ASSERT_GT(writer.Write(AsPacket(frame).get(), 0, frame.size()), 0);
  }
  const std::string body = tap.Body();
  // The sequence header tag carries AF, packet type 00 and the two-byte decoder configuration. 12
  // 10 is object type 2 (profile 1 plus one) in 5 bits, frequency index 4 in 4 bits and 2 channels
  // in 4 bits. The closing 0F is 11 + 4.
  EXPECT_EQ("08 00 00 04 00 00 00 00 00 00 00 AF 00 12 10 00 00 00 0F", Hex(body.substr(13, 19)));

  bool ok = false;
  const std::vector<Tag> tags = ParseFlv(body, &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(4u, tags.size());
  // A frame lasts 1024 / 44100 s, about 23.2 ms, and the clock moves on by whole 23 ms. The
  // sequence header has stamp 0, so the first real frame is already at 23.
  const std::uint32_t stamps[] = {0, 23, 46, 69};
  const std::size_t header_sizes[] = {7, 9, 7};
  for (std::size_t i = 0; i < tags.size(); ++i) {
    EXPECT_EQ(8, tags[i].type);
    EXPECT_EQ(stamps[i], tags[i].timestamp) << "tag " << i;
    if (i > 0) {
      const Bytes& frame = frames[i - 1];
      // Frame data starts with AF and packet type 01; the ADTS header, nine bytes long for the
      // frame with a CRC, must be gone.
      EXPECT_EQ("\xAF\x01" + Str(frame).substr(header_sizes[i - 1]), tags[i].data);
    }
  }
}

TEST(FLVWriterLayout, StreamPropertiesComeFromTheFirstFrame) {
  struct Case {
    const char* name;
    Format format;
    Bytes first;
    Bytes later; // a frame of another rate and channel count
    // The flags byte holds the format in its high four bits, then two bits of rate, one of sample
    // size and one for stereo. 0x2F is MP3, 44.1 kHz, 16 bit, stereo; 0x2A is 22.05 kHz mono. The
    // two bits have no value for 48 or 32 kHz, so those rows expect 0 there (0x23). The AAC rows
    // all expect 0xAF, mono included.
    int flags;
    std::uint32_t step;
    // The number of channels in the metadata, not the header field: an ADTS channel configuration
    // of 7 stands for 8 channels.
    double channels;
    double rate;
  };
  const Bytes mp3_other = Mp3Frame({0xFF, 0xFB, 0x98, 0xC4}); // 32 kHz, mono
  const Bytes aac_other = AdtsFrame(1, 3, 1, false, 120);     // 48 kHz, mono
  const Case cases[] = {
      {"MPEG-1 44.1 kHz stereo", Format::MP3, kMp3Stereo44, mp3_other, 0x2F, 25, 2, 44100},
      {"MPEG-1 44.1 kHz mono", Format::MP3, Mp3Frame({0xFF, 0xFB, 0x90, 0xC4}), kMp3Stereo44, 0x2E,
       25, 1, 44100},
      {"MPEG-1 48 kHz stereo", Format::MP3, Mp3Frame({0xFF, 0xFB, 0x94, 0x64}), mp3_other, 0x23, 23,
       2, 48000},
      {"MPEG-1 32 kHz stereo", Format::MP3, Mp3Frame({0xFF, 0xFB, 0x98, 0x44}), kMp3Stereo44, 0x23,
       35, 2, 32000},
      {"MPEG-2 22.05 kHz mono", Format::MP3, Mp3Frame({0xFF, 0xF3, 0x80, 0xC4}), kMp3Stereo44, 0x2A,
       25, 1, 22050},
      {"MPEG-2.5 11.025 kHz mono", Format::MP3, Mp3Frame({0xFF, 0xE3, 0x80, 0xC4}), kMp3Stereo44,
       0x26, 51, 1, 11025},
      {"AAC 44.1 kHz stereo", Format::AAC, kAacStereo44, aac_other, 0xAF, 23, 2, 44100},
      {"AAC 48 kHz stereo", Format::AAC, AdtsFrame(1, 3, 2, false, 100), kAacStereo44, 0xAF, 21, 2,
       48000},
      {"AAC 22.05 kHz mono", Format::AAC, AdtsFrame(1, 7, 1, false, 100), kAacStereo44, 0xAF, 46, 1,
       22050},
      {"AAC eight channels", Format::AAC, AdtsFrame(1, 4, 7, false, 100), kAacStereo44, 0xAF, 23, 8,
       44100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriterTap tap(kRequest);
    FLVWriter writer(tap.response, c.format);
    writer.SetMetadata(Record("Song"));
    ASSERT_GT(writer.Write(AsPacket(c.first).get(), 0, c.first.size()), 0);
    // The differing frame stands between two of the first kind, so flags or a time step taken from
    // the current frame would show up in the checks below.
    ASSERT_GT(writer.Write(AsPacket(c.later).get(), 0, c.later.size()), 0);
    ASSERT_GT(writer.Write(AsPacket(c.first).get(), 0, c.first.size()), 0);

    std::vector<Tag> audio;
    std::string meta;
    for (const Tag& tag : Written(tap)) {
      // Leaves out the AAC sequence header, recognised by packet type 0 in the second byte. MP3
      // data has no such byte; its frame starts there, so the test applies to AAC alone.
      if (tag.type == 8 && !(c.format == Format::AAC && tag.data[1] == 0)) {
        audio.push_back(tag);
      } else if (tag.type == 18 && tag.data.find("onMetaData") != std::string::npos) {
        meta = tag.data;
      }
    }
    ASSERT_EQ(3u, audio.size());
    for (std::size_t i = 0; i < audio.size(); ++i) {
      EXPECT_EQ(c.flags, static_cast<unsigned char>(audio[i].data[0])) << "frame " << i;
      // Differences are compared because the first AAC frame does not start at 0.
      if (i > 0) {
        EXPECT_EQ(c.step, audio[i].timestamp - audio[i - 1].timestamp) << "frame " << i;
      }
    }
    EXPECT_NE(std::string::npos,
              meta.find(Property("audiochannels", AMFHelper::number_value(c.channels))));
    EXPECT_NE(std::string::npos,
              meta.find(Property("audiosamplerate", AMFHelper::number_value(c.rate))));
    // The stereo property is true for any count other than 1, so it holds for the eight-channel
    // row too.
    EXPECT_NE(std::string::npos,
              meta.find(Property("stereo", AMFHelper::boolean_value(c.channels != 1))));
  }
}

TEST(FLVWriterMetadata, ScriptTagsFollowTheAudioTagOfTheirPacket) {
  WriterTap tap(kRequest);
  FLVWriter writer(tap.response, Format::MP3);
  // ASSERT_GT returns from the lambda only; after a failure the test goes on to the next step.
  auto write = [&] {
    ASSERT_GT(writer.Write(AsPacket(kMp3Stereo44).get(), 0, kMp3Stereo44.size()), 0);
  };

  writer.SetMetadata(Record("", "")); // nothing to say: stays pending, sends nothing
  write();
  // Tags alone, without a title or address, do not cause script tags either, so the second write
  // adds a single audio tag.
  auto only_tags = Record("");
  only_tags->tags["Genre"] = "Rock";
  writer.SetMetadata(only_tags);
  write();
  // This record replaces the one still pending. Its two spellings of the same key test how they
  // are merged.
  auto song = Record("Artist - Song", "http://radio.example/");
  song->tags["Genre"] = "Rock";
  song->tags["genre"] = "Pop";
  song->tags["ARTIST"] = "Artist";
  writer.SetMetadata(song);
  write();
  write(); // sent once only
  // A title without tags still sends both script tags, the cue point one with an empty array.
  writer.SetMetadata(Record("Next"));
  write();

  const std::vector<Tag> tags = Written(tap);
  std::vector<int> types;
  for (const Tag& tag : tags) {
    types.push_back(tag.type);
  }
  ASSERT_EQ((std::vector<int>{8, 8, 8, 18, 18, 8, 8, 18, 18}), types);

  // The clock moves on right after the audio tag. The third frame is at 50, so its script tags get
  // 75, the same stamp as the next frame.
  EXPECT_EQ(50u, tags[2].timestamp);
  EXPECT_EQ(75u, tags[3].timestamp);
  EXPECT_EQ(75u, tags[4].timestamp);
  EXPECT_EQ(75u, tags[5].timestamp);

  // The data is a string marker (02) with a two-byte length and the name, then an ECMA array (08)
  // with a four-byte count of 7 properties in key order, closed by 00 00 09. Literals with zero
  // bytes are given an explicit length, or the string would stop at the first zero.
  const std::string info = tags[3].data;
  const std::string expected_info =
      "\x02" + std::string("\x00\x0A", 2) + "onMetaData" + "\x08" +
      std::string("\x00\x00\x00\x07", 4) + Property("audiochannels", AMFHelper::number_value(2)) +
      Property("audiocodecid", AMFHelper::number_value(2)) +
      Property("audiosamplerate", AMFHelper::number_value(44100)) +
      Property("createdby", Bytes{0x02, 0x00, static_cast<char>(quillmoor::ServerIdent().size())}) +
      quillmoor::ServerIdent() + Property("stereo", Bytes{0x01, 0x01}) +
      Property("title", Bytes{0x02, 0x00, 13}) + "Artist - Song" +
      Property("url", Bytes{0x02, 0x00, 21}) + "http://radio.example/" +
      std::string("\x00\x00\x09", 3);
  EXPECT_EQ(Hex(expected_info), Hex(info));
  // The expected createdby value above is built from ServerIdent itself and would follow any
  // change to it. This check pins the exact text, so it must be updated along with the version.
  EXPECT_EQ("Quillmoor Distributed Network Media Server/1.1.0 beta (Linux 64-bit)",
            quillmoor::ServerIdent());

  // Keys lower-cased; of two that become equal the later one ("genre") wins.
  const std::string expected_cues =
      "\x02" + std::string("\x00\x0A", 2) + "onCuePoint" + "\x08" +
      std::string("\x00\x00\x00\x02", 4) + Property("artist", Bytes{0x02, 0x00, 6}) + "Artist" +
      Property("genre", Bytes{0x02, 0x00, 3}) + "Pop" + std::string("\x00\x00\x09", 3);
  EXPECT_EQ(Hex(expected_cues), Hex(tags[4].data));

  // A record without tags gives the empty array.
  EXPECT_EQ("08 00 00 00 00 00 00 09", Hex(tags[8].data.substr(13)));
}

TEST(FLVWriterPackets, OffsetAndCountDoNotSelectBytes) {
  WriterTap whole_tap(kRequest);
  WriterTap part_tap(kRequest);
  FLVWriter whole(whole_tap.response, Format::MP3);
  FLVWriter part(part_tap.response, Format::MP3);
  // Offset 5 and count 3 must give the same answer and the same body as the full range: the writer
  // takes the whole vector.
  EXPECT_EQ(whole.Write(AsPacket(kMp3Stereo44).get(), 0, kMp3Stereo44.size()),
            part.Write(AsPacket(kMp3Stereo44).get(), 5, 3));
  EXPECT_EQ(whole_tap.Body(), part_tap.Body());
}

// A packet that is no frame of the writer's format is passed over: the listener goes on, and
// what it receives is the stream that the good packets alone make, titles included.
TEST(FLVWriterPackets, PacketsThatAreNotFramesArePassedOver) {
  struct Case {
    const char* name;
    Format format;
    Bytes first; // written first; empty: the bad packet is the first
    Bytes packet;
  };
  // The byte 'g' is 0x67, so these 500 bytes hold no 0xFF and therefore no sync.
  const Bytes garbage(500, 'g');
  const Case cases[] = {
      {"empty packet", Format::MP3, {}, {}},
      {"shorter than an MPEG header", Format::MP3, {}, Of({0xFF, 0xFB, 0x90})},
      {"ADTS frame on an MP3 writer", Format::MP3, {}, kAacStereo44},
      {"generic pieces on an MP3 writer", Format::MP3, {}, garbage},
      {"free-format MPEG header", Format::MP3, {}, Of({0xFF, 0xFB, 0x00, 0x64, 0, 0, 0, 0})},
      {"shorter than an ADTS header", Format::AAC, {}, Of({0xFF, 0xF1, 0x50, 0x80, 0x19})},
      {"ADTS header cut inside its CRC",
       Format::AAC,
       {},
       Of({0xFF, 0xF0, 0x50, 0x80, 0x01, 0x1F, 0xFC, 0x00})},
      {"MP3 frame on an AAC writer", Format::AAC, {}, kMp3Stereo44},
      {"reserved ADTS frequency", Format::AAC, {}, AdtsFrame(1, 15, 2, false, 100)},
      {"bad packet after good ones", Format::MP3, kMp3Stereo44, garbage},
      {"MP3 frame after ADTS frames", Format::AAC, kAacStereo44, kMp3Stereo44},
      {"bad AAC packet after good ones", Format::AAC, kAacStereo44, Of({0xFF, 0xF1})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A good frame of the writer's own format, sent after the bad packet to show that the stream
    // carries on.
    const Bytes& good = c.format == Format::AAC ? kAacStereo44 : kMp3Stereo44;
    WriterTap tap(kRequest);
    FLVWriter writer(tap.response, c.format);
    // The clean writer gets the same frames without the bad packet, and its body is the expected
    // result. Where no frame comes first, this also shows that a bad packet does not fix the
    // stream properties.
    WriterTap clean_tap(kRequest);
    FLVWriter clean(clean_tap.response, c.format);
    if (!c.first.empty()) {
      ASSERT_GT(writer.Write(AsPacket(c.first).get(), 0, c.first.size()), 0);
      ASSERT_GT(clean.Write(AsPacket(c.first).get(), 0, c.first.size()), 0);
    }
    const std::string before = tap.Body();
    // The title is set before the bad packet, so it would be lost if the writer used it up on a
    // packet that it passes over.
    writer.SetMetadata(Record("Passed Over"));
    // Starting from -1 makes the check for 0 fail as well if Write throws before answering.
    int answered = -1;
    EXPECT_NO_THROW(answered = writer.Write(AsPacket(c.packet).get(), 0, c.packet.size()));
    EXPECT_EQ(0, answered);
    EXPECT_EQ(before, tap.Body());

    // The title waits for the next frame, which carries the clock on as if nothing had come.
    EXPECT_GT(writer.Write(AsPacket(good).get(), 0, good.size()), 0);
    clean.SetMetadata(Record("Passed Over"));
    clean.Write(AsPacket(good).get(), 0, good.size());
    EXPECT_EQ(Hex(clean_tap.Body()), Hex(tap.Body()));
    const std::vector<Tag> tags = Written(tap);
    // An audio tag and two script tags are the least expected here; AAC adds its sequence header.
    // The check also keeps tags.back() from being called on an empty vector.
    ASSERT_GE(tags.size(), 3u);
    EXPECT_EQ(static_cast<int>(FLVWriter::FLVTagType::SCRIPT_DATA), tags.back().type)
        << "the title follows the frame";
  }
}

// ---------------------------------------------------------------------------------------------
// Real streams

struct Probe {
  std::string format;
  std::vector<std::string> packets; // "dts_time|size" per audio packet
};

// Returns the value of the first line that starts with the key and an equals sign, so "title" does
// not match "TAG:title". A missing key gives an empty string, just like an empty value.
std::string Field(const std::string& out, const std::string& key) {
  const std::string prefix = key + "=";
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(prefix, 0) == 0) {
      return line.substr(prefix.size());
    }
  }
  return "";
}

// Cuts a real file with the cutter for its format, writes the packets as FLV and has ffprobe and
// ffmpeg read the result. The caller passes the stamp of the first frame and the step in
// milliseconds, since both depend on the format.
void CheckRealStream(const char* fixture, Format format, std::uint32_t step,
                     std::uint32_t first_stamp, const char* codec) {
  const std::string source = testsupport::MediaFixturePath(fixture);
  ASSERT_FALSE(source.empty());
  const Bytes bytes = testsupport::ReadBytes(source);
  const testsupport::CutRun run = format == Format::AAC ? testsupport::CutBytes<AacBuffer>(bytes)
                                                        : testsupport::CutBytes<MpegBuffer>(bytes);
  // Without a minimum, a file that yields hardly any packets would let the checks below pass while
  // testing almost nothing.
  ASSERT_GT(run.packets.size(), 20u);

  WriterTap tap(kRequest);
  FLVWriter writer(tap.response, format);
  auto record = Record("Moor Song", "http://radio.example/");
  record->tags["Artist"] = "Quill Band";
  for (std::size_t i = 0; i < run.packets.size(); ++i) {
    if (i == 0) {
      // The record is set before the first write, so its script tags come right after the first
      // frame, where ffprobe can pick up the title.
      writer.SetMetadata(record);
    }
    const auto& packet = run.packets[i];
    ASSERT_GT(writer.Write(&packet->data, 0, packet->size), 0) << "packet " << i;
  }
  bool flushed = false;
  const std::string body = tap.Body(&flushed);
  ASSERT_TRUE(flushed);

  testsupport::TempDir dir;
  const std::string path = dir.file("out.flv");
  testsupport::WriteFile(path, body);

  int status = -1;
  // With nw=1 ffprobe leaves out the section lines and prints plain key=value lines, the form that
  // Field reads. The path stands in single quotes, so it must not contain one itself.
  const std::string format_out =
      testsupport::Run("ffprobe -v error -show_entries "
                       "format=format_name:format_tags:stream=codec_name,sample_rate,channels -of "
                       "default=nw=1 '" +
                           path + "'",
                       &status);
  ASSERT_EQ(0, status) << format_out;
  EXPECT_EQ("flv", Field(format_out, "format_name"));
  EXPECT_EQ(codec, Field(format_out, "codec_name"));
  EXPECT_EQ("Moor Song", Field(format_out, "TAG:title"));
  EXPECT_EQ("http://radio.example/", Field(format_out, "TAG:url"));
  EXPECT_EQ(quillmoor::ServerIdent(), Field(format_out, "TAG:createdby"));

  // The csv output without section names gives one "dts,size" line per packet, which the loop
  // below collects unchanged.
  const std::string packets_out = testsupport::Run(
      "ffprobe -v error -select_streams a:0 -show_entries packet=dts,size -of csv=p=0 '" + path +
          "'",
      &status);
  ASSERT_EQ(0, status);
  std::istringstream lines(packets_out);
  std::string line;
  std::vector<std::string> got;
  while (std::getline(lines, line)) {
    if (!line.empty()) {
      got.push_back(line);
    }
  }
  std::vector<std::string> expected;
  // ffprobe reports the size stored in the FLV, where the ADTS header has been removed. Seven
  // bytes fits only files without a CRC; frames with one would need nine.
  const std::size_t header = format == Format::AAC ? 7 : 0;
  for (std::size_t i = 0; i < run.packets.size(); ++i) {
    // With first_stamp 23 and step 23, the third AAC packet is expected at 23 + 2 * 23 = 69.
    expected.push_back(std::to_string(first_stamp + i * step) + "," +
                       std::to_string(run.packets[i]->size - header));
  }
  EXPECT_EQ(expected, got);

  // The whole stream decodes.
  const std::string errors =
      testsupport::Run("ffmpeg -nostdin -v error -i '" + path + "' -f null - 2>&1", &status);
  // ffmpeg can report decoding errors and still exit with 0, so both are checked. Its error output
  // is merged into the returned text, which must therefore be empty.
  EXPECT_EQ(0, status);
  EXPECT_EQ("", errors);
}

TEST(FLVWriterRealStreams, MP3ReadBackByFFprobe) {
  if (!testsupport::HaveMedia()) {
    GTEST_SKIP() << "ffmpeg/ffprobe not installed";
  }
  // MP3 has no sequence header, so its first frame is at 0.
  CheckRealStream("mp3-44100-stereo.mp3", Format::MP3, 25, 0, "mp3");
}

TEST(FLVWriterRealStreams, AACReadBackByFFprobe) {
  if (!testsupport::HaveMedia()) {
    GTEST_SKIP() << "ffmpeg/ffprobe not installed";
  }
  // The first AAC frame is expected at 23, one step after the sequence header at 0.
  CheckRealStream("aac-44100-stereo.aac", Format::AAC, 23, 23, "aac");
}

} // namespace
