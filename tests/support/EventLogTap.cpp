/*
 * Gives a test the event log as lines of text. Making a tap starts the log on first use, registers
 * a receiver and then waits for its own marker line to come through, so the tap begins at a known
 * point in the stream. After that the public methods first drain the receiver into the tap's own
 * list and then work on that list, so a line once collected can be found again by later calls.
 */
#include "support/EventLogTap.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "core/Config.h"
#include "core/Log.h"
#include "support/TestSupport.h"

namespace testsupport {

namespace {

void StartLogOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    const TempDir& folder = ProcessTempDir();
    Config::Get("ScreenLog", true)->SetValue("false");
    Config::Get("PidFile", true)->SetValue("0");
    Log::SetFile(folder.file("quillmoor.log"), folder.file("quillmoor-w3c.log"));
    // The log thread reads the configuration: end it before the statics go, including on a
    // scenario's std::exit.
    std::atexit([] { Log::Stop(); });
  });
}

} // namespace

EventLogTap::EventLogTap() {
  StartLogOnce();
  // The receiver has to exist before the marker is written, or the wait below could miss it.
  id_ = Log::AddLogReceiver(Log::LogType::EVENT_LOG);
  // Messages queued before the tap may still be on their way; a marker written now shows where
  // this tap's lines begin.
  static std::atomic<int> taps{0};
  // The running number keeps markers apart, since the log folds identical messages.
  const std::string marker = "event log tap " + std::to_string(taps.fetch_add(1));
  LogWrite(Log::Level::NORMAL) << marker << std::endl;
  WaitFor(
      [&] {
        for (const auto& line : Log::QueryLog(id_, Log::LogType::EVENT_LOG)) {
          // The text is compared at the line's end because a time stamp precedes it. The size test
          // comes first, as the subtraction would wrap on a shorter line.
          if (line.size() >= marker.size() &&
              line.compare(line.size() - marker.size(), marker.size(), marker) == 0) {
            return true;
          }
        }
        return false;
      },
      std::chrono::seconds(5));
}

EventLogTap::~EventLogTap() { Log::RemoveLogReceiver(id_, Log::LogType::EVENT_LOG); }

void EventLogTap::Drain() {
  for (auto& line : Log::QueryLog(id_, Log::LogType::EVENT_LOG)) {
    lines_.push_back(std::move(line));
  }
}

std::vector<std::string> EventLogTap::Lines() {
  Drain();
  return lines_;
}

// The search starts at the oldest line, so one collected before the call matches at once.
std::string EventLogTap::WaitForLine(const std::string& text, std::chrono::milliseconds timeout) {
  std::string found;
  WaitFor(
      [&] {
        Drain();
        for (const auto& line : lines_) {
          if (line.find(text) != std::string::npos) {
            found = line;
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

int EventLogTap::Count(const std::string& text) {
  Drain();
  int n = 0;
  for (const auto& line : lines_) {
    // A line that holds the text twice still counts once.
    if (line.find(text) != std::string::npos) {
      ++n;
    }
  }
  return n;
}

} // namespace testsupport
