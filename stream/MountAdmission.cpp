// Mount: admission of listeners and their release.
#include <algorithm>
#include <cctype>
#include <mutex>

#include "core/Config.h"
#include "core/Log.h"
#include "core/OSTools.h"
#include "outgoing/API.h"
#include "packet/Buffer.h"
#include "packet/MediaReader.h"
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

// A listening time limit above this many seconds (a century) reads as this: the number is read
// whole without wrapping, and whatever uses it stays far inside its type.
constexpr std::uint64_t kMaxTimeLimitSeconds = 100ULL * 365 * 24 * 3600;

// Leading white space skipped, then decimal digits up to the first other character, at most
// kMaxTimeLimitSeconds; 0 without any.
std::uint64_t LeadingNumber(const std::string& text) {
  std::size_t at = 0;
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) {
    ++at;
  }
  std::uint64_t value = 0;
  for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
    value = std::min(value * 10 + static_cast<std::uint64_t>(text[at] - '0'), kMaxTimeLimitSeconds);
  }
  return value;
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

Mount::RegisterState Mount::AskAdmission(const std::shared_ptr<Receiver>& receiver,
                                         std::shared_ptr<AdmissionTicket>& asked) {
  const Applicant a = applicant(receiver);
  if (banned(a)) {
    return RegisterState::BANNED;
  }
  if (source_over_bitrate_limit(a)) {
    return RegisterState::BITRATE_EXCEEDED;
  }
  // Without Auth the answer decides nothing: the listener is counted first and its address told
  // beside it (RegisterReceiver).
  if (!auth.load()) {
    return RegisterState::ACCEPTED;
  }
  const NotifySettings notify = notify_settings(a);
  if (!notify.calls.add_address.empty()) {
    asked = std::make_shared<AdmissionTicket>();
    queue_call(a, notify, asked, listening_since(a), true);
  }
  return RegisterState::ACCEPTED;
}

std::pair<Mount::RegisterState, std::uint64_t>
Mount::RegisterReceiver(const std::shared_ptr<Receiver>& receiver, const AdmissionTicket* asked,
                        std::shared_ptr<AdmissionTicket>& told) {
  const Applicant a = applicant(receiver);
  const std::string path = Address();
  std::uint64_t time_limit = 0;
  if (asked != nullptr) {
    const AdmissionTicket::State answer = asked->GetState();
    if (answer == AdmissionTicket::State::FAILED && auth.load()) {
      // No answer admits nobody where the answer decides.
      LogWrite(Log::Level::NORMAL)
          << "<" << a.stats.c_ip << "> Not Authorized [U: " << NamedOrAnonymous(a.stats.cs_username)
          << a.tail << std::endl;
      return {RegisterState::NOT_AUTHORIZED, 0};
    }
    if (answer != AdmissionTicket::State::ADMITTED && answer != AdmissionTicket::State::FAILED) {
      // Refused by the reply, which was logged.
      return {RegisterState::NOT_AUTHORIZED, 0};
    }
    time_limit = asked->TimeLimit();
  } else if (auth.load() && !account_authorizes(a)) {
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
    if (closing(a, guard)) {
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
  counted(a, size_now);
  if (asked == nullptr && !auth.load()) {
    const NotifySettings notify = notify_settings(a);
    if (!notify.calls.add_address.empty()) {
      told = std::make_shared<AdmissionTicket>();
      queue_call(a, notify, told, listening_since(a), false);
    }
  }
  return {state, time_limit};
}

Mount::RegisterState Mount::MoveIn(const std::shared_ptr<Receiver>& receiver,
                                   std::shared_ptr<AdmissionTicket>& told) {
  const Applicant a = applicant(receiver);
  std::uint64_t size_now = 0;
  {
    std::unique_lock<spinlock> guard(receiver_lock);
    if (closing(a, guard)) {
      return RegisterState::CLOSING;
    }
    size_now = count_in(a);
  }
  counted(a, size_now);
  const NotifySettings notify = notify_settings(a);
  if (!notify.calls.add_address.empty()) {
    told = std::make_shared<AdmissionTicket>();
    // Its session counts from the move: the time on this mount is what its release tells.
    queue_call(a, notify, told, time(nullptr), auth.load());
  }
  return RegisterState::ACCEPTED;
}

bool Mount::closing(const Applicant& a, std::unique_lock<spinlock>& guard) {
  if (!stop.load() && !closed.load()) {
    return false;
  }
  guard.unlock();
  LogWrite(Log::Level::NORMAL) << "<" << a.stats.c_ip << "> " << Address()
                               << " Mount Closed [U: " << a.account_name << a.tail << std::endl;
  return true;
}

void Mount::counted(const Applicant& a, std::uint64_t size_now) {
  StatsWatch::Changed(this);
  LogWrite(Log::Level::NORMAL) << "<" << a.stats.c_ip
                               << "> Connection Opened [U: " << a.account_name
                               << "] (A: " << a.stats.s_ip << ":" << a.port << a.stats.cs_uri_stem
                               << ") [L: " << size_now << "] {UA: " << a.stats.user_agent
                               << "} [I: " << a.uuid << "]" << std::endl;
}

std::unique_ptr<NotificationSession> Mount::AdmissionTicket::TakeSession() {
  return std::move(session);
}

void Mount::AdmissionTicket::Withdraw(double seconds) {
  withdrawn_at.store(time(nullptr));
  withdrawn_seconds.store(seconds);
  if (state.exchange(State::WITHDRAWN) != State::ASKING) {
    // Decided: what the listener has not taken ends here.
    session.reset();
  }
}

bool Mount::AdmissionTicket::decide(State decided, std::unique_ptr<NotificationSession> owed,
                                    std::uint64_t limit) {
  time_limit.store(limit);
  admitted_at.store(time(nullptr));
  session = std::move(owed);
  State asking = State::ASKING;
  if (state.compare_exchange_strong(asking, decided)) {
    return true;
  }
  // Given up while the call was under way: the address, told of the listener, is told of its
  // leave, with the seconds it listened until then.
  if (session) {
    const double seconds = withdrawn_seconds.load();
    if (seconds >= 0) {
      session->ReleaseNow(seconds);
    } else {
      session->ReleaseAt(withdrawn_at.load());
    }
    session.reset();
  }
  return false;
}

// A listener-add call, queued. Where its answer decides (`auth_`), its listener waits in its one
// wait meanwhile, so that no crowd of listeners takes a pool worker, whatever the address does;
// elsewhere the listener is counted already, and the call only makes what it owes.
class Mount::ListenerAddCall : public API::QueuedCall {
public:
  ListenerAddCall(std::weak_ptr<Mount> mount, std::shared_ptr<AdmissionTicket> ticket,
                  const Applicant& a, const NotifySettings& notify, bool auth, time_t since)
      : API::QueuedCall(notify.calls.add_address, notify.calls.user, notify.calls.password,
                        NotificationSession::AddForm(notify.calls)),
        mount_(std::move(mount)), ticket_(std::move(ticket)), waiting_(a.receiver), notify_(notify),
        auth_(auth), since_(since), c_ip_(a.stats.c_ip), tail_(a.tail) {}

  void Answered(const Request& reply) override {
    const NotificationSession::Calls& calls = notify_.calls;
    if (!auth_) {
      // The answer decides nothing here; made, the call may have reached the address even
      // without one, so the listener owes the release.
      decide(AdmissionTicket::State::ADMITTED, session(), 0);
      return;
    }
    if (reply.Status() == 0) {
      // Nobody is admitted without an answer, so nothing is owed.
      LogWrite(Log::Level::NORMAL)
          << "<" << c_ip_ << "> " << calls.mount
          << " listener_add got no answer [I: " << calls.client << "]" << std::endl;
      decide(AdmissionTicket::State::FAILED, nullptr, 0);
      return;
    }
    std::uint64_t time_limit = 0;
    if (ReplyAdmits(reply, notify_.auth_header, notify_.timelimit_header, c_ip_,
                    calls.listener_user, tail_, time_limit)) {
      decide(AdmissionTicket::State::ADMITTED, session(), time_limit);
    } else {
      decide(AdmissionTicket::State::REFUSED, nullptr, 0);
    }
  }
  // Never made, so nothing is owed; where the answer decides, as if none came.
  void Dropped() override { decide(AdmissionTicket::State::FAILED, nullptr, 0); }
  std::string DropLine() const override {
    return "<" + c_ip_ + "> " + notify_.calls.mount +
           " listener_add dropped, the notification queue is full [I: " + notify_.calls.client +
           "]";
  }
  bool Wanted() const override { return ticket_->GetState() != AdmissionTicket::State::WITHDRAWN; }

private:
  // What an admitting call makes the listener owe, counted from `since_`, or from now.
  std::unique_ptr<NotificationSession> session() const {
    return std::make_unique<NotificationSession>(mount_, notify_.calls,
                                                 since_ != 0 ? since_ : time(nullptr));
  }
  void decide(AdmissionTicket::State decided, std::unique_ptr<NotificationSession> owed,
              std::uint64_t time_limit) {
    if (!ticket_->decide(decided, std::move(owed), time_limit)) {
      return;
    }
    if (std::shared_ptr<Receiver> listener = waiting_.lock()) {
      listener->Wake();
    }
  }

  std::weak_ptr<Mount> mount_;
  std::shared_ptr<AdmissionTicket> ticket_;
  std::weak_ptr<Receiver> waiting_;
  NotifySettings notify_;
  bool auth_;
  time_t since_;
  std::string c_ip_;
  std::string tail_;
};

void Mount::queue_call(const Applicant& a, const NotifySettings& notify,
                       const std::shared_ptr<AdmissionTicket>& ticket, time_t since, bool asks) {
  API::Enqueue(asks ? API::Kind::ASK : API::Kind::TELL,
               std::make_unique<ListenerAddCall>(weak_from_this(), ticket, a, notify, asks, since));
}

std::shared_ptr<Mount::AdmissionTicket>
Mount::AdmitAsFallback(const std::shared_ptr<Receiver>& receiver) {
  auto ticket = std::make_shared<AdmissionTicket>();
  Applicant a = applicant(receiver);
  // A refusal here is this mount's, not that of the mount the listener asked for.
  a.tail = AddressTail(a.stats, a.port, Address());
  if (banned(a)) {
    ticket->decide(AdmissionTicket::State::REFUSED, nullptr, 0);
    return ticket;
  }
  // Without Auth a listener-add reply decides nothing, and the listener is never registered
  // here to be released: no call.
  if (!auth.load()) {
    ticket->decide(AdmissionTicket::State::ADMITTED, nullptr, 0);
    return ticket;
  }
  const NotifySettings notify = notify_settings(a);
  if (notify.calls.add_address.empty()) {
    ticket->decide(account_authorizes(a) ? AdmissionTicket::State::ADMITTED
                                         : AdmissionTicket::State::REFUSED,
                   nullptr, 0);
    return ticket;
  }
  queue_call(a, notify, ticket, 0, true);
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
  NotificationSession::AboutListener(calls, a.uuid, *a.request);
  calls.ip = a.client_ip;
  calls.agent = a.request->GetHeader("User-Agent");
  return copy;
}

bool Mount::account_authorizes(const Applicant& a) {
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

bool Mount::UnregisterReceiver(const std::shared_ptr<Receiver>& receiver) {
  const Log::ReceiverStats stats = receiver->GetLogStats();
  const std::shared_ptr<User> account = receiver->GetUserAccount();
  const std::string account_name = account ? account->Username() : std::string();
  const std::string uuid(receiver->GetUUID());
  const std::string client_ip = receiver->GetIP();

  std::string listener_add;
  std::uint64_t size_now = 0;
  {
    std::lock_guard<spinlock> guard(receiver_lock);
    auto found = receivers.find(uuid);
    if (found == receivers.end()) {
      LogWrite(Log::Level::NORMAL)
          << "<" << stats.c_ip << "> Error trying to unregister receiver on " << Address()
          << " that is not registered." << std::endl;
      return false;
    }
    receivers.erase(found);
    size_now = receivers.size();
    receiver_size.store(size_now);
    {
      std::lock_guard<spinlock> info_guard(info_lock);
      listener_add = notify_listener_add;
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
  return true;
}

NotificationSession::Recipient Mount::ListenerRemoveRecipient() {
  std::lock_guard<spinlock> guard(info_lock);
  return {notify_listener_remove, notify_user, notify_pass};
}
