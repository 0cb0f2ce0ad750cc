#pragma once
// PacketBuffer: the packet store of one stream. On the thread that feeds it, the buffer pulls
// bytes from its reader into a fixed read window, lets the cutter (read_packet) cut whole
// packets from the front of the window, stamps each packet with the metadata that became current
// at it, keeps the most recent packets up to a byte limit and hands every new packet to its
// listeners. The class itself is the generic cutter (500-byte pieces); format cutters derive
// from it and override read_packet only.
//
// Ownership: always made with std::make_shared. The buffer holds a shared pointer to each
// listener and a listener usually holds one to the buffer: the pair is broken only by
// RemoveListener (or the buffer's destruction), so a listener must leave every buffer it joined.
// A started buffer is also held by the thread pool until SignalStop withdraws it.
//
// Modes: not started (construction, or after SignalStop): add calls the listeners directly on
// the feeding thread, listener changes apply at once. Started (Start): add only queues the
// packet, RemoveListener queues the change, and a pool pass (Process) applies the removals and
// hands the packets on, so a slow listener never holds up the feeding thread.
// SignalStop applies the removals and hands on the packets still queued before it returns.
//
// Threads: FillBuffer, read_packet, advance_buffer and add run on the one feeding thread (the
// read window, read_length, error_number and the format members belong to it). Poll runs on the
// pool's manager or the thread that has work for the buffer; Process one at a time
// (`processing`), on a worker, or on that thread itself while nobody listens; Start,
// SignalStop, AddListener, RemoveListener and the accessors on any thread.
//
// Locks, in this order: `buffer_lock` (the kept packets, the limit, the metadata members;
// held for the whole of add, so also while add calls listeners directly), `listener_lock` (the
// listener list in both modes, the mode change, the last packet and header group handed on),
// then a queue's own lock. OnNewLink and OnNewPacket run with one of these held in some paths and
// must take none of them (the thread pool's, which take nothing else, they may).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ThreadPool.h"
#include "core/concurrent_queue.h"
#include "core/spinlock.h"
#include "packet/Buffer.h"
#include "packet/PacketLink.h"

class MediaReader;

// A receiver of a buffer's packets. Held as std::shared_ptr<PacketBufferListener> made from the
// implementing object's own shared pointer (no virtual destructor by design).
class PacketBufferListener {
public:
  // Called once per packet, in the order the packets were added, on a pool worker, on the
  // feeding thread or on a joining listener's thread, possibly with a buffer lock held: an
  // implementation only queues the packet and takes no lock of the buffer.
  virtual void OnNewPacket(std::shared_ptr<Buffer>& packet) = 0;
  // The same call with the packet's link in the buffer's chain (a replay's own chain for the
  // packets of a burst), for a listener that queues links; by default the packet alone goes on.
  virtual void OnNewLink(const std::shared_ptr<PacketLink>& link) {
    std::shared_ptr<Buffer> packet = link->packet;
    OnNewPacket(packet);
  }

protected:
  ~PacketBufferListener() = default;
};

class PacketBuffer : public std::enable_shared_from_this<PacketBuffer>, public ThreadPoolWork {
public:
  // Result of FillBuffer, returned as int.
  enum FillResult : int {
    PACKET = 0,        // a packet was cut
    END_OF_STREAM = 1, // the reader reported the end of the stream
    FAILED = 2,        // error, time-out, a full window without a packet, or an oversized packet
  };

  // Limit of the generic buffer a source makes for an unrecognised content type.
  static constexpr unsigned long kGenericPacketBufferLimit = 1048576;
  // Size of the generic cutter's packets.
  static constexpr unsigned int kGenericPacketSize = 500;
  // Initial size of the read window.
  static constexpr std::size_t kReadWindowSize = 8192;
  // A stream that delivers bytes but no packet for this long times out.
  static constexpr double kNoPacketTimeoutSeconds = 60;
  // The limit is raised for packets that do not fit beside the newest Ogg header group, but
  // never beyond this: a peer that keeps sending header pages ends its stream instead.
  static constexpr std::uint64_t kMaxRaisedLimit = 16ULL * 1024 * 1024;
  // A started buffer whose packets not yet handed on exceed this stops reading until the pool
  // has handed them on: a source faster than the distribution is throttled, not queued.
  static constexpr std::uint64_t kMaxUndistributedBytes = 2ULL * 1024 * 1024;
  // Up to this many listeners, the thread that adds a packet runs the pass itself: handing a
  // few queue pushes to a worker costs more in wake-ups than the pushes do.
  static constexpr std::size_t kPassOnFeederListeners = 128;
  // A source held back this long by a distribution that does not catch up is ended.
  static constexpr double kDistributionStallSeconds = 15;
  // The stream's title changes at most once in this interval: every listener logs each change
  // it gets, so an encoder changing it with every frame would fill the disk. A later change
  // within the interval replaces the one held back, which rides on the first packet after it.
  // A stream whose frames tell their duration counts the interval in its own time, others by
  // the clock: a source that delivers a stretch faster than it plays (a relay reading its
  // upstream's burst) keeps every title of that stretch that its own time spaces apart. Once
  // such a stream shows that it floods, by a change within the interval of its own time or by
  // running more than kMaxTitleLead ahead of the clock (an encoder sending faster than it
  // plays), the clock holds it too: from then on it changes at most kTitleBurst times at once
  // and once an interval on average.
  static constexpr std::chrono::milliseconds kMinTitleInterval{250};
  static constexpr double kTitleBurst = 8;
  // More than a relay reads at once from its upstream's burst, which is seconds of the stream.
  static constexpr std::chrono::milliseconds kMaxTitleLead{60000};
  // Links made beyond the kept count for a joining listener's replay, for packets added while
  // it waits for the locks.
  static constexpr std::size_t kReplaySpareLinks = 4;
  // A packet of a known span that comes faster than it plays ends where the stream's pace has it
  // (Buffer::ends_us), but at most this far after it arrived: an encoder that ends flushes about
  // a page at once, and more is a backlog of older audio.
  static constexpr std::chrono::microseconds kMaxPaceLead{4000000};

  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `limit` 0 keeps every packet.
  PacketBuffer(std::shared_ptr<MediaReader> reader, unsigned long limit);
  virtual ~PacketBuffer();
  PacketBuffer(const PacketBuffer&) = delete;
  PacketBuffer& operator=(const PacketBuffer&) = delete;

  // --- Listener side ---

  // Puts the buffer on the thread pool (once) and refreshes last_read_time. Throws
  // std::bad_weak_ptr when the buffer is not owned by a shared pointer.
  void Start();
  // Withdraws a started buffer from the pool; applies queued removals and hands on
  // queued packets first. Nothing on a buffer that is not started. Any thread.
  void SignalStop() override;
  // HIGH when a packet or a removal waits and no pass is queued or running, else NONE.
  // Any thread (the feeding thread asks it too, by ThreadPool::PollHere).
  ThreadPool::Priority Poll(long long elapsed_ms) override;
  // A pass hands on what came since the last one: a packet or two.
  bool Brief() override { return true; }
  // Polled only when woken: by a queued packet or removal, or by the end of a pass
  // that leaves work queued.
  long long PollDelayMs() override;
  // One distribution pass: apply the removals, hand on the queued packets.
  void Process() override;
  // Where a joining listener's stream begins.
  enum class Join {
    NEXT,    // the next packet handed on
    PRESENT, // the next packet, after the header pages of the newest header group handed on
             // (an Ogg stream's, which a player needs before any page of it); as NEXT without
    BURST,   // every kept packet already handed on, then the next
  };
  // Joins a listener (listed once) at once, in both modes. Packets replayed (BURST, PRESENT) go
  // to it first, oldest first, on the calling thread; the next packet it gets is the one after
  // the last handed on.
  void AddListener(std::shared_ptr<PacketBufferListener> listener, Join join);
  // Leaves; an absent listener is ignored.
  void RemoveListener(std::shared_ptr<PacketBufferListener> listener);

  // --- Filling and keeping ---

  // One filling step on the feeding thread: cuts at most one packet; every result but PACKET
  // drops the unread bytes. Before it reads, it waits while more than kMaxUndistributedBytes
  // wait to be handed on (FAILED with ENOBUFS and a log line after
  // kDistributionStallSeconds).
  int FillBuffer();

  void SetPacketBufferSize(unsigned int limit);
  // A record from outside (a title update). True when it is let in at once: it is stamped
  // once, on the next packet that gets no record of the stream's own, and does not become the
  // buffer's current metadata. False within kMinTitleInterval of the last change: it is held
  // back like a change of the stream's own and rides when the interval has passed.
  bool SetMetaData(std::shared_ptr<METADATA> record);
  // The stream's own current record (from the reader or the cutter), also while held back.
  std::shared_ptr<METADATA> GetMetaData();
  // The change let in last, from any origin: what listeners have or get with the next packet.
  std::shared_ptr<METADATA> GetStampedMetaData();
  // Whether a title change has been held back by kMinTitleInterval since the buffer was made.
  bool TitleChangesHeldBack();
  // The clock of the title interval (null: the steady clock): a stream without frame durations
  // counts the interval by it, a timed one what it may change at once. Before the first packet.
  void SetTitleClock(Clock clock);
  // Tests of framing and cutting set 0, so that every change rides where it arrived; applies to
  // every buffer from the next change on.
  static void SetTitleInterval(std::chrono::milliseconds interval);
  // System error number of the last failed fill (110 for the time-outs).
  std::uint32_t SocketError();
  // Why the last fill failed when the connection did not say it: the stream's bytes were
  // refused or made no packet, or the listeners fell behind. Empty when SocketError holds the
  // cause. Feeding thread.
  const std::string& FailureReason();
  // Where the audio of the last packet of a known span handed on ends (Buffer::ends_us); 0
  // when none was. Any thread.
  std::int64_t PacedTo() const { return paced_to_us.load(std::memory_order_relaxed); }
  // Kept bytes and count; read without the lock, so a value of the previous add is possible.
  std::uint64_t GetBufferSize();
  std::uint64_t GetBufferCount();
  std::vector<std::shared_ptr<Buffer>> GetBufferSnapShot();
  std::uint32_t GetAudioFrequency();
  std::uint16_t GetNumAudioChannels();
  double GetFrameTime();
  // Empties the read window, clears the error and resets the reader. Not during a fill.
  void Resync();
  // The codecs of the stream's current part as the cutter tells them ("Vorbis"; "Vorbis and
  // Theora" for a part that carries both), for a format whose content type does not name its
  // codec; "" when the cutter tells none, or none yet. Any thread.
  virtual std::string Codecs() const;

protected:
  // The cutter: cuts at most one packet from read_buffer[0, read_length), hands it to add and
  // answers true; false when it needs more bytes. Called only by FillBuffer with bytes filled.
  virtual bool read_packet();
  // What the cutter cuts ("MPEG audio frame"), for the reason of a stream that made none.
  virtual const char* unit_name() const;
  // Takes the first `n` filled bytes off the window (the window keeps its size). Empty and
  // unchanged when `n` is 0 or more than is filled.
  std::vector<char> advance_buffer(unsigned int n);
  // Trims, stamps metadata, keeps the packet and hands it on. Feeding thread.
  void add(std::shared_ptr<Buffer> packet);
  // Recounts kept_bytes from the kept packets; buffer_lock held.
  void resync_packet_buffer_size();
  // Frame-header byte `offset` after `position`, range-checked against the bytes themselves (the
  // check does not wrap for positions near the top of the range); past the end it throws
  // std::out_of_range like vector::at. Pure; any thread.
  static unsigned char header_byte(std::string_view bytes, unsigned long position,
                                   unsigned long offset);

  std::atomic<time_t> last_read_time;
  spinlock buffer_lock;
  std::shared_ptr<MediaReader> reader;
  std::vector<char> read_buffer;
  std::uint64_t read_length = 0;
  // Guarded by buffer_lock except on the feeding thread, where cutters may read and raise it.
  std::uint64_t packet_buffer_size;
  std::atomic<std::uint64_t> kept_bytes{0};
  std::atomic<std::uint64_t> kept_count{0};
  std::shared_ptr<METADATA> metadata;
  std::shared_ptr<METADATA> pending_metadata;
  // The change waiting for kMinTitleInterval to pass, the change let in last and when.
  std::shared_ptr<METADATA> held_metadata;
  std::shared_ptr<METADATA> stamped_metadata;
  std::optional<std::chrono::steady_clock::time_point> stamped_at;
  // Milliseconds of the stream added so far (frames of a known duration) and where the last
  // change was let in; the changes such a stream may still make at once, as of `credit_at`.
  double stream_ms = 0;
  double stamped_at_ms = 0;
  double title_credit = kTitleBurst;
  std::optional<std::chrono::steady_clock::time_point> credit_at;
  // The moment and the stream's place from which its lead over the clock is measured, and
  // whether it has shown that it floods (the clock holds its changes from then on).
  std::chrono::steady_clock::time_point lead_from;
  double lead_from_ms = 0;
  bool titles_flood = false;
  std::atomic<bool> titles_held{false};
  Clock title_clock;
  static std::atomic<long long> title_interval_ms;
  std::uint32_t error_number = 0;
  std::atomic<std::uint32_t> audio_frequency{0};
  std::atomic<std::uint16_t> num_audio_channels{0};
  std::atomic<double> frame_time{0};
  std::atomic<bool> started{false};
  std::atomic<bool> processing{false};
  // Listed with the pool by Start: only then does a wake-up queue the pass straight away.
  std::atomic<bool> pooled{false};
  std::deque<std::shared_ptr<Buffer>> packets;
  // Sequence number of the last packet added (buffer_lock) and of the last one handed to the
  // listeners (listener_lock): a joining listener's burst is the kept packets up to the latter.
  std::uint64_t added_count = 0;
  std::uint64_t handed_on_through = 0;
  // The pages of the newest header group handed on (listener_lock), replayed by a join at the
  // present: what is still queued follows them, an older link's pages before a newer group's.
  std::vector<std::shared_ptr<Buffer>> handed_header_pages;
  // The link of the packet handed on last (listener_lock): the next one is chained to it.
  std::shared_ptr<PacketLink> last_link;
  // Set with the packet of a known span handed on last (listener_lock), read by PacedTo.
  std::atomic<std::int64_t> paced_to_us{0};
  // Microseconds of the stream's packets of a known span so far, and how far behind the clock
  // they come (Buffer::ends_us); feeding thread.
  std::int64_t timed_audio_us = 0;
  std::int64_t timed_lag_us = 0;
  std::int64_t timed_arrival_us = 0;
  bool timed_lag_known = false;
  spinlock listener_lock;
  std::vector<std::shared_ptr<PacketBufferListener>> listeners;
  // Listeners that left a started buffer, taken off the list by the next pass.
  concurrent_queue<std::shared_ptr<PacketBufferListener>> removals;
  concurrent_queue<std::shared_ptr<Buffer>> distribution_queue;
  // Bytes of the packets in distribution_queue; raised before a push, lowered after a pop.
  std::atomic<std::uint64_t> undistributed_bytes{0};

private:
  // listener_lock held. The listeners removed go to `released`, so that a last
  // reference is dropped only after the lock is freed (a listener's destructor may come back).
  void apply_removals(std::vector<std::shared_ptr<PacketBufferListener>>& released);
  void deliver_queued_packet_locked(const std::shared_ptr<Buffer>& packet);
  // Marks the packet handed on and chains it to the one before. listener_lock held.
  std::shared_ptr<PacketLink> link_handed_locked(const std::shared_ptr<Buffer>& packet);
  // Whether kMinTitleInterval has passed since the last change let in; if so, a change is let
  // in now. buffer_lock held.
  bool title_interval_passed();
  // The same for a stream of frames of a known duration, at `now`. buffer_lock held.
  bool timed_title_interval_passed(std::chrono::steady_clock::time_point now, double span);
  // Asks the pool to poll this buffer at once. No lock of the buffer held.
  void wake_pass();
  // The throttle of FillBuffer: false when the distribution stalled for too long.
  bool wait_for_distribution();
  // Set by add when a packet would raise the limit beyond kMaxRaisedLimit; FillBuffer then
  // ends the stream. Feeding thread.
  bool oversized_packet = false;
  // Feeding thread: the reason of the last failed fill (see FailureReason).
  std::string failure_reason;
  // Ends a fill with FAILED for `reason` (empty: the error number tells it).
  int failed(std::string reason);
};
