#pragma once
// Quillmoor: the ordered start and stop of every service of the server.
//
// Static operations only, no data. `main` calls Start once and then Stop once, both on the main
// thread. Start returns when the services are up, whatever failed on the way (each service logs
// its own problems), except in two cases, where it tells the console why and returns false at
// once, and `main` stops and ends: another server holds the pid file (nothing is written, not
// even the event log), or no listener could open an address (only the event log is written, and
// not even that on a first run, which makes its account only once it listens, so that the
// folder stays as it was). Stop returns when every service thread has ended and the log has been
// drained; it removes the pid file last.

#include <string>

class Quillmoor {
public:
  // `path` is the configuration file path from the command line. False: nothing listens.
  static bool Start(std::string path);
  static void Stop();
};
