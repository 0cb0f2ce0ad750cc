#pragma once
// Helpers for the TLS tests: watching the event log's written lines, filling the certificate
// groups of the configuration tree, and running the openssl command line client.

#include <chrono>
#include <string>
#include <vector>

namespace testsupport {

// Starts the log thread once per process (through the test acceptor's event log helper, without
// console output) and subscribes to its lines. The log writes a message that repeats the previous
// one only as a count, so watch for texts that differ from their neighbours.
class LogWatch {
public:
  LogWatch();
  ~LogWatch();
  LogWatch(const LogWatch&) = delete;
  LogWatch& operator=(const LogWatch&) = delete;

  // Waits until a written line contains `text`.
  bool WaitFor(const std::string& text,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));
  // Every line written so far since construction (after a short wait for the queue to drain).
  std::vector<std::string> Settle();
  size_t Count(const std::string& text);

private:
  void Drain();
  int id_;
  std::vector<std::string> lines_;
};

// Runs with the log at debug level and puts the normal level back afterwards.
class DebugLevel {
public:
  DebugLevel();
  ~DebugLevel();
};

// Removes every certificate group and the default TLS keys from the configuration tree.
void ClearCertificateConfig();
// Sets the keys of certificate group `number` (empty values are not set).
void SetCertificateGroup(const std::string& number, const std::string& file, const std::string& key,
                         const std::string& options = "", const std::string& ciphers = "");
void SetDefaultTls(const std::string& options, const std::string& ciphers);

// Runs `openssl s_client` against 127.0.0.1:port with `args`, feeding `input` (then closing its
// input), and answers everything it printed. Bounded by `timeout` seconds.
std::string SClient(int port, const std::string& args, const std::string& input = "",
                    int timeout = 10);

// The first flight of a TLS client: its whole hello record, as the library writes it; with
// `tls12_only`, of a client that offers nothing newer than TLS 1.2; with `groups` (the library's
// list, such as "ffdhe8192"), of one that lists those key exchange groups and sends a key share
// of the first.
std::string ClientHelloRecord(bool tls12_only = false, const char* groups = nullptr);

} // namespace testsupport
