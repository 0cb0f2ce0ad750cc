#include "stream/Receiver.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "core/Config.h"
#include "core/OSTools.h"
#include "packet/Buffer.h"
#include "packet/MediaWriter.h"
#include "server/Request.h"
#include "server/Response.h"
#include "server/Socket.h"
#include "server/UserManagement.h"
#include "stream/Mount.h"
#include "stream/ReceiverList.h"
#include "stream/Source.h"

namespace {

constexpr std::int64_t kChangeRecheckMs = 10000;
constexpr std::int64_t kChangeSettleMs = 1000;

#if defined(__GLIBCXX__) && defined(__LP64__)
// A listener's objects live as long as it does, each made by make_shared (16 bytes of counts
// ahead of it). The allocator rounds a block up to its size class, a quarter apart: a field
// that pushes one of them past its class costs every listener the next quarter.
constexpr std::size_t kSharedCounts = 16;
static_assert(sizeof(Receiver) + kSharedCounts <= 512);
static_assert(sizeof(Request) + kSharedCounts <= 256);
static_assert(sizeof(Response) + kSharedCounts <= 256);
static_assert(sizeof(Socket) + kSharedCounts <= 128);
#endif

} // namespace

std::atomic<std::int64_t> Receiver::change_recheck_ms{kChangeRecheckMs};
std::atomic<std::int64_t> Receiver::change_settle_ms{kChangeSettleMs};

Receiver::Receiver(std::shared_ptr<Socket> socket_, Clock clock_)
    : last_service_time(time(nullptr)), last_log_time(last_service_time.load()),
      socket(std::move(socket_)),
      connect_time(clock_ != nullptr ? clock_() : last_service_time.load()),
      request_time(connect_time), clock(clock_) {
  const std::string drawn = ReceiverList::GenerateUUID();
  uuid_size = static_cast<std::uint8_t>(std::min(drawn.size(), uuid.size()));
  std::copy_n(drawn.begin(), uuid_size, uuid.begin());
  // Asked now so the connection keeps both addresses for the access records after it closes.
  socket->GetIP();
  socket->GetLocalIP();
  client_timeout = Config::Number("ClientTimeout");
  request = std::make_shared<Request>(socket);
  user = UserList::GetAnonymousUser();
  // The first pass is queued by ReceiverList::Add itself, not through Poll.
  wait_state.scheduled.store(1);
}

void Receiver::SignalStop() {
  Kick();
  // Whatever the peer does, the stopping pool must not wait for it: a pass blocked on the
  // connection wakes, and the closing's last send fails at once instead of waiting for a
  // listener that reads nothing. A connection handed over to a source is the source's.
  if (status.load() == ReceiverStatus::FINISHED) {
    return;
  }
  std::shared_ptr<Socket> connection;
  {
    std::lock_guard<spinlock> guard(info_lock);
    connection = socket;
  }
  if (connection) {
    connection->Interrupt();
  }
}

void Receiver::SetActiveSource(std::shared_ptr<Source> source) {
  {
    std::lock_guard<spinlock> pass_guard(process_lock);
    // A receiver that left its mount (or never was a listener) is never attached again.
    if (!admission.CountedOn() || status.load() != ReceiverStatus::SERVING) {
      return;
    }
    if (on_fallback()) {
      // On the fallback: back by its own pass, which starts with the intro (joined now, it
      // would hear the new source first); its mount's loss of a source does not concern it.
      if (!source) {
        return;
      }
    } else if (playing_intro()) {
      // The intro is heard out; its pass follows the source then, or moves to the fallback,
      // joining that where the intro ends.
      if (source) {
        return;
      }
    } else if (source) {
      follow_source(source, time(nullptr));
      return;
    } else {
      active_source.reset();
      if (packet_buffer) {
        joined.store(nullptr);
        packet_buffer->RemoveListener(shared_from_this());
      }
    }
  }
  // The move to the fallback, or back, is the next pass's: at once rather than after a pause.
  Wake();
}

Receiver::MoveResult Receiver::SetMount(std::shared_ptr<Mount> target) {
  std::lock_guard<spinlock> pass_guard(process_lock);
  // Only a listener still counted on a mount moves: one that left is never attached again.
  if (!admission.CountedOn() || status.load() != ReceiverStatus::SERVING || !mount) {
    return MoveResult::GONE;
  }
  if (!target || target == mount) {
    return MoveResult::THERE;
  }
  // A listener on a fallback goes back to the mount that counts it by itself.
  if (target == admission.CountedOn()) {
    return MoveResult::RETURNS;
  }
  if (!target->IsConnected()) {
    return MoveResult::NO_SOURCE;
  }
  const std::string target_type = target->ContentType();
  if (!target_type.empty() && target_type != mount->ContentType()) {
    LogWrite(Log::Level::NORMAL) << "<" << socket->GetIP()
                                 << "> Mount Move request ignored, invalid target mime type!"
                                 << std::endl;
    return MoveResult::OTHER_TYPE;
  }
  // One content type may carry several codecs (Ogg): a player that meets another codec
  // mid-stream stops.
  const std::string target_codecs = target->Codecs();
  const std::string own_codecs = mount->Codecs();
  if (!target_codecs.empty() && !own_codecs.empty() && target_codecs != own_codecs) {
    LogWrite(Log::Level::NORMAL) << "<" << socket->GetIP()
                                 << "> Mount Move request ignored, target codec " << target_codecs
                                 << " is not " << own_codecs << std::endl;
    return MoveResult::OTHER_CODEC;
  }
  // The administrator's word: the listener plays the target whatever its limits or its address
  // answer, so it is counted there, from now on; its time limit stays.
  if (!admission.Move(target, shared_from_this())) {
    return MoveResult::CLOSING;
  }
  admission.ReleaseFallbacks(nullptr);
  leave_buffer();
  buffer_index = -1;
  {
    std::lock_guard<spinlock> guard(info_lock);
    mount = target;
  }
  join_buffer(target->GetNextPacketBuffer(buffer_index), PacketBuffer::Join::NEXT);
  return MoveResult::MOVED;
}

Log::ReceiverStats Receiver::GetLogStats() {
  const time_t now = time(nullptr);
  Log::ReceiverStats stats;
  stats.time_taken = difftime(now, last_log_time.load());
  std::shared_ptr<Request> current_request;
  std::shared_ptr<Response> current_response;
  stats.s_dns = Config::Text("Hostname");
  stats.c_ip = socket->GetIP();
  {
    // Only copies under info_lock: the request, response and socket take locks of their own,
    // which come before info_lock.
    std::lock_guard<spinlock> guard(info_lock);
    stats.c_dns = looked_up_name ? *looked_up_name : stats.c_ip;
    current_request = request;
    current_response = response;
  }
  stats.s_ip = socket->GetLocalIP();
  if (current_request) {
    stats.cs_username = current_request->User();
    stats.cs_method = current_request->MethodString();
    stats.cs_uri_stem = current_request->Path();
    stats.cs_uri_query = MaskQueryPass(current_request->Query());
    stats.user_agent = current_request->GetHeader("User-Agent");
  }
  stats.seconds_since_start = difftime(clock != nullptr ? clock() : now, connect_time);
  if (current_response) {
    stats.sc_status = current_response->Status();
    stats.sc_bytes = socket->BytesSent();
    stats.cs_version = current_response->Version();
  }
  // last_metadata is changed only under process_lock, which every caller of this holds or,
  // for the mount's registration calls, runs inside the receiver's own pass.
  if (last_metadata) {
    stats.metatitle = last_metadata->song;
  }
  return stats;
}

void Receiver::ResolveHostname() {
  const std::string address = socket->GetIP();
  std::string name;
  {
    std::lock_guard<spinlock> guard(info_lock);
    name = looked_up_name ? *looked_up_name : address;
  }
  if (address != name) {
    return;
  }
  auto resolved = std::make_unique<std::string>(GetIPHostname(address));
  std::lock_guard<spinlock> guard(info_lock);
  looked_up_name.swap(resolved);
}

std::uint64_t Receiver::GetBitrate(bool recent) {
  std::shared_ptr<Response> current;
  {
    std::lock_guard<spinlock> guard(info_lock);
    current = response;
  }
  return current ? current->GetBytesPerSecond(recent) * 8 : 0;
}

std::shared_ptr<Mount> Receiver::GetMount() {
  std::lock_guard<spinlock> guard(info_lock);
  const std::shared_ptr<Mount>& counted = admission.CountedOn();
  return counted ? counted : mount;
}

std::string Receiver::ActiveMount() {
  std::shared_ptr<Mount> playing;
  {
    std::lock_guard<spinlock> guard(info_lock);
    if (!on_fallback()) {
      return "";
    }
    playing = mount;
  }
  return playing->Address();
}

bool Receiver::on_fallback() const {
  const std::shared_ptr<Mount>& counted = admission.CountedOn();
  return counted && mount && mount != counted;
}

std::string Receiver::GetIP() { return socket->GetIP(); }

std::string Receiver::GetHostname() {
  std::string address = socket->GetIP();
  std::lock_guard<spinlock> guard(info_lock);
  return looked_up_name ? *looked_up_name : address;
}

std::string Receiver::GetLocalIP() { return socket->GetLocalIP(); }

std::shared_ptr<Request> Receiver::GetRequest() {
  std::lock_guard<spinlock> guard(info_lock);
  return request;
}

std::shared_ptr<User> Receiver::GetUserAccount() {
  std::lock_guard<spinlock> guard(info_lock);
  return user;
}

int Receiver::LastError() {
  std::shared_ptr<Response> current;
  {
    std::lock_guard<spinlock> guard(info_lock);
    current = response;
  }
  return current ? current->LastError() : 0;
}

std::uint64_t Receiver::BytesSent() { return socket->BytesSent(); }

time_t Receiver::ConnectTime() { return connect_time; }

double Receiver::GetConnectTime() {
  return difftime(clock != nullptr ? clock() : time(nullptr), connect_time);
}

time_t Receiver::GetLastServiceTime() { return last_service_time; }

bool Receiver::Vip() { return vip.load(); }

Receiver::ReceiverStatus Receiver::GetStatus() { return status.load(); }

void EnterReceiver(ReceiverMap& receivers, std::shared_ptr<Receiver> receiver) {
  const std::string_view id = receiver->GetUUID();
  // try_emplace leaves `receiver` as it is when the identifier is taken.
  auto [it, fresh] = receivers.try_emplace(id, std::move(receiver));
  if (!fresh) {
    receivers.emplace_hint(receivers.erase(it), id, std::move(receiver));
  }
}
