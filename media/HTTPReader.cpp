/*
 * Receives an HTTP body from the request's connection and hands on its stream bytes, either as
 * they come or with the chunked coding taken off. Read drives it: in a chunked body it calls
 * get_next_chunk_size whenever chunk_remaining is 0, then receives no more than the chunk still
 * holds and counts that down. A size line is gathered in line_buffer, where line_length counts the
 * bytes already taken off the connection, so an unfinished line carries over between calls until
 * Reset. Text after the size goes to parse_meta_data, which leaves the pairs to ICYReader's
 * parser.
 */
#include "media/HTTPReader.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <limits>
#include <utility>

#include "core/OSTools.h"
#include "media/ICYReader.h"
#include "packet/Buffer.h"
#include "server/Request.h"
#include "server/Socket.h"

namespace {

constexpr const char* kCrLf = "\r\n";
constexpr std::size_t kCrLfLength = 2;

// The leading hexadecimal number of a size line; blanks before it are skipped, no digit is 0.
// False for a number beyond 64 bits, which no chunk can have: it is not cut to its low bits.
bool ParseHexSize(const std::string& line, std::uint64_t& size) {
  std::size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) {
    ++i;
  }
  // The largest value that can still take a digit: times 16 plus 15 it is exactly the 64-bit
  // maximum, so testing before each multiplication keeps the sum from wrapping.
  constexpr std::uint64_t kLargestBeforeDigit = std::numeric_limits<std::uint64_t>::max() >> 4;
  size = 0;
  for (; i < line.size(); ++i) {
    const char c = line[i];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      // The first other character ends the number: "1a x" gives 26.
      break;
    }
    if (size > kLargestBeforeDigit) {
      return false;
    }
    size = size * 16 + static_cast<std::uint64_t>(digit);
  }
  return true;
}

} // namespace

// Both waits are shared by all readers. get_next_chunk_size loads them once at its start, so a
// line already being waited for keeps its limits when SetTimeouts is called.
std::atomic<int> HTTPReader::receive_timeout{HTTPReader::kReceiveTimeoutSeconds};
std::atomic<int> HTTPReader::size_line_timeout{HTTPReader::kSizeLineTimeoutSeconds};

HTTPReader::HTTPReader(std::shared_ptr<Request> source_request)
    : line_buffer(kLineBufferSize, 0), request(std::move(source_request)) {
  // Without a request no socket is set here and the body counts as plain.
  if (request) {
    SetSocket(request->Socket());
    chunked = request->ChunkedBody();
  }
}

HTTPReader::~HTTPReader() = default;

void HTTPReader::SetTimeouts(int receive_seconds, int size_line_seconds) {
  receive_timeout.store(receive_seconds);
  size_line_timeout.store(size_line_seconds);
}

int HTTPReader::Read(char* buffer, unsigned long long offset, unsigned long long count) {
  std::shared_ptr<Socket> connection = GetSocket();
  if (!connection) {
    return SOCKET_ERROR;
  }
  if (count == 0) {
    return 0;
  }
  unsigned long long portion = count;
  if (chunked) {
    // The next size line is read only when its chunk is wanted: waiting for it right after a
    // chunk would hold that chunk's bytes back until the encoder sends the next one.
    if (chunk_remaining == 0) {
      const int line = get_next_chunk_size();
      if (line <= 0) {
        return line;
      }
      set_transfer_diff(static_cast<unsigned int>(line));
    }
    // A chunk may take several calls: with 26 bytes left and a count of 10, full receives hand on
    // 10, 10 and 6.
    portion = std::min<unsigned long long>(count, chunk_remaining);
  }
  const int r = receive_some(*connection, buffer + offset, portion, receive_timeout.load());
  if (r > 0 && chunked) {
    chunk_remaining -= static_cast<std::uint64_t>(r);
  }
  return r;
}

void HTTPReader::Reset() {
  // Both go together: the next chunked Read then expects a fresh size line at the front of an
  // empty line buffer.
  chunk_remaining = 0;
  line_length = 0;
}

int HTTPReader::get_next_chunk_size() {
  std::shared_ptr<Socket> connection = GetSocket();
  if (!connection) {
    return SOCKET_ERROR;
  }
  const time_t start = time(nullptr);
  const int timeout = receive_timeout.load();
  const int line_limit = size_line_timeout.load();
  while (true) {
    // Tested between receives, not during one: this ends a line that trickles in, while a silent
    // connection is ended by the receive time-out.
    if (difftime(time(nullptr), start) > line_limit) {
      return refuse(kSlowSizeLine, SOCKET_WOULDBLOCK);
    }
    const int room = static_cast<int>(kLineBufferSize - line_length);
    int peeked = connection->Recv(line_buffer.data() + line_length, room, MSG_PEEK, timeout);
    if (peeked <= 0) {
      return peeked;
    }
    const std::size_t filled = line_length + static_cast<std::size_t>(peeked);
    const auto begin = line_buffer.begin();
    const auto end = begin + static_cast<std::ptrdiff_t>(filled);
    // The search starts at the buffer's front, not at the new bytes, so a CR taken in an earlier
    // round still pairs with an LF that has just arrived.
    auto crlf = std::search(begin, end, kCrLf, kCrLf + kCrLfLength);
    std::size_t line_start = 0;
    if (crlf == begin) {
      // The CR LF that ends the previous chunk's data.
      line_start = kCrLfLength;
      crlf = std::search(begin + kCrLfLength, end, kCrLf, kCrLf + kCrLfLength);
    }
    if (crlf == end) {
      // No line end yet, so all peeked bytes belong to the line and can be taken. Left on the
      // connection, they would satisfy the next peek at once and the loop would spin.
      int taken = connection->Recv(line_buffer.data() + line_length, peeked, 0, 0);
      if (taken <= 0) {
        return taken;
      }
      line_length += static_cast<std::uint32_t>(taken);
      if (line_length >= kLineBufferSize) {
        return refuse(kLongSizeLine, SOCKET_ERROR);
      }
      continue;
    }
    const std::size_t line_end = static_cast<std::size_t>(crlf - begin);
    // Takes up to the line's CR LF and leaves the chunk's data on the connection. With nothing
    // taken before and "\r\n1a\r\nDATA" peeked, line_end is 4 and to_take 6; the size is 26 and
    // the answer 6.
    const std::size_t to_take = line_end + kCrLfLength - line_length;
    if (to_take >= kLineBufferSize) {
      return refuse(kLongSizeLine, SOCKET_ERROR);
    }
    std::size_t taken_total = 0;
    while (taken_total < to_take) {
      int taken = connection->Recv(line_buffer.data() + line_length + taken_total,
                                   static_cast<int>(to_take - taken_total), 0, 0);
      if (taken <= 0) {
        return taken;
      }
      taken_total += static_cast<std::size_t>(taken);
    }
    line_length += static_cast<std::uint32_t>(taken_total);

    std::string line(line_buffer.data() + line_start, line_end - line_start);
    if (line.find(';') != std::string::npos) {
      std::vector<std::string> fields = split(line, ';', 1);
      if (fields.size() == 2) {
        line = fields[0];
        trim(line);
        trim(fields[1]);
        parse_meta_data(fields[1]);
      }
    }
    std::uint64_t size = 0;
    const bool fits = ParseHexSize(line, size);
    const int answer = static_cast<int>(line_length);
    line_length = 0;
    if (!fits) {
      return refuse(kHugeChunkSize, SOCKET_ERROR);
    }
    chunk_remaining = size;
    return chunk_remaining != 0 ? answer : 0;
  }
}

bool HTTPReader::parse_meta_data(std::string text) {
  if (text.empty() || text.find(';') == std::string::npos || text.find('=') == std::string::npos) {
    return false;
  }
  auto record = std::make_shared<METADATA>();
  // A new record replaces the pointer instead of refilling the old one, so whoever still holds the
  // previous record keeps it unchanged.
  metadata = record;
  record->raw.assign(text.begin(), text.end());
  ICYReader::parse_pairs(text, *record);
  return true;
}
