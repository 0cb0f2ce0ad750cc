/*
 * Writes a request text into one end of a socket pair, lets a Response answer on the other and
 * reads the answer back, all in one thread. Body alternates between sending the backlog and
 * draining the peer into received_, which holds the header too.
 */
#include "support/WriterTap.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "server/Request.h"
#include "server/Response.h"
#include "server/Socket.h"

namespace testsupport {

WriterTap::WriterTap(const std::string& request_text) {
  int fds[2] = {-1, -1};
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
    return;
  }
  // Neither end may block: Collect reads until the socket is empty, and the same thread has to go
  // on sending afterwards.
  for (int fd : fds) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  socket_ = std::make_shared<Socket>(fds[0]);
  peer_ = fds[1];
  request_ = std::make_shared<Request>(socket_);
  if (write(peer_, request_text.data(), request_text.size()) !=
      static_cast<ssize_t>(request_text.size())) {
    return;
  }
  request_->ReadRequest();
  response = std::make_shared<Response>(request_);
  response->SendHeader("");
}

WriterTap::~WriterTap() {
  if (peer_ >= 0) {
    close(peer_);
  }
}

void WriterTap::Collect() {
  char buf[65536];
  ssize_t n;
  while ((n = read(peer_, buf, sizeof(buf))) > 0) {
    received_.append(buf, static_cast<std::size_t>(n));
  }
}

std::string WriterTap::Body(bool* ok) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  bool sent = false;
  while (std::chrono::steady_clock::now() < deadline) {
    const int result = response->SendBuffer();
    // Draining the peer makes room in the socket buffer for the next part of the backlog.
    Collect();
    if (result == 1) {
      sent = true;
      break;
    }
    if (result == -1) {
      break;
    }
  }
  if (ok != nullptr) {
    *ok = sent;
  }
  // Without a complete header the body is empty.
  const std::size_t end = received_.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : received_.substr(end + 4);
}

std::vector<char> Bytes(const std::string& text) {
  return std::vector<char>(text.begin(), text.end());
}

} // namespace testsupport
