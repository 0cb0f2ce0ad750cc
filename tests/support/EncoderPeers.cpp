/*
 * Plays the client and the receiver side of an encoder connection over real loopback sockets.
 * LoopbackPair and ParseRequest work on the calling thread, while SourceAcceptor runs a thread
 * that accepts, parses and answers until one request with credentials becomes a PushSource, which
 * WaitForSource then hands to the test. The recorders guard their lists with a mutex, since a
 * source may report from another thread. Set-up failures of the listening socket or the pair abort
 * the test program, but a RawEncoder that can't connect just stays unconnected.
 */
#include "support/EncoderPeers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "packet/Buffer.h"
#include "packet/MediaReader.h"
#include "server/Request.h"
#include "server/Socket.h"
#include "stream/PushSource.h"
#include "stream/SourceList.h"

namespace testsupport {

namespace {

constexpr int kPollMs = 20;
constexpr auto kRequestDeadline = std::chrono::seconds(3);

// A listening socket on 127.0.0.1 with a port the system picks.
int ListenLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  // The zeroed address leaves the port at 0, which asks the system for a free one; getsockname
  // below reads back which it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 4) != 0) {
    std::abort();
  }
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

bool WaitReadable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  // A hang-up or socket error also counts as readable, so the caller's next read gets to see it. A
  // timeout or a failed poll gives false.
  return poll(&p, 1, timeout_ms) > 0;
}

// ReadRequest until the header is complete; false on failure or after the deadline.
bool ReadWholeHeader(int fd, Request& request) {
  // One deadline covers the whole header, however many pieces it comes in. The acceptor's stop
  // flag isn't looked at here, so its destructor may have to wait this long.
  const auto deadline = std::chrono::steady_clock::now() + kRequestDeadline;
  while (std::chrono::steady_clock::now() < deadline) {
    int r = request.ReadRequest();
    // Checked before the error result, so a header that is already whole counts even when the same
    // read reported a failure.
    if (request.Complete()) {
      return true;
    }
    if (r == SOCKET_ERROR) {
      return false;
    }
    WaitReadable(fd, kPollMs);
  }
  return false;
}

} // namespace

LoopbackPair::LoopbackPair() {
  signal(SIGPIPE, SIG_IGN);
  int port = 0;
  int lfd = ListenLoopback(&port);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  client = ::socket(AF_INET, SOCK_STREAM, 0);
  // This returns before accept is called, because the kernel completes the handshake for a
  // listening socket; one thread can therefore make both ends.
  if (connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    std::abort();
  }
  int fd = accept(lfd, nullptr, nullptr);
  close(lfd);
  // Only the server end becomes non-blocking. The client end stays blocking, which Send relies on.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
  server = std::make_shared<Socket>(fd);
}

LoopbackPair::~LoopbackPair() { CloseClient(); }

void LoopbackPair::Send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // send may take only part of the bytes, so the loop goes on from where it stopped.
    // MSG_NOSIGNAL turns a closed peer into an error result, on which the rest is dropped
    // silently.
    ssize_t n = ::send(client, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      return;
    }
    sent += static_cast<std::size_t>(n);
  }
}

void LoopbackPair::CloseClient() {
  if (client >= 0) {
    close(client);
    client = -1;
  }
}

RawEncoder::RawEncoder(int port) {
  signal(SIGPIPE, SIG_IGN);
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd_);
    // Marks the encoder as unconnected: connected() and Send then answer false, and the other
    // methods do nothing.
    fd_ = -1;
  }
}

RawEncoder::~RawEncoder() {
  if (fd_ >= 0) {
    close(fd_);
  }
}

bool RawEncoder::Send(const std::string& bytes) {
  std::size_t sent = 0;
  while (fd_ >= 0 && sent < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      return false;
    }
    sent += static_cast<std::size_t>(n);
  }
  // Without a connection the loop is skipped, and this makes even an empty send fail. True means
  // the system took the bytes, not that the server has read them.
  return fd_ >= 0;
}

void RawEncoder::ShutdownWrite() {
  if (fd_ >= 0) {
    shutdown(fd_, SHUT_WR);
  }
}

void RawEncoder::Abort() {
  if (fd_ >= 0) {
    // Lingering switched on with a time of 0 makes close discard unsent data and send a reset
    // instead of the normal end.
    linger abort{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
    close(fd_);
    fd_ = -1;
  }
}

std::shared_ptr<Request> ParseRequest(LoopbackPair& pair, const std::string& header) {
  // The whole header is sent before anything reads it, on the same thread, so it must fit into the
  // socket buffers.
  pair.Send(header);
  auto request = std::make_shared<Request>(pair.server);
  const auto deadline = std::chrono::steady_clock::now() + kRequestDeadline;
  while (std::chrono::steady_clock::now() < deadline) {
    int r = request->ReadRequest();
    if (request->Complete()) {
      return request;
    }
    if (r == SOCKET_ERROR) {
      return nullptr;
    }
    // The server end is non-blocking, so the loop pauses 20 / 4 = 5 ms between reads instead of
    // spinning.
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs / 4));
  }
  return nullptr;
}

void SourceEventLog::SourceConnect(std::shared_ptr<Source>) { ++connects; }

void SourceEventLog::SourceDisconnect(std::shared_ptr<Source>) { ++disconnects; }

void SourceEventLog::SourceMetadataChanged(std::shared_ptr<Source>,
                                           std::shared_ptr<METADATA> metadata) {
  std::lock_guard<std::mutex> guard(lock_);
  songs_.push_back(metadata ? metadata->song : std::string("<null>"));
  // Counted after the song is stored, so a test that sees n changes finds at least n songs.
  ++metadata_changes;
}

std::vector<std::string> SourceEventLog::Songs() {
  std::lock_guard<std::mutex> guard(lock_);
  return songs_;
}

void PacketCollector::OnNewPacket(std::shared_ptr<Buffer>& packet) {
  std::lock_guard<std::mutex> guard(lock_);
  // Shares the packet rather than copying its bytes.
  packets_.push_back(packet);
}

std::vector<std::shared_ptr<Buffer>> PacketCollector::Packets() {
  std::lock_guard<std::mutex> guard(lock_);
  return packets_;
}

std::size_t PacketCollector::Count() {
  std::lock_guard<std::mutex> guard(lock_);
  return packets_.size();
}

SourceAcceptor::SourceAcceptor(std::shared_ptr<SourceEventLog> events)
    : events_(std::move(events)) {
  signal(SIGPIPE, SIG_IGN);
  listen_fd_ = ListenLoopback(&port_);
  // Started last, since Run uses the listening socket at once.
  thread_ = std::thread(&SourceAcceptor::Run, this);
}

SourceAcceptor::~SourceAcceptor() {
  stop_ = true;
  // Joined before the close, so that Run never polls a closed descriptor. While waiting for a
  // connection it notices the flag within 20 ms.
  thread_.join();
  close(listen_fd_);
}

std::string SourceAcceptor::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::shared_ptr<PushSource> SourceAcceptor::WaitForSource(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> guard(lock_);
  // The condition is checked first, so a source made before this call is returned at once; after a
  // timeout source_ is still null.
  ready_.wait_for(guard, timeout, [this] { return source_ != nullptr; });
  return source_;
}

void SourceAcceptor::Run() {
  while (!stop_) {
    if (!WaitReadable(listen_fd_, kPollMs)) {
      continue;
    }
    int fd = accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) {
      continue;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    auto socket = std::make_shared<Socket>(fd);
    auto request = std::make_shared<Request>(socket);
    if (!ReadWholeHeader(fd, *request)) {
      socket->Close();
      continue;
    }
    // Like a server whose mounts need a source account: a request without credentials (an
    // encoder's probe) is refused with a challenge, and the encoder comes again.
    if (request->User().empty()) {
      const std::string challenge =
          "HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"Quillmoor Server\"\r\n\r\n";
      socket->Send(&challenge, 0);
      socket->Close();
      continue;
    }
    // A PUT with "Transfer-Encoding: chunked" gets 100 Continue; a PUT with neither header, or any
    // other method, gets 200 OK.
    const bool framed = !request->GetHeader("Content-Length").empty() ||
                        !request->GetHeader("Transfer-Encoding").empty();
    const bool put = request->Method() == Request::RequestMethod::PUT;
    const std::string answer =
        put && framed ? "HTTP/1.1 100 Continue\r\n\r\n" : "HTTP/1.0 200 OK\r\n\r\n";
    socket->Send(&answer, 0);
    auto source = std::make_shared<PushSource>(request);
    // Before SetPath, which waits until the headers are processed: the connect event follows
    // right after them.
    if (events_) {
      source->AddEventListener(events_);
    }
    source->SetPath(request->Path());
    SourceList::Add(source);
    {
      // Published only after the path is set and the source is listed, so a test woken by
      // WaitForSource finds both done.
      std::lock_guard<std::mutex> guard(lock_);
      source_ = source;
    }
    ready_.notify_all();
    // One encoder per acceptor: the source owns the connection from here on.
    return;
  }
}

std::vector<char> Concatenate(const std::vector<std::shared_ptr<Buffer>>& packets) {
  std::vector<char> bytes;
  for (const auto& packet : packets) {
    // Takes size bytes rather than all of data, so anything stored beyond size stays out.
    bytes.insert(bytes.end(), packet->data.begin(), packet->data.begin() + packet->size);
  }
  return bytes;
}

std::string ReadOnce(MediaReader& reader, std::size_t count) {
  // Stored behind a few bytes, so that a reader that ignores the offset shows.
  constexpr std::size_t kOffset = 8;
  // The 'x' filling exposes a misplaced write: a reader that puts "ABCD" at the start of the
  // buffer makes this return "xxxx".
  std::vector<char> buffer(count + kOffset, 'x');
  const int r = reader.Read(buffer.data(), kOffset, count);
  if (r <= 0) {
    return "<" + std::to_string(r) + ">";
  }
  return std::string(buffer.data() + kOffset, static_cast<std::size_t>(r));
}

std::string ReadAll(MediaReader& reader, std::size_t count) {
  std::string got;
  while (got.size() < count) {
    // Asks only for what is missing, so short reads add up: with a count of 10, a first read of 4
    // bytes is followed by a request for 6.
    const std::string part = ReadOnce(reader, count - got.size());
    got += part;
    if (part[0] == '<') {
      break;
    }
  }
  return got;
}

} // namespace testsupport
