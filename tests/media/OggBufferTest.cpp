/*
 * Tests how Ogg streams are cut into pages, how their comment packets are read and how long each
 * page plays, on hand-built pages and on files that ffmpeg makes. Packet builders feed Page, which
 * works out lacing values and hands them to RawPage for the header layout. The bytes then pass
 * through a reader into an OggBuffer, and the pages that come out are compared with the input by
 * size, content, header group, metadata and span. PageLength and OggCrc work from the page bytes
 * alone, so the cutter is not measured by its own arithmetic.
 */
#include "media/OggBuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "media/FileReader.h"
#include "support/CutterHarness.h"
#include "support/EventLogTap.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

namespace {

using testsupport::CutBytes;
using testsupport::CutRun;
using testsupport::Joined;
using testsupport::Sizes;

using Bytes = std::vector<char>;

// Bits of the flags byte, which RawPage writes at offset 5 of a page: this one marks a page whose
// first segment goes on with a packet from the page before.
constexpr unsigned char kContinued = 0x01;
// Marks the page that begins a logical stream; the tests read it back with data[5] & kBos.
constexpr unsigned char kBos = 0x02;

// Exposes the window and the limit that a Theora stream changes.
class OpenOgg : public OggBuffer {
public:
  using OggBuffer::OggBuffer;
  // Expected to be 65536 for Vorbis and Opus streams and 1048576 once a Theora stream has been
  // seen.
  uint64_t Limit() const { return packet_buffer_size; }
  size_t Window() const { return read_buffer.size(); }
};

// Appends the low `bytes` bytes of `value`, least significant first, as the Ogg, Opus and Vorbis
// header fields need them. PutLe(out, 48000, 4) appends 80 BB 00 00, since 48000 is 0xBB80. Widths
// above 8 are cut to 8.
void PutLe(Bytes& out, uint64_t value, int bytes) {
  char le[8] = {};
  for (int i = 0; i < bytes && i < 8; ++i) {
    le[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  }
  out.insert(out.end(), le, le + std::min(bytes, 8));
}

// A string literal converts only up to its first NUL, so Str cannot carry a zero byte from a
// literal; RawPage pushes the version byte after "OggS" on its own for that reason.
Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// A page with the given lacing values over `payload` (CRC left 0: the cutter does not test it).
Bytes RawPage(unsigned char flags, uint64_t granule, uint32_t sequence,
              const std::vector<unsigned char>& lacing, const Bytes& payload,
              uint32_t serial = 0x1234) {
  // The order of these writes fixes the offsets used elsewhere: version at 4, flags at 5, granule
  // position at 6, serial at 14, sequence at 18, CRC at 22, segment count at 26 and lacing from
  // 27. OggCrc, PageLength and the clock tests index pages by these numbers.
  Bytes out = Str("OggS");
  out.push_back(0);
  out.push_back(static_cast<char>(flags));
  PutLe(out, granule, 8);
  PutLe(out, serial, 4);
  PutLe(out, sequence, 4);
  PutLe(out, 0, 4); // CRC
  // The count is a single byte, so a page takes at most 255 lacing values. Nothing compares the
  // lacing with the payload, which lets tests build pages that claim more bytes than they hold.
  out.push_back(static_cast<char>(lacing.size()));
  out.insert(out.end(), lacing.begin(), lacing.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// A page holding whole packets; `open_tail` is a last packet part that goes on on the next
// page (its length must be a multiple of 255).
Bytes Page(unsigned char flags, uint64_t granule, uint32_t sequence,
           const std::vector<Bytes>& packets, const Bytes& open_tail = {},
           uint32_t serial = 0x1234) {
  std::vector<unsigned char> lacing;
  Bytes payload;
  for (const auto& p : packets) {
    // A packet is written as 255s followed by one value below 255 that ends it: 700 bytes give
    // 255, 255, 190, and 510 bytes give 255, 255, 0. The closing 0 is what tells a finished
    // 510-byte packet from one that goes on. The break comes before the subtraction, so `left`
    // cannot wrap below zero.
    for (size_t left = p.size();; left -= 255) {
      lacing.push_back(static_cast<unsigned char>(left >= 255 ? 255 : left));
      if (left < 255) {
        break;
      }
    }
    payload.insert(payload.end(), p.begin(), p.end());
  }
  // The tail gets 255s and no closing value, which leaves its packet open at the end of the page.
  // A length of 510 adds two values; a remainder beyond a multiple of 255 would sit in the payload
  // without any lacing to cover it.
  for (size_t i = 0; i < open_tail.size() / 255; ++i) {
    lacing.push_back(255);
  }
  payload.insert(payload.end(), open_tail.begin(), open_tail.end());
  return RawPage(flags, granule, sequence, lacing, payload, serial);
}

Bytes Filler(size_t n, char c = 0x55) { return Bytes(n, c); }

// These three carry a codec's signature with filler behind it, enough for recognising the codec
// but not for timing. The Vorbis packet has 7 + 23 = 30 bytes, so its page has 27 + 1 + 30 = 58,
// the size some tests expect.
Bytes VorbisId() { return Cat({Str("\x01vorbis"), Filler(23)}); }
Bytes OpusHead() { return Cat({Str("OpusHead"), Filler(11)}); }
Bytes TheoraId() { return Cat({Str("\x80theora"), Filler(35)}); }

// An Opus identification header with real fields, for the page clock: version 1, two channels, the
// pre-skip in 48 kHz samples, the input rate, then zero gain and mapping family. It has 8 + 2 + 2
// + 4 + 3 = 19 bytes, as many as OpusHead gives.
Bytes OpusHeadSkipping(uint16_t pre_skip) {
  Bytes out = Cat({Str("OpusHead"), Bytes{1, 2}});
  PutLe(out, pre_skip, 2);
  PutLe(out, 48000, 4);
  return Cat({out, Bytes(3, 0)});
}

// A Vorbis identification header of `rate` with blocks of 256 and 2048 samples.
Bytes VorbisIdAt(uint32_t rate) {
  // After the signature come four version bytes and the channel count, then the rate, twelve bytes
  // of bit rates, the block sizes and the framing byte, 30 bytes together. 0xB8 holds both block
  // sizes as powers of two: the low half 8 gives 256 and the high half 11 gives 2048.
  Bytes out = Cat({Str("\x01vorbis"), Bytes(4, 0), Bytes{2}});
  PutLe(out, rate, 4);
  return Cat({out, Bytes(12, 0), Bytes{static_cast<char>(0xB8), 1}});
}

// The part that Vorbis and Opus comment packets share. Each string follows its own 4-byte length,
// and the number of comments stands between the vendor and the first comment, so a damaged length
// shifts everything behind it.
Bytes CommentBody(const std::string& vendor, const std::vector<std::string>& comments) {
  Bytes out;
  PutLe(out, vendor.size(), 4);
  out.insert(out.end(), vendor.begin(), vendor.end());
  PutLe(out, comments.size(), 4);
  for (const auto& c : comments) {
    PutLe(out, c.size(), 4);
    out.insert(out.end(), c.begin(), c.end());
  }
  return out;
}

// Vorbis closes the packet with a framing byte of 1, while OpusTags ends at the last comment.
// Tests that patch a length by counting back from the end must know which of the two they hold.
Bytes VorbisComments(const std::vector<std::string>& comments, const std::string& vendor = "V") {
  return Cat({Str("\x03vorbis"), CommentBody(vendor, comments), Bytes{1}});
}

Bytes OpusTags(const std::vector<std::string>& comments, const std::string& vendor = "V") {
  return Cat({Str("OpusTags"), CommentBody(vendor, comments)});
}

// Independent check of a page: capture pattern, length from its own lacing, and its CRC.
uint32_t OggCrc(const std::vector<char>& page) {
  // The Ogg checksum starts at 0, takes the highest bit first and has no final inversion, unlike
  // the CRC-32 of zip files. Bytes 22 to 25 count as zero because the stored checksum lies there
  // and is computed as if it were empty.
  uint32_t crc = 0;
  for (size_t i = 0; i < page.size(); ++i) {
    const unsigned char byte = (i >= 22 && i < 26) ? 0 : static_cast<unsigned char>(page[i]);
    crc ^= static_cast<uint32_t>(byte) << 24;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
  }
  return crc;
}

// The length of the page at the front of `page` (its bytes or a view of them), from its lacing.
template <class PageBytes> uint64_t PageLength(const PageBytes& page) {
  // Without the 27 fixed bytes there is no segment count to read, and 0 says so. The casts to
  // unsigned char matter, as a lacing value of 255 in a signed char would subtract 1. A full page
  // comes to 27 + 255 + 255 * 255 = 65307. If the lacing table itself is cut short, the sum covers
  // just the values present.
  if (page.size() < 27) {
    return 0;
  }
  const auto n = static_cast<unsigned char>(page[26]);
  uint64_t length = 27 + n;
  for (unsigned i = 0; i < n && 27 + i < page.size(); ++i) {
    length += static_cast<unsigned char>(page[27 + i]);
  }
  return length;
}

// The length given to std::string keeps the NUL in the comparison, so the version byte is checked
// along with the capture pattern. A failed ASSERT leaves this function, not the test that called
// it.
void ExpectWholePages(const CutRun& run) {
  for (const auto& p : run.packets) {
    ASSERT_EQ(p->size, p->data.size());
    ASSERT_GE(p->size, 27u);
    ASSERT_EQ(std::string(p->data.begin(), p->data.begin() + 5), std::string("OggS\0", 5));
    EXPECT_EQ(p->size, PageLength(p->data));
  }
}

TEST(OggBufferFiles, CutsRealFilesIntoTheirPages) {
  if (!testsupport::HaveMedia()) {
    GTEST_SKIP() << "ffmpeg/ffprobe not installed";
  }
  const std::string song =
      std::string(testsupport::kFixtureArtist) + " - " + testsupport::kFixtureTitle;
  // `comments` says whether the comment packet of this codec is parsed into tags. It is false for
  // Theora, whose record is still made but stays without a title or vendor.
  struct Expect {
    const char* name;
    const char* codec;
    bool comments;
  } expects[] = {
      {"vorbis.ogg", "Vorbis", true}, {"opus.ogg", "Opus", true}, {"theora.ogg", "Theora", false}};
  for (const auto& e : expects) {
    SCOPED_TRACE(e.name);
    const std::string path = testsupport::MediaFixturePath(e.name);
    ASSERT_FALSE(path.empty());
    const Bytes file = testsupport::ReadBytes(path);

    // The first header group is expected to be the clock's seconds at construction plus one.
    // Taking the time on both sides of the constructor gives a range that holds even when a second
    // passes in between.
    const int64_t before = time(nullptr);
    auto cutter = std::make_shared<OpenOgg>(std::make_shared<FileReader>(path));
    const int64_t after = time(nullptr);
    const CutRun run = testsupport::CutAll(cutter, file.size() + 2);
    EXPECT_EQ(run.end, PacketBuffer::END_OF_STREAM);
    EXPECT_TRUE(Joined(run.packets) == file);
    ExpectWholePages(run);
    for (const auto& p : run.packets) {
      // The checksum is stored least significant byte first. Each char goes through unsigned char
      // before it is widened, because a byte such as 0x90 would otherwise fill the upper bits with
      // ones and spoil the result.
      const uint32_t stored = static_cast<uint32_t>(static_cast<unsigned char>(p->data[22])) |
                              static_cast<uint32_t>(static_cast<unsigned char>(p->data[23])) << 8 |
                              static_cast<uint32_t>(static_cast<unsigned char>(p->data[24])) << 16 |
                              static_cast<uint32_t>(static_cast<unsigned char>(p->data[25])) << 24;
      EXPECT_EQ(OggCrc(p->data), stored);
    }
    // The checks below index page 1 and take the last page for an ordinary one, which needs at
    // least one page after the two header pages.
    ASSERT_GE(run.packets.size(), 3u);

    // Header pages: the beginning-of-stream page opens a new generation, the comment page
    // shares it and carries the record, the audio or video pages are ordinary.
    const int64_t group = run.packets[0]->header_group;
    EXPECT_GE(group, before + 1);
    EXPECT_LE(group, after + 1);
    EXPECT_EQ(run.packets[1]->header_group, group);
    EXPECT_EQ(run.packets.back()->header_group, 0);
    EXPECT_FALSE(run.packets[0]->metadata);
    ASSERT_TRUE(run.packets[1]->metadata);
    for (size_t i = 2; i < run.packets.size(); ++i) {
      EXPECT_FALSE(run.packets[i]->metadata);
    }

    const METADATA& record = *run.packets[1]->metadata;
    EXPECT_EQ(record.codec, e.codec);
    EXPECT_TRUE(record.raw == run.packets[1]->data);
    // TITLE and ARTIST are present in the record whatever the codec, with empty values when
    // nothing was parsed. That is why the Theora branch can use at("TITLE"), while "Vendor"
    // appears only after parsing.
    EXPECT_EQ(record.tags.count("TITLE"), 1u);
    EXPECT_EQ(record.tags.count("ARTIST"), 1u);
    if (e.comments) {
      EXPECT_EQ(record.song, song);
      EXPECT_EQ(record.title, testsupport::kFixtureTitle);
      EXPECT_EQ(record.artist, testsupport::kFixtureArtist);
      EXPECT_FALSE(record.tags.at("Vendor").empty());
    } else {
      EXPECT_EQ(record.song, "");
      EXPECT_EQ(record.tags.at("TITLE"), "");
      EXPECT_EQ(record.tags.count("Vendor"), 0u);
    }
    EXPECT_EQ(cutter->GetCodecType() == OggBuffer::CodecType::THEORA, !e.comments);
    // The limit and the window are separate: Theora raises the limit to 1 MiB, but for every codec
    // the window must hold one page of the largest size, 65307 bytes, or such a page could not be
    // cut.
    EXPECT_EQ(cutter->Limit(), e.comments ? 65536u : 1048576u);
    EXPECT_GE(cutter->Window(), 65307u);
    EXPECT_EQ(cutter->GetAudioFrequency(), 0u);
    EXPECT_EQ(cutter->GetFrameTime(), 0);

    // Slices of 1, 27 and 28 bytes let reads end inside, at and just past the fixed 27-byte
    // header. Page sizes must not depend on where a read happens to stop.
    const CutRun sliced = CutBytes<OggBuffer>(file, {1, 27, 28, 999, 5000});
    EXPECT_EQ(sliced.end, PacketBuffer::END_OF_STREAM);
    EXPECT_EQ(Sizes(sliced.packets), Sizes(run.packets));
  }
}

// A chained Vorbis stream as a playlist encoder sends it, whose links end on a large page: a
// listener that joins after any of its pages gets a burst beginning with the header pages of the
// link its first audio page belongs to, and that burst followed by the rest of the stream decodes
// without an error.
TEST(OggBufferFiles, AJoinAfterAnyPageStartsWithTheHeadersOfItsFirstAudio) {
  if (!testsupport::HaveMedia()) {
    GTEST_SKIP() << "ffmpeg/ffprobe not installed";
  }
  testsupport::TempDir dir;
  // Seconds of each link, and how long a page may hold: links that end on a single page as
  // large as the whole link between links of shorter pages.
  const std::pair<const char*, const char*> links[] = {
      {"2.5", "3000000"}, {"1.5", "1000000"}, {"2.4", "3000000"}, {"1.4", "1000000"}};
  Bytes chain;
  // Indexed from 0, whereas the sequence of a cut page starts at 1, so lookups below use sequence
  // - 1.
  std::vector<size_t> link_of; // the link of each page
  for (const auto& [seconds, page_microseconds] : links) {
    const std::string file = dir.file("link" + std::to_string(link_of.size()) + ".ogg");
    int status = -1;
    testsupport::Run(std::string("ffmpeg -nostdin -v error -y -f lavfi -i "
                                 "anoisesrc=c=pink:r=44100:a=0.3:seed=7:d=") +
                         seconds + " -ac 2 -c:a libvorbis -b:a 128k -page_duration " +
                         page_microseconds + " -f ogg '" + file + "'",
                     &status);
    ASSERT_EQ(status, 0);
    const Bytes bytes = testsupport::ReadBytes(file);
    // A new link takes the number after that of the last page recorded, which works because every
    // link adds at least one page.
    const size_t link_index = link_of.empty() ? 0 : link_of.back() + 1;
    // Walks the file page by page only to count its pages. A length of 0 has to stop the test, as
    // `at` would not move on and the loop would not end.
    for (size_t at = 0; at < bytes.size();) {
      const uint64_t length = PageLength(std::string_view(bytes.data() + at, bytes.size() - at));
      ASSERT_GT(length, 0u);
      link_of.push_back(link_index);
      at += length;
    }
    chain.insert(chain.end(), bytes.begin(), bytes.end());
  }

  auto cutter = std::make_shared<OggBuffer>(std::make_shared<testsupport::SliceReader>(chain));
  size_t cut = 0; // bytes of the chain cut into pages so far
  for (size_t page = 0; page < link_of.size(); ++page) {
    ASSERT_EQ(cutter->FillBuffer(), PacketBuffer::PACKET);
    auto listener = std::make_shared<testsupport::PacketCollector>();
    // Adding and removing the listener between two fills leaves it with the burst alone, since no
    // page is cut while it is attached. A fresh collector for each page keeps the bursts apart.
    cutter->AddListener(listener, PacketBuffer::Join::BURST);
    cutter->RemoveListener(listener);
    const std::vector<std::shared_ptr<Buffer>>& burst = listener->packets;
    SCOPED_TRACE("joined after page " + std::to_string(page));
    ASSERT_FALSE(burst.empty());
    ASSERT_EQ(burst.back()->sequence, page + 1) << "the burst ends at the newest page";
    // The newest page is the one just cut, so adding up its size on each pass gives the offset in
    // the chain where the burst stops. The rest of the stream is taken from there without a gap or
    // a repeated page.
    cut += burst.back()->size;
    EXPECT_NE(burst.front()->data[5] & kBos, 0) << "the burst begins with header pages";
    // A header group of 0 marks an ordinary page. A join during the header pages yields a burst
    // with no such page, and then there is no link to compare.
    const auto audio = std::find_if(burst.begin(), burst.end(),
                                    [](const auto& kept) { return kept->header_group == 0; });
    if (audio != burst.end()) {
      EXPECT_EQ(link_of[(*audio)->sequence - 1], link_of[burst.front()->sequence - 1]);
    }

    Bytes heard = Joined(burst);
    heard.insert(heard.end(), chain.begin() + static_cast<std::ptrdiff_t>(cut), chain.end());
    const std::string file = dir.file("heard.ogg");
    testsupport::WriteFile(file, std::string(heard.begin(), heard.end()));
    // Read from a pipe, as a player reads a stream (from a file, ffprobe also looks for the
    // duration at the end, which a longer chain confuses).
    int status = -1;
    // The order of the redirections matters: errors go to the captured output first, and then the
    // frame listing is thrown away. Written the other way round, both would be lost and the empty
    // string below would prove nothing.
    const std::string errors = testsupport::Run(
        "ffprobe -v error -show_frames - < '" + file + "' 2>&1 >/dev/null", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(errors, "");
  }
  EXPECT_EQ(cut, chain.size());
  EXPECT_EQ(cutter->FillBuffer(), PacketBuffer::END_OF_STREAM);
}

// The comment page also carries the setup packet, so all header packets are complete on page 1 and
// page 2 is already ordinary. The two header pages share one group number, which the cutter also
// reports as its generation, and pages after them carry 0.
TEST(OggBufferCutting, HeaderGroupsAndCommentRecordOfAVorbisStream) {
  const Bytes stream = Cat(
      {Page(kBos, 0, 0, {VorbisId()}),
       Page(0, 0, 1,
            {VorbisComments({"TITLE=Song", "ARTIST=Band"}), Cat({Str("\x05vorbis"), Filler(300)})}),
       Page(0, 4096, 2, {Filler(100), Filler(700)}), Page(0, 8192, 3, {Filler(50)})});
  const int64_t before = time(nullptr);
  auto cutter = std::make_shared<OggBuffer>(std::make_shared<testsupport::SliceReader>(stream));
  const CutRun run = testsupport::CutAll(cutter, 20);
  ASSERT_EQ(run.packets.size(), 4u);
  EXPECT_EQ(run.packets[0]->size, 58u);
  EXPECT_EQ(cutter->GetCodecType(), OggBuffer::CodecType::VORBIS);
  const int64_t group = run.packets[0]->header_group;
  EXPECT_GE(group, before + 1);
  EXPECT_EQ(cutter->GetHeaderGeneration(), group);
  EXPECT_EQ(run.packets[1]->header_group, group);
  EXPECT_EQ(run.packets[2]->header_group, 0);
  EXPECT_EQ(run.packets[3]->header_group, 0);
  ASSERT_TRUE(run.packets[1]->metadata);
  EXPECT_EQ(run.packets[1]->metadata->song, "Band - Song");
  EXPECT_EQ(run.packets[1]->metadata->codec, "Vorbis");
  EXPECT_EQ(cutter->GetMetaData(), run.packets[1]->metadata);
  EXPECT_FALSE(run.packets[2]->metadata);
}

TEST(OggBufferCutting, CommentRecordFromTitleAndArtist) {
  // The song is "artist - title" when both are there, or the one that is present without a dash.
  // Keys match in any case, the order of the comments does not matter, and of two titles the later
  // one wins. The tags and the title and artist fields must agree with each other.
  struct Case {
    std::vector<std::string> comments;
    std::string song, title, artist;
  } cases[] = {
      {{"TITLE=Song", "ARTIST=Band"}, "Band - Song", "Song", "Band"},
      {{"ARTIST=Band", "TITLE=Song"}, "Band - Song", "Song", "Band"},
      {{"TITLE=Song"}, "Song", "Song", ""},
      {{"ARTIST=Band"}, "Band", "", "Band"},
      {{"GENRE=Folk"}, "", "", ""},
      {{"title=Song", "Artist=Band"}, "Band - Song", "Song", "Band"},
      {{"TITLE=Old", "TITLE=New"}, "New", "New", ""},
      {{"TITLE="}, "", "", ""},
      // The song goes to ICY listeners, where an apostrophe could end its field; the comments
      // stay as they came.
      {{"TITLE=Don't Stop", "ARTIST=Guns 'n' Roses"},
       "Guns \xE2\x80\x99n\xE2\x80\x99 Roses - Don\xE2\x80\x99t Stop",
       "Don't Stop",
       "Guns 'n' Roses"},
      {{"TITLE=It's';StreamUrl='http://evil.example/"},
       "It\xE2\x80\x99s\xE2\x80\x99;StreamUrl=\xE2\x80\x99http://evil.example/",
       "It's';StreamUrl='http://evil.example/",
       ""},
  };
  // Both codecs run through the same cases, because their comment packets differ in signature and
  // ending while the record must come out the same except for the codec name.
  for (const bool opus : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::PrintToString(c.comments) + (opus ? " opus" : " vorbis"));
      const Bytes stream =
          Cat({Page(kBos, 0, 0, {opus ? OpusHead() : VorbisId()}),
               Page(0, 0, 1, {opus ? OpusTags(c.comments) : VorbisComments(c.comments)}),
               Page(0, 960, 2, {Filler(10)})});
      const CutRun run = CutBytes<OggBuffer>(stream);
      ASSERT_EQ(run.packets.size(), 3u);
      ASSERT_TRUE(run.packets[1]->metadata);
      const METADATA& m = *run.packets[1]->metadata;
      EXPECT_EQ(m.song, c.song);
      EXPECT_EQ(m.title, c.title);
      EXPECT_EQ(m.artist, c.artist);
      EXPECT_EQ(m.tags.at("TITLE"), c.title);
      EXPECT_EQ(m.tags.at("ARTIST"), c.artist);
      EXPECT_EQ(m.tags.at("Vendor"), "V");
      EXPECT_EQ(m.codec, opus ? "Opus" : "Vorbis");
      EXPECT_TRUE(m.url.empty());
    }
  }
}

TEST(OggCommentParser, KeysValuesAndDamagedLengths) {
  testsupport::EventLogTap log;
  using Map = std::map<std::string, std::string>;
  Bytes long_comment = OpusTags({"A=1"});
  // The packet has 8 + 4 + 1 + 4 + 4 + 3 = 24 bytes, and the length of its one comment begins at
  // 24 - 7 = 17. Raising the low byte from 3 to 100 gives the offset, need and buffer size that
  // the expected log line names.
  long_comment[long_comment.size() - 7] = 100; // comment 0 claims 100 bytes more than exist
  Bytes huge_vendor = Str("OpusTags");
  PutLe(huge_vendor, 0xFFFFFFFFu, 4);
  huge_vendor.push_back('x');
  // An empty vendor, a count of 4294967295 and then a single comment of 3 bytes. The parser has to
  // stop where the bytes end and keep what it read, so the expected map still holds A and no log
  // line is asked for.
  Bytes huge_count = Str("\x03vorbis");
  PutLe(huge_count, 0, 4);
  PutLe(huge_count, 0xFFFFFFFFu, 4);
  PutLe(huge_count, 3, 4);
  Bytes tail = Str("A=1");
  huge_count.insert(huge_count.end(), tail.begin(), tail.end());
  // The maps hold what the parser itself returns, before a record is made of it. "URL=a=b" splits
  // at the first '=', "=x" gives an empty key, and both "NOEQUALS" and "EMPTY=" leave no entry. A
  // null `log` means that no line is looked for.
  struct Case {
    const char* name;
    Bytes packet;
    OggBuffer::CodecType codec;
    Map expected;
    const char* log;
  } cases[] = {
      {"values with '='", VorbisComments({"URL=a=b", "NOEQUALS", "EMPTY=", "=x"}, "vendor"),
       OggBuffer::CodecType::VORBIS, Map{{"Vendor", "vendor"}, {"URL", "a=b"}, {"", "x"}}, nullptr},
      {"opus vendor of 8 bytes", OpusTags({}, "libopus8"), OggBuffer::CodecType::OPUS,
       Map{{"Vendor", "libopus8"}}, nullptr},
      {"run ends after the vendor", Cat({Str("OpusTags"), Bytes{2, 0, 0, 0, 'a', 'b'}}),
       OggBuffer::CodecType::OPUS, Map{{"Vendor", "ab"}}, nullptr},
      {"comment longer than the packet", long_comment, OggBuffer::CodecType::OPUS,
       Map{{"Vendor", "V"}},
       "Comment 0 of 1 Invalid String length passed for comment at 17, need 100 bytes.  BufSz: 24"},
      {"vendor longer than the packet", huge_vendor, OggBuffer::CodecType::OPUS, Map{},
       "Vendor Length too large: 4294967295 bytes"},
      {"run too short for the vendor length", Str("OpusTa"), OggBuffer::CodecType::OPUS, Map{},
       "Vendor Length too large: 0 bytes"},
      {"count far beyond the comments", huge_count, OggBuffer::CodecType::VORBIS,
       Map{{"Vendor", ""}, {"A", "1"}}, nullptr},
      {"theora is not parsed", VorbisComments({"TITLE=x"}), OggBuffer::CodecType::THEORA, Map{},
       "Ogg comment parser error: Invalid segment passed"},
      {"unknown codec", VorbisComments({"TITLE=x"}), OggBuffer::CodecType::UNKNOWN, Map{},
       "Ogg comment parser error: Invalid segment passed"},
  };
  OggBuffer parser(std::make_shared<testsupport::SliceReader>(Bytes{}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Segments of one byte each: the parser joins them first.
    std::vector<Bytes> segments;
    for (char b : c.packet) {
      segments.push_back(Bytes{b});
    }
    EXPECT_EQ(parser.parse_ogg_comments(segments, c.codec), c.expected);
    if (c.log != nullptr) {
      EXPECT_NE(log.WaitForLine(c.log, std::chrono::seconds(5)), "");
    }
  }
}

// The long comment packet has 7 + 5 + 4 + 14 + 65108 + 1 = 65139 bytes. The first 65025 fill a
// page without ending the packet, and the remaining 114 end it on the next page.
TEST(OggBufferCutting, CommentPacketOverSeveralPages) {
  // 65,025 bytes of comment on a full page of 255 segments, ending on the next page.
  Bytes comment = VorbisComments({"TITLE=Long", std::string("PAD=") + std::string(65100, 'p')});
  const Bytes head(comment.begin(), comment.begin() + 255 * 255);
  const Bytes rest(comment.begin() + 255 * 255, comment.end());
  // A packet whose length is a multiple of 255 ends at its 0 lacing value.
  Bytes exact = VorbisComments({"ARTIST=Even"});
  // Grown with zeros from 32 to 510 bytes, so its lacing is 255, 255, 0. The zeros lie behind the
  // last comment and must not disturb the parsed title or artist.
  exact.resize(510, 0);
  struct Case {
    const char* name;
    Bytes stream;
    // Index of the page on which the comment packet ends. Only that page carries metadata; pages
    // up to it have a header group and pages after it have 0, which also holds for a first comment
    // page that ends no packet.
    size_t record_page;
  } cases[] = {
      {"continued on a second page",
       Cat({Page(kBos, 0, 0, {VorbisId()}), Page(0, 0, 1, {}, head), Page(kContinued, 0, 2, {rest}),
            Page(0, 100, 3, {Filler(9)})}),
       2},
      {"length a multiple of 255",
       Cat({Page(kBos, 0, 0, {VorbisId()}), Page(0, 0, 1, {exact}), Page(0, 100, 2, {Filler(9)})}),
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CutRun run = CutBytes<OggBuffer>(c.stream);
    ASSERT_EQ(run.end, PacketBuffer::END_OF_STREAM);
    EXPECT_TRUE(Joined(run.packets) == c.stream);
    for (size_t i = 0; i < run.packets.size(); ++i) {
      EXPECT_EQ(run.packets[i]->metadata != nullptr, i == c.record_page) << i;
      EXPECT_EQ(run.packets[i]->header_group != 0, i <= c.record_page) << i;
    }
    const METADATA& m = *run.packets[c.record_page]->metadata;
    EXPECT_EQ(m.song, c.record_page == 2 ? "Long" : "Even");
  }
  EXPECT_EQ(CutBytes<OggBuffer>(cases[0].stream, {1}).packets.size(), 4u);
}

// A Vorbis setup packet that runs on over a further page is a header page, but it is not a
// comment: the record of the comment packet stays the only one.
TEST(OggBufferCutting, SetupPacketOnAFurtherPageKeepsTheCommentRecord) {
  // The setup packet has 807 bytes: 510 stay open on the comment page and 297 follow as lacing
  // values 255 and 42. The headers are therefore not finished until page 2, which must still
  // belong to the header group.
  const Bytes setup = Cat({Str("\x05vorbis"), Filler(800)});
  const Bytes setup_head(setup.begin(), setup.begin() + 510);
  const Bytes setup_rest(setup.begin() + 510, setup.end());
  const Bytes stream = Cat({Page(kBos, 0, 0, {VorbisId()}),
                            Page(0, 0, 1, {VorbisComments({"TITLE=Song"})}, setup_head),
                            Page(kContinued, 0, 2, {setup_rest}), Page(0, 1024, 3, {Filler(20)})});
  auto cutter = std::make_shared<OggBuffer>(std::make_shared<testsupport::SliceReader>(stream));
  const CutRun run = testsupport::CutAll(cutter, 10);
  ASSERT_EQ(run.packets.size(), 4u);
  EXPECT_NE(run.packets[2]->header_group, 0);
  EXPECT_FALSE(run.packets[2]->metadata);
  EXPECT_EQ(run.packets[3]->header_group, 0);
  ASSERT_TRUE(cutter->GetMetaData());
  EXPECT_EQ(cutter->GetMetaData()->song, "Song");
}

TEST(OggBufferCutting, ChainedStreamsOpenNewGenerations) {
  // The comment pages come far faster than a stream's title interval allows; the cutting is
  // tested.
  PacketBuffer::SetTitleInterval(std::chrono::milliseconds(0));
  // The title interval is set on the class, not on one cutter, so it would carry over into later
  // tests. The destructor puts it back even when a failed ASSERT returns early.
  struct Restore {
    ~Restore() { PacketBuffer::SetTitleInterval(PacketBuffer::kMinTitleInterval); }
  } restore;
  const Bytes stream =
      Cat({Page(kBos, 0, 0, {VorbisId()}), Page(0, 0, 1, {VorbisComments({})}),
           Page(0, 100, 2, {Filler(9)}),
           // A beginning-of-stream page that is not the first of its stream
           // opens a generation but keeps the codec.
           Page(kBos, 5, 0, {OpusHead()}), Page(0, 0, 1, {VorbisComments({})}),
           Page(kBos, 0, 0, {OpusHead()}), Page(0, 0, 1, {OpusTags({"TITLE=Next"})}),
           Page(0, 960, 2, {Filler(9)})});
  auto cutter = std::make_shared<OggBuffer>(std::make_shared<testsupport::SliceReader>(stream));
  const CutRun run = testsupport::CutAll(cutter, 20);
  ASSERT_EQ(run.packets.size(), 8u);
  const int64_t g = run.packets[0]->header_group;
  // The two beginning pages at index 3 and 5 differ only in their granule position, 5 against 0.
  // Both open a generation, but only the one at 0 has its codec read, so the comment packet on
  // page 4 is still parsed as Vorbis and the one on page 6 as Opus.
  const std::vector<int64_t> groups = {g, g, 0, g + 1, g + 1, g + 2, g + 2, 0};
  for (size_t i = 0; i < groups.size(); ++i) {
    EXPECT_EQ(run.packets[i]->header_group, groups[i]) << i;
  }
  EXPECT_EQ(run.packets[4]->metadata->codec, "Vorbis");
  EXPECT_EQ(run.packets[6]->metadata->codec, "Opus");
  EXPECT_EQ(run.packets[6]->metadata->song, "Next");
  EXPECT_EQ(cutter->GetCodecType(), OggBuffer::CodecType::OPUS);
}

// The codecs a chain tells are its link's, told once every stream of the link has begun: a
// Theora and Vorbis link, then an Opus link, then a link of a codec not known. Page by page.
TEST(OggBufferCutting, TheCodecsToldAreTheCurrentLinks) {
  struct Step {
    Bytes page;
    std::string codecs; // told once the page is cut
  };
  // A beginning page alone changes nothing that is told, since another stream of the same link may
  // follow it; the first page without the flag settles the list. The Opus page thus still shows
  // the old pair, and the unknown codec clears the text one page later. The FLAC literal is split
  // because its F would otherwise be read as part of the hex escape.
  const Step steps[] = {
      {Page(kBos, 0, 0, {TheoraId()}), ""},
      {Page(kBos, 0, 0, {VorbisId()}), ""},
      {Page(0, 0, 1, {VorbisComments({})}), "Vorbis and Theora"},
      {Page(0, 100, 2, {Filler(9)}), "Vorbis and Theora"},
      {Page(kBos, 0, 0, {OpusHead()}), "Vorbis and Theora"},
      {Page(0, 0, 1, {OpusTags({})}), "Opus"},
      {Page(0, 960, 2, {Filler(9)}), "Opus"},
      {Page(kBos, 0, 0,
            {Str("\x7f"
                 "FLAC"),
             Filler(20)}),
       "Opus"},
      {Page(0, 0, 1, {Filler(9)}), ""},
  };
  Bytes stream;
  for (const Step& step : steps) {
    stream.insert(stream.end(), step.page.begin(), step.page.end());
  }
  PacketBuffer::SetTitleInterval(std::chrono::milliseconds(0));
  struct Restore {
    ~Restore() { PacketBuffer::SetTitleInterval(PacketBuffer::kMinTitleInterval); }
  } restore;
  auto cutter = std::make_shared<OggBuffer>(std::make_shared<testsupport::SliceReader>(stream));
  EXPECT_EQ(cutter->Codecs(), "");
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    ASSERT_EQ(cutter->FillBuffer(), PacketBuffer::FillResult::PACKET) << i;
    EXPECT_EQ(cutter->Codecs(), steps[i].codecs) << i;
  }
}

TEST(OggBufferCutting, UnknownAndTheoraStreams) {
  testsupport::EventLogTap log;
  {
    const Bytes stream =
        Cat({Page(kBos, 0, 0, {Filler(30)}), Page(0, 0, 1, {VorbisComments({"TITLE=x"})}),
             Page(0, 5, 2, {Filler(9)})});
    const CutRun run = CutBytes<OggBuffer>(stream);
    ASSERT_EQ(run.packets.size(), 3u);
    EXPECT_NE(log.WaitForLine("OGG Bitstream is Unknown or unsupported", std::chrono::seconds(5)),
              "");
    ASSERT_TRUE(run.packets[1]->metadata);
    EXPECT_EQ(run.packets[1]->metadata->codec, "");
    EXPECT_EQ(run.packets[1]->metadata->song, "");
    // With an unknown codec the comment packet is not parsed, so "TITLE=x" does not reach the song
    // and no vendor is added, although the page still gets a record.
    EXPECT_EQ(run.packets[1]->metadata->tags.size(), 2u);
  }
  {
    // Theora raises the limit; the window still holds a page of the largest legal size, also
    // when the Theora page is cut from a window that holds far more than 32 KiB.
    Bytes big_payload(255 * 255, 0x33);
    // Built only to confirm the arithmetic: 27 header bytes, 255 lacing values and 65025 bytes of
    // payload make 65307. The stream below carries a page of the same size.
    const Bytes biggest = Page(0, 0, 2, {}, big_payload);
    ASSERT_EQ(biggest.size(), 65307u);
    const Bytes stream = Cat({Page(kBos, 0, 0, {TheoraId()}),
                              Page(0, 0, 1, {Cat({Str("\x81theora"), Filler(50000)})}),
                              Page(kContinued, 0, 2, {}, big_payload), Page(0, 0, 3, {Filler(9)})});
    // Once without a slice size, and once with slices of 4000 and 65307 bytes, so that the largest
    // page meets the window at different fill levels.
    for (const auto& slices : {std::vector<size_t>{}, std::vector<size_t>{4000, 65307}}) {
      auto cutter =
          std::make_shared<OpenOgg>(std::make_shared<testsupport::SliceReader>(stream, slices));
      const CutRun run = testsupport::CutAll(cutter, 20);
      EXPECT_EQ(run.end, PacketBuffer::END_OF_STREAM);
      EXPECT_EQ(Sizes(run.packets).size(), 4u);
      EXPECT_TRUE(Joined(run.packets) == stream);
      EXPECT_EQ(cutter->Limit(), 1048576u);
      EXPECT_GE(cutter->Window(), 65307u);
      ASSERT_TRUE(run.packets[1]->metadata);
      EXPECT_EQ(run.packets[1]->metadata->codec, "Theora");
    }
  }
}

// One page opens the comment packet and 24 more continue it, 25 * 65025 = 1625625 bytes without an
// end. Dropping the packet must not drop its pages: all 26 are still cut, but none carries
// metadata.
TEST(OggBufferCutting, CommentPacketThatNeverEndsIsDropped) {
  testsupport::EventLogTap log;
  const Bytes full(255 * 255, 0x44);
  Bytes stream = Cat({Page(kBos, 0, 0, {VorbisId()}), Page(0, 0, 1, {}, full)});
  for (uint32_t i = 0; i < 24; ++i) {
    stream = Cat({stream, Page(kContinued, 0, 2 + i, {}, full)});
  }
  const CutRun run = CutBytes<OggBuffer>(stream, {70000});
  EXPECT_EQ(run.end, PacketBuffer::END_OF_STREAM);
  ASSERT_EQ(run.packets.size(), 26u);
  EXPECT_NE(log.WaitForLine("Ogg header packet exceeded 1048576 bytes and was dropped",
                            std::chrono::seconds(5)),
            "");
  size_t header_pages = 0;
  for (const auto& p : run.packets) {
    header_pages += p->header_group != 0 ? 1 : 0;
    EXPECT_FALSE(p->metadata);
  }
  // The BOS page and the comment pages up to the cap; the pages after it are ordinary.
  EXPECT_EQ(header_pages, 1 + 1048576 / full.size() + 1);
  EXPECT_EQ(run.packets.back()->header_group, 0);
}

TEST(OggBufferCutting, SyncAndHostileInputFedWholeAndByteByByte) {
  const Bytes audio = Page(0, 10, 5, {Filler(40)});
  // A page with no segments is its 27 fixed bytes and nothing more. The cases below show that it
  // waits until one further byte has arrived, whatever that byte is.
  Bytes empty_page = RawPage(0, 0, 0, {}, {});
  Bytes garbage(3000);
  // The fixed seed makes the same bytes on every run, so the expectation that nothing is cut from
  // them holds each time.
  std::mt19937 rng(7);
  for (auto& b : garbage) {
    b = static_cast<char>(rng());
  }
  // Its lacing claims 65025 bytes where 100 follow. The cutter has to wait for the rest until the
  // stream ends, and then hands on nothing.
  Bytes max_lacing = RawPage(0, 0, 0, std::vector<unsigned char>(255, 255), Bytes(100, 1));
  // `sizes` lists exactly the pages that must come out, the same for both ways of feeding. The
  // version-1 case matters because a capture pattern counts only with a 0 behind it, so the search
  // has to go on to the next "OggS" after a false one.
  struct Case {
    const char* name;
    Bytes input;
    std::vector<uint64_t> sizes;
  } cases[] = {
      {"garbage and a version-1 pattern before the page",
       Cat({Str("xxOggS\x01yyOggS"), audio}),
       {audio.size()}},
      {"a 27-byte page alone is never cut", empty_page, {}},
      {"28 filled bytes cut a 27-byte page", Cat({empty_page, Bytes{'z'}}), {27}},
      {"truncated header", Bytes(audio.begin(), audio.begin() + 30), {}},
      {"truncated body", Cat({audio, Bytes(audio.begin(), audio.end() - 1)}), {audio.size()}},
      {"largest lacing with a short body", max_lacing, {}},
      {"beginning of stream without segments",
       Cat({RawPage(kBos, 0, 0, {}, {}), audio}),
       {27, audio.size()}},
      {"comment page without segments",
       Cat({Page(kBos, 0, 0, {VorbisId()}), RawPage(0, 0, 1, {}, {}), audio}),
       {58, 27, audio.size()}},
      {"random bytes", garbage, {}},
      {"random bytes around pages",
       Cat({garbage, audio, garbage, audio}),
       {audio.size(), audio.size()}},
  };
  for (const auto& c : cases) {
    for (const bool bytewise : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (bytewise ? " (byte by byte)" : " (whole)"));
      const CutRun run =
          CutBytes<OggBuffer>(c.input, bytewise ? std::vector<size_t>{1} : std::vector<size_t>{});
      EXPECT_NE(run.end, -1);
      ExpectWholePages(run);
      EXPECT_EQ(Sizes(run.packets), c.sizes);
    }
  }
}

// Calls the segment reader and the codec detection directly, with the empty source serving only to
// construct the cutter. A false result means that the page completed no packet, and nothing may be
// left in the output.
TEST(OggBufferSegments, ShortOrDamagedPagesEndNoPacket) {
  OggBuffer cutter(std::make_shared<testsupport::SliceReader>(Bytes{}));
  std::vector<Bytes> packet;
  EXPECT_FALSE(cutter.retrieve_segments(std::vector<char>(27, 0), packet));
  Bytes lying = RawPage(0, 0, 0, {200}, Bytes(10, 1)); // lacing claims more than the page holds
  EXPECT_FALSE(cutter.retrieve_segments(lying, packet));
  EXPECT_TRUE(packet.empty());
  EXPECT_EQ(cutter.detect_bitstream_type(std::vector<char>(10, 0)), OggBuffer::CodecType::UNKNOWN);
  // The signature is one letter short of its 7 bytes, so a prefix must not be enough for a match.
  EXPECT_EQ(cutter.detect_bitstream_type(Page(kBos, 0, 0, {Str("\x01vorbi")})),
            OggBuffer::CodecType::UNKNOWN);
  EXPECT_EQ(cutter.detect_bitstream_type(Page(kBos, 0, 0, {TheoraId(), VorbisId()})),
            OggBuffer::CodecType::THEORA);
}

// Each page as the live cutter times it, and as an intro's pages are timed.
std::vector<uint32_t> LiveSpans(const std::string& path) {
  auto cutter = std::make_shared<OggBuffer>(std::make_shared<FileReader>(path));
  const CutRun run = testsupport::CutAll(cutter, 100000);
  std::vector<uint32_t> spans;
  for (const auto& page : run.packets) {
    spans.push_back(page->span_us);
  }
  return spans;
}

// Cuts the file by PageLength instead of by the cutter, so the intro timing gets its pages
// independently of the live path. Only `data` is filled in, which means the timing has to work
// from the page bytes.
std::vector<std::shared_ptr<Buffer>> FilePages(const Bytes& file) {
  std::vector<std::shared_ptr<Buffer>> pages;
  for (size_t at = 0; at < file.size();) {
    const uint64_t length = PageLength(std::string_view(file.data() + at, file.size() - at));
    auto page = std::make_shared<Buffer>();
    page->data.assign(file.begin() + static_cast<std::ptrdiff_t>(at),
                      file.begin() + static_cast<std::ptrdiff_t>(at + length));
    pages.push_back(page);
    at += length;
  }
  return pages;
}

// Converts milliseconds to whole microseconds by dropping the fraction, so that the result can be
// compared for equality with the span_us values that LiveSpans collects. `unplayed_ms` is passed
// through to the caller.
std::vector<uint32_t> IntroSpans(const std::string& path, double* unplayed_ms) {
  std::vector<uint32_t> spans;
  for (const double ms :
       OggBuffer::PageMilliseconds(FilePages(testsupport::ReadBytes(path)), unplayed_ms)) {
    spans.push_back(static_cast<uint32_t>(ms * 1000));
  }
  return spans;
}

double SumMilliseconds(const std::vector<uint32_t>& spans_us) {
  double sum = 0;
  for (const uint32_t span : spans_us) {
    sum += span;
  }
  return sum / 1000;
}

// The same audio encoded from granule position 0 and from an hour in, as a recording of a
// stream joined in its middle has it: each page plays as long in both, live and as an intro,
// the whole as long as ffprobe says, and only the second claims its hour beyond that. A chained
// stream of such links and a Theora film with Vorbis sound are timed page by page as their
// parts are.
TEST(OggPageClock, PagesPlayWhatTheirPacketsPlayWhereverTheGranulesStart) {
  if (!testsupport::HaveMedia()) {
    GTEST_SKIP() << "ffmpeg/ffprobe not installed";
  }
  testsupport::TempDir dir;
  // Returns the path of the encoded file. A failure is reported with EXPECT, since ASSERT cannot
  // be used in a function that returns a value, and the error output is merged in so that the
  // message shows it.
  const auto encode = [&](const std::string& name, const std::string& input,
                          const std::string& arguments) {
    const std::string file = dir.file(name);
    int status = -1;
    const std::string errors = testsupport::Run(
        "ffmpeg -nostdin -v error -y " + input + " " + arguments + " '" + file + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << arguments << ": " << errors;
    return file;
  };
  const std::string noise = "-f lavfi -i anoisesrc=c=pink:r=44100:a=0.3:seed=3:d=3";
  struct Case {
    const char* name;
    const char* encoding;
  } cases[] = {
      {"vorbis", "-ac 2 -c:a libvorbis -b:a 64k"},
      {"vorbis_22050_mono", "-ar 22050 -ac 1 -c:a libvorbis -q:a 2"},
      {"vorbis_other_encoder", "-ac 2 -c:a vorbis -strict -2"},
      {"opus", "-ac 2 -c:a libopus -b:a 64k"},
      {"opus_60ms", "-ac 1 -c:a libopus -b:a 16k -frame_duration 60"},
  };
  std::vector<std::string> fresh_files;
  std::vector<std::string> shifted_files;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string fresh =
        encode(std::string(c.name) + ".ogg", noise, std::string(c.encoding) + " -f ogg");
    const std::string shifted = encode(std::string(c.name) + ".hour.ogg", noise,
                                       std::string(c.encoding) + " -output_ts_offset 3600 -f ogg");
    fresh_files.push_back(fresh);
    shifted_files.push_back(shifted);
    double fresh_unplayed = -1;
    double shifted_unplayed = -1;
    const std::vector<uint32_t> spans = IntroSpans(fresh, &fresh_unplayed);
    ASSERT_GE(spans.size(), 4u);
    EXPECT_EQ(spans[0], 0u) << "header pages play nothing";
    EXPECT_EQ(LiveSpans(fresh), spans);
    EXPECT_EQ(LiveSpans(shifted), spans);
    EXPECT_EQ(IntroSpans(shifted, &shifted_unplayed), spans);
    const double probed = std::stod(testsupport::Run(
        "ffprobe -v error -show_entries stream=duration -of csv=p=0 '" + fresh + "'"));
    // ffprobe gives seconds, hence the factor of 1000. The sum of the page spans may differ from
    // it by 15 ms.
    EXPECT_NEAR(SumMilliseconds(spans), probed * 1000, 15);
    EXPECT_LT(fresh_unplayed, 1);
    // The hour before the first audio shows up here as time claimed but not played, 3600000 ms
    // give or take a second. It must not appear in any page's span, which the comparison with the
    // unshifted file has already checked.
    EXPECT_NEAR(shifted_unplayed, 3600000, 1000);
  }

  Bytes chain;
  std::vector<uint32_t> linked;
  for (size_t i = 0; i < fresh_files.size(); ++i) {
    // Pairs each unshifted file with a shifted one three places on, so neighbouring links differ
    // in encoding and the granule positions jump forward and back by an hour. The first links are
    // vorbis, shifted opus, mono vorbis and shifted opus_60ms.
    for (const std::string& file :
         {fresh_files[i], shifted_files[(i + 3) % shifted_files.size()]}) {
      const Bytes bytes = testsupport::ReadBytes(file);
      chain.insert(chain.end(), bytes.begin(), bytes.end());
      double unplayed = 0;
      const std::vector<uint32_t> spans = IntroSpans(file, &unplayed);
      linked.insert(linked.end(), spans.begin(), spans.end());
    }
  }
  testsupport::WriteFile(dir.file("chain.ogg"), std::string(chain.begin(), chain.end()));
  // The chain must give the spans of its parts strung together, so neither rate nor granule
  // position may leak from one link into the next.
  EXPECT_EQ(LiveSpans(dir.file("chain.ogg")), linked);

  const std::string film =
      encode("film.ogv", "-f lavfi -i testsrc=d=3:size=64x48:rate=10 -f lavfi -i sine=d=3",
             "-c:v libtheora -c:a libvorbis -b:a 64k -output_ts_offset 3600");
  const std::vector<std::shared_ptr<Buffer>> film_pages = FilePages(testsupport::ReadBytes(film));
  const std::vector<uint32_t> film_spans = LiveSpans(film);
  ASSERT_EQ(film_spans.size(), film_pages.size());
  double unplayed = 0;
  EXPECT_EQ(IntroSpans(film, &unplayed), film_spans);
  EXPECT_NEAR(SumMilliseconds(film_spans), 3000, 15);
  std::string theora_serial;
  for (size_t i = 0; i < film_pages.size(); ++i) {
    const Bytes& page = film_pages[i]->data;
    const std::string serial(page.begin() + 14, page.begin() + 18);
    // The body of a page with one lacing value starts at offset 28, and a Theora identification
    // packet begins with 0x80. Its serial is remembered to pick out the later pages of the
    // picture, since both streams are interleaved in the file.
    if ((page[5] & kBos) != 0 && page[28] == '\x80') {
      theora_serial = serial;
    }
    if (serial == theora_serial) {
      EXPECT_EQ(film_spans[i], 0u) << "a picture's page plays no sound";
    }
  }
  // Without this, a film whose Theora stream was not recognised would pass the loop above without
  // a single check.
  EXPECT_FALSE(theora_serial.empty());
}

// Crafted streams, fed to the live cutter and timed as an intro: what each page plays.
TEST(OggPageClock, PagesThatEndNoPacketLeapOrClaimMoreThanTheirBytesCarry) {
  const Bytes frame{static_cast<char>(0xF8)}; // an Opus packet of one 20 ms frame
  // Six 20 ms frames, going on over the end of its page.
  const Bytes open_frames = Cat({Bytes{static_cast<char>(0xFB), 6}, Filler(253)});
  const uint64_t hour = 3600ULL * 48000;
  // Puts the two header pages in front, so the pages passed in number from sequence 2 and the
  // expected spans of each Opus case start with two zeros.
  const auto opus = [&](uint16_t pre_skip, std::initializer_list<Bytes> pages) {
    Bytes stream =
        Cat({Page(kBos, 0, 0, {OpusHeadSkipping(pre_skip)}), Page(0, 0, 1, {OpusTags({})})});
    for (const Bytes& page : pages) {
      stream = Cat({stream, page});
    }
    return stream;
  };
  // No mode table ends the setup packet: every block counts as long (2048 samples).
  const Bytes setup = Cat({Str("\x05vorbis"), Filler(40), Bytes{0}});
  const Bytes audio(5, 0);
  // A page plays the lesser of what its packets last and what its granule position advances. A
  // pre-skip of 312 samples is 6.5 ms, so three 20 ms frames leave 53.5. After the leap two frames
  // still play 40, not an hour; the step back plays 0; and the next page holds 60 ms of frames but
  // advances 1920 samples, so it plays 40. A granule of UINT64_MAX means that no packet ends on
  // the page.
  struct Case {
    const char* name;
    Bytes stream;
    // In the 1 Hz case blocks and granules both claim far more than is allowed. The first audio
    // page has 27 + 4 + 20 = 51 bytes and is held to 80 ms for each of them. The second has 1557
    // bytes, which would allow 124560 ms, so the fixed ceiling of 30600 applies instead.
    std::vector<double> spans_ms;
  } cases[] = {
      {"the pre-skip comes off the first page of audio",
       opus(312, {Page(0, 2880, 2, {frame, frame, frame}), Page(0, 3840, 3, {frame})}),
       {0, 0, 53.5, 20}},
      {"a packet goes on over a page that ends none",
       opus(0, {Page(0, 960, 2, {frame}, open_frames),
                RawPage(kContinued, UINT64_MAX, 3, {255}, Filler(255)),
                Page(kContinued, 960 + 5760, 4, {Filler(10)})}),
       {0, 0, 20, 0, 120}},
      {"from an hour in, a leap of an hour, and a step back",
       opus(0, {Page(0, hour + 960, 2, {frame}), Page(0, 2 * hour, 3, {frame, frame}),
                Page(0, 960, 4, {frame}), Page(0, 2880, 5, {frame, frame, frame})}),
       {0, 0, 20, 40, 0, 40}},
      {"a rate of 1 Hz: no more than the page's bytes carry, nor than the longest page",
       Cat({Page(kBos, 0, 0, {VorbisIdAt(1)}), Page(0, 0, 1, {VorbisComments({}), setup}),
            Page(0, hour, 2, {audio, audio, audio, audio}),
            Page(0, 2 * hour, 3, std::vector<Bytes>(255, audio))}),
       {0, 0, 51 * 80, 30600}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CutRun run = CutBytes<OggBuffer>(c.stream);
    ASSERT_EQ(run.packets.size(), c.spans_ms.size());
    const std::vector<double> intro = OggBuffer::PageMilliseconds(run.packets);
    for (size_t i = 0; i < c.spans_ms.size(); ++i) {
      // The live span is in whole microseconds and the intro value in milliseconds, so both
      // tolerances amount to one microsecond.
      EXPECT_NEAR(run.packets[i]->span_us, c.spans_ms[i] * 1000, 1) << "page " << i;
      EXPECT_NEAR(intro[i], c.spans_ms[i], 0.001) << "page " << i;
    }
  }
}

// A source that sends nothing but beginning-of-stream pages of ever new logical streams, 29
// bytes each: the clock keeps no more than a link's few streams, and the streams that begin
// next, an Opus stream beside a Theora one, are timed as ever, then end with their link.
TEST(OggPageClock, BeginningsOfEverNewStreamsKeepTheClockSmall) {
  OggBuffer::PageClock clock;
  // One page is built and reused, with its serial rewritten in place at offsets 14 to 17 for each
  // pass. Building a million pages anew would add nothing, and the stale checksum does no harm as
  // the field is 0 from the start.
  Bytes page = RawPage(kBos, 0, 0, {1}, Bytes{'x'}, 0);
  ASSERT_EQ(page.size(), 29u);
  size_t most = 0;
  double played = 0;
  for (uint32_t serial = 1; serial <= 1000000; ++serial) {
    for (size_t i = 0; i < 4; ++i) {
      page[14 + i] = static_cast<char>((serial >> (8 * i)) & 0xFF);
    }
    played += clock.Milliseconds(page);
    // Tracks the peak and not just the final number, so a clock that grew and then cleared itself
    // would also be noticed.
    most = std::max(most, clock.Streams());
  }
  EXPECT_EQ(played, 0);
  EXPECT_LE(most, OggBuffer::PageClock::kMaxStreams);

  const Bytes frame{static_cast<char>(0xF8)};
  // Serial 7 is the Opus stream and 8 the Theora one. Only Opus pages play: two frames reach
  // granule 1920 for 40 ms and one more reaches 2880 for 20 ms, while the Theora page between them
  // counts 0 and does not disturb the Opus position.
  const Bytes pages[] = {Page(kBos, 0, 0, {OpusHeadSkipping(0)}, {}, 7),
                         Page(kBos, 0, 0, {TheoraId()}, {}, 8),
                         Page(0, 0, 1, {OpusTags({})}, {}, 7),
                         Page(0, 0, 1, {Cat({Str("\x81theora"), Filler(20)})}, {}, 8),
                         Page(0, 1920, 2, {frame, frame}, {}, 7),
                         Page(0, 64, 2, {Filler(300)}, {}, 8),
                         Page(0, 2880, 3, {frame}, {}, 7)};
  std::vector<double> spans;
  for (const Bytes& p : pages) {
    spans.push_back(clock.Milliseconds(p));
  }
  EXPECT_EQ(spans, (std::vector<double>{0, 0, 0, 0, 40, 0, 20}));
  EXPECT_LE(clock.Streams(), OggBuffer::PageClock::kMaxStreams);
  // This beginning page comes after ordinary pages, so it opens a new link, unlike the run of
  // beginning pages above. Streams 7 and 8 are forgotten and serial 9 alone remains.
  EXPECT_EQ(clock.Milliseconds(Page(kBos, 0, 0, {OpusHeadSkipping(0)}, {}, 9)), 0);
  EXPECT_EQ(clock.Streams(), 1u) << "a new link ends the streams of the last";
}

} // namespace
