// Relays with the real binary: the relay request and the walk over several addresses against
// upstream peers written in the test, a second server instance fed by ffmpeg whose mount the
// first relays to real players, and origins whose names a name server of the test's own holds.

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "packet/PacketBuffer.h"
#include "support/CapturePeer.h"
#include "support/DirectoryTestSupport.h"
#include "support/FakeNameServer.h"
#include "support/MediaFixtures.h"
#include "support/OwnNamespaces.h"
#include "support/PythonPeer.h"
#include "support/ReceiverE2E.h"
#include "support/StreamE2E.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::CapturePeer;
using testsupport::ConnectFrom;
using testsupport::ReceiveFrom;
using testsupport::ReceiverServer;
using testsupport::SendAll;
using testsupport::WaitFor;

constexpr const char* kMp3 = "mp3-44100-stereo.mp3";
constexpr const char* kUserAgent = "User-Agent: Quillmoor Distributed Network Media "
                                   "Server/1.1.0 beta (Linux 64-bit)(Shoutcast compatible)\r\n";

std::string Mp3Bytes() {
  const std::vector<char> bytes = testsupport::ReadBytes(testsupport::MediaFixturePath(kMp3));
  return std::string(bytes.begin(), bytes.end());
}

// An answer read from a raw connection: the header and at most a given number of body bytes.
struct Answer {
  std::string header;
  std::string body;
};

// Sends a GET for `path` (with `extra` header lines) and reads until the header and
// `body_bytes` of the body have arrived, the peer closes, or `limit` has passed.
Answer Get(int port, const std::string& path, const std::string& extra, std::size_t body_bytes,
           std::chrono::milliseconds limit) {
  Answer answer;
  const int fd = ConnectFrom(port);
  if (fd < 0) {
    return answer;
  }
  SendAll(fd, "GET " + path + " HTTP/1.0\r\n" + extra + "\r\n");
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
    char chunk[16384];
    const ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
    if (n <= 0) {
      break;
    }
    got.append(chunk, static_cast<std::size_t>(n));
  }
  close(fd);
  const auto end = got.find("\r\n\r\n");
  answer.header = got.substr(0, end);
  if (end != std::string::npos) {
    answer.body = got.substr(end + 4);
  }
  return answer;
}

// Occurrences of `text` in `log`.
int Count(const std::string& log, const std::string& text) {
  int n = 0;
  for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
    ++n;
  }
  return n;
}

// Address A refuses connections and carries credentials, address B answers with a short MP3
// stream and ends it. With DisconnectWait 1 the walk goes A, B, A and, a second later, B again;
// every line shows A without its credentials.
TEST(RelayTest, WalkOverAddressesWithTheRelayRequest) {
  if (!testsupport::HaveMedia()) {
    GTEST_SKIP() << "ffmpeg is missing";
  }
  const std::string mp3 = Mp3Bytes();
  CapturePeer upstream(std::vector<CapturePeer::Piece>{
      {"HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\nicy-name: Upstream\r\n\r\n", {}},
      {mp3.substr(0, 32768), 50ms}});
  const int closed_port = testsupport::FreePort();
  const std::string a = "http://dj:topsecret@127.0.0.1:" + std::to_string(closed_port) + "/a";
  const std::string shown_a = "http://***@127.0.0.1:" + std::to_string(closed_port) + "/a";
  ReceiverServer server("SourceMount1=/relayed\nSourceRelay1=" + a +
                        "\nSourceRelay1=" + upstream.Url("/live") + "\nSourceDisconnectWait1=1\n");
  ASSERT_TRUE(server.Ready());

  const std::string request = upstream.Next(10s);
  EXPECT_EQ(request.rfind("GET /live HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_NE(request.find(kUserAgent), std::string::npos) << request;
  EXPECT_NE(request.find("\r\nIcy-MetaData: 1\r\n"), std::string::npos) << request;
  EXPECT_NE(request.find("\r\nAccept-Encoding: chunked\r\n"), std::string::npos) << request;

  EXPECT_TRUE(WaitFor([&] { return Count(server.EventLog(), "Relay Connected") >= 2; }, 20s))
      << server.EventLog();
  const std::string log = server.EventLog();
  const std::string failed_a =
      "<" + shown_a +
      "> Relay Connect Failed (A: none) [Tried: 127.0.0.1:" + std::to_string(closed_port) +
      ", no connection] [Mount: /relayed]";
  const std::string connected =
      "<127.0.0.1> Relay Connected (A: 127.0.0.1) [Upstream: " + upstream.Url("/live") +
      "] [Mount: /relayed]";
  const std::string ended = "<127.0.0.1> Relay Disconnected Gracefully (A: 127.0.0.1)";
  // A, B (connected, then ended), A again, B again.
  const auto first_a = log.find(failed_a);
  const auto first_b = log.find(connected);
  const auto first_end = log.find(ended);
  const auto second_a = log.find(failed_a, first_a + 1);
  const auto second_b = log.find(connected, first_b + 1);
  ASSERT_NE(first_a, std::string::npos) << log;
  ASSERT_NE(first_end, std::string::npos) << log;
  ASSERT_NE(second_a, std::string::npos) << log;
  EXPECT_LT(first_a, first_b);
  EXPECT_LT(first_b, first_end);
  EXPECT_LT(first_end, second_a);
  EXPECT_LT(second_a, second_b);
  EXPECT_EQ(log.find("topsecret"), std::string::npos) << log;
}

// A second server fed by ffmpeg; the first relays its mount. mpg123 plays the relayed mount;
// an encoder on the relayed mount takes over and hands back; the upstream's encoder leaving and
// coming back ends the relay and starts a new one.
TEST(RelayTest, SecondServerRelayedToPlayers) {
  if (!testsupport::HaveMedia() || !testsupport::HaveProgram("mpg123")) {
    GTEST_SKIP() << "ffmpeg or mpg123 is missing";
  }
  // A short ClientTimeout, so the upstream closes its listeners soon after its source left.
  ReceiverServer upstream(
      "ClientTimeout=2\nSourceMount1=/up\nSourceUser1=deejay\nSourcePass1=secret\n");
  ASSERT_TRUE(upstream.Ready());
  const std::string push =
      "icecast://deejay:secret@127.0.0.1:" + std::to_string(upstream.port()) + "/up";
  auto feed = [&] {
    return std::make_unique<testsupport::Child>(
        std::vector<std::string>{"ffmpeg",
                                 "-hide_banner",
                                 "-loglevel",
                                 "error",
                                 "-re",
                                 "-f",
                                 "lavfi",
                                 "-i",
                                 "sine=frequency=440:duration=60",
                                 "-ac",
                                 "2",
                                 "-c:a",
                                 "libmp3lame",
                                 "-b:a",
                                 "128k",
                                 "-f",
                                 "mp3",
                                 "-content_type",
                                 "audio/mpeg",
                                 "-ice_name",
                                 "Upstream",
                                 push});
  };
  auto encoder = feed();
  ReceiverServer relay(
      "SourceMount1=/relayed\nSourceRelay1=http://127.0.0.1:" + std::to_string(upstream.port()) +
      "/up\nSourceDisconnectWait1=1\nSourceUser1=dj2\nSourcePass1=pw2\n");
  ASSERT_TRUE(relay.Ready());
  ASSERT_TRUE(relay.WaitForLog("Relay Connected", 30s)) << relay.EventLog();
  const Answer probe = Get(relay.port(), "/relayed", "", 1, 5s);
  EXPECT_NE(probe.header.find("Upstream"), std::string::npos) << probe.header;

  testsupport::TempDir out;
  auto play = [&](const std::string& name) {
    const std::string wav = out.file(name);
    int status = -1;
    testsupport::Run("timeout 20 mpg123 -q -n 40 -w " + wav +
                         " http://127.0.0.1:" + std::to_string(relay.port()) + "/relayed 2>&1",
                     &status);
    EXPECT_EQ(status, 0);
    // 40 stereo frames of 1152 16-bit samples.
    EXPECT_GE(testsupport::ReadFile(wav).size(), 40u * 1152 * 4);
  };
  play("first.wav");

  // An encoder logs in to the relayed mount and takes over; when it leaves, the relay is the
  // active source again.
  const std::string mp3 = Mp3Bytes();
  int takeover = ConnectFrom(relay.port());
  ASSERT_GE(takeover, 0);
  SendAll(takeover, "dj2:pw2\r\n");
  bool closed = false;
  ASSERT_EQ(ReceiveFrom(takeover, &closed, 5s).rfind("OK2", 0), 0u);
  SendAll(takeover, "content-type:audio/mpeg\r\nicy-name:Takeover\r\n\r\n");
  SendAll(takeover, mp3);
  EXPECT_TRUE(WaitFor(
      [&] {
        return Get(relay.port(), "/relayed", "", 1, 3s).header.find("Takeover") !=
               std::string::npos;
      },
      10s));
  close(takeover);
  EXPECT_TRUE(WaitFor(
      [&] {
        return Get(relay.port(), "/relayed", "", 1, 3s).header.find("Upstream") !=
               std::string::npos;
      },
      15s));

  // The upstream's encoder leaves: the relay's stream ends and the walk keeps asking; once the
  // encoder is back, a new relay connects and the mount plays again.
  encoder.reset();
  EXPECT_TRUE(relay.WaitForLog("<127.0.0.1> Relay Disconnected", 15s)) << relay.EventLog();
  EXPECT_TRUE(relay.WaitForLog("> Relay Connect Failed [Error: (", 15s)) << relay.EventLog();
  encoder = feed();
  EXPECT_TRUE(WaitFor([&] { return Count(relay.EventLog(), "Relay Connected (A:") >= 2; }, 30s))
      << relay.EventLog();
  play("again.wav");
}

// Titles of an upstream with ICY metadata blocks, and of one with chunk-extension metadata,
// reach a listener of the relayed mount.
TEST(RelayTest, UpstreamTitlesReachListeners) {
  if (!testsupport::HaveMedia()) {
    GTEST_SKIP() << "ffmpeg is missing";
  }
  const std::string mp3 = Mp3Bytes();
  constexpr std::size_t kInterval = 8192;
  constexpr int kSlices = 40;
  ASSERT_GT(mp3.size(), 2 * kInterval);
  struct Case {
    const char* name;
    const char* header;
    bool chunked;
  } cases[] = {
      {"icy", "HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\nicy-metaint: 8192\r\n\r\n", false},
      {"chunked",
       "HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nTransfer-Encoding: chunked\r\n\r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new title with every slice, paced over a few seconds.
    std::vector<CapturePeer::Piece> pieces{{c.header, {}}};
    for (int i = 0; i < kSlices; ++i) {
      const std::string audio = mp3.substr(
          (static_cast<std::size_t>(i) * kInterval) % (mp3.size() - kInterval), kInterval);
      const std::string title = "StreamTitle='Relayed Title " + std::to_string(i) + "';";
      std::string slice;
      if (c.chunked) {
        char size[16];
        snprintf(size, sizeof(size), "%zx", audio.size());
        slice = std::string(size) + ";" + title + "\r\n" + audio + "\r\n";
      } else {
        const std::size_t units = (title.size() + 15) / 16;
        slice = audio + std::string(1, static_cast<char>(units)) + title +
                std::string(units * 16 - title.size(), '\0');
      }
      pieces.push_back({slice, 100ms});
    }
    CapturePeer upstream(pieces);
    ReceiverServer relay("SourceMount1=/relayed\nSourceRelay1=" + upstream.Url("/live") + "\n");
    ASSERT_TRUE(relay.Ready());
    ASSERT_TRUE(relay.WaitForLog("Relay Connected", 15s)) << relay.EventLog();
    const Answer answer = Get(relay.port(), "/relayed", "Icy-MetaData: 1\r\n", 256 * 1024, 3s);
    ASSERT_NE(answer.header.find(" 200 "), std::string::npos) << answer.header;
    EXPECT_NE(answer.header.find("icy-metaint"), std::string::npos) << answer.header;
    EXPECT_NE(answer.body.find("StreamTitle='Relayed Title "), std::string::npos);
  }
}

// An upstream that sends seconds of its stream at once, as a server does to a new listener:
// each title of that stretch reaches the relay's listeners at its place, none merged into the
// next because they all arrived within a moment.
TEST(RelayTest, TitlesOfAnUpstreamsBurstKeepTheirPlaces) {
  if (!testsupport::HaveMedia()) {
    GTEST_SKIP() << "ffmpeg is missing";
  }
  const std::string mp3 = Mp3Bytes();
  constexpr std::size_t kInterval = 8192;
  // One interval, half a second of the 128 kbit/s fixture, per title; more titles than a
  // source that floods may change at once, and all of them short of what the relay keeps.
  constexpr std::size_t kSlice = kInterval;
  constexpr int kTitles = static_cast<int>(PacketBuffer::kTitleBurst) + 4;
  ASSERT_GT(mp3.size(), kSlice);
  const auto audio = [&mp3](std::size_t at, std::size_t size) {
    return mp3.substr(at % (mp3.size() - size), size);
  };
  std::string burst;
  std::vector<std::string> sent;
  for (int i = 0; i < kTitles; ++i) {
    const std::string slice = audio(static_cast<std::size_t>(i) * kSlice, kSlice);
    sent.push_back("Burst Title " + std::to_string(i));
    burst += testsupport::WithIcyBlocks(slice, kInterval, sent.back());
  }
  // The header first, and the burst once a listener may have come; then the stream goes on at
  // an easy pace, short of what the relay keeps, so a listener that came later still hears the
  // burst from its start. The relay ends its connection when the test is over.
  std::vector<CapturePeer::Piece> pieces{
      {"HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\nicy-metaint: 8192\r\n\r\n", {}},
      {burst, 1s}};
  for (int i = 0; i < 20; ++i) {
    pieces.push_back(
        {audio(static_cast<std::size_t>(i) * kInterval, kInterval) + std::string(1, '\0'), 500ms});
  }
  CapturePeer upstream(pieces);
  ReceiverServer relay("SourceMount1=/relayed\nSourceRelay1=" + upstream.Url("/live") + "\n");
  ASSERT_TRUE(relay.Ready());
  ASSERT_TRUE(relay.WaitForLog("Relay Connected", 15s)) << relay.EventLog();
  const Answer answer = Get(relay.port(), "/relayed", "Icy-MetaData: 1\r\n", burst.size(), 10s);
  ASSERT_NE(answer.header.find(" 200 "), std::string::npos) << answer.header;
  const std::size_t at = answer.header.find("icy-metaint:");
  ASSERT_NE(at, std::string::npos) << answer.header;
  std::vector<std::string> heard;
  for (const std::string& title :
       testsupport::IcyTitles(answer.body, std::stoul(answer.header.substr(at + 12)))) {
    if (heard.empty() || heard.back() != title) {
      heard.push_back(title);
    }
  }
  EXPECT_EQ(heard, sent) << relay.EventLog();
  EXPECT_EQ(relay.EventLog().find("changes its title more than"), std::string::npos);
}

// Upstreams whose status line has no reason phrase, with and without the blank before it (both
// valid HTTP), are relayed: mpg123 plays each relayed mount.
TEST(RelayTest, AnAnswerWithoutAReasonPhraseIsRelayed) {
  if (!testsupport::HaveMedia() || !testsupport::HaveProgram("mpg123")) {
    GTEST_SKIP() << "ffmpeg or mpg123 is missing";
  }
  const std::string mp3 = testsupport::Mp3Frames(6);
  auto stream = [&](const std::string& status_line) {
    std::vector<CapturePeer::Piece> pieces = {
        {status_line + "\r\nContent-Type: audio/mpeg\r\n\r\n", {}}};
    constexpr std::size_t kPiece = 4000;
    for (std::size_t at = 0; at < mp3.size(); at += kPiece) {
      pieces.push_back({mp3.substr(at, kPiece), 200ms});
    }
    return pieces;
  };
  CapturePeer bare(stream("HTTP/1.1 200"));
  CapturePeer blank(stream("HTTP/1.1 200 "));
  ReceiverServer server("SourceMount1=/bare\nSourceRelay1=" + bare.Url("/live") +
                        "\nSourceMount2=/blank\nSourceRelay2=" + blank.Url("/live") + "\n");
  ASSERT_TRUE(server.Ready());
  testsupport::TempDir out;
  for (const std::string mount : {"/bare", "/blank"}) {
    SCOPED_TRACE(mount);
    ASSERT_TRUE(server.WaitForLog("] [Mount: " + mount + "]", 10s)) << server.EventLog();
    EXPECT_TRUE(server.WaitForLog("Relay Connected (A: 127.0.0.1) [Upstream: " +
                                      (mount == "/bare" ? bare : blank).Url("/live") +
                                      "] [Mount: " + mount + "]",
                                  1s))
        << server.EventLog();
    const std::string wav = out.file(mount.substr(1) + ".wav");
    int status = -1;
    testsupport::Run("timeout 20 mpg123 -q -n 20 -w " + wav + " " + server.Url(mount) + " 2>&1",
                     &status);
    EXPECT_EQ(status, 0);
    // 20 stereo frames of 1152 16-bit samples.
    EXPECT_GE(testsupport::ReadFile(wav).size(), 20u * 1152 * 4);
  }
  EXPECT_EQ(server.EventLog().find("without an answer"), std::string::npos) << server.EventLog();
}

// A relay address is asked for as written, or not at all: a query right after the host, a "+"
// and escapes in the path and an address in the query go out unchanged; a port past 65535 (which
// would wrap to the upstream's port), text after a port, a blank in the query and an IPv6
// literal for a host are refused with a line naming the mount's key and the address.
TEST(RelayTest, AddressesAreAskedForAsWrittenOrRefused) {
  CapturePeer upstream("HTTP/1.1 404 Not Found\r\n\r\n");
  const std::string port = std::to_string(upstream.port());
  const std::string at = "127.0.0.1:" + port;
  const std::string refused[] = {
      "http://127.0.0.1:" + std::to_string(upstream.port() + 65536) + "/wrapped",
      "http://" + at + "abc/trailing",
      "http://" + at + "/blank?a=b c",
      "http://[::1]:" + port + "/literal",
  };
  std::string config = "SourceMount1=/query\nSourceRelay1=http://" + at +
                       "?x=/live\nSourceMount2=/plus\nSourceRelay2=http://" + at +
                       "/a+b%20c\nSourceMount3=/next\nSourceRelay3=" + at +
                       "/x?next=http://other.invalid/y\n";
  for (std::size_t i = 0; i < std::size(refused); ++i) {
    const std::string number = std::to_string(i + 4);
    config += "SourceMount" + number + "=/refused" + number + "\nSourceRelay" + number + "=" +
              refused[i] + "\n";
  }
  ReceiverServer server(config);
  ASSERT_TRUE(server.Ready());

  // The walk asks again after a refusal: each address may come more than once.
  const std::set<std::string> expected = {"GET /?x=/live HTTP/1.1", "GET /a+b%20c HTTP/1.1",
                                          "GET /x?next=http://other.invalid/y HTTP/1.1"};
  std::set<std::string> asked;
  for (int i = 0; i < 20; ++i) {
    const std::string request = upstream.Next(asked == expected ? 1s : 10s);
    if (request.empty()) {
      break;
    }
    asked.insert(request.substr(0, request.find("\r\n")));
  }
  EXPECT_EQ(asked, expected);
  for (std::size_t i = 0; i < std::size(refused); ++i) {
    EXPECT_TRUE(server.WaitForLog("Configuration Error: SourceRelay" + std::to_string(i + 4) + "=" +
                                      refused[i] + " is not a relay address",
                                  5s))
        << server.EventLog();
  }
}

// A user and password written percent-encoded in a relay address are decoded before the login is
// made: an origin (this server, with Auth) whose account has the password "p@ss:w/?#" lets the
// relay in, and refuses (401) the relay that writes a wrong one; a user holding ":" once decoded
// cannot be sent in a Basic login and is refused as no relay address. The log shows "***" only.
TEST(RelayTest, EncodedCredentialsAreDecodedForTheLogin) {
  if (!testsupport::HaveProgram("ffmpeg")) {
    GTEST_SKIP() << "ffmpeg is missing";
  }
  const std::string password = "p@ss:w/?#";
  ReceiverServer origin(
      "SourceMount1=/up\nSourceUser1=deejay\nSourcePass1=secret\nSourceAuth1=1\n",
      "<userlist version=\"1.0\"><users><user><username>relay</username><password>" + password +
          "</password><usergroup>Listener</usergroup><properties><property mount=\"1\"><filter "
          "type=\"All\">*</filter></property></properties></user></users></userlist>\n");
  ASSERT_TRUE(origin.Ready());
  ASSERT_TRUE(testsupport::WaitForMount(origin.port(), "/up", 10s));
  auto encoder = testsupport::PushMp3(origin.port(), "/up", "deejay", "secret", false, 60);
  ASSERT_TRUE(testsupport::WaitForLive(origin.port(), "/up", 15s, "127.0.0.1",
                                       testsupport::BasicAuthorization("relay", password)))
      << origin.EventLog();

  const std::string at = "127.0.0.1:" + std::to_string(origin.port());
  ReceiverServer relay("SourceMount1=/right\nSourceRelay1=http://r%65lay:p%40ss%3Aw%2F%3F%23@" +
                       at + "/up\nSourceMount2=/wrong\nSourceRelay2=http://relay:p%40ss%3Aw@" + at +
                       "/up\nSourceMount3=/colon\nSourceRelay3=http://us%3Aer:p%2Fw%3F%23@" + at +
                       "/up\n");
  ASSERT_TRUE(relay.Ready());
  const std::string shown = "http://***@" + at + "/up";
  EXPECT_TRUE(relay.WaitForLog(
      "<127.0.0.1> Relay Connected (A: 127.0.0.1) [Upstream: " + shown + "] [Mount: /right]", 20s))
      << relay.EventLog();
  EXPECT_TRUE(relay.WaitForLog("<" + shown + "> Relay Connect Failed [Error: (401) ", 20s))
      << relay.EventLog();
  EXPECT_TRUE(relay.WaitForLog(
      "Configuration Error: SourceRelay3=" + shown + " is not a relay address", 5s))
      << relay.EventLog();
  const Answer heard = Get(relay.port(), "/right", "", 4096, 10s);
  EXPECT_EQ(heard.header.rfind("HTTP/1.0 200", 0), 0u) << heard.header;
  EXPECT_GE(heard.body.size(), 4096u);
  const std::string log = relay.EventLog();
  for (const char* secret : {"p%40ss", "p@ss", "p%2Fw", "p/w", "r%65lay", "us%3Aer"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
  }
}

// Upstreams that answer with `reply`, each for the mount of its own number: the configuration
// lines that relay them.
class Upstreams {
public:
  std::string Add(const std::string& mount, std::vector<CapturePeer::Piece> reply) {
    peers.push_back(std::make_unique<CapturePeer>(std::move(reply)));
    const std::string number = std::to_string(peers.size());
    return "SourceMount" + number + "=" + mount + "\nSourceRelay" + number + "=" +
           peers.back()->Url("/live") + "\n";
  }
  const CapturePeer& operator[](std::size_t i) const { return *peers[i]; }

  // The line of a relay of the upstream `i` to `mount` whose answer was none, for `why`.
  std::string FailureLine(std::size_t i, const std::string& mount, const std::string& why) const {
    return "<" + peers[i]->Url("/live") +
           "> Relay Connect Failed (A: 127.0.0.1) [Tried: 127.0.0.1:" +
           std::to_string(peers[i]->port()) + ", " + why + "] [Mount: " + mount + "]";
  }

private:
  std::vector<std::unique_ptr<CapturePeer>> peers;
};

// An upstream whose answer has no status line as HTTP writes one (a status that is not three
// digits, which read modulo 65536 would be 200, or a first line of no known protocol), or whose
// Content-Length fields disagree, is no answer: the relay does not connect, and its line says
// why.
TEST(RelayTest, AnAnswerWithoutAStatusLineIsNoAnswer) {
  struct Case {
    const char* mount;
    const char* head; // the status line and any field lines before the content type
    const char* why;
  };
  const Case cases[] = {
      {"/wrapped", "HTTP/1.0 65736 OK", "an answer whose status is not three digits"},
      {"/signed", "HTTP/1.0 -65336 OK", "an answer whose status is not three digits"},
      {"/long", "HTTP/1.0 4294967496 OK", "an answer whose status is not three digits"},
      {"/unknown", "XYZ 200 OK", "an answer without a status line of HTTP/x.y or ICY"},
      {"/lengths", "HTTP/1.0 200 OK\r\nContent-Length: 3\r\nContent-Length: 4",
       "an answer whose Content-Length fields disagree"},
  };
  Upstreams upstreams;
  std::string config;
  for (const Case& c : cases) {
    config += upstreams.Add(
        c.mount,
        {{std::string(c.head) + "\r\nContent-Type: audio/mpeg\r\n\r\n" + std::string(8192, '\xff'),
          {}}});
  }
  ReceiverServer server(config);
  ASSERT_TRUE(server.Ready());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.mount);
    EXPECT_TRUE(server.WaitForLog(upstreams.FailureLine(i, c.mount, c.why), 10s))
        << server.EventLog();
  }
  EXPECT_EQ(server.EventLog().find("Relay Connected"), std::string::npos) << server.EventLog();
}

// An upstream's answer is bounded as a request is (MaxRequestBufferSize, 9216 by default), however
// its header arrives: one of the bound is relayed, one past it is no answer, whether it came at
// once or in 500-byte pieces.
TEST(RelayTest, TheAnswersHeaderBoundHoldsHoweverItArrives) {
  struct Case {
    const char* mount;
    std::size_t header;
    bool in_pieces;
  };
  const Case cases[] = {
      {"/fits-whole", 9216, false},
      {"/fits-pieces", 9216, true},
      {"/long-whole", 12000, false},
      {"/long-pieces", 12000, true},
  };
  Upstreams upstreams;
  std::string config;
  for (const Case& c : cases) {
    const std::string head = "HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\nX-Pad: ";
    const std::string reply = head + std::string(c.header - head.size() - 4, 'a') + "\r\n\r\n" +
                              std::string(8192, '\xff');
    std::vector<CapturePeer::Piece> pieces;
    const std::size_t piece = c.in_pieces ? 500 : reply.size();
    for (std::size_t at = 0; at < reply.size(); at += piece) {
      pieces.push_back({reply.substr(at, piece), at == 0 ? 0ms : 20ms});
    }
    config += upstreams.Add(c.mount, std::move(pieces));
  }
  ReceiverServer server(config);
  ASSERT_TRUE(server.Ready());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.mount);
    const std::string url = upstreams[i].Url("/live");
    const std::string line =
        c.header <= 9216
            ? "Relay Connected (A: 127.0.0.1) [Upstream: " + url + "] [Mount: " + c.mount + "]"
            : upstreams.FailureLine(i, c.mount,
                                    "an answer whose header is longer than MaxRequestBufferSize");
    EXPECT_TRUE(server.WaitForLog(line, 10s)) << server.EventLog();
    if (c.header > 9216) {
      EXPECT_EQ(server.EventLog().find("Relay Connected (A: 127.0.0.1) [Upstream: " + url),
                std::string::npos)
          << server.EventLog();
    }
  }
}

// An origin (Python's HTTP server) whose icy-metaint is past what the server sends and takes as
// MetaInterval: the stream is refused with a line that names the value, where read to 32 bits
// it would be 8192 (its audio taken for title blocks) or 8 (every block refused).
TEST(RelayTest, AMetaIntervalPastItsBoundRefusesTheStream) {
  if (!testsupport::HaveMedia() || !testsupport::HaveProgram("python3")) {
    GTEST_SKIP() << "ffmpeg or python3 is missing";
  }
  const char* const intervals[] = {"4294975488", "4294967304"};
  std::vector<std::unique_ptr<testsupport::PythonPeer>> origins;
  std::string config;
  int id = 1;
  for (const char* interval : intervals) {
    origins.push_back(testsupport::PythonPeer::Origin(
        {"Content-Type: audio/mpeg", std::string("icy-metaint: ") + interval},
        testsupport::MediaFixturePath(kMp3)));
    ASSERT_TRUE(origins.back()->Ready());
    const std::string n = std::to_string(id++);
    config += "SourceMount" + n + "=/relayed" + n + "\nSourceRelay" + n + "=" +
              origins.back()->Url("/live") + "\n";
  }
  ReceiverServer server(config);
  ASSERT_TRUE(server.Ready());
  for (const char* interval : intervals) {
    EXPECT_TRUE(server.WaitForLog(std::string("<127.0.0.1> Stream refused: its icy-metaint ") +
                                      interval +
                                      " is not 0 to 2147483647 bytes between titles (A: 127.0.0.1)",
                                  10s))
        << server.EventLog();
  }
  EXPECT_EQ(server.EventLog().find("Relay Connected"), std::string::npos) << server.EventLog();
}

// In namespaces of the test's own, whose name server never answers the names of lame.test (a
// lame delegation, which the resolver gives up after 30 s) and answers fast.test at once, and
// whose hosts file names healthy.test: a relay whose origin is a held name holds only its own
// call. Beside it the relay of an origin named fast.test connects and plays, and a mount of the
// same server is listed in a directory named fast.test; the held relay is given up SocketTimeout
// (2 s) after it asked, not when the resolver gives up, and walks on to its next address, which
// the hosts file names; and a relay that keeps asking for a held name leaves the server's stop
// alone.
TEST(RelayTest, AnOriginWhoseNameIsHeldHoldsOnlyItsRelay) {
  if (!testsupport::HaveProgram("ffmpeg") || !testsupport::HaveProgram("ip")) {
    GTEST_SKIP() << "ffmpeg or ip is missing";
  }
  testsupport::RunWithOwnNameServer(
      "127.0.0.1 healthy.test\n", "timeout:30 attempts:1",
      [&](testsupport::FakeNameServer& names) {
        names.Hold("lame.test");
        names.Answer("fast.test", "127.0.0.1", 300);
        ReceiverServer origin("SourceMount1=/up\nSourceUser1=deejay\nSourcePass1=secret\n");
        if (!origin.Ready()) {
          std::cout << "the origin did not start";
          return 1;
        }
        auto feed = testsupport::PushMp3(origin.port(), "/up", "deejay", "secret", false, 120);
        if (!testsupport::WaitForLive(origin.port(), "/up", 20s)) {
          std::cout << "no audio on the origin\n" << origin.EventLog();
          return 1;
        }
        testsupport::IcecastAnswers answers;
        testsupport::FakeDirectory directory(answers.Handler());
        const std::string port = ":" + std::to_string(origin.port()) + "/up";
        ReceiverServer relay(
            "SocketTimeout=2\nSourceMount1=/held\nSourceRelay1=http://origin.lame.test" + port +
            "\nSourceRelay1=http://healthy.test" + port +
            "\nSourceDisconnectWait1=1\nSourceMount2=/fast\nSourceRelay2=http://fast.test" + port +
            "\nSourceMount3=/stuck\nSourceRelay3=http://stuck.lame.test" + port +
            "\nSourceDisconnectWait3=1\nSourceMount4=/listed\nSourceUser4=dj\nSourcePass4=pw\n"
            "SourceDirectory4=http://fast.test:" +
            std::to_string(directory.port()) + "/yp\n");
        if (!relay.Ready()) {
          std::cout << "the relaying server did not start";
          return 1;
        }
        auto listed = testsupport::PushMp3(relay.port(), "/listed", "dj", "pw", false, 120,
                                           "Listed", {"-ice_public", "1"});
        std::string why;
        if (!names.WaitQuestions("origin.lame.test", 1, 20s)) {
          why += "the held origin's name was never asked for; ";
        }
        const auto asked = std::chrono::steady_clock::now();
        const std::string held_line = "<http://origin.lame.test" + port +
                                      "> Relay Connect Failed (A: none) [Tried: origin.lame.test:" +
                                      std::to_string(origin.port()) + ", ";
        if (!relay.WaitForLog(held_line, 40s)) {
          why += "the held relay never failed; ";
        } else {
          const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
              std::chrono::steady_clock::now() - asked);
          std::cout << "the held relay was given up " << waited.count() << " ms after it asked\n";
          if (waited > 6s) {
            why += "the held relay was given up after " + std::to_string(waited.count()) +
                   " ms, not SocketTimeout (2 s); ";
          }
          if (!relay.WaitForLog(held_line + "no answer within 2 s] [Mount: /held]", 1s)) {
            why += "the held relay's line does not say it had no answer within 2 s; ";
          }
        }
        for (const char* mount : {"/fast", "/held"}) {
          const std::string host = std::string(mount) == "/fast" ? "fast.test" : "healthy.test";
          if (!relay.WaitForLog("Relay Connected (A: 127.0.0.1) [Upstream: http://" + host + port +
                                    "] [Mount: " + mount + "]",
                                20s)) {
            why += std::string(mount) + " never relayed " + host + "; ";
            continue;
          }
          const Answer heard = Get(relay.port(), mount, "", 16384, 10s);
          if (heard.header.rfind("HTTP/1.0 200", 0) != 0 || heard.body.size() < 16384) {
            why += std::string(mount) + " was not heard: " + heard.header + "; ";
          }
        }
        if (!WaitFor([&] { return directory.Requests().size() >= 2; }, 20s)) {
          why += "the directory named fast.test saw " +
                 std::to_string(directory.Requests().size()) + " of its add and touch; ";
        }
        if (!names.WaitQuestions("stuck.lame.test", 1, 10s)) {
          why += "the stuck relay never asked for its name; ";
        }
        const auto stopped = relay.Stop();
        std::cout << "the relaying server stopped in " << stopped.count() << " ms\n";
        if (stopped > 5s) {
          why += "the stop took " + std::to_string(stopped.count()) + " ms; ";
        }
        if (!why.empty()) {
          std::cout << why << "\n" << relay.EventLog();
        }
        return why.empty() ? 0 : 1;
      },
      180s);
}

} // namespace
