#include "server/EncryptedSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/Request.h"
#include "server/SSLContext.h"
#include "server/ServerManager.h"
#include "support/AllocatedBytes.h"
#include "support/TestCerts.h"
#include "support/TestSupport.h"
#include "support/TlsTestSupport.h"

namespace {

using namespace std::chrono_literals;
using Phase = EncryptedSocket::Phase;
using testsupport::AllocatedBytes;
using testsupport::CertFiles;
using testsupport::LogWatch;
using testsupport::TempDir;

// A listening socket on 127.0.0.1 and blocking raw TCP clients for it.
class Loopback {
public:
  Loopback() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(listen(listen_fd_, 8), 0);
    socklen_t length = sizeof(addr);
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
  }
  ~Loopback() { close(listen_fd_); }

  // From 127.0.0.1, or from the loopback address `from`.
  int Connect(const char* from = nullptr) const {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (from != nullptr) {
      sockaddr_in source{};
      source.sin_family = AF_INET;
      inet_pton(AF_INET, from, &source.sin_addr);
      EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof(source)), 0);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    return fd;
  }

  // Accepts one connection and makes it non-blocking, as the listener does.
  int Accept() const {
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, 3000) != 1) {
      return -1;
    }
    int fd = accept(listen_fd_, nullptr, nullptr);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
  }

private:
  int listen_fd_ = -1;
  int port_ = 0;
};

// Raises this process's soft descriptor limit to at least `wanted`; false when the hard limit
// is lower.
bool RaiseDescriptorLimit(rlim_t wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < wanted) {
    return false;
  }
  if (limit.rlim_cur < wanted) {
    limit.rlim_cur = wanted;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
  }
  return true;
}

// A TLS client on its own thread, driven by plain blocking library calls.
class TlsClient {
public:
  // `groups`: the key exchange groups it offers (the library's list); none: its defaults.
  // `highest`: the newest version it offers (TLS1_2_VERSION, say); 0: the library's.
  explicit TlsClient(int fd, const char* groups = nullptr, int highest = 0) : fd_(fd) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (groups != nullptr) {
      SSL_CTX_set1_groups_list(ctx_, groups);
    }
    if (highest != 0) {
      SSL_CTX_set_max_proto_version(ctx_, highest);
    }
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
  }
  ~TlsClient() {
    Join();
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    if (fd_ >= 0) {
      close(fd_);
    }
  }

  // Handshake, then write `data` in one record, then optionally say goodbye.
  void Start(const std::string& data) {
    thread_ = std::thread([this, data] {
      handshake_ok_ = SSL_connect(ssl_) == 1;
      if (handshake_ok_ && !data.empty()) {
        SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
      }
    });
  }
  void Join() {
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  bool handshake_ok() const { return handshake_ok_; }
  // Reads until `count` bytes have come or the connection ends; answers how many came.
  size_t Read(size_t count) { return ReadBytes(count).size(); }
  // The bytes read until `count` have come or the connection ends.
  std::string ReadBytes(size_t count) {
    std::string buffer(count, '\0');
    size_t got = 0;
    while (got < count) {
      const int step = SSL_read(ssl_, buffer.data() + got, static_cast<int>(count - got));
      if (step <= 0) {
        break;
      }
      got += static_cast<size_t>(step);
    }
    buffer.resize(got);
    return buffer;
  }
  // Writes `data` in records of at most `record_bytes` each, as an encoder that sends every
  // frame as it is made. After the handshake, on the calling thread.
  void WriteRecords(const std::string& data, size_t record_bytes) {
    for (size_t at = 0; at < data.size(); at += record_bytes) {
      const int size = static_cast<int>(std::min(record_bytes, data.size() - at));
      ASSERT_EQ(SSL_write(ssl_, data.data() + at, size), size);
    }
  }
  void SendCloseNotify() { SSL_shutdown(ssl_); }
  // Ends the TCP stream (FIN) without a TLS goodbye.
  void ShutdownWrite() { shutdown(fd_, SHUT_WR); }
  // Bytes straight onto the TCP stream, past the library.
  void WriteRaw(const std::string& bytes) { send(fd_, bytes.data(), bytes.size(), 0); }

private:
  int fd_;
  SSL_CTX* ctx_;
  SSL* ssl_;
  std::thread thread_;
  bool handshake_ok_ = false;
};

// A TLS client on the test thread over memory buffers, so that the test decides when each of its
// flights goes out and the server reads it.
class SteppedTlsClient {
public:
  explicit SteppedTlsClient(int fd) : fd_(fd) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(ctx_);
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_, in_, out_);
  }
  ~SteppedTlsClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    close(fd_);
  }
  SteppedTlsClient(const SteppedTlsClient&) = delete;
  SteppedTlsClient& operator=(const SteppedTlsClient&) = delete;

  // Takes what the server sent, goes on with the handshake as far as that allows and sends
  // what that wrote; true once the handshake is done.
  bool Step() {
    char chunk[16384];
    for (ssize_t got; (got = recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT)) > 0;) {
      BIO_write(in_, chunk, static_cast<int>(got));
    }
    const bool done = SSL_connect(ssl_) == 1;
    while (BIO_pending(out_) > 0) {
      const int got = BIO_read(out_, chunk, sizeof chunk);
      EXPECT_EQ(send(fd_, chunk, static_cast<std::size_t>(got), 0), got);
    }
    return done;
  }

private:
  int fd_;
  SSL_CTX* ctx_;
  SSL* ssl_;
  BIO* in_;
  BIO* out_;
};

// Whether `fd` holds exactly `bytes` unread.
bool HoldsUnread(int fd, std::size_t bytes) {
  int unread = 0;
  return ioctl(fd, FIONREAD, &unread) == 0 && static_cast<std::size_t>(unread) == bytes;
}

// The owner of the first server connection finds it ended; the next one still waits.
void ExpectOnlyTheFirstEnded(const std::vector<std::shared_ptr<EncryptedSocket>>& servers) {
  ASSERT_GE(servers.size(), 2u);
  char byte = 0;
  EXPECT_EQ(servers[0]->Recv(&byte, 1, MSG_PEEK, 0), SOCKET_ERROR);
  EXPECT_EQ(servers[1]->Recv(&byte, 1, MSG_PEEK, 0), SOCKET_WOULDBLOCK) << "the next one ended";
}

class EncryptedSocketTest : public ::testing::Test {
protected:
  void SetUp() override {
    cert_ = testsupport::MakeSelfSigned(dir_.path(), "server", "/CN=server.test");
    context_ = std::make_shared<SSLContext>(cert_.cert, cert_.key, "", "");
    ASSERT_NE(context_->GetContext(), nullptr);
  }

  // A server connection with a TLS client that has finished its handshake and sent `data`.
  std::shared_ptr<EncryptedSocket> Established(TlsClient*& client, const std::string& data) {
    int client_fd = loopback_.Connect();
    client_holder_ = std::make_unique<TlsClient>(client_fd);
    client = client_holder_.get();
    auto server = std::make_shared<EncryptedSocket>(loopback_.Accept(), context_);
    client->Start(data);
    // A receive with a time-out drives the handshake and then waits for the data.
    char byte = 0;
    EXPECT_EQ(server->Recv(&byte, 1, MSG_PEEK, 5), 1);
    client->Join();
    EXPECT_TRUE(client->handshake_ok());
    EXPECT_EQ(server->GetPhase(), Phase::DONE);
    return server;
  }

  // Clients `from` to `count - 1` send a whole hello each, and their server connections take
  // their first step, until `count - 1` handshakes are pending. Each client comes from a network
  // of its own: one network has only its share of the places.
  void PendHandshakes(std::size_t from, std::size_t count, std::vector<int>& clients,
                      std::vector<std::shared_ptr<EncryptedSocket>>& servers) {
    const std::string hello = testsupport::ClientHelloRecord();
    for (std::size_t i = from; i < count; ++i) {
      if (i == HandshakePolicy::kMaxPlaces) {
        ASSERT_NO_FATAL_FAILURE(AnswerRetry(count, clients, servers));
        continue;
      }
      const std::string network =
          "127." + std::to_string(1 + i / 250) + "." + std::to_string(i % 250) + ".1";
      clients.push_back(loopback_.Connect(network.c_str()));
      ASSERT_EQ(send(clients.back(), hello.data(), hello.size(), 0),
                static_cast<ssize_t>(hello.size()));
      const int accepted = loopback_.Accept();
      ASSERT_GE(accepted, 0);
      servers.push_back(std::make_shared<EncryptedSocket>(accepted, context_));
      char byte = 0;
      ASSERT_TRUE(testsupport::WaitFor(
          [&] {
            return servers.back()->Recv(&byte, 1, MSG_PEEK, 0) == SOCKET_WOULDBLOCK &&
                   EncryptedSocket::PendingHandshakes() == std::min(i + 1, count - 1);
          },
          2s))
          << "handshake " << i;
    }
  }

  // With every place taken, a newcomer's hello gets a retry request, and nothing ends for it;
  // its client answers, and its second hello takes a place.
  void AnswerRetry(std::size_t count, std::vector<int>& clients,
                   std::vector<std::shared_ptr<EncryptedSocket>>& servers) {
    clients.push_back(loopback_.Connect());
    SteppedTlsClient newcomer(dup(clients.back()));
    ASSERT_FALSE(newcomer.Step()) << "sends its hello";
    servers.push_back(std::make_shared<EncryptedSocket>(loopback_.Accept(), context_));
    char byte = 0;
    ASSERT_TRUE(testsupport::WaitFor(
        [&] {
          return servers.back()->Recv(&byte, 1, MSG_PEEK, 0) == SOCKET_WOULDBLOCK &&
                 EncryptedSocket::RetriedHandshakes() == 1;
        },
        2s))
        << "no retry request";
    EXPECT_EQ(EncryptedSocket::PendingHandshakes(), count - 1)
        << "a handshake ended for a hello asked to come again";
    ASSERT_TRUE(testsupport::WaitFor(
        [&] {
          newcomer.Step();
          return servers.back()->Recv(&byte, 1, MSG_PEEK, 0) == SOCKET_WOULDBLOCK &&
                 EncryptedSocket::RetriedHandshakes() == 0 &&
                 EncryptedSocket::PendingHandshakes() == count - 1;
        },
        2s))
        << "the answer took no place";
  }

  TempDir dir_;
  CertFiles cert_;
  std::shared_ptr<SSLContext> context_;
  Loopback loopback_;
  std::unique_ptr<TlsClient> client_holder_;
};

// A listener is written a few times a second for hours and sends nothing after its request:
// between writes its connection holds no record buffers (about 34 KB), only its state.
TEST_F(EncryptedSocketTest, AnIdleConnectionHoldsNoRecordBuffers) {
  constexpr int kConnections = 8;
  const std::string request = "GET /stream HTTP/1.0\r\n\r\n";
  const std::string audio(4000, 'a');
  std::vector<std::unique_ptr<TlsClient>> clients;
  std::vector<std::shared_ptr<EncryptedSocket>> servers;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<TlsClient>(loopback_.Connect()));
    servers.push_back(std::make_shared<EncryptedSocket>(loopback_.Accept(), context_));
    clients.back()->Start(request);
    char buffer[256];
    ASSERT_EQ(servers.back()->Recv(buffer, sizeof(buffer), 0, 5), static_cast<int>(request.size()));
    clients.back()->Join();
    ASSERT_EQ(servers.back()->Send(&audio, 0), static_cast<int>(audio.size()));
    ASSERT_EQ(clients.back()->Read(audio.size()), audio.size());
  }
  const size_t with = AllocatedBytes();
  servers.clear();
  const size_t without = AllocatedBytes();
  ASSERT_GT(with, without);
  const size_t per_connection = (with - without) / kConnections;
  RecordProperty("bytes_per_connection", static_cast<int>(per_connection));
  EXPECT_LT(per_connection, 30000u);
}

// The accepting thread only makes the connection: the key exchange is the first transfer's, on
// a pool worker, even when the client's hello is already there.
TEST_F(EncryptedSocketTest, TheHandshakeWaitsForTheFirstTransfer) {
  const int client_fd = loopback_.Connect();
  TlsClient client(client_fd);
  client.Start("GET / HTTP/1.0\r\n\r\n");
  const int accepted = loopback_.Accept();
  pollfd hello{accepted, POLLIN, 0};
  ASSERT_EQ(poll(&hello, 1, 3000), 1);
  auto server = std::make_shared<EncryptedSocket>(accepted, context_);
  pollfd answer{client_fd, POLLIN, 0};
  EXPECT_EQ(poll(&answer, 1, 0), 0);
  EXPECT_NE(server->GetPhase(), Phase::DONE);
  char buffer[64];
  EXPECT_GT(server->Recv(buffer, sizeof(buffer), 0, 5), 0);
  EXPECT_EQ(server->GetPhase(), Phase::DONE);
}

// A request is peeked before it is read; once read, the connection keeps no copy of it.
TEST_F(EncryptedSocketTest, ARequestReadAfterItsPeekLeavesNoBufferBehind) {
  TlsClient* client = nullptr;
  const std::string request = "GET /stream HTTP/1.0\r\n\r\n";
  auto server = Established(client, request);
  char buffer[4096];
  ASSERT_EQ(server->Recv(buffer, sizeof(buffer), MSG_PEEK, 5), static_cast<int>(request.size()));
  const size_t peeked = AllocatedBytes();
  ASSERT_EQ(server->Recv(buffer, sizeof(buffer), 0, 0), static_cast<int>(request.size()));
  const size_t read = AllocatedBytes();
  ASSERT_GT(peeked, read);
  EXPECT_GE(peeked - read, sizeof(buffer));
}

TEST_F(EncryptedSocketTest, SilentClientKeepsTheConnectionInTheHandshake) {
  int client = loopback_.Connect();
  auto server = std::make_shared<EncryptedSocket>(loopback_.Accept(), context_);
  char byte = 0;
  EXPECT_EQ(server->Recv(&byte, 1, MSG_PEEK, 0), SOCKET_WOULDBLOCK);
  EXPECT_EQ(server->GetLastError(), EAGAIN);
  EXPECT_EQ(server->Recv(&byte, 1, MSG_PEEK, 0), SOCKET_WOULDBLOCK);
  EXPECT_NE(server->GetPhase(), Phase::DONE);
  EXPECT_EQ(server->CanSend(), 1);
  EXPECT_TRUE(server->Secure());
  close(client);
}

// A client that sends part of its hello, or nothing, costs the server no TLS object (about
// 70 KB with the buffers its first step makes): the object is made when the hello's record is
// whole, and then counts among the pending handshakes until the handshake ends.
TEST_F(EncryptedSocketTest, AHalfSentHelloHoldsNoTlsMemory) {
  const std::string hello = testsupport::ClientHelloRecord();
  ASSERT_GT(hello.size(), 10u);
  const int client = loopback_.Connect();
  const int accepted = loopback_.Accept();
  ASSERT_EQ(send(client, hello.data(), hello.size() / 2, 0),
            static_cast<ssize_t>(hello.size() / 2));
  const size_t before = AllocatedBytes();
  auto server = std::make_shared<EncryptedSocket>(accepted, context_);
  char byte = 0;
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        pollfd arrived{accepted, POLLIN, 0};
        return poll(&arrived, 1, 0) == 1;
      },
      2s));
  EXPECT_EQ(server->Recv(&byte, 1, MSG_PEEK, 0), SOCKET_WOULDBLOCK);
  EXPECT_EQ(server->GetLastError(), EAGAIN);
  const size_t after = AllocatedBytes();
  EXPECT_LT(after - std::min(after, before), 4096u) << "a half hello made the TLS object";
  EXPECT_EQ(EncryptedSocket::PendingHandshakes(), 0u);
  pollfd answer{client, POLLIN, 0};
  EXPECT_EQ(poll(&answer, 1, 0), 0) << "answered half a hello";

  ASSERT_EQ(send(client, hello.data() + hello.size() / 2, hello.size() - hello.size() / 2, 0),
            static_cast<ssize_t>(hello.size() - hello.size() / 2));
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        server->Recv(&byte, 1, MSG_PEEK, 0);
        return poll(&answer, 1, 0) == 1;
      },
      2s))
      << "the whole hello got no answer";
  EXPECT_EQ(EncryptedSocket::PendingHandshakes(), 1u) << "waits for the client's finish";
  server.reset();
  EXPECT_EQ(EncryptedSocket::PendingHandshakes(), 0u);
  close(client);
}

// Past the bound, a handshake that comes (once its client has answered the retry request it is
// sent first) ends the one that has waited longest, which its peer sees ended and its owner
// finds closed; the others go on waiting.
TEST_F(EncryptedSocketTest, PendingHandshakesAreBoundedAndTheLongestWaitingEnds) {
  const std::size_t count = HandshakePolicy::kMaxPlaces + 1;
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  // Room for every connection among those waiting for their handshake, too.
  ASSERT_TRUE(RaiseDescriptorLimit(4 * count + 64));
  std::vector<int> clients;
  std::vector<std::shared_ptr<EncryptedSocket>> servers;
  ASSERT_NO_FATAL_FAILURE(PendHandshakes(0, count, clients, servers));
  EXPECT_EQ(EncryptedSocket::PendingHandshakes(), count - 1);
  // The first client reads the server's flight, then the end.
  std::vector<char> flight(65536);
  ssize_t got = 0;
  do {
    got = recv(clients.front(), flight.data(), flight.size(), 0);
  } while (got > 0);
  EXPECT_EQ(got, 0) << "the longest waiting handshake was not ended";
  ExpectOnlyTheFirstEnded(servers);
  servers.clear();
  EXPECT_EQ(EncryptedSocket::PendingHandshakes(), 0u);
  for (int fd : clients) {
    close(fd);
  }
  setrlimit(RLIMIT_NOFILE, &limit);
}

// A client that has answered the server's flight waits only for its turn: when one more
// handshake comes past the bound, the longest waiting one whose client has not answered ends.
TEST_F(EncryptedSocketTest, AHandshakeWhoseClientAnsweredIsNotTheOneEnded) {
  // The server ignores it; an ended handshake that writes would end this process.
  signal(SIGPIPE, SIG_IGN);
  const std::size_t count = HandshakePolicy::kMaxPlaces + 1;
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  ASSERT_TRUE(RaiseDescriptorLimit(4 * count + 64));
  SteppedTlsClient answering(loopback_.Connect());
  auto first = std::make_shared<EncryptedSocket>(loopback_.Accept(), context_);
  ASSERT_FALSE(answering.Step()) << "sends its hello";
  char byte = 0;
  // The server's first step sends its flight; the client answers it and is done, and the answer
  // waits unread.
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        first->Recv(&byte, 1, MSG_PEEK, 0);
        return EncryptedSocket::PendingHandshakes() == 1;
      },
      5s));
  ASSERT_TRUE(testsupport::WaitFor([&] { return answering.Step(); }, 5s));

  std::vector<int> clients;
  std::vector<std::shared_ptr<EncryptedSocket>> servers;
  ASSERT_NO_FATAL_FAILURE(PendHandshakes(1, count, clients, servers));
  EXPECT_EQ(first->Recv(&byte, 1, MSG_PEEK, 0), SOCKET_WOULDBLOCK);
  EXPECT_EQ(first->GetPhase(), Phase::DONE) << "the answered handshake was ended";
  // The longest waiting for its client went in its place.
  ExpectOnlyTheFirstEnded(servers);
  servers.clear();
  first.reset();
  for (int fd : clients) {
    close(fd);
  }
  setrlimit(RLIMIT_NOFILE, &limit);
}

// A client that offers any one group of the server's alone gets in. A hello that lists key
// exchange groups and none of those, such as the finite-field groups the library would take up
// to 8,192 bits, gets a handshake_failure alert at once, with no TLS object made and no key
// exchange worked.
TEST_F(EncryptedSocketTest, EveryGroupTakenGetsInAndAHelloOfNoneGetsItsAlertAtOnce) {
  for (const SSLContext::Group& group : SSLContext::kServerGroups) {
    SCOPED_TRACE(group.name);
    TlsClient client(loopback_.Connect(), group.name);
    auto server = std::make_shared<EncryptedSocket>(loopback_.Accept(), context_);
    client.Start("x");
    char byte = 0;
    EXPECT_EQ(server->Recv(&byte, 1, 0, 5), 1);
    client.Join();
    EXPECT_TRUE(client.handshake_ok());
  }
  for (const char* groups : {"ffdhe8192", "ffdhe2048:ffdhe3072:ffdhe4096:ffdhe6144:ffdhe8192"}) {
    SCOPED_TRACE(groups);
    const std::string hello = testsupport::ClientHelloRecord(false, groups);
    const int client = loopback_.Connect();
    ASSERT_EQ(send(client, hello.data(), hello.size(), 0), ssize_t(hello.size()));
    const int accepted = loopback_.Accept();
    ASSERT_TRUE(testsupport::WaitFor([&] { return HoldsUnread(accepted, hello.size()); }, 2s));
    auto server = std::make_shared<EncryptedSocket>(accepted, context_);
    char byte = 0;
    EXPECT_EQ(server->Recv(&byte, 1, MSG_PEEK, 0), SOCKET_ERROR);
    EXPECT_EQ(server->GetPhase(), Phase::FAILED);
    EXPECT_EQ(EncryptedSocket::PendingHandshakes(), 0u) << "a TLS object was made";
    std::string answer;
    char chunk[4096];
    for (ssize_t got; (got = recv(client, chunk, sizeof chunk, 0)) > 0;) {
      answer.append(chunk, std::size_t(got));
    }
    EXPECT_EQ(answer, std::string("\x15\x03\x03\x00\x02\x02\x28", 7))
        << "not the alert alone: " << answer.size() << " bytes";
    close(client);
  }
}

// Only a hello answered with TLS 1.3 that lists no group the server takes is refused at once.
// Below TLS 1.3 (the client's newest, or the server's) the library serves it as it serves any
// hello: an RSA certificate has a key exchange of its own for it.
TEST_F(EncryptedSocketTest, AHelloOfNoGroupTakenIsRefusedAtOnceOnlyWhenAnsweredWithTls13) {
  const CertFiles rsa = testsupport::MakeSelfSigned(dir_.path(), "rsa", "/CN=rsa.test", {}, true);
  struct Case {
    const char* groups;
    int highest;
    const char* server_options;
    bool refused;
  };
  const Case cases[] = {
      {"brainpoolP256r1", TLS1_2_VERSION, "", false},
      {"brainpoolP384r1:brainpoolP512r1", TLS1_2_VERSION, "", false},
      {"ffdhe2048", 0, "", true},
      {"ffdhe2048", 0, "-tlsv1.3", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.groups) + (c.highest != 0 ? " up to TLS 1.2" : "") + " " +
                 c.server_options);
    auto context = std::make_shared<SSLContext>(rsa.cert, rsa.key, c.server_options, "");
    ASSERT_NE(context->GetContext(), nullptr);
    const int fd = loopback_.Connect();
    TlsClient client(fd, c.groups, c.highest);
    auto server = std::make_shared<EncryptedSocket>(loopback_.Accept(), context);
    if (c.refused) {
      const std::string hello = testsupport::ClientHelloRecord(false, c.groups);
      ASSERT_EQ(send(fd, hello.data(), hello.size(), 0), ssize_t(hello.size()));
      char byte = 0;
      ASSERT_TRUE(testsupport::WaitFor(
          [&] { return server->Recv(&byte, 1, MSG_PEEK, 0) == SOCKET_ERROR; }, 2s));
      EXPECT_EQ(server->GetPhase(), Phase::FAILED);
      EXPECT_EQ(EncryptedSocket::PendingHandshakes(), 0u) << "a TLS object was made";
      char answer[64];
      EXPECT_EQ(recv(fd, answer, sizeof answer, 0), 7) << "not the alert alone";
      continue;
    }
    client.Start("x");
    char byte = 0;
    EXPECT_EQ(server->Recv(&byte, 1, 0, 5), 1);
    client.Join();
    EXPECT_TRUE(client.handshake_ok());
    EXPECT_EQ(server->GetPhase(), Phase::DONE);
  }
}

// A network takes the places no other network waits for: its hellos are each worked at once,
// past its share of the places, which binds only once every place is taken.
TEST_F(EncryptedSocketTest, ANetworkTakesThePlacesNoOtherWaitsFor) {
  const std::string hello = testsupport::ClientHelloRecord();
  constexpr std::size_t kHellos = 2 * HandshakePolicy::kNetworkPlaces;
  std::vector<int> clients;
  std::vector<std::shared_ptr<EncryptedSocket>> servers;
  for (std::size_t i = 0; i < kHellos; ++i) {
    clients.push_back(loopback_.Connect("127.0.5.1"));
    ASSERT_EQ(send(clients.back(), hello.data(), hello.size(), 0), ssize_t(hello.size()));
    const int accepted = loopback_.Accept();
    ASSERT_TRUE(testsupport::WaitFor([&] { return HoldsUnread(accepted, hello.size()); }, 2s));
    servers.push_back(std::make_shared<EncryptedSocket>(accepted, context_));
    char byte = 0;
    ASSERT_EQ(servers.back()->Recv(&byte, 1, MSG_PEEK, 0), SOCKET_WOULDBLOCK);
    pollfd flight{clients.back(), POLLIN, 0};
    EXPECT_EQ(poll(&flight, 1, 2000), 1) << "hello " << i << " was not answered";
    EXPECT_EQ(servers.back()->GetPhase(), Phase::HANDSHAKE) << "hello " << i;
  }
  EXPECT_EQ(EncryptedSocket::PendingHandshakes(), kHellos);
  servers.clear();
  for (int fd : clients) {
    close(fd);
  }
}

// With many first hellos not yet worked, a TLS 1.3 client is asked to come again; its answer,
// the compatibility record and the second hello in one write, may land at any moment of the
// server's look at the connection, which its owner repeats meanwhile. Whenever it lands, the
// second hello is taken, the server's flight goes out and the client gets in.
TEST_F(EncryptedSocketTest, AnAnswerToARetryRequestIsTakenWheneverItLands) {
  std::vector<int> quiet_clients;
  std::vector<std::shared_ptr<EncryptedSocket>> quiet;
  for (std::size_t i = 0; i < HandshakePolicy::kHelloPressure; ++i) {
    quiet_clients.push_back(loopback_.Connect());
    quiet.push_back(std::make_shared<EncryptedSocket>(loopback_.Accept(), context_));
  }
  // Each answer lands at another moment of the owner's looks.
  constexpr int kAnswers = 40;
  for (int round = 0; round < kAnswers; ++round) {
    SCOPED_TRACE(round);
    const int fd = loopback_.Connect();
    SteppedTlsClient client(fd);
    ASSERT_FALSE(client.Step()) << "sends its hello";
    auto server = std::make_shared<EncryptedSocket>(loopback_.Accept(), context_);
    char byte = 0;
    ASSERT_TRUE(testsupport::WaitFor(
        [&] {
          return server->Recv(&byte, 1, MSG_PEEK, 0) == SOCKET_WOULDBLOCK &&
                 EncryptedSocket::RetriedHandshakes() == 1;
        },
        2s))
        << "no retry request";
    std::atomic<bool> flight_seen{false};
    std::atomic<int> last_step{SOCKET_WOULDBLOCK};
    std::thread owner([&] {
      int step = SOCKET_WOULDBLOCK;
      char peeked = 0;
      while (step == SOCKET_WOULDBLOCK && !flight_seen.load(std::memory_order_relaxed)) {
        step = server->Recv(&peeked, 1, MSG_PEEK, 0);
      }
      last_step.store(step);
    });
    EXPECT_FALSE(client.Step()) << "answers the retry request";
    // The server's flight, or its end.
    pollfd flight{fd, POLLIN, 0};
    EXPECT_EQ(poll(&flight, 1, 5000), 1);
    flight_seen.store(true);
    owner.join();
    ASSERT_EQ(last_step.load(), SOCKET_WOULDBLOCK) << "the answer ended the connection";
    EXPECT_EQ(EncryptedSocket::PendingHandshakes(), 1u) << "the server's flight did not go out";
    EXPECT_EQ(EncryptedSocket::RetriedHandshakes(), 0u);
    ASSERT_TRUE(testsupport::WaitFor(
        [&] {
          const bool done = client.Step();
          server->Recv(&byte, 1, MSG_PEEK, 0);
          return done && server->GetPhase() == Phase::DONE;
        },
        5s))
        << "the client did not get in";
  }
  quiet.clear();
  for (int fd : quiet_clients) {
    close(fd);
  }
}

// A client that leaves, whatever it sent of its hello, is let go at the server's next look:
// the bytes it left unread do not hide its end, and a whole hello whose sender has gone gets
// no answer (no key exchange is worked for it).
TEST_F(EncryptedSocketTest, AClientThatLeavesBeforeItsHelloIsTakenIsLetGoUnanswered) {
  const std::string hello = testsupport::ClientHelloRecord();
  struct Case {
    const char* what;
    std::size_t bytes;
    bool reset;
  };
  const Case cases[] = {
      {"nothing, then its end", 0, false},
      {"four bytes, then its end", 4, false},
      {"half a hello, then its end", hello.size() / 2, false},
      {"a whole hello, then its end", hello.size(), false},
      {"half a hello, then a reset", hello.size() / 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int client = loopback_.Connect();
    const int accepted = loopback_.Accept();
    auto server = std::make_shared<EncryptedSocket>(accepted, context_);
    char byte = 0;
    if (c.bytes > 0) {
      ASSERT_EQ(send(client, hello.data(), c.bytes, 0), static_cast<ssize_t>(c.bytes));
      ASSERT_TRUE(testsupport::WaitFor([&] { return HoldsUnread(accepted, c.bytes); }, 2s));
    }
    if (c.bytes < hello.size()) {
      EXPECT_EQ(server->Recv(&byte, 1, MSG_PEEK, 0), SOCKET_WOULDBLOCK) << "waits for the rest";
    }
    if (c.reset) {
      const linger reset{1, 0};
      setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      close(client);
    } else {
      // The client can still read what the server would answer.
      shutdown(client, SHUT_WR);
    }
    ASSERT_TRUE(testsupport::WaitFor(
        [&] { return server->Recv(&byte, 1, MSG_PEEK, 0) == SOCKET_ERROR; }, 2s))
        << "the connection stayed open after its client left";
    EXPECT_EQ(EncryptedSocket::PendingHandshakes(), 0u) << "a TLS object was made";
    EXPECT_EQ(EncryptedSocket::WaitingHandshakes(), 0u);
    if (!c.reset) {
      char answer[64];
      EXPECT_EQ(recv(client, answer, sizeof answer, 0), 0) << "the server answered";
      close(client);
    }
  }
}

// The connections that wait for their handshake are bounded by a part of the descriptor limit:
// one more ends the one that has waited longest, which its peer sees ended and its owner finds
// closed. A connection whose handshake ends no longer counts.
TEST_F(EncryptedSocketTest, WaitingConnectionsAreBoundedAndTheLongestWaitingEnds) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  // A quarter of the limit.
  constexpr rlim_t kLowered = 256;
  constexpr std::size_t kBound = 64;
  rlimit lowered = limit;
  lowered.rlim_cur = kLowered;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  EXPECT_EQ(EncryptedSocket::WaitingBound(), kBound);
  std::vector<int> clients;
  std::vector<std::shared_ptr<EncryptedSocket>> servers;
  char byte = 0;
  for (std::size_t i = 0; i <= kBound; ++i) {
    clients.push_back(loopback_.Connect());
    servers.push_back(std::make_shared<EncryptedSocket>(loopback_.Accept(), context_));
  }
  setrlimit(RLIMIT_NOFILE, &limit);
  EXPECT_EQ(EncryptedSocket::WaitingHandshakes(), kBound);
  pollfd ended{clients.front(), POLLIN, 0};
  ASSERT_EQ(poll(&ended, 1, 5000), 1) << "the longest waiting was not ended";
  EXPECT_EQ(recv(clients.front(), &byte, 1, 0), 0);
  ExpectOnlyTheFirstEnded(servers);
  servers.clear();
  EXPECT_EQ(EncryptedSocket::WaitingHandshakes(), 0u);
  for (int fd : clients) {
    close(fd);
  }

  TlsClient* client = nullptr;
  auto established = Established(client, "GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(EncryptedSocket::WaitingHandshakes(), 0u) << "a finished handshake still counts";
  EXPECT_EQ(EncryptedSocket::WaitingBound(), EncryptedSocket::kMaxWaitingHandshakes)
      << "with the descriptor limit of " << limit.rlim_cur;
}

// With the waiting list full, room is made by the longest waiting connection only when it may
// go (its client has gone, or its hello has not come whole); never by a whole hello that waits
// to be worked, and then the listener accepts nothing. A network past its share of the full
// list gives up its longest waiting, whatever that sent.
TEST_F(EncryptedSocketTest, AWholeHelloThatWaitsIsNeverEndedToMakeRoom) {
  const std::string hello = testsupport::ClientHelloRecord();
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  constexpr std::size_t kBound = 64;
  struct Case {
    const char* what;
    // What the longest waiting client sends before the others come; -1: it leaves.
    long first_sends;
    // Whether the others come from the first one's network.
    bool one_network;
    bool room;
  };
  const Case cases[] = {
      {"a whole hello, the others from other networks", long(hello.size()), false, false},
      {"half a hello", long(hello.size() / 2), false, true},
      {"nothing", 0, false, true},
      {"a whole hello, then it leaves", -1, false, true},
      {"a whole hello, the others from its network", long(hello.size()), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rlimit lowered = limit;
    lowered.rlim_cur = 4 * kBound;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    std::vector<int> clients;
    std::vector<std::shared_ptr<EncryptedSocket>> servers;
    for (std::size_t i = 0; i < kBound; ++i) {
      const std::string from =
          c.one_network || i == 0 ? "127.0.0.1" : "127.0." + std::to_string(i) + ".1";
      clients.push_back(loopback_.Connect(from.c_str()));
      const long sends = i == 0 ? std::max(c.first_sends, 0L) : long(hello.size());
      ASSERT_EQ(send(clients.back(), hello.data(), std::size_t(sends), 0), sends);
      const int accepted = loopback_.Accept();
      ASSERT_TRUE(testsupport::WaitFor(
          [&] { return HoldsUnread(accepted, static_cast<std::size_t>(sends)); }, 2s));
      servers.push_back(std::make_shared<EncryptedSocket>(accepted, context_));
    }
    if (c.first_sends < 0) {
      close(clients.front());
      clients.front() = -1;
    }
    EXPECT_EQ(EncryptedSocket::WaitingHandshakes(), kBound);
    EXPECT_EQ(EncryptedSocket::MakeRoom(), c.room);
    setrlimit(RLIMIT_NOFILE, &limit);
    char byte = 0;
    if (c.room) {
      EXPECT_EQ(EncryptedSocket::WaitingHandshakes(), kBound - 1);
      ExpectOnlyTheFirstEnded(servers);
    } else {
      EXPECT_EQ(EncryptedSocket::WaitingHandshakes(), kBound) << "a waiting hello was ended";
      EXPECT_EQ(servers.front()->Recv(&byte, 1, MSG_PEEK, 0), SOCKET_WOULDBLOCK);
      // One leaving tells the listener that waits.
      pollfd room{EncryptedSocket::RoomDescriptor(), POLLIN, 0};
      EXPECT_EQ(poll(&room, 1, 0), 0);
      servers.pop_back();
      EXPECT_EQ(poll(&room, 1, 0), 1);
      std::uint64_t count = 0;
      EXPECT_EQ(read(room.fd, &count, sizeof count), ssize_t(sizeof count));
    }
    servers.clear();
    EXPECT_EQ(EncryptedSocket::WaitingHandshakes(), 0u);
    for (int fd : clients) {
      if (fd >= 0) {
        close(fd);
      }
    }
  }
}

TEST_F(EncryptedSocketTest, PlainHttpFailsTheHandshakeAndClosesTheConnection) {
  testsupport::DebugLevel debug;
  LogWatch log;
  int client = loopback_.Connect();
  const std::string request = "GET / HTTP/1.0\r\n\r\n";
  ASSERT_EQ(send(client, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  auto server = std::make_shared<EncryptedSocket>(loopback_.Accept(), context_);
  char buffer[64];
  EXPECT_EQ(server->Recv(buffer, sizeof(buffer), MSG_PEEK, 3), SOCKET_ERROR);
  EXPECT_TRUE(log.WaitFor("DEBUG: Socket for 127.0.0.1 got OpenSSL error -1 & 1 & "));
  EXPECT_EQ(server->Recv(buffer, sizeof(buffer), 0, 0), SOCKET_ERROR);
  EXPECT_EQ(server->CanRecv(), -1);
  EXPECT_EQ(server->CanSend(), -1);
  // The peer sees the connection end.
  char reply[16];
  EXPECT_LE(recv(client, reply, sizeof(reply), 0), 0);
  close(client);
}

TEST_F(EncryptedSocketTest, WithoutALibraryContextTheConnectionIsClosedAtOnce) {
  LogWatch log;
  int client = loopback_.Connect();
  auto server = std::make_shared<EncryptedSocket>(loopback_.Accept(), nullptr);
  EXPECT_TRUE(log.WaitFor("ERROR: Intitalizing SSL socket for 127.0.0.1 got OpenSSL error "));
  char byte;
  EXPECT_EQ(server->Recv(&byte, 1, MSG_PEEK, 0), SOCKET_ERROR);
  std::string text = "x";
  EXPECT_EQ(server->Send(&text, 0), SOCKET_ERROR);
  close(client);
}

TEST_F(EncryptedSocketTest, PeekReadPeekAnswersTheSameBytesAsTheFollowingRead) {
  std::string data;
  for (int i = 0; i < 300; ++i) {
    data += static_cast<char>('a' + i % 26);
  }
  TlsClient* client = nullptr;
  auto server = Established(client, data);

  char buffer[1024];
  ASSERT_EQ(server->Recv(buffer, sizeof(buffer), MSG_PEEK, 3), 300);
  EXPECT_EQ(std::string(buffer, 300), data);
  EXPECT_EQ(server->BytesRead(), 0u);
  EXPECT_EQ(server->CanRecv(), 1);

  ASSERT_EQ(server->Recv(buffer, 100, 0, 0), 100);
  EXPECT_EQ(std::string(buffer, 100), data.substr(0, 100));

  ASSERT_EQ(server->Recv(buffer, sizeof(buffer), MSG_PEEK, 0), 200);
  EXPECT_EQ(std::string(buffer, 200), data.substr(100));
  ASSERT_EQ(server->Recv(buffer, sizeof(buffer), 0, 0), 200);
  EXPECT_EQ(std::string(buffer, 200), data.substr(100));
  EXPECT_EQ(server->BytesRead(), 300u);

  // Nothing left: would block, and the connection stays open.
  EXPECT_EQ(server->Recv(buffer, sizeof(buffer), 0, 0), SOCKET_WOULDBLOCK);
  EXPECT_EQ(server->CanRecv(), 0);
}

// A header longer than the first peek arrives in one record: the rest is decrypted inside the
// library and must be delivered without any further network data.
TEST_F(EncryptedSocketTest, BytesLeftInsideTheLibraryAreDeliveredWithoutNewNetworkData) {
  const std::string data(6000, 'h');
  TlsClient* client = nullptr;
  auto server = Established(client, data);

  char buffer[1024];
  ASSERT_EQ(server->Recv(buffer, sizeof(buffer), MSG_PEEK, 3), 1024);
  size_t total = 0;
  for (int step = 0; step < 20 && total < data.size(); ++step) {
    EXPECT_EQ(server->CanRecv(), 1) << total;
    const int got = server->Recv(buffer, sizeof(buffer), 0, 0);
    ASSERT_GT(got, 0) << "after " << total << " bytes";
    total += static_cast<size_t>(got);
  }
  EXPECT_EQ(total, data.size());
  EXPECT_EQ(server->BytesRead(), data.size());
}

// An encoder sends each frame in a record of its own: one read takes every record that has
// arrived, as a plain read takes every byte, so a reader that waits between reads keeps up.
TEST_F(EncryptedSocketTest, AReadTakesEveryRecordThatHasArrived) {
  TlsClient* client = nullptr;
  auto server = Established(client, "first ");
  std::string frames;
  for (int i = 0; i < 40; ++i) {
    frames += std::string(417, static_cast<char>('a' + i % 26)) + "\n";
  }
  client->WriteRecords(frames, 418);
  // Every record is on the connection before the read: a 1-byte peek would say so.
  ASSERT_TRUE(testsupport::WaitFor([&] { return server->UnreadBytes() >= 40 * 418; }, 3s));

  std::vector<char> buffer(64 * 1024);
  const int got = server->Recv(buffer.data(), static_cast<int>(buffer.size()), 0, 3);
  ASSERT_EQ(got, static_cast<int>(6 + frames.size()));
  EXPECT_EQ(std::string(buffer.data(), static_cast<size_t>(got)), "first " + frames);
  EXPECT_EQ(server->BytesRead(), static_cast<std::uint64_t>(got));
  // A read with less room takes what fits, and leaves the rest for the next.
  client->WriteRecords(frames, 418);
  ASSERT_TRUE(testsupport::WaitFor([&] { return server->UnreadBytes() >= 40 * 418; }, 3s));
  ASSERT_EQ(server->Recv(buffer.data(), 1000, 0, 3), 1000);
  EXPECT_EQ(std::string(buffer.data(), 1000), frames.substr(0, 1000));
  ASSERT_EQ(server->Recv(buffer.data(), static_cast<int>(buffer.size()), 0, 3),
            static_cast<int>(frames.size() - 1000));
  EXPECT_EQ(server->Recv(buffer.data(), static_cast<int>(buffer.size()), 0, 0), SOCKET_WOULDBLOCK);
}

// A short peek (a pass's one-byte look) leaves decrypted bytes behind; a longer peek after it
// sees everything that has arrived, as on a plain connection.
TEST_F(EncryptedSocketTest, ALongerPeekAfterAShortOneSeesEverythingThatArrived) {
  const std::string data(6000, 'h');
  TlsClient* client = nullptr;
  auto server = Established(client, data);

  char buffer[4096];
  ASSERT_EQ(server->Recv(buffer, 1, MSG_PEEK, 0), 1);
  ASSERT_EQ(server->Recv(buffer, sizeof(buffer), MSG_PEEK, 0), 4096);
  ASSERT_EQ(server->Recv(buffer, sizeof(buffer), 0, 0), 4096);
  EXPECT_EQ(server->Recv(buffer, sizeof(buffer), MSG_PEEK, 0), 1904);
  EXPECT_EQ(server->BytesRead(), 4096u);
}

// The header reader takes a request header over TLS in one step, as over a plain connection:
// a 4 KiB header is complete and a 16 KiB one is refused with 507 at once.
TEST_F(EncryptedSocketTest, TheHeaderReaderTakesARequestInOneStep) {
  struct Case {
    std::size_t fill;
    int error_code;
  };
  for (const Case& c : {Case{4096, 0}, Case{16384, 507}}) {
    SCOPED_TRACE(c.fill);
    const std::string header =
        "GET /x HTTP/1.1\r\nHost: h\r\nX-Fill: " + std::string(c.fill, 'a') + "\r\n\r\n";
    TlsClient* client = nullptr;
    auto server = Established(client, header);
    char byte = 0;
    ASSERT_EQ(server->Recv(&byte, 1, MSG_PEEK, 0), 1);
    Request request(server);
    const int result = request.ReadRequest();
    if (c.error_code == 0) {
      EXPECT_EQ(result, static_cast<int>(header.size()));
      EXPECT_TRUE(request.Complete());
      EXPECT_EQ(request.GetHeader("X-Fill").size(), c.fill);
    } else {
      EXPECT_EQ(result, SOCKET_ERROR);
      EXPECT_EQ(request.GetErrorCode(), c.error_code);
    }
  }
}

TEST_F(EncryptedSocketTest, PeerCloseReadsAsEndOfStream) {
  enum class Goodbye { CLOSE_NOTIFY, FIN_ONLY, FIN_INSIDE_A_RECORD, CLOSE_NOTIFY_BEHIND_DATA };
  struct Case {
    const char* name;
    Goodbye goodbye;
  };
  const Case cases[] = {
      {"close-notify", Goodbye::CLOSE_NOTIFY},
      {"TCP end without close-notify", Goodbye::FIN_ONLY},
      // The library itself meets the end of the stream here, not the descriptor probe.
      {"TCP end inside a record", Goodbye::FIN_INSIDE_A_RECORD},
      // The read of the data takes the goodbye too; the descriptor then shows nothing more.
      {"close-notify right behind the data, TCP left open", Goodbye::CLOSE_NOTIFY_BEHIND_DATA},
  };
  for (const auto& c : cases) {
    TlsClient* client = nullptr;
    auto server = Established(client, "bye");
    char buffer[16];
    if (c.goodbye == Goodbye::CLOSE_NOTIFY_BEHIND_DATA) {
      client->SendCloseNotify();
      ASSERT_TRUE(testsupport::WaitFor([&] { return server->UnreadBytes() > 0; }, 3s));
    }
    ASSERT_EQ(server->Recv(buffer, sizeof(buffer), 0, 3), 3) << c.name;
    if (c.goodbye == Goodbye::CLOSE_NOTIFY) {
      client->SendCloseNotify();
    } else if (c.goodbye == Goodbye::FIN_INSIDE_A_RECORD) {
      client->WriteRaw(std::string("\x17\x03\x03\x00\x40", 5) + "0123456789");
    }
    if (c.goodbye != Goodbye::CLOSE_NOTIFY_BEHIND_DATA) {
      client->ShutdownWrite();
    }
    EXPECT_EQ(server->Recv(buffer, sizeof(buffer), 0, 3), SOCKET_CLOSED) << c.name;
    EXPECT_EQ(server->Recv(buffer, sizeof(buffer), 0, 0), SOCKET_ERROR) << c.name;
  }
}

TEST_F(EncryptedSocketTest, SendsReachThePeerAndAreCounted) {
  TlsClient* client = nullptr;
  auto server = Established(client, "x");
  const std::string text = "hello over tls";
  std::vector<char> bytes(text.begin(), text.end());
  EXPECT_EQ(server->Send(&bytes, 5, 0), 5);
  EXPECT_EQ(server->Send(&text, 0), static_cast<int>(text.size()));
  const std::string empty;
  EXPECT_EQ(server->Send(&empty, 0), 0);
  EXPECT_EQ(server->BytesSent(), 5 + text.size());
  EXPECT_EQ(server->CanSend(), 1);
}

// A listener's pieces are held by reference and go out as records cut from the first byte on. A
// send the connection does not take is offered again from the same byte, with the pieces added
// since: the library takes that, and the peer reads every byte in order.
TEST_F(EncryptedSocketTest, GatheredPiecesArriveWholeAcrossSendsThatWouldBlock) {
  TlsClient* client = nullptr;
  auto server = Established(client, "x");
  char request = 0;
  ASSERT_EQ(server->Recv(&request, 1, 0, 5), 1);

  // More than the loopback's buffers take while the peer does not read, in pieces from one
  // byte to past a record, each of its own bytes.
  std::vector<std::string> pieces;
  std::string expected;
  for (int i = 0; expected.size() < 12u * 1024 * 1024; ++i) {
    pieces.emplace_back(static_cast<size_t>((i * 7919) % 40000 + 1),
                        static_cast<char>('a' + i % 26));
    expected += pieces.back();
  }
  std::string received;
  std::thread reader;
  bool would_block = false;
  size_t head = 0;
  size_t offset = 0;
  size_t visible = 1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (head < pieces.size() && std::chrono::steady_clock::now() < deadline) {
    // Pieces come a few at a time, as packets do between passes.
    visible = std::min(pieces.size(), visible + 3);
    std::vector<iovec> offered;
    for (size_t i = head; i < visible && offered.size() < 1024; ++i) {
      const size_t skip = i == head ? offset : 0;
      offered.push_back({pieces[i].data() + skip, pieces[i].size() - skip});
    }
    const int sent = server->SendGather(offered.data(), static_cast<int>(offered.size()), 0);
    if (sent == SOCKET_WOULDBLOCK) {
      if (!would_block) {
        would_block = true;
        reader = std::thread([&] { received = client->ReadBytes(expected.size()); });
      }
      pollfd ready{server->Descriptor(), POLLOUT, 0};
      poll(&ready, 1, 1000);
      continue;
    }
    ASSERT_GT(sent, 0) << "library error: " << ERR_reason_error_string(ERR_peek_error());
    for (size_t left = static_cast<size_t>(sent); left > 0;) {
      const size_t take = std::min(left, pieces[head].size() - offset);
      left -= take;
      offset += take;
      if (offset == pieces[head].size()) {
        ++head;
        offset = 0;
      }
    }
  }
  EXPECT_EQ(head, pieces.size());
  EXPECT_TRUE(would_block);
  if (!reader.joinable()) {
    reader = std::thread([&] { received = client->ReadBytes(expected.size()); });
  }
  reader.join();
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected);
  EXPECT_EQ(server->BytesSent(), expected.size());
}

// Outgoing connections check the peer against the trust store and the host name.
class OutgoingTlsTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!testsupport::HaveProgram("openssl")) {
      GTEST_SKIP() << "openssl not installed";
    }
    ca_ = testsupport::MakeCA(dir_.path(), "testca");
    setenv("SSL_CERT_FILE", ca_.cert.c_str(), 1);
    // The client context takes the trust store when the registry makes it.
    ServerManager::ReloadCertificates();
    unsetenv("SSL_CERT_FILE");
  }
  void TearDown() override { ServerManager::ReloadCertificates(); }

  // Starts `openssl s_server` with `cert` and waits until it accepts.
  std::unique_ptr<testsupport::Child> StartServer(const CertFiles& cert, int& port) {
    port = testsupport::FreePort();
    auto child = std::make_unique<testsupport::Child>(std::vector<std::string>{
        "openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", cert.cert,
        "-key", cert.key, "-www", "-quiet"});
    EXPECT_TRUE(testsupport::WaitFor(
        [&] {
          int fd = socket(AF_INET, SOCK_STREAM, 0);
          sockaddr_in addr{};
          addr.sin_family = AF_INET;
          addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          addr.sin_port = htons(static_cast<uint16_t>(port));
          const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
          close(fd);
          return ok;
        },
        5000ms));
    return child;
  }

  // Connects to localhost (over IPv4), sends a request and answers what came back, or the
  // failing transfer result as text.
  static std::string Fetch(int port) {
    auto socket = std::make_shared<EncryptedSocket>(AF_UNSPEC, SOCK_STREAM, IPPROTO_TCP);
    const int connected =
        socket->Connect("localhost", static_cast<unsigned short>(port), "127.0.0.1", 0, true, "");
    if (connected != 0 && connected != SOCKET_WOULDBLOCK) {
      return "connect " + std::to_string(connected);
    }
    if (!testsupport::WaitFor([&] { return socket->CanSend() == 1; }, 3000ms)) {
      return "never writable";
    }
    const std::string request = "GET / HTTP/1.0\r\n\r\n";
    int sent = SOCKET_WOULDBLOCK;
    testsupport::WaitFor(
        [&] {
          sent = socket->Send(&request, 0);
          return sent != SOCKET_WOULDBLOCK;
        },
        5000ms);
    if (sent <= 0) {
      return "send " + std::to_string(sent);
    }
    char buffer[64] = {0};
    const int got = socket->Recv(buffer, sizeof(buffer) - 1, 0, 5);
    return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : "recv " + std::to_string(got);
  }

  TempDir dir_;
  CertFiles ca_;
};

TEST_F(OutgoingTlsTest, MatchingNameIsAcceptedAndAWrongNameRefused) {
  struct Case {
    const char* cn;
    bool accepted;
  };
  for (const Case c : {Case{"localhost", true}, Case{"elsewhere.test", false}}) {
    CertFiles leaf = testsupport::MakeSignedBy(ca_, dir_.path(), c.cn, c.cn);
    int port = 0;
    auto server = StartServer(leaf, port);
    const std::string answer = Fetch(port);
    if (c.accepted) {
      EXPECT_EQ(answer.rfind("HTTP/1.0 200 ok", 0), 0u) << c.cn << ": " << answer;
    } else {
      EXPECT_EQ(answer, "send -1") << c.cn;
    }
  }
}

TEST_F(OutgoingTlsTest, UntrustedIssuerIsRefused) {
  CertFiles self_signed =
      testsupport::MakeSelfSigned(dir_.path(), "self", "/CN=localhost", {"localhost"});
  int port = 0;
  auto server = StartServer(self_signed, port);
  EXPECT_EQ(Fetch(port), "send -1");
}

} // namespace
