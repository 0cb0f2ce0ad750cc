/*
 * Follows a listener's stream byte by byte and counts where it departs from its format. The ICY
 * and chunked checks strip their framing and pass only audio to a FrameSyncCheck, so a frame may
 * run across metadata blocks or chunks; the FLV check tests each tag by itself instead. Each Feed
 * is a state machine that keeps partial headers between calls, so the result does not depend on
 * how the bytes are cut. Titles gather in the shared titles_ list, and Counts may be asked for at
 * any time.
 */
#include "bench/StreamCheck.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/OSTools.h"

namespace bench {

namespace {

// kbit/s by [MPEG 1 or not][layer index 1..3 mapped to 0..2][bitrate index]
constexpr int kBitrates[2][3][16] = {
    {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0}},
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}},
};
constexpr int kSampleRates[3] = {44100, 48000, 32000};

constexpr char kTitlePrefix[] = "StreamTitle='";

} // namespace

std::size_t MpegFrameLength(const std::uint8_t* h) {
  if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) {
    return 0;
  }
  const int version = (h[1] >> 3) & 3; // 0: 2.5, 1: reserved, 2: 2, 3: 1
  const int layer = (h[1] >> 1) & 3;   // 1: III, 2: II, 3: I
  const int bitrate_index = h[2] >> 4;
  const int rate_index = (h[2] >> 2) & 3;
  const int padding = (h[2] >> 1) & 1;
  if (version == 1 || layer == 0 || bitrate_index == 0 || bitrate_index == 15 || rate_index == 3) {
    return 0;
  }
  const bool mpeg1 = version == 3;
  // FF FB 90 has layer 1 and bit-rate index 9, so row 3 - 1 = 2 gives 128 kbit/s.
  const long bitrate = kBitrates[mpeg1 ? 0 : 1][3 - layer][bitrate_index] * 1000L;
  long rate = kSampleRates[rate_index];
  if (version == 2) {
    rate /= 2;
  } else if (version == 0) {
    rate /= 4;
  }
  if (layer == 3) {
    return static_cast<std::size_t>((12 * bitrate / rate + padding) * 4);
  }
  // Layer III below MPEG 1 has half the samples per frame: 72 * 80000 / 22050 gives 261 bytes.
  const long factor = (layer == 1 && !mpeg1) ? 72 : 144;
  return static_cast<std::size_t>(factor * bitrate / rate + padding);
}

std::size_t AdtsFrameLength(const std::uint8_t* h) {
  // The mask covers the rest of the sync and the layer bits, and leaves the MPEG version and the
  // CRC flag free.
  if (h[0] != 0xFF || (h[1] & 0xF6) != 0xF0) {
    return 0;
  }
  const int rate_index = (h[2] >> 2) & 0x0F;
  if (rate_index >= 13) {
    return 0;
  }
  // The 13-bit length is spread over three bytes: for 300, h[3] gives 0, h[4] holds 37 and the top
  // bits of h[5] hold 4, so 37 * 8 + 4.
  const std::size_t length = (static_cast<std::size_t>(h[3] & 0x03) << 11) |
                             (static_cast<std::size_t>(h[4]) << 3) |
                             (static_cast<std::size_t>(h[5]) >> 5);
  const std::size_t header = (h[1] & 0x01) != 0 ? 7 : 9;
  return length > header ? length : 0;
}

// An ADTS length ends in the sixth byte, so six bytes must be gathered before it can be read.
FrameSyncCheck::FrameSyncCheck(AudioFormat format)
    : format_(format), header_size_(format == AudioFormat::kAdts ? 6 : 4) {}

std::size_t FrameSyncCheck::FrameLength(const std::uint8_t* h) const {
  return format_ == AudioFormat::kAdts ? AdtsFrameLength(h) : MpegFrameLength(h);
}

void FrameSyncCheck::Feed(const std::uint8_t* data, std::size_t count) {
  while (count > 0) {
    if (!locked_) {
      // Taking at most kMaxHunt bytes a round bounds the copy; once Hunt locks, the remaining
      // input takes the path below, which stores only headers.
      const std::size_t take = std::min(count, kMaxHunt);
      hunt_.insert(hunt_.end(), data, data + take);
      data += take;
      count -= take;
      Hunt();
      continue;
    }
    if (frame_left_ > 0) {
      const std::size_t take = std::min(count, frame_left_);
      frame_left_ -= take;
      data += take;
      count -= take;
      continue;
    }
    header_[header_fill_++] = *data++;
    --count;
    if (header_fill_ < header_size_) {
      continue;
    }
    header_fill_ = 0;
    const std::size_t length = FrameLength(header_);
    // An invalid header gives 0, which ends the chain. Its bytes go to the search, since the next
    // true frame may begin within them.
    if (length < header_size_) {
      ++sync_errors_;
      locked_ = false;
      hunt_.assign(header_, header_ + header_size_);
      Hunt();
      continue;
    }
    // A frame counts once its header is in, so the last one counts even when the stream is cut
    // inside it.
    ++frames_;
    frame_left_ = length - header_size_;
  }
}

// Tries each buffered position as the start of a frame and accepts it only when another valid
// header follows at the computed distance. Audio bytes can look like a header by chance, so one
// match is not enough.
void FrameSyncCheck::Hunt() {
  std::size_t at = 0;
  while (at + header_size_ <= hunt_.size()) {
    const std::size_t length = FrameLength(&hunt_[at]);
    if (length >= header_size_) {
      // A 417-byte MPEG frame at position 0 needs 421 buffered bytes before it can be judged;
      // until then the position is kept for the next call.
      if (at + length + header_size_ > hunt_.size()) {
        break; // the second header has not arrived yet
      }
      if (FrameLength(&hunt_[at + length]) >= header_size_) {
        // Two frames in a row: the chain starts here. Replay the rest through the locked path.
        skipped_ += at;
        hunt_skipped_ = 0;
        locked_ = true;
        header_fill_ = 0;
        frame_left_ = 0;
        // The bytes are copied out first because Feed may lose the chain again and refill hunt_.
        // locked_ must already be set, or Feed would put them straight back into the search.
        std::vector<std::uint8_t> rest(hunt_.begin() + static_cast<std::ptrdiff_t>(at),
                                       hunt_.end());
        hunt_.clear();
        hunt_.shrink_to_fit();
        Feed(rest.data(), rest.size());
        return;
      }
    }
    ++at;
  }
  // Positions before `at` are ruled out for good; the undecided tail stays for the next bytes.
  skipped_ += at;
  hunt_skipped_ += at;
  hunt_.erase(hunt_.begin(), hunt_.begin() + static_cast<std::ptrdiff_t>(at));
  // The count restarts here, so a long search adds an error each time it passes the limit.
  if (hunt_skipped_ > kMaxHunt) {
    ++sync_errors_;
    hunt_skipped_ = 0;
  }
}

std::size_t IcyStreamCheck::Feed(const std::uint8_t* data, std::size_t count) {
  std::size_t audio = 0;
  if (!started_) {
    started_ = true;
    audio_left_ = interval_;
  }
  while (count > 0) {
    switch (state_) {
    case State::kAudio: {
      std::size_t take = count;
      if (interval_ > 0) {
        // Never taking more than audio_left_ leaves the length byte as the next one read. With
        // interval 0 the state stays kAudio.
        take = static_cast<std::size_t>(std::min<std::uint64_t>(count, audio_left_));
        audio_left_ -= take;
        if (audio_left_ == 0) {
          state_ = State::kLength;
        }
      }
      frames_.Feed(data, take);
      audio += take;
      data += take;
      count -= take;
      break;
    }
    case State::kLength:
      ++meta_blocks_;
      // A length byte of 3 announces 48 bytes of text; 0 means no text, and audio resumes at once.
      block_size_ = static_cast<std::size_t>(*data) * 16;
      ++data;
      --count;
      if (block_size_ == 0) {
        state_ = State::kAudio;
        audio_left_ = interval_;
      } else {
        block_.clear();
        state_ = State::kText;
      }
      break;
    case State::kText: {
      const std::size_t take = std::min(count, block_size_ - block_.size());
      block_.insert(block_.end(), data, data + take);
      data += take;
      count -= take;
      if (block_.size() == block_size_) {
        CheckBlock();
        state_ = State::kAudio;
        audio_left_ = interval_;
      }
      break;
    }
    }
  }
  return audio;
}

void IcyStreamCheck::CheckBlock() {
  ++meta_texts_;
  const std::size_t prefix = sizeof(kTitlePrefix) - 1;
  bool good = block_.size() >= prefix && std::memcmp(block_.data(), kTitlePrefix, prefix) == 0;
  // Text up to the first NUL, then nothing but NULs; no control characters in the text.
  std::size_t end = 0;
  while (good && end < block_.size() && block_[end] != 0) {
    good = block_[end] >= 0x20 || block_[end] == '\t';
    ++end;
  }
  for (std::size_t i = end; good && i < block_.size(); ++i) {
    good = block_[i] == 0;
  }
  // `end` is now the first NUL or the block's end; testing end >= 2 first keeps both look-backs
  // inside the block.
  good = good && end >= 2 && block_[end - 1] == ';' && block_[end - 2] == '\'';
  if (!good) {
    ++meta_errors_;
    return;
  }
  const std::string text(block_.begin(), block_.begin() + static_cast<std::ptrdiff_t>(end));
  // The title ends at the first quote and semicolon after the prefix, which leaves out a StreamUrl
  // that follows.
  const std::size_t close = text.find("';", prefix);
  titles_.push_back(text.substr(prefix, close - prefix));
}

CheckCounts FrameSyncCheck::Counts() const {
  CheckCounts c;
  c.frames = frames_;
  c.sync_errors = sync_errors_;
  c.skipped = skipped_;
  return c;
}

CheckCounts IcyStreamCheck::Counts() const {
  CheckCounts c = frames_.Counts();
  c.meta_errors = meta_errors_;
  c.meta_blocks = meta_blocks_;
  return c;
}

namespace {

std::uint32_t BigEndian(const std::uint8_t* p, std::size_t bytes) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < bytes; ++i) {
    value = (value << 8) | p[i];
  }
  return value;
}

} // namespace

std::size_t ChunkedStreamCheck::Feed(const std::uint8_t* data, std::size_t count) {
  std::size_t audio = 0;
  while (count > 0) {
    switch (state_) {
    case State::kSize: {
      const char c = static_cast<char>(*data++);
      --count;
      if (c == '\r') {
        state_ = State::kLineEnd;
      } else if (line_.size() >= kMaxSizeLine) {
        // A size line that never ends is given up here, so line_ cannot grow without bound.
        Break();
      } else {
        line_ += c;
      }
      break;
    }
    case State::kLineEnd:
      --count;
      // A missing LF breaks before the line is parsed. SizeLine sets the next state itself when it
      // succeeds.
      if (*data++ != '\n' || !SizeLine()) {
        Break();
      }
      break;
    case State::kData: {
      const std::size_t take =
          static_cast<std::size_t>(std::min<std::uint64_t>(count, chunk_left_));
      frames_.Feed(data, take);
      audio += take;
      data += take;
      count -= take;
      chunk_left_ -= take;
      // kData is entered only with a size above 0, so chunk_left_ reaches 0 here after the chunk's
      // last byte.
      if (chunk_left_ == 0) {
        state_ = State::kDataCr;
      }
      break;
    }
    case State::kDataCr:
    case State::kDataLf: {
      const char want = state_ == State::kDataCr ? '\r' : '\n';
      --count;
      if (static_cast<char>(*data++) != want) {
        Break();
      } else {
        state_ = state_ == State::kDataCr ? State::kDataLf : State::kSize;
      }
      break;
    }
    case State::kEnded:
      // Nothing may follow the last chunk.
      Break();
      break;
    case State::kBroken:
      return audio;
    }
  }
  return audio;
}

bool ChunkedStreamCheck::SizeLine() {
  const std::size_t semicolon = line_.find(';');
  const std::string size = line_.substr(0, semicolon);
  // Fifteen hex digits are 60 bits, so the conversion cannot overflow: "3e8" becomes 1000. The
  // digit test also refuses signs and blanks, which strtoull would accept.
  if (size.empty() || size.size() > 15 ||
      size.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    return false;
  }
  const std::uint64_t value = std::strtoull(size.c_str(), nullptr, 16);
  if (semicolon != std::string::npos) {
    const std::string extension = line_.substr(semicolon + 1);
    const std::size_t at = extension.find(kTitlePrefix);
    if (at != std::string::npos) {
      const std::size_t from = at + sizeof(kTitlePrefix) - 1;
      // The first quote closes the title, so one inside it has to be URL-encoded. "Soak+MP3+%237"
      // is announced as "Soak MP3 #7".
      const std::size_t close = extension.find('\'', from);
      if (close == std::string::npos) {
        return false;
      }
      titles_.push_back(UrlDecode(extension.substr(from, close - from)));
    }
  }
  // The next size line is appended to line_, so it must start empty.
  line_.clear();
  chunk_left_ = value;
  state_ = value == 0 ? State::kEnded : State::kData;
  return true;
}

void ChunkedStreamCheck::Break() {
  // kBroken is never left, which is what keeps the count at one for a body.
  ++framing_errors_;
  state_ = State::kBroken;
}

CheckCounts ChunkedStreamCheck::Counts() const {
  CheckCounts c = frames_.Counts();
  c.framing_errors = framing_errors_;
  return c;
}

std::size_t FlvStreamCheck::Feed(const std::uint8_t* data, std::size_t count) {
  std::size_t audio = 0;
  while (count > 0 && state_ != State::kBroken) {
    if (state_ == State::kTagData) {
      // Only the start of an audio tag is looked at; a script tag is kept whole.
      const std::size_t take = std::min(count, tag_size_ - tag_read_);
      // A 418-byte audio tag keeps 8 bytes, and tag_read_ counts the rest. The inner min stops the
      // subtraction from going below 0.
      const std::size_t keep =
          tag_type_ == 8 ? std::min(take, kAudioPeek - std::min(kAudioPeek, got_.size())) : take;
      got_.insert(got_.end(), data, data + keep);
      tag_read_ += take;
      data += take;
      count -= take;
      if (tag_read_ == tag_size_) {
        // EndTagData raises frames_ only for a real frame, so the comparison keeps AAC
        // configuration and script tags out of the audio count.
        const std::uint64_t before = frames_;
        EndTagData();
        if (frames_ > before) {
          // The tag's own bytes are not audio: an AAC tag of 195 bytes holds 193.
          audio += tag_size_ - (format_ == AudioFormat::kAdts ? 2 : 1);
        }
      }
      continue;
    }
    const std::size_t take = std::min(count, want_ - got_.size());
    got_.insert(got_.end(), data, data + take);
    data += take;
    count -= take;
    if (got_.size() < want_) {
      continue;
    }
    if (state_ == State::kFileHeader) {
      // The 13 bytes are the 9-byte header, whose flag 0x04 announces audio, and the size 0 of the
      // tag before the first.
      if (std::memcmp(got_.data(), "FLV\x01", 4) != 0 || (got_[4] & 0x04) == 0 ||
          BigEndian(&got_[5], 4) != 9 || BigEndian(&got_[9], 4) != 0) {
        Break();
        continue;
      }
      state_ = State::kTagHeader;
      want_ = 11;
    } else if (state_ == State::kTagHeader) {
      tag_type_ = got_[0];
      tag_size_ = BigEndian(&got_[1], 3);
      // The low 24 bits come first and the top 8 bits follow in a byte of their own.
      const std::uint32_t timestamp =
          BigEndian(&got_[4], 3) | (static_cast<std::uint32_t>(got_[7]) << 24);
      // Equal timestamps pass. An empty tag is refused because EndTagData reads its first byte,
      // and script tags are capped because they are buffered whole.
      if ((tag_type_ != 8 && tag_type_ != 18) || BigEndian(&got_[8], 3) != 0 ||
          timestamp < last_timestamp_ || tag_size_ == 0 ||
          (tag_type_ == 18 && tag_size_ > kMaxScriptTag)) {
        Break();
        continue;
      }
      last_timestamp_ = timestamp;
      tag_read_ = 0;
      state_ = State::kTagData;
    } else {
      // The trailer repeats the tag's length with its 11-byte header: 418 data bytes must give
      // 429.
      if (BigEndian(got_.data(), 4) != 11 + tag_size_) {
        Break();
        continue;
      }
      state_ = State::kTagHeader;
      want_ = 11;
    }
    got_.clear();
  }
  return audio;
}

void FlvStreamCheck::EndTagData() {
  if (tag_type_ == 8) {
    bool good = false;
    if (format_ == AudioFormat::kMpeg) {
      // The size test comes first so that four header bytes follow the tag byte. A 417-byte frame
      // must fill a 418-byte tag exactly.
      good = (got_[0] >> 4) == 2 && tag_size_ >= 5 && MpegFrameLength(&got_[1]) == tag_size_ - 1;
      frames_ += good ? 1 : 0;
    } else if (tag_size_ >= 3 && (got_[0] >> 4) == 10) {
      // Packet type 0: the two bytes of the decoder's configuration; 1: a frame.
      good = (got_[1] == 0 && tag_size_ == 4) || got_[1] == 1;
      frames_ += good && got_[1] == 1 ? 1 : 0;
    }
    if (!good) {
      Break();
      return;
    }
  } else {
    // onMetaData's "title": the AMF0 key (a 16-bit length and "title"), the string marker 2,
    // then the string with its 16-bit length.
    static constexpr std::uint8_t kKey[] = {0x00, 0x05, 't', 'i', 't', 'l', 'e', 0x02};
    const auto at = std::search(got_.begin(), got_.end(), std::begin(kKey), std::end(kKey));
    const auto from = at + static_cast<std::ptrdiff_t>(sizeof(kKey));
    if (at != got_.end() && got_.end() - from >= 2) {
      const std::size_t length = BigEndian(&*from, 2);
      // A title that claims more bytes than the tag still holds breaks the framing; an empty one
      // is accepted but not announced.
      if (static_cast<std::size_t>(got_.end() - from - 2) < length) {
        Break();
        return;
      }
      if (length > 0) {
        titles_.emplace_back(from + 2, from + 2 + static_cast<std::ptrdiff_t>(length));
      }
    }
  }
  // The trailer is gathered in got_ too, so the tag's kept bytes must go first.
  got_.clear();
  state_ = State::kPrevSize;
  want_ = 4;
}

void FlvStreamCheck::Break() {
  ++framing_errors_;
  state_ = State::kBroken;
}

CheckCounts FlvStreamCheck::Counts() const {
  // No frame chain is followed here, so sync_errors and skipped stay 0.
  CheckCounts c;
  c.frames = frames_;
  c.framing_errors = framing_errors_;
  return c;
}

} // namespace bench
