#pragma once
// HandshakePolicy: which of the accepted TLS connections whose handshake has not ended may have
// their hello worked, must wait, are asked for a retry request, or are ended to make room. It
// knows nothing of sockets: a connection is a Peer, which tells what its client has sent when
// asked (Look) and does what it is told (End, GoOn); the policy decides from that, the states of
// its entries and its clock.
//
// One list of entries, oldest first, each in one state:
//   ARRIVING   accepted, its first hello not whole yet (as far as the policy was told);
//   DEFERRED   a whole hello that waits for its network's share of the handshake places;
//   RETRY_OUT  sent a retry request, waiting for its second hello;
//   PLACE      holding a handshake place: its TLS object is made and its flight goes out.
// A network (IPv4 /24, IPv6 /64) has at most kNetworkPlaces places: past them its hellos wait
// (DEFERRED), and a place its client left unanswered for kAnswerGraceMs goes to the network's
// next hello, which asks again by then (RecheckMs); a place the network gives up goes to its newest
// waiting hello (a crowd that keeps its oldest connections longest gets its key exchanges at the
// pace its places free, and a client that just came is not behind every hello the crowd sent before
// it). At most kMaxPlaces places in all: past them the longest waiting place whose client has not
// answered ends. Under pressure (kHelloPressure first hellos not yet worked, or every place taken)
// a first hello that can be asked for a retry request is asked, whatever its network holds: that
// costs no key exchange. The entries waiting are bounded by the caller's bound (MakeRoom).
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
#include <unordered_map>

class HandshakePolicy {
public:
  // Handshake places in all (about 45 KiB of TLS object each while the client's answer to the
  // server's flight is awaited).
  static constexpr std::size_t kMaxPlaces = 512;
  // A network's places at once: a sixteenth of them.
  static constexpr std::size_t kNetworkPlaces = kMaxPlaces / 16;
  // A network's share of a full waiting list is the bound's eighth: past it the network gives
  // up its longest waiting for a newcomer from anywhere, before anything else may go.
  static constexpr std::size_t kNetworkShareOfWaiting = 8;
  static std::size_t NetworkShare(std::size_t bound);
  // First hellos not yet worked from which on a hello that can be asked for a retry request is
  // asked: a queue of about a tenth of a second of RSA signatures on one core, which clients
  // that come one by one never make.
  static constexpr std::size_t kHelloPressure = 64;
  // How long a client may leave the server's flight unanswered before its place may go: a
  // round trip and the client's key exchange, with room to spare.
  static constexpr std::int64_t kAnswerGraceMs = 1000;
  // How long a client may leave a retry request unanswered before its connection may make
  // room: a round trip and a new hello.
  static constexpr std::int64_t kRetryGraceMs = 500;

  enum class State : std::uint8_t { ARRIVING, DEFERRED, RETRY_OUT, PLACE };
  // What to do with a whole hello.
  enum class Step : std::uint8_t {
    GO_ON,     // a place is held: work the hello
    ASK_RETRY, // ask for a retry request (then RetryOut, or TakePlace when none went out)
    WAIT,      // wait: GoOn tells when to ask again, or RecheckMs after how long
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
    // The hello that waited may be worked now: the owner is to ask again.
    virtual void GoOn() = 0;
    // Holding a place or sent a retry request: a flight is out and waits for the client's
    // answer. Any thread (a priority hint only).
    bool FlightOut() const { return answer_awaited.load(std::memory_order_relaxed); }

  protected:
    ~Peer() = default;

  private:
    friend class HandshakePolicy;
    bool listed = false;
    std::list<Entry>::iterator entry;
    std::atomic<bool> answer_awaited{false};
  };

  struct Entry {
    Peer* peer = nullptr;
    std::uint64_t network = 0;
    State state = State::ARRIVING;
    // The first hello has not been worked (neither a retry request nor a place yet).
    bool unworked = true;
    // When a place was taken or a retry request went out, clock milliseconds.
    std::int64_t since = 0;
    // Its place in `places` or `retried`, by state.
    std::list<Entry*>::iterator indexed;
  };

  using Clock = std::int64_t (*)();
  // `room_left` is called, under the lock, when an entry leaves after MakeRoom found no room.
  HandshakePolicy(Clock clock, std::function<void()> room_left);

  // Enters a new connection from `network`. At the bound with no room to make, ends the longest
  // waiting first; answers whether it did.
  bool Join(Peer& peer, std::uint64_t network, std::size_t bound);
  // True when one more may join under `bound`, after ending what may make room: every
  // connection whose peer has gone among the kRoomLookAhead longest waiting, else the longest
  // sent a retry request left unanswered kRetryGraceMs, else the longest waiting of a network
  // past its share of `bound` that has not answered, else the longest waiting whose hello has
  // not come whole or whose flight waited kAnswerGraceMs unanswered. Never a whole hello that
  // waits to be worked, nor a client that answered, unless its network is past its share.
  bool MakeRoom(std::size_t bound);
  // The connection's hello (its first, or its second after a retry request) is whole. A first
  // hello `may_retry` when a retry request can be made that its client takes. `ended_one` is set
  // when a place was ended to make one for it.
  Step Whole(Peer& peer, bool may_retry, bool* ended_one = nullptr);
  // The retry request went out; false when the connection was ended meanwhile.
  bool RetryOut(Peer& peer);
  // Takes a place whatever the network holds (a hello asked for a retry request got none);
  // false when the connection was ended meanwhile.
  bool TakePlace(Peer& peer);
  // The connection's handshake ended, or the connection closes: it leaves the list.
  void Leave(Peer& peer);
  // How long a hello told to wait may wait before asking again (Whole) may find a place its
  // client left unanswered for kAnswerGraceMs; -1 when it does not wait. Nothing else tells it
  // when its network's places go quiet, and their connections may stay until the request's
  // time limit.
  std::int64_t RecheckMs(Peer& peer);

  std::size_t Places();
  std::size_t Waiting();
  std::size_t Retried();

private:
  // Under the lock.
  bool under_pressure() const;
  void set_state(Entry& entry, State state);
  // Takes the entry out of the list and every count.
  void remove(Entry& entry);
  // Takes the entry out and ends its connection; a place it held goes to its network's waiting
  // hellos when `pass_place`.
  void end(Entry& entry, bool pass_place);
  // Whether its client has answered the flight or retry request it waits for.
  bool answered(Entry& entry);
  // -1 its peer has gone, 1 it may make room, 0 it may not.
  int may_go(Entry& entry, std::int64_t now);
  // Ends the longest waiting place whose client has not answered (within a few), else the
  // longest waiting place. Places must not be empty.
  void end_longest_place();
  // Gives the network's free places to its newest waiting hellos.
  void grant(std::uint64_t network);
  bool make_room(std::size_t bound, std::int64_t now);

  struct Counts {
    std::size_t waiting = 0;
    std::size_t places = 0;
    std::size_t deferred = 0;
  };

  std::mutex lock;
  Clock clock;
  std::function<void()> room_left;
  std::list<Entry> entries;
  std::list<Entry*> places;
  std::list<Entry*> retried;
  std::size_t unworked = 0;
  // Bounded by the list: a network leaves with its last entry.
  std::unordered_map<std::uint64_t, Counts> networks;
  bool room_wanted = false;
};
