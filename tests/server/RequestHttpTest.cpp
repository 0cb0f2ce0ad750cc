// Requests and responses over real loopback connections: curl and raw sockets against the test
// acceptor, which reads with the real Request and answers with the real Response.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "server/Request.h"
#include "server/Response.h"
#include "server/Socket.h"
#include "support/TestAcceptor.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;

using testsupport::TestAcceptor;

// A plain TCP client on 127.0.0.1.
class RawClient {
public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(0, connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
  }
  ~RawClient() { close(fd_); }

  // One send may take only part of the bytes, so the loop goes on from the first unsent one. A
  // failed send ends it quietly: a server may answer and close before it has read everything, and
  // the tests judge the answer instead. MSG_NOSIGNAL turns a write to a closed connection into an
  // error return, where SIGPIPE would by default end the whole test process.
  void Send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) {
        return;
      }
      sent += static_cast<std::size_t>(n);
    }
  }

  // Reads until the server closes the connection or the deadline passes.
  std::string ReadUntilClosed(std::chrono::milliseconds limit, bool* closed = nullptr) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
      // Polling in slices of 50 ms keeps a silent server from blocking recv past the deadline,
      // which is checked again after each slice.
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) {
        continue;
      }
      char buf[4096];
      ssize_t n = recv(fd_, buf, sizeof(buf), 0);
      // An orderly close (0) and an error such as a reset (-1) both count as the server ending the
      // connection.
      if (n <= 0) {
        ended = true;
      } else {
        out.append(buf, static_cast<std::size_t>(n));
      }
    }
    // What was read is returned either way, so only this flag tells a closed connection from a
    // deadline that passed.
    if (closed != nullptr) {
      *closed = ended;
    }
    return out;
  }

private:
  int fd_ = -1;
};

// Skipping in SetUp keeps the test body from running, so without curl the tests that use only
// RawClient are skipped as well.
class RequestHttp : public ::testing::Test {
protected:
  void SetUp() override {
    if (!testsupport::HaveProgram("curl")) {
      GTEST_SKIP() << "curl is not installed";
    }
  }
};

TEST_F(RequestHttp, KeepAliveReusesTheConnection) {
  TestAcceptor acceptor;
  // Both URLs go to one curl process, since a connection can only be reused within it. The -v
  // notes and response headers go to stderr, hence the 2>&1.
  const std::string out = testsupport::Run("curl -sv --max-time 5 " + acceptor.Url("/a") + " " +
                                           acceptor.Url("/b") + " 2>&1");
  EXPECT_NE(std::string::npos, out.find("Re-using existing connection")) << out;
  EXPECT_NE(std::string::npos, out.find("< Connection: Keep-Alive")) << out;
  // One connection for two requests shows the reuse from the server's side, independent of curl's
  // wording.
  EXPECT_EQ(1, acceptor.connections());
  EXPECT_EQ(2, acceptor.requests());
  EXPECT_EQ("/b", acceptor.last_request()->Path());
}

TEST_F(RequestHttp, Http10ClosesEveryConnection) {
  TestAcceptor acceptor;
  const std::string out = testsupport::Run("curl -sv --http1.0 --max-time 5 " + acceptor.Url("/a") +
                                           " " + acceptor.Url("/b") + " 2>&1");
  EXPECT_NE(std::string::npos, out.find("< Connection: Close")) << out;
  EXPECT_EQ(std::string::npos, out.find("Re-using existing connection")) << out;
  EXPECT_NE(std::string::npos, out.find("< Content-Length: 2")) << out;
  EXPECT_EQ(2, acceptor.connections());
}

TEST_F(RequestHttp, OptionsAnswerCarriesAllow) {
  TestAcceptor acceptor;
  const std::string out = testsupport::Run("curl -si --max-time 5 -X OPTIONS " + acceptor.Url("/"));
  // The line end is part of the match, so the test also fails when a further method is appended to
  // the list.
  EXPECT_NE(std::string::npos, out.find("Allow: GET,HEAD,POST,OPTIONS,PUT\r\n")) << out;
}

TEST_F(RequestHttp, PortIsTheListenersWhateverHostSays) {
  TestAcceptor acceptor;
  // The Host field claims port 9999, but Port() must give the port the acceptor listens on. Host()
  // gives the name without that port and with its capital letter kept.
  testsupport::Run("curl -s --max-time 5 -H 'Host: Example.com:9999' " + acceptor.Url("/x?y=1"));
  auto request = acceptor.last_request();
  ASSERT_TRUE(request);
  EXPECT_EQ(acceptor.port(), request->Port());
  EXPECT_EQ("Example.com", request->Host());
  EXPECT_EQ("127.0.0.1", request->GetIP());
  EXPECT_EQ("127.0.0.1", request->GetLocalIP());
  EXPECT_EQ("1", request->GetQuery("y"));
}

TEST_F(RequestHttp, InvalidRequestsGetTheBarePage) {
  TestAcceptor acceptor;
  // The first request is HTTP/1.1 without a Host field, the second has an unknown method.
  for (const char* raw : {"GET / HTTP/1.1\r\n\r\n", "BREW /pot HTTP/1.1\r\nHost: h\r\n\r\n"}) {
    SCOPED_TRACE(raw);
    RawClient client(acceptor.port());
    client.Send(raw);
    bool closed = false;
    const std::string out = client.ReadUntilClosed(3000ms, &closed);
    EXPECT_TRUE(closed);
    // Finding the page at offset 0 means that no status line or header precedes it.
    EXPECT_EQ(0u, out.find("<!DOCTYPE HTML PUBLIC")) << out;
    EXPECT_EQ(std::string::npos, out.find("HTTP/1")) << out;
  }
}

TEST_F(RequestHttp, OversizedHeaderIsAnswered507) {
  testsupport::EventLogText();
  TestAcceptor acceptor;
  RawClient client(acceptor.port());
  client.Send("GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(100000, 'b') + "\r\n\r\n");
  const std::string out = client.ReadUntilClosed(3000ms);
  // Refused before its request line was taken, so the answer speaks HTTP/1.0.
  EXPECT_EQ(0u, out.find("HTTP/1.0 507 Insufficient Storage\r\n")) << out.substr(0, 200);
  EXPECT_NE(std::string::npos, out.find("Connection: Close\r\n"));
  EXPECT_TRUE(
      testsupport::WaitForEventLog("<127.0.0.1> Recv Failed: Client Trying to send more than"));
}

TEST_F(RequestHttp, ContentLengthAboveUploadLimitIsAnsweredBeforeTheBody) {
  TestAcceptor acceptor;
  // The declared length is 100 MiB plus one byte: 100 * 1048576 = 104857600. The request line has
  // been taken by then, so this 507 is answered as HTTP/1.1.
  RawClient client(acceptor.port());
  // No body byte is ever sent: the answer must not wait for one.
  client.Send("POST /form HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded"
              "\r\nContent-Length: 104857601\r\n\r\n");
  bool closed = false;
  const std::string out = client.ReadUntilClosed(3000ms, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(0u, out.find("HTTP/1.1 507 Insufficient Storage\r\n")) << out;
  EXPECT_EQ(507, acceptor.last_request()->GetErrorCode());
}

TEST_F(RequestHttp, ChunkedFramingWithExtension) {
  TestAcceptor acceptor([](const std::shared_ptr<Request>&, Response& response) {
    response.SetHeader("Content-Type", "audio/mpeg");
    response.SendHeader("");
    const std::vector<char> first = {'h', 'e', 'l', 'l', 'o'};
    const std::vector<char> second = {'w', 'o', 'r', 'l', 'd', '!'};
    // The comment goes out with the next chunk only: the first size line reads "5;
    // StreamTitle='Song';" and the second a plain "6".
    response.SetTransferEncodingComment("StreamTitle='Song';");
    response.Buffer(&first, 0, first.size());
    response.Buffer(&second, 0, second.size());
    response.Flush();
  });
  // With --raw curl leaves the chunk framing in its output, so the size lines can be compared byte
  // for byte. The second run decodes it and must see only the joined data.
  const std::string raw = testsupport::Run("curl -s --raw --max-time 5 " + acceptor.Url("/live"));
  EXPECT_EQ("5; StreamTitle='Song';\r\nhello\r\n6\r\nworld!\r\n0\r\n\r\n", raw);
  const std::string decoded = testsupport::Run("curl -s --max-time 5 " + acceptor.Url("/live"));
  EXPECT_EQ("helloworld!", decoded);
}

TEST_F(RequestHttp, UrlEncodedFormFields) {
  TestAcceptor acceptor;
  const std::string out = testsupport::Run(
      "curl -s --max-time 5 -d 'name=Quill%20Moor&empty=&flag&n=1&n=2' " + acceptor.Url("/f"));
  EXPECT_EQ("OK", out);
  auto request = acceptor.last_request();
  ASSERT_TRUE(request);
  EXPECT_EQ(Request::RequestMethod::POST, request->Method());
  // %20 is decoded to a blank. Of the two values for n the later one, 2, is what GetFormField
  // returns, while the list below names n once, in sorted order, and includes both "empty=" and
  // the bare "flag".
  EXPECT_EQ("Quill Moor", request->GetFormField("name"));
  EXPECT_EQ("2", request->GetFormField("n"));
  EXPECT_EQ((std::vector<std::string>{"empty", "flag", "n", "name"}), request->GetAllFormFields());
}

TEST_F(RequestHttp, MultipartUpload) {
  testsupport::EventLogText();
  testsupport::TempDir dir;
  testsupport::WriteFile(dir.file("notes.txt"), "12345");
  TestAcceptor acceptor;
  const std::string out =
      testsupport::Run("curl -s --max-time 5 -F note=hi -F 'doc=@" + dir.file("notes.txt") +
                       ";type=text/plain' " + acceptor.Url("/upload"));
  EXPECT_EQ("OK", out);
  auto uploads = acceptor.last_request()->GetAllMultipartForm();
  // The form has two parts, but only the one with a file counts as an upload. The text part "note"
  // does not appear among the form fields either, as the last check on them shows.
  ASSERT_EQ(1u, uploads.size());
  EXPECT_EQ("doc", uploads.front().name);
  EXPECT_EQ("notes.txt", uploads.front().filename);
  EXPECT_EQ("text/plain", uploads.front().content_type);
  EXPECT_EQ("12345", std::string(uploads.front().data.begin(), uploads.front().data.end()));
  EXPECT_TRUE(acceptor.last_request()->GetAllFormFields().empty());
  EXPECT_TRUE(testsupport::WaitForEventLog(
      "<127.0.0.1> Received File: notes.txt of type text/plain (5 B)"));
}

TEST_F(RequestHttp, SendBacklogAboveOneMebibyteFails) {
  // The handler runs while the test waits, so the results are atomics. They are declared before
  // the acceptor and so outlive it, as the handler refers to them.
  std::atomic<int> result{0};
  std::atomic<int> error{0};
  std::atomic<std::uint64_t> accepted{0};
  TestAcceptor acceptor([&](const std::shared_ptr<Request>&, Response& response) {
    response.SendHeader("");
    const std::vector<char> block(65536, 's');
    int r = 0;
    // The count is only a ceiling against an endless loop; the first negative result ends it. One
    // mebibyte is 16 of these 65536-byte blocks, plus whatever the socket buffers take.
    for (int i = 0; i < 100000 && r >= 0; ++i) {
      r = response.Send(&block, block.size(), 0);
      if (r > 0) {
        accepted += static_cast<std::uint64_t>(r);
      }
    }
    // The error is stored before the result because the test waits for a nonzero result and then
    // reads both.
    error = response.LastError();
    result = r;
  });
  RawClient reader_that_never_reads(acceptor.port());
  reader_that_never_reads.Send("GET /live HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(testsupport::WaitFor([&] { return result.load() != 0; }, 5000ms));
  EXPECT_EQ(-1, result.load());
  EXPECT_EQ(ENOBUFS, error.load());
  // The accepted bytes include those the socket buffers took as well as the backlog, so the total
  // exceeds the backlog limit.
  EXPECT_GT(accepted.load(), Response::kMaxBacklog);
}

// The two rules that need a quarter of a minute run side by side: a request that stays
// incomplete is dropped without an answer, and a send that makes no progress fails.
TEST_F(RequestHttp, SlowPeers) {
  TestAcceptor idle;
  std::atomic<int> stalled_result{0};
  std::atomic<int> stalled_error{0};
  std::atomic<long> stalled_seconds{0};
  TestAcceptor stalled([&](const std::shared_ptr<Request>&, Response& response) {
    response.SendHeader("");
    const std::vector<char> block(65536, 's');
    auto last_progress = std::chrono::steady_clock::now();
    int r = 0;
    while (r != SOCKET_ERROR) {
      bool progressed;
      const std::uint64_t waiting = response.GetBytesBuffered();
      // A new block is sent only when nothing is waiting, so the backlog stays within one block
      // and the failure comes from the stall, not from the backlog limit.
      if (waiting == 0) {
        r = response.Send(&block, block.size(), 0);
        // Progress means that the socket took at least part of the block: with 45536 of 65536
        // bytes left it did, with all 65536 left it did not.
        progressed = r >= 0 && response.GetBytesBuffered() < block.size();
      } else {
        std::this_thread::sleep_for(100ms);
        r = response.SendBuffer();
        progressed = r >= 0 && response.GetBytesBuffered() < waiting;
      }
      if (progressed) {
        last_progress = std::chrono::steady_clock::now();
      }
    }
    // The cast drops fractions, and the clock is read again only after a call that made progress
    // has returned. A limit of 15 seconds can therefore measure as 14, which is why the check
    // below asks for 14. The result is stored last, as the signal that the other two are ready.
    stalled_seconds = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(
                                            std::chrono::steady_clock::now() - last_progress)
                                            .count());
    stalled_error = response.LastError();
    stalled_result = r;
  });

  // The stalled send is started first, so its time runs while the idle connection is being waited
  // for. That is why 5 more seconds are enough for it at the end.
  RawClient not_reading(stalled.port());
  not_reading.Send("GET /live HTTP/1.1\r\nHost: h\r\n\r\n");

  RawClient half_request(idle.port());
  const auto began = std::chrono::steady_clock::now();
  // The blank line that would end the header is left out, so the request stays incomplete.
  half_request.Send("GET /live HTTP/1.1\r\nHost: h\r\n");
  bool closed = false;
  const std::string answer = half_request.ReadUntilClosed(20000ms, &closed);
  const auto waited = std::chrono::steady_clock::now() - began;
  EXPECT_TRUE(closed);
  EXPECT_EQ("", answer);
  EXPECT_GE(waited, TestAcceptor::kIdleLimit);
  EXPECT_EQ(1, idle.dropped_idle());

  ASSERT_TRUE(testsupport::WaitFor([&] { return stalled_result.load() != 0; }, 5000ms));
  EXPECT_EQ(-1, stalled_result.load());
  EXPECT_EQ(ETIMEDOUT, stalled_error.load());
  EXPECT_GE(stalled_seconds.load(), 14);
}

} // namespace
