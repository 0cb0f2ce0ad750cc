#pragma once
// The reply to one request on one connection: the status line and header block in HTTP or ICY
// style, an optional body, and then whatever follows (a listener's stream, framed as HTTP chunks
// when the header announced chunked transfer, or a panel page).
//
// Everything sent passes through one send backlog owned by the response, so a slow reader never
// blocks the serving thread. The backlog is bounded (kMaxBacklog, error ENOBUFS) and a send that
// makes no progress for kNoProgressSeconds fails (ETIMEDOUT); after a failure the backlog is
// empty and the owner ends the connection.
//
// Ownership: always held by std::shared_ptr; shares the connection and the request with its
// owner. Destroying it sends nothing.
// Threads: one thread at a time drives a response (the worker serving its receiver or panel
// request); the backlog, headers, flags and texts are not locked. The byte-rate history is also
// read by other threads (GetBytesPerSecond), so transfer_lock guards it.

#include <array>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/spinlock.h"

class Socket;
class Request;

class Response {
public:
  enum class Protocol : std::uint8_t {
    ICY = 0,
    HTTP = 1,
  };

  // A send backlog above this many bytes fails the response.
  static constexpr std::uint64_t kMaxBacklog = 1048576;
  // A would-block this long after the last progress fails the response.
  static constexpr double kNoProgressSeconds = 15.0;
  // Pieces of the backlog offered in one gathered send (the system's own limit).
  static constexpr std::size_t kMaxGather = 1024;

  struct StatusRow {
    std::int32_t code;
    const char* phrase;
  };
  // Status codes and reason phrases, in table order.
  static const StatusRow x[50];
  // Reason phrase by status code, filled from `x` before the process starts its work.
  static const std::map<std::int32_t, std::string> respMsg;

  explicit Response(std::shared_ptr<Request> request, unsigned short status = 200,
                    std::string message = "");
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  unsigned short Status() const { return status; }
  Protocol GetProtocol() const { return protocol; }
  // Receivers switch ICY-preferring clients to (ICY, 1.0) before the header is sent.
  void SetProtocol(Protocol new_protocol, float new_version);
  // "ICY", "HTTP/1.1" or "HTTP/1.0", for the access log.
  std::string Version() const;

  // Records a header for SendHeader; "Date" is ignored (the block writes its own), and so is a
  // name or value holding a control byte (a value may hold a tab). A name set again keeps its
  // first place and takes the new value.
  void SetHeader(std::string name, std::string value);
  // Asks for an authentication challenge with this realm in the header.
  void RequireAuthorization(std::string new_realm);

  // Composes the header block, appends `body` and sends it; with a body, Flush follows. Answers
  // the result of Send for the whole text. Once per response; the recorded headers are freed
  // once composed. The answer to a HEAD has the same header (the body's Content-Length, or
  // chunked) and nothing else: the body, later Send and Buffer calls and the end of a chunked
  // body are dropped.
  int SendHeader(std::string body);
  // Sends the first `count` bytes of `data` after anything already waiting. Answers `count`
  // when they were sent or wait in the backlog, -1 on failure (backlog emptied, LastError set).
  // A count of 0 with nothing waiting answers 0 and offers nothing to the connection.
  int Send(const std::vector<char>* data, unsigned long count, int flags);
  // Appends `count` bytes of `data` from `offset` to the backlog, framed as one chunk when the
  // response is chunked; sends nothing. Answers `count`. Bytes of the vector named by
  // ShareBytes are held by reference instead of copied.
  int Buffer(const std::vector<char>* data, unsigned long offset, unsigned long count);
  // Until called again (null: never), Buffer keeps bytes of `bytes` by reference; `owner` keeps
  // them alive, unchanged, until they are sent or the response fails or goes. Bytes every
  // listener of a stream sends then go out from one place, with one gathered send per attempt.
  void ShareBytes(std::shared_ptr<const void> owner, const std::vector<char>* bytes);
  // One attempt to send the backlog: 1 when it is empty, the bytes sent, -2 while the
  // connection would block within the limits, -1 on failure.
  int SendBuffer();
  // Ends a chunked body, then sends as much of the backlog as the connection takes now; what it
  // does not take stays for SendBuffer (GetBytesBuffered tells), so a peer that does not read
  // never holds the calling thread. Answers the bytes sent by this call (0 when the connection
  // took none), or -1 on failure or when nothing waited.
  int Flush();
  // When chunked, appends the end of the chunked body once; sends nothing.
  void Disconnect();
  // What keeps just the bytes of a piece alive, given the piece's owner.
  using OwnerNarrowing = std::shared_ptr<const void> (*)(const std::shared_ptr<const void>& owner);
  // Gives every piece held by reference the owner `narrow` answers for its own, once per piece
  // (a piece narrowed before keeps its owner): a rest that waits for the peer, however long,
  // should hold no more than its bytes.
  void NarrowOwners(OwnerNarrowing narrow);
  // Extension text of the next chunk header; ignored unless chunked or when it holds a line feed.
  void SetTransferEncodingComment(std::string text);
  bool IsTransferChunkedEncoding() const { return transfer_chunked_encoding; }

  int LastError() const { return last_error; }
  void SetLastError(int error) { last_error = error; }
  std::uint64_t GetBytesBuffered() const { return bytes_buffered; }
  // When the connection last took bytes of this response (its making, before any).
  time_t LastTransfer() const { return last_transfer; }
  // Average bytes per second over the history (recent: the last 10 seconds). Any thread.
  std::uint64_t GetBytesPerSecond(bool recent);

  // Bytes the connection accepted per whole second, oldest second first, for at most 11
  // seconds: before bytes are added, the oldest second goes when 11 are held. Kept in place so a
  // listener costs no allocation per second. Not locked; the response guards its own with
  // transfer_lock.
  class TransferHistory {
  public:
    void Add(time_t second, std::uint64_t bytes);
    // Bytes per second from the history's first second up to now (TransferRate): the whole
    // history, or (recent) its seconds from now - 10 on. 0 when empty.
    std::uint64_t Average(bool recent, time_t now) const;

  private:
    static constexpr std::size_t kSeconds = 11;
    // Half the size of a time and a count: a second relative to `base` (the first second
    // added), and the bytes of one second, which no connection comes near 4 GiB of (they stop
    // there).
    struct Entry {
      std::int32_t second;
      std::uint32_t bytes;
    };
    // The i-th oldest entry; the oldest sits at `first` and the rest follow, wrapping.
    Entry& at(std::size_t i) { return entries[(first + i) % kSeconds]; }
    const Entry& at(std::size_t i) const { return entries[(first + i) % kSeconds]; }
    time_t second_of(const Entry& e) const { return base + e.second; }

    time_t base = 0;
    std::array<Entry, kSeconds> entries{};
    std::uint8_t first = 0;
    std::uint8_t count = 0;
  };

private:
  std::string compose_header();
  std::string bad_request_page() const;
  // One offer of the first `length` bytes of `data` (the backlog, or the caller's bytes when the
  // backlog is empty). Answers the connection's result after recording progress; a failure
  // (closed, error, no progress for too long) empties the backlog and sets `failed`.
  int offer(const std::vector<char>* data, std::size_t length, int flags, bool* failed);
  // One gathered offer of the backlog's pieces, with offer()'s answers.
  int offer_gathered(int flags, bool* failed);
  // The connection's answer `r` to an offer: progress recorded, or the failure as above.
  int offer_result(int r, bool* failed);
  // offer() of the whole backlog, dropping from it the bytes the connection took.
  int offer_backlog(int flags, bool* failed);
  int fail(int error);
  void record_transfer(int sent);
  void append(const char* data, std::size_t length);
  void append_shared(const char* data, std::size_t length);
  int buffer_range(const char* data, std::size_t size, unsigned long offset, unsigned long count,
                   bool shared);
  // Drops the first `count` bytes of the backlog.
  void consume(std::size_t count);
  // Frees the backlog's storage once it is empty.
  void release_if_empty();

  // A run of the backlog: bytes copied into `copy`, or bytes held by reference (`owner` set).
  // A copy that was partly sent loses its sent bytes; a shared run counts them in `sent`.
  struct Piece {
    std::shared_ptr<const void> owner;
    const char* shared = nullptr;
    std::size_t length = 0;
    std::size_t sent = 0;
    std::vector<char> copy;
    // `owner` is already what NarrowOwners made of it.
    bool narrowed = false;
    const char* data() const { return owner ? shared + sent : copy.data(); }
    std::size_t size() const { return owner ? length - sent : copy.size(); }
  };

  std::shared_ptr<::Socket> socket;
  std::shared_ptr<Request> request;
  // The small fields together, so that a listener's response pays their padding once.
  Protocol protocol = Protocol::HTTP;
  spinlock transfer_lock; // guards transfer_history
  unsigned short status;
  float version = 1.0f;
  int last_error = 0;
  bool transfer_chunked_encoding = false;
  bool require_authorization = false;
  bool body_ended = false;
  // The answer to a HEAD, once its header is sent: no byte follows it.
  bool header_only = false;
  std::uint64_t bytes_buffered = 0;
  // The backlog, from backlog_first on, in sending order.
  std::vector<Piece> backlog;
  std::size_t backlog_first = 0;
  std::shared_ptr<const void> share_owner;
  const std::vector<char>* share_bytes = nullptr;
  // What only the header block needs, made on first use and freed once the block is composed:
  // a listener's response lasts as long as its stream.
  struct HeaderPart {
    std::string message;
    // Recorded headers in the order first set (a handful, so a list is searched).
    std::vector<std::pair<std::string, std::string>> headers;
    std::string realm;
  };
  std::unique_ptr<HeaderPart> head;
  HeaderPart& head_part();
  TransferHistory transfer_history;
  time_t last_transfer;
  // Set now and then by a chunked stream's writer, used by the next chunk.
  std::unique_ptr<std::string> transfer_encoding_comment;
};
