// The files compiled into the panel: each path answers its bytes with its type, size and image
// dimensions; real tools accept them (pngcheck, icotool, an SWF parser); the browser libraries
// come from the pinned npm packages with their licenses; the scripts kept beside them make
// exactly these bytes again; and the stylesheet and the pages' scripts reach the browser as the
// files hold them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "process/Hooks.h"
#include "support/ConfigTestSupport.h"
#include "support/PanelExchange.h"
#include "support/TestSupport.h"
#include "support/UserTestSupport.h"
#include "webpanel/WebPanel.h"

namespace {

using testsupport::Body;
using testsupport::HeaderValue;
using testsupport::PanelExchange;
using testsupport::PanelRequest;
using testsupport::ReadFile;

// Tests compare served bytes against this source folder, so they need the checkout at the path
// compiled in through QUILLMOOR_SOURCE_DIR.
const std::string kFilesDir = std::string(QUILLMOOR_SOURCE_DIR) + "/webpanel/files";

// One row drives three tests: the HTTP answer, the pngcheck run and the regeneration by script. A
// nonzero width is also the switch that marks a row as a PNG, so a PNG row with width 0 would skip
// its header and pngcheck checks.
struct File {
  const char* path;
  const char* name; // in webpanel/files
  const char* type;
  std::size_t size;
  unsigned width; // of a PNG; 0 for the others
  unsigned height;
};

// Sizes and dimensions are exact, so a file that is redrawn or rebuilt needs its row changed too.
// A file added here must also be written by draw_images.py or make_player.py, because the
// regeneration test looks for every row's name among their output.
const std::vector<File> kFiles = {
    {"/favicon.ico", "favicon.ico", "image/vnd.microsoft.icon", 5430, 0, 0},
    {"/images/logo.png", "logo.png", "image/png", 11936, 96, 87},
    {"/images/quillmoor.png", "quillmoor.png", "image/png", 2039, 126, 30},
    {"/images/play.png", "play.png", "image/png", 2224, 20, 20},
    {"/images/stop.png", "stop.png", "image/png", 2058, 20, 20},
    {"/flash/quillmoor.swf", "quillmoor.swf", "application/x-shockwave-flash", 71810, 0, 0},
};

// Reads four bytes, most significant first, the order PNG uses for its integers. The caller must
// make sure that at + 4 does not pass the end, since operator[] checks nothing.
std::uint32_t BigEndian32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    // The cast matters where char is signed: a byte of 0x80 or more would otherwise widen to a
    // negative number and set the upper bits of the result. The shift binds tighter than the |, so
    // the bytes 00 00 00 60 give 96, the width of logo.png.
    value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  }
  return value;
}

TEST(WebPanelFiles, EachPathAnswersItsFileWithTypeAndSize) {
  for (const File& file : kFiles) {
    SCOPED_TRACE(file.path);
    PanelExchange get(PanelRequest("GET", file.path));
    // An ASSERT leaves the whole test, so after a failure here the remaining rows are not tried.
    ASSERT_EQ(get.panel->ProcessRequest(), WebPanel::HANDLED);
    const std::string answer = get.Received();
    EXPECT_EQ(testsupport::StatusLine(answer), "HTTP/1.0 200 OK");
    EXPECT_EQ(HeaderValue(answer, "Content-Type"), file.type);
    EXPECT_EQ(HeaderValue(answer, "Content-Length"), std::to_string(file.size));
    EXPECT_EQ(HeaderValue(answer, "Cache-Control"), "no-store, no-cache, must-revalidate");
    const std::string body = Body(answer);
    // Stopping on a wrong size also guards the fixed offsets read below, as the listed sizes are
    // far larger than 26 bytes.
    ASSERT_EQ(body.size(), file.size);
    EXPECT_EQ(body, ReadFile(kFilesDir + "/" + file.name)) << "the build embeds the folder's file";
    if (file.width != 0) {
      // The length 16 is given because the text holds NUL bytes, at which a plain literal would
      // end. It covers the 8-byte signature, the chunk length 13 (0x0d) and the name IHDR, so the
      // chunk's data starts at offset 16: width, then height at 20, bit depth at 24 and colour
      // type at 25.
      ASSERT_EQ(body.substr(0, 16), std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16));
      EXPECT_EQ(BigEndian32(body, 16), file.width);
      EXPECT_EQ(BigEndian32(body, 20), file.height);
      EXPECT_EQ(body[24], 8) << "8 bits per sample";
      EXPECT_EQ(body[25], 6) << "RGBA";
    }

    // HEAD has to announce the same length as GET while sending no body.
    PanelExchange head(PanelRequest("HEAD", file.path));
    ASSERT_EQ(head.panel->ProcessRequest(), WebPanel::HANDLED);
    const std::string headers = head.Received();
    EXPECT_EQ(HeaderValue(headers, "Content-Length"), std::to_string(file.size));
    EXPECT_EQ(Body(headers), "");
  }
  // The icon holds two 32-bit images, 16 and 32 pixels square; the player is a compressed
  // movie of version 12 that declares its uncompressed length.
  const std::string icon = ReadFile(kFilesDir + "/favicon.ico");
  // An icon starts with three little-endian 16-bit numbers: reserved 0, type 1 for an icon, and
  // the image count 2.
  EXPECT_EQ(icon.substr(0, 6), std::string("\0\0\1\0\2\0", 6));
  // Directory entries follow the 6-byte header and take 16 bytes apiece, with the width in the
  // first byte. The widths therefore sit at 6 and 6 + 16 = 22, where 0x10 is 16 and 0x20 is 32.
  EXPECT_EQ(icon.substr(6, 1), "\x10");
  EXPECT_EQ(icon.substr(22, 1), "\x20");
  const std::string movie = ReadFile(kFilesDir + "/quillmoor.swf");
  // CWS marks a movie whose body is zlib-compressed, and the fourth byte is the version, 0x0c =
  // 12.
  EXPECT_EQ(movie.substr(0, 4), "CWS\x0c");
}

TEST(WebPanelFiles, BrowserLibrariesComeFromThePinnedPackagesWithTheirLicenses) {
  // The npm packages must be installed before this test runs, as the expected code is read from
  // node_modules.
  const std::string modules = std::string(QUILLMOOR_SOURCE_DIR) + "/node_modules/";
  struct Library {
    const char* path;
    std::string code;    // the package's file, as the page needs it
    std::string license; // what must come first
  };
  std::string swfobject = ReadFile(modules + "swfobject/index.js");
  const std::string kExport = "module.exports=swfobject;";
  // Checked before the erase, because erase throws std::out_of_range when it is handed npos.
  ASSERT_NE(swfobject.find(kExport), std::string::npos);
  swfobject.erase(swfobject.find(kExport), kExport.size());
  std::string jquery = ReadFile(modules + "jquery/dist/jquery.min.js");
  // With one argument, erase drops everything from the source map line to the end.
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
    // rfind with position 0 tries a match at the very start only, so this is a "starts with" test
    // that does not scan the body.
    EXPECT_EQ(body.rfind(library.license, 0), 0u) << body.substr(0, 200);
    EXPECT_NE(body.find(library.code), std::string::npos);
    EXPECT_EQ(body.find(kExport), std::string::npos) << "pages have no module";
    EXPECT_EQ(body.find("sourceMappingURL"), std::string::npos);
  }
  EXPECT_NE(ReadFile(modules + "jquery/package.json").find("\"version\": \"1.11.1\""),
            std::string::npos);
  // The text stops after "2.2." with no closing quote, so any patch release of 2.2 passes, while
  // jQuery above must match its full version.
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
    // Starting from -1 keeps an unset status from passing as success.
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
    // Skips the first signature byte, 0x89, and compares the three letters after it.
    EXPECT_EQ(ReadFile(entry.path().string()).substr(1, 3), "PNG");
  }
  EXPECT_EQ(extracted, 2u);

  // The parser inflates the movie and reads every tag and action of the player's program.
  const std::string swf =
      testsupport::Run("swfparser -e '" + kFilesDir + "/quillmoor.swf' 2>&1", &status);
  EXPECT_EQ(status, 0) << swf;
  // The parts are looked up independently, each from the start of the dump, so their order in the
  // movie is not tested.
  for (const char* part :
       {"Header(Signature='CWS', Version=12, FileLength=", "Tags count: 6", "UseNetwork: 1",
        "ActionScript3: 0", "FunctionName: 'jQuillPlay'", "param1: 'uri'",
        "FunctionName: 'jQuillStop'", "String: 'ExternalInterface'", "String: 'addCallback'",
        "String: 'NetStream'", "String: '?flv=y'", "- ActionStop", "DefineBinaryData",
        "ShowFrame"}) {
    EXPECT_NE(swf.find(part), std::string::npos) << part << "\n" << swf.substr(0, 2000);
  }
}

// The scripts run as copies inside a temporary directory, and their output is looked for there, so
// the reference files in the source folder are not the ones being written.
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
    // Comparing inside EXPECT_TRUE keeps gtest from printing two binary files when they differ.
    EXPECT_TRUE(ReadFile(dir.file(file.name)) == ReadFile(kFilesDir + "/" + file.name))
        << file.name << " differs from what its script makes";
  }
}

TEST(WebPanelFiles, StylesheetAndPageScriptsAreServedAsTheirFiles) {
  // The stylesheet is kept a rule and a declaration a line, and served as one line.
  const std::string css = ReadFile(kFilesDir + "/main.css");
  // Shows that the file really is kept on many lines; with a one-line file the comparison below
  // would prove little.
  ASSERT_GT(std::count(css.begin(), css.end(), '\n'), 100);
  std::string one_line = css;
  // Only the newlines go. Indentation and other spaces stay, and must appear in the served sheet
  // as well.
  std::erase(one_line, '\n');
  PanelExchange sheet(PanelRequest("GET", "/stylesheets/main.css"));
  ASSERT_EQ(sheet.panel->ProcessRequest(), WebPanel::HANDLED);
  EXPECT_EQ(Body(sheet.Received()), one_line);

  Hooks::Install();
  testsupport::ResetConfigTree();
  testsupport::RemoveAllUsers();
  // The page requests below sign in under this name, so the account has to exist before the loop.
  testsupport::AddUser("admin", User::UserGroup::ADMINISTRATOR, {-1});
  // Each script inside its element, as the file holds it; a placeholder stands for the value the
  // page fills in, which only the widget knows.
  struct Script {
    const char* page;
    const char* open; // the element's opening tag
    const char* file;
    // Pairs of placeholder and value, applied in order, one occurrence per pair.
    std::vector<std::pair<std::string, std::string>> values;
  };
  // The two opening tags differ only in their quotes, but the pages are compared byte for byte,
  // newline included.
  const char* kScript = "<script type=\"text/javascript\">\n";
  const char* kCdataScript = "<script type='text/javascript'>\n";
  const std::vector<Script> scripts = {
      {"/", kScript, "alert.js", {}},
      {"/", kScript, "player.js", {}},
      {"/", kScript, "player-links.js", {}},
      {"/", kScript, "streams-refresh.js", {}},
      {"/admin",
       kScript,
       "checkall.js",
       {{"@MASTER_ID@", "master_select_check"}, {"@GROUP_ID@", "select_check"}}},
      {"/admin/configure", kCdataScript, "add-row.js", {}},
      {"/admin/configure", kCdataScript, "action-query.js", {{"@LOCATION_ID@", "submit_options"}}},
      {"/admin/log", kScript, "log-ready.js", {}},
      {"/admin/log", kScript, "log-scroll.js", {}},
  };
  for (const Script& script : scripts) {
    SCOPED_TRACE(std::string(script.page) + " " + script.file);
    const std::string text = ReadFile(kFilesDir + "/" + script.file);
    // An empty file would reduce the expected text to a bare element and say nothing about the
    // script.
    ASSERT_FALSE(text.empty());
    PanelExchange ex(PanelRequest("GET", script.page, "admin", "pw"));
    ASSERT_EQ(ex.panel->ProcessRequest(), WebPanel::HANDLED);
    const std::string page = Body(ex.Received());
    std::string expected = script.open + text + "</script>";
    for (const auto& [placeholder, value] : script.values) {
      const std::size_t at = expected.find(placeholder);
      ASSERT_NE(at, std::string::npos) << placeholder;
      // For checkall.js the 11 characters of @MASTER_ID@ give way to master_select_check, and the
      // next pair then searches the changed text.
      expected.replace(at, placeholder.size(), value);
    }
    // What no value was given for may be anything but the end of the element.
    const std::size_t open = expected.find("@FORM_HTML@");
    if (open == std::string::npos) {
      EXPECT_NE(page.find(expected), std::string::npos) << expected;
    } else {
      const std::string before = expected.substr(0, open);
      // 11 is the length of @FORM_HTML@, so this begins just behind the placeholder and runs
      // through the closing tag.
      const std::string after = expected.substr(open + 11);
      const std::size_t start = page.find(before);
      ASSERT_NE(start, std::string::npos) << before;
      // The search starts behind the first part so that the two parts cannot overlap.
      const std::size_t end = page.find(after, start + before.size());
      ASSERT_NE(end, std::string::npos) << after;
      // The range covers the first part and the filled-in value but stops before the last part. A
      // closing tag inside it would mean the two parts were matched in different script elements.
      EXPECT_EQ(page.substr(start, end - start).find("</script>"), std::string::npos);
    }
  }
  testsupport::RemoveAllUsers();

  // Every script of the folder parses as JavaScript (one run of node compiles them all).
  ASSERT_TRUE(testsupport::HaveProgram("node")) << "node: run scripts/install-deps.sh";
  std::string files;
  for (const auto& entry : std::filesystem::directory_iterator(kFilesDir)) {
    if (entry.path().extension() == ".js") {
      files += " '" + entry.path().string() + "'";
    }
  }
  // Without arguments node would loop over nothing and exit with 0, which would look like success.
  ASSERT_FALSE(files.empty());
  int status = -1;
  // vm.Script compiles without running, so the scripts need no browser objects here. A syntax
  // error goes uncaught, which makes node exit with a nonzero status and name the file. Under -e
  // the extra arguments start at index 1 of process.argv. The files are compiled with their
  // placeholders still in them, so a placeholder must stand where JavaScript accepts such text, as
  // inside a string literal.
  const std::string report = testsupport::Run(
      "node -e \"const vm = require('vm'), fs = require('fs'); for (const f of "
      "process.argv.slice(1)) new vm.Script(fs.readFileSync(f, 'utf8'), {filename: f});\"" +
          files + " 2>&1",
      &status);
  EXPECT_EQ(status, 0) << report;
}

} // namespace
