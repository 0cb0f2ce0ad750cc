/*
 * Tests Socket over real loopback TCP connections, from both sides. The accepted side is a Socket
 * around a descriptor from Listener, driven by a raw client descriptor; the outgoing side is a
 * Socket that connects to a Listener itself. What one end does reaches the other a moment later,
 * so the tests poll for the event before they assert results that depend on it. A Socket keeps the
 * error of a failed call until GetLastError reads and clears it, so that read follows the call it
 * belongs to.
 */
#include "server/Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/Config.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;

// A listening loopback socket (IPv4 or IPv6) on a port the system picks.
class Listener {
public:
  explicit Listener(int family = AF_INET) {
    fd_ = socket(family, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, which makes bind choose a free one.
    sockaddr_storage addr{};
    socklen_t len;
    if (family == AF_INET6) {
      auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
      a6->sin6_family = AF_INET6;
      a6->sin6_addr = in6addr_loopback;
      len = sizeof(sockaddr_in6);
    } else {
      auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
      a4->sin_family = AF_INET;
      a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof(sockaddr_in);
    }
    // A constructor cannot hold ASSERT_*, which returns from the function it stands in, so a
    // failure here is recorded and construction goes on.
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(listen(fd_, 16), 0);
    // Reads back the port that bind chose. len goes in as the size of this family's address and
    // comes out as the size written.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port)
                               : ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  }
  ~Listener() { close(fd_); }
  unsigned short port() const { return port_; }
  // Blocks until a connection is queued. The descriptor returned belongs to the caller.
  int Accept() { return accept(fd_, nullptr, nullptr); }

private:
  int fd_;
  unsigned short port_ = 0;
};

// Returns a blocking descriptor that the caller closes. The kernel completes the handshake from
// the listen queue, so connect returns before anyone calls Accept, and one thread can do both in
// turn.
int RawConnect(unsigned short port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  return fd;
}

// A port on which nothing listens.
unsigned short ClosedPort() {
  // The socket is bound to learn a free port but never listens, and closing it gives the port
  // back, so a connect to that port is refused.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// One accepted connection wrapped the way the listener does it (non-blocking), and the raw
// client end.
class SocketTest : public ::testing::Test {
protected:
  void SetUp() override {
    // By default a write to a connection whose peer is gone raises SIGPIPE and ends the process;
    // ignored, the write fails with EPIPE instead.
    signal(SIGPIPE, SIG_IGN);
    client_ = RawConnect(listener_.port());
    int fd = listener_.Accept();
    // A fatal failure in SetUp skips the test body, so no test runs with an empty server_.
    ASSERT_GE(fd, 0);
    // An accepted descriptor does not inherit non-blocking mode on Linux, so it is set here, with
    // the other flags kept.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
    server_ = std::make_shared<Socket>(fd);
  }
  void TearDown() override {
    if (client_ >= 0) {
      close(client_);
    }
  }
  void ClientWrite(const std::string& text) {
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(write(client_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Closes the client end with a reset instead of an orderly close.
  void ClientReset() {
    // Lingering switched on with a time of 0 makes close drop the connection with a reset.
    linger hard{1, 0};
    setsockopt(client_, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    close(client_);
    client_ = -1;
  }

  Listener listener_;
  // The raw client end, or -1 once a test has closed it, so that TearDown does not close the same
  // number twice.
  int client_ = -1;
  std::shared_ptr<Socket> server_;
};

TEST_F(SocketTest, AcceptedConnectionKnowsBothEnds) {
  EXPECT_EQ(server_->GetIP(), "127.0.0.1");
  EXPECT_EQ(server_->GetLocalIP(), "127.0.0.1");
  EXPECT_EQ(server_->GetLocalInfo().port, std::to_string(listener_.port()));
  EXPECT_FALSE(server_->Secure());
}

TEST_F(SocketTest, RecvWithoutWaitingWouldBlockAndStaysOpen) {
  char buf[16];
  EXPECT_EQ(server_->Recv(buf, sizeof(buf), 0, 0), SOCKET_WOULDBLOCK);
  EXPECT_EQ(server_->GetLastError(), 11);
  EXPECT_EQ(server_->GetLastError(), 0) << "read once, then cleared";
  // CanRecv and CanSend answer 1 for ready, 0 for not yet, and -1 once the connection is closed.
  EXPECT_EQ(server_->CanRecv(), 0);
  EXPECT_EQ(server_->CanSend(), 1);
  ClientWrite("x");
  ASSERT_TRUE(testsupport::WaitFor([&] { return server_->CanRecv() == 1; }, 2s));
  EXPECT_EQ(server_->Recv(buf, sizeof(buf), 0, 0), 1);
}

TEST_F(SocketTest, PeekNeitherConsumesNorCounts) {
  ClientWrite("hello");
  char buf[16] = {};
  // The last argument is the longest wait in seconds. The peek leaves the five bytes in the
  // kernel's queue, so the plain read below gets them again, and only that read is counted.
  ASSERT_EQ(server_->Recv(buf, sizeof(buf), MSG_PEEK, 2), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_EQ(server_->BytesRead(), 0u);
  // A fresh buffer, so that the second comparison cannot pass on bytes left by the peek.
  char again[16] = {};
  ASSERT_EQ(server_->Recv(again, sizeof(again), 0, 2), 5);
  EXPECT_EQ(std::string(again, 5), "hello");
  EXPECT_EQ(server_->BytesRead(), 5u);
}

TEST_F(SocketTest, RecvWaitsForLateDataAndTimesOutWithoutIt) {
  // The pause lets Recv begin its wait with nothing queued; it then has to return when the four
  // bytes come, well before its 3 seconds are over.
  std::thread late([&] {
    std::this_thread::sleep_for(100ms);
    ClientWrite("late");
  });
  char buf[16] = {};
  EXPECT_EQ(server_->Recv(buf, sizeof(buf), 0, 3), 4);
  late.join();

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(server_->Recv(buf, sizeof(buf), 0, 1), SOCKET_WOULDBLOCK);
  // The bound is a little under the full second, which leaves room for rounding in the wait.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms) << "the wait took place";
  EXPECT_EQ(server_->GetLastError(), EAGAIN);
  EXPECT_EQ(server_->CanSend(), 1) << "a time-out leaves the connection open";
}

TEST_F(SocketTest, PeerCloseAnswersClosedThenErrorOnEveryCall) {
  ClientWrite("ab");
  close(client_);
  client_ = -1;
  char buf[16];
  // Data that arrived before the close is still delivered.
  EXPECT_EQ(server_->Recv(buf, sizeof(buf), 0, 2), 2);
  // The first read at the end of the stream answers SOCKET_CLOSED and gives up the descriptor.
  // Calls after it find none and answer SOCKET_ERROR, so the orderly end is told once.
  EXPECT_EQ(server_->Recv(buf, sizeof(buf), 0, 2), SOCKET_CLOSED);
  std::string text = "after";
  EXPECT_EQ(server_->Recv(buf, sizeof(buf), 0, 0), SOCKET_ERROR);
  EXPECT_EQ(server_->Send(&text, 0), SOCKET_ERROR);
  EXPECT_EQ(server_->CanRecv(), -1);
  EXPECT_EQ(server_->CanSend(), -1);
  EXPECT_EQ(server_->GetLastError(), 0) << "calls without descriptor record nothing";
}

// recv leaves errno alone when it reads the peer's end, so an EAGAIN from an earlier call is
// still there: the end must not read as "nothing yet" (a request phase would wait out its limit).
TEST_F(SocketTest, PeerCloseEndsTheConnectionWhateverAnEarlierCallLeftInErrno) {
  // A peek has to notice the end as well as a read does. Each pass needs a connection of its own,
  // since the end uses it up.
  for (const int flags : {0, static_cast<int>(MSG_PEEK)}) {
    SCOPED_TRACE(flags == 0 ? "read" : "peek");
    const int client = RawConnect(listener_.port());
    const int fd = listener_.Accept();
    ASSERT_GE(fd, 0);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
    auto connection = std::make_shared<Socket>(fd);
    char buf[16];
    ASSERT_EQ(connection->Recv(buf, sizeof(buf), flags, 0), SOCKET_WOULDBLOCK);
    close(client);
    // The end of the stream counts as readable, so CanRecv turns 1 although no byte was sent.
    ASSERT_TRUE(testsupport::WaitFor([&] { return connection->CanRecv() == 1; }, 2s));
    // Set again right before the call, because the polling above may have changed errno.
    errno = EAGAIN;
    EXPECT_EQ(connection->Recv(buf, sizeof(buf), flags, 0), SOCKET_CLOSED);
    EXPECT_EQ(connection->GetLastError(), 0);
    EXPECT_EQ(connection->CanRecv(), -1) << "closed at the peer's end";
  }
}

// Another thread learns of the peer's end while the bytes sent before it still wait for the
// owner, who reads them all the same; a connection closed here has ended too.
TEST_F(SocketTest, PeerEndIsToldBeforeTheBytesAheadOfItAreRead) {
  EXPECT_FALSE(server_->PeerEnded());
  ClientWrite("last bytes");
  // Waits for all ten bytes to arrive, so that the next check sees a connection with data queued
  // and no end.
  ASSERT_TRUE(testsupport::WaitFor([&] { return server_->UnreadBytes() == 10; }, 2s));
  EXPECT_FALSE(server_->PeerEnded()) << "bytes are no end";
  // Ends only the sending direction; client_ stays open and is closed in TearDown.
  ASSERT_EQ(shutdown(client_, SHUT_WR), 0);
  bool ended = false;
  std::thread other(
      [&] { ended = testsupport::WaitFor([&] { return server_->PeerEnded(); }, 2s); });
  // The join also makes the thread's write to ended visible here.
  other.join();
  EXPECT_TRUE(ended);
  char buf[16];
  EXPECT_EQ(server_->Recv(buf, sizeof(buf), 0, 2), 10);
  server_->Close();
  EXPECT_TRUE(server_->PeerEnded());
}

TEST_F(SocketTest, PeerResetIsAnErrorWithItsNumber) {
  ClientReset();
  char buf[16];
  // A reset may show as readable or as closed, so any answer but "nothing yet" ends the wait.
  ASSERT_TRUE(testsupport::WaitFor([&] { return server_->CanRecv() != 0; }, 2s));
  EXPECT_EQ(server_->Recv(buf, sizeof(buf), 0, 0), SOCKET_ERROR);
  EXPECT_EQ(server_->GetLastError(), ECONNRESET);
  EXPECT_EQ(server_->CanSend(), -1) << "closed after the failure";
}

TEST_F(SocketTest, SendCountsBytesAndWouldBlockWhenThePeerDoesNotRead) {
  std::vector<char> chunk(64 * 1024, 'q');
  std::uint64_t total = 0;
  int result = 0;
  // The bound only keeps the loop finite: 10000 chunks of 64 KiB are 625 MiB, far more than socket
  // buffers normally hold, so a send is expected to block long before.
  for (int i = 0; i < 10000; ++i) {
    result = server_->Send(&chunk, static_cast<int>(chunk.size()), 0);
    if (result <= 0) {
      break;
    }
    // A send may take only part of the chunk, so the answer is added and not the chunk's size.
    total += static_cast<std::uint64_t>(result);
  }
  ASSERT_EQ(result, SOCKET_WOULDBLOCK);
  EXPECT_EQ(server_->GetLastError(), EAGAIN);
  EXPECT_EQ(server_->BytesSent(), total);
  EXPECT_EQ(server_->CanRecv(), 0) << "still open";

  // Everything counted as sent arrives.
  std::uint64_t received = 0;
  std::vector<char> sink(256 * 1024);
  while (received < total) {
    ssize_t n = read(client_, sink.data(), sink.size());
    ASSERT_GT(n, 0);
    received += static_cast<std::uint64_t>(n);
  }
  EXPECT_EQ(received, total);
}

TEST_F(SocketTest, EmptySendAnswersZeroAndKeepsTheConnection) {
  std::string empty;
  std::vector<char> none;
  EXPECT_EQ(server_->Send(&empty, 0), 0);
  // Zero here means that there was nothing to send; unlike the end of a stream in Recv, it must
  // not close the connection.
  EXPECT_EQ(server_->Send(&none, 0, 0), 0);
  EXPECT_EQ(server_->CanSend(), 1);
  std::string text = "still here";
  EXPECT_EQ(server_->Send(&text, 0), static_cast<int>(text.size()));
  EXPECT_EQ(server_->BytesSent(), text.size());
}

TEST_F(SocketTest, SendOfPartOfAVectorStopsAtItsLength) {
  std::vector<char> data = {'a', 'b', 'c', 'd'};
  // Two bytes give "ab"; the request for 100 is cut to the vector's four and gives "abcd", six
  // bytes in all.
  EXPECT_EQ(server_->Send(&data, 2, 0), 2);
  EXPECT_EQ(server_->Send(&data, 100, 0), 4) << "never past the vector's end";
  char buf[16] = {};
  // Peeking keeps the bytes queued until both sends have arrived, so the single read after it gets
  // all six.
  ASSERT_TRUE(
      testsupport::WaitFor([&] { return recv(client_, buf, sizeof(buf), MSG_PEEK) >= 6; }, 2s));
  EXPECT_EQ(read(client_, buf, sizeof(buf)), 6);
  EXPECT_EQ(std::string(buf, 6), "ababcd");
}

TEST_F(SocketTest, SendToAResetPeerFailsAndCloses) {
  ClientReset();
  std::string text(1024, 'z');
  int result = 0;
  // The reset may reach us only after the first send.
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        result = server_->Send(&text, 0);
        return result < 0;
      },
      2s));
  EXPECT_EQ(result, SOCKET_ERROR);
  // Kept in a variable, since reading clears the error and both the check and its message need it.
  int err = server_->GetLastError();
  EXPECT_TRUE(err == ECONNRESET || err == EPIPE) << err;
  EXPECT_EQ(server_->Send(&text, 0), SOCKET_ERROR);
}

TEST_F(SocketTest, CloseIsIdempotent) {
  server_->Close();
  server_->Close();
  char buf[4];
  EXPECT_EQ(server_->Recv(buf, sizeof(buf), 0, 0), SOCKET_ERROR);
  // The client sees the close.
  EXPECT_EQ(read(client_, buf, sizeof(buf)), 0);
}

class SocketConnectTest : public ::testing::Test {
protected:
  void SetUp() override { signal(SIGPIPE, SIG_IGN); }
  // The configuration is shared by the whole process; a ServIP left set would change the family
  // and local address of later connects.
  void TearDown() override { Config::Get("ServIP", true)->SetValue(""); }
  static std::shared_ptr<Socket> Outgoing() {
    // AF_UNSPEC leaves the address family open until Connect, which is also what first gives the
    // Socket a descriptor.
    return std::make_shared<Socket>(AF_UNSPEC, SOCK_STREAM, IPPROTO_TCP);
  }
};

TEST_F(SocketConnectTest, BlockingConnectReachesThePeerAndTransfers) {
  Listener listener;
  auto out = Outgoing();
  // The arguments are host, port, local address, local port, whether to connect without blocking,
  // and an address already looked up for the host. An empty local address with port 0 asks for no
  // particular local end.
  ASSERT_EQ(out->Connect("127.0.0.1", listener.port(), "", 0, false, ""), 0);
  int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  EXPECT_EQ(out->GetIP(), "127.0.0.1");
  EXPECT_EQ(out->CanSend(), 1);
  std::string text = "GET / HTTP/1.0\r\n\r\n";
  EXPECT_EQ(out->Send(&text, 0), static_cast<int>(text.size()));
  ASSERT_EQ(write(peer, "ok", 2), 2);
  char buf[8] = {};
  EXPECT_EQ(out->Recv(buf, sizeof(buf), 0, 2), 2);
  EXPECT_EQ(out->BytesRead(), 2u);

  // A connection that has a descriptor refuses to connect again and stays as it was.
  EXPECT_EQ(out->Connect("127.0.0.1", listener.port(), "", 0, false, ""), SOCKET_ERROR);
  EXPECT_EQ(out->Send(&text, 0), static_cast<int>(text.size()));
  close(peer);
}

TEST_F(SocketConnectTest, RefusedConnectRecordsTheErrorAndClosesTheDescriptor) {
  auto out = Outgoing();
  EXPECT_EQ(out->Connect("127.0.0.1", ClosedPort(), "", 0, false, ""), SOCKET_ERROR);
  // The error outlives the descriptor that Connect closed.
  EXPECT_EQ(out->GetLastError(), ECONNREFUSED);
  std::string text = "x";
  EXPECT_EQ(out->Send(&text, 0), SOCKET_ERROR);
  EXPECT_EQ(out->GetLastError(), 0) << "no descriptor left, nothing recorded";
  // A closed connection may connect anew.
  Listener listener;
  EXPECT_EQ(out->Connect("127.0.0.1", listener.port(), "", 0, false, ""), 0);
}

TEST_F(SocketConnectTest, NonBlockingConnectCompletesLaterAndFillsTheAddressOnFirstUse) {
  Listener listener;
  auto out = Outgoing();
  int result = out->Connect("127.0.0.1", listener.port(), "", 0, true, "");
  // A loopback connect may finish at once or still be under way; both are right.
  ASSERT_TRUE(result == 0 || result == SOCKET_WOULDBLOCK) << result;
  if (result == SOCKET_WOULDBLOCK) {
    EXPECT_EQ(out->GetLastError(), 115);
  }
  // The socket becomes writable when the connect completes, and the addresses are asked for only
  // then.
  ASSERT_TRUE(testsupport::WaitFor([&] { return out->CanSend() == 1; }, 2s));
  EXPECT_EQ(out->GetIP(), "127.0.0.1");
  EXPECT_EQ(out->GetLocalInfo().ip, "127.0.0.1");
  int peer = listener.Accept();
  EXPECT_GE(peer, 0);
  close(peer);
}

TEST_F(SocketConnectTest, BindsTheGivenLocalAddress) {
  Listener listener;
  auto out = Outgoing();
  ASSERT_EQ(out->Connect("127.0.0.1", listener.port(), "127.0.0.2", 0, false, ""), 0);
  EXPECT_EQ(out->GetLocalIP(), "127.0.0.2");
  int peer = listener.Accept();
  // The Socket takes over the descriptor, so the test does not close it. Its remote address is the
  // local one that the connecting end chose.
  Socket accepted(peer);
  EXPECT_EQ(accepted.GetIP(), "127.0.0.2");
}

TEST_F(SocketConnectTest, ALocalAddressThatCannotBeBoundFailsTheConnect) {
  Listener listener;
  auto out = Outgoing();
  // The listener's own address and port are taken.
  EXPECT_EQ(out->Connect("127.0.0.1", listener.port(), "127.0.0.1", listener.port(), false, ""),
            SOCKET_ERROR);
  // This is the error of the bind: Connect gives up there and does not go on from another local
  // address.
  EXPECT_EQ(out->GetLastError(), EADDRINUSE);
}

TEST_F(SocketConnectTest, ServIPChoosesTheFamilyAndTheLocalAddress) {
  struct Case {
    std::string servip;
    std::string host;
    std::string address; // looked up already by the caller
    // Family of the listener that waits for the connection.
    int family;
    // Family that ConnectFamily derives from ServIP when no local address is given; AF_UNSPEC
    // allows both.
    int looked_up_in;
    int expected;
    // Compared only when the connect succeeds.
    std::string local_ip;
  };
  const Case cases[] = {
      {"any", "127.0.0.1", "", AF_INET, AF_UNSPEC, 0, "127.0.0.1"},
      {"ANY", "127.0.0.1", "", AF_INET, AF_UNSPEC, 0, "127.0.0.1"},
      {"127.0.0.3", "127.0.0.1", "", AF_INET, AF_INET, 0, "127.0.0.3"},
      {"::1", "::1", "", AF_INET6, AF_INET6, 0, "::1"},
      // Only an IPv6 candidate: the IPv4 target is not looked up at all.
      {"::1", "127.0.0.1", "", AF_INET, AF_INET6, SOCKET_ERROR, ""},
      // A name looked up already goes to its address, never to the name server (.invalid
      // names nothing).
      {"127.0.0.3", "peer.invalid", "127.0.0.1", AF_INET, AF_INET, 0, "127.0.0.3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("ServIP=" + c.servip + " host=" + c.host);
    Config::Get("ServIP", true)->SetValue(c.servip);
    EXPECT_EQ(Socket::ConnectFamily(""), c.looked_up_in);
    Listener listener(c.family);
    auto out = Outgoing();
    ASSERT_EQ(out->Connect(c.host, listener.port(), "", 0, false, c.address), c.expected);
    // After a failed connect nothing is queued, and Accept would block for good.
    if (c.expected == 0) {
      EXPECT_EQ(out->GetLocalIP(), c.local_ip);
      int peer = listener.Accept();
      close(peer);
    }
  }
}

} // namespace
