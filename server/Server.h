#pragma once
// Server: the plain listener. Every accepted connection becomes a Socket, handed to the
// connection handler (in the server, a Receiver on it in the receiver registry, which queues the
// receiver's first pass on the thread pool). Hooks run on the listener thread.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "server/SocketServer.h"

class Server : public SocketServer {
public:
  explicit Server(std::vector<std::shared_ptr<ConfigNode>> nodes);
  // A destroyed listener no longer names the process's listening port.
  ~Server() override;

  // The port of the first address that the process's plain listener opened, from the moment
  // it is ready until it is destroyed (a stopped listener keeps it: what was announced while
  // it ran stays true for the notifications of the stop); 0 without one. Any thread.
  static unsigned short ListeningPort();

protected:
  void socket_listen(std::string ip, std::string port, bool ipv6_alone) override;
  void initialized(int count) override;
  void socket_event(int descriptor) override;
  void deinitialized() override;

private:
  // Listener thread only, until it is published by `initialized`.
  unsigned short first_port = 0;
  static std::atomic<unsigned short> listening_port;
};
