#include "bench/StreamCheck.h"

#include <algorithm>
#include <cstring>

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
  const long factor = (layer == 1 && !mpeg1) ? 72 : 144;
  return static_cast<std::size_t>(factor * bitrate / rate + padding);
}

void MpegSyncCheck::Feed(const std::uint8_t* data, std::size_t count) {
  while (count > 0) {
    if (!locked_) {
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
    if (header_fill_ < sizeof(header_)) {
      continue;
    }
    header_fill_ = 0;
    const std::size_t length = MpegFrameLength(header_);
    if (length < sizeof(header_)) {
      ++sync_errors_;
      locked_ = false;
      hunt_.assign(header_, header_ + sizeof(header_));
      Hunt();
      continue;
    }
    ++frames_;
    frame_left_ = length - sizeof(header_);
  }
}

void MpegSyncCheck::Hunt() {
  std::size_t at = 0;
  while (at + 4 <= hunt_.size()) {
    const std::size_t length = MpegFrameLength(&hunt_[at]);
    if (length >= 4) {
      if (at + length + 4 > hunt_.size()) {
        break; // the second header has not arrived yet
      }
      if (MpegFrameLength(&hunt_[at + length]) >= 4) {
        // Two frames in a row: the chain starts here. Replay the rest through the locked path.
        skipped_ += at;
        hunt_skipped_ = 0;
        locked_ = true;
        header_fill_ = 0;
        frame_left_ = 0;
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
  skipped_ += at;
  hunt_skipped_ += at;
  hunt_.erase(hunt_.begin(), hunt_.begin() + static_cast<std::ptrdiff_t>(at));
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
        take = static_cast<std::size_t>(std::min<std::uint64_t>(count, audio_left_));
        audio_left_ -= take;
        if (audio_left_ == 0) {
          state_ = State::kLength;
        }
      }
      mpeg_.Feed(data, take);
      audio += take;
      data += take;
      count -= take;
      break;
    }
    case State::kLength:
      ++meta_blocks_;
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
  good = good && end >= 2 && block_[end - 1] == ';' && block_[end - 2] == '\'';
  if (!good) {
    ++meta_errors_;
  }
}

} // namespace bench
