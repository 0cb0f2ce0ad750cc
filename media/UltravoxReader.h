#pragma once
// UltravoxReader: receives a stream framed as Ultravox messages, finds the messages by their
// sync byte and writes what it recognises to the event log: the text of every 0x902 message and
// the payload length of every message. It hands nothing on: nothing in the server makes one yet,
// a source whose content type names ultravox is refused, and its own Read (int offset and count)
// does not take the place of the base's, which answers -1 through a MediaReader.
//
// Message, from the sync byte: 0x5A; one byte not read; the type in the low four bits of the
// next byte and the whole byte after it; the payload length (two bytes, big-endian); the payload;
// one trailing byte not read.
//
// Buffer: kBufferSize bytes. Handled messages and skipped bytes are dropped only when the buffer
// is full; a message longer than the buffer grows it to that message's size (at most 65,542
// bytes), and a full buffer without a sync byte keeps only its last bytes, which may still begin
// a header.
//
// Ownership: made with std::make_shared; keeps its connection in `source_socket` (the base's
// socket stays empty). Threads: no lock; every call comes from the one thread that reads the
// connection.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "packet/MediaReader.h"

class Socket;

class UltravoxReader : public MediaReader {
public:
  static constexpr int kReceiveTimeoutSeconds = 30;
  static constexpr std::size_t kBufferSize = 8192;
  static constexpr unsigned char kSync = 0x5A;
  // Sync byte, two bytes holding the type, two bytes of payload length.
  static constexpr std::size_t kHeaderSize = 6;
  static constexpr std::size_t kTrailerSize = 1;
  static constexpr unsigned kTitleType = 0x902;
  // Bytes at the start of a 0x902 payload before its text.
  static constexpr std::size_t kTitleSkip = 6;

  explicit UltravoxReader(std::shared_ptr<Socket> socket);
  ~UltravoxReader() override;

  // A call through the base reads nothing and answers -1.
  using MediaReader::Read;
  // Receives and logs messages until a receive closes, fails or waits kReceiveTimeoutSeconds in
  // vain; then answers -1. The caller's buffer is left untouched.
  int Read(char* buffer, int offset, int count);
  void Reset() override;

  std::string Title();
  // A placeholder under a reserved name, not a real address.
  std::string Url();

  // Moves the read position to the next sync byte with a whole header after it; false when the
  // held bytes have none.
  bool find_sync();
  // Logs every whole message held from the read position on and moves past it.
  void parse_ultravox();

private:
  // Frees room for the next receive (see the file comment).
  void make_room();
  std::size_t message_size(std::size_t at) const;

  std::shared_ptr<Socket> source_socket;
  std::vector<char> read_buffer;
  std::uint32_t read_length = 0;
  std::uint32_t read_position = 0;
};
