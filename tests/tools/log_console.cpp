// Starts the event log the way the server does and changes its console settings on command,
// so that a test can watch the console in a real terminal.
//
// Usage: qm_tool_log_console   (in the folder that receives quillmoor.log)
// Commands on standard input, one per line:
//   log <text>            logs <text> at the normal level
//   screen on|off         sets ScreenLog
//   realtime on|off       sets RealtimeLog
//   pause <text>          pauses the status line with <text>; "resume" ends the pause
//   quit                  stops the registries and the log, and ends (also at end of input)

#include <iostream>
#include <string>

#include "core/Config.h"
#include "core/Log.h"
#include "process/Hooks.h"
#include "stream/MountList.h"

int main() {
  Hooks::Install();
  Log::Init("quillmoor.log");
  Log::SetFile(Config::Text("LogFile"), Config::Text("W3CLogFile"));
  MountList::Init();

  std::string line;
  while (std::getline(std::cin, line)) {
    const auto blank = line.find(' ');
    const std::string command = line.substr(0, blank);
    const std::string rest = blank == std::string::npos ? "" : line.substr(blank + 1);
    if (command == "log") {
      LogWrite(Log::Level::NORMAL) << rest << std::endl;
    } else if (command == "screen") {
      Config::Get("ScreenLog", true)->SetValue(rest == "on");
    } else if (command == "realtime") {
      Config::Get("RealtimeLog", true)->SetValue(rest == "on");
    } else if (command == "pause") {
      Log::Pause(true, rest);
    } else if (command == "resume") {
      Log::Pause(false, "");
    } else if (command == "quit") {
      break;
    }
  }
  MountList::SignalStop();
  MountList::WaitForStop();
  Log::Stop();
  return 0;
}
