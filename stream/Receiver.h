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
// - Process on one pool worker at a time: `scheduled` keeps a second run from being queued and
//   process_lock, held for the whole pass, keeps a second worker out; the pool polls the
//   receiver when its countdown runs out, on a kick or a wake-up of a pending answer, and after
//   a pass, never during one;
// - SetActiveSource (a source's or mount's thread) and SetMount (a panel worker) wait for
//   process_lock, so they never run during a pass;
// - OnNewLink and OnNewPacket on the packet buffer's thread: only the packet queue's own lock;
// - Kick, WakePending (the statistics watch, the connection watch's thread, a packet buffer's
// thread
//   when the queue of a receiver waiting for room to send passes its limit, a notification
//   thread that decided a fallback's admission, a mount telling of its new source), SignalStop
//   and the accessors on any thread.
// Lock order: process_lock, then locks of mounts, packet buffers, request, response and socket,
// then info_lock last. info_lock guards the texts and the shared pointers other threads read
// (request, response, user, mount, own_mount); the pass and SetMount replace those
// under it, and nothing that blocks runs while it is held.

#include <array>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/Log.h"
#include "core/OSTools.h"
#include "core/ThreadPool.h"
#include "core/spinlock.h"
#include "packet/PacketBuffer.h"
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
    enum Result : int { HANDLED = 0, NOT_HANDLED = 1, PENDING = 2 };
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

  // A closing listener whose queue holds more than this many bytes is dropped.
  static constexpr std::uint64_t kMaxQueuedBytes = 1028096;

  // Whole seconds of the connect time; tests pass a clock of their own.
  using Clock = time_t (*)();

  // Records the accept time and both ends' addresses, reads Hostname and ClientTimeout, makes
  // the request, draws an identifier and starts with the anonymous user. No input or output.
  // Listener thread. `scheduled` is set: ReceiverList::Add queues the first pass itself.
  // `clock` (null: the system clock) gives the accept time and the time GetConnectTime counts to.
  explicit Receiver(std::shared_ptr<Socket> socket, Clock clock = nullptr);

  // Queues a packet of the buffer the receiver has joined; drops one of a buffer it has left
  // (no limit, no lock of the receiver); wakes a receiver waiting for room to send once its
  // queue passes kMaxQueuedBytes. Packet buffer's thread. A packet without its link is queued
  // on a link of its own.
  void OnNewLink(const std::shared_ptr<PacketLink>& link) override;
  void OnNewPacket(std::shared_ptr<Buffer>& packet) override;
  // One pass. Runs on a pool worker.
  void Process() override;
  // The pool's stop: as Kick, and the connection is interrupted, so that neither a pass nor the
  // closing waits for the peer.
  void SignalStop() override;
  // Asks for a pass unless one is queued or running, the process lock is held or the countdown
  // has not run out. A receiver waiting for room to send or for its request is woken by the
  // connection watch when its connection is ready; without the watch it is asked for within a few
  // milliseconds of that (a readiness test without waiting). Manager thread; never blocks.
  ThreadPool::Priority Poll(long long elapsed_ms) override;
  // The rest of the countdown (0 when it ran out, on a kick or a wake-up), at most a few
  // milliseconds while the receiver tests its connection itself (no connection watch); no poll
  // while a pass is queued or running, whose end asks for the next one. Manager thread.
  long long PollDelayMs() override;
  // A streaming listener's pass only sends what is queued (its notification calls are queued for
  // the notification threads).
  bool Brief() override { return streaming.load(std::memory_order_relaxed); }

  // Asks the receiver to close; the next Poll asks for the pass that does it.
  void Kick();
  // Asks for a pass at once: what a pending panel answer waits for may have come (a change of
  // the statistics, the connection became readable), or a listener has a move to make (its
  // fallback answered, its mount lost or found a source). Any thread; takes no lock.
  void WakePending();
  // Follows a new source of the mount the listener is registered with from the source's present
  // moment (empty: listen to no buffer). A listener on the fallback, or playing the intro, is
  // left to its next pass, asked for at once where it has a move to make. Waits for a running
  // pass. Ignored unless the receiver still serves a stream.
  void SetActiveSource(std::shared_ptr<Source> source);
  // Moves a listener to another mount of the same content type that has a source. Waits for a
  // running pass. Ignored unless the receiver still serves a stream.
  void SetMount(std::shared_ptr<Mount> target);
  // The access record of the current period.
  Log::ReceiverStats GetLogStats();
  // Replaces the host name by the reverse lookup of the address, once. Lookup thread; blocks.
  void ResolveHostname();

  // Output rate in bits per second (recent: the last 10 seconds); 0 without a response.
  std::uint64_t GetBitrate(bool recent);
  // The mount the listener asked for and is counted on.
  std::shared_ptr<Mount> GetMount();
  // The path of the fallback mount being played; empty when it plays its own mount.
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
  // How long a waiting long poll goes without a pass: its change test runs again then, in case
  // a change was not told, and a peer that left unseen by the connection watch is found. Every
  // change of what it compares is told, and the watch tells of the peer's end, so this is long.
  // Tests shorten or lengthen it.
  static std::atomic<std::int64_t> change_recheck_ms;
  friend class ReceiverStreamPeer;

  // The request phase of a pass in READING_REQUEST; `now` is the pass's start.
  void request_phase(time_t now);
  // The legacy ICY source login on the first line of the request.
  void icy_login();
  // Ends a connection whose first line is neither a request nor an ICY login (`problem` says
  // why, for the log): "invalid password" to a line with a colon, an encoder's, 400 to others.
  void refuse_first_line(const std::string& problem);
  // Answers the short 429 to a request whose login is held (server/LoginThrottle.h), where
  // its answer needs an account, and ends the connection.
  void refuse_held_off_login();
  // Checks the request's credentials against the accounts, counting a failure, and takes the
  // account they name; false, with the refusal under way, while their login is held.
  bool check_account();
  // Hands the encoder's connection (after its header block) to a pushed source.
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
  void admit_listener(const std::shared_ptr<Mount>& asked, const std::shared_ptr<Mount>& fallback);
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
  // Whether the listener may play `fallback`: the mount it is counted on always; another mount
  // when that mount admits it (Mount::AdmitAsFallback, whose notification call is queued unless
  // `wait`; ASKING until it answers, which wakes the receiver). A refusal is kept for the
  // connection's life, so a listener waiting on a silent mount asks once, not on every pass; an
  // admission until the listener leaves that fallback (release_fallbacks).
  Mount::FallbackTicket::State may_play(const std::shared_ptr<Mount>& fallback, bool wait);
  // Gives up every admission to a fallback (asked or granted) but that of `keep`: the listener
  // left that fallback or needs it no longer. Refusals stay.
  void release_fallbacks(const Mount* keep);
  // Plays `fallback`, still counted on its own mount; the fallback left, if any, is released.
  void move_to_fallback(const std::shared_ptr<Mount>& fallback);
  // Back to the mount it is counted on, releasing the fallback.
  void return_to_own_mount();
  // One streaming pass step with a source: join a buffer, write the queue, apply the limits.
  void stream_packets(time_t now);
  // Writes the queued packets; answers whether the queue was empty at the last look.
  bool write_queued(time_t now);
  void leave_buffer();
  void join_buffer(const std::shared_ptr<PacketBuffer>& buffer, PacketBuffer::Join join);
  // Plays a new source of the mount from its present moment: a listener already playing has a
  // player's buffer. A changed title is a song change at `now`.
  void follow_source(const std::shared_ptr<Source>& source, time_t now);
  // Whether the receiver plays the mount's intro: it listens to a buffer that is no source's.
  bool playing_intro() const;
  // Whether the time limit that the reply of the fallback played gave has run out by `now`.
  bool fallback_time_out(time_t now) const;
  // packet_metadata becomes the song: an access record for the one that ends, then the writer.
  void song_change(time_t now);
  // Starts a fresh request on the connection after an HTTP answer to a keep-alive request.
  void keep_alive_restart();
  // Replaces the request by a fresh one on the same connection and reads again.
  void start_fresh_request();
  // A pending panel answer, offered again.
  void continue_panel();
  // A pending answer that waits for a change of the statistics (the long poll) waits for that,
  // its peer (woken by the connection watch) or the recheck, not the next cycle; `seen` is the
  // count of changes read before its change test. Other pending answers keep their pass on every
  // cycle.
  void wait_for_change(std::uint64_t seen);
  void end_change_wait();
  // Ends a pass whose request waits for more bytes (of its header or its body): woken by the
  // connection watch when they come (or the peer ends), and passed again when a time limit of the
  // request phase falls due; without the watch, the connection is tested every few
  // milliseconds.
  void wait_for_request_bytes(time_t now);
  // Milliseconds from `now` until a time limit of the request phase can end the wait: the
  // header's deadline, the 408 of the connection's lifetime, or a second for a body, whose
  // no-progress limit is the request's own.
  std::int64_t request_recheck_ms(time_t now) const;
  // The connection watch wakes the receiver when its connection becomes readable (bytes, the peer's
  // end, an error), from now until end_read_wake; false when the watch does not run.
  bool wake_on_read();
  void end_read_wake();
  // The streaming pass of a serving listener.
  void streaming_pass();
  // Ends the connection: leaves buffer and mount, sends the rest, leaves the registry.
  void closing_sequence();
  // Leaves the mount the receiver is counted on.
  void leave_mount();
  // A new response with that status becomes the current one (under info_lock).
  std::shared_ptr<Response> new_response(unsigned short code, std::string reason = "");
  // Sends what the connection takes of the current answer's rest; true when nothing is left.
  // Otherwise the pass ends waiting for room (closing on failure), so the next request is not
  // read before the answer to the last one is out.
  bool answer_sent();
  // Ends the pass waiting for the connection to be ready for `events` (POLLOUT: room to send,
  // POLLIN: bytes to read): room to send is told by the connection watch, which wakes the receiver;
  // otherwise (and without the watch) the connection is tested every few milliseconds (wait_fd).
  // The pass after `recheck_ms` comes in any case.
  void wait_for(short events, std::int64_t recheck_ms);
  // Milliseconds until the current answer's no-progress limit can end a wait for room to send.
  std::int64_t room_recheck_ms(time_t now) const;
  // A streaming listener whose connection takes no more waits for room to send, its queue
  // passing the limit (OnNewLink wakes it), or the pass at which a time limit falls due.
  void wait_for_stream_room(time_t now);
  // The connection watch wakes the receiver once when its connection has room to send (or its peer
  // ended); false when the watch does not run. end_write_wake forgets one not yet called.
  bool wake_on_write();
  void end_write_wake();
  // A panel answer that the connection has not taken whole becomes the current response, so
  // its rest goes out on later passes.
  void keep_panel_answer();
  // The text of a refusal page for the current request (empty without the panel).
  std::string error_page(int code, const std::string& title, const std::string& message);
  void set_status(ReceiverStatus new_status);
  // The delay of the next poll once no pass is queued or running.
  long long next_poll_delay();
  // Asks the pool for the next poll at the end of a pass (or of a run that found the process
  // lock taken), once `scheduled` is cleared.
  void ask_next_poll();
  // The one-byte peek that starts a pass, or SOCKET_WOULDBLOCK without one when the read
  // watch knows nothing came. A waiting long poll's connection is not peeked: bytes sent behind
  // its request would hide the peer's end, which it is told of whatever came before, and more
  // of them than a request header may hold end it (SOCKET_CLOSED).
  int peek_connection();

  std::atomic<std::uint8_t> scheduled{0};
  std::atomic<bool> kicked{false};
  // WakePending came since the pass began.
  std::atomic<bool> pending_woken{false};
  std::atomic<ReceiverStatus> status{ReceiverStatus::READING_REQUEST};
  std::atomic<bool> vip{false};
  // Serving a stream, not a panel answer; set once by a pass, read by any worker.
  std::atomic<bool> streaming{false};
  // What the connection watch does for the connection: nothing, marks for a plain streaming
  // connection's peeks, or wake-ups of a long poll or a request waiting for its bytes (the
  // receiver is their owner). process_lock.
  enum class ReadWatchUse : std::uint8_t { NONE, MARKS, WAKES };
  ReadWatchUse read_watch = ReadWatchUse::NONE;
  // A long poll waits for a change (StatsWatch) and its peer (ConnectionWatch); process_lock.
  bool change_waiting = false;
  std::atomic<std::int64_t> poll_countdown{0};
  // The connection's descriptor while the receiver waits for it to be ready for wait_events
  // (room for an answer's rest, or more of a body), else -1. Set at the end of a pass and
  // cleared at the start of the next; the manager tests it between passes only, while the
  // receiver still holds the connection open.
  std::atomic<int> wait_fd{-1};
  std::atomic<std::uint8_t> wait_events{0};
  // Whether a write wake-up is registered (ROOM), and whether the receiver is a streaming
  // listener waiting for room whose queue passing its limit wakes it (STREAM_ROOM, which
  // OnNewLink turns to ROOM when it wakes it).
  enum RoomWait : std::uint8_t { NO_ROOM_WAIT = 0, ROOM = 1, STREAM_ROOM = 2 };
  std::atomic<std::uint8_t> room_wait{NO_ROOM_WAIT};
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
  std::uint64_t time_limit = 0;
  // The identifier, kept in place (GenerateUuid's texts are at most kMaxUuidLength bytes), and
  // the one-byte fields that fill the rest of its eight bytes.
  std::array<char, kMaxUuidLength> uuid{};
  std::uint8_t uuid_size = 0;
  bool extended = false;
  // Registered with a mount as a listener (own_mount when set, else mount); only then may the
  // switching operations attach the receiver to a buffer again.
  bool registered = false;
  // The response of the closing sequence has been ended (Response::Disconnect) once.
  bool response_ended = false;
  std::shared_ptr<MediaWriter> writer;
  std::shared_ptr<METADATA> last_metadata;
  std::shared_ptr<METADATA> packet_metadata;
  std::shared_ptr<Mount> mount;
  std::shared_ptr<Mount> own_mount;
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
  // The fallback mounts asked by may_play and their answers; process_lock. Made on the first
  // question, as few listeners ever reach a fallback.
  struct FallbackVerdict {
    std::weak_ptr<Mount> fallback;
    std::shared_ptr<Mount::FallbackTicket> ticket;
  };
  std::unique_ptr<std::vector<FallbackVerdict>> fallback_verdicts;
  const Clock clock;
  // Bytes of the latest burst still in the queue; they do not count against kMaxQueuedBytes.
  // Written by the pass, read by OnNewLink.
  std::atomic<std::uint64_t> burst_bytes{0};

  int buffer_index = -1;
  // The read result of the current pass (0 when the pass did not read).
  int read_result = 0;
};
