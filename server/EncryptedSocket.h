#pragma once
// EncryptedSocket: a connection that carries TLS, with the transfer results and error numbers of
// Socket, so requests, responses, receivers and input readers use it like a plain connection.
//
// Server side: made by the TLS listener on an accepted descriptor with the default TLS context;
// the first Send or Recv runs the handshake. Its TLS object is made only once the client's first
// record has arrived whole, so a connection that sends part of a hello, or nothing, holds no
// TLS memory; and at most kMaxPendingHandshakes server handshakes hold a TLS object at once:
// one more ends the one whose client has left the server's flight unanswered longest, so that a
// crowd that stops in the middle of its handshakes is pushed out by the clients that come after
// it instead of locking them out (a handshake ended that way frees its TLS object at its owner's
// next step, which may wait behind the passes already queued: then more are alive, never more
// than wait).
// The accepted connections whose handshake has not ended are bounded too (WaitingBound), so that
// a crowd of them never holds the process's descriptors, nor their TLS objects its memory. The
// listener accepts only when there is room (MakeRoom); without room it leaves the connections
// that come in the system's queue until one leaves. Room is made, among the longest waiting, by
// every connection whose peer has gone, else by the longest waiting one whose first record has
// not come whole or whose client has left the server's flight unanswered for kAnswerGraceMs;
// never by a whole hello that still waits to be worked, nor by a client that has answered,
// whoever comes: a real client's hello waits for its turn, however many hellos a crowd of
// addresses sends and then leaves, in the queue or here. Only a network (IPv4 /24, IPv6 /64)
// that holds more than its share (NetworkShare) of a full list gives up its longest waiting, so
// that no one network holds the whole bound. A connection whose peer has ended before its hello
// was taken is closed at its next step, with no TLS object made and no key exchange worked,
// whatever part of a hello it sent before.
// Under pressure (kHelloPressure accepted connections whose first hello has not been worked, or
// every handshake place taken), a TLS 1.3 hello without a cookie gets a HelloRetryRequest that
// carries one (HelloCookie) instead of a key exchange and a signature, and its TLS object is
// freed at once: a client that answers sends its second hello on the same connection, which a
// fresh object takes with the cookie and works ahead of the hellos without one (AwaitsAnswer);
// a crowd that never answers costs only the retry requests, and its connections are the first
// to make room once kRetryGraceMs have passed. A hello that offers no TLS 1.3 is answered as
// without pressure, and without pressure nothing is asked.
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
// runs on the listener thread; the handshake on whichever thread next transfers. The lists of
// server handshakes under way (waiting, pending with a TLS object, sent a retry request), the
// count of the waiting per network and of the first hellos not worked share one lock, taken
// before a connection's descriptor lock: the listener and a newcomer look at what another
// connection's client has sent, and end that connection, under both. A connection leaves every
// list at once, when its handshake ends, when it closes and when it is ended to make room.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "server/Socket.h"

typedef struct ssl_st SSL;

class SSLContext;

class EncryptedSocket : public Socket, public std::enable_shared_from_this<EncryptedSocket> {
public:
  // Server handshakes holding a TLS object at once (about 45 KiB each while the client's
  // answer to the server's flight is awaited).
  static constexpr std::size_t kMaxPendingHandshakes = 512;
  // The number of server handshakes under way with a TLS object. Any thread.
  static std::size_t PendingHandshakes();
  // Accepted server connections whose handshake has not ended, at most (a quarter of the
  // process's descriptor limit when that is lower; each waits a few round trips when all is
  // well).
  static constexpr std::size_t kMaxWaitingHandshakes = 4096;
  // The bound of the moment, from the descriptor limit. Any thread.
  static std::size_t WaitingBound();
  // A network's share of a full waiting list is the bound's eighth: past it the network gives
  // up its longest waiting for a newcomer from anywhere.
  static constexpr std::size_t kNetworkShareOfWaiting = 8;
  static std::size_t NetworkShare(std::size_t bound);
  // How long a client may leave the server's flight unanswered before its connection may make
  // room: a round trip and the client's key exchange, with room to spare.
  static constexpr std::int64_t kAnswerGraceMs = 1000;
  // Listener thread, before each accept: true when a connection may be accepted, after ending
  // those that may make room; false leaves the connection in the system's queue, and the room
  // descriptor becomes readable once a waiting connection has left.
  static bool MakeRoom();
  // An eventfd, readable once a connection left the waiting list after MakeRoom found no room;
  // the listener reads it empty. Made when the TLS listener starts; never closed.
  static int RoomDescriptor();
  // The number of accepted server connections whose handshake has not ended. Any thread.
  static std::size_t WaitingHandshakes();
  // Accepted connections whose first hello has not been worked, from which on (or with every
  // handshake place taken) a TLS 1.3 hello without a cookie is asked to come again with one: a
  // queue of about a tenth of a second of RSA signatures on one core, which clients that come
  // one by one never make.
  static constexpr std::size_t kHelloPressure = 64;
  // How long a client may leave a retry request unanswered before its connection may make
  // room: a round trip and a new hello, with room to spare.
  static constexpr std::int64_t kRetryGraceMs = 500;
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

  // TCP connect, then the client TLS object; the handshake happens on the first transfer.
  int Connect(std::string host, unsigned short port, std::string bind_address,
              unsigned short bind_port, bool non_blocking) override;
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
  // A server connection holding a handshake place, or sent a retry request: its flight is out.
  // Any thread.
  bool AwaitsAnswer() override { return flight_out.load(std::memory_order_relaxed); }

  // One handshake step: 1 done, -2 not yet (EAGAIN recorded), -1 failed (connection closed).
  // A server's first step waits, with nothing made, until the client's first record is whole;
  // so does its step after a retry request, until the second hello is whole.
  int do_handshake();

  // The context the connection uses: after a server handshake, the one the server name chose
  // (empty when a reload has dropped it from the registry). Owner thread.
  std::shared_ptr<SSLContext> GetSSLContext() const { return ssl_ctx; }
  bool HandshakeDone() const { return handshake_done.load(); }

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
  // Whether the client's first record has arrived whole (or is no TLS record, which the
  // library answers); -1 when the peer has ended (also behind part of a record), the
  // connection failed or it was ended to make room.
  int first_record_whole();
  // The same of an open descriptor: -1 its peer has ended or it failed, 0 not whole, 1 whole.
  static int hello_state(int descriptor);
  // The same of the answer to a retry request, after dropping the compatibility record before
  // it; -1 also when it is no hello.
  int second_hello_state();
  // Makes the server's TLS object once that record is there, taking a handshake place; under
  // pressure, or for a second hello, through the library's stateless step first. 1 the
  // handshake goes on, 0 a retry request went out (no TLS object is kept), -1 the connection is
  // closed (the object could not be made, or the hello was refused).
  int start_server_tls();
  // The stateless step of start_server_tls, with its answers.
  int stateless_step();
  // The first hello of the connection is worked now: it no longer counts among those waiting to
  // be, nor among those sent a retry request. 1 under pressure, 0 not, -1 when the connection
  // was ended to make room meanwhile. Takes the lock of the lists.
  int leave_unworked();
  // Enters the connection among those sent a retry request; false when it was ended to make
  // room meanwhile. Takes the lock of the lists.
  bool await_second_hello();
  // Whether the connection holds a handshake place and its client's answer to the server's
  // flight waits unread. Under the lock of the handshake lists (takes the descriptor lock).
  bool flight_answered();
  // Enters the connection among the pending handshakes; when they are kMaxPendingHandshakes,
  // ends the longest waiting first. 1 when one was ended, 0 when none, -1 when this connection
  // was ended to make room meanwhile (it takes no place). Takes the lock of the lists.
  int take_handshake_place();
  // Ends the longest waiting connection of `list`, one of the handshake lists (the one after
  // it, within a few, while that one's flight is answered). Under the lock of the lists.
  static void end_longest_waiting(std::list<EncryptedSocket*>& list);
  // Ends, among the longest waiting, every connection whose peer has gone, else the longest
  // sent a retry request that may go, else the longest waiting that may go (may_go), else the
  // longest waiting of a network past its share that has not answered; true when one was
  // ended. Under the lock of the lists.
  static bool make_room(std::size_t bound, std::int64_t now);
  // Of a waiting connection: -1 its peer has gone (or it is closed), 1 it may make room (its
  // first record has not come whole, its flight has waited kAnswerGraceMs unanswered, or its
  // retry request kRetryGraceMs), 0 it may not (a whole hello waiting to be worked, a client
  // that answered, a flight or retry request sent within the grace). Under the lock of the
  // lists (takes the descriptor lock).
  int may_go(std::int64_t now);
  // Takes the connection out of the lists and ends its traffic. Under the lock of the lists.
  void end_traffic();
  // Enters a new server connection among those waiting for their handshake.
  void join_waiting();
  // Gives back the handshake place and the waiting place, where the connection holds them; the
  // first form takes the lock of the lists, the second runs under it and tells a listener that
  // waits for room.
  void leave_handshake_lists();
  void leave_lists();
  // No TLS object, and none to come: closed, or a failed set-up.
  bool tls_gone() const { return sock < 0 || (!ssl && !awaiting_hello); }
  // Frees the TLS object. The library drops the session of a connection freed without a
  // goodbye from the shared cache; since no close-notify is ever sent, only a connection that
  // failed is left marked that way.
  void free_tls();

  std::atomic<bool> handshake_done{false};
  // Mirrors pending_place_held || retry_place_held for threads outside the lock of the lists (a
  // priority hint only).
  std::atomic<bool> flight_out{false};
  bool is_client;
  std::shared_ptr<SSLContext> ssl_ctx;
  SSL* ssl = nullptr;
  std::vector<char> peek_buffer;
  std::atomic<int> pending{0};
  std::string server_name;
  // A TLS-level or transfer failure closed the connection (its session is not resumed).
  bool transfer_failed = false;
  // A read that took bytes met the end of the stream or a failure behind them; the next read
  // meets it again without waiting for the descriptor.
  bool read_stopped = false;
  // A server connection whose TLS object waits for the client's first record, or, after a retry
  // request, for its second hello.
  bool awaiting_hello = false;
  bool second_hello = false;
  // Its places among the pending handshakes and among the connections waiting for theirs,
  // while it holds them; all under the lock of those lists, which a place ended by a newcomer
  // changes from another thread.
  // Its place among those sent a retry request, and whether it counts among those whose first
  // hello waits to be worked, likewise.
  bool pending_place_held = false;
  bool waiting_place_held = false;
  bool retry_place_held = false;
  bool unworked_held = false;
  std::list<EncryptedSocket*>::iterator pending_place;
  std::list<EncryptedSocket*>::iterator waiting_place;
  std::list<EncryptedSocket*>::iterator retry_place;
  // The peer's network, set before the connection joins the lists; when its pending place was
  // taken (the server's flight goes out then) or its retry request went out, steady
  // milliseconds, under the lock of the lists.
  std::uint64_t network = 0;
  std::int64_t flight_ms = 0;
};
