// The load generator's stream check must see every fault it is there to count: a lost or
// extra byte breaks the frame chain, a metadata block out of place or badly padded is an error,
// and a clean stream cut anywhere, down to single bytes, is clean.

#include "bench/StreamCheck.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<std::uint8_t>;

// MPEG 1 layer III, 128 kbit/s, 44.1 kHz: 417 bytes, 418 with the padding bit.
Bytes Frame(bool padded) {
  Bytes f(padded ? 418 : 417, 0x55);
  f[0] = 0xFF;
  f[1] = 0xFB;
  f[2] = padded ? 0x92 : 0x90;
  f[3] = 0x00;
  return f;
}

Bytes Audio(int frames) {
  Bytes out;
  for (int i = 0; i < frames; ++i) {
    const Bytes f = Frame(i % 3 == 1);
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

Bytes Block(const std::string& text, std::size_t units) {
  Bytes b(1 + units * 16, 0);
  b[0] = static_cast<std::uint8_t>(units);
  std::copy(text.begin(), text.end(), b.begin() + 1);
  return b;
}

// Audio with a metadata block after every `interval` bytes; the first block carries `first`.
Bytes WithMetadata(const Bytes& audio, std::size_t interval, const Bytes& first) {
  Bytes out;
  bool sent_first = false;
  for (std::size_t at = 0; at < audio.size(); at += interval) {
    const std::size_t end = std::min(audio.size(), at + interval);
    out.insert(out.end(), audio.begin() + static_cast<std::ptrdiff_t>(at),
               audio.begin() + static_cast<std::ptrdiff_t>(end));
    if (end - at == interval) {
      if (!sent_first) {
        out.insert(out.end(), first.begin(), first.end());
        sent_first = true;
      } else {
        out.push_back(0);
      }
    }
  }
  return out;
}

struct Result {
  std::uint64_t audio = 0;
  std::uint64_t sync_errors = 0;
  std::uint64_t meta_errors = 0;
  std::uint64_t frames = 0;
  std::uint64_t skipped = 0;
};

Result Check(const Bytes& body, std::uint64_t interval, std::size_t piece) {
  bench::IcyStreamCheck check(interval);
  Result r;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    const std::size_t n = std::min(piece, body.size() - at);
    r.audio += check.Feed(body.data() + at, n);
  }
  r.sync_errors = check.mpeg().sync_errors();
  r.meta_errors = check.meta_errors();
  r.frames = check.mpeg().frames();
  r.skipped = check.mpeg().skipped();
  return r;
}

TEST(StreamCheck, FrameLengths) {
  struct Case {
    Bytes header;
    std::size_t length;
  };
  const Case cases[] = {
      {{0xFF, 0xFB, 0x90, 0x00}, 417}, // MPEG 1 layer III 128k 44.1k
      {{0xFF, 0xFB, 0x92, 0x00}, 418}, // same, padded
      {{0xFF, 0xFB, 0x94, 0x00}, 384}, // 48 kHz
      {{0xFF, 0xF3, 0x90, 0x00}, 261}, // MPEG 2 layer III 80k 22.05k: 72 * 80000 / 22050
      {{0xFF, 0xE3, 0x90, 0x00}, 522}, // MPEG 2.5 layer III 80k 11.025k
      {{0xFF, 0xFD, 0x80, 0x00}, 417}, // MPEG 1 layer II 128k 44.1k
      {{0xFF, 0xFF, 0x40, 0x00}, 136}, // MPEG 1 layer I 128k 44.1k: (12 * 128000 / 44100) * 4
      {{0xFF, 0xFB, 0xF0, 0x00}, 0},   // bit-rate index 15
      {{0xFF, 0xFB, 0x00, 0x00}, 0},   // free format
      {{0xFF, 0xFB, 0x9C, 0x00}, 0},   // sample-rate index 3
      {{0xFF, 0xEB, 0x90, 0x00}, 0},   // reserved version
      {{0xFF, 0xF9, 0x90, 0x00}, 0},   // reserved layer
      {{0xFE, 0xFB, 0x90, 0x00}, 0},   // no sync
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bench::MpegFrameLength(c.header.data()), c.length)
        << std::hex << int(c.header[1]) << " " << int(c.header[2]);
  }
}

TEST(StreamCheck, CleanStreamsInAnyPieces) {
  const Bytes audio = Audio(100);
  const Bytes title = Block("StreamTitle='Artist - Song';StreamUrl='';", 3);
  struct Case {
    const char* name;
    Bytes body;
    std::uint64_t interval;
    std::uint64_t audio_bytes;
    std::uint64_t skipped;
  };
  const Case cases[] = {
      {"no metadata", audio, 0, audio.size(), 0},
      {"blocks every 8192 bytes", WithMetadata(audio, 8192, title), 8192, audio.size(), 0},
      {"blocks every 1000 bytes, inside frames", WithMetadata(audio, 1000, title), 1000,
       audio.size(), 0},
      {"joined in the middle of a frame", Bytes(audio.begin() + 100, audio.end()), 0,
       audio.size() - 100, 317},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, c.body.size()}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      const Result r = Check(c.body, c.interval, piece);
      EXPECT_EQ(r.sync_errors, 0u);
      EXPECT_EQ(r.meta_errors, 0u);
      EXPECT_EQ(r.skipped, c.skipped);
      EXPECT_EQ(r.audio, c.audio_bytes);
      // The last frame is counted once its header is in, the chain from the first whole one.
      EXPECT_GE(r.frames, 99u);
    }
  }
}

TEST(StreamCheck, FaultsAreCounted) {
  const Bytes audio = Audio(60);
  const Bytes title = Block("StreamTitle='x';", 2);

  Bytes lost(audio.begin(), audio.begin() + 5000);
  lost.insert(lost.end(), audio.begin() + 5001, audio.end());
  Bytes extra = audio;
  extra.insert(extra.begin() + 5000, 0x55);
  Bytes garbage = audio;
  const std::ptrdiff_t seventh = 417 * 5 + 418 * 2; // start of the frame after seven
  std::fill(garbage.begin() + seventh, garbage.begin() + seventh + 4, 0x00);

  Bytes bad_padding = Block("StreamTitle='x';", 2);
  bad_padding[30] = 'z';
  Bytes no_prefix = Block("Title='x';", 1);
  Bytes no_end = Block("StreamTitle='xxxxxxxxxxxxxxxxxx", 2);
  // One audio byte too many before the block: the length byte read is audio, the block is
  // taken from the wrong place.
  Bytes shifted = WithMetadata(audio, 8192, title);
  shifted.insert(shifted.begin() + 8192, 0x55);

  struct Case {
    const char* name;
    Bytes body;
    std::uint64_t interval;
    bool sync_error;
    bool meta_error;
  };
  const Case cases[] = {
      {"a lost byte", lost, 0, true, false},
      {"an extra byte", extra, 0, true, false},
      {"a broken frame header", garbage, 0, true, false},
      {"text followed by more than NULs", WithMetadata(audio, 8192, bad_padding), 8192, false,
       true},
      {"no StreamTitle", WithMetadata(audio, 8192, no_prefix), 8192, false, true},
      {"text without its end", WithMetadata(audio, 8192, no_end), 8192, false, true},
      {"block one byte late", shifted, 8192, true, false},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {std::size_t{1}, c.body.size()}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      const Result r = Check(c.body, c.interval, piece);
      EXPECT_TRUE(r.sync_errors > 0 || r.meta_errors > 0);
      if (c.sync_error) {
        EXPECT_GT(r.sync_errors, 0u);
      }
      if (c.meta_error) {
        EXPECT_EQ(r.meta_errors, 1u);
        EXPECT_EQ(r.sync_errors, 0u);
      }
    }
  }
}

} // namespace
