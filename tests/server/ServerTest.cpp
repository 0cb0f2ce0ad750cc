#include "server/Server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/Config.h"
#include "core/ThreadPool.h"
#include "process/Hooks.h"
#include "server/ServerManager.h"
#include "stream/ReceiverList.h"
#include "support/ConfigTestSupport.h"
#include "support/EventLogTap.h"
#include "support/Patterns.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;

// The bound of a wait for an event (a log line, a receiver's pass, a connection's end): one that
// holds returns at once, so the bound only has to outlast a loaded machine.
constexpr auto kEventWait = 10s;

// The listener threads started by the tests are the only threads of this process that take
// SIGUSR1, so a signal sent to the process interrupts a listener's wait.
void BlockInterruptSignal(int how) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(how, &set, nullptr);
}

// The thread pool runs for the whole process (it cannot start twice), so that accepted
// connections are served by real receiver passes.
class PoolEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    struct sigaction quiet {};
    quiet.sa_handler = [](int) {};
    sigaction(SIGUSR1, &quiet, nullptr);
    BlockInterruptSignal(SIG_BLOCK);
    Config::Get("ThreadPool", true)->SetValue("3");
    Hooks::Install();                                    // accepted connections become receivers
    tap_ = std::make_unique<testsupport::EventLogTap>(); // starts the log thread
    ThreadPool::Start();
  }
  void TearDown() override {
    ThreadPool::WaitForStop();
    tap_.reset();
  }

private:
  std::unique_ptr<testsupport::EventLogTap> tap_;
};

const auto* const kPoolEnvironment = ::testing::AddGlobalTestEnvironment(new PoolEnvironment);

std::shared_ptr<Server> StartListener(const std::vector<std::string>& values) {
  std::vector<std::shared_ptr<ConfigNode>> nodes;
  for (const auto& value : values) {
    auto node = std::make_shared<ConfigNode>("Listen", "");
    node->SetValue(value);
    nodes.push_back(node);
  }
  auto server = std::make_shared<Server>(nodes);
  BlockInterruptSignal(SIG_UNBLOCK);
  server->Start();
  BlockInterruptSignal(SIG_BLOCK);
  server->WaitForReady();
  return server;
}

int Connect(const std::string& ip, int port) {
  bool v6 = ip.find(':') != std::string::npos;
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  sockaddr_storage addr{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
    a->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof(*a);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
    a->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof(*a);
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// True when the server ends the connection (end of stream or reset) within the deadline.
bool ServerEnds(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  char byte;
  ssize_t n = recv(fd, &byte, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// Waits until the receiver registry holds exactly `count` receivers.
bool ReceiversReach(std::size_t count, std::chrono::milliseconds timeout = kEventWait) {
  return testsupport::WaitFor([count] { return ReceiverList::Count() == count; }, timeout);
}

// The listener's part ends at the hand-over: each connection is held by a receiver of its own,
// which waits for a request and lets the connection go once the client has closed its side. The
// checks rest on nothing that a receiver answers to a request.
void ExpectHandedToReceivers(const std::vector<int>& clients, std::size_t before) {
  EXPECT_TRUE(ReceiversReach(before + clients.size()))
      << "every accepted connection became a receiver; registry holds " << ReceiverList::Count();
  for (int fd : clients) {
    shutdown(fd, SHUT_WR);
  }
  for (int fd : clients) {
    EXPECT_TRUE(ServerEnds(fd, kEventWait)) << "the receiver ends a connection its client closed";
  }
  EXPECT_TRUE(ReceiversReach(before)) << "every receiver left the registry";
}

// The port of the first "Listening to <ip>:<port>" line for that ip, or -1.
int ListeningPort(testsupport::EventLogTap& log, const std::string& ip) {
  std::string line = log.WaitForLine("Listening to " + ip + ":", kEventWait);
  std::vector<std::string> m;
  const std::string pattern = "Listening to " + testsupport::Replace(ip, "[.:\\[\\]]", "\\$&") +
                              ":([0-9]+) for incoming connections\\.\\.\\.$";
  if (!testsupport::Search(line, pattern, &m)) {
    return -1;
  }
  return std::stoi(m[1]);
}

// Stops a listener. No connection is made to its port from the stop on: the port may be given
// up already, and then taken by a test running beside this one, whose listener would hold
// the connection (or count it among its own).
void Stop(const std::shared_ptr<Server>& server) {
  server->SignalStop();
  server->WaitForStop();
  EXPECT_FALSE(server->IsRunning());
}

TEST(Listener, AnnouncesEveryOpenedAddressAndAcceptsOnIt) {
  struct Case {
    std::string value;      // Listen value; %P is replaced by a free port
    std::string ip;         // address of the "Listening to" line
    bool fixed_port;        // the line names the free port (else the system picked one)
    std::string connect_ip; // where a client connects
  };
  const Case cases[] = {
      {"127.0.0.1:%P", "127.0.0.1", true, "127.0.0.1"},
      {"127.0.0.1:", "127.0.0.1", false, "127.0.0.1"},
      {"[::1]:%P", "::1", true, "::1"},
      {"%P", "", true, "127.0.0.1"}, // every address: 0.0.0.0 and/or ::
      {"127.0.0.1:0", "127.0.0.1", false, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    int free_port = testsupport::FreePort();
    std::string value = testsupport::Replace(c.value, "%P", std::to_string(free_port));
    SCOPED_TRACE("Listen=" + value);
    testsupport::EventLogTap log;
    auto server = StartListener({value});
    ASSERT_TRUE(server->IsReady());
    ASSERT_TRUE(server->IsRunning());

    int port = -1;
    if (c.ip.empty()) {
      int v4 = ListeningPort(log, "0.0.0.0");
      int v6 = v4 < 0 ? ListeningPort(log, "::") : v4;
      port = v4 >= 0 ? v4 : v6;
    } else {
      port = ListeningPort(log, c.ip);
    }
    ASSERT_GT(port, 0) << "no Listening line";
    if (c.fixed_port) {
      EXPECT_EQ(port, free_port);
    }
    EXPECT_FALSE(log.WaitForLine("Server Bound ", kEventWait).empty());

    ASSERT_TRUE(ReceiversReach(0));
    int client = Connect(c.connect_ip, port);
    ASSERT_GE(client, 0);
    ExpectHandedToReceivers({client}, 0);
    close(client);

    Stop(server);
    EXPECT_FALSE(log.WaitForLine("Server Thread Shutting Down", kEventWait).empty());
    EXPECT_FALSE(server->IsRunning());
  }
}

// A port alone is every address of both families: the IPv6 socket takes IPv6 alone, so the
// IPv4 socket beside it binds too, and each takes its own family's connections.
TEST(Listener, APortAloneListensOnIpv4AndIpv6) {
  const int port = testsupport::FreePort();
  testsupport::EventLogTap log;
  auto server = StartListener({std::to_string(port)});
  ASSERT_TRUE(server->IsRunning());
  EXPECT_EQ(ListeningPort(log, "0.0.0.0"), port);
  EXPECT_EQ(ListeningPort(log, "::"), port);
  EXPECT_FALSE(log.WaitForLine("Server Bound 2 sockets", kEventWait).empty());
  EXPECT_EQ(log.Count("Unable to bind"), 0);
  EXPECT_TRUE(server->OpeningProblems().empty()) << server->OpeningProblems();

  ASSERT_TRUE(ReceiversReach(0));
  const int v4 = Connect("127.0.0.1", port);
  const int v6 = Connect("::1", port);
  ASSERT_GE(v4, 0);
  ASSERT_GE(v6, 0);
  ExpectHandedToReceivers({v4, v6}, 0);
  close(v4);
  close(v6);
  Stop(server);
}

// A value that is no address is reported with its key and value and not opened; the others
// open. Nothing is opened in its place (a port the system picks, a wrapped port number).
TEST(Listener, AValueThatIsNoAddressIsReportedAndSkipped) {
  const int free_port = testsupport::FreePort();
  const std::string unreadable[] = {"abc",
                                    "127.0.0.1",
                                    "127.0.0.1:" + std::to_string(free_port + 65536),
                                    "1.2.3.4: 80x",
                                    "::1:8000",
                                    "localhost:8000",
                                    "1.2.3.4:-1",
                                    ":" + std::to_string(free_port),
                                    "0"};
  std::vector<std::string> values(std::begin(unreadable), std::end(unreadable));
  values.push_back("127.0.0.1:" + std::to_string(free_port));
  testsupport::EventLogTap log;
  auto server = StartListener(values);
  ASSERT_TRUE(server->IsRunning());
  EXPECT_EQ(ListeningPort(log, "127.0.0.1"), free_port);
  EXPECT_FALSE(log.WaitForLine("Server Bound 1 sockets", kEventWait).empty());
  std::string expected;
  for (const std::string& value : unreadable) {
    expected += "Configuration Error: Listen=" + value +
                " is not an address to listen on (a port alone, or host:port with an IPv4 host "
                "or an IPv6 host in brackets), not opened.\n";
  }
  EXPECT_EQ(server->OpeningProblems(), expected);
  EXPECT_EQ(log.Count("Configuration Error: Listen="), static_cast<int>(std::size(unreadable)));
  Stop(server);
}

TEST(Listener, SplitsAddressValuesAtTheFirstColon) {
  struct Case {
    std::string value;
    bool readable;
    std::string host;
    unsigned short port;
  };
  const Case cases[] = {
      {"8000", true, "", 8000},
      {"127.0.0.1:", true, "127.0.0.1", 0},
      {"127.0.0.1:0", true, "127.0.0.1", 0},
      {":8001", false, "", 0},
      {"[]:8001", false, "", 0},
      {"0", false, "", 0},
      {"00", false, "", 0},
      {"", false, "", 0},
      {"[::1]:8002", true, "::1", 8002},
      {"[::]:", true, "::", 0},
      {"10.0.0.1:65535", true, "10.0.0.1", 65535},
      {"localhost:8000", true, "localhost", 8000}, // the host is left to the numeric look-up
      {"127.0.0.1", false, "", 0},
      {"10.0.0.1:65536", false, "10.0.0.1", 0},
      {"10.0.0.1:08000", true, "10.0.0.1", 8000},
      {"10.0.0.1:99999999999999999999", false, "10.0.0.1", 0},
      {"::1:8000", false, "", 0},
      {"1.2.3.4: 80x", false, "1.2.3.4", 0},
      {"1.2.3.4:-1", false, "1.2.3.4", 0},
      {"1.2.3.4:+80", false, "1.2.3.4", 0},
      {"[::1]", false, "[", 0},
      {"abc", false, "", 0},
  };
  for (const auto& c : cases) {
    std::string host = "unset";
    unsigned short port = 12345;
    EXPECT_EQ(SocketServer::SplitAddress(c.value, host, port), c.readable) << c.value;
    EXPECT_EQ(host, c.host) << c.value;
    EXPECT_EQ(port, c.port) << c.value;
  }
}

TEST(Listener, APortInUseLeavesNothingToListenOn) {
  int busy = 0;
  const int fd = testsupport::ListenOnLoopback(&busy, 4);
  ASSERT_GE(fd, 0);

  testsupport::EventLogTap log;
  auto server = StartListener({"127.0.0.1:" + std::to_string(busy)});
  EXPECT_TRUE(server->IsReady());
  EXPECT_FALSE(server->IsRunning());
  const std::string refusal = "Warning: Unable to bind to port " + std::to_string(busy) +
                              " on 127.0.0.1 (Address already in use)";
  EXPECT_FALSE(log.WaitForLine(refusal, kEventWait).empty());
  EXPECT_FALSE(
      log.WaitForLine("Error Initializing any client ports, unable to continue.", kEventWait)
          .empty());
  EXPECT_EQ(server->OpeningProblems(),
            refusal + "\nError Initializing any client ports, unable to continue.\n");
  server->WaitForStop();
  EXPECT_EQ(log.Count("Server Bound "), 0);
  EXPECT_EQ(log.Count("Server Thread Shutting Down"), 0);
  close(fd);
}

// Directories and notification peers are told the port of the first address the plain listener
// opened (here one the system picked, after an address that could not be had), PortBase while
// it is set, and 8000 while no listener names one.
TEST(Listener, TheFirstOpenedAddressGivesThePublicPort) {
  testsupport::ResetConfigTree();
  EXPECT_EQ(ServerManager::PublicPort(), "8000");
  int busy = 0;
  const int fd = testsupport::ListenOnLoopback(&busy, 4);
  ASSERT_GE(fd, 0);
  const int later = testsupport::FreePort();

  testsupport::EventLogTap log;
  auto server = StartListener(
      {"127.0.0.1:" + std::to_string(busy), "127.0.0.1:", "127.0.0.1:" + std::to_string(later)});
  ASSERT_TRUE(server->IsRunning());
  const int first = ListeningPort(log, "127.0.0.1");
  ASSERT_GT(first, 0);
  ASSERT_NE(first, later);
  EXPECT_EQ(ServerManager::PublicPort(), std::to_string(first));
  const int client = Connect("127.0.0.1", first);
  EXPECT_GE(client, 0) << "a listener sent there finds the server";
  close(client);

  Config::Get("PortBase", true)->SetValue("9100");
  EXPECT_EQ(ServerManager::PublicPort(), "9100");
  Config::Get("PortBase", false)->SetValue("");

  // The stop of a server still announces where it listened; a listener that is gone does not.
  Stop(server);
  EXPECT_EQ(ServerManager::PublicPort(), std::to_string(first));
  server.reset();
  EXPECT_EQ(ServerManager::PublicPort(), "8000");
  close(fd);
  testsupport::ResetConfigTree();
}

TEST(Listener, AnEmptyValueIsSkipped) {
  testsupport::EventLogTap log;
  auto server = StartListener({"", "127.0.0.1:"});
  EXPECT_FALSE(log.WaitForLine("ERROR: Empty listen.", kEventWait).empty());
  int port = ListeningPort(log, "127.0.0.1");
  ASSERT_GT(port, 0);
  EXPECT_TRUE(server->IsRunning());
  Stop(server);
}

// Three connections queued on each of two sockets: every one is accepted and handed over. The
// ports are chosen here, so that nothing waits for the log to name them: the test waits only for
// the listener to be ready, the receivers to be registered and the connections to end.
TEST(Listener, ServesEveryReadySocketAndEveryQueuedConnection) {
  const int first = testsupport::FreePort();
  const int second = testsupport::FreePort();
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  auto server =
      StartListener({"127.0.0.1:" + std::to_string(first), "127.0.0.2:" + std::to_string(second)});
  ASSERT_TRUE(server->IsRunning());
  ASSERT_EQ(server->OpeningProblems(), "") << "both addresses open";

  ASSERT_TRUE(ReceiversReach(0));
  std::vector<int> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(Connect("127.0.0.1", first));
    clients.push_back(Connect("127.0.0.2", second));
  }
  for (int fd : clients) {
    ASSERT_GE(fd, 0);
  }
  ExpectHandedToReceivers(clients, 0);
  for (int fd : clients) {
    close(fd);
  }
  Stop(server);
}

TEST(Listener, StopWakesItsWaitWhenNothingArrives) {
  testsupport::EventLogTap log;
  auto server = StartListener({"127.0.0.1:"});
  ASSERT_TRUE(server->IsRunning());
  auto start = std::chrono::steady_clock::now();
  server->WaitForStop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s)
      << "the stop ends the wait, not its 5-second time-out";
  EXPECT_FALSE(log.WaitForLine("Server Thread Shutting Down", kEventWait).empty());
}

TEST(Listener, ASignalDoesNotEndTheListener) {
  testsupport::EventLogTap log;
  auto server = StartListener({"127.0.0.1:"});
  int port = ListeningPort(log, "127.0.0.1");
  ASSERT_GT(port, 0);
  for (int i = 0; i < 3; ++i) {
    kill(getpid(), SIGUSR1); // only the listener thread takes it
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(ReceiversReach(0));
  int client = Connect("127.0.0.1", port);
  ASSERT_GE(client, 0);
  ExpectHandedToReceivers({client}, 0);
  close(client);
  EXPECT_TRUE(server->IsRunning());
  EXPECT_EQ(log.Count("Error: Select Socket Error"), 0);
  Stop(server);
}

// Runs in a fresh process: it lowers the descriptor limit and uses up every descriptor.
void AcceptKeepsGoingAfterDescriptorExhaustion() {
  bool ok = true;
  auto expect = [&](bool cond, const char* what) {
    if (!cond) {
      std::cerr << "check failed: " << what << std::endl;
      ok = false;
    }
  };
  testsupport::EventLogTap log;
  auto server = StartListener({"127.0.0.1:"});
  int port = ListeningPort(log, "127.0.0.1");
  expect(port > 0, "listening");

  rlimit limit{256, 256};
  setrlimit(RLIMIT_NOFILE, &limit);
  int client = socket(AF_INET, SOCK_STREAM, 0);
  std::vector<int> fillers;
  for (int fd = dup(0); fd >= 0; fd = dup(0)) {
    fillers.push_back(fd);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  expect(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0, "connect");
  // A receiver ends a connection whose client closed its side, whatever it answers requests.
  shutdown(client, SHUT_WR);

  const std::string retry = "ERROR: Quillmoor cannot accept anymore clients due to system limits. "
                            "Retrying in one second.";
  expect(!log.WaitForLine("WARNING: Unable to accept new client. Error: ", 5s).empty(),
         "accept failure logged");
  expect(testsupport::WaitFor([&] { return log.Count(retry) >= 2; }, 5s), "retried after a pause");
  auto released = std::chrono::steady_clock::now();
  for (int fd : fillers) {
    close(fd);
  }
  expect(ServerEnds(client, 5s),
         "the waiting connection is handed to a receiver once descriptors are free");
  auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - released)
          .count();
  expect(log.Count(retry) <= 3 + seconds, "one retry per second, no busy loop");
  close(client);
  Stop(server);
  // The environment's tear-down does not run after exit; the pool must not outlive main.
  ThreadPool::WaitForStop();
  std::exit(ok ? 0 : 1);
}

TEST(Listener, DescriptorExhaustionIsLoggedAndOutlived) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(AcceptKeepsGoingAfterDescriptorExhaustion(), ::testing::ExitedWithCode(0), "");
}

} // namespace
