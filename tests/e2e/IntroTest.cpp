// The intro file with the real binary: refused files leave a line and no intro, and a listener
// receives the intro's frames first, then the live stream.

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "media/AacBuffer.h"
#include "media/Id3Tag.h"
#include "media/MpegBuffer.h"
#include "support/MediaFixtures.h"
#include "support/ReceiverE2E.h"
#include "support/RelayTree.h"
#include "support/StreamE2E.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ConnectFrom;
using testsupport::PlayingListener;
using testsupport::ReceiveFrom;
using testsupport::ReceiverServer;
using testsupport::SendAll;
using testsupport::WaitFor;

constexpr std::size_t kMaxIntro = 16 * 1024 * 1024;
constexpr std::size_t kQueueLimit = 1028096;
// Live bytes a listener must receive after the intro.
constexpr std::size_t kLiveBytes = 8192;
// What a 128 kbit/s stream carries in a second.
constexpr std::size_t kBytesPerSecond = 16000;

std::string Bytes(const std::string& fixture) {
  const std::vector<char> bytes = testsupport::ReadBytes(testsupport::MediaFixturePath(fixture));
  return std::string(bytes.begin(), bytes.end());
}

// Sends a GET for `path` and reads until the header and `body_bytes` of the body have arrived,
// the server closes, or `limit` has passed.
std::string ReadAnswer(int port, const std::string& path, std::size_t body_bytes,
                       std::chrono::milliseconds limit) {
  const int fd = ConnectFrom(port);
  if (fd < 0) {
    return "";
  }
  SendAll(fd, "GET " + path + " HTTP/1.0\r\n\r\n");
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto end = got.find("\r\n\r\n");
    if (end != std::string::npos && got.size() >= end + 4 + body_bytes) {
      break;
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) != 1) {
      continue;
    }
    char chunk[65536];
    const ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
    if (n <= 0) {
      break;
    }
    got.append(chunk, static_cast<std::size_t>(n));
  }
  close(fd);
  return got;
}

// A folder with the MIME file and the intro files, named by absolute paths in the
// configuration.
class IntroFiles {
public:
  IntroFiles() { testsupport::WriteFile(dir.file("mime.types"), "audio/mpeg mp3\n"); }
  std::string Config() const { return "MimeFile=" + dir.file("mime.types") + "\n"; }
  testsupport::TempDir dir;
};

TEST(IntroTest, FifoAndOversizedIntroAreRefused) {
  IntroFiles files;
  const std::string fifo = files.dir.file("fifo.mp3");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string huge = files.dir.file("huge.mp3");
  testsupport::WriteFile(huge, "x");
  ASSERT_EQ(truncate(huge.c_str(), static_cast<off_t>(kMaxIntro + 1)), 0);

  ReceiverServer server(files.Config() + "SourceMount1=/one\nSourceIntro1=" + fifo +
                        "\nSourceMount2=/two\nSourceIntro2=" + huge + "\n");
  ASSERT_TRUE(server.Ready());
  EXPECT_TRUE(server.WaitForLog("Intro file " + fifo + " refused: not a regular file", 10s))
      << server.EventLog();
  EXPECT_TRUE(server.WaitForLog("Intro file " + huge + " refused: larger than 16777216 bytes", 5s))
      << server.EventLog();
  // The FIFO held nothing up: both mounts came up and the server answers.
  int fd = ConnectFrom(server.port());
  ASSERT_GE(fd, 0);
  SendAll(fd, "GET /nowhere HTTP/1.0\r\n\r\n");
  bool closed = false;
  EXPECT_EQ(ReceiveFrom(fd, &closed, 5s).rfind("HTTP/1.0 404", 0), 0u);
  close(fd);
}

// An encoder logs in with the ICY source password and sends a whole MP3 file; a listener then
// gets the intro file byte for byte, followed by the live stream's kept frames.
TEST(IntroTest, ListenerHearsTheIntroFirst) {
  if (!testsupport::HaveMedia()) {
    GTEST_SKIP() << "ffmpeg is missing";
  }
  IntroFiles files;
  // Whole frames repeated beyond a listener's queue limit (1,028,096 bytes): the intro is
  // replayed whole all the same.
  const std::string frames = Bytes("mp3-22050-mono.mp3");
  ASSERT_FALSE(frames.empty());
  std::string intro;
  while (intro.size() <= kQueueLimit) {
    intro += frames;
  }
  const std::string live = Bytes("mp3-44100-stereo.mp3");
  ASSERT_FALSE(live.empty());
  testsupport::WriteFile(files.dir.file("intro.mp3"), intro);

  ReceiverServer server(files.Config() +
                        "SourceMount1=/live\nSourceUser1=deejay\n"
                        "SourcePass1=secret\nSourceIntro1=" +
                        files.dir.file("intro.mp3") + "\n");
  ASSERT_TRUE(server.Ready());
  std::unique_ptr<testsupport::IcyEncoder> encoder =
      testsupport::IcyLogin(server.port(), "/live", "deejay:secret", 20s);
  ASSERT_TRUE(encoder && encoder->accepted()) << server.EventLog();
  encoder->Send("content-type:audio/mpeg\r\nicy-name:Live\r\n\r\n");
  // The encoder keeps sending the file over and over: after the intro a listener gets the live
  // stream's kept frames and then its next ones. Each round starts again at the file's first byte
  // (the last slice of a round is short), so the stream is the file repeated whole and any run
  // of its frames is found in two copies of it.
  std::atomic<bool> feeding{true};
  std::thread feeder([&] {
    constexpr std::size_t kSlice = 4096;
    for (std::size_t at = 0; feeding.load(); at = at + kSlice < live.size() ? at + kSlice : 0) {
      if (!encoder->Send(live.substr(at, kSlice))) {
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
  });

  std::string answer;
  const bool answered = testsupport::WaitFor(
      [&] {
        answer = ReadAnswer(server.port(), "/live", intro.size() + kLiveBytes, 10s);
        return answer.rfind("HTTP/1.0 503", 0) != 0;
      },
      15s);
  feeding.store(false);
  feeder.join();
  encoder->Close();
  ASSERT_TRUE(answered);
  ASSERT_EQ(answer.rfind("HTTP/1.0 200", 0), 0u) << answer.substr(0, 200);
  const auto body_at = answer.find("\r\n\r\n");
  ASSERT_NE(body_at, std::string::npos) << answer.substr(0, 200);
  const std::string body = answer.substr(body_at + 4);
  ASSERT_GE(body.size(), intro.size() + kLiveBytes) << answer.substr(0, body_at);
  EXPECT_TRUE(body.compare(0, intro.size(), intro) == 0) << "the intro's bytes come first";
  const std::string after = body.substr(intro.size(), kLiveBytes);
  EXPECT_NE((live + live).find(after), std::string::npos) << "then the live stream's frames";
}

// A new listener of a mount with an intro gets the intro and then, at once, the burst a listener
// of a mount without one gets: what the source's buffer keeps, 128 KiB of MP3. It used to get
// the intro and then the stream from its present moment, a second of it in its first second.
// The encoder sends a burst's worth and more at once, then 8 KB a second: the bytes that follow
// the intro within a second are the burst, not what the encoder sends meanwhile.
TEST(IntroTest, ANewListenerGetsTheIntroAndThenTheBurst) {
  if (!testsupport::HaveMedia()) {
    GTEST_SKIP() << "ffmpeg is missing";
  }
  constexpr std::size_t kBurst = 131072;
  constexpr std::size_t kSlice = 4096;
  IntroFiles files;
  const std::string intro = Bytes("mp3-22050-mono.mp3");
  ASSERT_FALSE(intro.empty());
  testsupport::WriteFile(files.dir.file("intro.mp3"), intro);
  const std::string live = testsupport::Mp3Frames(30);
  ASSERT_GT(live.size(), 2 * kBurst);
  ReceiverServer server(files.Config() +
                        "SourceMount1=/live\nSourceUser1=deejay\nSourcePass1=secret\n"
                        "SourceIntro1=" +
                        files.dir.file("intro.mp3") + "\n");
  ASSERT_TRUE(server.Ready());
  std::unique_ptr<testsupport::IcyEncoder> encoder =
      testsupport::IcyLogin(server.port(), "/live", "deejay:secret", 20s);
  ASSERT_TRUE(encoder && encoder->accepted()) << server.EventLog();
  ASSERT_TRUE(encoder->Send("content-type:audio/mpeg\r\nicy-name:Live\r\n\r\n" +
                            live.substr(0, 2 * kBurst)));
  std::atomic<bool> feeding{true};
  std::thread feeder([&] {
    for (std::size_t at = 2 * kBurst; feeding.load() && at + kSlice <= live.size(); at += kSlice) {
      if (!encoder->Send(live.substr(at, kSlice))) {
        break;
      }
      std::this_thread::sleep_for(500ms);
    }
  });

  // A listener's bytes of the stream within a second of its having the whole intro.
  const auto after_intro = [&] {
    const int fd = ConnectFrom(server.port());
    SendAll(fd, "GET /live HTTP/1.0\r\n\r\n");
    std::string got;
    std::optional<std::chrono::steady_clock::time_point> intro_whole;
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < limit &&
           (!intro_whole || std::chrono::steady_clock::now() < *intro_whole + 1s)) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20) != 1) {
        continue;
      }
      char chunk[65536];
      const ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
      if (n <= 0) {
        break;
      }
      got.append(chunk, static_cast<std::size_t>(n));
      const std::size_t body = got.find("\r\n\r\n");
      if (!intro_whole && body != std::string::npos && got.size() >= body + 4 + intro.size()) {
        intro_whole = std::chrono::steady_clock::now();
      }
    }
    close(fd);
    const std::size_t body = got.find("\r\n\r\n");
    EXPECT_NE(body, std::string::npos);
    if (body == std::string::npos || got.size() < body + 4 + intro.size()) {
      return std::size_t{0};
    }
    EXPECT_EQ(got.compare(body + 4, intro.size(), intro), 0) << "the intro comes first";
    return got.size() - body - 4 - intro.size();
  };
  // The source may still be taking the encoder's first bytes when a listener first comes.
  std::size_t stream_bytes = 0;
  const bool burst = testsupport::WaitFor(
      [&] {
        stream_bytes = after_intro();
        return stream_bytes >= kBurst * 3 / 4;
      },
      15s);
  feeding.store(false);
  feeder.join();
  EXPECT_TRUE(burst) << stream_bytes << " bytes of the stream in the second after the intro, "
                     << "where the burst holds up to " << kBurst;
}

// The sample rate of each whole MPEG frame from the start of `audio`, in order, up to bytes that
// are no frame.
std::vector<int> FrameRates(const std::string& audio) {
  std::vector<int> rates;
  std::size_t at = 0;
  while (at + MpegBuffer::kHeaderSize <= audio.size() &&
         MpegBuffer::IsFrameSync(reinterpret_cast<const unsigned char*>(audio.data() + at))) {
    const MpegBuffer::FrameHeader header = MpegBuffer::ParseFrame(std::string_view(audio), at);
    const auto length = static_cast<std::size_t>(MpegBuffer::FrameLength(header));
    if (length < MpegBuffer::kHeaderSize || at + length > audio.size()) {
      break;
    }
    rates.push_back(header.sample_rate);
    at += length;
  }
  return rates;
}

// The runs of equal values of `values`: each value and how many times it came in a row.
std::vector<std::pair<int, std::size_t>> Runs(const std::vector<int>& values) {
  std::vector<std::pair<int, std::size_t>> runs;
  for (int value : values) {
    if (runs.empty() || runs.back().first != value) {
      runs.emplace_back(value, 0);
    }
    ++runs.back().second;
  }
  return runs;
}

// A mount with an intro and a fallback mount, each fed by ffmpeg, heard by an ICY listener and
// relayed by an edge server: when the mount's encoder leaves, both move to the fallback; when a
// new encoder comes, both come back, hear the whole intro and then the new encoder, nothing of
// it before the intro, in real time for as long as they stay. Encoder, fallback and intro each
// have a sample rate of their own, which tells whose each frame a listener got is.
TEST(IntroTest, ListenersBackFromTheFallbackGoOnFromTheIntroToTheSource) {
  if (!testsupport::HaveMedia()) {
    GTEST_SKIP() << "ffmpeg is missing";
  }
  constexpr int kLiveRate = 44100;
  constexpr int kBackupRate = 22050;
  constexpr int kIntroRate = 32000;
  testsupport::TempDir dir;
  const std::string intro = dir.file("intro.mp3");
  testsupport::Run("ffmpeg -hide_banner -loglevel error -f lavfi -i "
                   "sine=frequency=440:sample_rate=32000:d=3 -ac 2 -c:a libmp3lame -b:a 128k " +
                   intro);
  const std::string intro_file = testsupport::ReadFile(intro);
  const std::size_t intro_bytes = intro_file.size();
  ASSERT_GT(intro_bytes, 40000u);
  const auto* intro_head = reinterpret_cast<const unsigned char*>(intro_file.data());
  const std::size_t intro_frames = FrameRates(intro_file.substr(Id3Tag::V2Size(intro_head))).size();
  ASSERT_GT(intro_frames, 70u);
  ReceiverServer origin("SourceMount1=/mp3\nSourceUser1=deejay\nSourcePass1=secret\n"
                        "SourceBackup1=/backup\nSourceIntro1=" +
                        intro + "\nSourceMount2=/backup\nSourceUser2=standby\nSourcePass2=spare\n");
  ASSERT_TRUE(origin.Ready());
  ASSERT_TRUE(testsupport::WaitForMount(origin.port(), "/mp3", 10s));
  auto backup =
      testsupport::PushMp3(origin.port(), "/backup", "standby", "spare", false, 600, "Quill Backup",
                           {"-ar", std::to_string(kBackupRate), "-ac", "1"});
  auto live = testsupport::PushMp3(origin.port(), "/mp3", "deejay", "secret", false, 600);
  ASSERT_TRUE(testsupport::WaitForLive(origin.port(), "/backup", 15s)) << origin.EventLog();
  ASSERT_TRUE(testsupport::WaitForLive(origin.port(), "/mp3", 15s)) << origin.EventLog();
  ReceiverServer edge("SocketTimeout=2\nSourceMount1=/mp3\nSourceRelay1=" + origin.Url("/mp3") +
                      "\n");
  ASSERT_TRUE(edge.Ready());
  ASSERT_TRUE(testsupport::WaitForLive(edge.port(), "/mp3", 15s)) << edge.EventLog();

  PlayingListener at_origin(origin.host(), origin.port(), "/mp3");
  PlayingListener at_edge(edge.host(), edge.port(), "/mp3");
  ASSERT_TRUE(at_origin.WaitForHeader(5s)) << at_origin.Header();
  ASSERT_TRUE(at_edge.WaitForHeader(5s)) << at_edge.Header();

  live->Signal(SIGTERM);
  ASSERT_TRUE(live->Wait(5s));
  ASSERT_TRUE(origin.WaitForLog("> Source Disconnected", 5s)) << origin.EventLog();
  const auto on_backup = PlayingListener::Clock::now();
  for (PlayingListener* listener : {&at_origin, &at_edge}) {
    EXPECT_TRUE(WaitFor([&] { return listener->BytesSince(on_backup) >= kBytesPerSecond; }, 5s))
        << "the fallback plays";
  }

  live = testsupport::PushMp3(origin.port(), "/mp3", "deejay", "secret", false, 600);
  ASSERT_TRUE(testsupport::WaitForLive(origin.port(), "/mp3", 15s)) << origin.EventLog();
  const auto back = PlayingListener::Clock::now();
  // Four seconds of the new encoder beyond the intro: the intro alone and then silence, as a
  // listener stuck on it gets, never come to that much.
  for (PlayingListener* listener : {&at_origin, &at_edge}) {
    EXPECT_TRUE(WaitFor(
        [&] { return listener->BytesSince(back) >= intro_bytes + 4 * kBytesPerSecond; }, 15s))
        << listener->BytesSince(back) << " bytes since the return\n"
        << origin.EventLog() << edge.EventLog();
    EXPECT_LT(listener->LongestSilenceSince(back), 2s);
    EXPECT_FALSE(listener->Closed());
    // From the fallback on (what came before depends on when each joined).
    auto runs = Runs(FrameRates(listener->Audio()));
    const auto fallback = std::find_if(runs.begin(), runs.end(),
                                       [](const auto& run) { return run.first == kBackupRate; });
    runs.erase(runs.begin(), fallback);
    ASSERT_EQ(runs.size(), 3u) << "the fallback, the intro, the new encoder";
    EXPECT_EQ(runs[1].first, kIntroRate);
    EXPECT_GE(runs[1].second + 1, intro_frames) << "the whole intro";
    EXPECT_EQ(runs[2].first, kLiveRate);
  }
  EXPECT_EQ(edge.EventLog().find("Relay Disconnected"), std::string::npos) << edge.EventLog();
}

// The bytes of a file's audio frames, as ffprobe finds them (tags and an information frame are
// not among them).
std::string AudioFrames(const std::string& path) {
  const std::string file = testsupport::ReadFile(path);
  const std::string listing =
      testsupport::Run("ffprobe -v error -show_entries packet=pos,size -of compact=p=0 " + path);
  std::string frames;
  std::size_t at = 0;
  while ((at = listing.find("size=", at)) != std::string::npos) {
    const std::size_t size = std::stoul(listing.substr(at + 5));
    const std::size_t pos = std::stoul(listing.substr(listing.find("pos=", at) + 4));
    frames += file.substr(pos, size);
    at = listing.find('\n', at);
  }
  return frames;
}

// Where the run of whole frames that begins at `from` ends; `*broken` tells whether it ended at
// bytes that are no frame rather than at a frame cut off by the end of the capture.
std::size_t FrameRunEnd(const std::string& bytes, std::size_t from, bool aac, bool* broken) {
  const std::vector<char> data(bytes.begin(), bytes.end());
  *broken = false;
  std::size_t at = from;
  while (at + AacBuffer::kHeaderSize <= data.size()) {
    const auto* header = reinterpret_cast<const unsigned char*>(data.data() + at);
    const bool sync = aac ? AacBuffer::IsFrameSync(header) : MpegBuffer::IsFrameSync(header);
    const std::size_t length =
        !sync ? 0
        : aac
            ? static_cast<std::size_t>(AacBuffer::ParseFrame(&data, at).frame_length)
            : static_cast<std::size_t>(MpegBuffer::FrameLength(MpegBuffer::ParseFrame(&data, at)));
    if (length < AacBuffer::kHeaderSize) {
      *broken = true;
      break;
    }
    if (at + length > data.size()) {
      break;
    }
    at += length;
  }
  return at;
}

// The whole tags of an FLV body after its 13-byte header: each tag's type and data; `*end` is
// where the last whole tag ends.
std::vector<std::pair<int, std::string>> FlvTags(const std::string& body, std::size_t* end) {
  std::vector<std::pair<int, std::string>> tags;
  std::size_t at = 13;
  while (at + 11 <= body.size()) {
    const std::size_t size =
        (static_cast<std::size_t>(static_cast<unsigned char>(body[at + 1])) << 16) |
        (static_cast<std::size_t>(static_cast<unsigned char>(body[at + 2])) << 8) |
        static_cast<unsigned char>(body[at + 3]);
    if (at + 11 + size + 4 > body.size()) {
      break;
    }
    tags.emplace_back(static_cast<unsigned char>(body[at]), body.substr(at + 11, size));
    at += 11 + size + 4;
  }
  *end = at;
  return tags;
}

// An MP3 intro on an AAC mount, heard as FLV: the intro's frames are no ADTS frames, so the
// writer passes over them and the listener goes on with the live stream, which decodes.
TEST(IntroTest, FlvListenerOfAnAacMountGoesOnPastAnMp3Intro) {
  if (!testsupport::HaveMedia()) {
    GTEST_SKIP() << "ffmpeg is missing";
  }
  IntroFiles files;
  const std::string intro = files.dir.file("intro.mp3");
  testsupport::Run("ffmpeg -hide_banner -loglevel error -f lavfi -i sine=frequency=440:d=2 "
                   "-ac 2 -c:a libmp3lame -b:a 128k " +
                   intro);
  ReceiverServer server(files.Config() +
                        "SourceMount1=/live\nSourceUser1=deejay\nSourcePass1=secret\n"
                        "SourceIntro1=" +
                        intro + "\n");
  ASSERT_TRUE(server.Ready());
  ASSERT_TRUE(testsupport::WaitForMount(server.port(), "/live", 10s));
  std::unique_ptr<testsupport::Child> live =
      testsupport::PushAac(server.port(), "/live", "deejay", "secret");
  ASSERT_TRUE(testsupport::WaitForLive(server.port(), "/live", 15s)) << server.EventLog();

  const std::string answer = ReadAnswer(server.port(), "/live?flv=1", 24 * 1024, 15s);
  ASSERT_EQ(answer.rfind("HTTP/1.0 200", 0), 0u) << answer.substr(0, 200);
  ASSERT_NE(answer.find("Content-Type: video/x-flv\r\n"), std::string::npos)
      << answer.substr(0, 300);
  const std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
  ASSERT_GE(body.size(), 24u * 1024) << "the listener was not dropped at the intro";
  std::size_t end = 0;
  const auto tags = FlvTags(body, &end);
  ASSERT_GT(tags.size(), 20u);
  for (const auto& tag : tags) {
    if (tag.first == 8) {
      EXPECT_EQ(static_cast<unsigned char>(tag.second[0]), 0xAF) << "AAC audio tags only";
    }
  }
  testsupport::WriteFile(files.dir.file("capture.flv"), body.substr(0, end));
  int status = -1;
  const std::string probe = testsupport::Run(
      "ffprobe -v error -count_frames -show_entries stream=codec_name,nb_read_frames -of "
      "default=nw=1 " +
          files.dir.file("capture.flv") + " 2>&1",
      &status);
  EXPECT_EQ(status, 0) << probe;
  EXPECT_NE(probe.find("codec_name=aac\n"), std::string::npos) << probe;
  const std::size_t frames_at = probe.find("nb_read_frames=");
  ASSERT_NE(frames_at, std::string::npos) << probe;
  EXPECT_GT(std::stoul(probe.substr(frames_at + 15)), 20u) << probe;
  const std::string errors = testsupport::Run("ffmpeg -hide_banner -v error -i " +
                                                  files.dir.file("capture.flv") + " -f null - 2>&1",
                                              &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(errors, "") << "the capture decodes";
}

struct IntroKind {
  const char* name;
  const char* file;   // the intro's file name
  const char* encode; // ffmpeg arguments after the input
  const char* mime;   // the MIME file's content; none when empty
  bool aac;           // the intro and the live stream are AAC (else MP3)
};

class IntroJoin : public ::testing::TestWithParam<IntroKind> {};

// Intros made as tagging tools make them, and AAC intros, followed by the live stream: the
// listener's capture holds every audio frame of the intro, then whole live frames, and decodes
// without an error.
TEST_P(IntroJoin, LiveStreamFollowsTheIntroFramesWithoutABrokenFrame) {
  const IntroKind& kind = GetParam();
  if (!testsupport::HaveMedia()) {
    GTEST_SKIP() << "ffmpeg is missing";
  }
  testsupport::TempDir dir;
  const std::string intro = dir.file(kind.file);
  testsupport::Run("ffmpeg -hide_banner -loglevel error -f lavfi -i sine=frequency=440:d=3 "
                   "-ac 2 " +
                   std::string(kind.encode) + " " + intro);
  const std::string frames = AudioFrames(intro);
  ASSERT_GT(frames.size(), 10000u);
  std::string config =
      "SourceMount1=/live\nSourceUser1=deejay\nSourcePass1=secret\nSourceIntro1=" + intro + "\n";
  if (*kind.mime != '\0') {
    testsupport::WriteFile(dir.file("mime.types"), kind.mime);
    config += "MimeFile=" + dir.file("mime.types") + "\n";
  }
  ReceiverServer server(config);
  ASSERT_TRUE(server.Ready());
  // The listener accepts before the mounts are loaded, and ffmpeg tries once.
  ASSERT_TRUE(testsupport::WaitForMount(server.port(), "/live", 10s));
  std::unique_ptr<testsupport::Child> live =
      kind.aac ? testsupport::PushAac(server.port(), "/live", "deejay", "secret")
               : testsupport::PushMp3(server.port(), "/live", "deejay", "secret", false);
  ASSERT_TRUE(testsupport::WaitForLive(server.port(), "/live", 15s)) << server.EventLog();

  const std::string answer = ReadAnswer(server.port(), "/live", frames.size() + kLiveBytes, 15s);
  ASSERT_EQ(answer.rfind("HTTP/1.0 200", 0), 0u) << answer.substr(0, 200);
  const std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
  ASSERT_GE(body.size(), frames.size() + kLiveBytes);
  EXPECT_TRUE(body.compare(0, frames.size(), frames) == 0) << "the intro's frames come first";
  bool broken = false;
  const std::size_t end = FrameRunEnd(body, frames.size(), kind.aac, &broken);
  EXPECT_FALSE(broken) << "bytes that are no frame " << end - frames.size()
                       << " bytes after the intro";
  EXPECT_GT(end, frames.size() + kLiveBytes / 2) << "whole live frames follow";
  testsupport::WriteFile(dir.file("capture"), body.substr(0, end));
  int status = -1;
  const std::string errors =
      testsupport::Run("ffmpeg -hide_banner -v error -f " + std::string(kind.aac ? "aac" : "mp3") +
                           " -i " + dir.file("capture") + " -f null - 2>&1",
                       &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(errors, "") << "the capture decodes";
}

INSTANTIATE_TEST_SUITE_P(
    Intro, IntroJoin,
    ::testing::Values(
        IntroKind{"id3v2_tag_and_info_frame", "intro.mp3",
                  "-c:a libmp3lame -b:a 128k -id3v2_version 3 -metadata title=Ünïcödé",
                  "audio/mpeg mp3\n", false},
        IntroKind{"id3v1_tag_at_the_end", "intro.mp3",
                  "-c:a libmp3lame -b:a 128k -id3v2_version 0 -write_id3v1 1 -metadata "
                  "title=ÿûÐd",
                  "audio/mpeg mp3\n", false},
        IntroKind{"xing_frame_of_a_vbr_file", "intro.mp3", "-c:a libmp3lame -q:a 4",
                  "audio/mpeg mp3\n", false},
        IntroKind{"no_mime_table", "intro.mp3", "-c:a libmp3lame -b:a 128k", "", false},
        // As the system's table has it: audio/aac.
        IntroKind{"aac", "intro.aac", "-c:a aac -b:a 128k -f adts", "audio/aac adts aac\n", true}),
    [](const ::testing::TestParamInfo<IntroKind>& p) { return std::string(p.param.name); });

// The links of an Ogg stream as a listener got it (a link begins at the beginning-of-stream
// pages that follow pages beginning none), whole pages only: its first logical stream's serial
// number and rate (Vorbis, Opus), its bytes, and the seconds of audio its granule positions
// span after its first page of audio.
struct OggLink {
  std::uint32_t serial = 0;
  double rate = 0;
  std::string bytes;
  std::uint64_t first_granule = 0;
  std::uint64_t last_granule = 0;
  double AudioSeconds() const {
    return rate > 0 ? static_cast<double>(last_granule - first_granule) / rate : 0;
  }
};

std::uint64_t LittleEndian(const std::string& bytes, std::size_t at, int count) {
  std::uint64_t value = 0;
  for (int i = count - 1; i >= 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  }
  return value;
}

std::vector<OggLink> OggLinks(const std::string& body) {
  constexpr std::size_t kHeader = 27;
  std::vector<OggLink> links;
  bool in_link = false;
  std::size_t at = 0;
  while (at + kHeader <= body.size() && body.compare(at, 4, "OggS") == 0) {
    const auto segments = static_cast<unsigned char>(body[at + kHeader - 1]);
    if (at + kHeader + segments > body.size()) {
      break;
    }
    std::size_t length = kHeader + segments;
    for (std::size_t i = 0; i < segments; ++i) {
      length += static_cast<unsigned char>(body[at + kHeader + i]);
    }
    if (at + length > body.size()) {
      break;
    }
    const bool begins = (body[at + 5] & 0x02) != 0;
    const std::uint64_t granule = LittleEndian(body, at + 6, 8);
    if (begins && (links.empty() || in_link)) {
      links.emplace_back();
      links.back().serial = static_cast<std::uint32_t>(LittleEndian(body, at + 14, 4));
      const std::size_t packet = at + kHeader + segments;
      if (body.compare(packet, 7, "\x01vorbis") == 0) {
        links.back().rate = static_cast<double>(LittleEndian(body, packet + 12, 4));
      } else if (body.compare(packet, 8, "OpusHead") == 0) {
        links.back().rate = 48000;
      }
      in_link = false;
    }
    in_link = in_link || !begins;
    if (!links.empty()) {
      OggLink& link = links.back();
      link.bytes += body.substr(at, length);
      if (granule != 0 && granule != ~std::uint64_t{0}) {
        link.first_granule = link.first_granule == 0 ? granule : link.first_granule;
        link.last_granule = granule;
      }
    }
    at += length;
  }
  return links;
}

struct RecordedIntro {
  const char* name;
  const char* file;
  const char* encoding; // ffmpeg arguments after the input
  bool opus;
};

class RecordedOggIntro : public ::testing::TestWithParam<RecordedIntro> {};

// An Ogg intro as a recording of a stream has it (`curl` of a mount an hour after its encoder
// began: the header pages, then audio whose granule positions start an hour in), on a mount
// with a fallback: a listener coming back from the fallback hears the whole intro as it plays
// and then the new encoder, as with an intro encoded from 0, and both decode. Timed by its
// first granule position, the intro's first page of audio held the listener for an hour.
TEST_P(RecordedOggIntro, ListenerBackFromTheFallbackHearsItAndThenTheEncoder) {
  const RecordedIntro& kind = GetParam();
  if (!testsupport::HaveMedia()) {
    GTEST_SKIP() << "ffmpeg is missing";
  }
  constexpr int kIntroSeconds = 3;
  constexpr double kLiveSeconds = 2;
  testsupport::TempDir dir;
  const std::string intro = dir.file(kind.file);
  testsupport::Run("ffmpeg -hide_banner -loglevel error -f lavfi -i sine=frequency=660:d=" +
                   std::to_string(kIntroSeconds) + " -ac 2 " + kind.encoding +
                   " -output_ts_offset 3600 " + intro);
  const std::string intro_bytes = testsupport::ReadFile(intro);
  const std::vector<OggLink> intro_links = OggLinks(intro_bytes);
  ASSERT_EQ(intro_links.size(), 1u);
  ASSERT_GT(intro_links[0].first_granule / intro_links[0].rate, 3600) << "audio from an hour in";

  ReceiverServer server("SourceMount1=/live\nSourceUser1=deejay\nSourcePass1=secret\n"
                        "SourceBackup1=/backup\nSourceIntro1=" +
                        intro + "\nSourceMount2=/backup\nSourceUser2=standby\nSourcePass2=spare\n");
  ASSERT_TRUE(server.Ready());
  const int port = server.port();
  ASSERT_TRUE(testsupport::WaitForMount(port, "/live", 10s));
  const auto push = [&](const std::string& path, const std::string& user, const std::string& pass) {
    return kind.opus ? testsupport::PushOpus(port, path, user, pass, 600)
                     : testsupport::PushVorbis(port, path, user, pass, 600, {});
  };
  auto backup = push("/backup", "standby", "spare");
  auto live = push("/live", "deejay", "secret");
  ASSERT_TRUE(testsupport::WaitForLive(port, "/backup", 15s)) << server.EventLog();
  ASSERT_TRUE(testsupport::WaitForLive(port, "/live", 15s)) << server.EventLog();

  // Links heard: the intro and the encoder at the join, the fallback, the intro and the new
  // encoder.
  PlayingListener listener("127.0.0.1", port, "/live");
  const auto heard = [&](std::size_t link, double seconds, std::chrono::milliseconds limit) {
    return WaitFor(
        [&] {
          const std::vector<OggLink> links = OggLinks(listener.Audio());
          return links.size() > link && links[link].AudioSeconds() >= seconds;
        },
        limit);
  };
  ASSERT_TRUE(heard(1, 1, 15s)) << server.EventLog();
  live->Signal(SIGTERM);
  ASSERT_TRUE(live->Wait(5s));
  ASSERT_TRUE(heard(2, 1, 15s)) << "the fallback plays\n" << server.EventLog();

  live = push("/live", "deejay", "secret");
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::vector<OggLink> links = OggLinks(listener.Audio());
        return links.size() > 3 && links[3].serial == intro_links[0].serial;
      },
      20s))
      << server.EventLog();
  const auto back = PlayingListener::Clock::now();
  EXPECT_TRUE(heard(4, kLiveSeconds, std::chrono::seconds(kIntroSeconds + 8)))
      << listener.BytesSince(back) << " bytes since the return\n"
      << server.EventLog();
  EXPECT_FALSE(listener.Closed());

  const std::vector<OggLink> links = OggLinks(listener.Audio());
  ASSERT_GE(links.size(), 5u);
  EXPECT_TRUE(links[3].bytes == intro_bytes) << "the whole intro";
  EXPECT_NE(links[4].serial, intro_links[0].serial);
  for (std::size_t i : {3, 4}) {
    const std::string capture = dir.file("link" + std::to_string(i) + ".ogg");
    testsupport::WriteFile(capture, links[i].bytes);
    int status = -1;
    const std::string errors =
        testsupport::Run("ffmpeg -hide_banner -v error -i " + capture + " -f null - 2>&1", &status);
    EXPECT_EQ(status, 0) << i;
    EXPECT_EQ(errors, "") << "link " << i << " decodes";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Intro, RecordedOggIntro,
    ::testing::Values(RecordedIntro{"vorbis", "intro.ogg", "-c:a libvorbis -b:a 64k", false},
                      RecordedIntro{"opus", "intro.opus", "-c:a libopus -b:a 64k", true}),
    [](const ::testing::TestParamInfo<RecordedIntro>& p) { return std::string(p.param.name); });

} // namespace
