#pragma once
// RTMPReader: the server side of an RTMP connection from an encoder that publishes a stream. It
// performs the simple handshake, reassembles the chunk stream into messages, logs the protocol
// control messages (Set Chunk Size also takes effect), reads AMF0 command and data messages,
// takes the parameters of "connect", and sends the replies a server gives a publisher. It
// carries no media: Read always answers the end of the stream, and audio and video messages are
// reassembled and dropped. Nothing in the server makes one yet; no connection reaches it.
//
// A publishing exchange calls, in order: Handshake; GetConnectionParams until it answers true;
// GetRequestedMount; SetConnectResult; then SourceAttached, CheckBandwidth and SourcePublished
// or SourceFailed as the encoder's later commands arrive.
//
// Memory follows the bytes that arrived, never the lengths the peer announces: a message's
// payload grows chunk by chunk as its bytes are received, and is released once handled.
//
// Ownership: made with std::make_shared for the request of one connection; keeps the request and
// reads and writes through its socket. Threads: no lock and no thread of its own; every call
// comes from the one thread that owns the connection, and each receive blocks that thread for up
// to kReceiveTimeoutSeconds.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "media/AMFVariable.h"
#include "packet/MediaReader.h"

class Request;
class Socket;

class RTMPReader : public MediaReader {
public:
  // The chunk format, in the top two bits of the first header byte.
  enum class RTMPFmtType : unsigned char {
    FULL = 0,
    SAME_STREAM = 64,
    TIMESTAMP_ONLY = 128,
    CONTINUATION = 192,
  };
  // Message type ids.
  enum class RTMPDataType : unsigned char {
    SET_CHUNK_SIZE = 1,
    ABORT = 2,
    ACKNOWLEDGEMENT = 3,
    USER_CONTROL = 4,
    WINDOW_ACK_SIZE = 5,
    SET_PEER_BANDWIDTH = 6,
    AUDIO = 8,
    VIDEO = 9,
    DATA_AMF3 = 15,
    SHARED_OBJECT_AMF3 = 16,
    COMMAND_AMF3 = 17,
    DATA_AMF0 = 18,
    SHARED_OBJECT_AMF0 = 19,
    COMMAND_AMF0 = 20,
    AGGREGATE = 22,
  };
  // The result of a connect; any other value is answered as a failure.
  enum class RTMPNetConnectReason : int {
    INVALID_APP = 4,
    REJECTED = 6,
    SUCCESS = 7,
  };

  // The state of one incoming chunk stream: its last header and the payload of the message being
  // reassembled.
  struct RTMPChunk {
    std::uint32_t timestamp = 0; // timestamp or delta of the last header, as received
    std::uint32_t length = 0;    // message length of the last format-0 or format-1 header
    std::uint8_t type = 0;       // message type id of that header
    std::vector<char> data;
  };

  static constexpr int kReceiveTimeoutSeconds = 15;
  static constexpr std::size_t kHandshakeSize = 1536;
  static constexpr std::uint32_t kDefaultChunkSize = 128;
  // The chunk size announced before the connect reply; every reply is shorter.
  static constexpr std::uint32_t kAnnouncedChunkSize = 256;

  explicit RTMPReader(std::shared_ptr<Request> request);
  ~RTMPReader() override;

  // Always 0, the end of the stream: the reader carries no media.
  int Read(char* buffer, unsigned long long offset, unsigned long long count) override;

  // C0 and C1 in, S0, S1 and S2 out, C2 in. True when the peer's C2 equals S1; false when a
  // receive closes, fails or times out, or C2 differs.
  bool Handshake();
  // Handles every chunk that has arrived. With nothing waiting, answers whether a connect named
  // its "app". A closed or failed connection, a message of type 0 or a header with a type id
  // above 22 ends the call, answering whether any byte was received in it.
  bool GetConnectionParams();
  std::string GetRequestedMount();

  // Window Acknowledgement Size, Set Peer Bandwidth, Set Chunk Size, then the connect reply.
  void SetConnectResult(RTMPNetConnectReason reason);
  // The result of createStream: message stream 1.
  void SourceAttached();
  void CheckBandwidth();
  void SourcePublished();
  void SourceFailed();

  // Takes the parameters of a "connect" command (transaction id 1); other commands are only
  // logged.
  void process_command(std::vector<AMFVariable> values);
  void process_data(std::vector<AMFVariable> values);

  void rtmp_set_chunk_size(std::uint32_t size);
  void rtmp_acknowledge(std::uint32_t bytes);
  void rtmp_ack_wnd_sz(std::uint32_t size);
  void rtmp_set_peer_bandwidth(std::uint32_t bandwidth);
  // The payload of an Abort message for the chunk stream; nothing is sent.
  static std::vector<char> rtmp_abort(unsigned chunk_stream);

  // One chunk holding the whole message; the timestamp argument is not used (0 is written).
  static std::vector<char> create_rtmp_packet(RTMPFmtType format, unsigned chunk_stream,
                                              RTMPDataType type, unsigned timestamp,
                                              unsigned message_stream, std::vector<char>& payload);
  static void rtmp_append_packet(std::vector<char>& message, std::vector<char> part);
  static void four_byte_to_net(unsigned value, char* out);

protected:
  // Step of GetConnectionParams for one whole message; false ends the call. Virtual so that a
  // test harness can watch the reassembled messages.
  virtual bool handle_message(int chunk_stream_id, RTMPChunk& message);

  std::shared_ptr<Request> request;
  std::string requested_mount;
  std::string flash_version;
  std::string server_version;
  std::string swf_url;
  std::string tc_url;
  std::string connect_type;
  std::uint32_t handshake_time = 0;
  std::uint32_t chunk_size = kDefaultChunkSize;
  std::map<int, RTMPChunk> chunk_streams;

private:
  // Receives exactly `count` bytes, retrying receives that time out; false (after closing the
  // connection) when one answers closed or failed. `received` counts every byte that came.
  bool receive_exact(Socket& connection, char* dest, std::size_t count, std::uint64_t& received);
  // Appends `count` payload bytes to `data` as they arrive, with the same rules.
  bool receive_payload(Socket& connection, std::vector<char>& data, std::size_t count,
                       std::uint64_t& received);
  // Receives one handshake packet, logging the count after each receive; no retry.
  bool receive_handshake_packet(Socket& connection, std::vector<char>& packet);
  void send(const std::vector<char>& bytes);
  // The AMF0 values of a command or data message, logged one per line under `title`.
  std::vector<AMFVariable> parse_and_log(const char* title, std::vector<char>& payload);
  // "<address> ", the start of every log line.
  std::string prefix;
};
