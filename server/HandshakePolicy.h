#pragma once
// HandshakePolicy: which of the accepted TLS connections whose handshake has not ended may have
// their hello worked, wait, are asked for a retry request, or are ended to make room; and which
// of them a worker steps now. It knows nothing of sockets: a connection is a Peer, which tells
// what its client has sent when asked (Look) and does what it is told (End, GoOn); the policy
// decides from that, the phases of its entries and its clock.
//
// One list of entries, oldest first, each in one phase of the connection's handshake (Phase,
// which the connection holds too): its first hello arriving; its whole first hello waiting for
// a worker; a retry request out; its whole second hello, or its client's answer to the
// server's flight, waiting for a worker; or a handshake under way, holding a place (its TLS
// object). At most kMaxPlaces places in all. While places are free any network takes them;
// once they are all taken, a hello that gets one ends another: a place of the network holding
// the most past its share (kNetworkPlaces), or of any network when none is past it, and of
// those the one whose client has not answered that waited longest, looked for among them all
// (never one being worked or waiting for a worker; one whose client answered only when every
// other's client has answered too).
// Key exchanges and signatures are worked by at most a bounded share of the pool's workers at
// once (WorkingBound): a step past it waits, holding no worker, until one of those frees, and is
// woken then (GoOn). Answers (second hellos, clients that answered the flight) go first, in
// turn; then first hellos, one network's after another's, so a network's crowd does not hold
// another's client behind it, and the newest first (a network that comes to wait is served
// next, and of a network's hellos the one that came last): when hellos come faster than the
// workers' share serves them, those served are fresh, their clients still there, and the
// oldest wait at the front of the list, where room is made. The rest of the pool never waits
// behind a key exchange.
// Under pressure (kHelloPressure first hellos not yet worked, or every place taken) a first
// hello that can be asked for a retry request is asked: that costs no key exchange. The entries
// waiting are bounded by the caller's bound (MakeRoom).
// A connection whose handshake has ended waits for its client's first request in a second list
// (AwaitRequest), bounded like the places: any network takes room while there is some; at the
// caller's bound a newcomer ends one of the network holding the most past its share of it
// (NetworkShare), else of any network: of those the longest waiting whose client has sent
// nothing or gone, among the kRoomLookAhead longest waiting, else the longest waiting. So
// clients that finish handshakes and never ask hold no more than that bound of descriptors.
//
// Threads: any thread; one mutex guards everything, and the peers' Look, End and GoOn are
// called under it (they take the connection's descriptor lock after it, never the other way).
// A Peer's bookkeeping (its entry, whether it is listed) is the policy's, under that mutex.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

class HandshakePolicy {
public:
  // Handshake places in all (about 45 KiB of TLS object each while the client's answer to the
  // server's flight is awaited).
  static constexpr std::size_t kMaxPlaces = 512;
  // A network's share of the places (a sixteenth), which binds only once every place is taken:
  // then the places of the network holding the most past it are the first to go.
  static constexpr std::size_t kNetworkPlaces = kMaxPlaces / 16;
  // A network's share of a full waiting list is the bound's eighth: past it the network gives
  // up its longest waiting for a newcomer from anywhere, before anything else may go.
  static constexpr std::size_t kNetworkShareOfWaiting = 8;
  static std::size_t NetworkShare(std::size_t bound);
  // First hellos not yet worked from which on a hello that can be asked for a retry request is
  // asked: a queue of about a tenth of a second of RSA signatures on one core, which clients
  // that come one by one never make.
  static constexpr std::size_t kHelloPressure = 64;
  // How long a client may leave the server's flight unanswered before its place may make room:
  // a round trip and the client's key exchange, with room to spare.
  static constexpr std::int64_t kAnswerGraceMs = 1000;
  // How long a client may leave a retry request unanswered before its connection may make
  // room: a round trip and a new hello.
  static constexpr std::int64_t kRetryGraceMs = 500;
  // How long a whole first hello may wait for a worker before its connection may make room:
  // hellos that wait longer come faster than the handshakes' share of the workers serves them,
  // and a client is soon gone that waits that long for the server's first answer.
  static constexpr std::int64_t kWorkerGraceMs = 1000;
  // The part of the pool's workers that may step handshakes at once: a quarter, rounded up.
  static constexpr std::size_t kWorkerShare = 4;
  // The workers that may step handshakes at once, of `workers`: at least one.
  static std::size_t WorkingBound(std::size_t workers);

  // Where a server connection's handshake stands. The connection holds its phase; the policy's
  // entry holds the same while the connection is listed (the first five).
  enum class Phase : std::uint8_t {
    HELLO,        // no TLS object: its first hello has not come whole, or was not looked at
    HELLO_WAITS,  // its whole first hello waits for a worker
    RETRY_OUT,    // a retry request went out; no TLS object until the second hello is whole
    ANSWER_WAITS, // its whole second hello, or its client's answer to the flight, waits for a
                  // worker
    HANDSHAKE,    // its handshake is under way: a place and a TLS object (on a client, the
                  // object alone)
    DONE,         // the handshake has ended; the connection left the policy
    FAILED,       // closed by a failure of TLS or of a transfer: its session is not resumed
    CLOSED,       // closed, or no TLS object could be made
  };
  // What to do with a whole hello or an answer.
  enum class Step : std::uint8_t {
    GO_ON,     // a place and a worker are held: work it, then Stepped
    ASK_RETRY, // ask for a retry request (then RetryOut, or TakePlace when none went out)
    WAIT,      // wait for a worker: GoOn tells when to ask again
    END,       // the connection was ended meanwhile
  };

  struct Entry;

  // A connection as the policy sees it. Look, End and GoOn are called under the policy's lock.
  class Peer {
  public:
    // What has come from the client, as far as the descriptor tells without reading.
    enum class Sight : std::uint8_t { GONE, NOTHING, PART, WHOLE };
    virtual Sight Look() = 0;
    // Ends the connection's traffic; its owner finds it ended at its next step. The entry has
    // left the list already.
    virtual void End() = 0;
    // The hello or answer that waited may be worked now: the owner is to ask again. Its bytes
    // wait unread, so they can tell the owner again.
    virtual void GoOn() = 0;
    // A retry request went out, or a place is held: a flight is out, and what its client sends
    // is worked before the first hellos. Any thread (a priority hint only).
    bool FlightOut() const { return flight_out.load(std::memory_order_relaxed); }

  protected:
    ~Peer() = default;

  private:
    friend class HandshakePolicy;
    bool listed = false;
    std::list<Entry>::iterator entry;
    std::atomic<bool> flight_out{false};
  };

  struct Entry {
    Peer* peer = nullptr;
    std::uint64_t network = 0;
    Phase phase = Phase::HELLO;
    // A worker is held for its next step (given while it waited, or taken by it).
    bool working = false;
    // Its client's answer was seen (it stays until its owner reads it, at its next step).
    bool heard = false;
    // When it began to wait for a worker, its retry request went out or its flight went out,
    // clock milliseconds.
    std::int64_t since = 0;
    // Its place in `places` and its network's places, while it holds one.
    bool placed = false;
    std::list<Entry*>::iterator place;
    std::list<Entry*>::iterator network_place;
    // Its place in `retried`, `answers` or its network's hellos, by phase.
    std::list<Entry*>::iterator queued;
    // Its handshake has ended: it is in `requests` (its phase DONE), and its place in its
    // network's requests.
    bool awaits_request = false;
    std::list<Entry*>::iterator network_request;
  };

  using Clock = std::int64_t (*)();
  // `working_bound` workers may step handshakes at once. `room_left` is called, under the lock,
  // when an entry leaves after MakeRoom found no room.
  HandshakePolicy(Clock clock, std::size_t working_bound, std::function<void()> room_left);

  // Enters a new connection from `network`. At the bound with no room to make, ends the longest
  // waiting first; answers whether it did.
  bool Join(Peer& peer, std::uint64_t network, std::size_t bound);
  // True when one more may join under `bound`, after ending what may make room: every
  // connection whose peer has gone among the kRoomLookAhead longest waiting, else the longest
  // waiting of a network past its share of `bound` that has not answered, else the longest
  // waiting whose hello has not come whole, whose flight waited kAnswerGraceMs unanswered, whose
  // retry request waited kRetryGraceMs unanswered or whose whole hello waited kWorkerGraceMs for
  // a worker, else the longest sent a retry request left unanswered kRetryGraceMs further back.
  // Never a whole hello that waits to be worked within that, nor a client that answered, unless
  // its network is past its share.
  bool MakeRoom(std::size_t bound);
  // The connection's hello (its first, or its second after a retry request) is whole. A first
  // hello `may_retry` when a retry request can be made that its client takes. `ended_one` is set
  // when a place was ended to make one for it.
  Step Whole(Peer& peer, bool may_retry, bool* ended_one = nullptr);
  // Its client has sent something after the server's flight: GO_ON, WAIT or END as for Whole.
  Step Answer(Peer& peer);
  // The step that GO_ON allowed is over: the worker goes to the next that waits.
  void Stepped(Peer& peer);
  // The retry request went out; false when the connection was ended meanwhile.
  bool RetryOut(Peer& peer);
  // Takes a place without a worker (a hello asked for a retry request got none, and the library
  // went on with it); false when the connection was ended meanwhile.
  bool TakePlace(Peer& peer);
  // The connection's handshake ended: it leaves the handshakes and waits for its first request
  // among at most `bound` such connections, ending one to make room when there is none (see
  // above); answers whether it did. Nothing when the connection was ended meanwhile.
  bool AwaitRequest(Peer& peer, std::size_t bound);
  // The connection's handshake ended without AwaitRequest, its first request came or the
  // connection closes: it leaves the list it is in.
  void Leave(Peer& peer);

  std::size_t Places();
  std::size_t Waiting();
  // Connections whose handshake ended and whose first request has not come.
  std::size_t AwaitingRequest();
  std::size_t Retried();
  // Workers held for handshake steps.
  std::size_t Working();

private:
  struct Network {
    // Connections listed.
    std::size_t waiting = 0;
    // Its places and its first hellos that wait for a worker, oldest first (the newest of the
    // hellos is served first).
    std::list<Entry*> places;
    std::list<Entry*> hellos;
    // Its place in `turns` while it has hellos that wait.
    std::list<std::uint64_t>::iterator turn;
    // Its connections that wait for their first request, oldest first.
    std::list<Entry*> requests;
  };

  // Under the lock.
  bool under_pressure() const;
  void set_phase(Entry& entry, Phase phase);
  // Takes the entry out of its list and every count.
  void remove(Entry& entry);
  // Takes an entry of the handshakes out of every count of theirs (not out of the list);
  // answers whether it held a worker.
  bool leave_handshakes(Entry& entry);
  // After an entry left the handshakes: the listener that waits for room and the workers'
  // queue are told.
  void handshake_left(bool worker_freed);
  // Takes the entry out and ends its connection.
  void end(Entry& entry);
  // Holds a place for the entry, taking one from another when every place is taken; answers
  // whether one was ended for it.
  bool take_place(Entry& entry);
  void free_place(Entry& entry);
  // The place to end for a newcomer when every place is taken.
  Entry* place_to_end();
  // A worker (and a place) for the entry now, else it waits in its queue; the answer of Whole
  // and Answer. `ended_one` as for Whole.
  Step work_or_wait(Entry& entry, bool* ended_one);
  // Gives the free workers to the entries that wait, answers first.
  void give_workers();
  // Whether its client has answered the flight or retry request it waits for, or the server's
  // turn has come (it waits for a worker, or holds one).
  bool answered(Entry& entry);
  // -1 its peer has gone, 1 it may make room, 0 it may not.
  int may_go(Entry& entry, std::int64_t now);
  bool make_room(std::size_t bound, std::int64_t now);
  // The connection waiting for its first request to end for a newcomer under `bound`.
  Entry* request_to_end(std::size_t bound);
  // Forgets the network once it has nothing listed.
  void forget_if_empty(std::uint64_t network);

  std::mutex lock;
  Clock clock;
  std::size_t working_bound;
  std::function<void()> room_left;
  std::list<Entry> entries;
  // The connections that wait for their first request, oldest first.
  std::list<Entry> requests;
  std::list<Entry*> places;
  std::list<Entry*> retried;
  // Second hellos and answers to the flight that wait for a worker, oldest first.
  std::list<Entry*> answers;
  // The networks whose first hellos wait for a worker, the next to be served first: one that
  // comes to wait goes first, one served with more waiting last.
  std::list<std::uint64_t> turns;
  // First hellos arriving or waiting for a worker (the pressure), and workers held.
  std::size_t unworked = 0;
  std::size_t working = 0;
  // Bounded by the list: a network leaves with its last entry.
  std::unordered_map<std::uint64_t, Network> networks;
  // The networks holding places, and connections that wait for their first request, by how
  // many.
  std::set<std::pair<std::size_t, std::uint64_t>> by_places;
  std::set<std::pair<std::size_t, std::uint64_t>> by_requests;
  bool room_wanted = false;
};
