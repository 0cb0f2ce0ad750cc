#include "stream/Mount.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/Config.h"
#include "core/MimeTypes.h"
#include "media/AacBuffer.h"
#include "media/MpegBuffer.h"
#include "media/OggBuffer.h"
#include "packet/PacketBuffer.h"
#include "support/ConfigTestSupport.h"
#include "support/EncoderPeers.h"
#include "support/EventLogTap.h"
#include "support/MediaFixtures.h"
#include "support/MountTestSupport.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::AddSourceGroup;
using testsupport::FakeSource;

constexpr const char* kMp3Fixture = "mp3-44100-stereo.mp3";

// The extension table the server loads from its MIME file.
class MimeEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    dir_ = std::make_unique<testsupport::TempDir>();
    const std::string file = dir_->file("mime.types");
    // Some extensions as the system's own table writes them: audio/aac and audio/ogg.
    testsupport::WriteFile(file, "audio/mpeg mp3\naudio/aacp aac\napplication/ogg ogg\n"
                                 "audio/aac adts\naudio/ogg oga opus\ntext/plain txt\n");
    Config::Get("MimeFile", true)->SetValue(file);
    MimeTypes::Init();
  }
  void TearDown() override { dir_.reset(); }

private:
  std::unique_ptr<testsupport::TempDir> dir_;
};

const auto* const kMime = ::testing::AddGlobalTestEnvironment(new MimeEnvironment);

std::vector<char> Replay(const std::shared_ptr<PacketBuffer>& buffer) {
  auto collector = std::make_shared<testsupport::PacketCollector>();
  buffer->AddListener(collector, PacketBuffer::Join::BURST);
  buffer->RemoveListener(collector);
  return testsupport::Concatenate(collector->Packets());
}

class MountIntroTest : public ::testing::Test {
protected:
  void SetUp() override { testsupport::ResetConfigTree(); }
  void TearDown() override { testsupport::ResetConfigTree(); }

  std::shared_ptr<Mount> MakeMount(const testsupport::KeyValues& values = {}) {
    return std::make_shared<Mount>("/live", 1, AddSourceGroup("1", values));
  }
  std::shared_ptr<PacketBuffer> Intro(Mount& mount) {
    int index = 0;
    return mount.GetNextPacketBuffer(index);
  }

  testsupport::TempDir dir_;
};

// The file's MIME type chooses the cutter; the whole file is kept and replayed to a joining
// listener unchanged.
TEST_F(MountIntroTest, LoadsTheWholeFileWithTheCutterOfItsType) {
  if (!testsupport::HaveMedia()) {
    GTEST_SKIP() << "ffmpeg is missing";
  }
  const std::vector<char> mp3 = testsupport::ReadBytes(testsupport::MediaFixturePath(kMp3Fixture));
  ASSERT_FALSE(mp3.empty());
  testsupport::WriteFile(dir_.file("intro.mp3"), std::string(mp3.begin(), mp3.end()));
  const std::string text(1200, 'q');
  testsupport::WriteFile(dir_.file("intro.txt"), text);
  testsupport::WriteFile(dir_.file("empty.mp3"), "");
  testsupport::WriteFile(dir_.file("words.mp3"), std::string(4000, 'w'));

  auto mount = MakeMount();
  ASSERT_TRUE(mount->SetIntroFile(dir_.file("intro.mp3")));
  std::shared_ptr<PacketBuffer> intro = Intro(*mount);
  ASSERT_TRUE(intro);
  EXPECT_TRUE(std::dynamic_pointer_cast<MpegBuffer>(intro)) << "audio/mpeg gives MPEG frames";
  EXPECT_EQ(intro->GetBufferCount(), testsupport::ProbePacketSizes(dir_.file("intro.mp3")).size());
  EXPECT_EQ(Replay(intro), mp3) << "every frame kept and replayed in order";

  auto generic = MakeMount();
  ASSERT_TRUE(generic->SetIntroFile(dir_.file("intro.txt")));
  const std::vector<std::shared_ptr<Buffer>> pieces = Intro(*generic)->GetBufferSnapShot();
  ASSERT_GE(pieces.size(), 2u);
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    EXPECT_EQ(pieces[i]->size, PacketBuffer::kGenericPacketSize) << "text/plain: 500-byte pieces";
  }

  struct Case {
    std::string file;
    bool result;
  } cases[] = {
      {"", true},
      {dir_.file("missing.mp3"), false},
      {dir_.file("empty.mp3"), false},
      {dir_.file("words.mp3"), false}, // no MPEG frame in it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto fresh = MakeMount();
    EXPECT_EQ(fresh->SetIntroFile(c.file), c.result);
    EXPECT_FALSE(Intro(*fresh));
    // Neither does any of them remove a loaded intro.
    EXPECT_EQ(mount->SetIntroFile(c.file), c.result);
    EXPECT_EQ(Intro(*mount), intro);
  }

  ASSERT_TRUE(mount->SetIntroFile(dir_.file("intro.txt")));
  EXPECT_NE(Intro(*mount), intro) << "a second intro replaces the first";
  EXPECT_EQ(Replay(Intro(*mount)).size(), Intro(*mount)->GetBufferSize());
}

// Types that name an audio format in other words (audio/aac, audio/ogg) choose its cutter too;
// a name whose type names no format (no table, an unlisted extension) leaves the choice to the
// file's first bytes, after an ID3 tag in front of them. The generic 500-byte pieces would cut
// the intro's last frame where the live stream begins.
TEST_F(MountIntroTest, CutterOfTheFormatByTypeOrByContent) {
  if (!testsupport::HaveMedia()) {
    GTEST_SKIP() << "ffmpeg is missing";
  }
  auto bytes = [](const std::string& fixture) {
    const std::vector<char> b = testsupport::ReadBytes(testsupport::MediaFixturePath(fixture));
    return std::string(b.begin(), b.end());
  };
  const std::string mp3 = bytes(kMp3Fixture);
  const std::string aac = bytes("aac-44100-stereo.aac");
  const std::string ogg = bytes("opus.ogg");
  ASSERT_FALSE(mp3.empty() || aac.empty() || ogg.empty());
  // An ID3v2.3 tag of 20 bytes whose body looks like frame headers.
  std::string tag("ID3\x03\x00\x00\x00\x00\x00\x14", 10);
  for (int i = 0; i < 5; ++i) {
    tag += "\xFF\xFB\x90\x64";
  }
  enum Kind { MPEG, AAC, OGG, GENERIC };
  struct Case {
    const char* name;
    std::string content;
    Kind kind;
    std::string replay; // what a joining listener gets, when it is not the content itself
  } cases[] = {
      {"intro.adts", aac, AAC, ""},        {"intro.opus", ogg, OGG, ""},
      {"intro.bin", mp3, MPEG, ""},        {"intro", aac, AAC, ""},
      {"intro.dat", ogg, OGG, ""},         {"tagged.bin", tag + mp3, MPEG, mp3},
      {"intro.mp3", tag + mp3, MPEG, mp3}, {"intro.txt", std::string(1200, 'q'), GENERIC, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::WriteFile(dir_.file(c.name), c.content);
    auto mount = MakeMount();
    ASSERT_TRUE(mount->SetIntroFile(dir_.file(c.name)));
    std::shared_ptr<PacketBuffer> intro = Intro(*mount);
    ASSERT_TRUE(intro);
    EXPECT_EQ(std::dynamic_pointer_cast<MpegBuffer>(intro) != nullptr, c.kind == MPEG);
    EXPECT_EQ(std::dynamic_pointer_cast<AacBuffer>(intro) != nullptr, c.kind == AAC);
    EXPECT_EQ(std::dynamic_pointer_cast<OggBuffer>(intro) != nullptr, c.kind == OGG);
    if (c.kind != GENERIC) {
      const std::vector<char> replay = Replay(intro);
      EXPECT_EQ(std::string(replay.begin(), replay.end()), c.replay.empty() ? c.content : c.replay);
    }
  }
}

// An intro's times come from its frames or pages: each packet begins where the ones before it
// end, and the whole plays as long as ffprobe says the file does. A file of no known format
// tells none; neither does a buffer that is no longer the mount's intro.
TEST_F(MountIntroTest, IntroTimesFollowTheFramesOrPagesOfEachFormat) {
  if (!testsupport::HaveMedia()) {
    GTEST_SKIP() << "ffmpeg is missing";
  }
  struct Case {
    const char* file;
    const char* encode; // ffmpeg arguments after the input
  } cases[] = {
      {"intro.mp3", "-ac 2 -c:a libmp3lame -b:a 128k"},
      {"mono.mp3", "-ar 22050 -ac 1 -c:a libmp3lame -q:a 5"},
      {"intro.aac", "-ac 2 -c:a aac -b:a 96k -f adts"},
      {"intro.ogg", "-ac 2 -c:a libvorbis -b:a 64k"},
      {"intro.opus", "-ac 2 -c:a libopus -b:a 64k"},
  };
  auto mount = MakeMount();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string file = dir_.file(c.file);
    testsupport::Run("ffmpeg -hide_banner -loglevel error -f lavfi -i sine=frequency=440:d=3 " +
                     std::string(c.encode) + " " + file);
    const double probed = std::stod(
        testsupport::Run("ffprobe -v error -show_entries format=duration -of csv=p=0 " + file));
    ASSERT_TRUE(mount->SetIntroFile(file));
    const std::shared_ptr<PacketBuffer> intro = Intro(*mount);
    const std::shared_ptr<const Mount::IntroTimes> times = mount->GetIntroTimes(intro.get());
    ASSERT_TRUE(times);
    EXPECT_NEAR(times->length_ms, probed * 1000, 60);
    const std::vector<std::shared_ptr<Buffer>> packets = intro->GetBufferSnapShot();
    ASSERT_EQ(times->starts_ms.size(), packets.size());
    std::uint32_t before = 0;
    for (const auto& packet : packets) {
      EXPECT_GE(times->StartOf(*packet), before);
      before = times->StartOf(*packet);
    }
    EXPECT_EQ(times->StartOf(*packets.front()), 0u);
    EXPECT_LT(times->StartOf(*packets.back()), times->length_ms);
    EXPECT_GT(times->StartOf(*packets.back()), times->length_ms - 1100)
        << "the last packet plays at the end";
  }
  const std::shared_ptr<PacketBuffer> earlier = Intro(*mount);
  testsupport::WriteFile(dir_.file("intro.txt"), std::string(1200, 't'));
  ASSERT_TRUE(mount->SetIntroFile(dir_.file("intro.txt")));
  EXPECT_FALSE(mount->GetIntroTimes(Intro(*mount).get())) << "text tells no duration";
  EXPECT_FALSE(mount->GetIntroTimes(earlier.get())) << "no longer the intro";
}

// An Ogg page with its granule position at `granule` and one packet of `body`.
std::string OggPage(unsigned char flags, std::uint64_t granule, std::uint32_t sequence,
                    const std::string& body) {
  std::string page = std::string("OggS", 4) + '\0' + static_cast<char>(flags);
  for (int i = 0; i < 8; ++i) {
    page += static_cast<char>((granule >> (8 * i)) & 0xFF);
  }
  page += std::string("\x51\x4d\x00\x01", 4); // serial
  for (int i = 0; i < 4; ++i) {
    page += static_cast<char>((sequence >> (8 * i)) & 0xFF);
  }
  page += std::string(4, '\0'); // checksum, which the cutter does not read
  page += static_cast<char>(1);
  page += static_cast<char>(body.size());
  return page + body;
}

// An Ogg intro whose granule positions claim far more than its pages play (one recorded from a
// stream joined in its middle claims the moment it joined; this one, with a page whose granule
// position is near 50 days, used to be refused) is loaded and timed by its pages, with a line
// that tells what it claimed.
TEST_F(MountIntroTest, OggIntroIsTimedByItsPagesWhateverItsGranulesClaim) {
  const std::string leap = dir_.file("leap.opus");
  // Pre-skip 312 samples, then one packet of a 20 ms frame.
  testsupport::WriteFile(
      leap, OggPage(0x02, 0, 0, std::string("OpusHead\x01\x02\x38\x01\x80\xbb\0\0\0\0\0", 19)) +
                OggPage(0x00, 0, 1, std::string("OpusTags\0\0\0\0\0\0\0\0", 16)) +
                OggPage(0x00, 48ULL * 4294968000ULL, 2, "\xf8"));
  testsupport::EventLogTap log;
  auto mount = MakeMount();
  ASSERT_TRUE(mount->SetIntroFile(leap));
  const std::shared_ptr<PacketBuffer> intro = Intro(*mount);
  ASSERT_TRUE(intro);
  const std::shared_ptr<const Mount::IntroTimes> times = mount->GetIntroTimes(intro.get());
  ASSERT_TRUE(times);
  EXPECT_EQ(times->length_ms, 13u) << "20 ms less the pre-skip";
  EXPECT_EQ(times->starts_ms, (std::vector<std::uint32_t>{0, 0, 0}));
  EXPECT_NE(log.WaitForLine("Intro file " + leap +
                                ": its granule positions claim 4294967980 ms more than its pages "
                                "play; it is timed by its pages (13 ms)",
                            3s),
            "")
      << ::testing::PrintToString(log.Lines());
}

// FIFOs, devices, folders and files above the size limit are refused with a line, and the
// thread that asked is never held up.
TEST_F(MountIntroTest, RefusesWhatIsNotASmallRegularFile) {
  const std::string fifo = dir_.file("intro.mp3");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string huge = dir_.file("huge.txt");
  testsupport::WriteFile(huge, "x");
  ASSERT_EQ(truncate(huge.c_str(), static_cast<off_t>(Mount::kMaxIntroFileSize + 1)), 0);

  struct Case {
    std::string file;
    std::string line;
  } cases[] = {
      {fifo, "Intro file " + fifo + " refused: not a regular file"},
      {"/dev/zero", "Intro file /dev/zero refused: not a regular file"},
      {dir_.path(), "Intro file " + dir_.path() + " refused: not a regular file"},
      {huge, "Intro file " + huge + " refused: larger than 16777216 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    testsupport::EventLogTap log;
    auto mount = MakeMount();
    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(mount->SetIntroFile(c.file));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
    EXPECT_FALSE(Intro(*mount));
    EXPECT_NE(log.WaitForLine(c.line, 3s), "") << ::testing::PrintToString(log.Lines());
  }
}

TEST_F(MountIntroTest, BufferIndexOfJoiningReceivers) {
  testsupport::WriteFile(dir_.file("intro.txt"), std::string(1500, 'i'));
  auto mount = MakeMount();

  // Without an intro nothing is handed out and the index stays.
  for (int start : {-1, 0}) {
    int index = start;
    EXPECT_FALSE(mount->GetNextPacketBuffer(index));
    EXPECT_EQ(index, start);
  }

  ASSERT_TRUE(mount->SetIntroFile(dir_.file("intro.txt")));
  struct Case {
    bool connected;
    int index;
    int after;
  } cases[] = {
      {false, 0, -1}, {false, -1, -1}, {false, 1, -1}, {true, 0, 1},
      {true, 1, -1},  {true, -1, -1},  {true, 5, -1},
  };
  auto source = std::make_shared<FakeSource>("Live");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.connected) + " " + std::to_string(c.index));
    if (c.connected && !mount->IsConnected()) {
      mount->AddSource(source);
      source->Connect();
    }
    ASSERT_EQ(mount->IsConnected(), c.connected);
    int index = c.index;
    EXPECT_TRUE(mount->GetNextPacketBuffer(index));
    EXPECT_EQ(index, c.after);
  }
  source->Disconnect();
}

// The constructor loads the Intro setting (own group, else Default); the end of the mount
// thread drops the reader and the content type but keeps the intro for the next run.
TEST_F(MountIntroTest, IntroFromSettingsSurvivesTheEndOfTheThread) {
  testsupport::WriteFile(dir_.file("own.txt"), std::string(700, 'o'));
  testsupport::WriteFile(dir_.file("default.txt"), std::string(1200, 'd'));
  testsupport::SetDefaults({{"Intro", dir_.file("default.txt")}});

  auto own = MakeMount({{"Intro", dir_.file("own.txt")}});
  auto fallback = std::make_shared<Mount>("/other", 2, AddSourceGroup("2", {{"Intro", ""}}));
  ASSERT_TRUE(Intro(*own));
  ASSERT_TRUE(Intro(*fallback));
  // Whole 500-byte pieces of each file.
  EXPECT_EQ(Intro(*own)->GetBufferSize(), 500u);
  EXPECT_EQ(Intro(*fallback)->GetBufferSize(), 1000u) << "an empty own value takes Default's";

  auto source = std::make_shared<FakeSource>("Live");
  own->AddSource(source);
  source->Connect();
  EXPECT_EQ(own->ContentType(), "audio/mpeg");
  const std::shared_ptr<PacketBuffer> intro = Intro(*own);
  own->Start();
  own->WaitForStop();
  EXPECT_EQ(own->ContentType(), "application/octet-stream");
  EXPECT_FALSE(own->GetReader());
  EXPECT_EQ(Intro(*own), intro);
}

} // namespace
