/*
 * Plays the client's side of TLS tests and watches what the server logs. LogWatch collects lines
 * from its log receiver and searches that collection, while the configuration helpers edit the
 * shared tree. TlsCrowd keeps its sockets on one thread with an epoll loop; other threads see only
 * its atomic counters and stop it through an eventfd. Each connection moves from HANDSHAKE through
 * TICKETS to HELD, and the loop opens another whenever too few are pending.
 */
#include "support/TlsTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <unordered_map>

#include "core/Config.h"
#include "core/Log.h"
#include "support/TestAcceptor.h"
#include "support/TestSupport.h"

namespace testsupport {
namespace {

// How long Settle waits for the log thread to write what is queued (it passes every 10 ms).
constexpr auto kSettleTime = std::chrono::milliseconds(150);
// The crowd's pause when it could not open a connection (no descriptor, no port).
constexpr int kCrowdPauseMs = 10;
constexpr int kCrowdEvents = 256;

// The log thread is process-wide and starts once: share the start with the event log helper of
// the test acceptor, so tests may use both.
void StartLogOnce() {
  static const bool started = [] {
    Config::Get("ScreenLog", true)->SetValue(false);
    Config::Get("RealtimeLog", true)->SetValue(false);
    EventLogText();
    return true;
  }();
  (void)started;
}

// An empty value leaves an earlier one in place; ClearCertificateConfig is what removes it.
void SetKey(const std::shared_ptr<ConfigNode>& group, const std::string& key,
            const std::string& value) {
  if (!value.empty()) {
    group->GetChild(key, true)->SetValue(value);
  }
}

} // namespace

LogWatch::LogWatch() {
  StartLogOnce();
  id_ = Log::AddLogReceiver(Log::LogType::EVENT_LOG);
  // Messages queued before the watch (also before the log thread started) are written with a
  // delay: skip everything up to a mark of our own.
  static std::atomic<int> marks{0};
  // The receiver is registered before the mark is written, or the mark could be missed. The
  // counter makes each mark a new text, so the log does not fold it into a repeat count.
  const std::string mark = "log watch mark " + std::to_string(++marks);
  Log::WriteString(mark);
  WaitFor(mark, std::chrono::milliseconds(5000));
  lines_.clear();
}

LogWatch::~LogWatch() { Log::RemoveLogReceiver(id_, Log::LogType::EVENT_LOG); }

void LogWatch::Drain() {
  for (auto& line : Log::QueryLog(id_, Log::LogType::EVENT_LOG)) {
    lines_.push_back(std::move(line));
  }
}

// Collected lines are kept, so a text that arrived before the call satisfies it at once.
bool LogWatch::WaitFor(const std::string& text, std::chrono::milliseconds timeout) {
  return testsupport::WaitFor(
      [&] {
        Drain();
        return Count(text) > 0;
      },
      timeout);
}

std::vector<std::string> LogWatch::Settle() {
  std::this_thread::sleep_for(kSettleTime);
  Drain();
  return lines_;
}

// Counts lines, not occurrences, and only among those already drained by WaitFor or Settle.
size_t LogWatch::Count(const std::string& text) {
  size_t count = 0;
  for (const auto& line : lines_) {
    count += line.find(text) != std::string::npos ? 1 : 0;
  }
  return count;
}

DebugLevel::DebugLevel() { Log::SetLevel(Log::Level::DEBUG); }
// NORMAL is set outright, not the level found at construction, so the end of an inner DebugLevel
// also ends an outer one's effect.
DebugLevel::~DebugLevel() { Log::SetLevel(Log::Level::NORMAL); }

void ClearCertificateConfig() {
  auto certificates = Config::Get("Certificate", true);
  for (const auto& group : certificates->GetAllChildren(false)) {
    certificates->RemoveChild(group);
  }
  // Other settings under "Default" stay as they are.
  auto defaults = Config::Get("Default", true);
  for (const char* key : {"TLSOptions", "TLSCipherList"}) {
    for (const auto& node : defaults->GetChildren(key)) {
      defaults->RemoveChild(node);
    }
  }
}

void SetCertificateGroup(const std::string& number, const std::string& file, const std::string& key,
                         const std::string& options, const std::string& ciphers) {
  auto group = Config::Get("Certificate", true)->GetChild(number, true);
  SetKey(group, "File", file);
  SetKey(group, "Key", key);
  SetKey(group, "TLSOptions", options);
  SetKey(group, "TLSCipherList", ciphers);
}

void SetDefaultTls(const std::string& options, const std::string& ciphers) {
  auto defaults = Config::Get("Default", true);
  SetKey(defaults, "TLSOptions", options);
  SetKey(defaults, "TLSCipherList", ciphers);
}

// Input comes from a file, so s_client meets its end after the last byte. Run returns only when
// the command is done, so the folder outlasts its use. `args` is pasted into the shell command and
// may hold several options.
std::string SClient(int port, const std::string& args, const std::string& input, int timeout) {
  TempDir dir;
  WriteFile(dir.file("input"), input);
  return Run("timeout " + std::to_string(timeout) + " openssl s_client -connect 127.0.0.1:" +
             std::to_string(port) + " " + args + " < " + dir.file("input") + " 2>&1");
}

// No socket is involved: SSL_connect writes the hello into `out`, finds `in` empty and gives up,
// which is expected here. SSL_set_bio hands over both BIOs, so SSL_free releases them too.
std::string ClientHelloRecord(bool tls12_only, const char* groups) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (groups != nullptr) {
    SSL_CTX_set1_groups_list(ctx, groups);
  }
  if (tls12_only) {
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  }
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  SSL_connect(ssl);
  std::string hello(static_cast<std::size_t>(BIO_pending(out)), '\0');
  BIO_read(out, hello.data(), static_cast<int>(hello.size()));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return hello;
}

// thread_ is the last member declared, so the counters and stop_fd_ are ready before run() starts.
TlsCrowd::TlsCrowd(Options options)
    : options_(options), stop_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      thread_([this] { run(); }) {}

TlsCrowd::~TlsCrowd() {
  CloseAll();
  close(stop_fd_);
}

bool TlsCrowd::WaitHeld(std::size_t count, std::chrono::milliseconds timeout) const {
  return testsupport::WaitFor([&] { return held_.load() >= count; }, timeout);
}

// The write wakes an epoll_wait that has no timeout. After the join a second call, such as the
// destructor's, only returns the stored count.
std::size_t TlsCrowd::CloseAll() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(stop_fd_, &one, sizeof one);
    thread_.join();
  }
  return closed_held_.load();
}

void TlsCrowd::run() {
  enum class State { HANDSHAKE, TICKETS, HELD };
  struct Connection {
    SSL* ssl = nullptr;
    State state = State::HANDSHAKE;
  };
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
  const int ready = epoll_create1(EPOLL_CLOEXEC);
  epoll_event stop{};
  stop.events = EPOLLIN;
  stop.data.fd = stop_fd_;
  epoll_ctl(ready, EPOLL_CTL_ADD, stop_fd_, &stop);
  std::unordered_map<int, Connection> connections;
  // Counts the connections in HANDSHAKE or TICKETS; held ones are counted in held_ instead.
  std::size_t in_flight = 0;
  std::uint64_t serial = 0;

  const auto watch = [&](int fd, std::uint32_t events) {
    epoll_event event{};
    event.events = events | EPOLLRDHUP;
    event.data.fd = fd;
    epoll_ctl(ready, EPOLL_CTL_MOD, fd, &event);
  };
  const auto drop = [&](int fd, bool failed) {
    Connection& connection = connections[fd];
    if (connection.state == State::HELD) {
      --held_;
    } else {
      --in_flight;
    }
    SSL_free(connection.ssl);
    // The entry goes before the descriptor is closed, as the next socket may get the same number.
    // `connection` is invalid from here on.
    connections.erase(fd);
    close(fd);
    ++(failed ? failed_ : ended_);
  };
  // One step of a handshake, or of the wait for its tickets.
  const auto step = [&](int fd, std::uint32_t events) {
    Connection& connection = connections[fd];
    // A held connection is watched only for its end, so any event means the server has gone.
    if (connection.state == State::HELD) {
      drop(fd, false);
      return;
    }
    if (connection.state == State::HANDSHAKE) {
      // SSL_get_error also looks at this thread's error queue; an entry left by another connection
      // would make a mere wait look like a failure.
      ERR_clear_error();
      const int result = SSL_connect(connection.ssl);
      if (result == 1) {
        connection.state = State::TICKETS;
        watch(fd, EPOLLIN);
        return;
      }
      const int error = SSL_get_error(connection.ssl, result);
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        watch(fd, error == SSL_ERROR_WANT_READ ? EPOLLIN : EPOLLOUT);
        return;
      }
      drop(fd, true);
      return;
    }
    // FIONREAD tells how many bytes wait without taking them. They stay unread, which is why
    // closing resets the connection.
    int unread = 0;
    if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0 || ioctl(fd, FIONREAD, &unread) != 0) {
      drop(fd, true);
      return;
    }
    if (unread > 0) {
      // Only the server's end is watched from now on: the tickets stay unread, and the client's
      // TLS object is of no more use.
      SSL_free(connection.ssl);
      connection.ssl = nullptr;
      connection.state = State::HELD;
      --in_flight;
      ++held_;
      ++made_;
      // Asking for EPOLLIN would wake the loop over and over for the unread tickets.
      watch(fd, 0);
    }
  };
  const auto open_one = [&]() -> bool {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      return false;
    }
    if (options_.networks > 0) {
      // The port is picked at the connect: thousands of addresses need no port each.
      const int one = 1;
      setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
      const std::uint64_t network = serial % options_.networks;
      const std::uint64_t host = 1 + (serial / options_.networks) % 254;
      // 127.1.0.0/24 onwards, one /24 after another.
      const std::uint32_t address =
          0x7F010000U + static_cast<std::uint32_t>(network << 8) + static_cast<std::uint32_t>(host);
      sockaddr_in source{};
      source.sin_family = AF_INET;
      source.sin_addr.s_addr = htonl(address);
      if (bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
        close(fd);
        return false;
      }
    }
    // A failed bind tries the same address again, while a failed connect has used its address up.
    ++serial;
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<std::uint16_t>(options_.port));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0 &&
        errno != EINPROGRESS) {
      close(fd);
      return false;
    }
    Connection& connection = connections[fd];
    connection.ssl = SSL_new(context);
    SSL_set_fd(connection.ssl, fd);
    ++in_flight;
    epoll_event event{};
    // Writable means the connect has ended, well or badly; SSL_connect in `step` finds out which.
    event.events = EPOLLOUT | EPOLLRDHUP;
    event.data.fd = fd;
    epoll_ctl(ready, EPOLL_CTL_ADD, fd, &event);
    return true;
  };

  epoll_event events[kCrowdEvents];
  for (bool stopping = false; !stopping;) {
    bool paused = false;
    // made_ never goes down, so a held connection that the server ends is not replaced, but one
    // that fails earlier is. With count 100, 80 made and 20 in flight, none is opened until one of
    // the 20 fails.
    while (in_flight < options_.in_flight &&
           (options_.count == 0 || made_.load() + in_flight < options_.count)) {
      if (!open_one()) {
        ++failed_;
        paused = true;
        break;
      }
    }
    // After a failed open there may be no connection left to cause an event, so the wait is
    // bounded and the open is tried again.
    const int count = epoll_wait(ready, events, kCrowdEvents, paused ? kCrowdPauseMs : -1);
    // Connections are opened only between batches, so a descriptor closed in this loop cannot come
    // back as a new connection while older events are still being handled.
    for (int i = 0; i < count; ++i) {
      const int fd = events[i].data.fd;
      if (fd == stop_fd_) {
        stopping = true;
      } else if (connections.count(fd) != 0) {
        step(fd, events[i].events);
      }
    }
  }
  // All at once: the held connections reset.
  std::size_t held = 0;
  for (auto& [fd, connection] : connections) {
    held += connection.state == State::HELD ? 1 : 0;
    close(fd);
  }
  // Freed in a second pass, so this work does not come between the closings. SSL_free leaves
  // descriptors given by SSL_set_fd alone.
  for (auto& [fd, connection] : connections) {
    SSL_free(connection.ssl);
  }
  held_.store(0);
  closed_held_.store(held);
  close(ready);
  SSL_CTX_free(context);
}

} // namespace testsupport
