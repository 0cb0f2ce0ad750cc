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
#include "server/UserManagement.h"
#include "stream/Mount.h"
#include "stream/MountList.h"
#include "stream/NotificationSession.h"
#include "stream/Receiver.h"
#include "stream/StatsWatch.h"

namespace {

constexpr const char* kAnonymousName = "Anonymous";
constexpr const char* kFlvType = "video/x-flv";
constexpr const char* kAuthorized = "1";

// "] (A: s_ip:port/path) {UA: agent}", the end of most admission lines.
std::string AddressTail(const Log::ReceiverStats& stats, unsigned short port,
                        const std::string& path) {
  return "] (A: " + stats.s_ip + ":" + std::to_string(port) + path + ") {UA: " + stats.user_agent +
         "}";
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

// The listener's part of its notification calls; of its password only the digest.
void AboutListener(NotificationSession::Calls& calls, const std::string& client,
                   const Request& request) {
  calls.client = client;
  calls.listener_user = request.User();
  calls.pass_md5 = GenerateMD5Hash(request.Pass());
}

std::string NamedOrAnonymous(const std::string& name) {
  return name.empty() ? std::string(kAnonymousName) : name;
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
  const NotifySettings notify = notify_settings(a);
  const std::string& path = notify.calls.mount;
  // Made by a listener-add call that admitted the listener: a refusal below ends it as the
  // listener leaves at once, which the listener-remove call tells the address.
  std::unique_ptr<NotificationSession> session;
  if (!authorized(a, notify, listening_since(a), time_limit, session)) {
    return {RegisterState::NOT_AUTHORIZED, 0};
  }
  const auto refused = [&](RegisterState refusal) -> std::pair<RegisterState, std::uint64_t> {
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
    size_now = count_in(a, session);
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
  if (state.exchange(State::WITHDRAWN) == State::ADMITTED) {
    // The listener leaves the fallback: so does its session there.
    session.reset();
  }
}

bool Mount::FallbackTicket::decide(bool admitted, std::unique_ptr<NotificationSession> owed,
                                   std::uint64_t limit) {
  time_limit.store(limit);
  admitted_at.store(time(nullptr));
  session = std::move(owed);
  State asking = State::ASKING;
  if (state.compare_exchange_strong(asking, admitted ? State::ADMITTED : State::REFUSED)) {
    return true;
  }
  // Given up while the call was under way: the listener leaves as it was added.
  session.reset();
  return false;
}

// A fallback's listener-add call, queued: the listener waits on its own mount meanwhile, and
// every listener of a mount whose source left does not take a pool worker at once.
class Mount::FallbackAsk : public API::QueuedCall {
public:
  FallbackAsk(std::weak_ptr<Mount> fallback, std::shared_ptr<FallbackTicket> ticket,
              const std::shared_ptr<Receiver>& waiting, const NotifySettings& notify,
              const Applicant& a)
      : fallback_(std::move(fallback)), ticket_(std::move(ticket)), waiting_(waiting),
        notify_(notify), c_ip_(a.stats.c_ip), tail_(a.tail) {}

  void Make() override {
    if (ticket_->GetState() == FallbackTicket::State::WITHDRAWN) {
      return;
    }
    const NotificationSession::Calls& calls = notify_.calls;
    std::uint64_t time_limit = 0;
    const bool admitted =
        ReplyAdmits(*NotificationSession::Ask(calls), notify_.auth_header, notify_.timelimit_header,
                    c_ip_, calls.listener_user, tail_, time_limit);
    decide(admitted,
           admitted ? std::make_unique<NotificationSession>(fallback_, calls, time(nullptr))
                    : nullptr,
           time_limit);
  }
  void Drop() override {
    LogWrite(Log::Level::NORMAL) << "<" << c_ip_ << "> " << notify_.calls.mount
                                 << " listener_add dropped, the notification queue is full [I: "
                                 << notify_.calls.client << "]" << std::endl;
    decide(false, nullptr, 0);
  }
  bool Wanted() const override { return ticket_->GetState() != FallbackTicket::State::WITHDRAWN; }

private:
  void decide(bool admitted, std::unique_ptr<NotificationSession> session,
              std::uint64_t time_limit) {
    if (!ticket_->decide(admitted, std::move(session), time_limit)) {
      return;
    }
    if (std::shared_ptr<Receiver> listener = waiting_.lock()) {
      listener->Wake();
    }
  }

  std::weak_ptr<Mount> fallback_;
  std::shared_ptr<FallbackTicket> ticket_;
  std::weak_ptr<Receiver> waiting_;
  NotifySettings notify_;
  std::string c_ip_;
  std::string tail_;
};

std::shared_ptr<Mount::FallbackTicket> Mount::AdmitAsFallback(std::shared_ptr<Receiver> receiver,
                                                              bool wait) {
  auto ticket = std::make_shared<FallbackTicket>();
  Applicant a = applicant(receiver);
  // A refusal here is this mount's, not that of the mount the listener asked for.
  a.tail = AddressTail(a.stats, a.port, Address());
  if (banned(a)) {
    ticket->decide(false, nullptr, 0);
    return ticket;
  }
  // Without Auth a listener-add reply decides nothing, and the listener is never registered
  // here to be released: no call.
  if (!auth.load()) {
    ticket->decide(true, nullptr, 0);
    return ticket;
  }
  const NotifySettings notify = notify_settings(a);
  if (notify.calls.add_address.empty() || wait) {
    std::uint64_t time_limit = 0;
    std::unique_ptr<NotificationSession> session;
    const bool admitted = authorized(a, notify, time(nullptr), time_limit, session);
    ticket->decide(admitted, std::move(session), time_limit);
    return ticket;
  }
  API::Enqueue(API::Purpose::ADMIT,
               std::make_unique<FallbackAsk>(weak_from_this(), ticket, receiver, notify, a));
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

Mount::NotifySettings Mount::notify_settings(const Applicant& a) {
  NotifySettings copy;
  NotificationSession::Calls& calls = copy.calls;
  {
    std::lock_guard<spinlock> guard(info_lock);
    calls.add_address = notify_listener_add;
    calls.user = notify_user;
    calls.password = notify_pass;
    calls.mount = address;
    copy.auth_header = notify_auth_header;
    copy.timelimit_header = notify_timelimit_header;
  }
  if (calls.add_address.empty()) {
    // No call to make: the listener's part, its password's digest above all, is not needed.
    return copy;
  }
  AboutListener(calls, a.uuid, *a.request);
  calls.ip = a.client_ip;
  calls.agent = a.request->GetHeader("User-Agent");
  return copy;
}

bool Mount::authorized(const Applicant& a, const NotifySettings& notify, time_t since,
                       std::uint64_t& time_limit, std::unique_ptr<NotificationSession>& session) {
  const NotificationSession::Calls& calls = notify.calls;
  if (!calls.add_address.empty()) {
    std::shared_ptr<Request> reply = NotificationSession::Ask(calls);
    if (auth.load() && !ReplyAdmits(*reply, notify.auth_header, notify.timelimit_header,
                                    a.stats.c_ip, calls.listener_user, a.tail, time_limit)) {
      return false;
    }
    session = std::make_unique<NotificationSession>(weak_from_this(), calls, since);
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

time_t Mount::listening_since(const Applicant& a) {
  return time(nullptr) - static_cast<time_t>(a.stats.seconds_since_start);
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

std::uint64_t Mount::count_in(const Applicant& a, std::unique_ptr<NotificationSession>& session) {
  auto same_address = receiver_ips.find(a.client_ip);
  if (same_address != receiver_ips.end() && same_address->second > 0) {
    ++same_address->second;
  } else {
    unique_receivers.fetch_add(1);
    MountList::IncTotalUniqueReceivers(1);
    receiver_ips[a.client_ip] = 1;
  }
  EnterReceiver(receivers, a.receiver);
  if (session) {
    // A session of the same identifier goes back to the caller, to end once the lock is free.
    std::unique_ptr<NotificationSession> replaced;
    if (auto same = sessions.find(session->Client()); same != sessions.end()) {
      replaced = std::move(same->second);
      sessions.erase(same);
    }
    const std::string_view key = session->Client();
    sessions.emplace(key, std::move(session));
    session = std::move(replaced);
  }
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

  std::string listener_add;
  std::string path;
  NotificationSession::Recipient remove_to;
  std::unique_ptr<NotificationSession> session;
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
    if (auto owed = sessions.find(uuid); owed != sessions.end()) {
      session = std::move(owed->second);
      sessions.erase(owed);
    }
    {
      // The settings of the leave, not of the admission: they may have changed since.
      std::lock_guard<spinlock> info_guard(info_lock);
      listener_add = notify_listener_add;
      remove_to = {notify_listener_remove, notify_user, notify_pass};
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

  if (!session && !remove_to.address.empty()) {
    // Admitted without a listener-add call, or before the mount had an address to call: what
    // it owes is known only now, and its request still names it.
    NotificationSession::Calls calls;
    calls.mount = path;
    AboutListener(calls, uuid, *receiver->GetRequest());
    session = std::make_unique<NotificationSession>(
        weak_from_this(), calls, time(nullptr) - static_cast<time_t>(stats.seconds_since_start));
  }
  if (session) {
    session->Release(remove_to, stats.seconds_since_start);
  }
}

NotificationSession::Recipient Mount::ListenerRemoveRecipient() {
  std::lock_guard<spinlock> guard(info_lock);
  return {notify_listener_remove, notify_user, notify_pass};
}
