/*
 * Runs a small Python HTTP server as a child process and talks to it through files in a temporary
 * folder. Each factory turns its parameters into script arguments, and the constructor writes the
 * script, starts it and waits for the port it reports. Outside the "files" mode, the script's
 * handlers append each request they handle to requests.jsonl, which Requests() decodes and
 * WaitRequests() polls.
 */
#include "support/PythonPeer.h"

#include <rapidjson/document.h>

#include <cstdlib>
#include <sstream>

namespace testsupport {

namespace {

using namespace std::chrono_literals;

// Python's start on a loaded machine: a bound, not a speed.
constexpr auto kPythonStart = 30s;
// An origin streams no longer than this, whoever listens.
constexpr int kOriginSeconds = 120;

// Arguments: the mode ("notify", "echo", "origin" or "files"), the folder for its port and its
// requests, then for "echo" the certificate and key files, if any, for an origin the file to
// stream and its header lines, for "files" the folder served.
constexpr const char* kScript = R"py(
import functools, http.server, json, os, ssl, sys, threading, time

mode, folder = sys.argv[1], sys.argv[2]
lock = threading.Lock()


def keep(path, body):
    with lock, open(os.path.join(folder, 'requests.jsonl'), 'a') as out:
        out.write(json.dumps([path, body.hex()]) + '\n')


class Notify(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def log_message(self, *args):
        pass

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get('Content-Length') or 0))
        keep(self.path, body)
        if self.path == '/continue':
            self.send_response_only(100)
            self.end_headers()
            time.sleep(0.2)
        self.send_response(200)
        self.send_header('icecast-auth-user', '1')
        if self.path == '/two-lengths':
            self.send_header('Content-Length', '3')
            self.send_header('Content-Length', '4')
            self.end_headers()
            self.wfile.write(b'abcd')
        else:
            self.send_header('Content-Length', '0')
            self.end_headers()
        self.close_connection = True


class Echo(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get('Content-Length') or 0))
        keep(self.path, body)
        self.send_response(200)
        self.send_header('icecast-auth-user', '1')
        self.send_header('X-Auth', self.headers.get('Authorization', ''))
        self.send_header('X-Body', body.decode())
        self.end_headers()


class Origin(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        keep(self.path, b'')
        self.send_response(200)
        for line in sys.argv[5:]:
            name, value = line.split(': ', 1)
            self.send_header(name, value)
        self.end_headers()
        with open(sys.argv[3], 'rb') as source:
            data = source.read()
        until = time.monotonic() + int(sys.argv[4])
        try:
            while time.monotonic() < until:
                self.wfile.write(data)
        except OSError:
            pass


if mode == 'files':
    handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[3])
else:
    handler = {'notify': Notify, 'echo': Echo, 'origin': Origin}[mode]
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), handler)
server.daemon_threads = True
if mode == 'echo' and len(sys.argv) > 4:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[3], sys.argv[4])
    server.socket = context.wrap_socket(server.socket, server_side=True)
with open(os.path.join(folder, 'port.tmp'), 'w') as out:
    out.write(str(server.server_address[1]))
os.rename(os.path.join(folder, 'port.tmp'), os.path.join(folder, 'port'))
server.serve_forever()
)py";

} // namespace

// The script records a request before it sends the answer, so once a client has its answer the
// request can be found in Requests().
std::unique_ptr<PythonPeer> PythonPeer::Notifications() {
  return std::unique_ptr<PythonPeer>(new PythonPeer({"notify"}));
}

std::unique_ptr<PythonPeer> PythonPeer::Echo(const CertFiles& cert) {
  std::vector<std::string> arguments = {"echo"};
  // The script turns TLS on when it finds more than four entries in sys.argv: script, mode,
  // folder, certificate and key make five. Without a certificate there are three and it serves
  // plain HTTP, for which Url() and not HttpsUrl() fits.
  if (!cert.cert.empty()) {
    arguments.push_back(cert.cert);
    arguments.push_back(cert.key);
  }
  return std::unique_ptr<PythonPeer>(new PythonPeer(arguments));
}

std::unique_ptr<PythonPeer> PythonPeer::Origin(const std::vector<std::string>& header_lines,
                                               const std::string& file) {
  // The order is fixed by the script: the file is sys.argv[3], the seconds sys.argv[4], and
  // everything from sys.argv[5] on is a header line. Each line must contain ": ", where the script
  // splits it into name and value. The time limit is checked between two writes of the whole file.
  std::vector<std::string> arguments = {"origin", file, std::to_string(kOriginSeconds)};
  arguments.insert(arguments.end(), header_lines.begin(), header_lines.end());
  return std::unique_ptr<PythonPeer>(new PythonPeer(arguments));
}

std::unique_ptr<PythonPeer> PythonPeer::Files(const std::string& folder) {
  // This mode uses Python's own file handler, which records nothing, so Requests() stays empty and
  // WaitRequests() has nothing to wait for.
  return std::unique_ptr<PythonPeer>(new PythonPeer({"files", folder}));
}

// `arguments` must hold at least the mode, since its first entry is read unconditionally. Without
// python3 the object is still made, with no child and port 0, so callers have to ask Ready()
// before they use it.
PythonPeer::PythonPeer(const std::vector<std::string>& arguments) {
  if (!HaveProgram("python3")) {
    return;
  }
  WriteFile(dir_.file("peer.py"), kScript);
  // The folder goes between the mode and the other arguments: {"files", "/srv"} becomes python3
  // peer.py files <folder> /srv.
  std::vector<std::string> argv = {"python3", dir_.file("peer.py"), arguments[0], dir_.path()};
  argv.insert(argv.end(), arguments.begin() + 1, arguments.end());
  // dir_ is declared before child_, so on destruction the Child goes first, while its folder still
  // exists.
  child_ = std::make_unique<Child>(argv, dir_.path(), "", dir_.file("stderr.txt"));
  // The script writes port.tmp and renames it, so a port file that can be seen already holds the
  // whole number. The socket is listening by then, and a client may connect at once.
  WaitFor([&] { return !ReadFile(dir_.file("port")).empty(); }, kPythonStart);
  // When the wait ran out the text is empty, atoi gives 0 and Ready() is false.
  port_ = std::atoi(ReadFile(dir_.file("port")).c_str());
}

// `path` has to bring its own leading slash; nothing is put between it and the port.
std::string PythonPeer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string PythonPeer::HttpsUrl(const std::string& path) const {
  return "https://localhost:" + std::to_string(port_) + path;
}

// Reads the file from the start on each call, so the result is a snapshot that later requests do
// not change. A line such as ["/a", "6869"] gives the path "/a" and the body "hi".
std::vector<std::pair<std::string, std::string>> PythonPeer::Requests() const {
  std::vector<std::pair<std::string, std::string>> requests;
  std::istringstream lines(ReadFile(dir_.file("requests.jsonl")));
  for (std::string line; std::getline(lines, line);) {
    rapidjson::Document entry;
    entry.Parse(line.c_str());
    // A line caught while the script is still writing it does not parse; it is passed over here
    // and found whole by a later call.
    if (entry.HasParseError() || !entry.IsArray() || entry.Size() != 2) {
      continue;
    }
    const std::string hex(entry[1].GetString(), entry[1].GetStringLength());
    std::string body;
    // Two hex digits make one byte: "6869" gives 0x68 and then 0x69. Hex lets a body with zero
    // bytes or invalid UTF-8 pass through JSON unchanged.
    for (std::size_t at = 0; at + 1 < hex.size(); at += 2) {
      body += static_cast<char>(std::stoi(hex.substr(at, 2), nullptr, 16));
    }
    requests.emplace_back(entry[0].GetString(), body);
  }
  return requests;
}

bool PythonPeer::WaitRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  // Each poll decodes the whole file again, and requests made before the call count too.
  return WaitFor([&] { return Requests().size() >= count; }, timeout);
}

} // namespace testsupport
