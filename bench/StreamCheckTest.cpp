// The load generator's stream check must see every fault it is there to count: a lost or
// extra byte breaks the frame chain, a metadata block out of place or badly padded is an error,
// and a clean stream cut anywhere, down to single bytes, is clean.

#include "bench/StreamCheck.h"

#include <cstdint>
#include <cstdio>
#include <memory>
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
  r.sync_errors = check.frames().sync_errors();
  r.meta_errors = check.meta_errors();
  r.frames = check.frames().frames();
  r.skipped = check.frames().skipped();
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

namespace {

// An ADTS (AAC LC, 44.1 kHz, stereo, no CRC) frame of `length` bytes, header included.
Bytes AdtsFrame(std::size_t length) {
  Bytes f(length, 0x21);
  f[0] = 0xFF;
  f[1] = 0xF1;
  f[2] = 0x50; // profile LC, sampling-frequency index 4
  f[3] = static_cast<std::uint8_t>(0x80 | ((length >> 11) & 0x03));
  f[4] = static_cast<std::uint8_t>((length >> 3) & 0xFF);
  f[5] = static_cast<std::uint8_t>(((length & 0x07) << 5) | 0x1F);
  f[6] = 0xFC;
  return f;
}

Bytes AdtsAudio(int frames) {
  Bytes out;
  for (int i = 0; i < frames; ++i) {
    const Bytes f = AdtsFrame(180 + static_cast<std::size_t>(i % 5) * 3);
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes FromText(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The audio cut into chunks of `size` bytes; the first chunk's size line carries `extension`.
Bytes Chunked(const Bytes& audio, std::size_t size, const std::string& extension) {
  std::string out;
  char line[32];
  for (std::size_t at = 0; at < audio.size(); at += size) {
    const std::size_t n = std::min(size, audio.size() - at);
    std::snprintf(line, sizeof(line), "%zx", n);
    out += line;
    if (at == 0 && !extension.empty()) {
      out += "; " + extension;
    }
    out += "\r\n";
    out.append(audio.begin() + static_cast<std::ptrdiff_t>(at),
               audio.begin() + static_cast<std::ptrdiff_t>(at + n));
    out += "\r\n";
  }
  return FromText(out);
}

void Put(Bytes& out, std::uint32_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
}

void Tag(Bytes& out, std::uint8_t type, const Bytes& data, std::uint32_t timestamp) {
  out.push_back(type);
  Put(out, static_cast<std::uint32_t>(data.size()), 3);
  Put(out, timestamp & 0xFFFFFF, 3);
  out.push_back(static_cast<std::uint8_t>(timestamp >> 24));
  Put(out, 0, 3);
  out.insert(out.end(), data.begin(), data.end());
  Put(out, static_cast<std::uint32_t>(11 + data.size()), 4);
}

// onMetaData with a title, as the FLV writer sends it (other properties left out).
Bytes MetaTag(const std::string& title) {
  Bytes d = {0x02, 0x00, 0x0A};
  const std::string name = "onMetaData";
  d.insert(d.end(), name.begin(), name.end());
  d.insert(d.end(), {0x08, 0x00, 0x00, 0x00, 0x01, 0x00, 0x05, 't', 'i', 't', 'l', 'e', 0x02});
  Put(d, static_cast<std::uint32_t>(title.size()), 2);
  d.insert(d.end(), title.begin(), title.end());
  d.insert(d.end(), {0x00, 0x00, 0x09});
  return d;
}

// An FLV body: the file header, then one audio tag per frame (MP3: 0x2F and the whole frame;
// AAC: the sequence header, then 0xAF 0x01 and the frame without its 7-byte header), with a
// title after the second frame.
Bytes Flv(bool aac, int frames, const std::string& title) {
  Bytes out = {'F', 'L', 'V', 0x01, 0x04, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00};
  std::uint32_t timestamp = 0;
  if (aac) {
    Tag(out, 8, {0xAF, 0x00, 0x12, 0x10}, timestamp);
    timestamp += 23;
  }
  for (int i = 0; i < frames; ++i) {
    Bytes data = {static_cast<std::uint8_t>(aac ? 0xAF : 0x2F)};
    if (aac) {
      const Bytes f = AdtsFrame(200);
      data.push_back(0x01);
      data.insert(data.end(), f.begin() + 7, f.end());
    } else {
      const Bytes f = Frame(i % 3 == 1);
      data.insert(data.end(), f.begin(), f.end());
    }
    Tag(out, 8, data, timestamp);
    timestamp += aac ? 23 : 25;
    if (i == 1 && !title.empty()) {
      Tag(out, 18, MetaTag(title), timestamp);
    }
  }
  return out;
}

struct BodyResult {
  std::uint64_t audio = 0;
  bench::CheckCounts counts;
  std::vector<std::string> titles;
};

BodyResult Feed(bench::BodyCheck& check, const Bytes& body, std::size_t piece) {
  BodyResult r;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    const std::size_t n = std::min(piece, body.size() - at);
    r.audio += check.Feed(body.data() + at, n);
    for (const std::string& title : check.titles()) {
      r.titles.push_back(title);
    }
    check.titles().clear();
  }
  r.counts = check.Counts();
  return r;
}

enum class Form { kIcy, kChunked, kFlv };

std::unique_ptr<bench::BodyCheck> MakeCheck(Form form, bench::AudioFormat format,
                                            std::uint64_t interval) {
  switch (form) {
  case Form::kChunked:
    return std::make_unique<bench::ChunkedStreamCheck>(format);
  case Form::kFlv:
    return std::make_unique<bench::FlvStreamCheck>(format);
  case Form::kIcy:
    break;
  }
  return std::make_unique<bench::IcyStreamCheck>(interval, format);
}

TEST(StreamCheck, AdtsFrameLengths) {
  Bytes crc = AdtsFrame(300);
  crc[1] = 0xF0; // a CRC follows: the header is 9 bytes
  Bytes layer = AdtsFrame(300);
  layer[1] = 0xF3;
  Bytes rate = AdtsFrame(300);
  rate[2] = 0x7C; // sampling-frequency index 15
  struct Case {
    Bytes header;
    std::size_t length;
  };
  const Case cases[] = {
      {AdtsFrame(300), 300},
      {AdtsFrame(8191), 8191},
      {crc, 300},
      {AdtsFrame(7), 0}, // nothing after the header
      {layer, 0},
      {rate, 0},
      {Frame(false), 0}, // an MPEG header is no ADTS header
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bench::AdtsFrameLength(c.header.data()), c.length)
        << std::hex << int(c.header[1]) << " " << int(c.header[2]);
  }
}

TEST(StreamCheck, EveryFormCleanInAnyPiecesWithItsTitles) {
  const Bytes mp3 = Audio(60);
  const Bytes aac = AdtsAudio(80);
  const std::string title = "Soak MP3 #7";
  const Bytes block = Block("StreamTitle='" + title + "';StreamUrl='';", 3);
  struct Case {
    const char* name;
    Form form;
    bench::AudioFormat format;
    std::uint64_t interval;
    Bytes body;
    std::uint64_t audio;
    std::uint64_t frames;
    std::vector<std::string> titles;
  };
  const Case cases[] = {
      {"ICY MP3 with a title",
       Form::kIcy,
       bench::AudioFormat::kMpeg,
       8192,
       WithMetadata(mp3, 8192, block),
       mp3.size(),
       59,
       {title}},
      {"ICY AAC",
       Form::kIcy,
       bench::AudioFormat::kAdts,
       1000,
       WithMetadata(aac, 1000, block),
       aac.size(),
       79,
       {title}},
      {"chunked MP3, URL-encoded title",
       Form::kChunked,
       bench::AudioFormat::kMpeg,
       0,
       Chunked(mp3, 1000, "StreamTitle='Soak+MP3+%237';StreamUrl='';"),
       mp3.size(),
       59,
       {title}},
      {"chunked AAC without titles",
       Form::kChunked,
       bench::AudioFormat::kAdts,
       0,
       Chunked(aac, 4096, ""),
       aac.size(),
       79,
       {}},
      {"FLV MP3",
       Form::kFlv,
       bench::AudioFormat::kMpeg,
       0,
       Flv(false, 20, title),
       417 * 13 + 418 * 7,
       20,
       {title}},
      {"FLV AAC", Form::kFlv, bench::AudioFormat::kAdts, 0, Flv(true, 20, ""), 20 * 193, 20, {}},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, c.body.size()}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      auto check = MakeCheck(c.form, c.format, c.interval);
      const BodyResult r = Feed(*check, c.body, piece);
      EXPECT_EQ(r.counts.sync_errors, 0u);
      EXPECT_EQ(r.counts.meta_errors, 0u);
      EXPECT_EQ(r.counts.framing_errors, 0u);
      EXPECT_EQ(r.audio, c.audio);
      // The raw forms count a frame once its header is in, the chain from the first whole one.
      EXPECT_GE(r.counts.frames, c.frames);
      EXPECT_EQ(r.titles, c.titles);
    }
  }
}

TEST(StreamCheck, BrokenChunksAndTagsAreCounted) {
  const Bytes mp3 = Audio(30);
  const Bytes chunked = Chunked(mp3, 1000, "");
  std::string text = Text(chunked);

  std::string no_crlf = text;
  no_crlf.erase(no_crlf.find("\r\n", 5 + 1000), 2); // the end of the first chunk's data
  std::string bad_size = text;
  bad_size.replace(0, 3, "3g8");
  std::string after_end = "0\r\n\r\n" + text;
  std::string lost_byte = text;
  lost_byte.erase(100, 1); // the chunk ends one byte later than its size says

  const Bytes flv = Flv(false, 10, "");
  Bytes prev_size = flv;
  prev_size[13 + 11 + 418 + 3] ^= 0x01; // the first tag's previous-tag-size field
  Bytes cut_frame = flv;
  cut_frame[13 + 3] = 0x00; // the first tag says 417 bytes less than its frame
  Bytes backwards = Flv(false, 4, "");
  const std::size_t second = 13 + 11 + 418 + 4; // the second tag
  backwards[second + 4] = 0xFF;                 // its timestamp jumps ahead, the next goes back
  Bytes not_flv = flv;
  not_flv[0] = 'G';
  Bytes aac_as_mp3 = Flv(true, 4, "");

  struct Case {
    const char* name;
    Form form;
    bench::AudioFormat format;
    Bytes body;
  };
  const Case cases[] = {
      {"chunk data without its CR LF", Form::kChunked, bench::AudioFormat::kMpeg,
       FromText(no_crlf)},
      {"a size that is no hex number", Form::kChunked, bench::AudioFormat::kMpeg,
       FromText(bad_size)},
      {"bytes after the last chunk", Form::kChunked, bench::AudioFormat::kMpeg,
       FromText(after_end)},
      {"a byte lost inside a chunk", Form::kChunked, bench::AudioFormat::kMpeg,
       FromText(lost_byte)},
      {"a wrong previous-tag size", Form::kFlv, bench::AudioFormat::kMpeg, prev_size},
      {"an audio tag that is not one frame", Form::kFlv, bench::AudioFormat::kMpeg, cut_frame},
      {"a timestamp going back", Form::kFlv, bench::AudioFormat::kMpeg, backwards},
      {"no FLV header", Form::kFlv, bench::AudioFormat::kMpeg, not_flv},
      {"AAC tags on an MP3 stream", Form::kFlv, bench::AudioFormat::kMpeg, aac_as_mp3},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {std::size_t{1}, c.body.size()}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      auto check = MakeCheck(c.form, c.format, 0);
      const BodyResult r = Feed(*check, c.body, piece);
      EXPECT_EQ(r.counts.framing_errors, 1u);
    }
  }
}

} // namespace
