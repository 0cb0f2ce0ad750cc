/*
 * Relays each accepted connection to to_port_ and notes when the client's first header bytes and
 * first body bytes came in. One thread accepts and starts a further thread per connection, which
 * copies both directions until they end. All of these threads also poll stop_fd_, which the
 * destructor writes to before it joins them. The noted times are shared with the test thread under
 * lock_.
 */
#include "support/ConnectionTap.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "support/ReceiverE2E.h"
#include "support/TestSupport.h"

namespace testsupport {

ConnectionTap::ConnectionTap(int to_port) : to_port_(to_port) {
  listen_fd_ = ListenOnLoopback(&port_, 16);
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  accept_thread_ = std::thread([this] { Accept(); });
}

ConnectionTap::~ConnectionTap() {
  // The eventfd is written once and never read, so it stays readable: one write wakes the
  // accepting thread and every pass, though they poll without a timeout.
  const uint64_t one = 1;
  (void)!write(stop_fd_, &one, sizeof(one));
  accept_thread_.join();
  // Only the accepting thread adds passes, and it has ended.
  for (std::thread& pass : passes_) {
    pass.join();
  }
  close(listen_fd_);
  close(stop_fd_);
}

std::vector<ConnectionTap::Clock::time_point> ConnectionTap::Starts() {
  std::lock_guard<std::mutex> hold(lock_);
  return starts_;
}

void ConnectionTap::Accept() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0) {
      return;
    }
    const int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      continue;
    }
    const int server = ConnectFrom(to_port_);
    if (server < 0) {
      close(client);
      continue;
    }
    passes_.emplace_back([this, client, server] { Pass(client, server); });
  }
}

// Passes bytes both ways until both sides have ended their sending (or the tap ends); an end of
// one side's sending is passed on as such.
void ConnectionTap::Pass(int client, int server) {
  std::string header; // what came of the client's request header so far
  bool header_done = false;
  bool streaming = false;
  bool open[2] = {true, true}; // client to server, server to client
  const int from[2] = {client, server};
  const int to[2] = {server, client};
  char chunk[16384];
  while (open[0] || open[1]) {
    // poll ignores a negative descriptor, so a direction that has ended no longer wakes the loop.
    pollfd fds[3] = {{open[0] ? client : -1, POLLIN, 0},
                     {open[1] ? server : -1, POLLIN, 0},
                     {stop_fd_, POLLIN, 0}};
    if (poll(fds, 3, -1) < 0 || (fds[2].revents & POLLIN) != 0) {
      break;
    }
    for (int side = 0; side < 2; ++side) {
      if (!open[side] || fds[side].revents == 0) {
        continue;
      }
      const ssize_t got = recv(from[side], chunk, sizeof(chunk), 0);
      if (got > 0 && side == 0 && !streaming) {
        // Taken before the bytes are forwarded, so a server that is slow to read does not shift
        // the noted time.
        const auto now = Clock::now();
        std::size_t body = static_cast<std::size_t>(got);
        if (!header_done) {
          std::lock_guard<std::mutex> hold(lock_);
          if (header.empty()) {
            starts_.push_back(now);
          }
          header.append(chunk, body);
          const std::size_t end = header.find("\r\n\r\n");
          header_done = end != std::string::npos;
          // For "GET / HTTP/1.0\r\n\r\nabc" the size is 21 and end is 14, so 3 bytes are body and
          // this one read notes both times.
          body = header_done ? header.size() - (end + 4) : 0;
        }
        if (body > 0) {
          streaming = true;
          std::lock_guard<std::mutex> hold(lock_);
          starts_.push_back(now);
        }
      }
      // An end or an error is caught first, so a negative count never reaches the cast. The
      // shutdown ends this direction only, and the other can still finish.
      if (got <= 0 || !SendAll(to[side], std::string(chunk, static_cast<std::size_t>(got)))) {
        open[side] = false;
        shutdown(to[side], SHUT_WR);
      }
    }
  }
  close(client);
  close(server);
}

} // namespace testsupport
