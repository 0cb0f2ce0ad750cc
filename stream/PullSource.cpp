#include "stream/PullSource.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <mutex>
#include <utility>

#include "core/Config.h"
#include "core/Log.h"
#include "core/OSTools.h"
#include "core/Version.h"
#include "packet/Buffer.h"
#include "packet/PacketBuffer.h"
#include "server/Request.h"
#include "server/Socket.h"

namespace {

constexpr float kHttpVersion = 1.1f;
constexpr unsigned short kStatusOk = 200;
// The local address of a failure line when no connection was made.
constexpr const char* kNoLocalAddress = "none";

} // namespace

PullSource::PullSource(std::string address, std::string mount)
    : relay_url(address), mount_path(std::move(mount)) {}

PullSource::~PullSource() {
  // A connect under way ends before the thread is joined.
  PullSource::SignalStop();
  shutdown();
}

void PullSource::Start() { start_thread(); }

bool PullSource::IsRelayAddress(const std::string& address) {
  const ::url parsed(address);
  // Basic credentials join the user and the password with a ":", so a peer would take the
  // first ":" of such a user for the end of the name.
  return parsed.IsValid() && (parsed.Protocol() == "http" || parsed.Protocol() == "https") &&
         parsed.User().find(':') == std::string::npos;
}

std::string PullSource::RedactAddress(const std::string& address) {
  const ::url::Span authority = ::url::Authority(address);
  // The last "@" of the authority ends the user information, as the URL parser reads it; an
  // "@" in a password is therefore hidden too.
  const std::size_t at = address.rfind('@', authority.end == 0 ? 0 : authority.end - 1);
  if (at == std::string::npos || at < authority.begin || at >= authority.end) {
    return address;
  }
  return address.substr(0, authority.begin) + kRedactedUserInfo + address.substr(at);
}

void PullSource::SignalStop() {
  Source::SignalStop();
  std::shared_ptr<ConnectWait> waiting = connect_wait;
  {
    // Taken so that the relay's thread either sees the stop before it waits or is woken.
    std::lock_guard<std::mutex> guard(waiting->lock);
  }
  waiting->changed.notify_all();
}

std::string PullSource::connect(const std::shared_ptr<Request>& outgoing, int timeout) {
  std::shared_ptr<ConnectWait> waiting = connect_wait;
  HttpClient::Call call;
  call.request = outgoing;
  call.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::max(timeout, 0));
  call.keep_connection = true;
  call.done = [waiting](std::shared_ptr<Request>, HttpClient::End end) {
    {
      std::lock_guard<std::mutex> guard(waiting->lock);
      waiting->end = end;
    }
    waiting->changed.notify_all();
  };
  HttpClient& client = HttpClient::Shared();
  const HttpClient::CallId id = client.Start(std::move(call));
  std::unique_lock<std::mutex> guard(waiting->lock);
  waiting->changed.wait(guard, [&] { return waiting->end.has_value() || stop.load(); });
  if (!waiting->end) {
    // The call's end comes at once, its connection closed; the stop is what the line says.
    guard.unlock();
    client.Cancel(id);
    guard.lock();
    waiting->changed.wait(guard, [&] { return waiting->end.has_value(); });
  }
  switch (*waiting->end) {
  case HttpClient::End::ANSWERED:
    return "";
  case HttpClient::End::TIMED_OUT:
    return "no answer within " + std::to_string(std::max(timeout, 0)) + " s";
  case HttpClient::End::CANCELLED:
    return "stopped";
  case HttpClient::End::UNRESOLVED:
    return "no address found for its host";
  default:
    // Told by what the request and its connection say.
    return "";
  }
}

void PullSource::Process() {
  std::shared_ptr<Request> outgoing;
  std::string shown_address;
  std::string tried;
  {
    std::lock_guard<spinlock> guard(info_lock);
    const std::string address = relay_url.to_string();
    tried = relay_url.Host() + ":" + std::to_string(relay_url.Port());
    outgoing = std::make_shared<Request>(address, Request::RequestMethod::GET, "", "",
                                         Request::RequestProtocol::HTTP, kHttpVersion);
    request = outgoing;
    shown_address = RedactAddress(address);
    ip = shown_address;
  }
  outgoing->SetHeader("User-Agent", quillmoor::RelayUserAgent());
  outgoing->SetHeader("Icy-MetaData", "1");
  outgoing->SetHeader("Accept-Encoding", "chunked");

  const int timeout = Config::Number("SocketTimeout");
  // Why no answer came, for the failure line.
  std::string no_answer;
  if (stop.load()) {
    no_answer = "stopped";
  } else {
    no_answer = connect(outgoing, timeout);
  }

  socket = outgoing->Socket();
  std::string local;
  if (socket) {
    local = socket->GetLocalIP();
  }
  {
    std::lock_guard<spinlock> guard(info_lock);
    local_ip = local;
  }

  // Several mounts may relay one upstream server: every line names the mount.
  const std::string mount_tag = mount_path.empty() ? "" : " [Mount: " + mount_path + "]";
  const unsigned short status = outgoing->Status();
  if (status == kStatusOk) {
    std::shared_ptr<PacketBuffer> packets = open_stream();
    if (!packets) {
      return;
    }
    // The upstream server's numeric address says neither its port nor the stream relayed.
    LogWrite(Log::Level::NORMAL) << "<" << ip << "> Relay Connected (A: " << local_ip
                                 << ") [Upstream: " << shown_address << "]" << mount_tag
                                 << std::endl;
    read_stream(packets, "Relay");
    return;
  }

  if (socket) {
    socket->Close();
    socket.reset();
  }
  if (status > 0) {
    LogWrite(Log::Level::NORMAL) << "<" << shown_address << "> Relay Connect Failed [Error: ("
                                 << status << ") " << outgoing->Reason() << "] (A: " << local << ")"
                                 << mount_tag << std::endl;
  } else {
    if (no_answer.empty()) {
      no_answer = outgoing->ReplyProblem();
    }
    if (no_answer.empty()) {
      no_answer = local.empty() ? "no connection" : "the connection ended without an answer";
    }
    // Without a connection there is no local address: the line names the address tried.
    LogWrite(Log::Level::NORMAL) << "<" << shown_address << "> Relay Connect Failed (A: "
                                 << (local.empty() ? kNoLocalAddress : local)
                                 << ") [Tried: " << tried << ", " << no_answer << "]" << mount_tag
                                 << std::endl;
  }
  // The stop flag stays as it is: the mount, told of the disconnect, signals the relay itself.
  EventDisconnected();
}
