#pragma once
// Packet buffer of Ogg streams carrying Vorbis, Opus or Theora: cuts the byte stream into whole
// pages, one packet per page, recognises the codec from the beginning-of-stream page, marks the
// header pages of each logical stream with a header generation (so that the packet buffer keeps
// them for new listeners) and turns the comment header into a METADATA record attached to the
// comment page. The stream properties (frequency, channels, frame time) stay 0.
//
// Threads: every member is used only by the thread that fills the buffer.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "packet/PacketBuffer.h"

class MediaReader;

class OggBuffer : public PacketBuffer {
public:
  enum class CodecType : int32_t {
    UNKNOWN = 0,
    VORBIS = 1,
    OPUS = 2,
    THEORA = 3,
  };

  // Byte limit of the kept packets, and the limit once a Theora stream is recognised.
  static constexpr unsigned long kPacketBufferLimit = 65536;
  static constexpr unsigned long kTheoraPacketBufferLimit = 1048576;
  // Fixed page header, and the largest page the framing allows (27 + 255 + 255 * 255).
  static constexpr uint64_t kPageHeaderSize = 27;
  static constexpr uint64_t kMaxPageSize = 65307;
  // Window that a Theora stream asks for; the window never shrinks below kMaxPageSize.
  static constexpr uint64_t kTheoraReadWindow = 32768;
  // A comment packet still open after this many bytes is dropped.
  static constexpr uint64_t kMaxCommentPacket = 1048576;

  explicit OggBuffer(std::shared_ptr<MediaReader> reader);
  ~OggBuffer() override = default;

  // Collects the segments of the page into pending_segments; true when a packet ended on this
  // page, `packet` then holding all its segments in order (the pending list is emptied).
  bool retrieve_segments(const std::vector<char>& page, std::vector<std::vector<char>>& packet);
  // Codec of the first packet that ends on the page.
  CodecType detect_bitstream_type(const std::vector<char>& page);
  // Vorbis comments or OpusTags of the packet: upper-cased keys, plus "Vendor".
  std::map<std::string, std::string>
  parse_ogg_comments(const std::vector<std::vector<char>>& packet, CodecType codec);

  // Milliseconds of audio each of a run of whole pages adds, in order: how far its granule
  // position moves its logical stream on, at the rate that stream's identification header gives
  // (Vorbis, Opus). Header pages, pages that end no packet and pages of streams of other codecs
  // add none; a beginning-of-stream page after other pages begins a new link, and the streams
  // before it end. One run per object; not locked.
  class PageClock {
  public:
    double Milliseconds(const std::vector<char>& page);

  private:
    struct Stream {
      double rate = 0;
      uint64_t granule = 0;
    };
    std::map<uint64_t, Stream> streams; // by serial number
    bool in_link = false;               // a page that begins no stream came since the last that did
  };
  // PageClock over `pages` (whole pages of one file, in order). Pure; any thread.
  static std::vector<double> PageMilliseconds(const std::vector<std::shared_ptr<Buffer>>& pages);
  // A page that claims to play longer than this (the most 255 Opus packets of 120 ms hold) is
  // given no span: a stream joined in its middle has its first granule position far from 0.
  static constexpr double kMaxPageMilliseconds = 30600;

  CodecType GetCodecType() const { return codec_type; }
  int64_t GetHeaderGeneration() const { return header_generation; }

protected:
  // Drops the bytes before the first capture pattern; false (nothing dropped) when none.
  bool find_first_frame();
  bool read_packet() override;
  const char* unit_name() const override { return "Ogg page"; }

private:
  void overflow();
  // Drops a collected packet that has grown past kMaxCommentPacket; true when it did.
  bool drop_oversized_packet();
  std::shared_ptr<METADATA> comment_record(const std::vector<std::vector<char>>& packet,
                                           const std::vector<char>& page);

  uint32_t page_counter = 0;
  CodecType codec_type = CodecType::UNKNOWN;
  int64_t header_generation = 0;
  std::vector<std::vector<char>> pending_segments;
  uint64_t pending_bytes = 0;  // bytes held in pending_segments
  bool comment_parsed = false; // the comment packet of this header generation was parsed
  PageClock page_clock;
};
