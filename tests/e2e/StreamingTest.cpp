// Encoders push to the real server and real players listen: every encoder kind reaches ffprobe
// and mpg123, titles reach listeners in ICY blocks and in chunk extensions, FLV is read by
// ffprobe, and the answers and header sets of every kind of stream request.

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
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
using testsupport::IcyEncoder;
using testsupport::ReceiverServer;
using testsupport::StreamListener;

constexpr const char* kMount = "SourceMount1=/live\nSourceUser1=deejay\nSourcePass1=secret\n"
                               "SourceMount2=/empty\nSourceUser2=other\nSourcePass2=secret2\n";
constexpr std::size_t kMountInterval = 8192;
constexpr std::size_t kEncoderInterval = 4096;

bool HaveTools() {
  return testsupport::HaveProgram("ffmpeg") && testsupport::HaveProgram("ffprobe");
}

std::string Url(const ReceiverServer& server, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(server.port()) + path;
}

std::string StatusLine(const std::string& header) { return header.substr(0, header.find("\r\n")); }

// The names of the header lines, in order.
std::vector<std::string> HeaderNames(const std::string& header) {
  std::vector<std::string> names;
  const std::string cookie = "Set-Cookie";
  std::size_t at = header.find("\r\n");
  while (at != std::string::npos && at + 2 < header.size()) {
    const std::size_t next = header.find("\r\n", at + 2);
    const std::string line = header.substr(at + 2, next - at - 2);
    const std::string name = line.substr(0, line.find(':'));
    if (!line.empty() && name != cookie) {
      names.push_back(name);
    }
    at = next;
  }
  return names;
}

// Whole intervals of MP3, so the encoder's blocks stay in step from one part to the next.
std::string EncoderAudio() {
  std::string audio = testsupport::Mp3Frames(3);
  audio.resize(audio.size() / kEncoderInterval * kEncoderInterval);
  return audio;
}

// An ICY encoder on /live with in-band titles every kEncoderInterval bytes.
std::unique_ptr<IcyEncoder> StartIcyEncoder(const ReceiverServer& server) {
  std::unique_ptr<IcyEncoder> encoder;
  testsupport::WaitFor(
      [&] {
        encoder = std::make_unique<IcyEncoder>(server.port(), "deejay:secret");
        return encoder->accepted();
      },
      10s);
  encoder->Send("content-type:audio/mpeg\r\nicy-name:Icy Test\r\nicy-metaint:" +
                std::to_string(kEncoderInterval) + "\r\n\r\n");
  return encoder;
}

struct Encoder {
  const char* name;
  const char* command; // {port} and {file} are filled in
  bool mp3;
};

class EncoderToPlayers : public ::testing::TestWithParam<Encoder> {};

TEST_P(EncoderToPlayers, PlayersReadTheMount) {
  const Encoder& encoder = GetParam();
  if (!HaveTools() || !testsupport::HaveProgram("mpg123") || !testsupport::HaveProgram("shout")) {
    GTEST_SKIP() << "ffmpeg, ffprobe, mpg123 or shout is missing";
  }
  ReceiverServer server(kMount);
  ASSERT_TRUE(server.Ready());
  testsupport::TempDir files;
  const std::string mp3 = files.file("in.mp3");
  testsupport::WriteFile(mp3, testsupport::Mp3Frames(20));
  const std::string ogg = files.file("in.ogg");
  testsupport::Run("ffmpeg -hide_banner -loglevel error -f lavfi "
                   "-i anoisesrc=d=20:c=white:r=44100 -ac 2 -c:a libvorbis -q:a 10 -f ogg " +
                   ogg);
  std::string command = encoder.command;
  for (auto [key, value] :
       {std::pair<std::string, std::string>{"{port}", std::to_string(server.port())},
        {"{mp3}", mp3},
        {"{ogg}", ogg}}) {
    for (std::size_t at = command.find(key); at != std::string::npos; at = command.find(key)) {
      command.replace(at, key.size(), value);
    }
  }
  Child push({"sh", "-c", "exec " + command});
  ASSERT_TRUE(testsupport::WaitForLive(server.port(), "/live", 15s)) << server.EventLog();

  int status = -1;
  const std::string codec =
      testsupport::Run("timeout 15 ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " +
                           Url(server, "/live"),
                       &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(codec.substr(0, codec.find('\n')), encoder.mp3 ? "mp3" : "vorbis");
  if (encoder.mp3) {
    testsupport::Run("timeout 15 mpg123 -q -t -n 40 " + Url(server, "/live"), &status);
    EXPECT_EQ(status, 0) << "mpg123 decodes 40 frames of the mount";
  }
  EXPECT_TRUE(server.WaitForLog("[U: Anonymous] [L: 0]", 10s))
      << "every listener left and was released";
}

INSTANTIATE_TEST_SUITE_P(
    Streaming, EncoderToPlayers,
    ::testing::Values(
        Encoder{"ffmpeg_put",
                "ffmpeg -hide_banner -loglevel error -re -f lavfi -i sine=duration=30 -ac 2 "
                "-c:a libmp3lame -b:a 128k -f mp3 -content_type audio/mpeg "
                "icecast://deejay:secret@127.0.0.1:{port}/live",
                true},
        Encoder{"ffmpeg_source",
                "ffmpeg -hide_banner -loglevel error -re -f lavfi -i sine=duration=30 -ac 2 "
                "-c:a libmp3lame -b:a 128k -f mp3 -content_type audio/mpeg -legacy_icecast 1 "
                "icecast://deejay:secret@127.0.0.1:{port}/live",
                true},
        Encoder{"shout_mp3",
                "shout --usage audio --format mp3 --tls-mode disabled -H 127.0.0.1 -P {port} "
                "--mount /live "
                "--user deejay --pass secret < {mp3}",
                true},
        Encoder{"shout_ogg",
                "shout --format ogg --tls-mode disabled -H 127.0.0.1 -P {port} --mount /live "
                "--user deejay --pass secret < {ogg}",
                false}),
    [](const ::testing::TestParamInfo<Encoder>& p) { return std::string(p.param.name); });

// A raw ICY encoder sends in-band titles; one listener takes ICY blocks, another the
// Icecast-style chunked answer. Both see the title change, and the access log has a record at
// the change and one at the end.
TEST(StreamingTest, TitlesReachIcyAndChunkedListeners) {
  if (!HaveTools()) {
    GTEST_SKIP() << "ffmpeg is missing";
  }
  const std::string audio = EncoderAudio();
  ASSERT_GT(audio.size(), 3 * kMountInterval);
  ReceiverServer server(kMount);
  ASSERT_TRUE(server.Ready());
  auto encoder = StartIcyEncoder(server);
  ASSERT_TRUE(encoder->accepted());
  encoder->Send(testsupport::WithIcyBlocks(audio, kEncoderInterval, "First Song"));
  ASSERT_TRUE(testsupport::WaitForLive(server.port(), "/live", 10s)) << server.EventLog();

  StreamListener icy(server.port(), "GET /live HTTP/1.0\r\nIcy-MetaData: 1\r\n\r\n");
  StreamListener chunked(server.port(),
                         "GET /live HTTP/1.1\r\nHost: x\r\nAccept-Encoding: chunked\r\n\r\n");
  ASSERT_TRUE(icy.ReadHeader(5s));
  ASSERT_TRUE(chunked.ReadHeader(5s));
  EXPECT_EQ(StatusLine(icy.header), "ICY 200 OK") << "Icy-MetaData asks for the ICY answer";
  EXPECT_EQ(icy.Header("icy-metaint"), std::to_string(kMountInterval));
  EXPECT_EQ(StatusLine(chunked.header), "HTTP/1.1 200 OK");
  EXPECT_EQ(chunked.Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(chunked.Header("ice-name"), "Icy Test");
  icy.ReadBody(audio.size() / 2, 5s);
  chunked.ReadBody(audio.size() / 2, 5s);
  // curl reads the ICY answer too; its status line is not HTTP, so it takes it as a body.
  testsupport::TempDir out;
  const std::string curl_file = out.file("curl.bin");
  Child curl(
      {"curl", "-s", "--http0.9", "-H", "Icy-MetaData: 1", "-o", curl_file, Url(server, "/live")});
  ASSERT_TRUE(testsupport::WaitFor(
      [&] { return testsupport::ReadFile(curl_file).find("First Song") != std::string::npos; },
      5s));

  // Like a live encoder, it goes on sending after a change: a change that comes sooner than a
  // stream may change its title rides on the audio that follows it.
  const std::string interval = audio.substr(0, kEncoderInterval);
  const auto send_until_heard = [&](const std::string& title, const std::string& in_chunked) {
    encoder->Send(testsupport::WithIcyBlocks(audio, kEncoderInterval, title));
    return testsupport::WaitFor(
        [&] {
          icy.ReadBody(icy.body.size() + 1, 100ms);
          chunked.ReadBody(chunked.body.size() + 1, 100ms);
          if (icy.body.find(title) != std::string::npos &&
              chunked.body.find(in_chunked) != std::string::npos) {
            return true;
          }
          encoder->Send(testsupport::WithIcyBlocks(interval, kEncoderInterval, title));
          return false;
        },
        10s);
  };
  ASSERT_TRUE(send_until_heard("Second Song", "Second+Song")) << server.EventLog();
  ASSERT_TRUE(send_until_heard("Third Song", "Third+Song"))
      << icy.body.size() << " " << chunked.body.size() << "\n"
      << server.EventLog();

  ASSERT_TRUE(testsupport::WaitFor(
      [&] { return testsupport::ReadFile(curl_file).find("Third Song") != std::string::npos; },
      5s));
  std::string by_curl = testsupport::ReadFile(curl_file);
  by_curl.erase(0, by_curl.find("\r\n\r\n") + 4);
  for (const std::string* received : {&icy.body, &by_curl}) {
    std::string audio_bytes;
    std::vector<std::string> blocks;
    ASSERT_TRUE(testsupport::ParseIcyStream(*received, kMountInterval, &audio_bytes, &blocks))
        << "a block sits exactly after every " << kMountInterval << " stream bytes";
    std::vector<std::string> titles;
    for (const auto& block : blocks) {
      titles.push_back(testsupport::StreamTitle(block));
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"First Song", "Second Song", "Third Song"}));
    EXPECT_EQ(audio_bytes.substr(0, 2), std::string("\xFF\xFB")) << "the stream starts on a frame";
  }

  std::string payload;
  std::vector<std::string> extensions;
  ASSERT_TRUE(testsupport::ParseChunks(chunked.body, &payload, &extensions));
  ASSERT_EQ(extensions.size(), 3u);
  EXPECT_EQ(extensions[0].rfind(" StreamTitle='First+Song';", 0), 0u) << extensions[0];
  EXPECT_EQ(extensions[2].rfind(" StreamTitle='Third+Song';", 0), 0u) << extensions[2];
  EXPECT_EQ(payload.substr(0, 2), std::string("\xFF\xFB"));

  icy.Close();
  chunked.Close();
  curl.Signal(SIGTERM);
  curl.Wait(5s);
  encoder->Close();
  ASSERT_TRUE(server.WaitForLog("Connection Closed", 10s));
  const std::string w3c_path = server.dir().file("quillmoor-w3c.log");
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        const std::string w3c = testsupport::ReadFile(w3c_path);
        return w3c.find("Third%20Song") != std::string::npos ||
               w3c.find("Third+Song") != std::string::npos ||
               w3c.find("Third Song") != std::string::npos;
      },
      10s))
      << testsupport::ReadFile(w3c_path);
  const std::string w3c = testsupport::ReadFile(w3c_path);
  for (const char* song : {"First", "Second"}) {
    EXPECT_TRUE(w3c.find(std::string(song) + "%20Song") != std::string::npos ||
                w3c.find(std::string(song) + "+Song") != std::string::npos ||
                w3c.find(std::string(song) + " Song") != std::string::npos)
        << "a record at the change away from " << song << "\n"
        << w3c;
  }
}

TEST(StreamingTest, FlvAnswerIsReadByFfprobe) {
  if (!HaveTools()) {
    GTEST_SKIP() << "ffmpeg is missing";
  }
  ReceiverServer server(kMount);
  ASSERT_TRUE(server.Ready());
  auto encoder = StartIcyEncoder(server);
  ASSERT_TRUE(encoder->accepted());
  const std::string audio = EncoderAudio();
  encoder->Send(testsupport::WithIcyBlocks(audio, kEncoderInterval, "Flv Song"));
  for (int i = 0; i < 3; ++i) {
    encoder->Send(testsupport::WithIcyBlocks(audio, kEncoderInterval, "Flv Song"));
  }
  ASSERT_TRUE(testsupport::WaitForLive(server.port(), "/live", 15s)) << server.EventLog();

  int status = -1;
  const std::string probe = testsupport::Run(
      "timeout 15 ffprobe -v error -select_streams a:0 -read_intervals %+2 -show_entries "
      "format=format_name:format_tags:stream=codec_name:packet=pts_time -of flat " +
          Url(server, "/live?flv=1"),
      &status);
  EXPECT_EQ(status, 0) << probe;
  EXPECT_NE(probe.find("format.format_name=\"flv\""), std::string::npos) << probe;
  EXPECT_NE(probe.find("streams.stream.0.codec_name=\"mp3\""), std::string::npos) << probe;
  EXPECT_NE(probe.find("Quillmoor Distributed Network Media Server/"), std::string::npos)
      << "onMetaData names the server\n"
      << probe.substr(0, 3000);
  // Audio tags are stamped frame after frame: 1152 samples at 44,100 Hz are 26 ms.
  std::vector<double> stamps;
  for (std::size_t at = probe.find("pts_time=\""); at != std::string::npos;
       at = probe.find("pts_time=\"", at + 1)) {
    stamps.push_back(std::stod(probe.substr(at + 10)));
  }
  ASSERT_GT(stamps.size(), 20u) << probe;
  EXPECT_DOUBLE_EQ(stamps[0], 0.0);
  for (std::size_t i = 1; i < stamps.size(); ++i) {
    EXPECT_NEAR(stamps[i] - stamps[i - 1], 0.026, 0.0015) << "at packet " << i;
  }
}

// Each row: a request and what its answer must hold.
TEST(StreamingTest, AnswersAndHeaderSets) {
  if (!HaveTools()) {
    GTEST_SKIP() << "ffmpeg is missing";
  }
  ReceiverServer server(std::string(kMount) + "SourceMetaInterval1=16000\n");
  ASSERT_TRUE(server.Ready());
  auto push = testsupport::PushMp3(server.port(), "/live", "deejay", "secret", false);
  ASSERT_TRUE(testsupport::WaitForLive(server.port(), "/live", 15s)) << server.EventLog();

  struct Case {
    const char* what;
    std::string request;
    std::string status_line;
    // The header lines in order, the session cookie left out (empty: not checked).
    std::vector<std::string> names;
    std::vector<std::pair<std::string, std::string>> values;
    bool closes_after_header;
  };
  const std::vector<std::string> http_head = {"Server", "Date", "Connection"};
  auto with = [&](std::vector<std::string> tail) {
    std::vector<std::string> all = http_head;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  const Case cases[] = {
      {"ICY answer with the metadata interval",
       "GET /live HTTP/1.0\r\nIcy-MetaData: 1\r\n\r\n",
       "ICY 200 OK",
       {"icy-notice1", "icy-notice2", "icy-name", "icy-genre", "icy-url", "content-type", "icy-pub",
        "icy-br", "icy-metaint"},
       {{"icy-metaint", "16000"}, {"content-type", "audio/mpeg"}, {"icy-name", "Quill Live"}},
       false},
      {"ICY headers over HTTP without an interval",
       "GET /live HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200 OK",
       with({"icy-name", "icy-genre", "icy-url", "content-type", "icy-pub", "icy-br"}),
       {{"content-type", "audio/mpeg"}},
       false},
      {"Icecast-style answer",
       "GET /live HTTP/1.1\r\nHost: x\r\nAccept-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 200 OK",
       with({"Content-Type", "Cache-Control", "Expires", "Pragma", "ice-name", "ice-genre",
             "ice-url", "ice-public", "ice-bitrate", "ice-description", "ice-audio-info",
             "Transfer-Encoding"}),
       {{"Cache-Control", "max-age=0, no-cache, no-store"},
        {"Expires", "Mon, 25 Jan 2002 10:11:57 GMT"},
        {"Pragma", "no-cache"}},
       false},
      {"a list holding chunked is not enough",
       "GET /live HTTP/1.0\r\nAccept-Encoding: gzip, chunked\r\n\r\n",
       "HTTP/1.0 200 OK",
       with({"icy-name", "icy-genre", "icy-url", "content-type", "icy-pub", "icy-br"}),
       {},
       false},
      {"FLV by Accept",
       "GET /live HTTP/1.0\r\nAccept: video/x-flv\r\n\r\n",
       "HTTP/1.0 200 OK",
       with({"Content-Type", "Cache-Control", "Expires", "Pragma"}),
       {{"Content-Type", "video/x-flv"}},
       false},
      {"HEAD ends after the header",
       "HEAD /live HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200 OK",
       with({"icy-name", "icy-genre", "icy-url", "content-type", "icy-pub", "icy-br"}),
       {},
       true},
      {"OPTIONS ends after the header",
       "OPTIONS /live HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200 OK",
       {},
       {{"Allow", "GET,HEAD,POST,OPTIONS,PUT"}},
       true},
      {"unknown path",
       "GET /nowhere HTTP/1.0\r\n\r\n",
       "HTTP/1.0 404 Not Found",
       {},
       {{"Content-Type", "text/html"}},
       true},
      {"unknown path, ICY client",
       "GET /nowhere HTTP/1.0\r\nIcy-MetaData: 1\r\n\r\n",
       "ICY 404 Not Found",
       {},
       {},
       true},
      {"mount without a source",
       "GET /empty HTTP/1.0\r\n\r\n",
       "HTTP/1.0 503 Service Unavailable",
       {},
       {{"Content-Type", "text/html"}},
       true},
      {"mount without a source, ICY client",
       "GET /empty HTTP/1.0\r\nIcy-MetaData: 1\r\n\r\n",
       "ICY 401 No Source",
       {},
       {},
       true},
      {"a second encoder on the busy mount",
       "PUT /live HTTP/1.1\r\nHost: x\r\nAuthorization: Basic ZGVlamF5OnNlY3JldA==\r\n"
       "Content-Type: audio/mpeg\r\nContent-Length: 100000\r\n\r\n",
       "HTTP/1.1 403 Forbidden",
       {},
       {{"Content-Type", "text/html"}},
       true},
      {"an encoder without credentials is asked for them",
       "SOURCE /live HTTP/1.0\r\nContent-Type: audio/mpeg\r\n\r\n",
       "HTTP/1.0 401 Unauthorized",
       {},
       {{"WWW-Authenticate", "Basic realm=\"Quillmoor Server\""}},
       true},
      {"an encoder with a wrong password",
       "SOURCE /empty HTTP/1.0\r\nAuthorization: Basic b3RoZXI6d3Jvbmc=\r\n\r\n",
       "HTTP/1.0 401 Unauthorized",
       {},
       {},
       true},
      {"an account that may not feed the mount",
       "SOURCE /empty HTTP/1.0\r\nAuthorization: Basic ZGVlamF5OnNlY3JldA==\r\n\r\n",
       "HTTP/1.0 401 Unauthorized",
       {},
       {},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StreamListener listener(server.port(), c.request);
    ASSERT_TRUE(listener.ReadHeader(5s));
    EXPECT_EQ(StatusLine(listener.header), c.status_line) << listener.header;
    if (!c.names.empty()) {
      EXPECT_EQ(HeaderNames(listener.header), c.names) << listener.header;
    }
    for (const auto& [name, value] : c.values) {
      EXPECT_EQ(listener.Header(name), value) << listener.header;
    }
    if (c.closes_after_header) {
      EXPECT_TRUE(listener.WaitClosed(5s));
      if (c.request.rfind("HEAD", 0) == 0 || c.request.rfind("OPTIONS", 0) == 0) {
        EXPECT_TRUE(listener.body.empty()) << "no stream after the header";
      }
    } else {
      listener.ReadBody(4096, 5s);
      EXPECT_GE(listener.body.size(), 4096u) << "the stream follows the header";
    }
  }
  EXPECT_TRUE(server.WaitForLog("> Invalid Resource Request (/nowhere) {UA: }", 5s));
  EXPECT_TRUE(server.WaitForLog(
      "> No Source (127.0.0.1:" + std::to_string(server.port()) + "/empty) {UA: }", 5s))
      << server.EventLog();
}

// An HTTP/1.1 PUT that announces its body framing is told to go on with a bare interim answer,
// and its stream then reaches listeners.
TEST(StreamingTest, PutWithBodyGetsBareContinue) {
  if (!HaveTools()) {
    GTEST_SKIP() << "ffmpeg is missing";
  }
  ReceiverServer server(kMount);
  ASSERT_TRUE(server.Ready());
  ASSERT_TRUE(testsupport::WaitForMount(server.port(), "/empty", 10s));
  const std::string audio = testsupport::Mp3Frames(3);
  StreamListener encoder(server.port(),
                         "PUT /empty HTTP/1.1\r\nHost: x\r\nAuthorization: Basic "
                         "b3RoZXI6c2VjcmV0Mg==\r\nContent-Type: audio/mpeg\r\nContent-Length: " +
                             std::to_string(audio.size()) + "\r\nExpect: 100-continue\r\n\r\n");
  ASSERT_TRUE(encoder.ReadHeader(5s));
  EXPECT_EQ(encoder.header, "HTTP/1.1 100 Continue\r\n\r\n");
  encoder.Send(audio);
  EXPECT_TRUE(testsupport::WaitForLive(server.port(), "/empty", 10s)) << server.EventLog();
}

// An encoder that may not feed the mount is refused with a line that names its address, the
// mount and the reason; the offered user name is not among them.
TEST(StreamingTest, RefusedHttpSourcesAreLoggedWithTheirReason) {
  if (!HaveTools()) {
    GTEST_SKIP() << "ffmpeg is missing";
  }
  ReceiverServer server(kMount);
  ASSERT_TRUE(server.Ready());
  ASSERT_TRUE(testsupport::WaitForMount(server.port(), "/empty", 10s));
  const std::string refused = "<127.0.0.1> Incoming HTTP Source refused, /empty: ";
  struct Case {
    const char* user;
    const char* pass;
    const char* reason;
  } cases[] = {
      {"guessed-name", "wrong", "wrong user or password"},
      {"deejay", "secret", "user deejay is not a source user of it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    auto encoder = testsupport::PushMp3(server.port(), "/empty", c.user, c.pass, false, 5);
    EXPECT_TRUE(server.WaitForLog(refused + c.reason, 10s)) << server.EventLog();
    EXPECT_TRUE(encoder->Wait(10s)) << "the encoder learns it is not on the air";
  }
  StreamListener anonymous(server.port(), "SOURCE /empty HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(anonymous.ReadHeader(5s));
  EXPECT_EQ(StatusLine(anonymous.header), "HTTP/1.0 401 Unauthorized");
  EXPECT_TRUE(server.WaitForLog(refused + "no credentials", 5s)) << server.EventLog();
  EXPECT_EQ(server.EventLog().find("guessed-name"), std::string::npos);
}

} // namespace
