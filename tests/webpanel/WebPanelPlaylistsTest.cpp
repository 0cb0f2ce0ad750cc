// Playlists for players: the form by the path's extension, the stream address from the Host
// header or the Hostname key, mount paths encoded with their slashes, and unknown mounts handed
// back to the receiver.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/Config.h"
#include "process/Hooks.h"
#include "stream/MountList.h"
#include "support/ConfigTestSupport.h"
#include "support/MountTestSupport.h"
#include "support/PanelExchange.h"
#include "webpanel/WebPanel.h"

namespace {

using testsupport::PanelExchange;
using testsupport::PanelRequest;

class WebPanelPlaylistsTest : public ::testing::Test {
protected:
  void SetUp() override {
    Hooks::Install(); // the user registry sees the mount registry
    testsupport::ResetConfigTree();
    testsupport::AddSourceGroup("1", {{"Mount", "/live"}, {"NameFormat", "Quill Radio"}});
    testsupport::AddSourceGroup("2", {{"Mount", "/my show"}, {"NameFormat", "Late Show"}});
    MountList::Init();
  }
  void TearDown() override {
    MountList::WaitForStop();
    testsupport::ResetConfigTree();
  }
};

TEST_F(WebPanelPlaylistsTest, FormsAndAddresses) {
  struct Case {
    const char* target;
    const char* headers;
    const char* hostname; // the key Hostname; "" leaves it unset
    const char* type;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"/sbin/tunein.pls?mnt=/live", "Host: radio.example:8000\r\n", "", "audio/x-scpls",
       "[playlist]\r\nFile1=http://radio.example:8000/live\r\nTitle1=Quill Radio\r\n"
       "Length1=-1\r\nNumberOfEntries=1\r\nVersion=2\r\n"},
      {"/sbin/tunein?mnt=/live", "Host: radio.example\r\n", "", "audio/mpegurl",
       "#EXTM3U\r\n#EXTINF:-1,Quill Radio\r\nhttp://radio.example/live\r\n"},
      {"/sbin/tunein.m3u?mnt=/live", "Host: radio.example\r\n", "", "audio/mpegurl",
       "#EXTM3U\r\n#EXTINF:-1,Quill Radio\r\nhttp://radio.example/live\r\n"},
      {"/sbin/tunein.xspf?mnt=/live", "Host: radio.example\r\n", "", "audio/mpegurl",
       "#EXTM3U\r\n#EXTINF:-1,Quill Radio\r\nhttp://radio.example/live\r\n"},
      // Without a Host header: the key Hostname, and no port for the scheme's own (80 here).
      {"/sbin/tunein.pls?mnt=/live", "", "stream.example", "audio/x-scpls",
       "[playlist]\r\nFile1=http://stream.example/live\r\nTitle1=Quill Radio\r\n"
       "Length1=-1\r\nNumberOfEntries=1\r\nVersion=2\r\n"},
      {"/sbin/tunein?mnt=/live", "", "", "audio/mpegurl",
       "#EXTM3U\r\n#EXTINF:-1,Quill Radio\r\nhttp://localhost/live\r\n"},
      // A blank in the mount path becomes "+", its slash stays.
      {"/sbin/tunein.pls?mnt=/my+show", "Host: radio.example\r\n", "", "audio/x-scpls",
       "[playlist]\r\nFile1=http://radio.example/my+show\r\nTitle1=Late Show\r\n"
       "Length1=-1\r\nNumberOfEntries=1\r\nVersion=2\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.headers + " Hostname=" + c.hostname);
    Config::Get("Hostname", true)->SetValue(c.hostname);
    PanelExchange ex(PanelRequest("GET", c.target, "", "", c.headers));
    ASSERT_EQ(ex.panel->ProcessRequest(), WebPanel::HANDLED);
    const std::string answer = ex.Received();
    EXPECT_EQ(testsupport::StatusLine(answer), "HTTP/1.0 200 OK");
    EXPECT_NE(answer.find(std::string("\r\nContent-Type: ") + c.type + "\r\n"), std::string::npos);
    EXPECT_EQ(testsupport::Body(answer), c.text);
  }
}

TEST_F(WebPanelPlaylistsTest, AMountThatDoesNotExistGoesBackToTheReceiver) {
  for (const char* target : {"/sbin/tunein.pls?mnt=/none", "/sbin/tunein?mnt=live"}) {
    SCOPED_TRACE(target);
    PanelExchange ex(PanelRequest("GET", target, "", "", "Host: radio.example\r\n"));
    EXPECT_EQ(ex.panel->ProcessRequest(), WebPanel::NOT_HANDLED);
    EXPECT_EQ(ex.Received(), "");
  }
}

} // namespace
