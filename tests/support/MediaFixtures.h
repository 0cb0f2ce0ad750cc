#pragma once
// Short real media files made with ffmpeg at test time. Each file is made on first request,
// once per test process, into a temporary folder removed at exit. Callers check HaveMedia()
// first (ffmpeg and ffprobe must be installed).

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// Comments written into every fixture that carries metadata.
inline constexpr const char* kFixtureArtist = "Quill Band";
inline constexpr const char* kFixtureTitle = "Moor Song";

struct MediaFixture {
  const char* name;      // file name, also the key for MediaFixturePath
  int sample_rate;       // Hz, 0 for video
  int channels;          // 0 for video
  const char* ffmpeg;    // ffmpeg arguments: input, codec, output format
  bool comments = false; // tag the file with kFixtureArtist and kFixtureTitle
};

// MP3 at several rates (MPEG-1, MPEG-2, MPEG-2.5; stereo and mono), without ID3 tags or an
// information frame, so that the file is frames only.
const std::vector<MediaFixture>& Mp3Fixtures();
// AAC in ADTS framing.
const std::vector<MediaFixture>& AacFixtures();
// Ogg: "vorbis.ogg", "opus.ogg", "theora.ogg" (video only).
const std::vector<MediaFixture>& OggFixtures();

bool HaveMedia();
// Path of the named fixture, made on first use; empty when ffmpeg failed.
std::string MediaFixturePath(const std::string& name);
// Packet sizes as ffprobe reports them for the file's first stream.
std::vector<uint64_t> ProbePacketSizes(const std::string& path);
// The whole file as bytes.
std::vector<char> ReadBytes(const std::string& path);

} // namespace testsupport
