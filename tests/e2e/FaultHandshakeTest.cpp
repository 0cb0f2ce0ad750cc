// Storms on the TLS port: senders that open connections as fast as they can, send each part of a
// ClientHello or a whole one, and hold at most a few thousand open, closing the oldest for each
// new one. The server lets a connection go when its peer closes it, keeps the handshakes that
// wait within a bound, and a real client gets in over TLS and over plain HTTP meanwhile; also
// while senders whose addresses rotate across 127.0.0.0/8 hold more whole hellos than that bound.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "server/HandshakePolicy.h"
#include "support/ConnectionTap.h"
#include "support/FaultLoad.h"
#include "support/ReceiverE2E.h"
#include "support/StreamE2E.h"
#include "support/TestCerts.h"
#include "support/TestSupport.h"
#include "support/TlsTestSupport.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::FaultServer;

// The descriptor limit the storms were first seen exhausting.
constexpr int kOpenFiles = 20000;
constexpr int kSenders = 2;
// Far more than the server's handshakes can serve on two cores of a sanitizer build, and as
// much as it accepts there: a server that held each connection until the request's time limit
// passed 5,000 descriptors within two seconds.
constexpr int kConnectionsPerSecond = 1250;
constexpr int kConnectWaitMs = 200;
// Well above what the senders hold, far below the limit.
constexpr int kMostDescriptors = 5000;
constexpr auto kStorm = 9s;
// When the clients try, counted from the start of the storm: once the server held what the
// storm had sent for a few seconds, then again later.
constexpr auto kFirstTry = 3s;
constexpr auto kAnswerLimit = 5s;
constexpr auto kSampleStep = 50ms;

// A fault server with a TLS port on a self-signed RSA certificate, as most servers have: its key
// exchange is the dear part of a handshake (an EC key, cheaper, when not `rsa`). `more` adds
// lines to its configuration.
struct TlsFaultServer {
  explicit TlsFaultServer(int open_files = 0, const std::string& more = "", bool rsa = true)
      : files(testsupport::MakeSelfSigned(certs.path(), "server", "/CN=127.0.0.1", {}, rsa)),
        tls_port(testsupport::FreePort()),
        server("ListenTLS=127.0.0.1:" + std::to_string(tls_port) + "\nCertificateFile1=" +
                   files.cert + "\nCertificateKey1=" + files.key + "\n" + more,
               open_files) {}
  // It started and accepts on its TLS port.
  ::testing::AssertionResult Listening() {
    if (!server.Ready()) {
      return ::testing::AssertionFailure() << server.EventLog();
    }
    if (!testsupport::WaitUntilAccepting(tls_port, 10s)) {
      return ::testing::AssertionFailure() << "no TLS port " << tls_port;
    }
    return ::testing::AssertionSuccess();
  }

  testsupport::TempDir certs;
  testsupport::CertFiles files;
  int tls_port;
  FaultServer server;
};

// One sender: opens connections at its rate (when given a /24, from its addresses in turn, so
// that their ports last), sends `payload` on each as soon as it is connected and closes its
// oldest connection once it holds more than `held` (with none held, each right after its send).
class Sender {
public:
  Sender(int port, std::string payload, std::size_t held, int per_second,
         std::uint32_t from_network = 0)
      : port_(port), payload_(std::move(payload)), held_(held), per_second_(per_second),
        from_network_(from_network), thread_([this] { run(); }) {}
  ~Sender() {
    stop_.store(true);
    thread_.join();
  }
  std::uint64_t opened() const { return opened_.load(); }

private:
  void run() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::deque<int> held;
    const auto start = Clock::now();
    for (std::uint64_t made = 0; !stop_.load(); ++made) {
      std::this_thread::sleep_until(start + made * 1s / per_second_);
      // Not inherited by the clients the test starts meanwhile.
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        continue;
      }
      if (from_network_ != 0) {
        // The port is picked at the connect, where the clients' connects may share it.
        const int one = 1;
        setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
        sockaddr_in source{};
        source.sin_family = AF_INET;
        source.sin_addr.s_addr = htonl(from_network_ | static_cast<std::uint32_t>(1 + made % 254));
        bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source);
      }
      if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ||
          errno == EINPROGRESS) {
        pollfd connected{fd, POLLOUT, 0};
        if (poll(&connected, 1, kConnectWaitMs) == 1 && (connected.revents & POLLOUT) != 0) {
          send(fd, payload_.data(), payload_.size(), MSG_NOSIGNAL);
        }
        opened_.fetch_add(1);
      }
      held.push_back(fd);
      while (held.size() > held_) {
        close(held.front());
        held.pop_front();
      }
    }
    for (int fd : held) {
      close(fd);
    }
  }

  int port_;
  std::string payload_;
  std::size_t held_;
  int per_second_;
  std::uint32_t from_network_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> opened_{0};
  std::thread thread_;
};

// The most a reading of the server gave while it ran.
class Peak {
public:
  explicit Peak(std::function<long()> read)
      : thread_([this, read] {
          while (!stop_.load()) {
            peak_.store(std::max(peak_.load(), read()));
            std::this_thread::sleep_for(kSampleStep);
          }
        }) {}
  ~Peak() { Stop(); }
  long Stop() {
    stop_.store(true);
    if (thread_.joinable()) {
      thread_.join();
    }
    return peak_.load();
  }

private:
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

// A real client's request: whether it was answered with `want` within the limit, and how long
// it took.
struct Try {
  bool answered = false;
  double seconds = 0;
  std::string said;
};

Try Timed(const std::string& command, const std::string& want) {
  const auto start = Clock::now();
  Try result;
  result.said = testsupport::Run(command);
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  result.answered = result.said.find(want) != std::string::npos;
  return result;
}

// curl's request for the status page on the plain port: answered 200, and the seconds curl
// counted from its connect to the answer's end, to which a machine slow to start a program adds
// nothing.
Try PlainAnswer(int port) {
  Try result = Timed("curl -s -S -o /dev/null -w '%{http_code} %{time_total}' --max-time " +
                         std::to_string(kAnswerLimit.count()) +
                         " http://127.0.0.1:" + std::to_string(port) + "/status.json 2>&1",
                     "200 ");
  if (result.answered) {
    result.seconds = std::stod(result.said.substr(result.said.find("200 ") + 4));
  }
  return result;
}

// A client program tried again and again while a storm goes on, and each of its tries.
struct TriedClient {
  const char* name;
  std::string command;
  const char* want;
  std::vector<Try> tries;
};

// One try of every client, all at once; each is added to its client's tries.
void TryAllAtOnce(std::span<TriedClient> clients) {
  std::vector<std::future<Try>> running;
  for (TriedClient& client : clients) {
    running.push_back(
        std::async(std::launch::async, [&client] { return Timed(client.command, client.want); }));
  }
  for (std::size_t c = 0; c < running.size(); ++c) {
    clients[c].tries.push_back(running[c].get());
  }
}

struct Storm {
  const char* name;
  // How much of the hello each connection sends, in halves.
  int halves;
  // The connections each sender holds at most.
  std::size_t held;
};

void PrintTo(const Storm& storm, std::ostream* out) { *out << storm.name; }

class FaultHandshake : public ::testing::TestWithParam<Storm> {};

TEST_P(FaultHandshake, SendersThatCloseTheirOldestLeaveRoomForRealClients) {
  for (const char* program : {"curl", "openssl"}) {
    if (!testsupport::HaveProgram(program)) {
      GTEST_SKIP() << program << " is missing";
    }
  }
  testsupport::RaiseOwnDescriptorLimit();
  TlsFaultServer tls(kOpenFiles);
  ASSERT_TRUE(tls.Listening());
  FaultServer& server = tls.server;
  const int tls_port = tls.tls_port;
  const std::string https = "curl -k -s -o /dev/null -w '%{http_code}' --max-time " +
                            std::to_string(kAnswerLimit.count()) +
                            " https://127.0.0.1:" + std::to_string(tls_port) + "/status.json";
  const std::string http = "curl -s -o /dev/null -w '%{http_code}' --max-time " +
                           std::to_string(kAnswerLimit.count()) +
                           " http://127.0.0.1:" + std::to_string(server.port()) + "/status.json";
  const std::string s_client =
      "timeout " + std::to_string(kAnswerLimit.count()) +
      " openssl s_client -brief -connect 127.0.0.1:" + std::to_string(tls_port) +
      " </dev/null 2>&1";
  ASSERT_TRUE(Timed(https, "200").answered) << "no answer over TLS before the storm";

  const std::string hello = testsupport::ClientHelloRecord();
  const std::string payload = hello.substr(0, hello.size() * GetParam().halves / 2);
  Peak peak([&server] { return long{server.OpenDescriptors()}; });
  const auto start = Clock::now();
  std::vector<Try> tries;
  {
    std::vector<std::unique_ptr<Sender>> senders;
    for (int i = 0; i < kSenders; ++i) {
      senders.push_back(
          std::make_unique<Sender>(tls_port, payload, GetParam().held, kConnectionsPerSecond));
    }
    std::this_thread::sleep_for(kFirstTry);
    for (const std::string& command : {https, http, s_client}) {
      tries.push_back(Timed(command, command == s_client ? "CONNECTION ESTABLISHED" : "200"));
    }
    std::this_thread::sleep_until(start + kStorm - kAnswerLimit);
    tries.push_back(Timed(https, "200"));
    std::this_thread::sleep_until(start + kStorm);
    std::uint64_t opened = 0;
    for (const auto& sender : senders) {
      opened += sender->opened();
    }
    std::cout << opened << " connections in "
              << std::chrono::duration<double>(Clock::now() - start).count() << " s" << std::endl;
  }
  const long most = peak.Stop();
  std::cout << "the server held at most " << most << " sockets" << std::endl;

  const char* names[] = {"curl over TLS", "curl over plain HTTP", "openssl s_client",
                         "curl over TLS, later"};
  for (std::size_t i = 0; i < tries.size(); ++i) {
    EXPECT_TRUE(tries[i].answered)
        << names[i] << " got no answer within " << kAnswerLimit.count() << " s: " << tries[i].said;
    EXPECT_LT(tries[i].seconds, static_cast<double>(kAnswerLimit.count())) << names[i];
  }
  EXPECT_LT(most, kMostDescriptors) << "the storm held the server's descriptors";
  EXPECT_EQ(server.CountInLog("Too many open files"), 0u);
  // What the storm left is let go at once, not at the request's time limit.
  EXPECT_TRUE(testsupport::WaitFor([&] { return server.OpenDescriptors() < 100; }, 5s))
      << server.OpenDescriptors() << " sockets held after the storm";
  EXPECT_TRUE(server.Alive());
}

// The flood: three senders, each holding at most 3,000 connections that sent a whole hello (and
// junk behind it, for one kind) and nothing more, together about 4,000 new a second, each from
// the next address of 127.0.0.0/8 outside the clients' 127.0.0.0/24, in another /24 than the one
// before. Far more than the server's waiting bound (4,096) and than the hellos a sanitizer build
// works on two cores.
constexpr int kFloodSenders = 3;
constexpr std::size_t kFloodHeld = 3000;
constexpr int kFloodPerSecond = 1350;
// The first try comes once every sender holds what it may (a sanitizer build's server is busiest
// while they fill up, which no client meets twice), the others one after the other, 4 s apart:
// two thirds of them must get in, with room for a try or two that load delays.
constexpr auto kFloodHoldWithin = 20s;
constexpr auto kFloodTryStep = 4s;
constexpr int kFloodTries = 6;
constexpr int kFloodTriesIn = 4;
// Consecutive addresses of a sender lie this far apart: 97 /24s and one address, prime to 2^24.
constexpr std::uint32_t kAddressStep = 97 * 256 + 1;
constexpr std::uint32_t kClientsNetwork = 0x7F000000;

// One flooding sender on a thread of its own: opens `per_second` connections a second without
// waiting for any, each bound to the next address of its walk, sends `payload` on each once it is
// connected (epoll), and closes its oldest once it holds more than `held`.
class RotatingSender {
public:
  RotatingSender(int port, std::string payload, std::uint32_t first,
                 int per_second = kFloodPerSecond, std::size_t held = kFloodHeld)
      : port_(port), payload_(std::move(payload)), next_(first), per_second_(per_second),
        held_(held), thread_([this] { run(); }) {}
  ~RotatingSender() {
    stop_.store(true);
    thread_.join();
  }
  std::uint64_t opened() const { return opened_.load(); }

private:
  // The next source address: every address of the /8 but the network's, broadcast-like ends
  // and the clients' /24.
  std::uint32_t next_source() {
    for (;;) {
      next_ = (next_ + kAddressStep) & 0x00FFFFFF;
      const std::uint32_t address = 0x7F000000 | next_;
      const std::uint32_t last = address & 0xFF;
      if (last != 0 && last != 255 && (address & 0xFFFFFF00) != kClientsNetwork) {
        return address;
      }
    }
  }

  void run() {
    const int ready = epoll_create1(EPOLL_CLOEXEC);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<std::uint16_t>(port_));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::deque<int> held;
    const auto start = Clock::now();
    std::uint64_t made = 0;
    epoll_event events[256];
    while (!stop_.load()) {
      const auto due = start + made * 1s / per_second_;
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now());
      const int count = epoll_wait(ready, events, 256, std::max<int>(0, int(wait.count())));
      for (int i = 0; i < count; ++i) {
        // Connected (or failed): the payload once, and the connection is no longer watched.
        send(events[i].data.fd, payload_.data(), payload_.size(), MSG_NOSIGNAL);
        epoll_ctl(ready, EPOLL_CTL_DEL, events[i].data.fd, nullptr);
      }
      for (; start + made * 1s / per_second_ <= Clock::now(); ++made) {
        held.push_back(open_one(ready, server));
        while (held.size() > held_) {
          if (held.front() >= 0) {
            close(held.front());
          }
          held.pop_front();
        }
      }
    }
    for (int fd : held) {
      if (fd >= 0) {
        close(fd);
      }
    }
    close(ready);
  }

  // A connection begun from the next address, watched until it is connected; -1 when none could
  // be begun.
  int open_one(int ready, const sockaddr_in& server) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      return -1;
    }
    // The port is picked at the connect, so thousands of addresses need no port each.
    const int one = 1;
    setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(next_source());
    epoll_event watch{};
    watch.events = EPOLLOUT;
    watch.data.fd = fd;
    if (bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
        (connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0 &&
         errno != EINPROGRESS) ||
        epoll_ctl(ready, EPOLL_CTL_ADD, fd, &watch) != 0) {
      close(fd);
      return -1;
    }
    opened_.fetch_add(1);
    return fd;
  }

  int port_;
  std::string payload_;
  std::uint32_t next_;
  int per_second_;
  std::size_t held_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> opened_{0};
  std::thread thread_;
};

INSTANTIATE_TEST_SUITE_P(Hellos, FaultHandshake,
                         ::testing::Values(Storm{"HalfHellosOf2000Held", 1, 1000},
                                           Storm{"WholeHellosOfSendersThatLeave", 2, 0}),
                         [](const ::testing::TestParamInfo<Storm>& storm) {
                           return std::string(storm.param.name);
                         });

// Connections that have sent nothing: more than the first hellos a server works before it asks
// TLS 1.3 clients to come again with a cookie.
constexpr int kQuietConnections = 80;

// A connection that sends `payload` and reads what comes until the server closes it or the
// limit passes: what it read, and whether it met the end.
std::pair<std::string, bool> SendAndRead(int port, const std::string& payload) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  bool ended = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      send(fd, payload.data(), payload.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(payload.size())) {
    const auto until = Clock::now() + kAnswerLimit;
    while (!ended && Clock::now() < until) {
      pollfd readable{fd, POLLIN, 0};
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
      if (poll(&readable, 1, static_cast<int>(left.count())) != 1) {
        break;
      }
      char buffer[4096];
      const ssize_t count = recv(fd, buffer, sizeof buffer, 0);
      ended = count <= 0;
      got.append(buffer, static_cast<std::size_t>(std::max<ssize_t>(count, 0)));
    }
  }
  close(fd);
  return {got, ended};
}

std::size_t ServerHellos(const std::string& messages) {
  std::size_t count = 0;
  // The retry request shows as a server hello too; "ServerHelloDone" does not count.
  for (std::size_t at = messages.find("], ServerHello\n"); at != std::string::npos;
       at = messages.find("], ServerHello\n", at + 1)) {
    ++count;
  }
  return count;
}

// A server with many first hellos to work asks a TLS 1.3 client for one answer (a retry request
// with a cookie, as a second server hello) before its key exchange and signature; the client
// answers and gets in, as do curl and a TLS 1.2 client, which is served as always. A hello with
// junk behind it gets the retry request and the end, never the certificate and signature. A
// server with little to do asks nothing.
TEST(FaultHandshakePressure, ABusyServerAsksForAnAnswerBeforeItsKeyExchange) {
  if (!testsupport::HaveProgram("curl") || !testsupport::HaveProgram("openssl")) {
    GTEST_SKIP() << "curl or openssl is missing";
  }
  TlsFaultServer tls;
  ASSERT_TRUE(tls.Listening());
  FaultServer& server = tls.server;
  const int tls_port = tls.tls_port;
  const std::string s_client =
      "timeout " + std::to_string(kAnswerLimit.count()) +
      " openssl s_client -brief -msg -connect 127.0.0.1:" + std::to_string(tls_port) +
      " </dev/null 2>&1";
  const std::string https = "curl -k -s -S -o /dev/null -w '%{http_code}' --max-time " +
                            std::to_string(kAnswerLimit.count()) +
                            " https://127.0.0.1:" + std::to_string(tls_port) + "/status.json 2>&1";

  const int at_start = server.OpenDescriptors();
  const std::string idle = testsupport::Run(s_client + " -tls1_3");
  EXPECT_NE(idle.find("CONNECTION ESTABLISHED"), std::string::npos) << idle;
  EXPECT_EQ(ServerHellos(idle), 1u) << "a retry request without pressure:\n" << idle;

  // The idle client's connection may still be open in the server: counted in `before`, it
  // would stand for one of the quiet connections that follow.
  testsupport::WaitFor([&] { return server.OpenDescriptors() <= at_start; }, 10s);
  const int before = server.OpenDescriptors();
  std::vector<int> quiet;
  for (int i = 0; i < kQuietConnections; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(tls_port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    quiet.push_back(fd);
  }
  ASSERT_TRUE(testsupport::WaitFor(
      [&] { return server.OpenDescriptors() >= before + kQuietConnections; }, 10s))
      << server.OpenDescriptors() << " sockets, " << before << " before";

  struct Client {
    const char* name;
    std::string command;
    const char* want;
    std::size_t server_hellos;
  };
  const Client clients[] = {
      {"s_client over TLS 1.3", s_client + " -tls1_3", "CONNECTION ESTABLISHED", 2},
      {"s_client over TLS 1.2", s_client + " -tls1_2", "Protocol version: TLSv1.2", 1},
      {"curl", https, "200", 0},
  };
  for (const Client& client : clients) {
    const std::string said = testsupport::Run(client.command);
    EXPECT_NE(said.find(client.want), std::string::npos) << client.name << ":\n" << said;
    if (client.server_hellos > 0) {
      EXPECT_EQ(ServerHellos(said), client.server_hellos) << client.name << ":\n" << said;
    }
  }

  // The retry request and the compatibility record, then the end: no certificate followed.
  const auto [answer, ended] =
      SendAndRead(tls_port, testsupport::ClientHelloRecord() + "junk after the hello");
  EXPECT_TRUE(ended) << answer.size() << " bytes and no end";
  ASSERT_FALSE(answer.empty());
  EXPECT_EQ(answer[0], '\x16');
  EXPECT_LT(answer.size(), 300u) << "more than a retry request";

  for (int fd : quiet) {
    close(fd);
  }
  EXPECT_TRUE(server.Alive());
}

// Clients of one network that each sent a whole hello and then nothing hold as many places as
// that network's share; the connections stay until the request's time limit. A next client of
// that network, on a port where nothing else happens, takes a place of its own: no other network
// wants one.
TEST(FaultHandshakeQuietPlaces, ANetworksNextClientTakesAPlaceLeftUnanswered) {
  if (!testsupport::HaveProgram("curl")) {
    GTEST_SKIP() << "curl is missing";
  }
  TlsFaultServer tls;
  ASSERT_TRUE(tls.Listening());
  FaultServer& server = tls.server;
  const int tls_port = tls.tls_port;

  // 127.0.3.0/24
  constexpr std::uint32_t kNetwork = 0x7F000300;
  const std::string hello = testsupport::ClientHelloRecord();
  std::vector<int> quiet;
  for (std::size_t i = 0; i < HandshakePolicy::kNetworkPlaces; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(kNetwork | static_cast<std::uint32_t>(1 + i));
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(tls_port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(send(fd, hello.data(), hello.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(hello.size()));
    quiet.push_back(fd);
  }
  // The server's flight on each: every place of the network is taken.
  for (int fd : quiet) {
    pollfd flight{fd, POLLIN, 0};
    ASSERT_EQ(poll(&flight, 1, 10000), 1);
  }

  const Try late =
      Timed("curl -k -s -S -o /dev/null -w '%{http_code}' --interface 127.0.3.200 --max-time " +
                std::to_string(kAnswerLimit.count()) +
                " https://127.0.0.1:" + std::to_string(tls_port) + "/status.json 2>&1",
            "200");
  EXPECT_TRUE(late.answered) << "after " << late.seconds << " s: " << late.said;
  std::cout << "curl from the same network: " << late.seconds << " s\n";
  for (int fd : quiet) {
    close(fd);
  }
  EXPECT_TRUE(server.Alive());
}

// What makes a TLS port busy enough to ask for retry requests: connections from one address that
// each sent 40 bytes of a hello and wait, or a storm of whole hellos.
struct Pressure {
  const char* name;
  bool storm;
};

void PrintTo(const Pressure& pressure, std::ostream* out) { *out << pressure.name; }

class FaultHandshakeStacks : public ::testing::TestWithParam<Pressure> {};

constexpr int kHalfHellos = 70;
constexpr std::size_t kHalfHelloBytes = 40;
// Each half hello is held about five seconds.
constexpr int kHalfHellosPerSecond = 14;
constexpr auto kStacksStorm = 20s;
constexpr int kStreamedSeconds = 60;

// Every TLS stack users run gets in while the server asks for retry requests: OpenSSL's (curl,
// and Python's), GnuTLS's (ffmpeg as an encoder and as a reader, wget, gnutls-cli), each within
// the limit, and Chromium's. A retry request that names no group sends GnuTLS away.
TEST_P(FaultHandshakeStacks, EveryCommonTlsStackGetsInUnderPressure) {
  for (const char* program :
       {"curl", "openssl", "wget", "gnutls-cli", "ffmpeg", "python3", "chromium"}) {
    if (!testsupport::HaveProgram(program)) {
      GTEST_SKIP() << program << " is missing";
    }
  }
  testsupport::RaiseOwnDescriptorLimit();
  TlsFaultServer tls(kOpenFiles, "SourceMount1=/live\nSourceUser1=deejay\nSourcePass1=secret\n");
  ASSERT_TRUE(tls.Listening());
  FaultServer& server = tls.server;
  const int tls_port = tls.tls_port;
  ASSERT_TRUE(testsupport::WaitForMount(server.port(), "/live", 20s));

  std::vector<std::unique_ptr<Sender>> senders;
  const auto start = Clock::now();
  if (GetParam().storm) {
    const std::string hello = testsupport::ClientHelloRecord();
    for (int i = 0; i < kSenders; ++i) {
      senders.push_back(std::make_unique<Sender>(tls_port, hello, 1000, kConnectionsPerSecond));
    }
  } else {
    // Renewed before the request's time limit ends them, so the pressure lasts.
    senders.push_back(std::make_unique<Sender>(
        tls_port, testsupport::ClientHelloRecord().substr(0, kHalfHelloBytes), kHalfHellos,
        kHalfHellosPerSecond));
  }
  // The defence is at work (once the listener has taken what was sent): an OpenSSL client gets
  // a retry request before the server's flight. (A storm's own hellos come and go too fast for
  // that to hold at every moment; a client that meets no pressure is served in its turn.)
  const auto asks_for_retries = [&] {
    if (GetParam().storm) {
      return;
    }
    std::string asked;
    const bool asks = testsupport::WaitFor(
        [&] {
          asked = testsupport::Run("timeout 5 openssl s_client -brief -msg -tls1_3 -connect "
                                   "127.0.0.1:" +
                                   std::to_string(tls_port) + " </dev/null 2>&1");
          return ServerHellos(asked) == 2;
        },
        10s);
    EXPECT_TRUE(asks) << "no retry request:\n" << asked;
  };
  asks_for_retries();

  const std::string base = "https://127.0.0.1:" + std::to_string(tls_port);
  const std::string limit = " timeout " + std::to_string(2 * kAnswerLimit.count()) + " ";
  struct Stack {
    const char* name;
    std::string command;
    const char* want;
  };
  const Stack stacks[] = {
      {"wget",
       limit + "wget -q --no-check-certificate -O /dev/null " + base +
           "/status.json 2>&1; echo status $?",
       "status 0"},
      {"gnutls-cli",
       limit + "gnutls-cli --insecure -p " + std::to_string(tls_port) +
           " 127.0.0.1 </dev/null 2>&1",
       "Handshake was completed"},
      {"curl", limit + "curl -k -s -S -o /dev/null -w '%{http_code}' " + base + "/status.json 2>&1",
       "200"},
  };
  const auto expect_in = [](const Stack& stack) {
    const Try attempt = Timed(stack.command, stack.want);
    std::cout << stack.name << ": " << attempt.seconds << " s" << std::endl;
    EXPECT_TRUE(attempt.answered) << stack.name << " did not get in:\n" << attempt.said;
    EXPECT_LT(attempt.seconds, static_cast<double>(kAnswerLimit.count())) << stack.name;
  };
  for (const Stack& stack : stacks) {
    expect_in(stack);
  }
  // Python's own start takes seconds on a busy machine: only whether it gets in is judged.
  const Try python = Timed(
      limit +
          "python3 -c 'import ssl, urllib.request as u; c = ssl._create_unverified_context(); "
          "print(u.urlopen(\"" +
          base + "/status.json\", context=c).status)' 2>&1",
      "200");
  EXPECT_TRUE(python.answered) << "Python's ssl did not get in:\n" << python.said;
  // Chromium's stack, headless, the same: a browser's start takes seconds too.
  const Try chromium = Timed(
      " timeout 30 chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run "
      "--disable-background-networking --disable-component-update --disable-sync "
      "--ignore-certificate-errors --user-data-dir=" +
          tls.certs.file("chromium") + " --dump-dom " + base + "/status.json 2>/dev/null",
      "\"version\"");
  EXPECT_TRUE(chromium.answered) << "Chromium did not get in:\n" << chromium.said;

  // The encoder, from its first byte until its mount is on the air.
  testsupport::ConnectionTap tap(tls_port);
  testsupport::Child encoder(testsupport::PushMp3Command(tap.port(), "/live", "deejay", "secret",
                                                         kStreamedSeconds, "Quill TLS",
                                                         {"-tls", "1"}),
                             tls.certs.path(), "", tls.certs.file("encoder.txt"));
  const bool live = testsupport::WaitForLive(server.port(), "/live", 2 * kAnswerLimit);
  const auto live_at = Clock::now();
  const std::vector<testsupport::ConnectionTap::Clock::time_point> starts = tap.Starts();
  EXPECT_TRUE(live) << "the ffmpeg encoder over TLS did not stream:\n"
                    << testsupport::ReadFile(tls.certs.file("encoder.txt"));
  ASSERT_FALSE(starts.empty()) << "the encoder never connected";
  const double encoder_seconds = std::chrono::duration<double>(live_at - starts.front()).count();
  std::cout << "ffmpeg encoder: " << encoder_seconds << " s" << std::endl;
  EXPECT_LT(encoder_seconds, static_cast<double>(kAnswerLimit.count()))
      << "the ffmpeg encoder took that long to get in";

  expect_in(
      {"ffmpeg reading https://",
       limit + "ffmpeg -nostdin -v error -i " + base + "/live -t 1 -f null - 2>&1; echo status $?",
       "status 0"});
  // The clients met the pressure, not a server that had let it go.
  asks_for_retries();
  if (GetParam().storm) {
    std::this_thread::sleep_until(start + kStacksStorm);
  }
  senders.clear();
  EXPECT_TRUE(server.Alive());
}

INSTANTIATE_TEST_SUITE_P(Pressures, FaultHandshakeStacks,
                         ::testing::Values(Pressure{"HalfHellosFromOneAddress", false},
                                           Pressure{"StormOfWholeHellos", true}),
                         [](const ::testing::TestParamInfo<Pressure>& pressure) {
                           return std::string(pressure.param.name);
                         });

// A storm of whole TLS 1.2 hellos, which no retry request can be asked of, from four senders of
// one network: its hellos take the places no other network wants and are worked by the
// handshakes' share of the workers, while the clients of another network get in every time.
constexpr int kTls12Senders = 4;
constexpr int kTls12PerSecond = kConnectionsPerSecond / 2;
constexpr std::size_t kTls12Held = 1000;
constexpr auto kTls12Storm = 20s;
constexpr std::uint32_t kStormNetwork = 0x7F000900;
constexpr int kTls12Tries = 4;
constexpr auto kPlainLimit = 1s;
// A network no other competes with may hold every handshake place: 512 TLS objects of about
// 45 KiB, about twice that under the address sanitizer (with a small quarantine), beside which
// the connections that wait hold no TLS memory. ThreadSanitizer keeps a shadow of every block
// besides: the memory is judged by the other builds.
#if defined(__SANITIZE_THREAD__)
constexpr long kMostGrowthKiB = 384 * 1024;
#else
constexpr long kMostGrowthKiB = 96 * 1024;
#endif

TEST(FaultHandshakeTls12Storm, ClientsOfOtherNetworksGetInAndTheStormsMemoryIsBounded) {
  for (const char* program : {"curl", "openssl"}) {
    if (!testsupport::HaveProgram(program)) {
      GTEST_SKIP() << program << " is missing";
    }
  }
  testsupport::RaiseOwnDescriptorLimit();
  testsupport::UseSmallQuarantine();
  TlsFaultServer tls(kOpenFiles);
  ASSERT_TRUE(tls.Listening());
  FaultServer& server = tls.server;
  const int tls_port = tls.tls_port;
  const std::string https = "curl -k -s -S -o /dev/null -w '%{http_code}' --max-time " +
                            std::to_string(kAnswerLimit.count()) +
                            " https://127.0.0.1:" + std::to_string(tls_port) + "/status.json 2>&1";
  const std::string s_client =
      "timeout " + std::to_string(kAnswerLimit.count()) +
      " openssl s_client -brief -connect 127.0.0.1:" + std::to_string(tls_port) +
      " </dev/null 2>&1";
  ASSERT_TRUE(Timed(https, "200").answered) << "no answer over TLS before the storm";
  const long idle_kib = server.ResidentKiB();

  TriedClient clients[] = {
      {"curl over TLS", https, "200", {}},
      {"openssl s_client", s_client, "CONNECTION ESTABLISHED", {}},
      {"openssl s_client over TLS 1.2", s_client + " -tls1_2", "CONNECTION ESTABLISHED", {}},
  };
  std::vector<Try> plain_tries;
  Peak memory([&server] { return server.ResidentKiB(); });
  const auto start = Clock::now();
  std::uint64_t opened = 0;
  {
    const std::string hello = testsupport::ClientHelloRecord(true);
    std::vector<std::unique_ptr<Sender>> senders;
    for (int i = 0; i < kTls12Senders; ++i) {
      senders.push_back(
          std::make_unique<Sender>(tls_port, hello, kTls12Held, kTls12PerSecond, kStormNetwork));
    }
    for (int i = 0; i < kTls12Tries; ++i) {
      std::this_thread::sleep_until(start + kFirstTry + i * (kAnswerLimit - 1s));
      plain_tries.push_back(PlainAnswer(server.port()));
      TryAllAtOnce(clients);
    }
    std::this_thread::sleep_until(start + kTls12Storm);
    for (const auto& sender : senders) {
      opened += sender->opened();
    }
  }
  const long growth_kib = memory.Stop() - idle_kib;
  std::cout << opened << " TLS 1.2 storm connections in "
            << std::chrono::duration<double>(Clock::now() - start).count() << " s, "
            << server.CpuSeconds() << " s of the server's CPU, " << growth_kib / 1024
            << " MiB at most above idle" << std::endl;

  for (const TriedClient& client : clients) {
    int in = 0;
    std::string told;
    for (const Try& attempt : client.tries) {
      const bool timely =
          attempt.answered && attempt.seconds < static_cast<double>(kAnswerLimit.count());
      in += timely ? 1 : 0;
      told += std::to_string(attempt.seconds) +
              " s: " + (timely ? std::string("in") : attempt.said.substr(0, 200)) + "\n";
    }
    std::cout << client.name << " got in " << in << " of " << client.tries.size() << std::endl
              << told;
    EXPECT_EQ(in, kTls12Tries) << client.name << " did not get in within " << kAnswerLimit.count()
                               << " s each time:\n"
                               << told;
  }
  for (const Try& attempt : plain_tries) {
    std::cout << "plain HTTP: " << attempt.seconds << " s" << std::endl;
    EXPECT_TRUE(attempt.answered) << "plain HTTP: " << attempt.said;
    EXPECT_LT(attempt.seconds, std::chrono::duration<double>(kPlainLimit).count())
        << "plain HTTP took that long";
  }
  EXPECT_LE(growth_kib, kMostGrowthKiB) << "the storm's memory";
  EXPECT_TRUE(testsupport::WaitFor([&] { return server.OpenDescriptors() < 100; }, 10s))
      << server.OpenDescriptors() << " sockets held after the storm";
  EXPECT_TRUE(server.Alive());
}

struct Flood {
  const char* name;
  // Bytes each sender sends behind its hello.
  const char* behind;
};

void PrintTo(const Flood& flood, std::ostream* out) { *out << flood.name; }

class FaultHandshakeFlood : public ::testing::TestWithParam<Flood> {};

TEST_P(FaultHandshakeFlood, RealClientsGetInWhileRotatingAddressesHoldMoreHellosThanTheBound) {
  for (const char* program : {"curl", "openssl"}) {
    if (!testsupport::HaveProgram(program)) {
      GTEST_SKIP() << program << " is missing";
    }
  }
  testsupport::RaiseOwnDescriptorLimit();
  TlsFaultServer tls(kOpenFiles);
  ASSERT_TRUE(tls.Listening());
  FaultServer& server = tls.server;
  const int tls_port = tls.tls_port;
  const std::string https = "curl -k -s -S -o /dev/null -w '%{http_code}' --max-time " +
                            std::to_string(kAnswerLimit.count()) +
                            " https://127.0.0.1:" + std::to_string(tls_port) + "/status.json 2>&1";
  const std::string s_client =
      "timeout " + std::to_string(kAnswerLimit.count()) +
      " openssl s_client -brief -connect 127.0.0.1:" + std::to_string(tls_port) +
      " </dev/null 2>&1";

  std::vector<Try> curl_tries;
  std::vector<Try> s_client_tries;
  std::uint64_t opened = 0;
  const auto start = Clock::now();
  {
    const std::string payload = testsupport::ClientHelloRecord() + GetParam().behind;
    std::vector<std::unique_ptr<RotatingSender>> senders;
    for (std::uint32_t i = 0; i < kFloodSenders; ++i) {
      senders.push_back(std::make_unique<RotatingSender>(tls_port, payload, i * 0x550000));
    }
    ASSERT_TRUE(testsupport::WaitFor(
        [&] {
          return std::all_of(senders.begin(), senders.end(),
                             [](const auto& sender) { return sender->opened() >= kFloodHeld; });
        },
        kFloodHoldWithin))
        << "the senders did not reach their hold";
    const auto first_try = Clock::now();
    for (int i = 0; i < kFloodTries; ++i) {
      std::this_thread::sleep_until(first_try + i * kFloodTryStep);
      auto curl = std::async(std::launch::async, [&] { return Timed(https, "200"); });
      Try connected = Timed(s_client, "CONNECTION ESTABLISHED");
      curl_tries.push_back(curl.get());
      s_client_tries.push_back(connected);
    }
    for (const auto& sender : senders) {
      opened += sender->opened();
    }
  }
  std::cout << opened << " flood connections in "
            << std::chrono::duration<double>(Clock::now() - start).count() << " s, "
            << server.CpuSeconds() << " s of the server's CPU" << std::endl;

  for (const auto& [name, tries] :
       {std::pair{"curl over TLS", &curl_tries}, std::pair{"openssl s_client", &s_client_tries}}) {
    int in = 0;
    std::string told;
    for (const Try& attempt : *tries) {
      const bool timely =
          attempt.answered && attempt.seconds < static_cast<double>(kAnswerLimit.count());
      in += timely ? 1 : 0;
      told += std::to_string(attempt.seconds) +
              " s: " + (timely ? std::string("in") : attempt.said.substr(0, 200)) + "\n";
    }
    std::cout << name << " got in " << in << " of " << tries->size() << std::endl << told;
    EXPECT_GE(in, kFloodTriesIn) << name << " did not get in within " << kAnswerLimit.count()
                                 << " s often enough:\n"
                                 << told;
  }
  EXPECT_TRUE(testsupport::WaitFor([&] { return server.OpenDescriptors() < 100; }, 10s))
      << server.OpenDescriptors() << " sockets held after the flood";
  EXPECT_TRUE(server.Alive());
}

INSTANTIATE_TEST_SUITE_P(Floods, FaultHandshakeFlood,
                         ::testing::Values(Flood{"WholeHellos", ""},
                                           Flood{"WholeHellosAndJunk", "junk after the hello"}),
                         [](const ::testing::TestParamInfo<Flood>& flood) {
                           return std::string(flood.param.name);
                         });

// A listener of a live mount on the plain port, reading on a thread of its own from the moment
// its answer header came: how much it got after its first seconds (the burst), and its longest
// wait for a byte meanwhile.
class PlayingListener {
public:
  PlayingListener(int port, const std::string& path)
      : thread_([this, port, path] { run(port, path); }) {}
  ~PlayingListener() { Stop(); }
  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  // After Stop: whether it played, its bytes a second after the burst and its longest silence.
  bool played() const { return played_; }
  double bytes_per_second() const { return rate_; }
  double longest_silence() const { return silence_; }

private:
  static constexpr auto kBurst = 2s;

  void run(int port, const std::string& path) {
    testsupport::StreamListener listener(port, "GET " + path + " HTTP/1.0\r\n\r\n");
    if (!listener.ReadHeader(kAnswerLimit) || listener.header.find(" 200 ") == std::string::npos) {
      return;
    }
    const auto start = Clock::now();
    Clock::time_point last = start;
    std::size_t counted = 0;
    while (!stop_.load() && !listener.closed) {
      const std::size_t before = listener.body.size();
      listener.ReadBody(before + 1, 100ms);
      const auto now = Clock::now();
      if (listener.body.size() == before) {
        continue;
      }
      if (now - start >= kBurst) {
        silence_ = std::max(silence_, std::chrono::duration<double>(now - last).count());
        counted += listener.body.size() - before;
        played_ = true;
      }
      last = now;
      listener.body.clear();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start - kBurst).count();
    rate_ = seconds > 0 ? static_cast<double>(counted) / seconds : 0;
    silence_ = std::max(silence_, std::chrono::duration<double>(Clock::now() - last).count());
  }

  std::atomic<bool> stop_{false};
  bool played_ = false;
  double rate_ = 0;
  double silence_ = 0;
  std::thread thread_;
};

// The TLS clients users run, tried in the storms below, each bounded by `limit`.
std::vector<TriedClient> TlsClients(int tls_port, std::chrono::seconds limit) {
  const std::string base = "https://127.0.0.1:" + std::to_string(tls_port);
  const std::string timeout = "timeout " + std::to_string(limit.count()) + " ";
  return {
      {"curl over TLS",
       timeout + "curl -k -s -S -o /dev/null -w '%{http_code}' " + base + "/status.json 2>&1",
       "200",
       {}},
      {"openssl s_client",
       timeout + "openssl s_client -brief -connect 127.0.0.1:" + std::to_string(tls_port) +
           " </dev/null 2>&1",
       "CONNECTION ESTABLISHED",
       {}},
      {"gnutls-cli",
       timeout + "gnutls-cli --insecure -p " + std::to_string(tls_port) +
           " 127.0.0.1 </dev/null 2>&1",
       "Handshake was completed",
       {}},
      {"wget",
       timeout + "wget -q --no-check-certificate -O /dev/null " + base +
           "/status.json 2>&1; echo status $?",
       "status 0",
       {}},
  };
}

// Every try of every client got in within `limit`; each client's count and slowest try are
// printed.
void ExpectEveryTryIn(const std::vector<TriedClient>& clients, std::chrono::seconds limit) {
  for (const TriedClient& client : clients) {
    int in = 0;
    std::string told;
    double slowest = 0;
    for (const Try& attempt : client.tries) {
      const bool timely = attempt.answered && attempt.seconds < static_cast<double>(limit.count());
      in += timely ? 1 : 0;
      slowest = std::max(slowest, attempt.seconds);
      told += std::to_string(attempt.seconds) +
              " s: " + (timely ? std::string("in") : attempt.said.substr(0, 200)) + "\n";
    }
    std::cout << client.name << " got in " << in << " of " << client.tries.size() << ", slowest "
              << slowest << " s" << std::endl;
    EXPECT_EQ(in, static_cast<int>(client.tries.size()))
        << client.name << " did not get in within " << limit.count() << " s:\n"
        << told;
  }
}

// Storms of hellos that each cost the server a key exchange, or would: a stranger chooses the
// group and the version, and comes from wherever it likes, the clients' own network too.
struct HelloStorm {
  const char* name;
  // The library's groups of the hello each connection sends (none: its defaults), and whether it
  // offers nothing newer than TLS 1.2.
  const char* groups;
  bool tls12;
  int senders;
  // Each sender's connections a second, and the most it holds.
  int per_second;
  std::size_t held;
  // From the clients' own /24 (127.0.0.0/24), else each from another /24 of 127.0.0.0/8.
  bool own_network;
  // Whether every client must get in within kAnswerLimit each time; else within three times
  // that, and how long it took is printed.
  bool timed;
};

void PrintTo(const HelloStorm& storm, std::ostream* out) { *out << storm.name; }

class FaultHandshakeHelloStorms : public ::testing::TestWithParam<HelloStorm> {};

constexpr auto kHelloStorm = 24s;
constexpr int kHelloStormRounds = 4;
// A listener of a 128 kbit/s stream that keeps its pace gets nearly that, with no silence that a
// player's buffer of a few seconds would not cover (a machine whose two cores the encoder, the
// storm's senders and the server share, with other tests beside them, has seen 4 s go by).
constexpr double kStreamBytesPerSecond = 16000;
constexpr double kLeastPace = 0.9;
constexpr auto kLongestSilence = 5s;

// Every client of the TLS stacks users run gets in, each time, within the limit, and the plain
// port and a listener of a stream that comes over TLS keep their pace, while a storm of hellos
// goes on: hellos that choose a key exchange of 8,192 bits, TLS 1.2 hellos from many networks
// at a rate far beyond what the server can work, and X25519 hellos from the clients' own network.
TEST_P(FaultHandshakeHelloStorms, ClientsGetInAndThePlainPortAndAListenerKeepTheirPace) {
  for (const char* program : {"curl", "openssl", "wget", "gnutls-cli", "ffmpeg"}) {
    if (!testsupport::HaveProgram(program)) {
      GTEST_SKIP() << program << " is missing";
    }
  }
  const HelloStorm& storm = GetParam();
  const auto client_limit = storm.timed ? kAnswerLimit : 3 * kAnswerLimit;
  testsupport::RaiseOwnDescriptorLimit();
  TlsFaultServer tls(kOpenFiles, "SourceMount1=/live\nSourceUser1=deejay\nSourcePass1=secret\n");
  ASSERT_TRUE(tls.Listening());
  FaultServer& server = tls.server;
  const int tls_port = tls.tls_port;
  ASSERT_TRUE(testsupport::WaitForMount(server.port(), "/live", 20s));
  std::vector<TriedClient> clients = TlsClients(tls_port, client_limit);
  std::vector<Try> plain_tries;
  std::unique_ptr<PlayingListener> listener;
  double encoder_seconds = -1;
  std::uint64_t opened = 0;
  const double cpu_before = server.CpuSeconds();
  const auto start = Clock::now();
  {
    const std::string hello = testsupport::ClientHelloRecord(storm.tls12, storm.groups);
    std::vector<std::unique_ptr<Sender>> senders;
    std::vector<std::unique_ptr<RotatingSender>> rotating;
    for (int i = 0; i < storm.senders; ++i) {
      if (storm.own_network) {
        senders.push_back(std::make_unique<Sender>(tls_port, hello, storm.held, storm.per_second,
                                                   kClientsNetwork));
      } else {
        rotating.push_back(std::make_unique<RotatingSender>(
            tls_port, hello, static_cast<std::uint32_t>(i) * 0x1F0000, storm.per_second,
            storm.held));
      }
    }
    std::this_thread::sleep_until(start + kFirstTry);
    // The encoder comes over TLS, from its first byte until its mount is on the air; a listener
    // then plays it from the plain port to the end of the storm.
    testsupport::ConnectionTap tap(tls_port);
    testsupport::Child encoder(
        testsupport::PushMp3Command(tap.port(), "/live", "deejay", "secret",
                                    std::chrono::seconds(kHelloStorm).count(), "Quill TLS",
                                    {"-tls", "1"}),
        tls.certs.path(), "", tls.certs.file("encoder.txt"));
    // When its mount went on the air; the clock's zero when it did not.
    auto live = std::async(std::launch::async, [&] {
      return testsupport::WaitForLive(server.port(), "/live", 2 * client_limit)
                 ? Clock::now()
                 : Clock::time_point();
    });
    const auto step = (kHelloStorm - kFirstTry - kAnswerLimit) / kHelloStormRounds;
    for (int round = 0; round < kHelloStormRounds; ++round) {
      std::this_thread::sleep_until(start + kFirstTry + round * step);
      plain_tries.push_back(PlainAnswer(server.port()));
      TryAllAtOnce(clients);
      if (live.valid()) {
        const Clock::time_point live_at = live.get();
        const auto starts = tap.Starts();
        if (live_at != Clock::time_point() && !starts.empty()) {
          encoder_seconds = std::chrono::duration<double>(live_at - starts.front()).count();
          listener = std::make_unique<PlayingListener>(server.port(), "/live");
        }
      }
    }
    std::this_thread::sleep_until(start + kHelloStorm);
    if (listener) {
      listener->Stop();
    }
    for (const auto& sender : senders) {
      opened += sender->opened();
    }
    for (const auto& sender : rotating) {
      opened += sender->opened();
    }
  }
  std::cout << storm.name << ": " << opened << " connections in "
            << std::chrono::duration<double>(Clock::now() - start).count() << " s, "
            << server.CpuSeconds() - cpu_before << " s of the server's CPU" << std::endl;

  ExpectEveryTryIn(clients, client_limit);
  double plain_slowest = 0;
  for (const Try& attempt : plain_tries) {
    plain_slowest = std::max(plain_slowest, attempt.seconds);
    EXPECT_TRUE(attempt.answered) << "plain HTTP: " << attempt.said;
  }
  std::cout << "plain HTTP: slowest " << plain_slowest << " s" << std::endl;
  EXPECT_LT(plain_slowest, std::chrono::duration<double>(kPlainLimit).count())
      << "plain HTTP took that long";
  std::cout << "ffmpeg encoder over TLS: " << encoder_seconds << " s" << std::endl;
  EXPECT_GE(encoder_seconds, 0) << "the ffmpeg encoder over TLS did not stream:\n"
                                << testsupport::ReadFile(tls.certs.file("encoder.txt"));
  EXPECT_LT(encoder_seconds, static_cast<double>(client_limit.count()))
      << "the ffmpeg encoder took that long to get in";
  ASSERT_TRUE(listener != nullptr);
  std::cout << "playing listener: " << listener->bytes_per_second() << " bytes a second, longest "
            << "silence " << listener->longest_silence() << " s" << std::endl;
  EXPECT_TRUE(listener->played());
  EXPECT_GE(listener->bytes_per_second(), kLeastPace * kStreamBytesPerSecond);
  EXPECT_LT(listener->longest_silence(), std::chrono::duration<double>(kLongestSilence).count());
  EXPECT_TRUE(testsupport::WaitFor([&] { return server.OpenDescriptors() < 100; }, 10s))
      << server.OpenDescriptors() << " sockets held after the storm";
  EXPECT_TRUE(server.Alive());
}

INSTANTIATE_TEST_SUITE_P(Storms, FaultHandshakeHelloStorms,
                         ::testing::Values(HelloStorm{"Ffdhe8192FromManyNetworks", "ffdhe8192",
                                                      false, 1, 60, 1000, false, true},
                                           HelloStorm{"Tls12FromManyNetworks", nullptr, true, 8,
                                                      175, 1000, false, false},
                                           HelloStorm{"X25519FromTheClientsNetwork", "X25519",
                                                      false, 1, 100, 1000, true, true},
                                           HelloStorm{"X25519FromTheClientsNetworkAt1000", "X25519",
                                                      false, 2, 500, 2000, true, false}),
                         [](const ::testing::TestParamInfo<HelloStorm>& storm) {
                           return std::string(storm.param.name);
                         });

// Connections of one address that finished their handshakes: as many as the server's session
// cache holds the sessions of, and more than a sanitizer build's pool frees in seconds when
// each reset costs it a walk of that cache.
constexpr std::size_t kResetCrowd = 1200;
constexpr auto kCrowdWithin = 90s;
constexpr auto kDescriptorsBack = 3s;
constexpr auto kResetSilence = 2s;
// The encoders of the crowds below stream longer than their tests run.
constexpr int kCrowdStreamSeconds = 120;

// One address finishes TLS handshakes, asks nothing and closes every connection at once; it
// never read the session tickets, so each close is a reset, as for any client that leaves
// early. Each reset frees its connection at once, with work in proportion to it: the
// descriptors are back within 3 s, a listener on the plain port never waits 2 s for a byte,
// and TLS clients get in right after.
TEST(FaultHandshakeResets, EveryResetFreesItsConnectionAtOnce) {
  for (const char* program : {"curl", "openssl", "wget", "gnutls-cli", "ffmpeg"}) {
    if (!testsupport::HaveProgram(program)) {
      GTEST_SKIP() << program << " is missing";
    }
  }
  testsupport::RaiseOwnDescriptorLimit();
  // The crowd's handshakes are not what is measured: an EC key makes them quick.
  TlsFaultServer tls(kOpenFiles, "SourceMount1=/live\nSourceUser1=deejay\nSourcePass1=secret\n",
                     false);
  ASSERT_TRUE(tls.Listening());
  FaultServer& server = tls.server;
  ASSERT_TRUE(testsupport::WaitForMount(server.port(), "/live", 20s));
  testsupport::Child encoder(testsupport::PushMp3Command(server.port(), "/live", "deejay", "secret",
                                                         kCrowdStreamSeconds, "Quill"),
                             tls.certs.path(), "", tls.certs.file("encoder.txt"));
  ASSERT_TRUE(testsupport::WaitForLive(server.port(), "/live", 20s))
      << testsupport::ReadFile(tls.certs.file("encoder.txt"));
  PlayingListener listener(server.port(), "/live");
  const int before = server.OpenDescriptors();

  const auto crowd_start = Clock::now();
  testsupport::TlsCrowd crowd({tls.tls_port, kResetCrowd, 0, 32});
  ASSERT_TRUE(crowd.WaitHeld(kResetCrowd, kCrowdWithin))
      << crowd.Held() << " held, " << crowd.Failed() << " failed";
  std::cout << kResetCrowd << " handshakes in "
            << std::chrono::duration<double>(Clock::now() - crowd_start).count() << " s, "
            << server.OpenDescriptors() - before << " sockets more" << std::endl;
  const double cpu_before = server.CpuSeconds();
  const auto closed = Clock::now();
  EXPECT_EQ(crowd.CloseAll(), kResetCrowd);
  const bool back = testsupport::WaitFor([&] { return server.OpenDescriptors() <= before; },
                                         std::chrono::duration_cast<std::chrono::milliseconds>(
                                             kDescriptorsBack - (Clock::now() - closed)));
  const double back_after = std::chrono::duration<double>(Clock::now() - closed).count();
  const double cpu = server.CpuSeconds() - cpu_before;
  std::vector<TriedClient> clients = TlsClients(tls.tls_port, kAnswerLimit);
  TryAllAtOnce(clients);
  // The listener plays on a while after the clients' tries.
  std::this_thread::sleep_until(closed + kAnswerLimit + kResetSilence);
  listener.Stop();

  std::cout << kResetCrowd << " resets: descriptors back after " << back_after << " s, " << cpu
            << " s of the server's CPU until then, longest silence " << listener.longest_silence()
            << " s" << std::endl;
  EXPECT_TRUE(back) << server.OpenDescriptors() << " sockets " << back_after
                    << " s after the resets, " << before << " before the crowd";
  ExpectEveryTryIn(clients, kAnswerLimit);
  EXPECT_TRUE(listener.played());
  EXPECT_LT(listener.longest_silence(), std::chrono::duration<double>(kResetSilence).count())
      << "the listener waited that long for a byte";
  EXPECT_TRUE(server.Alive());
}

// The descriptor limit at which crowds that finish handshakes and ask nothing were seen to
// reach the accept ceiling; soft and hard, as the server raises its soft limit to the hard one.
constexpr int kQuietOpenFiles = 4096;
// A few hundred networks, none holding much of what it holds.
constexpr std::size_t kQuietNetworks = 300;
constexpr std::size_t kQuietInFlight = 64;
constexpr auto kQuietFill = 30s;
constexpr int kQuietRounds = 3;
constexpr auto kQuietRoundStep = 4s;

// Clients of a few hundred networks finish TLS handshakes as fast as the server works them and
// then send nothing; the server ends them at the request's time limit. Bounded like the
// handshakes, they leave the server descriptors to spare at a limit of 4,096: once the crowd
// has made as many connections as the limit, an ffmpeg encoder gets in over TLS, and the plain
// port, the TLS clients and an ffmpeg reader of the stream over https get in, every round,
// each within the limit.
TEST(FaultHandshakeQuietCrowd, ConnectionsThatNeverAskLeaveRoomForEveryClient) {
  for (const char* program : {"curl", "openssl", "wget", "gnutls-cli", "ffmpeg"}) {
    if (!testsupport::HaveProgram(program)) {
      GTEST_SKIP() << program << " is missing";
    }
  }
  testsupport::RaiseOwnDescriptorLimit();
  TlsFaultServer tls(kQuietOpenFiles,
                     "SourceMount1=/live\nSourceUser1=deejay\nSourcePass1=secret\n", false);
  ASSERT_TRUE(tls.Listening());
  FaultServer& server = tls.server;
  ASSERT_TRUE(testsupport::WaitForMount(server.port(), "/live", 20s));
  Peak peak([&server] { return long{server.OpenDescriptors()}; });
  std::vector<TriedClient> clients = TlsClients(tls.tls_port, kAnswerLimit);
  clients.push_back({"ffmpeg reading https://",
                     "timeout " + std::to_string(kAnswerLimit.count()) +
                         " ffmpeg -nostdin -v error -i https://127.0.0.1:" +
                         std::to_string(tls.tls_port) + "/live -t 1 -f null - 2>&1; echo status $?",
                     "status 0",
                     {}});
  std::vector<Try> plain_tries;
  double encoder_seconds = -1;
  {
    testsupport::TlsCrowd crowd({tls.tls_port, 0, kQuietNetworks, kQuietInFlight});
    // As many as the limit, or as many as the server serves within twice the request's time
    // limit; past the bound on those that wait for their request at least, or the crowd tests
    // nothing (a machine too busy to serve it).
    const auto crowd_start = Clock::now();
    testsupport::WaitFor([&] { return crowd.Made() >= static_cast<std::size_t>(kQuietOpenFiles); },
                         kQuietFill);
    std::cout << crowd.Made() << " handshakes in "
              << std::chrono::duration<double>(Clock::now() - crowd_start).count() << " s"
              << std::endl;
    if (crowd.Made() <= static_cast<std::size_t>(kQuietOpenFiles / 4) + kQuietInFlight) {
      GTEST_SKIP() << "the crowd made only " << crowd.Made() << " handshakes in "
                   << kQuietFill.count() << " s: the machine is too busy to test the bound";
    }
    // The encoder comes over TLS, from its first byte until its mount is on the air.
    testsupport::ConnectionTap tap(tls.tls_port);
    testsupport::Child encoder(testsupport::PushMp3Command(tap.port(), "/live", "deejay", "secret",
                                                           kCrowdStreamSeconds, "Quill TLS",
                                                           {"-tls", "1"}),
                               tls.certs.path(), "", tls.certs.file("encoder.txt"));
    const bool live = testsupport::WaitForLive(server.port(), "/live", 2 * kAnswerLimit);
    const auto starts = tap.Starts();
    if (live && !starts.empty()) {
      encoder_seconds = std::chrono::duration<double>(Clock::now() - starts.front()).count();
    }
    const auto first = Clock::now();
    for (int round = 0; round < kQuietRounds; ++round) {
      std::this_thread::sleep_until(first + round * kQuietRoundStep);
      plain_tries.push_back(PlainAnswer(server.port()));
      TryAllAtOnce(clients);
    }
    std::cout << crowd.Made() << " handshakes made, " << crowd.Held() << " held at the end, "
              << crowd.EndedByServer() << " ended by the server" << std::endl;
  }
  const long most = peak.Stop();
  std::cout << "the server held at most " << most << " sockets" << std::endl;

  std::cout << "ffmpeg encoder over TLS: " << encoder_seconds << " s" << std::endl;
  EXPECT_GE(encoder_seconds, 0) << "the ffmpeg encoder over TLS did not stream:\n"
                                << testsupport::ReadFile(tls.certs.file("encoder.txt"));
  EXPECT_LT(encoder_seconds, static_cast<double>(kAnswerLimit.count()))
      << "the ffmpeg encoder took that long to get in";
  ExpectEveryTryIn(clients, kAnswerLimit);
  for (const Try& attempt : plain_tries) {
    EXPECT_TRUE(attempt.answered) << "plain HTTP: " << attempt.said;
    EXPECT_LT(attempt.seconds, static_cast<double>(kAnswerLimit.count())) << "plain HTTP";
  }
  // Those that wait for their request (a quarter of the limit) and the crowd's handshakes, with
  // room to spare; unbounded, the server held what the crowd made within the request's time
  // limit, up to the accept ceiling.
  EXPECT_LT(most, kQuietOpenFiles * 3 / 8) << "the crowd held the server's descriptors";
  EXPECT_EQ(server.CountInLog("cannot accept anymore clients"), 0u);
  EXPECT_TRUE(server.Alive());
}

} // namespace
