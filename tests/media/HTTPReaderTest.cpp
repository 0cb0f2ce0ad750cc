/*
 * Feeds request bodies through a loopback socket to HTTPReader and checks what comes out, for
 * plain PUT bodies and for chunked ones. A test turns a header constant into a request on the
 * server end of a LoopbackPair, builds the reader on it, sends body bytes from the client end and
 * compares the answers of ReadOnce or ReadAll. Those helpers show an answer without data as text,
 * so "<0>" is the end of the stream, "<-1>" a refusal and "<-2>" a time-out. Tests that run
 * several cases give each case its own connection, because a refused or closed one cannot be used
 * again.
 */
#include "media/HTTPReader.h"

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "packet/Buffer.h"
#include "server/Request.h"
#include "support/EncoderPeers.h"

namespace {

using namespace std::chrono_literals;
using testsupport::LoopbackPair;
using testsupport::ReadAll;
using testsupport::ReadOnce;

// The Transfer-Encoding header is what makes the reader expect size lines. The blank line ends the
// header, so the first byte a test sends afterwards belongs to the body.
constexpr const char* kChunkedPut =
    "PUT /live HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
constexpr const char* kPlainPut =
    "PUT /live HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: audio/mpeg\r\n\r\n";

// Frames data as one HTTP chunk: the size in hex, the extension, CR LF, the data, CR LF.
// Chunk("tail") gives "4\r\ntail\r\n". The extension is put right behind the digits, so the caller
// supplies its leading semicolon. Empty data would give a zero size, which ends the stream.
std::string Chunk(const std::string& data, const std::string& extension = "") {
  char size[32];
  snprintf(size, sizeof(size), "%zx", data.size());
  return std::string(size) + extension + "\r\n" + data + "\r\n";
}

// Letters that run through the alphabet from seed, so lost, doubled or moved bytes show unless the
// shift is a multiple of 26. Pattern(300, 7) begins with 'h'.
std::string Pattern(std::size_t n, std::size_t seed = 0) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += static_cast<char>('a' + (seed + i) % 26);
  }
  return s;
}

class HTTPReaderTest : public ::testing::Test {
protected:
  // A wrong expectation waits for a short time-out, not the real one.
  void SetUp() override { HTTPReader::SetTimeouts(2, 2); }
  // The time-outs are static and outlive the fixture, so they are put back for later tests in the
  // same process.
  void TearDown() override {
    HTTPReader::SetTimeouts(HTTPReader::kReceiveTimeoutSeconds,
                            HTTPReader::kSizeLineTimeoutSeconds);
  }

  // Builds a reader on the fixture's own connection. The check is an EXPECT because a gtest ASSERT
  // cannot be used in a function that returns a value.
  std::shared_ptr<HTTPReader> Reader(const char* header) {
    auto request = testsupport::ParseRequest(pair, header);
    EXPECT_TRUE(request);
    return std::make_shared<HTTPReader>(request);
  }

  // gtest makes a new fixture object for each test, so no bytes are left over from the test
  // before.
  LoopbackPair pair;
};

// A slow encoder's bytes are handed on as they arrive: a read never waits for the whole
// count (the old wait held a 32 kbit/s stream back for seconds), plain or chunked.
TEST_F(HTTPReaderTest, ReadAnswersWhatHasArrived) {
  {
    SCOPED_TRACE("plain");
    auto reader = Reader(kPlainPut);
    const std::string body = Pattern(8192);
    pair.Send(body.substr(0, 3000));
    EXPECT_EQ(ReadOnce(*reader, 8192), body.substr(0, 3000));
    pair.Send(body.substr(3000));
    // The remaining 5192 bytes may arrive in several pieces, so this read is repeated until the
    // count is complete.
    EXPECT_EQ(ReadAll(*reader, 5192), body.substr(3000));
    pair.CloseClient();
    EXPECT_EQ(ReadOnce(*reader, 10), "<0>") << "the encoder closed";
  }
  {
    SCOPED_TRACE("chunked");
    // The plain part has closed the fixture's client end, so the chunked part needs a connection
    // of its own.
    LoopbackPair own;
    auto request = testsupport::ParseRequest(own, kChunkedPut);
    ASSERT_TRUE(request);
    HTTPReader reader(request);
    const std::string data = Pattern(1000);
    own.Send(Chunk(data));
    EXPECT_EQ(ReadOnce(reader, 8192), data) << "no wait for the next size line either";
  }
}

TEST_F(HTTPReaderTest, ReadsStopAtChunkEndsAndKeepTheRest) {
  auto reader = Reader(kChunkedPut);
  const std::string data = Pattern(400);
  // All five chunks are sent together, so a read that stops at 100 bytes stops because of the
  // chunk's end and not because data is lacking.
  pair.Send(Chunk(data.substr(0, 100)) + Chunk(data.substr(100, 100)) +
            Chunk(data.substr(200, 100)) + Chunk(data.substr(300, 100)) + Chunk("tail"));
  EXPECT_EQ(ReadOnce(*reader, 250), data.substr(0, 100));
  EXPECT_EQ(ReadOnce(*reader, 250), data.substr(100, 100));
  EXPECT_EQ(ReadOnce(*reader, 50), data.substr(200, 50));
  EXPECT_EQ(ReadOnce(*reader, 250), data.substr(250, 50)) << "the rest of the third chunk";
  // 104 is the fourth chunk's 100 bytes plus the 4 of "tail", gathered over more than one read.
  EXPECT_EQ(ReadAll(*reader, 104), data.substr(300, 100) + "tail");
}

TEST_F(HTTPReaderTest, ZeroSizeChunkEndsTheStream) {
  auto reader = Reader(kChunkedPut);
  pair.Send(Chunk("abc") + "0\r\n\r\n");
  EXPECT_EQ(ReadOnce(*reader, 3), "abc");
  EXPECT_EQ(ReadOnce(*reader, 3), "<0>") << "the last chunk ends the stream";
}

TEST_F(HTTPReaderTest, UnreadableSizeEndsTheStream) {
  auto reader = Reader(kChunkedPut);
  pair.Send("zz\r\nabc\r\n");
  // A size line without a hex digit answers 0, the same as a regular end, whereas an oversized
  // number answers -1.
  EXPECT_EQ(ReadOnce(*reader, 3), "<0>");
}

// A size beyond 64 bits is no size: it is refused, not cut to its low bits
// ("10000000000000003" would read as 3 and take the bytes after it as a chunk). Sixteen
// digits, leading zeros or not, still read.
TEST_F(HTTPReaderTest, ChunkSizeBeyond64BitsIsRefused) {
  struct Case {
    const char* size;
    const char* read;
  };
  // The first size is 2^64 + 3. The last has the value 3 however many zeros precede it, so its
  // chunk is read.
  for (const Case& c : {Case{"10000000000000003", "<-1>"}, Case{"FFFFFFFFFFFFFFFFF", "<-1>"},
                        Case{"00000000000000003", "abc"}}) {
    SCOPED_TRACE(c.size);
    LoopbackPair own;
    auto request = testsupport::ParseRequest(own, kChunkedPut);
    ASSERT_TRUE(request);
    HTTPReader reader(request);
    own.Send(std::string(c.size) + "\r\nabc\r\n" + Chunk("more"));
    EXPECT_EQ(ReadOnce(reader, 3), c.read);
  }
}

// Each chunk of 1 byte is a size line, a byte and a CR LF: one request of a read window crosses
// 8192 of them.
TEST_F(HTTPReaderTest, OneByteChunksAcrossAWholeWindow) {
  constexpr std::size_t kCount = 8192;
  auto reader = Reader(kChunkedPut);
  // One chunk more than is asked for, so the request ends while data is still waiting.
  const std::string data = Pattern(kCount + 1);
  std::string wire;
  for (char c : data) {
    wire += Chunk(std::string(1, c));
  }
  // The wire holds 8193 chunks of 6 bytes, 49158 in all. Sending them from the reading thread
  // could block once the socket buffers are full, with nobody left to empty them.
  std::thread sender([&] { pair.Send(wire); });
  EXPECT_EQ(ReadAll(*reader, kCount), data.substr(0, kCount));
  sender.join();
}

TEST_F(HTTPReaderTest, ChunkExtensionsBecomeMetadata) {
  struct Case {
    const char* name;
    std::string extension;
    // True if the extension makes a new record, false if the record titled "Before" must stay.
    bool replaces;
    std::string song;
    std::string url;
    std::map<std::string, std::string> tags;
    std::string raw;
  };
  const std::vector<Case> cases = {
      {"pairs",
       "; StreamTitle='Artist+-+Song';StreamUrl='';Genre='Rock'; ",
       true,
       "Artist - Song",
       "",
       {{"Genre", "Rock"}},
       "StreamTitle='Artist+-+Song';StreamUrl='';Genre='Rock';"},
      {"no apostrophes: only the raw text", ";foo=bar;", true, "", "", {}, "foo=bar;"},
      {"decoded apostrophes end no field",
       ";StreamTitle='It%27s';StreamUrl='%27';",
       true,
       "It\xE2\x80\x99s",
       "%27",
       {},
       "StreamTitle='It%27s';StreamUrl='%27';"},
      {"no semicolon of its own is ignored", ";StreamTitle='x'", false, "", "", {}, ""},
      {"no equals sign is ignored", ";justtext;", false, "", "", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackPair own;
    auto request = testsupport::ParseRequest(own, kChunkedPut);
    ASSERT_TRUE(request);
    HTTPReader reader(request);
    const std::string first = Pattern(416);
    // Three chunks: 10 bytes that set a known record, 416 bytes (size line "1a0") with the
    // extension under test, and one without an extension.
    own.Send(Chunk(Pattern(10), ";StreamTitle='Before';") + Chunk(first, c.extension) +
             Chunk("next"));
    EXPECT_EQ(ReadOnce(reader, 5), Pattern(5));
    auto before = reader.GetMetaData();
    ASSERT_TRUE(before);
    ASSERT_EQ(before->song, "Before");
    EXPECT_EQ(ReadOnce(reader, 5), Pattern(10).substr(5));
    // The first chunk is used up here, yet the record is still the same object. A title therefore
    // does not run ahead of the audio it came with.
    EXPECT_EQ(reader.GetMetaData(), before) << "the next size line is read with its chunk";
    EXPECT_EQ(ReadAll(reader, 416), first);
    auto after = reader.GetMetaData();
    if (!c.replaces) {
      EXPECT_EQ(after, before);
      continue;
    }
    ASSERT_NE(after, before);
    EXPECT_EQ(after->song, c.song);
    EXPECT_EQ(after->url, c.url);
    EXPECT_EQ(after->tags, c.tags);
    EXPECT_EQ(std::string(after->raw.begin(), after->raw.end()), c.raw);
  }
}

TEST_F(HTTPReaderTest, SizeLineMustFitTheLineBuffer) {
  struct Case {
    std::size_t line_length; // without the CR LF
    bool fits;
  };
  // With its CR LF the longest accepted line takes 1023 bytes; one byte more is refused.
  for (const Case& c : {Case{1021, true}, Case{1022, false}, Case{4000, false}}) {
    SCOPED_TRACE(c.line_length);
    LoopbackPair own;
    auto request = testsupport::ParseRequest(own, kChunkedPut);
    ASSERT_TRUE(request);
    HTTPReader reader(request);
    std::string line = "3;Pad='";
    // The 2 keeps room for the closing apostrophe and semicolon: for 1021 the line is 7 + 1012 + 2
    // bytes.
    line += std::string(c.line_length - line.size() - 2, 'p');
    line += "';";
    ASSERT_EQ(line.size(), c.line_length);
    std::thread sender([&] { own.Send(line + "\r\nabc\r\n" + Chunk("more")); });
    EXPECT_EQ(ReadOnce(reader, 3), c.fits ? "abc" : "<-1>");
    sender.join();
  }
}

TEST_F(HTTPReaderTest, SizeLineThatNeverEndsTimesOut) {
  HTTPReader::SetTimeouts(1, 1);
  auto reader = Reader(kChunkedPut);
  // "1a" is a valid size as far as it goes, but without its CR LF the reader cannot know that the
  // number is complete.
  pair.Send("1a");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ReadOnce(*reader, 10), "<-2>");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// The same chunked body sent at once and byte by byte gives the same bytes and metadata: size
// lines and their CR LF may be split anywhere.
TEST_F(HTTPReaderTest, ChunkedBodyArrivingByteByByte) {
  const std::string data = Pattern(300, 7);
  const std::string wire =
      Chunk(data.substr(0, 120), ";StreamTitle='One';") + Chunk(data.substr(120, 60)) +
      Chunk(data.substr(180, 120), ";StreamTitle='Two';StreamUrl='u';") + "0\r\n\r\n";
  auto reader = Reader(kChunkedPut);
  std::thread sender([&] {
    for (char c : wire) {
      pair.Send(std::string(1, c));
      std::this_thread::sleep_for(200us);
    }
  });
  // The first two chunks hold 180 bytes, so 200 bytes reach 20 into the third. Its size line has
  // been read by then, which is why the title is already "Two".
  EXPECT_EQ(ReadAll(*reader, 200), data.substr(0, 200));
  ASSERT_TRUE(reader->GetMetaData());
  EXPECT_EQ(reader->GetMetaData()->song, "Two");
  EXPECT_EQ(reader->GetMetaData()->url, "u");
  // 100 bytes are left of the 200 asked for, so the read runs into the zero chunk and its "<0>" is
  // appended.
  EXPECT_EQ(ReadAll(*reader, 200), data.substr(200) + "<0>") << "the stream's last chunk ends it";
  sender.join();
}

} // namespace
