#pragma once
// The event log, the access log and the message builder every subsystem logs through.
//
// `Log` is a process-wide service of static operations. Producers on any thread only queue:
// `Log::WriteString` (one event message) and `Log::LogReceiver` (one access record) take a
// queue's spin lock for the append and never wait for output. One thread of the log's own
// (started by `Log::SetFile`, ended by `Log::Stop`) takes both queues apart and is the only
// writer of the console lines, the status line, the event log file and the access log file.
//
// Start-up order: `Log::Init` (banner) before anything is logged, `Log::SetFile` once after the
// configuration is loaded, `Log::Stop` last, after every other subsystem has stopped; it drains
// both queues before it returns.

#include <cstdint>
#include <ctime>
#include <list>
#include <memory>
#include <sstream>
#include <string>

class Log {
public:
  enum class Level : std::uint32_t {
    DEBUG = 1,  // written only while the current level is 1
    NORMAL = 2, // always written
  };

  // Selects a subscriber registry of the live log.
  enum class LogType : int {
    EVENT_LOG = 0,
    W3C_LOG = 1,
  };

  // One access event of a client connection, filled by the receiver side and copied by value.
  struct ReceiverStats {
    std::string s_ip;         // local address of the connection
    std::string s_dns;        // configured host name
    std::string c_ip;         // client address
    std::string c_dns;        // client host name (the address until resolved)
    std::string cs_username;  // user name of the request's credentials
    std::string cs_method;    // request method
    std::string cs_uri_stem;  // request path
    std::string cs_uri_query; // query string with its leading "?"
    double seconds_since_start = 0;
    std::uint16_t sc_status = 0;
    std::uint64_t sc_bytes = 0;
    double time_taken = 0;  // whole seconds since the previous record (or the accept)
    std::string cs_version; // protocol and version of the response
    std::string user_agent;
    std::string metatitle; // song title last logged for this receiver
  };

  // Sets the event log file name; prints the start banner unless the process is a daemon.
  // Main thread, before anything is logged.
  static void Init(std::string file);
  // Sets the file names (an empty argument keeps the current one), starts the log thread and
  // logs the process id. Called once.
  static void SetFile(std::string log_file, std::string w3c_file);
  // Asks the log thread to end and waits until it has written everything queued.
  static void Stop();
  static bool IsRunning();

  static Level GetLevel();
  // Only the configuration watch changes the level.
  static void SetLevel(Level level);

  // Queues one message with the current time. Any thread; never waits for output.
  static void WriteString(std::string text);
  // Queues one access record with the current time. Any thread.
  static void LogReceiver(ReceiverStats stats);
  // Whether access records are written at all: with the access log off, callers need not build
  // them.
  static bool KeepsAccessRecords();

  // While paused the status line shows `text` instead of the statistics (nothing when empty).
  static void Pause(bool pause, std::string text);

  // The figures of the console's status line.
  struct StatusFigures {
    std::uint64_t sources = 0;
    std::uint64_t receivers = 0;
    std::uint64_t unique_receivers = 0;
    std::uint64_t source_bitrate = 0;   // bits per second; filled only when asked for
    std::uint64_t receiver_bitrate = 0; // bits per second; filled only when asked for
  };
  // Fills the figures (the rates only with `with_rates`) and answers true, or answers false
  // while there is nothing to show yet; then no status line is drawn. Log thread.
  using StatusSource = bool (*)(bool with_rates, StatusFigures& figures);
  // Set by the top layer at start; without one there is no status line.
  static void SetStatusSource(StatusSource source);

  // Live log subscribers. A new subscriber starts with the last 20 lines pending; QueryLog
  // answers and empties its pending lines and throws std::out_of_range for an unknown id.
  // Guarded by the log's receiver lock; any thread.
  static int AddLogReceiver(LogType type);
  static std::list<std::string> QueryLog(int id, LogType type);
  static void RemoveLogReceiver(int id, LogType type);

  // A copy of `text` with every double quote doubled (access log quoting).
  static std::string w3c_escape_quote(const std::string& text);

private:
  // Log thread only.
  static void Update();
  static void to_screen(std::string line);
  static void to_file(std::string line);
  static void RLog(bool refresh);
  static void to_w3c_file(time_t when, ReceiverStats stats);
};

// The builder of one log statement:
//   LogWrite(Log::Level::NORMAL) << "text " << value << std::endl;
// Decides at construction whether the statement is wanted at the current level; a suppressed
// builder formats nothing and makes no stream. Each std::endl hands one message to
// Log::WriteString; text left after the last one is handed over by the destructor. Used in
// place on the thread of the statement; never copied.
class LogWrite {
public:
  explicit LogWrite(Log::Level level);
  ~LogWrite();
  LogWrite(const LogWrite&) = delete;
  LogWrite& operator=(const LogWrite&) = delete;

  template <typename T> LogWrite& operator<<(const T& value) {
    if (suppressed) {
      return *this;
    }
    if (!stream) {
      stream = std::make_shared<std::ostringstream>();
    }
    *stream << value;
    return *this;
  }

  LogWrite& operator<<(std::ostream& (*manip)(std::ostream&));

private:
  void HandOver();

  std::shared_ptr<std::ostringstream> stream;
  bool suppressed;
};
