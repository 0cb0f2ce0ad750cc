#pragma once
// Helpers for the TLS tests: watching the event log's written lines, filling the certificate
// groups of the configuration tree, running the openssl command line client, and a crowd of
// TLS clients that finish their handshakes and ask nothing.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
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

// TLS clients that finish their handshakes with a server on 127.0.0.1 and then send nothing, on
// a thread of their own: each handshake is driven without blocking, at most `in_flight` at
// once, and a connection is held once the server's session tickets have come after it (the
// server's side of its handshake has ended too). The tickets are never read, so a held
// connection that is closed is reset, as by any client that leaves early. A held connection
// that the server ends is closed and counted. Its descriptors are the test process's.
class TlsCrowd {
public:
  struct Options {
    int port = 0;
    // Connections to hold, after which it opens no more; 0: it goes on until it is closed.
    std::size_t count = 0;
    // 0: every connection from 127.0.0.1; else each from the next of this many /24 networks of
    // 127.0.0.0/8 in turn, none of them 127.0.0.0/24 (the clients').
    std::size_t networks = 0;
    std::size_t in_flight = 32;
  };
  explicit TlsCrowd(Options options);
  // Closes what is still open.
  ~TlsCrowd();
  TlsCrowd(const TlsCrowd&) = delete;
  TlsCrowd& operator=(const TlsCrowd&) = delete;

  // Connections held now, held in all, ended by the server while held, and failed before they
  // were held (refused, reset, a failed handshake, no descriptor).
  std::size_t Held() const { return held_.load(); }
  std::size_t Made() const { return made_.load(); }
  std::size_t EndedByServer() const { return ended_.load(); }
  std::size_t Failed() const { return failed_.load(); }
  // Waits until `count` connections are held at once.
  bool WaitHeld(std::size_t count, std::chrono::milliseconds timeout) const;
  // Opens no more and closes every connection at once (the held ones reset); answers how many
  // were held.
  std::size_t CloseAll();

private:
  void run();

  Options options_;
  int stop_fd_ = -1;
  std::atomic<std::size_t> held_{0};
  std::atomic<std::size_t> made_{0};
  std::atomic<std::size_t> ended_{0};
  std::atomic<std::size_t> failed_{0};
  std::atomic<std::size_t> closed_held_{0};
  std::thread thread_;
};

} // namespace testsupport
