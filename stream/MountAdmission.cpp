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

constexpr const char* kDefaultHostname = "localhost";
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

std::string ServerName() {
  return Encoded(Config::Get("Hostname", false)->GetValue(kDefaultHostname));
}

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
  std::string path;
  if (!authorized(a, path, time_limit)) {
    return {RegisterState::NOT_AUTHORIZED, 0};
  }

  std::uint64_t size_now = 0;
  RegisterState state = RegisterState::ACCEPTED;
  {
    std::unique_lock<spinlock> guard(receiver_lock);
    // The notification call may have taken seconds: the mount may be closing by now.
    if (stop.load() || closed.load()) {
      guard.unlock();
      LogWrite(Log::Level::NORMAL) << "<" << a.stats.c_ip << "> " << path
                                   << " Mount Closed [U: " << a.account_name << a.tail << std::endl;
      return {RegisterState::CLOSING, 0};
    }
    if (address_full(a, path, guard)) {
      return {RegisterState::FULL, time_limit};
    }
    if (!a.request->Acceptable(ContentType()) && a.request->Acceptable(kFlvType)) {
      state = RegisterState::ACCEPTED_FLV;
    }
    if (!room_for(a, path, guard)) {
      return {RegisterState::FULL, time_limit};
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

bool Mount::AdmitsAsFallback(std::shared_ptr<Receiver> receiver) {
  Applicant a = applicant(receiver);
  // A refusal here is this mount's, not that of the mount the listener asked for.
  a.tail = AddressTail(a.stats, a.port, Address());
  if (banned(a)) {
    return false;
  }
  // Without Auth a listener-add reply decides nothing, and the listener is never registered
  // here to be released: no call.
  if (!auth.load()) {
    return true;
  }
  std::string path;
  std::uint64_t time_limit = 0;
  return authorized(a, path, time_limit);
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

bool Mount::authorized(const Applicant& a, std::string& path, std::uint64_t& time_limit) {
  std::string user_copy;
  std::string pass_copy;
  std::string listener_add;
  std::string auth_header;
  std::string timelimit_header;
  {
    std::lock_guard<spinlock> guard(info_lock);
    user_copy = notify_user;
    pass_copy = notify_pass;
    listener_add = notify_listener_add;
    path = address;
    auth_header = notify_auth_header;
    timelimit_header = notify_timelimit_header;
  }

  if (!listener_add.empty()) {
    // Every outside text travels as a value, never as part of the format.
    std::shared_ptr<Request> reply = API::CallURL(
        listener_add, user_copy, pass_copy, kListenerAddFormat, ServerName().c_str(), PublicPort(),
        Encoded(a.uuid).c_str(), Encoded(path).c_str(), Encoded(a.request->User()).c_str(),
        Encoded(GenerateMD5Hash(a.request->Pass())).c_str(), Encoded(a.client_ip).c_str(),
        Encoded(a.request->GetHeader("User-Agent")).c_str());
    if (!auth.load()) {
      return true;
    }
    if (reply->GetHeader(auth_header) != kAuthorized) {
      LogWrite(Log::Level::NORMAL)
          << "<" << a.stats.c_ip << "> Not Authorized [U: " << NamedOrAnonymous(a.request->User())
          << a.tail << std::endl;
      return false;
    }
    time_limit = LeadingNumber(reply->GetHeader(timelimit_header));
    return true;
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
    const std::shared_ptr<Request> request = receiver->GetRequest();
    API::CallURL(listener_remove, user_copy, pass_copy, kListenerRemoveFormat, ServerName().c_str(),
                 PublicPort(), Encoded(uuid).c_str(), Encoded(path).c_str(),
                 Encoded(request->User()).c_str(),
                 Encoded(GenerateMD5Hash(request->Pass())).c_str(), stats.seconds_since_start);
  }
}
