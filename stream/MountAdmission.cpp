// Mount: admission of listeners and their release.
#include <cctype>
#include <mutex>

#include "core/Config.h"
#include "core/Log.h"
#include "core/OSTools.h"
#include "packet/Buffer.h"
#include "packet/MediaReader.h"
#include "server/API.h"
#include "server/Request.h"
#include "server/ServerManager.h"
#include "server/UserManagement.h"
#include "stream/Mount.h"
#include "stream/MountList.h"
#include "stream/Receiver.h"
#include "stream/StatsWatch.h"

namespace {

constexpr const char* kAnonymousName = "Anonymous";
constexpr const char* kFlvType = "video/x-flv";
constexpr const char* kAuthorized = "1";
constexpr const char* kListenerAddFormat =
    "action=listener_add&server=%s&port=%hu&client=%s&mount=%s&user=%s&pass=%s&ip=%s&agent="
    "\"%s\"";
constexpr const char* kListenerRemoveFormat =
    "action=listener_remove&server=%s&port=%hu&client=%s&mount=%s&user=%s&pass=%s&duration=%.0lf";

// "] (A: s_ip:port/path) {UA: agent}", the end of most admission lines.
std::string AddressTail(const Log::ReceiverStats& stats, unsigned short port,
                        const std::string& path) {
  return "] (A: " + stats.s_ip + ":" + std::to_string(port) + path + ") {UA: " + stats.user_agent +
         "}";
}

std::string Encoded(const std::string& text) { return UrlEncode(text, false); }

std::string ServerName() { return Encoded(Config::Text("Hostname")); }

unsigned short PublicPort() {
  return static_cast<unsigned short>(ToInt(ServerManager::PublicPort()));
}

// Leading white space skipped, then decimal digits up to the first other character; 0 without
// any.
std::uint64_t LeadingNumber(const std::string& text) {
  std::size_t at = 0;
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) {
    ++at;
  }
  std::uint64_t value = 0;
  for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
    value = value * 10 + static_cast<std::uint64_t>(text[at] - '0');
  }
  return value;
}

std::string NamedOrAnonymous(const std::string& name) {
  return name.empty() ? std::string(kAnonymousName) : name;
}

// One listener's notification calls, with every text they carry copied: they are made on a
// pool worker or, queued, on a notification thread, while the listener may have gone.
struct ListenerCall {
  std::string address;
  std::string user;
  std::string password;
  std::string client;
  std::string path;
  std::string listener_user;
  std::string listener_password;
  std::string ip;
  std::string agent;
};

ListenerCall MakeCall(const std::string& address, const std::string& user,
                      const std::string& password, const std::string& path,
                      const std::string& client, const Request& request, const std::string& ip) {
  return {address,        user, password,
          client,         path, request.User(),
          request.Pass(), ip,   request.GetHeader("User-Agent")};
}

std::shared_ptr<Request> CallListenerAdd(const ListenerCall& call) {
  // Every outside text travels as a value, never as part of the format.
  return API::CallURL(call.address, call.user, call.password, kListenerAddFormat,
                      ServerName().c_str(), PublicPort(), Encoded(call.client).c_str(),
                      Encoded(call.path).c_str(), Encoded(call.listener_user).c_str(),
                      Encoded(GenerateMD5Hash(call.listener_password)).c_str(),
                      Encoded(call.ip).c_str(), Encoded(call.agent).c_str());
}

// Whether a listener-add reply admits the listener to a mount with Auth, with the seconds of
// listening it allows; a refusal is logged.
bool ReplyAdmits(const Request& reply, const std::string& auth_header,
                 const std::string& timelimit_header, const std::string& c_ip,
                 const std::string& listener_user, const std::string& tail,
                 std::uint64_t& time_limit) {
  if (reply.GetHeader(auth_header) != kAuthorized) {
    LogWrite(Log::Level::NORMAL) << "<" << c_ip
                                 << "> Not Authorized [U: " << NamedOrAnonymous(listener_user)
                                 << tail << std::endl;
    return false;
  }
  time_limit = LeadingNumber(reply.GetHeader(timelimit_header));
  return true;
}

// Queued: a crowd leaving at once (a mount shutting down, listeners back from a fallback) must
// not take every pool worker for the length of its calls.
void QueueListenerRemove(ListenerCall call, double seconds) {
  if (call.address.empty()) {
    return;
  }
  API::Enqueue([call = std::move(call), seconds] {
    API::CallURL(call.address, call.user, call.password, kListenerRemoveFormat,
                 ServerName().c_str(), PublicPort(), Encoded(call.client).c_str(),
                 Encoded(call.path).c_str(), Encoded(call.listener_user).c_str(),
                 Encoded(GenerateMD5Hash(call.listener_password)).c_str(), seconds);
  });
}

} // namespace

std::uint64_t Mount::PeakReceivers() { return peak_receivers.load(); }
std::uint64_t Mount::ConnectTimeSamples() { return connect_time_samples.load(); }

Mount::Applicant Mount::applicant(const std::shared_ptr<Receiver>& receiver) {
  Applicant a;
  a.receiver = receiver;
  a.stats = receiver->GetLogStats();
  a.account = receiver->GetUserAccount();
  a.account_name = a.account ? a.account->Username() : std::string();
  a.request = receiver->GetRequest();
  a.client_ip = receiver->GetIP();
  a.uuid = std::string(receiver->GetUUID());
  a.port = a.request->Port();
  a.tail = AddressTail(a.stats, a.port, a.stats.cs_uri_stem);
  return a;
}

std::pair<Mount::RegisterState, std::uint64_t>
Mount::RegisterReceiver(std::shared_ptr<Receiver> receiver) {
  const Applicant a = applicant(receiver);
  if (banned(a)) {
    return {RegisterState::BANNED, 0};
  }
  if (source_over_bitrate_limit(a)) {
    return {RegisterState::BITRATE_EXCEEDED, 0};
  }
  std::uint64_t time_limit = 0;
  const NotifySettings notify = notify_settings();
  const std::string& path = notify.path;
  bool added = false;
  if (!authorized(a, notify, time_limit, added)) {
    return {RegisterState::NOT_AUTHORIZED, 0};
  }
  // A listener that the listener-add call admitted and the mount then refuses leaves at once.
  const auto refused = [&](RegisterState refusal) -> std::pair<RegisterState, std::uint64_t> {
    if (added) {
      QueueListenerRemove(MakeCall(notify.listener_remove, notify.user, notify.password, path,
                                   a.uuid, *a.request, a.client_ip),
                          a.stats.seconds_since_start);
    }
    return {refusal, refusal == RegisterState::FULL ? time_limit : 0};
  };

  std::uint64_t size_now = 0;
  RegisterState state = RegisterState::ACCEPTED;
  {
    std::unique_lock<spinlock> guard(receiver_lock);
    // The notification call may have taken seconds: the mount may be closing by now.
    if (stop.load() || closed.load()) {
      guard.unlock();
      LogWrite(Log::Level::NORMAL) << "<" << a.stats.c_ip << "> " << path
                                   << " Mount Closed [U: " << a.account_name << a.tail << std::endl;
      return refused(RegisterState::CLOSING);
    }
    if (address_full(a, path, guard)) {
      return refused(RegisterState::FULL);
    }
    if (!a.request->Acceptable(ContentType()) && a.request->Acceptable(kFlvType)) {
      state = RegisterState::ACCEPTED_FLV;
    }
    if (!room_for(a, path, guard)) {
      return refused(RegisterState::FULL);
    }
    size_now = count_in(a);
  }
  StatsWatch::Changed(this);

  LogWrite(Log::Level::NORMAL) << "<" << a.stats.c_ip
                               << "> Connection Opened [U: " << a.account_name
                               << "] (A: " << a.stats.s_ip << ":" << a.port << a.stats.cs_uri_stem
                               << ") [L: " << size_now << "] {UA: " << a.stats.user_agent
                               << "} [I: " << a.uuid << "]" << std::endl;
  return {state, time_limit};
}

void Mount::FallbackTicket::Withdraw() {
  if (state.exchange(State::WITHDRAWN) == State::ADMITTED && release) {
    release(difftime(time(nullptr), admitted_at.load()));
  }
}

std::shared_ptr<Mount::FallbackTicket> Mount::AdmitAsFallback(std::shared_ptr<Receiver> receiver,
                                                              bool wait) {
  using State = FallbackTicket::State;
  auto ticket = std::make_shared<FallbackTicket>();
  const auto decided = [&ticket](bool admitted) {
    ticket->admitted_at.store(time(nullptr));
    ticket->state.store(admitted ? State::ADMITTED : State::REFUSED);
    return ticket;
  };
  Applicant a = applicant(receiver);
  // A refusal here is this mount's, not that of the mount the listener asked for.
  a.tail = AddressTail(a.stats, a.port, Address());
  if (banned(a)) {
    return decided(false);
  }
  // Without Auth a listener-add reply decides nothing, and the listener is never registered
  // here to be released: no call.
  if (!auth.load()) {
    return decided(true);
  }
  const NotifySettings notify = notify_settings();
  const ListenerCall release = MakeCall(notify.listener_remove, notify.user, notify.password,
                                        notify.path, a.uuid, *a.request, a.client_ip);
  if (notify.listener_add.empty() || wait) {
    std::uint64_t time_limit = 0;
    bool added = false;
    const bool admitted = authorized(a, notify, time_limit, added);
    if (added) {
      ticket->release = [release](double seconds) { QueueListenerRemove(release, seconds); };
    }
    ticket->time_limit.store(time_limit);
    return decided(admitted);
  }

  // The listener waits on its own mount meanwhile; the call goes to the notification threads,
  // so that every listener of a mount whose source left does not take a pool worker at once.
  const ListenerCall call = MakeCall(notify.listener_add, notify.user, notify.password, notify.path,
                                     a.uuid, *a.request, a.client_ip);
  std::weak_ptr<Receiver> waiting = receiver;
  API::Enqueue([ticket, call, release, waiting, auth_header = notify.auth_header,
                timelimit_header = notify.timelimit_header, c_ip = a.stats.c_ip, tail = a.tail] {
    if (ticket->GetState() == State::WITHDRAWN) {
      return;
    }
    std::uint64_t time_limit = 0;
    const bool admitted = ReplyAdmits(*CallListenerAdd(call), auth_header, timelimit_header, c_ip,
                                      call.listener_user, tail, time_limit);
    if (admitted) {
      ticket->time_limit.store(time_limit);
      ticket->release = [release](double seconds) { QueueListenerRemove(release, seconds); };
    }
    ticket->admitted_at.store(time(nullptr));
    State asking = State::ASKING;
    if (!ticket->state.compare_exchange_strong(asking,
                                               admitted ? State::ADMITTED : State::REFUSED)) {
      // Given up while the call was under way: the listener leaves as it was added.
      if (admitted) {
        QueueListenerRemove(release, 0);
      }
      return;
    }
    if (std::shared_ptr<Receiver> listener = waiting.lock()) {
      listener->WakePending();
    }
  });
  return ticket;
}

bool Mount::banned(const Applicant& a) {
  if (!UserList::GetBanUser()->HasProperty(id.load(), a.request)) {
    return false;
  }
  LogWrite(Log::Level::NORMAL) << "<" << a.stats.c_ip << "> Banned [U: " << a.account_name << a.tail
                               << std::endl;
  return true;
}

bool Mount::source_over_bitrate_limit(const Applicant& a) {
  const std::uint64_t limit = bitrate_limit.load();
  if (limit == 0) {
    return false;
  }
  const time_t now = stats_now();
  std::shared_ptr<MediaReader> current = reader.load();
  const std::uint64_t rate = current ? current->GetBytesPerSecondAt(now, false) * 8 : 0;
  if (static_cast<double>(rate) <= static_cast<double>(limit) * kBitrateTolerance ||
      difftime(now, connect_time.load()) <= kBitrateGraceSeconds) {
    return false;
  }
  std::string path;
  {
    std::lock_guard<spinlock> guard(info_lock);
    path = address;
  }
  LogWrite(Log::Level::NORMAL) << "<" << a.stats.c_ip << "> " << path
                               << " Exceeds Bitrate Limit [U: " << a.account_name << a.tail
                               << std::endl;
  return true;
}

Mount::NotifySettings Mount::notify_settings() {
  NotifySettings copy;
  std::lock_guard<spinlock> guard(info_lock);
  copy.user = notify_user;
  copy.password = notify_pass;
  copy.listener_add = notify_listener_add;
  copy.listener_remove = notify_listener_remove;
  copy.auth_header = notify_auth_header;
  copy.timelimit_header = notify_timelimit_header;
  copy.path = address;
  return copy;
}

bool Mount::authorized(const Applicant& a, const NotifySettings& notify, std::uint64_t& time_limit,
                       bool& added) {
  added = false;
  if (!notify.listener_add.empty()) {
    std::shared_ptr<Request> reply =
        CallListenerAdd(MakeCall(notify.listener_add, notify.user, notify.password, notify.path,
                                 a.uuid, *a.request, a.client_ip));
    if (!auth.load()) {
      added = true;
      return true;
    }
    added = ReplyAdmits(*reply, notify.auth_header, notify.timelimit_header, a.stats.c_ip,
                        a.request->User(), a.tail, time_limit);
    return added;
  }
  if (!auth.load()) {
    return true;
  }
  const bool authorised =
      a.account && a.account->GetGroup() != User::UserGroup::ANONYMOUS &&
      (a.account->HasProperty(-1, a.request) || a.account->HasProperty(id.load(), a.request));
  if (!authorised) {
    LogWrite(Log::Level::NORMAL) << "<" << a.stats.c_ip << "> Not Authorized [U: " << a.account_name
                                 << a.tail << std::endl;
  }
  return authorised;
}

bool Mount::address_full(const Applicant& a, const std::string& path,
                         std::unique_lock<spinlock>& guard) {
  auto same_address = receiver_ips.find(a.client_ip);
  const auto per_address = static_cast<std::uint64_t>(ip_max_receivers.load());
  if (same_address == receiver_ips.end() || same_address->second == 0 || per_address == 0 ||
      per_address > same_address->second) {
    return false;
  }
  guard.unlock();
  LogWrite(Log::Level::NORMAL) << "<" << a.stats.c_ip << "> " << path
                               << " IP Full [U: " << a.account_name << a.tail << std::endl;
  return true;
}

bool Mount::room_for(const Applicant& a, const std::string& path,
                     std::unique_lock<spinlock>& guard) {
  const std::int64_t most = max_receivers.load();
  if (most < 0 || receiver_size.load() < static_cast<std::uint64_t>(most)) {
    return true;
  }
  if (!a.receiver->Vip()) {
    guard.unlock();
    LogWrite(Log::Level::NORMAL) << "<" << a.stats.c_ip << "> " << path
                                 << " Full [U: " << a.account_name << a.tail << std::endl;
    return false;
  }
  // A reserved listener takes the place of the longest-connected one that is not reserved.
  std::shared_ptr<Receiver> picked;
  double longest = 0;
  for (const auto& entry : receivers) {
    if (entry.second->Vip()) {
      continue;
    }
    const double connected_for = entry.second->GetConnectTime();
    if (connected_for > longest) {
      longest = connected_for;
      picked = entry.second;
    }
  }
  if (!picked) {
    guard.unlock();
    LogWrite(Log::Level::NORMAL) << "<" << a.stats.c_ip << "> " << path
                                 << " Reserve Full [U: " << a.account_name << a.tail << std::endl;
    return false;
  }
  LogWrite(Log::Level::NORMAL) << "<" << a.stats.c_ip << "> " << path << " Kicking "
                               << picked->GetIP() << " to make room for new Reserve" << std::endl;
  // Only marked: its own pass releases it, so the mount holds one more for that while.
  picked->Kick();
  return true;
}

std::uint64_t Mount::count_in(const Applicant& a) {
  auto same_address = receiver_ips.find(a.client_ip);
  if (same_address != receiver_ips.end() && same_address->second > 0) {
    ++same_address->second;
  } else {
    unique_receivers.fetch_add(1);
    MountList::IncTotalUniqueReceivers(1);
    receiver_ips[a.client_ip] = 1;
  }
  EnterReceiver(receivers, a.receiver);
  const std::uint64_t size_now = receivers.size();
  receiver_size.store(size_now);
  if (size_now > peak_receivers.load()) {
    peak_receivers.store(size_now);
  }
  tune_ins.fetch_add(1);
  {
    std::lock_guard<spinlock> info_guard(info_lock);
    if (metadata) {
      metadata->hits.fetch_add(1);
    }
  }
  MountList::IncTotalReceivers(1);
  return size_now;
}

void Mount::UnregisterReceiver(std::shared_ptr<Receiver> receiver) {
  const Log::ReceiverStats stats = receiver->GetLogStats();
  const std::shared_ptr<User> account = receiver->GetUserAccount();
  const std::string account_name = account ? account->Username() : std::string();
  const std::string uuid(receiver->GetUUID());
  const std::string client_ip = receiver->GetIP();

  std::string user_copy;
  std::string pass_copy;
  std::string listener_remove;
  std::string listener_add;
  std::string path;
  std::uint64_t size_now = 0;
  {
    std::lock_guard<spinlock> guard(receiver_lock);
    auto found = receivers.find(uuid);
    if (found == receivers.end()) {
      LogWrite(Log::Level::NORMAL)
          << "<" << stats.c_ip << "> Error trying to unregister receiver on " << Address()
          << " that is not registered." << std::endl;
      return;
    }
    receivers.erase(found);
    size_now = receivers.size();
    receiver_size.store(size_now);
    {
      std::lock_guard<spinlock> info_guard(info_lock);
      user_copy = notify_user;
      pass_copy = notify_pass;
      listener_remove = notify_listener_remove;
      listener_add = notify_listener_add;
      path = address;
    }
    auto same_address = receiver_ips.find(client_ip);
    if (same_address != receiver_ips.end()) {
      if (same_address->second <= 1) {
        receiver_ips.erase(same_address);
        unique_receivers.fetch_sub(1);
        MountList::IncTotalUniqueReceivers(-1);
      } else {
        --same_address->second;
      }
    }
    MountList::IncTotalReceivers(-1);
    // Under the receiver lock: two releases at once would each fold into the same old
    // average, and one of them would be lost.
    if (stats.seconds_since_start >= kMinCountedConnectSeconds) {
      const auto seconds = static_cast<std::uint64_t>(stats.seconds_since_start);
      const std::uint64_t samples = connect_time_samples.fetch_add(1) + 1;
      avg_connect_time.store(((samples - 1) * avg_connect_time.load() + seconds) / samples);
    }
  }
  StatsWatch::Changed(this);

  const std::string user =
      NamedOrAnonymous(listener_add.empty() ? account_name : stats.cs_username);
  const auto whole_seconds = static_cast<std::uint64_t>(stats.seconds_since_start);

  const int error = receiver->LastError();
  {
    LogWrite closing(Log::Level::NORMAL);
    closing << "<" << stats.c_ip << "> Connection Closed";
    if (error != 0) {
      closing << " (" << socket_strerror(error) << ")";
    }
    closing << " [U: " << user << "] [L: " << size_now << "] {" << stats.sc_bytes << " bytes} ("
            << whole_seconds << " secs) [I: " << uuid << "]" << std::endl;
  }

  Log::LogReceiver(stats);

  if (!listener_remove.empty()) {
    QueueListenerRemove(MakeCall(listener_remove, user_copy, pass_copy, path, uuid,
                                 *receiver->GetRequest(), client_ip),
                        stats.seconds_since_start);
  }
}
