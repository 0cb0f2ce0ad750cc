#include "media/FileReader.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "media/AacBuffer.h"
#include "media/MpegBuffer.h"
#include "media/OggBuffer.h"
#include "support/CutterHarness.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

namespace {

TEST(FileReader, ReadsUntilTheEndAndThenAnswersZero) {
  testsupport::ScopedWorkDir work;
  testsupport::WriteFile("ten.bin", std::string("0123456789"));
  testsupport::WriteFile("empty.bin", "");

  FileReader reader("ten.bin");
  std::vector<char> window(16, '.');
  EXPECT_EQ(reader.Read(window.data(), 0, 4), 4);
  EXPECT_EQ(reader.Read(window.data(), 4, 4), 4);
  EXPECT_EQ(reader.Read(window.data(), 8, 4), 2); // the read that meets the end
  EXPECT_EQ(std::string(window.begin(), window.end()), "0123456789......");
  EXPECT_EQ(reader.Read(window.data(), 10, 4), 0);
  EXPECT_EQ(reader.Read(window.data(), 10, 4), 0);
  EXPECT_TRUE(reader.GetIP().empty());
  EXPECT_FALSE(reader.GetSocket());
  EXPECT_FALSE(reader.GetMetaData());

  // A read that ends exactly at the end of the file sees the end only at the next read.
  FileReader exact("ten.bin");
  EXPECT_EQ(exact.Read(window.data(), 0, 10), 10);
  EXPECT_EQ(exact.Read(window.data(), 0, 10), 0);

  FileReader empty("empty.bin");
  EXPECT_EQ(empty.Read(window.data(), 0, 4), 0);

  for (const char* unreadable : {"missing.bin", "."}) {
    SCOPED_TRACE(unreadable);
    FileReader missing(unreadable);
    EXPECT_EQ(missing.Read(window.data(), 0, 4), -1);
    EXPECT_EQ(missing.Read(window.data(), 0, 4), -1);
  }
}

TEST(FileReader, FeedsACutterFromDisk) {
  testsupport::ScopedWorkDir work;
  {
    // A file that cannot be opened fails the first fill, and nothing is cut.
    auto cutter = std::make_shared<MpegBuffer>(std::make_shared<FileReader>("missing.mp3"));
    const auto run = testsupport::CutAll(cutter, 5);
    EXPECT_EQ(run.end, PacketBuffer::FAILED);
    EXPECT_TRUE(run.packets.empty());
  }
  if (!testsupport::HaveMedia()) {
    GTEST_SKIP() << "ffmpeg/ffprobe not installed";
  }
  // An intro file cut short in its last frame or page: the incomplete rest is dropped and the
  // end of the file ends the fill.
  struct Case {
    const char* fixture;
    std::function<std::shared_ptr<PacketBuffer>(std::shared_ptr<MediaReader>)> make;
  } cases[] = {
      {"mp3-44100-stereo.mp3", [](auto r) { return std::make_shared<MpegBuffer>(r); }},
      {"aac-44100-stereo.aac", [](auto r) { return std::make_shared<AacBuffer>(r); }},
      {"vorbis.ogg", [](auto r) { return std::make_shared<OggBuffer>(r); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    const std::string path = testsupport::MediaFixturePath(c.fixture);
    ASSERT_FALSE(path.empty());
    const std::vector<char> file = testsupport::ReadBytes(path);
    const auto whole = testsupport::CutAll(c.make(std::make_shared<FileReader>(path)), file.size());
    ASSERT_GE(whole.packets.size(), 3u);

    const uint64_t last = whole.packets.back()->size;
    testsupport::WriteFile("cut",
                           std::string(file.begin(), file.end() - static_cast<long>(last / 2)));
    const auto cut = testsupport::CutAll(c.make(std::make_shared<FileReader>("cut")), file.size());
    EXPECT_EQ(cut.end, PacketBuffer::END_OF_STREAM);
    std::vector<uint64_t> expected = testsupport::Sizes(whole.packets);
    expected.pop_back();
    EXPECT_EQ(testsupport::Sizes(cut.packets), expected);
  }
}

} // namespace
