#include "webpanel/WebPanel.h"

#include <utility>

#include "core/OSTools.h"
#include "server/Request.h"
#include "server/Response.h"

namespace {

// The phrase of the status table, or a neutral text for a code it lacks.
std::string ReasonPhrase(int code) {
  auto it = Response::respMsg.find(code);
  if (it == Response::respMsg.end()) {
    return "Error";
  }
  return it->second;
}

} // namespace

WebPanel::WebPanel(std::shared_ptr<Request> request_) : request(std::move(request_)) {}

int WebPanel::ProcessRequest() { return NOT_HANDLED; }

std::string WebPanel::BuildErrorPage(int code, std::string title, std::string message) {
  if (title.empty()) {
    title = ReasonPhrase(code);
  }
  if (message.empty()) {
    message = ReasonPhrase(code);
  }
  title = html_encode(title);
  message = html_encode(message);
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + title +
         "</title></head>\n<body><div class=\"message\"><h1>" + title + "</h1><p>" + message +
         "</p></div></body></html>\n";
}
