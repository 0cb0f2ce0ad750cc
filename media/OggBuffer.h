#pragma once
// Packet buffer of Ogg streams carrying Vorbis, Opus or Theora: cuts the byte stream into whole
// pages, one packet per page, recognises the codec from the beginning-of-stream page, marks the
// header pages of each logical stream with a header generation (so that the packet buffer keeps
// them for new listeners) and turns the comment header into a METADATA record attached to the
// comment page. The stream properties (frequency, channels, frame time) stay 0.
//
// Threads: every member is used only by the thread that fills the buffer.

#include <atomic>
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

  // Milliseconds of audio each of a run of whole pages adds, in order, at the rate its logical
  // stream's identification header gives (Vorbis, Opus): how far its granule position moves its
  // stream on from the stream's previous page that ended a packet (its header pages, at 0, for
  // its first page of audio), but never more than the packets ending on it play (Opus: their
  // table of contents; Vorbis: their blocks, as the setup header's modes tell; a stream joined
  // in its middle has its first granule position far from 0), less Opus's pre-skip at the
  // stream's start, and never more than kMaxPageMilliseconds nor than the page's bytes carry at
  // kMinBitsPerSecond. Header pages, pages that end no packet and pages of streams of other
  // codecs add none; a beginning-of-stream page after other pages begins a new link, and the
  // streams before it end. One run per object; not locked.
  class PageClock {
  public:
    double Milliseconds(const std::vector<char>& page);
    // Milliseconds the granule positions so far claimed beyond what their pages were given.
    double Unplayed() const { return unplayed_ms; }
    // Logical streams known; at most kMaxStreams.
    std::size_t Streams() const { return streams.size(); }

    // A link holds a few logical streams; a beginning-of-stream page beyond this many drops the
    // oldest, so that a source sending nothing else cannot grow the clock.
    static constexpr std::size_t kMaxStreams = 16;

  private:
    struct Stream {
      uint32_t serial = 0;
      double rate = 0; // 0: its pages add no time
      bool vorbis = false;
      // Of its latest page that ended a packet, its header pages' 0 until then.
      uint64_t granule = 0;
      uint64_t samples = 0;      // played by the packets ended since that page
      uint32_t headers_left = 0; // header packets still to end
      uint64_t skip = 0;         // Opus pre-skip samples not yet taken off
      uint32_t short_block = 0;  // Vorbis block sizes
      uint32_t long_block = 0;
      uint64_t long_modes = ~0ULL; // Vorbis modes of long blocks: all, until the setup tells
      unsigned mode_bits = 0;
      uint32_t last_block = 0; // of the latest audio packet; 0 before the first
      std::string setup_tail;  // the end of the Vorbis setup packet while it arrives
      // The packet that goes on over the end of the page: whether there is one, whether its
      // beginning was missed, and its first bytes (what tells its length in time).
      bool open = false;
      bool headless = false;
      uint32_t head_bytes = 0;
      unsigned char head[2] = {};
    };
    static Stream Identified(uint32_t serial, const unsigned char* body, uint64_t length);
    // Takes the packets the page's segments end into `stream`; false for a damaged page.
    static bool Take(Stream& stream, const unsigned char* page, uint64_t size, bool continued);
    static void PacketEnded(Stream& stream);

    std::vector<Stream> streams; // in the order their beginning-of-stream pages came
    bool in_link = false;        // a page that begins no stream came since the last that did
    double unplayed_ms = 0;
  };
  // PageClock over `pages` (whole pages of one file, in order); `unplayed_ms`, when given, gets
  // its Unplayed(). Pure; any thread.
  static std::vector<double> PageMilliseconds(const std::vector<std::shared_ptr<Buffer>>& pages,
                                              double* unplayed_ms = nullptr);
  // The longest a page plays: what 255 Opus packets of 120 ms hold (it fits Buffer::span_us).
  static constexpr double kMaxPageMilliseconds = 30600;
  // The least bit rate a page is taken to carry: an Opus or Vorbis page of silence needs more.
  // Whatever rate its header names, a file's pages then play no longer than its size allows.
  static constexpr double kMinBitsPerSecond = 100;
  static constexpr double kMaxMillisecondsPerByte = 8 * 1000 / kMinBitsPerSecond;

  CodecType GetCodecType() const { return codec_type; }
  // The codecs of the link whose pages are being cut: those its beginning-of-stream pages
  // named, told once its first page after them has come (until then, the link's before).
  std::string Codecs() const override;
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
  // A bit for each codec (1 << CodecType) of the link told (any thread), and of the
  // beginning-of-stream pages being cut, which a run of them makes.
  std::atomic<uint8_t> link_codecs{0};
  uint8_t bos_codecs = 0;
  bool in_bos_run = false;
  int64_t header_generation = 0;
  std::vector<std::vector<char>> pending_segments;
  uint64_t pending_bytes = 0;  // bytes held in pending_segments
  bool comment_parsed = false; // the comment packet of this header generation was parsed
  PageClock page_clock;
};
