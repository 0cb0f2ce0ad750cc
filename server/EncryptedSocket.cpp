#include "server/EncryptedSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>

#include "core/Log.h"
#include "core/ThreadPool.h"
#include "server/ClientHello.h"
#include "server/ConnectionWatch.h"
#include "server/HelloCookie.h"
#include "server/SSLContext.h"
#include "server/ServerManager.h"

namespace {

// Longest single wait of a handshake step inside Recv before the time-out is looked at again.
constexpr int kHandshakeWaitMs = 100;
// ERR_error_string's documented minimum buffer.
constexpr size_t kErrorTextSize = 256;
// The most plain text one record carries.
constexpr std::size_t kRecordBytes = 16384;
// A record's header: its type, version and body length.
constexpr std::size_t kRecordHeader = 5;
constexpr unsigned char kHandshakeRecord = 22;
constexpr unsigned char kChangeCipherSpecRecord = 20;
// The record a client sends after a retry request, before its second hello, for middleboxes
// that look for it (its version's minor byte varies): type, version, length 1, the value 1.
constexpr std::size_t kCompatRecordBytes = 6;
// The longest record body the library takes (plain text and the most expansion).
constexpr std::size_t kMaxRecordBody = kRecordBytes + 2048;

// The part of the descriptor limit that waiting handshakes may hold.
constexpr rlim_t kWaitingShareOfDescriptors = 4;
// IPv4 networks are kept in the multicast part of the IPv6 networks' keys, which no peer has.
constexpr std::uint64_t kIPv4Networks = 0xFFFFFFFF00000000ULL;
constexpr std::uint32_t kIPv4NetworkMask = 0xFFFFFF00U;
constexpr int kIPv6NetworkBytes = 8;
constexpr int kMappedIPv4At = 12;

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The network a peer address counts under: IPv4 /24 (an IPv4 address mapped into IPv6 too), or
// IPv6 /64. Text that is no address counts under one key of its own.
std::uint64_t NetworkOf(const std::string& ip) {
  in_addr v4{};
  if (inet_pton(AF_INET, ip.c_str(), &v4) == 1) {
    return kIPv4Networks | (ntohl(v4.s_addr) & kIPv4NetworkMask);
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, ip.c_str(), &v6) != 1) {
    return 0;
  }
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::uint32_t mapped = 0;
    std::memcpy(&mapped, v6.s6_addr + kMappedIPv4At, sizeof mapped);
    return kIPv4Networks | (ntohl(mapped) & kIPv4NetworkMask);
  }
  std::uint64_t high = 0;
  for (int i = 0; i < kIPv6NetworkBytes; ++i) {
    high = (high << 8) | v6.s6_addr[i];
  }
  return high;
}

// Written when a connection leaves the policy after MakeRoom found no room.
int RoomFd() {
  static const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd;
}

// The workers that may step handshakes at once: a share of the pool's, and of the cores the
// process may run on, which may be fewer than the machine's.
std::size_t HandshakeWorkerBound() {
  std::size_t workers = static_cast<std::size_t>(std::max(ThreadPool::WorkerCount(), 1));
  cpu_set_t cores;
  CPU_ZERO(&cores);
  if (sched_getaffinity(0, sizeof cores, &cores) == 0) {
    workers = std::min(workers, static_cast<std::size_t>(std::max(CPU_COUNT(&cores), 1)));
  }
  return HandshakePolicy::WorkingBound(workers);
}

HandshakePolicy& Policy() {
  // Never destroyed: a connection still held by another static at exit leaves it then.
  static HandshakePolicy* const policy = new HandshakePolicy(NowMs, HandshakeWorkerBound(), [] {
    const std::uint64_t one = 1;
    // Counts up only: it cannot fail short of an overflow, and the listener looks again
    // within its pause anyway.
    [[maybe_unused]] const ssize_t written = write(RoomFd(), &one, sizeof one);
  });
  return *policy;
}

std::string LibraryErrorText() {
  char text[kErrorTextSize] = {0};
  ERR_error_string_n(ERR_get_error(), text, sizeof(text));
  return text;
}

bool IsWouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINPROGRESS; }

// The library reads the error of an operation from the thread's queue and errno; both must
// hold nothing from earlier work on this (shared worker) thread.
void PrepareCall() {
  ERR_clear_error();
  errno = 0;
}

} // namespace

EncryptedSocket::EncryptedSocket(int family_, int type_, int protocol_)
    : Socket(family_, type_, protocol_), is_client(true), ssl_ctx(ServerManager::GetClientSSL()) {}

EncryptedSocket::EncryptedSocket(int descriptor, std::shared_ptr<SSLContext> context)
    : Socket(descriptor), is_client(false), ssl_ctx(std::move(context)) {
  // The handshake waits for the first transfer, on a pool worker. The accepting thread then
  // makes only what lives as long as the connection, and its heap holds no handshake's passing
  // blocks between them, which left holes there that a renewed crowd kept growing; nor does one
  // thread do every new connection's key exchange.
  if (!ssl_ctx || ssl_ctx->GetContext() == nullptr) {
    LogWrite(Log::Level::NORMAL) << "ERROR: Intitalizing SSL socket for " << GetIP()
                                 << " got OpenSSL error " << LibraryErrorText() << std::endl;
    Close();
    return;
  }
  phase = Phase::HELLO;
  join_waiting();
}

EncryptedSocket::~EncryptedSocket() { free_tls(); }

std::size_t EncryptedSocket::PendingHandshakes() { return Policy().Places(); }

std::size_t EncryptedSocket::WaitingHandshakes() { return Policy().Waiting(); }

std::size_t EncryptedSocket::RetriedHandshakes() { return Policy().Retried(); }

int EncryptedSocket::RoomDescriptor() { return RoomFd(); }

bool EncryptedSocket::MakeRoom() { return Policy().MakeRoom(WaitingBound()); }

std::size_t EncryptedSocket::WaitingBound() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur / kWaitingShareOfDescriptors >= kMaxWaitingHandshakes) {
    return kMaxWaitingHandshakes;
  }
  return std::max<std::size_t>(limit.rlim_cur / kWaitingShareOfDescriptors, 1);
}

void EncryptedSocket::join_waiting() {
  const std::size_t bound = WaitingBound();
  if (Policy().Join(*this, NetworkOf(GetIP()), bound)) {
    LogWrite(Log::Level::DEBUG) << "DEBUG: " << bound
                                << " TLS connections wait for their handshake: the longest "
                                   "waiting one ended for "
                                << GetIP() << std::endl;
  }
}

void EncryptedSocket::leave_policy() {
  if (!is_client) {
    Policy().Leave(*this);
  }
}

void EncryptedSocket::await_request() {
  const std::size_t bound = WaitingBound();
  awaits_request = true;
  if (Policy().AwaitRequest(*this, bound)) {
    LogWrite(Log::Level::DEBUG) << "DEBUG: " << bound
                                << " TLS connections wait for their first request: the longest "
                                   "waiting one ended for "
                                << GetIP() << std::endl;
  }
}

void EncryptedSocket::request_came() {
  if (awaits_request) {
    awaits_request = false;
    Policy().Leave(*this);
  }
}

HandshakePolicy::Peer::Sight EncryptedSocket::Look() {
  std::lock_guard<spinlock> guard(descriptor_lock);
  return sock < 0 ? Sight::GONE : descriptor_sight(sock);
}

void EncryptedSocket::End() {
  // Its owner finds the connection ended at its next step (the end wakes a wait for it) and
  // frees what it holds. Under the policy's lock: until its owner's free_tls has left the
  // policy, the connection is alive.
  Interrupt();
}

void EncryptedSocket::GoOn() {
  std::lock_guard<spinlock> guard(descriptor_lock);
  if (sock >= 0) {
    ConnectionWatch::LookAgain(sock);
  }
}

HandshakePolicy::Peer::Sight EncryptedSocket::descriptor_sight(int descriptor) {
  // Asked first: the bytes of a hello begun before the peer's end would hide that end from a
  // peek until the request's time limit, and a hello whose sender has gone is not worth a key
  // exchange.
  int unread = 0;
  if (peer_ended(descriptor) || ioctl(descriptor, FIONREAD, &unread) != 0) {
    return Sight::GONE;
  }
  if (unread == 0) {
    return Sight::NOTHING;
  }
  if (static_cast<std::size_t>(unread) < kRecordHeader) {
    return Sight::PART;
  }
  unsigned char header[kRecordHeader] = {};
  const ssize_t got = recv(descriptor, header, sizeof header, MSG_PEEK | MSG_DONTWAIT);
  if (got < 0) {
    return IsWouldBlock(errno) ? Sight::PART : Sight::GONE;
  }
  if (static_cast<std::size_t>(got) < kRecordHeader) {
    return Sight::PART;
  }
  const std::size_t length = (std::size_t{header[3]} << 8) | header[4];
  if (header[0] != kHandshakeRecord || length > kMaxRecordBody) {
    // Not a hello the library could take: it answers that at once.
    return Sight::WHOLE;
  }
  return static_cast<std::size_t>(unread) >= kRecordHeader + length ? Sight::WHOLE : Sight::PART;
}

int EncryptedSocket::second_hello_state() {
  unsigned char record[kCompatRecordBytes] = {};
  ssize_t got = recv(sock, record, sizeof record, MSG_PEEK | MSG_DONTWAIT);
  if (got > 0 && record[0] == kChangeCipherSpecRecord) {
    if (static_cast<std::size_t>(got) < sizeof record) {
      return peer_ended(sock) ? -1 : 0;
    }
    // The fresh TLS object would take the record before a first hello as out of place.
    if (record[1] != 3 || record[3] != 0 || record[4] != 1 || record[5] != 1 ||
        recv(sock, record, sizeof record, MSG_DONTWAIT) != static_cast<ssize_t>(sizeof record)) {
      return -1;
    }
    got = recv(sock, record, 1, MSG_PEEK | MSG_DONTWAIT);
  }
  if (got <= 0) {
    // Nothing yet, by this peek alone: a second look could meet an answer landed since and
    // take its compatibility record for a record the library answers at once.
    return got == 0 || peer_ended(sock) ? -1 : 0;
  }
  // Anything but a hello after a retry request is no answer: it gets no TLS object.
  if (record[0] != kHandshakeRecord) {
    return -1;
  }
  const Sight sight = descriptor_sight(sock);
  return sight == Sight::GONE ? -1 : sight == Sight::WHOLE ? 1 : 0;
}

int EncryptedSocket::hello_whole() {
  errno = 0;
  int whole = -1;
  if (sock >= 0 && second_hello()) {
    whole = second_hello_state();
  } else if (sock >= 0) {
    const Sight sight = descriptor_sight(sock);
    whole = sight == Sight::GONE ? -1 : sight == Sight::WHOLE ? 1 : 0;
  }
  if (whole < 0) {
    last_error = errno;
  }
  return whole;
}

bool EncryptedSocket::read_hello(ClientHello& hello) {
  // The hello is whole in the first record, which the largest record bounds.
  thread_local std::vector<unsigned char> record(kRecordHeader + kMaxRecordBody);
  const ssize_t got = recv(sock, record.data(), record.size(), MSG_PEEK | MSG_DONTWAIT);
  return got > 0 && hello.Read(record.data(), static_cast<std::size_t>(got));
}

int EncryptedSocket::refuse_groups() {
  LogWrite(Log::Level::DEBUG) << "DEBUG: Socket for " << GetIP()
                              << " offered no key exchange group the server takes" << std::endl;
  // A fatal handshake_failure alert, in the record version every stack reads.
  static const unsigned char kAlert[] = {21, 3, 3, 0, 2, 2, 40};
  [[maybe_unused]] const ssize_t sent = send(sock, kAlert, sizeof kAlert, MSG_NOSIGNAL);
  fail();
  return -1;
}

int EncryptedSocket::start_server_tls() {
  const bool second = second_hello();
  if (phase == Phase::RETRY_OUT) {
    second_hello_at = HelloCookie::Now();
  }
  std::uint16_t group = 0;
  // A hello that waited for a worker was read when it came whole.
  if (phase == Phase::HELLO) {
    ClientHello hello;
    if (read_hello(hello)) {
      // Below TLS 1.3 a hello without a group of the server's has a key exchange too, which
      // the library chooses as for any other, and which is worked within the handshakes' share.
      if (hello.ListsNoGroupTaken() && hello.OffersTls13() && ssl_ctx && ssl_ctx->AnswersTls13()) {
        return refuse_groups();
      }
      group = hello.RetryGroup();
    }
  }
  bool ended_one = false;
  const HandshakePolicy::Step step = Policy().Whole(*this, group != 0, &ended_one);
  if (ended_one) {
    LogWrite(Log::Level::DEBUG) << "DEBUG: " << HandshakePolicy::kMaxPlaces
                                << " TLS handshakes pending: the longest waiting one ended for "
                                << GetIP() << std::endl;
  }
  switch (step) {
  case HandshakePolicy::Step::END:
    // Ended to make room since its hello was looked at.
    Close();
    return -1;
  case HandshakePolicy::Step::WAIT:
    phase = second ? Phase::ANSWER_WAITS : Phase::HELLO_WAITS;
    last_error = EAGAIN;
    return 0;
  default:
    break;
  }
  PrepareCall();
  SSL_CTX* library_context = ssl_ctx ? ssl_ctx->GetContext() : nullptr;
  ssl = library_context ? SSL_new(library_context) : nullptr;
  if (!ssl) {
    LogWrite(Log::Level::NORMAL) << "ERROR: Intitalizing SSL socket for " << GetIP()
                                 << " got OpenSSL error " << LibraryErrorText() << std::endl;
    Close();
    return -1;
  }
  SSL_set_fd(ssl, sock);
  // A listener sends nothing after its request and is written a few times a second: its two
  // record buffers (about 34 KB) go back between writes instead of staying for the connection's
  // life. The context's modes stay as they are; this is the accepted connection's own.
  SSL_set_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
  if (step == HandshakePolicy::Step::ASK_RETRY) {
    return ask_retry(group);
  }
  phase = Phase::HANDSHAKE;
  return second ? stateless_step() : 1;
}

int EncryptedSocket::ask_retry(std::uint16_t group) {
  // With that group alone to choose from, the library finds no key share it takes and names
  // the group in its retry request; the fresh object that takes the second hello allows every
  // group of the server's again, and the cookie holds the one asked for.
  PrepareCall();
  const int verdict =
      SSL_set1_groups_list(ssl, ClientHello::GroupName(group)) == 1 ? SSL_stateless(ssl) : -1;
  if (verdict == 0 && !SSL_want_write(ssl)) {
    // The retry request is out, whole: until the client answers, its connection holds nothing
    // of TLS.
    SSL_free(ssl);
    ssl = nullptr;
    phase = Phase::RETRY_OUT;
    if (!Policy().RetryOut(*this)) {
      Close();
      return -1;
    }
    last_error = EAGAIN;
    return 0;
  }
  if (verdict < 0) {
    // The library went on without a retry request (the server's flight is out): the handshake
    // holds a place like any other.
    const int code = SSL_get_error(ssl, verdict);
    if ((code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) &&
        Policy().TakePlace(*this)) {
      phase = Phase::HANDSHAKE;
      return 1;
    }
  }
  LogWrite(Log::Level::DEBUG) << "DEBUG: Socket for " << GetIP()
                              << " got no retry request for its hello: " << verdict << " "
                              << LibraryErrorText() << std::endl;
  fail();
  return -1;
}

int EncryptedSocket::stateless_step() {
  PrepareCall();
  // However long it waited for a worker, the cookie is judged as the hello came.
  HelloCookie::SetArrival(ssl, &second_hello_at);
  const int verdict = SSL_stateless(ssl);
  if (verdict == 1) {
    return 1;
  }
  // A second hello without a good cookie, or one that failed.
  LogWrite(Log::Level::DEBUG) << "DEBUG: Socket for " << GetIP()
                              << " got no handshake from its second hello: " << verdict << " "
                              << LibraryErrorText() << std::endl;
  fail();
  return -1;
}

EncryptedSocket::Sight EncryptedSocket::answer_sight() {
  // Decrypted or buffered bytes inside the library never show on the descriptor.
  return SSL_has_pending(ssl) == 1 ? Sight::WHOLE : descriptor_sight(sock);
}

int EncryptedSocket::server_step_ready() {
  if (!ssl) {
    const int whole = hello_whole();
    if (whole < 0) {
      Close();
      return -1;
    }
    if (whole == 0) {
      last_error = EAGAIN;
      return 0;
    }
    return start_server_tls();
  }
  if (const Sight sight = answer_sight(); sight == Sight::NOTHING || sight == Sight::GONE) {
    // Nothing to work: the rest of the flight to send, which costs nothing, or the peer's end,
    // which the step meets; else nothing to do until the client answers.
    if (SSL_want_write(ssl) || sight == Sight::GONE) {
      return 1;
    }
    last_error = EAGAIN;
    return 0;
  }
  switch (Policy().Answer(*this)) {
  case HandshakePolicy::Step::END:
    Close();
    return -1;
  case HandshakePolicy::Step::WAIT:
    phase = Phase::ANSWER_WAITS;
    last_error = EAGAIN;
    return 0;
  default:
    phase = Phase::HANDSHAKE;
    return 1;
  }
}

void EncryptedSocket::fail() {
  phase = Phase::FAILED;
  Close();
}

void EncryptedSocket::free_tls() {
  leave_policy();
  if (!ssl) {
    return;
  }
  if (phase == Phase::DONE) {
    // Marks the orderly end without sending anything, so the session stays resumable.
    SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_SENT_SHUTDOWN);
  }
  SSL_free(ssl);
  ssl = nullptr;
}

bool EncryptedSocket::Secure() { return true; }

bool EncryptedSocket::HandshakeWantsRead() {
  return is_client && ssl != nullptr && phase != Phase::DONE && SSL_want_read(ssl);
}

void EncryptedSocket::Close() {
  free_tls();
  if (phase != Phase::FAILED) {
    phase = Phase::CLOSED;
  }
  Socket::Close();
}

int EncryptedSocket::do_handshake() {
  if (phase == Phase::DONE) {
    return 1;
  }
  if (tls_gone()) {
    return SOCKET_ERROR;
  }
  if (!is_client) {
    const int ready = server_step_ready();
    if (ready <= 0) {
      return ready < 0 ? SOCKET_ERROR : SOCKET_WOULDBLOCK;
    }
  }
  PrepareCall();
  const int result = is_client ? SSL_connect(ssl) : SSL_accept(ssl);
  if (!is_client) {
    Policy().Stepped(*this);
  }
  if (result > 0) {
    phase = Phase::DONE;
    if (!is_client) {
      ssl_ctx = ServerManager::GetSSLContextPtr(SSL_get_SSL_CTX(ssl));
      await_request();
    }
    return 1;
  }
  const int code = SSL_get_error(ssl, result);
  last_error = WSAGetLastError();
  // WANT_WRITE only means that the non-blocking send buffer is full: wait like for the others.
  if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE ||
      code == SSL_ERROR_WANT_CONNECT || code == SSL_ERROR_WANT_ACCEPT) {
    last_error = EAGAIN;
    return SOCKET_WOULDBLOCK;
  }
  const unsigned long library_error = ERR_peek_error();
  if (is_client) {
    const long verified = SSL_get_verify_result(ssl);
    certificate_failed = verified != X509_V_OK;
    failure_reason = certificate_failed   ? X509_verify_cert_error_string(verified)
                     : library_error != 0 ? ERR_reason_error_string(library_error)
                                          : nullptr;
  }
  LogWrite(Log::Level::DEBUG) << "DEBUG: Socket for " << GetIP() << " got OpenSSL error " << result
                              << " & " << code << " & " << last_error << " " << LibraryErrorText()
                              << std::endl;
  fail();
  return SOCKET_ERROR;
}

std::string EncryptedSocket::HandshakeProblem() const {
  if (failure_reason == nullptr) {
    return "";
  }
  return std::string(certificate_failed ? "its certificate did not verify ("
                                        : "the TLS handshake failed (") +
         failure_reason + ")";
}

void EncryptedSocket::wait_for_handshake_io() {
  // A hello or answer that waits for a worker is told by the policy; only its peer's end is
  // news meanwhile.
  const bool waits = phase == Phase::HELLO_WAITS || phase == Phase::ANSWER_WAITS;
  pollfd pfd{};
  pfd.fd = sock;
  pfd.events = static_cast<short>(ssl != nullptr && SSL_want_write(ssl) ? POLLOUT
                                  : waits                               ? POLLRDHUP
                                                                        : POLLIN);
  timespec wait{0, kHandshakeWaitMs * 1000000L};
  ppoll(&pfd, 1, &wait, nullptr);
}

int EncryptedSocket::send_tls(const char* data, int length) {
  if (tls_gone()) {
    return SOCKET_ERROR;
  }
  if (phase != Phase::DONE) {
    const int step = do_handshake();
    if (step != 1) {
      return step;
    }
  }
  // The library treats an empty write as a failure; there is nothing to send.
  if (data == nullptr || length <= 0) {
    return 0;
  }
  PrepareCall();
  const int written = SSL_write(ssl, data, length);
  if (written > 0) {
    bytes_sent.fetch_add(static_cast<std::uint64_t>(written));
    return written;
  }
  const int code = SSL_get_error(ssl, written);
  last_error = WSAGetLastError();
  if (code == SSL_ERROR_WANT_WRITE) {
    last_error = EAGAIN;
    return SOCKET_WOULDBLOCK;
  }
  if (IsWouldBlock(last_error)) {
    return SOCKET_WOULDBLOCK;
  }
  fail();
  return written;
}

int EncryptedSocket::SendGather(const iovec* pieces, int count, int) {
  if (tls_gone()) {
    return SOCKET_ERROR;
  }
  // The library writes a record from one buffer. Cut from the first byte on, a retry after a
  // would-block offers the same bytes again, at least as many, as the library asks.
  thread_local std::vector<char> record;
  int total = 0;
  int piece = 0;
  std::size_t offset = 0;
  while (piece < count) {
    record.clear();
    while (piece < count && record.size() < kRecordBytes) {
      const char* base = static_cast<const char*>(pieces[piece].iov_base);
      const std::size_t take =
          std::min(pieces[piece].iov_len - offset, kRecordBytes - record.size());
      record.insert(record.end(), base + offset, base + offset + take);
      offset += take;
      if (offset == pieces[piece].iov_len) {
        ++piece;
        offset = 0;
      }
    }
    if (record.empty()) {
      break;
    }
    const int written = send_tls(record.data(), static_cast<int>(record.size()));
    if (written <= 0) {
      return total > 0 ? total : written;
    }
    total += written;
    if (static_cast<std::size_t>(written) < record.size()) {
      break;
    }
  }
  return total;
}

int EncryptedSocket::Send(const std::vector<char>* data, int length, int) {
  if (data == nullptr) {
    return send_tls(nullptr, 0);
  }
  const int usable =
      static_cast<int>(std::min<size_t>(static_cast<size_t>(std::max(length, 0)), data->size()));
  return send_tls(data->data(), usable);
}

int EncryptedSocket::Send(const std::string* text, int) {
  if (text == nullptr) {
    return send_tls(nullptr, 0);
  }
  return send_tls(text->data(), static_cast<int>(text->size()));
}

int EncryptedSocket::recv_failure(int result) {
  last_error = WSAGetLastError();
  if (IsWouldBlock(last_error)) {
    return SOCKET_WOULDBLOCK;
  }
  // A peer that ends the stream (0) ends an orderly connection; anything else is a failure.
  if (result == SOCKET_CLOSED) {
    Close();
  } else {
    fail();
  }
  return result;
}

int EncryptedSocket::Recv(char* buffer, int length, int flags, int timeout_seconds) {
  if (tls_gone()) {
    return SOCKET_ERROR;
  }
  const bool peek = (flags & MSG_PEEK) != 0;
  const time_t start = time(nullptr);
  auto time_left = [&] {
    return timeout_seconds != 0 &&
           difftime(time(nullptr), start) < static_cast<double>(timeout_seconds);
  };

  for (;;) {
    if (phase != Phase::DONE) {
      const int step = do_handshake();
      if (step != 1) {
        if (step == SOCKET_WOULDBLOCK && time_left()) {
          wait_for_handshake_io();
          continue;
        }
        return step;
      }
    }

    // Bytes already decrypted inside the library never show on the descriptor, nor does an end
    // or a failure that an earlier read met after taking bytes.
    const bool library_has_bytes = SSL_pending(ssl) > 0 || read_stopped;
    if (pending.load() == 0 && timeout_seconds != 0 && !library_has_bytes) {
      const int ready = wait_ready(POLLIN | POLLERR | POLLHUP, timeout_seconds);
      if (ready < 0) {
        return SOCKET_ERROR;
      }
      if (ready == 0) {
        last_error = EAGAIN;
        return SOCKET_WOULDBLOCK;
      }
    }

    if (peek && pending.load() > 0 && pending.load() < length) {
      top_up_peek(length);
    }
    const int waiting = pending.load();
    if (waiting > 0) {
      int count = std::min(std::max(length, 0), waiting);
      std::memcpy(buffer, peek_buffer.data(), static_cast<size_t>(count));
      if (peek) {
        return count;
      }
      std::memmove(peek_buffer.data(), peek_buffer.data() + count,
                   static_cast<size_t>(waiting - count));
      pending.store(waiting - count);
      if (waiting == count) {
        // Peeks come with a request; a listener that only streams keeps no buffer for them.
        std::vector<char>().swap(peek_buffer);
        count += read_arrived(buffer + count, length - count);
      }
      bytes_read.fetch_add(static_cast<std::uint64_t>(count));
      return count;
    }

    int result = SOCKET_WOULDBLOCK;
    bool go_on = true;
    if (!library_has_bytes) {
      char probe = 0;
      errno = 0;
      const ssize_t got = recv(sock, &probe, 1, MSG_PEEK);
      if (got <= 0) {
        result = recv_failure(static_cast<int>(got));
        go_on = false;
      } else if (peek && length == 1) {
        // Only tells the caller that data waits: the byte is raw TLS, not plaintext.
        return 1;
      }
    }

    if (go_on) {
      read_stopped = false;
      PrepareCall();
      const int got = SSL_read(ssl, buffer, std::max(length, 0));
      if (got > 0) {
        request_came();
        if (peek) {
          // Room for the whole peek, so the top-up below does not make the buffer again.
          if (peek_buffer.size() < static_cast<size_t>(length)) {
            peek_buffer.resize(static_cast<size_t>(length));
          }
          std::memcpy(peek_buffer.data(), buffer, static_cast<size_t>(got));
          pending.store(got);
          if (got < length) {
            top_up_peek(length);
          }
          const int count = pending.load();
          std::memcpy(buffer, peek_buffer.data(), static_cast<size_t>(count));
          return count;
        }
        const int total = got + read_arrived(buffer + got, length - got);
        bytes_read.fetch_add(static_cast<std::uint64_t>(total));
        return total;
      }
      if (SSL_get_error(ssl, got) == SSL_ERROR_WANT_READ) {
        last_error = EAGAIN;
        result = SOCKET_WOULDBLOCK;
      } else {
        result = recv_failure(got);
      }
    }

    if (result != SOCKET_WOULDBLOCK) {
      return result;
    }
    if (!time_left()) {
      return SOCKET_WOULDBLOCK;
    }
  }
}

bool EncryptedSocket::readable_now() {
  if (SSL_pending(ssl) > 0) {
    return true;
  }
  // Only a record that has begun to arrive is read: the caller never waits.
  char probe = 0;
  return recv(sock, &probe, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

int EncryptedSocket::read_arrived(char* buffer, int length) {
  // One SSL_read gives at most one record: an encoder's small records would otherwise be taken
  // one per read, and a reader that waits between reads would fall ever further behind.
  int total = 0;
  while (total < length && readable_now()) {
    PrepareCall();
    const int got = SSL_read(ssl, buffer + total, length - total);
    if (got <= 0) {
      // Whatever stopped the read is met again, and answered, by the next read; one that the
      // descriptor will not show (a goodbye with the connection left open) makes it read at
      // once.
      read_stopped = SSL_get_error(ssl, got) != SSL_ERROR_WANT_READ;
      break;
    }
    total += got;
  }
  return total;
}

void EncryptedSocket::top_up_peek(int length) {
  int waiting = pending.load();
  if (peek_buffer.size() < static_cast<size_t>(length)) {
    peek_buffer.resize(static_cast<size_t>(length));
  }
  if (waiting < length) {
    waiting += read_arrived(peek_buffer.data() + waiting, length - waiting);
    pending.store(waiting);
  }
}

int EncryptedSocket::CanRecv() {
  if (tls_gone()) {
    return -1;
  }
  if (pending.load() > 0 || (ssl != nullptr && SSL_pending(ssl) > 0) || read_stopped) {
    return 1;
  }
  return Socket::CanRecv();
}

int EncryptedSocket::CanSend() {
  if (tls_gone()) {
    return -1;
  }
  return Socket::CanSend();
}

int EncryptedSocket::Connect(std::string host, unsigned short port, std::string bind_address,
                             unsigned short bind_port, bool non_blocking, std::string address) {
  const int result = do_connect(host, port, bind_address, bind_port, non_blocking, address);
  if (result != 0 && result != SOCKET_WOULDBLOCK) {
    return result;
  }
  if (ssl) {
    return result;
  }
  PrepareCall();
  SSL_CTX* library_context = ssl_ctx ? ssl_ctx->GetContext() : nullptr;
  ssl = library_context ? SSL_new(library_context) : nullptr;
  if (!ssl) {
    LogWrite(Log::Level::NORMAL) << "ERROR: Intitalizing SSL socket remote connection to " << host
                                 << ":" << port << " got OpenSSL error " << LibraryErrorText()
                                 << std::endl;
    Close();
    return SOCKET_ERROR;
  }
  server_name = host;
  SSL_set_tlsext_host_name(ssl, server_name.c_str());
  SSL_set1_host(ssl, server_name.c_str());
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  SSL_set_fd(ssl, sock);
  phase = Phase::HANDSHAKE;
  return result;
}
