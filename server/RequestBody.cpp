// The body step of a server-side request: receiving a POST body and decoding its form fields
// or its multipart file parts.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <mutex>
#include <string_view>

#include "core/Config.h"
#include "core/Log.h"
#include "core/OSTools.h"
#include "server/Request.h"
#include "server/Socket.h"

namespace {

// The body buffer grows as bytes arrive, never ahead of them from the client's Content-Length.
constexpr std::uint64_t kBodyStep = 64 * 1024;
// A step takes at most this much, so one upload does not hold a worker for its whole length.
constexpr std::uint64_t kBodyBytesPerStep = 1024 * 1024;
// A body that makes no progress for this long ends the connection.
constexpr double kBodyNoProgressSeconds = 15.0;
constexpr std::size_t kMinDecodedBody = 2;
constexpr std::uint16_t kErrorTooManyFields = 413;
// Multipart framing: CR LF after the blank line that ends a part's headers ("\n\r\n" from the
// line feed at which it starts), and CR LF "--" before the next boundary.
constexpr std::size_t kPartDataLead = 3;
constexpr std::size_t kPartDataTrail = 4;
constexpr const char* kUrlEncodedType = "application/x-www-form-urlencoded";
constexpr char kFieldSeparator = '&';
constexpr const char* kMultipartType = "multipart/form-data";

std::string lowered(std::string s) {
  tolower(s);
  return s;
}

// The media type of a Content-Type value: without its parameters ("; charset=UTF-8") and
// blanks, in lower case.
std::string media_type(const std::string& content_type) {
  std::string type = content_type.substr(0, content_type.find(';'));
  trim(type);
  return lowered(type);
}

} // namespace

bool Request::IsContentLength(const std::string& text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::uint64_t Request::ContentLengthValue(const std::string& text) {
  errno = 0;
  unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
  if (errno == ERANGE) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return value;
}

std::uint32_t Request::UploadLimit() {
  // Its row reads a negative value as the default, and the loader tells it.
  return static_cast<std::uint32_t>(Config::Number("UploadLimit"));
}

std::uint64_t Request::UnreadBodyBytes() const {
  if (!Complete() || framing_malformed.load()) {
    return 0;
  }
  const std::string length_text = GetHeader("Content-Length");
  if (!IsContentLength(length_text)) {
    return 0;
  }
  const std::uint64_t length = ContentLengthValue(length_text);
  std::lock_guard<spinlock> guard(map_lock);
  const std::uint64_t received = form ? form->received : 0;
  return length > received ? length - received : 0;
}

void Request::SkipBeforeHeader(std::uint64_t bytes) {
  if (bytes > 0) {
    form_side().skip_before_header = bytes;
  }
}

bool Request::skip_left_body(int& result) {
  if (!form || form->skip_before_header == 0) {
    return true;
  }
  char scratch[4096];
  while (form->skip_before_header > 0) {
    const auto want =
        static_cast<int>(std::min<std::uint64_t>(form->skip_before_header, sizeof(scratch)));
    result = socket->Recv(scratch, want, 0, 0);
    if (result < 1) {
      return false;
    }
    form->skip_before_header -= static_cast<std::uint64_t>(result);
  }
  return true;
}

int Request::receive_form_data() {
  if (method.load() != RequestMethod::POST) {
    form_complete.store(true, std::memory_order_release);
    return 0;
  }
  std::string length_text = GetHeader("Content-Length");
  // A length that is not a plain number makes the request invalid (Valid()); nothing is read.
  if (length_text.empty() || framing_malformed.load() || !IsContentLength(length_text)) {
    form_complete.store(true, std::memory_order_release);
    return 0;
  }
  const std::uint64_t length = ContentLengthValue(length_text);
  const std::uint32_t limit = UploadLimit();
  if (length > limit) {
    refuse_oversize(limit);
    return SOCKET_ERROR;
  }
  if (length == 0) {
    form_complete.store(true, std::memory_order_release);
    return 0;
  }
  if (!socket) {
    return SOCKET_ERROR;
  }

  const std::string content_type = GetHeader("Content-Type");
  const std::string type = media_type(content_type);
  // Only the form rules below read a body: any other body is taken off the connection and
  // dropped, so a large upload to a path that uses none costs no memory.
  const bool kept = type == kUrlEncodedType || type == kMultipartType;
  const time_t now = time(nullptr);
  FormSide& body = form_side();
  if (body.progress_time == 0) {
    body.progress_time = now;
  }

  const bool url_encoded = type == kUrlEncodedType;
  std::vector<char> chunk;
  std::uint64_t taken = 0;
  int result = 0;
  while (body.received < length && taken < kBodyBytesPerStep) {
    const std::uint64_t missing = length - body.received;
    chunk.resize(static_cast<std::size_t>(std::min(missing, kBodyStep)));
    // Never a wait: what has not arrived is read on a later pass.
    result = socket->Recv(chunk.data(), static_cast<int>(chunk.size()), 0, 0);
    if (result <= 0) {
      break;
    }
    if (url_encoded) {
      body.separators += static_cast<std::size_t>(
          std::count(chunk.begin(), chunk.begin() + result, kFieldSeparator));
    }
    std::lock_guard<spinlock> guard(map_lock);
    if (kept) {
      body.post_data.insert(body.post_data.end(), chunk.begin(), chunk.begin() + result);
    }
    body.received += static_cast<std::uint64_t>(result);
    taken += static_cast<std::uint64_t>(result);
  }
  if (taken > 0) {
    body.progress_time = now;
  }
  // A form of too many fields is refused as soon as they have come, not once it is whole.
  if (body.separators > kMaxFormFields) {
    refuse_fields();
    return SOCKET_ERROR;
  }
  if (result < 0 && result != SOCKET_WOULDBLOCK) {
    return result;
  }
  if (body.received < length) {
    if (taken == 0 && result == SOCKET_WOULDBLOCK &&
        difftime(now, body.progress_time) > kBodyNoProgressSeconds) {
      keep_alive = false;
      time_out();
      return SOCKET_ERROR;
    }
    return static_cast<int>(taken);
  }

  if (kept && body.post_data.size() >= kMinDecodedBody) {
    const bool decoded =
        type == kUrlEncodedType ? decode_form_fields() : decode_multipart(content_type);
    if (!decoded) {
      refuse_fields();
      return SOCKET_ERROR;
    }
  }
  form_complete.store(true, std::memory_order_release);
  return static_cast<int>(taken);
}

void Request::refuse_fields() {
  keep_alive = false;
  error_code = kErrorTooManyFields;
  LogWrite(Log::Level::NORMAL) << "<" << GetIP()
                               << "> Recv Failed: Client sent a form of more than "
                               << kMaxFormFields << " fields" << std::endl;
}

Request::FormSide& Request::form_side() {
  std::lock_guard<spinlock> guard(map_lock);
  if (!form) {
    form = std::make_unique<FormSide>();
  }
  return *form;
}

bool Request::decode_form_fields() {
  std::map<std::string, std::string> fields;
  // Read in place: a body of millions of empty fields is given up at the bound, unsplit.
  const std::string_view text(form->post_data.data(), form->post_data.size());
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size();) {
    if (++count > kMaxFormFields) {
      return false;
    }
    const std::size_t end = std::min(text.find(kFieldSeparator, at), text.size());
    const std::string pair(text.substr(at, end - at));
    at = end + 1;
    if (pair.find('=') == std::string::npos) {
      continue;
    }
    std::vector<std::string> kv = split(pair, '=');
    if (kv.size() == 2) {
      fields[UrlDecode(kv[0])] = UrlDecode(kv[1]);
    } else if (kv.size() == 1) {
      fields[UrlDecode(kv[0])] = "";
    }
  }
  std::lock_guard<spinlock> guard(map_lock);
  for (auto& [name, value] : fields) {
    form->fields[name] = std::move(value);
  }
  return true;
}

bool Request::decode_multipart(const std::string& content_type) {
  const std::string peer = GetIP();
  std::string type = lowered(content_type);
  auto no_boundary = [&peer]() {
    LogWrite(Log::Level::NORMAL) << "<" << peer
                                 << "> Multipart form data submitted with no boundary defined."
                                 << std::endl;
  };
  if (type.find(';') == std::string::npos || type.find("boundary") == std::string::npos) {
    no_boundary();
    return true;
  }
  std::vector<std::string> params = split(content_type, ';');
  if (params.size() < 2) {
    no_boundary();
    return true;
  }
  std::string parameter = params[1];
  trim(parameter);
  if (parameter.find('=') == std::string::npos) {
    no_boundary();
    return true;
  }
  std::vector<std::string> kv = split(parameter, '=');
  std::string name = kv[0];
  trim(name);
  tolower(name);
  if (name != "boundary") {
    LogWrite(Log::Level::NORMAL) << "<" << peer
                                 << "> Multipart form data submitted boundary position not found."
                                 << std::endl;
    return true;
  }
  std::string boundary = kv.size() >= 2 ? kv[1] : std::string();
  trim(boundary);
  if (boundary.empty()) {
    no_boundary();
    return true;
  }

  const std::string_view text(form->post_data.data(), form->post_data.size());
  std::list<TransmittedObject> parts;
  std::size_t count = 0;
  std::size_t current = text.find(boundary);
  while (current != std::string::npos) {
    if (++count > kMaxFormFields) {
      return false;
    }
    std::size_t next = text.find(boundary, current + 1);
    if (next == std::string::npos) {
      break;
    }
    TransmittedObject part;
    std::size_t line_start = current;
    while (line_start < next) {
      std::size_t search_from = line_start == current ? line_start : line_start + 1;
      std::size_t line_end = text.find('\n', search_from);
      if (line_end == std::string::npos || line_end > next) {
        line_end = next;
      }
      std::string line(text.substr(line_start, line_end - line_start));
      trim(line);
      if (line.empty()) {
        std::size_t data_start = line_start + kPartDataLead;
        std::size_t data_end = next >= current + kPartDataTrail ? next - kPartDataTrail : current;
        // A part that is cut short has an empty or reversed range: it carries no file.
        if (!part.filename.empty() && !part.content_type.empty() && data_start < data_end) {
          part.data.assign(text.begin() + static_cast<std::ptrdiff_t>(data_start),
                           text.begin() + static_cast<std::ptrdiff_t>(data_end));
          LogWrite(Log::Level::NORMAL)
              << "<" << peer << "> Received File: " << part.filename << " of type "
              << part.content_type << " (" << DataSizeToString(part.data.size(), false) << ")"
              << std::endl;
          parts.push_back(std::move(part));
        }
        break;
      }
      std::size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string header = line.substr(0, colon);
        trim(header);
        tolower(header);
        std::string value = line.substr(colon + 1);
        trim(value);
        if (header == "content-disposition") {
          for (std::string field : split(value, ';', 2)) {
            trim(field);
            std::vector<std::string> pair = split(field, '=', 1);
            if (pair.size() != 2) {
              continue;
            }
            std::string key = pair[0];
            tolower(key);
            std::string field_value = pair[1];
            trim(field_value, std::string(kTrimChars) + "\"");
            if (key == "name") {
              part.name = field_value;
            } else if (key == "filename") {
              part.filename = field_value;
            }
          }
        } else if (header == "content-type") {
          part.content_type = value;
        }
      }
      if (line_end >= next) {
        break;
      }
      line_start = line_end;
    }
    current = next;
  }
  std::lock_guard<spinlock> guard(map_lock);
  for (auto& part : parts) {
    form->uploads.push_back(std::move(part));
  }
  return true;
}
