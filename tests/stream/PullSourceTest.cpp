#include "stream/PullSource.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/Config.h"
#include "core/ThreadPool.h"
#include "packet/Buffer.h"
#include "packet/PacketBuffer.h"
#include "support/CapturePeer.h"
#include "support/EncoderPeers.h"
#include "support/EventLogTap.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::CapturePeer;
using testsupport::EventLogTap;
using testsupport::SilentPeer;
using testsupport::SourceEventLog;
using testsupport::WaitFor;

constexpr const char* kUserAgent = "Quillmoor Distributed Network Media Server/1.1.0 beta "
                                   "(Linux 64-bit)(Shoutcast compatible)";
constexpr const char* kMp3 = "mp3-44100-stereo.mp3";
constexpr const char* kConnected = "<127.0.0.1> Relay Connected (A: 127.0.0.1)";
constexpr const char* kGraceful = "<127.0.0.1> Relay Disconnected Gracefully (A: 127.0.0.1)";
constexpr std::size_t kReadWindow = 8192;

class PoolEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    Config::Get("ThreadPool", true)->SetValue("3");
    ThreadPool::Start();
  }
  void TearDown() override { ThreadPool::WaitForStop(); }
};

const auto* const kPool = ::testing::AddGlobalTestEnvironment(new PoolEnvironment);

// Sets a top-level key for one test and restores the old value.
class ScopedSetting {
public:
  ScopedSetting(const std::string& key, const std::string& value)
      : node_(Config::Get(key, true)), old_(node_->GetValue("")) {
    node_->SetValue(value);
  }
  ~ScopedSetting() { node_->SetValue(old_); }

private:
  std::shared_ptr<ConfigNode> node_;
  std::string old_;
};

// A relay with an event recorder attached, started the way the mount thread starts one.
struct Relay {
  explicit Relay(const std::string& address, const std::string& mount_path = "")
      : source(std::make_shared<PullSource>(address, mount_path)),
        events(std::make_shared<SourceEventLog>()) {
    source->AddEventListener(events);
    source->Start();
  }
  bool WaitForEnd() {
    return WaitFor([&] { return events->disconnects.load() == 1; }, 8s);
  }
  std::shared_ptr<PullSource> source;
  std::shared_ptr<SourceEventLog> events;
};

std::string Mp3Bytes() {
  const std::vector<char> bytes = testsupport::ReadBytes(testsupport::MediaFixturePath(kMp3));
  return std::string(bytes.begin(), bytes.end());
}

// An ICY metadata block: a length byte in 16-byte units, then the text padded with zeros.
std::string IcyBlock(const std::string& text) {
  const std::size_t units = (text.size() + 15) / 16;
  std::string block(1, static_cast<char>(units));
  block += text;
  block.append(units * 16 - text.size(), '\0');
  return block;
}

std::string Chunk(const std::string& data, const std::string& extension = "") {
  char size[32];
  snprintf(size, sizeof(size), "%zx", data.size());
  return std::string(size) + extension + "\r\n" + data + "\r\n";
}

// A port on which a connection is refused.
int ClosedPort() { return testsupport::FreePort(); }

TEST(PullSourceTest, RedactAddressHidesUserInformationOnly) {
  struct Case {
    const char* address;
    const char* shown;
  } cases[] = {
      {"http://user:secret@radio.example:8000/live", "http://***@radio.example:8000/live"},
      {"http://user@radio.example/live", "http://***@radio.example/live"},
      {"https://a:b@c@radio.example/x", "https://***@radio.example/x"},
      {"user:secret@radio.example/live", "***@radio.example/live"},
      // "://" in the query is no scheme: the user information before it is still hidden.
      {"user:secret@radio.example/live?from=http://x", "***@radio.example/live?from=http://x"},
      {"http://radio.example:8000/live", "http://radio.example:8000/live"},
      {"http://radio.example/path@with-at?q=a@b", "http://radio.example/path@with-at?q=a@b"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PullSource::RedactAddress(c.address), c.shown) << c.address;
  }
}

// The one request a relay sends: the GET of the address's path and query with the relay's own
// headers in order and the address's user information as Basic credentials.
TEST(PullSourceTest, SendsOneGetWithTheRelayHeaders) {
  CapturePeer upstream("HTTP/1.0 404 Not Found\r\n\r\n");
  const std::string address =
      "http://user:secret@127.0.0.1:" + std::to_string(upstream.port()) + "/live?x=1";
  EventLogTap log;
  Relay relay(address);
  const std::string request = upstream.Next();
  // The client writes the headers it was given in name order.
  EXPECT_EQ(request, "GET /live?x=1 HTTP/1.1\r\n"
                     "Host: 127.0.0.1:" +
                         std::to_string(upstream.port()) +
                         "\r\n"
                         "Accept-Encoding: chunked\r\n"
                         "Icy-MetaData: 1\r\n"
                         "User-Agent: " +
                         std::string(kUserAgent) +
                         "\r\n"
                         "Authorization: Basic dXNlcjpzZWNyZXQ=\r\n\r\n");
  ASSERT_TRUE(relay.WaitForEnd());

  // A status other than 200: one line with the status and the answer's reason (the code
  // once), and the address in it without the credentials.
  const std::string line = log.WaitForLine("Relay Connect Failed", 3s);
  EXPECT_NE(line.find("<http://***@127.0.0.1:" + std::to_string(upstream.port()) +
                      "/live?x=1> Relay Connect Failed [Error: (404) Not Found] (A: 127.0.0.1)"),
            std::string::npos)
      << line;
  for (const std::string& any : log.Lines()) {
    EXPECT_EQ(any.find("secret"), std::string::npos) << any;
  }
  EXPECT_EQ(relay.events->connects.load(), 0);
  // The mount signals a failed relay; the relay itself leaves its stop flag alone.
  EXPECT_FALSE(relay.source->Stopped());
  EXPECT_EQ(upstream.Next(300ms), "") << "a relay never makes a second attempt";
}

// No answer whose status line could be read: the line without a status, with the address
// text, the local address ("none" when no connection was made), the address tried with the
// reason, and the mount. A time-out below 1 s (0, negative, not a number) is read as 1 s, which
// lets the connection be made: it no longer fails every relay at once.
TEST(PullSourceTest, ConnectFailuresWithoutAnAnswer) {
  struct Case {
    const char* name;
    const char* socket_timeout;
    bool reachable;
    const char* local;
    const char* reason;
  } cases[] = {
      {"refused connection", "5", false, "none", "no connection"},
      {"time-out 0", "0", true, "127.0.0.1", "no answer within 1 s"},
      {"negative time-out", "-3", true, "127.0.0.1", "no answer within 1 s"},
      {"non-numeric time-out", "soon", true, "127.0.0.1", "no answer within 1 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedSetting timeout("SocketTimeout", c.socket_timeout);
    SilentPeer silent;
    const int port = c.reachable ? silent.port() : ClosedPort();
    const std::string address = "http://127.0.0.1:" + std::to_string(port) + "/live";
    EventLogTap log;
    Relay relay(address, "/relayed");
    ASSERT_TRUE(relay.WaitForEnd());
    EXPECT_NE(log.WaitForLine("<" + address + "> Relay Connect Failed (A: " + c.local +
                                  ") [Tried: 127.0.0.1:" + std::to_string(port) + ", " + c.reason +
                                  "] [Mount: /relayed]",
                              3s),
              "")
        << ::testing::PrintToString(log.Lines());
    EXPECT_EQ(relay.events->connects.load(), 0);
  }
}

// The address is read back from its text to be relayed: a port of any scheme and a path whose
// escapes decode to "?" or "%" reach the upstream server as they were written.
TEST(PullSourceTest, AsksForTheAddressAsWritten) {
  struct Case {
    const char* scheme;
    const char* target;
  } cases[] = {
      {"icy", "/live"},
      {"http", "/a%3Fb?x=1"},
      {"http", "/%2541"},
      {"http", "/caf%C3%A9%20x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    CapturePeer upstream("HTTP/1.0 404 Not Found\r\n\r\n");
    Relay relay(std::string(c.scheme) + "://127.0.0.1:" + std::to_string(upstream.port()) +
                c.target);
    const std::string request = upstream.Next();
    EXPECT_EQ(request.substr(0, request.find("\r\n")),
              "GET " + std::string(c.target) + " HTTP/1.1");
    ASSERT_TRUE(relay.WaitForEnd());
  }
}

// Told to stop while the upstream server has not answered: the attempt ends at the next step
// rather than after SocketTimeout.
TEST(PullSourceTest, StopWhileConnectingEndsTheAttempt) {
  ScopedSetting timeout("SocketTimeout", "30");
  SilentPeer silent;
  const std::string address = "http://127.0.0.1:" + std::to_string(silent.port()) + "/live";
  EventLogTap log;
  Relay relay(address);
  ASSERT_TRUE(silent.WaitAccepted(1, 5s)) << "the attempt is under way";
  const auto asked = std::chrono::steady_clock::now();
  relay.source->SignalStop();
  ASSERT_TRUE(relay.WaitForEnd());
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
  EXPECT_NE(log.WaitForLine("<" + address +
                                "> Relay Connect Failed (A: 127.0.0.1) [Tried: 127.0.0.1:" +
                                std::to_string(silent.port()) + ", stopped]",
                            3s),
            "");
}

// A 200 answer with an MP3 stream that ends: connect event, the connected line (naming the
// upstream stream and the mount), the frames as sent, then the graceful end with the stop flag.
TEST(PullSourceTest, StreamsUntilTheUpstreamEnds) {
  if (!testsupport::HaveMedia()) {
    GTEST_SKIP() << "ffmpeg is missing";
  }
  const std::string mp3 = Mp3Bytes();
  ASSERT_FALSE(mp3.empty());
  CapturePeer upstream(std::vector<CapturePeer::Piece>{
      {"HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\nicy-name: Upstream\r\n\r\n", {}},
      {mp3, 100ms}});
  EventLogTap log;
  Relay relay(upstream.Url("/live"), "/relayed");
  ASSERT_TRUE(relay.WaitForEnd());
  EXPECT_EQ(relay.events->connects.load(), 1);
  EXPECT_TRUE(relay.source->Stopped());
  EXPECT_NE(log.WaitForLine(std::string(kConnected) + " [Upstream: " + upstream.Url("/live") +
                                "] [Mount: /relayed]",
                            3s),
            "")
      << ::testing::PrintToString(log.Lines());
  EXPECT_NE(log.WaitForLine(kGraceful, 3s), "");

  const Source::Description d = relay.source->GetDescription();
  EXPECT_EQ(d.name, "Upstream");
  EXPECT_EQ(d.content_type, "audio/mpeg");
  EXPECT_EQ(d.ip, "127.0.0.1") << "the upstream's numeric address replaces the address text";
  auto buffer = relay.source->GetBuffer();
  ASSERT_TRUE(buffer);
  const std::vector<char> received = testsupport::Concatenate(buffer->GetBufferSnapShot());
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(buffer->GetAudioFrequency(), 44100u);
  // The buffer keeps the newest frames: they are the end of what was sent, less at most the
  // unfinished read window.
  const auto at = std::search(mp3.begin(), mp3.end(), received.begin(), received.end());
  ASSERT_NE(at, mp3.end()) << "frames that were not sent";
  EXPECT_LE(static_cast<std::size_t>(mp3.end() - at) - received.size(), kReadWindow);
}

// Titles come along from both kinds of upstream metadata: ICY blocks at icy-metaint and chunk
// extensions of a chunked answer.
TEST(PullSourceTest, UpstreamMetadataBecomesTheSourceMetadata) {
  if (!testsupport::HaveMedia()) {
    GTEST_SKIP() << "ffmpeg is missing";
  }
  const std::string mp3 = Mp3Bytes();
  constexpr std::size_t kInterval = 8192;
  ASSERT_GT(mp3.size(), 3 * kInterval);

  std::string icy_body = mp3.substr(0, kInterval) + IcyBlock("StreamTitle='Icy Title';") +
                         mp3.substr(kInterval, kInterval) + IcyBlock("") +
                         mp3.substr(2 * kInterval, kInterval);
  std::string chunked_body = Chunk(mp3.substr(0, kInterval), ";StreamTitle='Chunk Title';") +
                             Chunk(mp3.substr(kInterval, 2 * kInterval)) + Chunk("");
  struct Case {
    const char* name;
    std::string header;
    std::string body;
    const char* song;
  } cases[] = {
      {"icy", "HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\nicy-metaint: 8192\r\n\r\n", icy_body,
       "Icy Title"},
      {"chunked",
       "HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nTransfer-Encoding: chunked\r\n\r\n",
       chunked_body, "Chunk Title"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturePeer upstream(std::vector<CapturePeer::Piece>{{c.header, {}}, {c.body, 50ms}});
    Relay relay(upstream.Url("/live"));
    ASSERT_TRUE(relay.WaitForEnd());
    const std::vector<std::string> songs = relay.events->Songs();
    ASSERT_FALSE(songs.empty());
    EXPECT_EQ(songs.front(), c.song);
    ASSERT_TRUE(relay.source->GetMetadata());
    EXPECT_EQ(relay.source->GetMetadata()->song, c.song);
  }
}

// A refused content type ends the relay before any connect event or connected line.
TEST(PullSourceTest, RefusedContentTypeEndsWithoutConnecting) {
  CapturePeer upstream("HTTP/1.0 200 OK\r\nContent-Type: misc/ultravox\r\n\r\n");
  EventLogTap log;
  Relay relay(upstream.Url("/live"));
  ASSERT_TRUE(relay.WaitForEnd());
  EXPECT_EQ(relay.events->connects.load(), 0);
  EXPECT_TRUE(relay.source->Stopped());
  EXPECT_NE(log.WaitForLine("Ultravox Underlay Not supported", 3s), "");
  EXPECT_EQ(log.Count("Relay Connected"), 0);
}

// Told to stop while streaming: the loop ends after the current read, with the disconnect
// event and no line.
TEST(PullSourceTest, StopWhileStreamingEndsWithoutALine) {
  if (!testsupport::HaveMedia()) {
    GTEST_SKIP() << "ffmpeg is missing";
  }
  const std::string mp3 = Mp3Bytes();
  std::vector<CapturePeer::Piece> pieces{
      {"HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\n\r\n", {}}};
  constexpr std::size_t kSlice = 2048;
  for (std::size_t at = 0; at + kSlice <= mp3.size(); at += kSlice) {
    pieces.push_back({mp3.substr(at, kSlice), 20ms});
  }
  CapturePeer upstream(pieces);
  EventLogTap log;
  Relay relay(upstream.Url("/live"));
  ASSERT_TRUE(WaitFor([&] { return relay.events->connects.load() == 1; }, 5s));
  relay.source->SignalStop();
  ASSERT_TRUE(relay.WaitForEnd());
  EXPECT_NE(log.WaitForLine(kConnected, 3s), "");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(log.Count("Relay Disconnected"), 0);
}

} // namespace
