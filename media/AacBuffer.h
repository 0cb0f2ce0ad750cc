#pragma once
// Packet buffer of AAC streams in ADTS framing: cuts the byte stream into single whole ADTS
// frames (header and CRC included), one packet per frame, and records the sample rate, channel
// count and frame duration of the first frame.
//
// Threads: read_packet runs only on the thread that fills the buffer; the cutter keeps no state
// of its own between calls. ParseFrame is a pure function, also used by the FLV writer.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "packet/PacketBuffer.h"

class MediaReader;

class AacBuffer : public PacketBuffer {
public:
  // Byte limit of the kept packets.
  static constexpr unsigned long kPacketBufferLimit = 131072;
  // ADTS header without and with its CRC.
  static constexpr int32_t kHeaderSize = 7;
  static constexpr int32_t kHeaderSizeWithCrc = 9;
  static constexpr int32_t kSamplesPerFrame = 1024;

  struct FrameHeader {
    int32_t id = 0; // 0 MPEG-4, 1 MPEG-2
    int16_t layer = 0;
    bool protection_absent = false; // true: no CRC, 7-byte header
    int32_t profile = 0;            // audio object type minus 1
    int16_t sampling_frequency_index = 0;
    int32_t sample_rate = 0; // Hz
    int32_t samples_per_frame = kSamplesPerFrame;
    int32_t channel_configuration = 0; // 0 in the stream is stored as 2
    bool original_copy = false;
    bool home = false;
    bool copyright_identification_bit = false;
    bool copyright_identification_start = false;
    int32_t frame_length = 0; // bytes, header included
  };

  static const int32_t sampling_rates_table[16];

  explicit AacBuffer(std::shared_ptr<MediaReader> reader);
  ~AacBuffer() override = default;

  // Parses the header whose sync byte stands at `position` (the sync byte itself is not read).
  // Throws std::out_of_range when the bytes end before the fifth byte after it.
  static FrameHeader ParseFrame(std::string_view bytes, unsigned long position);
  template <typename Bytes>
  static FrameHeader ParseFrame(const Bytes* bytes, unsigned long position) {
    return ParseFrame(std::string_view(bytes->data(), bytes->size()), position);
  }

  // True when the first two of the bytes at `bytes` pass the ADTS sync test.
  static bool IsFrameSync(const unsigned char* bytes);

protected:
  // Drops the bytes before the first sync; false (nothing dropped) when none is found.
  bool find_first_frame();
  bool read_packet() override;
  const char* unit_name() const override { return "ADTS frame"; }
};
