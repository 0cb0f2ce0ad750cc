#include "server/Socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/Config.h"
#include "core/Log.h"
#include "server/ConnectionWatch.h"

namespace {

bool IsWouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINPROGRESS; }

bool SetNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) {
    return false;
  }
  return fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Frees a getaddrinfo answer on every way out.
struct AddrInfoList {
  addrinfo* list = nullptr;
  ~AddrInfoList() {
    if (list != nullptr) {
      freeaddrinfo(list);
    }
  }
};

// The local addresses an outgoing connection may bind to, by family: the one asked for, or else
// the ServIP addresses; the family its peer is looked up in follows from them.
struct BindAddresses {
  std::vector<std::string> v6;
  std::vector<std::string> v4;
  explicit BindAddresses(const std::string& bind_address) {
    if (!bind_address.empty()) {
      file(bind_address);
      return;
    }
    for (const auto& node : Config::GetAll("ServIP")) {
      std::string address = node->GetValue(std::string());
      tolower(address);
      if (address.empty() || address == "any") {
        continue;
      }
      file(address);
    }
  }
  void file(const std::string& address) {
    (address.find(':') != std::string::npos ? v6 : v4).push_back(address);
  }
  int Family() const {
    if (!v6.empty() && v4.empty()) {
      return AF_INET6;
    }
    if (v6.empty() && !v4.empty()) {
      return AF_INET;
    }
    return AF_UNSPEC;
  }
};

} // namespace

Socket::Socket(int descriptor) : sock(descriptor), peer_ip(GetSockInfo(descriptor, false).ip) {
  set_local(GetSockInfo(descriptor, true));
}

void Socket::set_local(const SockInfo& info) {
  local_ip = info.ip;
  local_port = static_cast<std::uint16_t>(std::strtoul(info.port.c_str(), nullptr, 10));
}

std::string Socket::local_port_text() const {
  // No port (0) for an address without one (a local socket's), as GetSockInfo gives it.
  return local_port == 0 ? std::string() : std::to_string(local_port);
}

Socket::Socket(int family_, int type_, int protocol_)
    : family(family_), type(type_), protocol(protocol_) {}

Socket::~Socket() {
  if (sock >= 0) {
    ConnectionWatch::Closing(sock);
    closesocket(sock);
    sock = -1;
  }
}

bool Socket::Secure() { return false; }

bool Socket::AwaitsAnswer() { return false; }

bool Socket::HandshakeWantsRead() { return false; }

void Socket::Close() {
  std::lock_guard<spinlock> guard(descriptor_lock);
  if (sock >= 0) {
    // While the number is still this connection's.
    ConnectionWatch::Closing(sock);
    closesocket(sock);
    sock = -1;
  }
}

void Socket::Interrupt() {
  // Under the lock, so the descriptor cannot be closed and its number reused by another
  // connection in between.
  std::lock_guard<spinlock> guard(descriptor_lock);
  if (sock >= 0) {
    shutdown(sock, SHUT_RDWR);
  }
}

int Socket::send_bytes(const char* data, int length, int flags) {
  if (sock < 0) {
    return SOCKET_ERROR;
  }
  // An empty answer on a keep-alive connection is not a closed peer: send nothing.
  if (data == nullptr || length <= 0) {
    return 0;
  }
  const iovec piece{const_cast<char*>(data), static_cast<std::size_t>(length)};
  return SendGather(&piece, 1, flags);
}

int Socket::Send(const std::vector<char>* data, int length, int flags) {
  if (data == nullptr) {
    return send_bytes(nullptr, 0, flags);
  }
  // Never read past the vector, whatever length the caller passes.
  int usable =
      static_cast<int>(std::min<size_t>(static_cast<size_t>(std::max(length, 0)), data->size()));
  return send_bytes(data->data(), usable, flags);
}

int Socket::SendGather(const iovec* pieces, int count, int flags) {
  if (sock < 0) {
    return SOCKET_ERROR;
  }
  if (pieces == nullptr || count <= 0) {
    return 0;
  }
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(pieces);
  message.msg_iovlen = static_cast<std::size_t>(count);
  ssize_t sent = sendmsg(sock, &message, flags);
  if (sent > 0) {
    bytes_sent.fetch_add(static_cast<std::uint64_t>(sent));
    return static_cast<int>(sent);
  }
  last_error = WSAGetLastError();
  if (IsWouldBlock(last_error)) {
    return SOCKET_WOULDBLOCK;
  }
  Close();
  return static_cast<int>(sent);
}

int Socket::Send(const std::string* text, int flags) {
  if (text == nullptr) {
    return send_bytes(nullptr, 0, flags);
  }
  return send_bytes(text->data(), static_cast<int>(text->size()), flags);
}

int Socket::wait_ready(short events, int timeout_seconds) {
  pollfd pfd{};
  pfd.fd = sock;
  pfd.events = events;
  timespec ts{};
  ts.tv_sec = timeout_seconds;
  int ready = ppoll(&pfd, 1, &ts, nullptr);
  if (ready < 0 || pfd.revents == POLLHUP || pfd.revents == POLLERR) {
    last_error = WSAGetLastError();
    Close();
    return -1;
  }
  return ready;
}

int Socket::Recv(char* buffer, int length, int flags, int timeout_seconds) {
  if (sock < 0) {
    return SOCKET_ERROR;
  }
  if (timeout_seconds != 0) {
    int ready = wait_ready(POLLIN | POLLERR | POLLHUP, timeout_seconds);
    if (ready < 0) {
      return SOCKET_ERROR;
    }
    if (ready == 0) {
      last_error = EAGAIN;
      return SOCKET_WOULDBLOCK;
    }
  }
  ssize_t got = recv(sock, buffer, static_cast<size_t>(std::max(length, 0)), flags);
  if (got > 0) {
    if ((flags & MSG_PEEK) == 0) {
      bytes_read.fetch_add(static_cast<std::uint64_t>(got));
    }
    return static_cast<int>(got);
  }
  if (got == 0 && length > 0) {
    // The peer's end: recv sets no errno then, and one left by an earlier call (EAGAIN) must not
    // turn it into a wait that lasts until the time limit.
    last_error = 0;
    Close();
    return SOCKET_CLOSED;
  }
  last_error = WSAGetLastError();
  if (IsWouldBlock(last_error)) {
    return SOCKET_WOULDBLOCK;
  }
  Close();
  return static_cast<int>(got);
}

int Socket::CanRecv() {
  if (sock < 0) {
    return -1;
  }
  return wait_ready(POLLIN | POLLERR | POLLHUP, 0);
}

int Socket::CanSend() {
  if (sock < 0) {
    return -1;
  }
  return wait_ready(POLLOUT | POLLERR | POLLHUP, 0);
}

bool Socket::peer_ended(int descriptor) {
  // The kernel tells of the peer's end beside the bytes queued before it; a read would have to
  // take all of them first.
  pollfd pfd{descriptor, static_cast<short>(POLLIN | POLLRDHUP), 0};
  return poll(&pfd, 1, 0) < 0 || (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

int Socket::UnreadBytes() {
  if (sock < 0 || peer_ended(sock)) {
    return -1;
  }
  int waiting = 0;
  return ioctl(sock, FIONREAD, &waiting) == 0 ? waiting : -1;
}

bool Socket::PeerEnded() {
  // Under the lock, so the descriptor cannot be closed and its number reused by another
  // connection in between.
  std::lock_guard<spinlock> guard(descriptor_lock);
  return sock < 0 || peer_ended(sock);
}

int Socket::Connect(std::string host, unsigned short port, std::string bind_address,
                    unsigned short bind_port, bool non_blocking, std::string address) {
  return do_connect(host, port, bind_address, bind_port, non_blocking, address);
}

int Socket::ConnectFamily(const std::string& bind_address) {
  return BindAddresses(bind_address).Family();
}

int Socket::do_connect(std::string host, unsigned short port, std::string bind_address,
                       unsigned short bind_port, bool non_blocking, const std::string& address) {
  if (sock >= 0) {
    return SOCKET_ERROR;
  }

  const BindAddresses binds(bind_address);
  family = binds.Family();
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = type;
  // An address looked up already is taken as it is written, never looked up again.
  hints.ai_flags = address.empty() ? 0 : AI_NUMERICHOST;
  hints.ai_protocol = 0;
  AddrInfoList target;
  const std::string& peer = address.empty() ? host : address;
  if (getaddrinfo(peer.c_str(), tostring(port).c_str(), &hints, &target.list) != 0 ||
      target.list == nullptr) {
    last_error = WSAGetLastError();
    return SOCKET_ERROR;
  }
  const addrinfo* first = target.list;

  const int made = socket(first->ai_family, type, protocol);
  if (made < 0) {
    last_error = WSAGetLastError();
    return SOCKET_ERROR;
  }
  {
    std::lock_guard<spinlock> guard(descriptor_lock);
    sock = made;
  }

  timeval timeout{};
  timeout.tv_sec = Config::Number("SocketTimeout");
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));

  const auto& candidates = first->ai_family == AF_INET6 ? binds.v6 : binds.v4;
  if (first->ai_family == AF_INET6 || first->ai_family == AF_INET) {
    addrinfo bind_hints = hints;
    bind_hints.ai_family = first->ai_family;
    // A name here would be looked up on the thread that makes every outgoing call; the
    // settings take addresses and say so of a name.
    bind_hints.ai_flags = AI_NUMERICHOST;
    for (const auto& candidate : candidates) {
      AddrInfoList local;
      if (getaddrinfo(candidate.c_str(), tostring(bind_port).c_str(), &bind_hints, &local.list) !=
              0 ||
          local.list == nullptr) {
        continue;
      }
      if (bind(sock, local.list->ai_addr, local.list->ai_addrlen) != 0) {
        last_error = WSAGetLastError();
        return SOCKET_ERROR;
      }
      break;
    }
  }

  bool switched = false;
  if (non_blocking) {
    switched = SetNonBlocking(sock);
  }

  if (connect(sock, first->ai_addr, first->ai_addrlen) != 0) {
    last_error = WSAGetLastError();
    if (IsWouldBlock(last_error)) {
      return SOCKET_WOULDBLOCK;
    }
    Close();
    return SOCKET_ERROR;
  }

  if (!SetNonBlocking(sock) && !switched) {
    LogWrite(Log::Level::NORMAL)
        << "<" << GetSockIP(sock, false)
        << "> Warning, failed to read descriptor arguements, this could cause a performance issue."
        << std::endl;
  }
  std::lock_guard<spinlock> guard(info_lock);
  peer_ip = GetSockInfo(sock, false).ip;
  set_local(GetSockInfo(sock, true));
  return 0;
}

std::string Socket::GetIP() {
  std::lock_guard<spinlock> guard(info_lock);
  if (peer_ip.empty() && sock >= 0) {
    peer_ip = GetSockInfo(sock, false).ip;
  }
  return peer_ip;
}

std::string Socket::GetLocalIP() {
  std::lock_guard<spinlock> guard(info_lock);
  if (local_ip.empty() && sock >= 0) {
    set_local(GetSockInfo(sock, true));
  }
  return local_ip;
}

SockInfo Socket::GetLocalInfo() {
  std::lock_guard<spinlock> guard(info_lock);
  if (local_ip.empty() && sock >= 0) {
    set_local(GetSockInfo(sock, true));
  }
  return SockInfo{local_ip, local_port_text()};
}

int Socket::GetLastError() {
  int err = last_error;
  last_error = 0;
  return err;
}

std::uint64_t Socket::BytesSent() { return bytes_sent.load(); }

std::uint64_t Socket::BytesRead() { return bytes_read.load(); }
