#pragma once
// Daemon mode and the service-management options of the command line.
//
// Static members only. `Service::Init` is called once by `main`, after the command line has
// been read and before any other thread exists; `Service::IsService` may be read from any
// thread afterwards (the log thread, the console loop). A daemon's start is reported to the
// parent that detached it, so a start that fails still reaches the terminal and the exit
// status. The four service operations are called only by `main` when the command line asks
// for them; they, `Service::GetError` and the start's reports are not thread-safe and need
// not be.

#include <atomic>
#include <sstream>
#include <string>

class Service {
public:
  // With false: does nothing and answers false. With true: detaches the process and answers
  // true in the parent, and false in the detached child (or in the calling process when the
  // detach could not be made), which goes on to run the server. The child gets the mask 022,
  // its own session without a controlling terminal, and /dev/null on descriptors 0, 1 and 2.
  // The parent, which still has the terminal, waits until the child reports its start
  // (Started) or ends, writes what the child told on its standard output and error, and must then
  // end with ParentStatus().
  static bool Init(bool daemon);
  // The status the parent of a daemon ends with: 0 when the daemon started, else 1.
  static int ParentStatus();

  // Tells the operator something about the start: on standard error in the foreground; from a
  // daemon, through the parent's standard error while it waits, else nowhere. Main thread.
  static void Notice(const std::string& text);
  // The same on standard output (the parent's, for a daemon): what a script that started the
  // server reads, such as a first run's panel address. Main thread.
  static void Say(const std::string& text);
  // Ends the wait of a daemon's parent with the outcome of the start. Main thread; only the
  // first call counts, and it does nothing in the foreground.
  static void Started(bool ok);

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
  // The write end of the pipe the parent waits on; -1 when nobody waits. Main thread.
  static int report_fd;
  static int parent_status;
};
