/*
 * Wraps audio frames in FLV tags and hands them to the response. Write is the entry: it checks the
 * packet, lets the first usable frame set rate, channels and frame duration, then sends the file
 * header, the AAC configuration if needed, and the audio tag. A pending metadata record follows as
 * script tags. timestamp is the shared clock: create_tag stamps tags with it and send_audio_tag
 * alone moves it, so the duration must be known before the first tag goes out.
 */
#include "media/FLVWriter.h"

#include <string>

#include "core/OSTools.h"
#include "core/Version.h"
#include "media/AMFHelper.h"
#include "media/AacBuffer.h"
#include "media/MpegBuffer.h"
#include "server/Response.h"

namespace {

constexpr unsigned char kFlvVersion = 1;
constexpr unsigned char kFlagsAudio = 0x04;
constexpr unsigned char kFlagsAudioVideo = 0x05;
constexpr unsigned char kAacSequenceHeader = 0;
constexpr unsigned char kAacRawFrame = 1;
constexpr std::int32_t kAacMaxPlainChannelConfig = 6;
constexpr std::int32_t kAacEightChannelConfig = 7;
constexpr std::uint16_t kEightChannels = 8;
constexpr std::int32_t kMpegSingleChannel = 3;
constexpr std::uint32_t kTimestampLowMask = 0xFFFFFF;

// Writes the most significant byte first; bits above the requested width are dropped.
void append_be(std::vector<char>& out, std::uint64_t value, int bytes) {
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((value >> shift) & 0xFF));
  }
}

// Milliseconds of one frame, truncated, computed in single precision as players expect.
std::int32_t frame_milliseconds(std::int32_t rate, std::int32_t samples) {
  // The rate is a divisor and must not be 0; read_first_aac checks this beforehand. At 44100 Hz,
  // 1024 samples give 23.2, hence 23.
  const float per_sample = 1000.0f / static_cast<float>(rate);
  return static_cast<std::int32_t>(per_sample * static_cast<float>(samples));
}

} // namespace

FLVWriter::FLVWriter(std::shared_ptr<Response> resp, FLVSoundFormat format, FLVSoundRate rate,
                     FLVSoundSize size, FLVSoundType type)
    : sound_format(format), sound_rate(rate), sound_size(size), sound_type(type) {
  response = std::move(resp);
  metadata = std::make_shared<METADATA>();
}

FLVWriter::~FLVWriter() = default;

int FLVWriter::aac_frame_header_size(const std::vector<char>* packet) {
  if (packet->size() < static_cast<std::size_t>(AacBuffer::kHeaderSize) ||
      !AacBuffer::IsFrameSync(reinterpret_cast<const unsigned char*>(packet->data()))) {
    return 0;
  }
  // The bit is inverted: 0 means a CRC is present, so FF F0 starts a 9-byte header and FF F1 one
  // of 7.
  const bool crc = (static_cast<unsigned char>((*packet)[1]) & 0x01) == 0;
  const int size = crc ? AacBuffer::kHeaderSizeWithCrc : AacBuffer::kHeaderSize;
  return packet->size() >= static_cast<std::size_t>(size) ? size : 0;
}

bool FLVWriter::read_first_aac(const std::vector<char>* packet, std::vector<char>* config) {
  const AacBuffer::FrameHeader h = AacBuffer::ParseFrame(packet, 0);
  // The reserved frequency index gives no rate, hence no clock; players cannot decode it.
  if (h.sample_rate <= 0) {
    return false;
  }
  config->clear();
  // Packs five bits of object type, four of frequency index and four of channels into two bytes;
  // the index is split, its lowest bit opening the second byte. Profile 1, index 4 and 2 channels
  // give 2 * 8 + 2 = 18 and 0 * 128 + 16 = 16, in hex 12 10.
  config->push_back(static_cast<char>((h.profile + 1) * 8 + h.sampling_frequency_index / 2));
  config->push_back(
      static_cast<char>((h.sampling_frequency_index & 1) * 128 + h.channel_configuration * 8));
  sample_rate = static_cast<std::uint32_t>(h.sample_rate);
  // Configuration 7 stands for eight channels, 1 to 6 for their own number. ParseFrame has already
  // turned 0 into 2.
  if (h.channel_configuration == kAacEightChannelConfig) {
    channels = kEightChannels;
  } else if (h.channel_configuration <= kAacMaxPlainChannelConfig) {
    channels = static_cast<std::uint16_t>(h.channel_configuration);
  }
  ms_per_frame = frame_milliseconds(h.sample_rate, AacBuffer::kSamplesPerFrame);
  return true;
}

bool FLVWriter::read_first_mp3(const std::vector<char>* packet) {
  const MpegBuffer::FrameHeader h = MpegBuffer::ParseFrame(packet, 0);
  sample_rate = static_cast<std::uint32_t>(h.sample_rate);
  // Overwrites the rate given to the constructor, as the channel type is below, so the flag byte
  // of MP3 tags follows the first frame. AAC keeps the constructor's values.
  switch (h.sample_rate) {
  case 44100:
    sound_rate = FLVSoundRate::RATE_44KHZ;
    break;
  case 22050:
    sound_rate = FLVSoundRate::RATE_22KHZ;
    break;
  case 11025:
    sound_rate = FLVSoundRate::RATE_11KHZ;
    break;
  default:
    sound_rate = FLVSoundRate::RATE_5_5KHZ;
    break;
  }
  if (h.channel_mode == kMpegSingleChannel) {
    sound_type = FLVSoundType::MONO;
    channels = 1;
  } else {
    sound_type = FLVSoundType::STEREO;
    channels = 2;
  }
  // One less than a frame's duration, as the clients of this stream have always received.
  ms_per_frame = frame_milliseconds(h.sample_rate, h.samples_per_frame) - 1;
  return true;
}

int FLVWriter::Write(const std::vector<char>* packet, unsigned long long, unsigned long long) {
  // What is no frame of this format would corrupt the stream for the listener's decoder (or,
  // as the first packet, give it a wrong configuration for good): it is passed over.
  if (packet == nullptr) {
    return 0;
  }
  const bool aac = sound_format == FLVSoundFormat::AAC;
  if (aac) {
    const int header_size = aac_frame_header_size(packet);
    if (header_size == 0) {
      return 0;
    }
    // Stored anew for each packet, since frames with and without CRC may alternate; send_audio_tag
    // strips this many bytes.
    aac_header_size = header_size;
  } else if (packet->size() < MpegBuffer::kHeaderSize ||
             !MpegBuffer::IsFrameSync(reinterpret_cast<const unsigned char*>(packet->data()))) {
    return 0;
  }

  int total = 0;
  if (!header_sent) {
    std::vector<char> config;
    // Runs before anything is sent: a first frame without a rate leaves header_sent false and the
    // response untouched, so the next packet is tried as the first.
    if (aac ? !read_first_aac(packet, &config) : !read_first_mp3(packet)) {
      return 0;
    }
    total += send_header();
    if (aac) {
      // This tag moves the clock too: at 44100 Hz it carries time 0 and the first raw frame 23.
      total += send_audio_tag(&config, true);
    }
    header_sent = true;
  }
  total += send_audio_tag(packet, false);
  if (metadata && (!metadata->song.empty() || !metadata->url.empty())) {
    total += send_meta_tag();
  }
  return total;
}

int FLVWriter::send_header() {
  std::vector<char> bytes = {'F', 'L', 'V', static_cast<char>(kFlvVersion),
                             static_cast<char>(has_video ? kFlagsAudioVideo : kFlagsAudio)};
  append_be(bytes, kFileHeaderSize - kPrevTagSizeSize, 4);
  insert_prev_tag_size(bytes, true);
  return response->Buffer(&bytes, 0, bytes.size());
}

unsigned char FLVWriter::sound_flags() const {
  // Format fills the upper four bits, then come two of rate, one of size and one of type: AAC, 44
  // kHz, 16 bit, stereo gives 160 + 12 + 2 + 1 = 175, hex AF.
  return static_cast<unsigned char>(
      static_cast<int>(sound_format) * 16 + (static_cast<int>(sound_rate) & 3) * 4 +
      (static_cast<int>(sound_size) & 1) * 2 + (static_cast<int>(sound_type) & 1));
}

int FLVWriter::send_audio_tag(const std::vector<char>* data, bool sequence_header) {
  std::vector<char> body;
  body.reserve(data->size() + 2);
  body.push_back(static_cast<char>(sound_flags()));
  if (sound_format == FLVSoundFormat::AAC) {
    body.push_back(static_cast<char>(sequence_header ? kAacSequenceHeader : kAacRawFrame));
    // Raw AAC frames travel in FLV without their ADTS header, because the decoder has the
    // configuration tag instead. The configuration has no such header to strip.
    const std::size_t skip = sequence_header ? 0 : static_cast<std::size_t>(aac_header_size);
    body.insert(body.end(), data->begin() + static_cast<std::ptrdiff_t>(skip), data->end());
  } else {
    body.insert(body.end(), data->begin(), data->end());
  }
  std::vector<char> tag = create_tag(body, body.size(), FLVTagType::AUDIO);
  // Unsigned arithmetic: the clock wraps after 2^32 ms like the tag's extended timestamp.
  timestamp += static_cast<std::uint32_t>(ms_per_frame);
  return response->Buffer(&tag, 0, tag.size());
}

int FLVWriter::send_meta_tag() {
  AMFHelper::PropertyList info;
  info["audiochannels"] = AMFHelper::number_value(channels);
  info["audiocodecid"] = AMFHelper::number_value(static_cast<int>(sound_format));
  info["audiosamplerate"] = AMFHelper::number_value(sample_rate);
  info["createdby"] = AMFHelper::script_data_value(quillmoor::ServerIdent(), false);
  info["stereo"] = AMFHelper::boolean_value(channels != 1);
  info["title"] = AMFHelper::script_data_value(metadata->song, false);
  info["url"] = AMFHelper::script_data_value(metadata->url, false);

  AMFHelper::PropertyList cues;
  for (const auto& [key, value] : metadata->tags) {
    std::string name = key;
    tolower(name);
    // Lowercasing can make two keys equal; the one visited later then replaces the earlier value.
    cues[name] = AMFHelper::script_data_value(value, false);
  }

  std::vector<char> data = AMFHelper::script_data_value(std::string("onMetaData"), false);
  std::vector<char> array = AMFHelper::script_data_value(std::move(info), false);
  data.insert(data.end(), array.begin(), array.end());
  std::vector<char> bytes = create_tag(data, data.size(), FLVTagType::SCRIPT_DATA);

  data = AMFHelper::script_data_value(std::string("onCuePoint"), false);
  array = AMFHelper::script_data_value(std::move(cues), false);
  data.insert(data.end(), array.begin(), array.end());
  // Built separately and joined afterwards, because create_tag derives the closing size field from
  // its whole vector. Both script tags carry the same time.
  std::vector<char> cue_tag = create_tag(data, data.size(), FLVTagType::SCRIPT_DATA);
  bytes.insert(bytes.end(), cue_tag.begin(), cue_tag.end());

  // Marks the record as sent; Write tests for null, so later packets do not repeat it.
  metadata.reset();
  return response->Buffer(&bytes, 0, bytes.size());
}

std::vector<char> FLVWriter::create_tag(std::vector<char>& data, unsigned long, FLVTagType type) {
  std::vector<char> tag;
  tag.reserve(kTagHeaderSize + data.size() + kPrevTagSizeSize);
  tag.push_back(static_cast<char>(type));
  append_be(tag, data.size(), 3);
  // The lower 24 bits come first and the top eight after them: 0x01020304 is stored as 02 03 04
  // 01.
  append_be(tag, timestamp & kTimestampLowMask, 3);
  append_be(tag, timestamp >> 24, 1);
  append_be(tag, 0, 3);
  tag.insert(tag.end(), data.begin(), data.end());
  insert_prev_tag_size(tag, false);
  return tag;
}

void FLVWriter::insert_prev_tag_size(std::vector<char>& bytes, bool zero) {
  // With 100 bytes of data the field holds 11 + 100 = 111, so the tag must be complete before this
  // call.
  append_be(bytes, zero ? 0 : bytes.size(), 4);
}
