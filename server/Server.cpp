/*
 * Makes the plain listener's first port known to the whole process and turns each accepted
 * descriptor into a Socket for the connection handler; the port is noted while addresses open and
 * published once the listener is ready.
 */
#include "server/Server.h"

#include "core/Log.h"
#include "core/OSTools.h"
#include "server/Socket.h"

std::atomic<unsigned short> Server::listening_port{0};

Server::Server(std::vector<std::shared_ptr<ConfigNode>> nodes) : SocketServer(std::move(nodes)) {}

Server::~Server() {
  if (first_port != 0) {
    unsigned short mine = first_port;
    // Clears the port only while it is still this instance's: if another listener has published
    // 8001 over this one's 8000, the exchange fails and 8001 stays.
    listening_port.compare_exchange_strong(mine, 0);
  }
}

unsigned short Server::ListeningPort() { return listening_port.load(); }

void Server::socket_listen(std::string ip, std::string port, bool ipv6_alone) {
  if (first_port == 0) {
    // The bound port, so a Listen value with port 0 gives the one the system picked.
    first_port = static_cast<unsigned short>(ToInt(port));
  }
  LogWrite(Log::Level::NORMAL) << listening_line(ip, port, ipv6_alone) << std::endl;
}

void Server::initialized(int count) {
  listening_port.store(first_port);
  LogWrite(Log::Level::NORMAL) << "Server Bound " << count << " sockets" << std::endl;
}

void Server::socket_event(int descriptor) { hand_over(std::make_shared<Socket>(descriptor)); }

void Server::deinitialized() {
  LogWrite(Log::Level::NORMAL) << "Server Thread Shutting Down" << std::endl;
}
