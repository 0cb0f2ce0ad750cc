#pragma once
// One HTTP, ICE or ICY request and everything learnt from it.
//
// Server side: a receiver builds one per request on an accepted connection and calls
// `ReadRequest` on each of its passes (one worker at a time, under the receiver's process lock)
// until the header is complete or the request fails. The header is peeked and then taken exactly
// up to its blank line, so no byte of a body or of a stream that follows it leaves the connection
// before its own reader asks for it. A POST's body is read (`ReadBody`) only once the answer
// that takes it is known and its login has been judged: nobody else's body costs memory.
//
// Client side (the request of an outgoing call, which outgoing/HttpClient.h makes) uses the same
// header reader and line parser in reply mode; its operations live in server/RequestClient.cpp.
//
// Threads: other threads read a request while it is being parsed (the panel lists every
// receiver's request; mounts read a listener's request when it registers). Every text, map and
// list that such readers see is written under `map_lock` and read under it by the accessors;
// the scalar state is atomic. The parsing thread reads its own fields without the lock.
//
// Transfer results follow server/Socket.h: a positive byte count, 0 closed, -1 error,
// -2 would block / not complete yet.

#include <array>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/flat_map.h"
#include "core/packed_map.h"
#include "core/spinlock.h"
#include "core/url.h"

class Socket;
class Session;

// Orders header names byte by byte after lower-casing each byte (ASCII); a prefix sorts first.
struct ci_less {
  bool operator()(const std::string& a, const std::string& b) const;
};
// The same names for ci_less.
struct ci_equal {
  bool operator()(std::string_view a, std::string_view b) const;
};

class Request {
public:
  enum class RequestMethod : std::uint8_t {
    UNKNOWN = 0,
    OPTIONS = 1,
    GET = 2,
    HEAD = 3,
    POST = 4,
    PUT = 5,
    DELETE = 6,
    TRACE = 7,
    CONNECT = 8,
    SOURCE = 9,
    ICY_SOURCE = 10, // the first line is a legacy ICY source's password line
  };

  enum class RequestProtocol : std::uint8_t {
    UNKNOWN = 0,
    ICY = 1,
    HTTP = 2,
    ICE = 3,
    RTMP = 4,
  };

  // Indexed by method value 0 to 9; ICY_SOURCE has no entry.
  static const std::array<std::string, 10> HTTP_METHOD_STRINGS;
  // Indexed by protocol value.
  static const std::array<std::string, 5> PROTOCOL_STRINGS;

  // One file part of a multipart body.
  struct TransmittedObject {
    std::string name;
    std::string filename;
    std::string content_type;
    std::vector<char> data;
  };

  // Server side: keeps the connection and takes both address texts from it.
  explicit Request(std::shared_ptr<::Socket> socket);
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // A body nobody reads is taken off a kept connection and dropped, before the next request, up
  // to this size; a POST announcing a larger one, or one whose client waits to be told to send
  // it (Expect), ends the connection after its answer.
  static constexpr std::uint64_t kDroppedBodyLimit = 64 * 1024;
  // The most fields (or multipart parts) a form body may hold; a body with more is refused 413.
  static constexpr std::size_t kMaxFormFields = 65536;
  // The form bodies read at once, across all connections, hold at most this many bytes (or
  // twice UploadLimit, when that is larger, so that one account's part holds a body of the
  // limit); a body of at most kDroppedBodyLimit has kSmallBodiesBound beside that, so that small
  // forms are read while large ones fill the rest. Of each bound, one account's bodies hold at
  // most AccountPart and those of all accounts that are no Administrators together OthersPart,
  // so that a slow sender keeps out neither the other accounts nor an Administrator's form. The
  // last kFreshFormsPart of the others' part of small forms takes only the form of an account
  // that holds no small form (and so one form an account): other accounts' slow forms, on
  // however many connections, keep out no account's first form. A body past its bound or a part
  // is answered 503 with Retry-After (kBodyRetrySeconds) and never read. A body holds its
  // Content-Length from its first step to its answer (ReleaseBody) or the request's end.
  static constexpr std::uint64_t kBodiesBound = 256ull * 1024 * 1024;
  static constexpr std::uint64_t kSmallBodiesBound = 16ull * 1024 * 1024;
  static constexpr std::uint64_t kFreshFormsPart = kSmallBodiesBound / 8;
  static constexpr int kBodyRetrySeconds = 10;
  static constexpr std::uint64_t AccountPart(std::uint64_t bound) { return bound / 2; }
  static constexpr std::uint64_t OthersPart(std::uint64_t bound) { return bound - bound / 4; }
  // The bound of the bodies larger than kDroppedBodyLimit, UploadLimit read at each call.
  static std::uint64_t LargeBodiesBound();

  // One non-blocking reading step of the header (see the file comment). Answers the bytes taken
  // in this step, 0 when nothing new was taken, -1 when the request is unusable, too large
  // (GetErrorCode() 507) or a read failed, -2 while the header is incomplete. An ICY source
  // login line sets the method while this still answers -2. No body is read here.
  int ReadRequest();
  // One non-blocking step of a POST's body, once the header is complete: takes what has arrived
  // and never waits; only URL-encoded and multipart form bodies are kept (into a buffer of their
  // Content-Length, taken from the bodies' bound at the first step, and decoded in place once
  // whole), others are dropped as they are read. Answers the bytes taken, 0 when nothing new was
  // taken (also when the peer closed), -1 when the body is refused (GetErrorCode() 507 beyond
  // UploadLimit, 503 past the bodies' bound or a part of it, 400 for a multipart body without a
  // boundary of 1 to 70 bytes, these three before a byte is read; 413 for more than
  // kMaxFormFields fields), a read failed or the body made no progress for 15 seconds (Status()
  // 110). 0 for any other request.
  int ReadBody();
  // The account whose body is read, told by the page that takes it once the login has been
  // judged, before the first body step: its bodies share that account's part of the bound, and an
  // Administrator's also the part kept from the others. A body read without one counts as the
  // bodies of one nameless account that is no Administrator.
  void SetBodyAccount(std::string name, bool administrator);
  // What SetBodyAccount told: the name and whether it is an Administrator ("" and false before).
  // The body reader's thread.
  std::pair<std::string, bool> BodyAccount() const;
  // Frees the kept body and what was decoded from it, and gives its bytes back to the bodies'
  // bound: called once its answer is made. The thread that reads the request.
  void ReleaseBody();
  // The bytes the kept bodies hold of their bound now, small ones included (tests).
  static std::uint64_t BodyBytesHeld();
  // A parameter of the Content-Type (any case in its name; a quoted value unquoted), "" when it
  // has none.
  std::string ContentTypeParameter(std::string_view name) const;
  // UploadLimit, read at each call.
  static std::uint32_t UploadLimit();
  // The bytes of the body the Content-Length announces that no body step has taken.
  std::uint64_t UnreadBodyBytes() const;
  // The request that follows one on a kept connection first drops the body that the one before
  // it left unread (at most kDroppedBodyLimit bytes), as it arrives.
  void SkipBeforeHeader(std::uint64_t bytes);
  // Whether the body is sent in the chunked transfer coding (a source's stream may be).
  bool ChunkedBody() const;
  std::shared_ptr<::Socket> Socket() const { return socket; }
  std::string GetIP() const;
  std::string GetLocalIP() const;
  int GetErrorCode() const { return error_code.load(); }
  bool Complete() const { return complete.load(std::memory_order_acquire); }
  // Whether a POST's body has been read whole (always true for another method).
  bool FormComplete() const;
  std::string FirstLine() const;
  // Once the first line has arrived and is neither a request line (a method, a target and a
  // known protocol) nor an ICY source login line: why, in words for the log (the line itself is
  // not given: it may hold a password). "" otherwise. The thread that reads the request.
  std::string FirstLineProblem() const;
  RequestMethod Method() const { return method.load(); }
  std::string MethodString() const;
  RequestProtocol Protocol() const { return protocol.load(); }
  std::string Path() const;
  std::string Query() const;
  float Version() const { return version.load(); }
  unsigned short Status() const { return status.load(); }
  std::string Message() const;
  // The reply's reason phrase: the status text without the code it begins with.
  std::string Reason() const;
  bool KeepAlive() const { return keep_alive.load(); }
  // A connection that ends after its answer is not kept alive, whatever the client asked: the
  // answer then says so.
  void EndAfterAnswer() { keep_alive.store(false); }
  std::string GetRawRequest() const;
  std::string User() const;
  std::string Pass() const;
  void SetCredientials(std::string user_name, std::string password);
  // The kept body; a URL-encoded one holds its names and values decoded in place.
  std::vector<char> PostData() const;
  // The file parts of a multipart body, copied out of it.
  std::list<TransmittedObject> GetAllMultipartForm() const;

  // Map look-ups under map_lock. Header names match in any case; the others exactly.
  std::string GetHeader(std::string name) const;
  void SetHeader(std::string name, std::string value);
  std::string GetQuery(std::string name) const;
  std::string GetCookie(std::string name) const;
  std::string GetFormField(std::string name) const;
  std::vector<std::string> GetAllHeaderKeys() const;
  std::vector<std::string> GetAllQueryKeys() const;
  std::vector<std::string> GetAllCookieKeys() const;
  std::vector<std::string> GetAllFormFields() const;

  // A request that names a known method, a path and HTTP or ICE, whose header HTTP/1.1 lets a
  // recipient read (no control byte in the request line but the carriage return that ends it;
  // every field line a name that is a token right before its colon, or the continuation of one;
  // no NUL or carriage return in a field line, no control byte in a Content-Length or
  // Transfer-Encoding value, at most one Host line), whose body framing is readable (at most one
  // Content-Length, one plain decimal number; a Transfer-Encoding comes alone, is "chunked" and
  // frames a source's stream), and that for anything but version 1.0 is HTTP/1.1 or later with a
  // Host header.
  bool Valid() const;
  // Whether a Content-Length value is a plain decimal number (digits only, at least one).
  static bool IsContentLength(const std::string& text);
  // The value of such a number; one beyond 64 bits reads as the largest.
  static std::uint64_t ContentLengthValue(const std::string& text);
  // The largest request header the server reads, and reply header its outgoing requests read,
  // however it arrives (MaxRequestBufferSize, read at each call): a longer request is answered
  // 507, a longer reply is no answer.
  static std::uint32_t HeaderLimit();
  // ICY for clients that ask for the legacy protocol (path "/;...", Icy-MetaData without an
  // "http" query, an "icy" query); else the request's own protocol.
  RequestProtocol GetPreferredProtocol() const;
  // Whether the Accept header allows this media type.
  bool Acceptable(std::string type) const;
  std::string Host() const;
  // Server side: the listener's local port, whatever the Host header says.
  unsigned short Port() const;

  // HTTP authentication and web sessions: defined in server/RequestAuth.cpp.
  // The bound session's id; empty when none.
  std::string GetSessionUUID();
  // Under session_lock: the session variable (empty when the session lacks it), or `fallback`
  // when no session is bound.
  std::string GetSessionVar(std::string name, std::string fallback);
  void SetSessionVar(std::string name, std::string value);
  // Drops the session this request made, from the registry as well, once its identifier will
  // never be sent (an ICY answer carries no cookie): nobody can name it again. A session the
  // request's cookie named stays.
  void DropUnsentSession();
  // A fresh nonce for the Digest challenge of a response (Response::SendHeader).
  static std::string DigestNonce();
  // The Authorization step only reads a Digest answer; it is checked here, once, and only where
  // the answer to the request needs a server account (Login::Judge), so that an
  // answer that needs none tells nothing of the password, not even by its time. A right one sets
  // the credentials; a name that is no account costs the same digests as an account.
  void CheckDigest();
  // Whether a Digest answer waits for CheckDigest.
  bool DigestUnchecked() const { return digest.load() == DigestCheck::UNCHECKED; }
  // Set by CheckDigest when a Digest answer with the right password carried a nonce that is no
  // longer accepted, or a nonce count that does not rise above the last one accepted for that
  // nonce (a replayed header); the response's challenge then says stale=true.
  bool DigestNonceStale() const { return digest.load() == DigestCheck::STALE; }
  // MD5 digests computed by CheckDigest in this process (tests).
  static std::uint64_t DigestsComputed();
  // Whether the Authorization header named a user for Basic or Digest, accepted or not.
  bool CredentialsOffered() const { return credentials_offered.load(); }
  // The name the Authorization header offered, accepted or not (a Digest answer that was not
  // accepted leaves User() empty); empty without credentials.
  std::string OfferedUser() const;

  // What the judgement of the Authorization header's credentials made of them (server/Login.h):
  // set by Login::Peek and Login::Judge before the request is answered, read by whatever
  // answers it.
  enum class LoginState : std::uint8_t {
    NONE,     // nothing to count or refuse: no credentials, an unchecked or stale Digest answer
    VERIFIED, // they verify an account
    FAILED,   // they verify no account; counted where the answer needs one
    HELD,     // their name is held off from this address: not checked, the request is anonymous
  };
  LoginState GetLoginState() const { return login_state.load(); }
  void SetLoginState(LoginState state) { login_state.store(state); }

private:
  // The header reader, one non-blocking step.
  int get_raw_header();
  // The bytes the header being read may hold: HeaderLimit(), less a reply's interim answers.
  std::size_t header_room() const;
  // Status 110 and "Connection timed out": a read or a call ran out of time.
  void time_out();
  // Request mode (true) or reply mode (false, client side).
  void parse_header(bool as_request);
  void parse_protocol(std::string token);
  // Frees the peek buffer once the header is complete; raw_header stays for GetRawRequest.
  void release_reader();
  int receive_form_data();

  void set_first_line();
  void examine_first_line();
  // The header lines of `text` into `into` (continuations, first colon, repeated names joined).
  static void parse_header_lines(std::string_view text,
                                 std::map<std::string, std::string, ci_less>& into);
  // The value the header lines of the raw header give the field `name` (any case), as
  // parse_header_lines would; false when no line names it. Under map_lock, or on the reading
  // thread.
  bool raw_header_value(std::string_view name, std::string& value) const;
  // Server side, once the header is complete: the fields are read from raw_header, and
  // `headers` holds only those set since.
  bool fields_in_raw_header() const;
  // The pairs of URL-encoded text (a query, a form body) as sent: split at every "&", empty
  // pieces skipped, each at its first "=" (a piece without one is a name with an empty value),
  // still encoded. `take` answers false to stop the walk.
  static void split_pairs(std::string_view text,
                          const std::function<bool(std::string_view, std::string_view)>& take);
  // Both false when the body holds more than kMaxFormFields fields or parts.
  bool decode_form_fields();
  bool decode_multipart();
  void refuse_oversize(std::uint64_t limit);
  void refuse_busy(std::uint64_t length);
  void refuse_fields();
  // A multipart body whose boundary is missing or longer than RFC 2046 allows: 400, unread.
  void refuse_boundary(std::size_t length);
  // Drops what SkipBeforeHeader left to drop, as far as it has arrived: false while some is
  // still to come (or on the read's result in `result`).
  bool skip_left_body(int& result);

  // Steps of the request-mode header parse defined in server/RequestAuth.cpp, run in this
  // order by parse_header(true): Authorization (sets user and pass), cookies (fills cookies),
  // then, after the keep-alive step, the session binding (session_id, session).
  void parse_authorization();
  void parse_cookies();
  void bind_session();

  // Also the source of both addresses: the connection keeps them once asked (the constructor
  // asks), so a listener's request holds no copy.
  std::shared_ptr<::Socket> socket;
  // The session's identifier when no session could be bound to it; else the session has it.
  // Made only then: a listener's request rarely has one.
  std::unique_ptr<std::string> session_id;
  std::shared_ptr<Session> session;
  // What only the client side needs; absent on the server side, where a listener's request is
  // kept for the connection's whole life.
  struct ClientSide {
    url target;
    std::string body; // the form body to send
    // The request text not sent yet; a retry passes the same buffer again, as TLS requires.
    std::string outgoing;
    std::string bind_ip; // the local address to connect from; GetLocalIP answers it
    // The numeric address the target's host was looked up to by the caller; empty: the
    // connection looks the host up itself.
    std::string address;
    // Why the reply's header is no answer (it has no status line, it is longer than
    // HeaderLimit(), its lengths disagree); nullptr while none is known.
    const char* reply_problem = nullptr;
    // The bytes of the interim answers (1xx) read before the reply being read.
    std::size_t interim_bytes = 0;
    // The reply's body as far as it was read (ReadReplyBody).
    std::string reply_body = {};
  };
  std::unique_ptr<ClientSide> client;
  // The peek buffer: on the server side held only while a pass reads the header.
  std::vector<char> recv_buffer;
  std::string raw_header;
  // Client side, the fields sent and then those of the reply; server side, only fields set after
  // the header came (see fields_in_raw_header). Kept as sorted vectors: a listener's request
  // lives as long as its connection.
  packed_map<ci_less, ci_equal> headers;
  flat_map<std::string, std::string> query_params;
  // Made when the request sends any: a listener's seldom does.
  std::unique_ptr<flat_map<std::string, std::string>> cookies;
  // The first line, the path and the query ("?" included) are pieces of raw_header, which
  // only grows while the header is read.
  struct Piece {
    std::uint32_t at = 0;
    std::uint32_t size = 0;
  };
  std::string piece(Piece p) const {
    return std::string(std::string_view(raw_header).substr(p.at, p.size));
  }
  Piece first_line;
  Piece path;
  Piece query;
  // The credentials offered (or sent, client side); made when set, as most listeners send none.
  struct Credentials {
    std::string user;
    std::string pass;
  };
  std::unique_ptr<Credentials> credentials;
  void set_credentials(std::string user_name, std::string password);
  // The bytes a kept body holds of the bodies' bound, given back when it ends.
  class BodyShare {
  public:
    // Empty when the bound, the account's part or (for an account that is no Administrator)
    // the others' part, without kFreshFormsPart for a small form of an account that holds one,
    // has no room for `bytes`. Any thread; takes only the shares' own lock.
    static std::unique_ptr<BodyShare> Take(std::uint64_t bytes, std::string_view account,
                                           bool administrator);
    ~BodyShare();
    BodyShare(const BodyShare&) = delete;
    BodyShare& operator=(const BodyShare&) = delete;

  private:
    BodyShare(std::uint64_t taken, bool from_small, std::string_view of, bool by_administrator)
        : bytes(taken), small(from_small), administrator(by_administrator), account(of) {}
    std::uint64_t bytes;
    bool small;
    bool administrator;
    std::string account;
  };
  // A file part of a multipart body: its data is a piece of post_data.
  struct Upload {
    std::string name;
    std::string filename;
    std::string content_type;
    std::size_t at = 0;
    std::size_t size = 0;
  };
  // What only a request with a body needs; made by the first body step.
  struct FormSide {
    // Pieces of post_data, decoded in place.
    std::map<std::string_view, std::string_view, std::less<>> fields;
    std::vector<char> post_data;
    std::list<Upload> uploads;
    std::unique_ptr<BodyShare> share;
    std::string account; // whose share it takes (SetBodyAccount)
    bool administrator = false;
    std::uint64_t received = 0;
    time_t progress_time = 0; // the last body step that took bytes (0: none yet)
    // The unread body of the request before this one on the connection, still to be dropped.
    std::uint64_t skip_before_header = 0;
    std::size_t separators = 0; // the "&" of a URL-encoded body so far
  };
  std::unique_ptr<FormSide> form;
  // The body part, made on first use under map_lock; the body reader's thread only.
  FormSide& form_side();
  // The reply's status text (client side), or the text of a time-out; made when set.
  std::unique_ptr<std::string> message;
  void set_message(std::string text);
  // The scalars and locks sit together so their padding is paid once per request.
  std::atomic<RequestMethod> method{RequestMethod::UNKNOWN};
  std::atomic<RequestProtocol> protocol{RequestProtocol::UNKNOWN};
  std::atomic<unsigned short> status{0};
  std::atomic<std::uint16_t> error_code{0}; // a status code, or 0
  spinlock session_lock;                    // guards session for the session variable accessors
  mutable spinlock map_lock; // guards every text, map and list that other threads read
  std::atomic<float> version{1.0f};
  std::atomic<bool> complete{false};
  std::atomic<bool> form_complete{false};
  std::atomic<bool> keep_alive{false};
  enum class DigestCheck : std::uint8_t { NONE, UNCHECKED, CHECKED, STALE };
  std::atomic<DigestCheck> digest{DigestCheck::NONE};
  // A request line or field line HTTP/1.1 refuses, or a Content-Length or Transfer-Encoding
  // that cannot frame the body (see Valid).
  std::atomic<bool> framing_malformed{false};
  std::atomic<bool> credentials_offered{false};
  std::atomic<LoginState> login_state{LoginState::NONE};
  bool awaiting_reply = false;
  bool first_line_parsed = false;
  bool request_sent = false;         // client side
  bool session_made = false;         // bind_session made the session (the cookie named none)
  bool leading_line_skipped = false; // the one empty line before a request line was dropped

  // --- Client side (an outgoing call's request), defined in server/RequestClient.cpp -------
  // Driven by one thread at a time (outgoing/HttpClient.h's); a request is used for one exchange
  // only.
public:
  // No connection yet; `target` is parsed into request_url, whose user and password become the
  // credentials sent (SetCredientials replaces them before the first send).
  Request(std::string target, RequestMethod request_method, std::string form_body,
          std::string bind_ip, RequestProtocol request_protocol, float request_version);
  // One non-blocking step (TLS for "https"): 1 reply header read, -2 not yet, -1 failure (also
  // a reply whose header has no status line or is longer than HeaderLimit(), however it arrives,
  // or whose Content-Length fields give two lengths: ReplyProblem says why, and Status() is 0),
  // 0 the peer closed first; a failing send passes its own result on. A status line begins with
  // "HTTP/x.y" (one digit each) or "ICY", then three digits and a blank or the end of the line;
  // lines before it are passed over. Interim answers (1xx but 101) are read and passed over:
  // the reply is the one after them, and they count toward its header's bound. Content-Length
  // fields that repeat one length read as that length.
  int InitiateRequest();
  // The target the request was made with.
  const url& Target() const { return client->target; }
  // The connection goes to `address`, the numeric address the caller looked the target's host
  // up to, and looks no name up itself; the host stays the name the Host line and TLS carry.
  // Before the first InitiateRequest.
  void ConnectTo(std::string address) { client->address = std::move(address); }
  // Whether the exchange waits for room to send (the connect, the request, a TLS step that
  // writes) rather than for the peer's bytes (a TLS step that reads, the reply). The thread that
  // drives it.
  bool WaitsToSend() const;
  // Once the reply's header has come whole without a status line, or grown past HeaderLimit():
  // why, in words for the log ("an answer whose status is not three digits"); "" otherwise. The
  // thread that drives it.
  std::string ReplyProblem() const;
  // One non-blocking step of the reply's body, once InitiateRequest has answered 1: takes what
  // has arrived of the Content-Length, at most `bound` bytes of it, into ReplyBody and leaves
  // the rest unread. 1 once that much has come (at once for a length that is no plain decimal
  // number or does not fit in 32 bits: no body), -2 while more is to come, 0 when the peer
  // closed first, -1 when the read failed (what came is kept).
  int ReadReplyBody(std::size_t bound);
  // The reply's body as far as ReadReplyBody took it.
  const std::string& ReplyBody() const { return client->reply_body; }
  // The local address the connection is made from ("" for the configured one).
  const std::string& BindAddress() const { return client->bind_ip; }

private:
  void compose_request();
  // Whether the reply read is an interim one (1xx but 101), which the final one follows.
  bool interim_reply() const;
  // Forgets an interim reply, so that the next header read is the reply's.
  void next_reply();
  // Sends what is left of the outgoing text: 1 all sent, else the send's result (-2 partial).
  int send_outgoing();
};
