#pragma once
// One panel request over a connected socket pair: the request text is written by the peer end,
// parsed by a real Request, and a WebPanel is made on it; the peer end then reads exactly what a
// client would receive.

#include <memory>
#include <string>

#include "webpanel/WebPanel.h"

class Request;
class Socket;

namespace testsupport {

class PanelExchange {
public:
  // With `read_body`, a POST's body is read along with its header (as the receiver does once
  // the panel asks for it); without, it is left in the connection.
  explicit PanelExchange(const std::string& request_text, bool read_body = true);
  // The body steps a receiver runs after NEEDS_BODY, until the body is whole or fails.
  void ReadBody();
  ~PanelExchange();
  PanelExchange(const PanelExchange&) = delete;
  PanelExchange& operator=(const PanelExchange&) = delete;

  // Everything received so far.
  std::string Received();
  // Closes the client end, as a client that goes away does.
  void ClosePeer();

  std::shared_ptr<Socket> socket;
  std::shared_ptr<Request> request;
  std::shared_ptr<WebPanel> panel;

private:
  int peer_ = -1;
};

// A request text: "<method> <target> HTTP/1.0", the given header lines (each ending in CR LF)
// and Basic credentials when `user` is not empty.
std::string PanelRequest(const std::string& method, const std::string& target,
                         const std::string& user = "", const std::string& password = "",
                         const std::string& headers = "");

// The status line of an answer ("" when nothing was received), its header block and its body.
std::string StatusLine(const std::string& answer);
std::string HeaderBlock(const std::string& answer);
std::string Body(const std::string& answer);
// The value of the first header line named `name` (case as written), "" when there is none.
std::string HeaderValue(const std::string& answer, const std::string& name);

// Whether a row of the panel's route table takes the request path `path` (without its query).
bool RouteTakes(const WebPanel::Route& route, const std::string& path);

} // namespace testsupport
