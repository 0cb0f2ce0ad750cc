#include "core/Log.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "core/Service.h"
#include "core/Version.h"
#include "core/concurrent_queue.h"
#include "core/spinlock.h"
#include "stream/MountList.h"
#include "stream/SourceList.h"

namespace {

constexpr std::size_t kBacklogLines = 20;
constexpr int kPassesPerRefresh = 49;
constexpr auto kPassPause = std::chrono::milliseconds(10);
constexpr std::size_t kFileNameBuffer = 128;
constexpr const char* kStampFormat = "%m/%d/%Y@%H:%M:%S";
constexpr const char* kDefaultPidFile = "quillmoor.pid";
constexpr const char* kBannerRule = "/**************************************************/";
constexpr const char* kBannerTagline = "/** Live audio streaming over HTTP, ICY and TLS";

using Message = std::pair<long, std::string>;
using Record = std::pair<long, Log::ReceiverStats>;
using Subscribers = std::map<int, std::list<std::string>>;

// The log's process-wide state. Producers touch only the two queues and the level; the
// rest belongs to the log thread except where a lock is named.
struct LogState {
  std::atomic<Log::Level> log_level{Log::Level::NORMAL};
  std::atomic<bool> pause{false};
  std::atomic<bool> stop{false};
  std::atomic<bool> running{false};
  std::thread log_thread;
  std::string log_file = "quillmoor.log";
  std::string w3clog_file = "quillmoor-w3c.log";
  concurrent_queue<Message> log_buff;
  concurrent_queue<Record> w3c_buff;
  std::uint64_t rlogsz = 0;
  spinlock log_lock;           // pause_message
  spinlock log_receiver_lock;  // last_log_entries and both subscriber maps
  std::string last_message;
  std::uint64_t last_message_count = 0;
  std::string pause_message;
  std::string last_rcv_bitrate;
  std::string last_snd_bitrate;
  Subscribers log_service_clients;
  Subscribers w3clog_service_clients;
  std::list<std::string> last_log_entries;
};

LogState& State() {
  // Never destroyed: threads that outlive main's return may still queue messages.
  static LogState* state = new LogState;
  return *state;
}

Subscribers& Registry(Log::LogType type) {
  return type == Log::LogType::W3C_LOG ? State().w3clog_service_clients
                                       : State().log_service_clients;
}

long Now() { return static_cast<long>(::time(nullptr)); }

}  // namespace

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
  if (!log_file.empty()) {
    s.log_file = std::move(log_file);
  }
  if (!w3c_file.empty()) {
    s.w3clog_file = std::move(w3c_file);
  }
  s.log_thread = std::thread(&Log::Update);

  const std::string pid = std::to_string(::getpid());
  WriteString("PID: " + pid);

  std::string pid_file = kDefaultPidFile;
  if (pid_file == "0") {
    return;
  }
  if (pid_file.empty()) {
    pid_file = kDefaultPidFile;
  }
  std::ofstream out(pid_file, std::ios::out | std::ios::trunc);
  if (out) {
    out << pid;
  }
}

void Log::Stop() {
  LogState& s = State();
  s.stop.store(true);
  if (s.log_thread.joinable()) {
    s.log_thread.join();
  }
}

bool Log::IsRunning() { return State().running.load(); }

Log::Level Log::GetLevel() { return State().log_level.load(); }

void Log::SetLevel(Level level) { State().log_level.store(level); }

void Log::WriteString(std::string text) { State().log_buff.push(Message(Now(), std::move(text))); }

void Log::LogReceiver(ReceiverStats stats) { State().w3c_buff.push(Record(Now(), std::move(stats))); }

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
  while (!s.stop.load()) {
    Message message;
    while (s.log_buff.try_pop(message)) {
      to_file(message.second);
    }
    std::this_thread::sleep_for(kPassPause);
  }
  s.running.store(false);
}

void Log::to_screen(std::string) {}

void Log::to_file(std::string line) {
  LogState& s = State();
  std::lock_guard<spinlock> guard(s.log_receiver_lock);
  s.last_log_entries.push_back(line);
  while (s.last_log_entries.size() > kBacklogLines) {
    s.last_log_entries.pop_front();
  }
}

void Log::RLog(bool) {}

void Log::to_w3c_file(time_t, ReceiverStats) {}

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
