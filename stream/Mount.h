#pragma once
// Mount: one stream point of the server. A path and a numeric id with the settings of its
// Source group (the Default group as fallback), the sources attached to it and the one that is
// active, the receivers registered on it, its current metadata and song history, its directory
// publication, and a thread of its own for relays and the orderly shutdown.
//
// Ownership: always made with std::make_shared and held by std::shared_ptr. The registry keeps
// one reference; receivers and sources (as event listener) keep others. The mount thread holds
// a plain pointer: a mount is never released while its thread is joinable, so its owners join
// it first (MountList::Remove, MountList::WaitForStop). The publication and its directory
// entries hold the mount weakly, so mount and publication never keep each other alive. The
// publication belongs to the directory library above this one: the mount reaches it only
// through the listing hooks.
//
// Threads: the constructor runs on the thread that builds the mount (main thread, a panel
// worker); Process on the mount thread; source events on the sources' threads; accessors on
// any thread. Every listener-add call (a listener's admission, a move's, a fallback's) and every
// listener-remove call is queued (API::Enqueue) and made on the outgoing client with copies
// of what it sends, no lock of the mount held; what an admitted listener owes the notification
// address is its NotificationSession, owned by the listener (stream/ListenerAdmission.h), whose
// listener-remove call goes where the mount's settings say at the release.
//
// Locks (one-byte spin locks, none re-entrant). Order where two are held: source_lock before
// info_lock and receiver_lock; receiver_lock before info_lock; info_lock before a source's or a
// configuration node's lock. No lock of the mount is held while it calls a receiver, the
// publication or the registry.
// - source_lock: `sources` and every choice of the active source;
// - info_lock: the text members, the relay address list and its position, public_state,
//   metadata, the song history and `titles_held_source`;
// - receiver_lock: `receivers`, `receiver_ips`, `receiver_size`, `peak_receivers`;
// - symlink_lock: `sym_links`;
// - buffer_lock: `packet_buffers`, `has_intro`, `intro_times`.
// `active_source`, `relay_source`, `reader` and `config_node` are shared pointers copied and
// replaced atomically (SharedSlot); flags and counters are atomics (sequentially consistent
// stores, plain loads).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/Config.h"
#include "core/Log.h"
#include "core/ThreadPool.h"
#include "core/spinlock.h"
#include "stream/NotificationSession.h"
#include "stream/ReceiverMap.h"
#include "stream/Source.h"

class MediaReader;
class PacketBuffer;
struct Buffer;
class Publication;
class Receiver;
class Request;
class User;
struct METADATA;

class Mount : public std::enable_shared_from_this<Mount>,
              public ConfigNodeListener,
              public SourceEvent,
              public ThreadPoolWork {
public:
  enum class PublicState : std::int32_t {
    SOURCE = 0, // listed when the active source says so
    ALWAYS = 1,
    NEVER = 2,
  };

  // The per-mount keys the panel's settings form offers, in the order of the table of settings.
  static std::vector<std::string> GetKnownConfigKeys();

  // A mount's listing in stream directories (directory/Publication.h) lives in a library above
  // this one, which the mount reaches only through these operations. process/ installs them
  // before any mount is made (Hooks::Install); a mount made without them has no publication and
  // is listed nowhere.
  struct ListingHooks {
    // The mount's path names it in the publication's log lines until it is bound.
    std::shared_ptr<Publication> (*make)(const std::string& mount_path);
    void (*add_address)(Publication& publication, const std::string& address);
    void (*remove_address)(Publication& publication, const std::string& address);
    bool (*is_running)(Publication& publication);
    // Binds the mount and starts listing it.
    void (*start)(Publication& publication, std::shared_ptr<Mount> mount);
    void (*wait_for_stop)(Publication& publication);
  };
  static void SetListingHooks(const ListingHooks* hooks);

  // The accounts that the groups of one reading of the configuration made from their User and
  // Pass keys, by name.
  using MadeAccounts = std::map<std::string, std::shared_ptr<User>>;

  // Reads every setting from `node` with the Default group as fallback, sets up the source
  // account, and listens to both groups. Id -1 takes MountList::GetNextFreeID(). The path is
  // taken unchanged. Starts nothing and logs nothing of its own.
  // The source account is made when no account has its name, and then gets this mount's number;
  // so does an account that `made` holds (a group of the same reading made it) when the password
  // matches. An account that existed before gets nothing, at a start (where the user file's
  // accounts then replace those the groups made) as at a reload: a number a mount holds only
  // for a while, renumbered by hand, carries no rights of it once another mount takes it.
  Mount(std::string path, int mount_id, std::shared_ptr<ConfigNode> node,
        MadeAccounts* made = nullptr);
  // Stops listening to the configuration and stops the publication. The thread must have been
  // joined.
  ~Mount();
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;

  // Live configuration changes of either group, applied by the table of settings.
  bool OnConfigNodeChanged(std::shared_ptr<ConfigNode> node, std::string old_value) override;

  // Source events, on the source's thread. Each takes source_lock for the whole call, except
  // the metadata event, which takes none of its own.
  void SourceConnect(std::shared_ptr<Source> source) override;
  void SourceDisconnect(std::shared_ptr<Source> source) override;
  void SourceMetadataChanged(std::shared_ptr<Source> source,
                             std::shared_ptr<METADATA> new_metadata) override;

  // Thread control. Start launches the mount thread unless it runs or the mount is disabled
  // (joining an ended run first); SignalStop asks it to shut down and returns at once;
  // WaitForStop asks and joins. Never call WaitForStop on the mount thread.
  void Start();
  void SignalStop() override;
  void WaitForStop();
  bool IsRunning();

  // The display name (under info_lock).
  std::string Name() override;
  // The thread body: one pass every 50 ms until the shutdown pass.
  void Process() override;
  // Never polled: a mount is not a work item.
  ThreadPool::Priority Poll(long long elapsed_ms) override;

  // Attaches a source (pushed by a receiver, or the relay by the mount thread). A source that
  // is already connected takes over at once when the mount has no active source or its relay
  // is active, as its connect event would have made it.
  void AddSource(std::shared_ptr<Source> source);
  // Rotates the attached sources and activates the new front one (panel "next_source").
  void NextSource();

  // Paths.
  bool IsSymLink(std::string path);
  bool SetSymLink(std::string link);
  std::shared_ptr<Mount> GetFallbackMount();
  // A relay address that is no valid http or https URL is logged and left out.
  void AddRelayAddress(std::string relay_address);
  void RemoveRelayAddress(std::string relay_address);
  std::string RelayAddress();

  // Accessors; texts are copied under info_lock.
  int GetID();
  std::shared_ptr<ConfigNode> GetConfigNode();
  std::string Address();
  std::string Description();
  std::string Genre();
  std::string Bitrate();
  std::string Website();
  std::string ContentType();
  // The codecs of the active source's stream as its cutter tells them (PacketBuffer::Codecs);
  // "" without a source or where the content type names the codec. Takes no lock of the mount.
  std::string Codecs();
  std::string AudioInfo();
  std::string GetAssignedIP();
  std::string GetAssignedPort();
  PublicState GetPublicState();
  std::string Realm();
  bool AuthRequired();
  // Whether a listener's own account decides its admission: Auth without a listener-add
  // notification, which decides otherwise.
  bool AccountAuthorizes();
  bool IsConnected();
  // Whether a source holds the mount: one is connected and its connection has not ended. An
  // encoder that has just closed its connection stays connected until its thread reads the
  // end; it holds the mount no longer.
  bool HeldBySource();
  bool PublicRelays();
  int MetaInterval();
  std::int64_t MaxReceivers();
  std::int64_t IPMaxReceivers();
  std::uint64_t ListenerTimer();
  std::uint64_t BitrateLimit();
  std::uint32_t DisconnectWait();
  bool Disabled();
  std::uint64_t ReceiverSize();
  std::uint64_t UniqueReceivers();
  std::uint64_t TuneIns();
  std::uint64_t ExTuneIns();
  std::uint64_t AvgConnectTime();
  std::uint64_t BytesSent();
  bool KickRequested();
  std::uint16_t SongHistoryLength();
  std::string Backup();
  std::string NameFormat();
  // Notification settings, in the order of the table of settings.
  std::string NotifyMountAdd();
  std::string NotifyMountRemove();
  std::string NotifyListenerAdd();
  std::string NotifyListenerRemove();
  std::string NotifyUser();
  std::string NotifyPass();
  std::string NotifyAuthHeader();
  std::string NotifyTimeLimitHeader();
  // Where a listener-remove call made now goes: NotifyListenerRemove, NotifyUser and NotifyPass,
  // copied in one hold of info_lock.
  NotificationSession::Recipient ListenerRemoveRecipient();
  // Input rate of the active source's reader in bits per second; 0 without a reader.
  std::uint64_t GetBitrate(bool last_ten);
  std::shared_ptr<Source> GetActiveSource();
  // Whether `source` is the active source; for a caller that holds `source` (or null), which
  // every listener's pass asks, without a lock.
  bool IsActiveSource(const Source* source) const { return active_source.holds(source); }
  std::shared_ptr<Source> GetRelaySource();
  // The attached sources in attach order (a copy).
  std::vector<std::shared_ptr<Source>> GetSources();
  std::shared_ptr<MediaReader> GetReader();
  // The current record, or a new empty one that the mount does not keep.
  std::shared_ptr<METADATA> GetMetaData();
  // Earlier records, newest first, each with the time it was replaced.
  std::list<std::pair<time_t, std::shared_ptr<METADATA>>> GetSongHistory();
  std::shared_ptr<Publication> GetPublication();
  // Always empty: receivers read their source's buffer.
  std::shared_ptr<PacketBuffer> GetPacketBuffer();
  // The registered receivers in identifier order (a copy, in one array).
  std::vector<std::shared_ptr<Receiver>> GetReceiverList();
  // The registered receiver with this identifier, or null.
  std::shared_ptr<Receiver> FindReceiver(std::string_view uuid);

  // Setters.
  void SetNameFormat(std::string format);
  void SetMaxReceivers(int n);
  void SetPublicState(PublicState state);
  // These two store a value as its key's row reads it (at least 1024 bytes; at most 50 titles).
  void SetMetaInterval(int bytes);
  void SetSongHistoryLength(std::uint16_t n);
  void IncBytesSent(std::uint64_t n);
  void ExtendedReceiver();
  void ResetStats();
  // Raises the kick flag and stops the active source, which disconnects its encoder or relay
  // (panel "Kick"). Takes no lock of its own.
  void Kick();
  // Stops listening to the own group and deletes it from the configuration tree. Called by
  // MountList::Remove.
  void DeleteConfigNode();

  // --- Listener admission and release (stream/MountAdmission.cpp) ---------------------------

  // The answer to a listener asking to be registered.
  enum class RegisterState : std::int32_t {
    ACCEPTED = 0,
    FULL = 1, // per-address limit, listener limit or reserve capacity reached
    BITRATE_EXCEEDED = 2,
    BANNED = 3,
    CLOSING = 4,      // refused: the mount is shutting down or has shut down
    ACCEPTED_FLV = 5, // registered; the client takes the stream wrapped in FLV
    NOT_AUTHORIZED = 6,
  };

  // A listener's admission asked of this mount's listener-add address, shared by the listener
  // (its ListenerAdmission keeps it) and the queued call that decides it. It holds the
  // notification session that call made until the listener takes it (TakeSession) or gives the
  // admission up (Withdraw), which ends the session; given up while the call was under way, the
  // call ends the session it made itself, and a ticket that goes first ends it too. The
  // listener-remove call then goes where the settings of this mount say at that moment. Any
  // thread; no lock.
  class AdmissionTicket {
  public:
    // FAILED: the call got no answer (no connection, none in time, or dropped from a full
    // queue); only an answer says no (REFUSED).
    enum class State : std::int32_t { ASKING, ADMITTED, REFUSED, FAILED, WITHDRAWN };
    State GetState() const { return state.load(); }
    // Seconds of listening the listener-add reply allows from the admission on (0: none).
    std::uint64_t TimeLimit() const { return time_limit.load(); }
    // Whole seconds (system clock) at which the listener was admitted.
    time_t AdmittedAt() const { return admitted_at.load(); }
    // The session of a decided ticket, handed to the listener (null when the call made none or
    // it was taken). The listener's thread, once it has seen the ticket decided.
    std::unique_ptr<NotificationSession> TakeSession();
    // Gives the admission up: the listener leaves the mount, or no longer needs it, having
    // listened `seconds` there (-1: from its session's beginning until now). A call not yet made
    // is not made; one under way releases the listener itself once it has admitted it, with
    // those seconds, not those until its answer. The listener's thread.
    void Withdraw(double seconds = -1);

  private:
    friend class Mount;
    friend class ListenerAddCall;
    // Decides an ASKING ticket, with the session a listener-add call made (null: none); false
    // when the ticket was given up meanwhile, and the session has ended.
    bool decide(State decided, std::unique_ptr<NotificationSession> owed, std::uint64_t limit);
    std::atomic<State> state{State::ASKING};
    std::atomic<std::uint64_t> time_limit{0};
    std::atomic<time_t> admitted_at{0};
    // When the listener gave the admission up (Withdraw), and the seconds it listened: what a
    // session the call makes later tells.
    std::atomic<time_t> withdrawn_at{0};
    std::atomic<double> withdrawn_seconds{-1};
    // Set before `state` leaves ASKING; afterwards only the listener's thread (TakeSession,
    // Withdraw) and the destructor touch it.
    std::unique_ptr<NotificationSession> session;
  };

  // A joining listener's admission is asked in two halves on its pass (under the receiver's
  // process_lock), and never waits for the notification address: AskAdmission queues the
  // listener-add call, and RegisterReceiver counts the listener once its answer came. The
  // listener's ListenerAdmission drives both and owns what the listener owes
  // (stream/ListenerAdmission.h); the mount counts, it owns nothing of that.
  //
  // The first half: the ban list and the source's bit rate, each refusal logged; then, on a
  // mount with a listener-add address, the call, queued, whose ticket `asked` receives (ASKING
  // until it is decided, which wakes the receiver). Answers BANNED, BITRATE_EXCEEDED, or
  // ACCEPTED to go on with RegisterReceiver. Takes info_lock.
  RegisterState AskAdmission(const std::shared_ptr<Receiver>& receiver,
                             std::shared_ptr<AdmissionTicket>& asked);
  // The second half, with the decided ticket of the first (null when it queued no call): the
  // call's answer decides on a mount with Auth (and gives the time limit), else the listener's
  // account does; then the per-address limit, the listener limit with the reserve kick; then
  // the listener is counted, unless the mount began to shut down meanwhile (the shutdown kicks
  // only those it finds registered). Answers the state and the listening time limit in seconds
  // (0: none); the session stays in the ticket. Takes info_lock, then receiver_lock.
  // On a mount without Auth the listener-add address is told once the listener is counted, by a
  // queued call whose answer decides nothing: `told` receives its ticket, whose session counts
  // from the listener's accept.
  std::pair<RegisterState, std::uint64_t>
  RegisterReceiver(const std::shared_ptr<Receiver>& receiver, const AdmissionTicket* asked,
                   std::shared_ptr<AdmissionTicket>& told);
  // The administrator's move of a listener here (Receiver::SetMount, through its
  // ListenerAdmission): counted at once, past the ban list, Auth, the bit-rate limit, the
  // per-address limit and the listener limit, which the administrator overrides; a listener
  // that plays here is counted here. Only a mount that began to shut down refuses (CLOSING),
  // since its shutdown kicks only those it finds registered. The listener-add address, if any,
  // is told by a queued call whose answer decides nothing: `told` receives its ticket, whose
  // session counts from now. Answers ACCEPTED or CLOSING. Takes receiver_lock, then info_lock,
  // one at a time.
  RegisterState MoveIn(const std::shared_ptr<Receiver>& receiver,
                       std::shared_ptr<AdmissionTicket>& told);
  // Counts a registered listener out: counters, average connect time, closing log line, its
  // last access record. False, with only a log line, for a receiver that is not registered.
  // Takes receiver_lock, inside it info_lock.
  bool UnregisterReceiver(const std::shared_ptr<Receiver>& receiver);

private:
  // A listener-add call, queued (stream/MountAdmission.cpp).
  class ListenerAddCall;

public:
  // Whether a listener counted on another mount may play this one as its fallback: the ban list
  // and, on a mount with Auth, the listener's account or the listener-add notification's reply
  // decide as in the admission, and a refusal is logged the same way; the reply's time limit
  // holds on this mount. Nothing is counted and the listener limits do not apply: the listener
  // stays counted on its own mount. A ticket decided at once, or ASKING while the listener-add
  // call waits in the notification queue; its end wakes the receiver (Receiver::Wake). The
  // receiver's pass.
  std::shared_ptr<AdmissionTicket> AdmitAsFallback(const std::shared_ptr<Receiver>& receiver);
  std::uint64_t PeakReceivers();
  std::uint64_t ConnectTimeSamples();

  // A listener connected for at least this long counts in the average connect time.
  static constexpr double kMinCountedConnectSeconds = 60.0;
  // Tolerance of the bit-rate limit, and the age a source needs before it is judged.
  static constexpr double kBitrateTolerance = 1.02;
  static constexpr double kBitrateGraceSeconds = 20.0;

  // --- Statistics and snapshots, intro buffer ---------------------------------------------

  // What the mount plays, copied for the panel and the exports: the active source's own
  // fields (empty without an active source), but the mount's display name for `name`.
  struct MountDescription : Source::Details {
    int id = 0;
    std::string address;
    std::string spare; // always empty
    int meta_interval = 0;
    std::uint64_t listener_timer = 0;
    // The current relay address with its user information masked; empty without relays.
    std::string relay_address;
    // The listing rule without its connected test.
    bool is_public = false;
    time_t connect_time = 0;
    std::string source_ip;
  };

  // How the mount is listened to. Counters are single loads, not consistent with each other.
  struct MountStatistics {
    bool running = false;
    bool connected = false;
    std::uint64_t receiver_size = 0;
    int max_receivers = 0;
    int ip_max_receivers = 0;
    std::uint64_t unique_receivers = 0;
    std::uint64_t peak_receivers = 0;
    std::uint64_t tune_ins = 0;
    std::uint64_t ex_tune_ins = 0;
    std::uint64_t avg_connect_time = 0;
    std::uint64_t avg_quarter_hour = 0; // rounded up
    std::uint64_t bytes_received = 0;
    std::uint64_t bytes_sent = 0;
    std::uint64_t bitrate = 0;          // bits per second over the seconds the reader keeps
    std::shared_ptr<METADATA> metadata; // never empty
    std::list<std::pair<time_t, std::shared_ptr<METADATA>>> song_history; // newest first
  };

  // Snapshots; any thread. The description takes info_lock, the statistics take it for the
  // metadata and the history.
  MountDescription GetMountDescription();
  MountStatistics GetMountStatistics();
  // The change text the panel's long-polled statistics compare: running and connected flags,
  // display name, song, content type, codec, genre and listener count.
  std::string ToString();

  // Loads the whole file into the intro buffer on the calling thread. True for an empty name
  // (nothing changes) or a loaded intro; false when the file was refused or gave no packet (a
  // loaded intro then stays). Only a regular file of at most kMaxIntroFileSize bytes is read,
  // and one whose frames or pages claim more milliseconds than IntroTimes counts is refused.
  bool SetIntroFile(std::string file_name);
  // The buffer a joining receiver plays next, by the receiver's own index (see MountIntro.cpp);
  // empty when the mount has no intro. Receivers' workers; takes buffer_lock.
  std::shared_ptr<PacketBuffer> GetNextPacketBuffer(int& index);
  // When each packet of an intro begins, in milliseconds from the intro's start, and how long
  // the whole intro plays.
  struct IntroTimes {
    // The place in the intro buffer of its first packet; the packets follow it in order.
    std::uint64_t first_place = 0;
    std::vector<std::uint32_t> starts_ms;
    std::uint32_t length_ms = 0;
    // When `packet` begins; 0 for a packet that is not the intro's.
    std::uint32_t StartOf(const Buffer& packet) const;
  };
  // The times of `intro` while it is the mount's intro; null for another buffer and for an intro
  // whose packets tell no duration (a file of no known format). Takes buffer_lock.
  std::shared_ptr<const IntroTimes> GetIntroTimes(const PacketBuffer* intro);

  static constexpr std::uint64_t kMaxIntroFileSize = 16ULL * 1024 * 1024;
  // The audience snapshot: at most one per this many seconds, and only once the active source
  // has been connected for longer than kSnapshotMinSourceAge.
  static constexpr time_t kSnapshotInterval = 900;
  static constexpr time_t kSnapshotMinSourceAge = 300;

  static constexpr std::uint32_t kDefaultDisconnectWait = 30;
  // The content type of a mount whose stream has none (yet, or any more).
  static constexpr const char* kDefaultContentType = "application/octet-stream";

private:
  // A shared pointer that one thread replaces while others copy it. The spin lock is held for
  // the copy or the swap only; a replaced pointer is released after it. (In place of
  // std::atomic<std::shared_ptr>, whose internal lock the thread sanitizer cannot see.)
  template <typename T> class SharedSlot {
  public:
    std::shared_ptr<T> load() {
      std::lock_guard<spinlock> guard(lock_);
      return ptr_;
    }
    void store(std::shared_ptr<T> replacement) { exchange(std::move(replacement)); }
    std::shared_ptr<T> exchange(std::shared_ptr<T> replacement) {
      {
        std::lock_guard<spinlock> guard(lock_);
        ptr_.swap(replacement);
        raw_.store(ptr_.get(), std::memory_order_release);
      }
      return replacement;
    }
    // Whether the slot holds `object`, without the lock and without touching its counts. Sure
    // only for an object the caller holds a reference to (no other can take its address).
    bool holds(const T* object) const { return raw_.load(std::memory_order_acquire) == object; }

  private:
    spinlock lock_;
    std::shared_ptr<T> ptr_;
    std::atomic<const T*> raw_{nullptr};
  };

  // --- Settings (stream/MountSettings.cpp) --------------------------------------------------

  // What a per-mount setting does. Its key's row (core/ConfigKeys.h) gives its name, default
  // and reading, and where it is read: its value is the own group's, else (a row that may stand
  // in the Default group) the Default group's, else the row's default; an empty value counts as
  // unset. A list setting (`remove` set) has one value per node of its key instead.
  struct Setting {
    // A value, with the reading of its key's row.
    struct Value {
      const configkeys::Key& key;
      const std::string& text;
      int Number() const { return configkeys::Number(key, text); }
      bool Truth() const { return configkeys::Truth(text); }
    };
    using Apply = std::function<void(Mount&, const Value&)>;
    const configkeys::Key* key;
    // Applies the value at construction; a list: adds one value.
    Apply read;
    // Applies a live change of the value; empty: the same as `read`. A list never uses it.
    Apply change;
    // A list only: drops one value.
    Apply remove;
    // Whether the Default group's value counts for the mount.
    bool from_default() const { return (key->places & configkeys::DEFAULT) != 0; }
  };
  // The table, in key order; every per-mount key but the mount's path and its source account
  // (Mount, User and Pass, read once by the registry and the construction).
  static const std::vector<Setting>& settings();
  // The value of a single-valued setting by the rule above.
  std::string setting_value(const Setting& row);
  // Runs one of the row's behaviours on a value of its key.
  void apply(const Setting& row, const Setting::Apply& how, const std::string& text);
  // Applies every row; constructor only.
  void read_settings();
  // Replaces a text member under info_lock.
  void set_text(std::string& member, const std::string& value);
  // Starts or stops the publication as the listing rule now says.
  void refresh_publication();
  // Applies `change` with the publication stopped, then lists the mount again if the rule holds.
  void relist(const std::function<void()>& change);

  friend class MountList;
  // Tests stand in for the relay walk, which is the only writer of `relay_source`.
  friend struct MountTestPeer;

  // Lists the mount when the listing rule holds and the publication does not run.
  void start_publication();
  // Asks every directory to delist the mount (Publication::WaitForStop).
  void stop_publication();
  // A Directory value added to or taken from the publication.
  void add_directory(const std::string& address_text);
  void remove_directory(const std::string& address_text);
  // Whether the listing rule holds for a public state (without the connected test when asked).
  bool listing_rule(PublicState state, bool require_connected);
  // Display name; info_lock held by the caller.
  std::string get_name();
  // Stores the new active source and applies the edges; source_lock held by the caller.
  void change_active_source(std::shared_ptr<Source> source);
  // Compares and replaces the current metadata in one hold of info_lock; the record replaced
  // goes to the song history unless it names nothing (a source that had sent no title yet).
  void change_meta_data(std::shared_ptr<METADATA> new_metadata);
  // Logs once per source that its packet buffer held title changes back. No lock held.
  void tell_held_titles(const std::shared_ptr<Source>& source);
  // End of a mount thread run: drops the reader and resets the content type.
  void cleanup_buffer();
  // Appends `source` and listens to it; a connected one takes over as AddSource says.
  // source_lock held.
  void attach_source(const std::shared_ptr<Source>& source);
  // Erases the first attached entry of `source` and stops listening to it; source_lock held.
  void detach_source(const std::shared_ptr<Source>& source);
  // The attached source that takes over from an active one that left: the first connected one
  // in attach order, else the front one. At least one attached; source_lock held.
  std::shared_ptr<Source> next_active_source();
  // Whether `source` is attached; source_lock held.
  bool is_attached(const std::shared_ptr<Source>& source) const;
  // The shutdown pass.
  void shutdown_pass();
  // Reads the source account of the group (keys User and Pass); see the constructor.
  void apply_source_account(const std::string& user_name, const std::string& password,
                            MadeAccounts* made);

  // --- Admission steps (stream/MountAdmission.cpp), in the order RegisterReceiver takes them --

  // A listener asking to be registered, as the steps see it.
  struct Applicant {
    std::shared_ptr<Receiver> receiver;
    Log::ReceiverStats stats;
    std::shared_ptr<User> account;
    std::string account_name;
    std::shared_ptr<Request> request;
    std::string client_ip;
    std::string uuid;
    unsigned short port = 0;
    std::string tail; // the end of most admission log lines
  };
  static Applicant applicant(const std::shared_ptr<Receiver>& receiver);
  // Each refusing step logs its refusal line.
  bool banned(const Applicant& a);
  bool source_over_bitrate_limit(const Applicant& a);
  // The applicant's listener-add call to this mount and the reply's headers, the mount's part
  // copied under info_lock; the listener's part only when the mount has an address to call.
  struct NotifySettings {
    NotificationSession::Calls calls;
    std::string auth_header;
    std::string timelimit_header;
  };
  NotifySettings notify_settings(const Applicant& a);
  // Queues the applicant's listener-add call, which decides `ticket` and wakes the receiver; a
  // session it makes counts from `since` (0: from the answer).
  // `asks`: the answer decides (a mount with Auth).
  void queue_call(const Applicant& a, const NotifySettings& notify,
                  const std::shared_ptr<AdmissionTicket>& ticket, time_t since, bool asks);
  // Whether the listener's account has the rights of a mount with Auth; a refusal is logged.
  bool account_authorizes(const Applicant& a);
  // The system time of the applicant's connection, from which its session counts.
  static time_t listening_since(const Applicant& a);
  // The next two run with receiver_lock held in `guard`; a refusal unlocks it before logging.
  // The applicant's address and identifier were read before, with no lock of the mount held.
  bool address_full(const Applicant& a, const std::string& path, std::unique_lock<spinlock>& guard);
  // The listener limit; a reserved listener has the longest-connected other one kicked.
  bool room_for(const Applicant& a, const std::string& path, std::unique_lock<spinlock>& guard);
  // Whether the mount began to shut down; receiver_lock held in `guard`, which a refusal
  // unlocks before logging it.
  bool closing(const Applicant& a, std::unique_lock<spinlock>& guard);
  // Counts the listener in; receiver_lock held. Answers the new listener count.
  std::uint64_t count_in(const Applicant& a);
  // Tells of a listener counted in, `size_now` with it; no lock held.
  void counted(const Applicant& a, std::uint64_t size_now);

  // --- Statistics, relay walk and intro buffer: private part --------------------------------

  // Tests set the clock of the snapshot and the relay walk and call the steps directly.
  friend struct MountStatsTestPeer;
  // The quarter-hourly audience snapshot; mount thread, while connected.
  void do_stats_snap();
  // One relay step of a mount thread pass: starts a relay on the next address when none runs
  // (the last one has stopped and the mount has let it go) and the walk allows it. `start_over` and
  // `first_attempt` belong to the thread's run.
  void relay_step(time_t& start_over, bool& first_attempt);
  // Whole seconds of the snapshot, the relay walk, the bit rate and its limit.
  time_t stats_now();
  // Replaced only by tests, before the mount thread starts.
  std::function<time_t()> stats_clock;

  std::thread thread;
  // Guards the `thread` object itself between Start and WaitForStop on different threads.
  std::mutex thread_mutex;
  // The mount thread's sleep between passes, which a stop or a new relay address cuts short;
  // taken alone.
  std::mutex pass_mutex;
  std::condition_variable pass_wake;
  void wake_thread();
  void add_relay_address(std::string relay_address);
  spinlock receiver_lock;
  spinlock symlink_lock;
  spinlock info_lock;
  std::atomic<int> id{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> disabled{false};
  std::atomic<time_t> connect_time{0};
  std::atomic<time_t> last_snapshot{0};
  std::string address;
  std::vector<std::string> relay_addresses;
  // Index into relay_addresses; kNoRelay when it names none.
  static constexpr std::size_t kNoRelay = static_cast<std::size_t>(-1);
  std::size_t current_relay = kNoRelay;
  SharedSlot<Source> relay_source;
  // The active source's, kept when it leaves.
  Source::Details details{"Unnamed Stream", "", "", "", "", kDefaultContentType, ""};
  std::string name_format;
  std::atomic<bool> source_public{false};
  std::atomic<std::int64_t> max_receivers{-1};
  std::atomic<std::int64_t> ip_max_receivers{-1};
  std::shared_ptr<METADATA> metadata;
  PublicState public_state = PublicState::SOURCE;
  std::atomic<bool> public_relays{true};
  std::atomic<bool> connected{false};
  std::atomic<bool> auth{false};
  std::atomic<bool> running{false};
  // Set by the shutdown pass under receiver_lock before it kicks the registered listeners,
  // cleared by Start: no listener registers on a mount that no longer kicks it.
  std::atomic<bool> closed{false};
  // Set by MountList::Remove before it stops the thread: the shutdown then disconnects the
  // attached sources instead of only letting go of them, since nothing would hear them again.
  std::atomic<bool> deleted{false};
  std::atomic<bool> kick{false};
  std::vector<std::string> sym_links;
  ReceiverMap receivers;
  std::map<std::string, std::uint64_t> receiver_ips;
  std::atomic<std::uint64_t> receiver_size{0};
  SharedSlot<MediaReader> reader;
  spinlock buffer_lock;
  std::vector<std::shared_ptr<PacketBuffer>> packet_buffers;
  std::atomic<bool> has_intro{false};
  // The times of the loaded intro, replaced with it; null when its packets tell none.
  std::shared_ptr<const IntroTimes> intro_times;
  std::atomic<int> meta_interval{8192};
  std::atomic<std::uint32_t> disconnect_wait{kDefaultDisconnectWait};
  std::atomic<std::uint64_t> tune_ins{0};
  std::atomic<std::uint64_t> ex_tune_ins{0};
  std::atomic<std::uint64_t> avg_connect_time{0};
  std::atomic<double> avg_quarter_hour{0};
  std::atomic<std::uint64_t> quarter_hour_receivers{0};
  std::atomic<std::uint64_t> connect_time_samples{0};
  std::atomic<std::uint64_t> snapshot_count{0};
  std::atomic<std::uint64_t> listener_timer{0};
  std::atomic<std::uint64_t> bitrate_limit{0};
  std::atomic<std::uint64_t> bytes_sent{0};
  std::atomic<std::uint64_t> unique_receivers{0};
  std::atomic<std::uint64_t> peak_receivers{0};
  // The hooks the mount was made with, and the publication they made; both null without them.
  const ListingHooks* listing = nullptr;
  std::shared_ptr<Publication> publication;
  std::list<std::pair<time_t, std::shared_ptr<METADATA>>> song_history;
  std::atomic<std::uint16_t> song_history_length{20};
  // The source whose held-back title changes were logged last.
  std::weak_ptr<Source> titles_held_source;
  SharedSlot<ConfigNode> config_node;
  std::shared_ptr<ConfigNode> default_config_node;
  std::string backup;
  std::string assigned_ip;
  std::string assigned_port;
  std::vector<std::shared_ptr<Source>> sources;
  spinlock source_lock;
  SharedSlot<Source> active_source;
  std::string notify_mount_add;
  std::string notify_mount_remove;
  std::string notify_listener_add;
  std::string notify_listener_remove;
  std::string notify_user;
  std::string notify_pass;
  std::string notify_auth_header;
  std::string notify_timelimit_header;
  std::string notify_auth_realm;
};
