/*
 * Plays both ends of one panel request within a single thread, and offers helpers to build request
 * texts and take answers apart. The constructor writes the whole request into one end of a socket
 * pair, lets the Request parse it from the other and makes the WebPanel on it. The test then
 * drives the panel and picks the answer up with Received().
 */
#include "support/PanelExchange.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/OSTools.h"
#include "server/Request.h"
#include "server/Socket.h"
#include "webpanel/WebPanel.h"

namespace testsupport {

PanelExchange::PanelExchange(const std::string& request_text, bool read_body) {
  int fds[2];
  EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  // Neither end may block: with one thread doing both sides, a read on an empty socket would
  // otherwise wait forever.
  fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  socket = std::make_shared<Socket>(fds[0]);
  peer_ = fds[1];
  request = std::make_shared<Request>(socket);
  // Nothing reads yet, so the text has to fit the socket's buffer in one write; a short write
  // fails this check.
  EXPECT_EQ(static_cast<ssize_t>(request_text.size()),
            write(peer_, request_text.data(), request_text.size()));
  int read = 0;
  do {
    read = request->ReadRequest();
  } while (read > 0 && !request->Complete());
  EXPECT_TRUE(request->Complete()) << request_text;
  if (read_body) {
    ReadBody();
  }
  panel = std::make_shared<WebPanel>(request);
}

void PanelExchange::ReadBody() {
  // Stops at a whole form, or as soon as a read returns zero or less.
  while (!request->FormComplete() && request->ReadBody() > 0) {
  }
}

PanelExchange::~PanelExchange() { ClosePeer(); }

void PanelExchange::ClosePeer() {
  // Setting peer_ to -1 lets the destructor run this again after a test has closed the end itself.
  if (peer_ >= 0) {
    close(peer_);
    peer_ = -1;
  }
}

std::string PanelExchange::Received() {
  std::string out;
  if (peer_ < 0) {
    return out;
  }
  char buf[65536];
  ssize_t n;
  // Ends at end of file or when the socket is empty for now. The bytes are taken out, so a later
  // call returns only what came since.
  while ((n = read(peer_, buf, sizeof(buf))) > 0) {
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string PanelRequest(const std::string& method, const std::string& target,
                         const std::string& user, const std::string& password,
                         const std::string& headers) {
  std::string text = method + " " + target + " HTTP/1.0\r\n" + headers;
  if (!user.empty()) {
    const std::string pair = user + ":" + password;
    text += "Authorization: Basic " + Base64Encode(pair.data(), pair.size()) + "\r\n";
  }
  return text + "\r\n";
}

// Without a CR LF, find gives npos and the whole answer is returned.
std::string StatusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

std::string HeaderBlock(const std::string& answer) {
  const std::size_t end = answer.find("\r\n\r\n");
  // The 4 keeps the blank line that ends the header; an answer without one is returned whole.
  return end == std::string::npos ? answer : answer.substr(0, end + 4);
}

std::string Body(const std::string& answer) {
  const std::size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

std::string HeaderValue(const std::string& answer, const std::string& name) {
  const std::string head = HeaderBlock(answer);
  // The leading CR LF ties the name to the start of a line and leaves the status line out.
  const std::size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) {
    return "";
  }
  // The 4 covers the CR LF before the name and the ": " after it: for "Server" found at 15, the
  // value starts at 15 + 6 + 4 = 25.
  const std::size_t start = at + name.size() + 4;
  return head.substr(start, head.find("\r\n", start) - start);
}

bool RouteTakes(const WebPanel::Route& route, const std::string& path) {
  switch (route.match) {
  case WebPanel::Match::EXACT:
    return path == route.path;
  case WebPanel::Match::PREFIX:
    // A path equal to the prefix is taken as well.
    return path.starts_with(route.path);
  case WebPanel::Match::SERVED_FILE:
    for (const auto& file : WebPanel::ServedFiles()) {
      if (path == file.path) {
        return true;
      }
    }
  }
  return false;
}

} // namespace testsupport
