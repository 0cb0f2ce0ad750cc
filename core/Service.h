#pragma once
// Daemon mode and the service-management options of the command line.
//
// Static members only. `Service::Init` is called once by `main`, after the command line has
// been read and before any other thread exists; `Service::IsService` may be read from any
// thread afterwards (the log thread, the console loop). The four service operations are
// called only by `main` when the command line asks for them; they and `Service::GetError`
// are not thread-safe and need not be.

#include <atomic>
#include <sstream>
#include <string>

class Service {
public:
  // With false: does nothing and answers false. With true: detaches the process and answers
  // true in the parent, which must then end at once with status 0, and false in the detached
  // child (or in the calling process when the detach could not be made), which goes on to
  // run the server. The child gets the mask 022, its own session without a controlling
  // terminal, and /dev/null on descriptors 0, 1 and 2.
  static bool Init(bool daemon);

  // True once the process has detached; never cleared.
  static bool IsService();

  // Each appends its fixed message to the error text and does nothing else: on this platform
  // the server has no service-manager integration.
  static void Install();
  static void Uninstall();
  static void Start();
  static void Stop();

  // Everything appended to the error text so far (nothing empties it), without a line end.
  static std::string GetError();

private:
  static std::atomic<bool> is_service;
  static std::stringstream last_error;
};
