#include "stream/ListenerAdmission.h"

#include <mutex>
#include <utility>
#include <vector>

#include "core/Config.h"
#include "stream/NotificationSession.h"
#include "stream/Receiver.h"

struct ListenerAdmission::Held {
  // The listener-add call of the place's mount: the join's ask until Register, or the call that
  // told the mount of the move there, kept until the listener leaves it.
  std::shared_ptr<Mount::AdmissionTicket> call;
  // A counted join waits for its fallback's answer, with the answer it had.
  bool held = false;
  Mount::RegisterState answer = Mount::RegisterState::ACCEPTED;
  // What the listener owes the mount its join counted it on, when a call made it.
  std::unique_ptr<NotificationSession> session;
  std::uint64_t time_limit = 0;
  // Seconds into the connection at which the mount began to count the listener: 0 for its
  // join, the move's for a move.
  double counted_from = 0;
  // The fallbacks asked and their tickets, which hold their sessions.
  std::vector<Verdict> verdicts;
};

ListenerAdmission::ListenerAdmission() = default;

ListenerAdmission::~ListenerAdmission() {
  if (!held_) {
    return;
  }
  if (held_->call) {
    held_->call->Withdraw();
  }
  for (Verdict& verdict : held_->verdicts) {
    verdict.ticket->Withdraw();
  }
}

ListenerAdmission::Held& ListenerAdmission::held() {
  if (!held_) {
    held_ = std::make_unique<Held>();
  }
  return *held_;
}

void ListenerAdmission::settle(Place place, std::shared_ptr<Mount> mount, Receiver& listener) {
  {
    std::lock_guard<spinlock> guard(listener.info_lock);
    place_ = place;
    mount_.swap(mount);
  }
}

const std::shared_ptr<Mount>& ListenerAdmission::CountedOn() const {
  static const std::shared_ptr<Mount> none;
  return place_ == Place::COUNTED || place_ == Place::MOVED ? mount_ : none;
}

Mount::RegisterState ListenerAdmission::Ask(const std::shared_ptr<Mount>& mount,
                                            const std::shared_ptr<Receiver>& listener) {
  if (place_ != Place::NONE) {
    Leave(listener);
  }
  std::shared_ptr<Mount::AdmissionTicket> asked;
  const Mount::RegisterState state = mount->AskAdmission(listener, asked);
  if (state != Mount::RegisterState::ACCEPTED) {
    return state;
  }
  if (asked) {
    held().call = std::move(asked);
  }
  settle(Place::ASKING, mount, *listener);
  return state;
}

bool ListenerAdmission::Asking() const {
  return place_ == Place::ASKING && held_ && held_->call &&
         held_->call->GetState() == State::ASKING;
}

Mount::RegisterState ListenerAdmission::Register(const std::shared_ptr<Receiver>& listener) {
  if (place_ != Place::ASKING) {
    return Mount::RegisterState::CLOSING;
  }
  std::shared_ptr<Mount::AdmissionTicket> asked;
  if (held_) {
    asked = std::move(held_->call);
  }
  std::shared_ptr<Mount::AdmissionTicket> told;
  const auto [state, limit] = mount_->RegisterReceiver(listener, asked.get(), told);
  const bool counted =
      state == Mount::RegisterState::ACCEPTED || state == Mount::RegisterState::ACCEPTED_FLV;
  if (held_ || limit != 0) {
    held().time_limit = limit;
  }
  if (asked) {
    if (counted) {
      std::unique_ptr<NotificationSession> owed = asked->TakeSession();
      if (owed) {
        held().session = std::move(owed);
      }
    }
    // Refused after a call that admitted: the session it made ends now.
    asked->Withdraw();
  }
  if (told) {
    // Kept like a move's call: what it makes is owed from the join on.
    held().call = std::move(told);
    held_->counted_from = 0;
  }
  settle(counted ? Place::COUNTED : Place::NONE, counted ? mount_ : nullptr, *listener);
  return state;
}

bool ListenerAdmission::Move(const std::shared_ptr<Mount>& target,
                             const std::shared_ptr<Receiver>& listener) {
  const std::shared_ptr<Mount> left = CountedOn();
  if (!left || left == target) {
    return false;
  }
  std::shared_ptr<Mount::AdmissionTicket> told;
  if (target->MoveIn(listener, told) == Mount::RegisterState::CLOSING) {
    return false;
  }
  const double now = listener->GetConnectTime();
  std::unique_ptr<NotificationSession> owed;
  std::shared_ptr<Mount::AdmissionTicket> call;
  double seconds = now;
  if (held_) {
    owed = std::move(held_->session);
    call = std::move(held_->call);
    seconds -= held_->counted_from;
  }
  held().call = std::move(told);
  held_->counted_from = now;
  settle(Place::MOVED, target, *listener);
  left->UnregisterReceiver(listener);
  release(*left, listener, std::move(owed), std::move(call), seconds);
  return true;
}

void ListenerAdmission::Leave(const std::shared_ptr<Receiver>& listener) {
  const Place was = place_;
  if (was == Place::NONE) {
    return;
  }
  std::shared_ptr<Mount::AdmissionTicket> call;
  std::unique_ptr<NotificationSession> owed;
  double seconds = listener->GetConnectTime();
  if (held_) {
    call = std::move(held_->call);
    owed = std::move(held_->session);
    seconds -= held_->counted_from;
    held_->counted_from = 0;
  }
  const std::shared_ptr<Mount> left = mount_;
  settle(Place::NONE, nullptr, *listener);
  if (was == Place::ASKING) {
    // Counted nowhere yet: a call under way releases what it made itself, with the seconds
    // since the accept.
    if (call) {
      call->Withdraw(seconds);
    }
    return;
  }
  left->UnregisterReceiver(listener);
  release(*left, listener, std::move(owed), std::move(call), seconds);
}

void ListenerAdmission::release(Mount& left, const std::shared_ptr<Receiver>& listener,
                                std::unique_ptr<NotificationSession> owed,
                                std::shared_ptr<Mount::AdmissionTicket> call, double seconds) {
  if (call) {
    const State answered = call->GetState();
    if (answered == State::ASKING) {
      // Still under way: once it has told the address, the call itself releases the session,
      // with the seconds counted here until the leave.
      call->Withdraw(seconds);
      return;
    }
    owed = call->TakeSession();
    call->Withdraw();
    if (!owed && (answered == State::REFUSED || answered == State::FAILED)) {
      // The address said no, or nothing: it counts the listener nowhere.
      return;
    }
  }
  // The settings of the leave, not of the admission: they may have changed since.
  const NotificationSession::Recipient to = left.ListenerRemoveRecipient();
  if (!owed) {
    if (to.address.empty()) {
      return;
    }
    // Counted without a listener-add call, or before the mount had an address to call: what
    // it owes is known only now, and its request still names it.
    NotificationSession::Calls calls;
    calls.mount = left.Address();
    NotificationSession::AboutListener(calls, std::string(listener->GetUUID()),
                                       *listener->GetRequest());
    owed = std::make_unique<NotificationSession>(left.weak_from_this(), calls,
                                                 time(nullptr) - static_cast<time_t>(seconds));
  }
  owed->Release(to, seconds);
}

std::uint64_t ListenerAdmission::TimeLimit() const { return held_ ? held_->time_limit : 0; }

bool ListenerAdmission::Joining() const {
  return place_ == Place::ASKING || (held_ && held_->held);
}

void ListenerAdmission::Hold(Mount::RegisterState answer) {
  held().held = true;
  held_->answer = answer;
}

Mount::RegisterState ListenerAdmission::Resume() {
  if (!held_ || !held_->held) {
    return Mount::RegisterState::ACCEPTED;
  }
  held_->held = false;
  return held_->answer;
}

ListenerAdmission::State ListenerAdmission::MayPlay(const std::shared_ptr<Mount>& fallback,
                                                    const std::shared_ptr<Receiver>& listener) {
  if (fallback == CountedOn()) {
    return State::ADMITTED;
  }
  const auto now = std::chrono::steady_clock::now();
  std::vector<Verdict>& verdicts = held().verdicts;
  for (Verdict& verdict : verdicts) {
    if (verdict.fallback.lock() != fallback) {
      continue;
    }
    const State state = verdict.ticket->GetState();
    const std::chrono::seconds pause(Config::Number("SocketTimeout"));
    if (state != State::FAILED || now - verdict.asked < pause) {
      return state;
    }
    // No answer is no refusal: asked again, at most once a SocketTimeout.
    verdict.ticket = fallback->AdmitAsFallback(listener);
    verdict.asked = now;
    return verdict.ticket->GetState();
  }
  std::shared_ptr<Mount::AdmissionTicket> ticket = fallback->AdmitAsFallback(listener);
  verdicts.push_back({fallback, ticket, now});
  return ticket->GetState();
}

void ListenerAdmission::ReleaseFallbacks(const Mount* keep) {
  if (!held_) {
    return;
  }
  std::vector<Verdict>& verdicts = held_->verdicts;
  for (auto it = verdicts.begin(); it != verdicts.end();) {
    const std::shared_ptr<Mount> fallback = it->fallback.lock();
    const State state = it->ticket->GetState();
    const bool not_admitted = state == State::REFUSED || state == State::FAILED;
    if ((fallback && fallback.get() == keep) || (fallback && not_admitted)) {
      ++it;
      continue;
    }
    it->ticket->Withdraw();
    it = verdicts.erase(it);
  }
}

bool ListenerAdmission::FallbackTimeOut(const Mount* playing, time_t now) const {
  if (!held_) {
    return false;
  }
  for (const Verdict& verdict : held_->verdicts) {
    if (verdict.fallback.lock().get() == playing) {
      const std::uint64_t limit = verdict.ticket->TimeLimit();
      return limit != 0 &&
             difftime(now, verdict.ticket->AdmittedAt()) >= static_cast<double>(limit);
    }
  }
  return false;
}
