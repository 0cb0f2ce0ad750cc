/*
 * Cuts whole ADTS frames out of the filled part of the read buffer, one packet per successful call
 * of read_packet. find_first_frame drops garbage until a sync stands at the front, ParseFrame
 * decodes the header there, and advance_buffer takes out the frame. An incomplete frame stays in
 * the buffer, so a later call can find the same sync again.
 */
#include "media/AacBuffer.h"

#include <utility>

#include "packet/Buffer.h"
#include "packet/MediaReader.h"

namespace {

// A sync is recognised once this many bytes from its start are filled.
constexpr uint64_t kSyncProbeBytes = 5;
constexpr int32_t kDefaultChannels = 2;

} // namespace

// Indexed by a four-bit field, so 16 entries cover each possible index. Index 15 yields 0, which
// read_packet tests before dividing by the rate.
const int32_t AacBuffer::sampling_rates_table[16] = {
    96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
    16000, 12000, 11025, 8000,  7350,  18,    18,    0,
};

AacBuffer::AacBuffer(std::shared_ptr<MediaReader> source_reader)
    : PacketBuffer(std::move(source_reader), kPacketBufferLimit) {}

AacBuffer::FrameHeader AacBuffer::ParseFrame(std::string_view bytes, unsigned long position) {
  const unsigned char b1 = header_byte(bytes, position, 1);
  const unsigned char b2 = header_byte(bytes, position, 2);
  const unsigned char b3 = header_byte(bytes, position, 3);
  const unsigned char b4 = header_byte(bytes, position, 4);
  const unsigned char b5 = header_byte(bytes, position, 5);

  FrameHeader h;
  h.id = (b1 >> 3) & 0x01;
  h.layer = static_cast<int16_t>((b1 >> 1) & 0x03);
  h.protection_absent = (b1 & 0x01) != 0;
  h.profile = (b2 >> 6) & 0x03;
  h.sampling_frequency_index = static_cast<int16_t>((b2 >> 2) & 0x0F);
  h.sample_rate = sampling_rates_table[h.sampling_frequency_index];
  h.samples_per_frame = kSamplesPerFrame;
  // The three channel bits straddle two bytes: b2 = 0x50 and b3 = 0x80 give 2.
  h.channel_configuration = ((b2 & 0x01) << 2) | ((b3 >> 6) & 0x03);
  if (h.channel_configuration == 0) {
    h.channel_configuration = kDefaultChannels;
  }
  h.original_copy = ((b3 >> 5) & 0x01) != 0;
  h.home = ((b3 >> 4) & 0x01) != 0;
  h.copyright_identification_bit = ((b3 >> 3) & 0x01) != 0;
  h.copyright_identification_start = ((b3 >> 2) & 0x01) != 0;
  // Thirteen bits from three bytes, at most 8191: b3 = 0x80, b4 = 0x2E and b5 = 0x7F give 0 + 368
  // + 3 = 371.
  h.frame_length = ((b3 & 0x03) << 11) | (b4 << 3) | ((b5 >> 5) & 0x07);
  return h;
}

bool AacBuffer::IsFrameSync(const unsigned char* b) {
  // FF F1 passes; the MP3 header FF FB fails, because its layer bits are 01 where ADTS has 00.
  return b[0] == 0xFF && (b[1] & 0xF0) == 0xF0 && ((b[1] >> 1) & 0x03) == 0;
}

bool AacBuffer::find_first_frame() {
  const uint64_t filled = read_length;
  if (filled < kSyncProbeBytes) {
    return false;
  }
  const auto* window = reinterpret_cast<const unsigned char*>(read_buffer.data());
  for (uint64_t p = 0; p + kSyncProbeBytes <= filled; ++p) {
    if (IsFrameSync(window + p)) {
      advance_buffer(static_cast<unsigned>(p));
      return true;
    }
  }
  // Nothing is dropped here, as the last bytes may begin a sync that is not filled yet.
  return false;
}

bool AacBuffer::read_packet() {
  if (read_length <= static_cast<uint64_t>(kHeaderSize)) {
    return false;
  }
  // A header whose length cannot hold the header itself is a false sync: step over its first
  // byte and search on, so such bytes can neither stall the stream nor become packets.
  while (find_first_frame()) {
    // Dropping garbage may leave a header whose length bits are not filled yet.
    if (read_length < static_cast<uint64_t>(kHeaderSize)) {
      return false;
    }
    const FrameHeader header = ParseFrame(&read_buffer, 0);
    const int32_t least = header.protection_absent ? kHeaderSize : kHeaderSizeWithCrc;
    if (header.frame_length < least) {
      advance_buffer(1);
      continue;
    }
    if (static_cast<uint64_t>(header.frame_length) > read_length) {
      return false;
    }

    auto packet = std::make_shared<Buffer>();
    packet->data = advance_buffer(static_cast<unsigned>(header.frame_length));
    packet->size = packet->data.size();
    add(packet);

    if (frame_time == 0) {
      num_audio_channels = static_cast<uint16_t>(header.channel_configuration);
      audio_frequency = static_cast<uint32_t>(header.sample_rate);
      // 44100 Hz gives about 23.22 ms. A rate of 0 leaves frame_time at 0, so the next frame sets
      // the properties again.
      frame_time = header.sample_rate == 0 ? 0 : 1000.0 / header.sample_rate * kSamplesPerFrame;
    }
    return true;
  }
  return false;
}
