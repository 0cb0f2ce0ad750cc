#pragma once
// Reads what the event log writes. The log thread is started once per process, writing its
// files into a private temporary folder (no pid file, nothing on the console); a tap then
// collects every line queued after it was made. The log folds a run of identical messages into
// one line.

#include <chrono>
#include <string>
#include <vector>

namespace testsupport {

class EventLogTap {
public:
  EventLogTap();
  ~EventLogTap();
  EventLogTap(const EventLogTap&) = delete;
  EventLogTap& operator=(const EventLogTap&) = delete;

  // Every line collected so far (each begins with the log's time stamp).
  std::vector<std::string> Lines();
  // Waits until a collected line contains `text`; answers that line, or "" after the timeout.
  std::string WaitForLine(const std::string& text, std::chrono::milliseconds timeout);
  // Number of collected lines that contain `text`.
  int Count(const std::string& text);

private:
  void Drain();

  int id_;
  std::vector<std::string> lines_;
};

} // namespace testsupport
