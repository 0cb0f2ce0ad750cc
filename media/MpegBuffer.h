#pragma once
// Packet buffer of MPEG audio streams (MPEG-1, MPEG-2 and MPEG-2.5, Layers I to III): cuts the
// byte stream into single whole frames, one packet per frame, and records the sample rate,
// channel count and frame duration of the first frame. What a file carries besides its audio is
// dropped: ID3 tags where a frame would begin, and the information frame (Xing, Info, VBRI) that
// describes the whole file to a player and would be wrong for a stream.
//
// Threads: read_packet runs only on the thread that fills the buffer (a source's own thread,
// or the thread that loads a mount's intro file); the only state it keeps between calls is the
// rest of a tag still to drop. ParseFrame is a pure function, also used by the FLV writer on any
// thread.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "packet/PacketBuffer.h"

class MediaReader;

class MpegBuffer : public PacketBuffer {
public:
  // Byte limit of the kept packets.
  static constexpr unsigned long kPacketBufferLimit = 131072;
  // Sync byte and three header bytes.
  static constexpr unsigned long kHeaderSize = 4;

  struct FrameHeader {
    int32_t version = 0; // 0 MPEG-2.5, 1 reserved, 2 MPEG-2, 3 MPEG-1
    int32_t layer = 0;   // 0 Layer I, 1 Layer II, 2 Layer III, 3 reserved
    bool crc = false;
    int16_t bitrate_index = 0;
    int32_t bitrate = 0; // kbit/s; 0 for free format and reserved codes
    int16_t sample_rate_index = 0;
    int32_t sample_rate = 0; // Hz; 0 for reserved codes
    int32_t samples_per_frame = 0;
    int32_t padding = 0;
    uint8_t private_bit = 0;
    int32_t channel_mode = 0; // 0 stereo, 1 joint stereo, 2 dual channel, 3 single channel
    bool stereo = false;
    uint8_t mode_extension = 0;
    bool copyright = false;
    bool original = false;
    int32_t emphasis = 0;
  };

  static const int32_t bitrates[2][3][15];
  static const int32_t sampling_rates_table[4][3];
  static const int32_t samples_per_frames_table[2][3];
  static const uint16_t mpeg_slot_size[4];

  explicit MpegBuffer(std::shared_ptr<MediaReader> reader);
  ~MpegBuffer() override = default;

  // Parses the header whose sync byte stands at `position` (the sync byte itself is not read).
  // Throws std::out_of_range when the bytes end before the third byte after it. Reserved
  // codes give 0 in the looked-up fields; table reads stay inside the tables.
  static FrameHeader ParseFrame(std::string_view bytes, unsigned long position);
  template <typename Bytes>
  static FrameHeader ParseFrame(const Bytes* bytes, unsigned long position) {
    return ParseFrame(std::string_view(bytes->data(), bytes->size()), position);
  }

  // True when the four bytes at `bytes` hold a header that this cutter cuts a frame from.
  static bool IsFrameSync(const unsigned char* bytes);
  // Length in bytes of the frame that a header passing IsFrameSync announces.
  static int32_t FrameLength(const FrameHeader& header);
  // True when the `length` bytes at `frame`, a whole frame with `header`, are an information
  // frame (Xing or Info after the side information, or VBRI) rather than audio.
  static bool IsInformationFrame(const FrameHeader& header, const unsigned char* frame,
                                 uint64_t length);

protected:
  // Drops the bytes before the first frame header; false (nothing dropped) when none is found.
  bool find_first_frame();
  // Drops the ID3 tags at the front of the window, also across calls; false while a tag is
  // still being dropped or its first bytes are not all filled.
  bool skip_tags();
  bool read_packet() override;
  const char* unit_name() const override { return "MPEG audio frame"; }

private:
  // Bytes of the current ID3 tag still to drop.
  uint64_t tag_bytes_left = 0;
};
