#include "stream/Source.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "server/UserManagement.h"
#include "stream/SourceList.h"

Source::Source() : uuid(SourceList::GenerateUUID()), user(UserList::GetAnonymousUser()) {}

Source::~Source() { WaitForStop(); }

void Source::Start() {}

void Source::Process() {}

void Source::SignalStop() { stop.store(true); }

std::shared_ptr<Source> Source::get_ptr() { return shared_from_this(); }

void Source::WaitForStop() {
  stop.store(true);
  if (thread.joinable()) {
    thread.join();
  }
}

bool Source::Stopped() { return stop.load(); }

bool Source::Connected() { return connected.load(); }

std::string Source::GetUUID() {
  std::lock_guard<spinlock> guard(info_lock);
  return uuid;
}

std::string Source::GetName() {
  std::lock_guard<spinlock> guard(info_lock);
  return name;
}

std::string Source::GetPath() {
  std::lock_guard<spinlock> guard(info_lock);
  return path;
}

void Source::SetPath(std::string new_path) {
  std::lock_guard<spinlock> guard(info_lock);
  path = std::move(new_path);
}

Source::Description Source::GetDescription() {
  Description d;
  std::lock_guard<spinlock> guard(info_lock);
  d.name = name;
  d.description = description;
  d.genre = genre;
  d.bitrate = bitrate;
  d.url = url;
  d.content_type = content_type;
  d.audio_info = audio_info;
  d.is_public = is_public;
  d.connect_time = connect_time;
  d.ip = ip;
  return d;
}

std::shared_ptr<METADATA> Source::GetMetadata() {
  std::lock_guard<spinlock> guard(pointer_lock);
  return metadata;
}

std::shared_ptr<User> Source::GetUser() {
  std::lock_guard<spinlock> guard(pointer_lock);
  return user;
}

std::shared_ptr<MediaReader> Source::GetReader() {
  std::lock_guard<spinlock> guard(pointer_lock);
  return reader;
}

std::shared_ptr<PacketBuffer> Source::GetBuffer() {
  std::lock_guard<spinlock> guard(pointer_lock);
  return buffer;
}

void Source::store_metadata(std::shared_ptr<METADATA> new_metadata) {
  std::lock_guard<spinlock> guard(pointer_lock);
  metadata.swap(new_metadata);
  // The old record is released after the lock, in new_metadata.
}

void Source::AddEventListener(std::shared_ptr<SourceEvent> listener) {
  std::lock_guard<spinlock> guard(listener_lock);
  event_listeners.push_back(std::move(listener));
}

void Source::RemoveEventListener(std::shared_ptr<SourceEvent> listener) {
  std::shared_ptr<SourceEvent> removed;
  {
    std::lock_guard<spinlock> guard(listener_lock);
    auto it = std::find(event_listeners.begin(), event_listeners.end(), listener);
    if (it != event_listeners.end()) {
      removed = std::move(*it);
      event_listeners.erase(it);
    }
  }
}

void Source::EventConnected() {
  connected.store(true);
  std::vector<std::shared_ptr<SourceEvent>> copy;
  {
    std::lock_guard<spinlock> guard(listener_lock);
    copy = event_listeners;
  }
  if (copy.empty()) {
    return;
  }
  std::shared_ptr<Source> self = get_ptr();
  for (const auto& listener : copy) {
    listener->SourceConnect(self);
  }
}

void Source::EventDisconnected() {
  connected.store(false);
  std::vector<std::shared_ptr<SourceEvent>> copy;
  {
    std::lock_guard<spinlock> guard(listener_lock);
    copy = event_listeners;
  }
  if (copy.empty()) {
    return;
  }
  std::shared_ptr<Source> self = get_ptr();
  for (const auto& listener : copy) {
    listener->SourceDisconnect(self);
  }
}

void Source::EventMetadataChanged() {
  std::vector<std::shared_ptr<SourceEvent>> copy;
  {
    std::lock_guard<spinlock> guard(listener_lock);
    copy = event_listeners;
  }
  if (copy.empty()) {
    return;
  }
  std::shared_ptr<Source> self = get_ptr();
  for (const auto& listener : copy) {
    listener->SourceMetadataChanged(self, GetMetadata());
  }
}

void Source::SetMetadata(std::shared_ptr<METADATA>) {}

void Source::ProcessHeaders() {}
