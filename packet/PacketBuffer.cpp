#include "packet/PacketBuffer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>
#include <thread>

#include "core/Log.h"
#include "core/OSTools.h"
#include "packet/MediaReader.h"
#include "server/Socket.h"

std::atomic<long long> PacketBuffer::title_interval_ms{kMinTitleInterval.count()};

void PacketBuffer::SetTitleInterval(std::chrono::milliseconds interval) {
  title_interval_ms.store(interval.count());
}

PacketBuffer::PacketBuffer(std::shared_ptr<MediaReader> reader_in, unsigned long limit)
    : last_read_time(time(nullptr)), reader(std::move(reader_in)), read_buffer(kReadWindowSize, 0),
      packet_buffer_size(limit) {}

PacketBuffer::~PacketBuffer() = default;

// --- Listener side ---

void PacketBuffer::Start() {
  last_read_time.store(time(nullptr));
  std::lock_guard<spinlock> guard(listener_lock);
  if (started.load()) {
    return;
  }
  // ThreadPool::Add only takes the pool's own queue lock, so it may run under ours.
  ThreadPool::Add(shared_from_this());
  pooled.store(true);
  started.store(true);
}

void PacketBuffer::SignalStop() {
  std::shared_ptr<PacketBuffer> self;
  std::vector<std::shared_ptr<PacketBufferListener>> released;
  {
    // buffer_lock keeps add out until the queued work is handed on, so no packet added after
    // the stop overtakes one still queued; listener_lock waits for a pass's current packet.
    std::lock_guard<spinlock> buffer_guard(buffer_lock);
    std::lock_guard<spinlock> listener_guard(listener_lock);
    if (!started.exchange(false)) {
      return;
    }
    pooled.store(false);
    // A dropped removal would keep the listener and this buffer alive for ever, and dropped
    // packets would leave a gap in every listener's stream.
    apply_removals(released);
    std::shared_ptr<Buffer> packet;
    while (distribution_queue.try_pop(packet)) {
      deliver_queued_packet_locked(packet);
    }
    self = shared_from_this();
  }
  ThreadPool::Remove(self);
}

long long PacketBuffer::PollDelayMs() { return ThreadPool::kWaitForWake; }

ThreadPool::Priority PacketBuffer::Poll(long long /*elapsed_ms*/) {
  if (processing.exchange(true)) {
    return ThreadPool::Priority::NONE;
  }
  if (!distribution_queue.empty() || !removals.empty()) {
    return ThreadPool::Priority::HIGH;
  }
  processing.store(false);
  return ThreadPool::Priority::NONE;
}

void PacketBuffer::Process() {
  std::vector<std::shared_ptr<PacketBufferListener>> released;
  {
    std::lock_guard<spinlock> guard(listener_lock);
    apply_removals(released);
  }
  released.clear();
  // One packet per hold of listener_lock, so that a stop or a join waits for one packet's walk
  // at most, and a packet taken off the queue is always handed on before a stop completes.
  for (;;) {
    std::lock_guard<spinlock> guard(listener_lock);
    std::shared_ptr<Buffer> packet;
    if (!distribution_queue.try_pop(packet)) {
      break;
    }
    deliver_queued_packet_locked(packet);
  }
  processing.store(false);
  // Work queued while this pass ran was refused by Poll (processing was set): ask again.
  if (!distribution_queue.empty() || !removals.empty()) {
    wake_pass();
  }
}

void PacketBuffer::AddListener(std::shared_ptr<PacketBufferListener> listener, Join join) {
  if (!listener) {
    return;
  }
  std::vector<std::shared_ptr<PacketBufferListener>> released;
  // The replay's links are made before the locks are taken: made under them, a crowd joining at
  // once kept each other and the buffer's passes spinning. The count read here may be short by
  // what is added meanwhile; the rest is made under the locks. A join at the present replays a
  // few header pages at most, so it makes none ahead.
  std::vector<std::shared_ptr<PacketLink>> replay;
  if (join == Join::BURST) {
    replay.resize(kept_count.load() + kReplaySpareLinks);
    for (auto& link : replay) {
      link = std::make_shared<PacketLink>(nullptr);
    }
  }
  std::size_t replayed = 0;
  {
    // buffer_lock keeps add out and listener_lock a pass's next packet, so the replay ends at the
    // last packet handed on and the listener is listed before the next one goes out: no gap
    // and no packet twice between the replay and the stream.
    std::unique_lock<spinlock> buffer_guard(buffer_lock);
    std::lock_guard<spinlock> guard(listener_lock);
    const auto take = [&](const std::shared_ptr<Buffer>& packet) {
      if (replayed == replay.size()) {
        replay.push_back(std::make_shared<PacketLink>(nullptr));
      }
      replay[replayed]->packet = packet;
      if (replayed > 0) {
        replay[replayed - 1]->next = replay[replayed];
      }
      ++replayed;
    };
    if (join == Join::BURST) {
      for (const auto& packet : packets) {
        if (packet->sequence <= handed_on_through) {
          take(packet);
        }
      }
    } else if (join == Join::PRESENT) {
      for (const auto& packet : handed_header_pages) {
        take(packet);
      }
    }
    // The replay's chain leads on to the buffer's, through the link of the last packet handed
    // on: a queue follows it only where the replay ends at that packet.
    if (replayed > 0) {
      replay[replayed - 1]->next = last_link;
    }
    buffer_guard.unlock();
    // A removal of this listener still queued would otherwise undo the join.
    apply_removals(released);
    if (std::find(listeners.begin(), listeners.end(), listener) == listeners.end()) {
      for (std::size_t i = 0; i < replayed; ++i) {
        listener->OnNewLink(replay[i]);
      }
      listeners.push_back(std::move(listener));
    }
  }
  // The links left over go here, unlocked.
  // A last reference of a listener whose queued removal was applied is dropped here, unlocked.
}

void PacketBuffer::RemoveListener(std::shared_ptr<PacketBufferListener> listener) {
  if (!listener) {
    return;
  }
  std::shared_ptr<PacketBufferListener> removed;
  {
    std::unique_lock<spinlock> guard(listener_lock);
    if (started.load()) {
      removals.push(std::move(listener));
      guard.unlock();
      wake_pass();
      return;
    }
    for (auto it = listeners.begin(); it != listeners.end(); ++it) {
      if (*it == listener) {
        removed = std::move(*it);
        listeners.erase(it);
        break;
      }
    }
  }
  // `removed` may be the last owner of the listener: it is released here, outside the lock.
}

void PacketBuffer::apply_removals(std::vector<std::shared_ptr<PacketBufferListener>>& released) {
  std::shared_ptr<PacketBufferListener> leaving;
  while (removals.try_pop(leaving)) {
    auto it = std::find(listeners.begin(), listeners.end(), leaving);
    if (it != listeners.end()) {
      released.push_back(std::move(*it));
      listeners.erase(it);
    }
    released.push_back(std::move(leaving));
  }
}

void PacketBuffer::deliver_queued_packet_locked(const std::shared_ptr<Buffer>& packet) {
  undistributed_bytes.fetch_sub(packet->size);
  const std::shared_ptr<PacketLink> link = link_handed_locked(packet);
  for (const auto& listener : listeners) {
    listener->OnNewLink(link);
  }
}

std::shared_ptr<PacketLink>
PacketBuffer::link_handed_locked(const std::shared_ptr<Buffer>& packet) {
  handed_on_through = packet->sequence;
  if (packet->ends_us != 0) {
    paced_to_us.store(packet->ends_us, std::memory_order_relaxed);
  }
  if (packet->header_group != 0) {
    if (!handed_header_pages.empty() &&
        handed_header_pages.front()->header_group != packet->header_group) {
      handed_header_pages.clear();
    }
    handed_header_pages.push_back(packet);
  }
  auto link = std::make_shared<PacketLink>(packet);
  // Set before anyone is handed the new link, so every holder of the old one can follow it.
  if (last_link) {
    last_link->next = link;
  }
  last_link = link;
  return link;
}

// --- Filling and keeping ---

int PacketBuffer::FillBuffer() {
  const time_t start = time(nullptr);
  for (;;) {
    if (read_length > 0 && read_packet()) {
      if (oversized_packet) {
        oversized_packet = false;
        error_number = ENOBUFS;
        return failed("Packet buffer limit would exceed " +
                      DataSizeToString(kMaxRaisedLimit, false));
      }
      return PACKET;
    }
    if (read_length >= read_buffer.size()) {
      return failed(std::string("No ") + unit_name() + " in " + std::to_string(read_buffer.size()) +
                    " bytes of input");
    }
    if (!reader) {
      return failed("No input reader");
    }
    if (!wait_for_distribution()) {
      error_number = ENOBUFS;
      return failed("Packet distribution has not kept up with the source");
    }
    const int result =
        reader->Read(read_buffer.data(), read_length, read_buffer.size() - read_length);
    if (result == SOCKET_CLOSED) {
      read_length = 0;
      return END_OF_STREAM;
    }
    if (result < 0) {
      // A reader that refused the stream's bytes says why; the connection's error number (a
      // stale one, often) would not.
      if (const char* refused = reader->TakeFailureReason()) {
        return failed(refused);
      }
    }
    if (result == SOCKET_WOULDBLOCK) {
      error_number = ETIMEDOUT;
      return failed("");
    }
    if (result < 0) {
      if (std::shared_ptr<Socket> socket = reader->GetSocket()) {
        error_number = static_cast<std::uint32_t>(socket->GetLastError());
      }
      return failed(error_number == 0 ? "Read failed" : "");
    }
    const time_t now = time(nullptr);
    last_read_time.store(now);
    // A reader that answers more than it was asked for must not push the window past its end.
    read_length = std::min<std::uint64_t>(read_length + static_cast<std::uint64_t>(result),
                                          read_buffer.size());
    if (difftime(now, start) >= kNoPacketTimeoutSeconds) {
      error_number = ETIMEDOUT;
      return failed(std::string("No ") + unit_name() + " in " +
                    std::to_string(static_cast<int>(kNoPacketTimeoutSeconds)) +
                    " seconds of input");
    }
  }
}

int PacketBuffer::failed(std::string reason) {
  read_length = 0;
  failure_reason = std::move(reason);
  return FAILED;
}

const char* PacketBuffer::unit_name() const { return "packet"; }

std::string PacketBuffer::Codecs() const { return {}; }

const std::string& PacketBuffer::FailureReason() { return failure_reason; }

bool PacketBuffer::wait_for_distribution() {
  if (undistributed_bytes.load() <= kMaxUndistributedBytes) {
    return true;
  }
  const auto begun = std::chrono::steady_clock::now();
  // A stop hands every queued packet on, so the wait ends with it too.
  while (started.load() && undistributed_bytes.load() > kMaxUndistributedBytes) {
    const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - begun;
    if (waited.count() >= kDistributionStallSeconds) {
      LogWrite(Log::Level::NORMAL)
          << "Packet distribution has not kept up with the source for "
          << static_cast<int>(kDistributionStallSeconds) << " seconds, ending stream." << std::endl;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool PacketBuffer::read_packet() {
  if (read_length <= kGenericPacketSize) {
    return false;
  }
  auto packet = std::make_shared<Buffer>();
  packet->data = advance_buffer(kGenericPacketSize);
  packet->size = packet->data.size();
  add(packet);
  return true;
}

std::vector<char> PacketBuffer::advance_buffer(unsigned int n) {
  if (n == 0 || n > read_length) {
    return {};
  }
  std::vector<char> taken(read_buffer.begin(), read_buffer.begin() + n);
  read_buffer.erase(read_buffer.begin(), read_buffer.begin() + n);
  read_buffer.insert(read_buffer.end(), n, 0);
  read_length -= n;
  return taken;
}

void PacketBuffer::add(std::shared_ptr<Buffer> packet) {
  if (!packet) {
    return;
  }
  std::unique_lock<spinlock> guard(buffer_lock);

  // Trimming: room wraps when the packet is larger than the limit, so such a packet (and any
  // packet under a limit of 0) is kept without dropping anything.
  const std::uint64_t room = packet_buffer_size - packet->size;
  std::uint64_t kept = kept_bytes.load();
  if (packet->size != packet_buffer_size && room < kept) {
    std::size_t position = 0;
    bool have_group = false;
    std::int64_t group = 0;
    // Whether `next` (a kept packet or the new one) begins a later header group than the
    // remembered one.
    const auto opens_later_group = [&](const Buffer& next) {
      return have_group && next.header_group != 0 && next.header_group != group;
    };
    // Drops what is in front of the position: only the remembered group's header pages, since
    // ordinary packets were removed as they were met.
    const auto drop_group = [&] {
      for (std::size_t i = 0; i < position; ++i) {
        kept -= packets[i]->size;
      }
      packets.erase(packets.begin(), packets.begin() + static_cast<std::ptrdiff_t>(position));
    };
    while (room < kept) {
      if (position >= packets.size()) {
        // Only header pages are left: those of the remembered group go below when the new
        // packet opens a later one, and those of the newest group cannot go.
        if (opens_later_group(*packet)) {
          break;
        }
        const std::uint64_t raised = packet_buffer_size + packet->size;
        if (raised > kMaxRaisedLimit) {
          LogWrite(Log::Level::NORMAL)
              << "Large Packet detected.  PacketBuffer Size Limit would exceed "
              << DataSizeToString(kMaxRaisedLimit, false) << ", ending stream." << std::endl;
          oversized_packet = true;
          resync_packet_buffer_size();
          kept_count.store(packets.size());
          return;
        }
        packet_buffer_size = raised;
        LogWrite(Log::Level::NORMAL)
            << "Large Packet detected.  Increasing PacketBuffer Size Limit."
            << DataSizeToString(packet_buffer_size, false) << std::endl;
        break;
      }
      const std::shared_ptr<Buffer> current = packets[position];
      if (current->header_group == 0) {
        packets.erase(packets.begin() + static_cast<std::ptrdiff_t>(position));
        kept -= current->size;
        if (current->metadata && position < packets.size() && !packets[position]->metadata) {
          // The successor may already be in listeners' hands: it gets a fresh copy that
          // carries the record instead of being changed.
          auto successor = std::make_shared<Buffer>(*packets[position]);
          successor->metadata = current->metadata;
          packets[position] = std::move(successor);
        }
      } else if (!have_group) {
        group = current->header_group;
        have_group = true;
        ++position;
      } else if (current->header_group == group) {
        ++position;
      } else {
        drop_group();
        group = current->header_group;
        position = 1;
      }
    }
    // The room may come with the last packet after the remembered group's header pages while
    // a later group follows them: a joining listener's burst would then begin with the header
    // pages of a link none of whose packets it gets, which players refuse.
    if (opens_later_group(position < packets.size() ? *packets[position] : *packet)) {
      drop_group();
    }
  }

  // Metadata stamping; the packet is not published yet, so it may still be changed.
  if (packet->metadata) {
    metadata = packet->metadata;
    held_metadata = std::move(packet->metadata);
    packet->metadata.reset();
  } else {
    std::shared_ptr<METADATA> from_reader = reader ? reader->GetMetaData() : nullptr;
    if (from_reader && (!metadata || !from_reader->Compare(metadata))) {
      metadata = from_reader;
      held_metadata = std::move(from_reader);
    }
  }
  if (held_metadata) {
    if (title_interval_passed()) {
      stamped_metadata = held_metadata;
      packet->metadata = std::move(held_metadata);
      held_metadata.reset();
    } else {
      titles_held.store(true);
    }
  }
  // Let in by SetMetaData already.
  if (!packet->metadata && pending_metadata) {
    packet->metadata = std::move(pending_metadata);
    pending_metadata.reset();
  }

  // The frame's duration is known from the first frame on; the next change is measured from
  // the start of the packet it rides on.
  stream_ms += frame_time.load();
  if (packet->span_us != 0) {
    // The stream's audio ends where its pace has it: as far behind the clock as the packets that
    // came latest lately (the lag forgets a tenth of the time that passes), so that packets that
    // come faster than they play, a page an encoder held back and flushes as it ends, end where
    // they would have come.
    const std::int64_t span = packet->span_us;
    const std::int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    timed_audio_us += span;
    const std::int64_t lag = now - timed_audio_us;
    timed_lag_us =
        timed_lag_known ? std::max(lag, timed_lag_us - (now - timed_arrival_us) / 10) : lag;
    timed_lag_known = true;
    timed_arrival_us = now;
    packet->ends_us = std::min(timed_audio_us + timed_lag_us, now + kMaxPaceLead.count());
  }
  packet->sequence = ++added_count;
  packet->origin = this;
  packets.push_back(packet);

  bool queued = false;
  if (started.load()) {
    undistributed_bytes.fetch_add(packet->size);
    distribution_queue.push(packet);
    queued = true;
  } else {
    std::vector<std::shared_ptr<PacketBufferListener>> targets;
    std::shared_ptr<PacketLink> link;
    {
      std::lock_guard<spinlock> listener_guard(listener_lock);
      link = link_handed_locked(packet);
      targets = listeners;
    }
    for (const auto& listener : targets) {
      listener->OnNewLink(link);
    }
  }

  kept_bytes.store(kept + packet->size);
  kept_count.store(packets.size());
  guard.unlock();
  if (queued) {
    wake_pass();
  }
}

void PacketBuffer::wake_pass() {
  // Poll only tests two flags, so the feeding thread asks it straight away: a round through
  // the manager for every packet would wake it dozens of times a second per live mount.
  std::shared_ptr<PacketBuffer> self = weak_from_this().lock();
  if (!self) {
    return;
  }
  if (pooled.load()) {
    bool few;
    {
      std::lock_guard<spinlock> guard(listener_lock);
      few = listeners.size() <= kPassOnFeederListeners;
    }
    // Nobody or few listen: the pass is a few queue pushes (or only drops the queued packets),
    // cheaper here than a worker's wake-up for every packet.
    if (few) {
      if (Poll(0) != ThreadPool::Priority::NONE) {
        Process();
      }
      return;
    }
    ThreadPool::PollHere(self);
  } else {
    ThreadPool::Wake(self);
  }
}

void PacketBuffer::resync_packet_buffer_size() {
  std::uint64_t total = 0;
  for (const auto& packet : packets) {
    total += packet->size;
  }
  kept_bytes.store(total);
}

void PacketBuffer::SetPacketBufferSize(unsigned int limit) {
  std::lock_guard<spinlock> guard(buffer_lock);
  packet_buffer_size = limit;
}

bool PacketBuffer::SetMetaData(std::shared_ptr<METADATA> record) {
  if (!record) {
    return false;
  }
  std::lock_guard<spinlock> guard(buffer_lock);
  if (!title_interval_passed()) {
    held_metadata = std::move(record);
    titles_held.store(true);
    return false;
  }
  // Anything held back is older than this.
  held_metadata.reset();
  stamped_metadata = record;
  pending_metadata = std::move(record);
  return true;
}

bool PacketBuffer::title_interval_passed() {
  const auto now = title_clock ? title_clock() : std::chrono::steady_clock::now();
  const std::chrono::milliseconds interval(title_interval_ms.load());
  if (!stamped_at) {
    lead_from = now;
    lead_from_ms = stream_ms;
  } else if (interval.count() != 0) {
    if (frame_time.load() <= 0) {
      if (now - *stamped_at < interval) {
        return false;
      }
    } else if (!timed_title_interval_passed(now, static_cast<double>(interval.count()))) {
      return false;
    }
  }
  stamped_at = now;
  stamped_at_ms = stream_ms;
  return true;
}

bool PacketBuffer::timed_title_interval_passed(std::chrono::steady_clock::time_point now,
                                               double span) {
  const std::chrono::duration<double, std::milli> elapsed = now - lead_from;
  const double lead = stream_ms - lead_from_ms - elapsed.count();
  if (lead < 0) {
    // The stream fell behind the clock (it paused): only what it runs ahead from here counts.
    lead_from = now;
    lead_from_ms = stream_ms;
  }
  if (stream_ms - stamped_at_ms < span) {
    titles_flood = true;
    return false;
  }
  if (lead > static_cast<double>(kMaxTitleLead.count())) {
    titles_flood = true;
  }
  if (!titles_flood) {
    return true;
  }
  if (credit_at) {
    const std::chrono::duration<double, std::milli> earned = now - *credit_at;
    title_credit = std::min(kTitleBurst, title_credit + earned.count() / span);
  }
  credit_at = now;
  if (title_credit < 1) {
    return false;
  }
  title_credit -= 1;
  return true;
}

std::shared_ptr<METADATA> PacketBuffer::GetMetaData() {
  std::lock_guard<spinlock> guard(buffer_lock);
  return metadata;
}

std::shared_ptr<METADATA> PacketBuffer::GetStampedMetaData() {
  std::lock_guard<spinlock> guard(buffer_lock);
  return stamped_metadata;
}

bool PacketBuffer::TitleChangesHeldBack() { return titles_held.load(); }

void PacketBuffer::SetTitleClock(Clock clock) {
  std::lock_guard<spinlock> guard(buffer_lock);
  title_clock = std::move(clock);
}

std::uint32_t PacketBuffer::SocketError() { return error_number; }

std::uint64_t PacketBuffer::GetBufferSize() { return kept_bytes.load(); }

std::uint64_t PacketBuffer::GetBufferCount() { return kept_count.load(); }

std::vector<std::shared_ptr<Buffer>> PacketBuffer::GetBufferSnapShot() {
  std::lock_guard<spinlock> guard(buffer_lock);
  return {packets.begin(), packets.end()};
}

std::uint32_t PacketBuffer::GetAudioFrequency() { return audio_frequency.load(); }

std::uint16_t PacketBuffer::GetNumAudioChannels() { return num_audio_channels.load(); }

double PacketBuffer::GetFrameTime() {
  std::lock_guard<spinlock> guard(buffer_lock);
  return frame_time.load();
}

void PacketBuffer::Resync() {
  std::fill(read_buffer.begin(), read_buffer.end(), 0);
  read_length = 0;
  error_number = 0;
  failure_reason.clear();
  if (reader) {
    reader->Reset();
  }
  std::lock_guard<spinlock> guard(buffer_lock);
  resync_packet_buffer_size();
}

unsigned char PacketBuffer::header_byte(std::string_view bytes, unsigned long position,
                                        unsigned long offset) {
  if (position >= bytes.size() || bytes.size() - position <= offset) {
    return static_cast<unsigned char>(bytes.at(bytes.size()));
  }
  return static_cast<unsigned char>(bytes[position + offset]);
}
