/*
 * Composes the status line and headers, then moves them and the bytes that follow to the
 * connection. SendHeader comes first, because it settles the chunked framing that Buffer and
 * Disconnect follow. Buffer just queues pieces; Send, SendBuffer and Flush offer them through
 * offer_backlog, which drops what the socket took. bytes_buffered must equal the summed sizes of
 * the pieces from backlog_first on, so whatever changes one changes the other. Socket results pass
 * through offer_result, which tells progress, waiting and failure apart.
 */
#include "server/Response.h"

#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <mutex>

#include "core/Config.h"
#include "core/OSTools.h"
#include "core/TransferRate.h"
#include "core/Version.h"
#include "server/Request.h"
#include "server/ServerManager.h"
#include "server/Socket.h"

namespace {

constexpr unsigned short kBadRequest = 400;
constexpr unsigned short kFirstFinalStatus = 200;
constexpr double kChunkedVersion = 1.1;
constexpr const char* kAllowedMethods = "GET,HEAD,POST,OPTIONS,PUT";
constexpr const char* kSessionCookie = "__quill_sess";
constexpr const char* kLastChunk = "0\r\n\r\n";

// A header name or value that holds a control byte (a tab aside, in values) would break the
// header block or forge a line of it.
bool fits_header_line(const std::string& text, bool tab_allowed) {
  // Empty text passes, which is right for a value; SetHeader refuses an empty name itself.
  return std::none_of(text.begin(), text.end(), [tab_allowed](char c) {
    return is_control_byte(c) && !(tab_allowed && c == '\t');
  });
}

// The float 1.1 widens to about 1.10000002, just above the double 1.1, so version 1.1 passes.
bool at_least_1_1(float version) { return static_cast<double>(version) >= kChunkedVersion; }

std::string http_date() {
  // A date such as "Thu, 01 Jan 1970 00:00:00 GMT" takes 29 characters and the end mark, so 40
  // leaves room. gmtime_r fills the local struct, so threads do not share a result.
  char text[40];
  time_t now = time(nullptr);
  struct tm parts {};
  gmtime_r(&now, &parts);
  strftime(text, sizeof(text), "%a, %d %b %Y %X GMT", &parts);
  return text;
}

std::map<std::int32_t, std::string> build_phrases() {
  std::map<std::int32_t, std::string> phrases;
  for (const auto& row : Response::x) {
    phrases.emplace(row.code, row.phrase);
  }
  return phrases;
}

} // namespace

// The size is fixed here and in the class, so adding a row means changing both. With fewer rows
// than the size, the rest would hold null phrases, from which build_phrases cannot make strings.
const Response::StatusRow Response::x[50] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {103, "Checkpoint"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {306, "Switch Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request-URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {509, "Bandwidth Limit Exceeded"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// The table consists of constants, so it is ready when this map is built at start-up.
const std::map<std::int32_t, std::string> Response::respMsg = build_phrases();

// A given text replaces the table's phrase. The version follows the request, but the protocol
// stays HTTP until SetProtocol. last_transfer starts at now, so the no-progress limit also covers
// a connection that never takes a byte.
Response::Response(std::shared_ptr<Request> req, unsigned short code, std::string text)
    : request(std::move(req)), status(code), last_transfer(time(nullptr)) {
  if (!text.empty()) {
    head_part().message = std::move(text);
  }
  if (request) {
    socket = request->Socket();
    version = request->Version();
  }
}

// After SendHeader has freed the part, a call here makes a new, empty one.
Response::HeaderPart& Response::head_part() {
  if (!head) {
    head = std::make_unique<HeaderPart>();
  }
  return *head;
}

void Response::SetProtocol(Protocol new_protocol, float new_version) {
  protocol = new_protocol;
  version = new_version;
}

std::string Response::Version() const {
  if (protocol == Protocol::ICY) {
    return "ICY";
  }
  // The literal has to be a float: the stored 1.1 does not equal the double 1.1.
  return version == 1.1f ? "HTTP/1.1" : "HTTP/1.0";
}

void Response::SetHeader(std::string name, std::string value) {
  // Names are compared with their case, so a header has to be spelled alike each time, and
  // compose_header recognises a length just under the exact name "Content-Length".
  if (name == "Date" || name.empty() || !fits_header_line(name, false) ||
      !fits_header_line(value, true)) {
    return;
  }
  auto& headers = head_part().headers;
  for (auto& [known, known_value] : headers) {
    if (known == name) {
      known_value = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

void Response::RequireAuthorization(std::string new_realm) {
  require_authorization = true;
  head_part().realm = std::move(new_realm);
}

void Response::SetTransferEncodingComment(std::string text) {
  // Works after SendHeader has chosen chunked framing; before that the text is dropped. A line
  // feed inside it would end the chunk's size line early.
  if (transfer_chunked_encoding && text.find('\n') == std::string::npos) {
    transfer_encoding_comment = std::make_unique<std::string>(std::move(text));
  }
}

// ---------------------------------------------------------------------------------------------
// Header block

std::string Response::bad_request_page() const {
  const std::string host = Config::Text("Hostname");
  const std::string set_port = Config::Text("PortBase");
  const std::string port = set_port.empty() ? ServerManager::kDefaultPublicPort : set_port;
  return "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\"><html><head><title>400 Bad "
         "Request</title></head><body>\r\n"
         "<h1>Bad Request</h1>\r\n"
         "<p>Your browser sent a request that this server could not understand.<br /></p><hr>\r\n"
         "<address>Quillmoor Multimedia server port " +
         host + port + "</address>\r\n</body></html>";
}

// Does more than build text: it may record an Allow header and switch on chunked framing. The
// order counts, since Allow must be recorded before the header loop, and the framing depends on
// what that loop found.
std::string Response::compose_header() {
  std::string date = http_date();
  // A message given to the constructor wins over the table. A code in neither, such as 299, is
  // sent with an empty reason.
  std::string reason = head ? head->message : std::string();
  if (reason.empty()) {
    auto found = respMsg.find(status);
    if (found != respMsg.end()) {
      reason = found->second;
    }
  }

  std::string text;
  if (protocol == Protocol::ICY) {
    text = "ICY " + std::to_string(status) + " " + reason + "\r\n";
    text += "icy-notice1:<BR>This stream requires a media player\r\nicy-notice2:" +
            quillmoor::ServerIdent() + "<BR>\r\n";
  } else {
    char number[16];
    snprintf(number, sizeof(number), "%.1f", static_cast<double>(version));
    text = "HTTP/" + std::string(number) + " " + std::to_string(status) + " " + reason + "\r\n";
    if (status < kFirstFinalStatus) {
      // An interim answer is its status line alone: no body framing, no cookie, no headers.
      return text + "\r\n";
    }
    text += "Server: " + quillmoor::ServerIdent() + "\r\n";
    text += "Date: " + date + "\r\n";
    // Below 1.1 the connection is always announced as closing, which also marks the end of a body
    // sent without a length.
    bool keep = at_least_1_1(version) && request && request->KeepAlive();
    text += keep ? "Connection: Keep-Alive\r\n" : "Connection: Close\r\n";
    if (request && request->Method() == Request::RequestMethod::OPTIONS) {
      // Recorded rather than written, so the loop below writes it once and it replaces an Allow
      // set earlier.
      SetHeader("Allow", kAllowedMethods);
    }
    if (require_authorization) {
      // Digest is offered from 1.1 on, Basic below. The stale mark tells a client that its nonce
      // ran out, not that its password was wrong.
      if (at_least_1_1(version)) {
        text += "WWW-Authenticate: Digest realm=\"" + head_part().realm + "\", nonce=\"" +
                Request::DigestNonce() + "\", algorithm=MD5, qop=\"auth\"";
        if (request && request->DigestNonceStale()) {
          text += ", stale=true";
        }
        text += "\r\n";
      } else {
        text += "WWW-Authenticate: Basic realm=\"" + head_part().realm + "\"\r\n";
      }
    }
  }

  const char* separator = protocol == Protocol::ICY ? ":" : ": ";
  bool wrote_length = false;
  if (head) {
    for (const auto& [name, value] : head->headers) {
      text += name + separator + value + "\r\n";
      wrote_length = wrote_length || name == "Content-Length";
    }
  }

  if (protocol == Protocol::HTTP) {
    // With no length recorded, a 1.1 client could not find the end of the body on a kept
    // connection, so the body goes in chunks. From here on Buffer frames its data and Disconnect
    // adds the end.
    if (!wrote_length && at_least_1_1(version)) {
      transfer_chunked_encoding = true;
      text += "Transfer-Encoding: chunked\r\n";
    }
    std::string session = request ? request->GetSessionUUID() : std::string();
    if (!session.empty()) {
      text += std::string("Set-Cookie: ") + kSessionCookie + "=" + session + "; path=/\r\n";
    }
  }
  text += "\r\n";
  return text;
}

int Response::SendHeader(std::string body) {
  // The length has to be recorded before compose_header runs, which would otherwise choose chunked
  // framing. An empty body records none, so a 1.1 response can go on with a stream or page of
  // unknown size.
  if (!body.empty() && protocol == Protocol::HTTP) {
    SetHeader("Content-Length", std::to_string(body.size()));
  }
  std::string text;
  if (status == kBadRequest && protocol == Protocol::HTTP) {
    text = bad_request_page();
  } else {
    text = compose_header();
  }
  // A HEAD is answered with the header a GET would get, and nothing after it: on a kept
  // connection, a body would be read as the start of the next answer.
  const bool head_request = request && request->Method() == Request::RequestMethod::HEAD;
  if (!head_request) {
    text += body;
  }
  // The header goes once and a listener's response lasts as long as its stream, so the
  // recorded headers are freed here.
  head.reset();
  // The ICY header carries no cookie, so the client is not told of a session.
  if (protocol == Protocol::ICY && request) {
    request->DropUnsentSession();
  }
  std::vector<char> bytes(text.begin(), text.end());
  int result = Send(&bytes, bytes.size(), 0);
  // Set after Send, which would otherwise have dropped the header itself. body_ended keeps
  // Disconnect from adding a last chunk.
  if (head_request) {
    header_only = true;
    body_ended = true;
  }
  // Flush's answer is ignored: it is SOCKET_ERROR when Send already got everything out, which is
  // no failure here.
  if (!body.empty() && result >= 0) {
    Flush();
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// Sending

void Response::append(const char* data, std::size_t length) {
  if (length == 0) {
    return;
  }
  // The first test also covers a last piece that is already consumed: bytes added to it would lie
  // before backlog_first and not be sent.
  if (backlog.size() == backlog_first || backlog.back().owner) {
    backlog.emplace_back();
  }
  std::vector<char>& copy = backlog.back().copy;
  copy.insert(copy.end(), data, data + length);
  bytes_buffered += length;
}

void Response::append_shared(const char* data, std::size_t length) {
  if (length == 0) {
    return;
  }
  Piece piece;
  if (share_owner) {
    // Moved, not copied: every listener of a stream holds the same packets, and each copy of
    // the reference is a write to a line all workers share.
    piece.owner = std::move(share_owner);
  } else {
    // A later part of the same bytes (the writer cut them around a metadata block): its owner
    // is held by the latest piece taken from them.
    const char* first = share_bytes->data();
    const char* end = first + share_bytes->size();
    // For 1000 shared bytes cut at 400, the first part took share_owner; the second is matched by
    // address to that piece and copies its reference. The search runs from the newest piece back,
    // where the match is likely to be.
    for (std::size_t i = backlog.size(); i-- > backlog_first;) {
      if (backlog[i].owner && backlog[i].shared >= first && backlog[i].shared < end) {
        piece.owner = backlog[i].owner;
        piece.narrowed = backlog[i].narrowed;
        break;
      }
    }
    // The earlier part has left the backlog and its reference is gone, so nothing would keep these
    // bytes alive: they are copied.
    if (!piece.owner) {
      append(data, length);
      return;
    }
  }
  piece.shared = data;
  piece.length = length;
  backlog.push_back(std::move(piece));
  bytes_buffered += length;
}

// The count must not exceed bytes_buffered, which is unsigned and would wrap. With pieces of 5 and
// 10 bytes and a count of 8, the first is released and the second keeps 7.
void Response::consume(std::size_t count) {
  bytes_buffered -= count;
  while (count > 0 && backlog_first < backlog.size()) {
    Piece& piece = backlog[backlog_first];
    const std::size_t left = piece.size();
    if (count >= left) {
      count -= left;
      // Released at once: the owner may be the last holder of a packet.
      piece = Piece();
      ++backlog_first;
      continue;
    }
    // Shared bytes may be in use by other listeners, so they are skipped, not erased.
    if (piece.owner) {
      piece.sent += count;
    } else {
      piece.copy.erase(piece.copy.begin(), piece.copy.begin() + static_cast<std::ptrdiff_t>(count));
    }
    count = 0;
  }
  release_if_empty();
}

void Response::release_if_empty() {
  if (backlog_first == backlog.size()) {
    // Swapping with an empty vector gives the storage back, where clear() would keep it for as
    // long as the response lives.
    std::vector<Piece>().swap(backlog);
    backlog_first = 0;
  }
}

void Response::ShareBytes(std::shared_ptr<const void> owner, const std::vector<char>* bytes) {
  // Must come before the move, after which owner is null and the test would fail.
  share_bytes = owner ? bytes : nullptr;
  share_owner = std::move(owner);
}

// Answers SOCKET_ERROR so that a caller can return the call itself. The count is cleared with the
// pieces, or SendBuffer would later try to send bytes that are gone.
int Response::fail(int error) {
  last_error = error;
  std::vector<Piece>().swap(backlog);
  backlog_first = 0;
  bytes_buffered = 0;
  return SOCKET_ERROR;
}

void Response::record_transfer(int sent) {
  time_t now = time(nullptr);
  last_transfer = now;
  std::lock_guard<spinlock> guard(transfer_lock);
  transfer_history.Add(now, static_cast<std::uint64_t>(sent));
}

void Response::TransferHistory::Add(time_t second, std::uint64_t bytes) {
  // The count never falls back to 0 after the first entry, so base is set once and the stored
  // offsets stay valid.
  if (count == 0) {
    base = second;
  }
  const auto relative = static_cast<std::int32_t>(
      std::clamp<time_t>(second - base, std::numeric_limits<std::int32_t>::min(),
                         std::numeric_limits<std::int32_t>::max()));
  const auto capped = [](std::uint64_t n) {
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(n, std::numeric_limits<std::uint32_t>::max()));
  };
  // The oldest goes even when the second is already held, so the count may fall back to 10.
  if (count == kSeconds) {
    // Moving first drops the oldest without shifting the others: from slot 10 it wraps to 0.
    first = static_cast<std::uint8_t>((first + 1) % kSeconds);
    --count;
  }
  // Searched from the newest end, where the second normally belongs; a clock set back makes it go
  // further. With seconds 0, 1, 3 held, a 2 stops at i = 2, the 3 moves up one place and the 2
  // takes its slot.
  std::size_t i = count;
  while (i > 0 && at(i - 1).second > relative) {
    --i;
  }
  if (i > 0 && at(i - 1).second == relative) {
    // The sum is made in 64 bits before it is capped, so it cannot wrap at 32.
    at(i - 1).bytes = capped(at(i - 1).bytes + bytes);
    return;
  }
  for (std::size_t j = count; j > i; --j) {
    at(j) = at(j - 1);
  }
  at(i) = Entry{relative, capped(bytes)};
  ++count;
}

std::uint64_t Response::TransferHistory::Average(bool recent, time_t now) const {
  TransferRate rate(now, recent);
  for (std::size_t i = 0; i < count; ++i) {
    rate.Count(second_of(at(i)), at(i).bytes);
  }
  return rate.PerSecond();
}

int Response::offer(const std::vector<char>* data, std::size_t length, int flags, bool* failed) {
  *failed = false;
  // Tested first because offer_result asks the socket for its error.
  if (!socket) {
    *failed = true;
    fail(ENOTCONN);
    return SOCKET_ERROR;
  }
  return offer_result(socket->Send(data, static_cast<int>(length), flags), failed);
}

int Response::offer_gathered(int flags, bool* failed) {
  *failed = false;
  if (!socket) {
    *failed = true;
    fail(ENOTCONN);
    return SOCKET_ERROR;
  }
  // One vector per worker thread, kept between calls.
  thread_local std::vector<iovec> pieces;
  pieces.clear();
  // Pieces past the limit wait for the next attempt. A partial send needs no care here, as consume
  // works by bytes and not by pieces.
  for (std::size_t i = backlog_first; i < backlog.size() && pieces.size() < kMaxGather; ++i) {
    // iovec has one non-const pointer for both reading and writing, hence the cast.
    pieces.push_back(iovec{const_cast<char*>(backlog[i].data()), backlog[i].size()});
  }
  return offer_result(socket->SendGather(pieces.data(), static_cast<int>(pieces.size()), flags),
                      failed);
}

// An answer of 0 is neither progress nor would-block, so it fails the response as well.
int Response::offer_result(int r, bool* failed) {
  *failed = false;
  if (r > 0) {
    record_transfer(r);
    return r;
  }
  if (r == SOCKET_WOULDBLOCK) {
    last_error = socket->GetLastError();
    // Passing the limit still returns the would-block value, so callers have to test failed rather
    // than the result. Times are whole seconds: a wait of 15 goes on, 16 fails.
    if (difftime(time(nullptr), last_transfer) > kNoProgressSeconds) {
      *failed = true;
      fail(ETIMEDOUT);
    }
    return r;
  }
  *failed = true;
  fail(socket->GetLastError());
  return SOCKET_ERROR;
}

int Response::offer_backlog(int flags, bool* failed) {
  if (backlog_first == backlog.size()) {
    return offer(nullptr, 0, flags, failed);
  }
  // This reference must not be used after the offer: a failure frees the backlog, and consume may
  // release the piece.
  Piece& front = backlog[backlog_first];
  // A backlog of copies alone is one piece: sent as it always was.
  const int r = backlog.size() - backlog_first == 1 && !front.owner
                    ? offer(&front.copy, front.copy.size(), flags, failed)
                    : offer_gathered(flags, failed);
  if (r > 0) {
    consume(static_cast<std::size_t>(r));
  }
  return r;
}

int Response::Send(const std::vector<char>* data, unsigned long count, int flags) {
  const unsigned long available = data == nullptr ? 0 : data->size();
  // A count beyond the vector is cut to its size, and null data counts as none.
  if (count > available) {
    count = available;
  }
  if (header_only) {
    // Dropped as if sent; what waits of the header goes with SendBuffer or Flush.
    return static_cast<int>(count);
  }
  if (count == 0 && bytes_buffered == 0) {
    return 0;
  }
  bool failed = false;
  // Bytes already waiting have to go first, so new ones are queued behind them. With nothing
  // waiting they are offered straight from the caller's vector and just the rest is copied: of
  // 1000 bytes with 600 taken, 400.
  if (bytes_buffered > 0) {
    if (count > 0) {
      append(data->data(), count);
    }
    offer_backlog(flags, &failed);
    if (failed) {
      return SOCKET_ERROR;
    }
  } else {
    int r = offer(data, count, flags, &failed);
    if (failed) {
      return SOCKET_ERROR;
    }
    std::size_t sent = r > 0 ? static_cast<std::size_t>(r) : 0;
    // Data is not null here: a count of 0 with an empty backlog has already returned.
    append(data->data() + sent, count - sent);
  }
  release_if_empty();
  // Measured after the attempt, so bytes the connection has just taken do not count against the
  // limit.
  if (bytes_buffered > kMaxBacklog) {
    return fail(ENOBUFS);
  }
  // Tells that the bytes were accepted, not sent; GetBytesBuffered shows what still waits.
  return static_cast<int>(count);
}

int Response::SendBuffer() {
  if (bytes_buffered == 0) {
    return 1;
  }
  bool failed = false;
  int r = offer_backlog(0, &failed);
  if (failed) {
    return SOCKET_ERROR;
  }
  release_if_empty();
  // Buffer does not check the limit, so a backlog it has grown is measured here, once the
  // connection has had its chance.
  if (bytes_buffered > kMaxBacklog) {
    return fail(ENOBUFS);
  }
  return r;
}

int Response::Flush() {
  // Ends a chunked body for good, so no more data may be buffered afterwards. It comes before the
  // empty test so that the last chunk is sent even when nothing else waits.
  if (transfer_chunked_encoding) {
    Disconnect();
  }
  if (bytes_buffered == 0) {
    // Means that there was nothing to send; last_error is left as it was.
    return SOCKET_ERROR;
  }
  int total = 0;
  // A gathered send covers a limited number of pieces, so a long backlog may take several turns
  // even when the connection accepts everything.
  while (bytes_buffered > 0) {
    bool failed = false;
    int r = offer_backlog(0, &failed);
    if (failed) {
      return SOCKET_ERROR;
    }
    if (r <= 0) {
      // The connection takes nothing now: the rest waits for SendBuffer on a later pass rather
      // than holding the thread.
      break;
    }
    total += r;
  }
  release_if_empty();
  return total;
}

int Response::Buffer(const std::vector<char>* data, unsigned long offset, unsigned long count) {
  if (header_only) {
    return static_cast<int>(count);
  }
  // The vector is recognised by its address, not its contents, so ShareBytes has to name this same
  // object beforehand.
  const bool shared = data != nullptr && data == share_bytes && socket;
  return buffer_range(data ? data->data() : nullptr, data ? data->size() : 0, offset, count,
                      shared);
}

int Response::buffer_range(const char* data, std::size_t size, unsigned long offset,
                           unsigned long count, bool shared) {
  // The size is in hexadecimal: 1000 bytes go out as "3e8", a line end, the data and a line end. A
  // chunk of size 0 means the end of the body, so a chunked caller must not pass a count of 0.
  if (transfer_chunked_encoding) {
    char size_text[32];
    snprintf(size_text, sizeof(size_text), "%lx", count);
    std::string chunk_header = size_text;
    if (transfer_encoding_comment) {
      if (!transfer_encoding_comment->empty()) {
        chunk_header += "; " + *transfer_encoding_comment;
      }
      transfer_encoding_comment.reset();
    }
    chunk_header += "\r\n";
    append(chunk_header.data(), chunk_header.size());
  }
  // Subtracting after the offset test cannot wrap, as offset + count could. With size 100 and
  // offset 90, a count of 20 is refused because 10 are left.
  if (data != nullptr && count > 0 && offset <= size && count <= size - offset) {
    if (shared) {
      append_shared(data + offset, count);
    } else {
      append(data + offset, count);
    }
  }
  if (transfer_chunked_encoding) {
    append("\r\n", 2);
  }
  return static_cast<int>(count);
}

void Response::Disconnect() {
  // The flag makes a repeated call harmless, such as Disconnect followed by Flush: a second end
  // mark would be read as part of the next answer. The 5 is the length of kLastChunk.
  if (transfer_chunked_encoding && !body_ended) {
    append(kLastChunk, 5);
    body_ended = true;
  }
}

void Response::NarrowOwners(OwnerNarrowing narrow) {
  for (std::size_t i = backlog_first; i < backlog.size(); ++i) {
    if (backlog[i].owner && !backlog[i].narrowed) {
      // The piece's data pointer stays as it is, so the new owner must keep the same bytes at the
      // same address.
      backlog[i].owner = narrow(backlog[i].owner);
      backlog[i].narrowed = true;
    }
  }
  // An owner that no piece has taken yet is narrowed too, so the next shared piece starts with the
  // smaller one.
  if (share_owner) {
    share_owner = narrow(share_owner);
  }
}

std::uint64_t Response::GetBytesPerSecond(bool recent) {
  TransferHistory history;
  {
    // Just the fixed-size copy is made under the lock; the averaging runs outside it, so a reader
    // hardly delays the sending thread.
    std::lock_guard<spinlock> guard(transfer_lock);
    history = transfer_history;
  }
  return history.Average(recent, time(nullptr));
}
