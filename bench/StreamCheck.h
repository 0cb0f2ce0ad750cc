#pragma once
// Checks the body of one listener's stream as it arrives, in pieces of any size, in each of the
// forms a listener may be sent: raw audio with ICY metadata blocks (a length byte after every
// `meta_interval` audio bytes, then 16 x length bytes of "StreamTitle='...';" text padded with
// NULs), HTTP chunks whose size lines may carry the metadata as an extension, or FLV tags. Under
// each form the audio frames are followed: MPEG audio frame syncs, or ADTS (AAC) frame syncs.
// The titles the stream announces are kept for the caller to take. Each check is owned by one
// listener of the load generator; single-threaded.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

enum class AudioFormat : std::uint8_t { kMpeg, kAdts };

// Length in bytes of the MPEG audio frame whose 4-byte header starts at `h`, or 0 when the
// header is not a valid, non-free-format MPEG 1, 2 or 2.5 layer I, II or III header.
std::size_t MpegFrameLength(const std::uint8_t* h);
// Length in bytes of the ADTS frame whose header starts at `h` (6 bytes are read), or 0 when
// the header is not a valid ADTS header (sync, layer 0, a sampling-frequency index below 13,
// a length that holds the header).
std::size_t AdtsFrameLength(const std::uint8_t* h);

// What a body check has counted so far.
struct CheckCounts {
  std::uint64_t frames = 0;
  std::uint64_t sync_errors = 0;    // breaks of the frame chain
  std::uint64_t meta_errors = 0;    // metadata blocks out of shape
  std::uint64_t meta_blocks = 0;    // ICY length bytes met
  std::uint64_t framing_errors = 0; // breaks of the chunk or FLV framing
  std::uint64_t skipped = 0;        // bytes before the first frame chain
};

// Follows the chain of audio frames. Bytes before the first frame (a stream joined in the
// middle of a frame) are skipped until two headers in a row agree; after that every frame must
// start exactly where the previous one ended, and each miss counts as one sync error and
// restarts the search.
class FrameSyncCheck {
public:
  explicit FrameSyncCheck(AudioFormat format = AudioFormat::kMpeg);

  void Feed(const std::uint8_t* data, std::size_t count);

  std::uint64_t sync_errors() const { return sync_errors_; }
  std::uint64_t frames() const { return frames_; }
  // Bytes skipped while searching for a frame chain (at the start and after errors).
  std::uint64_t skipped() const { return skipped_; }
  bool locked() const { return locked_; }
  // Frames, sync errors and skipped bytes; the other counts 0.
  CheckCounts Counts() const;

private:
  // Searching longer than this without finding two frames in a row is itself an error.
  static constexpr std::size_t kMaxHunt = 16384;

  std::size_t FrameLength(const std::uint8_t* h) const;
  void Hunt();

  AudioFormat format_;
  std::size_t header_size_; // bytes a frame's length is read from
  bool locked_ = false;
  std::vector<std::uint8_t> hunt_; // bytes kept while searching for the chain
  std::size_t hunt_skipped_ = 0;   // bytes given up on in the current search
  std::uint8_t header_[8] = {};
  std::size_t header_fill_ = 0;
  std::size_t frame_left_ = 0; // bytes of the current frame still to come, header excluded
  std::uint64_t sync_errors_ = 0;
  std::uint64_t frames_ = 0;
  std::uint64_t skipped_ = 0;
};

// The check of one listener's body, whatever its form.
class BodyCheck {
public:
  virtual ~BodyCheck() = default;
  // Feeds body bytes; answers the number of audio bytes among them.
  virtual std::size_t Feed(const std::uint8_t* data, std::size_t count) = 0;
  virtual CheckCounts Counts() const = 0;
  // The titles announced since the caller last emptied the list, in order.
  std::vector<std::string>& titles() { return titles_; }

protected:
  std::vector<std::string> titles_;
};

// Raw audio, with ICY metadata blocks when the interval is above 0.
class IcyStreamCheck : public BodyCheck {
public:
  // meta_interval 0: the body is audio only.
  explicit IcyStreamCheck(std::uint64_t meta_interval, AudioFormat format = AudioFormat::kMpeg)
      : interval_(meta_interval), frames_(format) {}

  std::size_t Feed(const std::uint8_t* data, std::size_t count) override;
  CheckCounts Counts() const override;

  std::uint64_t meta_errors() const { return meta_errors_; }
  std::uint64_t meta_blocks() const { return meta_blocks_; }
  // Blocks that carried text (length byte above 0).
  std::uint64_t meta_texts() const { return meta_texts_; }
  const FrameSyncCheck& frames() const { return frames_; }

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
  FrameSyncCheck frames_;
};

// HTTP chunked transfer coding: "size[;extension]" CR LF, the data, CR LF. An extension that
// holds "StreamTitle='...'" announces a title (URL-encoded). A break of the framing counts once;
// the rest of the body is then not checked.
class ChunkedStreamCheck : public BodyCheck {
public:
  explicit ChunkedStreamCheck(AudioFormat format) : frames_(format) {}

  std::size_t Feed(const std::uint8_t* data, std::size_t count) override;
  CheckCounts Counts() const override;

private:
  static constexpr std::size_t kMaxSizeLine = 4096;
  enum class State : std::uint8_t { kSize, kLineEnd, kData, kDataCr, kDataLf, kEnded, kBroken };

  bool SizeLine();
  void Break();

  State state_ = State::kSize;
  std::string line_;
  std::uint64_t chunk_left_ = 0;
  std::uint64_t framing_errors_ = 0;
  FrameSyncCheck frames_;
};

// FLV: the 13-byte file header, then tags (11-byte header, data, the previous tag's size). Each
// audio tag must hold one whole frame of the stream's format (MP3: the frame with its header;
// AAC: a sequence header or a frame without its ADTS header); timestamps never go back; the
// onMetaData tag's "title" announces a title. A break of the framing counts once; the rest of
// the body is then not checked.
class FlvStreamCheck : public BodyCheck {
public:
  explicit FlvStreamCheck(AudioFormat format) : format_(format) {}

  std::size_t Feed(const std::uint8_t* data, std::size_t count) override;
  CheckCounts Counts() const override;

private:
  static constexpr std::size_t kMaxScriptTag = 65536;
  static constexpr std::size_t kAudioPeek = 8; // bytes of an audio tag's data that are checked
  enum class State : std::uint8_t { kFileHeader, kTagHeader, kTagData, kPrevSize, kBroken };

  void EndTagData();
  void Break();

  AudioFormat format_;
  State state_ = State::kFileHeader;
  std::vector<std::uint8_t> got_; // the header being read, or the kept part of a tag's data
  std::size_t want_ = 13;         // bytes of the current piece
  std::uint8_t tag_type_ = 0;
  std::size_t tag_size_ = 0;
  std::size_t tag_read_ = 0;
  std::uint32_t last_timestamp_ = 0;
  std::uint64_t frames_ = 0;
  std::uint64_t framing_errors_ = 0;
};

} // namespace bench
