// Encoders that send garbage: zeros and random bytes as MPEG audio, a refused metadata block,
// Ogg cut in the middle of a page, a flood of long titles. Each source ends or plays on as its
// format allows, the server survives, a listener of another mount plays on with intact frames,
// and the garbage mount takes a new encoder afterwards.

#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/FaultLoad.h"
#include "support/MediaFixtures.h"
#include "support/StreamE2E.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::FaultServer;
using testsupport::IcyEncoder;
using testsupport::StreamListener;

constexpr const char* kMounts = "SourceMount1=/live\nSourceUser1=deejay\nSourcePass1=secret\n"
                                "SourceMount2=/junk\nSourceUser2=junk\nSourcePass2=junkpass\n";
constexpr const char* kJunkLogin = "junk:junkpass";
constexpr std::size_t kMountInterval = 8192;
constexpr std::size_t kFloodInterval = 256;
constexpr std::size_t kLongestBlockText = 255 * 16 - 1; // one NUL must remain

std::string RandomBytes(std::size_t count) {
  std::mt19937 random(1234);
  std::string bytes(count, '\0');
  for (char& c : bytes) {
    c = static_cast<char>(random() & 0xFF);
  }
  return bytes;
}

// MP3 with a full-length ICY block after every kFloodInterval bytes, each with a new title.
// The audio is cut to whole intervals, so that a following part stays in step.
std::string TitleFlood(std::string audio) {
  audio.resize(audio.size() / kFloodInterval * kFloodInterval);
  std::string out;
  int block = 0;
  for (std::size_t at = 0; at < audio.size(); at += kFloodInterval) {
    out += audio.substr(at, kFloodInterval);
    std::string text = "StreamTitle='Flood " + std::to_string(block++) + " ";
    text.append(kLongestBlockText - text.size() - 2, 'x');
    text += "';";
    text.resize(255 * 16, '\0');
    out += static_cast<char>(255);
    out += text;
  }
  return out;
}

struct Garbage {
  const char* name;
  std::string header;   // the encoder's header lines after the login
  std::string bytes;    // what it sends then
  bool close_after;     // the encoder hangs up after sending
  const char* end_line; // the source's last line in the event log
};

std::vector<Garbage> GarbageCases() {
  std::vector<Garbage> cases;
  const std::string mpeg = "content-type:audio/mpeg\r\n\r\n";
  // The cause in words: the connection's last error number would tell nothing true here.
  cases.push_back(
      {"zeros_as_mpeg", mpeg, std::string(20000, '\0'), false,
       "> Source Disconnected [Error: No MPEG audio frame in 8192 bytes of input] (A: "});
  cases.push_back({"random_as_mpeg", mpeg, RandomBytes(256 * 1024), true, "> Source Disconnected"});
  std::string refused_block = testsupport::Mp3Frames(1).substr(0, 4096);
  refused_block += static_cast<char>(2);
  refused_block += std::string(32, 'X');
  cases.push_back({"block_without_title", "content-type:audio/mpeg\r\nicy-metaint:4096\r\n\r\n",
                   refused_block, false,
                   "> Source Disconnected [Error: Refused ICY metadata block (not "
                   "StreamTitle='...'; pairs)] (A: "});
  cases.push_back(
      {"title_flood",
       "content-type:audio/mpeg\r\nicy-metaint:" + std::to_string(kFloodInterval) + "\r\n\r\n",
       TitleFlood(testsupport::Mp3Frames(2)), true, "> Source Disconnected Gracefully"});
  const std::string ogg_path = testsupport::MediaFixturePath("vorbis.ogg");
  if (!ogg_path.empty()) {
    std::string ogg = testsupport::ReadFile(ogg_path);
    // A cut that is no page boundary: the next "OggS" lies further on.
    std::size_t cut = ogg.size() / 2;
    while (cut < ogg.size() && ogg.compare(cut, 4, "OggS") == 0) {
      ++cut;
    }
    ogg.resize(cut + 7);
    cases.push_back({"truncated_ogg", "content-type:application/ogg\r\n\r\n", ogg, true,
                     "> Source Disconnected Gracefully"});
  }
  return cases;
}

std::unique_ptr<IcyEncoder> JunkEncoder(int port) {
  std::unique_ptr<IcyEncoder> encoder;
  testsupport::WaitFor(
      [&] {
        encoder = std::make_unique<IcyEncoder>(port, kJunkLogin);
        return encoder->accepted();
      },
      10s);
  return encoder;
}

// Reads `more` bytes further and checks that what the listener has is whole ICY blocks around
// whole MP3 frames.
void ExpectPlaysOn(StreamListener& listener, std::size_t more) {
  const std::size_t before = listener.body.size();
  listener.ReadBody(before + more, 10s);
  EXPECT_GE(listener.body.size(), before + more) << "the listener of /live stalled";
  EXPECT_FALSE(listener.closed);
  std::string audio;
  std::vector<std::string> blocks;
  ASSERT_TRUE(testsupport::ParseIcyStream(listener.body, kMountInterval, &audio, &blocks));
  std::size_t frames = 0;
  EXPECT_TRUE(testsupport::Mp3FramesIntact(audio, &frames)) << "after " << frames << " frames";
}

TEST(FaultSource, GarbageEndsOnlyItsOwnSource) {
  if (!testsupport::HaveMedia()) {
    GTEST_SKIP() << "ffmpeg is missing";
  }
  const std::vector<Garbage> cases = GarbageCases();
  FaultServer server(kMounts);
  ASSERT_TRUE(server.Ready());
  auto push = testsupport::PushMp3(server.port(), "/live", "deejay", "secret", false, 60);
  ASSERT_TRUE(testsupport::WaitForLive(server.port(), "/live", 15s)) << server.EventLog();
  StreamListener listener(server.port(), "GET /live HTTP/1.0\r\nIcy-MetaData: 1\r\n\r\n");
  ASSERT_TRUE(listener.ReadHeader(5s));
  ASSERT_EQ(listener.Header("icy-metaint"), std::to_string(kMountInterval));

  for (const Garbage& garbage : cases) {
    SCOPED_TRACE(garbage.name);
    const std::size_t ends_before = server.CountInLog(garbage.end_line);
    auto encoder = JunkEncoder(server.port());
    ASSERT_TRUE(encoder && encoder->accepted()) << server.EventLog();
    encoder->Send(garbage.header);
    encoder->Send(garbage.bytes);
    if (garbage.close_after) {
      encoder->Close();
    }
    EXPECT_TRUE(testsupport::WaitFor(
        [&] { return server.CountInLog(garbage.end_line) > ends_before; }, 10s))
        << server.EventLog();
    encoder.reset();
    ASSERT_TRUE(server.Alive());

    // The mount is idle again: no source to listen to, and a new encoder is taken.
    EXPECT_TRUE(testsupport::WaitFor(
        [&] {
          StreamListener probe(server.port(), "GET /junk HTTP/1.0\r\n\r\n");
          return probe.ReadHeader(2s) && probe.header.find(" 503 ") != std::string::npos;
        },
        10s));
    auto again = JunkEncoder(server.port());
    EXPECT_TRUE(again && again->accepted()) << "the mount still holds the garbage source";
    ExpectPlaysOn(listener, 16 * 1024);
  }
}

// A listener of a flooded mount gets every title change as a well-formed block, while the
// encoder floods.
TEST(FaultSource, TitleFloodReachesAListenerInWholeBlocks) {
  if (!testsupport::HaveMedia()) {
    GTEST_SKIP() << "ffmpeg is missing";
  }
  FaultServer server(kMounts);
  ASSERT_TRUE(server.Ready());
  auto encoder = JunkEncoder(server.port());
  ASSERT_TRUE(encoder && encoder->accepted());
  encoder->Send("content-type:audio/mpeg\r\nicy-metaint:" + std::to_string(kFloodInterval) +
                "\r\n\r\n");
  const std::string flood = TitleFlood(testsupport::Mp3Frames(2));
  encoder->Send(flood);
  ASSERT_TRUE(testsupport::WaitForLive(server.port(), "/junk", 10s)) << server.EventLog();
  StreamListener listener(server.port(), "GET /junk HTTP/1.0\r\nIcy-MetaData: 1\r\n\r\n");
  ASSERT_TRUE(listener.ReadHeader(5s));
  encoder->Send(flood);
  listener.ReadBody(3 * kMountInterval, 10s);
  std::string audio;
  std::vector<std::string> blocks;
  ASSERT_TRUE(testsupport::ParseIcyStream(listener.body, kMountInterval, &audio, &blocks));
  ASSERT_FALSE(blocks.empty());
  for (const auto& block : blocks) {
    EXPECT_EQ(testsupport::StreamTitle(block).rfind("Flood ", 0), 0u) << block.substr(0, 40);
  }
  std::size_t frames = 0;
  EXPECT_TRUE(testsupport::Mp3FramesIntact(audio, &frames)) << "after " << frames << " frames";
}

} // namespace
