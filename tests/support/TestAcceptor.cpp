/*
 * Runs a small HTTP server on the loopback address inside the test process, and gives tests the
 * text of the process's event log. The constructor binds, listens and starts one thread, which
 * serves an accepted connection to its end before it takes the next. A request is read in passes
 * over a non-blocking socket until it is complete, then goes to the handler. The test's threads
 * see the outcome through atomic counters and the last request, which a mutex guards. The log is
 * started by the first call that needs it.
 */
#include "TestAcceptor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "TestSupport.h"
#include "core/Log.h"
#include "server/Request.h"
#include "server/Response.h"
#include "server/Socket.h"

namespace testsupport {

namespace {

// Bounds how long an idle accept loop takes to notice `stop_`, and so how long the destructor
// waits for it.
constexpr int kAcceptPollMs = 50;
constexpr int kPassWaitMs = 20;
constexpr unsigned short kTooLarge = 507;
constexpr unsigned short kBadRequest = 400;

bool WaitReadable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) > 0;
}

} // namespace

TestAcceptor::TestAcceptor(Handler handler, SocketFactory factory)
    : handler_(std::move(handler)), factory_(std::move(factory)) {
  // As in the server process: a peer that went away is an error result, not a signal.
  signal(SIGPIPE, SIG_IGN);
  if (!handler_) {
    handler_ = [](const std::shared_ptr<Request>&, Response& response) {
      response.SendHeader("OK");
    };
  }
  if (!factory_) {
    factory_ = [](int fd) { return std::make_shared<Socket>(fd); };
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port; getsockname below reads which one it was.
  addr.sin_port = 0;
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(listen_fd_, 16) != 0) {
    std::abort();
  }
  socklen_t len = sizeof(addr);
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because the thread uses the handler, the factory and the listening descriptor at
  // once.
  thread_ = std::thread(&TestAcceptor::Run, this);
}

TestAcceptor::~TestAcceptor() {
  // The order matters: closing the descriptor before the thread has ended could leave it polling a
  // number that was reused.
  stop_ = true;
  thread_.join();
  close(listen_fd_);
}

std::string TestAcceptor::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::shared_ptr<Request> TestAcceptor::last_request() const {
  std::lock_guard<std::mutex> guard(last_mutex_);
  return last_;
}

void TestAcceptor::Run() {
  while (!stop_) {
    if (!WaitReadable(listen_fd_, kAcceptPollMs)) {
      continue;
    }
    int fd = accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) {
      continue;
    }
    // Without this a read could block on a silent peer, and neither `stop_` nor the idle limit
    // would be looked at.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    ++connections_;
    Serve(fd);
  }
}

void TestAcceptor::Serve(int fd) {
  std::shared_ptr<Socket> socket = factory_(fd);
  // The last request keeps a reference to the connection; ending the connection closes it.
  ServeRequests(fd, socket);
  socket->Close();
}

void TestAcceptor::ServeRequests(int fd, const std::shared_ptr<Socket>& socket) {
  for (;;) {
    auto request = std::make_shared<Request>(socket);
    const auto began = std::chrono::steady_clock::now();
    for (;;) {
      if (stop_) {
        return;
      }
      char probe;
      // Peeking leaves the byte in place for ReadRequest.
      int peeked = socket->Recv(&probe, 1, MSG_PEEK, 0);
      if (peeked == SOCKET_CLOSED || peeked == SOCKET_ERROR) {
        return;
      }
      // `began` is not moved by arriving data, so a peer that sends its request too slowly is
      // dropped as well as a silent one.
      if (std::chrono::steady_clock::now() - began > kIdleLimit) {
        ++dropped_idle_;
        return;
      }
      if (peeked == SOCKET_WOULDBLOCK) {
        WaitReadable(fd, kPassWaitMs);
        continue;
      }
      int r = request->ReadRequest();
      if (r != SOCKET_ERROR && request->Complete()) {
        r = request->ReadBody();
      }
      if (r == SOCKET_ERROR) {
        {
          // Stored before the answer goes out, so a client that has its answer finds this request
          // in last_request(). A request refused here does not count in requests().
          std::lock_guard<std::mutex> guard(last_mutex_);
          last_ = request;
        }
        if (request->GetErrorCode() == kTooLarge) {
          Response response(request, kTooLarge);
          response.SetHeader("Content-Type", "text/html");
          response.SendHeader("<html><body><h1>507 Insufficient Storage</h1></body></html>");
        } else if (request->Complete()) {
          Response response(request, kBadRequest);
          response.SendHeader("");
          response.Flush();
        }
        return;
      }
      if (request->Complete() && request->FormComplete()) {
        break;
      }
    }
    // Counted and stored before the handler runs, for the same reason. A complete request that is
    // not valid counts too, though the handler does not see it.
    ++requests_;
    {
      std::lock_guard<std::mutex> guard(last_mutex_);
      last_ = request;
    }
    if (!request->Valid()) {
      Response bad(request, kBadRequest);
      bad.SendHeader("");
      bad.Flush();
      return;
    }
    {
      // The scope destroys the Response before the connection ends or the next request is read.
      Response response(request);
      handler_(request, response);
    }
    if (!request->KeepAlive()) {
      return;
    }
  }
}

namespace {

const std::string& LogFile() {
  // A local static is initialised once, even if several threads ask for it at the same time.
  static const std::string file = [] {
    const TempDir& dir = ProcessTempDir();
    // The log thread writes its pid file into the working folder.
    char previous[4096];
    if (getcwd(previous, sizeof(previous)) != nullptr && chdir(dir.path().c_str()) == 0) {
      Log::SetFile(dir.file("events.log"), dir.file("w3c.log"));
      // The working folder belongs to the whole process, so the run is aborted if it cannot be
      // restored.
      if (chdir(previous) != 0) {
        std::abort();
      }
    }
    std::atexit([] { Log::Stop(); });
    return dir.file("events.log");
  }();
  return file;
}

} // namespace

std::string EventLogText() { return ReadFile(LogFile()); }

bool WaitForEventLog(const std::string& text, std::chrono::milliseconds timeout) {
  LogFile();
  return WaitFor([&] { return EventLogText().find(text) != std::string::npos; }, timeout);
}

} // namespace testsupport
