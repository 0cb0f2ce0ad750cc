#pragma once
// Id3Tag: the titles that MP3 (and some AAC) files carry in front of their first frame
// (version 2, any length) or after their last one (version 1, 128 bytes). A tag is no audio, and
// bytes inside it can look like a frame header: the frame cutters and the intro loader step over
// tags with these tests. Static and pure; any thread.

#include <cstdint>
#include <cstring>

class Id3Tag {
public:
  // "ID3", version, revision, flags and the four-byte size.
  static constexpr std::uint64_t kV2HeaderSize = 10;
  static constexpr std::uint64_t kV2FooterSize = 10;
  static constexpr std::uint64_t kV1Size = 128;
  // The bytes either kind of tag is recognised by.
  static constexpr std::uint64_t kMarkerSize = 3;

  // The whole length of the version 2 tag whose header the kV2HeaderSize bytes at `bytes`
  // hold, footer included; 0 when they are no such header (another marker, an unknown major
  // version, undefined flags, or a size byte with its top bit set).
  static std::uint64_t V2Size(const unsigned char* bytes) {
    constexpr unsigned char kFooterFlag = 0x10;
    constexpr unsigned char kDefinedFlags = 0xF0;
    constexpr unsigned char kSyncSafeBit = 0x80;
    const unsigned char major = bytes[3];
    if (!IsV2Marker(bytes) || major < 2 || major > 4 || bytes[4] == 0xFF ||
        (bytes[5] & ~kDefinedFlags) != 0) {
      return 0;
    }
    std::uint64_t size = 0;
    for (int i = 6; i < 10; ++i) {
      if ((bytes[i] & kSyncSafeBit) != 0) {
        return 0;
      }
      size = (size << 7) | bytes[i];
    }
    return kV2HeaderSize + size + ((bytes[5] & kFooterFlag) != 0 ? kV2FooterSize : 0);
  }

  // The kMarkerSize bytes at `bytes` begin a version 2 tag header, or a version 1 tag.
  static bool IsV2Marker(const unsigned char* bytes) { return std::memcmp(bytes, "ID3", 3) == 0; }
  static bool IsV1Marker(const unsigned char* bytes) { return std::memcmp(bytes, "TAG", 3) == 0; }
};
