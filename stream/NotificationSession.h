#pragma once
// NotificationSession: what a listener owes a mount's notification addresses. The
// listener-add call that admits a listener to a mount makes one (on a mount without a
// listener-add address, the listener's registration does), and the one listener-remove call
// owed for it is sent when the session is released: by its owner as the listener leaves (the
// mount that counts the listener, a fallback's ticket given up), or by its destructor when the
// owner ends first (a mount that refuses the listener after the add, an admission given up
// while its call was under way). Only a mount with a listener-remove address makes one: without
// it nothing is owed and a listener keeps nothing.
//
// The listener-add call (Ask) is made on the thread that needs its reply: a listener's
// admission and the panel's move on their pool worker, a fallback's admission on a notification
// thread (queued ahead of every release, API::Purpose::ADMIT). The listener-remove call is
// queued (API::Purpose::RELEASE). Every text either call sends is copied: a call may run after
// the listener and the mount have gone; the listener's password is kept only as its digest.
//
// Threads: any, one at a time (its owner's); no lock of its own, none taken while it queues.

#include <ctime>
#include <memory>
#include <string>

class Request;

class NotificationSession {
public:
  // One listener's calls to one mount, copied from the mount (under its info_lock) and the
  // listener's request.
  struct Calls {
    std::string add_address;    // NotifyListenerAdd; empty: none
    std::string remove_address; // NotifyListenerRemove; empty: none
    std::string user;           // NotifyUser
    std::string password;       // NotifyPass
    std::string mount;          // the mount's path
    std::string client;         // the receiver's identifier
    std::string listener_user;  // the user of the request's credentials
    std::string pass_md5;       // the MD5 hex digest of the request's password
    std::string ip;
    std::string agent;
  };

  // The listener-add call, made on this thread: its reply, never null (a call that failed
  // answers a request without reply).
  static std::shared_ptr<Request> Ask(const Calls& calls);

  // The session of a listener the mount admitted, listening since `since` (system clock; what
  // the destructor's release counts); null when the mount has no listener-remove address.
  static std::unique_ptr<NotificationSession> Begin(const Calls& calls, time_t since);

  NotificationSession(const Calls& calls, time_t since);
  // Releases the session unless it was released.
  ~NotificationSession();
  NotificationSession(const NotificationSession&) = delete;
  NotificationSession& operator=(const NotificationSession&) = delete;

  // Queues the listener-remove call with the seconds listened. Only the first release sends.
  void Release(double seconds);
  // The receiver's identifier; empty once released.
  const std::string& Client() const { return owed.client; }

  // What the listener-remove call sends, besides the server's name and port and the duration.
  struct RemoveCall {
    std::string address;
    std::string user;
    std::string password;
    std::string mount;
    std::string client;
    std::string listener_user;
    std::string pass_md5;
  };

private:
  RemoveCall owed;
  time_t counted_from;
  bool released = false;
};
