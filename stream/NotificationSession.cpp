#include "stream/NotificationSession.h"

#include <utility>

#include "core/Config.h"
#include "core/Log.h"
#include "core/OSTools.h"
#include "server/API.h"
#include "server/Request.h"
#include "server/ServerManager.h"
#include "stream/Mount.h"

namespace {

constexpr const char* kListenerAddFormat =
    "action=listener_add&server=%s&port=%hu&client=%s&mount=%s&user=%s&pass=%s&ip=%s&agent="
    "\"%s\"";
constexpr const char* kListenerRemoveFormat =
    "action=listener_remove&server=%s&port=%hu&client=%s&mount=%s&user=%s&pass=%s&duration=%.0lf";

std::string Encoded(const std::string& text) { return UrlEncode(text, false); }

std::string ServerName() { return Encoded(Config::Text("Hostname")); }

unsigned short PublicPort() {
  return static_cast<unsigned short>(ToInt(ServerManager::PublicPort()));
}

// The listener-remove call of a released session.
class QueuedRemove : public API::QueuedCall {
public:
  QueuedRemove(NotificationSession::Recipient to, NotificationSession::Listener listener,
               double seconds)
      : to_(std::move(to)), listener_(std::move(listener)), seconds_(seconds) {}

  void Make() override {
    // Every outside text travels as a value, never as part of the format.
    API::CallURL(to_.address, to_.user, to_.password, kListenerRemoveFormat, ServerName().c_str(),
                 PublicPort(), Encoded(listener_.client).c_str(), Encoded(listener_.mount).c_str(),
                 Encoded(listener_.listener_user).c_str(), Encoded(listener_.pass_md5).c_str(),
                 seconds_);
  }
  void Drop() override {
    LogWrite(Log::Level::NORMAL) << listener_.mount
                                 << " listener_remove dropped, the notification queue is full [I: "
                                 << listener_.client << "]" << std::endl;
  }

private:
  NotificationSession::Recipient to_;
  NotificationSession::Listener listener_;
  double seconds_;
};

} // namespace

std::shared_ptr<Request> NotificationSession::Ask(const Calls& calls) {
  return API::CallURL(calls.add_address, calls.user, calls.password, kListenerAddFormat,
                      ServerName().c_str(), PublicPort(), Encoded(calls.client).c_str(),
                      Encoded(calls.mount).c_str(), Encoded(calls.listener_user).c_str(),
                      Encoded(calls.pass_md5).c_str(), Encoded(calls.ip).c_str(),
                      Encoded(calls.agent).c_str());
}

void NotificationSession::AboutListener(Calls& calls, const std::string& client,
                                        const Request& request) {
  calls.client = client;
  calls.listener_user = request.User();
  calls.pass_md5 = GenerateMD5Hash(request.Pass());
}

NotificationSession::NotificationSession(std::weak_ptr<Mount> mount, const Calls& calls,
                                         time_t since)
    : released_to(std::move(mount)), owed{calls.mount, calls.client, calls.listener_user,
                                          calls.pass_md5},
      counted_from(since) {}

NotificationSession::~NotificationSession() {
  if (released) {
    return;
  }
  Recipient to;
  if (std::shared_ptr<Mount> mount = released_to.lock()) {
    to = mount->ListenerRemoveRecipient();
  }
  Release(to, Seconds());
}

double NotificationSession::Seconds() const { return difftime(time(nullptr), counted_from); }

void NotificationSession::Release(const Recipient& to, double seconds) {
  if (released) {
    return;
  }
  released = true;
  if (to.address.empty()) {
    return;
  }
  API::Enqueue(API::Purpose::RELEASE, to.address,
               std::make_unique<QueuedRemove>(to, std::move(owed), seconds));
}
