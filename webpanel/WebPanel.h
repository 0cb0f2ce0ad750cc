#pragma once
// WebPanel: the administration panel object a receiver offers each complete request to, and
// the builder of the receiver's refusal pages.
//
// For now the panel serves no path: ProcessRequest answers NOT_HANDLED for every request, and
// BuildErrorPage makes a plain HTML page. The panel's own pages replace this later.
//
// Ownership: one object per request, made with std::make_shared and held by the receiver while
// the request's answer is pending. Threads: used by the pool worker serving that receiver only.

#include <memory>
#include <string>

class Request;

class WebPanel {
public:
  // The result of ProcessRequest, returned as an int.
  enum ProcessResult : int {
    HANDLED = 0,     // answered through a response of the panel's own
    NOT_HANDLED = 1, // not a panel path
    PENDING = 2,     // the answer is still open; call again later
  };

  explicit WebPanel(std::shared_ptr<Request> request);
  WebPanel(const WebPanel&) = delete;
  WebPanel& operator=(const WebPanel&) = delete;

  // Handles the request when its path is a panel path; answers a ProcessResult.
  int ProcessRequest();

  // An HTML page with `title` and `message`; an empty text is replaced by the reason phrase of
  // `code` (the code is used for nothing else). Both texts are HTML-escaped.
  std::string BuildErrorPage(int code, std::string title, std::string message);

private:
  std::shared_ptr<Request> request;
};
