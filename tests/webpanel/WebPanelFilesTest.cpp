// The files compiled into the panel: each path answers its bytes with its type, size and image
// dimensions; real tools accept them (pngcheck, icotool, an SWF parser); the browser libraries
// come from the pinned npm packages with their licenses; and the scripts kept
// beside them make exactly these bytes again.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/PanelExchange.h"
#include "support/TestSupport.h"
#include "webpanel/WebPanel.h"

namespace {

using testsupport::Body;
using testsupport::HeaderValue;
using testsupport::PanelExchange;
using testsupport::PanelRequest;
using testsupport::ReadFile;

const std::string kFilesDir = std::string(QUILLMOOR_SOURCE_DIR) + "/webpanel/files";

struct File {
  const char* path;
  const char* name; // in webpanel/files
  const char* type;
  std::size_t size;
  unsigned width; // of a PNG; 0 for the others
  unsigned height;
};

const std::vector<File> kFiles = {
    {"/favicon.ico", "favicon.ico", "image/vnd.microsoft.icon", 5430, 0, 0},
    {"/images/logo.png", "logo.png", "image/png", 11936, 96, 87},
    {"/images/quillmoor.png", "quillmoor.png", "image/png", 2039, 126, 30},
    {"/images/play.png", "play.png", "image/png", 2224, 20, 20},
    {"/images/stop.png", "stop.png", "image/png", 2058, 20, 20},
    {"/flash/quillmoor.swf", "quillmoor.swf", "application/x-shockwave-flash", 71810, 0, 0},
};

std::uint32_t BigEndian32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  }
  return value;
}

TEST(WebPanelFiles, EachPathAnswersItsFileWithTypeAndSize) {
  for (const File& file : kFiles) {
    SCOPED_TRACE(file.path);
    PanelExchange get(PanelRequest("GET", file.path));
    ASSERT_EQ(get.panel->ProcessRequest(), WebPanel::HANDLED);
    const std::string answer = get.Received();
    EXPECT_EQ(testsupport::StatusLine(answer), "HTTP/1.0 200 OK");
    EXPECT_EQ(HeaderValue(answer, "Content-Type"), file.type);
    EXPECT_EQ(HeaderValue(answer, "Content-Length"), std::to_string(file.size));
    EXPECT_EQ(HeaderValue(answer, "Cache-Control"), "no-store, no-cache, must-revalidate");
    const std::string body = Body(answer);
    ASSERT_EQ(body.size(), file.size);
    EXPECT_EQ(body, ReadFile(kFilesDir + "/" + file.name)) << "the build embeds the folder's file";
    if (file.width != 0) {
      ASSERT_EQ(body.substr(0, 16), std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16));
      EXPECT_EQ(BigEndian32(body, 16), file.width);
      EXPECT_EQ(BigEndian32(body, 20), file.height);
      EXPECT_EQ(body[24], 8) << "8 bits per sample";
      EXPECT_EQ(body[25], 6) << "RGBA";
    }

    PanelExchange head(PanelRequest("HEAD", file.path));
    ASSERT_EQ(head.panel->ProcessRequest(), WebPanel::HANDLED);
    const std::string headers = head.Received();
    EXPECT_EQ(HeaderValue(headers, "Content-Length"), std::to_string(file.size));
    EXPECT_EQ(Body(headers), "");
  }
  // The icon holds two 32-bit images, 16 and 32 pixels square; the player is a compressed
  // movie of version 12 that declares its uncompressed length.
  const std::string icon = ReadFile(kFilesDir + "/favicon.ico");
  EXPECT_EQ(icon.substr(0, 6), std::string("\0\0\1\0\2\0", 6));
  EXPECT_EQ(icon.substr(6, 1), "\x10");
  EXPECT_EQ(icon.substr(22, 1), "\x20");
  const std::string movie = ReadFile(kFilesDir + "/quillmoor.swf");
  EXPECT_EQ(movie.substr(0, 4), "CWS\x0c");
}

TEST(WebPanelFiles, BrowserLibrariesComeFromThePinnedPackagesWithTheirLicenses) {
  const std::string modules = std::string(QUILLMOOR_SOURCE_DIR) + "/node_modules/";
  struct Library {
    const char* path;
    std::string code;    // the package's file, as the page needs it
    std::string license; // what must come first
  };
  std::string swfobject = ReadFile(modules + "swfobject/index.js");
  const std::string kExport = "module.exports=swfobject;";
  ASSERT_NE(swfobject.find(kExport), std::string::npos);
  swfobject.erase(swfobject.find(kExport), kExport.size());
  std::string jquery = ReadFile(modules + "jquery/dist/jquery.min.js");
  jquery.erase(jquery.find("\n//# sourceMappingURL="));
  const Library libraries[] = {
      {"/scripts/jquery.min.js", jquery,
       "/*!\n" + ReadFile(modules + "jquery/MIT-LICENSE.txt") + "*/\n"},
      {"/scripts/swfobject.js", swfobject,
       "/*\tSWFObject v2.2 <http://code.google.com/p/swfobject/> \n\tis released under the MIT "
       "License"},
  };
  for (const Library& library : libraries) {
    SCOPED_TRACE(library.path);
    PanelExchange get(PanelRequest("GET", library.path));
    ASSERT_EQ(get.panel->ProcessRequest(), WebPanel::HANDLED);
    const std::string answer = get.Received();
    EXPECT_EQ(HeaderValue(answer, "Content-Type"), "application/javascript");
    const std::string body = Body(answer);
    EXPECT_EQ(body.rfind(library.license, 0), 0u) << body.substr(0, 200);
    EXPECT_NE(body.find(library.code), std::string::npos);
    EXPECT_EQ(body.find(kExport), std::string::npos) << "pages have no module";
    EXPECT_EQ(body.find("sourceMappingURL"), std::string::npos);
  }
  EXPECT_NE(ReadFile(modules + "jquery/package.json").find("\"version\": \"1.11.1\""),
            std::string::npos);
  EXPECT_NE(ReadFile(modules + "swfobject/package.json").find("\"version\": \"2.2."),
            std::string::npos);
}

TEST(WebPanelFiles, RealToolsAcceptTheFiles) {
  for (const char* tool : {"pngcheck", "icotool", "swfparser"}) {
    ASSERT_TRUE(testsupport::HaveProgram(tool)) << tool << ": run scripts/install-deps.sh";
  }
  for (const File& file : kFiles) {
    SCOPED_TRACE(file.name);
    const std::string path = kFilesDir + "/" + file.name;
    int status = -1;
    if (file.width != 0) {
      const std::string report = testsupport::Run("pngcheck -v '" + path + "' 2>&1", &status);
      EXPECT_EQ(status, 0) << report;
      EXPECT_NE(report.find("No errors detected"), std::string::npos) << report;
    }
  }

  int status = -1;
  const std::string icons =
      testsupport::Run("icotool -l '" + kFilesDir + "/favicon.ico' 2>&1", &status);
  EXPECT_EQ(status, 0) << icons;
  EXPECT_EQ(icons, "--icon --index=1 --width=16 --height=16 --bit-depth=32 --palette-size=0\n"
                   "--icon --index=2 --width=32 --height=32 --bit-depth=32 --palette-size=0\n");
  // icotool takes the images out again as PNG files.
  testsupport::TempDir out;
  testsupport::Run("icotool -x -o '" + out.path() + "' '" + kFilesDir + "/favicon.ico' 2>&1",
                   &status);
  EXPECT_EQ(status, 0);
  std::size_t extracted = 0;
  for (const auto& entry : std::filesystem::directory_iterator(out.path())) {
    ++extracted;
    EXPECT_EQ(ReadFile(entry.path().string()).substr(1, 3), "PNG");
  }
  EXPECT_EQ(extracted, 2u);

  // The parser inflates the movie and reads every tag and action of the player's program.
  const std::string swf =
      testsupport::Run("swfparser -e '" + kFilesDir + "/quillmoor.swf' 2>&1", &status);
  EXPECT_EQ(status, 0) << swf;
  for (const char* part :
       {"Header(Signature='CWS', Version=12, FileLength=", "Tags count: 6", "UseNetwork: 1",
        "ActionScript3: 0", "FunctionName: 'jQuillPlay'", "param1: 'uri'",
        "FunctionName: 'jQuillStop'", "String: 'ExternalInterface'", "String: 'addCallback'",
        "String: 'NetStream'", "String: '?flv=y'", "- ActionStop", "DefineBinaryData",
        "ShowFrame"}) {
    EXPECT_NE(swf.find(part), std::string::npos) << part << "\n" << swf.substr(0, 2000);
  }
}

TEST(WebPanelFiles, TheScriptsMakeTheseBytesAgain) {
  ASSERT_TRUE(testsupport::HaveProgram("python3"));
  testsupport::TempDir dir;
  for (const char* script : {"draw_images.py", "make_player.py"}) {
    std::filesystem::copy_file(kFilesDir + "/" + script, dir.file(script));
    int status = -1;
    const std::string output =
        testsupport::Run("cd '" + dir.path() + "' && python3 " + script + " 2>&1", &status);
    ASSERT_EQ(status, 0) << script << ": " << output;
  }
  for (const File& file : kFiles) {
    EXPECT_TRUE(ReadFile(dir.file(file.name)) == ReadFile(kFilesDir + "/" + file.name))
        << file.name << " differs from what its script makes";
  }
}

} // namespace
