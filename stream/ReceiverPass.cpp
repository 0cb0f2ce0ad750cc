// The pass of a receiver: its frame, the request phase with the ICY source login, open panel
// answers and the closing sequence.

#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>

#include "core/Config.h"
#include "core/Log.h"
#include "core/OSTools.h"
#include "packet/PacketBuffer.h"
#include "packet/PacketLink.h"
#include "server/ConnectionWatch.h"
#include "server/Login.h"
#include "server/Request.h"
#include "server/Response.h"
#include "server/Socket.h"
#include "server/UserManagement.h"
#include "stream/Mount.h"
#include "stream/MountList.h"
#include "stream/PushSource.h"
#include "stream/Receiver.h"
#include "stream/ReceiverList.h"
#include "stream/SourceList.h"
#include "stream/StatsWatch.h"

namespace {

// Installed once before any connection is accepted; read by every pass that meets the panel.
std::atomic<const Receiver::PanelHooks*> panel_hooks{nullptr};

// A request still incomplete this long after the accept is dropped without an answer.
constexpr double kRequestDeadlineSeconds = 15;
// After this long, a request phase whose request is not keep-alive ends with 408.
constexpr double kConnectionLifetimeSeconds = 60;
// The least wait for room to send before a pass looks at the time limits again.
constexpr std::int64_t kMinRoomRecheckMs = 100;
// A request whose body waits for more bytes, woken by the connection watch, is looked at this often
// for the body's own no-progress limit.
constexpr std::int64_t kBodyRecheckMs = 1000;
constexpr std::int64_t kMsPerSecond = 1000;
// The answer to a body past the bound on the bodies read at once (Request::ReadBody).
constexpr int kBodyBusyCode = 503;

constexpr const char* kIcyLoginAccepted = "OK2\r\nicy-caps:11\r\n\r\n";
constexpr const char* kIcyLoginRefused = "bad password\r\n";
// To a line with a colon that is no login line: most likely an encoder's.
constexpr const char* kIcyLineRefused = "invalid password\r\n";
constexpr const char* kAllowedMethods = "GET,HEAD,POST,PUT,OPTIONS,SOURCE";
// The request target of a request about the server as a whole rather than a resource.
constexpr const char* kWholeServer = "*";
constexpr const char* kMethodNotAllowedMessage =
    "An inappropriate method was requested.  See 'Allow' Header for more details.";

bool AllowedMethod(Request::RequestMethod method) {
  switch (method) {
  case Request::RequestMethod::OPTIONS:
  case Request::RequestMethod::GET:
  case Request::RequestMethod::HEAD:
  case Request::RequestMethod::POST:
  case Request::RequestMethod::PUT:
  case Request::RequestMethod::SOURCE:
    return true;
  default:
    return false;
  }
}

} // namespace

void Receiver::set_status(ReceiverStatus new_status) { status.store(new_status); }

std::shared_ptr<Response> Receiver::new_response(unsigned short code, std::string reason) {
  auto made = std::make_shared<Response>(request, code, std::move(reason));
  std::lock_guard<spinlock> guard(info_lock);
  response = made;
  response_ended = false;
  return made;
}

void Receiver::Process() {
  if (!process_lock.try_lock()) {
    wait_state.scheduled.store(0, std::memory_order_release);
    ask_next_poll();
    return;
  }
  wait_state.scheduled.store(1);
  const std::int64_t left = take_wake_ups();

  if (status.load() == ReceiverStatus::FINISHED) {
    ReceiverList::Remove(shared_from_this());
  } else {
    const time_t now = time(nullptr);
    last_service_time.store(now);
    read_result = 0;
    // A panel answer offered in this pass waits as the offer left it: offered again at once, a
    // long poll would settle no time and run its change test twice.
    const bool pending = web_panel != nullptr;

    const int peeked = peek_connection();
    if (peeked == SOCKET_CLOSED || peeked == SOCKET_ERROR) {
      if (response) {
        response->SetLastError(peeked == SOCKET_ERROR && socket ? socket->GetLastError() : 0);
      }
      LogWrite(Log::Level::DEBUG) << "<" << socket->GetIP()
                                  << "> Receiver disconnected during recv check with empty buffer"
                                  << std::endl;
      set_status(ReceiverStatus::CLOSING);
    } else if (status.load() == ReceiverStatus::READING_REQUEST && answer_sent()) {
      if (admission.Joining()) {
        // A stream request whose admission waited for an answer goes on with it.
        join();
        keep_alive_restart();
      } else {
        request_phase(now);
      }
    }

    const ReceiverStatus current = status.load();
    if (current == ReceiverStatus::SERVING) {
      if (web_panel) {
        if (pending) {
          continue_panel(left);
        }
        if (status.load() == ReceiverStatus::CLOSING || kicked.load()) {
          closing_sequence();
        }
      } else {
        streaming_pass();
      }
    } else if (current == ReceiverStatus::CLOSING ||
               (kicked.load() && current != ReceiverStatus::FINISHED)) {
      // A receiver finished by a hand-over no longer owns its connection: a kick leaves it.
      closing_sequence();
    }
    // Only a long poll and a request that waits for its bytes are woken by their connection.
    if (long_poll == LongPoll::NONE && status.load() != ReceiverStatus::READING_REQUEST) {
      forget_reads();
    }
  }

  wait_state.scheduled.store(0, std::memory_order_release);
  process_lock.unlock();
  ask_next_poll();
}

int Receiver::peek_connection() {
  if (long_poll != LongPoll::NONE) {
    // What a client sends behind its long poll waits for the request after the answer, up to
    // what one request header may hold; its end counts whatever it sent before.
    const int unread = socket->UnreadBytes();
    return unread < 0 || static_cast<std::uint32_t>(unread) > Request::HeaderLimit()
               ? SOCKET_CLOSED
               : SOCKET_WOULDBLOCK;
  }
  // A streaming listener sends nothing after its request: the connection watch tells when a peek
  // could find anything (bytes, the end, an error), so most passes need none.
  const int fd = socket->Descriptor();
  if (!streaming.load(std::memory_order_relaxed) && status.load() == ReceiverStatus::SERVING &&
      !web_panel) {
    streaming.store(true, std::memory_order_relaxed);
    // Not over TLS: the library may hold decrypted bytes that the descriptor never shows.
    if (!socket->Secure() && ConnectionWatch::Watch(fd)) {
      watch_use = WatchUse::MARKS;
    }
  }
  const bool marked = watch_use == WatchUse::MARKS;
  if (marked && !ConnectionWatch::TakeReadable(fd)) {
    return SOCKET_WOULDBLOCK;
  }
  char byte = 0;
  const int peeked = socket->Recv(&byte, 1, MSG_PEEK, 0);
  if (marked && peeked > 0) {
    ConnectionWatch::MarkReadable(fd);
  }
  return peeked;
}

bool Receiver::answer_sent() {
  if (!response || response->GetBytesBuffered() == 0) {
    return true;
  }
  if (response->SendBuffer() == SOCKET_ERROR) {
    set_status(ReceiverStatus::CLOSING);
    return false;
  }
  if (response->GetBytesBuffered() == 0) {
    return true;
  }
  wait_for(WRITABLE, room_recheck_ms(last_service_time.load()));
  return false;
}

std::int64_t Receiver::room_recheck_ms(time_t now) const {
  // As request_recheck_ms: one whole second more than the limit, on the whole-second clock.
  const double seconds = Response::kNoProgressSeconds + 1 - difftime(now, response->LastTransfer());
  return std::max(static_cast<std::int64_t>(seconds * kMsPerSecond), kMinRoomRecheckMs);
}

void Receiver::SetPanelHooks(const PanelHooks* hooks) { panel_hooks.store(hooks); }

std::string Receiver::error_page(int code, const std::string& title, const std::string& message) {
  const PanelHooks* hooks = panel_hooks.load();
  return hooks != nullptr ? hooks->error_page(request, code, title, message) : std::string();
}

void Receiver::keep_panel_answer() {
  std::shared_ptr<Response> answer = panel_hooks.load()->answer(*web_panel);
  if (!answer || answer->GetBytesBuffered() == 0) {
    return;
  }
  std::lock_guard<spinlock> guard(info_lock);
  response = answer;
  response_ended = false;
}

void Receiver::request_phase(time_t now) {
  // A panel row that takes the request's body waits for it: only the body is read then.
  read_result = web_panel ? request->ReadBody() : request->ReadRequest();
  bool answered = false;
  if (read_result == SOCKET_ERROR) {
    const int code = request->GetErrorCode();
    if (code > 0) {
      auto answer = new_response(static_cast<unsigned short>(code));
      if (code == kBodyBusyCode) {
        // No room beside the bodies being read: the client may send it again soon.
        answer->SetHeader("Retry-After", std::to_string(Request::kBodyRetrySeconds));
      }
      answer->SendHeader(error_page(code, "", ""));
      answer->Flush();
      answered = true;
    }
    set_status(ReceiverStatus::CLOSING);
  }

  const std::string first_line_problem = answered ? std::string() : request->FirstLineProblem();
  if (request->Method() == Request::RequestMethod::ICY_SOURCE) {
    if (!mount) {
      icy_login();
    } else if (read_result == SOCKET_ERROR) {
      LogWrite(Log::Level::NORMAL)
          << "<" << socket->GetIP() << "> ICY Source disconnected by error" << std::endl;
    } else if (request->Complete()) {
      hand_over_icy_source();
    }
  } else if (!first_line_problem.empty()) {
    refuse_first_line(first_line_problem);
  } else if (web_panel) {
    if (read_result == SOCKET_ERROR) {
      web_panel.reset();
    } else if (request->FormComplete()) {
      offer_to_panel();
    }
  } else if (!answered && request->Complete()) {
    // One answer per request: a request already answered 507 is not answered again.
    if (!request->Valid()) {
      LogWrite(Log::Level::DEBUG) << "<" << socket->GetIP() << "> Receiver invalid request."
                                  << std::endl;
      auto answer = new_response(400);
      answer->SendHeader("");
      answer->Flush();
      set_status(ReceiverStatus::CLOSING);
    } else if (UserList::GetBanUser()->HasProperty(-1, request)) {
      // Before the panel, so a banned client reaches no panel page either.
      LogWrite(Log::Level::DEBUG) << "<" << socket->GetIP() << "> Banned user" << std::endl;
      auto answer = new_response(403);
      answer->SetHeader("Content-Type", "text/plain");
      answer->SendHeader("Forbidden");
      answer->Flush();
      set_status(ReceiverStatus::CLOSING);
    } else if (!AllowedMethod(request->Method())) {
      auto answer = new_response(405);
      answer->SetHeader("Allow", kAllowedMethods);
      answer->SetHeader("Content-Type", "text/html");
      answer->SendHeader(error_page(405, "", kMethodNotAllowedMessage));
      LogWrite(Log::Level::NORMAL)
          << "<" << socket->GetIP() << "> Invalid Method Requested [" << request->MethodString()
          << "] (" << request->Path() << ") {UA: " << request->GetHeader("User-Agent") << "}"
          << std::endl;
      set_status(ReceiverStatus::CLOSING);
      keep_alive_restart();
    } else if (request->Method() == Request::RequestMethod::OPTIONS &&
               request->Path() == kWholeServer) {
      answer_server_options();
    } else if (request->Method() == Request::RequestMethod::POST &&
               !request->CredentialsOffered() &&
               request->UnreadBodyBytes() > Request::kDroppedBodyLimit) {
      // Only a login opens a path that reads a body: one too large to drop as it comes is
      // refused unread.
      LogWrite(Log::Level::NORMAL)
          << "<" << socket->GetIP() << "> Receiver refused a body of " << request->UnreadBodyBytes()
          << " bytes sent without a login (" << request->Path() << ")" << std::endl;
      auto answer = new_response(413);
      answer->SendHeader(error_page(413, "", ""));
      answer->Flush();
      set_status(ReceiverStatus::CLOSING);
    } else {
      // Whether a failure counts, or a hold refuses, is decided where the answer needs an
      // account: most requests need none.
      auto account = Login::Peek(*request, now);
      {
        std::lock_guard<spinlock> guard(info_lock);
        user = account;
      }
      offer_to_panel();
      if (web_panel && status.load() == ReceiverStatus::READING_REQUEST) {
        // The body it asked for is read in this pass too, as far as it has come.
        request_phase(now);
        return;
      }
    }
  }

  // The time limits of the first state hold only while nothing has been answered on the
  // current request: never after an ICY login was accepted, a hand-over or a stream answer.
  const double age = difftime(now, connect_time);
  if (age > kConnectionLifetimeSeconds && !request->KeepAlive() &&
      status.load() == ReceiverStatus::READING_REQUEST && !mount) {
    auto answer = new_response(408);
    answer->SendHeader("");
    answer->Flush();
    set_status(ReceiverStatus::CLOSING);
  }
  if (read_result == SOCKET_ERROR) {
    set_status(ReceiverStatus::CLOSING);
  }
  if (difftime(now, request_time) > kRequestDeadlineSeconds &&
      status.load() == ReceiverStatus::READING_REQUEST && !request->Complete()) {
    set_status(ReceiverStatus::CLOSING);
  }
  if (status.load() == ReceiverStatus::READING_REQUEST &&
      ((read_result == SOCKET_WOULDBLOCK && !request->Complete()) ||
       (read_result == 0 && request->Complete() && !request->FormComplete()))) {
    // Nothing more of the header or the body has arrived, and what came is taken: no pass
    // until more does, so a connection that sends nothing costs nothing until its time limit.
    wait_for_request_bytes(now);
  }
}

void Receiver::wait_for_request_bytes(time_t now) { wait_for(READABLE, request_recheck_ms(now)); }

std::int64_t Receiver::request_recheck_ms(time_t now) const {
  // A limit holds once more whole seconds than it allows have passed on the whole-second
  // clock; a recheck that much later always finds that.
  double seconds = static_cast<double>(kBodyRecheckMs) / kMsPerSecond;
  if (!request->Complete()) {
    seconds = kRequestDeadlineSeconds + 1 - difftime(now, request_time);
  }
  if (!request->KeepAlive() && !mount) {
    seconds = std::min(seconds, kConnectionLifetimeSeconds + 1 - difftime(now, connect_time));
  }
  return std::max(static_cast<std::int64_t>(seconds * kMsPerSecond), kBodyRecheckMs);
}

void Receiver::refuse_held_off_login(long seconds_left) {
  // Answered at once and not logged: the hold was logged when it began.
  auto answer = Login::ShortAnswer(request, seconds_left);
  {
    std::lock_guard<spinlock> guard(info_lock);
    response = answer;
    response_ended = false;
  }
  set_status(ReceiverStatus::CLOSING);
}

void Receiver::icy_login() {
  auto refuse = [this] {
    const std::string text = kIcyLoginRefused;
    socket->Send(&text, 0);
    set_status(ReceiverStatus::CLOSING);
  };
  std::string line = request->FirstLine();
  trim(line);
  const std::size_t colon = line.find(':');
  const std::string name = line.substr(0, colon);
  const std::string rest = colon == std::string::npos ? std::string() : line.substr(colon + 1);
  const std::string password = rest.substr(0, rest.find(':'));
  const bool banned = UserList::GetBanUser()->HasProperty(-1, request);
  Login::Verdict verdict;
  if (colon != std::string::npos && !banned) {
    verdict = Login::Judge(socket->GetIP(), name, password, time(nullptr));
    if (verdict.state == Request::LoginState::HELD) {
      // Not logged: the hold was, when it began.
      refuse();
      return;
    }
  }
  LogWrite(Log::Level::NORMAL) << "<" << socket->GetIP() << "> Incoming ICY Source" << std::endl;

  if (banned) {
    LogWrite(Log::Level::DEBUG) << "<" << socket->GetIP() << "> Banned user" << std::endl;
    refuse();
    return;
  }
  if (colon == std::string::npos) {
    LogWrite(Log::Level::NORMAL) << "<" << socket->GetIP() << "> ICY Source lacks a username."
                                 << std::endl;
    refuse();
    return;
  }
  if (verdict.state != Request::LoginState::VERIFIED) {
    if (UserList::Find(name) == UserList::GetAnonymousUser()) {
      // No account has this name, so it may well be a password (the legacy "password:#1"
      // line): it is not logged.
      LogWrite(Log::Level::NORMAL)
          << "<" << socket->GetIP() << "> ICY Source unknown user" << std::endl;
    } else {
      LogWrite(Log::Level::NORMAL)
          << "<" << socket->GetIP() << "> ICY Source bad password for user " << name << std::endl;
    }
    refuse();
    return;
  }
  const std::shared_ptr<User>& account = verdict.account;
  const int mount_id = account->GetFirstMount();
  if (!account->IsMountSourceUser(mount_id)) {
    LogWrite(Log::Level::NORMAL) << "<" << socket->GetIP() << "> ICY Source user " << name
                                 << " is not a Source user" << std::endl;
    refuse();
    return;
  }
  auto target = MountList::GetMount(mount_id);
  if (!target) {
    LogWrite(Log::Level::NORMAL) << "<" << socket->GetIP() << "> ICY Source user " << name
                                 << " has no mount" << std::endl;
    refuse();
    return;
  }
  const std::string assigned = target->GetAssignedIP();
  if (!assigned.empty() && assigned != socket->GetLocalIP()) {
    LogWrite(Log::Level::NORMAL) << "<" << socket->GetIP() << "> ICY Source user " << name
                                 << " connected to wrong IP" << std::endl;
    refuse();
    return;
  }

  request->SetCredientials(name, password);
  // Before the answer: an encoder may send its first title update as soon as it has it.
  icy_login_entry = SourceList::BeginLogin(account);
  const std::string text = kIcyLoginAccepted;
  socket->Send(&text, 0);
  std::lock_guard<spinlock> guard(info_lock);
  mount = target;
}

void Receiver::refuse_first_line(const std::string& problem) {
  // Nothing more would make it a request: answered now rather than when the time limit falls.
  if (request->FirstLine().find(':') != std::string::npos) {
    LogWrite(Log::Level::NORMAL) << "<" << socket->GetIP() << "> ICY Source refused, " << problem
                                 << std::endl;
    const std::string text = kIcyLineRefused;
    socket->Send(&text, 0);
  } else {
    LogWrite(Log::Level::NORMAL) << "<" << socket->GetIP() << "> Receiver refused its first line, "
                                 << problem << std::endl;
    auto answer = new_response(400);
    answer->SendHeader("");
    answer->Flush();
  }
  set_status(ReceiverStatus::CLOSING);
}

void Receiver::hand_over_icy_source() {
  // Forgotten while the descriptor is still the receiver's: once the source has it, it may
  // close it, and the number's next connection must keep its own wake-up.
  forget_reads();
  // The source takes over the request, its connection and its credentials.
  auto source = std::make_shared<PushSource>(request);
  // Filed with the title that came while the header block was on its way, if one did: the
  // source's first, before any mount shows it.
  SourceList::EndLogin(icy_login_entry, source);
  icy_login_entry.reset();
  mount->AddSource(source);
  set_status(ReceiverStatus::FINISHED);
}

void Receiver::offer_to_panel() {
  const PanelHooks* hooks = panel_hooks.load();
  if (!web_panel && hooks != nullptr) {
    web_panel = hooks->make(request);
  }
  const std::uint64_t seen = StatsWatch::Generation();
  const int result = web_panel ? hooks->process(*web_panel) : PanelHooks::NOT_HANDLED;
  if (result == PanelHooks::NEEDS_BODY) {
    // The body is read from now on, and the request offered again once it is whole.
    return;
  }
  if (result == PanelHooks::HANDLED) {
    keep_panel_answer();
    request->ReleaseBody();
    if (Config::Truth("WebLog")) {
      LogWrite(Log::Level::NORMAL)
          << "<" << request->GetIP() << "> WEB REQ: " << request->GetLocalIP() << ":"
          << request->Port() << request->Path() << " {UA: " << request->GetHeader("User-Agent")
          << "} |R: " << MaskQueryPass(request->GetHeader("Referer")) << "| [I: " << GetUUID()
          << "]" << std::endl;
    }
    web_panel.reset();
    set_status(ReceiverStatus::CLOSING);
    if (request->KeepAlive()) {
      start_fresh_request();
    }
  } else if (result == PanelHooks::PENDING) {
    set_status(ReceiverStatus::SERVING);
    wait_for_change(seen);
  } else {
    web_panel.reset();
    if (stream_request()) {
      keep_alive_restart();
    }
  }
}

void Receiver::answer_server_options() {
  // libshout sends this with "Upgrade: TLS/1.0" before it logs in; an answer that offers no
  // upgrade lets it go on in plain HTTP, on this connection when it is kept alive.
  auto answer = new_response(200);
  answer->SetHeader("Content-Length", "0");
  answer->SendHeader("");
  answer->Flush();
  set_status(ReceiverStatus::CLOSING);
  keep_alive_restart();
}

void Receiver::keep_alive_restart() {
  if (request->KeepAlive() && status.load() == ReceiverStatus::CLOSING && response &&
      response->GetProtocol() == Response::Protocol::HTTP) {
    start_fresh_request();
  }
}

void Receiver::start_fresh_request() {
  request_time = time(nullptr);
  auto fresh = std::make_shared<Request>(socket);
  fresh->SkipBeforeHeader(request->UnreadBodyBytes());
  {
    std::lock_guard<spinlock> guard(info_lock);
    request = fresh;
  }
  set_status(ReceiverStatus::READING_REQUEST);
}

void Receiver::continue_panel(std::int64_t left) {
  if (long_poll == LongPoll::SETTLING && left > 0) {
    // Woken before its time by its peer, which did not end it: the rest of the time, no test.
    wait_for(READABLE, left);
    return;
  }
  const std::uint64_t seen = StatsWatch::Generation();
  if (panel_hooks.load()->process(*web_panel) == PanelHooks::PENDING) {
    wait_for_change(seen);
    return;
  }
  end_change_wait();
  keep_panel_answer();
  request->ReleaseBody();
  web_panel.reset();
  set_status(ReceiverStatus::CLOSING);
  if (request->KeepAlive()) {
    start_fresh_request();
  }
}

void Receiver::wait_for_change(std::uint64_t seen) {
  const PanelHooks* hooks = panel_hooks.load();
  if (!hooks->waits_for_change(*web_panel)) {
    return;
  }
  // The peer's end, or bytes sent behind the poll, wake it throughout; the next pass tells
  // which.
  const std::int64_t settle_ms = change_settle_ms.load();
  if (long_poll == LongPoll::NONE && settle_ms > 0) {
    long_poll = LongPoll::SETTLING;
    wait_for(READABLE, settle_ms);
    return;
  }
  long_poll = LongPoll::WAITING;
  wait_for(READABLE | CHANGE, change_recheck_ms.load(), seen, hooks->watched_mount(*web_panel));
}

void Receiver::end_change_wait() {
  if (long_poll == LongPoll::NONE) {
    return;
  }
  long_poll = LongPoll::NONE;
  StatsWatch::Forget(this);
}

void Receiver::closing_sequence() {
  end_change_wait();
  // Before the close: the number may be given to the next connection at once.
  forget_reads();
  end_wait();
  if (icy_login_entry) {
    SourceList::EndLogin(icy_login_entry, nullptr);
    icy_login_entry.reset();
  }
  joined.store(nullptr);
  // Shut, not only emptied: the buffer's pass may be pushing a packet it found this listener
  // joined for, whose link would hold every later packet while the rest waits for the peer.
  packet_queue.shut();
  queued_bytes.store(0);
  if (packet_buffer) {
    packet_buffer->RemoveListener(shared_from_this());
    packet_buffer.reset();
  }
  leave_mount();
  if (response) {
    if (!response_ended) {
      response->Disconnect();
      // The rest of a stream is held by the links its packets came on, each leading on to every
      // later packet of the buffer: a peer that takes the rest slowly would keep all of them.
      response->NarrowOwners(PacketOfLink);
      response_ended = true;
    }
    if (response->SendBuffer() != SOCKET_ERROR && response->GetBytesBuffered() > 0) {
      // The rest goes out on later passes; only this send is repeated.
      wait_for(WRITABLE, room_recheck_ms(last_service_time.load()));
      return;
    }
    std::lock_guard<spinlock> guard(info_lock);
    response.reset();
  }
  // The request and any copy of this receiver still share the connection: close it now
  // rather than when the last of them goes. The object stays, with the addresses the access
  // records and the lists read.
  socket->Close();
  set_status(ReceiverStatus::FINISHED);
  ReceiverList::Remove(shared_from_this());
}
