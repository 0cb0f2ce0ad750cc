// Encoders built on libshout, run with their default settings: in its default TLS mode
// libshout first asks "OPTIONS *" for an upgrade, then logs in over plain HTTP when none is
// offered. Each encoder goes on the air and a listener decodes its audio.

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ReceiverE2E.h"
#include "support/StreamE2E.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::ReceiverServer;
using testsupport::TempDir;

// ices2 and ezstream log in as "source" unless told otherwise.
constexpr const char* kMount = "SourceMount1=/live\nSourceUser1=source\nSourcePass1=hackme\n";
constexpr const char* kPassword = "hackme";
constexpr int kAudioSeconds = 30;

// ezstream's minimal example: no <tls> element, so its default applies.
std::string EzstreamConfig(int port, const std::string& playlist) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ezstream>\n<servers><server>"
         "<hostname>127.0.0.1</hostname><port>" +
         std::to_string(port) + "</port><password>" + kPassword +
         "</password></server></servers>\n<streams><stream><mountpoint>/live</mountpoint>"
         "<format>Ogg</format></stream></streams>\n<intakes><intake><filename>" +
         playlist + "</filename></intake></intakes>\n</ezstream>\n";
}

struct Client {
  const char* name;
  const char* program;
  const char* codec; // what ffprobe finds on the mount
  // The command line, with its files made in `dir` from the Ogg Vorbis and MP3 files.
  std::function<std::string(const TempDir& dir, int port, const std::string& ogg,
                            const std::string& mp3)>
      command;
};

class LibshoutClients : public ::testing::TestWithParam<Client> {};

TEST_P(LibshoutClients, DefaultSettingsGoOnTheAir) {
  const Client& client = GetParam();
  if (!testsupport::HaveProgram("ffmpeg") || !testsupport::HaveProgram("ffprobe")) {
    GTEST_SKIP() << "ffmpeg or ffprobe is missing";
  }
  if (!testsupport::HaveProgram(client.program)) {
    GTEST_SKIP() << client.program << " is not installed (scripts/install-deps.sh installs it)";
  }
  TempDir dir;
  const std::string ogg = dir.file("noise.ogg");
  const std::string mp3 = dir.file("noise.mp3");
  const std::string source =
      "-f lavfi -i anoisesrc=c=pink:r=44100:a=0.3:d=" + std::to_string(kAudioSeconds) + " -ac 2 ";
  testsupport::Run("ffmpeg -hide_banner -loglevel error " + source + "-c:a libvorbis -b:a 128k " +
                   ogg);
  testsupport::Run("ffmpeg -hide_banner -loglevel error " + source + "-c:a libmp3lame -b:a 128k " +
                   mp3);

  ReceiverServer server(kMount);
  ASSERT_TRUE(server.Ready());
  // These encoders try once: the mount must be there when they come.
  ASSERT_TRUE(testsupport::WaitForMount(server.port(), "/live", 10s));
  Child encoder({"sh", "-c", "exec " + client.command(dir, server.port(), ogg, mp3)}, dir.path(),
                dir.file("encoder.out"), dir.file("encoder.err"));
  ASSERT_TRUE(testsupport::WaitForLive(server.port(), "/live", 15s))
      << testsupport::ReadFile(dir.file("encoder.err")) << server.EventLog();

  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/live";
  int status = -1;
  const std::string errors = testsupport::Run(
      "timeout 20 ffmpeg -hide_banner -v error -t 3 -i " + url + " -f null - 2>&1", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(errors, "") << "a listener decodes the stream";
  const std::string codec = testsupport::Run(
      "timeout 15 ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + url);
  EXPECT_EQ(codec.substr(0, codec.find('\n')), client.codec);
  const std::string log = server.EventLog();
  EXPECT_EQ(log.find("Invalid Resource Request (*)"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Streaming, LibshoutClients,
    ::testing::Values(
        Client{"shout_mp3", "shout", "mp3",
               [](const TempDir&, int port, const std::string&, const std::string& mp3) {
                 return "shout --usage audio --format mp3 -H 127.0.0.1 -P " + std::to_string(port) +
                        " --mount /live --user source --pass " + kPassword + " < " + mp3;
               }},
        Client{"shout_ogg", "shout", "vorbis",
               [](const TempDir&, int port, const std::string& ogg, const std::string&) {
                 return "shout --format ogg -H 127.0.0.1 -P " + std::to_string(port) +
                        " --mount /live --user source --pass " + kPassword + " < " + ogg;
               }},
        Client{"ices2_vorbis_playlist", "ices2", "vorbis",
               [](const TempDir& dir, int port, const std::string& ogg, const std::string&) {
                 testsupport::WriteFile(dir.file("playlist.txt"), ogg + "\n");
                 testsupport::WriteFile(
                     dir.file("ices.xml"),
                     testsupport::Ices2Config(dir, port, dir.file("playlist.txt"), kPassword));
                 return "ices2 " + dir.file("ices.xml");
               }},
        Client{"ezstream_ogg", "ezstream", "vorbis",
               [](const TempDir& dir, int port, const std::string& ogg, const std::string&) {
                 testsupport::WriteFile(dir.file("playlist.m3u"), ogg + "\n");
                 testsupport::WriteFile(dir.file("ezstream.xml"),
                                        EzstreamConfig(port, dir.file("playlist.m3u")));
                 // ezstream refuses a configuration file that others may read.
                 chmod(dir.file("ezstream.xml").c_str(), 0600);
                 return "ezstream -c " + dir.file("ezstream.xml");
               }}),
    [](const ::testing::TestParamInfo<Client>& p) { return std::string(p.param.name); });

} // namespace
