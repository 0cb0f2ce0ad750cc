#include "server/Server.h"

#include "core/Log.h"
#include "server/Socket.h"

Server::Server(std::vector<std::shared_ptr<ConfigNode>> nodes) : SocketServer(std::move(nodes)) {}

void Server::socket_listen(std::string ip, std::string port) {
  LogWrite(Log::Level::NORMAL) << "Listening to " << ip << ":" << port
                               << " for incoming connections..." << std::endl;
}

void Server::initialized(int count) {
  LogWrite(Log::Level::NORMAL) << "Server Bound " << count << " sockets" << std::endl;
}

void Server::socket_event(int descriptor) { hand_over(std::make_shared<Socket>(descriptor)); }

void Server::deinitialized() {
  LogWrite(Log::Level::NORMAL) << "Server Thread Shutting Down" << std::endl;
}
