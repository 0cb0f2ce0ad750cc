#pragma once
// API: notification calls, HTTP form POSTs that tell a configured address that something
// happened (a listener asks to join a mount, a listener left).
//
// Static members only. A call blocks the thread that makes it (a pool worker serving a
// receiver or a panel request) for at most SocketTimeout seconds in all, and takes no lock of
// its own; each call owns its request and connection and hands the request to the caller.
// SignalStop (any thread, at the start of the ordered stop) leaves every call, in flight or
// new, at most a second more, so that a silent peer cannot hold up the stop; Init and
// WaitForStop have nothing more to do.

#include <memory>
#include <string>

class Request;

class API {
public:
  static void Init();
  static void SignalStop();
  static void WaitForStop();

  // POSTs the printf-style form body (cut at 255 bytes) to `address`, with the address's own
  // user and password where it has them and `user` / `password` otherwise. An "https" address
  // is called over verified TLS, anything else over plain HTTP; the address's query is not
  // sent. Never empty: the request that was answered, or a fresh request without a reply
  // (status 0, no headers) when the call failed or ran out of time.
  static std::shared_ptr<Request> CallURL(std::string address, std::string user,
                                          std::string password, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
};
