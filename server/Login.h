#pragma once
// Where every login is judged. The ICY login line, a title update's "pass" and the
// Authorization header of an HTTP request all come to one judgement (Login.cpp), which, in this
// order: refuses a name that the hold holds from the client's address (server/LoginHold.h)
// without checking its password, so that a held guess learns nothing, and in the same step
// counts any other as a failure (LoginHold::Try), so that logins judged side by side never pass
// the hold's bounds; checks the password against the accounts (UserList::Get, which never takes
// an empty one); keeps a failure counted; and gives a success back and remembers it, so that
// strangers cannot refuse that client later.
//
// An HTTP request is judged in two steps, because most answers need no account. Peek, once its
// header is complete, refuses and counts nothing: a held name is answered as anonymous, a Basic
// password is checked, a Digest answer waits unchecked. Judge, where the answer needs a server
// account (the panel's login pages, source logins, a listener on a mount with Auth whose
// account decides), judges the credentials whole. So credentials on a request that needs none
// (public pages, served files, playlists, listeners on other mounts or admitted by a
// notification call) are neither counted nor refused, and a Digest answer there is not even
// checked (Request::CheckDigest). Whether a name is an account never changes an answer.
//
// Any thread. Takes the hold's lock and the user registry's locks one after the other, never
// together.

#include <ctime>
#include <memory>
#include <string>

#include "server/Request.h"

class Response;
class User;

class Login {
public:
  static constexpr unsigned short kHeldStatus = 429;
  static constexpr const char* kHeldReason = "Too Many Requests";

  struct Verdict {
    // HELD, VERIFIED or FAILED; NONE: nothing to judge (no credentials, a Digest answer that
    // waits, or one with the right password over a nonce no longer accepted).
    Request::LoginState state = Request::LoginState::NONE;
    std::shared_ptr<User> account; // the verified account, else the anonymous user
    long seconds_left = 0;         // HELD: whole seconds of the hold left, at least 1
  };

  // A name and password that need a server account, from `ip` (the ICY login line, a title
  // update's "pass").
  static Verdict Judge(const std::string& ip, const std::string& name, const std::string& password,
                       time_t now);
  // A request whose answer needs a server account, before it is answered: a Digest answer is
  // checked now (unless held); sets the request's LoginState.
  static Verdict Judge(Request& request, time_t now);
  // A request whose header is complete, once: sets its LoginState and answers the account its
  // Basic credentials verify (the anonymous user otherwise), counting nothing.
  static std::shared_ptr<User> Peek(Request& request, time_t now);

  // The answer to a held login, its header not yet sent: 429 with Retry-After (`seconds_left`);
  // the connection ends after it.
  static std::shared_ptr<Response> HeldAnswer(const std::shared_ptr<Request>& request,
                                              long seconds_left);
  // HeldAnswer sent without a body, for encoders and scripts.
  static std::shared_ptr<Response> ShortAnswer(const std::shared_ptr<Request>& request,
                                               long seconds_left);
};
