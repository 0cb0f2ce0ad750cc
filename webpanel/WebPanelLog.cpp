// The live event log: the Event Log page and the open-ended tail that its frame shows.

#include <memory>
#include <string>
#include <vector>

#include "core/Log.h"
#include "server/Request.h"
#include "server/Response.h"
#include "server/Socket.h"
#include "webpanel/WebPanel.h"

namespace {

constexpr const char* kLogTitle = "Quillmoor Administration - Log";
constexpr const char* kTailPath = "/admin/tail/log";
// The tail's lines carry outside text (user agents, paths, titles): the browser must show them
// as text and never guess another type.
constexpr const char* kTailType = "text/plain; charset=UTF-8";
constexpr unsigned short kOk = 200;

} // namespace

void WebPanel::send_log_page() {
  head_extra << "<script type=\"text/javascript\">\n" << FileMarkup("log-ready.js") << "</script>";
  // Scrolls the frame down by 10 pixels every 10 ms; the browser stops it at the end of the text.
  Html body = "<script type=\"text/javascript\">\n";
  body << FileMarkup("log-scroll.js") << "</script>"
       << "<h2 style=\"width: 90%; margin: 50px auto; display: block; height: 500px\">Event Log:"
       << "<iframe src=\"" << kTailPath
       << "\" width=\"100%\" height=\"100%\" id=\"log_window\" "
          "style=\"margin: 0 auto; display: block;\"></iframe></h2>";
  page_wrap(body, kLogTitle, kOk);
}

int WebPanel::log_page() {
  send_log_page();
  return HANDLED;
}

int WebPanel::send_log_tail() {
  if (!response) {
    log_receiver_id = Log::AddLogReceiver(Log::LogType::EVENT_LOG);
    response = std::make_shared<Response>(request, kOk, "");
    response->SetHeader("Content-Type", kTailType);
    response->SetHeader("X-Content-Type-Options", "nosniff");
    response->SendHeader("");
    // A HEAD request gets the header alone.
    if (request->Method() == Request::RequestMethod::HEAD) {
      response->Flush();
      return HANDLED;
    }
  }
  std::vector<char> lines;
  for (const std::string& line : Log::QueryLog(log_receiver_id, Log::LogType::EVENT_LOG)) {
    lines.insert(lines.end(), line.begin(), line.end());
    lines.push_back('\r');
    lines.push_back('\n');
  }
  if (!lines.empty()) {
    response->Buffer(&lines, 0, lines.size());
  }
  return response->SendBuffer() == SOCKET_ERROR ? HANDLED : PENDING;
}
