/*
 * Runs the server binary as a child process, watches it from outside, and puts it under load from
 * many listeners. FaultServer writes the configuration, starts the child and reads its memory,
 * processor time and sockets from /proc and its messages from files. ListenerSwarm holds
 * non-blocking connections that advance only while Pump or PumpUntil runs on the caller's thread:
 * connect, send the request, then read header and body. Listeners without a budget are read when
 * epoll reports data, those with one on a timer tick. Mp3FramesIntact checks that received audio
 * is an unbroken chain of frames.
 */
#include "support/FaultLoad.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/ReceiverE2E.h"

namespace testsupport {

namespace {

using namespace std::chrono_literals;

constexpr auto kStartTimeout = 20s;
constexpr auto kStopTimeout = 20s;
// Limits one round only: epoll reports the remaining ready sockets on the next wait.
constexpr int kEpollBatch = 256;
// Throttled and stuck listeners are served on this tick instead of on readiness, so that data
// they may not read yet does not wake the loop again and again.
constexpr auto kThrottleTick = 20ms;
constexpr std::size_t kReadChunk = 16384;

} // namespace

FaultServer::FaultServer(const std::string& config, int open_files) {
  signal(SIGPIPE, SIG_IGN);
  // The port is picked before the start because the server learns it from the file written next.
  port_ = FreePort();
  WriteFile(dir_.file("quillmoor.conf"),
            "Listen=127.0.0.1:" + std::to_string(port_) + "\n" + config);
  std::vector<std::string> argv;
  // With sh -c, the first argument after the script becomes $0, here the binary, and the rest
  // "$@". The limit is set in the shell, so the test process keeps its own, and the server is not
  // started if ulimit fails.
  if (open_files > 0) {
    // The shell execs the server, so the child's pid is the server's.
    argv = {"sh", "-c", "ulimit -n " + std::to_string(open_files) + " && exec \"$0\" \"$@\"",
            QUILLMOOR_BINARY, "quillmoor.conf"};
  } else {
    argv = {QUILLMOOR_BINARY, "quillmoor.conf"};
  }
  child_ = std::make_unique<Child>(argv, dir_.path(), dir_.file("stdout.txt"),
                                   dir_.file("stderr.txt"), true);
  // A server that does not accept in time leaves ready_ false; the constructor itself does not
  // fail.
  ready_ = WaitUntilAccepting(port_, kStartTimeout);
}

FaultServer::~FaultServer() { StopServerCleanly(*child_, dir_.file("stderr.txt"), kStopTimeout); }

bool FaultServer::Alive() { return !child_->Wait(0ms); }

long FaultServer::ResidentKiB() const {
  std::ifstream status("/proc/" + std::to_string(child_->pid()) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      // From "VmRSS:   51234 kB" this skips the name; stol passes over the blanks and stops at the
      // unit, giving 51234. A process without that line gives 0.
      return std::stol(line.substr(6));
    }
  }
  return 0;
}

double FaultServer::CpuSeconds() const {
  const std::string text = ReadFile("/proc/" + std::to_string(child_->pid()) + "/stat");
  // The fields after the command name, which is in parentheses and may hold blanks.
  const std::size_t name_end = text.rfind(')');
  if (name_end == std::string::npos) {
    return 0;
  }
  // The first part after the name is field 3, so field n is parts[n - 3] and fields 14 and 15 are
  // parts 11 and 12. At 100 ticks a second, 250 and 50 ticks make 3.0 seconds.
  std::istringstream fields(text.substr(name_end + 1));
  std::vector<std::string> parts((std::istream_iterator<std::string>(fields)),
                                 std::istream_iterator<std::string>());
  if (parts.size() < 13) {
    return 0;
  }
  // utime and stime are fields 14 and 15 of the whole line.
  return static_cast<double>(std::stoull(parts[11]) + std::stoull(parts[12])) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Counts sockets only: log files, pipes and the epoll descriptor are left out. The result is -1 if
// the directory cannot be opened.
int FaultServer::OpenDescriptors() const {
  const std::string path = "/proc/" + std::to_string(child_->pid()) + "/fd";
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) {
    return -1;
  }
  int count = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') {
      continue;
    }
    char target[64] = {};
    const std::string link = path + "/" + entry->d_name;
    // readlink adds no closing zero; the cleared buffer with its last byte kept back supplies it.
    // A descriptor closed since it was listed fails here and is not counted.
    if (readlink(link.c_str(), target, sizeof(target) - 1) > 0 &&
        std::string(target).rfind("socket:", 0) == 0) {
      ++count;
    }
  }
  closedir(dir);
  return count;
}

std::string FaultServer::EventLog() const { return ReadFile(dir_.file("quillmoor.log")); }

std::string FaultServer::Console() const { return ReadFile(dir_.file("stdout.txt")); }

bool FaultServer::WaitForLog(const std::string& text, std::chrono::milliseconds timeout) const {
  // The whole file is read again on each try, so text logged before the call counts too.
  return WaitFor([&] { return EventLog().find(text) != std::string::npos; }, timeout);
}

std::size_t FaultServer::CountInLog(const std::string& text) const {
  const std::string log = EventLog();
  std::size_t count = 0;
  for (std::size_t at = log.find(text); at != std::string::npos;
       at = log.find(text, at + text.size())) {
    ++count;
  }
  return count;
}

// AddressSanitizer reads this variable when a process starts, so the call affects children started
// later, not the caller. Freed memory kept in quarantine stays resident, so a small one keeps it
// from hiding what the server really holds.
void UseSmallQuarantine() {
  const char* options = std::getenv("ASAN_OPTIONS");
  std::string value = options != nullptr ? options : "";
  // Options already set are kept: "a=1" becomes "a=1:quarantine_size_mb=4".
  value += (value.empty() ? "" : ":") + std::string("quarantine_size_mb=4");
  setenv("ASAN_OPTIONS", value.c_str(), 1);
}

// Each listener takes a descriptor, so a large swarm can exceed the usual soft limit. Raising that
// up to the hard limit needs no privilege.
void RaiseOwnDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// One listener's state. It starts as connecting, then has its request sent, and ends with open
// false and fd -1; the entry stays in the swarm afterwards, so its counts can still be read.
struct ListenerSwarm::Conn {
  // Position in conns_, also stored in the epoll event to find the listener again.
  std::size_t index = 0;
  int fd = -1;
  bool connecting = true;
  bool open = true;
  bool closed_by_peer = false;
  bool failed = false;
  // Bytes per second allowed since opening; negative means no limit, and 0 means that nothing is
  // ever read.
  long budget = -1;
  // How many body bytes to store in `kept`; the rest are only counted.
  std::size_t keep = 0;
  std::chrono::steady_clock::time_point opened;
  std::string header;
  bool have_header = false;
  std::uint64_t body_bytes = 0;
  // Includes the header, unlike body_bytes, and is what the budget is measured against.
  std::uint64_t read_bytes = 0;
  std::string kept;
};

ListenerSwarm::ListenerSwarm(int port, std::string request)
    : port_(port), request_(std::move(request)), epoll_fd_(epoll_create1(EPOLL_CLOEXEC)) {
  signal(SIGPIPE, SIG_IGN);
  RaiseOwnDescriptorLimit();
}

ListenerSwarm::~ListenerSwarm() {
  CloseAll();
  if (epoll_fd_ >= 0) {
    close(epoll_fd_);
  }
}

// Returns the index of the first new listener; the others follow it. With 10 present, opening 5
// returns 10 and adds 10 to 14. One that fails at once still takes its index.
std::size_t ListenerSwarm::Open(int count, long read_budget, int receive_buffer, std::size_t keep) {
  const std::size_t first = conns_.size();
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<unsigned short>(port_));
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < count; ++i) {
    auto conn = std::make_unique<Conn>();
    conn->index = conns_.size();
    conn->budget = read_budget;
    conn->keep = keep;
    conn->opened = std::chrono::steady_clock::now();
    conn->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // Set before connect, because the window scale offered in the TCP handshake depends on the
    // buffer size.
    if (conn->fd >= 0 && receive_buffer > 0) {
      setsockopt(conn->fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
    }
    // A non-blocking connect normally reports EINPROGRESS; its outcome arrives later as an event.
    if (conn->fd < 0 ||
        (connect(conn->fd, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) != 0 &&
         errno != EINPROGRESS)) {
      conn->failed = true;
      finish(*conn, false);
      conns_.push_back(std::move(conn));
      continue;
    }
    epoll_event event{};
    // The socket becomes writable once the connect has ended, well or badly.
    event.events = EPOLLOUT;
    event.data.u64 = conns_.size();
    epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, conn->fd, &event);
    conns_.push_back(std::move(conn));
  }
  return first;
}

void ListenerSwarm::finish(Conn& conn, bool by_peer) {
  if (conn.fd >= 0) {
    close(conn.fd); // also leaves the epoll set
    conn.fd = -1;
  }
  conn.open = false;
  conn.closed_by_peer = by_peer;
}

// Reads until the socket is empty, the budget is used up or the connection ends.
void ListenerSwarm::read_from(Conn& conn) {
  char chunk[kReadChunk];
  for (;;) {
    std::size_t want = sizeof(chunk);
    if (conn.budget >= 0) {
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - conn.opened).count();
      // The allowance grows from the moment of opening, so time without reading is made up later.
      // With a budget of 1000, after 2.5 seconds and 2000 bytes read, 500 more may be read.
      const double allowed = seconds * static_cast<double>(conn.budget);
      if (allowed <= static_cast<double>(conn.read_bytes)) {
        return;
      }
      want = std::min<std::size_t>(want, static_cast<std::size_t>(allowed) - conn.read_bytes);
      // A fraction of a byte is cut to 0. Asking recv for 0 bytes would return 0, which the code
      // below takes for a closed connection.
      if (want == 0) {
        return;
      }
    }
    const ssize_t n = recv(conn.fd, chunk, want, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      // An error before the full header marks a failure; after it, or on an orderly end, the
      // listener only counts as closed by the peer.
      if (!conn.have_header && n < 0) {
        conn.failed = true;
      }
      finish(conn, true);
      return;
    }
    if (n < 0) {
      return;
    }
    conn.read_bytes += static_cast<std::uint64_t>(n);
    std::size_t body_from = 0;
    if (!conn.have_header) {
      conn.header.append(chunk, static_cast<std::size_t>(n));
      // The whole header so far is searched, since the blank line may be split between two reads.
      const std::size_t end = conn.header.find("\r\n\r\n");
      if (end == std::string::npos) {
        continue;
      }
      conn.have_header = true;
      const std::size_t extra = conn.header.size() - (end + 4);
      conn.header.resize(end + 4);
      // With 100 bytes held and 300 new ones, a header of 150 leaves 250 extra bytes, so the body
      // starts at 50 in this chunk.
      body_from = static_cast<std::size_t>(n) - extra;
    }
    const std::size_t body = static_cast<std::size_t>(n) - body_from;
    conn.body_bytes += body;
    if (conn.kept.size() < conn.keep) {
      conn.kept.append(chunk + body_from, std::min(body, conn.keep - conn.kept.size()));
    }
  }
}

void ListenerSwarm::service(Conn& conn, std::uint32_t events) {
  if (!conn.open) {
    return;
  }
  if (conn.connecting) {
    int error = 0;
    socklen_t length = sizeof(error);
    // SO_ERROR holds the result of the non-blocking connect.
    getsockopt(conn.fd, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0 || (events & (EPOLLERR | EPOLLHUP)) != 0) {
      conn.failed = true;
      finish(conn, false);
      return;
    }
    conn.connecting = false;
    // The request is far smaller than a socket buffer, so one send takes it whole.
    if (send(conn.fd, request_.data(), request_.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request_.size())) {
      conn.failed = true;
      finish(conn, true);
      return;
    }
    // The interest in writing has to be dropped: an idle socket is nearly always writable and
    // would wake the loop constantly.
    epoll_event event{};
    event.data.u64 = conn.index;
    // Throttled listeners are read on the tick only; they leave the readiness set.
    event.events = conn.budget < 0 ? static_cast<std::uint32_t>(EPOLLIN) : 0u;
    epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, conn.fd, &event);
    return;
  }
  read_from(conn);
}

void ListenerSwarm::Pump(std::chrono::milliseconds duration) {
  PumpUntil([] { return false; }, duration);
}

bool ListenerSwarm::PumpUntil(const std::function<bool()>& done,
                              std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto next_tick = std::chrono::steady_clock::now();
  epoll_event events[kEpollBatch];
  for (;;) {
    // Tested before the deadline, so a condition met in the last round still counts as success,
    // even with a timeout of 0.
    if (done()) {
      return true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return false;
    }
    if (now >= next_tick) {
      for (auto& conn : conns_) {
        // Budget 0 is left out: a stuck listener is never read, so its receive buffer fills and
        // the server's sends to it stall.
        if (conn->open && !conn->connecting && conn->budget > 0) {
          read_from(*conn);
        }
      }
      next_tick = now + kThrottleTick;
    }
    const auto wait = std::min(deadline, next_tick) - now;
    // The cast cuts fractions, so 7.6 ms becomes 7 and the added 1 makes it 8. Without it, the
    // last part of a millisecond would be spent on waits of 0.
    const int ready = epoll_wait(
        epoll_fd_, events, kEpollBatch,
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()) + 1);
    // A failed wait returns -1, which skips the loop and leads to another round.
    for (int i = 0; i < ready; ++i) {
      service(*conns_[events[i].data.u64], events[i].events);
    }
  }
}

void ListenerSwarm::CloseAll() {
  for (auto& conn : conns_) {
    if (conn->open) {
      // Closing from this side leaves closed_by_peer false, so totals() still tells the two apart.
      finish(*conn, false);
    }
  }
}

ListenerSwarm::Totals ListenerSwarm::totals() const {
  Totals totals;
  for (const auto& conn : conns_) {
    // Each listener lands in exactly one of the two counts; one that is still connecting counts as
    // opened.
    if (conn->failed && !conn->have_header) {
      ++totals.failed;
    } else {
      ++totals.opened;
    }
    totals.answered += conn->have_header ? 1 : 0;
    totals.closed_by_peer += conn->closed_by_peer ? 1 : 0;
    totals.body_bytes += conn->body_bytes;
  }
  return totals;
}

std::uint64_t ListenerSwarm::BodyBytes(std::size_t index) const {
  // at() throws std::out_of_range for an index that Open never gave out.
  return conns_.at(index)->body_bytes;
}

bool ListenerSwarm::ClosedByPeer(std::size_t index) const {
  return conns_.at(index)->closed_by_peer;
}

std::string ListenerSwarm::StatusLine(std::size_t index) const {
  const std::string& header = conns_.at(index)->header;
  // Empty until the first bytes have arrived; if no line end has come yet, this is the part
  // received so far.
  return header.substr(0, header.find("\r\n"));
}

std::string ListenerSwarm::KeptBody(std::size_t index) const { return conns_.at(index)->kept; }

// Follows the chain from the first byte, which must begin a frame: each header has to stand
// exactly where the frame before it ends, so a lost or added byte shows up as a bad header.
bool Mp3FramesIntact(const std::string& audio, std::size_t* frames) {
  static constexpr int kRatesMpeg1[] = {0,   32,  40,  48,  56,  64,  80, 96,
                                        112, 128, 160, 192, 224, 256, 320};
  static constexpr int kRatesMpeg2[] = {0,  8,  16, 24,  32,  40,  48, 56,
                                        64, 80, 96, 112, 128, 144, 160};
  static constexpr int kSampleRates[] = {44100, 48000, 32000};
  std::size_t at = 0;
  std::size_t count = 0;
  while (at + 4 <= audio.size()) {
    const auto* h = reinterpret_cast<const unsigned char*>(audio.data() + at);
    const int version = (h[1] >> 3) & 3; // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
    const int layer = (h[1] >> 1) & 3;   // 1 Layer III
    const int rate_index = h[2] >> 4;
    const int sample_index = (h[2] >> 2) & 3;
    // Besides the sync bits, this refuses the reserved values and the rate indexes 0 and 15, which
    // keeps the table look-ups below in range and the length above zero.
    if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0 || version == 1 || layer != 1 || rate_index == 0 ||
        rate_index == 15 || sample_index == 3) {
      break;
    }
    int sample_rate = kSampleRates[sample_index];
    if (version != 3) {
      // 44100 becomes 22050 for MPEG-2 and 11025 for MPEG-2.5.
      sample_rate /= version == 2 ? 2 : 4;
    }
    const int kbps = version == 3 ? kRatesMpeg1[rate_index] : kRatesMpeg2[rate_index];
    const int per_frame = version == 3 ? 144 : 72;
    // At 128 kbit/s and 44100 Hz, MPEG-1 gives 18432000 / 44100, cut to 417 bytes, or 418 with the
    // padding bit.
    const std::size_t length =
        static_cast<std::size_t>(per_frame * kbps * 1000 / sample_rate + ((h[2] >> 1) & 1));
    // A last frame cut off by the end of the recording is accepted but not counted.
    if (at + length > audio.size()) {
      at = audio.size();
      break;
    }
    at += length;
    ++count;
  }
  if (frames != nullptr) {
    *frames = count;
  }
  // Up to 3 bytes may be left, too few for a header. A bad header stops the walk earlier and gives
  // false, as does audio without one whole frame.
  return at + 4 > audio.size() && count > 0;
}

} // namespace testsupport
