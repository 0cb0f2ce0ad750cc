// ICY output writer against a real response: the bytes a listener receives are parsed back
// into stream bytes and metadata blocks.

#include "media/ICYWriter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/OSTools.h"
#include "packet/Buffer.h"
#include "server/Response.h"
#include "support/WriterTap.h"

namespace {

using testsupport::WriterTap;

// An HTTP/1.0 request is answered without chunk framing, so the body holds just what the writer
// hands over. The interval comes from the writer's constructor argument and not from this header.
constexpr const char* kPlainRequest = "GET /live HTTP/1.0\r\nIcy-MetaData: 1\r\n\r\n";
// Gets a chunked answer, which the chunk extension test asserts before relying on it.
constexpr const char* kChunkedRequest =
    "GET /live HTTP/1.1\r\nHost: h\r\nAccept-Encoding: chunked\r\n\r\n";

// A record with a title and an address but no tags; tests that need tags add them afterwards.
std::shared_ptr<METADATA> Record(const std::string& song, const std::string& address = "") {
  auto record = std::make_shared<METADATA>();
  record->song = song;
  record->url = address;
  return record;
}

// A packet whose bytes continue a counting pattern, so lost or moved bytes show.
std::vector<char> Packet(std::size_t size, std::size_t* counter) {
  std::vector<char> bytes(size);
  for (auto& b : bytes) {
    // The counter belongs to the caller, so the pattern goes on from packet to packet. 251 is
    // prime and divides none of the packet sizes or intervals used here, so packets do not all
    // begin with the same byte.
    b = static_cast<char>((*counter)++ % 251);
  }
  return bytes;
}

// A listener's view of an ICY stream: the stream bytes with the blocks taken out, and each
// block's text (up to its first NUL; empty for a zero byte).
struct Parsed {
  std::string stream;
  std::vector<std::string> blocks;
  // Cleared when a block is missing, is cut short or does not end in a NUL.
  bool ok = true;
};

// Walks the body by turns: a full interval of stream bytes, then a length byte and its text. With
// interval 10, a body of 10 + 1 + 10 + 1 + 2 bytes gives 22 stream bytes and two empty blocks. The
// interval must be above 0, since 0 would make the walk take stream bytes for length bytes. An
// empty body is well formed.
Parsed ParseIcy(const std::string& body, std::size_t interval) {
  Parsed out;
  std::size_t at = 0;
  while (at < body.size()) {
    const std::size_t take = std::min(interval, body.size() - at);
    out.stream += body.substr(at, take);
    at += take;
    // A short rest is a normal end. A full interval with nothing behind it is an error, because
    // the writer must add the block in the same call that completes the interval.
    if (take < interval || at == body.size()) {
      // A block must follow every full interval.
      out.ok = out.ok && take < interval;
      break;
    }
    // Without the cast, a length byte above 127 could turn negative where char is signed. The
    // largest block is 255 * 16 = 4080 bytes.
    const std::size_t length = static_cast<unsigned char>(body[at]) * 16;
    ++at;
    if (at + length > body.size()) {
      out.ok = false;
      break;
    }
    const std::string block = body.substr(at, length);
    // A block with text must have at least one NUL at its end, so a listener's player can read it
    // as a terminated string.
    out.ok = out.ok && (length == 0 || block.back() == '\0');
    out.blocks.push_back(block.substr(0, block.find('\0')));
    at += length;
  }
  return out;
}

TEST(ICYWriterBlocks, BlockAfterEveryIntervalAcrossPacketBoundaries) {
  struct Case {
    unsigned int interval;
    std::size_t packet;
    int packets;
  };
  // The cases differ in how packets meet the interval: many packets to one interval, one packet
  // over several intervals, single bytes, and packets that end exactly on the boundary. In the
  // last case the body must end with a block.
  const Case cases[] = {{16000, 417, 100}, {10, 35, 7}, {5, 1, 23}, {8, 8, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE("interval " + std::to_string(c.interval) + ", packet " + std::to_string(c.packet));
    WriterTap tap(kPlainRequest);
    // After the interval come two switches: whether the address is checked, and whether metadata
    // may travel in chunk extensions.
    ICYWriter writer(tap.response, c.interval, false, false);
    std::size_t counter = 0;
    std::string sent;
    std::uint64_t answered = 0;
    for (int i = 0; i < c.packets; ++i) {
      const std::vector<char> bytes = Packet(c.packet, &counter);
      sent.append(bytes.begin(), bytes.end());
      answered += static_cast<std::uint64_t>(writer.Write(&bytes, 0, bytes.size()));
    }
    bool flushed = false;
    const std::string body = tap.Body(&flushed);
    ASSERT_TRUE(flushed);
    // The sum of the answers must match what the listener got, so length bytes have to be counted
    // in them.
    EXPECT_EQ(body.size(), answered);
    const Parsed parsed = ParseIcy(body, c.interval);
    EXPECT_TRUE(parsed.ok);
    EXPECT_EQ(sent, parsed.stream);
    // Rounded down, because an unfinished interval has no block: 7 packets of 35 bytes are 245
    // bytes, which makes 24 blocks at interval 10.
    EXPECT_EQ(sent.size() / c.interval, parsed.blocks.size());
    for (const std::string& block : parsed.blocks) {
      EXPECT_EQ("", block);
    }
  }
}

TEST(ICYWriterBlocks, WriteAnswersStreamAndBlockBytes) {
  WriterTap tap(kPlainRequest);
  ICYWriter writer(tap.response, 16000, false, false);
  std::size_t counter = 0;
  for (int i = 1; i <= 38; ++i) {
    const std::vector<char> bytes = Packet(417, &counter);
    ASSERT_EQ(417, writer.Write(&bytes, 0, bytes.size())) << "packet " << i;
  }
  // 15,846 bytes so far: the 39th packet is cut after 154 bytes for a zero block.
  const std::vector<char> bytes = Packet(417, &counter);
  // 417 stream bytes and the one length byte of the empty block.
  EXPECT_EQ(418, writer.Write(&bytes, 0, bytes.size()));
  const std::string body = tap.Body();
  // The packet's 417 bytes are split into 154 before the block and 263 after it.
  ASSERT_EQ(16000u + 1 + 263, body.size());
  EXPECT_EQ('\0', body[16000]);
  EXPECT_EQ(std::string(bytes.begin() + 154, bytes.end()), body.substr(16001));

  // Offsets select the bytes; a count of 0 hands nothing over.
  EXPECT_EQ(0, writer.Write(&bytes, 0, 0));
  EXPECT_EQ(2, writer.Write(&bytes, 10, 2));
  // 16264 is the length of the body so far (16000 + 1 + 263), so this compares just the two bytes
  // added last.
  EXPECT_EQ(std::string(bytes.begin() + 10, bytes.begin() + 12), tap.Body().substr(16264));
}

// With writes of 50 bytes and an interval of 100, each second write reaches a boundary. A record
// set between boundaries waits for the next one, a later record takes its place, and once sent it
// is not repeated.
TEST(ICYWriterBlocks, TitlesReachTheNextBoundaryOnce) {
  WriterTap tap(kPlainRequest);
  ICYWriter writer(tap.response, 100, false, false);
  const std::vector<char> bytes(50, 'x');
  // The lambda returns nothing, as ASSERT needs. A failed ASSERT leaves the lambda but not the
  // test.
  auto write = [&] { ASSERT_GT(writer.Write(&bytes, 0, bytes.size()), 0); };

  writer.SetMetadata(Record(""));
  write();
  write(); // boundary 1: a record without a title has nothing to say yet
  writer.SetMetadata(Record("First"));
  write();
  writer.SetMetadata(Record("Second", "http://example.org/")); // replaces the unsent one
  write();                                                     // boundary 2
  write();
  writer.SetMetadata(nullptr); // ignored
  write();                     // boundary 3
  writer.SetMetadata(Record(""));
  write();
  write(); // boundary 4: it clears the title shown
  writer.SetMetadata(Record(""));
  write();
  write(); // boundary 5: once
  writer.SetMetadata(Record("Third"));
  write();
  write(); // boundary 6

  const Parsed parsed = ParseIcy(tap.Body(), 100);
  ASSERT_TRUE(parsed.ok);
  // An empty entry is a zero length byte and tells the player that nothing has changed. That
  // differs from the fourth entry, whose empty fields take the shown title away.
  const std::vector<std::string> expected = {
      "", "StreamTitle='Second';StreamUrl='http://example.org/';",
      "", "StreamTitle='';StreamUrl='';",
      "", "StreamTitle='Third';StreamUrl='';"};
  EXPECT_EQ(expected, parsed.blocks);
}

TEST(ICYWriterBlocks, BlockSizesAndAddressCheck) {
  struct Case {
    const char* name;
    std::string song;
    std::string address;
    bool validate_url;
    std::string text;  // expected block text
    // The text and at least one NUL, rounded up to units of 16 bytes.
    std::size_t units; // expected length byte
  };
  const std::string fixed = "StreamTitle='';StreamUrl='';"; // 28 bytes
  // The 31-byte and 32-byte texts mark the edge: 31 + 1 fills two units, while 32 + 1 needs a
  // third one that is nearly all padding. The 26-byte address alone gives 28 + 26 + 1 = 55 bytes,
  // so 4 units.
  const Case cases[] = {
      {"15-character title", "Fifteen chars!!", "", false,
       "StreamTitle='Fifteen chars!!';StreamUrl='';", 3},
      {"31-byte text", std::string(31 - fixed.size(), 't'), "", false,
       "StreamTitle='ttt';StreamUrl='';", 2},
      {"32-byte text", std::string(32 - fixed.size(), 't'), "", false,
       "StreamTitle='tttt';StreamUrl='';", 3},
      {"address only", "", "http://radio.example:8000/", false,
       "StreamTitle='';StreamUrl='http://radio.example:8000/';", 4},
      {"checked valid address", "S", "http://radio.example:8000/", true,
       "StreamTitle='S';StreamUrl='http://radio.example:8000/';", 4},
      {"checked address without host", "S", "not a url", true, "StreamTitle='S';StreamUrl='';", 2},
      {"unchecked address without host", "S", "not a url", false,
       "StreamTitle='S';StreamUrl='not a url';", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriterTap tap(kPlainRequest);
    // With an interval of 1 the first stream byte already makes a block due, so one write shows
    // the whole block.
    ICYWriter writer(tap.response, 1, c.validate_url, false);
    writer.SetMetadata(Record(c.song, c.address));
    const std::vector<char> one(1, 'x');
    // One stream byte, the length byte and the block's units.
    EXPECT_EQ(static_cast<int>(2 + c.units * 16), writer.Write(&one, 0, 1));
    const std::string body = tap.Body();
    ASSERT_EQ(2 + c.units * 16, body.size());
    EXPECT_EQ(c.units, static_cast<unsigned char>(body[1]));
    EXPECT_EQ(c.text, body.substr(2, c.text.size()));
    // The rest of the last unit must be NULs and not leftover bytes of another text.
    EXPECT_EQ(std::string(c.units * 16 - c.text.size(), '\0'), body.substr(2 + c.text.size()));
  }
}

// A length byte can announce at most 255 units, so a text with its NUL must stay within 4080
// bytes. A longer title is cut between characters, while an address that is too long is left out
// whole, since part of an address is of no use.
TEST(ICYWriterBlocks, LongTitlesAreCutToFitTheLengthByte) {
  struct Case {
    const char* name;
    std::string song;
    std::string address;
    std::string expected_address;
  };
  std::string accented;
  for (int i = 0; i < 3000; ++i) {
    accented += "\xC3\xA9"; // two bytes each
  }
  // The fixed 28 bytes and 4040 letters make 4068, so a limit just under 4080 bytes falls among
  // the three-byte characters that follow.
  std::string mixed = std::string(4040, 'a');
  for (int i = 0; i < 20; ++i) {
    mixed += "\xE2\x82\xAC"; // three bytes each
  }
  const std::string address = "http://radio.example:8000/";
  const Case cases[] = {
      {"ASCII title", std::string(5000, 'a'), "", ""},
      {"two-byte characters", accented, address, address},
      {"three-byte characters at the cut", mixed, "", ""},
      {"four-byte characters",
       [] {
         std::string s;
         for (int i = 0; i < 1100; ++i) {
           s += "\xF0\x9F\x8E\xB5";
         }
         return s;
       }(),
       "", ""},
      {"address longer than a block", "Song", std::string(5000, 'u'), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriterTap tap(kPlainRequest);
    ICYWriter writer(tap.response, 1, false, false);
    writer.SetMetadata(Record(c.song, c.address));
    const std::vector<char> one(1, 'x');
    const int answered = writer.Write(&one, 0, 1);
    const std::string body = tap.Body();
    ASSERT_EQ(static_cast<std::size_t>(answered), body.size());
    // The length byte sits behind the single stream byte.
    const std::size_t units = static_cast<unsigned char>(body[1]);
    ASSERT_EQ(2 + units * 16, body.size());
    const std::string block = body.substr(2);
    const std::string text = block.substr(0, block.find('\0'));
    EXPECT_LE(text.size(), ICYWriter::kMaxBlockText);
    // The 1 is for the NUL and the 15 rounds up: a text of 29 bytes gives 45 / 16 = 2 units.
    EXPECT_EQ((text.size() + 1 + 15) / 16, units);
    // Fails if the cut leaves the first bytes of a character without the rest.
    EXPECT_TRUE(is_utf8(text.c_str()));
    const std::string prefix = "StreamTitle='";
    const std::string middle = "';StreamUrl='" + c.expected_address + "';";
    // Must hold before the subtractions below, whose unsigned results would otherwise wrap around.
    ASSERT_GE(text.size(), prefix.size() + middle.size());
    EXPECT_EQ(prefix, text.substr(0, prefix.size()));
    EXPECT_EQ(middle, text.substr(text.size() - middle.size()));
    const std::string title =
        text.substr(prefix.size(), text.size() - prefix.size() - middle.size());
    // What is left between prefix and middle is the title, and it must be an unchanged beginning
    // of the one that was set.
    EXPECT_EQ(c.song.substr(0, title.size()), title);
    // A title that fits has to come through whole. For a cut one, at most 3 bytes may stay unused,
    // because the character that did not fit has at most 4.
    if (prefix.size() + middle.size() + c.song.size() <= ICYWriter::kMaxBlockText) {
      EXPECT_EQ(c.song, title);
    } else {
      // Cut no further than the start of the character that does not fit.
      EXPECT_GE(text.size() + 3, ICYWriter::kMaxBlockText);
    }
  }
}

TEST(ICYWriterChunked, TitlesRideOnTheNextChunkExtension) {
  WriterTap tap(kChunkedRequest);
  ASSERT_TRUE(tap.response->IsTransferChunkedEncoding());
  // An interval of 0 turns the blocks off; the last argument lets the titles go into chunk
  // extensions instead.
  ICYWriter writer(tap.response, 0, false, true);
  const std::vector<char> bytes(100, 'z');

  EXPECT_EQ(100, writer.Write(&bytes, 0, bytes.size()));
  auto record = Record("Artist - Song");
  writer.SetMetadata(record);
  // The first write after SetMetadata carries the title and the one after it goes out as a plain
  // chunk again.
  EXPECT_EQ(100, writer.Write(&bytes, 0, bytes.size()));
  EXPECT_EQ(100, writer.Write(&bytes, 0, bytes.size()));
  auto tagged = Record("Caf\xC3\xA9 & co", "http://x.example/a b");
  tagged->tags["genre"] = "Jazz/Funk";
  tagged->tags["Album"] = "It's";
  writer.SetMetadata(tagged);
  // No chunk may go out for zero bytes, since a chunk of size 0 would end the body.
  EXPECT_EQ(0, writer.Write(&bytes, 0, 0)); // composed now, rides on the next chunk
  EXPECT_EQ(1, writer.Write(&bytes, 0, 1));
  writer.SetMetadata(Record("")); // clears the title shown, once
  EXPECT_EQ(1, writer.Write(&bytes, 0, 1));
  writer.SetMetadata(Record(""));
  EXPECT_EQ(1, writer.Write(&bytes, 0, 1));

  const std::string data(100, 'z');
  // Sizes are in hex, so 100 bytes read "64". Values are encoded, with '+' for a blank and percent
  // codes for bytes such as '/' and '&', which keeps separators inside a value apart from the real
  // ones. Tags follow the title and address in the map's order, where capitals sort first, hence
  // Album before genre.
  const std::string expected =
      "64\r\n" + data + "\r\n" + "64; StreamTitle='Artist+-+Song';StreamUrl='';\r\n" + data +
      "\r\n" + "64\r\n" + data + "\r\n" +
      "1; StreamTitle='Caf%C3%A9+%26+co';StreamUrl='http%3A%2F%2Fx.example%2Fa+b';"
      "Album='It's';genre='Jazz%2FFunk';\r\nz\r\n" +
      "1; StreamTitle='';StreamUrl='';\r\nz\r\n" + "1\r\nz\r\n";
  EXPECT_EQ(expected, tap.Body());
}

TEST(ICYWriterChunked, NoMetadataWithoutChunkMetadataOrWithAnInterval) {
  struct Case {
    const char* name;
    const char* request;
    unsigned int interval;
    bool allow;
    std::string expected;
  };
  const std::string data(16, 'q');
  // Three ways for a title to have no place to go: chunks whose extensions are not allowed,
  // extensions allowed on an answer without chunks, and neither of the two. The stream bytes must
  // then pass unchanged; "10" is hex for 16.
  const Case cases[] = {
      {"Ogg mount on a chunked answer", kChunkedRequest, 0, false,
       "10\r\n" + data + "\r\n10\r\n" + data + "\r\n"},
      {"plain answer", kPlainRequest, 0, true, data + data},
      {"ICY headers without blocks", kPlainRequest, 0, false, data + data},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriterTap tap(c.request);
    ICYWriter writer(tap.response, c.interval, false, c.allow);
    const std::vector<char> bytes(16, 'q');
    writer.SetMetadata(Record("Title"));
    EXPECT_EQ(16, writer.Write(&bytes, 0, bytes.size()));
    // A second title is set as well, so that neither the first write nor a later one may let
    // metadata into the body.
    writer.SetMetadata(Record("Other"));
    EXPECT_EQ(16, writer.Write(&bytes, 0, bytes.size()));
    EXPECT_EQ(c.expected, tap.Body());
  }
}

} // namespace
