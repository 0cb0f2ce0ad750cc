/*
 * Receives bytes from a socket into one buffer and cuts them into framed messages, logging what it
 * finds. Read repeats three steps in a fixed order: make_room frees space, the receive appends at
 * read_length, and parse_ultravox consumes whole messages from read_position. Between these steps
 * read_position never passes read_length, nor read_length the buffer's size. A message cut off by
 * the end of the held bytes stays in place until a later receive completes it.
 */
#include "media/UltravoxReader.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/Log.h"
#include "server/Socket.h"

namespace {

constexpr const char* kTitle = "Ultravox Title";
constexpr const char* kUrl = "http://quillmoor.example/";
constexpr unsigned char kTypeHighMask = 0x0F;

// The cast keeps bytes above 0x7F positive where char is signed; a length byte of 0xFF would
// otherwise become -1 and spoil the shifts.
unsigned byte_at(const std::vector<char>& buffer, std::size_t at) {
  return static_cast<unsigned char>(buffer[at]);
}

} // namespace

UltravoxReader::UltravoxReader(std::shared_ptr<Socket> connection)
    : source_socket(std::move(connection)), read_buffer(kBufferSize, 0) {}

UltravoxReader::~UltravoxReader() = default;

void UltravoxReader::Reset() {}

std::string UltravoxReader::Title() { return kTitle; }

std::string UltravoxReader::Url() { return kUrl; }

int UltravoxReader::Read(char* /*buffer*/, int /*offset*/, int /*count*/) {
  if (!source_socket) {
    return SOCKET_ERROR;
  }
  for (;;) {
    make_room();
    const int r = source_socket->Recv(read_buffer.data() + read_length,
                                      static_cast<int>(read_buffer.size() - read_length), 0,
                                      kReceiveTimeoutSeconds);
    if (r <= 0) {
      return SOCKET_ERROR;
    }
    read_length += static_cast<std::uint32_t>(r);
    set_transfer_diff(static_cast<unsigned int>(r));
    parse_ultravox();
  }
}

// Needs a whole header at `at`, which find_sync assures for the read position. Length bytes 0x01
// 0x04 give 260, so 267 bytes in all.
std::size_t UltravoxReader::message_size(std::size_t at) const {
  const std::size_t payload = byte_at(read_buffer, at + 4) << 8 | byte_at(read_buffer, at + 5);
  return kHeaderSize + payload + kTrailerSize;
}

bool UltravoxReader::find_sync() {
  if (read_position + kHeaderSize > read_length) {
    return false;
  }
  if (byte_at(read_buffer, read_position) == kSync) {
    return true;
  }
  for (std::size_t at = read_position + 1; at + kHeaderSize <= read_length; ++at) {
    if (byte_at(read_buffer, at) == kSync) {
      LogWrite(Log::Level::NORMAL) << "Read Head moved: " << at - read_position << std::endl;
      read_position = static_cast<std::uint32_t>(at);
      return true;
    }
  }
  return false;
}

void UltravoxReader::parse_ultravox() {
  while (find_sync()) {
    const std::size_t size = message_size(read_position);
    if (read_position + size > read_length) {
      return;
    }
    // Bytes 0x39 0x02 give 0x902: the mask drops the upper 3.
    const unsigned type = (byte_at(read_buffer, read_position + 2) & kTypeHighMask) << 8 |
                          byte_at(read_buffer, read_position + 3);
    const std::size_t payload_length = size - kHeaderSize - kTrailerSize;
    // A payload too short for the skipped bytes holds no text to read.
    if (type == kTitleType && payload_length >= kTitleSkip) {
      const char* text = read_buffer.data() + read_position + kHeaderSize + kTitleSkip;
      const std::size_t room = payload_length - kTitleSkip;
      const auto* end = static_cast<const char*>(std::memchr(text, 0, room));
      LogWrite(Log::Level::NORMAL)
          << std::string(text, end != nullptr ? end : text + room) << std::endl;
    }
    LogWrite(Log::Level::NORMAL) << payload_length << std::endl;
    // The size is at least 7, even for an empty payload, so the loop always advances.
    read_position += static_cast<std::uint32_t>(size);
  }
}

void UltravoxReader::make_room() {
  if (read_length < read_buffer.size()) {
    return;
  }
  if (read_position > 0) {
    std::memmove(read_buffer.data(), read_buffer.data() + read_position,
                 read_length - read_position);
    read_length -= read_position;
    read_position = 0;
    if (read_length < read_buffer.size()) {
      return;
    }
  }
  if (byte_at(read_buffer, 0) == kSync) {
    // The message at the front is longer than the buffer: make room for all of it.
    read_buffer.resize(std::max(read_buffer.size() + 1, message_size(0)));
    return;
  }
  // No sync byte among the positions that can begin a header: only the last bytes may still.
  const std::size_t skipped = read_length - (kHeaderSize - 1);
  LogWrite(Log::Level::NORMAL) << "Read Head moved: " << skipped << std::endl;
  // With 8192 bytes held, find_sync has tried starts 0 to 8186; these 8187 bytes go and the last 5
  // stay.
  std::memmove(read_buffer.data(), read_buffer.data() + skipped, read_length - skipped);
  read_length -= static_cast<std::uint32_t>(skipped);
}
