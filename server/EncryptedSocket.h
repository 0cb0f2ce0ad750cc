#pragma once
// EncryptedSocket: a connection that carries TLS, with the transfer results and error numbers of
// Socket, so requests, responses, receivers and input readers use it like a plain connection.
//
// Server side: made by the TLS listener on an accepted descriptor with the default TLS context;
// the first Send or Recv runs the handshake. Its TLS object is made only once the client's first
// record has arrived whole, so a connection that sends part of a hello, or nothing, holds no
// TLS memory; and at most kMaxPendingHandshakes server handshakes hold a TLS object at once:
// one more ends the one that has waited longest for its client, so that a crowd that stops in
// the middle of its handshakes is pushed out by the clients that come after it instead of
// locking them out (a handshake ended that way frees its TLS object at its owner's next step,
// which may wait behind the passes already queued: then more are alive, never more than wait).
// Likewise the accepted connections whose handshake has not ended are bounded (WaitingBound):
// one more accepted ends the longest waiting, so that a crowd of them never holds the process's
// descriptors, nor their TLS objects its memory. Either way a handshake whose client has answered
// the server's flight, and so waits only for a worker, is passed over for the next. A connection
// whose peer has ended before its hello was taken is closed at its next step, with no TLS
// object made and no key exchange worked, whatever part of a hello it sent before.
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
// runs on the listener thread; the handshake on whichever thread next transfers. The two lists
// of server handshakes under way (waiting, and pending with a TLS object) share one lock, taken
// before a connection's descriptor lock: a newcomer looks at whether another connection's
// client has answered, and ends that connection, under both.

#include <atomic>
#include <cstddef>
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
  // The number of accepted server connections whose handshake has not ended. Any thread.
  static std::size_t WaitingHandshakes();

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

  // One handshake step: 1 done, -2 not yet (EAGAIN recorded), -1 failed (connection closed).
  // A server's first step waits, with nothing made, until the client's first record is whole.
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
  // Makes the server's TLS object once that record is there, taking a handshake place; false
  // (connection closed) when it cannot be made.
  bool start_server_tls();
  // Whether the connection holds a handshake place and its client's answer to the server's
  // flight waits unread. Under the lock of the handshake lists (takes the descriptor lock).
  bool flight_answered();
  // Enters the connection at the end of `list`, one of the handshake lists, with its `place`
  // and `held` flag; when the list holds `bound`, ends the longest waiting first. True when one
  // was ended. Takes the lock of the lists.
  bool take_place(std::list<EncryptedSocket*>& list, std::size_t bound,
                  std::list<EncryptedSocket*>::iterator EncryptedSocket::*place,
                  bool EncryptedSocket::*held);
  // Takes the longest waiting connection out of `list` (the one after it, within a few, while
  // that one's flight is answered), clears its `held` flag and ends its traffic. Under the lock
  // of the handshake lists, with `list` one of them.
  static void end_longest_waiting(std::list<EncryptedSocket*>& list, bool EncryptedSocket::*held);
  // Enters a new server connection among those waiting for their handshake.
  void join_waiting();
  // Gives back the handshake place and the waiting place, where the connection holds them.
  void leave_handshake_lists();
  // No TLS object, and none to come: closed, or a failed set-up.
  bool tls_gone() const { return sock < 0 || (!ssl && !awaiting_hello); }
  // Frees the TLS object. The library drops the session of a connection freed without a
  // goodbye from the shared cache; since no close-notify is ever sent, only a connection that
  // failed is left marked that way.
  void free_tls();

  std::atomic<bool> handshake_done{false};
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
  // A server connection whose TLS object waits for the client's first record.
  bool awaiting_hello = false;
  // Its places among the pending handshakes and among the connections waiting for theirs,
  // while it holds them; all under the lock of those lists, which a place ended by a newcomer
  // changes from another thread.
  bool pending_place_held = false;
  bool waiting_place_held = false;
  std::list<EncryptedSocket*>::iterator pending_place;
  std::list<EncryptedSocket*>::iterator waiting_place;
};
