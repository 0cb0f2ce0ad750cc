// Mount: description and statistics snapshots, the change text and the audience snapshot.
#include <cmath>
#include <ctime>
#include <mutex>

#include "packet/Buffer.h"
#include "packet/MediaReader.h"
#include "stream/Mount.h"
#include "stream/PullSource.h"
#include "stream/Receiver.h"

// Tells the time through stats_clock when one is set, so the bitrate and the snapshot intervals
// follow the same replaceable clock.
time_t Mount::stats_now() { return stats_clock ? stats_clock() : ::time(nullptr); }

Mount::MountDescription Mount::GetMountDescription() {
  std::shared_ptr<Source> active = active_source.load();
  // Fetched before info_lock is taken, so the spin lock covers only the copying of the mount's own
  // fields. With no active source, a default description stands in.
  const Source::Description source = active ? active->GetDescription() : Source::Description();
  MountDescription d;
  std::lock_guard<spinlock> guard(info_lock);
  static_cast<Source::Details&>(d) = source;
  d.id = id.load();
  d.address = address;
  d.name = get_name();
  d.meta_interval = meta_interval.load();
  d.listener_timer = listener_timer.load();
  // With no current relay, or an index past the end of the list, relay_address stays as
  // constructed.
  if (current_relay != kNoRelay && current_relay < relay_addresses.size()) {
    d.relay_address = PullSource::RedactAddress(relay_addresses[current_relay]);
  }
  // Authentication and NEVER both override the rest: a mount with auth set is not public even
  // under ALWAYS. Otherwise ALWAYS makes it public whatever the source says, even with no source.
  d.is_public = !auth.load() && public_state != PublicState::NEVER &&
                (source.is_public || public_state == PublicState::ALWAYS);
  d.connect_time = source.connect_time;
  d.source_ip = source.ip;
  return d;
}

Mount::MountStatistics Mount::GetMountStatistics() {
  MountStatistics s;
  s.running = running.load();
  s.connected = connected.load();
  s.max_receivers = static_cast<int>(max_receivers.load());
  s.ip_max_receivers = static_cast<int>(ip_max_receivers.load());
  {
    // One hold for both, the same lock under which change_meta_data moves the old record into the
    // history; separate holds could show a title twice or miss it.
    std::lock_guard<spinlock> guard(info_lock);
    s.metadata = metadata;
    s.song_history = song_history;
  }
  // Readers of the snapshot get a record even before the first metadata arrives.
  if (!s.metadata) {
    s.metadata = std::make_shared<METADATA>();
  }
  s.receiver_size = receiver_size.load();
  s.unique_receivers = unique_receivers.load();
  s.peak_receivers = peak_receivers.load();
  s.tune_ins = tune_ins.load();
  s.ex_tune_ins = ex_tune_ins.load();
  s.avg_connect_time = avg_connect_time.load();
  // Rounded up, so an average of 2.1 is reported as 3.
  s.avg_quarter_hour = static_cast<std::uint64_t>(std::ceil(avg_quarter_hour.load()));
  if (std::shared_ptr<MediaReader> input = reader.load()) {
    s.bytes_received = input->GetBytesRead();
    // Bytes to bits: 16000 bytes per second give 128000.
    s.bitrate = input->GetBytesPerSecondAt(stats_now(), false) * 8;
  }
  s.bytes_sent = bytes_sent.load();
  return s;
}

std::string Mount::ToString() {
  std::string text = std::to_string(running.load() ? 1 : 0);
  text += std::to_string(connected.load() ? 1 : 0);
  {
    std::lock_guard<spinlock> guard(info_lock);
    text += get_name();
    if (metadata) {
      text += metadata->song;
    }
    text += details.content_type;
    if (metadata) {
      text += metadata->codec;
    }
    text += details.genre;
  }
  text += std::to_string(receiver_size.load());
  return text;
}

void Mount::do_stats_snap() {
  const time_t now = stats_now();
  if (now - last_snapshot.load() <= kSnapshotInterval) {
    return;
  }
  // Returns before last_snapshot is stored, so a young source only delays the snapshot until a
  // later pass.
  if (now - connect_time.load() <= kSnapshotMinSourceAge) {
    return;
  }
  last_snapshot.store(now);
  // Includes the snapshot being taken, so the first one divides by 1, not 0.
  const std::uint64_t n = snapshot_count.fetch_add(1) + 1;
  for (const auto& receiver : GetReceiverList()) {
    if (now - receiver->ConnectTime() > kSnapshotInterval) {
      quarter_hour_receivers.fetch_add(1);
    }
  }
  const double q = static_cast<double>(quarter_hour_receivers.load());
  const double previous = avg_quarter_hour.load();
  // Running mean without stored samples: a previous average of 10 over 3 snapshots and a new count
  // of 14 give (10 * 3 + 14) / 4 = 11.
  avg_quarter_hour.store((previous * static_cast<double>(n - 1) + q) / static_cast<double>(n));
  quarter_hour_receivers.store(0);
}
