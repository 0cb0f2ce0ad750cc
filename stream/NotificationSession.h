#pragma once
// NotificationSession: what a listener owes a mount's notification addresses. The queued
// listener-add call that admits a listener to a mount makes one and hands it to the listener
// through its admission's ticket (Mount::AdmissionTicket); its owner is the listener's
// ListenerAdmission (stream/ListenerAdmission.h). The one listener-remove call owed for it is
// sent when the session is released: by its owner as the listener leaves the mount or the
// fallback, or by its destructor when the owner ends first (a refusal after the call, an
// admission given up while its call was under way, a ticket or a listener that goes). A
// listener admitted without a listener-add call has no session until it leaves: its owner makes
// one then, when the mount has a listener-remove address.
//
// The listener-remove call goes to the mount's NotifyListenerRemove and logs in with its
// NotifyUser and NotifyPass as they are at the release, not as they were at the admission,
// since they may be changed while the listener listens: a mount without a listener-remove
// address then makes no call. The session keeps only what names the listener, its password as
// its digest, and the mount it is released to (weakly: a mount that is gone has no address).
//
// Both calls are queued (API::Enqueue): the listener-add by the mount, the listener-remove (a
// RELEASE) by the release, which exists only once the listener-add call has ended, so the remove
// never goes before its add. Every text either call sends is copied: a call may run after the
// listener and the mount have gone.
//
// Threads: any, one at a time (its owner's); no lock of its own. The destructor's release takes
// its mount's info_lock for the copy of the settings, and lets it go before it queues.

#include <ctime>
#include <memory>
#include <string>

class Mount;
class Request;

class NotificationSession {
public:
  // One listener's listener-add call to one mount, copied from the mount (under its info_lock)
  // and the listener's request; the listener's part is also what its session keeps.
  struct Calls {
    std::string add_address;   // NotifyListenerAdd; empty: none
    std::string user;          // NotifyUser
    std::string password;      // NotifyPass
    std::string mount;         // the mount's path
    std::string client;        // the receiver's identifier
    std::string listener_user; // the user of the request's credentials
    std::string pass_md5;      // the MD5 hex digest of the request's password
    std::string ip;
    std::string agent;
  };

  // Where a listener-remove call goes and how it logs in: a mount's NotifyListenerRemove,
  // NotifyUser and NotifyPass, copied at the release.
  struct Recipient {
    std::string address; // empty: no call
    std::string user;
    std::string password;
  };

  // The form body of the listener-add call.
  static std::string AddForm(const Calls& calls);
  // Fills the listener's part of `calls` that a session keeps: the identifier and the request's
  // user, and of its password only the digest.
  static void AboutListener(Calls& calls, const std::string& client, const Request& request);

  // The session of the listener `calls` names, admitted to `mount` and listening since `since`
  // (system clock; what the destructor's release counts).
  NotificationSession(std::weak_ptr<Mount> mount, const Calls& calls, time_t since);
  // Releases the session to its mount's settings of now, unless it was released.
  ~NotificationSession();
  NotificationSession(const NotificationSession&) = delete;
  NotificationSession& operator=(const NotificationSession&) = delete;

  // Releases the session with the seconds listened: queues the listener-remove call when `to`
  // has an address. Only the first release counts.
  void Release(const Recipient& to, double seconds);
  // Releases the session to its mount's settings of now, with the seconds from its beginning
  // to `left` (system clock): the listener left then, though its listener-add call ended later.
  void ReleaseAt(time_t left);
  // Releases the session to its mount's settings of now with `seconds` listened.
  void ReleaseNow(double seconds);
  // Seconds since the session began counting.
  double Seconds() const;
  // The receiver's identifier (a release that queues a call takes it along).
  const std::string& Client() const { return owed.client; }

  // The listener a listener-remove call names.
  struct Listener {
    std::string mount;
    std::string client;
    std::string listener_user;
    std::string pass_md5;
  };

private:
  std::weak_ptr<Mount> released_to;
  Listener owed;
  time_t counted_from;
  bool released = false;
};
