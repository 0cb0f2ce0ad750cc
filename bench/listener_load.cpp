// Listener load generator: opens N listener connections to one mount of a streaming server (or
// spread over several) on the loopback interface, asks for ICY metadata, reads every stream
// continuously on one epoll thread, checks the metadata framing and the MPEG frame syncs of
// every byte, and reports connected, refused and dropped listeners, bytes, the slowest
// listener's rate and the time to the first audio byte. With --pid it also samples the server's CPU
// time and resident memory from /proc. Bounded in listeners and in time; refuses any address
// outside 127.0.0.0/8.
//
// With --soak it runs a churn instead: a steady N listeners over several streams (MP3 or AAC),
// each listener of one kind (ICY metadata, plain, chunked HTTP/1.1, FLV, TLS, slow, never
// reading), a number of them leaving and as many arriving every second, for the given seconds.
// Every full-rate listener's body is checked in its form; its rate over its life is compared
// with a reference listener of its stream that never leaves; the titles it hears ("<label>
// #<n>") must not skip one that the server handed to any other listener; and a line "restart
// <path>" on the control FIFO says that a restarted encoder is on the air again (its old one
// gone before it came), which every listener of that stream must then hear within the limit.
// "hold <path>" and "resume <path>" bracket a time when the stream's listeners change source or
// mount, some with a burst and some without: no rate is compared across it. The reference
// listeners are extra connections beside the N.
//
// With --stalled N a benchmark run opens N more listeners after the others, each with a small
// receive buffer, which read their response header and then nothing: the server's sends to
// them soon block. They are counted apart and not judged; the figures are the reading
// listeners'.
//
// Output: a human-readable summary on standard error and one line on standard output,
// "RESULT key=value ...", for scripts (a churn adds one "RESTART key=value ..." line per
// restart).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "bench/ProcStat.h"
#include "bench/StreamCheck.h"

namespace {

using bench::ProcSample;
using bench::SampleProcess;
using Clock = std::chrono::steady_clock;

constexpr int kMaxListeners = 60000;
// The receive buffer and segment size of a stalled listener. Loopback's own segments (64 KiB)
// would let the server's send buffer grow to megabytes, which a listener on a real network (and
// this one, with the segment size of one) fills within its burst: the server's sends block then.
constexpr int kStalledReceiveBuffer = 4096;
constexpr int kStalledSegment = 1400;
constexpr double kMaxSeconds = 600.0;
// A churn is meant to run for hours; it is bounded all the same.
constexpr double kMaxSoakSeconds = 12 * 3600.0;
constexpr std::size_t kMaxHeader = 16384;
constexpr std::size_t kReadChunk = 65536;
constexpr int kMaxEvents = 1024;
constexpr double kSampleEverySeconds = 0.1;
// A listener counts as served at full rate when it got at least this share of the nominal rate.
constexpr double kFullRateShare = 0.95;
// Churn: how often slow listeners read, and the share of the rate they read.
constexpr double kTickSeconds = 0.1;
constexpr double kSlowShare = 0.1;
// A refused or dropped listener's place is taken again after this long.
constexpr double kRetrySeconds = 1.0;
// A listener's rate is compared from this long after its first audio byte (its burst is over).
constexpr double kWindowDelaySeconds = 3.0;
// How long after a stream's new encoder is on the air its listeners may still skip the old one's
// last title: a burst's length and more.
constexpr double kSourceChangeSeconds = 10.0;
// Titles skipped this soon after a listener's first audio byte are counted apart: a listener
// that joins while a distribution pass hands packets on gets, besides its burst, only the
// packets handed on after its addition, so it may miss those in between.
constexpr double kJoinSeamSeconds = 5.0;
constexpr std::uint64_t kControlTag = ~std::uint64_t{0};
// Listeners whose faults are described one by one; the rest are only counted.
constexpr int kFaultsShown = 10;

enum class Kind : std::uint8_t { kIcy, kPlain, kChunked, kFlv, kTls, kSlow, kIdle };
constexpr std::size_t kKinds = 7;
constexpr const char* kKindNames[kKinds] = {"icy", "plain", "chunked", "flv",
                                            "tls", "slow",  "idle"};

// Slow and never-reading listeners are there to burden the server, not to be judged.
bool FullRate(Kind kind) { return kind != Kind::kSlow && kind != Kind::kIdle; }

struct Stream {
  std::string path;
  bench::AudioFormat format = bench::AudioFormat::kMpeg;
  double kbps = 0;
};

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string mount = "/";
  int mounts = 1; // with more, `mount` is the prefix of mount + 0 .. mount + (mounts - 1)
  int listeners = 100;
  int stalled = 0;              // more listeners that stop reading after their response header
  double connect_rate = 2000.0; // new connections per second
  int max_pending = 512;        // connections without a response header at once
  double settle = 3.0;          // seconds after the ramp before the measuring window
  double measure = 10.0;        // seconds of the measuring window
  double header_timeout = 10.0; // seconds from connect to the response header
  double expect_kbps = 128.0;   // nominal audio rate
  int pid = 0;                  // server process to sample, 0 for none
  double idle = 0.0;            // seconds of server CPU sampled before the first connection
  // A churn (--soak seconds; 0: a benchmark run).
  double soak = 0.0;
  double churn = 0.0; // listeners leaving, and as many arriving, per second
  std::vector<Stream> streams;
  std::array<int, kKinds> mix = {100, 0, 0, 0, 0, 0, 0}; // percent of the listeners per kind
  int tls_port = 0;
  std::string tls_ca;       // the certificate the TLS listeners trust
  std::string control;      // FIFO of commands ("restart|hold|resume <path>")
  std::string timeline;     // file of one line per second
  double min_window = 60.0; // seconds of a window before its rate is judged
  double tolerance = 0.02;  // a judged rate may differ this much from the reference's
  double heard_limit = 3.0; // seconds from a restart to its audio at every listener
};

enum class Phase : std::uint8_t {
  kVacant, // a churn's place without a connection
  kConnecting,
  kHandshake,
  kHeader,
  kStreaming,
  kRefused,
  kDropped
};

struct Listener {
  int fd = -1;
  std::uint32_t generation = 0; // tells a reused place's events from its previous connection's
  Phase phase = Phase::kConnecting;
  Kind kind = Kind::kIcy;
  std::uint16_t stream = 0;
  bool reference = false;
  SSL* ssl = nullptr;
  Clock::time_point started;
  double ttfb = -1.0; // seconds from connect to the first audio byte
  std::string header;
  std::size_t request_sent = 0;
  std::size_t mount_index = 0; // into the requests, one per mount
  std::unique_ptr<bench::BodyCheck> check;
  std::uint64_t audio_bytes = 0;
  std::uint64_t window_start_bytes = 0;
  std::uint64_t window_end_bytes = 0;
  // Churn only.
  Clock::time_point retry_at;
  bool window_open = false;
  std::uint64_t window_frames = 0;
  std::uint64_t window_ref_frames = 0;
  std::uint32_t window_ref_generation = 0;
  Clock::time_point window_from;
  int armed = -1; // the restart this listener has yet to hear
  int title_label = -1;
  std::uint64_t title_number = 0;
};

// One encoder restart and how its stream's listeners heard it.
struct Restart {
  std::string path;
  double at = 0; // seconds since the start of the run
  Clock::time_point when;
  int armed = 0;
  int heard = 0;
  int late = 0;
  int left = 0;
  int unheard = 0;
  double max_seconds = 0;
};

// Titles "<label> #<n>": which numbers any listener heard, per label.
struct TitleLabel {
  std::string label;
  std::vector<bool> heard;
};
struct TitleGap {
  int label = 0;
  std::uint64_t from = 0; // the numbers strictly between were not heard by this listener
  std::uint64_t to = 0;
  double life = 0; // seconds from the listener's first audio byte to the skip
  double at = 0;   // seconds from the start of the run to the skip
  Kind kind = Kind::kIcy;
  std::uint16_t stream = 0;
  // One title skipped while the stream changed source: the old encoder's last title, set too
  // close to its end to reach every listener's next block, gave way to the new encoder's own.
  bool superseded = false;
};

// What the listeners of one group (full rate, or slow and never reading) added up to.
struct Totals {
  int connections = 0;
  int dropped = 0;
  int wrong_form = 0;
  bench::CheckCounts counts;
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
Clock::duration Duration(double seconds) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

bool ParseStream(const std::string& text, double kbps, Stream& stream) {
  // PATH=mp3|aac[:kbps]
  const auto equals = text.rfind('=');
  if (equals == std::string::npos) {
    return false;
  }
  stream.path = text.substr(0, equals);
  std::string format = text.substr(equals + 1);
  stream.kbps = kbps;
  const auto colon = format.find(':');
  if (colon != std::string::npos) {
    stream.kbps = std::atof(format.c_str() + colon + 1);
    format.resize(colon);
  }
  if (format == "mp3") {
    stream.format = bench::AudioFormat::kMpeg;
  } else if (format == "aac") {
    stream.format = bench::AudioFormat::kAdts;
  } else {
    return false;
  }
  return stream.kbps > 0 && !stream.path.empty() && stream.path[0] == '/' &&
         stream.path.find_first_of("\r\n ?") == std::string::npos;
}

bool ParseMix(const std::string& text, std::array<int, kKinds>& mix) {
  // kind=percent,... summing to 100
  mix.fill(0);
  std::size_t at = 0;
  while (at < text.size()) {
    const auto comma = std::min(text.find(',', at), text.size());
    const std::string item = text.substr(at, comma - at);
    const auto equals = item.find('=');
    const std::string name = item.substr(0, equals);
    std::size_t kind = 0;
    while (kind < kKinds && name != kKindNames[kind]) {
      ++kind;
    }
    if (equals == std::string::npos || kind == kKinds) {
      return false;
    }
    mix[kind] = std::atoi(item.c_str() + equals + 1);
    if (mix[kind] < 0) {
      return false;
    }
    at = comma + 1;
  }
  int sum = 0;
  for (int share : mix) {
    sum += share;
  }
  return sum == 100;
}

bool ParseOptions(int argc, char** argv, Options& o) {
  std::vector<std::string> streams;
  std::string mix;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "missing value for %s\n", arg.c_str());
      return false;
    }
    const char* value = argv[++i];
    if (arg == "--host") {
      o.host = value;
    } else if (arg == "--port") {
      o.port = std::atoi(value);
    } else if (arg == "--mount") {
      o.mount = value;
    } else if (arg == "--mounts") {
      o.mounts = std::atoi(value);
    } else if (arg == "--listeners") {
      o.listeners = std::atoi(value);
    } else if (arg == "--stalled") {
      o.stalled = std::atoi(value);
    } else if (arg == "--rate") {
      o.connect_rate = std::atof(value);
    } else if (arg == "--pending") {
      o.max_pending = std::atoi(value);
    } else if (arg == "--settle") {
      o.settle = std::atof(value);
    } else if (arg == "--measure") {
      o.measure = std::atof(value);
    } else if (arg == "--header-timeout") {
      o.header_timeout = std::atof(value);
    } else if (arg == "--kbps") {
      o.expect_kbps = std::atof(value);
    } else if (arg == "--pid") {
      o.pid = std::atoi(value);
    } else if (arg == "--idle") {
      o.idle = std::atof(value);
    } else if (arg == "--soak") {
      o.soak = std::atof(value);
    } else if (arg == "--churn") {
      o.churn = std::atof(value);
    } else if (arg == "--stream") {
      streams.emplace_back(value);
    } else if (arg == "--mix") {
      mix = value;
    } else if (arg == "--tls-port") {
      o.tls_port = std::atoi(value);
    } else if (arg == "--tls-ca") {
      o.tls_ca = value;
    } else if (arg == "--control") {
      o.control = value;
    } else if (arg == "--timeline") {
      o.timeline = value;
    } else if (arg == "--min-window") {
      o.min_window = std::atof(value);
    } else if (arg == "--tolerance") {
      o.tolerance = std::atof(value);
    } else if (arg == "--heard-limit") {
      o.heard_limit = std::atof(value);
    } else {
      std::fprintf(stderr, "unknown option %s\n", arg.c_str());
      return false;
    }
  }
  bool soak_ok = true;
  for (const std::string& text : streams) {
    Stream stream;
    soak_ok = soak_ok && ParseStream(text, o.expect_kbps, stream);
    o.streams.push_back(stream);
  }
  if (!mix.empty()) {
    soak_ok = soak_ok && ParseMix(mix, o.mix);
  }
  if (o.soak > 0) {
    const bool tls = o.mix[static_cast<std::size_t>(Kind::kTls)] > 0;
    soak_ok = soak_ok && !o.streams.empty() && o.churn >= 0 && o.churn <= o.listeners &&
              o.soak <= kMaxSoakSeconds && o.min_window > 0 && o.tolerance > 0 &&
              o.heard_limit > 0 &&
              o.listeners + static_cast<int>(o.streams.size()) <= kMaxListeners &&
              (!tls || (o.tls_port > 0 && o.tls_port <= 65535 && !o.tls_ca.empty()));
  }
  if (o.port <= 0 || o.port > 65535 || o.listeners < 1 || o.stalled < 0 ||
      o.listeners + o.stalled > kMaxListeners || (o.soak > 0 && o.stalled > 0) ||
      o.connect_rate <= 0 || o.max_pending < 1 || o.settle < 0 || o.measure <= 0 ||
      o.header_timeout <= 0 || o.expect_kbps <= 0 || o.idle < 0 || o.soak < 0 ||
      (o.soak == 0 && o.idle + o.settle + o.measure + o.header_timeout +
                              (o.listeners + o.stalled) / o.connect_rate >
                          kMaxSeconds) ||
      o.mounts < 1 || o.mounts > o.listeners || o.mount.empty() || o.mount[0] != '/' ||
      o.mount.find_first_of("\r\n ") != std::string::npos || !soak_ok) {
    std::fprintf(stderr,
                 "usage: listener_load --port P [--host 127.0.0.1] [--mount /m] [--mounts n] "
                 "[--listeners 1..%d] [--rate conn/s] [--pending n] [--settle s] [--measure s] "
                 "[--header-timeout s] [--kbps rate] [--pid server-pid] [--idle s] "
                 "[--stalled n]\n"
                 "  a churn: --soak s --stream /path=mp3|aac[:kbps] (repeated) [--churn per-s] "
                 "[--mix icy=..,plain=..,chunked=..,flv=..,tls=..,slow=..,idle=.. (percent, 100 in "
                 "all)] [--tls-port P --tls-ca cert.pem] [--control fifo] [--timeline file] "
                 "[--min-window s] [--tolerance share] [--heard-limit s]\n"
                 "a benchmark run is bounded to %.0f s, a churn to %.0f s\n",
                 kMaxListeners, kMaxSeconds, kMaxSoakSeconds);
    return false;
  }
  return true;
}

class Load {
public:
  explicit Load(const Options& o) : o_(o) {}
  ~Load();

  int Run();

private:
  bool Prepare();
  int RunBenchmark();
  int RunSoak();
  std::string Request(Kind kind, const std::string& path, int port) const;
  void StartOne(std::size_t index);
  void Watch(Listener& l, std::uint32_t events, int op);
  void OnEvent(std::uint64_t tag, std::uint32_t events);
  void OnWritable(Listener& l);
  bool Handshake(Listener& l);
  void OnReadable(Listener& l);
  // A read or write on the listener's connection: > 0 bytes, 0 the peer closed, -1 an error,
  // -2 nothing now.
  ssize_t Receive(Listener& l, std::uint8_t* data, std::size_t count);
  ssize_t SendSome(Listener& l, const char* data, std::size_t count);
  void Received(Listener& l, std::size_t count);
  void ParseHeader(Listener& l);
  void Body(Listener& l, const std::uint8_t* data, std::size_t count);
  void Refuse(Listener& l, const char* why);
  void Drop(Listener& l);
  void CloseFd(Listener& l);
  void ExpireHeaders(Clock::time_point now);
  void Report(double window_seconds, const ProcSample& before, const ProcSample& after);
  void SampleIdle();
  // Churn.
  void AssignKinds();
  void Retire(Listener& l);
  // Judges the listener's rate over its window against its reference's, and ends the window.
  void CloseWindow(Listener& l);
  void Vacate(Listener& l, double retry_seconds);
  void LeaveOne();
  void Tick(Clock::time_point now);
  void OnControl();
  void Heard(Listener& l, const std::string& title);
  std::uint64_t RefFrames(std::size_t stream) const;
  void WriteTimeline(Clock::time_point now);
  void ReportSoak(double seconds);

  const Options& o_;
  std::vector<Listener> listeners_;
  sockaddr_in address_{};
  sockaddr_in tls_address_{};
  std::vector<std::string> requests_;
  int epoll_ = -1;
  std::size_t started_ = 0;
  int pending_ = 0;
  int connected_ = 0;
  int refused_ = 0;
  int dropped_ = 0;
  int fd_limited_ = 0;
  int refused_by_status_ = 0;
  int timed_out_ = 0;
  int stalled_ = 0;              // stalled listeners that got their response header
  bool windowing_ = false;       // inside the measuring window
  double idle_cpu_share_ = -1.0; // server CPU seconds per second with no listeners
  std::uint64_t baseline_rss_kib_ = 0;
  std::uint64_t peak_rss_kib_ = 0;
  std::vector<std::uint8_t> chunk_ = std::vector<std::uint8_t>(kReadChunk);
  // Churn.
  bool soak_ = false;
  SSL_CTX* tls_ = nullptr;
  int control_fd_ = -1;
  std::string control_text_;
  std::FILE* timeline_ = nullptr;
  Clock::time_point begin_;
  Clock::time_point now_;
  std::mt19937 random_{20250101};
  std::vector<std::size_t> vacant_;
  std::vector<std::size_t> references_; // the reference listener's place, per stream
  std::vector<std::uint32_t> reference_generation_;
  // A held stream's listeners change source or mount: no rate window is open from the hold
  // until a while after the resume.
  std::vector<bool> held_;
  std::vector<Clock::time_point> resumed_;
  // Until when a skip of one title counts as the old encoder's last, superseded: from the hold
  // to a burst's length after the resume, so that listeners joining then are covered too.
  std::vector<Clock::time_point> changed_until_;
  std::array<Totals, 2> totals_{}; // [0] full rate, [1] slow and never reading
  std::array<int, kKinds> kind_connections_{};
  int arrivals_ = 0;
  int leaves_ = 0;
  int peak_streaming_ = 0;
  int faulty_ = 0; // listeners that met errors
  int rate_judged_ = 0;
  int rate_outside_ = 0;
  int rate_unjudged_ = 0;
  double rate_min_ = 0;
  double rate_max_ = 0;
  std::vector<Restart> restarts_;
  std::vector<TitleLabel> labels_;
  std::vector<TitleGap> gaps_;
};

Load::~Load() {
  for (Listener& l : listeners_) {
    CloseFd(l);
  }
  if (epoll_ >= 0) {
    close(epoll_);
  }
  if (control_fd_ >= 0) {
    close(control_fd_);
  }
  if (timeline_ != nullptr) {
    std::fclose(timeline_);
  }
  if (tls_ != nullptr) {
    SSL_CTX_free(tls_);
  }
}

void Load::CloseFd(Listener& l) {
  if (l.ssl != nullptr) {
    SSL_free(l.ssl);
    l.ssl = nullptr;
  }
  if (l.fd >= 0) {
    // Reset rather than linger: the next run must not find the loopback ports in TIME_WAIT.
    linger reset{1, 0};
    setsockopt(l.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    close(l.fd);
    l.fd = -1;
  }
}

void Load::Refuse(Listener& l, const char* why) {
  if (l.phase == Phase::kConnecting || l.phase == Phase::kHandshake || l.phase == Phase::kHeader) {
    --pending_;
  }
  ++refused_;
  if (refused_ <= 5) {
    std::fprintf(stderr, "refused: %s\n", why);
  }
  if (soak_) {
    Vacate(l, kRetrySeconds);
    return;
  }
  l.phase = Phase::kRefused;
  CloseFd(l);
}

void Load::Drop(Listener& l) {
  ++dropped_;
  if (soak_) {
    if (FullRate(l.kind) && totals_[0].dropped < kFaultsShown) {
      std::fprintf(stderr, "dropped: a %s listener of %s, %.1f s after its connect\n",
                   kKindNames[static_cast<std::size_t>(l.kind)], o_.streams[l.stream].path.c_str(),
                   Seconds(now_ - l.started));
    }
    ++totals_[FullRate(l.kind) ? 0 : 1].dropped;
    Vacate(l, kRetrySeconds);
    return;
  }
  l.phase = Phase::kDropped;
  CloseFd(l);
}

std::string Load::Request(Kind kind, const std::string& path, int port) const {
  const bool chunked = kind == Kind::kChunked;
  const bool flv = kind == Kind::kFlv;
  std::string text = "GET " + path + (flv ? "?flv=1" : "") + (chunked ? " HTTP/1.1" : " HTTP/1.0") +
                     "\r\nHost: " + o_.host + ":" + std::to_string(port) +
                     "\r\nUser-Agent: listener_load/1\r\n";
  if (chunked) {
    text += "Accept-Encoding: chunked\r\n";
  } else if (!flv && kind != Kind::kPlain) {
    text += "Icy-MetaData: 1\r\n";
  }
  return text + "Accept: */*\r\n\r\n";
}

void Load::Watch(Listener& l, std::uint32_t events, int op) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = (static_cast<std::uint64_t>(l.generation) << 32) |
                static_cast<std::uint64_t>(&l - listeners_.data());
  epoll_ctl(epoll_, op, l.fd, &ev);
}

void Load::StartOne(std::size_t index) {
  Listener& l = listeners_[index];
  ++l.generation;
  l.phase = Phase::kConnecting;
  l.started = Clock::now();
  l.ttfb = -1.0;
  l.header.clear();
  l.request_sent = 0;
  l.check.reset();
  l.audio_bytes = 0;
  l.window_open = false;
  l.armed = -1;
  l.title_label = -1;
  l.mount_index = soak_ ? index : index % requests_.size();
  const bool tls = soak_ && l.kind == Kind::kTls;
  l.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ++pending_;
  if (soak_) {
    ++arrivals_;
  }
  if (l.fd < 0) {
    ++fd_limited_;
    Refuse(l, std::strerror(errno));
    return;
  }
  const int one = 1;
  setsockopt(l.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  if (!soak_ && l.kind == Kind::kIdle) {
    setsockopt(l.fd, SOL_SOCKET, SO_RCVBUF, &kStalledReceiveBuffer, sizeof(kStalledReceiveBuffer));
    setsockopt(l.fd, IPPROTO_TCP, TCP_MAXSEG, &kStalledSegment, sizeof(kStalledSegment));
  }
  const sockaddr_in& to = tls ? tls_address_ : address_;
  if (connect(l.fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) < 0 &&
      errno != EINPROGRESS) {
    Refuse(l, std::strerror(errno));
    return;
  }
  Watch(l, EPOLLOUT, EPOLL_CTL_ADD);
}

void Load::OnEvent(std::uint64_t tag, std::uint32_t events) {
  if (tag == kControlTag) {
    OnControl();
    return;
  }
  const std::size_t index = static_cast<std::uint32_t>(tag);
  if (index >= listeners_.size()) {
    return;
  }
  Listener& l = listeners_[index];
  if (l.fd < 0 || (tag >> 32) != l.generation) {
    return;
  }
  if (l.phase == Phase::kConnecting) {
    OnWritable(l);
    return;
  }
  if (l.phase == Phase::kHandshake) {
    if (Handshake(l)) {
      OnWritable(l);
    }
    return;
  }
  if (l.phase == Phase::kStreaming && (l.kind == Kind::kSlow || l.kind == Kind::kIdle)) {
    // Only the end of the connection is watched; the reads come from the tick.
    if ((events & (EPOLLERR | EPOLLHUP)) != 0) {
      Drop(l);
    }
    return;
  }
  if ((events & (EPOLLIN | EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0) {
    OnReadable(l);
  }
}

bool Load::Handshake(Listener& l) {
  const int result = SSL_do_handshake(l.ssl);
  if (result == 1) {
    l.phase = Phase::kConnecting;
    return true;
  }
  const int error = SSL_get_error(l.ssl, result);
  if (error == SSL_ERROR_WANT_READ) {
    Watch(l, EPOLLIN, EPOLL_CTL_MOD);
  } else if (error == SSL_ERROR_WANT_WRITE) {
    Watch(l, EPOLLOUT, EPOLL_CTL_MOD);
  } else {
    char text[256] = "TLS handshake failed";
    const unsigned long code = ERR_get_error();
    if (code != 0) {
      ERR_error_string_n(code, text, sizeof(text));
    }
    ERR_clear_error();
    Refuse(l, text);
  }
  return false;
}

void Load::OnWritable(Listener& l) {
  if (l.request_sent == 0 && l.ssl == nullptr) {
    int error = 0;
    socklen_t length = sizeof(error);
    getsockopt(l.fd, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) {
      Refuse(l, std::strerror(error));
      return;
    }
    if (soak_ && l.kind == Kind::kTls) {
      l.ssl = SSL_new(tls_);
      SSL_set_fd(l.ssl, l.fd);
      SSL_set1_host(l.ssl, o_.host.c_str());
      SSL_set_connect_state(l.ssl);
      l.phase = Phase::kHandshake;
      if (!Handshake(l)) {
        return;
      }
    }
  }
  const std::string& request = requests_[l.mount_index];
  while (l.request_sent < request.size()) {
    const ssize_t n = SendSome(l, request.data() + l.request_sent, request.size() - l.request_sent);
    if (n == -2) {
      Watch(l, EPOLLOUT, EPOLL_CTL_MOD);
      return;
    }
    if (n <= 0) {
      Refuse(l, "the request could not be sent");
      return;
    }
    l.request_sent += static_cast<std::size_t>(n);
  }
  l.phase = Phase::kHeader;
  Watch(l, EPOLLIN, EPOLL_CTL_MOD);
}

ssize_t Load::SendSome(Listener& l, const char* data, std::size_t count) {
  if (l.ssl != nullptr) {
    const int n = SSL_write(l.ssl, data, static_cast<int>(count));
    if (n > 0) {
      return n;
    }
    const int error = SSL_get_error(l.ssl, n);
    ERR_clear_error();
    return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ? -2 : -1;
  }
  const ssize_t n = send(l.fd, data, count, MSG_NOSIGNAL);
  if (n < 0) {
    return errno == EAGAIN ? -2 : -1;
  }
  return n;
}

ssize_t Load::Receive(Listener& l, std::uint8_t* data, std::size_t count) {
  if (l.ssl != nullptr) {
    const int n = SSL_read(l.ssl, data, static_cast<int>(count));
    if (n > 0) {
      return n;
    }
    const int error = SSL_get_error(l.ssl, n);
    ERR_clear_error();
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      return -2;
    }
    // A close without close_notify is how the server ends a stream too.
    return error == SSL_ERROR_ZERO_RETURN || error == SSL_ERROR_SYSCALL ? 0 : -1;
  }
  const ssize_t n = recv(l.fd, data, count, 0);
  if (n < 0) {
    return errno == EAGAIN ? -2 : -1;
  }
  return n;
}

void Load::OnReadable(Listener& l) {
  // TLS keeps decrypted bytes of its own that epoll does not see: read until it has none.
  do {
    const ssize_t n = Receive(l, chunk_.data(), chunk_.size());
    if (n == -2) {
      return;
    }
    if (n <= 0) {
      if (l.phase == Phase::kHeader) {
        Refuse(l, n == 0 ? "closed before the response header" : std::strerror(errno));
      } else {
        Drop(l);
      }
      return;
    }
    Received(l, static_cast<std::size_t>(n));
  } while (l.ssl != nullptr && l.fd >= 0 &&
           (l.phase == Phase::kHeader || l.phase == Phase::kStreaming));
}

void Load::Received(Listener& l, std::size_t count) {
  if (l.phase == Phase::kStreaming) {
    Body(l, chunk_.data(), count);
    return;
  }
  l.header.append(reinterpret_cast<const char*>(chunk_.data()), count);
  ParseHeader(l);
}

void Load::ParseHeader(Listener& l) {
  const auto end = l.header.find("\r\n\r\n");
  if (end == std::string::npos) {
    if (l.header.size() > kMaxHeader) {
      Refuse(l, "response header too long");
    }
    return;
  }
  const std::string head = l.header.substr(0, end);
  const bool ok = head.rfind("ICY 200", 0) == 0 || head.rfind("HTTP/1.0 200", 0) == 0 ||
                  head.rfind("HTTP/1.1 200", 0) == 0;
  if (!ok) {
    ++refused_by_status_;
    const std::string status = head.substr(0, head.find("\r\n"));
    Refuse(l, status.c_str());
    return;
  }
  std::uint64_t interval = 0;
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const auto at = lower.find("\r\nicy-metaint:");
  if (at != std::string::npos) {
    interval = std::strtoull(lower.c_str() + at + 14, nullptr, 10);
  }
  std::string rest = l.header.substr(end + 4);
  l.header.clear();
  l.header.shrink_to_fit();
  if (soak_) {
    // The body is checked in the form the answer announces; a form other than the one asked
    // for is a fault of its own.
    const auto format = o_.streams[l.stream].format;
    const bool chunked = lower.find("\r\ntransfer-encoding: chunked") != std::string::npos;
    const bool flv = lower.find("\r\ncontent-type: video/x-flv") != std::string::npos;
    const bool wants_metadata =
        l.kind != Kind::kPlain && l.kind != Kind::kChunked && l.kind != Kind::kFlv;
    if (chunked != (l.kind == Kind::kChunked) || flv != (l.kind == Kind::kFlv) ||
        (interval > 0) != wants_metadata) {
      if (++totals_[FullRate(l.kind) ? 0 : 1].wrong_form <= kFaultsShown) {
        std::fprintf(stderr, "form: a %s listener of %s was answered \"%s\"\n",
                     kKindNames[static_cast<std::size_t>(l.kind)],
                     o_.streams[l.stream].path.c_str(), head.c_str());
      }
    }
    if (chunked) {
      l.check = std::make_unique<bench::ChunkedStreamCheck>(format);
    } else if (flv) {
      l.check = std::make_unique<bench::FlvStreamCheck>(format);
    } else {
      l.check = std::make_unique<bench::IcyStreamCheck>(interval, format);
    }
    ++kind_connections_[static_cast<std::size_t>(l.kind)];
    if (l.kind == Kind::kSlow || l.kind == Kind::kIdle) {
      // From now on only the end of the connection wakes the loop.
      Watch(l, 0, EPOLL_CTL_MOD);
    }
  } else {
    l.check = std::make_unique<bench::IcyStreamCheck>(interval);
    if (l.kind == Kind::kIdle) {
      ++stalled_;
      Watch(l, 0, EPOLL_CTL_MOD);
    }
  }
  l.phase = Phase::kStreaming;
  --pending_;
  ++connected_;
  if (!rest.empty()) {
    Body(l, reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size());
  }
}

void Load::Body(Listener& l, const std::uint8_t* data, std::size_t count) {
  const std::size_t audio = l.check->Feed(data, count);
  if (audio > 0 && l.ttfb < 0) {
    l.ttfb = Seconds(Clock::now() - l.started);
  }
  l.audio_bytes += audio;
  if (!soak_) {
    return;
  }
  if (audio > 0 && l.armed >= 0) {
    Restart& restart = restarts_[static_cast<std::size_t>(l.armed)];
    const double delay = Seconds(now_ - restart.when);
    ++restart.heard;
    restart.late += delay > o_.heard_limit ? 1 : 0;
    restart.max_seconds = std::max(restart.max_seconds, delay);
    l.armed = -1;
  }
  std::vector<std::string>& titles = l.check->titles();
  for (const std::string& title : titles) {
    Heard(l, title);
  }
  titles.clear();
}

void Load::Heard(Listener& l, const std::string& title) {
  const auto hash = title.rfind(" #");
  if (hash == std::string::npos || hash + 2 >= title.size() ||
      title.find_first_not_of("0123456789", hash + 2) != std::string::npos ||
      title.size() - hash > 12) {
    return;
  }
  const std::string label = title.substr(0, hash);
  const std::uint64_t number = std::strtoull(title.c_str() + hash + 2, nullptr, 10);
  int index = 0;
  while (index < static_cast<int>(labels_.size()) &&
         labels_[static_cast<std::size_t>(index)].label != label) {
    ++index;
  }
  if (index == static_cast<int>(labels_.size())) {
    labels_.push_back({label, {}});
  }
  std::vector<bool>& heard = labels_[static_cast<std::size_t>(index)].heard;
  if (number >= heard.size()) {
    heard.resize(number + 1);
  }
  heard[number] = true;
  // A title of another label in between means the listener moved (to a fallback mount and
  // back): only a skip within one run of a label is a loss.
  if (FullRate(l.kind) && l.title_label == index && number > l.title_number + 1) {
    gaps_.push_back(
        {index, l.title_number, number, Seconds(now_ - l.started) - std::max(0.0, l.ttfb),
         Seconds(now_ - begin_), l.kind, l.stream,
         number == l.title_number + 2 && (held_[l.stream] || now_ < changed_until_[l.stream])});
  }
  l.title_label = index;
  l.title_number = number;
}

void Load::ExpireHeaders(Clock::time_point now) {
  for (Listener& l : listeners_) {
    if ((l.phase == Phase::kConnecting || l.phase == Phase::kHandshake ||
         l.phase == Phase::kHeader) &&
        l.fd >= 0 && Seconds(now - l.started) > o_.header_timeout) {
      ++timed_out_;
      Refuse(l, "no response header in time");
    }
  }
}

bool Load::Prepare() {
  for (auto* address : {&address_, &tls_address_}) {
    address->sin_family = AF_INET;
    if (inet_pton(AF_INET, o_.host.c_str(), &address->sin_addr) != 1 ||
        (ntohl(address->sin_addr.s_addr) >> 24) != 127) {
      std::fprintf(stderr, "only loopback addresses (127.0.0.0/8) are allowed: %s\n",
                   o_.host.c_str());
      return false;
    }
  }
  address_.sin_port = htons(static_cast<std::uint16_t>(o_.port));
  tls_address_.sin_port = htons(static_cast<std::uint16_t>(o_.tls_port));

  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }

  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) {
    std::perror("epoll_create1");
    return false;
  }
  return true;
}

int Load::Run() {
  if (!Prepare()) {
    return 2;
  }
  return o_.soak > 0 ? RunSoak() : RunBenchmark();
}

int Load::RunBenchmark() {
  listeners_.resize(static_cast<std::size_t>(o_.listeners + o_.stalled));
  for (std::size_t i = static_cast<std::size_t>(o_.listeners); i < listeners_.size(); ++i) {
    listeners_[i].kind = Kind::kIdle;
  }
  // With several mounts the mount option is their common prefix and listener i takes mount
  // prefix + (i % mounts).
  for (int m = 0; m < o_.mounts; ++m) {
    const std::string path = o_.mounts == 1 ? o_.mount : o_.mount + std::to_string(m);
    requests_.push_back(Request(Kind::kIcy, path, o_.port));
  }

  SampleIdle();
  const ProcSample baseline = SampleProcess(o_.pid);
  baseline_rss_kib_ = peak_rss_kib_ = baseline.rss_kib;
  const auto begin = Clock::now();
  const auto hard_end = begin + Duration(kMaxSeconds);
  auto next_sample = begin;
  Clock::time_point window_start{};
  Clock::time_point window_end{};
  ProcSample before;
  ProcSample after;
  bool ramp_done = false;
  std::vector<epoll_event> events(kMaxEvents);
  auto last_expiry = begin;

  while (true) {
    const auto now = Clock::now();
    if (now >= hard_end) {
      std::fprintf(stderr, "stopped at the time bound\n");
      break;
    }
    // Start what the ramp allows.
    const auto due = static_cast<std::size_t>(std::min<double>(
        static_cast<double>(listeners_.size()), Seconds(now - begin) * o_.connect_rate + 1));
    while (started_ < due && pending_ < o_.max_pending) {
      StartOne(started_++);
    }
    if (Seconds(now - last_expiry) > 0.25) {
      ExpireHeaders(now);
      last_expiry = now;
    }
    if (!ramp_done && started_ == listeners_.size() && pending_ == 0) {
      ramp_done = true;
      window_start = now + Duration(o_.settle);
      window_end = window_start + Duration(o_.measure);
      std::fprintf(stderr, "ramp done after %.2f s: %d connected, %d refused\n",
                   Seconds(now - begin), connected_, refused_);
    }
    if (ramp_done && !windowing_ && now >= window_start) {
      windowing_ = true;
      before = SampleProcess(o_.pid);
      for (Listener& l : listeners_) {
        l.window_start_bytes = l.audio_bytes;
      }
    }
    if (windowing_ && now >= window_end) {
      after = SampleProcess(o_.pid);
      for (Listener& l : listeners_) {
        l.window_end_bytes = l.audio_bytes;
      }
      break;
    }
    if (now >= next_sample) {
      const ProcSample s = SampleProcess(o_.pid);
      peak_rss_kib_ = std::max(peak_rss_kib_, s.rss_kib);
      next_sample = now + Duration(kSampleEverySeconds);
    }
    const int n = epoll_wait(epoll_, events.data(), kMaxEvents, 1);
    if (n < 0 && errno != EINTR) {
      std::perror("epoll_wait");
      return 2;
    }
    for (int i = 0; i < n; ++i) {
      OnEvent(events[static_cast<std::size_t>(i)].data.u64,
              events[static_cast<std::size_t>(i)].events);
    }
  }
  const double window = windowing_ ? Seconds(window_end - window_start) : 0.0;
  const ProcSample last = SampleProcess(o_.pid);
  peak_rss_kib_ = std::max(peak_rss_kib_, last.rss_kib);
  Report(window, before, after);
  return 0;
}

void Load::SampleIdle() {
  if (o_.pid <= 0 || o_.idle <= 0) {
    return;
  }
  const ProcSample first = SampleProcess(o_.pid);
  const auto from = Clock::now();
  usleep(static_cast<useconds_t>(o_.idle * 1e6));
  const ProcSample second = SampleProcess(o_.pid);
  const double elapsed = Seconds(Clock::now() - from);
  if (first.ok && second.ok && elapsed > 0) {
    idle_cpu_share_ = bench::CpuSeconds(first, second) / elapsed;
  }
}

// ---------------------------------------------------------------------------------------------
// Churn

void Load::AssignKinds() {
  // The exact share of each kind, placed at random (but the same every run) over the
  // listeners; the streams go round in turn, so every stream gets every kind.
  std::vector<Kind> kinds;
  for (std::size_t k = 0; k < kKinds; ++k) {
    const auto count = static_cast<std::size_t>(std::lround(o_.listeners * o_.mix[k] / 100.0));
    kinds.insert(kinds.end(), count, static_cast<Kind>(k));
  }
  kinds.resize(static_cast<std::size_t>(o_.listeners), Kind::kIcy);
  std::shuffle(kinds.begin(), kinds.end(), random_);
  const std::size_t streams = o_.streams.size();
  listeners_.resize(streams + kinds.size());
  for (std::size_t i = 0; i < listeners_.size(); ++i) {
    Listener& l = listeners_[i];
    l.phase = Phase::kVacant;
    l.reference = i < streams;
    l.kind = l.reference ? Kind::kIcy : kinds[i - streams];
    l.stream = static_cast<std::uint16_t>(i % streams);
    const Stream& stream = o_.streams[l.stream];
    requests_.push_back(Request(l.kind, stream.path, l.kind == Kind::kTls ? o_.tls_port : o_.port));
  }
  references_.resize(streams);
  reference_generation_.assign(streams, 0);
  held_.assign(streams, false);
  resumed_.assign(streams, Clock::time_point{});
  changed_until_.assign(streams, Clock::time_point{});
  for (std::size_t s = 0; s < streams; ++s) {
    references_[s] = s;
  }
}

std::uint64_t Load::RefFrames(std::size_t stream) const {
  const Listener& ref = listeners_[references_[stream]];
  return ref.check ? ref.check->Counts().frames : 0;
}

void Load::Retire(Listener& l) {
  if (l.phase == Phase::kStreaming && l.check) {
    Totals& totals = totals_[FullRate(l.kind) ? 0 : 1];
    const bench::CheckCounts c = l.check->Counts();
    ++totals.connections;
    const std::uint64_t errors = c.sync_errors + c.meta_errors + c.framing_errors;
    if (errors > 0 && ++faulty_ <= kFaultsShown) {
      std::fprintf(stderr,
                   "errors: a %s listener of %s, %.1f s after its first byte, %" PRIu64
                   " frames: sync %" PRIu64 ", metadata %" PRIu64 ", chunk/FLV %" PRIu64 "\n",
                   kKindNames[static_cast<std::size_t>(l.kind)], o_.streams[l.stream].path.c_str(),
                   Seconds(now_ - l.started) - l.ttfb, c.frames, c.sync_errors, c.meta_errors,
                   c.framing_errors);
    }
    totals.counts.frames += c.frames;
    totals.counts.sync_errors += c.sync_errors;
    totals.counts.meta_errors += c.meta_errors;
    totals.counts.meta_blocks += c.meta_blocks;
    totals.counts.framing_errors += c.framing_errors;
    totals.counts.skipped += c.skipped;
    CloseWindow(l);
    if (l.reference) {
      ++reference_generation_[l.stream];
    }
  }
  if (l.armed >= 0) {
    ++restarts_[static_cast<std::size_t>(l.armed)].left;
    l.armed = -1;
  }
  l.window_open = false;
  l.check.reset();
  CloseFd(l);
}

void Load::CloseWindow(Listener& l) {
  if (!l.window_open) {
    return;
  }
  l.window_open = false;
  const Listener& ref = listeners_[references_[l.stream]];
  const double seconds = Seconds(now_ - l.window_from);
  const std::uint64_t ref_frames = RefFrames(l.stream) - l.window_ref_frames;
  if (reference_generation_[l.stream] != l.window_ref_generation ||
      ref.phase != Phase::kStreaming || seconds < o_.min_window || ref_frames == 0) {
    ++rate_unjudged_;
    return;
  }
  const double ratio = static_cast<double>(l.check->Counts().frames - l.window_frames) /
                       static_cast<double>(ref_frames);
  if (rate_judged_ == 0 || ratio < rate_min_) {
    rate_min_ = ratio;
  }
  if (rate_judged_ == 0 || ratio > rate_max_) {
    rate_max_ = ratio;
  }
  ++rate_judged_;
  if (std::fabs(ratio - 1.0) > o_.tolerance && ++rate_outside_ <= kFaultsShown) {
    std::fprintf(stderr,
                 "rate: a %s listener of %s got %.4f of the reference's frames from %.1f s to "
                 "%.1f s\n",
                 kKindNames[static_cast<std::size_t>(l.kind)], o_.streams[l.stream].path.c_str(),
                 ratio, Seconds(l.window_from - begin_), Seconds(now_ - begin_));
  }
}

void Load::Vacate(Listener& l, double retry_seconds) {
  Retire(l);
  l.phase = Phase::kVacant;
  l.retry_at = now_ + Duration(retry_seconds);
  vacant_.push_back(static_cast<std::size_t>(&l - listeners_.data()));
}

void Load::LeaveOne() {
  // A listener at random among those streaming, references kept.
  const std::size_t first = references_.size();
  const std::size_t count = listeners_.size() - first;
  std::uniform_int_distribution<std::size_t> pick(0, count - 1);
  const std::size_t start = pick(random_);
  for (std::size_t i = 0; i < count; ++i) {
    Listener& l = listeners_[first + (start + i) % count];
    if (l.phase == Phase::kStreaming) {
      ++leaves_;
      Retire(l);
      l.phase = Phase::kVacant;
      StartOne(static_cast<std::size_t>(&l - listeners_.data()));
      return;
    }
  }
}

void Load::Tick(Clock::time_point now) {
  int streaming = 0;
  for (Listener& l : listeners_) {
    if (l.phase != Phase::kStreaming) {
      continue;
    }
    ++streaming;
    if (l.kind == Kind::kSlow) {
      const double kbps = o_.streams[l.stream].kbps;
      auto budget = static_cast<std::size_t>(kbps * 1000.0 / 8.0 * kSlowShare * kTickSeconds);
      while (budget > 0 && l.fd >= 0) {
        const ssize_t n = Receive(l, chunk_.data(), budget);
        if (n == -2) {
          break;
        }
        if (n <= 0) {
          Drop(l);
          break;
        }
        Body(l, chunk_.data(), static_cast<std::size_t>(n));
        budget -= static_cast<std::size_t>(n);
      }
    }
    // The rate is compared once the listener's burst is behind it and its reference streams.
    const Listener& ref = listeners_[references_[l.stream]];
    if (l.phase == Phase::kStreaming && !l.window_open && !l.reference && FullRate(l.kind) &&
        l.ttfb >= 0 && now - l.started >= Duration(l.ttfb + kWindowDelaySeconds) &&
        ref.phase == Phase::kStreaming && ref.ttfb >= 0 && !held_[l.stream] &&
        now >= resumed_[l.stream]) {
      l.window_open = true;
      l.window_from = now;
      l.window_frames = l.check->Counts().frames;
      l.window_ref_frames = RefFrames(l.stream);
      l.window_ref_generation = reference_generation_[l.stream];
    }
  }
  peak_streaming_ = std::max(peak_streaming_, streaming);
  // A start that fails puts its place back on the list while this walks the old one.
  std::vector<std::size_t> due;
  due.swap(vacant_);
  for (std::size_t index : due) {
    Listener& l = listeners_[index];
    if (l.phase == Phase::kVacant && now >= l.retry_at && pending_ < o_.max_pending) {
      StartOne(index);
    } else if (l.phase == Phase::kVacant) {
      vacant_.push_back(index);
    }
  }
}

void Load::OnControl() {
  char text[512];
  while (true) {
    const ssize_t n = read(control_fd_, text, sizeof(text));
    if (n <= 0) {
      break;
    }
    control_text_.append(text, static_cast<std::size_t>(n));
  }
  std::size_t end = 0;
  while ((end = control_text_.find('\n')) != std::string::npos) {
    const std::string line = control_text_.substr(0, end);
    control_text_.erase(0, end + 1);
    const auto space = line.find(' ');
    const std::string command = line.substr(0, space);
    const std::string path = space == std::string::npos ? "" : line.substr(space + 1);
    std::size_t stream = 0;
    while (stream < o_.streams.size() && o_.streams[stream].path != path) {
      ++stream;
    }
    if (stream == o_.streams.size() ||
        (command != "restart" && command != "hold" && command != "resume")) {
      std::fprintf(stderr, "unknown command: %s\n", line.c_str());
      continue;
    }
    if (command == "hold") {
      held_[stream] = true;
      for (Listener& l : listeners_) {
        if (l.stream == stream && l.phase == Phase::kStreaming) {
          CloseWindow(l);
        }
      }
      continue;
    }
    if (command == "resume") {
      held_[stream] = false;
      resumed_[stream] = now_ + Duration(kWindowDelaySeconds);
      changed_until_[stream] = now_ + Duration(kSourceChangeSeconds);
      continue;
    }
    Restart restart;
    restart.path = path;
    restart.when = now_;
    restart.at = Seconds(now_ - begin_);
    const auto id = static_cast<int>(restarts_.size());
    for (Listener& l : listeners_) {
      if (l.phase == Phase::kStreaming && FullRate(l.kind) && l.ttfb >= 0 &&
          o_.streams[l.stream].path == restart.path) {
        if (l.armed >= 0) {
          ++restarts_[static_cast<std::size_t>(l.armed)].left;
        }
        l.armed = id;
        ++restart.armed;
      }
    }
    restarts_.push_back(restart);
  }
}

void Load::WriteTimeline(Clock::time_point now) {
  if (timeline_ == nullptr) {
    return;
  }
  int streaming = 0;
  int waiting = 0;
  for (const Listener& l : listeners_) {
    streaming += l.phase == Phase::kStreaming ? 1 : 0;
    waiting +=
        l.phase == Phase::kConnecting || l.phase == Phase::kHandshake || l.phase == Phase::kHeader
            ? 1
            : 0;
  }
  std::fprintf(timeline_, "%.1f %d %d %d %d %d %d\n", Seconds(now - begin_), streaming, waiting,
               arrivals_, leaves_, dropped_, refused_);
  std::fflush(timeline_);
}

int Load::RunSoak() {
  soak_ = true;
  AssignKinds();
  if (o_.mix[static_cast<std::size_t>(Kind::kTls)] > 0) {
    tls_ = SSL_CTX_new(TLS_client_method());
    if (tls_ == nullptr || SSL_CTX_load_verify_locations(tls_, o_.tls_ca.c_str(), nullptr) != 1) {
      std::fprintf(stderr, "cannot load the TLS certificate %s\n", o_.tls_ca.c_str());
      return 2;
    }
    SSL_CTX_set_verify(tls_, SSL_VERIFY_PEER, nullptr);
  }
  if (!o_.control.empty()) {
    // Read and write, so the FIFO never reads as ended between two writers.
    control_fd_ = open(o_.control.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (control_fd_ < 0) {
      std::perror(o_.control.c_str());
      return 2;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kControlTag;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, control_fd_, &ev);
  }
  if (!o_.timeline.empty()) {
    timeline_ = std::fopen(o_.timeline.c_str(), "w");
    if (timeline_ == nullptr) {
      std::perror(o_.timeline.c_str());
      return 2;
    }
  }

  begin_ = now_ = Clock::now();
  const auto end = begin_ + Duration(o_.soak);
  auto next_tick = begin_;
  auto next_second = begin_;
  auto last_expiry = begin_;
  Clock::time_point churn_from{};
  bool ramp_done = false;
  std::uint64_t churned = 0;
  std::vector<epoll_event> events(kMaxEvents);
  while (true) {
    now_ = Clock::now();
    if (now_ >= end) {
      break;
    }
    const auto due = static_cast<std::size_t>(std::min<double>(
        static_cast<double>(listeners_.size()), Seconds(now_ - begin_) * o_.connect_rate + 1));
    while (started_ < due && pending_ < o_.max_pending) {
      StartOne(started_++);
    }
    if (!ramp_done && started_ == listeners_.size() && pending_ == 0) {
      ramp_done = true;
      churn_from = now_;
      std::fprintf(stderr, "ramp done after %.2f s: %d connected, %d refused\n",
                   Seconds(now_ - begin_), connected_, refused_);
    }
    if (ramp_done) {
      const auto leaves = static_cast<std::uint64_t>(Seconds(now_ - churn_from) * o_.churn);
      while (churned < leaves) {
        ++churned;
        LeaveOne();
      }
    }
    if (now_ >= next_tick) {
      Tick(now_);
      next_tick = now_ + Duration(kTickSeconds);
    }
    if (Seconds(now_ - last_expiry) > 0.25) {
      ExpireHeaders(now_);
      last_expiry = now_;
    }
    if (now_ >= next_second) {
      WriteTimeline(now_);
      next_second += Duration(1.0);
    }
    const int n = epoll_wait(epoll_, events.data(), kMaxEvents, 1);
    if (n < 0 && errno != EINTR) {
      std::perror("epoll_wait");
      return 2;
    }
    now_ = Clock::now();
    for (int i = 0; i < n; ++i) {
      OnEvent(events[static_cast<std::size_t>(i)].data.u64,
              events[static_cast<std::size_t>(i)].events);
    }
  }
  now_ = Clock::now();
  WriteTimeline(now_);
  for (Listener& l : listeners_) {
    if (l.armed >= 0) {
      ++restarts_[static_cast<std::size_t>(l.armed)].unheard;
      l.armed = -1;
    }
  }
  // The references go last, so every other listener's rate is judged against a live one.
  for (std::size_t i = listeners_.size(); i-- > 0;) {
    Retire(listeners_[i]);
  }
  ReportSoak(Seconds(now_ - begin_));
  return 0;
}

void Load::ReportSoak(double seconds) {
  std::uint64_t titles_lost = 0;
  std::uint64_t titles_superseded = 0;
  std::uint64_t titles_heard = 0;
  int skips_shown = 0;
  std::uint64_t lost_at_join = 0;
  struct SkipGroup {
    int listeners = 0;
    double first = 0;
    double last = 0;
    double soonest = 0;
    std::uint32_t kinds = 0;
    std::uint32_t streams = 0;
  };
  std::map<std::tuple<int, std::uint64_t, std::uint64_t>, SkipGroup> skip_groups;
  for (const TitleLabel& label : labels_) {
    titles_heard +=
        static_cast<std::uint64_t>(std::count(label.heard.begin(), label.heard.end(), true));
  }
  for (const TitleGap& gap : gaps_) {
    const std::vector<bool>& heard = labels_[static_cast<std::size_t>(gap.label)].heard;
    std::uint64_t lost = 0;
    for (std::uint64_t n = gap.from + 1; n < gap.to; ++n) {
      lost += heard[n] ? 1 : 0;
    }
    if (gap.superseded) {
      titles_superseded += lost;
      continue;
    }
    if (gap.life < kJoinSeamSeconds) {
      lost_at_join += lost;
    }
    if (lost > 0 && ++skips_shown <= kFaultsShown) {
      std::fprintf(stderr,
                   "titles: a %s listener of %s skipped from \"%s #%" PRIu64 "\" to #%" PRIu64
                   " at %.1f s, %.1f s after its first audio byte\n",
                   kKindNames[static_cast<std::size_t>(gap.kind)],
                   o_.streams[gap.stream].path.c_str(),
                   labels_[static_cast<std::size_t>(gap.label)].label.c_str(), gap.from, gap.to,
                   gap.at, gap.life);
    }
    titles_lost += lost;
    if (lost > 0) {
      SkipGroup& group = skip_groups[{gap.label, gap.from, gap.to}];
      group.first = group.listeners == 0 ? gap.at : std::min(group.first, gap.at);
      group.last = std::max(group.last, gap.at);
      group.soonest = group.listeners == 0 ? gap.life : std::min(group.soonest, gap.life);
      group.kinds |= 1U << static_cast<unsigned>(gap.kind);
      group.streams |= gap.stream < 32 ? 1U << gap.stream : 0U;
      ++group.listeners;
    }
  }
  // Many listeners skipping the same titles at once point at one event of the stream; a few
  // each, scattered, at the listeners' own paths.
  std::vector<std::pair<std::tuple<int, std::uint64_t, std::uint64_t>, SkipGroup>> groups(
      skip_groups.begin(), skip_groups.end());
  std::stable_sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) {
    return a.second.listeners > b.second.listeners;
  });
  // The names of the bits set in `mask`, of `count` at most.
  const auto named = [](std::uint32_t mask, std::size_t count, const auto& name) {
    std::string text;
    for (std::size_t k = 0; k < count && k < 32; ++k) {
      if ((mask >> k) & 1U) {
        text += std::string(text.empty() ? "" : ", ") + name(k);
      }
    }
    return text;
  };
  for (std::size_t i = 0; i < groups.size() && i < kFaultsShown; ++i) {
    const auto& [key, group] = groups[i];
    const std::string kinds =
        named(group.kinds, kKinds, [](std::size_t k) { return std::string(kKindNames[k]); });
    const std::string paths = named(group.streams, o_.streams.size(),
                                    [this](std::size_t k) { return o_.streams[k].path; });
    std::fprintf(stderr,
                 "titles: %d listeners of %s (%s) skipped from \"%s #%" PRIu64 "\" to #%" PRIu64
                 " between %.1f s and %.1f s, the soonest %.1f s after its first audio byte\n",
                 group.listeners, paths.c_str(), kinds.c_str(),
                 labels_[static_cast<std::size_t>(std::get<0>(key))].label.c_str(),
                 std::get<1>(key), std::get<2>(key), group.first, group.last, group.soonest);
  }
  int armed = 0;
  int heard = 0;
  int late = 0;
  int unheard = 0;
  double max_heard = 0;
  for (const Restart& r : restarts_) {
    std::printf("RESTART path=%s at_s=%.1f armed=%d heard=%d late=%d left=%d unheard=%d "
                "max_ms=%.0f\n",
                r.path.c_str(), r.at, r.armed, r.heard, r.late, r.left, r.unheard,
                r.max_seconds * 1000.0);
    armed += r.armed;
    heard += r.heard;
    late += r.late;
    unheard += r.unheard;
    max_heard = std::max(max_heard, r.max_seconds);
  }
  const Totals& full = totals_[0];
  const Totals& slow = totals_[1];
  std::fprintf(stderr,
               "churn of %.0f s: %d listeners and %zu references, %d arrivals, %d left, peak "
               "%d streaming; refused %d (%d by status, %d without a header in %.0f s)\n",
               seconds, o_.listeners, references_.size(), arrivals_, leaves_, peak_streaming_,
               refused_, refused_by_status_, timed_out_, o_.header_timeout);
  std::string kinds;
  for (std::size_t k = 0; k < kKinds; ++k) {
    kinds += std::string(k == 0 ? "" : ", ") + kKindNames[k] + " " +
             std::to_string(kind_connections_[k]);
  }
  std::fprintf(stderr, "connections by kind: %s\n", kinds.c_str());
  std::fprintf(stderr,
               "full rate: %d connections, %d dropped by the server, frames %" PRIu64
               ", sync errors %" PRIu64 ", metadata errors %" PRIu64 " in %" PRIu64
               " blocks, chunk/FLV framing errors %" PRIu64 ", other form than asked %d\n",
               full.connections, full.dropped, full.counts.frames, full.counts.sync_errors,
               full.counts.meta_errors, full.counts.meta_blocks, full.counts.framing_errors,
               full.wrong_form);
  std::fprintf(stderr,
               "slow and never reading: %d connections, %d dropped by the server, errors %" PRIu64
               "\n",
               slow.connections, slow.dropped,
               slow.counts.sync_errors + slow.counts.meta_errors + slow.counts.framing_errors);
  std::fprintf(stderr,
               "titles: %" PRIu64 " heard, %" PRIu64 " skipped at full-rate listeners (%" PRIu64
               " within %.0f s of a listener's first audio byte), %" PRIu64
               " superseded by a new source's; rates: "
               "%d judged, %d outside %.1f%% (lowest %.4f, highest %.4f), %d not judged\n",
               titles_heard, titles_lost, lost_at_join, kJoinSeamSeconds, titles_superseded,
               rate_judged_, rate_outside_, o_.tolerance * 100, rate_min_, rate_max_,
               rate_unjudged_);
  std::fprintf(stderr,
               "restarts: %zu, %d listeners waited, %d heard (slowest %.0f ms), %d later than "
               "%.1f s, %d never\n",
               restarts_.size(), armed, heard, max_heard * 1000.0, late, o_.heard_limit, unheard);
  std::printf(
      "RESULT mode=soak listeners=%d seconds=%.1f arrivals=%d leaves=%d peak_streaming=%d "
      "refused=%d refused_status=%d timed_out=%d full_connections=%d full_dropped=%d "
      "frames=%" PRIu64 " sync_errors=%" PRIu64 " meta_errors=%" PRIu64 " meta_blocks=%" PRIu64
      " framing_errors=%" PRIu64 " wrong_form=%d slow_connections=%d slow_dropped=%d "
      "slow_errors=%" PRIu64 " titles_heard=%" PRIu64 " title_labels=%zu titles_lost=%" PRIu64
      " titles_lost_at_join=%" PRIu64 " titles_superseded=%" PRIu64
      " rate_judged=%d rate_outside=%d rate_min=%.4f rate_max=%.4f rate_unjudged=%d "
      "restarts=%zu restart_armed=%d restart_heard=%d restart_late=%d restart_unheard=%d "
      "restart_max_ms=%.0f\n",
      o_.listeners, seconds, arrivals_, leaves_, peak_streaming_, refused_, refused_by_status_,
      timed_out_, full.connections, full.dropped, full.counts.frames, full.counts.sync_errors,
      full.counts.meta_errors, full.counts.meta_blocks, full.counts.framing_errors,
      full.wrong_form + slow.wrong_form, slow.connections, slow.dropped,
      slow.counts.sync_errors + slow.counts.meta_errors + slow.counts.framing_errors, titles_heard,
      labels_.size(), titles_lost, lost_at_join, titles_superseded, rate_judged_, rate_outside_,
      rate_min_, rate_max_, rate_unjudged_, restarts_.size(), armed, heard, late, unheard,
      max_heard * 1000.0);
  std::fflush(stdout);
}

void Load::Report(double window, const ProcSample& before, const ProcSample& after) {
  std::vector<double> ttfb;
  std::uint64_t bytes = 0;
  std::uint64_t sync_errors = 0;
  std::uint64_t meta_errors = 0;
  std::uint64_t meta_blocks = 0;
  std::uint64_t skipped = 0;
  double slowest = -1.0;
  int below_rate = 0;
  int no_audio = 0;
  int stalled_dropped = 0;
  for (const Listener& l : listeners_) {
    if (l.kind == Kind::kIdle) {
      stalled_dropped += l.phase == Phase::kDropped ? 1 : 0;
      continue;
    }
    if (!l.check) {
      continue;
    }
    bytes += l.audio_bytes;
    const bench::CheckCounts c = l.check->Counts();
    sync_errors += c.sync_errors;
    meta_errors += c.meta_errors;
    meta_blocks += c.meta_blocks;
    skipped += c.skipped;
    if (l.ttfb >= 0) {
      ttfb.push_back(l.ttfb);
    } else {
      ++no_audio;
    }
    if (window > 0) {
      // A dropped listener's rate is what it got before it was dropped, over the whole window.
      const double kbps =
          static_cast<double>(l.window_end_bytes - l.window_start_bytes) * 8.0 / 1000.0 / window;
      if (slowest < 0 || kbps < slowest) {
        slowest = kbps;
      }
      if (kbps < o_.expect_kbps * kFullRateShare) {
        ++below_rate;
      }
    }
  }
  std::sort(ttfb.begin(), ttfb.end());
  auto quantile = [&](double q) {
    if (ttfb.empty()) {
      return -1.0;
    }
    const auto at = static_cast<std::size_t>(q * static_cast<double>(ttfb.size() - 1) + 0.5);
    return ttfb[std::min(at, ttfb.size() - 1)] * 1000.0;
  };
  double cpu_seconds = -1.0;
  double cpu_per_listener_second_us = -1.0;
  if (before.ok && after.ok && window > 0 && connected_ > 0) {
    cpu_seconds = bench::CpuSeconds(before, after);
    cpu_per_listener_second_us = cpu_seconds * 1e6 / (connected_ * window);
  }
  // The same without what the server spends with no listener at all (its source, its timers).
  double cpu_above_idle_us = -1.0;
  if (cpu_seconds >= 0 && idle_cpu_share_ >= 0) {
    cpu_above_idle_us = (cpu_seconds - idle_cpu_share_ * window) * 1e6 / (connected_ * window);
  }
  double rss_per_listener = -1.0;
  if (o_.pid > 0 && connected_ > 0) {
    rss_per_listener = static_cast<double>(peak_rss_kib_ - baseline_rss_kib_) * 1024.0 /
                       static_cast<double>(connected_);
  }

  std::fprintf(
      stderr,
      "listeners %d: connected %d, refused %d (%d by status, %d without a header in %.0f s, "
      "%d by local descriptors), dropped %d\n",
      o_.listeners, connected_, refused_, refused_by_status_, timed_out_, o_.header_timeout,
      fd_limited_, dropped_);
  std::fprintf(stderr,
               "audio bytes %" PRIu64 ", slowest %.1f kbit/s, below %.0f%% of %.0f kbit/s: %d, "
               "no audio: %d\n",
               bytes, slowest, kFullRateShare * 100, o_.expect_kbps, below_rate, no_audio);
  std::fprintf(stderr,
               "sync errors %" PRIu64 ", metadata errors %" PRIu64 " in %" PRIu64
               " blocks, bytes skipped before the first frame %" PRIu64 "\n",
               sync_errors, meta_errors, meta_blocks, skipped);
  std::fprintf(stderr, "first audio byte: median %.1f ms, p99 %.1f ms, max %.1f ms\n",
               quantile(0.5), quantile(0.99), quantile(1.0));
  if (o_.stalled > 0) {
    std::fprintf(stderr, "stalled listeners: %d of %d got their header, %d dropped\n", stalled_,
                 o_.stalled, stalled_dropped);
  }
  if (o_.pid > 0) {
    std::fprintf(stderr,
                 "server: cpu %.3f s in %.1f s window, %.2f us per listener-second (%.2f above "
                 "idle, idle %.3f cpu-s/s); rss %" PRIu64 " KiB before, peak %" PRIu64
                 " KiB, %.0f bytes per listener\n",
                 cpu_seconds, window, cpu_per_listener_second_us, cpu_above_idle_us,
                 idle_cpu_share_, baseline_rss_kib_, peak_rss_kib_, rss_per_listener);
  }
  std::printf("RESULT listeners=%d connected=%d refused=%d refused_status=%d timed_out=%d "
              "fd_limited=%d dropped=%d bytes=%" PRIu64
              " slowest_kbps=%.1f below_rate=%d no_audio=%d "
              "sync_errors=%" PRIu64 " meta_errors=%" PRIu64 " meta_blocks=%" PRIu64
              " ttfb_median_ms=%.1f ttfb_p99_ms=%.1f ttfb_max_ms=%.1f window_s=%.1f "
              "cpu_s=%.3f cpu_us_per_listener_s=%.2f cpu_us_above_idle=%.2f idle_cpu=%.4f "
              "rss_base_kib=%" PRIu64 " rss_peak_kib=%" PRIu64
              " rss_bytes_per_listener=%.0f stalled=%d stalled_streaming=%d stalled_dropped=%d\n",
              o_.listeners, connected_, refused_, refused_by_status_, timed_out_, fd_limited_,
              dropped_, bytes, slowest, below_rate, no_audio, sync_errors, meta_errors, meta_blocks,
              quantile(0.5), quantile(0.99), quantile(1.0), window, cpu_seconds,
              cpu_per_listener_second_us, cpu_above_idle_us, idle_cpu_share_, baseline_rss_kib_,
              peak_rss_kib_, rss_per_listener, o_.stalled, stalled_, stalled_dropped);
  std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    return 2;
  }
  Load load(options);
  return load.Run();
}
