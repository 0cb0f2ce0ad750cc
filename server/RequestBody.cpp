// The body step of a server-side request: receiving a POST body and decoding its form fields
// or its multipart file parts.

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "core/Config.h"
#include "core/Log.h"
#include "core/OSTools.h"
#include "server/MultipartDelimiters.h"
#include "server/Request.h"
#include "server/Socket.h"

namespace {

// A receive into the body's buffer takes at most this much at once.
constexpr std::uint64_t kBodyStep = 64 * 1024;
// A step takes at most this much, so one upload does not hold a worker for its whole length.
constexpr std::uint64_t kBodyBytesPerStep = 1024 * 1024;
// A body that makes no progress for this long ends the connection.
constexpr double kBodyNoProgressSeconds = 15.0;
constexpr std::uint16_t kErrorTooManyFields = 413;
constexpr std::uint16_t kErrorBusy = 503;
constexpr std::uint16_t kErrorMalformed = 400;
constexpr const char* kUrlEncodedType = "application/x-www-form-urlencoded";
constexpr char kFieldSeparator = '&';
constexpr const char* kMultipartType = "multipart/form-data";
constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kPartHeaderEnd = "\r\n\r\n";

// What the kept bodies hold of one bound now: in all, by the accounts that are no
// Administrators, and by each account that holds any.
struct Held {
  std::uint64_t all = 0;
  std::uint64_t others = 0;
  std::map<std::string, std::uint64_t, std::less<>> accounts;
};
// Bodies are rare: one lock for both bounds, held for a look-up and a few sums.
struct Shares {
  std::mutex lock;
  Held large; // guarded by lock
  Held small; // guarded by lock
};
// Never destroyed: a request may end after the statics, while the process exits.
Shares& shares() {
  static Shares* const all = new Shares;
  return *all;
}

bool room(std::uint64_t held, std::uint64_t bytes, std::uint64_t bound) {
  return bytes <= bound && held <= bound - bytes;
}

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

bool blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && blank(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && blank(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

// The value of the parameter `wanted` (already in lower case) of a header value such as a
// Content-Type or a Content-Disposition: `type *( ";" name "=" ( token / quoted-string ) )`.
// A quoted value is unquoted (a backslash takes the byte after it as it is); an unquoted one
// runs to the next ";", so that a boundary written with "=" and without quotes is read whole.
// Answers false when the value has no such parameter.
bool header_parameter(std::string_view value, std::string_view wanted, std::string& out) {
  std::size_t at = value.find(';');
  while (at != std::string_view::npos && at < value.size()) {
    ++at; // past the ";"
    const std::size_t equals = value.find('=', at);
    const std::size_t next_semicolon = value.find(';', at);
    if (equals == std::string_view::npos || equals > next_semicolon) {
      at = next_semicolon;
      continue;
    }
    std::string name(trimmed(value.substr(at, equals - at)));
    tolower(name);
    std::size_t v = equals + 1;
    while (v < value.size() && blank(value[v])) {
      ++v;
    }
    std::string text;
    if (v < value.size() && value[v] == '"') {
      for (++v; v < value.size() && value[v] != '"'; ++v) {
        if (value[v] == '\\' && v + 1 < value.size()) {
          ++v;
        }
        text += value[v];
      }
      at = value.find(';', v);
    } else {
      const std::size_t end = std::min(value.find(';', v), value.size());
      text = std::string(trimmed(value.substr(v, end - v)));
      at = end;
    }
    if (name == wanted) {
      out = std::move(text);
      return true;
    }
  }
  return false;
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

  const std::string type = media_type(GetHeader("Content-Type"));
  // Only the form rules below read a body: any other body is taken off the connection and
  // dropped, so a large upload to a path that uses none costs no memory.
  const bool kept = type == kUrlEncodedType || type == kMultipartType;
  const time_t now = time(nullptr);
  FormSide& body = form_side();
  if (body.progress_time == 0) {
    body.progress_time = now;
  }
  if (type == kMultipartType && !body.share) {
    // A longer boundary would cost its length at every delimiter line the body could hold.
    const std::size_t boundary = ContentTypeParameter("boundary").size();
    if (boundary == 0 || boundary > MultipartDelimiters::kMaxBoundary) {
      refuse_boundary(boundary);
      return SOCKET_ERROR;
    }
  }
  if (kept && !body.share) {
    // Held before a byte is read: a body past the bound stays in the connection.
    body.share = BodyShare::Take(length, body.account, body.administrator);
    if (!body.share) {
      refuse_busy(length);
      return SOCKET_ERROR;
    }
    std::lock_guard<spinlock> guard(map_lock);
    // The whole length at once: a buffer that grew by doubling held up to twice it. Its pages
    // are touched only as bytes arrive.
    body.post_data.reserve(static_cast<std::size_t>(length));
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

  if (kept) {
    const bool decoded = url_encoded ? decode_form_fields() : decode_multipart();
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

void Request::refuse_busy(std::uint64_t length) {
  keep_alive = false;
  error_code = kErrorBusy;
  LogWrite(Log::Level::NORMAL) << "<" << GetIP() << "> Recv Failed: no room for a body of "
                               << DataSizeToString(length, false)
                               << " beside the bodies being read; answered 503" << std::endl;
}

void Request::refuse_boundary(std::size_t length) {
  keep_alive = false;
  error_code = kErrorMalformed;
  if (length == 0) {
    LogWrite(Log::Level::NORMAL) << "<" << GetIP()
                                 << "> Multipart form data submitted with no boundary defined."
                                 << std::endl;
    return;
  }
  LogWrite(Log::Level::NORMAL) << "<" << GetIP() << "> Recv Failed: a multipart boundary of "
                               << length << " bytes, more than "
                               << MultipartDelimiters::kMaxBoundary << "; answered 400"
                               << std::endl;
}

Request::FormSide& Request::form_side() {
  std::lock_guard<spinlock> guard(map_lock);
  if (!form) {
    form = std::make_unique<FormSide>();
  }
  return *form;
}

void Request::ReleaseBody() {
  if (!form) {
    return;
  }
  std::map<std::string_view, std::string_view, std::less<>> fields;
  std::vector<char> data;
  std::list<Upload> uploads;
  std::unique_ptr<BodyShare> share;
  {
    std::lock_guard<spinlock> guard(map_lock);
    fields.swap(form->fields);
    data.swap(form->post_data);
    uploads.swap(form->uploads);
    share.swap(form->share);
  }
}

void Request::SetBodyAccount(std::string name, bool administrator) {
  FormSide& body = form_side();
  body.account = std::move(name);
  body.administrator = administrator;
}

std::pair<std::string, bool> Request::BodyAccount() const {
  if (!form) {
    return {"", false};
  }
  return {form->account, form->administrator};
}

std::uint64_t Request::LargeBodiesBound() {
  return std::max<std::uint64_t>(kBodiesBound, 2 * std::uint64_t{UploadLimit()});
}

std::unique_ptr<Request::BodyShare>
Request::BodyShare::Take(std::uint64_t bytes, std::string_view account, bool administrator) {
  const bool small = bytes <= kDroppedBodyLimit;
  const std::uint64_t bound = small ? kSmallBodiesBound : LargeBodiesBound();
  Shares& all = shares();
  std::lock_guard<std::mutex> guard(all.lock);
  Held& held = small ? all.small : all.large;
  const auto own = held.accounts.find(account);
  const std::uint64_t own_bytes = own == held.accounts.end() ? 0 : own->second;
  // The accounts whose slow forms fill the others' part hold some: the part kept from them is
  // there for the next account's first form.
  const std::uint64_t others_bound =
      small && own_bytes > 0 ? OthersPart(bound) - kFreshFormsPart : OthersPart(bound);
  if (!room(held.all, bytes, bound) || !room(own_bytes, bytes, AccountPart(bound)) ||
      (!administrator && !room(held.others, bytes, others_bound))) {
    return nullptr;
  }
  held.all += bytes;
  if (!administrator) {
    held.others += bytes;
  }
  if (own == held.accounts.end()) {
    held.accounts.emplace(std::string(account), bytes);
  } else {
    own->second += bytes;
  }
  return std::unique_ptr<BodyShare>(new BodyShare(bytes, small, account, administrator));
}

Request::BodyShare::~BodyShare() {
  Shares& all = shares();
  std::lock_guard<std::mutex> guard(all.lock);
  Held& held = small ? all.small : all.large;
  held.all -= bytes;
  if (!administrator) {
    held.others -= bytes;
  }
  const auto own = held.accounts.find(account);
  if (own != held.accounts.end() && (own->second -= bytes) == 0) {
    held.accounts.erase(own);
  }
}

std::uint64_t Request::BodyBytesHeld() {
  Shares& all = shares();
  std::lock_guard<std::mutex> guard(all.lock);
  return all.small.all + all.large.all;
}

void Request::split_pairs(std::string_view text,
                          const std::function<bool(std::string_view, std::string_view)>& take) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find(kFieldSeparator, at), text.size());
    const std::string_view pair = text.substr(at, end - at);
    at = end + 1;
    if (pair.empty()) {
      continue;
    }
    const std::size_t equals = pair.find('=');
    const std::string_view name = pair.substr(0, equals);
    const std::string_view value =
        equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
    if (!take(name, value)) {
      return;
    }
  }
}

bool Request::decode_form_fields() {
  // Decoded where it lies: a name or a value only shrinks, and each is a piece of the body that
  // no other overlaps.
  char* base = form->post_data.data();
  const std::string_view text(base, form->post_data.size());
  // Empty pieces count too, as they did while the body came.
  const std::size_t pieces =
      form->separators + (text.empty() || text.back() == kFieldSeparator ? 0 : 1);
  if (pieces > kMaxFormFields) {
    return false;
  }
  std::map<std::string_view, std::string_view, std::less<>> fields;
  // A piece of the body, decoded where it lies.
  const auto decoded = [base](std::string_view piece) {
    if (piece.empty()) {
      return std::string_view();
    }
    char* at = base + (piece.data() - base);
    return std::string_view(at, UrlDecodeInPlace(at, piece.size()));
  };
  split_pairs(text, [&](std::string_view name, std::string_view value) {
    fields.insert_or_assign(decoded(name), decoded(value));
    return true;
  });
  std::lock_guard<spinlock> guard(map_lock);
  form->fields = std::move(fields);
  return true;
}

std::string Request::ContentTypeParameter(std::string_view name) const {
  std::string wanted(name);
  tolower(wanted);
  std::string value;
  header_parameter(GetHeader("Content-Type"), wanted, value);
  return value;
}

bool Request::decode_multipart() {
  const std::string peer = GetIP();
  const std::string_view text(form->post_data.data(), form->post_data.size());
  MultipartDelimiters delimiters(text, ContentTypeParameter("boundary"));
  using Line = MultipartDelimiters::Line;

  std::list<Upload> parts;
  std::size_t count = 0;
  Line line = delimiters.Next(0);
  while (line.part != std::string_view::npos) {
    if (++count > kMaxFormFields) {
      return false;
    }
    const Line next = delimiters.Next(line.part);
    if (next.begins == std::string_view::npos) {
      break; // cut short: no delimiter ends this part
    }
    const std::string_view part = text.substr(line.part, next.begins - line.part);
    line = next;
    // The headers end at an empty line; a part that starts with one has none.
    std::size_t headers_end = 0;
    std::size_t data_at = 0;
    if (part.starts_with(kLineEnd)) {
      data_at = kLineEnd.size();
    } else {
      headers_end = part.find(kPartHeaderEnd);
      if (headers_end == std::string_view::npos) {
        continue;
      }
      data_at = headers_end + kPartHeaderEnd.size();
    }
    Upload upload;
    std::string_view part_headers = part.substr(0, headers_end);
    while (!part_headers.empty()) {
      const std::size_t end = std::min(part_headers.find(kLineEnd), part_headers.size());
      const std::string_view header = part_headers.substr(0, end);
      part_headers.remove_prefix(std::min(end + kLineEnd.size(), part_headers.size()));
      const std::size_t colon = header.find(':');
      if (colon == std::string_view::npos) {
        continue;
      }
      const std::string name = lowered(std::string(trimmed(header.substr(0, colon))));
      const std::string_view value = trimmed(header.substr(colon + 1));
      if (name == "content-disposition") {
        header_parameter(value, "name", upload.name);
        header_parameter(value, "filename", upload.filename);
      } else if (name == "content-type") {
        upload.content_type = std::string(value);
      }
    }
    // Only a file with its type and some data is kept.
    if (upload.filename.empty() || upload.content_type.empty() || data_at >= part.size()) {
      continue;
    }
    upload.at = static_cast<std::size_t>(part.data() - text.data()) + data_at;
    upload.size = part.size() - data_at;
    LogWrite(Log::Level::NORMAL) << "<" << peer << "> Received File: " << upload.filename
                                 << " of type " << upload.content_type << " ("
                                 << DataSizeToString(upload.size, false) << ")" << std::endl;
    parts.push_back(std::move(upload));
  }
  std::lock_guard<spinlock> guard(map_lock);
  form->uploads = std::move(parts);
  return true;
}
