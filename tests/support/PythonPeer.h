#pragma once
// An HTTP server of Python's own library (http.server) on loopback, for answers that a real
// server sends: a notification address whose answers follow the request's path, one over TLS
// that echoes what it got, a relay's origin that streams a file forever under the header lines
// given, or a folder's files. It listens on a port the system picks; every request's path and
// body are kept in the order they came (a folder's excepted). The process is killed and reaped
// on destruction.

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/TestCerts.h"
#include "support/TestSupport.h"

namespace testsupport {

class PythonPeer {
public:
  // A notification address. A POST to /continue is answered "100 Continue" and, a moment
  // later, 200 with "icecast-auth-user: 1"; to /two-lengths, 200 with "icecast-auth-user: 1"
  // and two Content-Length fields (3 and 4) before a body of 4 bytes; to any other path, 200
  // with "icecast-auth-user: 1" and no body.
  static std::unique_ptr<PythonPeer> Notifications();
  // A notification address over TLS with `cert` (plain HTTP without one): a POST is answered 200
  // with "icecast-auth-user: 1", and with the Authorization header and the body it got in X-Auth
  // and X-Body.
  static std::unique_ptr<PythonPeer> Echo(const CertFiles& cert);
  // A relay's origin: a GET is answered 200 with `header_lines` (each "Name: value") and then
  // the bytes of `file`, again and again, until the client leaves.
  static std::unique_ptr<PythonPeer> Origin(const std::vector<std::string>& header_lines,
                                            const std::string& file);
  // The files of `folder`: a GET is answered with the file the path names, or 404.
  static std::unique_ptr<PythonPeer> Files(const std::string& folder);
  ~PythonPeer() = default;
  PythonPeer(const PythonPeer&) = delete;
  PythonPeer& operator=(const PythonPeer&) = delete;

  // Whether it listens (false when python3 is missing or it did not start in time).
  bool Ready() const { return port_ > 0; }
  // "http://127.0.0.1:<port>" + path.
  std::string Url(const std::string& path) const;
  // "https://localhost:<port>" + path, the name its certificate is made for.
  std::string HttpsUrl(const std::string& path) const;
  // The requests so far: each its path and its body.
  std::vector<std::pair<std::string, std::string>> Requests() const;
  // Waits until at least `count` requests came; false when they did not within `timeout`.
  bool WaitRequests(std::size_t count, std::chrono::milliseconds timeout) const;

private:
  explicit PythonPeer(const std::vector<std::string>& arguments);

  TempDir dir_;
  std::unique_ptr<Child> child_;
  int port_ = 0;
};

} // namespace testsupport
