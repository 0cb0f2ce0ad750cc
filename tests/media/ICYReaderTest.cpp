/*
 * Checks that ICYReader separates audio from the metadata blocks an ICY encoder puts after each
 * interval of stream bytes. Tests write audio and hand-made blocks into one end of a LoopbackPair,
 * read through the reader on the other end, and compare the audio, the current metadata record and
 * the count of metadata bytes. ReadOnce and ReadAll write an answer without data as "<0>", "<-1>"
 * or "<-2>". The last test skips the socket traffic and gives block texts straight to the parser.
 */
#include "media/ICYReader.h"

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "packet/Buffer.h"
#include "server/Socket.h"
#include "support/EncoderPeers.h"
#include "support/EventLogTap.h"

namespace {

using namespace std::chrono_literals;
using testsupport::LoopbackPair;
using testsupport::ReadAll;
using testsupport::ReadOnce;

// Expected in the event log both when a block's text is refused and when the connection closes
// inside a block.
constexpr const char* kAckLine = "<127.0.0.1> ACK Couldn't read meta packet!";

// One ICY metadata block: the length byte and the text padded with NULs to 16 * units bytes.
std::string Block(const std::string& text, int units) {
  // The length byte counts units of 16 bytes and does not count itself.
  std::string block(1, static_cast<char>(units));
  block += text;
  // Pads with NULs, but would also cut a text longer than its units. The 29 bytes of
  // "StreamTitle='A';StreamUrl='';" in 2 units give 1 + 32 = 33 bytes.
  block.resize(1 + 16 * static_cast<std::size_t>(units), '\0');
  return block;
}

std::string Bytes(char c, std::size_t n) { return std::string(n, c); }

class ICYReaderTest : public ::testing::Test {
protected:
  // The receive time-out is static, so a test that shortens it must not leave it so for the next
  // one.
  void TearDown() override { ICYReader::SetReceiveTimeout(ICYReader::kReceiveTimeoutSeconds); }

  LoopbackPair pair;
};

TEST_F(ICYReaderTest, BlockAtTheIntervalIsRemovedAndBecomesTheMetadata) {
  auto reader = std::make_shared<ICYReader>(pair.server, 8192);
  pair.Send(Bytes('a', 8192) + Block("StreamTitle='A';StreamUrl='';", 2) + Bytes('b', 100));

  EXPECT_EQ(ReadAll(*reader, 8192), Bytes('a', 8192));
  // No read has gone past the interval yet, so the block must have been taken in together with the
  // interval's last audio bytes.
  auto record = reader->GetMetaData();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->song, "A");
  EXPECT_EQ(record->url, "");
  EXPECT_TRUE(record->tags.empty());
  EXPECT_EQ(record->raw.size(), 29u) << "raw holds the text up to its first NUL";
  // The length byte and its 2 * 16 bytes; padding counts too.
  EXPECT_EQ(reader->MetaBytesRecieved(), 33u);

  EXPECT_EQ(ReadAll(*reader, 100), Bytes('b', 100)) << "the next call starts a new interval";
}

TEST_F(ICYReaderTest, TextThatFillsItsUnitsExactlyNeedsNoNul) {
  // 13 bytes before the title, 17 in it and 2 after it fill two units exactly. With no NUL to stop
  // at, the text must end by the block's length, or it would run on into "efg".
  const std::string text = "StreamTitle='" + Bytes('t', 17) + "';";
  ASSERT_EQ(text.size(), 32u);
  auto reader = std::make_shared<ICYReader>(pair.server, 4);
  pair.Send("abcd" + std::string(1, '\2') + text + "efg");
  EXPECT_EQ(ReadAll(*reader, 4), "abcd");
  EXPECT_EQ(ReadOnce(*reader, 4), "efg");
  auto record = reader->GetMetaData();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->song, Bytes('t', 17));
}

// A slow encoder's bytes are handed on as they arrive: a read never waits for the whole count,
// and never reads past the next block.
TEST_F(ICYReaderTest, ReadAnswersWhatHasArrived) {
  // Shortened so that a read which wrongly waits for the full count fails after a second.
  ICYReader::SetReceiveTimeout(1);
  auto reader = std::make_shared<ICYReader>(pair.server, 8192);
  pair.Send(Bytes('a', 300));
  EXPECT_EQ(ReadOnce(*reader, 8192), Bytes('a', 300));
  // 300 + 7892 bytes complete the interval of 8192, so the block is due exactly behind them.
  pair.Send(Bytes('a', 7892) + Block("StreamTitle='A';", 2) + Bytes('b', 10));
  EXPECT_EQ(ReadAll(*reader, 7892), Bytes('a', 7892));
  ASSERT_TRUE(reader->GetMetaData()) << "the block at the interval was taken out";
  EXPECT_EQ(ReadOnce(*reader, 8192), Bytes('b', 10));
}

TEST_F(ICYReaderTest, ShortRequestReadsNoBlock) {
  ICYReader::SetReceiveTimeout(1);
  // The 300 bytes stay below the interval of 1000, so no length byte is due yet.
  auto reader = std::make_shared<ICYReader>(pair.server, 1000);
  // Nothing follows the 300 bytes: reaching for a block would time out.
  pair.Send(Bytes('a', 300));
  EXPECT_EQ(ReadOnce(*reader, 300), Bytes('a', 300));
  EXPECT_EQ(reader->MetaBytesRecieved(), 0u);
  EXPECT_FALSE(reader->GetMetaData());
}

TEST_F(ICYReaderTest, EmptyBlockKeepsTheCurrentRecord) {
  auto reader = std::make_shared<ICYReader>(pair.server, 4);
  // Wire order for an interval of 4: audio, a 33-byte block with a title, audio, a zero length
  // byte, audio, a zero length byte.
  pair.Send("abcd" + Block("StreamTitle='X';", 2) + "efgh" + std::string(1, '\0') + "ijkl" +
            std::string(1, '\0'));
  EXPECT_EQ(ReadAll(*reader, 8), "abcdefgh");
  auto first = reader->GetMetaData();
  ASSERT_TRUE(first);
  EXPECT_EQ(ReadAll(*reader, 4), "ijkl");
  EXPECT_EQ(reader->GetMetaData(), first) << "a zero length byte makes no record";
  // The last zero byte is counted although no audio follows it, since it is taken in with the
  // audio that completes its interval.
  EXPECT_EQ(reader->MetaBytesRecieved(), 33u + 1u + 1u);
}

// One call spans many intervals; with an interval of one byte every stream byte is followed
// by a block, so a request of a whole read window crosses 8192 of them.
TEST_F(ICYReaderTest, OneByteIntervalAcrossAWholeWindow) {
  constexpr std::size_t kCount = 8192;
  auto reader = std::make_shared<ICYReader>(pair.server, 1);
  std::string wire;
  std::string expected;
  for (std::size_t i = 0; i < kCount; ++i) {
    const char c = static_cast<char>('a' + i % 26);
    expected += c;
    wire += c;
    // A zero length byte is a complete block without text. The one real title sits deep in the
    // window, so it shows that blocks are still parsed after thousands of intervals in the same
    // request.
    wire += i == 5000 ? Block("StreamTitle='Deep';", 2) : std::string(1, '\0');
  }
  // The sender runs beside the reader because a full socket buffer could otherwise block the send
  // before any read starts.
  std::thread sender([&] { pair.Send(wire); });
  EXPECT_EQ(ReadAll(*reader, kCount), expected);
  sender.join();
  ASSERT_TRUE(reader->GetMetaData());
  EXPECT_EQ(reader->GetMetaData()->song, "Deep");
  // 8191 blocks of one byte and one of 33.
  EXPECT_EQ(reader->MetaBytesRecieved(), kCount - 1 + 33);
}

TEST_F(ICYReaderTest, StreamAndBlocksArrivingByteByByte) {
  auto reader = std::make_shared<ICYReader>(pair.server, 10);
  const std::string wire = Bytes('a', 10) + Block("StreamTitle='Slow';", 2) + Bytes('b', 10) +
                           std::string(1, '\0') + Bytes('c', 5);
  std::thread sender([&] {
    for (char c : wire) {
      pair.Send(std::string(1, c));
      // The pause makes it likely that the length byte, the text and the padding arrive in
      // separate receives, so the reader must carry on inside a half-read block.
      std::this_thread::sleep_for(1ms);
    }
  });
  EXPECT_EQ(ReadAll(*reader, 25), Bytes('a', 10) + Bytes('b', 10) + Bytes('c', 5));
  sender.join();
  ASSERT_TRUE(reader->GetMetaData());
  EXPECT_EQ(reader->GetMetaData()->song, "Slow");
}

TEST_F(ICYReaderTest, NoIntervalPassesEveryByte) {
  // An interval of 0 means that the encoder sends no blocks, so all 133 bytes count as audio, even
  // those that look like a block.
  auto reader = std::make_shared<ICYReader>(pair.server, 0);
  const std::string wire = Bytes('a', 100) + Block("StreamTitle='not a block';", 2);
  pair.Send(wire);
  EXPECT_EQ(ReadAll(*reader, wire.size()), wire);
  EXPECT_FALSE(reader->GetMetaData());
}

// The audio before a block that ends the stream came whole: it is handed on, and the next read
// ends the stream with the block's failure and its reason.
TEST_F(ICYReaderTest, RefusedBlocksEndTheStreamAfterTheAudioBeforeThem) {
  struct Case {
    const char* name;
    std::string block;
  };
  // In all three the length byte is valid and the announced bytes arrive whole; the text alone is
  // the cause of the refusal.
  const std::vector<Case> cases = {
      {"text begins with a lower-case t", Block("title='x';", 1)},
      {"a full block of neither pairs nor a title", std::string(1, '\1') + Bytes('S', 16)},
      {"neither pairs nor a title", Block("StreamTitle=x", 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackPair own;
    // The tap is in place before any byte is sent, so the log line cannot come too early to be
    // seen.
    testsupport::EventLogTap log;
    auto reader = std::make_shared<ICYReader>(own.server, 4);
    own.Send("abcd" + c.block + "efgh");
    // Eight bytes are asked for and the refused block lies after four. The failure is held back
    // for the next call, or these four bytes would be lost.
    EXPECT_EQ(ReadOnce(*reader, 8), "abcd");
    EXPECT_EQ(ReadOnce(*reader, 8), "<-1>");
    EXPECT_STREQ(reader->TakeFailureReason(), ICYReader::kRefusedBlock);
    EXPECT_NE(log.WaitForLine(kAckLine, 3s), "");
  }
}

TEST_F(ICYReaderTest, ReceiveFailuresAreAnswered) {
  ICYReader::SetReceiveTimeout(1);
  {
    SCOPED_TRACE("nothing arrives");
    auto reader = std::make_shared<ICYReader>(pair.server, 100);
    // The connection stays open, so the missing bytes end in a time-out and not in an end of
    // stream.
    pair.Send("abc");
    EXPECT_EQ(ReadAll(*reader, 10), "abc<-2>");
  }
  {
    SCOPED_TRACE("the encoder closes inside a block");
    LoopbackPair own;
    testsupport::EventLogTap log;
    auto reader = std::make_shared<ICYReader>(own.server, 4);
    // The length byte promises 32 bytes, but 8 come before the close. The answer is 0, as for any
    // close, yet the log line is still written.
    own.Send("abcd" + std::string(1, '\2') + "StreamTi");
    own.CloseClient();
    EXPECT_EQ(ReadOnce(*reader, 8), "abcd");
    EXPECT_EQ(ReadOnce(*reader, 8), "<0>");
    EXPECT_NE(log.WaitForLine(kAckLine, 3s), "");
  }
  {
    SCOPED_TRACE("the encoder closes inside the stream bytes");
    LoopbackPair own;
    auto reader = std::make_shared<ICYReader>(own.server, 0);
    own.Send("abc");
    own.CloseClient();
    EXPECT_EQ(ReadAll(*reader, 10), "abc<0>");
  }
}

// Calls the parser directly; the connection is there because the constructor takes a socket. The
// table covers decoding of '+' and percent codes, names in either case, repeated names where the
// last one wins, and damaged fields that are skipped while the rest is kept.
TEST(ICYReaderParse, BlockTexts) {
  struct Case {
    std::string text;
    bool accepted;
    std::string song;
    std::string url;
    std::map<std::string, std::string> tags;
  };
  const std::vector<Case> cases = {
      {"StreamTitle='Artist - Song';StreamUrl='%2Flive';Genre='Rock';",
       true,
       "Artist - Song",
       "/live",
       {{"Genre", "Rock"}}},
      {"StreamTitle='AC%2FDC+Live';", true, "AC/DC Live", "", {}},
      {"STREAMTITLE='Caps';streamurl='u';", true, "Caps", "u", {}},
      {"Key='1';Key='2';", true, "", "", {{"Key", "2"}}},
      {"StreamTitle='';", true, "", "", {}},
      {"StreamTitle=';Other='v';", true, "", "", {{"Other", "v"}}},
      {"StreamTitle='A';Broken", true, "A", "", {}},
      {"foo=bar;", true, "", "", {}},
      {"x'title='Legacy'", true, "Legacy", "", {}},
      // A decoded apostrophe cannot end its field in the blocks listeners get.
      {"StreamTitle='a%27%3BStreamUrl%3D%27http://evil.example/%27%3B';",
       true,
       "a\xE2\x80\x99;StreamUrl=\xE2\x80\x99http://evil.example/\xE2\x80\x99;",
       "",
       {}},
      {"StreamTitle='Don%27t+Stop+%E2%80%93+Caf%C3%A9';",
       true,
       "Don\xE2\x80\x99t Stop \xE2\x80\x93 Caf\xC3\xA9",
       "",
       {}},
      // A title that is not UTF-8 is read as Latin-1, as the pages read it.
      {"StreamTitle='Don%27t+Caf%E9';", true, "Don\xE2\x80\x99t Caf\xC3\xA9", "", {}},
      {"x'title='Cr\xE8me'", true, "Cr\xC3\xA8me", "", {}},
      {"StreamTitle='t';StreamUrl='http://a/%27%3BStreamTitle%3D%27x';",
       true,
       "t",
       "http://a/%27;StreamTitle=%27x",
       {}},
      {"no pairs here", false, "", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    LoopbackPair pair;
    ICYReader reader(pair.server, 0);
    // The parser gets a copy, so c.text stays unchanged for the comparison with raw below.
    std::string text = c.text;
    ASSERT_EQ(reader.parse_meta_data(text), c.accepted);
    auto record = reader.GetMetaData();
    if (!c.accepted) {
      EXPECT_FALSE(record);
      continue;
    }
    ASSERT_TRUE(record);
    EXPECT_EQ(record->song, c.song);
    EXPECT_EQ(record->url, c.url);
    EXPECT_EQ(record->tags, c.tags);
    // The raw text is compared for texts with a semicolon, and there it is the text as sent,
    // before decoding. The accepted texts without one are the two that have "title=" after other
    // characters; their raw text is not checked.
    if (c.text.find(';') != std::string::npos) {
      EXPECT_EQ(std::string(record->raw.begin(), record->raw.end()), c.text);
    }
  }
}

} // namespace
