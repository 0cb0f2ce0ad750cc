#include "core/Log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "core/Config.h"
#include "core/OSTools.h"
#include "core/Service.h"
#include "core/Version.h"
#include "core/concurrent_queue.h"
#include "core/spinlock.h"

namespace {

constexpr std::size_t kBacklogLines = 20;
constexpr auto kStatusRefresh = std::chrono::milliseconds(500);
// Lines that come in a burst are written together, at most one pass this often.
constexpr auto kPassPause = std::chrono::milliseconds(10);
constexpr std::size_t kFileNameBuffer = 128;
constexpr std::size_t kStampBuffer = 64;
constexpr const char* kStampFormat = "%m/%d/%Y@%H:%M:%S";
constexpr const char* kNoFile = "0";
constexpr const char* kW3CFields =
    "#Fields: date time s-ip s-dns c-ip c-dns cs-username cs-method cs-uri-stem cs-uri-query "
    "sc-status sc-bytes time-taken cs-version cs(User-Agent) x-metatitle";
constexpr const char* kNotPlainFile = "not a plain file";
constexpr const char* kBannerRule = "/**************************************************/";
constexpr const char* kBannerTagline = "/** Live audio streaming over HTTP, ICY and TLS";

using Message = std::pair<long, std::string>;
using Record = std::pair<long, Log::ReceiverStats>;
using Subscribers = std::map<int, std::list<std::string>>;

long Now() { return static_cast<long>(::time(nullptr)); }

bool ScreenLogOn() { return Config::Truth("ScreenLog"); }

// strftime of one time, in local time or UTC.
std::string FormatTime(time_t when, const char* format, bool utc) {
  struct tm parts {};
  if (utc) {
    gmtime_r(&when, &parts);
  } else {
    localtime_r(&when, &parts);
  }
  char buffer[kStampBuffer];
  const std::size_t length = std::strftime(buffer, sizeof buffer, format, &parts);
  return std::string(buffer, length);
}

// A file name with date patterns names the file of the current period; a pattern whose
// expansion does not fit is used as it stands, so the lines still land somewhere predictable.
std::string ExpandFileName(const std::string& pattern, bool utc) {
  if (pattern.find('%') == std::string::npos) {
    return pattern;
  }
  const time_t now = ::time(nullptr);
  struct tm parts {};
  if (utc) {
    gmtime_r(&now, &parts);
  } else {
    localtime_r(&now, &parts);
  }
  char buffer[kFileNameBuffer];
  const std::size_t length = std::strftime(buffer, sizeof buffer, pattern.c_str(), &parts);
  if (length == 0) {
    return pattern;
  }
  return std::string(buffer, length);
}

// Creates the folders a file name passes through; failures show later, when the open fails.
void MakeParentFolders(const std::string& name) {
  for (char separator : {'\\', '/'}) {
    for (std::size_t pos = name.find(separator); pos != std::string::npos;
         pos = name.find(separator, pos + 1)) {
      system_mkdir(name.substr(0, pos).c_str());
    }
  }
}

// A log file kept open between lines: each line costs one write, and a process out of
// descriptors still records that it is. The file is opened again when its expanded name
// changes (a date pattern's next period) or when that name no longer leads to it (rotated or
// removed); until a new open succeeds, lines go on to the file already open. A name is never
// opened through a symbolic link, nor as anything but a plain file: a server run as root in a
// folder others can write would otherwise append to whatever file they point it at.
class LogFile {
public:
  LogFile() = default;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  ~LogFile() { Close(); }

  // Whether a file is open for `name` after the checks above.
  bool Open(const std::string& name) {
    if (fd >= 0 && name == open_name && still_named()) {
      return true;
    }
    MakeParentFolders(name);
    // Non-blocking: a FIFO put there must not hold the log thread.
    int fresh = ::open(name.c_str(),
                       O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
    std::string reason = fresh < 0 ? socket_strerror(errno) : std::string();
    struct stat info {};
    if (fresh >= 0 && (::fstat(fresh, &info) != 0 || !S_ISREG(info.st_mode))) {
      ::close(fresh);
      fresh = -1;
      reason = kNotPlainFile;
    }
    if (fresh < 0) {
      refused(name, reason);
      return fd >= 0;
    }
    Close();
    fd = fresh;
    open_name = name;
    refused_name.clear();
    return true;
  }

  // Whether the open file holds nothing yet (also after someone emptied it).
  bool Empty() const {
    struct stat info {};
    return fd >= 0 && ::fstat(fd, &info) == 0 && info.st_size == 0;
  }

  void Write(const std::string& text) {
    std::size_t done = 0;
    while (fd >= 0 && done < text.size()) {
      const ssize_t r = ::write(fd, text.data() + done, text.size() - done);
      if (r < 0 && errno == EINTR) {
        continue;
      }
      if (r <= 0) {
        return;
      }
      done += static_cast<std::size_t>(r);
    }
  }

  void Close() {
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
    }
  }

private:
  // A link put in the file's place is not the file.
  bool still_named() const {
    struct stat named {};
    struct stat held {};
    return ::lstat(open_name.c_str(), &named) == 0 && ::fstat(fd, &held) == 0 &&
           named.st_dev == held.st_dev && named.st_ino == held.st_ino;
  }

  // Told once for each name, until a name opens again.
  void refused(const std::string& name, const std::string& reason) {
    if (name == refused_name) {
      return;
    }
    refused_name = name;
    LogWrite(Log::Level::NORMAL) << "WARNING: The log file " << name << " was not opened ("
                                 << reason
                                 << "): a log is never written through a link or into anything "
                                    "but a plain file"
                                 << (fd >= 0 ? "; its lines go on to the file already open." : ".")
                                 << std::endl;
  }

  int fd = -1;
  std::string open_name;
  std::string refused_name;
};

// The log's process-wide state. Producers touch only the two queues and the level; the
// rest belongs to the log thread except where a lock is named.
struct LogState {
  std::atomic<Log::Level> log_level{Log::Level::NORMAL};
  std::atomic<bool> pause{false};
  std::atomic<bool> stop{false};
  std::atomic<bool> running{false};
  std::atomic<Log::StatusSource> status_source{nullptr};
  bool started = false; // main thread only
  std::thread log_thread;
  std::string log_file = "quillmoor.log";
  std::string w3clog_file = "quillmoor-w3c.log";
  std::atomic<bool> keeps_records{true};
  LogFile event_file; // log thread only
  LogFile w3c_file;   // log thread only
  concurrent_queue<Message> log_buff;
  concurrent_queue<Record> w3c_buff;
  std::uint64_t rlogsz = 0;
  spinlock log_lock;          // pause_message
  spinlock log_receiver_lock; // last_log_entries and both subscriber maps
  std::string last_message;
  std::uint64_t last_message_count = 0;
  std::string pause_message;
  std::string last_rcv_bitrate;
  std::string last_snd_bitrate;
  Subscribers log_service_clients;
  Subscribers w3clog_service_clients;
  std::list<std::string> last_log_entries;
  // The log thread's sleep: producers wake it only while it sleeps, so a line costs a system
  // call only when it ends a quiet spell.
  std::mutex wake_mutex;
  std::condition_variable wake;
  std::atomic<bool> asleep{false};
};

LogState& State() {
  // Never destroyed: threads that outlive main's return may still queue messages.
  static LogState* state = new LogState;
  return *state;
}

void WakeLogThread(LogState& s) {
  // Pairs with the fence in SleepUntilWork: either the sleeper finds the work, or this finds it
  // asleep.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (!s.asleep.load()) {
    return;
  }
  std::lock_guard<std::mutex> guard(s.wake_mutex);
  s.wake.notify_one();
}

bool StatusLineShown(LogState& s) {
  return !Service::IsService() && s.status_source.load() != nullptr && Config::Truth("RealtimeLog");
}

// Sleeps until a line or record is queued, the stop, or `until` (when given) has passed.
void SleepUntilWork(LogState& s, const std::chrono::steady_clock::time_point* until) {
  std::unique_lock<std::mutex> lock(s.wake_mutex);
  s.asleep.store(true);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (s.log_buff.size() == 0 && s.w3c_buff.size() == 0 && !s.stop.load()) {
    if (until == nullptr) {
      s.wake.wait(lock);
    } else {
      s.wake.wait_until(lock, *until);
    }
  }
  s.asleep.store(false);
}

Subscribers& Registry(Log::LogType type) {
  return type == Log::LogType::W3C_LOG ? State().w3clog_service_clients
                                       : State().log_service_clients;
}

// Access record fields come from clients and encoders: a line end or other control byte
// would forge records, so control bytes are written as two-digit "\xHH" escapes and the
// backslash itself as "\\", which keeps every escape readable one way.
std::string EscapeControls(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// An unquoted field: a blank would shift every following field, and a quote would open a
// quoted field for readers that honour quotes.
std::string W3CBare(const std::string& text) {
  std::string escaped = EscapeControls(text);
  std::string out;
  out.reserve(escaped.size());
  for (char c : escaped) {
    if (c == ' ') {
      out += '+';
    } else if (c == '"') {
      out += "\\x22";
    } else {
      out += c;
    }
  }
  return out;
}

std::string W3COrDash(const std::string& text) { return text.empty() ? "-" : text; }

std::string W3CQuoted(const std::string& text) {
  if (text.empty()) {
    return "-";
  }
  return '"' + Log::w3c_escape_quote(EscapeControls(text)) + '"';
}

} // namespace

void Log::Init(std::string file) {
  State().log_file = std::move(file);
  if (Service::IsService()) {
    return;
  }
  std::cout << kBannerRule << std::endl;
  std::cout << quillmoor::BannerLine() << std::endl;
  std::cout << "/**" << std::endl;
  std::cout << kBannerTagline << std::endl;
  std::cout << "/**" << std::endl;
  std::cout << kBannerRule << std::endl;
}

void Log::SetFile(std::string log_file, std::string w3c_file) {
  LogState& s = State();
  // The names belong to the log thread once it runs, and it is never restarted.
  if (s.started) {
    return;
  }
  s.started = true;
  if (!log_file.empty()) {
    s.log_file = std::move(log_file);
  }
  if (!w3c_file.empty()) {
    s.w3clog_file = std::move(w3c_file);
  }
  s.keeps_records.store(s.w3clog_file != kNoFile);
  s.log_thread = std::thread(&Log::Update);

  WriteString("PID: " + std::to_string(::getpid()));
}

void Log::Stop() {
  LogState& s = State();
  s.stop.store(true);
  WakeLogThread(s);
  if (s.log_thread.joinable()) {
    s.log_thread.join();
  }
}

bool Log::IsRunning() { return State().running.load(); }

Log::Level Log::GetLevel() { return State().log_level.load(); }

void Log::SetLevel(Level level) { State().log_level.store(level); }

void Log::WriteString(std::string text) {
  LogState& s = State();
  s.log_buff.push(Message(Now(), std::move(text)));
  WakeLogThread(s);
}

void Log::LogReceiver(ReceiverStats stats) {
  LogState& s = State();
  if (!s.keeps_records.load(std::memory_order_relaxed)) {
    return;
  }
  s.w3c_buff.push(Record(Now(), std::move(stats)));
  WakeLogThread(s);
}

bool Log::KeepsAccessRecords() { return State().keeps_records.load(std::memory_order_relaxed); }

void Log::Pause(bool pause, std::string text) {
  LogState& s = State();
  s.pause.store(pause);
  std::lock_guard<spinlock> guard(s.log_lock);
  s.pause_message = std::move(text);
}

int Log::AddLogReceiver(LogType type) {
  LogState& s = State();
  std::lock_guard<spinlock> guard(s.log_receiver_lock);
  Subscribers& subscribers = Registry(type);
  int id = 0;
  while (subscribers.count(id) != 0) {
    ++id;
  }
  subscribers[id] = s.last_log_entries;
  return id;
}

std::list<std::string> Log::QueryLog(int id, LogType type) {
  LogState& s = State();
  std::list<std::string> lines;
  bool found = false;
  {
    std::lock_guard<spinlock> guard(s.log_receiver_lock);
    Subscribers& subscribers = Registry(type);
    auto it = subscribers.find(id);
    if (it != subscribers.end()) {
      lines.swap(it->second);
      found = true;
    }
  }
  if (!found) {
    throw std::out_of_range("map::at");
  }
  return lines;
}

void Log::RemoveLogReceiver(int id, LogType type) {
  std::lock_guard<spinlock> guard(State().log_receiver_lock);
  Registry(type).erase(id);
}

std::string Log::w3c_escape_quote(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '"') {
      out += '"';
    }
  }
  return out;
}

void Log::Update() {
  LogState& s = State();
  s.running.store(true);
  SetThreadName("Log Thread");
  if (!Service::IsService() && ScreenLogOn()) {
    std::cout << "Event Log:" << std::endl;
  }

  auto next_refresh = std::chrono::steady_clock::now() + kStatusRefresh;
  for (;;) {
    bool wrote_lines = false;
    bool took_work = false;
    Message message;
    while (s.log_buff.try_pop(message)) {
      took_work = true;
      std::string text = std::move(message.second);
      printable_filter(text);
      const std::string stamp = "[" + FormatTime(message.first, kStampFormat, false) + "] ";
      if (text != s.last_message) {
        if (s.last_message_count > 0) {
          const std::string repeat =
              stamp + "Last message repeated " + std::to_string(s.last_message_count) + " times";
          to_screen(repeat);
          to_file(repeat);
          s.last_message_count = 0;
        }
        s.last_message = text;
        const std::string line = stamp + text;
        to_screen(line);
        to_file(line);
        wrote_lines = true;
      } else {
        ++s.last_message_count;
      }
    }

    if (!s.w3clog_file.empty() && s.w3clog_file != kNoFile) {
      Record record;
      while (s.w3c_buff.try_pop(record)) {
        took_work = true;
        to_w3c_file(static_cast<time_t>(record.first), std::move(record.second));
      }
    } else {
      s.w3c_buff.clear();
    }

    if (s.stop.load()) {
      if (s.log_buff.empty() && s.w3c_buff.empty()) {
        break;
      }
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_refresh) {
      RLog(true);
      next_refresh = now + kStatusRefresh;
    } else if (wrote_lines) {
      RLog(false);
    }
    if (took_work) {
      // More of a burst is likely on its way: it is taken in one pass a little later.
      std::this_thread::sleep_for(kPassPause);
      continue;
    }
    // Nothing came: without a status line to refresh, sleep until something is queued.
    if (StatusLineShown(s)) {
      SleepUntilWork(s, &next_refresh);
    } else {
      SleepUntilWork(s, nullptr);
    }
  }

  s.event_file.Close();
  s.w3c_file.Close();
  std::cout << "Logging Thread shutting down" << std::endl;
  s.running.store(false);
}

void Log::to_screen(std::string line) {
  if (Service::IsService() || !ScreenLogOn()) {
    return;
  }
  const std::size_t width = State().rlogsz + 1;
  if (line.size() < width) {
    line.append(width - line.size(), ' ');
  }
  std::cout << '\r' << line << '\n' << std::flush;
}

void Log::to_file(std::string line) {
  LogState& s = State();
  {
    std::lock_guard<spinlock> guard(s.log_receiver_lock);
    s.last_log_entries.push_back(line);
    while (s.last_log_entries.size() > kBacklogLines) {
      s.last_log_entries.pop_front();
    }
  }

  if (!s.log_file.empty() && s.log_file != kNoFile &&
      s.event_file.Open(ExpandFileName(s.log_file, false))) {
    s.event_file.Write(line + '\n');
  }

  std::lock_guard<spinlock> guard(s.log_receiver_lock);
  for (auto& subscriber : s.log_service_clients) {
    subscriber.second.push_back(line);
  }
}

void Log::SetStatusSource(StatusSource source) { State().status_source.store(source); }

void Log::RLog(bool refresh) {
  LogState& s = State();
  const StatusSource source = s.status_source.load();
  if (Service::IsService() || source == nullptr || !Config::Truth("RealtimeLog")) {
    return;
  }
  const bool paused = s.pause.load();
  StatusFigures figures;
  if (!source(refresh && !paused, figures)) {
    return;
  }
  std::string text;
  if (paused) {
    {
      std::lock_guard<spinlock> guard(s.log_lock);
      text = s.pause_message;
    }
    if (text.empty()) {
      return;
    }
  } else {
    if (refresh) {
      s.last_rcv_bitrate = DataSizeToString(figures.source_bitrate, true);
      s.last_snd_bitrate = DataSizeToString(figures.receiver_bitrate, true);
    }
    text = "<Status> Sources: " + std::to_string(figures.sources) +
           " Nodes: " + std::to_string(figures.receivers) +
           " (Unique: " + std::to_string(figures.unique_receivers) + ") Tx: " + s.last_rcv_bitrate +
           "<->" + s.last_snd_bitrate;
  }
  std::string drawn = text;
  if (drawn.size() < s.rlogsz) {
    drawn.append(s.rlogsz - drawn.size(), ' ');
  }
  s.rlogsz = text.size();
  std::cout << '\r' << drawn << std::flush;
}

void Log::to_w3c_file(time_t when, ReceiverStats stats) {
  const std::string date = FormatTime(when, "%Y-%m-%d", true);
  const std::string clock = FormatTime(when, "%H:%M:%S", true);
  LogState& s = State();
  if (!s.w3c_file.Open(ExpandFileName(s.w3clog_file, true))) {
    return;
  }
  if (s.w3c_file.Empty()) {
    std::ostringstream header;
    header << quillmoor::W3CSoftwareLine() << '\n'
           << "#Version: 1.0\n"
           << "#Date: " << date << ' ' << clock << '\n'
           << kW3CFields << '\n';
    s.w3c_file.Write(header.str());
  }

  std::ostringstream line;
  line.imbue(std::locale::classic());
  line << date << ' ' << clock << ' ' << W3CBare(stats.s_ip) << ' ' << W3CBare(stats.s_dns) << ' '
       << W3CBare(stats.c_ip) << ' ' << W3CBare(stats.c_dns) << ' '
       << W3COrDash(W3CBare(stats.cs_username)) << ' ' << W3CBare(stats.cs_method) << ' '
       << W3CBare(stats.cs_uri_stem) << ' ' << W3COrDash(W3CBare(stats.cs_uri_query)) << ' '
       << stats.sc_status << ' ' << stats.sc_bytes << ' ' << std::fixed << std::setprecision(0)
       << stats.time_taken << ' ' << '"' << w3c_escape_quote(EscapeControls(stats.cs_version))
       << '"' << ' ' << W3CQuoted(stats.user_agent) << ' ' << W3CQuoted(stats.metatitle) << '\n';
  s.w3c_file.Write(line.str());
}

LogWrite::LogWrite(Log::Level level)
    : suppressed(static_cast<std::uint32_t>(Log::GetLevel()) > static_cast<std::uint32_t>(level)) {}

LogWrite::~LogWrite() { HandOver(); }

LogWrite& LogWrite::operator<<(std::ostream& (*manip)(std::ostream&)) {
  if (suppressed) {
    return *this;
  }
  if (!stream) {
    stream = std::make_shared<std::ostringstream>();
  }
  if (manip == static_cast<std::ostream& (*)(std::ostream&)>(std::endl)) {
    HandOver();
  } else {
    manip(*stream);
  }
  return *this;
}

void LogWrite::HandOver() {
  if (stream) {
    Log::WriteString(stream->str());
    stream.reset();
  }
}
