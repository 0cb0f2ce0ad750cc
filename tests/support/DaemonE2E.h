#pragma once
// The real binary started as a daemon (-k) in a folder of its own, as an operator runs it: its
// configuration file q.conf is written by the test, read again at a hang-up (SIGHUP, as the
// console's "r" does), and the panel is asked with curl.

#include <sys/types.h>

#include <string>

#include "support/TestSupport.h"

namespace testsupport {

class Daemon {
public:
  Daemon();
  // Kills a daemon still running.
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // "Listen=" with the daemon's port, for the configuration's first line.
  std::string Listen() const;
  // Starts it on `config` (written as q.conf); false when it did not start. What the start
  // command said (its console) goes to `said` when given.
  bool Start(const std::string& config, std::string* said = nullptr);
  // Writes `config` as q.conf and hangs up on the daemon, which reads it again.
  void Reload(const std::string& config);
  // Hangs up on the daemon, which reads q.conf again as it stands.
  void HangUp();
  // Stops it and waits for the pid file to go, which goes last, after the user file is written.
  bool Stop();
  std::string Log() const;
  std::string Users() const;
  // The file `name` of its folder.
  std::string File(const std::string& name) const { return dir_.file(name); }
  // The whole answer, header included.
  std::string Curl(const std::string& options, const std::string& path) const;
  int port() const { return port_; }

private:
  TempDir dir_;
  int port_;
  pid_t pid_ = -1;
};

} // namespace testsupport
