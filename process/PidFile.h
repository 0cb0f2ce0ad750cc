#pragma once
// The pid file, which is also what keeps a second server out of a running one's files: the
// server holds a lock on it from before it touches any file until the end of its stop, and a
// start that finds it locked ends before it writes anything.
//
// The file (`PidFile`, default quillmoor.pid; "0": none) is opened without following a symbolic
// link, so a link placed there never makes the server write into the file it names; a file that
// cannot be opened or locked ends the start, since without the lock nothing would keep a second
// server out of this one's files. The lock is a POSIX record lock: it belongs to the process (a
// daemon takes it in the detached child), ends with it however it ends, and tells a second start
// which process holds it.
//
// Static operations only, on the main thread: Lock once the configuration is loaded, Write once
// the server listens, Release last in the stop (and after a start that failed).

#include <string>

class PidFile {
public:
  // Opens and locks the pid file, making it when there is none. False when another process holds
  // it, or when it cannot be opened or locked (a link, anything but a plain file, a folder that
  // does not exist): `refusal` then has the console line that names the holder or the reason.
  // True at once with "0", the operator's choice to run without one.
  static bool Lock(std::string& refusal);
  // Replaces the locked file's content with this process's id.
  static void Write();
  // Removes the file when this process wrote it or made it, and it is still the file at that
  // path, then ends the lock. A stale file that a start which failed found there stays as it was.
  static void Release();
};
