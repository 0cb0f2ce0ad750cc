#include "stream/Source.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <utility>

#include "core/Log.h"
#include "media/AacBuffer.h"
#include "media/HTTPReader.h"
#include "media/ICYReader.h"
#include "media/MpegBuffer.h"
#include "media/OggBuffer.h"
#include "packet/Buffer.h"
#include "packet/MediaReader.h"
#include "packet/PacketBuffer.h"
#include "server/Request.h"
#include "server/Socket.h"
#include "server/UserManagement.h"
#include "stream/SourceList.h"

namespace {

constexpr const char* kUnknown = "Unknown";
constexpr const char* kPublicYes = "1";
// Of a refused icy-metaint, the log shows this much.
constexpr std::size_t kShownDigits = 24;

// Content-type tests, in the order they decide.
constexpr const char* kTypeAac = "aac";
constexpr const char* kTypeUltravox = "ultravox";
constexpr const char* kTypeMpeg = "mpeg";
constexpr const char* kTypeOgg = "ogg";

bool Contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

// The first non-empty header of the two.
std::string HeaderOr(const Request& request, const char* first, const char* second) {
  std::string value = request.GetHeader(first);
  if (value.empty()) {
    value = request.GetHeader(second);
  }
  return value;
}

} // namespace

Source::Source() : uuid(SourceList::GenerateUUID()), user(UserList::GetAnonymousUser()) {}

Source::~Source() { shutdown(); }

void Source::shutdown() {
  std::shared_ptr<PacketBuffer> packets = GetBuffer();
  if (packets) {
    packets->SignalStop();
  }
  WaitForStop();
}

void Source::Start() {}

void Source::Process() {}

void Source::SignalStop() {
  mark_stopped();
  // A reading thread waits up to the reader's time-out for a peer that sends nothing (a paused
  // encoder or upstream server): ending the connection's traffic wakes it at once. Without a
  // reader yet, the thread has not begun to read and sees the flag first.
  std::shared_ptr<MediaReader> current = GetReader();
  if (current) {
    if (std::shared_ptr<Socket> connection = current->GetSocket()) {
      connection->Interrupt();
    }
  }
}

std::shared_ptr<Source> Source::get_ptr() { return shared_from_this(); }

void Source::start_thread() {
  std::lock_guard<std::mutex> guard(thread_lock);
  thread = std::thread([this] { Process(); });
}

void Source::WaitForStop() {
  Source::SignalStop();
  std::lock_guard<std::mutex> guard(thread_lock);
  if (thread.joinable()) {
    thread.join();
  }
}

bool Source::Stopped() { return stop.load(); }

void Source::mark_stopped() {
  stop.store(true);
  // The registry's worker joins and drops stopped sources; it runs only when asked.
  SourceList::WakeWorker();
}

bool Source::Connected() { return connected.load(); }

bool Source::ConnectionEnded() {
  std::shared_ptr<MediaReader> current = GetReader();
  std::shared_ptr<Socket> connection = current ? current->GetSocket() : nullptr;
  return connection && connection->PeerEnded();
}

std::string Source::GetUUID() {
  std::lock_guard<spinlock> guard(info_lock);
  return uuid;
}

std::string Source::GetName() {
  std::lock_guard<spinlock> guard(info_lock);
  return details.name;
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
  static_cast<Details&>(d) = details;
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
  // The old record ends up in new_metadata and is released after the lock.
  std::lock_guard<spinlock> guard(pointer_lock);
  metadata.swap(new_metadata);
}

void Source::AddEventListener(std::shared_ptr<SourceEvent> listener) {
  std::lock_guard<spinlock> guard(listener_lock);
  event_listeners.push_back(std::move(listener));
}

void Source::RemoveEventListener(std::shared_ptr<SourceEvent> listener) {
  // Held until after the lock: the entry may be the listener's last reference.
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

template <typename Notify> void Source::notify_listeners(Notify notify) {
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
    notify(*listener, self);
  }
}

void Source::EventConnected() {
  connected.store(true);
  notify_listeners([](SourceEvent& listener, const std::shared_ptr<Source>& self) {
    listener.SourceConnect(self);
  });
}

void Source::EventDisconnected() {
  connected.store(false);
  notify_listeners([](SourceEvent& listener, const std::shared_ptr<Source>& self) {
    listener.SourceDisconnect(self);
  });
}

void Source::EventMetadataChanged() {
  notify_listeners([this](SourceEvent& listener, const std::shared_ptr<Source>& self) {
    listener.SourceMetadataChanged(self, GetMetadata());
  });
}

void Source::SetMetadata(std::shared_ptr<METADATA> new_metadata) {
  if (!new_metadata) {
    return;
  }
  std::shared_ptr<PacketBuffer> packets;
  {
    std::lock_guard<spinlock> guard(pointer_lock);
    if (metadata && metadata->Compare(new_metadata)) {
      return;
    }
    packets = buffer;
    if (!packets) {
      // Stored in the same hold that found no buffer: ProcessHeaders, which publishes the
      // buffer in a hold of its own, then finds the record and stamps it.
      metadata = new_metadata;
    }
  }
  if (packets) {
    // Held back by the stream's title interval, it becomes current when it rides (the reading
    // loop tells the mounts then).
    if (!packets->SetMetaData(new_metadata)) {
      return;
    }
    store_metadata(new_metadata);
  }
  EventMetadataChanged();
}

void Source::ProcessHeaders() {
  const time_t started = time(nullptr);
  const std::string peer = socket ? socket->GetIP() : std::string();
  const std::string local = socket ? socket->GetLocalIP() : std::string();

  std::lock_guard<spinlock> guard(info_lock);
  ip = peer;
  local_ip = local;
  if (!request) {
    return;
  }
  const Request& headers = *request;
  details.name = HeaderOr(headers, "icy-name", "ice-name");
  if (details.name.empty()) {
    details.name = kUnknown;
  }
  connect_time = started;
  details.genre = HeaderOr(headers, "icy-genre", "ice-genre");
  if (details.genre.empty()) {
    details.genre = kUnknown;
  }
  const std::string icy_pub = headers.GetHeader("icy-pub");
  is_public =
      icy_pub.empty() ? headers.GetHeader("ice-public") == kPublicYes : icy_pub == kPublicYes;
  details.bitrate = HeaderOr(headers, "icy-br", "ice-bitrate");
  details.url = HeaderOr(headers, "icy-url", "ice-url");
  details.description = HeaderOr(headers, "ice-description", "icy-description");
  details.audio_info = headers.GetHeader("ice-audio-info");
  details.content_type = headers.GetHeader("Content-Type");

  const std::string metaint = headers.GetHeader("icy-metaint");
  std::shared_ptr<MediaReader> new_reader;
  std::optional<unsigned int> interval;
  if (!metaint.empty() && headers.GetHeader("Transfer-Encoding").empty()) {
    interval = ICYReader::ReadInterval(metaint);
    if (interval) {
      new_reader = std::make_shared<ICYReader>(headers.Socket(), *interval);
    }
  } else {
    new_reader = std::make_shared<HTTPReader>(request);
  }

  std::shared_ptr<PacketBuffer> new_buffer;
  if (!new_reader) {
    // Its blocks would be looked for where the peer put none, and its audio taken for them.
    LogWrite(Log::Level::NORMAL) << "<" << ip << "> Stream refused: its icy-metaint "
                                 << (metaint.size() > kShownDigits
                                         ? metaint.substr(0, kShownDigits) + "..."
                                         : metaint)
                                 << " is not 0 to " << ICYReader::kMaxInterval
                                 << " bytes between titles (A: " << local_ip << ")" << std::endl;
  } else if (Contains(details.content_type, kTypeAac)) {
    new_buffer = std::make_shared<AacBuffer>(new_reader);
  } else if (Contains(details.content_type, kTypeUltravox)) {
    LogWrite(Log::Level::NORMAL) << "<" << ip
                                 << "> Ultravox Underlay Not supported (A: " << local_ip << ")"
                                 << std::endl;
  } else if (Contains(details.content_type, kTypeMpeg)) {
    new_buffer = std::make_shared<MpegBuffer>(new_reader);
  } else if (Contains(details.content_type, kTypeOgg)) {
    new_buffer = std::make_shared<OggBuffer>(new_reader);
  } else {
    new_buffer =
        std::make_shared<PacketBuffer>(new_reader, PacketBuffer::kGenericPacketBufferLimit);
  }

  // A stream starts without a title unless it was given one before it began (an update that
  // came while the encoder logged in): its mounts and their listeners drop the title of the
  // source before.
  auto untitled = std::make_shared<METADATA>();
  std::shared_ptr<METADATA> current;
  {
    std::lock_guard<spinlock> pointers(pointer_lock);
    reader = new_reader;
    buffer = new_buffer;
    current = metadata;
    if (!metadata && new_buffer) {
      metadata.swap(untitled);
    }
  }
  if (new_buffer) {
    if (current) {
      new_buffer->SetMetaData(current);
    }
    new_buffer->Start();
  }
}

std::shared_ptr<PacketBuffer> Source::open_stream() {
  ProcessHeaders();
  std::shared_ptr<PacketBuffer> packets = GetBuffer();
  if (!packets) {
    mark_stopped();
    EventDisconnected();
    return nullptr;
  }
  EventConnected();
  return packets;
}

void Source::read_stream(const std::shared_ptr<PacketBuffer>& packets, const char* kind) {
  while (true) {
    if (stop.load()) {
      EventDisconnected();
      return;
    }
    const int result = packets->FillBuffer();
    if (result != PacketBuffer::FillResult::PACKET && stop.load()) {
      // The read ended because the stop interrupted it: no disconnect line.
      EventDisconnected();
      return;
    }
    if (result == PacketBuffer::FillResult::PACKET) {
      // What listeners now have, from the stream or an update. Identity, not equality: every
      // new record stamped is a change.
      std::shared_ptr<METADATA> current = packets->GetStampedMetaData();
      if (current && current != GetMetadata()) {
        store_metadata(current);
        EventMetadataChanged();
      }
      continue;
    }
    if (result == PacketBuffer::FillResult::FAILED) {
      const std::string& reason = packets->FailureReason();
      if (reason.empty()) {
        const int error = static_cast<int>(packets->SocketError());
        LogWrite(Log::Level::NORMAL)
            << "<" << ip << "> " << kind << " Disconnected [Error: (" << error << ") "
            << socket_strerror(error) << "] (A: " << local_ip << ")" << std::endl;
      } else {
        LogWrite(Log::Level::NORMAL)
            << "<" << ip << "> " << kind << " Disconnected [Error: " << reason
            << "] (A: " << local_ip << ")" << std::endl;
      }
    } else {
      LogWrite(Log::Level::NORMAL)
          << "<" << ip << "> " << kind << " Disconnected Gracefully (A: " << local_ip << ")"
          << std::endl;
    }
    mark_stopped();
    EventDisconnected();
    return;
  }
}
