#pragma once
// EncryptedSocket: a connection that carries TLS, with the transfer results and error numbers of
// Socket, so requests, responses, receivers and input readers use it like a plain connection.
//
// Server side: made by the TLS listener on an accepted descriptor with the default TLS context;
// the first Send or Recv runs the handshake. Which handshakes are worked, wait, are asked for a
// retry request or end to make room, and when a worker may step one, is decided by one
// HandshakePolicy (server/HandshakePolicy.h), which this class tells what each connection's
// client has sent and which tells it to go on, to ask for a retry, to wait or to end; this class
// does the socket and TLS work. Where the handshake stands is its one phase
// (HandshakePolicy::Phase), which the policy's entry mirrors. Its TLS object is made only once
// the client's first record has arrived whole and the policy gives it a place and a worker, so
// a connection that sends part of a hello, or nothing, or a hello that waits for a worker, holds
// no TLS memory and costs no key exchange; a hello or answer told to wait is looked at again
// when a worker frees for it (ConnectionWatch::LookAgain wakes its owner). At most
// HandshakePolicy::kMaxPlaces hold a TLS object at once; one ended to make a place frees its
// TLS object at its owner's next step. The accepted connections whose handshake has not ended
// are bounded too (WaitingBound): the listener accepts only when there is room (MakeRoom), else
// it leaves the newcomers in the system's queue until one leaves. A connection whose peer has
// ended before its hello was taken is closed at its next step, with no TLS object made and no
// key exchange worked. A hello answered with TLS 1.3 (it offers TLS 1.3, and the context
// answers with it) that lists key exchange groups and none the server takes
// (SSLContext::kServerGroups) gets a handshake_failure alert at once, with no TLS object made;
// one answered below TLS 1.3 is served as the library serves it.
// Under pressure (kHelloPressure first hellos not worked, or every handshake place taken), a
// TLS 1.3 hello without a cookie that lists a group the server takes and sent no key share for
// it (ClientHello::RetryGroup) gets a HelloRetryRequest that names that group and carries a
// cookie (HelloCookie) instead of a key exchange and a signature, and its TLS object is freed
// at once: the client answers with a share of that group on the same connection, which a fresh
// object takes with the cookie, judged as the second hello came, and works ahead of the hellos
// without one (AwaitsAnswer). Every conforming client answers such a request; one that offers no
// such group (or no TLS 1.3) is asked nothing, and is served in its turn. Once its handshake
// has ended, a connection stays in the policy until its first plain text is read: those that
// wait for it are bounded like the places (HandshakePolicy::AwaitRequest, under WaitingBound),
// and one ended to make room meets its end at its owner's next read.
// Client side: made by the HTTP client for HTTPS; Connect makes the TLS object with the client
// context, sets the server name and the host name check, and the first Send or Recv runs the
// handshake.
//
// The handshake is advanced one step at a time by whichever operation comes first. Decrypted
// bytes that a peek took out of the library wait in `peek_buffer` until read, and a longer peek
// adds what has arrived since, so MSG_PEEK works as on a plain connection.
//
// Ownership and threads: as Socket (made with std::make_shared, held as std::shared_ptr<Socket>;
// one owner thread at a time makes transfers, handshake steps and Close). The server constructor
// runs on the listener thread; the handshake on whichever thread next transfers. The policy's
// lock is taken before a connection's descriptor lock: the listener and a newcomer look at what
// another connection's client has sent, end that connection or wake its owner, under both. A
// connection leaves the policy when its first plain text is read (or its handshake fails), when
// it closes and when it is ended.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "server/HandshakePolicy.h"
#include "server/Socket.h"

typedef struct ssl_st SSL;

class ClientHello;
class SSLContext;

class EncryptedSocket : public Socket,
                        public std::enable_shared_from_this<EncryptedSocket>,
                        private HandshakePolicy::Peer {
public:
  using Phase = HandshakePolicy::Phase;

  // The number of server handshakes under way with a place (a TLS object). Any thread.
  static std::size_t PendingHandshakes();
  // Accepted server connections whose handshake has not ended, at most (a quarter of the
  // process's descriptor limit when that is lower; each waits a few round trips when all is
  // well).
  static constexpr std::size_t kMaxWaitingHandshakes = 4096;
  // The bound of the moment, from the descriptor limit. Any thread.
  static std::size_t WaitingBound();
  // Listener thread, before each accept: true when a connection may be accepted, after ending
  // those that may make room; false leaves the connection in the system's queue, and the room
  // descriptor becomes readable once a waiting connection has left.
  static bool MakeRoom();
  // An eventfd, readable once a connection left the waiting list after MakeRoom found no room;
  // the listener reads it empty. Made when the TLS listener starts; never closed.
  static int RoomDescriptor();
  // The number of accepted server connections whose handshake has not ended. Any thread.
  static std::size_t WaitingHandshakes();
  // The number of connections sent a retry request whose second hello has not been taken.
  // Any thread.
  static std::size_t RetriedHandshakes();

  // Client: a connection without descriptor; the context is the registry's client context.
  EncryptedSocket(int family, int type, int protocol);
  // Server, on the listener thread: the handshake, and the TLS object on `context`, wait for
  // the first transfer after the client's first record has arrived. Past the waiting bound,
  // ends the accepted connection that has waited longest for its handshake.
  EncryptedSocket(int descriptor, std::shared_ptr<SSLContext> context);
  // Frees the TLS object without sending close-notify; the base closes the descriptor.
  ~EncryptedSocket();

  // TCP connect, then the client TLS object, which names `host` to the peer and checks its
  // certificate for it (also when `address` says where it was looked up to); the handshake
  // happens on the first transfer.
  int Connect(std::string host, unsigned short port, std::string bind_address,
              unsigned short bind_port, bool non_blocking, std::string address) override;
  // TLS write of the first `length` bytes / of the whole text; the flags are ignored.
  int Send(const std::vector<char>* data, int length, int flags) override;
  int Send(const std::string* text, int flags) override;
  // The pieces go out as records of at most 16 KiB, each copied first into a buffer of the
  // calling thread's; stops at the first record the connection does not take. The flags are
  // ignored.
  int SendGather(const iovec* pieces, int count, int flags) override;
  // TLS read, or a peek when `flags` holds MSG_PEEK, with an optional wait in whole seconds
  // for the first byte; as on a plain connection it takes everything that has arrived, up to
  // `length` (the records decrypted, and those begun on the descriptor), not one record only.
  int Recv(char* buffer, int length, int flags, int timeout_seconds) override;
  int CanRecv() override;
  int CanSend() override;
  // Frees the TLS object and closes the descriptor; no close-notify.
  void Close() override;
  bool Secure() override;
  // A server connection holding a handshake place, sent a retry request, or whose answer waits
  // for a worker. Any thread.
  bool AwaitsAnswer() override { return FlightOut(); }
  bool HandshakeWantsRead() override;
  // Why a client's handshake failed, in words for the log: the peer's certificate did not
  // verify, or the library's reason for another failure; empty when it did not fail that way
  // (the peer closed, say). Owner thread.
  std::string HandshakeProblem() const;

  // One handshake step: 1 done, -2 not yet (EAGAIN recorded), -1 failed (connection closed).
  // A server's first step waits, with nothing made, until the client's first record is whole;
  // so does its step after a retry request, until the second hello is whole. A step that works
  // what the client sent waits for a worker of the policy's share.
  int do_handshake();

  // The context the connection uses: after a server handshake, the one the server name chose
  // (empty when a reload has dropped it from the registry). Owner thread.
  std::shared_ptr<SSLContext> GetSSLContext() const { return ssl_ctx; }
  // Where its handshake stands. Owner thread.
  Phase GetPhase() const { return phase; }

private:
  int send_tls(const char* data, int length);
  // Adds to the bytes a peek took out of the library what it holds or can decrypt without
  // waiting, until `length` bytes wait: a later peek sees all that has arrived, not only what
  // an earlier, shorter peek took.
  void top_up_peek(int length);
  // Whether a read can go on without waiting for the network: decrypted bytes wait in the
  // library, or a record has begun to arrive on the descriptor.
  bool readable_now();
  // Reads into `buffer` what the library holds or can decrypt without waiting, at most
  // `length` bytes; answers the count (0 when nothing could be read now).
  int read_arrived(char* buffer, int length);
  // Shared failure rule of Recv: would-block answers -2, anything else closes and answers
  // `result`.
  int recv_failure(int result);
  // Waits briefly for the descriptor while a handshake step cannot go on.
  void wait_for_handshake_io();
  // Whether the client's hello (its first, or its second after a retry request) has arrived
  // whole (or is no TLS record, which the library answers); -1 when the peer has ended (also
  // behind part of a record), the connection failed or it was ended to make room.
  int hello_whole();
  // What has come on an open descriptor: gone (its peer has ended or it failed), nothing, part
  // of a record, or a whole record (or bytes that are no TLS record, which the library answers).
  static Sight descriptor_sight(int descriptor);
  // The same of the answer to a retry request, after dropping the compatibility record before
  // it; -1 also when it is no hello.
  int second_hello_state();
  // A server without its TLS object whose hello came after a retry request.
  bool second_hello() const {
    return !ssl && (phase == Phase::RETRY_OUT || phase == Phase::ANSWER_WAITS);
  }
  // Before a server step: 1 it may go on (a worker held, when it works what the client sent), 0
  // it waits (EAGAIN recorded), -1 the connection is closed.
  int server_step_ready();
  // Once the hello is whole, asks the policy and does what it says: refuses a hello that lists
  // no group the server takes, makes the server's TLS object (through the library's stateless
  // step for a second hello, which checks its cookie, or to send a retry request), or waits.
  // The answers of server_step_ready: 0 also when a retry request went out (no TLS object is
  // kept).
  int start_server_tls();
  // What the client has sent since the server's flight: PART or WHOLE when a step would work
  // something.
  Sight answer_sight();
  // The hello that waits whole on the descriptor, as far as its first record holds it; false
  // when it is no whole hello in one record.
  bool read_hello(ClientHello& hello);
  // Sends the alert that ends a TLS 1.3 hello offering no key exchange group the server takes,
  // and closes; -1.
  int refuse_groups();
  // Sends the retry request that names `group`, with the answers of start_server_tls.
  int ask_retry(std::uint16_t group);
  // Checks the cookie of a second hello, with the answers of start_server_tls.
  int stateless_step();
  // A failure of TLS or of a transfer: closes, and the session is not resumed.
  void fail();
  // The policy's calls, under its lock (they take the descriptor lock).
  Sight Look() override;
  void End() override;
  void GoOn() override;
  // Enters a new server connection in the policy.
  void join_waiting();
  // Its handshake ended: it waits for its first request, bounded by the policy.
  void await_request();
  // Plain text came: a connection that waited for its first request leaves the policy.
  void request_came();
  // Leaves the policy, where the connection is listed.
  void leave_policy();
  // No TLS object, and none to come: closed, or a failed set-up.
  bool tls_gone() const { return sock < 0 || phase == Phase::FAILED || phase == Phase::CLOSED; }
  // Frees the TLS object. The library drops the session of a connection freed without a
  // goodbye from the shared cache; since no close-notify is ever sent, only a connection that
  // failed is left marked that way.
  void free_tls();

  // A client's until Connect, and a server's whose set-up failed: CLOSED.
  Phase phase = Phase::CLOSED;
  bool is_client;
  // A client's handshake failed on the peer's certificate (the reason is the check's), or on
  // `failure_reason` (the library's static text of its error).
  bool certificate_failed = false;
  const char* failure_reason = nullptr;
  std::shared_ptr<SSLContext> ssl_ctx;
  SSL* ssl = nullptr;
  std::vector<char> peek_buffer;
  std::atomic<int> pending{0};
  std::string server_name;
  // When its second hello came whole (HelloCookie's clock), by which its cookie is judged.
  std::int64_t second_hello_at = 0;
  // A read that took bytes met the end of the stream or a failure behind them; the next read
  // meets it again without waiting for the descriptor.
  bool read_stopped = false;
  // A server whose handshake has ended and whose first plain text has not come.
  bool awaits_request = false;
};
