/*
 * Cuts a stream of MPEG audio into packets of one whole frame each. read_packet works at the front
 * of read_buffer: skip_tags drops ID3 tags, find_first_frame drops bytes up to a usable header,
 * and ParseFrame and FrameLength tell how much to cut off. Frames that hold only encoder
 * information are dropped as well. A false answer means that more bytes are needed; an incomplete
 * frame then stays in the buffer, while tag_bytes_left remembers how much of a long tag is still
 * to be dropped.
 */
#include "media/MpegBuffer.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "media/Id3Tag.h"
#include "packet/Buffer.h"
#include "packet/MediaReader.h"

namespace {

constexpr int kVersionMpeg1 = 3;
constexpr int kVersionReserved = 1;
constexpr int kLayerReserved = 3;
constexpr int kBitrateIndexFree = 0;
constexpr int kBitrateIndexBad = 15;
constexpr int kSampleRateIndexBad = 3;
constexpr int kChannelModeSingle = 3;
// Layer values as ParseFrame stores them, 3 minus the header's two bits: bits 3 are Layer I (0),
// bits 1 Layer III (2), and bits 0 the reserved value 3.
constexpr int kLayerI = 0;
constexpr int kLayerIII = 2;
constexpr int kCrcSize = 2;
// Side information of a Layer III frame, after its header (and CRC), by version and channels.
constexpr uint64_t kSideInfoMpeg1Mono = 17;
constexpr uint64_t kSideInfoMpeg1 = 32;
constexpr uint64_t kSideInfoMpeg2Mono = 9;
constexpr uint64_t kSideInfoMpeg2 = 17;
// The VBRI header stands at a fixed place.
constexpr uint64_t kVbriOffset = 36;
constexpr uint64_t kTagSize = 4;
constexpr int kLayerIBytesPerSlotUnit = 12; // Layer I: 12 slots of 32 bits per 384 samples

} // namespace

// Kilobits per second by row, layer and bit-rate index. Row 0 is MPEG-1, row 1 is MPEG-2 and 2.5.
// There is no column for index 15, so it must be ruled out before a lookup.
const int32_t MpegBuffer::bitrates[2][3][15] = {
    {
        {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
    },
    {
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
    },
};

// Hertz, indexed by the raw version bits: 0 is MPEG-2.5, 1 reserved, 2 MPEG-2 and 3 MPEG-1. Index
// 3 has no column.
const int32_t MpegBuffer::sampling_rates_table[4][3] = {
    {11025, 12000, 8000},
    {0, 0, 0},
    {22050, 24000, 16000},
    {44100, 48000, 32000},
};

const int32_t MpegBuffer::samples_per_frames_table[2][3] = {
    {384, 1152, 1152},
    {384, 1152, 576},
};

const uint16_t MpegBuffer::mpeg_slot_size[4] = {0, 1, 1, 4};

MpegBuffer::MpegBuffer(std::shared_ptr<MediaReader> source_reader)
    : PacketBuffer(std::move(source_reader), kPacketBufferLimit) {}

// Does not test the sync bits; that is IsFrameSync's part. The bytes FF FB 90 00 give version 3,
// layer 2, no CRC, bit-rate index 9 (128) and 44100 Hz in stereo, with 1152 samples.
MpegBuffer::FrameHeader MpegBuffer::ParseFrame(std::string_view bytes, unsigned long position) {
  const unsigned char b1 = header_byte(bytes, position, 1);
  const unsigned char b2 = header_byte(bytes, position, 2);
  const unsigned char b3 = header_byte(bytes, position, 3);

  FrameHeader h;
  h.version = (b1 >> 3) & 0x03;
  h.layer = 3 - ((b1 >> 1) & 0x03);
  // The bit is inverted: 0 means that a CRC follows the header.
  h.crc = (b1 & 0x01) == 0;
  h.bitrate_index = static_cast<int16_t>((b2 >> 4) & 0x0F);
  h.sample_rate_index = static_cast<int16_t>((b2 >> 2) & 0x03);
  h.padding = (b2 >> 1) & 0x01;
  h.private_bit = b2 & 0x01;
  h.channel_mode = (b3 >> 6) & 0x03;
  h.stereo = h.channel_mode != kChannelModeSingle;
  h.mode_extension = static_cast<uint8_t>((b3 >> 4) & 0x03);
  h.copyright = ((b3 >> 3) & 0x01) != 0;
  h.original = ((b3 >> 2) & 0x01) != 0;
  h.emphasis = b3 & 0x03;

  const int row = h.version == kVersionMpeg1 ? 0 : 1;
  // Reserved layer, bit-rate and sample-rate values lie outside the tables, so they skip the
  // lookup and leave the field as FrameHeader initialised it.
  if (h.layer != kLayerReserved) {
    h.samples_per_frame = samples_per_frames_table[row][h.layer];
    if (h.bitrate_index != kBitrateIndexBad) {
      h.bitrate = bitrates[row][h.layer][h.bitrate_index];
    }
  }
  if (h.sample_rate_index != kSampleRateIndexBad) {
    h.sample_rate = sampling_rates_table[h.version][h.sample_rate_index];
  }
  return h;
}

// Eleven set bits also turn up inside audio data, so the reserved field values are ruled out too.
// What passes has a nonzero bit rate and sample rate, which read_packet relies on for a length
// above 0.
bool MpegBuffer::IsFrameSync(const unsigned char* b) {
  if (b[0] != 0xFF || (b[1] & 0xE0) != 0xE0) {
    return false;
  }
  const int version = (b[1] >> 3) & 0x03;
  const int layer_field = (b[1] >> 1) & 0x03;
  const int bitrate_index = (b[2] >> 4) & 0x0F;
  const int sample_rate_index = (b[2] >> 2) & 0x03;
  // A free-format header (bit-rate index 0) carries no length; cutting at its padding alone
  // would hand on packets shorter than a header, so it does not count as a frame start.
  return version != kVersionReserved && layer_field != 0 && bitrate_index != kBitrateIndexBad &&
         bitrate_index != kBitrateIndexFree && sample_rate_index != kSampleRateIndexBad;
}

int32_t MpegBuffer::FrameLength(const FrameHeader& h) {
  if (h.sample_rate == 0) {
    return 0;
  }
  if (h.layer == kLayerI) {
    return (kLayerIBytesPerSlotUnit * h.bitrate * 1000 / h.sample_rate + h.padding) *
           mpeg_slot_size[3];
  }
  // Multiplies before dividing to lose only the final fraction: 144 * 128 * 1000 / 44100 gives
  // 417, or 418 with padding.
  return (h.samples_per_frame / 8) * h.bitrate * 1000 / h.sample_rate + h.padding;
}

bool MpegBuffer::IsInformationFrame(const FrameHeader& header, const unsigned char* frame,
                                    uint64_t length) {
  if (header.layer != kLayerIII) {
    return false;
  }
  const bool mono = header.channel_mode == kChannelModeSingle;
  const uint64_t side = header.version == kVersionMpeg1
                            ? (mono ? kSideInfoMpeg1Mono : kSideInfoMpeg1)
                            : (mono ? kSideInfoMpeg2Mono : kSideInfoMpeg2);
  // The tag stands where the audio data would begin: 4 + 32 = 36 for MPEG-1 stereo without CRC, 4
  // + 17 = 21 for mono. Each comparison first checks that the tag fits in the frame, so a short
  // frame is not read past its end.
  const uint64_t at = kHeaderSize + (header.crc ? kCrcSize : 0) + side;
  if (at + kTagSize <= length && (std::memcmp(frame + at, "Xing", kTagSize) == 0 ||
                                  std::memcmp(frame + at, "Info", kTagSize) == 0)) {
    return true;
  }
  return kVbriOffset + kTagSize <= length &&
         std::memcmp(frame + kVbriOffset, "VBRI", kTagSize) == 0;
}

// False means that the bytes so far end inside a tag or its header; true means that the frame
// search may go on. The loop repeats because one tag may follow another.
bool MpegBuffer::skip_tags() {
  for (;;) {
    if (tag_bytes_left > 0) {
      // A tag may be longer than what is buffered: of 5000 bytes with 2000 present, 2000 go now
      // and 3000 are left for later calls.
      const uint64_t dropped = std::min(tag_bytes_left, read_length);
      advance_buffer(static_cast<unsigned>(dropped));
      tag_bytes_left -= dropped;
      if (tag_bytes_left > 0) {
        return false;
      }
    }
    // Too few bytes to recognise a tag; read_packet's own length test then waits for more.
    if (read_length < Id3Tag::kMarkerSize) {
      return true;
    }
    const auto* front = reinterpret_cast<const unsigned char*>(read_buffer.data());
    if (Id3Tag::IsV2Marker(front)) {
      if (read_length < Id3Tag::kV2HeaderSize) {
        return false;
      }
      // A valid header gives at least its own 10 bytes, so 0 can only mean that this is no tag.
      tag_bytes_left = Id3Tag::V2Size(front);
      if (tag_bytes_left == 0) {
        // No tag after all: the frame search steps over these bytes.
        return true;
      }
    } else if (Id3Tag::IsV1Marker(front)) {
      if (read_length < Id3Tag::kV1Size) {
        return false;
      }
      tag_bytes_left = Id3Tag::kV1Size;
    } else {
      return true;
    }
  }
}

bool MpegBuffer::find_first_frame() {
  const uint64_t filled = read_length;
  if (filled <= kHeaderSize) {
    return false;
  }
  const auto* window = reinterpret_cast<const unsigned char*>(read_buffer.data());
  // The bound keeps a whole header readable at p. Bytes before the match are dropped, so the frame
  // starts at the buffer's front, where read_packet parses it.
  for (uint64_t p = 0; p + kHeaderSize < filled; ++p) {
    if (IsFrameSync(window + p)) {
      advance_buffer(static_cast<unsigned>(p));
      return true;
    }
  }
  return false;
}

bool MpegBuffer::read_packet() {
  for (;;) {
    // Tags are looked for only where a frame would begin, so that no audio bytes can pass for
    // one: at the stream's start and after each frame or tag.
    if (!skip_tags() || read_length <= kHeaderSize || !find_first_frame()) {
      return false;
    }
    const FrameHeader header = ParseFrame(&read_buffer, 0);
    const int32_t length = FrameLength(header);
    // Nothing is removed yet, so the next call parses the same header again with more bytes behind
    // it.
    if (static_cast<uint64_t>(length) > read_length) {
      return false;
    }
    if (IsInformationFrame(header, reinterpret_cast<const unsigned char*>(read_buffer.data()),
                           static_cast<uint64_t>(length))) {
      advance_buffer(static_cast<unsigned>(length));
      // Back to the tag test, since a tag or another frame may come next.
      continue;
    }

    auto packet = std::make_shared<Buffer>();
    packet->data = advance_buffer(static_cast<unsigned>(length));
    packet->size = packet->data.size();
    add(packet);

    // The first packet sets these values and later frames leave them alone. At 44100 Hz, 1152
    // samples last about 26.12 milliseconds.
    if (frame_time == 0) {
      num_audio_channels = header.stereo ? 2 : 1;
      audio_frequency = static_cast<uint32_t>(header.sample_rate);
      frame_time = 1000.0 / header.sample_rate * header.samples_per_frame;
    }
    return true;
  }
}
