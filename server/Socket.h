#pragma once
// Socket: one TCP connection, accepted by the plain listener or made outgoing by the HTTP
// client. Every transfer of the system goes through its virtual operations, so that
// EncryptedSocket can put TLS underneath.
//
// Ownership: always made with std::make_shared of the concrete type (Socket or EncryptedSocket)
// and held as std::shared_ptr<Socket>; the destructor is virtual through ThreadPoolWork. The
// object owns its descriptor and closes it on destruction.
//
// Threads: transfers, readiness tests, Connect and Close are made by the owner (a receiver's
// pass, a source's thread, a requesting thread) from one thread at a time. Interrupt and the
// address accessors may be called from any thread: `descriptor_lock` guards every change of the
// descriptor and Interrupt's use of it, `info_lock` the two SockInfo values and their lazy
// refill; the byte counters are atomic.
//
// Transfer results: a positive byte count, or one of the values below. Every failure except a
// call on a connection without descriptor records the system error number (GetLastError).

#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "core/OSTools.h"
#include "core/ThreadPool.h"
#include "core/spinlock.h"

// The peer closed the connection; the connection is closed.
inline constexpr int SOCKET_CLOSED = 0;
// Failure, or the connection was already closed; the connection is closed.
inline constexpr int SOCKET_ERROR = -1;
// Would block, timed out or not complete yet; the connection stays open and the recorded error
// is EAGAIN or EINPROGRESS.
inline constexpr int SOCKET_WOULDBLOCK = -2;

// Derives from ThreadPoolWork but is never handed to the thread pool.
class Socket : public ThreadPoolWork {
public:
  // Wraps an accepted, connected descriptor and reads both ends' addresses at once.
  explicit Socket(int descriptor);
  // A connection without descriptor, for Connect.
  Socket(int family, int type, int protocol);
  // Closes the descriptor when it is still open.
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Outgoing connect (see do_connect): 0 connected, -2 in progress, -1 failed. `address`, when
  // not empty, is the numeric address `host` was looked up to already: the connection goes
  // there and no name is looked up here; `host` still names the peer.
  virtual int Connect(std::string host, unsigned short port, std::string bind_address,
                      unsigned short bind_port, bool non_blocking, std::string address);
  // The address family an outgoing connection from `bind_address` (empty: the ServIP addresses)
  // looks its peer's name up in: AF_INET or AF_INET6 when only such addresses are bound,
  // AF_UNSPEC otherwise. Any thread.
  static int ConnectFamily(const std::string& bind_address);
  // One send of the first `length` bytes of `data`. A length of 0 answers 0 and sends nothing.
  virtual int Send(const std::vector<char>* data, int length, int flags);
  // One send of the whole text. An empty text answers 0 and sends nothing.
  virtual int Send(const std::string* text, int flags);
  // One send of `count` pieces in order, with Send's answers. No piece answers 0.
  virtual int SendGather(const iovec* pieces, int count, int flags);
  // One recv of at most `length` bytes, after a wait of at most `timeout_seconds` (0: none).
  virtual int Recv(char* buffer, int length, int flags, int timeout_seconds);
  // Readiness without waiting: 1 ready, 0 not ready, -1 error (the connection is closed).
  virtual int CanRecv();
  virtual int CanSend();
  // The bytes that wait unread on the descriptor, or -1 once the peer has ended its side
  // (closed, shut down its sending, reset) or the connection failed: unlike a peek, bytes sent
  // before the end do not hide it. Over TLS the count is of the bytes as they came. Never
  // waits, reads and closes nothing.
  int UnreadBytes();
  // Whether the peer has ended its side or the connection failed or is closed, as UnreadBytes
  // tells it, from any thread: a thread other than the owner's may ask while the owner reads.
  bool PeerEnded();
  virtual void Close();
  virtual bool Secure();
  // Whether the server's side of a handshake has been sent (or is about to be, a worker being
  // held for it) and waits for the peer's answer, or that answer waits for a worker (never on a
  // plain connection). Any thread.
  virtual bool AwaitsAnswer();
  // Whether an outgoing TLS handshake waits for the peer's bytes rather than for room to send
  // (never on a plain connection). The owner's thread.
  virtual bool HandshakeWantsRead();
  // Ends the traffic of the connection in both directions, so that a transfer or wait that the
  // owner is blocked in on another thread returns at once (its result tells of a closed
  // connection). The descriptor stays the owner's to close. Any thread.
  void Interrupt();

  // Address texts; an empty text is refilled from the open descriptor first. Any thread.
  std::string GetIP();
  std::string GetLocalIP();
  SockInfo GetLocalInfo();

  // The descriptor, for a readiness wait outside the owner's transfers (-1 once closed). Owner
  // thread.
  int Descriptor() const { return sock; }
  // Answers the last recorded error number and clears it.
  int GetLastError();
  std::uint64_t BytesSent();
  std::uint64_t BytesRead();

protected:
  // The outgoing connect shared with EncryptedSocket::Connect.
  int do_connect(std::string host, unsigned short port, std::string bind_address,
                 unsigned short bind_port, bool non_blocking, const std::string& address);
  // Shared by both Send forms.
  int send_bytes(const char* data, int length, int flags);
  // ppoll on the descriptor for at most `timeout_seconds`; answers the number of ready
  // descriptors, or -1 after closing the connection on a lone hang-up, a lone error or a
  // failing wait.
  int wait_ready(short events, int timeout_seconds);
  // The end test of UnreadBytes and PeerEnded on an open descriptor.
  static bool peer_ended(int descriptor);

  int sock = -1;
  int last_error = 0;
  int family = 0;
  int type = 0;
  int protocol = 0;
  std::uint16_t local_port = 0;
  spinlock info_lock;
  spinlock descriptor_lock;
  // Both ends' addresses as GetSockInfo gives them, kept small (the peer's port is never asked
  // for): a listener's connection lasts as long as the listener.
  std::string peer_ip;
  std::string local_ip;
  std::string local_port_text() const;
  void set_local(const SockInfo& info);
  std::atomic<std::uint64_t> bytes_sent{0};
  std::atomic<std::uint64_t> bytes_read{0};
};
