#include "server/Request.h"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "core/Config.h"
#include "core/Log.h"
#include "core/OSTools.h"
#include "server/Socket.h"

namespace {

constexpr std::size_t kPeekStep = 1024;
constexpr unsigned short kStatusTimedOut = 110;
constexpr const char* kTimedOutText = "Connection timed out";
constexpr std::uint16_t kErrorTooLarge = 507;
constexpr std::size_t kIcyLoginMin = 6;
constexpr std::size_t kIcyLoginMax = 69;
constexpr double kKeepAliveVersion = 1.1;
constexpr const char* kChunked = "chunked";
constexpr const char* kNoStatusLine = "an answer without a status line of HTTP/x.y or ICY";
constexpr const char* kNoStatus = "an answer whose status is not three digits";
constexpr const char* kReplyTooLarge = "an answer whose header is longer than MaxRequestBufferSize";
constexpr const char* kInterimTooLarge =
    "interim answers (1xx) and the answer after them longer than MaxRequestBufferSize together";
constexpr const char* kConflictingLengths = "an answer whose Content-Length fields disagree";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Whether `token` begins a reply's status line: "ICY", or "HTTP/" with a digit, a full stop and
// a digit; `named` and `named_version` get what it names.
bool reply_protocol(std::string token, Request::RequestProtocol& named, float& named_version) {
  using RequestProtocol = Request::RequestProtocol;
  const auto& names = Request::PROTOCOL_STRINGS;
  toupper(token);
  if (token == names[static_cast<std::size_t>(RequestProtocol::ICY)]) {
    named = RequestProtocol::ICY;
    named_version = 1.0f;
    return true;
  }
  const std::string& http = names[static_cast<std::size_t>(RequestProtocol::HTTP)];
  if (token.size() != http.size() + 4 || token.compare(0, http.size(), http) != 0 ||
      token[http.size()] != '/' || !IsDigit(token[http.size() + 1]) ||
      token[http.size() + 2] != '.' || !IsDigit(token[http.size() + 3])) {
    return false;
  }
  named = RequestProtocol::HTTP;
  named_version = static_cast<float>(token[http.size() + 1] - '0') +
                  static_cast<float>(token[http.size() + 3] - '0') / 10.0f;
  return true;
}

std::string lowered(std::string s) {
  tolower(s);
  return s;
}

// Position just after the first empty line of `text` (a line feed, or a carriage return and a
// line feed, right after a line feed), looking for ends at or after `from` (so an empty line
// split across two receives is still found); npos when none. These are the line ends the field
// lines are read with (walk_field_lines): the header is taken exactly as far as they are read,
// and the earliest end wins, so a body that holds CR LF CR LF after a bare-LF header is never
// taken into the header.
std::size_t find_header_end(const std::string& text, std::size_t from) {
  for (std::size_t lf = text.find('\n', from >= 2 ? from - 2 : 0); lf != std::string::npos;
       lf = text.find('\n', lf + 1)) {
    if (lf + 1 < text.size() && text[lf + 1] == '\n') {
      return lf + 2;
    }
    if (lf + 2 < text.size() && text[lf + 1] == '\r' && text[lf + 2] == '\n') {
      return lf + 3;
    }
  }
  return std::string::npos;
}

// The length of an empty line at the start of `text` (CR LF or a bare LF), else 0.
std::size_t leading_empty_line(std::string_view text) {
  if (text.starts_with("\r\n")) {
    return 2;
  }
  return text.starts_with('\n') ? 1 : 0;
}

bool version_at_least_1_1(float version) {
  return static_cast<double>(version) >= kKeepAliveVersion;
}

// A byte of a field name: HTTP's token characters.
bool token_byte(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (std::isalnum(b) != 0) {
    return b < 0x80;
  }
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// One line of a header's field section, as every reader of it takes it.
struct FieldLine {
  enum class Kind : std::uint8_t {
    FIELD,        // a name, a colon and a value
    CONTINUATION, // a blank or a tab first, after a field line: more of that field's value
    STRAY,        // no colon, or a blank or a tab first before any field line
  };
  Kind kind = Kind::STRAY;
  std::string_view whole; // the line without its end (a line feed and a carriage return before it)
  std::string_view name;  // FIELD: before the first colon; CONTINUATION: the continued field's
  std::string_view value; // FIELD: after the colon; CONTINUATION: the whole line
};

// Walks the field section `text` (the lines after a first line, up to the first empty one) and
// hands each line to `take(const FieldLine&)`. The one place that says where a line and the
// section end and what a line is, so that the judge of a request (refused_header) and every
// reader of its values see the same lines. A line is read up to a NUL byte, which only a reply
// or a line already refused may hold.
template <typename Take> void walk_field_lines(std::string_view text, Take take) {
  std::string_view field;
  bool after_field = false;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    FieldLine seen;
    seen.whole = text.substr(at, end - at);
    at = end + 1;
    if (seen.whole.ends_with('\r')) {
      seen.whole.remove_suffix(1);
    }
    if (seen.whole.empty()) {
      break;
    }
    const std::string_view line = seen.whole.substr(0, seen.whole.find('\0'));
    const std::size_t colon = line.find(':');
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      if (after_field) {
        seen.kind = FieldLine::Kind::CONTINUATION;
        seen.name = field;
        seen.value = line;
      }
    } else if (colon != std::string_view::npos) {
      seen.kind = FieldLine::Kind::FIELD;
      seen.name = line.substr(0, colon);
      seen.value = line.substr(colon + 1);
      field = seen.name;
      after_field = true;
    }
    take(seen);
  }
}

// Whether a request's header breaks what HTTP/1.1 lets a recipient read: a control byte in its
// request line (but the carriage return that ends it), a NUL or a carriage return in a field
// line, a line that is neither a field line nor the continuation of one, a name that is no token
// (a blank or a control byte before its colon), a control byte in a value that frames the body,
// or more than one Host or Content-Length line (repeated values are joined: "5" twice would read
// as 55). A proxy in front may read such a header otherwise (end a line at a bare carriage
// return, take a tab for a blank, keep the first of two Host lines where this server joins
// them), and route or split the connection otherwise than this server reads it. Other control
// bytes in other values are dropped as the fields are read, as older encoders send some.
bool refused_header(std::string_view raw) {
  const std::size_t lf = raw.find('\n');
  std::string_view request_line = raw.substr(0, lf);
  if (request_line.ends_with('\r')) {
    request_line.remove_suffix(1);
  }
  if (lf == std::string_view::npos ||
      std::any_of(request_line.begin(), request_line.end(), is_control_byte)) {
    return true;
  }
  bool refused = false;
  bool framing = false; // the field being read frames the body (for its continuation lines)
  std::size_t hosts = 0;
  std::size_t lengths = 0;
  walk_field_lines(raw.substr(lf + 1), [&](const FieldLine& line) {
    if (line.kind == FieldLine::Kind::STRAY ||
        line.whole.find_first_of(std::string_view("\0\r", 2)) != std::string_view::npos) {
      refused = true;
    }
    if (line.kind == FieldLine::Kind::FIELD) {
      if (line.name.empty() || !std::all_of(line.name.begin(), line.name.end(), token_byte)) {
        refused = true;
      }
      const bool length = ci_equal()(line.name, "Content-Length");
      lengths += length ? 1 : 0;
      hosts += ci_equal()(line.name, "Host") ? 1 : 0;
      framing = length || ci_equal()(line.name, "Transfer-Encoding");
    }
    if (framing && std::any_of(line.value.begin(), line.value.end(),
                               [](char c) { return c != '\t' && is_control_byte(c); })) {
      refused = true;
    }
  });
  return refused || hosts > 1 || lengths > 1;
}

std::string before_zero(const std::string& line) {
  std::size_t zero = line.find('\0');
  return zero == std::string::npos ? line : line.substr(0, zero);
}

} // namespace

const std::array<std::string, 10> Request::HTTP_METHOD_STRINGS = {
    "UNKNOWN", "OPTIONS", "GET", "HEAD", "POST", "PUT", "DELETE", "TRACE", "CONNECT", "SOURCE"};

const std::array<std::string, 5> Request::PROTOCOL_STRINGS = {"UNKNOWN", "ICY", "HTTP", "ICE",
                                                              "RTMP"};

bool ci_equal::operator()(std::string_view a, std::string_view b) const {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool ci_less::operator()(const std::string& a, const std::string& b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) <
           std::tolower(static_cast<unsigned char>(y));
  });
}

Request::Request(std::shared_ptr<::Socket> connection) : socket(std::move(connection)) {
  if (socket) {
    // Asked now so the connection keeps both addresses after it is closed.
    socket->GetIP();
    socket->GetLocalIP();
  }
}

void Request::set_message(std::string text) {
  std::lock_guard<spinlock> guard(map_lock);
  message = std::make_unique<std::string>(std::move(text));
}

// ---------------------------------------------------------------------------------------------
// Reading

int Request::ReadRequest() {
  int r = 0;
  if (!complete.load(std::memory_order_relaxed)) {
    r = get_raw_header();
    if (r < 1) {
      return r;
    }
  }
  RequestMethod m = method.load();
  if (m == RequestMethod::ICY_SOURCE) {
    return r;
  }
  if (m == RequestMethod::UNKNOWN || path.size == 0 ||
      protocol.load() == RequestProtocol::UNKNOWN) {
    return SOCKET_ERROR;
  }
  return r;
}

int Request::ReadBody() {
  if (!complete.load(std::memory_order_relaxed) || method.load() != RequestMethod::POST ||
      form_complete.load(std::memory_order_relaxed)) {
    return 0;
  }
  int b = receive_form_data();
  return b < 0 ? SOCKET_ERROR : b;
}

void Request::refuse_oversize(std::uint64_t limit) {
  keep_alive = false;
  error_code = kErrorTooLarge;
  if (client) {
    // A server's reply: the caller's failure line tells it, as it tells any reply it cannot use.
    client->reply_problem = client->interim_bytes > 0 ? kInterimTooLarge : kReplyTooLarge;
    return;
  }
  LogWrite(Log::Level::NORMAL) << "<" << GetIP()
                               << "> Recv Failed: Client Trying to send more than "
                               << DataSizeToString(limit, false)
                               << " of data in their request payload" << std::endl;
}

void Request::time_out() {
  status = kStatusTimedOut;
  set_message(kTimedOutText);
}

int Request::get_raw_header() {
  if (!socket) {
    return SOCKET_ERROR;
  }
  // Thousands of connections can wait between passes for the rest of a header, or for its
  // first byte: on the server side the peek buffer is only held during a pass.
  struct PassScratch {
    Request& request;
    ~PassScratch() {
      if (!request.client) {
        std::vector<char>().swap(request.recv_buffer);
      }
    }
  } scratch{*this};
  if (int skipped = 0; !skip_left_body(skipped)) {
    return skipped;
  }
  while (!complete.load(std::memory_order_relaxed)) {
    // The bound is the header's, however it arrives: no peek reaches past it, so a header that
    // has not ended within it is too large whether it came at once or a byte at a time.
    const std::size_t limit = header_room();
    const std::size_t before = raw_header.size();
    if (before >= limit) {
      // Only a bound lowered by a reload while the header arrived.
      refuse_oversize(limit);
      return SOCKET_ERROR;
    }
    if (recv_buffer.empty()) {
      // Freed by an earlier complete header; a zero-byte peek would read as a closed peer.
      recv_buffer.assign(kPeekStep, 0);
    }
    const std::size_t window = std::min(recv_buffer.size(), limit - before);
    int peeked = socket->Recv(recv_buffer.data(), static_cast<int>(window), MSG_PEEK, 0);
    if (peeked < 1) {
      return peeked;
    }

    std::string combined(raw_header.data(), raw_header.size());
    combined.append(recv_buffer.data(), static_cast<std::size_t>(peeked));
    if (const std::size_t lead = leading_empty_line(combined);
        lead > 0 && !client && !leading_line_skipped) {
      // Clients send one after a body on a kept connection; it is no part of the request.
      leading_line_skipped = true;
      const int want = static_cast<int>(lead - before);
      if (want > 0 && socket->Recv(recv_buffer.data(), want, 0, 0) != want) {
        return SOCKET_ERROR;
      }
      std::lock_guard<spinlock> guard(map_lock);
      raw_header.clear();
      continue;
    }
    std::size_t end = find_header_end(combined, before);

    if (end != std::string::npos) {
      int want = static_cast<int>(end - before);
      int taken = socket->Recv(recv_buffer.data(), want, 0, 0);
      if (taken < 1) {
        return taken;
      }
      {
        std::lock_guard<spinlock> guard(map_lock);
        raw_header.append(recv_buffer.data(), static_cast<std::size_t>(taken));
      }
      set_first_line();
      if (taken == want) {
        complete.store(true, std::memory_order_release);
      }
      continue;
    }

    if (combined.size() >= limit) {
      refuse_oversize(limit);
      return SOCKET_ERROR;
    }
    if (static_cast<std::size_t>(peeked) == window) {
      recv_buffer.resize(recv_buffer.size() + kPeekStep, 0);
      continue;
    }

    int taken = socket->Recv(recv_buffer.data(), peeked, 0, 0);
    if (taken < 1) {
      return taken;
    }
    {
      std::lock_guard<spinlock> guard(map_lock);
      raw_header.append(recv_buffer.data(), static_cast<std::size_t>(taken));
    }
    set_first_line();
    break;
  }

  if (!first_line_parsed && method.load() == RequestMethod::UNKNOWN && first_line.size != 0) {
    examine_first_line();
    first_line_parsed = true;
  }
  if (complete.load(std::memory_order_relaxed)) {
    parse_header(!awaiting_reply);
    release_reader();
    return static_cast<int>(raw_header.size());
  }
  return SOCKET_WOULDBLOCK;
}

std::uint32_t Request::HeaderLimit() {
  return static_cast<std::uint32_t>(Config::Number("MaxRequestBufferSize"));
}

std::size_t Request::header_room() const {
  const std::size_t limit = HeaderLimit();
  // A reply's interim answers share its bound: a peer that sends them without end gets no
  // more of this thread than one long header would.
  const std::size_t interim = client ? client->interim_bytes : 0;
  return interim < limit ? limit - interim : 0;
}

void Request::release_reader() {
  // A listener's request lives as long as its connection; nothing peeks again once the header
  // is in, and the body reader takes its own buffer.
  std::vector<char>().swap(recv_buffer);
  std::lock_guard<spinlock> guard(map_lock);
  raw_header.shrink_to_fit();
}

void Request::set_first_line() {
  if (first_line.size != 0) {
    return;
  }
  std::size_t lf = raw_header.find('\n');
  if (lf == std::string::npos) {
    return;
  }
  std::lock_guard<spinlock> guard(map_lock);
  first_line = Piece{0, static_cast<std::uint32_t>(lf)};
}

void Request::examine_first_line() {
  const std::string raw_line = piece(first_line);
  if (raw_line.find(' ') == std::string::npos) {
    std::string login = raw_line;
    if (!login.empty() && login.back() == '\r') {
      login.pop_back();
    }
    bool printable = std::all_of(login.begin(), login.end(), [](char c) {
      auto u = static_cast<unsigned char>(c);
      return u >= 0x21 && u <= 0x7E;
    });
    if (printable && login.size() >= kIcyLoginMin && login.size() <= kIcyLoginMax) {
      method = RequestMethod::ICY_SOURCE;
    }
    return;
  }

  std::string line = raw_line;
  trim(line);
  // What trim left is a piece of the raw line.
  const auto line_at = static_cast<std::uint32_t>(first_line.at + raw_line.find(line));
  {
    std::lock_guard<spinlock> guard(map_lock);
    first_line = Piece{line_at, static_cast<std::uint32_t>(line.size())};
  }
  std::vector<std::string> fields = split(line, ' ');
  if (fields.size() != 3) {
    return;
  }

  std::string word = fields[0];
  toupper(word);
  for (std::size_t i = 0; i < HTTP_METHOD_STRINGS.size(); ++i) {
    if (HTTP_METHOD_STRINGS[i] == word) {
      method = static_cast<RequestMethod>(i);
      break;
    }
  }

  std::map<std::string, std::string> params;
  // Exactly three fields split at single blanks: the target begins after the first.
  const auto target_at = static_cast<std::uint32_t>(line_at + line.find(' ') + 1);
  const auto target_size = static_cast<std::uint32_t>(fields[1].size());
  Piece new_path{target_at, target_size};
  Piece new_query{target_at + target_size, 0};
  std::size_t mark = fields[1].find('?');
  if (mark != std::string::npos) {
    new_path.size = static_cast<std::uint32_t>(mark);
    new_query = Piece{target_at + new_path.size, target_size - new_path.size};
    split_pairs(std::string_view(fields[1]).substr(mark + 1),
                [&params](std::string_view name, std::string_view value) {
                  params[UrlDecode(std::string(name))] = UrlDecode(std::string(value));
                  return true;
                });
  }
  {
    std::lock_guard<spinlock> guard(map_lock);
    query_params = flat_map<std::string, std::string>(std::move(params));
    path = new_path;
    query = new_query;
  }
  parse_protocol(fields[2]);
}

void Request::parse_protocol(std::string token) {
  toupper(token);
  version = 1.0f;
  std::string name = token;
  std::size_t slash = token.find('/');
  if (slash != std::string::npos) {
    name = token.substr(0, slash);
    version = static_cast<float>(std::strtod(token.c_str() + slash + 1, nullptr));
  }
  for (std::size_t i = 0; i < PROTOCOL_STRINGS.size(); ++i) {
    if (PROTOCOL_STRINGS[i] == name) {
      protocol = static_cast<RequestProtocol>(i);
      return;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Header parse

namespace {

// The fields of the field section `text` as their values are read, each handed to
// `take(name, rest, continuation)`: a field line with its name and the text after its colon, or a
// continuation line with the name of the field line before it and the whole line. A field line
// whose name is left empty, and its continuations, are passed over; so are stray lines.
template <typename Take> void walk_header_lines(std::string_view text, Take take) {
  std::string current;
  walk_field_lines(text, [&](const FieldLine& line) {
    if (line.kind == FieldLine::Kind::CONTINUATION) {
      if (!current.empty()) {
        take(current, line.value, true);
      }
      return;
    }
    if (line.kind != FieldLine::Kind::FIELD) {
      return;
    }
    // Peers' texts are copied into answers to others (a source's description, a relayed
    // upstream's headers): a carriage return kept inside one would start a forged header line.
    current = strip_controls(std::string(line.name), false);
    rtrim(current);
    if (!current.empty()) {
      take(current, line.value, false);
    }
  });
}

std::string field_value(std::string_view rest) {
  std::string value = strip_controls(std::string(rest), true);
  trim(value);
  return value;
}

std::string continued_text(std::string_view line) {
  std::string text(line);
  trim(text);
  return " " + strip_controls(text, true);
}

// Whether the Content-Length fields of the field section `text` give one length, in every line
// and every member of a list ("42" twice, or "42, 42", give 42): HTTP lets a recipient take
// that, and takes two lengths for a body no recipient can frame. `length` gets it; it stays
// empty when no line names the field.
bool one_length(std::string_view text, std::string& length) {
  std::vector<std::string> values;
  walk_header_lines(text, [&](const std::string& name, std::string_view rest, bool continuation) {
    if (!ci_equal()(name, "Content-Length")) {
      return;
    }
    if (continuation) {
      values.back() += continued_text(rest);
    } else {
      values.push_back(field_value(rest));
    }
  });
  length.clear();
  bool first = true;
  for (const std::string& value : values) {
    for (std::string member : split(value, ',')) {
      trim(member);
      if (!first && member != length) {
        return false;
      }
      length = member;
      first = false;
    }
  }
  return true;
}

// The header lines of a request: those after its first line.
std::string_view after_first_line(const std::string& raw) {
  const std::size_t lf = raw.find('\n');
  return lf == std::string::npos ? std::string_view() : std::string_view(raw).substr(lf + 1);
}

} // namespace

void Request::parse_header_lines(std::string_view text,
                                 std::map<std::string, std::string, ci_less>& into) {
  walk_header_lines(text,
                    [&into](const std::string& name, std::string_view rest, bool continuation) {
                      if (continuation) {
                        into[name] += continued_text(rest);
                        return;
                      }
                      auto found = into.find(name);
                      if (found == into.end()) {
                        into.emplace(name, field_value(rest));
                      } else {
                        found->second += field_value(rest);
                      }
                    });
}

bool Request::raw_header_value(std::string_view name, std::string& value) const {
  bool found = false;
  walk_header_lines(after_first_line(raw_header),
                    [&](const std::string& field, std::string_view rest, bool continuation) {
                      if (!ci_equal()(field, name)) {
                        return;
                      }
                      value += continuation ? continued_text(rest) : field_value(rest);
                      found = true;
                    });
  return found;
}

void Request::parse_header(bool as_request) {
  if (!as_request) {
    std::vector<std::string> lines = split(std::string(raw_header.data(), raw_header.size()), '\n');
    // A reply: the status line is the first line that begins with "HTTP/x.y" or "ICY"; lines
    // before it are passed over, and the headers follow it. Its status is three digits, then a
    // blank or the end of the line; a number read any other way (a sign, more digits, cut to
    // 16 bits) would take a failure for a success.
    protocol = RequestProtocol::UNKNOWN;
    status = 0;
    client->reply_problem = kNoStatusLine;
    std::size_t header_at = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      header_at += lines[i].size() + 1;
      std::string line = before_zero(lines[i]);
      trim(line);
      const std::size_t blank = line.find(' ');
      RequestProtocol named = RequestProtocol::UNKNOWN;
      float named_version = 1.0f;
      if (!reply_protocol(line.substr(0, blank), named, named_version)) {
        continue;
      }
      std::string text = blank == std::string::npos ? std::string() : line.substr(blank);
      ltrim(text, " ");
      const bool three_digits = text.size() >= 3 && IsDigit(text[0]) && IsDigit(text[1]) &&
                                IsDigit(text[2]) && (text.size() == 3 || text[3] == ' ');
      if (!three_digits) {
        client->reply_problem = kNoStatus;
        break;
      }
      client->reply_problem = nullptr;
      protocol = named;
      version = named_version;
      status = static_cast<unsigned short>((text[0] - '0') * 100 + (text[1] - '0') * 10 +
                                           (text[2] - '0'));
      // The reason phrase may be empty ("HTTP/1.1 200"): the protocol and the code make it.
      set_message(text);
      break;
    }
    std::map<std::string, std::string, ci_less> parsed;
    if (protocol.load() != RequestProtocol::UNKNOWN && header_at < raw_header.size()) {
      const std::string_view fields = std::string_view(raw_header).substr(header_at);
      std::string length;
      if (!one_length(fields, length)) {
        // Joined, two lengths would read as one number ("3" and "4" as 34).
        client->reply_problem = kConflictingLengths;
        protocol = RequestProtocol::UNKNOWN;
        status = 0;
      } else {
        parse_header_lines(fields, parsed);
        if (parsed.count("Content-Length") != 0) {
          parsed["Content-Length"] = length;
        }
      }
    }
    std::lock_guard<spinlock> guard(map_lock);
    headers = packed_map<ci_less, ci_equal>(std::move(parsed));
    return;
  }

  // A request's fields stay in its raw header, which it keeps anyway, and are read from there
  // when asked: a listener's request lives as long as its connection.
  bool body_unread = false;
  {
    std::string length;
    const bool has_length = raw_header_value("Content-Length", length);
    std::string coding;
    const bool has_coding = raw_header_value("Transfer-Encoding", coding);
    const RequestMethod m = method.load();
    const bool streamed = m == RequestMethod::PUT || m == RequestMethod::SOURCE;
    // A peer could make this server and a proxy in front of it disagree on where the body ends
    // with a length beside a transfer coding, or a coding this server does not read as the proxy
    // does.
    framing_malformed = refused_header(raw_header) || (has_length && !IsContentLength(length)) ||
                        (has_coding && (has_length || !streamed || lowered(coding) != kChunked));
    // A body that no handler reads would be taken for the next request on the connection; so
    // would a source's stream after an answer that refuses it (encoders that asked to keep the
    // connection, as libshout does, connect again).
    const bool has_body = has_length && length.find_first_not_of('0') != std::string::npos;
    if (framing_malformed.load() || streamed || (has_body && m != RequestMethod::POST)) {
      body_unread = true;
    }
    // A POST's body is dropped before the next request when nobody reads it: only one small
    // enough, and sent without waiting to be asked for.
    std::string expect;
    if (has_body && m == RequestMethod::POST &&
        (ContentLengthValue(length) > kDroppedBodyLimit || raw_header_value("Expect", expect))) {
      body_unread = true;
    }
  }
  parse_authorization();
  parse_cookies();
  std::string connection = lowered(GetHeader("Connection"));
  if (connection != "close" && version_at_least_1_1(version.load()) && !body_unread) {
    keep_alive = true;
  }
  bind_session();
}

namespace {

// The accepted types of an Accept header and their quality, read when asked: a listener's
// request asks once, so none is kept.
std::map<std::string, double> AcceptedTypes(const std::string& header) {
  std::map<std::string, double> entries;
  if (!header.empty()) {
    for (const std::string& entry : split(header, ',')) {
      if (entry.find(';') == std::string::npos) {
        entries[entry] = 1.0;
        continue;
      }
      std::vector<std::string> fields = split(entry, ';');
      if (fields.size() < 2) {
        continue;
      }
      double quality = 1.0;
      std::size_t q = fields[1].find("q=");
      if (q != std::string::npos) {
        std::string text = fields[1].substr(q + 2);
        if (!text.empty() && (text[0] == '0' || text[0] == '1') &&
            (text.size() == 1 || text[1] == '.')) {
          quality = std::strtod(text.c_str(), nullptr);
        }
      }
      entries[fields[0]] = quality;
    }
  }
  return entries;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Questions

bool Request::FormComplete() const {
  return form_complete.load(std::memory_order_acquire) || method.load() != RequestMethod::POST;
}

bool Request::ChunkedBody() const { return lowered(GetHeader("Transfer-Encoding")) == kChunked; }

std::string Request::MethodString() const {
  auto index = static_cast<std::size_t>(method.load());
  if (method.load() == RequestMethod::ICY_SOURCE) {
    // The legacy login has no name of its own; it is a source's request.
    return HTTP_METHOD_STRINGS[static_cast<std::size_t>(RequestMethod::SOURCE)];
  }
  return index < HTTP_METHOD_STRINGS.size() ? HTTP_METHOD_STRINGS[index] : HTTP_METHOD_STRINGS[0];
}

bool Request::Valid() const {
  RequestProtocol p = protocol.load();
  if (method.load() == RequestMethod::UNKNOWN || Path().empty() ||
      (p != RequestProtocol::HTTP && p != RequestProtocol::ICE) || framing_malformed.load()) {
    return false;
  }
  float v = version.load();
  if (v == 1.0f) {
    return true;
  }
  return p == RequestProtocol::HTTP && version_at_least_1_1(v) && !GetHeader("Host").empty();
}

Request::RequestProtocol Request::GetPreferredProtocol() const {
  if (!Valid()) {
    return protocol.load();
  }
  std::string p = Path();
  if (p.rfind("/;", 0) == 0 || (GetHeader("Icy-MetaData") == "1" && GetQuery("http").empty()) ||
      !GetQuery("icy").empty()) {
    return RequestProtocol::ICY;
  }
  return protocol.load();
}

bool Request::Acceptable(std::string type) const {
  const std::map<std::string, double> accept = AcceptedTypes(GetHeader("Accept"));
  if (accept.empty()) {
    return true;
  }
  auto found = accept.find(type);
  if (found == accept.end()) {
    auto all = accept.find("*/*");
    if (all != accept.end() && all->second > 0) {
      return true;
    }
  } else if (found->second > 0) {
    return true;
  }
  if (type.empty()) {
    return false;
  }
  std::string major = type.substr(0, type.find('/'));
  for (const auto& [entry, quality] : accept) {
    if (entry.rfind(major, 0) == 0 && entry.find('*') != std::string::npos && quality > 0) {
      return true;
    }
  }
  return false;
}

std::string Request::Host() const {
  if (client && !client->target.Host().empty()) {
    return client->target.Host();
  }
  std::vector<std::string> fields = split(GetHeader("Host"), ':');
  return fields.empty() ? std::string() : fields[0];
}

unsigned short Request::Port() const {
  if (client && !client->target.Host().empty()) {
    return client->target.Port();
  }
  std::vector<std::string> host = split(GetHeader("Host"), ':');
  if (socket) {
    std::string local = socket->GetLocalInfo().port;
    if (!local.empty()) {
      return static_cast<unsigned short>(std::strtoul(local.c_str(), nullptr, 10));
    }
    if (host.size() >= 2) {
      return static_cast<unsigned short>(std::strtoul(host[1].c_str(), nullptr, 10));
    }
    return socket->Secure() ? 443 : 80;
  }
  if (host.size() >= 2) {
    return static_cast<unsigned short>(std::strtoul(host[1].c_str(), nullptr, 10));
  }
  return client && client->target.Protocol() == "https" ? 443 : 80;
}

// ---------------------------------------------------------------------------------------------
// Accessors

std::string Request::GetIP() const { return socket ? socket->GetIP() : std::string(); }

std::string Request::GetLocalIP() const {
  if (client) {
    return client->bind_ip;
  }
  return socket ? socket->GetLocalIP() : std::string();
}

std::string Request::FirstLineProblem() const {
  if (!first_line_parsed || method.load() != RequestMethod::UNKNOWN ||
      protocol.load() != RequestProtocol::UNKNOWN) {
    return "";
  }
  std::string line = FirstLine();
  if (!line.empty() && line.back() == '\r') {
    line.pop_back();
  }
  if (line.find(':') == std::string::npos) {
    return "it is not a method, a path and a protocol";
  }
  if (line.find(' ') != std::string::npos) {
    return "its login line holds a blank";
  }
  if (line.size() < kIcyLoginMin || line.size() > kIcyLoginMax) {
    return "its login line is not " + std::to_string(kIcyLoginMin) + " to " +
           std::to_string(kIcyLoginMax) + " characters long";
  }
  return "its login line holds a byte that is no printable ASCII character";
}

std::string Request::FirstLine() const {
  std::lock_guard<spinlock> guard(map_lock);
  return piece(first_line);
}

std::string Request::Path() const {
  std::lock_guard<spinlock> guard(map_lock);
  return piece(path);
}

std::string Request::Query() const {
  std::lock_guard<spinlock> guard(map_lock);
  return piece(query);
}

std::string Request::Message() const {
  std::lock_guard<spinlock> guard(map_lock);
  return message ? *message : std::string();
}

std::string Request::Reason() const {
  const std::string text = Message();
  const std::string code = std::to_string(Status());
  if (text.rfind(code, 0) != 0) {
    return text;
  }
  std::string rest = text.substr(code.size());
  return trim(rest);
}

std::string Request::GetRawRequest() const {
  std::lock_guard<spinlock> guard(map_lock);
  return std::string(raw_header.data(), raw_header.size());
}

std::string Request::User() const {
  std::lock_guard<spinlock> guard(map_lock);
  return credentials ? credentials->user : std::string();
}

std::string Request::Pass() const {
  std::lock_guard<spinlock> guard(map_lock);
  return credentials ? credentials->pass : std::string();
}

void Request::SetCredientials(std::string user_name, std::string password) {
  std::lock_guard<spinlock> guard(map_lock);
  set_credentials(std::move(user_name), std::move(password));
}

void Request::set_credentials(std::string user_name, std::string password) {
  if (user_name.empty() && password.empty()) {
    credentials.reset();
    return;
  }
  credentials =
      std::make_unique<Credentials>(Credentials{std::move(user_name), std::move(password)});
}

std::vector<char> Request::PostData() const {
  std::lock_guard<spinlock> guard(map_lock);
  return form ? form->post_data : std::vector<char>();
}

std::list<Request::TransmittedObject> Request::GetAllMultipartForm() const {
  std::list<TransmittedObject> objects;
  std::lock_guard<spinlock> guard(map_lock);
  if (form) {
    for (const Upload& upload : form->uploads) {
      const auto begin = form->post_data.begin() + static_cast<std::ptrdiff_t>(upload.at);
      objects.push_back(TransmittedObject{
          upload.name, upload.filename, upload.content_type,
          std::vector<char>(begin, begin + static_cast<std::ptrdiff_t>(upload.size))});
    }
  }
  return objects;
}

namespace {

template <typename Map> std::string lookup(const Map& map, const std::string& name) {
  auto found = map.find(name);
  return found == map.end() ? std::string() : std::string(found->second);
}

template <typename Map> std::vector<std::string> keys_of(const Map& map) {
  std::vector<std::string> keys;
  for (const auto& entry : map) {
    keys.emplace_back(entry.first);
  }
  return keys;
}

} // namespace

bool Request::fields_in_raw_header() const {
  return !client && complete.load(std::memory_order_acquire);
}

std::string Request::GetHeader(std::string name) const {
  std::lock_guard<spinlock> guard(map_lock);
  auto set = headers.find(name);
  if (set != headers.end()) {
    return std::string(set->second);
  }
  std::string value;
  if (fields_in_raw_header()) {
    raw_header_value(name, value);
  }
  return value;
}

void Request::SetHeader(std::string name, std::string value) {
  std::lock_guard<spinlock> guard(map_lock);
  headers.set(name, std::move(value));
}

std::string Request::GetQuery(std::string name) const {
  std::lock_guard<spinlock> guard(map_lock);
  return lookup(query_params, name);
}

std::string Request::GetCookie(std::string name) const {
  std::lock_guard<spinlock> guard(map_lock);
  return cookies ? lookup(*cookies, name) : std::string();
}

std::string Request::GetFormField(std::string name) const {
  std::lock_guard<spinlock> guard(map_lock);
  return form ? lookup(form->fields, name) : std::string();
}

std::vector<std::string> Request::GetAllHeaderKeys() const {
  std::lock_guard<spinlock> guard(map_lock);
  if (!fields_in_raw_header()) {
    return keys_of(headers);
  }
  std::map<std::string, std::string, ci_less> fields;
  parse_header_lines(after_first_line(raw_header), fields);
  for (const auto& entry : headers) {
    fields[std::string(entry.first)];
  }
  return keys_of(fields);
}

std::vector<std::string> Request::GetAllQueryKeys() const {
  std::lock_guard<spinlock> guard(map_lock);
  return keys_of(query_params);
}

std::vector<std::string> Request::GetAllCookieKeys() const {
  std::lock_guard<spinlock> guard(map_lock);
  return cookies ? keys_of(*cookies) : std::vector<std::string>();
}

std::vector<std::string> Request::GetAllFormFields() const {
  std::lock_guard<spinlock> guard(map_lock);
  return form ? keys_of(form->fields) : std::vector<std::string>();
}
