#pragma once
// A test-only server: takes connections on 127.0.0.1 (a port the system picks) one after the
// other and serves each like a receiver's request phase does, with the real Request and
// Response: ReadRequest until the header is complete and ReadBody until its body is, then the
// handler answers it through a Response; a kept-alive connection goes on with a fresh Request.
//
// Receiver rules it applies around the real parsing: a pass first peeks one byte (closed or
// failed ends the connection); a request incomplete kIdleLimit after its connection or previous
// request began is dropped without an answer; a refused request is answered 507 when its size was
// the reason, a request that is complete but not valid gets the bare 400 page.
//
// The handler runs on the acceptor's own thread, one request at a time. Like the server process,
// the acceptor ignores SIGPIPE.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class Request;
class Response;
class Socket;

namespace testsupport {

class TestAcceptor {
public:
  using Handler = std::function<void(const std::shared_ptr<Request>&, Response&)>;
  // Wraps an accepted descriptor; the default makes a plain Socket. A TLS test passes one that
  // makes an EncryptedSocket.
  using SocketFactory = std::function<std::shared_ptr<Socket>(int fd)>;

  static constexpr std::chrono::seconds kIdleLimit{15};

  // The default handler answers 200 with the body "OK".
  explicit TestAcceptor(Handler handler = nullptr, SocketFactory factory = nullptr);
  ~TestAcceptor();
  TestAcceptor(const TestAcceptor&) = delete;
  TestAcceptor& operator=(const TestAcceptor&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" + path.
  std::string Url(const std::string& path = "/") const;

  // Counters of what the acceptor saw, for assertions.
  int connections() const { return connections_.load(); }
  int requests() const { return requests_.load(); }
  int dropped_idle() const { return dropped_idle_.load(); }

  // The last request handed to the handler (or refused), kept after its connection ends.
  std::shared_ptr<Request> last_request() const;

private:
  void Run();
  void Serve(int fd);
  void ServeRequests(int fd, const std::shared_ptr<Socket>& socket);

  Handler handler_;
  SocketFactory factory_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> requests_{0};
  std::atomic<int> dropped_idle_{0};
  mutable std::mutex last_mutex_;
  std::shared_ptr<Request> last_;
  std::thread thread_;
};

// The event log of this test process: started once (log thread writing to a file in a temporary
// folder, stopped at exit); answers the file's text so far.
std::string EventLogText();
// Waits up to `timeout` for the event log to hold `text`.
bool WaitForEventLog(const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));

} // namespace testsupport
