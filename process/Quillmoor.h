#pragma once
// Quillmoor: the ordered start and stop of every service of the server.
//
// Static operations only, no data. `main` calls Start once and then Stop once, both on the main
// thread. Start returns when the services are up, whatever failed on the way (each service logs
// its own problems); Stop returns when every service thread has ended and the log has been
// drained.

#include <string>

class Quillmoor {
public:
  // `path` is the configuration file path from the command line.
  static void Start(std::string path);
  static void Stop();
};
