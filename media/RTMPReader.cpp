/*
 * Turns the bytes of one connection into RTMP messages and builds the replies sent back on it.
 * Incoming data runs from receive_exact through the header parsing in GetConnectionParams into a
 * per-stream entry of chunk_streams; once an entry holds its full length, handle_message acts on
 * it, and a "connect" command ends up in the string members. Partly received messages and
 * chunk_size are members, so reassembly carries on across calls of GetConnectionParams. Replies
 * take the opposite path: AMF0 values are joined into a payload, create_rtmp_packet puts a header
 * before it, and send writes it out. Handshake has to succeed first, because the chunk parser
 * expects the next byte to begin a chunk.
 */
#include "media/RTMPReader.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <ios>
#include <utility>

#include "core/Log.h"
#include "core/Version.h"
#include "media/AMFHelper.h"
#include "server/Request.h"
#include "server/Socket.h"

namespace {

constexpr char kHandshakeVersion = 3;
constexpr unsigned kProtocolChunkStream = 2;
constexpr unsigned kCommandChunkStream = 3;
constexpr unsigned kStatusChunkStream = 5;
constexpr unsigned kPublishMessageStream = 1;
// Basic header: ids up to 63 fit in the first byte; 64 to 319 take one more byte, larger ids two.
constexpr unsigned kMaxOneByteId = 63;
// 64 plus 255, the largest value of the single extra byte.
constexpr unsigned kMaxTwoByteId = 319;
constexpr unsigned kIdOffset = 64;
constexpr unsigned char kIdMask = 0x3F;
constexpr unsigned char kFormatMask = 0xC0;
// In the low six bits of the first byte, 0 and 1 are not ids but tell how many id bytes follow, so
// the lowest id that can be written is 2.
constexpr unsigned kTwoByteIdMarker = 0;
constexpr unsigned kThreeByteIdMarker = 1;
// Bytes after the basic header: timestamp 3, length 3, type 1, message stream 4. The shorter forms
// drop fields from the end, which is why one set of offsets serves all of them.
constexpr std::size_t kFullHeaderSize = 11;
constexpr std::size_t kSameStreamHeaderSize = 7;
constexpr std::size_t kTimestampOnlyHeaderSize = 3;
// A three-byte timestamp with all bits set means that the real value follows the header in four
// more bytes.
constexpr std::uint32_t kExtendedTimestamp = 0xFFFFFF;
constexpr std::uint8_t kHighestTypeId = 22;
constexpr std::uint32_t kWindowAckSize = 10495270;
constexpr std::uint32_t kPeerBandwidth = 8427160;
constexpr char kDynamicLimit = 2;
constexpr double kConnectTransaction = 1;
constexpr double kCreateStreamTransaction = 4;
// Payload bytes received per step: memory follows what arrived, not what was announced.
constexpr std::size_t kReceiveStep = 16384;

// Reads up to four bytes, most significant first: 00 01 2C gives 300.
std::uint32_t read_be(const char* bytes, std::size_t count) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // Without the cast a byte of 0x80 or above could be sign-extended, and its high bits would
    // overwrite the bytes already gathered.
    value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  }
  return value;
}

// Writes the lowest `bytes` bytes of the value, highest first; higher bits are dropped. With bytes
// = 3 the shifts are 16, 8 and 0, so 300 becomes 00 01 2C.
void append_be(std::vector<char>& out, std::uint32_t value, int bytes) {
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((value >> shift) & 0xFF));
  }
}

std::vector<char> amf_string(const std::string& text) {
  return AMFHelper::script_data_value(text, false);
}

std::vector<char> four_byte_payload(std::uint32_t value) {
  std::vector<char> payload(4);
  RTMPReader::four_byte_to_net(value, payload.data());
  return payload;
}

// The pointers refer to string literals, so a copy stays valid for the life of the program.
struct ConnectTexts {
  const char* result;
  const char* level;
  const char* code;
  const char* description;
};

ConnectTexts connect_texts(RTMPReader::RTMPNetConnectReason reason) {
  using Reason = RTMPReader::RTMPNetConnectReason;
  switch (reason) {
  case Reason::SUCCESS:
    return {"_result", "status", "NetConnection.Connect.Success", "Connection succeeded"};
  case Reason::REJECTED:
    return {"_error", "error", "NetConnection.Connect.Rejected", "Connection rejected"};
  case Reason::INVALID_APP:
    return {"_error", "error", "NetConnection.Connect.InvalidApp", "Invalid App"};
  }
  // Reached by a value that matches no enumerator, which a cast from int can produce.
  return {"_error", "error", "NetConnection.Connect.Failed", "Connection Failed"};
}

// "<label><value><unit>", or the label and the payload's size when it is too short for a value.
std::string four_byte_text(const std::vector<char>& payload, const char* unit) {
  if (payload.size() < 4) {
    return "(" + std::to_string(payload.size()) + "-byte payload)";
  }
  return std::to_string(read_be(payload.data(), 4)) + unit;
}

} // namespace

RTMPReader::RTMPReader(std::shared_ptr<Request> req)
    : request(std::move(req)), server_version("Quillmoor/" + quillmoor::VersionNumber()) {
  // Tests the member, since `req` has been moved from by now. Without a request the socket is not
  // set here.
  if (request) {
    socket = request->Socket();
  }
  prefix = "<" + GetIP() + "> ";
}

RTMPReader::~RTMPReader() = default;

int RTMPReader::Read(char* /*buffer*/, unsigned long long /*offset*/,
                     unsigned long long /*count*/) {
  return SOCKET_CLOSED;
}

std::string RTMPReader::GetRequestedMount() { return requested_mount; }

void RTMPReader::send(const std::vector<char>& bytes) {
  // A failed send shows as a closed connection at the next receive.
  if (std::shared_ptr<Socket> connection = GetSocket()) {
    // MSG_NOSIGNAL makes a write to a connection the peer has closed fail with an error instead of
    // raising SIGPIPE, which by default ends the process.
    connection->Send(&bytes, static_cast<int>(bytes.size()), MSG_NOSIGNAL);
  }
}

// Gathers exactly kHandshakeSize bytes, since one receive may return only part of the packet.
// Unlike receive_exact it gives up on a timeout and leaves the connection open.
bool RTMPReader::receive_handshake_packet(Socket& connection, std::vector<char>& packet) {
  packet.assign(kHandshakeSize, 0);
  std::size_t got = 0;
  while (got < kHandshakeSize) {
    const int r = connection.Recv(packet.data() + got, static_cast<int>(kHandshakeSize - got), 0,
                                  kReceiveTimeoutSeconds);
    if (r <= 0) {
      return false;
    }
    got += static_cast<std::size_t>(r);
    set_transfer_diff(static_cast<unsigned int>(r));
    LogWrite(Log::Level::NORMAL) << prefix << "Read: " << got << std::endl;
  }
  return true;
}

// Each side sends a block of 1536 bytes and gets it back from the other. The order matters: C1
// must be complete before it can be echoed as S2, and C2 can only be checked once S1 has gone out.
bool RTMPReader::Handshake() {
  std::shared_ptr<Socket> connection = GetSocket();
  if (!connection) {
    return false;
  }
  char version = 0;
  // The requested version is logged and not compared; the reply names version 3 whatever was asked
  // for.
  if (connection->Recv(&version, 1, 0, kReceiveTimeoutSeconds) <= 0) {
    return false;
  }
  set_transfer_diff(1);
  LogWrite(Log::Level::NORMAL) << prefix << "Version Requested: " << std::hex
                               << static_cast<int>(static_cast<unsigned char>(version))
                               << std::endl;

  std::vector<char> c1;
  if (!receive_handshake_packet(*connection, c1)) {
    return false;
  }
  LogWrite(Log::Level::NORMAL) << prefix << "Read Handshake" << std::endl;
  LogWrite(Log::Level::NORMAL) << prefix << "Timestamp: " << read_be(c1.data(), 4) << std::endl;

  send({kHandshakeVersion});

  srand(static_cast<unsigned>(time(nullptr) / getpid()));
  // S1 is four bytes of handshake_time, four zero bytes and 1528 random ones. It is kept until C2
  // arrives, to compare the two.
  std::vector<char> s1;
  s1.reserve(kHandshakeSize);
  append_be(s1, handshake_time, 4);
  append_be(s1, 0, 4);
  while (s1.size() < kHandshakeSize) {
    s1.push_back(static_cast<char>(rand() % 256));
  }
  LogWrite(Log::Level::NORMAL) << prefix << "Signature Packet Size: " << s1.size() << std::endl;
  send(s1);
  // S2 is the peer's own C1, unchanged.
  send(c1);

  std::vector<char> c2;
  if (!receive_handshake_packet(*connection, c2)) {
    return false;
  }
  // Both vectors hold exactly kHandshakeSize bytes, which this form of std::mismatch relies on: it
  // walks s1 for as long as c2 lasts. The whole packet is compared, timestamp included.
  const auto mismatch = std::mismatch(c2.begin(), c2.end(), s1.begin());
  if (mismatch.first == c2.end()) {
    LogWrite(Log::Level::NORMAL) << prefix << "Signature Match!" << std::endl;
    return true;
  }
  const auto at = mismatch.first - c2.begin();
  LogWrite(Log::Level::NORMAL) << prefix << "Signature Mismatch at pos: " << at << ":" << at
                               << std::endl;
  return false;
}

// A count of 0 succeeds without touching the socket, which the header-less continuation chunk
// depends on. Bytes that came before a failure still count in `received`.
bool RTMPReader::receive_exact(Socket& connection, char* dest, std::size_t count,
                               std::uint64_t& received) {
  std::size_t got = 0;
  while (got < count) {
    const int r =
        connection.Recv(dest + got, static_cast<int>(count - got), 0, kReceiveTimeoutSeconds);
    // Tested before the failure check so that a timeout in the middle of a chunk does not close
    // the connection; `got` is unchanged, so the next receive continues at the same position.
    if (r == SOCKET_WOULDBLOCK) {
      continue;
    }
    if (r <= 0) {
      connection.Close();
      return false;
    }
    got += static_cast<std::size_t>(r);
    received += static_cast<std::uint64_t>(r);
    set_transfer_diff(static_cast<unsigned int>(r));
  }
  return true;
}

// Fills a fixed buffer and appends it when full: 40000 bytes arrive as 16384, 16384 and 7232. A
// step that fails part way is not appended, though its bytes are in `received`.
bool RTMPReader::receive_payload(Socket& connection, std::vector<char>& data, std::size_t count,
                                 std::uint64_t& received) {
  char step[kReceiveStep];
  while (count > 0) {
    const std::size_t want = std::min(count, kReceiveStep);
    if (!receive_exact(connection, step, want, received)) {
      return false;
    }
    data.insert(data.end(), step, step + want);
    count -= want;
  }
  return true;
}

// Each pass of the loop takes one whole chunk: basic header, message header, optional extended
// timestamp, then payload. After the first byte of a chunk `received` is above 0, so a failure
// further on answers true; that true says nothing about a connect having been seen.
bool RTMPReader::GetConnectionParams() {
  std::shared_ptr<Socket> connection = GetSocket();
  if (!connection) {
    return false;
  }
  std::uint64_t received = 0;
  for (;;) {
    // Asked only between chunks. Once a chunk has begun, the receives below wait for the rest of
    // it, so a return from here never leaves the parser inside a header.
    if (connection->CanRecv() == 0) {
      return !requested_mount.empty();
    }

    char basic = 0;
    if (!receive_exact(*connection, &basic, 1, received)) {
      return received > 0;
    }
    // The mask leaves 0, 64, 128 or 192, exactly the four enumerators. For 0xC3 the format is 192,
    // a continuation, and the id is 3.
    const auto format = static_cast<RTMPFmtType>(static_cast<unsigned char>(basic) & kFormatMask);
    int id = static_cast<unsigned char>(basic) & kIdMask;
    if (id == kTwoByteIdMarker || id == kThreeByteIdMarker) {
      char extra[2] = {};
      const std::size_t extra_bytes = id == kTwoByteIdMarker ? 1 : 2;
      if (!receive_exact(*connection, extra, extra_bytes, received)) {
        return received > 0;
      }
      // The three-byte form has the low byte first: extra bytes 00 01 give 64 + 0 + 1 * 256 = 320.
      id = static_cast<int>(kIdOffset) + static_cast<unsigned char>(extra[0]);
      if (extra_bytes == 2) {
        id += static_cast<unsigned char>(extra[1]) * 256;
      }
    }

    // Zeroed because header[6] is read below even when only the three timestamp bytes were
    // received.
    char header[kFullHeaderSize] = {};
    std::size_t header_size = 0;
    switch (format) {
    case RTMPFmtType::FULL:
      header_size = kFullHeaderSize;
      break;
    case RTMPFmtType::SAME_STREAM:
      header_size = kSameStreamHeaderSize;
      break;
    case RTMPFmtType::TIMESTAMP_ONLY:
      header_size = kTimestampOnlyHeaderSize;
      break;
    case RTMPFmtType::CONTINUATION:
      break;
    }
    if (!receive_exact(*connection, header, header_size, received)) {
      return received > 0;
    }

    RTMPChunk* entry = nullptr;
    if (format == RTMPFmtType::CONTINUATION) {
      // A continuation repeats the stored length and type, so after a finished message it begins
      // another of the same shape. For an id not seen before, the lookup creates an entry of
      // length 0 and type 0, which handle_message refuses, ending the call.
      entry = &chunk_streams[id];
      if (entry->data.size() >= entry->length) {
        entry->data.clear();
      }
    } else {
      // A new header starts a new message, so what remains of an unfinished one on this stream is
      // discarded; otherwise its bytes would be counted towards the new length.
      if (format == RTMPFmtType::FULL) {
        chunk_streams[id].data.clear();
      } else if (auto found = chunk_streams.find(id); found != chunk_streams.end()) {
        found->second.data.clear();
      }
      std::uint32_t timestamp = read_be(header, 3);
      // The four extra bytes stand between header and payload and must be consumed here, or they
      // would be taken for payload.
      if (timestamp == kExtendedTimestamp) {
        char extended[4] = {};
        if (!receive_exact(*connection, extended, sizeof(extended), received)) {
          return received > 0;
        }
        timestamp = read_be(extended, 4);
      }
      const bool has_length = format == RTMPFmtType::FULL || format == RTMPFmtType::SAME_STREAM;
      const auto type = static_cast<std::uint8_t>(header[6]);
      // Checked before the entry's length and type are overwritten. Such a type suggests that the
      // parser is no longer at a chunk boundary, so it stops instead of reading a length from the
      // same header.
      if (has_length && type > kHighestTypeId) {
        LogWrite(Log::Level::NORMAL)
            << prefix << "CID: " << id
            << " Something's wrong, we should have a type of less than 23" << std::endl;
        return received > 0;
      }
      entry = &chunk_streams[id];
      entry->timestamp = timestamp;
      // A timestamp-only header keeps the length and type already stored for the stream.
      if (has_length) {
        entry->length = read_be(header + 3, 3);
        entry->type = type;
      }
    }

    // The comparison keeps the unsigned subtraction from wrapping. A chunk carries at most
    // chunk_size bytes: a message of 300 with a chunk size of 128 arrives as 128, 128 and 44, and
    // chunks of other streams may come in between.
    const std::size_t missing =
        entry->data.size() < entry->length ? entry->length - entry->data.size() : 0;
    if (!receive_payload(*connection, entry->data, std::min<std::size_t>(chunk_size, missing),
                         received)) {
      return received > 0;
    }
    if (entry->data.size() >= entry->length) {
      const bool go_on = handle_message(id, *entry);
      // The next chunk on this stream starts a new message either way.
      std::vector<char>().swap(entry->data);
      if (!go_on) {
        return received > 0;
      }
    }
  }
}

std::vector<AMFVariable> RTMPReader::parse_and_log(const char* title, std::vector<char>& payload) {
  std::vector<AMFVariable> values = AMFHelper::amf0_block_parser(payload, payload.begin());
  LogWrite(Log::Level::NORMAL) << prefix << title << std::endl;
  for (const AMFVariable& value : values) {
    LogWrite(Log::Level::NORMAL) << prefix << " " << value << "," << std::endl;
  }
  return values;
}

// The payload is discarded by the caller on return, so anything worth keeping has to be copied out
// here.
bool RTMPReader::handle_message(int /*chunk_stream_id*/, RTMPChunk& message) {
  std::vector<char>& payload = message.data;
  switch (static_cast<RTMPDataType>(message.type)) {
  case RTMPDataType::SET_CHUNK_SIZE:
    if (payload.size() >= 4) {
      // Applies from the next chunk on, for every chunk stream, including messages already partly
      // received. A payload under four bytes leaves the size as it was.
      chunk_size = read_be(payload.data(), 4);
    }
    LogWrite(Log::Level::NORMAL) << prefix << "Set Chunk Size: " << chunk_size << " bytes"
                                 << std::endl;
    break;
  case RTMPDataType::ABORT:
    LogWrite(Log::Level::NORMAL) << prefix << "Abort Message: StreamID "
                                 << four_byte_text(payload, "") << std::endl;
    break;
  case RTMPDataType::ACKNOWLEDGEMENT:
    LogWrite(Log::Level::NORMAL) << prefix
                                 << "Acknowledgement: " << four_byte_text(payload, " bytes")
                                 << std::endl;
    break;
  case RTMPDataType::USER_CONTROL:
    LogWrite(Log::Level::NORMAL) << prefix << "User Control Message: " << std::endl;
    break;
  case RTMPDataType::WINDOW_ACK_SIZE:
    LogWrite(Log::Level::NORMAL) << prefix << "Window Acknowledgement Size: "
                                 << four_byte_text(payload, " bytes") << std::endl;
    break;
  case RTMPDataType::SET_PEER_BANDWIDTH:
    LogWrite(Log::Level::NORMAL) << prefix << "Set Peer Bandwidth: " << std::endl;
    break;
  // Media has to be received in full even though it is dropped, because the next chunk header
  // starts right behind it.
  case RTMPDataType::AUDIO:
  case RTMPDataType::VIDEO:
    break;
  case RTMPDataType::DATA_AMF3:
  case RTMPDataType::DATA_AMF0:
    process_data(parse_and_log("Data Message:", payload));
    break;
  case RTMPDataType::SHARED_OBJECT_AMF3:
  case RTMPDataType::SHARED_OBJECT_AMF0:
    LogWrite(Log::Level::NORMAL) << prefix << "Shared Object Message: " << std::endl;
    break;
  case RTMPDataType::COMMAND_AMF3:
  case RTMPDataType::COMMAND_AMF0:
    process_command(parse_and_log("Command Message:", payload));
    break;
  case RTMPDataType::AGGREGATE:
    LogWrite(Log::Level::NORMAL) << prefix << "Aggregate Message: " << std::endl;
    break;
  default:
    // Type 0 is what an entry has before any header set its type. Other unlisted types, such as 7,
    // are logged and reading goes on.
    if (message.type == 0) {
      return false;
    }
    LogWrite(Log::Level::NORMAL) << prefix << "Unknown Message: " << static_cast<int>(message.type)
                                 << std::endl;
    break;
  }
  return true;
}

void RTMPReader::process_command(std::vector<AMFVariable> values) {
  using Type = AMFVariable::AMFType;
  // The size test comes first because the later ones index the vector. The values expected are the
  // command name, the transaction id and the object with the parameters.
  if (values.size() < 3 || values[0].type != Type::STRING || values[0].text != "connect" ||
      values[1].type != Type::NUMBER || values[1].number != kConnectTransaction) {
    return;
  }
  const auto& properties = values[2].properties;
  // A property that is missing or not a string leaves the member as it was, so a repeated connect
  // changes only what it names.
  auto take = [&](const char* name, std::string& member) {
    auto found = properties.find(name);
    if (found != properties.end() && found->second.type == Type::STRING) {
      member = found->second.text;
    }
  };
  // This member decides the answer of GetConnectionParams when no data is waiting; an empty "app"
  // counts as none.
  take("app", requested_mount);
  take("flashVer", flash_version);
  take("swfUrl", swf_url);
  take("tcUrl", tc_url);
  take("type", connect_type);
}

// parse_and_log has already logged the values; nothing of them is kept.
void RTMPReader::process_data(std::vector<AMFVariable> /*values*/) {}

// Writes exactly four bytes, highest first, so `out` must have room for them: 256 becomes 00 00 01
// 00.
void RTMPReader::four_byte_to_net(unsigned value, char* out) {
  for (int i = 0; i < 4; ++i) {
    out[i] = static_cast<char>((value >> (24 - 8 * i)) & 0xFF);
  }
}

// `part` is a copy, so passing the message itself as the part is valid: inserting a vector's own
// range into it would not be.
void RTMPReader::rtmp_append_packet(std::vector<char>& message, std::vector<char> part) {
  message.insert(message.end(), part.begin(), part.end());
}

// The payload is never split, so it must fit the chunk size the peer currently expects: 128 until
// rtmp_set_chunk_size announces another. The length field has 24 bits. Only the FULL format writes
// message_stream; with the others the peer reuses the one it last saw on that chunk stream.
std::vector<char> RTMPReader::create_rtmp_packet(RTMPFmtType format, unsigned chunk_stream,
                                                 RTMPDataType type, unsigned /*timestamp*/,
                                                 unsigned message_stream,
                                                 std::vector<char>& payload) {
  std::vector<char> packet;
  const auto format_bits = static_cast<unsigned>(format);
  // Ids must lie between 2 and 65599: 0 and 1 would read as the markers of the longer forms, and
  // above the upper limit the last byte overflows. Stream 3 with SAME_STREAM gives 64 + 3 = 0x43.
  if (chunk_stream <= kMaxOneByteId) {
    packet.push_back(static_cast<char>(format_bits + chunk_stream));
  } else if (chunk_stream <= kMaxTwoByteId) {
    packet.push_back(static_cast<char>(format_bits + kTwoByteIdMarker));
    packet.push_back(static_cast<char>(chunk_stream - kIdOffset));
  } else {
    packet.push_back(static_cast<char>(format_bits + kThreeByteIdMarker));
    // Low byte first, as the receiving side reads it: 320 - 64 = 256 is written as 00 01.
    packet.push_back(static_cast<char>((chunk_stream - kIdOffset) & 0xFF));
    packet.push_back(static_cast<char>((chunk_stream - kIdOffset) / 256));
  }
  if (format != RTMPFmtType::CONTINUATION) {
    append_be(packet, 0, 3);
  }
  if (format == RTMPFmtType::FULL || format == RTMPFmtType::SAME_STREAM) {
    append_be(packet, static_cast<std::uint32_t>(payload.size()), 3);
    packet.push_back(static_cast<char>(type));
  }
  if (format == RTMPFmtType::FULL) {
    // The one number of the chunk format written least significant byte first.
    for (int i = 0; i < 4; ++i) {
      packet.push_back(static_cast<char>((message_stream >> (8 * i)) & 0xFF));
    }
  }
  rtmp_append_packet(packet, payload);
  return packet;
}

// Announces the size of chunks sent from here. The member chunk_size is not touched, as it
// describes the chunks coming in, which the peer sets.
void RTMPReader::rtmp_set_chunk_size(std::uint32_t size) {
  std::vector<char> payload = four_byte_payload(size);
  send(create_rtmp_packet(RTMPFmtType::FULL, kProtocolChunkStream, RTMPDataType::SET_CHUNK_SIZE, 0,
                          0, payload));
}

void RTMPReader::rtmp_acknowledge(std::uint32_t bytes) {
  std::vector<char> payload = four_byte_payload(bytes);
  send(create_rtmp_packet(RTMPFmtType::SAME_STREAM, kProtocolChunkStream,
                          RTMPDataType::ACKNOWLEDGEMENT, 0, 0, payload));
}

void RTMPReader::rtmp_ack_wnd_sz(std::uint32_t size) {
  std::vector<char> payload = four_byte_payload(size);
  send(create_rtmp_packet(RTMPFmtType::SAME_STREAM, kProtocolChunkStream,
                          RTMPDataType::WINDOW_ACK_SIZE, 0, 0, payload));
}

void RTMPReader::rtmp_set_peer_bandwidth(std::uint32_t bandwidth) {
  std::vector<char> payload = four_byte_payload(bandwidth);
  // The limit type follows the bandwidth as a fifth byte.
  payload.push_back(kDynamicLimit);
  send(create_rtmp_packet(RTMPFmtType::SAME_STREAM, kProtocolChunkStream,
                          RTMPDataType::SET_PEER_BANDWIDTH, 0, 0, payload));
}

std::vector<char> RTMPReader::rtmp_abort(unsigned chunk_stream) {
  return four_byte_payload(chunk_stream);
}

// The same sequence answers success and refusal; only the texts differ, and the connection stays
// open either way.
void RTMPReader::SetConnectResult(RTMPNetConnectReason reason) {
  rtmp_ack_wnd_sz(kWindowAckSize);
  rtmp_set_peer_bandwidth(kPeerBandwidth);
  // Must go out before the reply: that is sent as one chunk, and its names and texts alone exceed
  // the default 128 bytes, so the peer would otherwise look for a new chunk header inside it.
  // Anything added to the reply has to keep it within kAnnouncedChunkSize.
  rtmp_set_chunk_size(kAnnouncedChunkSize);

  const ConnectTexts texts = connect_texts(reason);
  AMFHelper::PropertyList server;
  server["capabilities"] = AMFHelper::number_value(127);
  server["fmsVer"] = amf_string(server_version);
  server["mode"] = AMFHelper::number_value(1);
  AMFHelper::PropertyList version;
  version["version"] = amf_string("3,5,3,824");
  AMFHelper::PropertyList information;
  information["code"] = amf_string(texts.code);
  information["data"] = AMFHelper::script_data_value(version, false);
  information["description"] = amf_string(texts.description);
  information["level"] = amf_string(texts.level);
  information["objectEncoding"] = AMFHelper::number_value(0);

  std::vector<char> payload = amf_string(texts.result);
  // A reply is matched to its command by this id, the same one process_command requires of a
  // connect.
  rtmp_append_packet(payload, AMFHelper::number_value(kConnectTransaction));
  rtmp_append_packet(payload, AMFHelper::script_object_value(server));
  rtmp_append_packet(payload, AMFHelper::script_object_value(information));
  send(create_rtmp_packet(RTMPFmtType::FULL, kCommandChunkStream, RTMPDataType::COMMAND_AMF0, 0, 0,
                          payload));
}

// The payload is the command name, the transaction id, a null in place of the command object, and
// the number of the new message stream. SAME_STREAM omits the message stream from the header, so
// the peer takes it from the FULL reply on this chunk stream; SetConnectResult therefore has to
// come first.
void RTMPReader::SourceAttached() {
  std::vector<char> payload = amf_string("_result");
  rtmp_append_packet(payload, AMFHelper::number_value(kCreateStreamTransaction));
  payload.push_back(static_cast<char>(AMFHelper::kNull));
  rtmp_append_packet(payload, AMFHelper::number_value(kPublishMessageStream));
  send(create_rtmp_packet(RTMPFmtType::SAME_STREAM, kCommandChunkStream, RTMPDataType::COMMAND_AMF0,
                          0, 0, payload));
}

void RTMPReader::CheckBandwidth() {
  std::vector<char> payload = amf_string("onBWDone");
  // Transaction id 0 marks a command that expects no answer.
  rtmp_append_packet(payload, AMFHelper::number_value(0));
  payload.push_back(static_cast<char>(AMFHelper::kNull));
  send(create_rtmp_packet(RTMPFmtType::SAME_STREAM, kCommandChunkStream, RTMPDataType::COMMAND_AMF0,
                          0, 0, payload));
}

// Needs a FULL header: this is the first message on its chunk stream, and the peer must learn that
// it belongs to message stream 1, the number SourceAttached handed out.
void RTMPReader::SourcePublished() {
  AMFHelper::PropertyList status;
  status["code"] = amf_string("NetStream.Publish.Start");
  status["level"] = amf_string("status");
  std::vector<char> payload = amf_string("onStatus");
  rtmp_append_packet(payload, AMFHelper::number_value(0));
  payload.push_back(static_cast<char>(AMFHelper::kNull));
  rtmp_append_packet(payload, AMFHelper::script_object_value(status));
  send(create_rtmp_packet(RTMPFmtType::FULL, kStatusChunkStream, RTMPDataType::COMMAND_AMF0, 0,
                          kPublishMessageStream, payload));
}

// Carries the same transaction id as SourceAttached, with "_error" as the name and a status object
// where the stream number would be. Its short header likewise relies on the earlier connect reply.
void RTMPReader::SourceFailed() {
  AMFHelper::PropertyList status;
  status["code"] = amf_string("NetStream.Connect.Rejected");
  status["level"] = amf_string("status");
  std::vector<char> payload = amf_string("_error");
  rtmp_append_packet(payload, AMFHelper::number_value(kCreateStreamTransaction));
  payload.push_back(static_cast<char>(AMFHelper::kNull));
  rtmp_append_packet(payload, AMFHelper::script_object_value(status));
  send(create_rtmp_packet(RTMPFmtType::SAME_STREAM, kCommandChunkStream, RTMPDataType::COMMAND_AMF0,
                          0, 0, payload));
}
