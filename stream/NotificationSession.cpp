/*
 * Builds the form texts that report a listener's arrival and departure, and queues the departure
 * call at most once per session. A session copies what the departure call needs when it is
 * created. An explicit release or the destructor then asks the mount for the recipient and hands
 * the finished call to the API queue. The released flag makes every later release do nothing.
 */
#include "stream/NotificationSession.h"

#include <algorithm>
#include <utility>

#include "core/Config.h"
#include "core/Log.h"
#include "core/OSTools.h"
#include "outgoing/API.h"
#include "server/Request.h"
#include "server/ServerManager.h"
#include "stream/Mount.h"

namespace {

// The placeholders must keep the order and types of the arguments in AddForm; %hu matches the
// unsigned short from PublicPort.
constexpr const char* kListenerAddFormat =
    "action=listener_add&server=%s&port=%hu&client=%s&mount=%s&user=%s&pass=%s&ip=%s&agent="
    "\"%s\"";
// The duration goes out in whole seconds: %.0lf turns 12.7 into 13.
constexpr const char* kListenerRemoveFormat =
    "action=listener_remove&server=%s&port=%hu&client=%s&mount=%s&user=%s&pass=%s&duration=%.0lf";

std::string Encoded(const std::string& text) { return UrlEncode(text, false); }

std::string ServerName() { return Encoded(Config::Text("Hostname")); }

unsigned short PublicPort() {
  return static_cast<unsigned short>(ToInt(ServerManager::PublicPort()));
}

// The listener-remove call of a released session; its answer tells nothing.
class QueuedRemove : public API::QueuedCall {
public:
  // The whole form is built during construction, so the queued call holds its own text and does
  // not depend on the session, which may be gone when it is sent.
  QueuedRemove(const NotificationSession::Recipient& to,
               const NotificationSession::Listener& listener, double seconds)
      : API::QueuedCall(to.address, to.user, to.password,
                        // Every outside text travels as a value, never as part of the format.
                        API::Form(kListenerRemoveFormat, ServerName().c_str(), PublicPort(),
                                  Encoded(listener.client).c_str(), Encoded(listener.mount).c_str(),
                                  Encoded(listener.listener_user).c_str(),
                                  Encoded(listener.pass_md5).c_str(), seconds)),
        mount_(listener.mount), client_(listener.client) {}

  void Answered(const Request&) override {}
  void Dropped() override {}
  std::string DropLine() const override {
    return mount_ + " listener_remove dropped, the notification queue is full [I: " + client_ + "]";
  }

private:
  // Kept unencoded, for the log line only; the form carries the encoded values.
  std::string mount_;
  std::string client_;
};

} // namespace

std::string NotificationSession::AddForm(const Calls& calls) {
  return API::Form(kListenerAddFormat, ServerName().c_str(), PublicPort(),
                   Encoded(calls.client).c_str(), Encoded(calls.mount).c_str(),
                   Encoded(calls.listener_user).c_str(), Encoded(calls.pass_md5).c_str(),
                   Encoded(calls.ip).c_str(), Encoded(calls.agent).c_str());
}

void NotificationSession::AboutListener(Calls& calls, const std::string& client,
                                        const Request& request) {
  calls.client = client;
  calls.listener_user = request.User();
  // Only the hash of the password goes into the calls. Mount, ip and agent are not filled here and
  // must come from the caller.
  calls.pass_md5 = GenerateMD5Hash(request.Pass());
}

NotificationSession::NotificationSession(std::weak_ptr<Mount> mount, const Calls& calls,
                                         time_t since)
    : released_to(std::move(mount)), owed{calls.mount, calls.client, calls.listener_user,
                                          calls.pass_md5},
      counted_from(since) {}

// A session dropped without an explicit release still reports the departure, counted up to this
// moment.
NotificationSession::~NotificationSession() { ReleaseAt(time(nullptr)); }

void NotificationSession::ReleaseAt(time_t left) {
  // A clock set back cannot give a negative duration: left 100 with counted_from 130 yields 0, not
  // -30.
  ReleaseNow(std::max(0.0, difftime(left, counted_from)));
}

void NotificationSession::ReleaseNow(double seconds) {
  // Tested here too, so a destructor that follows a release does not trouble the mount again.
  if (released) {
    return;
  }
  Recipient to;
  // The session does not keep its mount alive; once the mount is gone the address stays empty and
  // Release sends nothing.
  if (std::shared_ptr<Mount> mount = released_to.lock()) {
    to = mount->ListenerRemoveRecipient();
  }
  Release(to, seconds);
}

double NotificationSession::Seconds() const { return difftime(time(nullptr), counted_from); }

void NotificationSession::Release(const Recipient& to, double seconds) {
  if (released) {
    return;
  }
  // Set before the address is tested: a release without a recipient also uses up the session, and
  // a later one with an address sends nothing.
  released = true;
  if (to.address.empty()) {
    return;
  }
  API::Enqueue(API::Kind::RELEASE, std::make_unique<QueuedRemove>(to, owed, seconds));
}
