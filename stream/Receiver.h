#pragma once
// Receiver: one accepted client connection, run as a work item of the thread pool. A pass
// (Process) reads the request, offers it to the web panel, logs in ICY sources and answers
// stream requests; the receiver also holds the queue of packets a packet buffer hands it.
//
// Ownership: made with std::make_shared by a listener thread and handed out through
// shared_from_this. The receiver registry holds one reference for the receiver's whole life,
// the thread pool another while it is registered or queued; a packet buffer holds one while the
// receiver listens to it and a mount while the receiver is registered there. The receiver
// leaves every buffer it joined and every mount it registered with in its closing sequence,
// which breaks those cycles.
//
// Threads:
// - the constructor runs on a listener thread;
// - Poll on the pool's manager thread (never blocks; only tries process_lock);
// - Process on one pool worker at a time: `wait_state.scheduled` keeps a second run from
//   being queued and process_lock, held for the whole pass, keeps a second worker out; the pool
//   polls the receiver when its wait ends (stream/ReceiverWait.cpp: its time runs out or it is
//   woken) and after a pass, never during one;
// - SetActiveSource (a source's or mount's thread) and SetMount (a panel worker) wait for
//   process_lock, so they never run during a pass; neither waits for anything else;
// - OnNewLink and OnNewPacket on the packet buffer's thread: only the packet queue's own lock;
// - Wake (the one way to wake a receiver: the statistics watch, the connection watch's thread,
//   a packet buffer's thread when the queue of a receiver waiting for room to send passes its
//   limit, the outgoing client that decided an admission, a mount telling of its new
//   source), Kick, SignalStop and the accessors on any thread.
// Where a listener is counted, its admission (its notification calls, what it owes, its
// fallbacks' verdicts) is its ListenerAdmission (stream/ListenerAdmission.h), used under
// process_lock; no pass waits for a notification address: a call's answer wakes the receiver.
// Lock order: process_lock, then locks of mounts, packet buffers, request, response and socket,
// then info_lock last. info_lock guards the texts and the shared pointers other threads read
// (request, response, user, mount, and the admission's place); the pass and SetMount replace
// those under it, and nothing that blocks runs while it is held.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/Log.h"
#include "core/OSTools.h"
#include "core/ThreadPool.h"
#include "core/spinlock.h"
#include "packet/PacketBuffer.h"
#include "stream/ListenerAdmission.h"
#include "stream/Mount.h"
#include "stream/ReceiverMap.h"
#include "stream/SourceList.h"

class MediaWriter;
class Request;
class Response;
class Socket;
class Source;
class User;
class WebPanel;
struct Buffer;
struct METADATA;

// ThreadPoolWork comes first and the fields Poll reads follow the bases, so a poll touches few
// lines.
class Receiver : public ThreadPoolWork,
                 public std::enable_shared_from_this<Receiver>,
                 public PacketBufferListener {
public:
  // The web panel (webpanel/WebPanel.h) answers requests before they are taken as stream
  // requests; it lives in a library above this one, which a receiver reaches only through these
  // operations. process/ installs them before any connection is accepted (Hooks::Install);
  // without them no request is the panel's and a refusal carries no page.
  struct PanelHooks {
    // NEEDS_BODY: the row that takes the request reads its body, which is not whole yet; the
    // receiver reads it (Request::ReadBody) and offers the request again.
    enum Result : int { HANDLED = 0, NOT_HANDLED = 1, PENDING = 2, NEEDS_BODY = 3 };
    // A panel object for the request; kept while its answer is pending.
    std::shared_ptr<WebPanel> (*make)(std::shared_ptr<Request> request);
    // Offers the request (again, while pending) and answers a Result.
    int (*process)(WebPanel& panel);
    // The answer the panel sent last; its rest may still wait for the connection.
    std::shared_ptr<Response> (*answer)(WebPanel& panel);
    // The pending answer is a long poll that only a change of the statistics (StatsWatch) ends.
    bool (*waits_for_change)(WebPanel& panel);
    // The mount whose changes that long poll watches; null: every mount's.
    const Mount* (*watched_mount)(WebPanel& panel);
    // The text of a refusal page for the request; an empty title or message becomes the reason
    // phrase of `code`.
    std::string (*error_page)(std::shared_ptr<Request> request, int code, const std::string& title,
                              const std::string& message);
  };
  static void SetPanelHooks(const PanelHooks* hooks);

  enum class ReceiverStatus : std::uint8_t {
    READING_REQUEST = 0, // reading and dispatching a request header (initial state)
    SERVING = 1,         // streaming, or continuing a pending panel answer
    CLOSING = 2,         // the connection is to end; clean-up in this pass or the next
    FINISHED = 3,        // done; the receiver leaves the registry
  };

  // A listener whose queue still holds more than this many bytes after its pass has written
  // is dropped.
  static constexpr std::uint64_t kMaxQueuedBytes = 1028096;
  // Whatever its passes do, a queue that would hold more than this lets go of every packet and
  // takes no more (OnNewLink), and the next pass drops the listener: what a mount keeps beside
  // listeners that do not read stays bounded however late their passes come.
  static constexpr std::uint64_t kQueueCeiling = 8 * kMaxQueuedBytes;

  // Whole seconds of the connect time; tests pass a clock of their own.
  using Clock = time_t (*)();

  // Records the accept time and both ends' addresses, reads Hostname and ClientTimeout, makes
  // the request, draws an identifier and starts with the anonymous user. No input or output.
  // Listener thread. `scheduled` is set: ReceiverList::Add queues the first pass itself.
  // `clock` (null: the system clock) gives the accept time and the time GetConnectTime counts to.
  explicit Receiver(std::shared_ptr<Socket> socket, Clock clock = nullptr);

  // Queues a packet of the buffer the receiver has joined; drops one of a buffer it has left
  // (no lock of the receiver); wakes a receiver whose wait ends on the queue's limit
  // (QUEUE_LIMIT) once the queue passes it, and any wait once it reaches kQueueCeiling, where
  // the queue is let go and shut. Packet buffer's thread. A packet without its link is queued on
  // a link of its own.
  void OnNewLink(const std::shared_ptr<PacketLink>& link) override;
  void OnNewPacket(std::shared_ptr<Buffer>& packet) override;
  // One pass. Runs on a pool worker.
  void Process() override;
  // The pool's stop: as Kick, and the connection is interrupted, so that neither a pass nor the
  // closing waits for the peer.
  void SignalStop() override;
  // Asks for a pass when the wait has ended (woken, its time run out, or the connection that the
  // manager tests itself is ready), unless one is queued or running or the process lock is held.
  // Manager thread; never blocks.
  ThreadPool::Priority Poll(long long elapsed_ms) override;
  // The rest of the wait's time (0 once woken or run out), at most a few milliseconds while the
  // manager tests the connection itself; no poll while a pass is queued or running, whose end
  // asks for the next one. Manager thread.
  long long PollDelayMs() override;
  // A streaming listener's pass only sends what is queued (its notification calls are queued,
  // and made on the outgoing client).
  bool Brief() override { return streaming.load(std::memory_order_relaxed); }

  // Asks the receiver to close, and wakes it for the pass that does it.
  void Kick();
  // The one way to wake the receiver: asks for a pass at once, whatever it waits for. Every
  // source calls it: what the wait names came (bytes or room on the connection, a change of the
  // statistics, a queue past its limit), or the receiver has something to do (a kick, a move to
  // make: an admission answered, its mount lost or found a source). Once until the next pass
  // begins; a wake-up during a pass asks for the next. Any thread; takes no lock.
  void Wake();
  // Follows a new source of the mount that counts the listener from the source's present moment
  // (empty: listen to no buffer). A listener on the fallback, or playing the intro, is left to
  // its next pass, asked for at once where it has a move to make. Waits for a running pass.
  // Ignored unless the receiver still serves a stream.
  void SetActiveSource(std::shared_ptr<Source> source);
  // What became of the administrator's move of a listener (SetMount).
  enum class MoveResult : std::uint8_t {
    MOVED,
    GONE,        // the listener no longer plays a stream
    THERE,       // it plays the target already
    RETURNS,     // the target counts it while it plays the target's fallback: it goes back itself
    NO_SOURCE,   // the target has no source
    OTHER_TYPE,  // the target's content type is not that of the mount the listener plays
    OTHER_CODEC, // the same type, but the target's stream carries other codecs (Mount::Codecs)
    CLOSING,     // the target is shutting down
  };
  // The administrator's move of a listener to another mount of the same content type and codecs
  // (where both are known) that has a source: counted there at once, past its limits
  // (ListenerAdmission::Move), it leaves the mount that counted it and plays the target; the
  // target's listener-add address is told the queued way, and its answer decides nothing. Waits for
  // a running pass, never for the notification address. Answers MOVED, or why nothing was done.
  MoveResult SetMount(std::shared_ptr<Mount> target);
  // The access record of the current period.
  Log::ReceiverStats GetLogStats();
  // Replaces the host name by the reverse lookup of the address, once. Lookup thread; blocks.
  void ResolveHostname();

  // Output rate in bits per second (recent: the last 10 seconds); 0 without a response.
  std::uint64_t GetBitrate(bool recent);
  // The mount that counts the listener (ListenerAdmission::CountedOn); until one does, the mount
  // its request names.
  std::shared_ptr<Mount> GetMount();
  // The path of the fallback mount being played; empty when it plays the mount that counts it.
  std::string ActiveMount();

  // Fixed when the receiver is made, so registries key their entries by views of it.
  std::string_view GetUUID() const { return std::string_view(uuid.data(), uuid_size); }
  std::string GetIP();
  std::string GetHostname();
  std::string GetLocalIP();
  std::shared_ptr<Request> GetRequest();
  std::shared_ptr<User> GetUserAccount();
  int LastError();
  std::uint64_t BytesSent();
  time_t ConnectTime();
  // Seconds since the accept, by the receiver's clock.
  double GetConnectTime();
  time_t GetLastServiceTime();
  bool Vip();
  ReceiverStatus GetStatus();

private:
  friend class ReceiverTestPeer;
  // It changes the place other threads read under info_lock.
  friend class ListenerAdmission;
  // How long a waiting long poll goes without a pass: its change test runs again then, in case
  // a change was not told, and a peer that left unseen by the connection watch is found. Every
  // change of what it compares is told, and the watch tells of the peer's end, so this is long.
  // Tests shorten or lengthen it.
  static std::atomic<std::int64_t> change_recheck_ms;
  // How long a long poll settles after its request before it waits for a change: the changes
  // of that time go into one answer, so a poll is answered at most about once a second however
  // often its statistics change. Only its peer ends it sooner. Tests shorten it.
  static std::atomic<std::int64_t> change_settle_ms;
  friend class ReceiverStreamPeer;

  // The request phase of a pass in READING_REQUEST; `now` is the pass's start.
  void request_phase(time_t now);
  // The legacy ICY source login on the first line of the request.
  void icy_login();
  // Ends a connection whose first line is neither a request nor an ICY login (`problem` says
  // why, for the log): "invalid password" to a line with a colon, an encoder's, 400 to others.
  void refuse_first_line(const std::string& problem);
  // Answers the short 429 to a request whose login is held (server/Login.h), where its answer
  // needs an account, and ends the connection.
  void refuse_held_off_login(long seconds_left);
  // Judges the request's credentials where its answer needs an account (Login::Judge) and takes
  // the account they name; false, with the refusal under way, while their login is held.
  bool check_account();
  // Hands the encoder's connection (after its header block) to a pushed source; the connection
  // watch forgets it first, as in hand_over_http_source.
  void hand_over_icy_source();
  // Offers a complete request to the panel; a request it does not take is a stream request.
  void offer_to_panel();
  // Answers "OPTIONS *", which asks about the server as a whole: the allowed methods, no body.
  void answer_server_options();
  // --- Stream request, answer and streaming (stream/ReceiverStream.cpp) ---
  // Answers a stream request: no mount, an HTTP encoder's hand-over or refusal, no source,
  // the listener's admission and its 200 header with the writer. False when the connection
  // must not be reused: an encoder's body follows its request, so it cannot hold a request.
  bool stream_request();
  void hand_over_http_source(const std::shared_ptr<Mount>& target, const std::string& decoded_path);
  // Asks `asked` (the request's mount, `mount`) to admit the listener and goes on with join.
  void admit_listener(const std::shared_ptr<Mount>& asked);
  // The admission of a stream request from its ask on, up to its answer: counted on its mount
  // once the ask's call answered, then, when that mount has no source, admitted to the fallback
  // once its call answered, then the 200 header. Each wait for an answer ends the pass; the
  // answer wakes the receiver, whose passes come back here while the join waits
  // (ListenerAdmission::Joining).
  void join();
  // Answers a refusal of the admission to `asked` and ends the connection.
  void refuse_listener(Mount::RegisterState state, Mount& asked);
  // The 200 header in FLV, Icecast-style or ICY form, and the writer that goes with it.
  void send_stream_header(bool flv_accepted);
  bool agent_begins(const char* prefix);
  // Refusals: an HTML page, or a bare ICY status; then flush and forget the mount.
  void refuse_with_page(unsigned short code, const char* title, const char* message);
  void refuse_icy(unsigned short code, const char* reason);
  // 503 "Mount has no source", or ICY 401 "No Source" to a client that prefers ICY answers.
  void refuse_no_source();
  void refusal_ending();
  // Answers "No Source" (the page, or the ICY status) and ends the connection; a listener
  // already counted on the mount leaves it.
  void answer_no_source();
  // Whether the listener may play `fallback` (ListenerAdmission::MayPlay).
  ListenerAdmission::State may_play(const std::shared_ptr<Mount>& fallback);
  // It plays a mount other than the one that counts it: a fallback.
  bool on_fallback() const;
  // Plays `fallback`, still counted where it is; the fallback left, if any, is released.
  void move_to_fallback(const std::shared_ptr<Mount>& fallback);
  // Back to the mount that counts it, releasing the fallback.
  void return_to_own_mount();
  // One streaming pass step with a source: join a buffer, write the queue, apply the limits.
  void stream_packets(time_t now);
  // Writes the queued packets; answers whether the queue was empty at the last look.
  bool write_queued(time_t now);
  void leave_buffer();
  void join_buffer(const std::shared_ptr<PacketBuffer>& buffer, PacketBuffer::Join join);
  // Plays a new source of the mount from its present moment: a listener already playing has a
  // player's buffer. A changed title is a song change at `now`.
  // A listener whose join follows on the audio it had (Join) takes its place from the kept
  // pages, so a gap the move left is filled; `join` is where any other listener begins.
  void follow_source(const std::shared_ptr<Source>& source, time_t now,
                     PacketBuffer::Join join = PacketBuffer::Join::PRESENT);
  // Whether the receiver plays the mount's intro: it listens to a buffer that is no source's.
  bool playing_intro() const;
  // A listener that has been playing hears the intro it has just joined in time, from where the
  // audio it had ends (begin_intro), and joins the source once the intro has played: at once,
  // the intro would put its player that much further behind live for good.
  void pace_intro(const std::shared_ptr<PacketBuffer>& intro);
  // The paced intro begins where the audio the listener had ends, once the packets queued before
  // it have gone: at most kMaxJoinBalanceUs before now, and what lies beyond is lost.
  void begin_intro();
  // Milliseconds until the paced intro lets the pass go on: until its next packet is due (the
  // queue's front), or, with the queue empty, until it has played; 0 when nothing is paced.
  std::int64_t intro_wait_ms();
  // Leaving packet_buffer: a listener that has been playing joins the next stream where the
  // audio it had ends (Join), when packet_buffer tells that (a stream of timed packets, or the
  // intro it heard in time).
  void begin_join();
  // Whether the pass sends `packet`: false for a first packet of audio of the stream joined that
  // would put the listener further behind (Join), which is passed over, and for a packet of a
  // stream the listener left before it took its first packet of audio.
  bool joins_here(const Buffer& packet);
  // Sends one packet through the writer; false when the writer failed.
  bool send_packet(std::shared_ptr<PacketLink> link, std::uint64_t& written);
  // An Ogg link's header pages are held until its first page of audio: a listener moved on
  // before that gets none of them, and every link it gets holds audio. True when `packet` was
  // held; a packet of audio sends the headers held for its stream first.
  bool hold_headers(const std::shared_ptr<PacketLink>& link);
  bool send_held_headers(const Buffer& audio, std::uint64_t& written);
  // Lets go of `moves` once it holds nothing a later move needs.
  void drop_idle_moves();
  // Adds the jump of a join to the balance.
  void settle_join(std::int64_t jump_us);
  // packet_metadata becomes the song: an access record for the one that ends, then the writer.
  void song_change(time_t now);
  // Starts a fresh request on the connection after an HTTP answer to a keep-alive request.
  void keep_alive_restart();
  // Replaces the request by a fresh one on the same connection and reads again.
  void start_fresh_request();
  // A pending panel answer, offered again; `left`: the rest of the time of the wait it ended.
  void continue_panel(std::int64_t left);
  // A pending answer that waits for a change of the statistics (the long poll) first settles
  // (change_settle_ms; only its peer ends that sooner), then waits for a change of what it
  // watches, its peer or the recheck, not the next cycle; `seen` is the count of changes read
  // before its change test. Other pending answers keep their pass on every cycle.
  void wait_for_change(std::uint64_t seen);
  void end_change_wait();
  // Ends a pass whose request waits for more bytes (of its header or its body): woken when they
  // come (or the peer ends), and passed again when a time limit of the request phase falls due.
  void wait_for_request_bytes(time_t now);
  // Milliseconds from `now` until a time limit of the request phase can end the wait: the
  // header's deadline, the 408 of the connection's lifetime, or a second for a body, whose
  // no-progress limit is the request's own.
  std::int64_t request_recheck_ms(time_t now) const;
  // The streaming pass of a serving listener.
  void streaming_pass();
  // Ends the connection: leaves buffer and mount, sends the rest, leaves the registry.
  void closing_sequence();
  // Leaves the mount that counts the listener, or gives up its ask, and its fallbacks.
  void leave_mount();
  // A new response with that status becomes the current one (under info_lock).
  std::shared_ptr<Response> new_response(unsigned short code, std::string reason = "");
  // Sends what the connection takes of the current answer's rest; true when nothing is left.
  // Otherwise the pass ends waiting for room (closing on failure), so the next request is not
  // read before the answer to the last one is out.
  bool answer_sent();
  // Milliseconds until the current answer's no-progress limit can end a wait for room to send.
  std::int64_t room_recheck_ms(time_t now) const;
  // A streaming listener whose connection takes no more waits for room to send, its queue
  // passing the limit, or the pass at which a time limit falls due.
  void wait_for_stream_room(time_t now);
  // A panel answer that the connection has not taken whole becomes the current response, so
  // its rest goes out on later passes.
  void keep_panel_answer();
  // The text of a refusal page for the current request (empty without the panel).
  std::string error_page(int code, const std::string& title, const std::string& message);
  void set_status(ReceiverStatus new_status);
  // The one-byte peek that starts a pass, or SOCKET_WOULDBLOCK without one when the connection
  // watch knows nothing came. A waiting long poll's connection is not peeked: bytes sent behind
  // its request would hide the peer's end, which it is told of whatever came before, and more
  // of them than a request header may hold end it (SOCKET_CLOSED).
  int peek_connection();

  // --- The wait between passes and the one way to wake (stream/ReceiverWait.cpp) ---
  // What a wait ends on besides its time, as bits; Wake ends any wait.
  enum WaitFor : std::uint8_t {
    TIME = 0,        // only its time
    READABLE = 1,    // the peer sent bytes or ended (the connection watch's read wake-up)
    WRITABLE = 2,    // room to send, or the peer ended (a write wake-up, armed for the wait)
    CHANGE = 4,      // a change of the statistics a long poll watches (StatsWatch)
    QUEUE_LIMIT = 8, // the packet queue passed kMaxQueuedBytes (OnNewLink)
  };
  // Ends the pass waiting for `what` or for `ms` milliseconds, whichever comes first; a later
  // call in the same pass replaces it, and a pass that makes none waits for the next cycle. Each
  // source `what` names is published here before its condition is read; CHANGE takes the count
  // of changes `seen` before the change test and the mount it watches (null: every mount).
  void wait_for(std::uint8_t what, std::int64_t ms, std::uint64_t seen = 0,
                const Mount* watched = nullptr);
  // The start of a pass: takes every wake-up so far and ends the wait; answers the rest of its
  // time (0 or less when it ran out).
  std::int64_t take_wake_ups();
  // Ends the wait set so far in this pass (the write wake-up it armed, the descriptor the
  // manager tests), as the closing does before the connection closes; its time stays.
  void end_wait();
  // The connection watch wakes the receiver whenever its connection becomes readable, from now
  // until forget_reads (a request's phase, a long poll); false when the watch does not take it.
  bool watch_reads();
  void forget_reads();
  // The connection watch wakes the receiver once when its connection has room to send or its
  // peer ended; false when the watch does not take it.
  bool watch_room();
  // What the connection watch calls to wake the receiver: Wake, while the receiver lives.
  std::function<void()> waker();
  // The queue holds more than its limit allows.
  bool past_queue_limit(std::uint64_t queued) const;
  // `queued` bytes, less those of the latest burst, are more than `limit`.
  bool queued_past(std::uint64_t queued, std::uint64_t limit) const;
  // The delay of the next poll once no pass is queued or running.
  long long next_poll_delay();
  // Asks the pool for the next poll at the end of a pass (or of a run that found the process
  // lock taken), once `scheduled` is cleared.
  void ask_next_poll();

  // The wait. Set by the pass (wait_for, take_wake_ups) while `scheduled` is held; read by the
  // manager between passes (Poll, after `scheduled` is let go); `woken` by every waker; `what`
  // by OnNewLink.
  struct Wait {
    // A pass is queued or running (the pool's contract, ThreadPoolWork).
    std::atomic<std::uint8_t> scheduled{0};
    // Wake came since the pass began.
    std::atomic<bool> woken{false};
    // WaitFor bits.
    std::atomic<std::uint8_t> what{TIME};
    // The poll() events of `what` that the manager tests itself on `fd` because the connection
    // watch did not take them; 0 when the watch tells of everything.
    std::atomic<std::uint8_t> tested{0};
    std::atomic<int> fd{-1};
    // Milliseconds until the pass comes anyway; the manager lowers it at each poll.
    std::atomic<std::int64_t> countdown{0};
  } wait_state;
  std::atomic<bool> kicked{false};
  std::atomic<ReceiverStatus> status{ReceiverStatus::READING_REQUEST};
  std::atomic<bool> vip{false};
  // Serving a stream, not a panel answer; set once by a pass, read by any worker.
  std::atomic<bool> streaming{false};
  // What the connection watch does for the connection beyond a wait: nothing, marks for a
  // plain streaming connection's peeks, or read wake-ups for the phases that wait for their
  // peer (the receiver is their owner). process_lock.
  enum class WatchUse : std::uint8_t { NONE, MARKS, WAKES };
  WatchUse watch_use = WatchUse::NONE;
  // A pending answer is a long poll: settling, then waiting for a change; process_lock.
  enum class LongPoll : std::uint8_t { NONE, SETTLING, WAITING };
  LongPoll long_poll = LongPoll::NONE;
  spinlock process_lock;
  spinlock info_lock;
  std::atomic<time_t> last_service_time;
  std::atomic<time_t> last_log_time;
  // Never replaced, so read without info_lock; it keeps the peer's address, which the
  // receiver asks it for rather than holding a copy.
  const std::shared_ptr<Socket> socket;
  time_t connect_time;
  // When the current request began: the connect time, then each next request of a kept-alive
  // connection. The header's deadline counts from it.
  time_t request_time;
  std::atomic<time_t> last_send_time{0};
  // The name a reverse lookup found; the address itself until one did.
  std::unique_ptr<std::string> looked_up_name;
  std::int64_t client_timeout;
  std::shared_ptr<Request> request;
  std::shared_ptr<Response> response;
  // Where it is counted, its admission, its time limit and what it owes; process_lock, and
  // info_lock for the place. The identifier's bytes follow in its tail padding.
  [[no_unique_address]] ListenerAdmission admission;
  // The identifier, kept in place (GenerateUuid's texts are at most kMaxUuidLength bytes), and
  // the one-byte fields that fill the rest of its eight bytes.
  std::array<char, kMaxUuidLength> uuid{};
  std::uint8_t uuid_size = 0;
  bool extended = false;
  // The response of the closing sequence has been ended (Response::Disconnect) once.
  bool response_ended = false;
  std::shared_ptr<MediaWriter> writer;
  std::shared_ptr<METADATA> last_metadata;
  std::shared_ptr<METADATA> packet_metadata;
  // The mount the listener plays (a fallback, or the one that counts it), or that its request
  // names until then.
  std::shared_ptr<Mount> mount;
  // An accepted ICY login until its connection is handed over (or the receiver closes): title
  // updates of its account wait there for the source.
  std::shared_ptr<SourceList::Login> icy_login_entry;
  std::shared_ptr<PacketBuffer> packet_buffer;
  std::shared_ptr<WebPanel> web_panel;
  std::shared_ptr<User> user;
  // The links of the packets not yet written: a run of the buffer's chain, whatever its length.
  PacketQueue packet_queue;
  // The buffer whose packets the queue takes (PacketBuffer origin): set before joining, cleared
  // before leaving, read by OnNewLink.
  std::atomic<const void*> joined{nullptr};
  std::atomic<std::uint64_t> queued_bytes{0};
  std::shared_ptr<Source> active_source;
  // What a listener that moves between mounts or streams keeps: the intro it hears in time
  // (pace_intro), its joins (Join) and an Ogg link's header pages until its first page of audio;
  // process_lock. Made on the first need and let go once idle, as few listeners ever move.
  struct IntroPace {
    // Null while no intro is paced.
    std::shared_ptr<const Mount::IntroTimes> times;
    // The intro buffer, which its packets name as their origin.
    const void* intro = nullptr;
    // Set by begin_intro, once the intro's first packet is at the front of the queue.
    std::chrono::steady_clock::time_point began;
    bool begun = false;
  };
  // A listener that has been playing and leaves a stream whose packets tell where their audio
  // ends (Buffer::ends_us) joins the next one where its audio follows on: the first packet of
  // audio there is passed over while taking it would put the listener further behind than half
  // that packet (it begins before the audio the listener had ends), and what each join leaves
  // over is kept, so that the joins even out instead of adding up.
  struct Join {
    // Until the first packet of audio of the stream joined is taken.
    bool active = false;
    // Where the audio the listener had ends (steady clock microseconds, as Buffer::ends_us).
    std::int64_t end_us = 0;
    // How far the joins so far put the listener behind (negative: nearer live), within
    // kMaxJoinBalance.
    std::int64_t balance_us = 0;
    // The stream whose audio the listener had: its packets still queued are sent, and tell where
    // that audio ends unless it is an intro (whose pages' times are the file's).
    const void* from = nullptr;
    bool from_intro = false;
  };
  struct Moves {
    IntroPace intro;
    Join join;
    // Header pages of the link heard next, all of one stream and header group.
    std::vector<std::shared_ptr<Buffer>> headers;
  };
  std::unique_ptr<Moves> moves;
  const Clock clock;
  // Bytes of the latest burst still in the queue; they do not count against kMaxQueuedBytes or
  // kQueueCeiling (nothing counts while a burst is replayed).
  // Written by the pass, read by OnNewLink.
  std::atomic<std::uint64_t> burst_bytes{0};

  int buffer_index = -1;
  // The read result of the current pass (0 when the pass did not read).
  int read_result = 0;
};
