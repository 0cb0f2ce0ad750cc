/*
 * Cuts an Ogg byte stream into whole pages and works out what each carries and how long it plays.
 * read_packet leaves the window alone until a page is complete, then takes it out, follows the
 * codec and header position through the flags, and parses the comment packet into a record.
 * Segments of an unfinished header packet wait in pending_segments between calls, while page_clock
 * separately keeps granule positions and packet state for each serial number. Pages must therefore
 * arrive in stream order, and each one cut goes through the clock, header pages too, before it is
 * added to the buffer.
 */
#include "media/OggBuffer.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <ctime>
#include <utility>

#include "core/Log.h"
#include "core/OSTools.h"
#include "packet/Buffer.h"
#include "packet/MediaReader.h"

namespace {

constexpr uint64_t kCaptureSize = 4;    // "OggS"
constexpr uint64_t kSyncProbeBytes = 5; // capture pattern and version byte
constexpr uint64_t kFlagsOffset = 5;
constexpr uint64_t kGranuleOffset = 6;
constexpr uint64_t kSerialOffset = 14;
constexpr uint64_t kSequenceOffset = 18;
constexpr uint64_t kSegmentCountOffset = 26;
constexpr unsigned char kFlagContinued = 0x01;
constexpr unsigned char kFlagBeginOfStream = 0x02;
constexpr unsigned char kLacingContinues = 255;
constexpr uint32_t kPageCounterBos = 1;
constexpr uint32_t kPageCounterComment = 2;
constexpr uint32_t kPageCounterAudio = 3;
constexpr uint64_t kVorbisCommentHeader = 7; // 0x03 "vorbis"
constexpr uint64_t kOpusTagsHeader = 8;      // "OpusTags"
constexpr uint64_t kLengthField = 4;

const char kCapture[] = "OggS";
const char kVorbisId[] = "\x01vorbis";
const char kOpusId[] = "OpusHead";
const char kTheoraId[] = "\x80theora";

// Reads a little-endian number of at most 8 bytes by starting at the highest one: 0x34 0x12 gives
// 0x1234. The caller must have checked that the bytes exist.
uint64_t ReadLe(const unsigned char* p, int bytes) {
  uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) {
    value = (value << 8) | p[i];
  }
  return value;
}

bool StartsWith(const std::vector<char>& segment, const char* signature, size_t length) {
  return segment.size() >= length && std::memcmp(segment.data(), signature, length) == 0;
}

constexpr uint64_t kNoGranule = UINT64_MAX; // a page on which no packet ends
constexpr uint64_t kVorbisIdLength = 30;
constexpr uint64_t kVorbisRateOffset = 12;
constexpr uint64_t kVorbisBlocksOffset = 28;
constexpr unsigned kMinBlockExponent = 6;
constexpr unsigned kMaxBlockExponent = 13;
constexpr uint64_t kOpusHeadLength = 19;
constexpr uint64_t kOpusPreSkipOffset = 10;
constexpr double kOpusRate = 48000;
// The mode table that ends a Vorbis setup header, before its framing bit: the count of modes
// less one, then each mode's block flag, window and transform types (both 0) and mapping
// number (below 64, the most mappings there are).
constexpr unsigned kMaxVorbisModes = 64;
constexpr unsigned kModeCountBits = 6;
constexpr unsigned kModeBits = 41;
constexpr unsigned kModeZeroOffset = 1;
constexpr unsigned kModeZeroBits = 32;
constexpr unsigned kModeMappingHighOffset = 39;
constexpr unsigned kModeMappingHighBits = 2;
// Room for the largest mode table wherever its framing bit falls in the last byte: 64 * 41 + 6 + 1
// = 2631 bits take 329 bytes, and one more covers up to 7 unused bits, giving 330.
constexpr uint64_t kSetupTailBytes = (kMaxVorbisModes * kModeBits + kModeCountBits + 1 + 7) / 8 + 1;

// Bits count from the lowest of each byte upwards, and the first one read becomes the lowest of
// the result. There is no bounds check: at + count must stay within the string.
uint64_t BitsAt(const std::string& bytes, uint64_t at, unsigned count) {
  uint64_t value = 0;
  for (unsigned i = 0; i < count; ++i) {
    const uint64_t bit = at + i;
    value |= static_cast<uint64_t>((static_cast<unsigned char>(bytes[bit / 8]) >> (bit % 8)) & 1U)
             << i;
  }
  return value;
}

// Which modes of a Vorbis stream have long blocks, and the bits of a mode number, from the end
// of its setup packet, read backwards: the codebooks before the mode table take a decoder to
// walk. Of the counts of entries whose fixed fields hold, the largest that the count field
// before them confirms (a smaller one can be confirmed by chance: a mapping number of 0 reads as
// a count of one). False, changing nothing, when none is.
bool VorbisModes(const std::string& tail, uint64_t* long_modes, unsigned* mode_bits) {
  // The framing bit is a set bit, so with a last byte of 0 there is no place to count back from.
  if (tail.empty() || tail.back() == 0) {
    return false;
  }
  // The highest set bit of the last byte is taken as the framing bit. For 330 bytes ending in 0x01
  // it is bit 329 * 8 + 1 - 1 = 2632.
  const uint64_t framing =
      (tail.size() - 1) * 8 + std::bit_width(static_cast<unsigned char>(tail.back())) - 1;
  unsigned modes = 0;
  // The second condition keeps the table and its count field inside the tail, so the unsigned
  // subtractions below cannot wrap.
  for (unsigned count = 1;
       count <= kMaxVorbisModes && framing >= uint64_t{count} * kModeBits + kModeCountBits;
       ++count) {
    const uint64_t entry = framing - uint64_t{count} * kModeBits;
    // The entries lie next to each other, so once one has a fixed bit set, no larger count can
    // hold either.
    if (BitsAt(tail, entry + kModeZeroOffset, kModeZeroBits) != 0 ||
        BitsAt(tail, entry + kModeMappingHighOffset, kModeMappingHighBits) != 0) {
      break;
    }
    // The search goes on after a match, so a later and larger confirmed count replaces this one.
    if (BitsAt(tail, entry - kModeCountBits, kModeCountBits) == count - 1) {
      modes = count;
    }
  }
  if (modes == 0) {
    return false;
  }
  // Mode 0 lies farthest from the framing bit: with two modes its entry starts 82 bits before it
  // and that of mode 1 starts 41 before. The first bit of an entry is its block flag. A single
  // mode needs 0 bits for its number, two need 1, and three or four need 2.
  uint64_t flags = 0;
  for (unsigned mode = 0; mode < modes; ++mode) {
    flags |= BitsAt(tail, framing - uint64_t{modes - mode} * kModeBits, 1) << mode;
  }
  *long_modes = flags;
  *mode_bits = static_cast<unsigned>(std::bit_width(modes - 1));
  return true;
}

// Samples at 48 kHz an Opus packet plays, from its first bytes (its table of contents); 0 for
// one that is empty or plays longer than the codec allows.
uint64_t OpusSamples(const unsigned char* head, uint32_t bytes) {
  constexpr uint64_t kMaxSamples = 5760;
  constexpr unsigned kSilkConfigs = 12;
  constexpr unsigned kHybridConfigs = 16;
  constexpr uint64_t kSilkFrames[] = {480, 960, 1920, 2880};
  constexpr uint64_t kHybridFrames[] = {480, 960};
  constexpr uint64_t kCeltFrames[] = {120, 240, 480, 960};
  constexpr unsigned char kFrameCountMask = 0x3F;
  if (bytes == 0) {
    return 0;
  }
  // The top five bits choose the coding mode and frame length, the low two how frames are counted.
  // 0xFC is config 31 with code 0: one frame of 960 samples, or 20 ms.
  const unsigned config = head[0] >> 3;
  const uint64_t frame = config < kSilkConfigs     ? kSilkFrames[config & 3]
                         : config < kHybridConfigs ? kHybridFrames[config & 1]
                                                   : kCeltFrames[config & 3];
  uint64_t frames = 1;
  switch (head[0] & 3) {
  case 1:
  case 2:
    frames = 2;
    break;
  case 3:
    // Code 3 keeps its frame count in the second byte, so a packet of one byte plays nothing.
    frames = bytes < 2 ? 0 : head[1] & kFrameCountMask;
    break;
  default:
    break;
  }
  // 5760 samples are 120 ms. Three frames of 2880 would make 8640, so such a packet counts as 0
  // rather than being cut to the limit.
  const uint64_t samples = frame * frames;
  return samples > kMaxSamples ? 0 : samples;
}

const char* CodecName(OggBuffer::CodecType codec) {
  switch (codec) {
  case OggBuffer::CodecType::VORBIS:
    return "Vorbis";
  case OggBuffer::CodecType::OPUS:
    return "Opus";
  case OggBuffer::CodecType::THEORA:
    return "Theora";
  default:
    return "";
  }
}

// Gives 2 for Vorbis, 4 for Opus and 8 for Theora. An unknown codec sets no bit and so never shows
// up in Codecs().
uint8_t CodecBit(OggBuffer::CodecType codec) {
  return codec == OggBuffer::CodecType::UNKNOWN
             ? 0
             : static_cast<uint8_t>(1u << static_cast<unsigned>(codec));
}

} // namespace

// Names come in the fixed order of the loop, not in the order the streams began: bits 2 and 8 give
// "Vorbis and Theora". With no bit set the result is empty.
std::string OggBuffer::Codecs() const {
  // Relaxed: nothing else is read by what it says.
  const uint8_t told = link_codecs.load(std::memory_order_relaxed);
  std::string names;
  for (const CodecType codec : {CodecType::VORBIS, CodecType::OPUS, CodecType::THEORA}) {
    if ((told & CodecBit(codec)) != 0) {
      names += (names.empty() ? "" : " and ") + std::string(CodecName(codec));
    }
  }
  return names;
}

OggBuffer::OggBuffer(std::shared_ptr<MediaReader> source_reader)
    : PacketBuffer(std::move(source_reader), kPacketBufferLimit),
      header_generation(static_cast<int64_t>(time(nullptr))) {
  // The window starts as large as the largest legal page, since a page is only cut once it lies in
  // the window whole.
  read_buffer.resize(kMaxPageSize);
}

// Scans for the capture pattern followed by version byte 0; the version narrows chance matches
// inside page data. The loop bound keeps the five-byte probe within the filled bytes, so a pattern
// cut off at the end is found on a later call.
bool OggBuffer::find_first_frame() {
  const uint64_t filled = read_length;
  if (filled < kSyncProbeBytes) {
    return false;
  }
  const char* window = read_buffer.data();
  for (uint64_t p = 0; p + kSyncProbeBytes <= filled; ++p) {
    if (window[p] == kCapture[0] && window[p + 1] == kCapture[1] && window[p + 2] == kCapture[2] &&
        window[p + 3] == kCapture[3] && window[p + kCaptureSize] == 0) {
      advance_buffer(static_cast<unsigned>(p));
      return true;
    }
  }
  return false;
}

// Doubles the window while the packet limit is below the Theora one, and otherwise only logs. The
// resize may move the window's storage, so pointers into it are invalid afterwards; read_packet
// returns straight after the call.
void OggBuffer::overflow() {
  const std::string ip = reader ? reader->GetIP() : std::string();
  if (packet_buffer_size <= kTheoraPacketBufferLimit - 1) {
    read_buffer.resize(read_buffer.size() * 2);
    LogWrite(Log::Level::NORMAL)
        << "<" << ip << "> Ogg Packet exceeded end of buffer, will attempt to compensate."
        << std::endl;
  } else {
    LogWrite(Log::Level::NORMAL)
        << "<" << ip
        << "> Ogg Packet exceeded end of buffer, compensation failed.  You should restart this "
           "stream."
        << std::endl;
  }
}

// Each false return comes before the page is taken out, so the call can simply be repeated once
// more bytes have arrived. At most, garbage in front of the page is gone by then.
bool OggBuffer::read_packet() {
  if (read_length <= kPageHeaderSize || !find_first_frame()) {
    return false;
  }
  // Garbage dropped in front of the page may leave fewer bytes than a header.
  if (read_length < kPageHeaderSize) {
    return false;
  }
  const auto* head = reinterpret_cast<const unsigned char*>(read_buffer.data());
  const uint64_t segments = head[kSegmentCountOffset];
  if (read_length < kPageHeaderSize + segments) {
    return false;
  }
  // The page length is the header, the segment table and the sum of the table: lacing values 255,
  // 255 and 10 give 27 + 3 + 520 = 550 bytes.
  uint64_t length = kPageHeaderSize + segments;
  for (uint64_t i = 0; i < segments; ++i) {
    length += head[kPageHeaderSize + i];
  }
  if (length > read_buffer.size()) {
    overflow();
    return false;
  }
  if (length > read_length) {
    return false;
  }

  // These fields must be read before advance_buffer takes the page, because head points into the
  // window.
  const unsigned char flags = head[kFlagsOffset];
  const uint64_t granule = ReadLe(head + kGranuleOffset, 8);
  const uint64_t sequence = ReadLe(head + kSequenceOffset, 4);
  auto packet = std::make_shared<Buffer>();
  packet->data = advance_buffer(static_cast<unsigned>(length));
  packet->size = packet->data.size();
  const std::vector<char>& page = packet->data;

  // The beginning-of-stream pages of one link form a run. The first of them clears bos_codecs and
  // the others add their bits to it.
  if ((flags & kFlagBeginOfStream) != 0) {
    if (!in_bos_run) {
      in_bos_run = true;
      bos_codecs = 0;
    }
    page_counter = kPageCounterBos;
    comment_parsed = false;
    // The codec is detected only on a page with granule position and sequence number both 0;
    // otherwise codec_type keeps its earlier value and no codec bit is added.
    if (granule == 0 && sequence == 0) {
      codec_type = detect_bitstream_type(page);
      bos_codecs |= CodecBit(codec_type);
      // An identification packet that does not end on its page stays pending, so its size is
      // checked here too.
      drop_oversized_packet();
      if (codec_type == CodecType::UNKNOWN) {
        LogWrite(Log::Level::NORMAL) << "OGG Bitstream is Unknown or unsupported" << std::endl;
      } else if (codec_type == CodecType::THEORA) {
        SetPacketBufferSize(kTheoraPacketBufferLimit);
        // The smaller Theora window would lose filled bytes and make the largest legal pages
        // uncuttable, so the window keeps room for both.
        read_buffer.resize(std::max({kTheoraReadWindow, kMaxPageSize, read_length}));
      }
    }
  } else {
    if (in_bos_run) {
      // The link's streams have all begun: a reader never sees part of a link's codecs. Relaxed:
      // the bits are the whole of what is told.
      in_bos_run = false;
      link_codecs.store(bos_codecs, std::memory_order_relaxed);
    }
    // A page that continues a packet does not count, so a comment packet spread over several pages
    // stays at counter 2 until it ends. Stopping at the maximum keeps the counter from wrapping
    // round to the header values.
    if ((flags & kFlagContinued) == 0 && page_counter < UINT32_MAX) {
      ++page_counter;
    }
  }

  // A beginning-of-stream page opens a new header generation and the comment pages after it share
  // that number. Later pages are given no group here.
  if (page_counter == kPageCounterBos) {
    ++header_generation;
    packet->header_group = header_generation;
  } else if (page_counter == kPageCounterComment) {
    // Only the comment packet is parsed: later packets of the header (a Vorbis setup packet
    // that runs on over further pages) would otherwise replace the record with garbage.
    if (!comment_parsed) {
      std::vector<std::vector<char>> comment;
      // The record goes on the page where the comment packet ends; earlier pages of the same
      // packet only feed pending_segments.
      if (retrieve_segments(page, comment)) {
        packet->metadata = comment_record(comment, page);
        comment_parsed = true;
      } else if (drop_oversized_packet()) {
        // Pages after a comment packet that never ends are not header pages any more.
        page_counter = kPageCounterAudio;
      }
    }
    packet->header_group = header_generation;
  }
  static_assert(kMaxPageMilliseconds * 1000 <= UINT32_MAX, "a page's span fits span_us");
  // The clock must see header pages as well, since it learns rates and block sizes from them. The
  // cast drops fractions of a microsecond.
  packet->span_us = static_cast<uint32_t>(page_clock.Milliseconds(page) * 1000);

  // The page is added last, with its group, metadata and span already set.
  add(packet);
  return true;
}

bool OggBuffer::drop_oversized_packet() {
  if (pending_bytes <= kMaxCommentPacket) {
    return false;
  }
  pending_segments.clear();
  pending_bytes = 0;
  const std::string ip = reader ? reader->GetIP() : std::string();
  LogWrite(Log::Level::NORMAL) << "<" << ip << "> Ogg header packet exceeded " << kMaxCommentPacket
                               << " bytes and was dropped" << std::endl;
  return true;
}

// Stops at the first packet end and leaves the rest of the page uncollected: with lacing values
// 255, 20 and 30, the packet is the first two segments and the third is skipped. False means that
// the packet goes on or the page is damaged; segments collected so far stay pending for the next
// call.
bool OggBuffer::retrieve_segments(const std::vector<char>& page,
                                  std::vector<std::vector<char>>& packet) {
  if (page.size() < kPageHeaderSize + 1) {
    return false;
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(page.data());
  const uint64_t segments = bytes[kSegmentCountOffset];
  if (page.size() < kPageHeaderSize + segments + 1) {
    return false;
  }
  uint64_t offset = kPageHeaderSize + segments;
  for (uint64_t i = 0; i < segments; ++i) {
    const uint64_t lacing = bytes[kPageHeaderSize + i];
    if (offset + lacing > page.size()) {
      return false;
    }
    pending_segments.emplace_back(page.begin() + static_cast<std::ptrdiff_t>(offset),
                                  page.begin() + static_cast<std::ptrdiff_t>(offset + lacing));
    pending_bytes += lacing;
    offset += lacing;
    // A lacing value below 255 ends a packet. One of exactly 255 bytes therefore needs a closing
    // value of 0, which adds an empty segment.
    if (lacing < kLacingContinues) {
      packet = std::move(pending_segments);
      // A moved-from vector has no guaranteed content, so it is cleared explicitly before the next
      // packet.
      pending_segments.clear();
      pending_bytes = 0;
      return true;
    }
  }
  return false;
}

OggBuffer::CodecType OggBuffer::detect_bitstream_type(const std::vector<char>& page) {
  std::vector<std::vector<char>> packet;
  if (!retrieve_segments(page, packet) || packet.empty()) {
    return CodecType::UNKNOWN;
  }
  // The first segment is enough, because the signatures are at most 8 bytes long and a segment
  // holds up to 255.
  const std::vector<char>& first = packet.front();
  if (StartsWith(first, kVorbisId, sizeof(kVorbisId) - 1)) {
    return CodecType::VORBIS;
  }
  if (StartsWith(first, kOpusId, sizeof(kOpusId) - 1)) {
    return CodecType::OPUS;
  }
  if (StartsWith(first, kTheoraId, sizeof(kTheoraId) - 1)) {
    return CodecType::THEORA;
  }
  return CodecType::UNKNOWN;
}

// Walks the vendor length, vendor text, comment count, then a length and text for each comment. On
// damage it returns what was read up to there.
std::map<std::string, std::string>
OggBuffer::parse_ogg_comments(const std::vector<std::vector<char>>& packet, CodecType codec) {
  std::map<std::string, std::string> comments;
  uint64_t header = 0;
  if (codec == CodecType::VORBIS) {
    header = kVorbisCommentHeader;
  } else if (codec == CodecType::OPUS) {
    header = kOpusTagsHeader;
  } else {
    LogWrite(Log::Level::NORMAL) << "Ogg comment parser error: Invalid segment passed" << std::endl;
    return comments;
  }

  // Fields may cross segment borders, so the segments are joined before any length is read.
  std::vector<char> run;
  for (const auto& segment : packet) {
    run.insert(run.end(), segment.begin(), segment.end());
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(run.data());
  const uint64_t size = run.size();

  uint64_t vendor = 0;
  if (size >= header + kLengthField) {
    vendor = ReadLe(bytes + header, 4);
  }
  // Lengths are 32-bit values held in 64 bits, so these sums cannot overflow. Once this passes,
  // offset never exceeds size and the subtractions below cannot wrap.
  if (size < header + kLengthField || header + kLengthField + vendor > size) {
    LogWrite(Log::Level::NORMAL) << "Vendor Length too large: " << vendor << " bytes" << std::endl;
    return comments;
  }
  uint64_t offset = header + kLengthField;
  // The mixed-case key cannot clash with a comment of that name, whose key is upper-cased.
  comments["Vendor"] = std::string(run.data() + offset, vendor);
  offset += vendor;

  if (size - offset < kLengthField) {
    return comments;
  }
  const uint64_t count = ReadLe(bytes + offset, 4);
  offset += kLengthField;
  // The count comes from the stream and may be huge, but each pass uses at least four bytes or
  // leaves the loop, so the packet size bounds the work.
  for (uint64_t i = 0; i < count; ++i) {
    if (size - offset < kLengthField) {
      break;
    }
    const uint64_t length = ReadLe(bytes + offset, 4);
    if (offset + kLengthField + length > size) {
      LogWrite(Log::Level::NORMAL)
          << "Comment " << i << " of " << count << " Invalid String length passed for comment at "
          << offset << ", need " << length << " bytes.  BufSz: " << size << std::endl;
      break;
    }
    const std::string text(run.data() + offset + kLengthField, length);
    offset += kLengthField + length;
    const size_t equals = text.find('=');
    // Entries without an equals sign or with an empty value are skipped.
    if (equals == std::string::npos || equals + 1 == text.size()) {
      continue;
    }
    std::string key = text.substr(0, equals);
    toupper(key);
    // For a repeated key the last value wins: "title=A" followed by "TITLE=B" leaves B.
    comments[key] = text.substr(equals + 1);
  }
  return comments;
}

std::shared_ptr<METADATA> OggBuffer::comment_record(const std::vector<std::vector<char>>& packet,
                                                    const std::vector<char>& page) {
  auto record = std::make_shared<METADATA>();
  std::map<std::string, std::string> comments = parse_ogg_comments(packet, codec_type);
  // The song text reaches ICY listeners' players: no control bytes in it, and no apostrophe
  // that could end its field there.
  const std::string title = strip_controls(comments["TITLE"], false);
  // Looking a key up this way inserts it when absent, so the tags stored below hold TITLE and
  // ARTIST even if the stream sent neither.
  const std::string artist = strip_controls(comments["ARTIST"], false);
  if (!title.empty()) {
    record->title = title;
    record->song = icy_title_text(title);
  }
  if (!artist.empty()) {
    record->artist = artist;
    // With both present the song reads "artist - title"; with one missing, the other stands alone
    // without the dash.
    record->song = icy_title_text(title.empty() ? artist : artist + " - " + title);
  }
  // The tags keep the text as sent; only title, artist and song are built from the stripped text.
  // The raw bytes are those of the page on which the packet ended.
  record->tags = comments;
  record->raw.assign(page.begin(), page.end());
  record->codec = CodecName(codec_type);
  return record;
}

// A stream that is not recognised still gets an entry, but with rate 0, so its pages add no time.
OggBuffer::PageClock::Stream
OggBuffer::PageClock::Identified(uint32_t serial, const unsigned char* body, uint64_t length) {
  Stream stream;
  stream.serial = serial;
  if (length >= kVorbisIdLength && std::memcmp(body, kVorbisId, sizeof(kVorbisId) - 1) == 0) {
    // One byte holds both block sizes as powers of two: 0xB8 means short blocks of 256 samples and
    // long ones of 2048.
    const unsigned short_exponent = body[kVorbisBlocksOffset] & 0x0F;
    const unsigned long_exponent = body[kVorbisBlocksOffset] >> 4;
    // Blocks the codec does not allow: a stream no decoder plays, which is given no time.
    if (short_exponent >= kMinBlockExponent && long_exponent <= kMaxBlockExponent &&
        short_exponent <= long_exponent) {
      stream.rate = static_cast<double>(ReadLe(body + kVorbisRateOffset, 4));
      stream.vorbis = true;
      stream.short_block = 1U << short_exponent;
      stream.long_block = 1U << long_exponent;
      stream.headers_left = 2; // comment and setup
    }
  } else if (length >= kOpusHeadLength && std::memcmp(body, kOpusId, sizeof(kOpusId) - 1) == 0) {
    stream.rate = kOpusRate;
    stream.skip = ReadLe(body + kOpusPreSkipOffset, 2);
    stream.headers_left = 1; // tags
  }
  return stream;
}

// Walks the segments and closes a packet at each lacing value below 255. A false return can come
// after some packets of the page have already been counted into the stream.
bool OggBuffer::PageClock::Take(Stream& stream, const unsigned char* page, uint64_t size,
                                bool continued) {
  if (continued != stream.open) {
    // A page of the stream was lost: the packet it held open, or the one this page goes on
    // with, lacks its end or its beginning.
    stream.open = continued;
    stream.headless = continued;
    stream.head_bytes = 0;
  }
  const uint64_t segments = page[kSegmentCountOffset];
  uint64_t at = kPageHeaderSize + segments;
  for (uint64_t i = 0; i < segments; ++i) {
    const uint64_t lacing = page[kPageHeaderSize + i];
    if (at + lacing > size) {
      return false;
    }
    if (!stream.open) {
      stream.open = true;
      stream.headless = false;
      stream.head_bytes = 0;
    }
    // Only the first two bytes of a packet are kept, even if they fall in different segments; they
    // are all that tells its length.
    for (uint64_t taken = 0; taken < lacing && stream.head_bytes < sizeof(stream.head); ++taken) {
      stream.head[stream.head_bytes++] = page[at + taken];
    }
    // With one header left, the packet arriving is the setup. Its tail may grow to twice the
    // needed size before it is cut back, so bytes are not shifted for every segment.
    if (stream.vorbis && stream.headers_left == 1) {
      stream.setup_tail.append(reinterpret_cast<const char*>(page + at), lacing);
      if (stream.setup_tail.size() > 2 * kSetupTailBytes) {
        stream.setup_tail.erase(0, stream.setup_tail.size() - kSetupTailBytes);
      }
    }
    at += lacing;
    if (lacing < kLacingContinues) {
      PacketEnded(stream);
      stream.open = false;
    }
  }
  return true;
}

void OggBuffer::PageClock::PacketEnded(Stream& stream) {
  if (stream.headers_left > 0) {
    --stream.headers_left;
    if (stream.vorbis && stream.headers_left == 0) {
      // If no mode table is found, the defaults stay: mode number 0 with each mode long, so each
      // packet counts as a long block.
      VorbisModes(stream.setup_tail, &stream.long_modes, &stream.mode_bits);
      // Swapping with an empty string also releases the memory, which clear() need not do.
      std::string().swap(stream.setup_tail);
    }
    return;
  }
  // The length of such a packet is unknown, so it adds nothing, and the next Vorbis packet only
  // primes the overlap again.
  if (stream.headless || stream.head_bytes == 0) {
    stream.last_block = 0;
    return;
  }
  if (!stream.vorbis) {
    stream.samples += OpusSamples(stream.head, stream.head_bytes);
    return;
  }
  if ((stream.head[0] & 1) != 0) {
    return; // a header packet among the audio
  }
  // The mode number follows the packet type bit. It has at most 6 bits, so the first byte always
  // holds it whole.
  const unsigned mode = (stream.head[0] >> 1) & ((1U << stream.mode_bits) - 1);
  const uint32_t block =
      ((stream.long_modes >> mode) & 1) != 0 ? stream.long_block : stream.short_block;
  // A stream's first packet of audio, wherever the stream is joined, only primes the overlap.
  if (stream.last_block != 0) {
    // Two neighbouring Vorbis blocks yield a quarter of each: 256 after 2048 gives 512 + 64 = 576
    // samples.
    stream.samples += stream.last_block / 4 + block / 4;
  }
  stream.last_block = block;
}

double OggBuffer::PageClock::Milliseconds(const std::vector<char>& page) {
  constexpr double kMsPerSecond = 1000;
  const uint64_t size = page.size();
  const auto* head = reinterpret_cast<const unsigned char*>(page.data());
  // A page too short to hold its segment count is treated as having no body and gets no time.
  const uint64_t body =
      size > kSegmentCountOffset ? kPageHeaderSize + head[kSegmentCountOffset] : size;
  if (body >= size) {
    return 0;
  }
  const auto serial = static_cast<uint32_t>(ReadLe(head + kSerialOffset, 4));
  const uint64_t granule = ReadLe(head + kGranuleOffset, 8);
  const auto same = [serial](const Stream& stream) { return stream.serial == serial; };
  if ((head[kFlagsOffset] & kFlagBeginOfStream) != 0) {
    // A stream beginning after other pages starts a new link, so the earlier streams are
    // forgotten. Within a run, a repeated serial number replaces its entry.
    if (in_link) {
      streams.clear();
      in_link = false;
    }
    std::erase_if(streams, same);
    if (streams.size() >= kMaxStreams) {
      streams.erase(streams.begin());
    }
    streams.push_back(Identified(serial, head + body, size - body));
    return 0;
  }
  in_link = true;
  const auto stream = std::find_if(streams.begin(), streams.end(), same);
  // The order of the tests matters: Take must run even on a page without a granule position, so
  // that its packets count towards the next page that has one.
  if (stream == streams.end() || stream->rate <= 0 ||
      !Take(*stream, head, size, (head[kFlagsOffset] & kFlagContinued) != 0) ||
      granule == kNoGranule) {
    return 0;
  }
  const uint64_t previous = stream->granule;
  const uint64_t played = stream->samples;
  // Both are updated before the comparison, so a position that stands still or jumps back gives no
  // time but becomes the new starting point.
  stream->granule = granule;
  stream->samples = 0;
  if (granule <= previous) {
    return 0;
  }
  const uint64_t claimed = granule - previous;
  // The packets limit what the position claims: a stream joined at position 10000000 whose packets
  // play 44100 samples gets 44100.
  const uint64_t samples = std::min(claimed, played);
  // Pre-skip may use up several pages. With 312 samples to skip, a first page of 960 plays 648, or
  // 13.5 ms at 48 kHz.
  const uint64_t skipped = std::min(samples, stream->skip);
  stream->skip -= skipped;
  const double rate = stream->rate;
  const double ms = static_cast<double>(samples - skipped) * kMsPerSecond / rate;
  // The size limit allows 80 ms per byte, so a page of 100 bytes gets at most 8000 ms.
  const double given =
      std::min({ms, kMaxPageMilliseconds, static_cast<double>(size) * kMaxMillisecondsPerByte});
  // Counts both the samples claimed beyond the packets and the time cut off by the limits.
  // Pre-skip is in neither.
  unplayed_ms += static_cast<double>(claimed - samples) * kMsPerSecond / rate + (ms - given);
  return given;
}

// Uses a clock of its own, so a live buffer's clock is not disturbed. The result has one entry per
// page in the same order, and the page pointers must not be null.
std::vector<double> OggBuffer::PageMilliseconds(const std::vector<std::shared_ptr<Buffer>>& pages,
                                                double* unplayed_ms) {
  PageClock clock;
  std::vector<double> spans;
  spans.reserve(pages.size());
  for (const auto& page : pages) {
    spans.push_back(clock.Milliseconds(page->data));
  }
  if (unplayed_ms != nullptr) {
    *unplayed_ms = clock.Unplayed();
  }
  return spans;
}
