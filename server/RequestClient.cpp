// The client side of Request: the requests of outgoing calls (relays, directory clients,
// notification calls), which outgoing/HttpClient.h makes.
#include "server/Request.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "core/OSTools.h"
#include "server/EncryptedSocket.h"
#include "server/Socket.h"

namespace {

constexpr std::size_t kReplyPeekStep = 1024;
constexpr std::size_t kBodyReadStep = 4096;
constexpr unsigned short kHttpPort = 80;
constexpr unsigned short kHttpsPort = 443;
constexpr const char* kFormType = "application/x-www-form-urlencoded";
// Interim answers: the final one follows them on the same exchange.
constexpr unsigned short kFirstInterim = 100;
constexpr unsigned short kLastInterim = 199;
constexpr unsigned short kSwitchingProtocols = 101;

// The protocol text has to be exactly "https" for encryption; with any other scheme the caller
// gets a plain socket.
std::shared_ptr<Socket> make_connection(const url& target) {
  if (target.Protocol() == "https") {
    return std::make_shared<EncryptedSocket>(AF_UNSPEC, SOCK_STREAM, IPPROTO_TCP);
  }
  return std::make_shared<Socket>(AF_UNSPEC, SOCK_STREAM, IPPROTO_TCP);
}

} // namespace

// Nothing is connected here: the socket is made by the first InitiateRequest. A user and password
// written in the URL become the request's credentials, which compose_request turns into a Basic
// header.
Request::Request(std::string target, RequestMethod request_method, std::string form_body,
                 std::string bind_ip, RequestProtocol request_protocol, float request_version)
    : client(std::make_unique<ClientSide>(
          ClientSide{url(target), std::move(form_body), {}, std::move(bind_ip), {}})),
      recv_buffer(kReplyPeekStep, 0) {
  method = request_method;
  protocol = request_protocol;
  version = request_version;
  set_credentials(client->target.User(), client->target.Pass());
}

// Puts request line, headers and body into one string, so send_outgoing can cut what was sent from
// the front without knowing which part it was in.
void Request::compose_request() {
  const RequestMethod m = method.load();
  const auto method_index = static_cast<std::size_t>(m);
  const std::string method_name =
      method_index < HTTP_METHOD_STRINGS.size() ? HTTP_METHOD_STRINGS[method_index] : "UNKNOWN";
  const auto protocol_index = static_cast<std::size_t>(protocol.load());
  const std::string protocol_name = protocol_index < PROTOCOL_STRINGS.size()
                                        ? PROTOCOL_STRINGS[protocol_index]
                                        : PROTOCOL_STRINGS[0];

  // The URL type keeps the path and query as written, and takes none that a request line could
  // not carry.
  std::string text = method_name + " " + client->target.Path();
  if (!client->target.Query().empty()) {
    text += "?" + client->target.Query();
  }
  text += " " + protocol_name;
  // An ICY request line ends at the protocol name. Otherwise one decimal is printed, which rounds
  // the float 1.1 (about 1.10000002) back to "1.1".
  if (protocol.load() != RequestProtocol::ICY) {
    char number[16];
    std::snprintf(number, sizeof(number), "%.1f", static_cast<double>(version.load()));
    text += "/";
    text += number;
  }
  text += "\r\n";

  text += "Host: " + client->target.Host();
  const std::string scheme = client->target.Protocol();
  const unsigned short port = client->target.Port();
  // The port is named when it is not the scheme's own: http on 8000 gives "Host: name:8000", and
  // https on 80 gives ":80".
  if ((scheme == "http" && port != kHttpPort) || (scheme == "https" && port != kHttpsPort)) {
    text += ":" + std::to_string(port);
  }
  text += "\r\n";

  // A form body given with a method other than POST is not sent, and no length is announced for
  // it.
  const bool with_body = m == RequestMethod::POST && !client->body.empty();
  if (with_body) {
    text += "Content-Length: " + std::to_string(client->body.size()) +
            "\r\nContent-Type: " + kFormType + "\r\n";
  }
  std::string credentials_user;
  std::string credentials_pass;
  {
    // The credentials are copied out under the lock, so the encoding below runs without holding a
    // spinlock.
    std::lock_guard<spinlock> guard(map_lock);
    for (const auto& header : headers) {
      text.append(header.first).append(": ").append(header.second).append("\r\n");
    }
    if (credentials) {
      credentials_user = credentials->user;
      credentials_pass = credentials->pass;
    }
  }
  // One half is enough: user "a" without a password is encoded as "a:".
  if (!credentials_user.empty() || !credentials_pass.empty()) {
    const std::string pair = credentials_user + ":" + credentials_pass;
    text += "Authorization: Basic " + Base64Encode(pair.data(), pair.size()) + "\r\n";
  }
  text += "\r\n";
  if (with_body) {
    text += client->body;
  }
  client->outgoing = std::move(text);
}

// Answers 1 once everything is out. If 500 of 800 bytes are taken, the other 300 stay in outgoing
// and the answer is SOCKET_WOULDBLOCK, so the caller comes back for them.
int Request::send_outgoing() {
  const int r = socket->Send(&client->outgoing, 0);
  if (r < 1) {
    return r;
  }
  client->outgoing.erase(0, static_cast<std::size_t>(r));
  return client->outgoing.empty() ? 1 : SOCKET_WOULDBLOCK;
}

// One step of the exchange, to be repeated while it answers SOCKET_WOULDBLOCK; 1 means that the
// final reply's header is in. The socket, outgoing and request_sent keep the place between calls,
// so finished stages are not repeated.
int Request::InitiateRequest() {
  if (protocol.load() == RequestProtocol::UNKNOWN) {
    return SOCKET_ERROR;
  }
  if (!socket) {
    socket = make_connection(client->target);
    socket->Connect(client->target.Host(), client->target.Port(), client->bind_ip, 0, true,
                    client->address);
  }
  const int writable = socket->CanSend();
  if (writable == 0) {
    return SOCKET_WOULDBLOCK;
  }
  if (writable != 1) {
    return SOCKET_ERROR;
  }
  if (!request_sent) {
    // Text left from a partial send must not be composed again, or the peer would get a new
    // request line in the middle of the old request.
    if (client->outgoing.empty()) {
      compose_request();
    }
    const int r = send_outgoing();
    if (r < 1) {
      return r;
    }
    request_sent = true;
    awaiting_reply = true;
    // Kept by the connection for GetIP.
    socket->GetIP();
  }
  // Each turn reads one header block. A 100 followed by a 200 takes two turns: the first is
  // discarded by next_reply, the second ends the call with 1.
  for (;;) {
    const int r = get_raw_header();
    if (r < 1) {
      return r;
    }
    if (client->reply_problem != nullptr) {
      return SOCKET_ERROR;
    }
    if (!interim_reply()) {
      return 1;
    }
    next_reply();
  }
}

bool Request::interim_reply() const {
  // A switch of protocols ends the exchange as HTTP: it is taken as the answer.
  const unsigned short code = status.load();
  return code >= kFirstInterim && code <= kLastInterim && code != kSwitchingProtocols;
}

void Request::next_reply() {
  // Counted before raw_header is cleared below, which loses its size.
  client->interim_bytes += raw_header.size();
  // The protocol stays: it says that the exchange goes on.
  status = 0;
  complete.store(false, std::memory_order_relaxed);
  std::lock_guard<spinlock> guard(map_lock);
  raw_header.clear();
  first_line = Piece{};
  headers = packed_map<ci_less, ci_equal>();
  message.reset();
}

// Tells which direction to wait for. Before the socket exists the answer is true; a handshake that
// needs the peer's bytes makes it false although the request is still unsent.
bool Request::WaitsToSend() const {
  return !request_sent && !(socket && socket->HandshakeWantsRead());
}

std::string Request::ReplyProblem() const {
  return client && client->reply_problem != nullptr ? client->reply_problem : "";
}

// Can be repeated after a would-block, since the bytes so far stay in reply_body. It also answers
// 1, with nothing read, when the reply has no usable Content-Length.
int Request::ReadReplyBody(std::size_t bound) {
  const std::string declared = GetHeader("Content-Length");
  // Read as it is written: a length cut to 32 bits would frame a body that is not the peer's.
  if (!IsContentLength(declared) ||
      ContentLengthValue(declared) > std::numeric_limits<std::uint32_t>::max()) {
    return 1;
  }
  const std::size_t wanted =
      std::min<std::size_t>(static_cast<std::size_t>(ContentLengthValue(declared)), bound);
  std::string& body = client->reply_body;
  while (body.size() < wanted) {
    if (!socket) {
      return SOCKET_ERROR;
    }
    char chunk[kBodyReadStep];
    // Asking for no more than is missing leaves bytes after the body on the connection. With 10000
    // declared and a bound of 6000, full reads ask for 4096 and then 1904.
    const std::size_t want = std::min(sizeof(chunk), wanted - body.size());
    const int r = socket->Recv(chunk, static_cast<int>(want), 0, 0);
    if (r < 1) {
      return r;
    }
    body.append(chunk, static_cast<std::size_t>(r));
  }
  return 1;
}
