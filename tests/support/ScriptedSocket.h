#pragma once
// A connection without descriptor whose receives hand out scripted pieces of bytes in order (a
// piece larger than the room a receive offers comes over several receives), then the end of the
// stream. Sends and readiness tests behave as on a closed connection. For readers driven by
// tests and fuzz drivers; one thread at a time.

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <string>
#include <vector>

#include "server/Socket.h"

namespace testsupport {

class ScriptedSocket : public Socket {
public:
  explicit ScriptedSocket(std::vector<std::string> pieces)
      : Socket(AF_INET, SOCK_STREAM, 0), pending_(pieces.begin(), pieces.end()) {}

  int Recv(char* buffer, int length, int /*flags*/, int /*timeout_seconds*/) override {
    receives.fetch_add(1);
    while (!pending_.empty() && pending_.front().empty()) {
      pending_.pop_front();
    }
    if (pending_.empty() || length <= 0) {
      return SOCKET_CLOSED;
    }
    std::string& piece = pending_.front();
    const std::size_t n = std::min(piece.size(), static_cast<std::size_t>(length));
    piece.copy(buffer, n);
    piece.erase(0, n);
    return static_cast<int>(n);
  }

  // Receives asked for so far.
  std::atomic<int> receives{0};

private:
  std::deque<std::string> pending_;
};

} // namespace testsupport
