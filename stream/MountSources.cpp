// Mount: attached sources, the active source and the current metadata.
#include <algorithm>
#include <ctime>
#include <mutex>

#include "core/Log.h"
#include "packet/Buffer.h"
#include "packet/PacketBuffer.h"
#include "server/UserManagement.h"
#include "stream/Mount.h"
#include "stream/MountList.h"
#include "stream/Receiver.h"
#include "stream/StatsWatch.h"

namespace {

// The record of a stream that has sent no title yet (Source::ProcessHeaders), or of an update
// that names none: while it was current, nothing was played that the history could name.
bool NamesNothing(const METADATA& record) {
  return record.song.empty() && record.title.empty() && record.artist.empty() &&
         record.url.empty() && record.spare.empty() && record.codec.empty() &&
         record.tags.empty() && record.raw.empty();
}

} // namespace

void Mount::AddSource(std::shared_ptr<Source> source) {
  if (!source) {
    return;
  }
  // Which account sends to which mount: the one line that tells an operator both. An encoder
  // always comes with its account; a relay with none.
  std::shared_ptr<User> account = source->GetUser();
  if (account && account != UserList::GetAnonymousUser()) {
    LogWrite(Log::Level::NORMAL) << "<" << source->GetDescription().ip << "> Source accepted on "
                                 << Address() << ", account " << account->Username() << std::endl;
  }
  std::lock_guard<spinlock> guard(source_lock);
  attach_source(source);
}

void Mount::attach_source(const std::shared_ptr<Source>& source) {
  sources.push_back(source);
  // Registered before the flag is read: a source connecting right now is seen through its
  // event, the flag, or both.
  source->AddEventListener(shared_from_this());
  // As for a connect event: a source takes over a mount without an active source, or one whose
  // relay is active. An encoder whose connect event came before this registration has only the
  // flag, so with no active source but a relay on record (one that failed, or still connects)
  // it must be taken here, or it would never be.
  std::shared_ptr<Source> active = active_source.load();
  if (source->Connected() && (!active || active == relay_source.load())) {
    change_active_source(source);
  }
}

void Mount::SourceConnect(std::shared_ptr<Source> source) {
  std::lock_guard<spinlock> guard(source_lock);
  std::shared_ptr<Source> active = active_source.load();
  if (active == source) {
    // An active source that was not connected when it became active (a relay still
    // connecting, an encoder between attach and connect) brings the mount up now.
    if (!connected.load()) {
      change_active_source(source);
    }
    return;
  }
  if (active && active != relay_source.load()) {
    return;
  }
  change_active_source(source);
}

void Mount::SourceDisconnect(std::shared_ptr<Source> source) {
  std::lock_guard<spinlock> guard(source_lock);
  detach_source(source);
  if (source == active_source.load()) {
    if (sources.empty()) {
      reader.store(nullptr);
      change_active_source(nullptr);
    } else {
      change_active_source(next_active_source());
    }
  }
  std::shared_ptr<Source> relay = relay_source.load();
  if (relay && source == relay) {
    relay->SignalStop();
    detach_source(relay);
  }
}

void Mount::SourceMetadataChanged(std::shared_ptr<Source> source,
                                  std::shared_ptr<METADATA> new_metadata) {
  if (source && source == active_source.load()) {
    tell_held_titles(source);
    change_meta_data(new_metadata);
  }
}

void Mount::tell_held_titles(const std::shared_ptr<Source>& source) {
  std::shared_ptr<PacketBuffer> packets = source->GetBuffer();
  if (!packets || !packets->TitleChangesHeldBack()) {
    return;
  }
  {
    // Once per source: it goes on doing it, and the event log must not fill instead.
    std::lock_guard<spinlock> guard(info_lock);
    if (titles_held_source.lock() == source) {
      return;
    }
    titles_held_source = source;
  }
  LogWrite(Log::Level::NORMAL) << "<" << source->GetDescription().ip << "> " << Address()
                               << " Source changes its title more than "
                               << 1000 / PacketBuffer::kMinTitleInterval.count()
                               << " times a second: only the latest change of each "
                               << PacketBuffer::kMinTitleInterval.count() << " ms goes on"
                               << std::endl;
}

void Mount::NextSource() {
  std::lock_guard<spinlock> guard(source_lock);
  if (sources.size() < 2) {
    return;
  }
  std::shared_ptr<Source> front = sources.front();
  sources.erase(sources.begin());
  sources.push_back(front);
  change_active_source(sources.front());
}

std::shared_ptr<Source> Mount::next_active_source() {
  // The front entry, unless it has not connected (a relay still connecting, an encoder between
  // attach and connect) while a later one has: nothing would bring that one in before the
  // front entry connects or fails, and the mount would be down meanwhile.
  for (const auto& candidate : sources) {
    if (candidate->Connected()) {
      return candidate;
    }
  }
  return sources.front();
}

bool Mount::is_attached(const std::shared_ptr<Source>& source) const {
  return std::find(sources.begin(), sources.end(), source) != sources.end();
}

void Mount::detach_source(const std::shared_ptr<Source>& source) {
  auto it = std::find(sources.begin(), sources.end(), source);
  if (it == sources.end()) {
    return;
  }
  sources.erase(it);
  source->RemoveEventListener(shared_from_this());
}

void Mount::change_active_source(std::shared_ptr<Source> source) {
  const bool was_connected = connected.load();
  const bool now_connected = source && source->Connected();
  if (!now_connected) {
    active_source.store(source);
    connected.store(false);
    if (was_connected) {
      // Nothing of the source that left plays on here: its title goes to the history, as it
      // does when a new source without a title takes over.
      change_meta_data(std::make_shared<METADATA>());
    }
  } else {
    // The source's details first: whoever sees the mount connected (a listener joining, a
    // statistics page) finds its type, reader and names already in place.
    change_meta_data(source->GetMetadata());
    reader.store(source->GetReader());
    const Source::Description description = source->GetDescription();
    {
      std::lock_guard<spinlock> guard(info_lock);
      details = description;
    }
    source_public.store(description.is_public);
    connect_time.store(description.connect_time);
    active_source.store(source);
    connected.store(true);
    if (!was_connected) {
      MountList::IncTotalActiveMounts(1);
    }
    start_publication();
  }
  if (was_connected && !connected.load()) {
    MountList::IncTotalActiveMounts(-1);
    stop_publication();
  }
  StatsWatch::Changed(this);
  // A receiver's pass may wait for the receiver lock while holding its process lock, which
  // SetActiveSource takes: tell a copy, with the receiver lock released.
  for (const auto& receiver : GetReceiverList()) {
    receiver->SetActiveSource(source);
  }
}

void Mount::change_meta_data(std::shared_ptr<METADATA> new_metadata) {
  const time_t now = ::time(nullptr);
  if (!new_metadata) {
    return;
  }
  // The comparison and the replacement share one hold, so two changes cannot both pass the
  // test against the same old record.
  std::string new_title;
  {
    std::lock_guard<spinlock> guard(info_lock);
    if (metadata && metadata->Compare(new_metadata)) {
      return;
    }
    // A line per title listeners get: none for a record that changes something else (its URL,
    // its tags) or names no title, such as a source leaving. The packet buffer lets a title
    // through at most every PacketBuffer::kMinTitleInterval.
    if (!new_metadata->song.empty() && (!metadata || metadata->song != new_metadata->song)) {
      new_title = new_metadata->song;
    }
    if (metadata && !NamesNothing(*metadata)) {
      const std::uint16_t keep = song_history_length.load();
      if (keep == 0) {
        song_history.clear();
      } else {
        song_history.emplace_front(now, metadata);
        while (song_history.size() > keep) {
          song_history.pop_back();
        }
      }
    }
    metadata = std::move(new_metadata);
  }
  if (!new_title.empty()) {
    LogWrite(Log::Level::NORMAL) << "Title on " << Address() << ": " << new_title << std::endl;
  }
  StatsWatch::Changed(this);
}
