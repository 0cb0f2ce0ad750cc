#pragma once
// Checks the body of one listener's stream as it arrives, in pieces of any size: the ICY
// metadata framing (a length byte after every `meta_interval` audio bytes, then 16 x length
// bytes of "StreamTitle='...';" text padded with NULs) and the MPEG audio frame syncs of the
// audio bytes between the blocks. Owned by one listener of the load generator; single-threaded.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bench {

// Length in bytes of the MPEG audio frame whose 4-byte header starts at `h`, or 0 when the
// header is not a valid, non-free-format MPEG 1, 2 or 2.5 layer I, II or III header.
std::size_t MpegFrameLength(const std::uint8_t* h);

// Follows the chain of MPEG audio frames. Bytes before the first frame (a stream joined in the
// middle of a frame) are skipped until two headers in a row agree; after that every frame must
// start exactly where the previous one ended, and each miss counts as one sync error and
// restarts the search.
class MpegSyncCheck {
public:
  void Feed(const std::uint8_t* data, std::size_t count);

  std::uint64_t sync_errors() const { return sync_errors_; }
  std::uint64_t frames() const { return frames_; }
  // Bytes skipped while searching for a frame chain (at the start and after errors).
  std::uint64_t skipped() const { return skipped_; }
  bool locked() const { return locked_; }

private:
  // Searching longer than this without finding two frames in a row is itself an error.
  static constexpr std::size_t kMaxHunt = 16384;

  void Hunt();

  bool locked_ = false;
  std::vector<std::uint8_t> hunt_; // bytes kept while searching for the chain
  std::size_t hunt_skipped_ = 0;   // bytes given up on in the current search
  std::uint8_t header_[4] = {};
  std::size_t header_fill_ = 0;
  std::size_t frame_left_ = 0; // bytes of the current frame still to come, header excluded
  std::uint64_t sync_errors_ = 0;
  std::uint64_t frames_ = 0;
  std::uint64_t skipped_ = 0;
};

class IcyStreamCheck {
public:
  // meta_interval 0: the body is audio only.
  explicit IcyStreamCheck(std::uint64_t meta_interval) : interval_(meta_interval) {}

  // Feeds body bytes; answers the number of audio bytes among them.
  std::size_t Feed(const std::uint8_t* data, std::size_t count);

  std::uint64_t meta_errors() const { return meta_errors_; }
  std::uint64_t meta_blocks() const { return meta_blocks_; }
  // Blocks that carried text (length byte above 0).
  std::uint64_t meta_texts() const { return meta_texts_; }
  const MpegSyncCheck& mpeg() const { return mpeg_; }

private:
  enum class State : std::uint8_t { kAudio, kLength, kText };

  void CheckBlock();

  std::uint64_t interval_;
  State state_ = State::kAudio;
  std::uint64_t audio_left_ = 0; // audio bytes before the next length byte; set on first use
  bool started_ = false;
  std::vector<std::uint8_t> block_;
  std::size_t block_size_ = 0;
  std::uint64_t meta_errors_ = 0;
  std::uint64_t meta_blocks_ = 0;
  std::uint64_t meta_texts_ = 0;
  MpegSyncCheck mpeg_;
};

} // namespace bench
