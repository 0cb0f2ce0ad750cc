/*
 * Makes a TCP connection over loopback inside one process and works its raw client end. The
 * constructor opens both ends on the calling thread and wraps the accepted one in a Socket. Send
 * and Receive use the blocking client descriptor, and Ended runs Receive and drops the bytes.
 */
#include "support/ReceiverTestPeer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "server/Socket.h"

namespace testsupport {

LoopbackConnection::LoopbackConnection() {
  signal(SIGPIPE, SIG_IGN);
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname reads it back for the connect below.
  bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  listen(lfd, 1);
  socklen_t len = sizeof(addr);
  getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  client = socket(AF_INET, SOCK_STREAM, 0);
  // The kernel completes the handshake into the listen backlog, so this returns although accept is
  // only called afterwards.
  connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  int fd = accept(lfd, nullptr, nullptr);
  close(lfd);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
  server = std::make_shared<Socket>(fd);
}

LoopbackConnection::~LoopbackConnection() { close(client); }

void LoopbackConnection::Send(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = send(client, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n <= 0) {
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

std::string LoopbackConnection::Receive(bool* closed, std::chrono::milliseconds first,
                                        std::chrono::milliseconds quiet) {
  std::string got;
  bool ended = false;
  std::chrono::milliseconds wait = first;
  for (;;) {
    pollfd p{client, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) {
      break;
    }
    char chunk[4096];
    ssize_t n = recv(client, chunk, sizeof(chunk), 0);
    // A reset or other receive error counts as the end too, not only an orderly close.
    if (n <= 0) {
      ended = true;
      break;
    }
    got.append(chunk, static_cast<std::size_t>(n));
    wait = quiet;
  }
  if (closed != nullptr) {
    *closed = ended;
  }
  return got;
}

bool LoopbackConnection::Ended(std::chrono::milliseconds timeout) {
  bool closed = false;
  Receive(&closed, timeout, timeout);
  return closed;
}

} // namespace testsupport
