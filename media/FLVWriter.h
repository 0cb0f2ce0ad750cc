#pragma once
// FLVWriter: output writer of listeners that receive the stream as audio-only FLV. The first
// packet fixes the stream properties and brings the file header (and, for AAC, the decoder
// configuration); each packet (one whole MP3 frame or ADTS frame) becomes one audio tag; a
// pending record with a song or address becomes an onMetaData and an onCuePoint script tag
// right after the audio tag of the packet that carried it, stamped with the next tag's time.
//
// A packet that is not a frame of the writer's format (an intro file in another format, bytes
// too short for a header), or a first ADTS frame that names no sample rate, is passed over and
// the listener goes on with the next packet: the stream properties come from the first frame
// that has them, so the listener's stream stays decodable. Nothing throws out of the writer.
//
// Ownership: made with std::make_shared by the receiver after its "video/x-flv" answer header;
// shares the response with it.
// Threads: used only by the owning receiver's pass (one worker at a time under the receiver's
// process lock); no lock of its own.

#include <cstdint>
#include <memory>
#include <vector>

#include "packet/MediaWriter.h"

class Response;

class FLVWriter : public MediaWriter {
public:
  enum class FLVSoundFormat : std::int32_t { MP3 = 2, AAC = 10 };
  enum class FLVSoundRate : std::int32_t {
    RATE_5_5KHZ = 0,
    RATE_11KHZ = 1,
    RATE_22KHZ = 2,
    RATE_44KHZ = 3,
  };
  enum class FLVSoundSize : std::int32_t { SIZE_8BIT = 0, SIZE_16BIT = 1 };
  enum class FLVSoundType : std::int32_t { MONO = 0, STEREO = 1 };
  enum class FLVTagType : std::int32_t { AUDIO = 8, SCRIPT_DATA = 18 };

  // File header plus the first previous-tag-size field.
  static constexpr std::size_t kFileHeaderSize = 13;
  // Tag header before the data, and the previous-tag-size field after it.
  static constexpr std::size_t kTagHeaderSize = 11;
  static constexpr std::size_t kPrevTagSizeSize = 4;

  FLVWriter(std::shared_ptr<Response> response, FLVSoundFormat format,
            FLVSoundRate rate = FLVSoundRate::RATE_44KHZ,
            FLVSoundSize size = FLVSoundSize::SIZE_16BIT, FLVSoundType type = FLVSoundType::STEREO);
  ~FLVWriter() override;

  // Writes the whole packet (offset and count are not used). Answers the bytes handed to the
  // response: 0 for a packet passed over. Never fails.
  int Write(const std::vector<char>* packet, unsigned long long offset,
            unsigned long long count) override;

  int send_header();
  int send_audio_tag(const std::vector<char>* data, bool sequence_header);
  int send_meta_tag();
  // The tag around a copy of `data`, stamped with the current timestamp; `size` is not used.
  std::vector<char> create_tag(std::vector<char>& data, unsigned long size, FLVTagType type);
  // Appends 0 when `zero`, else the vector's size before the append, as four bytes.
  static void insert_prev_tag_size(std::vector<char>& bytes, bool zero);

private:
  // Fixes the stream properties from the first frame; false when it gives none (no rate).
  bool read_first_aac(const std::vector<char>* packet, std::vector<char>* config);
  bool read_first_mp3(const std::vector<char>* packet);
  // ADTS header bytes of this frame (7 or 9), or 0 when the packet is no ADTS frame.
  static int aac_frame_header_size(const std::vector<char>* packet);
  unsigned char sound_flags() const;

  bool header_sent = false;
  FLVSoundFormat sound_format;
  FLVSoundRate sound_rate;
  FLVSoundSize sound_size;
  FLVSoundType sound_type;
  bool has_video = false;
  bool has_audio = true;
  std::uint32_t timestamp = 0;
  std::int32_t aac_header_size = 0;
  std::int32_t ms_per_frame = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
};
