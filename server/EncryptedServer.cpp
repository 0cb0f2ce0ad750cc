#include "server/EncryptedServer.h"

#include "core/Log.h"
#include "server/EncryptedSocket.h"
#include "server/ServerManager.h"

EncryptedServer::EncryptedServer(std::vector<std::shared_ptr<ConfigNode>> nodes)
    : SocketServer(std::move(nodes)) {}

void EncryptedServer::socket_listen(std::string ip, std::string port, bool ipv6_alone) {
  LogWrite(Log::Level::NORMAL) << listening_line(ip, port, ipv6_alone) << std::endl;
}

void EncryptedServer::initialized(int) {
  // The room descriptor lives as long as the process: made with the listener, not at the first
  // connection, what the server holds before its first client is what it holds after its last.
  EncryptedSocket::RoomDescriptor();
}

void EncryptedServer::socket_event(int descriptor) {
  // A connection whose TLS set-up failed is already closed; its receiver ends it at once.
  hand_over(std::make_shared<EncryptedSocket>(descriptor, ServerManager::GetDefaultSSL()));
}

bool EncryptedServer::room_to_accept() { return EncryptedSocket::MakeRoom(); }

int EncryptedServer::room_descriptor() { return EncryptedSocket::RoomDescriptor(); }

void EncryptedServer::deinitialized() {
  LogWrite(Log::Level::NORMAL) << "Server Thread Shutting Down" << std::endl;
}
