#include "server/SocketServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>

#include "core/Config.h"
#include "core/Log.h"
#include "core/OSTools.h"

namespace {

constexpr int kMaxListenSockets = 1024;
constexpr int kListenBacklog = 4069;
constexpr int kWaitTimeoutMs = 5000;
constexpr auto kReadyPollStep = std::chrono::milliseconds(50);
constexpr auto kDescriptorExhaustedPause = std::chrono::milliseconds(1000);
// The descriptor numbers at the top of the limit that no accepted connection keeps: the log
// files, relays, notification calls and directory requests still get a descriptor while a
// flood of connections holds all the others.
constexpr int kDescriptorReserve = 16;
// Without room, how long the listener waits before it asks again: what makes room without a
// connection leaving (a client that leaves, a flight left unanswered long enough) shows only
// when asked.
constexpr int kRoomRecheckMs = 50;

std::atomic<SocketServer::ConnectionHandler> connection_handler{nullptr};

// The numeric text of an address to listen on, for the messages about it.
std::string AddressText(const addrinfo& address) {
  char text[INET6_ADDRSTRLEN] = "";
  const void* bytes = nullptr;
  if (address.ai_family == AF_INET) {
    bytes = &reinterpret_cast<const sockaddr_in*>(address.ai_addr)->sin_addr;
  } else if (address.ai_family == AF_INET6) {
    bytes = &reinterpret_cast<const sockaddr_in6*>(address.ai_addr)->sin6_addr;
  }
  if (bytes == nullptr || inet_ntop(address.ai_family, bytes, text, sizeof(text)) == nullptr) {
    return "?";
  }
  return text;
}

} // namespace

void SocketServer::SetConnectionHandler(ConnectionHandler handler) {
  connection_handler.store(handler);
}

void SocketServer::hand_over(std::shared_ptr<Socket> connection) {
  if (ConnectionHandler handler = connection_handler.load()) {
    handler(std::move(connection));
  }
}

SocketServer::SocketServer(std::vector<std::shared_ptr<ConfigNode>> nodes)
    : listen_nodes(std::move(nodes)), wake_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

SocketServer::~SocketServer() {
  if (wake_fd >= 0) {
    close(wake_fd);
  }
}

void SocketServer::Start() { listen_thread = std::thread(&SocketServer::start_listen, this); }

void SocketServer::WaitForReady() {
  while (!ready.load()) {
    std::this_thread::sleep_for(kReadyPollStep);
  }
}

void SocketServer::SignalStop() {
  running.store(false);
  wake();
}

void SocketServer::WaitForStop() {
  running.store(false);
  wake();
  if (listen_thread.joinable()) {
    listen_thread.join();
  }
}

void SocketServer::wake() {
  if (wake_fd >= 0) {
    const std::uint64_t one = 1;
    // The eventfd only counts up: the write cannot fail short of an overflow, and a missed
    // wake-up would still end at the wait's time-out.
    [[maybe_unused]] const ssize_t written = write(wake_fd, &one, sizeof(one));
  }
}

bool SocketServer::IsRunning() { return running.load(); }

std::string SocketServer::OpeningProblems() {
  // Written before `ready` was set, and read only after it was seen.
  return ready.load() ? opening_problems : std::string();
}

void SocketServer::opening_problem(const std::string& line) {
  LogWrite(Log::Level::NORMAL) << line << std::endl;
  opening_problems += line + '\n';
}

bool SocketServer::IsReady() { return ready.load(); }

std::string SocketServer::listening_line(const std::string& ip, const std::string& port,
                                         bool ipv6_alone) {
  return "Listening to " + ip + ":" + port + " for incoming connections..." +
         (ipv6_alone ? " (IPv6 only; use a port alone for both)" : "");
}

bool SocketServer::SplitAddress(const std::string& value, std::string& host, unsigned short& port) {
  std::string port_text;
  bool port_alone = false;
  size_t bracket_end = value.find("]:");
  if (!value.empty() && value[0] == '[' && bracket_end != std::string::npos) {
    host = value.substr(1, bracket_end - 1);
    port_text = value.substr(bracket_end + 2);
  } else {
    size_t colon = value.find(':');
    if (colon == std::string::npos) {
      host.clear();
      port_text = value;
      port_alone = true;
    } else {
      host = value.substr(0, colon);
      port_text = value.substr(colon + 1);
    }
  }
  port = 0;
  // A colon with no host before it names no address: every address is a port alone.
  if (!port_alone && host.empty()) {
    return false;
  }
  // Nothing after the colon lets the system pick the port.
  if (port_text.empty()) {
    return !port_alone;
  }
  if (!std::all_of(port_text.begin(), port_text.end(),
                   [](unsigned char c) { return std::isdigit(c) != 0; })) {
    return false;
  }
  // Digits alone: strtol stops at LONG_MAX at most, which is no port either.
  const long number = std::strtol(port_text.c_str(), nullptr, 10);
  if (number > std::numeric_limits<unsigned short>::max()) {
    return false;
  }
  // A port alone opens a socket of each family: a picked port would differ between the two.
  if (port_alone && number == 0) {
    return false;
  }
  port = static_cast<unsigned short>(number);
  return true;
}

void SocketServer::start_listen() {
  running.store(true);
  SetThreadName("SocketServer Listen");

  std::vector<int> table;
  if (!open_listen_sockets(table)) {
    close_listen_sockets(table);
    running.store(false);
    ready.store(true);
    return;
  }
  if (table.empty()) {
    opening_problem("Error Initializing any client ports, unable to continue.");
    running.store(false);
    ready.store(true);
    return;
  }

  initialized(static_cast<int>(table.size()));
  ready.store(true);
  accept_loop(table, accept_ceiling());
  close_listen_sockets(table);
}

bool SocketServer::open_listen_sockets(std::vector<int>& table) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;

  for (const auto& node : listen_nodes) {
    std::string value = node->GetValue(std::string());
    if (value.empty()) {
      opening_problem("ERROR: Empty " + node->GetKey(false) + ".");
      continue;
    }
    // An address read any other way would open something nobody asked for (a port the system
    // picks on every address, a wrapped port number).
    const std::string unreadable = "Configuration Error: " + node->GetKey(true) + "=" + value +
                                   " is not an address to listen on (a port alone, or host:port "
                                   "with an IPv4 host or an IPv6 host in brackets), not opened.";
    std::string host;
    unsigned short port = 0;
    if (!SplitAddress(value, host, port)) {
      opening_problem(unreadable);
      continue;
    }

    addrinfo* answer = nullptr;
    int rc =
        getaddrinfo(host.empty() ? nullptr : host.c_str(), tostring(port).c_str(), &hints, &answer);
    if (rc == EAI_NONAME) {
      // Not a numeric address: a host name, or text that is none.
      opening_problem(unreadable);
      continue;
    }
    if (rc != 0) {
      opening_problem("Unable to get information about your machine's network capabilities ( " +
                      std::string(gai_strerror(rc)) + ")");
      return false;
    }

    for (addrinfo* ai = answer; ai != nullptr; ai = ai->ai_next) {
      if (static_cast<int>(table.size()) >= kMaxListenSockets) {
        opening_problem(
            "You have more address than we can count!  No more sockets can be bound to.");
        break;
      }
      if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) {
        continue;
      }
      const int fd = listen_on(*ai, port);
      if (fd >= 0) {
        table.push_back(fd);
        SockInfo info = GetSockInfo(fd, true);
        // A port alone has an IPv4 socket beside this one; "[::]" named alone has none.
        const bool ipv6_alone =
            !host.empty() && ai->ai_family == AF_INET6 &&
            IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr);
        socket_listen(info.ip, info.port, ipv6_alone);
      }
    }
    freeaddrinfo(answer);
  }
  return true;
}

int SocketServer::listen_on(const addrinfo& address, unsigned short port) {
  const std::string where = " on " + AddressText(address);
  int fd = socket(address.ai_family, address.ai_socktype, address.ai_protocol);
  if (fd < 0) {
    const int error = errno;
    opening_problem("Error initializing one of your client ports." + where + " (" +
                    std::strerror(error) + ")");
    return -1;
  }
  int yes = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes)) != 0) {
    LogWrite(Log::Level::NORMAL) << "setsockopt SO_REUSEADDR failed" << std::endl;
  }
  // Every IPv6 socket takes IPv6 only: the IPv4 socket beside it of a port alone can then bind,
  // and an address that names IPv6 means IPv6.
  if (address.ai_family == AF_INET6 &&
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof(yes)) != 0) {
    LogWrite(Log::Level::NORMAL) << "setsockopt IPV6_V6ONLY failed" << std::endl;
  }
  if (bind(fd, address.ai_addr, address.ai_addrlen) != 0) {
    const int error = errno;
    opening_problem("Warning: Unable to bind to port " + std::to_string(port) + where + " (" +
                    std::strerror(error) + ")");
    closesocket(fd);
    return -1;
  }
  if (listen(fd, kListenBacklog) != 0) {
    const int error = errno;
    opening_problem("Warning: Unabled to listen to port " + std::to_string(port) + where + " (" +
                    std::strerror(error) + ")");
    closesocket(fd);
    return -1;
  }
  return fd;
}

void SocketServer::close_listen_sockets(std::vector<int>& table) {
  for (int fd : table) {
    closesocket(fd);
  }
  table.clear();
}

int SocketServer::accept_ceiling() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > static_cast<rlim_t>(std::numeric_limits<int>::max())) {
    return std::numeric_limits<int>::max();
  }
  const int most = static_cast<int>(limit.rlim_cur);
  // A limit too small to spare the reserve keeps half of it.
  return std::max(most - kDescriptorReserve, most / 2);
}

void SocketServer::accept_loop(const std::vector<int>& table, int ceiling) {
  // poll() rather than select(): listening descriptors above the select limit stay safe. The
  // wake-up descriptor is watched last, after the table, so it changes no order of service.
  std::vector<pollfd> watched(table.size() + 1);
  watched.back() = {wake_fd, POLLIN, 0};
  std::vector<bool> ready_set(table.size(), false);
  for (;;) {
    if (!running.load()) {
      deinitialized();
      return;
    }

    size_t index = 0;
    while (index < ready_set.size() && !ready_set[index]) {
      ++index;
    }
    if (index == ready_set.size()) {
      for (size_t i = 0; i < table.size(); ++i) {
        watched[i].fd = table[i];
        watched[i].events = POLLIN;
        watched[i].revents = 0;
      }
      watched.back().revents = 0;
      int count = poll(watched.data(), watched.size(), kWaitTimeoutMs);
      if (count < 0) {
        // A signal only interrupts the wait; it is no reason to stop listening.
        if (errno == EINTR) {
          continue;
        }
        LogWrite(Log::Level::NORMAL)
            << "Error: Select Socket Error, Quillmoor must shutdown." << std::endl;
        running.store(false);
        return;
      }
      for (size_t i = 0; i < table.size(); ++i) {
        ready_set[i] = watched[i].revents != 0;
      }
      continue;
    }

    if (!room_to_accept()) {
      wait_for_room();
      continue;
    }
    ready_set[index] = false;
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof(peer);
    int client = accept(table[index], reinterpret_cast<sockaddr*>(&peer), &peer_len);
    int accept_error = errno;

    if (!running.load()) {
      if (client >= 0) {
        closesocket(client);
      }
      deinitialized();
      return;
    }
    if (client < 0) {
      accept_failed(accept_error);
      continue;
    }
    // Descriptors are handed out lowest first: one this high means every lower one is taken,
    // and only the reserve is left.
    if (client >= ceiling) {
      closesocket(client);
      accept_failed(EMFILE);
      continue;
    }
    prepare_connection(client);
    socket_event(client);
  }
}

bool SocketServer::room_to_accept() { return true; }

int SocketServer::room_descriptor() { return -1; }

void SocketServer::wait_for_room() {
  pollfd waits[2] = {{wake_fd, POLLIN, 0}, {room_descriptor(), POLLIN, 0}};
  if (poll(waits, 2, kRoomRecheckMs) > 0 && (waits[1].revents & POLLIN) != 0) {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t got = read(waits[1].fd, &count, sizeof count);
  }
}

void SocketServer::accept_failed(int error) {
  LogWrite(Log::Level::NORMAL) << "WARNING: Unable to accept new client. Error: "
                               << socket_strerror(error) << std::endl;
  if (error == EMFILE || error == ENFILE) {
    LogWrite(Log::Level::NORMAL) << "ERROR: Quillmoor cannot accept anymore clients due to "
                                    "system limits. Retrying in one second."
                                 << std::endl;
    // Waited on the wake-up descriptor, so a stop still ends the pause.
    pollfd pause{wake_fd, POLLIN, 0};
    poll(&pause, 1, static_cast<int>(kDescriptorExhaustedPause.count()));
  }
}

void SocketServer::prepare_connection(int client) {
  int flags = fcntl(client, F_GETFL, 0);
  if (flags < 0 || fcntl(client, F_SETFL, flags | O_NONBLOCK) != 0) {
    LogWrite(Log::Level::NORMAL) << "<" << GetSockIP(client, false)
                                 << "> Warning, failed to read descriptor arguements, this could "
                                    "cause a performance issue."
                                 << std::endl;
  }
  timeval timeout{};
  timeout.tv_sec = Config::Number("SocketTimeout");
  timeout.tv_usec = 0;
  setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
}
