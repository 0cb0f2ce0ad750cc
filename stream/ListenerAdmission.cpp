#include "stream/ListenerAdmission.h"

#include <utility>
#include <vector>

#include "core/Config.h"
#include "stream/NotificationSession.h"
#include "stream/Receiver.h"

struct ListenerAdmission::Held {
  // The ask of the mount the listener is to be counted on, until Register.
  std::shared_ptr<Mount::AdmissionTicket> asked;
  // That ask is the panel's move: its answer leaves the time limit.
  bool move = false;
  // A counted join waits for its fallback's answer, with the answer it had.
  bool held = false;
  Mount::RegisterState answer = Mount::RegisterState::ACCEPTED;
  // What the listener owes the mount it is counted on, when a call made it.
  std::unique_ptr<NotificationSession> session;
  std::uint64_t time_limit = 0;
  // The fallbacks asked and their tickets, which hold their sessions.
  std::vector<Verdict> verdicts;
};

ListenerAdmission::ListenerAdmission() = default;

ListenerAdmission::~ListenerAdmission() {
  if (!held_) {
    return;
  }
  if (held_->asked) {
    held_->asked->Withdraw();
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

Mount::RegisterState ListenerAdmission::Ask(Mount& mount, const std::shared_ptr<Receiver>& listener,
                                            bool move) {
  if (held_ && held_->asked) {
    held_->asked->Withdraw();
    held_->asked.reset();
  }
  std::shared_ptr<Mount::AdmissionTicket> asked;
  const Mount::RegisterState state = mount.AskAdmission(listener, asked);
  if (asked) {
    held().asked = std::move(asked);
    held_->move = move;
  }
  return state;
}

bool ListenerAdmission::Asking() const {
  return held_ && held_->asked && held_->asked->GetState() == State::ASKING;
}

bool ListenerAdmission::Asked() const { return held_ && held_->asked; }

Mount::RegisterState ListenerAdmission::Register(Mount& mount,
                                                 const std::shared_ptr<Receiver>& listener) {
  std::shared_ptr<Mount::AdmissionTicket> asked;
  bool move = false;
  if (held_) {
    asked = std::move(held_->asked);
    move = held_->move;
  }
  const auto [state, limit] = mount.RegisterReceiver(listener, asked.get());
  const bool counted =
      state == Mount::RegisterState::ACCEPTED || state == Mount::RegisterState::ACCEPTED_FLV;
  if (!move) {
    if (held_ || limit != 0) {
      held().time_limit = limit;
    }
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
  return state;
}

void ListenerAdmission::Leave(Mount& mount, const std::shared_ptr<Receiver>& listener) {
  if (held_ && held_->asked) {
    held_->asked->Withdraw();
    held_->asked.reset();
    return;
  }
  std::unique_ptr<NotificationSession> owed;
  if (held_) {
    owed = std::move(held_->session);
  }
  if (!mount.UnregisterReceiver(listener)) {
    return;
  }
  // The settings of the leave, not of the admission: they may have changed since.
  const NotificationSession::Recipient to = mount.ListenerRemoveRecipient();
  const double seconds = listener->GetConnectTime();
  if (!owed) {
    if (to.address.empty()) {
      return;
    }
    // Admitted without a listener-add call, or before the mount had an address to call: what
    // it owes is known only now, and its request still names it.
    NotificationSession::Calls calls;
    calls.mount = mount.Address();
    NotificationSession::AboutListener(calls, std::string(listener->GetUUID()),
                                       *listener->GetRequest());
    owed = std::make_unique<NotificationSession>(mount.weak_from_this(), calls,
                                                 time(nullptr) - static_cast<time_t>(seconds));
  }
  owed->Release(to, seconds);
}

std::uint64_t ListenerAdmission::TimeLimit() const { return held_ ? held_->time_limit : 0; }

bool ListenerAdmission::Joining() const {
  return held_ && ((held_->asked && !held_->move) || held_->held);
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
                                                    const Mount* counted_on,
                                                    const std::shared_ptr<Receiver>& listener) {
  if (fallback.get() == counted_on) {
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
