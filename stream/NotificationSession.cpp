#include "stream/NotificationSession.h"

#include <utility>

#include "core/Config.h"
#include "core/Log.h"
#include "core/OSTools.h"
#include "server/API.h"
#include "server/Request.h"
#include "server/ServerManager.h"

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
  QueuedRemove(NotificationSession::RemoveCall call, double seconds)
      : call_(std::move(call)), seconds_(seconds) {}

  void Make() override {
    // Every outside text travels as a value, never as part of the format.
    API::CallURL(call_.address, call_.user, call_.password, kListenerRemoveFormat,
                 ServerName().c_str(), PublicPort(), Encoded(call_.client).c_str(),
                 Encoded(call_.mount).c_str(), Encoded(call_.listener_user).c_str(),
                 Encoded(call_.pass_md5).c_str(), seconds_);
  }
  void Drop() override {
    LogWrite(Log::Level::NORMAL) << call_.mount
                                 << " listener_remove dropped, the notification queue is full [I: "
                                 << call_.client << "]" << std::endl;
  }

private:
  NotificationSession::RemoveCall call_;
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

std::unique_ptr<NotificationSession> NotificationSession::Begin(const Calls& calls, time_t since) {
  if (calls.remove_address.empty()) {
    return nullptr;
  }
  return std::make_unique<NotificationSession>(calls, since);
}

NotificationSession::NotificationSession(const Calls& calls, time_t since)
    : owed{calls.remove_address, calls.user,          calls.password, calls.mount,
           calls.client,         calls.listener_user, calls.pass_md5},
      counted_from(since) {}

NotificationSession::~NotificationSession() { Release(difftime(time(nullptr), counted_from)); }

void NotificationSession::Release(double seconds) {
  if (released) {
    return;
  }
  released = true;
  API::Enqueue(API::Purpose::RELEASE, std::make_unique<QueuedRemove>(std::move(owed), seconds));
}
