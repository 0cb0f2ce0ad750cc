// The stream side of a receiver's pass: the stream request with its answer, the hand-over of
// an HTTP encoder to a pushed source, the streaming pass, and leaving the mount.

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <string>

#include "core/Config.h"
#include "core/Log.h"
#include "core/OSTools.h"
#include "media/FLVWriter.h"
#include "media/ICYWriter.h"
#include "packet/Buffer.h"
#include "packet/PacketBuffer.h"
#include "packet/PacketLink.h"
#include "server/Login.h"
#include "server/Request.h"
#include "server/Response.h"
#include "server/Socket.h"
#include "server/UserManagement.h"
#include "stream/Mount.h"
#include "stream/MountList.h"
#include "stream/NameLookupThread.h"
#include "stream/PushSource.h"
#include "stream/Receiver.h"
#include "stream/ReceiverList.h"
#include "stream/SourceList.h"

namespace {

constexpr const char* kDefaultRealm = "Quillmoor Server";
constexpr const char* kNoCache = "max-age=0, no-cache, no-store";
constexpr const char* kExpired = "Mon, 25 Jan 2002 10:11:57 GMT";
constexpr const char* kShoutcastRelayAgent = "Shoutcast Server ";
constexpr const char* kLazyPutWarning =
    "Warning: Source connected requesting PUT method but failed to supply a Content-Length or "
    "Transfer-Encoding header.  A lazy programmer has forced us to fall back to legacy Icecast "
    "SOURCE method.  Do not contact us about this warning, contact the maintainer of your "
    "source application.";
// An ICY answer to a client that prefers it carries version 1.0.
constexpr float kIcyVersion = 1.0f;
// Seconds after the accept from which a listener counts as extended.
constexpr double kExtendedListenerSeconds = 300;
// Response bytes waiting beyond this are sent inside the write loop.
constexpr std::uint64_t kSendThreshold = 20480;
// An idle listener is not asked for a pass again for this long.
constexpr std::int64_t kIdlePauseMs = 200;
// How long before it plays a packet of a paced intro is sent: passes come late on a busy
// machine.
constexpr std::chrono::milliseconds kIntroLead{500};
// A joining listener's wait for its admission's answer, which wakes it; only in case.
constexpr std::int64_t kAnswerRecheckMs = 10000;
// The most a listener's joins keep over from one to the next (Receiver::Join): a gap longer
// than that (an outage, an encoder slow to start) is no rounding to even out later.
constexpr std::int64_t kMaxJoinBalanceUs = 2000000;
// The least wait of a listener for room to send before a pass looks at its limits again.
constexpr std::int64_t kMinStreamRecheckMs = 100;
constexpr std::int64_t kMsPerSecond = 1000;
constexpr int kQueueLimitError = 105; // ENOBUFS
constexpr std::uint64_t kSecondsPerMinute = 60;

bool Contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

// As Buffer::ends_us counts.
std::int64_t SteadyMicroseconds(std::chrono::steady_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Stream request and answer

void Receiver::refuse_with_page(unsigned short code, const char* title, const char* message) {
  auto answer = new_response(code);
  answer->SetHeader("Content-Type", "text/html");
  answer->SendHeader(error_page(code, title, message));
}

void Receiver::refuse_icy(unsigned short code, const char* reason) {
  auto answer = new_response(code, reason);
  answer->SetProtocol(Response::Protocol::ICY, kIcyVersion);
  answer->SendHeader("");
}

void Receiver::refuse_no_source() {
  if (request->GetPreferredProtocol() == Request::RequestProtocol::ICY) {
    refuse_icy(401, "No Source");
  } else {
    refuse_with_page(503, "Mount has no source", "Mount source is unavailable.");
  }
}

void Receiver::refusal_ending() {
  if (response) {
    response->Flush();
  }
  std::lock_guard<spinlock> guard(info_lock);
  mount.reset();
}

bool Receiver::stream_request() {
  const std::string decoded_path = UrlDecode(request->Path());
  const SockInfo local = socket->GetLocalInfo();
  std::shared_ptr<Mount> found =
      MountList::GetMount(decoded_path, socket->GetLocalIP(), local.port);
  {
    std::lock_guard<spinlock> guard(info_lock);
    mount = found;
  }
  const bool prefers_icy = request->GetPreferredProtocol() == Request::RequestProtocol::ICY;
  const std::string agent = request->GetHeader("User-Agent");

  if (!found) {
    if (prefers_icy) {
      refuse_icy(404, "");
    } else {
      refuse_with_page(404, "Page Not Found", "The requested resource could not be located");
    }
    LogWrite(Log::Level::NORMAL) << "<" << socket->GetIP() << "> Invalid Resource Request ("
                                 << request->Path() << ") {UA: " << agent << "}" << std::endl;
    set_status(ReceiverStatus::CLOSING);
    return true;
  }

  std::shared_ptr<Mount> fallback = found->GetFallbackMount();
  LogWrite(Log::Level::DEBUG) << "<" << socket->GetIP() << "> Receiver media found." << std::endl;

  const Request::RequestMethod method = request->Method();
  const bool source_method =
      method == Request::RequestMethod::SOURCE || method == Request::RequestMethod::PUT;
  if (source_method && found->IsRunning()) {
    if (!check_account()) {
      return false;
    }
    // An encoder must learn that it is not on the air: an answer of 200 as a listener would
    // swallow its stream.
    if (!user || user->GetGroup() == User::UserGroup::ANONYMOUS) {
      LogWrite(Log::Level::NORMAL)
          << "<" << socket->GetIP() << "> Incoming HTTP Source" << std::endl;
      LogWrite(Log::Level::DEBUG) << "<" << socket->GetIP()
                                  << "> Receiver source authentication failure." << std::endl;
      // The offered name is not logged: it may be a password typed in the wrong field.
      LogWrite(Log::Level::NORMAL)
          << "<" << socket->GetIP() << "> Incoming HTTP Source refused, " << found->Address()
          << ": " << (request->CredentialsOffered() ? "wrong user or password" : "no credentials")
          << std::endl;
      auto answer = new_response(401);
      const std::string realm = found->Realm();
      answer->RequireAuthorization(realm.empty() ? kDefaultRealm : realm);
      answer->SendHeader("");
      set_status(ReceiverStatus::CLOSING);
      refusal_ending();
      return false;
    }
    // An encoder that connects the moment the last one ended finds it still connected until its
    // thread reads the end: it is taken, and goes on the air when that one leaves.
    if (found->HeldBySource()) {
      LogWrite(Log::Level::NORMAL) << "<" << socket->GetIP() << "> Incoming HTTP Source refused, "
                                   << found->Address() << " is in use" << std::endl;
      refuse_with_page(403, "Mount in use", "The mount already has a connected source.");
      set_status(ReceiverStatus::CLOSING);
      refusal_ending();
      return false;
    }
    hand_over_http_source(found, decoded_path);
    return false;
  }

  if (!found->IsConnected() && (!fallback || !fallback->IsConnected())) {
    answer_no_source();
    return true;
  }

  admit_listener(found);
  return true;
}

void Receiver::answer_no_source() {
  refuse_no_source();
  const SockInfo local = socket->GetLocalInfo();
  LogWrite(Log::Level::NORMAL) << "<" << socket->GetIP() << "> No Source (" << local.ip << ":"
                               << local.port << request->Path()
                               << ") {UA: " << request->GetHeader("User-Agent") << "}" << std::endl;
  if (admission.CountedOn()) {
    // After the answer, so the listener's access record carries it.
    leave_mount();
  }
  set_status(ReceiverStatus::CLOSING);
  refusal_ending();
}

ListenerAdmission::State Receiver::may_play(const std::shared_ptr<Mount>& fallback) {
  return admission.MayPlay(fallback, shared_from_this());
}

void Receiver::hand_over_http_source(const std::shared_ptr<Mount>& target,
                                     const std::string& decoded_path) {
  LogWrite(Log::Level::NORMAL) << "<" << socket->GetIP() << "> Incoming HTTP Source" << std::endl;
  if (!user->IsMountSourceUser(target->GetID())) {
    LogWrite(Log::Level::DEBUG) << "<" << socket->GetIP()
                                << "> Receiver source authentication failure." << std::endl;
    LogWrite(Log::Level::NORMAL) << "<" << socket->GetIP() << "> Incoming HTTP Source refused, "
                                 << target->Address() << ": user " << user->Username()
                                 << " is not a source user of it" << std::endl;
    new_response(401)->SendHeader("");
    set_status(ReceiverStatus::CLOSING);
    refusal_ending();
    return;
  }
  LogWrite(Log::Level::DEBUG) << "<" << socket->GetIP() << "> Receiver source authenticated."
                              << std::endl;

  std::shared_ptr<Response> answer;
  if (request->Method() == Request::RequestMethod::PUT) {
    if (!request->GetHeader("Content-Length").empty() ||
        !request->GetHeader("Transfer-Encoding").empty()) {
      answer = new_response(100);
      LogWrite(Log::Level::DEBUG) << "<" << socket->GetIP()
                                  << "> Receiver source correctly defined a 1.1 PUT request."
                                  << std::endl;
    } else {
      LogWrite(Log::Level::NORMAL) << kLazyPutWarning << std::endl;
      answer = new_response(200);
    }
  } else {
    LogWrite(Log::Level::NORMAL) << "<" << socket->GetIP()
                                 << "> Source Falling back to ICE protocol" << std::endl;
    answer = new_response(200);
  }
  answer->SendHeader("");
  answer->Flush();
  if (answer->GetBytesBuffered() > 0) {
    // The source reads the connection and writes nothing: an encoder that does not take its
    // answer now (it left earlier answers unread) is not handed over.
    LogWrite(Log::Level::DEBUG) << "<" << socket->GetIP()
                                << "> Receiver source did not take its answer." << std::endl;
    set_status(ReceiverStatus::CLOSING);
    std::lock_guard<spinlock> guard(info_lock);
    mount.reset();
    return;
  }

  // Forgotten while the descriptor is still the receiver's: once the source has it, it may
  // close it, and the number's next connection must keep its own wake-up.
  forget_reads();
  auto source = std::make_shared<PushSource>(request);
  source->SetPath(decoded_path);
  SourceList::Add(source);
  target->AddSource(source);
  {
    // The source owns the connection now; the receiver keeps nothing of it.
    std::lock_guard<spinlock> guard(info_lock);
    mount.reset();
  }
  set_status(ReceiverStatus::FINISHED);
  ReceiverList::Remove(shared_from_this());
}

bool Receiver::check_account() {
  const Login::Verdict verdict = Login::Judge(*request, time(nullptr));
  if (verdict.state == Request::LoginState::HELD) {
    refuse_held_off_login(verdict.seconds_left);
    refusal_ending();
    return false;
  }
  std::lock_guard<spinlock> guard(info_lock);
  user = verdict.account;
  return true;
}

void Receiver::admit_listener(const std::shared_ptr<Mount>& asked) {
  // Only where the listener's own account decides are its credentials checked and counted,
  // and does a held login keep it out.
  if (asked->AccountAuthorizes() && !check_account()) {
    return;
  }
  const std::shared_ptr<User> reserve = UserList::GetReserveUser();
  vip.store(reserve->HasProperty(-1, request) || reserve->HasProperty(asked->GetID(), request));

  const Mount::RegisterState early = admission.Ask(asked, shared_from_this());
  if (early != Mount::RegisterState::ACCEPTED) {
    refuse_listener(early, *asked);
    return;
  }
  join();
}

void Receiver::join() {
  if (admission.Asking()) {
    // Its call's answer wakes the receiver, and so does its peer leaving.
    wait_for(READABLE, kAnswerRecheckMs);
    return;
  }
  Mount::RegisterState state = Mount::RegisterState::ACCEPTED;
  if (admission.Where() == ListenerAdmission::Place::ASKING) {
    state = admission.Register(shared_from_this());
    if (state != Mount::RegisterState::ACCEPTED && state != Mount::RegisterState::ACCEPTED_FLV) {
      refuse_listener(state, *mount);
      return;
    }
  } else {
    state = admission.Resume();
  }

  const std::shared_ptr<Mount> asked = mount;
  const std::shared_ptr<Mount> fallback = asked->GetFallbackMount();
  if (!asked->IsConnected() && fallback && fallback->IsConnected()) {
    // Admitted here, the listener still hears the fallback only if that mount would have
    // admitted it; otherwise it is as if the mount had no fallback.
    const ListenerAdmission::State verdict = may_play(fallback);
    if (verdict == ListenerAdmission::State::ASKING) {
      admission.Hold(state);
      wait_for(READABLE, kAnswerRecheckMs);
      return;
    }
    if (verdict != ListenerAdmission::State::ADMITTED) {
      answer_no_source();
      return;
    }
    std::lock_guard<spinlock> guard(info_lock);
    mount = fallback;
  }
  NameLookupThread::AddReceiver(shared_from_this());
  send_stream_header(state == Mount::RegisterState::ACCEPTED_FLV);

  if (request->Method() == Request::RequestMethod::HEAD ||
      request->Method() == Request::RequestMethod::OPTIONS) {
    leave_mount();
    set_status(ReceiverStatus::CLOSING);
    refusal_ending();
    return;
  }
  set_status(ReceiverStatus::SERVING);
}

void Receiver::refuse_listener(Mount::RegisterState state, Mount& asked) {
  switch (state) {
  case Mount::RegisterState::ACCEPTED:
  case Mount::RegisterState::ACCEPTED_FLV:
    return;
  case Mount::RegisterState::FULL:
    if (request->GetPreferredProtocol() == Request::RequestProtocol::ICY) {
      refuse_icy(400, "Mount Full");
    } else {
      refuse_with_page(503, "Mount is Full", "Mount has reached listener capacity.");
    }
    break;
  case Mount::RegisterState::BITRATE_EXCEEDED:
    refuse_with_page(509, "Bandwidth Exceeded",
                     "The Bandwidth for the mount source has exceeded defined limits.");
    break;
  case Mount::RegisterState::CLOSING:
    // Its sources are gone or going: as for a mount without one.
    refuse_no_source();
    break;
  case Mount::RegisterState::BANNED:
    refuse_with_page(403, "Forbidden Access", "Access to this server has been terminated.");
    break;
  case Mount::RegisterState::NOT_AUTHORIZED: {
    auto answer = new_response(401);
    const std::string realm = asked.Realm();
    answer->RequireAuthorization(realm.empty() ? kDefaultRealm : realm);
    answer->SetHeader("Content-Type", "text/html");
    answer->SendHeader(
        error_page(401, "Unauthorized", "You must authenticate to connect to this mount."));
    break;
  }
  }
  set_status(ReceiverStatus::CLOSING);
  refusal_ending();
}

void Receiver::send_stream_header(bool flv_accepted) {
  // A player has no use for a panel session: one made for its request would be kept, and its
  // cookie sent, for the whole stream, which costs every listener a few hundred bytes.
  request->DropUnsentSession();
  auto answer = new_response(200);
  const std::string type = mount->ContentType();
  const bool wants_flv = flv_accepted || !request->GetQuery("flv").empty();
  const bool aac = Contains(type, "aacp");
  const bool ogg = Contains(type, "ogg");

  if (wants_flv && (aac || Contains(type, "mpeg"))) {
    answer->SetHeader("Content-Type", "video/x-flv");
    answer->SetHeader("Cache-Control", kNoCache);
    answer->SetHeader("Expires", kExpired);
    answer->SetHeader("Pragma", "no-cache");
    answer->SendHeader("");
    writer = std::make_shared<FLVWriter>(answer, aac ? FLVWriter::FLVSoundFormat::AAC
                                                     : FLVWriter::FLVSoundFormat::MP3);
    return;
  }

  const std::string public_flag = mount->PublicRelays() ? "1" : "0";
  if (request->Path() != "/" && (ogg || request->GetHeader("Accept-Encoding") == "chunked")) {
    answer->SetHeader("Content-Type", type);
    answer->SetHeader("Cache-Control", kNoCache);
    answer->SetHeader("Expires", kExpired);
    answer->SetHeader("Pragma", "no-cache");
    answer->SetHeader("ice-name", mount->Name());
    answer->SetHeader("ice-genre", mount->Genre());
    answer->SetHeader("ice-url", mount->Website());
    answer->SetHeader("ice-public", public_flag);
    answer->SetHeader("ice-bitrate", mount->Bitrate());
    answer->SetHeader("ice-description", mount->Description());
    answer->SetHeader("ice-audio-info", mount->AudioInfo());
    answer->SendHeader("");
    // Ogg carries its titles in its own comment pages.
    writer = std::make_shared<ICYWriter>(answer, 0, false, !ogg);
    return;
  }

  if (request->GetPreferredProtocol() == Request::RequestProtocol::ICY) {
    answer->SetProtocol(Response::Protocol::ICY, kIcyVersion);
  }
  answer->SetHeader("icy-name", mount->Name());
  answer->SetHeader("icy-genre", mount->Genre());
  answer->SetHeader("icy-url", mount->Website());
  answer->SetHeader("content-type", type);
  answer->SetHeader("icy-pub", public_flag);
  answer->SetHeader("icy-br", mount->Bitrate());
  const std::string audio_info = mount->AudioInfo();
  if (!audio_info.empty()) {
    answer->SetHeader("ice-audio-info", audio_info);
  }
  unsigned int interval = 0;
  const int mount_interval = mount->MetaInterval();
  if (mount_interval > 0 && request->GetHeader("Icy-MetaData") == "1") {
    interval = static_cast<unsigned int>(mount_interval);
    answer->SetHeader("icy-metaint", std::to_string(interval));
  }
  answer->SendHeader("");
  const bool validate = agent_begins(kShoutcastRelayAgent);
  writer = std::make_shared<ICYWriter>(answer, interval, validate, false);
}

bool Receiver::agent_begins(const char* prefix) {
  return request->GetHeader("User-Agent").rfind(prefix, 0) == 0;
}

void Receiver::leave_mount() {
  admission.ReleaseFallbacks(nullptr);
  // Only a listener is counted on a mount, or asks to be: a mount held from an ICY login that
  // ended before its headers has nothing to release.
  admission.Leave(shared_from_this());
  std::lock_guard<spinlock> guard(info_lock);
  mount.reset();
}

// ---------------------------------------------------------------------------------------------
// Streaming

void Receiver::leave_buffer() {
  begin_join();
  if (moves) {
    moves->intro = IntroPace{};
  }
  if (packet_buffer) {
    joined.store(nullptr);
    packet_buffer->RemoveListener(shared_from_this());
    packet_buffer.reset();
  }
}

void Receiver::join_buffer(const std::shared_ptr<PacketBuffer>& buffer, PacketBuffer::Join join) {
  packet_buffer = buffer;
  if (!buffer) {
    return;
  }
  joined.store(buffer.get());
  if (join == PacketBuffer::Join::BURST) {
    // What the burst queues does not count against the queue limit, only what piles up after;
    // nothing counts while it is replayed.
    burst_bytes.store(std::numeric_limits<std::uint64_t>::max());
    buffer->AddListener(shared_from_this(), join);
    burst_bytes.store(queued_bytes.load());
  } else {
    buffer->AddListener(shared_from_this(), join);
  }
}

void Receiver::follow_source(const std::shared_ptr<Source>& source, time_t now,
                             PacketBuffer::Join join) {
  // Left first: the intro left is told by its having no source.
  leave_buffer();
  active_source = source;
  std::shared_ptr<PacketBuffer> buffer = source->GetBuffer();
  if (buffer && moves && moves->join.active && buffer->PacedTo() != 0) {
    // Its place may lie before the present moment (a late pass, a return within the fallback's
    // first page): the kept pages before it are passed over (joins_here), the rest fill the gap.
    join = PacketBuffer::Join::BURST;
  }
  join_buffer(buffer, join);
  packet_metadata = source->GetMetadata();
  if (packet_metadata && (!last_metadata || !last_metadata->Compare(packet_metadata))) {
    // The record still names the song that was playing.
    song_change(now);
  }
}

bool Receiver::playing_intro() const {
  return packet_buffer && !active_source && joined.load() == packet_buffer.get();
}

void Receiver::pace_intro(const std::shared_ptr<PacketBuffer>& intro) {
  std::shared_ptr<const Mount::IntroTimes> times = mount->GetIntroTimes(intro.get());
  if (!times) {
    // Of no known duration: heard at once, as before; no join is judged by its packets.
    if (moves) {
      moves->join.active = false;
    }
    return;
  }
  if (!moves) {
    moves = std::make_unique<Moves>();
  }
  moves->intro = IntroPace{std::move(times), intro.get(), {}, false};
}

void Receiver::begin_intro() {
  IntroPace& pace = moves->intro;
  const auto now = std::chrono::steady_clock::now();
  pace.began = now;
  pace.begun = true;
  Join& join = moves->join;
  if (!join.active) {
    return;
  }
  // Later than now, the listener's player still holds that much: the intro waits for it. Earlier,
  // the intro's first pages are sent at once, so the player gets back what the move left out.
  const std::int64_t start = std::max(join.end_us, SteadyMicroseconds(now) - kMaxJoinBalanceUs);
  pace.began = std::chrono::steady_clock::time_point(std::chrono::microseconds(start));
  settle_join(0);
}

void Receiver::begin_join() {
  if (!packet_buffer || last_send_time.load() == 0) {
    return;
  }
  if (moves && moves->join.active) {
    // Nothing of the stream left was heard: the audio the listener had still ends where it did,
    // whatever that stream handed on meanwhile.
    return;
  }
  std::int64_t end = 0;
  const bool intro = playing_intro();
  if (intro) {
    // Heard in time, the intro ends when it has played; heard at once, it tells nothing.
    if (moves && moves->intro.times && moves->intro.intro == packet_buffer.get() &&
        moves->intro.begun) {
      end = SteadyMicroseconds(moves->intro.began) +
            static_cast<std::int64_t>(moves->intro.times->length_ms) * 1000;
    }
  } else {
    end = packet_buffer->PacedTo();
  }
  if (end == 0) {
    return;
  }
  if (!moves) {
    moves = std::make_unique<Moves>();
  }
  moves->join.active = true;
  moves->join.end_us = end;
  moves->join.from = packet_buffer.get();
  moves->join.from_intro = intro;
}

bool Receiver::joins_here(const Buffer& packet) {
  Join& join = moves->join;
  if (packet.origin != joined.load()) {
    if (packet.origin != join.from) {
      // Of a stream left before its first packet of audio was taken.
      return false;
    }
    // Still of the stream left: the audio the listener has ends later.
    if (packet.ends_us != 0 && !join.from_intro) {
      join.end_us = packet.ends_us;
    }
    return true;
  }
  if (packet.header_group != 0) {
    return true;
  }
  if (packet.span_us == 0 || packet.ends_us == 0) {
    // Of no known duration: taken, as before.
    join.active = false;
    return true;
  }
  const std::int64_t span = packet.span_us;
  // A gap longer than the balance holds (an outage) is not filled from the kept pages: the
  // listener would be that much further behind live than it was before the gap.
  const std::int64_t end = std::max(
      join.end_us, SteadyMicroseconds(std::chrono::steady_clock::now()) - kMaxJoinBalanceUs);
  const std::int64_t jump = end - (packet.ends_us - span);
  if (join.balance_us + jump > span / 2) {
    return false;
  }
  settle_join(jump);
  return true;
}

bool Receiver::send_packet(std::shared_ptr<PacketLink> link, std::uint64_t& written) {
  // The link goes to the response, which sends the bytes from the packet itself (every
  // listener shares them) and lets go of it once they are out.
  const std::vector<char>* bytes = &link->packet->data;
  const std::uint64_t size = link->packet->size;
  response->ShareBytes(std::move(link), bytes);
  const int taken = writer->Write(bytes, 0, size);
  response->ShareBytes(nullptr, nullptr);
  if (taken < 0) {
    LogWrite(Log::Level::DEBUG) << "<" << socket->GetIP()
                                << "> Receiver disconnected due error on media write." << std::endl;
    return false;
  }
  written += static_cast<std::uint64_t>(taken);
  return true;
}

bool Receiver::hold_headers(const std::shared_ptr<PacketLink>& link) {
  const Buffer& packet = *link->packet;
  if (packet.header_group == 0) {
    return false;
  }
  if (!moves) {
    moves = std::make_unique<Moves>();
  }
  std::vector<std::shared_ptr<Buffer>>& held = moves->headers;
  if (!held.empty() && (held.front()->origin != packet.origin ||
                        held.front()->header_group != packet.header_group)) {
    // A link that ends before its first page of audio: a player cannot decode it alone.
    held.clear();
  }
  // The packet alone: its link would hold every later packet of the stream meanwhile.
  held.push_back(link->packet);
  return true;
}

bool Receiver::send_held_headers(const Buffer& audio, std::uint64_t& written) {
  if (!moves || moves->headers.empty()) {
    return true;
  }
  std::vector<std::shared_ptr<Buffer>> held;
  held.swap(moves->headers);
  drop_idle_moves();
  if (held.front()->origin != audio.origin) {
    return true;
  }
  for (std::shared_ptr<Buffer>& header : held) {
    if (!send_packet(std::make_shared<PacketLink>(std::move(header)), written)) {
      return false;
    }
  }
  return true;
}

void Receiver::drop_idle_moves() {
  if (moves && !moves->intro.times && !moves->join.active && moves->join.balance_us == 0 &&
      moves->headers.empty()) {
    moves.reset();
  }
}

void Receiver::settle_join(std::int64_t jump_us) {
  Join& join = moves->join;
  join.balance_us = std::clamp(join.balance_us + jump_us, -kMaxJoinBalanceUs, kMaxJoinBalanceUs);
  join.active = false;
}

std::int64_t Receiver::intro_wait_ms() {
  if (!moves || !moves->intro.times) {
    return 0;
  }
  const IntroPace& pace = moves->intro;
  std::chrono::milliseconds offset{pace.times->length_ms};
  if (const Buffer* next = packet_queue.peek()) {
    if (next->origin != pace.intro) {
      return 0;
    }
    if (!pace.begun) {
      begin_intro();
    }
    offset = std::chrono::milliseconds(pace.times->StartOf(*next)) - kIntroLead;
  } else if (!pace.begun) {
    return 0;
  }
  const auto left = pace.began + offset - std::chrono::steady_clock::now();
  return left.count() > 0 ? std::chrono::ceil<std::chrono::milliseconds>(left).count() : 0;
}

void Receiver::song_change(time_t now) {
  // A record copies a dozen texts, for every listener at every title: built only to be written.
  if (Log::KeepsAccessRecords()) {
    Log::LogReceiver(GetLogStats());
  }
  last_metadata = packet_metadata;
  last_log_time.store(now);
  if (writer) {
    writer->SetMetadata(packet_metadata);
  }
}

void Receiver::move_to_fallback(const std::shared_ptr<Mount>& fallback) {
  // While the mount left is still held: a deleted one would be gone, and so would the address
  // its listener-remove call goes to.
  admission.ReleaseFallbacks(fallback.get());
  {
    std::lock_guard<spinlock> guard(info_lock);
    mount = fallback;
  }
  leave_buffer();
  // The next mount's buffers are taken from the start: its intro, then its source, which a
  // listener already playing joins at its present moment (write_queued).
  active_source.reset();
  buffer_index = -1;
}

void Receiver::return_to_own_mount() {
  // While the fallback is still held, as in move_to_fallback.
  admission.ReleaseFallbacks(nullptr);
  {
    std::lock_guard<spinlock> guard(info_lock);
    mount = admission.CountedOn();
  }
  leave_buffer();
  active_source.reset();
  buffer_index = -1;
}

void Receiver::streaming_pass() {
  const time_t now = last_service_time.load();
  if (!mount || !admission.CountedOn()) {
    LogWrite(Log::Level::NORMAL)
        << "Orphan instance of Reciever, this is certainly not intended. [I: " << GetUUID() << "]"
        << std::endl;
    set_status(ReceiverStatus::CLOSING);
    closing_sequence();
    return;
  }

  if (!extended && GetConnectTime() >= kExtendedListenerSeconds) {
    LogWrite(Log::Level::DEBUG) << "<" << socket->GetIP() << "> Receiver extended listener."
                                << std::endl;
    extended = true;
    // Where its tune-in was counted, also while it plays a fallback.
    admission.CountedOn()->ExtendedReceiver();
  }

  if (!mount->IsConnected()) {
    std::shared_ptr<Mount> fallback = mount->GetFallbackMount();
    // A fallback that would not admit the listener is none: it waits where it is, as it does
    // while the fallback is asked.
    if (fallback && may_play(fallback) == ListenerAdmission::State::ADMITTED) {
      move_to_fallback(fallback);
    }
  }
  if (on_fallback() && admission.CountedOn()->IsConnected()) {
    return_to_own_mount();
  }
  if (mount->IsConnected()) {
    // Asked while the mount played was down, and no longer needed.
    admission.ReleaseFallbacks(mount.get());
  }

  if (!mount->IsConnected()) {
    // One whose source left before its first audio byte counts from its connection: from the
    // clock's zero it would be dropped at once instead of waiting for the fallback or the next DJ.
    const time_t last_sent = last_send_time.load();
    const double silent_for = difftime(now, last_sent != 0 ? last_sent : connect_time);
    if (client_timeout != 0 && silent_for > static_cast<double>(client_timeout)) {
      set_status(ReceiverStatus::CLOSING);
    }
    // Nothing to write until a source comes: no need to be asked again at once.
    wait_for(TIME, kIdlePauseMs);
  } else {
    stream_packets(now);
  }
  if (status.load() != ReceiverStatus::CLOSING && kicked.load()) {
    closing_sequence();
  }
}

void Receiver::stream_packets(time_t now) {
  bool ask = false;
  if (buffer_index < 0) {
    leave_buffer();
    buffer_index = 0;
    ask = true;
  } else {
    ask = !packet_buffer;
  }
  if (ask) {
    std::shared_ptr<PacketBuffer> buffer = mount->GetNextPacketBuffer(buffer_index);
    if (buffer) {
      // The intro is no source's buffer: once it is played the listener joins the active
      // source, also one it was told of before (a return from the fallback), or it would stay
      // on the intro's silence for good.
      active_source.reset();
      join_buffer(buffer, PacketBuffer::Join::BURST);
      std::shared_ptr<Source> source = mount->GetActiveSource();
      if (last_send_time.load() != 0) {
        pace_intro(buffer);
      } else if (source) {
        // A new listener's player starts on the whole intro at once, and then on the source's
        // burst, as on a mount without an intro; the intro's buffer, a file's, adds nothing more.
        follow_source(source, now, PacketBuffer::Join::BURST);
      }
    } else if (last_send_time.load() == 0) {
      // Only a joining listener gets the burst. One that has been playing has a player's
      // buffer already: another burst at each move would put it that much further behind for
      // good, so it goes on from the source's present moment (write_queued).
      std::shared_ptr<Source> source = mount->GetActiveSource();
      if (source) {
        active_source = source;
        buffer = source->GetBuffer();
      }
      join_buffer(buffer, PacketBuffer::Join::BURST);
    }
  }
  const bool empty = write_queued(now);

  if (packet_queue.is_shut() || past_queue_limit(queued_bytes.load())) {
    response->SetLastError(kQueueLimitError);
    LogWrite(Log::Level::DEBUG) << "<" << socket->GetIP()
                                << "> Receiver disconnected due to too large of a packet queue."
                                << "  Size: " << queued_bytes.load()
                                << " Count: " << packet_queue.size()
                                << " Last Send: " << difftime(now, last_send_time.load())
                                << std::endl;
    set_status(ReceiverStatus::CLOSING);
  }

  const auto seconds = static_cast<std::uint64_t>(GetConnectTime());
  const std::uint64_t minutes = mount->ListenerTimer();
  if (minutes != 0 && seconds >= minutes * kSecondsPerMinute) {
    LogWrite(Log::Level::DEBUG) << "<" << socket->GetIP()
                                << "> Receiver disconnected due to mount listener timer."
                                << std::endl;
    set_status(ReceiverStatus::CLOSING);
  }
  const std::uint64_t time_limit = admission.TimeLimit();
  if ((time_limit != 0 && seconds >= time_limit) ||
      (on_fallback() && admission.FallbackTimeOut(mount.get(), now))) {
    LogWrite(Log::Level::DEBUG) << "<" << socket->GetIP()
                                << "> Receiver disconnected due to listener timer." << std::endl;
    set_status(ReceiverStatus::CLOSING);
  }

  if (status.load() == ReceiverStatus::SERVING && response->GetBytesBuffered() > 0) {
    wait_for_stream_room(now);
  } else if (const std::int64_t paced = intro_wait_ms(); paced > 0) {
    wait_for(TIME, std::min(paced, kIdlePauseMs));
  } else if (empty) {
    wait_for(TIME, kIdlePauseMs);
  }
}

void Receiver::wait_for_stream_room(time_t now) {
  std::int64_t recheck_ms = room_recheck_ms(now);
  // A listener's own time limits hold as on any pass: one whole second after the limit, on the
  // whole-second clock.
  const double connected = GetConnectTime();
  const std::uint64_t minutes = mount->ListenerTimer();
  for (const std::uint64_t limit : {minutes * kSecondsPerMinute, admission.TimeLimit()}) {
    if (limit != 0) {
      // Compared before the cast: a far limit would not fit the milliseconds' type.
      const double ms = (static_cast<double>(limit) + 1 - connected) * kMsPerSecond;
      if (ms < static_cast<double>(recheck_ms)) {
        recheck_ms = static_cast<std::int64_t>(ms);
      }
    }
  }
  wait_for(WRITABLE | QUEUE_LIMIT, std::max(recheck_ms, kMinStreamRecheckMs));
}

bool Receiver::write_queued(time_t now) {
  bool empty = packet_queue.empty();
  const int first_send = response->SendBuffer();
  if (first_send == SOCKET_ERROR) {
    LogWrite(Log::Level::DEBUG) << "<" << socket->GetIP()
                                << "> Receiver disconnected due to write error on send"
                                << std::endl;
    set_status(ReceiverStatus::CLOSING);
    return empty;
  }
  if (first_send == SOCKET_WOULDBLOCK) {
    return empty;
  }

  std::uint64_t written = 0;
  std::shared_ptr<PacketLink> link;
  while (intro_wait_ms() == 0 && packet_queue.try_pop(link)) {
    const Buffer& packet = *link->packet;
    packet_metadata = packet.metadata;
    queued_bytes.fetch_sub(packet.size);
    const std::uint64_t burst_left = burst_bytes.load(std::memory_order_relaxed);
    burst_bytes.store(burst_left - std::min(burst_left, packet.size), std::memory_order_relaxed);
    if (packet_metadata && (!last_metadata || !last_metadata->Compare(packet_metadata))) {
      song_change(now);
    }
    if (moves && moves->join.active && !joins_here(packet)) {
      continue;
    }
    if (hold_headers(link)) {
      continue;
    }
    if (!send_held_headers(packet, written) || !send_packet(std::move(link), written)) {
      set_status(ReceiverStatus::CLOSING);
      break;
    }
    if (response->GetBytesBuffered() > kSendThreshold) {
      const int sent = response->SendBuffer();
      if (sent == SOCKET_ERROR) {
        LogWrite(Log::Level::DEBUG)
            << "<" << socket->GetIP() << "> Receiver disconnected due to write error on send buffer"
            << std::endl;
        set_status(ReceiverStatus::CLOSING);
        break;
      }
      if (sent == SOCKET_WOULDBLOCK) {
        break;
      }
    }
  }

  empty = packet_queue.empty();
  if (empty && !mount->IsActiveSource(active_source.get()) && intro_wait_ms() == 0) {
    std::shared_ptr<Source> source = mount->GetActiveSource();
    if (source && source != active_source) {
      follow_source(source, now);
    }
  }
  if (written > 0) {
    mount->IncBytesSent(written);
    last_send_time.store(now);
  }
  if (response->SendBuffer() == SOCKET_ERROR) {
    LogWrite(Log::Level::DEBUG) << "<" << socket->GetIP()
                                << "> Receiver disconnected due to write error. SB" << std::endl;
    set_status(ReceiverStatus::CLOSING);
  } else if (response->GetBytesBuffered() > 0) {
    // What waits for the peer until a later pass holds its packets, not their links, which
    // would hold every packet the stream adds meanwhile.
    response->NarrowOwners(PacketOfLink);
  }
  return empty;
}
