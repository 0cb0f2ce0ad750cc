#pragma once
// EncryptedServer: the TLS listener. Every accepted connection becomes an EncryptedSocket on the
// default TLS context of that moment (its handshake waits for its first transfer, on a pool
// worker; the server name may move it to another context later in the handshake), handed to
// the connection handler like a plain one. It accepts only while the connections waiting for
// their handshake leave room (EncryptedSocket::MakeRoom); else the newcomers wait in the
// system's queue until one leaves. Hooks run on the listener thread.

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
  bool room_to_accept() override;
  int room_descriptor() override;
};
