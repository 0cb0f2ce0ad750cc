// RTMP ingest reader: the handshake, chunk reassembly and the replies, byte for byte, against a
// client written here; then a real publisher (ffmpeg) taken through the whole exchange.

#include "media/RTMPReader.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "media/AMFHelper.h"
#include "media/MpegBuffer.h"
#include "server/Request.h"
#include "server/Socket.h"
#include "support/ByteText.h"
#include "support/EncoderPeers.h"
#include "support/EventLogTap.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<char>;
using testsupport::B;
using testsupport::Hex;
using testsupport::operator+;
using Reason = RTMPReader::RTMPNetConnectReason;
using testsupport::LoopbackPair;

// Encodes text as an AMF0 short string: one marker byte, a two-byte length, then the characters,
// so Str("hi") is 5 bytes. The hand-written headers below count on these sizes, as they do on Num
// giving 9 bytes.
Bytes Str(const std::string& text) { return AMFHelper::script_data_value(text, false); }
Bytes Num(double value) { return AMFHelper::number_value(value); }
Bytes Obj(const AMFHelper::PropertyList& properties) {
  return AMFHelper::script_object_value(properties);
}

// A message as a client sends it: a format-0 chunk, then format-3 chunks of at most
// `chunk_size` payload bytes each (chunk streams 2 to 63).
Bytes Chunked(int chunk_stream, int type, const Bytes& payload, std::size_t chunk_size = 128,
              std::uint32_t timestamp = 0) {
  Bytes out;
  // The two top bits are left at zero, which is format 0, and the low six bits hold the chunk
  // stream id. Ids from 64 up would need the longer header forms, which
  // HeaderFormsAndChunkStreamIds spells out by hand.
  out.push_back(static_cast<char>(chunk_stream));
  // Only the low 24 bits of the timestamp go out, and no extended field is ever written, so
  // callers must stay below 0xFFFFFF.
  for (int shift : {16, 8, 0}) {
    out.push_back(static_cast<char>((timestamp >> shift) & 0xFF));
  }
  for (int shift : {16, 8, 0}) {
    out.push_back(static_cast<char>((payload.size() >> shift) & 0xFF));
  }
  out.push_back(static_cast<char>(type));
  // The message stream id is the one header field sent least significant byte first, so these
  // bytes read as 1. They bring the format-0 header to 12 bytes.
  out.insert(out.end(), {1, 0, 0, 0});
  // The test on `at == 0` lets an empty payload enter the loop once. A 300-byte payload gives
  // passes at 0, 128 and 256, copying 128, 128 and 44 bytes, with a one-byte format-3 header
  // before the second and third.
  for (std::size_t at = 0; at < payload.size() || at == 0; at += chunk_size) {
    if (at > 0) {
      out.push_back(static_cast<char>(0xC0 | chunk_stream));
    }
    const std::size_t n = std::min(chunk_size, payload.size() - at);
    out.insert(out.end(), payload.begin() + static_cast<long>(at),
               payload.begin() + static_cast<long>(at + n));
    if (payload.empty()) {
      break;
    }
  }
  return out;
}

// The caller passes `app` already encoded, so a test can put a number where the text belongs.
// `padding` becomes the swfUrl property and serves only to stretch the command to a wanted size;
// when it is empty the property is left out altogether.
Bytes ConnectPayload(double transaction, const Bytes& app, const std::string& padding = "") {
  AMFHelper::PropertyList properties;
  properties["app"] = app;
  properties["flashVer"] = Str("FMLE/3.0 (compatible; test)");
  properties["tcUrl"] = Str("rtmp://127.0.0.1/live");
  properties["type"] = Str("nonprivate");
  if (!padding.empty()) {
    properties["swfUrl"] = Str(padding);
  }
  return Str("connect") + Num(transaction) + Obj(properties);
}

// Watches every whole message the reader reassembles and shows the connect parameters.
class ReaderPeer : public RTMPReader {
public:
  using RTMPReader::chunk_size;
  using RTMPReader::chunk_streams;
  using RTMPReader::connect_type;
  using RTMPReader::flash_version;
  using RTMPReader::RTMPReader;
  using RTMPReader::swf_url;
  using RTMPReader::tc_url;

  struct Message {
    int chunk_stream;
    int type;
    std::uint32_t timestamp;
    Bytes data;
  };
  std::vector<Message> messages;

  // The first value of every command message, in order.
  std::vector<std::string> Commands() const {
    std::vector<std::string> names;
    for (const Message& m : messages) {
      if (m.type == 20) {
        // The parser is handed an iterator into the same vector it reads, so it works on a local
        // copy and the recorded message stays as it arrived. A payload that yields no values still
        // adds an empty name, which keeps the list in step with the command messages.
        Bytes data = m.data;
        auto values = AMFHelper::amf0_block_parser(data, data.begin());
        names.push_back(values.empty() ? "" : values[0].text);
      }
    }
    return names;
  }

protected:
  bool handle_message(int chunk_stream_id, RTMPChunk& message) override {
    // The message is copied before the base class acts on it, so the record holds it whatever the
    // base returns. The base result is passed on unchanged, leaving the reader's own control flow
    // as it is without this class.
    messages.push_back({chunk_stream_id, message.type, message.timestamp, message.data});
    return RTMPReader::handle_message(chunk_stream_id, message);
  }
};

// Receives exactly n bytes on a blocking descriptor; fewer when the peer stops for 5 s.
Bytes RecvExactly(int fd, std::size_t n) {
  Bytes out(n);
  std::size_t got = 0;
  while (got < n) {
    pollfd p{fd, POLLIN, 0};
    // The 5 s limit applies to each wait, not to the whole transfer, so a slow peer that keeps
    // sending is not cut off.
    if (poll(&p, 1, 5000) <= 0) {
      break;
    }
    const ssize_t r = recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) {
      break;
    }
    got += static_cast<std::size_t>(r);
  }
  // Trims the unused tail, so a short read shows up as a smaller size and not as trailing zeros
  // that could pass for data.
  out.resize(got);
  return out;
}

// Joins a reader to a plain loopback client. The test plays the client through `pair.client` and
// SendClient, while the reader owns a Request around `pair.server`; both ends live in one process,
// so anything that blocks on the client needs a thread of its own.
class RTMPReaderTest : public ::testing::Test {
protected:
  void SendClient(const Bytes& bytes) { pair.Send(std::string(bytes.begin(), bytes.end())); }

  // One call, once the bytes sent so far are waiting.
  bool HandleWaiting() {
    // Any nonzero result ends the wait, including the -1 that marks a closed connection. The
    // single call that follows lets a test look at the reader's state between two pieces of input.
    testsupport::WaitFor([&] { return pair.server->CanRecv() != 0; }, 3s);
    return reader->GetConnectionParams();
  }

  // Calls GetConnectionParams until `count` messages were reassembled or 3 s pass.
  void HandleMessages(std::size_t count) {
    testsupport::WaitFor(
        [&] {
          // The return value is dropped on purpose: progress is judged by the recorded messages,
          // because one call may complete none of them or several.
          reader->GetConnectionParams();
          return reader->messages.size() >= count;
        },
        3s);
  }

  // The next bytes the reader sent, compared with `expected`.
  void ExpectSent(const Bytes& expected) {
    // Asks for exactly as many bytes as are expected, so surplus output stays in the socket and
    // shifts the next comparison. Successive ExpectSent calls therefore also check that nothing
    // extra was sent between two replies.
    EXPECT_EQ(Hex(expected), Hex(RecvExactly(pair.client, expected.size())));
  }

  // Must be declared before `reader`, whose initialiser uses `pair.server`; members are
  // initialised in the order of declaration.
  LoopbackPair pair;
  std::shared_ptr<ReaderPeer> reader =
      std::make_shared<ReaderPeer>(std::make_shared<Request>(pair.server));
};

TEST_F(RTMPReaderTest, HandshakeEchoesC1AndAcceptsS1AsC2) {
  testsupport::EventLogTap log;
  bool result = false;
  // Handshake waits for the client's bytes, and the client is this test, so it runs on a second
  // thread. `result` is read only after the join, which also makes the write visible here.
  std::thread server([&] { result = reader->Handshake(); });

  Bytes c1(RTMPReader::kHandshakeSize);
  for (std::size_t i = 0; i < c1.size(); ++i) {
    // A pattern that changes from byte to byte, so an echo that is shifted or cut short cannot
    // compare equal. The value wraps at 256 through the cast.
    c1[i] = static_cast<char>(i * 7);
  }
  c1[0] = 0x01; // C1's time field reads 16,909,060
  c1[1] = 0x02;
  c1[2] = 0x03;
  c1[3] = 0x04;
  SendClient(B("03") + c1);
  const Bytes s0 = RecvExactly(pair.client, 1);
  const Bytes s1 = RecvExactly(pair.client, RTMPReader::kHandshakeSize);
  const Bytes s2 = RecvExactly(pair.client, RTMPReader::kHandshakeSize);
  // C2 has to be S1 unchanged; sending back exactly what was received is what lets the reader log
  // a match.
  SendClient(s1);
  server.join();

  EXPECT_TRUE(result);
  EXPECT_EQ("03", Hex(s0));
  ASSERT_EQ(RTMPReader::kHandshakeSize, s1.size());
  EXPECT_EQ("00 00 00 00 00 00 00 00", Hex(Bytes(s1.begin(), s1.begin() + 8)));
  EXPECT_EQ(c1, s2);
  for (const char* line :
       {"<127.0.0.1> Version Requested: 3", "<127.0.0.1> Read: 1536", "<127.0.0.1> Read Handshake",
        "<127.0.0.1> Timestamp: 16909060", "<127.0.0.1> Signature Packet Size: 1536",
        "<127.0.0.1> Signature Match!"}) {
    EXPECT_NE("", log.WaitForLine(line, 3s)) << line;
  }
}

TEST_F(RTMPReaderTest, HandshakeFailsOnMismatchOrClose) {
  testsupport::EventLogTap log;
  bool result = true;
  std::thread server([&] { result = reader->Handshake(); });
  // C0 and C1 are well formed here, so the failure can come only from the altered C2.
  SendClient(B("03") + Bytes(RTMPReader::kHandshakeSize, 'c'));
  RecvExactly(pair.client, 1);
  Bytes s1 = RecvExactly(pair.client, RTMPReader::kHandshakeSize);
  // S2 is read and dropped to take the whole server half off the socket before C2 is sent.
  RecvExactly(pair.client, RTMPReader::kHandshakeSize);
  ASSERT_EQ(RTMPReader::kHandshakeSize, s1.size());
  // Two bytes are changed, at 10 and 20, while the expected log line names position 10: the
  // mismatch is reported at the first difference. XOR with a nonzero value is certain to change
  // the byte, whatever S1 holds.
  s1[10] = static_cast<char>(s1[10] ^ 0x55);
  s1[20] = static_cast<char>(s1[20] ^ 0x55);
  SendClient(s1);
  server.join();
  EXPECT_FALSE(result);
  EXPECT_NE("", log.WaitForLine("<127.0.0.1> Signature Mismatch at pos: 10:10", 3s));

  // A peer that leaves in the middle of C1.
  LoopbackPair other;
  auto second = std::make_shared<RTMPReader>(std::make_shared<Request>(other.server));
  // Version byte plus 100 of the 1536 bytes of C1, then the close. No thread is needed, because
  // everything the reader will ever get is already queued when Handshake starts.
  other.Send("\x03" + std::string(100, 'c'));
  other.CloseClient();
  EXPECT_FALSE(second->Handshake());
}

TEST_F(RTMPReaderTest, ConnectSplitIntoThreeChunksIsParsedAfterTheLast) {
  // Padding brings the command to exactly 300 bytes: chunks of 128, 128 and 44.
  const std::string padding(300 - ConnectPayload(1, Str("live"), "x").size() + 1, 'x');
  const Bytes payload = ConnectPayload(1, Str("live"), padding);
  ASSERT_EQ(300u, payload.size());
  const Bytes wire = Chunked(3, 20, payload);
  ASSERT_EQ(12u + 128 + 1 + 128 + 1 + 44, wire.size());

  // Stops right after the second chunk's payload, at byte 269 of 314. The reader has 256 of the
  // 300 announced bytes and must keep them between calls without parsing anything.
  const std::size_t first_two = 12 + 128 + 1 + 128;
  SendClient(Bytes(wire.begin(), wire.begin() + static_cast<long>(first_two)));
  EXPECT_FALSE(HandleWaiting());
  EXPECT_TRUE(reader->messages.empty());
  EXPECT_EQ("", reader->GetRequestedMount());

  // The rest is one format-3 header byte and the last 44 payload bytes. Only now may the message
  // be recorded and the mount name appear.
  SendClient(Bytes(wire.begin() + static_cast<long>(first_two), wire.end()));
  EXPECT_TRUE(HandleWaiting());
  ASSERT_EQ(1u, reader->messages.size());
  EXPECT_EQ(payload, reader->messages[0].data);
  EXPECT_EQ("live", reader->GetRequestedMount());
  EXPECT_EQ("FMLE/3.0 (compatible; test)", reader->flash_version);
  EXPECT_EQ("rtmp://127.0.0.1/live", reader->tc_url);
  EXPECT_EQ("nonprivate", reader->connect_type);
  EXPECT_EQ(padding, reader->swf_url);
}

TEST_F(RTMPReaderTest, ConnectThatNamesNoTextAppLeavesTheMountEmpty) {
  struct Case {
    const char* name;
    Bytes payload;
  };
  const Case cases[] = {
      {"transaction id 2", ConnectPayload(2, Str("live"))},
      {"app is a number", ConnectPayload(1, Num(5))},
      {"no third value", Str("connect") + Num(1)},
      {"another command", Str("createStream") + Num(1) + B("05")},
      {"name only", Str("connect")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own connection and reader, because recorded messages and a mount name
    // would otherwise carry over from the case before.
    LoopbackPair link;
    auto peer = std::make_shared<ReaderPeer>(std::make_shared<Request>(link.server));
    const Bytes wire = Chunked(3, 20, c.payload);
    link.Send(std::string(wire.begin(), wire.end()));
    // Polls for up to 100 rounds of 5 ms and stops at the first recorded message. Every call on
    // the way must return false, including the one that handles the command.
    for (int i = 0; i < 100 && peer->messages.empty(); ++i) {
      EXPECT_FALSE(peer->GetConnectionParams());
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(1u, peer->messages.size());
    EXPECT_EQ("", peer->GetRequestedMount());
    EXPECT_FALSE(peer->GetConnectionParams()) << "once no more data waits";
  }
}

TEST_F(RTMPReaderTest, SetChunkSizeChangesHowLaterChunksAreCut) {
  testsupport::EventLogTap log;
  // 5003 bytes once encoded: two chunks (4096 and 907) at the larger size, 40 chunks at 128. A
  // reader that kept the old size would take payload bytes for chunk headers and lose its place.
  const Bytes big = Str(std::string(5000, 'b'));
  // The size changes travel on chunk stream 2 and the data on 4, so the new size has to apply to
  // the whole connection and not just to the stream that announced it. Messages 1 and 3 are the
  // data, 0 and 2 the size changes.
  SendClient(Chunked(2, 1, B("00 00 10 00")) + Chunked(4, 18, big, 4096) +
             Chunked(2, 1, B("00 00 00 80")) + Chunked(4, 18, big, 128));
  HandleMessages(4);
  ASSERT_EQ(4u, reader->messages.size());
  EXPECT_EQ(big, reader->messages[1].data);
  EXPECT_EQ(big, reader->messages[3].data);
  EXPECT_EQ(128u, reader->chunk_size);
  EXPECT_NE("", log.WaitForLine("<127.0.0.1> Set Chunk Size: 4096 bytes", 3s));
  EXPECT_NE("", log.WaitForLine("<127.0.0.1> Set Chunk Size: 128 bytes", 3s));
}

TEST_F(RTMPReaderTest, HeaderFormsAndChunkStreamIds) {
  const Bytes a = Str(std::string(200, 'a'));
  const Bytes b = Str(std::string(150, 'b'));
  // `a` is 203 bytes encoded, so it is cut into 128 and 75. `b` is 153 bytes and goes out complete
  // in between, which is why stream 7 comes before stream 6 in the expected list.
  const Bytes a_chunks = Chunked(6, 18, a);
  // The header bytes are written out by hand because Chunked makes only one-byte ids. In the long
  // forms the id is 64 plus what follows: 64 + 6 is 70, and 50 01 read low byte first is 336, so
  // 64 + 336 is 400.
  const Bytes wire =
      // Extended timestamp: the three-byte field 0xFFFFFF, then four bytes.
      B("04 FF FF FF 00 00 05 12 01 00 00 00 01 02 03 04") + Str("hi") +
      // Two-byte id 70 (0, then 6), three-byte id 400 (1, then 336 least significant byte first).
      B("00 06 00 00 00 00 00 05 12 00 00 00 00") + Str("70") +
      B("01 50 01 00 00 00 00 00 05 12 00 00 00 00") + Str("st") +
      // Interleaved: the first chunk of a on 6, all of b on 7, the rest of a on 6.
      Bytes(a_chunks.begin(), a_chunks.begin() + 12 + 128) + Chunked(7, 18, b) + B("C6") +
      Bytes(a.begin() + 128, a.end()) +
      // Format 1 keeps the message stream; format 2 also the length and type.
      B("47 00 00 10 00 00 05 12") + Str("f1") + B("87 00 00 20") + Str("f2");
  SendClient(wire);
  HandleMessages(7);
  ASSERT_EQ(7u, reader->messages.size());
  const struct {
    int id;
    std::uint32_t timestamp;
    Bytes data;
  } expected[] = {
      {4, 0x01020304, Str("hi")}, {70, 0, Str("70")},  {400, 0, Str("st")}, {7, 0, b}, {6, 0, a},
      {7, 0x10, Str("f1")},       {7, 0x20, Str("f2")}};
  for (std::size_t i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(expected[i].id, reader->messages[i].chunk_stream);
    EXPECT_EQ(expected[i].timestamp, reader->messages[i].timestamp);
    EXPECT_EQ(expected[i].data, reader->messages[i].data);
  }
}

TEST_F(RTMPReaderTest, MessagesAreLoggedByType) {
  testsupport::EventLogTap log;
  // Thirteen complete messages and then a header of type 0x17, which is 23 and out of range. The
  // two-byte acknowledgement checks that a payload too short for its number is logged by its size
  // and not read past its end.
  SendClient(
      Chunked(2, 2, B("00 00 00 07")) + Chunked(2, 3, B("00 00 03 E8")) +
      Chunked(2, 4, B("00 00 00 00 00 01")) + Chunked(2, 5, B("00 26 25 A0")) +
      Chunked(2, 6, B("00 26 25 A0 02")) + Chunked(2, 19, B("00")) + Chunked(2, 22, B("00")) +
      Chunked(2, 7, B("00")) + Chunked(2, 3, B("01 02")) + Chunked(4, 8, B("2F FF FB")) +
      Chunked(4, 9, B("17 00")) +
      Chunked(5, 18, Str("@setDataFrame") + Str("onMetaData") + B("08 00 00 00 00 00 00 09")) +
      Chunked(3, 20, Str("deleteStream") + Num(6) + B("05") + Num(1)) +
      B("03 00 00 00 00 00 05 17 00 00 00 00 01 02 03 04 05"));
  EXPECT_TRUE(HandleWaiting()) << "the call ends at the bad type, after bytes came";
  const std::vector<std::string> lines = {
      "Abort Message: StreamID 7",
      "Acknowledgement: 1000 bytes",
      "User Control Message: ",
      "Window Acknowledgement Size: 2500000 bytes",
      "Set Peer Bandwidth: ",
      "Shared Object Message: ",
      "Aggregate Message: ",
      "Unknown Message: 7",
      "Acknowledgement: (2-byte payload)",
      "Data Message:",
      " String: \"@setDataFrame\",",
      " String: \"onMetaData\",",
      " Array: [ ],",
      "Command Message:",
      " String: \"deleteStream\",",
      " Number: 6,",
      " * Null *,",
      " Number: 1,",
      "CID: 3 Something's wrong, we should have a type of less than 23",
  };
  // Waits for the final line before collecting, so the comparison below sees the complete log.
  ASSERT_NE("", log.WaitForLine(lines.back(), 3s));
  std::vector<std::string> got;
  for (const std::string& line : log.Lines()) {
    const auto at = line.find("<127.0.0.1> ");
    if (at != std::string::npos) {
      got.push_back(line.substr(at + 12));
    }
  }
  EXPECT_EQ(lines, got);
  EXPECT_EQ(13u, reader->messages.size()) << "audio and video are reassembled too";
  EXPECT_EQ(0, reader->Read(nullptr, 0, 0)) << "and never handed on";
}

TEST_F(RTMPReaderTest, CloseInsideAPayloadEndsTheCall) {
  const Bytes wire = Chunked(3, 20, ConnectPayload(1, Str("live")));
  // Fifty bytes are the 12-byte header and 38 bytes of payload, so the connection ends well inside
  // the first chunk.
  SendClient(Bytes(wire.begin(), wire.begin() + 50));
  pair.CloseClient();
  EXPECT_TRUE(reader->GetConnectionParams()) << "bytes came in this call";
  EXPECT_TRUE(reader->messages.empty());
  // The second call finds no new bytes and must return false, which is what lets a caller's loop
  // on GetConnectionParams come to an end.
  EXPECT_FALSE(reader->GetConnectionParams());
  EXPECT_EQ(0, reader->Read(nullptr, 0, 0));
}

TEST_F(RTMPReaderTest, AnnouncedLengthsAllocateNothingBeforeTheBytesArrive) {
  // Two hundred chunk streams each announce a message of 16 MiB and send one 128-byte chunk.
  Bytes wire;
  // Ids from 64 to 263 all fit the two-byte basic header: a zero, then the id less 64, here 0 to
  // 199.
  for (int id = 64; id < 264; ++id) {
    wire = wire + B("00") + Bytes{static_cast<char>(id - 64)} +
           B("00 00 00 FF FF FF 08 00 00 00 00") + Bytes(128, 'm');
  }
  SendClient(wire);
  pair.CloseClient();
  // Drains the input: calls go on until one brings no more bytes, which is certain to happen since
  // the client has closed.
  while (reader->GetConnectionParams()) {
  }
  ASSERT_EQ(200u, reader->chunk_streams.size());
  std::size_t capacity = 0;
  for (const auto& [id, chunk] : reader->chunk_streams) {
    EXPECT_EQ(0xFFFFFFu, chunk.length);
    EXPECT_EQ(128u, chunk.data.size());
    capacity += chunk.data.capacity();
  }
  // Allows 256 bytes of capacity for each stream's 128 bytes, which leaves room for a vector that
  // grows by doubling. Reserving the announced lengths would take more than 3 GB across the 200
  // streams.
  EXPECT_LE(capacity, 200u * 256);
}

// The connect reply's payload, spelled out.
Bytes ConnectReply(const char* result, const char* code, const char* description,
                   const char* level) {
  // Length-prefixed text without a type marker, as AMF0 writes property names; string values get
  // their marker 02 from the caller. The first length byte is fixed at zero, so the text must stay
  // under 256 bytes.
  auto text = [](const std::string& s) {
    return Bytes{0, static_cast<char>(s.size())} + Bytes(s.begin(), s.end());
  };
  // Written without AMFHelper's encoders, so a mistake there cannot cancel itself out. The layout
  // is the result name, transaction number 1, an object with the server's properties (capabilities
  // is 127), then the information object. Each object, and the one-entry array under `data`, ends
  // in 00 00 09.
  return B("02") + text(result) + B("00 3F F0 00 00 00 00 00 00") + B("03") + text("capabilities") +
         B("00 40 5F C0 00 00 00 00 00") + text("fmsVer") + B("02") + text("Quillmoor/1.1.0") +
         text("mode") + B("00 3F F0 00 00 00 00 00 00 00 00 09") + B("03") + text("code") +
         B("02") + text(code) + text("data") + B("08 00 00 00 01") + text("version") + B("02") +
         text("3,5,3,824") + B("00 00 09") + text("description") + B("02") + text(description) +
         text("level") + B("02") + text(level) + text("objectEncoding") +
         B("00 00 00 00 00 00 00 00 00 00 00 09");
}

TEST_F(RTMPReaderTest, ConnectResultByReason) {
  // Three control messages come before every reply, whether it accepts or refuses. The last one
  // announces a chunk size of 256, so the replies of 233 to 241 bytes that follow each fit in one
  // chunk with no format-3 header inside.
  const Bytes settings = B("42 00 00 00 00 00 04 05 00 A0 25 26") +
                         B("42 00 00 00 00 00 05 06 00 80 96 98 02") +
                         B("02 00 00 00 00 00 04 01 00 00 00 00 00 00 01 00");
  struct Case {
    Reason reason;
    Bytes payload;
    std::size_t size;
  };
  const Case cases[] = {
      {Reason::SUCCESS,
       ConnectReply("_result", "NetConnection.Connect.Success", "Connection succeeded", "status"),
       241},
      {Reason::INVALID_APP,
       ConnectReply("_error", "NetConnection.Connect.InvalidApp", "Invalid App", "error"), 233},
      {Reason::REJECTED,
       ConnectReply("_error", "NetConnection.Connect.Rejected", "Connection rejected", "error"),
       239},
      {static_cast<Reason>(5),
       ConnectReply("_error", "NetConnection.Connect.Failed", "Connection Failed", "error"), 235},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.reason));
    // Checks the hand-built reply against an independent count before anything is sent. From
    // success to InvalidApp the result name loses 1 byte, the code gains 3, the description loses
    // 9 and the level loses 1: 241 becomes 233.
    ASSERT_EQ(c.size, c.payload.size());
    reader->SetConnectResult(c.reason);
    const Bytes header =
        B("03 00 00 00 00 00") + Bytes{static_cast<char>(c.size)} + B("14 00 00 00 00");
    ExpectSent(settings + header + c.payload);
  }
}

TEST_F(RTMPReaderTest, LaterReplies) {
  AMFHelper::PropertyList started;
  started["code"] = Str("NetStream.Publish.Start");
  started["level"] = Str("status");
  AMFHelper::PropertyList rejected;
  rejected["code"] = Str("NetStream.Connect.Rejected");
  rejected["level"] = Str("status");

  reader->SourceAttached();
  // 0x43 is format 1 on chunk stream 3, so the header has no message stream id and is 8 bytes
  // long. The length 1D is 29: 10 for the name, 9 for each of the two numbers and 1 for the null.
  ExpectSent(B("43 00 00 00 00 00 1D 14") + Str("_result") + Num(4) + B("05") + Num(1));
  reader->CheckBandwidth();
  ExpectSent(B("43 00 00 00 00 00 15 14") + Str("onBWDone") + Num(0) + B("05"));
  reader->SourcePublished();
  // A full header this time, on chunk stream 5, because the status belongs to message stream 1 and
  // only format 0 can say so. 0x49 is 73 payload bytes.
  ExpectSent(B("05 00 00 00 00 00 49 14 01 00 00 00") + Str("onStatus") + Num(0) + B("05") +
             Obj(started));
  reader->SourceFailed();
  ExpectSent(B("43 00 00 00 00 00 4A 14") + Str("_error") + Num(4) + B("05") + Obj(rejected));
  reader->rtmp_acknowledge(1000);
  ExpectSent(B("42 00 00 00 00 00 04 03 00 00 03 E8"));
  // rtmp_abort returns just the four-byte payload, with no chunk header, so nothing is read from
  // the socket here.
  EXPECT_EQ("00 00 00 09", Hex(RTMPReader::rtmp_abort(9)));
}

TEST(RTMPReaderPacket, BasicHeaderForEveryIdRange) {
  struct Case {
    RTMPReader::RTMPFmtType format;
    unsigned id;
    std::string header;
  };
  using Fmt = RTMPReader::RTMPFmtType;
  // The ids sit on the edges of the three header sizes: up to 63 in one byte, 64 to 319 in two,
  // 320 to 65599 in three. For 320 the remainder is 256, sent low byte first as 00 01. Each later
  // format also drops fields, until CONTINUATION has only the basic header; 258 appears as 02 01
  // 00 00 in the full form alone.
  const Case cases[] = {
      {Fmt::FULL, 3, "03 00 00 00 00 00 01 14 02 01 00 00"},
      {Fmt::SAME_STREAM, 63, "7F 00 00 00 00 00 01 14"},
      {Fmt::TIMESTAMP_ONLY, 64, "80 00 00 00 00"},
      {Fmt::CONTINUATION, 319, "C0 FF"},
      {Fmt::CONTINUATION, 320, "C1 00 01"},
      {Fmt::SAME_STREAM, 65599, "41 FF FF 00 00 00 00 00 01 14"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    Bytes payload = B("AA");
    const Bytes packet = RTMPReader::create_rtmp_packet(
        c.format, c.id, RTMPReader::RTMPDataType::COMMAND_AMF0, 1234, 258, payload);
    EXPECT_EQ(c.header + " AA", Hex(packet));
  }
  char out[4];
  RTMPReader::four_byte_to_net(0x01020304, out);
  EXPECT_EQ("01 02 03 04", Hex(Bytes(out, out + 4)));
}

// A connection that keeps a copy of everything the reader sends on it.
class RecordingSocket : public Socket {
public:
  using Socket::Send;
  using Socket::Socket;
  // Overriding this overload would hide the base class's others, which is why they are brought
  // back with a using-declaration. The copy is taken before the real send and covers the requested
  // `length`, not the count that Socket::Send returns.
  int Send(const std::vector<char>* data, int length, int flags) override {
    sent.insert(sent.end(), data->begin(), data->begin() + length);
    return Socket::Send(data, length, flags);
  }
  Bytes sent;
};

// Binds to port 0, so the system picks a free port and parallel runs cannot collide; getsockname
// then reads back which one it chose. On failure the result is -1 and `*port` is left untouched.
int ListenLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 1) != 0) {
    close(fd);
    return -1;
  }
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

// One publisher connection from ffmpeg, served by the reader as a server would.
struct Publish {
  std::shared_ptr<RecordingSocket> socket;
  // Stays null when ffmpeg does not connect in time, so the tests assert on it before using it.
  std::shared_ptr<ReaderPeer> reader;
  std::unique_ptr<testsupport::Child> ffmpeg;
  std::string stderr_path;
};

class RTMPReaderFfmpeg : public ::testing::Test {
protected:
  void SetUp() override {
    if (!testsupport::HaveMedia()) {
      // Skipping in SetUp keeps the test body from running. TearDown still runs, which is why
      // `listen_fd` starts at -1 and is checked there.
      GTEST_SKIP() << "ffmpeg is not installed";
    }
    mp3 = testsupport::MediaFixturePath("mp3-44100-stereo.mp3");
    ASSERT_NE("", mp3);
  }
  void TearDown() override {
    if (listen_fd >= 0) {
      close(listen_fd);
    }
  }

  // Starts ffmpeg publishing the file to /<app>/stream and accepts its connection.
  Publish Start(const std::string& app) {
    Publish p;
    int port = 0;
    listen_fd = ListenLoopback(&port);
    p.stderr_path = dir.file("ffmpeg-" + app + ".txt");
    // Copying the audio keeps every MP3 frame byte for byte, so the test can compare what arrives
    // with the file. With -re ffmpeg sends at playing speed. Its error output goes to a file that
    // is shown when an exit status is unexpected.
    p.ffmpeg = std::make_unique<testsupport::Child>(
        std::vector<std::string>{
            "ffmpeg", "-nostdin", "-re", "-i", mp3, "-c:a", "copy", "-f", "flv",
            "rtmp://127.0.0.1:" + std::to_string(port) + "/" + app + "/stream"},
        "", "", p.stderr_path);
    pollfd waiting{listen_fd, POLLIN, 0};
    if (poll(&waiting, 1, 10000) <= 0) {
      return p;
    }
    const int fd = accept(listen_fd, nullptr, nullptr);
    // The tests call GetConnectionParams in a polling loop, so a read with nothing waiting has to
    // return at once and not block.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
    p.socket = std::make_shared<RecordingSocket>(fd);
    p.reader = std::make_shared<ReaderPeer>(std::make_shared<Request>(p.socket));
    return p;
  }

  // Handles chunks until the connect is known; false after 10 s.
  static bool AwaitConnect(ReaderPeer& reader) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!reader.GetConnectionParams()) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  testsupport::TempDir dir;
  std::string mp3;
  int listen_fd = -1;
};

// The four chunks of SetConnectResult: the settings and the connect reply.
constexpr std::size_t kSettingsBytes = 12 + 13 + 16;

TEST_F(RTMPReaderFfmpeg, PublisherIsTakenThroughTheExchangeAndItsAudioArrivesInWholeFrames) {
  testsupport::EventLogTap log;
  Publish p = Start("app");
  ASSERT_TRUE(p.reader) << "ffmpeg did not connect";
  ReaderPeer& reader = *p.reader;

  ASSERT_TRUE(reader.Handshake());
  ASSERT_TRUE(AwaitConnect(reader));
  EXPECT_EQ("app", reader.GetRequestedMount());
  EXPECT_EQ(0u, reader.tc_url.find("rtmp://127.0.0.1:")) << reader.tc_url;
  EXPECT_EQ(0u, reader.flash_version.find("FMLE/3.0")) << reader.flash_version;

  // The handshake bytes are already in the record, so the reply is whatever lies beyond this mark.
  const std::size_t before = p.socket->sent.size();
  reader.SetConnectResult(Reason::SUCCESS);
  const Bytes reply(p.socket->sent.begin() + static_cast<long>(before), p.socket->sent.end());
  ASSERT_EQ(kSettingsBytes + 12 + 241, reply.size());
  EXPECT_EQ("03 00 00 00 00 00 F1 14 00 00 00 00",
            Hex(Bytes(reply.begin() + static_cast<long>(kSettingsBytes),
                      reply.begin() + static_cast<long>(kSettingsBytes) + 12)));
  EXPECT_EQ(Hex(ConnectReply("_result", "NetConnection.Connect.Success", "Connection succeeded",
                             "status")),
            Hex(Bytes(reply.begin() + static_cast<long>(kSettingsBytes) + 12, reply.end())));

  // Serve the publisher's later commands until it leaves.
  bool attached = false;
  bool published = false;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // CanRecv turns -1 when ffmpeg has closed its end, the normal way out; the 30 s deadline only
  // stops a stalled exchange from hanging the run.
  while (p.socket->CanRecv() != -1 && std::chrono::steady_clock::now() < deadline) {
    reader.GetConnectionParams();
    // The command list is rebuilt from all messages on each pass, so the two flags are what keep
    // each answer from being sent again every 2 ms.
    const auto commands = reader.Commands();
    auto seen = [&](const char* name) {
      return std::find(commands.begin(), commands.end(), name) != commands.end();
    };
    // ffmpeg waits for the answer to createStream before it sends publish, and for the publish
    // status before it sends audio. Each reply therefore has to follow its command.
    if (!attached && seen("createStream")) {
      reader.SourceAttached();
      reader.CheckBandwidth();
      attached = true;
    }
    if (!published && seen("publish")) {
      reader.SourcePublished();
      published = true;
    }
    std::this_thread::sleep_for(2ms);
  }
  int status = -1;
  ASSERT_TRUE(p.ffmpeg->Wait(10s, &status));
  EXPECT_EQ(0, status) << testsupport::ReadFile(p.stderr_path);
  EXPECT_TRUE(attached);
  EXPECT_TRUE(published);

  // ffmpeg answers the announced chunk size with its own, so frames longer than 256 bytes
  // arrive in two chunks; each audio message must still be one whole frame.
  EXPECT_EQ(256u, reader.chunk_size);
  Bytes frames;
  std::vector<std::uint64_t> sizes;
  for (const auto& m : reader.messages) {
    if (m.type != 8) {
      continue;
    }
    // One byte of FLV audio tag header, then at least a full MPEG frame header; ParseFrame below
    // needs those bytes to be there.
    ASSERT_GE(m.data.size(), 1u + MpegBuffer::kHeaderSize);
    EXPECT_EQ(0x2F, static_cast<unsigned char>(m.data[0])) << "MP3, 44.1 kHz, 16 bit, stereo";
    const Bytes frame(m.data.begin() + 1, m.data.end());
    // The length worked out from the frame's own header must equal the bytes received, so a
    // message holding part of a frame, or more than one, fails here.
    EXPECT_EQ(static_cast<std::int64_t>(frame.size()),
              MpegBuffer::FrameLength(MpegBuffer::ParseFrame(&frame, 0)));
    sizes.push_back(frame.size());
    frames = frames + frame;
  }
  // The sizes show that the frames were split at the right places, and the joined bytes show that
  // none was lost, repeated or reordered.
  EXPECT_EQ(testsupport::ProbePacketSizes(mp3), sizes);
  EXPECT_EQ(testsupport::ReadBytes(mp3), frames);
  EXPECT_NE("", log.WaitForLine("Signature Match!", 3s));
  EXPECT_NE("", log.WaitForLine(" String: \"@setDataFrame\",", 3s));
  EXPECT_EQ(0, reader.Read(nullptr, 0, 0));
}

TEST_F(RTMPReaderFfmpeg, UnknownAppIsRefusedWithTheInvalidAppReply) {
  Publish p = Start("other");
  ASSERT_TRUE(p.reader) << "ffmpeg did not connect";
  ReaderPeer& reader = *p.reader;
  ASSERT_TRUE(reader.Handshake());
  ASSERT_TRUE(AwaitConnect(reader));
  ASSERT_EQ("other", reader.GetRequestedMount());

  const std::size_t before = p.socket->sent.size();
  reader.SetConnectResult(Reason::INVALID_APP);
  const Bytes reply(p.socket->sent.begin() + static_cast<long>(before), p.socket->sent.end());
  ASSERT_EQ(kSettingsBytes + 12 + 233, reply.size());
  EXPECT_EQ("03 00 00 00 00 00 E9 14 00 00 00 00",
            Hex(Bytes(reply.begin() + static_cast<long>(kSettingsBytes),
                      reply.begin() + static_cast<long>(kSettingsBytes) + 12)));
  EXPECT_EQ(Hex(ConnectReply("_error", "NetConnection.Connect.InvalidApp", "Invalid App", "error")),
            Hex(Bytes(reply.begin() + static_cast<long>(kSettingsBytes) + 12, reply.end())));

  // The reply puts the server's properties before the information object, where ffmpeg does not
  // look for an error's description; it goes on waiting until the server hangs up.
  p.socket->Close();
  // Starts at 0 so that the final check can pass only if Wait stored a real nonzero exit status;
  // the publishing test starts from -1 for the opposite reason.
  int status = 0;
  ASSERT_TRUE(p.ffmpeg->Wait(10s, &status)) << testsupport::ReadFile(p.stderr_path);
  EXPECT_NE(0, status);
}

} // namespace
