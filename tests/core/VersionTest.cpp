#include "core/Version.h"

#include <gtest/gtest.h>

namespace {

TEST(Version, IdentificationTexts) {
  using namespace quillmoor;
  EXPECT_EQ(VersionText(), "1.1.0 beta");
  EXPECT_EQ(ServerIdent(), "Quillmoor Distributed Network Media Server/1.1.0 beta (Linux 64-bit)");
  EXPECT_EQ(RelayUserAgent(),
            "Quillmoor Distributed Network Media Server/1.1.0 beta (Linux 64-bit)(Shoutcast "
            "compatible)");
  EXPECT_EQ(DirectoryUserAgent(), "Quillmoor/1.1.0 beta (Linux 64-bit)");
  EXPECT_EQ(BannerLine(),
            "/** Quillmoor Distributed Network Multimedia Server/1.1.0 beta(Linux 64-bit)");
  EXPECT_EQ(W3CSoftwareLine(), "#Software:  Quillmoor Distributed Network Media Server 1.1.0 beta");
  EXPECT_EQ(AboutText(), "Quillmoor Multimedia Server version 1.1.0 beta (Linux 64-bit)");
}

} // namespace
