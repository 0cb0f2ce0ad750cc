#include "server/Login.h"

#include <tuple>
#include <utility>

#include "server/LoginHold.h"
#include "server/Response.h"
#include "server/UserManagement.h"

namespace {

using State = Request::LoginState;

// The one judgement of every login: the hold first, then `check` (which answers the state and
// the account of the credentials). Where `counts`, the hold counts the login as a failure before
// it is checked, so that logins checked side by side never pass its bounds, and the outcome
// settles it: a failure stays counted, a right login is given back and remembered, anything
// else is given back.
template <typename Check>
Login::Verdict Judged(const std::string& ip, const std::string& name, time_t now, bool counts,
                      Check check) {
  Login::Verdict verdict;
  verdict.account = UserList::GetAnonymousUser();
  if (!counts) {
    if (const long left = LoginHold::SecondsLeft(ip, name, now); left > 0) {
      verdict.state = State::HELD;
      verdict.seconds_left = left;
      return verdict;
    }
    std::tie(verdict.state, verdict.account) = check();
    return verdict;
  }
  LoginHold::Attempt attempt = LoginHold::Try(ip, name, now);
  if (attempt.SecondsLeft() > 0) {
    verdict.state = State::HELD;
    verdict.seconds_left = attempt.SecondsLeft();
    return verdict;
  }
  std::tie(verdict.state, verdict.account) = check();
  if (verdict.state == State::FAILED) {
    attempt.Failed();
  } else if (verdict.state == State::VERIFIED) {
    attempt.Succeeded(verdict.account->GetGroup() == User::UserGroup::ADMINISTRATOR);
  } else {
    attempt.Withdrawn();
  }
  return verdict;
}

std::pair<State, std::shared_ptr<User>> Checked(const std::string& name,
                                                const std::string& password) {
  std::shared_ptr<User> account = UserList::Get(name, password);
  return {account == UserList::GetAnonymousUser() ? State::FAILED : State::VERIFIED, account};
}

} // namespace

Login::Verdict Login::Judge(const std::string& ip, const std::string& name,
                            const std::string& password, time_t now) {
  return Judged(ip, name, now, true, [&] { return Checked(name, password); });
}

Login::Verdict Login::Judge(Request& request, time_t now) {
  if (!request.CredentialsOffered()) {
    return Verdict{State::NONE, UserList::GetAnonymousUser(), 0};
  }
  Verdict verdict = Judged(request.GetIP(), request.OfferedUser(), now, true, [&request] {
    request.CheckDigest();
    auto checked = Checked(request.User(), request.Pass());
    // The right password over a stale nonce or count: not a guess, nor a login.
    if (checked.first == State::FAILED && request.DigestNonceStale()) {
      checked.first = State::NONE;
    }
    return checked;
  });
  request.SetLoginState(verdict.state);
  return verdict;
}

std::shared_ptr<User> Login::Peek(Request& request, time_t now) {
  if (!request.CredentialsOffered()) {
    return UserList::GetAnonymousUser();
  }
  Verdict verdict = Judged(request.GetIP(), request.OfferedUser(), now, false, [&request] {
    if (request.DigestUnchecked()) {
      return std::pair(State::NONE, UserList::GetAnonymousUser());
    }
    return Checked(request.User(), request.Pass());
  });
  request.SetLoginState(verdict.state);
  return verdict.account;
}

std::shared_ptr<Response> Login::HeldAnswer(const std::shared_ptr<Request>& request,
                                            long seconds_left) {
  request->EndAfterAnswer();
  auto answer = std::make_shared<Response>(request, kHeldStatus, kHeldReason);
  answer->SetHeader("Retry-After", std::to_string(seconds_left));
  return answer;
}

std::shared_ptr<Response> Login::ShortAnswer(const std::shared_ptr<Request>& request,
                                             long seconds_left) {
  auto answer = HeldAnswer(request, seconds_left);
  answer->SetHeader("Content-Length", "0");
  answer->SendHeader("");
  answer->Flush();
  return answer;
}
