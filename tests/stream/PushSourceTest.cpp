#include "stream/PushSource.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/Config.h"
#include "core/OSTools.h"
#include "core/ThreadPool.h"
#include "media/HTTPReader.h"
#include "media/ICYReader.h"
#include "packet/Buffer.h"
#include "packet/PacketBuffer.h"
#include "server/UserManagement.h"
#include "stream/SourceList.h"
#include "support/EncoderPeers.h"
#include "support/EventLogTap.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::SourceAcceptor;
using testsupport::SourceEventLog;
using testsupport::WaitFor;

constexpr const char* kGraceful = "<127.0.0.1> Source Disconnected Gracefully (A: 127.0.0.1)";
constexpr const char* kStationName = "Quill Test";
constexpr const char* kMp3 = "mp3-44100-stereo.mp3";
// A stream that ends loses at most the bytes of one unfinished read window.
constexpr std::size_t kReadWindow = 8192;
constexpr std::size_t kOggReadWindow = 65307;

// Sources hand their packets to listeners through the thread pool, and the registry's worker
// reaps finished sources on it.
class PoolEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    Config::Get("ThreadPool", true)->SetValue("3");
    ThreadPool::Start();
  }
  void TearDown() override { ThreadPool::WaitForStop(); }
};

const auto* const kPool = ::testing::AddGlobalTestEnvironment(new PoolEnvironment);

std::vector<std::uint64_t> Sizes(const std::vector<std::shared_ptr<Buffer>>& packets) {
  std::vector<std::uint64_t> sizes;
  for (const auto& p : packets) {
    sizes.push_back(p->size);
  }
  return sizes;
}

bool IsPrefix(const std::vector<char>& prefix, const std::vector<char>& whole) {
  return prefix.size() <= whole.size() && std::equal(prefix.begin(), prefix.end(), whole.begin());
}

struct Encoder {
  const char* name;
  const char* program;
  // A shell command; {port} and {file} are replaced.
  const char* command;
  const char* fixture;
  const char* content_type;
  bool mp3; // packets are MP3 frames (else Ogg pages)
  // The one end line the encoder causes; nullptr: the clean end or kReset.
  const char* end_line;
};

// ffmpeg's legacy SOURCE mode never reads the server's answer, so its close may reset the
// connection: the source then ends with this error instead of the clean end.
constexpr const char* kReset =
    "<127.0.0.1> Source Disconnected [Error: (104) Connection reset by peer] (A: 127.0.0.1)";
constexpr const char* kLongVorbis = "long-vorbis.ogg";

// libshout sends Ogg (not MP3) and paces it in real time. The Ogg cutter reads a window of a
// whole largest page (65,307 bytes) at a time, so the stream must be several of those long:
// noise keeps the Vorbis rate high.
std::string FixturePath(const std::string& name) {
  if (name != kLongVorbis) {
    return testsupport::MediaFixturePath(name);
  }
  const std::string path = testsupport::ProcessTempDir().file(kLongVorbis);
  if (testsupport::ReadFile(path).empty()) {
    testsupport::Run("ffmpeg -hide_banner -loglevel error -f lavfi "
                     "-i anoisesrc=d=3:c=white:r=44100 -ac 2 -c:a libvorbis -q:a 10 "
                     "-f ogg " +
                     path);
  }
  return path;
}

std::string Fill(std::string text, const std::string& key, const std::string& value) {
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key)) {
    text.replace(at, key.size(), value);
  }
  return text;
}

class RealEncoders : public ::testing::TestWithParam<Encoder> {};

// The encoder sends a whole MP3 file and ends: the source cuts the frames the encoder sent, in
// order and unchanged, and ends gracefully.
TEST_P(RealEncoders, FramesArriveAsSentAndTheEndIsGraceful) {
  const Encoder& encoder = GetParam();
  if (!testsupport::HaveMedia() || !testsupport::HaveProgram(encoder.program)) {
    GTEST_SKIP() << encoder.program << " or ffmpeg is missing";
  }
  const std::string file = FixturePath(encoder.fixture);
  ASSERT_FALSE(file.empty());
  const std::vector<char> sent = testsupport::ReadBytes(file);

  testsupport::EventLogTap log;
  auto events = std::make_shared<SourceEventLog>();
  SourceAcceptor acceptor(events);
  const std::string command =
      Fill(Fill(encoder.command, "{port}", std::to_string(acceptor.port())), "{file}", file);
  Child child({"sh", "-c", command});

  auto source = acceptor.WaitForSource(10s);
  ASSERT_TRUE(source) << command;
  // A fast encoder may be done before the listener is attached right after construction, so
  // the events are counted at most once each and the end is awaited on the source itself.
  ASSERT_TRUE(WaitFor([&] { return source->Stopped() && !source->Connected(); }, 15s));
  EXPECT_LE(events->connects.load(), 1);
  EXPECT_LE(events->disconnects.load(), 1);
  if (encoder.end_line != nullptr) {
    EXPECT_NE(log.WaitForLine(encoder.end_line, 3s), "") << ::testing::PrintToString(log.Lines());
  } else {
    const std::string line = log.WaitForLine("Source Disconnected", 3s);
    EXPECT_TRUE(line.find(kGraceful) != std::string::npos || line.find(kReset) != std::string::npos)
        << line;
  }

  EXPECT_EQ(source->GetPath(), "/live");
  const Source::Description d = source->GetDescription();
  EXPECT_EQ(d.name, kStationName);
  EXPECT_EQ(d.content_type, encoder.content_type);
  EXPECT_EQ(d.ip, "127.0.0.1");

  auto buffer = source->GetBuffer();
  ASSERT_TRUE(buffer);
  const auto packets = buffer->GetBufferSnapShot();
  if (encoder.mp3) {
    const std::vector<char> received = testsupport::Concatenate(packets);
    EXPECT_TRUE(IsPrefix(received, sent));
    EXPECT_GE(received.size() + kReadWindow, sent.size());
    const std::vector<std::uint64_t> frames = testsupport::ProbePacketSizes(file);
    const auto sizes = Sizes(packets);
    ASSERT_LE(sizes.size(), frames.size());
    EXPECT_TRUE(std::equal(sizes.begin(), sizes.end(), frames.begin())) << "one packet per frame";
    EXPECT_EQ(buffer->GetAudioFrequency(), 44100u);
  } else {
    // The kept pages (the newest header pages and the latest audio pages, 64 KiB) are pages of
    // the file, unchanged and in order, and reach to within one read window of its end.
    ASSERT_FALSE(packets.empty());
    auto from = sent.begin();
    for (const auto& page : packets) {
      ASSERT_GE(page->size, 4u);
      EXPECT_EQ(std::string(page->data.data(), 4), "OggS") << "one packet per page";
      auto at = std::search(from, sent.end(), page->data.begin(), page->data.end());
      ASSERT_NE(at, sent.end()) << "a page that was not sent, or out of order";
      from = at + static_cast<std::ptrdiff_t>(page->size);
    }
    EXPECT_NE(packets.front()->header_group, 0) << "the header pages are kept";
    EXPECT_GE(static_cast<std::size_t>(from - sent.begin()) + kOggReadWindow, sent.size());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Encoders, RealEncoders,
    ::testing::Values(
        Encoder{"ffmpeg_put", "ffmpeg",
                "ffmpeg -hide_banner -loglevel error -i {file} -c copy -f mp3 -id3v2_version 0 "
                "-write_xing 0 -content_type audio/mpeg -ice_name 'Quill Test' "
                "icecast://source:hackme@127.0.0.1:{port}/live",
                kMp3, "audio/mpeg", true, kGraceful},
        // Paced, so that a reset at its close finds at most one read window unread.
        Encoder{"ffmpeg_source", "ffmpeg",
                "ffmpeg -hide_banner -loglevel error -re -i {file} -c copy -f mp3 -id3v2_version 0 "
                "-write_xing 0 -content_type audio/mpeg -ice_name 'Quill Test' -legacy_icecast 1 "
                "icecast://source:hackme@127.0.0.1:{port}/live",
                kMp3, "audio/mpeg", true, nullptr},
        Encoder{"curl_chunked", "curl",
                "curl -sS -T {file} -H 'Transfer-Encoding: chunked' -H 'Content-Type: audio/mpeg' "
                "-H 'ice-name: Quill Test' http://source:hackme@127.0.0.1:{port}/live",
                kMp3, "audio/mpeg", true, kGraceful},
        Encoder{"shout", "shout",
                "shout --format ogg --tls-mode disabled -H 127.0.0.1 -P {port} --mount /live "
                "--user source --pass hackme --station-name 'Quill Test' < {file}",
                kLongVorbis, "application/ogg", false, kGraceful}),
    [](const ::testing::TestParamInfo<Encoder>& p) { return std::string(p.param.name); });

// A live encoder that keeps sending, as long as the test needs it.
std::string LiveFfmpeg(int port) {
  return "ffmpeg -hide_banner -loglevel error -re -f lavfi "
         "-i sine=frequency=440:sample_rate=44100:duration=60 -c:a libmp3lame -b:a 128k "
         "-f mp3 -content_type audio/mpeg icecast://source:hackme@127.0.0.1:" +
         std::to_string(port) + "/live";
}

// A pushed source fed by a live ffmpeg, once it has cut a few packets.
class PushSourceLive : public ::testing::Test {
protected:
  void SetUp() override {
    if (!testsupport::HaveMedia()) {
      GTEST_SKIP() << "ffmpeg is missing";
    }
    child = std::make_unique<Child>(
        std::vector<std::string>{"sh", "-c", "exec " + LiveFfmpeg(acceptor.port())});
    source = acceptor.WaitForSource(10s);
    ASSERT_TRUE(source);
    ASSERT_TRUE(WaitFor(
        [&] { return source->GetBuffer() && source->GetBuffer()->GetBufferCount() >= 5; }, 10s));
  }

  testsupport::EventLogTap log;
  std::shared_ptr<SourceEventLog> events = std::make_shared<SourceEventLog>();
  SourceAcceptor acceptor{events};
  std::unique_ptr<Child> child;
  std::shared_ptr<PushSource> source;
};

TEST_F(PushSourceLive, StopRequestEndsTheSourcePromptly) {
  ASSERT_FALSE(source->Stopped());
  source->SignalStop();
  ASSERT_TRUE(WaitFor([&] { return events->disconnects.load() == 1; }, 2s))
      << "noticed after the current packet, while the encoder keeps sending";
  EXPECT_EQ(log.Count("Source Disconnected"), 0) << "a stop request writes no line";
  EXPECT_TRUE(WaitFor([&] { return !SourceList::GetSourceByUUID(source->GetUUID()); }, 3s))
      << "the registry's worker joins and drops it";
}

// A stop does not wait for a paused encoder's read to time out (30 s): it wakes the read.
TEST_F(PushSourceLive, StopRequestWakesTheReadOfAPausedEncoder) {
  child->Signal(SIGSTOP);
  // Whatever was under way has been read; the source now waits for bytes that do not come.
  std::this_thread::sleep_for(500ms);

  source->SignalStop();
  EXPECT_TRUE(WaitFor([&] { return events->disconnects.load() == 1; }, 2s));
  EXPECT_EQ(log.Count("Source Disconnected"), 0) << "a stop request writes no line";
  child->Signal(SIGCONT);
}

// The same with receive time-outs of a second, set before the source reads.
class PushSourceLiveShortTimeouts : public PushSourceLive {
protected:
  void SetUp() override {
    HTTPReader::SetTimeouts(1, 1);
    PushSourceLive::SetUp();
  }
  void TearDown() override {
    HTTPReader::SetTimeouts(HTTPReader::kReceiveTimeoutSeconds,
                            HTTPReader::kSizeLineTimeoutSeconds);
  }
};

TEST_F(PushSourceLiveShortTimeouts, StalledEncoderTimesOut) {
  child->Signal(SIGSTOP);
  const std::string line =
      "<127.0.0.1> Source Disconnected [Error: (110) " + socket_strerror(110) + "] (A: 127.0.0.1)";
  EXPECT_NE(log.WaitForLine(line, 5s), "");
  EXPECT_TRUE(WaitFor([&] { return events->disconnects.load() == 1; }, 2s));
  EXPECT_TRUE(source->Stopped());
  child->Signal(SIGCONT);
}

// A request that names a source account logs in only with that account's password: an empty
// password would skip the test in UserList::Get, so it stays anonymous.
TEST(PushSourceAccount, PasswordDecidesTheAccount) {
  static std::shared_ptr<User> dj = [] {
    auto account = UserList::Add("dj", "secret");
    account->SetGroup(User::UserGroup::MOUNT_SOURCE);
    return account;
  }();
  ASSERT_NE(dj, UserList::GetAnonymousUser());
  struct Case {
    const char* credentials;
    bool signed_in;
  };
  for (const Case& c : {Case{"dj:secret", true}, Case{"dj:", false}, Case{"dj:wrong", false},
                        Case{"nobody:secret", false}}) {
    SCOPED_TRACE(c.credentials);
    SourceAcceptor acceptor;
    testsupport::RawEncoder encoder(acceptor.port());
    const std::string credentials = c.credentials;
    encoder.Send("SOURCE /live HTTP/1.0\r\nAuthorization: Basic " +
                 Base64Encode(credentials.data(), credentials.size()) + "\r\n\r\n");
    auto source = acceptor.WaitForSource(5s);
    ASSERT_TRUE(source);
    EXPECT_EQ(source->GetUser(), c.signed_in ? dj : UserList::GetAnonymousUser());
    encoder.ShutdownWrite();
    EXPECT_TRUE(WaitFor([&] { return source->Stopped(); }, 5s));
  }
}

TEST(PushSourceRefused, UltravoxNeverConnects) {
  auto events = std::make_shared<SourceEventLog>();
  SourceAcceptor acceptor(events);
  testsupport::RawEncoder encoder(acceptor.port());
  const std::string header =
      "SOURCE /live HTTP/1.0\r\nAuthorization: Basic c291cmNlOmhhY2ttZQ==\r\n"
      "Content-Type: misc/ultravox\r\n\r\n";
  encoder.Send(header + std::string(20000, 'u'));
  auto source = acceptor.WaitForSource(5s);
  ASSERT_TRUE(source);
  EXPECT_TRUE(WaitFor([&] { return source->Stopped(); }, 5s));
  EXPECT_FALSE(source->GetBuffer());
  EXPECT_EQ(events->connects.load(), 0);
  EXPECT_EQ(source->GetReader()->GetBytesRead(), header.size()) << "nothing of the stream was read";
  // The reaping is sure to come; the bound only ends a test that would otherwise hang, so it
  // leaves a loaded machine all the time it may need.
  EXPECT_TRUE(WaitFor([&] { return !SourceList::GetSourceByUUID(source->GetUUID()); }, 30s))
      << "reaped like any ended source";
}

// Every way an encoder's stream ends badly leaves its own cause on the source's line: the
// system's error for a connection that failed, the stream's fault in words for bytes that were
// refused or made no frame (the connection's last error number would be stale there).
TEST(PushSourceEnds, TheDisconnectLineGivesTheCause) {
  HTTPReader::SetTimeouts(HTTPReader::kReceiveTimeoutSeconds, 1);
  const std::string login =
      "SOURCE /live HTTP/1.0\r\nAuthorization: Basic c291cmNlOmhhY2ttZQ==\r\n";
  const std::string chunked = "PUT /live HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic "
                              "c291cmNlOmhhY2ttZQ==\r\nContent-Type: audio/mpeg\r\n"
                              "Transfer-Encoding: chunked\r\n\r\n";
  const std::string icy = login +
                          "Content-Type: application/octet-stream\r\n"
                          "icy-metaint: 1000\r\n\r\n" +
                          std::string(1000, 'a');
  const std::string refused_block = ICYReader::kRefusedBlock;
  std::string unpaired_text = "StreamTitle=x";
  unpaired_text.resize(16, '\0');
  struct Case {
    const char* name;
    std::string wire;
    bool reset; // then the encoder resets the connection
    std::string cause;
    std::string trickle = ""; // then sent a byte at a time, as a slow peer does
  };
  const Case cases[] = {
      {"block not beginning with a key", icy + '\x02' + std::string(32, 'X'), false, refused_block},
      {"block text without pairs", icy + '\x01' + unpaired_text, false, refused_block},
      {"zeros as MPEG audio", login + "Content-Type: audio/mpeg\r\n\r\n" + std::string(20000, '\0'),
       false, "No MPEG audio frame in 8192 bytes of input"},
      {"zeros as AAC", login + "Content-Type: audio/aacp\r\n\r\n" + std::string(20000, '\0'), false,
       "No ADTS frame in 8192 bytes of input"},
      {"size line without its end", chunked + std::string(1100, 'f'), false,
       HTTPReader::kLongSizeLine},
      {"size line ending at the 1024th byte", chunked + "1;" + std::string(1020, 'x') + "\r\n",
       false, HTTPReader::kLongSizeLine},
      {"size line not complete in time", chunked + "1", false, HTTPReader::kSlowSizeLine,
       "0000000000"},
      {"connection reset", login + "Content-Type: audio/mpeg\r\n\r\n", true,
       "(104) " + socket_strerror(104)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::EventLogTap log;
    SourceAcceptor acceptor;
    testsupport::RawEncoder encoder(acceptor.port());
    ASSERT_TRUE(encoder.Send(c.wire));
    auto source = acceptor.WaitForSource(5s);
    ASSERT_TRUE(source);
    if (c.reset) {
      ASSERT_TRUE(WaitFor([&] { return source->Connected(); }, 5s));
      encoder.Abort();
    }
    for (char byte : c.trickle) {
      if (source->Stopped()) {
        break;
      }
      std::this_thread::sleep_for(300ms);
      encoder.Send(std::string(1, byte));
    }
    ASSERT_TRUE(WaitFor([&] { return source->Stopped(); }, 5s));
    EXPECT_NE(log.WaitForLine(
                  "<127.0.0.1> Source Disconnected [Error: " + c.cause + "] (A: 127.0.0.1)", 3s),
              "")
        << ::testing::PrintToString(log.Lines());
    EXPECT_EQ(log.Count("Source Disconnected"), 1);
  }
  HTTPReader::SetTimeouts(HTTPReader::kReceiveTimeoutSeconds, HTTPReader::kSizeLineTimeoutSeconds);
}

// A small encoder of its own: a generic stream (500-byte packets) whose bytes tell their
// position, with titles announced at known stream offsets in ICY blocks or chunk extensions.
struct InBand {
  const char* name;
  bool chunked;
};

constexpr std::size_t kStreamBytes = 40000;
constexpr std::size_t kInterval = 1000;
constexpr std::size_t kGenericPacket = 500;
const std::vector<std::pair<std::size_t, std::string>> kTitles = {
    {1000, "One"}, {12000, "Two"}, {25000, "Three"}};

char StreamByte(std::size_t i) { return static_cast<char>(i % 251); }

std::string EncodeStream(bool chunked) {
  std::string wire = chunked ? "PUT /live HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                               "Content-Type: application/octet-stream\r\n"
                               "Authorization: Basic c291cmNlOmhhY2ttZQ==\r\n"
                               "Transfer-Encoding: chunked\r\n\r\n"
                             : "SOURCE /live HTTP/1.0\r\nContent-Type: application/octet-stream\r\n"
                               "Authorization: Basic c291cmNlOmhhY2ttZQ==\r\n"
                               "icy-metaint: 1000\r\n\r\n";
  for (std::size_t at = 0; at < kStreamBytes; at += kInterval) {
    std::string title;
    for (const auto& t : kTitles) {
      if (t.first == (chunked ? at : at + kInterval)) {
        title = t.second;
      }
    }
    std::string data;
    for (std::size_t i = at; i < at + kInterval; ++i) {
      data += StreamByte(i);
    }
    if (chunked) {
      char size[16];
      snprintf(size, sizeof(size), "%zx", data.size());
      wire += size;
      if (!title.empty()) {
        wire += "; StreamTitle='" + title + "';StreamUrl='';";
      }
      wire += "\r\n" + data + "\r\n";
    } else {
      wire += data;
      std::string text = title.empty() ? "" : "StreamTitle='" + title + "';StreamUrl='';";
      const std::size_t units = text.empty() ? 0 : text.size() / 16 + 1;
      wire += static_cast<char>(units);
      text.resize(units * 16, '\0');
      wire += text;
    }
  }
  if (chunked) {
    wire += "0\r\n\r\n";
  }
  return wire;
}

class InBandMetadata : public ::testing::TestWithParam<InBand> {};

TEST_P(InBandMetadata, TitlesRideOnThePacketsWhereTheyArrived) {
  // The titles come far faster than a stream's title interval allows; the framing is tested.
  PacketBuffer::SetTitleInterval(0ms);
  struct Restore {
    ~Restore() { PacketBuffer::SetTitleInterval(PacketBuffer::kMinTitleInterval); }
  } restore;
  auto events = std::make_shared<SourceEventLog>();
  SourceAcceptor acceptor(events);
  testsupport::RawEncoder encoder(acceptor.port());
  ASSERT_TRUE(encoder.connected());
  const std::string wire = EncodeStream(GetParam().chunked);
  const std::size_t header_end = wire.find("\r\n\r\n") + 4;
  // The stream follows once the source exists and its events have a listener.
  encoder.Send(wire.substr(0, header_end));
  auto source = acceptor.WaitForSource(5s);
  ASSERT_TRUE(source);
  encoder.Send(wire.substr(header_end));
  encoder.ShutdownWrite();
  ASSERT_TRUE(WaitFor([&] { return source->Stopped() && !source->Connected(); }, 5s));

  const auto packets = source->GetBuffer()->GetBufferSnapShot();
  ASSERT_GE(packets.size() * kGenericPacket + kReadWindow + kGenericPacket, kStreamBytes);
  std::vector<std::pair<std::size_t, std::string>> stamped;
  for (std::size_t j = 0; j < packets.size(); ++j) {
    ASSERT_EQ(packets[j]->size, kGenericPacket);
    for (std::size_t k = 0; k < kGenericPacket; ++k) {
      ASSERT_EQ(packets[j]->data[k], StreamByte(j * kGenericPacket + k)) << "packet " << j;
    }
    if (packets[j]->metadata) {
      stamped.emplace_back(j * kGenericPacket, packets[j]->metadata->song);
    }
  }
  ASSERT_EQ(stamped.size(), kTitles.size());
  for (std::size_t t = 0; t < kTitles.size(); ++t) {
    SCOPED_TRACE(kTitles[t].second);
    EXPECT_EQ(stamped[t].second, kTitles[t].second);
    // The record rides on the first packet cut after the read that brought the title.
    EXPECT_LE(stamped[t].first, kTitles[t].first);
    EXPECT_GE(stamped[t].first + kReadWindow, kTitles[t].first);
  }
  EXPECT_EQ(events->Songs(), (std::vector<std::string>{"One", "Two", "Three"}));
  ASSERT_TRUE(source->GetMetadata());
  EXPECT_EQ(source->GetMetadata()->song, "Three");
}

INSTANTIATE_TEST_SUITE_P(Framing, InBandMetadata,
                         ::testing::Values(InBand{"icy_blocks", false},
                                           InBand{"chunk_extensions", true}),
                         [](const ::testing::TestParamInfo<InBand>& p) {
                           return std::string(p.param.name);
                         });

} // namespace
