#include "support/EventLogTap.h"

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
    // Lives until the process ends, like the log thread that writes into it.
    static TempDir folder;
    Config::Get("ScreenLog", true)->SetValue("false");
    Config::Get("PidFile", true)->SetValue("0");
    Log::SetFile(folder.file("quillmoor.log"), folder.file("quillmoor-w3c.log"));
  });
}

}  // namespace

EventLogTap::EventLogTap() {
  StartLogOnce();
  id_ = Log::AddLogReceiver(Log::LogType::EVENT_LOG);
  // A new subscriber starts with the recent backlog; only later lines belong to this tap.
  Log::QueryLog(id_, Log::LogType::EVENT_LOG);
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
    if (line.find(text) != std::string::npos) {
      ++n;
    }
  }
  return n;
}

}  // namespace testsupport
