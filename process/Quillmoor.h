#pragma once
// Quillmoor: the ordered start and stop of every service of the server.
//
// Static operations only, no data. `main` calls Start once and then Stop once, both on the main
// thread. Start returns when the services are up, whatever failed on the way (each service logs
// its own problems), except when no listener could open an address: then it tells the console
// why and returns false at once, with neither the pid file nor the user file touched (a first
// run's account is written already), and `main` stops and ends. Stop returns when every
// service thread has ended and the log has been drained.

#include <string>

class Quillmoor {
public:
  // `path` is the configuration file path from the command line. False: nothing listens.
  static bool Start(std::string path);
  static void Stop();
};
