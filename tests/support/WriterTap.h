#pragma once
// Output-writer tests: a response on one end of a local socket pair, answered to a parsed
// request, whose other end collects exactly what a listener would receive after the header.

#include <memory>
#include <string>
#include <vector>

class Request;
class Response;
class Socket;

namespace testsupport {

class WriterTap {
public:
  // `request_text`: a whole request header. HTTP/1.1 gets a chunked response, HTTP/1.0 a plain
  // one. The response header is sent at once.
  explicit WriterTap(const std::string& request_text);
  ~WriterTap();
  WriterTap(const WriterTap&) = delete;
  WriterTap& operator=(const WriterTap&) = delete;

  // Sends the response's backlog while collecting it; answers everything received after the
  // header block so far (false `ok` when the backlog could not be sent).
  std::string Body(bool* ok = nullptr);

  std::shared_ptr<Response> response;

private:
  void Collect();

  int peer_ = -1;
  std::shared_ptr<Socket> socket_;
  std::shared_ptr<Request> request_;
  std::string received_;
};

std::vector<char> Bytes(const std::string& text);

} // namespace testsupport
