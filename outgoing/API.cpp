#include "outgoing/API.h"

#include <openssl/ssl.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <utility>

#include "core/Config.h"
#include "core/Log.h"
#include "core/OSTools.h"
#include "core/url.h"
#include "outgoing/HttpClient.h"
#include "server/EncryptedSocket.h"
#include "server/Request.h"
#include "server/Socket.h"

namespace {

// The form body is written into a buffer of this size, so at most 255 bytes are sent.
constexpr std::size_t kBodyBuffer = 256;
constexpr float kNotifyVersion = 1.0f;
// What a stop still leaves every call, in flight or new: a peer that answers at once is still
// told, a silent one holds up no stop.
constexpr auto kStopGrace = std::chrono::milliseconds(1000);
// The share of the descriptor limit that calls beyond each address's first may fill.
constexpr std::size_t kDescriptorShare = 8;
constexpr std::size_t kMinInFlight = 8;

using Clock = std::chrono::steady_clock;

// A stop is under way: from SignalStop until WaitForStop has ended it.
std::atomic<bool> stopping{false};

// The lane of a call: its address's host and port, which every path there shares.
std::string LaneOf(const std::string& address) {
  const url parsed(address);
  return parsed.Host() + ":" + std::to_string(parsed.Port());
}

// Why a call that got no answer got none, in words for the event log.
std::string Unanswered(Request& request, HttpClient::End end, int timeout_seconds) {
  if (end == HttpClient::End::TIMED_OUT) {
    return "no answer within " + std::to_string(timeout_seconds) + " s";
  }
  if (end == HttpClient::End::UNRESOLVED) {
    return "no address found for its host";
  }
  const std::string problem = request.ReplyProblem();
  if (!problem.empty()) {
    return problem;
  }
  const std::shared_ptr<Socket> connection = request.Socket();
  if (const auto tls = std::dynamic_pointer_cast<EncryptedSocket>(connection)) {
    const std::string handshake = tls->HandshakeProblem();
    if (!handshake.empty()) {
      return handshake;
    }
  }
  const int error = connection ? connection->GetLastError() : 0;
  if (error == ECONNREFUSED) {
    return "refused";
  }
  if (error == 0) {
    return "the connection ended without an answer";
  }
  return "no connection (" + socket_strerror(error) + ")";
}

// The queue, the process's one outgoing client that makes its calls (and every other outgoing
// call), and what joins them.
class Notifications : public NotificationQueue::Maker {
public:
  Notifications()
      : queue_(
            Bounds(), *this, [] { return Clock::now(); },
            [](const std::string& line) { LogWrite(Log::Level::NORMAL) << line << std::endl; }),
        client_([this] { queue_.Tick(); }) {
    // The calls read them: made first, they are destroyed after the client's thread has ended
    // (the TLS library's clean-up at exit would otherwise leave that thread's state behind).
    Config::GetRoot();
    OPENSSL_init_ssl(0, nullptr);
  }

  void Make(std::unique_ptr<NotificationQueue::Call> call, const std::string& lane,
            NotificationQueue::Kind kind) override {
    auto* made = static_cast<API::QueuedCall*>(call.release());
    const int timeout_seconds = Config::Number("SocketTimeout");
    HttpClient::Call made_call;
    made_call.request = made->Compose();
    made_call.deadline = Clock::now() + std::chrono::seconds(timeout_seconds);
    made_call.cut_off = true;
    made_call.done = [this, made, lane, kind, timeout_seconds](std::shared_ptr<Request> request,
                                                               HttpClient::End end) {
      std::unique_ptr<API::QueuedCall> owned(made);
      const bool answered = end == HttpClient::End::ANSWERED;
      // A call the stop cut short, or the client could not make, says nothing of its address.
      const bool judged =
          end != HttpClient::End::CUT_SHORT && end != HttpClient::End::NOT_MADE && !stopping.load();
      const std::string why = answered ? std::string() : Unanswered(*request, end, timeout_seconds);
      if (!answered && judged && kind == NotificationQueue::Kind::RELEASE) {
        // Held until the address answers again rather than lost.
        queue_.Ended(lane, why, true, std::move(owned));
        return;
      }
      owned->Answered(answered ? *request : *owned->Compose());
      // What the call held goes before its address is judged: a stop's drain then finds what it
      // queued.
      owned.reset();
      queue_.Ended(lane, why, judged);
    };
    client_.Start(std::move(made_call));
  }
  void TickAt(Clock::time_point when) override { client_.TickAt(when); }

  HttpClient& client() { return client_; }
  NotificationQueue& queue() { return queue_; }

private:
  static NotificationQueue::Bounds Bounds() {
    NotificationQueue::Bounds bounds;
    bounds.per_address = API::kMaxCallsPerAddress;
    bounds.in_flight = API::InFlightBound();
    bounds.waiting = API::kMaxQueuedCalls;
    bounds.held_per_address = API::kMaxHeldCalls;
    bounds.probe_pause = std::chrono::seconds(API::kProbePauseSeconds);
    return bounds;
  }

  // The client's thread ends for good as the client goes, before the queue it tells.
  NotificationQueue queue_;
  HttpClient client_;
};

Notifications& Machinery() {
  static Notifications notifications;
  return notifications;
}

} // namespace

HttpClient& HttpClient::Shared() { return Machinery().client(); }

std::size_t API::InFlightBound() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur / kDescriptorShare >= kMaxCallsInFlight) {
    return kMaxCallsInFlight;
  }
  return std::max<std::size_t>(limit.rlim_cur / kDescriptorShare, kMinInFlight);
}

std::string API::Form(const char* format, ...) {
  char buffer[kBodyBuffer] = {0};
  if (format != nullptr) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
  }
  return buffer;
}

API::QueuedCall::QueuedCall(std::string address, std::string user, std::string password,
                            std::string body)
    : address_(std::move(address)), user_(std::move(user)), password_(std::move(password)),
      body_(std::move(body)) {}

void API::QueuedCall::GivenUp() { Answered(*Compose()); }

std::shared_ptr<Request> API::QueuedCall::Compose() const {
  const url parsed(address_);
  // The target is rebuilt from the parsed parts without credentials: they travel separately,
  // so no character of a password can change where the call goes.
  const std::string scheme = parsed.Protocol() == "https" ? "https" : "http";
  // The path as written; the query is not sent.
  const std::string target =
      scheme + "://" + parsed.Host() + ":" + std::to_string(parsed.Port()) + parsed.Path();
  auto request = std::make_shared<Request>(target, Request::RequestMethod::POST, body_, "",
                                           Request::RequestProtocol::HTTP, kNotifyVersion);
  request->SetCredientials(parsed.User().empty() ? user_ : parsed.User(),
                           parsed.Pass().empty() ? password_ : parsed.Pass());
  return request;
}

void API::Init() {}

void API::Enqueue(Kind kind, std::unique_ptr<QueuedCall> call) {
  if (!call) {
    return;
  }
  const std::string lane = LaneOf(call->Address());
  Machinery().queue().Push(kind, lane, std::move(call));
}

std::optional<API::Outage> API::OutageOf(const std::string& address) {
  const std::optional<NotificationQueue::Outage> outage =
      Machinery().queue().OutageOf(LaneOf(address));
  if (!outage) {
    return std::nullopt;
  }
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - outage->since);
  return Outage{outage->where, std::time(nullptr) - static_cast<std::time_t>(age.count()),
                outage->why, outage->failed, outage->dropped};
}

std::size_t API::InFlight() { return Machinery().queue().InFlight(); }

std::size_t API::Waiting() { return Machinery().queue().Waiting(); }

void API::SignalStop() {
  if (stopping.load()) {
    return;
  }
  // The cut-off first: a call that sees the stop finds it in place.
  Machinery().client().CutOff(Clock::now() + kStopGrace);
  if (!stopping.exchange(true)) {
    Machinery().queue().Stop();
  }
}

void API::WaitForStop() {
  Machinery().queue().Drain();
  // Ends the thread and forgets the cut-off; the drain has forgotten the queue's stop.
  Machinery().client().Stop();
  stopping.store(false);
}
