#include "media/ICYReader.h"

#include <algorithm>
#include <ctime>
#include <utility>
#include <vector>

#include "core/Log.h"
#include "core/OSTools.h"
#include "packet/Buffer.h"
#include "server/Socket.h"

namespace {

// A block's length byte counts units of this many bytes.
constexpr std::uint64_t kBlockUnit = 16;
constexpr const char* kPairEnd = "';";
constexpr std::size_t kPairEndLength = 2;
constexpr const char* kTitleMarker = "'title='";
constexpr const char* kTitleStart = "title='";

} // namespace

std::atomic<int> ICYReader::receive_timeout{ICYReader::kReceiveTimeoutSeconds};

std::optional<unsigned int> ICYReader::ReadInterval(const std::string& text) {
  std::size_t at = std::min(text.find_first_not_of(" \t"), text.size());
  const bool minus = at < text.size() && text[at] == '-';
  if (at < text.size() && (minus || text[at] == '+')) {
    ++at;
  }
  std::uint64_t value = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    // Every digit counts: cut to 32 bits, 4294975488 would be 8192.
    value = value * 10 + static_cast<std::uint64_t>(text[at] - '0');
    if (value > kMaxInterval) {
      return std::nullopt;
    }
  }
  // A negative number names no count of bytes.
  if (minus && value != 0) {
    return std::nullopt;
  }
  return static_cast<unsigned int>(value);
}

ICYReader::ICYReader(std::shared_ptr<Socket> connection, unsigned int interval)
    : meta_interval(interval) {
  SetSocket(std::move(connection));
}

ICYReader::~ICYReader() = default;

void ICYReader::SetReceiveTimeout(int seconds) { receive_timeout.store(seconds); }

int ICYReader::Read(char* buffer, unsigned long long offset, unsigned long long count) {
  if (owed) {
    const int result = *owed;
    owed.reset();
    return result;
  }
  std::shared_ptr<Socket> connection = GetSocket();
  if (!connection) {
    return SOCKET_ERROR;
  }
  // Stream bytes up to the next block at most, so a block is always taken out at its place.
  unsigned long long portion = count;
  if (meta_interval != 0) {
    portion = std::min<unsigned long long>(count, meta_interval - stream_bytes);
  }
  if (portion == 0) {
    return 0;
  }
  const int r = receive_some(*connection, buffer + offset, portion, receive_timeout.load());
  if (r <= 0) {
    return r;
  }
  stream_bytes += static_cast<std::uint64_t>(r);
  if (meta_interval != 0 && stream_bytes == meta_interval) {
    const int block = read_meta_data();
    if (block <= 0) {
      LogWrite(Log::Level::NORMAL)
          << "<" << connection->GetIP() << "> ACK Couldn't read meta packet!" << std::endl;
      // The audio before the block came whole: it is handed on, and the block's failure ends
      // the next call.
      owed = block;
      return r;
    }
    meta_bytes += static_cast<std::uint64_t>(block);
    set_transfer_diff(static_cast<unsigned int>(block));
  }
  return r;
}

void ICYReader::Reset() {
  meta_interval = 0;
  stream_bytes = 0;
  owed.reset();
}

void ICYReader::SetMetaInterval(unsigned int interval) { meta_interval = interval; }

unsigned int ICYReader::MetaInterval() { return meta_interval; }

std::uint64_t ICYReader::MetaBytesRecieved() { return meta_bytes; }

int ICYReader::read_meta_data() {
  const time_t start = time(nullptr);
  stream_bytes = 0;
  std::shared_ptr<Socket> connection = GetSocket();
  if (!connection) {
    return SOCKET_ERROR;
  }
  const int timeout = receive_timeout.load();
  unsigned char length_byte = 0;
  int r = connection->Recv(reinterpret_cast<char*>(&length_byte), 1, 0, timeout);
  if (r != 1) {
    return r;
  }
  if (length_byte == 0) {
    return 1;
  }
  try {
    metadata = std::make_shared<METADATA>();
    const std::size_t size = kBlockUnit * length_byte;
    std::vector<char> block(size, 0);
    std::size_t got = 0;
    while (got < size) {
      r = connection->Recv(block.data() + got, static_cast<int>(size - got), 0, timeout);
      if (r <= 0) {
        return r;
      }
      got += static_cast<std::size_t>(r);
      if (difftime(time(nullptr), start) > kReceiveTimeoutSeconds) {
        return refuse(kSlowBlock, SOCKET_ERROR);
      }
    }
    metadata->raw = block;
    if (block[0] != 'S' && block[0] != 's') {
      return refuse(kRefusedBlock, SOCKET_ERROR);
    }
    // Padding is only needed when the text does not fill its units: a text that fills them
    // exactly has no NUL, and is the whole block.
    const auto nul = std::find(block.begin(), block.end(), '\0');
    std::string text(block.begin(), nul);
    if (!parse_meta_data(text)) {
      return refuse(kRefusedBlock, SOCKET_ERROR);
    }
    return static_cast<int>(size + 1);
  } catch (...) {
    LogWrite(Log::Level::NORMAL) << kOutOfMemoryMessage << std::endl;
    return refuse(kBlockMemory, SOCKET_ERROR);
  }
}

bool ICYReader::parse_meta_data(std::string& text) {
  if (text.find(';') != std::string::npos) {
    auto record = std::make_shared<METADATA>();
    metadata = record;
    record->raw.assign(text.begin(), text.end());
    parse_pairs(text, *record);
    return true;
  }
  std::string lower = text;
  tolower(lower);
  if (lower.find(kTitleMarker) == std::string::npos) {
    return false;
  }
  auto record = std::make_shared<METADATA>();
  metadata = record;
  // Legacy "title='...'" text without pairs: the title runs to its closing apostrophe, or to
  // the end of the text when there is none.
  const std::size_t begin = lower.find(kTitleStart) + std::string(kTitleStart).size();
  std::size_t end = text.find('\'', begin);
  if (end == std::string::npos) {
    end = text.size();
  }
  record->song = icy_title_text(strip_controls(text.substr(begin, end - begin), false));
  return true;
}

void ICYReader::parse_pairs(const std::string& text, METADATA& record) {
  std::vector<std::string> fields = split(text, '=', 1);
  while (fields.size() == 2) {
    const std::string key = UrlDecode(fields[0]);
    const std::string& rest = fields[1];
    const std::size_t close = rest.find(kPairEnd);
    if (close == std::string::npos) {
      break;
    }
    // The first character is the opening apostrophe; a pair closed at once has an empty value.
    // Encoders and upstream servers may send control bytes, raw or %-encoded; listeners' players
    // show these texts, so they go.
    const std::string value =
        close == 0 ? std::string() : strip_controls(UrlDecode(rest.substr(1, close - 1)), false);
    std::string lower_key = key;
    tolower(lower_key);
    if (lower_key == "streamtitle") {
      record.song = icy_title_text(value);
    } else if (lower_key == "streamurl") {
      record.url = icy_url_text(value);
    } else {
      record.tags[key] = value;
    }
    fields = split(rest.substr(close + kPairEndLength), '=', 1);
  }
}
