// The pass of a receiver: its frame, the request phase with the ICY source login, open panel
// answers and the closing sequence.

#include <poll.h>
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
#include "server/LoginThrottle.h"
#include "server/ReadWatch.h"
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
// A receiver that tests its connection itself for more of a request (no read watch) is passed
// this often, so the request phase's time limits end a peer that stays silent.
constexpr std::int64_t kReadyWaitMs = 250;
// The least wait for room to send before a pass looks at the time limits again.
constexpr std::int64_t kMinRoomRecheckMs = 100;
// A request whose body waits for more bytes, woken by the read watch, is looked at this often
// for the body's own no-progress limit.
constexpr std::int64_t kBodyRecheckMs = 1000;
constexpr std::int64_t kMsPerSecond = 1000;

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
    scheduled.store(0, std::memory_order_release);
    ask_next_poll();
    return;
  }
  scheduled.store(1);
  // Whatever woke the receiver is looked at by this pass; a wake-up from here on asks for the
  // next.
  pending_woken.store(false);
  end_write_wake();

  if (status.load() == ReceiverStatus::FINISHED) {
    ReceiverList::Remove(shared_from_this());
  } else {
    const time_t now = time(nullptr);
    last_service_time.store(now);
    poll_countdown.store(0);
    wait_fd.store(-1, std::memory_order_relaxed);
    read_result = 0;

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
      request_phase(now);
    }

    const ReceiverStatus current = status.load();
    if (current == ReceiverStatus::SERVING) {
      if (web_panel) {
        continue_panel();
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
    if (!change_waiting && status.load() != ReceiverStatus::READING_REQUEST) {
      end_read_wake();
    }
  }

  scheduled.store(0, std::memory_order_release);
  process_lock.unlock();
  ask_next_poll();
}

int Receiver::peek_connection() {
  if (change_waiting) {
    // What a client sends behind its long poll waits for the request after the answer, up to
    // what one request header may hold; its end counts whatever it sent before.
    const int unread = socket->UnreadBytes();
    return unread < 0 || static_cast<std::uint32_t>(unread) > Request::HeaderLimit()
               ? SOCKET_CLOSED
               : SOCKET_WOULDBLOCK;
  }
  // A streaming listener sends nothing after its request: the read watch tells when a peek
  // could find anything (bytes, the end, an error), so most passes need none.
  const int fd = socket->Descriptor();
  if (!streaming.load(std::memory_order_relaxed) && status.load() == ReceiverStatus::SERVING &&
      !web_panel) {
    streaming.store(true, std::memory_order_relaxed);
    // Not over TLS: the library may hold decrypted bytes that the descriptor never shows.
    if (!socket->Secure() && ReadWatch::Watch(fd)) {
      read_watch = ReadWatchUse::MARKS;
    }
  }
  const bool marked = read_watch == ReadWatchUse::MARKS;
  if (marked && !ReadWatch::TakeReadable(fd)) {
    return SOCKET_WOULDBLOCK;
  }
  char byte = 0;
  const int peeked = socket->Recv(&byte, 1, MSG_PEEK, 0);
  if (marked && peeked > 0) {
    ReadWatch::MarkReadable(fd);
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
  wait_for(POLLOUT, room_recheck_ms(last_service_time.load()));
  return false;
}

void Receiver::wait_for(short events, std::int64_t recheck_ms) {
  poll_countdown.store(recheck_ms);
  if (events == POLLOUT && wake_on_write()) {
    return;
  }
  wait_events.store(static_cast<std::uint8_t>(events), std::memory_order_relaxed);
  wait_fd.store(socket->Descriptor(), std::memory_order_relaxed);
}

std::int64_t Receiver::room_recheck_ms(time_t now) const {
  // As request_recheck_ms: one whole second more than the limit, on the whole-second clock.
  const double seconds = Response::kNoProgressSeconds + 1 - difftime(now, response->LastTransfer());
  return std::max(static_cast<std::int64_t>(seconds * kMsPerSecond), kMinRoomRecheckMs);
}

bool Receiver::wake_on_write() {
  if (socket->Descriptor() < 0) {
    return false;
  }
  std::weak_ptr<Receiver> weak = weak_from_this();
  if (!ReadWatch::WakeWhenWritable(socket->Descriptor(), this, [weak] {
        if (std::shared_ptr<Receiver> self = weak.lock()) {
          self->WakePending();
        }
      })) {
    return false;
  }
  room_wait.store(ROOM);
  return true;
}

void Receiver::end_write_wake() {
  if (room_wait.exchange(NO_ROOM_WAIT) != NO_ROOM_WAIT) {
    ReadWatch::ForgetWritable(this);
  }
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
  read_result = request->ReadRequest();
  bool answered = false;
  if (read_result == SOCKET_ERROR) {
    const int code = request->GetErrorCode();
    if (code > 0) {
      auto answer = new_response(static_cast<unsigned short>(code));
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
  } else if (!answered && request->Complete() && request->FormComplete()) {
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
    } else {
      // Whether a failure counts, or a hold refuses, is decided where the answer needs an
      // account: most requests need none.
      auto account = LoginThrottle::CheckLogin(*request, now);
      {
        std::lock_guard<spinlock> guard(info_lock);
        user = account;
      }
      offer_to_panel();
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

void Receiver::wait_for_request_bytes(time_t now) {
  if (!wake_on_read()) {
    wait_for(POLLIN, kReadyWaitMs);
    return;
  }
  poll_countdown.store(request_recheck_ms(now));
}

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

bool Receiver::wake_on_read() {
  if (read_watch == ReadWatchUse::WAKES) {
    return true;
  }
  if (read_watch != ReadWatchUse::NONE || socket->Descriptor() < 0) {
    return false;
  }
  std::weak_ptr<Receiver> weak = weak_from_this();
  if (ReadWatch::WakeWhenReadable(socket->Descriptor(), this, [weak] {
        if (std::shared_ptr<Receiver> self = weak.lock()) {
          self->WakePending();
        }
      })) {
    read_watch = ReadWatchUse::WAKES;
  }
  return read_watch == ReadWatchUse::WAKES;
}

void Receiver::end_read_wake() {
  if (read_watch != ReadWatchUse::WAKES) {
    return;
  }
  read_watch = ReadWatchUse::NONE;
  // A read or send that met the connection's end closed it already, and only this receiver's
  // passes read, send or close: a closed descriptor left the watch with its number.
  ReadWatch::Forget(this, socket && socket->Descriptor() >= 0);
}

void Receiver::refuse_held_off_login() {
  // Answered at once and not logged: the hold was logged when it began.
  auto answer =
      LoginThrottle::ShortAnswer(request, LoginThrottle::HoldSecondsLeft(*request, time(nullptr)));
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
  // Looked up by name alone; the password is checked below, and an empty one never logs in.
  auto account =
      colon == std::string::npos ? UserList::GetAnonymousUser() : UserList::Get(name, "");
  const bool known = account != UserList::GetAnonymousUser();
  const time_t now = time(nullptr);
  if (colon != std::string::npos && LoginThrottle::HeldOff(socket->GetIP(), name, now)) {
    refuse();
    return;
  }
  LogWrite(Log::Level::NORMAL) << "<" << socket->GetIP() << "> Incoming ICY Source" << std::endl;

  if (UserList::GetBanUser()->HasProperty(-1, request)) {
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
  const std::string rest = line.substr(colon + 1);
  const std::string password = rest.substr(0, rest.find(':'));

  if (!known) {
    // No account has this name, so it may well be a password (the legacy "password:#1" line):
    // it is not logged.
    LogWrite(Log::Level::NORMAL) << "<" << socket->GetIP() << "> ICY Source unknown user"
                                 << std::endl;
    LoginThrottle::Failed(socket->GetIP(), name, now);
    refuse();
    return;
  }
  if (password.empty() || !account->Authenticate(password)) {
    LogWrite(Log::Level::NORMAL) << "<" << socket->GetIP() << "> ICY Source bad password for user "
                                 << name << std::endl;
    LoginThrottle::Failed(socket->GetIP(), name, now);
    refuse();
    return;
  }
  LoginThrottle::Succeeded(socket->GetIP(), name, now);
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
  web_panel = hooks != nullptr ? hooks->make(request) : nullptr;
  const std::uint64_t seen = StatsWatch::Generation();
  const int result = web_panel ? hooks->process(*web_panel) : PanelHooks::NOT_HANDLED;
  if (result == PanelHooks::HANDLED) {
    keep_panel_answer();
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
  {
    std::lock_guard<spinlock> guard(info_lock);
    request = fresh;
  }
  set_status(ReceiverStatus::READING_REQUEST);
}

void Receiver::continue_panel() {
  const std::uint64_t seen = StatsWatch::Generation();
  if (panel_hooks.load()->process(*web_panel) == PanelHooks::PENDING) {
    wait_for_change(seen);
    return;
  }
  end_change_wait();
  keep_panel_answer();
  web_panel.reset();
  set_status(ReceiverStatus::CLOSING);
  if (request->KeepAlive()) {
    start_fresh_request();
  }
}

void Receiver::wait_for_change(std::uint64_t seen) {
  if (!panel_hooks.load()->waits_for_change(*web_panel)) {
    return;
  }
  if (!change_waiting) {
    change_waiting = true;
    // The peer's end, or bytes sent behind the poll, wake it; the next pass tells which.
    wake_on_read();
  }
  StatsWatch::Wait(shared_from_this(), seen, panel_hooks.load()->watched_mount(*web_panel));
  poll_countdown.store(change_recheck_ms.load());
}

void Receiver::end_change_wait() {
  if (!change_waiting) {
    return;
  }
  change_waiting = false;
  StatsWatch::Forget(this);
}

void Receiver::closing_sequence() {
  end_change_wait();
  // Before the close: the number may be given to the next connection at once.
  end_read_wake();
  end_write_wake();
  if (icy_login_entry) {
    SourceList::EndLogin(icy_login_entry, nullptr);
    icy_login_entry.reset();
  }
  joined.store(nullptr);
  packet_queue.clear();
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
      response->NarrowOwners([](const std::shared_ptr<const void>& owner) {
        return std::shared_ptr<const void>(static_cast<const PacketLink*>(owner.get())->packet);
      });
      response_ended = true;
    }
    if (response->SendBuffer() != SOCKET_ERROR && response->GetBytesBuffered() > 0) {
      // The rest goes out on later passes; only this send is repeated.
      wait_for(POLLOUT, room_recheck_ms(last_service_time.load()));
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
