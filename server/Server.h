#pragma once
// Server: the plain listener. Every accepted connection becomes a Socket, handed to the
// connection handler (in the server, a Receiver on it in the receiver registry, which queues the
// receiver's first pass on the thread pool). Hooks run on the listener thread.

#include <memory>
#include <string>
#include <vector>

#include "server/SocketServer.h"

class Server : public SocketServer {
public:
  explicit Server(std::vector<std::shared_ptr<ConfigNode>> nodes);

protected:
  void socket_listen(std::string ip, std::string port) override;
  void initialized(int count) override;
  void socket_event(int descriptor) override;
  void deinitialized() override;
};
