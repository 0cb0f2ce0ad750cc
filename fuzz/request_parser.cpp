// libFuzzer driver for the server-side request reader: the header reader, the request line and
// header parse, Accept qualities and the POST body decoders.
//
// Input: the first byte chooses how many bytes reach the connection per reading step (1 to 64),
// so blank lines and lines split across receives are explored; the rest is what a client sends.
// Once the header is complete everything left is written and the client end is closed, so the
// body step never waits.

// A connection has no virtual destructor by design: it is always made with make_shared of its
// concrete type, whose deleter destroys that type.
#ifdef __clang__
#pragma clang diagnostic ignored "-Wdelete-non-abstract-non-virtual-dtor"
#endif

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "server/Request.h"
#include "server/Response.h"
#include "server/Socket.h"

namespace {

constexpr int kMaxSteps = 100000;
constexpr std::size_t kStepChoices = 64;

// The log thread drains what the parser logs, and is ended before the statics it reads go.
bool Setup() {
  signal(SIGPIPE, SIG_IGN);
  return fuzzsupport::Setup();
}

void WriteAll(int fd, const uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n <= 0) {
      return;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const bool ready = Setup();
  (void)ready;
  if (size < 1) {
    return 0;
  }
  const std::size_t step = data[0] % kStepChoices + 1;
  ++data;
  --size;

  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
    return 0;
  }
  fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  int peer = fds[1];
  auto socket = std::make_shared<Socket>(fds[0]);
  auto request = std::make_shared<Request>(socket);

  const std::string sent(reinterpret_cast<const char*>(data), size);
  std::size_t at = 0;
  for (int i = 0; i < kMaxSteps; ++i) {
    if (at < size) {
      std::size_t count = std::min(step, size - at);
      // Once a blank line has been written the header completes in this step and the body step
      // waits for its receive: everything else goes out first, and the client end closes.
      const std::string so_far = sent.substr(0, at + count);
      if (so_far.find("\n\n") != std::string::npos ||
          so_far.find("\r\n\r\n") != std::string::npos) {
        count = size - at;
      }
      WriteAll(peer, data + at, count);
      at += count;
    }
    if (at >= size && peer >= 0) {
      close(peer);
      peer = -1;
    }
    int r = request->Complete() ? request->ReadBody() : request->ReadRequest();
    if (r == SOCKET_ERROR || (r == SOCKET_CLOSED && at >= size) ||
        (request->Complete() && request->FormComplete()) ||
        (r == SOCKET_WOULDBLOCK && at >= size)) {
      break;
    }
  }
  if (peer >= 0) {
    close(peer);
  }

  request->Valid();
  request->GetPreferredProtocol();
  request->Acceptable("audio/mpeg");
  request->Acceptable("");
  request->Host();
  request->Port();
  request->MethodString();
  request->GetAllHeaderKeys();
  request->GetAllFormFields();
  request->GetAllMultipartForm();

  Response response(request, request->Complete() ? 200 : 400);
  response.SendHeader(request->Complete() ? "body" : "");
  return 0;
}
