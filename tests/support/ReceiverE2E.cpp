/*
 * Starts the real server binary on a free port in a temporary folder, and gives tests raw socket
 * helpers to act as its clients. The constructor writes the configuration and launches the server;
 * launch() returns once the port accepts or the start times out, and ready_ keeps which it was.
 * Stop() ends the process and checks its standard error, and the destructor does so for a test
 * that did not. Kill() followed by Restart() brings the server back on the same port and files.
 */
#include "support/ReceiverE2E.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include <gtest/gtest.h>

#include "core/OSTools.h"

namespace testsupport {

namespace {

using namespace std::chrono_literals;

constexpr auto kStartTimeout = 20s;
constexpr auto kStopTimeout = 15s;
constexpr int kPortTries = 20;

} // namespace

ReceiverServer::ReceiverServer(const std::string& config, const std::string& users_xml,
                               bool next_port_too, const std::string& host)
    : host_(host) {
  // A write to a connection the server has closed would otherwise end the whole test process. The
  // setting holds for the process, not just for this object.
  signal(SIGPIPE, SIG_IGN);
  port_ = FreePort();
  std::string listen = "Listen=" + host_ + ":" + std::to_string(port_) + "\n";
  if (next_port_too) {
    // FreePort() vouches for one port only, so it is asked again until the port after it can be
    // bound as well. After 20 new picks the last one is used as it is.
    for (int tries = 0; tries < kPortTries && !CanBind(port_ + 1); ++tries) {
      port_ = FreePort();
    }
    listen = "Listen=" + host_ + ":" + std::to_string(port_) + "\nListen=" + host_ + ":" +
             std::to_string(port_ + 1) + "\n";
  }
  WriteFile(dir_.file("quillmoor.conf"), listen + config);
  if (!users_xml.empty()) {
    WriteFile(dir_.file("quillmoor-users.xml"), users_xml);
  }
  launch();
}

// Shared by the constructor and Restart(), so port, folder and configuration stay the same. Only
// port_ is waited for, not the second port of a pair.
void ReceiverServer::launch() {
  child_ =
      std::make_unique<Child>(std::vector<std::string>{QUILLMOOR_BINARY, "quillmoor.conf"},
                              dir_.path(), dir_.file("stdout.txt"), dir_.file("stderr.txt"), true);
  ready_ = WaitUntilAccepting(port_, kStartTimeout, host_);
}

void ReceiverServer::Signal(int sig) { child_->Signal(sig); }

void ReceiverServer::Kill() {
  child_->Signal(SIGKILL);
  // Waiting for the process to be gone lets Restart() bind the same port. Unlike Stop(), this does
  // not look at the standard error.
  child_->Wait(kStopTimeout);
  ready_ = false;
}

bool ReceiverServer::Restart() {
  // The old process must have ended by now: launch() starts the new one before the old Child is
  // replaced, and both would want the same port.
  launch();
  // Makes the destructor stop and check the new process too.
  stopped_ = false;
  return ready_;
}

ReceiverServer::~ReceiverServer() {
  if (!stopped_) {
    Stop();
  }
}

// The time returned covers the wait for the exit and the reading of the standard error.
std::chrono::milliseconds ReceiverServer::Stop() {
  const auto began = std::chrono::steady_clock::now();
  StopServerCleanly(*child_, dir_.file("stderr.txt"), kStopTimeout);
  stopped_ = true;
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               began);
}

// The port is released again before returning, so the answer holds only for that moment.
// SO_REUSEADDR keeps old connections in TIME_WAIT from making a free port look taken.
bool CanBind(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return ok;
}

bool WaitUntilAccepting(int port, std::chrono::milliseconds timeout, const std::string& host) {
  return WaitFor(
      [&] {
        // A colon marks an IPv6 address, and the source has to be of the same family. Each
        // successful probe is a real connection that the server sees open and close without data.
        int fd = ConnectFrom(port, host.find(':') != std::string::npos ? "::" : "127.0.0.1", host);
        if (fd < 0) {
          return false;
        }
        close(fd);
        return true;
      },
      timeout);
}

void StopServerCleanly(Child& server, const std::string& stderr_path,
                       std::chrono::milliseconds timeout) {
  server.Signal(SIGTERM);
  int status = -1;
  // EXPECT and not ASSERT, so that the standard error is still checked when the server did not
  // stop in time.
  EXPECT_TRUE(server.Wait(timeout, &status)) << "the server did not stop";
  // Sanitizer reports of the server land in its standard error.
  const std::string errors = ReadFile(stderr_path);
  EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
  // The undefined behaviour sanitizer words its reports this way, without the name looked for
  // above.
  EXPECT_EQ(errors.find("runtime error"), std::string::npos) << errors;
}

std::string ReceiverServer::Url(const std::string& path) const {
  return "http://" + host_ + ":" + std::to_string(port_) + path;
}

std::string ReceiverServer::Curl(const std::string& options, const std::string& path) const {
  // `options` goes to the shell as written, so the caller does the quoting. The address is in
  // single quotes, which keeps "?" and "&" from the shell but means `path` must not hold a single
  // quote. The output starts with the answer's header because of -i.
  return Run("curl -s -i --max-time 10 " + options + " '" + Url(path) + "'");
}

std::string ReceiverServer::EventLog() const { return ReadFile(dir_.file("quillmoor.log")); }

bool ReceiverServer::WaitForLog(const std::string& text, std::chrono::milliseconds timeout) const {
  // The whole log is searched on each poll, so a line written before the call satisfies it as
  // well.
  return WaitFor([&] { return EventLog().find(text) != std::string::npos; }, timeout);
}

int ConnectFrom(int port, const std::string& from_ip, const std::string& to_ip) {
  const bool v6 = to_ip.find(':') != std::string::npos;
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    return -1;
  }
  // sockaddr_storage has room for either family; `length` tells bind and connect which one was
  // filled in. The local port stays 0, so the system picks one.
  sockaddr_storage local{};
  sockaddr_storage remote{};
  socklen_t length = 0;
  if (v6) {
    auto* from = reinterpret_cast<sockaddr_in6*>(&local);
    auto* to = reinterpret_cast<sockaddr_in6*>(&remote);
    from->sin6_family = AF_INET6;
    to->sin6_family = AF_INET6;
    to->sin6_port = htons(static_cast<unsigned short>(port));
    inet_pton(AF_INET6, from_ip.c_str(), &from->sin6_addr);
    inet_pton(AF_INET6, to_ip.c_str(), &to->sin6_addr);
    // A source in a network routed to this host needs no address of its own.
    const int yes = 1;
    setsockopt(fd, IPPROTO_IPV6, IPV6_FREEBIND, &yes, sizeof(yes));
    length = sizeof(sockaddr_in6);
  } else {
    auto* from = reinterpret_cast<sockaddr_in*>(&local);
    auto* to = reinterpret_cast<sockaddr_in*>(&remote);
    from->sin_family = AF_INET;
    to->sin_family = AF_INET;
    to->sin_port = htons(static_cast<unsigned short>(port));
    inet_pton(AF_INET, from_ip.c_str(), &from->sin_addr);
    inet_pton(AF_INET, to_ip.c_str(), &to->sin_addr);
    length = sizeof(sockaddr_in);
  }
  // Binding before connecting is what makes the server see from_ip as the client's address. On
  // success the caller owns the descriptor and must close it.
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), length) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&remote), length) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& text) {
  std::size_t done = 0;
  // send may take only part: of 10 bytes it may take 4, and the next round offers the other 6. An
  // empty text succeeds without a send.
  while (done < text.size()) {
    ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Waits up to `first` for the first bytes and then up to `quiet` after each chunk. A peer that
// keeps sending at shorter intervals keeps this reading.
std::string ReceiveFrom(int fd, bool* closed, std::chrono::milliseconds first,
                        std::chrono::milliseconds quiet) {
  std::string got;
  bool ended = false;
  auto wait = first;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) {
      break;
    }
    char chunk[4096];
    ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
    // Both an orderly close and an error such as a reset count as closed; running out of time does
    // not.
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

// The line ends in CR LF, so it can be put straight among a request's header lines.
std::string BasicAuthorization(const std::string& user, const std::string& password) {
  const std::string both = user + ":" + password;
  return "Authorization: Basic " + Base64Encode(both.data(), both.size()) + "\r\n";
}

} // namespace testsupport
