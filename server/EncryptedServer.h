#pragma once
// EncryptedServer: the TLS listener. Every accepted connection becomes an EncryptedSocket on the
// default TLS context of that moment (its first handshake step runs at once, on the listener
// thread; the server name may move it to another context later in the handshake), handed to
// the connection handler like a plain one. Hooks run on the listener thread.

#include <memory>
#include <string>
#include <vector>

#include "server/SocketServer.h"

class EncryptedServer : public SocketServer {
public:
  explicit EncryptedServer(std::vector<std::shared_ptr<ConfigNode>> nodes);

protected:
  void socket_listen(std::string ip, std::string port, bool ipv6_alone) override;
  void initialized(int count) override;
  void socket_event(int descriptor) override;
  void deinitialized() override;
};
