// Hostile peers against the real server, on raw loopback sockets: sources and upstream servers
// that hide line breaks in their descriptions and titles, clients that put quotes in the access
// log's fields, a replayed Digest answer, and password guessing over HTTP and the ICY login.

#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/OSTools.h"
#include "packet/PacketBuffer.h"
#include "support/CapturePeer.h"
#include "support/ReceiverE2E.h"
#include "support/StreamE2E.h"
#include "support/TestSupport.h"
#include "support/W3CRecord.h"

namespace {

using namespace std::chrono_literals;
using testsupport::BasicAuthorization;
using testsupport::CapturePeer;
using testsupport::ConnectFrom;
using testsupport::IcyEncoder;
using testsupport::Occurrences;
using testsupport::ReceiveFrom;
using testsupport::ReceiverServer;
using testsupport::SendAll;
using testsupport::StreamListener;
using testsupport::WaitFor;

constexpr std::size_t kEncoderInterval = 4096;
constexpr const char* kInjected = "Set-Cookie: __quill_sess=attacker-fixed; path=/";
// A title with a carriage return, a line feed, other control bytes raw and %-encoded, as an
// encoder or an upstream server could send it; listeners must hear it without them.
constexpr const char* kHostileTitle = "Evil\rSong\x01\x1b[2J%0D%0A%00end";
constexpr const char* kCleanTitle = "EvilSong[2Jend";

// Encoder audio cut to whole ICY intervals, so blocks stay in place from one send to the next.
std::string EncoderAudio() {
  std::string audio = testsupport::Mp3Frames(4);
  audio.resize(audio.size() / kEncoderInterval * kEncoderInterval);
  return audio;
}

std::string StatusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// Whether any header line of the block is a Set-Cookie naming the attacker's session, or any
// line break in it is other than CR LF.
bool Injected(const std::string& header) {
  std::size_t crs = 0;
  std::size_t lfs = 0;
  std::size_t pairs = 0;
  for (std::size_t i = 0; i < header.size(); ++i) {
    crs += header[i] == '\r';
    lfs += header[i] == '\n';
    pairs += header[i] == '\r' && i + 1 < header.size() && header[i + 1] == '\n';
  }
  return header.find("\r\n" + std::string(kInjected)) != std::string::npos ||
         header.find("\r" + std::string(kInjected)) != std::string::npos || crs != pairs ||
         lfs != pairs;
}

// One request on a fresh connection from `from`; the answer as far as it came.
std::string Ask(int port, const std::string& from, const std::string& request) {
  const int fd = ConnectFrom(port, from);
  if (fd < 0) {
    return "";
  }
  SendAll(fd, request);
  bool closed = false;
  std::string answer = ReceiveFrom(fd, &closed, 5s, 300ms);
  close(fd);
  return answer;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? end : end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

class HostilePeerE2E : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(testsupport::HaveProgram("ffmpeg"));
    // The upstream of the relay mount: its answer hides a header and its stream a hostile
    // title. It answers each connection the same way.
    const std::string audio = testsupport::Mp3Frames(20);
    std::vector<CapturePeer::Piece> pieces = {
        {"HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\nicy-genre: pop\r" +
             std::string(kInjected) + "\r\nicy-metaint: " + std::to_string(kEncoderInterval) +
             "\r\n\r\n",
         {}}};
    const std::string stream = testsupport::WithIcyBlocks(audio, kEncoderInterval, kHostileTitle);
    for (std::size_t at = 0; at < stream.size(); at += 16384) {
      pieces.push_back({stream.substr(at, 16384), 500ms});
    }
    upstream = new CapturePeer(pieces);
    server = new ReceiverServer("SourceMount1=/live\nSourceUser1=deejay\nSourcePass1=secret\n"
                                "SourceMount2=/http\nSourceUser2=dj2\nSourcePass2=secret2\n"
                                "SourceMount3=/relayed\nSourceRelay3=" +
                                upstream->Url("/up") +
                                "\nSourceDisconnectWait3=1\n"
                                "AdminUser=admin\nAdminPass=adminpw\n");
    ASSERT_TRUE(server->Ready()) << testsupport::ReadFile(server->dir().file("stderr.txt"));
    ASSERT_TRUE(testsupport::WaitForMount(server->port(), "/http", 20s));
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
    delete upstream;
    upstream = nullptr;
  }

  // The ICY encoder of /live, logged in and past its header block; empty when refused.
  static std::unique_ptr<IcyEncoder> StartEncoder(const std::string& header_block) {
    std::unique_ptr<IcyEncoder> encoder;
    if (!WaitFor(
            [&] {
              encoder = std::make_unique<IcyEncoder>(server->port(), "deejay:secret");
              return encoder->accepted();
            },
            10s)) {
      return nullptr;
    }
    encoder->Send(header_block);
    return encoder;
  }

  static CapturePeer* upstream;
  static ReceiverServer* server;
};

CapturePeer* HostilePeerE2E::upstream = nullptr;
ReceiverServer* HostilePeerE2E::server = nullptr;

// An ICY encoder's description header with a carriage return, its in-band title, and a title
// update, each full of control bytes: listeners get clean header lines and clean titles.
TEST_F(HostilePeerE2E, IcySourceDescriptionsAndTitlesReachListenersClean) {
  auto encoder = StartEncoder("content-type:audio/mpeg\r\nicy-name:Icy\r\nicy-genre:rock\r" +
                              std::string(kInjected) +
                              "\r\nicy-metaint:" + std::to_string(kEncoderInterval) + "\r\n\r\n");
  ASSERT_TRUE(encoder);
  const std::string audio = EncoderAudio();
  encoder->Send(testsupport::WithIcyBlocks(audio, kEncoderInterval, kHostileTitle));
  ASSERT_TRUE(testsupport::WaitForLive(server->port(), "/live", 10s)) << server->EventLog();

  StreamListener icy(server->port(), "GET /live HTTP/1.0\r\nIcy-MetaData: 1\r\n\r\n");
  StreamListener chunked(server->port(),
                         "GET /live HTTP/1.1\r\nHost: x\r\nAccept-Encoding: chunked\r\n\r\n");
  ASSERT_TRUE(icy.ReadHeader(5s));
  ASSERT_TRUE(chunked.ReadHeader(5s));
  EXPECT_FALSE(Injected(icy.header)) << icy.header;
  EXPECT_FALSE(Injected(chunked.header)) << chunked.header;
  EXPECT_EQ(icy.Header("icy-genre"), "rock" + std::string(kInjected));

  for (int i = 0; i < 3; ++i) {
    encoder->Send(testsupport::WithIcyBlocks(audio, kEncoderInterval, kHostileTitle));
  }
  ASSERT_TRUE(testsupport::WaitForText(icy, kCleanTitle, 10s)) << server->EventLog();

  // A title update by query, with the same bytes %-encoded.
  const std::string update = Ask(server->port(), "127.0.0.1",
                                 "GET /admin.cgi?mode=updinfo&pass=deejay:secret&song=Upd%0D%0A"
                                 "Set-Cookie%3A%20x%00%01%1B[0mated HTTP/1.0\r\n\r\n");
  EXPECT_EQ(StatusLine(update), "HTTP/1.0 200 OK") << update;
  // The update may come within the title interval of the in-band title: it then rides on the
  // first packet after the interval, so the encoder goes on sending.
  ASSERT_TRUE(WaitFor(
      [&] {
        encoder->Send(testsupport::WithIcyBlocks(audio, kEncoderInterval, kHostileTitle));
        return testsupport::WaitForText(icy, "UpdSet-Cookie: x[0mated", 300ms);
      },
      10s))
      << server->EventLog();
  const std::size_t interval = std::stoul(icy.Header("icy-metaint"));
  for (const std::string& title : testsupport::IcyTitles(icy.body, interval)) {
    SCOPED_TRACE(title);
    EXPECT_TRUE(title == kCleanTitle || title == "UpdSet-Cookie: x[0mated");
  }
  // The listener's raw bytes hold no line break of a title either.
  EXPECT_EQ(icy.body.find("Evil\r"), std::string::npos);
}

// An HTTP SOURCE encoder's description headers: a bare carriage return inside a field could
// end the line for a proxy in front, so the request is refused; other control bytes are dropped
// from the descriptions, and what reaches listeners holds no line of its own.
TEST_F(HostilePeerE2E, HttpSourceDescriptionsReachListenersClean) {
  {
    const int fd = ConnectFrom(server->port());
    ASSERT_GE(fd, 0);
    SendAll(fd, "SOURCE /http HTTP/1.0\r\n" + BasicAuthorization("dj2", "secret2") +
                    "Content-Type: audio/mpeg\r\nice-name: Http\rX-Forged: 1\r\n\r\n");
    bool closed = false;
    const std::string answer = ReceiveFrom(fd, &closed, 5s, 300ms);
    EXPECT_NE(answer.find("<h1>Bad Request</h1>"), std::string::npos) << answer;
    EXPECT_TRUE(closed);
    close(fd);
  }
  const int fd = ConnectFrom(server->port());
  ASSERT_GE(fd, 0);
  SendAll(fd, "SOURCE /http HTTP/1.0\r\n" + BasicAuthorization("dj2", "secret2") +
                  "Content-Type: audio/mpeg\r\nice-name: Http\x0bX-Forged: 1\r\nice-genre: jazz " +
                  kInjected + "\r\nice-description: d\x0b\r\n\r\n");
  bool closed = false;
  const std::string answer = ReceiveFrom(fd, &closed, 5s, 300ms);
  ASSERT_EQ(StatusLine(answer), "HTTP/1.0 200 OK") << answer;
  SendAll(fd, testsupport::Mp3Frames(4));
  ASSERT_TRUE(testsupport::WaitForLive(server->port(), "/http", 10s)) << server->EventLog();

  StreamListener icy(server->port(), "GET /http HTTP/1.0\r\nIcy-MetaData: 1\r\n\r\n");
  StreamListener chunked(server->port(),
                         "GET /http HTTP/1.1\r\nHost: x\r\nAccept-Encoding: chunked\r\n\r\n");
  ASSERT_TRUE(icy.ReadHeader(5s));
  ASSERT_TRUE(chunked.ReadHeader(5s));
  EXPECT_FALSE(Injected(icy.header)) << icy.header;
  EXPECT_FALSE(Injected(chunked.header)) << chunked.header;
  EXPECT_EQ(icy.header.find("\r\nX-Forged"), std::string::npos) << icy.header;
  EXPECT_EQ(chunked.Header("ice-genre"), "jazz " + std::string(kInjected));
  EXPECT_EQ(chunked.Header("ice-name"), "HttpX-Forged: 1");
  close(fd);
}

// A chunk size beyond 64 bits ends the source: cut to its low bits, "10000000000000003" would
// read as 3 and the bytes after it as a chunk of the stream.
TEST_F(HostilePeerE2E, AChunkSizeBeyond64BitsEndsTheSource) {
  int fd = -1;
  // The mount may still be held by the source of an earlier test, which is going.
  ASSERT_TRUE(WaitFor(
      [&] {
        if (fd >= 0) {
          close(fd);
        }
        fd = ConnectFrom(server->port());
        SendAll(fd, "PUT /http HTTP/1.1\r\nHost: h\r\n" + BasicAuthorization("dj2", "secret2") +
                        "Content-Type: audio/mpeg\r\nTransfer-Encoding: chunked\r\n\r\n");
        bool closed = false;
        return StatusLine(ReceiveFrom(fd, &closed, 5s, 300ms)) == "HTTP/1.1 100 Continue";
      },
      15s));
  SendAll(fd, "10000000000000003\r\nabc\r\n" + testsupport::Mp3Frames(4));
  EXPECT_TRUE(server->WaitForLog("Disconnected [Error: Chunk size does not fit in 64 bits]", 10s))
      << server->EventLog();
  close(fd);
}

// A relayed upstream's answer hides a header and its stream a hostile title.
TEST_F(HostilePeerE2E, RelayedUpstreamHeadersAndTitlesReachListenersClean) {
  ASSERT_TRUE(testsupport::WaitForLive(server->port(), "/relayed", 20s)) << server->EventLog();
  StreamListener icy(server->port(), "GET /relayed HTTP/1.0\r\nIcy-MetaData: 1\r\n\r\n");
  ASSERT_TRUE(icy.ReadHeader(5s));
  EXPECT_FALSE(Injected(icy.header)) << icy.header;
  ASSERT_TRUE(testsupport::WaitForText(icy, kCleanTitle, 15s)) << server->EventLog();
  for (const std::string& title :
       testsupport::IcyTitles(icy.body, std::stoul(icy.Header("icy-metaint")))) {
    EXPECT_EQ(title, kCleanTitle);
  }
}

// An encoder that changes its title with every block: a listener gets at most a few changes
// a second (each one an access record), the last title still arrives, the event log says so
// once; that last title tries to end its field and add a StreamUrl of its own, and cannot.
TEST_F(HostilePeerE2E, InBandTitleFloodIsBoundedAndATitleEndsNoField) {
  constexpr std::size_t kFloodInterval = 1024;
  constexpr const char* kEvil = "a%27%3BStreamUrl%3D%27http://evil.example/%27%3B";
  constexpr const char* kEvilBlock =
      "StreamTitle='a\xE2\x80\x99;StreamUrl=\xE2\x80\x99http://evil.example/\xE2\x80\x99;';"
      "StreamUrl='';";
  auto encoder = StartEncoder(
      "content-type:audio/mpeg\r\nicy-metaint:" + std::to_string(kFloodInterval) + "\r\n\r\n");
  ASSERT_TRUE(encoder);
  std::string audio = testsupport::Mp3Frames(4);
  audio.resize(audio.size() / kFloodInterval * kFloodInterval);
  encoder->Send(testsupport::WithIcyBlocks(audio, kFloodInterval, "Before"));
  ASSERT_TRUE(testsupport::WaitForLive(server->port(), "/live", 10s)) << server->EventLog();
  StreamListener icy(server->port(), "GET /live HTTP/1.0\r\nIcy-MetaData: 1\r\n\r\n", "127.0.0.7");
  ASSERT_TRUE(icy.ReadHeader(5s));

  const std::size_t log_before = server->EventLog().size();
  const auto flood_began = std::chrono::steady_clock::now();
  int changes = 0;
  for (int round = 0; round < 5; ++round) {
    std::string flood;
    for (std::size_t at = 0; at < audio.size(); at += kFloodInterval) {
      flood += testsupport::WithIcyBlocks(audio.substr(at, kFloodInterval), kFloodInterval,
                                          "Flood " + std::to_string(changes++));
    }
    encoder->Send(flood);
  }
  // The last title, then the stream goes on with it unchanged until the listener has it.
  ASSERT_TRUE(WaitFor(
      [&] {
        encoder->Send(testsupport::WithIcyBlocks(audio, kFloodInterval, kEvil));
        return testsupport::WaitForText(icy, kEvilBlock, 300ms);
      },
      15s))
      << server->EventLog();
  const auto seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - flood_began).count();
  icy.Close();

  std::string audio_heard;
  std::vector<std::string> blocks;
  ASSERT_TRUE(testsupport::ParseIcyStream(icy.body, std::stoul(icy.Header("icy-metaint")),
                                          &audio_heard, &blocks));
  ASSERT_FALSE(blocks.empty());
  EXPECT_EQ(blocks.back(), kEvilBlock);
  EXPECT_EQ(Occurrences(icy.body, "evil.example"), 1) << "one block, never repeated";
  // An encoder sending faster than it plays gets a few changes at once, then four a second.
  const auto burst = static_cast<std::size_t>(PacketBuffer::kTitleBurst);
  EXPECT_LE(blocks.size(), static_cast<std::size_t>(seconds * 4) + 3 + burst)
      << changes << " changes";

  const std::string w3c = server->dir().file("quillmoor-w3c.log");
  std::vector<std::string> records;
  ASSERT_TRUE(WaitFor(
      [&] {
        records.clear();
        for (const std::string& line : Lines(testsupport::ReadFile(w3c))) {
          if (line.find(" 127.0.0.7 ") != std::string::npos) {
            records.push_back(line);
          }
        }
        return !records.empty() && records.back().find("evil.example") != std::string::npos;
      },
      10s))
      << testsupport::ReadFile(w3c);
  EXPECT_LE(records.size(), static_cast<std::size_t>(seconds * 4) + 4 + burst)
      << changes << " changes";
  const std::string line = "/live Source changes its title more than 4 times a second";
  ASSERT_TRUE(server->WaitForLog(line, 5s)) << server->EventLog();
  EXPECT_EQ(Occurrences(server->EventLog().substr(log_before), line), 1) << server->EventLog();
}

// Quotes in the query and the user name of a listener keep the access record's fields apart.
TEST_F(HostilePeerE2E, QuotesFromAClientKeepTheAccessRecordFields) {
  auto encoder = StartEncoder(
      "content-type:audio/mpeg\r\nicy-metaint:" + std::to_string(kEncoderInterval) + "\r\n\r\n");
  ASSERT_TRUE(encoder);
  encoder->Send(testsupport::WithIcyBlocks(EncoderAudio(), kEncoderInterval, "Quote Test"));
  ASSERT_TRUE(testsupport::WaitForLive(server->port(), "/live", 10s)) << server->EventLog();
  {
    StreamListener listener(server->port(),
                            "GET /live?q=\"quoted\"&r=%22 HTTP/1.0\r\n" +
                                BasicAuthorization("a\"b", "pw") + "User-Agent: ua\"x\r\n\r\n",
                            "127.0.0.9");
    ASSERT_TRUE(listener.ReadHeader(5s));
    listener.ReadBody(1000, 5s);
  }
  const std::string w3c = server->dir().file("quillmoor-w3c.log");
  std::string record;
  ASSERT_TRUE(WaitFor(
      [&] {
        for (const std::string& line : Lines(testsupport::ReadFile(w3c))) {
          if (line.find(" 127.0.0.9 ") != std::string::npos) {
            record = line;
            return true;
          }
        }
        return false;
      },
      10s))
      << testsupport::ReadFile(w3c);
  const std::vector<std::string> fields = testsupport::W3CFields(record);
  ASSERT_EQ(fields.size(), 16u) << record;
  EXPECT_EQ(fields[4], "127.0.0.9");
  EXPECT_EQ(fields[6], "a\\x22b") << record;
  EXPECT_EQ(fields[8], "/live");
  EXPECT_EQ(fields[9], "?q=\\x22quoted\\x22&r=%22") << record;
  EXPECT_EQ(fields[14], "ua\"x");
}

// A Digest answer captured once cannot be sent again on another connection; the client that
// made it goes on with a rising count.
TEST_F(HostilePeerE2E, CapturedDigestAnswerIsNotAcceptedAgain) {
  const std::string challenge =
      Ask(server->port(), "127.0.0.1", "GET /admin HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(StatusLine(challenge), "HTTP/1.1 401 Unauthorized") << challenge;
  const std::size_t at = challenge.find("nonce=\"");
  ASSERT_NE(at, std::string::npos) << challenge;
  const std::string nonce = challenge.substr(at + 7, challenge.find('"', at + 7) - at - 7);
  auto with_count = [&](const std::string& nc) {
    const std::string ha1 = GenerateMD5Hash("admin:Quillmoor Server:adminpw");
    const std::string ha2 = GenerateMD5Hash("GET:/admin");
    const std::string response =
        GenerateMD5Hash(ha1 + ":" + nonce + ":" + nc + ":c0ffee:auth:" + ha2);
    return "GET /admin HTTP/1.1\r\nHost: x\r\nAuthorization: Digest username=\"admin\", "
           "realm=\"Quillmoor Server\", nonce=\"" +
           nonce + "\", uri=\"/admin\", qop=auth, nc=" + nc + ", cnonce=\"c0ffee\", response=\"" +
           response + "\"\r\n\r\n";
  };
  const std::string first = Ask(server->port(), "127.0.0.1", with_count("00000001"));
  EXPECT_EQ(StatusLine(first), "HTTP/1.1 200 OK") << "the area's own page";
  EXPECT_NE(first.find("Welcome admin!"), std::string::npos);

  const std::string replay = Ask(server->port(), "127.0.0.1", with_count("00000001"));
  EXPECT_EQ(StatusLine(replay), "HTTP/1.1 401 Unauthorized") << replay;
  EXPECT_NE(replay.find("stale=true"), std::string::npos) << replay;

  const std::string next = Ask(server->port(), "127.0.0.1", with_count("00000002"));
  EXPECT_EQ(StatusLine(next), "HTTP/1.1 200 OK") << next;
}

// Guessing from one address over HTTP: ten failures, then even the right password is refused
// at once for a while, with one log line for the burst; another address logs in untouched.
TEST_F(HostilePeerE2E, RepeatedFailedHttpLoginsAreRefusedForAWhile) {
  const std::string guesser = "127.0.0.7";
  for (int i = 0; i < 10; ++i) {
    const std::string answer =
        Ask(server->port(), guesser,
            "GET /admin HTTP/1.0\r\n" + BasicAuthorization("admin", "guess" + std::to_string(i)) +
                "\r\n");
    ASSERT_EQ(StatusLine(answer), "HTTP/1.0 401 Unauthorized") << i << answer;
  }
  ASSERT_TRUE(server->WaitForLog("<" + guesser + "> 10 failed logins", 5s)) << server->EventLog();

  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) {
    const std::string refused =
        Ask(server->port(), guesser,
            "GET /admin HTTP/1.0\r\n" + BasicAuthorization("admin", "adminpw") + "\r\n");
    ASSERT_EQ(StatusLine(refused), "HTTP/1.0 429 Too Many Requests") << refused;
    EXPECT_NE(refused.find("\r\nRetry-After: "), std::string::npos) << refused;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s) << "refused at once, nobody waits";
  // A client without credentials is no login attempt: it still gets the public pages.
  EXPECT_EQ(StatusLine(Ask(server->port(), guesser, "GET / HTTP/1.0\r\n\r\n")), "HTTP/1.0 200 OK");

  // A client that logs in correctly is never slowed.
  for (int i = 0; i < 20; ++i) {
    const std::string answer =
        Ask(server->port(), "127.0.0.8",
            "GET /admin HTTP/1.0\r\n" + BasicAuthorization("admin", "adminpw") + "\r\n");
    ASSERT_EQ(StatusLine(answer), "HTTP/1.0 200 OK") << answer;
  }
  EXPECT_EQ(Occurrences(server->EventLog(), "> 10 failed logins"), 1) << server->EventLog();
}

// The same over the ICY source login: ten wrong passwords, then the right one is refused too,
// and nothing more is logged per attempt.
TEST_F(HostilePeerE2E, RepeatedFailedIcyLoginsAreRefusedForAWhile) {
  const std::string guesser = "127.0.0.6";
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(Ask(server->port(), guesser, "deejay:guess" + std::to_string(i) + "\r\n"),
              "bad password\r\n");
  }
  ASSERT_TRUE(server->WaitForLog("<" + guesser + "> 10 failed logins", 5s)) << server->EventLog();
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(Ask(server->port(), guesser, "deejay:secret\r\n"), "bad password\r\n");
  }
  // Let the log catch up before counting.
  Ask(server->port(), "127.0.0.1", "GET / HTTP/1.0\r\nUser-Agent: icy-count-mark\r\n\r\n");
  ASSERT_TRUE(server->WaitForLog("icy-count-mark", 5s));
  const std::string log = server->EventLog();
  EXPECT_EQ(Occurrences(log, "<" + guesser + "> Incoming ICY Source"), 10) << log;
  EXPECT_EQ(Occurrences(log, "<" + guesser + "> ICY Source bad password"), 10) << log;
  EXPECT_EQ(Occurrences(log, "<" + guesser + "> 10 failed logins"), 1) << log;
}

} // namespace
