/*
 * Sends a mount's add, touch and remove requests to its directory and turns the replies into
 * listing state. A pass enters through Process, and the request it runs spans several passes: the
 * first call builds the body and starts the POST, later calls ask answer_complete whether the
 * reply has come. Once it has, read_answer sorts the reply, the caller updates the state it shares
 * with the base (listed, errors, interval, status), and end_request lets the next request begin.
 */
#include "directory/IcecastYP.h"

#include <mutex>
#include <sstream>
#include <vector>

#include "core/Config.h"
#include "core/Log.h"
#include "core/OSTools.h"
#include "core/Version.h"
#include "packet/Buffer.h"
#include "server/Request.h"
#include "server/ServerManager.h"
#include "stream/Mount.h"

namespace {

constexpr unsigned short kStatusOk = 200;
constexpr std::size_t kKeyAndValue = 2;

void Write(const std::string& text) { LogWrite(Log::Level::NORMAL) << text << std::endl; }

// "&key=value" for every item of key, "=" and a non-empty value of the source's
// "ice-audio-info" text. The source chose these texts, so each is encoded: an "&" in them
// cannot add fields of its own.
std::string AudioItems(const std::string& audio_info) {
  std::string out;
  if (audio_info.find('=') == std::string::npos) {
    return out;
  }
  // For example "bitrate=128;channels=2" becomes "&bitrate=128&channels=2". An item that does not
  // split into exactly two parts is left out without affecting the others.
  for (const std::string& item : split(audio_info, ';')) {
    const std::vector<std::string> pair = split(item, '=');
    if (pair.size() == kKeyAndValue) {
      out += "&" + UrlEncode(pair[0]) + "=" + UrlEncode(pair[1]);
    }
  }
  return out;
}

} // namespace

IcecastYP::IcecastYP(std::shared_ptr<Mount> bound, std::string directory_address)
    : YellowPage(std::move(bound), std::move(directory_address)),
      user_agent(quillmoor::DirectoryUserAgent()) {}

void IcecastYP::SignalStop() { signal_stop(); }

ThreadPool::Priority IcecastYP::Poll(long long) { return poll(); }

void IcecastYP::Process() {
  // Held for the whole pass, since the requests change plain members such as errors, status and
  // listing_id. Passing *this gives the base the concrete type, whose private requests it reaches
  // as a friend.
  std::lock_guard<spinlock> guard(lock);
  run_pass(*this);
}

std::string IcecastYP::AddBody(Mount& bound) {
  const std::string hostname = Config::Text("Hostname");
  const std::string port_base = ServerManager::PublicPort();
  std::ostringstream body;
  // The mount's texts are encoded one by one, so that an "&" in a name or description cannot end
  // its field. AudioItems puts its own "&" before each item, so it follows stype directly and adds
  // nothing when there are no items.
  body << "action=add&sn=" << UrlEncode(bound.Name()) << "&listenurl=http://" << hostname << ":"
       << UrlEncode(port_base) << UrlEncode(bound.Address())
       << "&genre=" << UrlEncode(bound.Genre()) << "&b=" << UrlEncode(bound.Bitrate())
       << "&type=" << UrlEncode(bound.ContentType()) << "&url=" << UrlEncode(bound.Website())
       << "&desc=" << UrlEncode(bound.Description())
       << "&stype=" << UrlEncode(bound.GetMetaData()->codec) << AudioItems(bound.AudioInfo());
  return body.str();
}

void IcecastYP::begin(Step which, const std::string& body) {
  // Must come before the headers are set: callers get here with request null, and this call fills
  // it.
  start_request(which, address, true, body);
  request->SetHeader("User-Agent", user_agent);
  request->SetHeader("Cache-Control", "no-cache");
}

// False means either still pending, with request kept for the next pass, or failed, with request
// already ended; callers return at once in both cases. After true the request is still open, and
// the caller must read its headers and then end it.
bool IcecastYP::answer_complete() {
  const Progress state = advance();
  if (state == Progress::PENDING) {
    return false;
  }
  const Step which = step.load();
  last_touch.store(Now());
  if (state == Progress::ANSWERED) {
    // A remove that got any complete answer ends the listing, even one with an error status or
    // YPResponse "0", because this runs before read_answer looks at the content.
    if (which == Step::REMOVE) {
      errors = 0;
      listed.store(false);
    }
    return true;
  }
  if (state == Progress::TIMED_OUT) {
    // While stopping, a directory that keeps the connection open without answering must not
    // hold the entry on the pool: the remove counts as failed.
    if (which == Step::REMOVE && stop.load()) {
      errors = 0;
      listed.store(false);
    } else if (which == Step::REMOVE) {
      // Outside a stop, a timed-out remove leaves listed and errors as they were and only asks for
      // a wait before the retry.
      retry_wait.store(true);
    }
    Write(prefix() + "] NAK: Connection timed out");
  } else {
    // Only a failed touch adds to the error count. A failed remove is taken as done, and a failed
    // add leaves the counts alone.
    if (which == Step::TOUCH) {
      ++errors;
    } else if (which == Step::REMOVE) {
      errors = 0;
      listed.store(false);
    }
    Write(prefix() + "] NAK: " + failure());
  }
  end_request();
  return false;
}

// Needs a complete answer. It changes neither listed nor errors, which are left to the caller;
// status is set here for all results but ACCEPTED, whose message the caller reads.
IcecastYP::Answer IcecastYP::read_answer() {
  const unsigned short code = request->Status();
  if (code != kStatusOk) {
    const std::string reason = request->Reason();
    status = "Error: " + reason;
    Write(prefix() + "] NAK: " + std::to_string(code) + " " + reason);
    return Answer::HTTP_ERROR;
  }
  const std::string response = request->GetHeader("YPResponse");
  if (response == "1") {
    return Answer::ACCEPTED;
  }
  if (response == "0") {
    status = request->GetHeader("YPMessage");
    Write(prefix() + "] NAK: " + status);
    return Answer::REFUSED;
  }
  status = "Error: No YPResponse!";
  Write(prefix() + "] NAK: (No YPResponse!)");
  return Answer::MISSING;
}

void IcecastYP::Add() {
  // A null request means none is under way, so the body is built once per request and not at each
  // pass. Without a mount nothing is started.
  if (!request) {
    std::shared_ptr<Mount> bound = bound_mount();
    if (!bound) {
      return;
    }
    begin(Step::ADD, AddBody(*bound));
  }
  if (!answer_complete()) {
    return;
  }
  if (read_answer() == Answer::ACCEPTED) {
    const std::string id = request->GetHeader("SID");
    const std::string frequency = request->GetHeader("TouchFreq");
    const std::string message = request->GetHeader("YPMessage");
    // Both headers are needed: later touches and the remove name the listing by its SID, and the
    // interval comes from TouchFreq. If either is missing, listed is not set.
    if (!id.empty() && !frequency.empty()) {
      listing_id = id;
      interval.store(clamp_interval(read_number(frequency)));
      listed.store(true);
      errors = 0;
      status = message;
      Write(prefix() + "] ACK: " + message + " (id: " + id +
            " | tchfrq: " + std::to_string(interval.load()) + ")");
      // The first touch follows at the next pass.
      last_touch.store(0);
    } else {
      Write(prefix() + "] add successful, however failed receiving SID and Touch Frequency, "
                       "Quillmoor cannot continue this session without an SID, attemtping to "
                       "re-add");
    }
  }
  end_request();
}

void IcecastYP::Touch() {
  if (!request) {
    std::shared_ptr<Mount> bound = bound_mount();
    if (!bound) {
      return;
    }
    // Holding one metadata object keeps it alive and makes the song and codec in the body belong
    // together.
    const std::shared_ptr<METADATA> current = bound->GetMetaData();
    std::ostringstream body;
    body << "action=touch&sid=" << listing_id << "&st=" << UrlEncode(current->song)
         << "&listeners=" << bound->ReceiverSize() << "&max_listeners=" << bound->MaxReceivers()
         << "&alt=" << bound->AvgConnectTime() << "&cm=" << bound->ExTuneIns()
         << "&ht=" << bound->TuneIns() << "&stype=" << UrlEncode(current->codec);
    begin(Step::TOUCH, body.str());
  }
  if (!answer_complete()) {
    return;
  }
  switch (read_answer()) {
  case Answer::ACCEPTED: {
    listed.store(true);
    errors = 0;
    status = request->GetHeader("YPMessage");
    const std::string frequency = request->GetHeader("TouchFreq");
    // Without a TouchFreq header the interval of the earlier answer stays in force.
    if (!frequency.empty()) {
      interval.store(clamp_interval(read_number(frequency)));
    }
    if (Config::Truth("YPLog")) {
      Write(prefix() + "] ACK: " + status + " (tchfrq: " + std::to_string(interval.load()) + ")");
    }
    break;
  }
  // The directory answered but refused the listing, so it counts as unlisted, not as a touch
  // error.
  case Answer::REFUSED:
    listed.store(false);
    errors = 0;
    break;
  case Answer::MISSING:
  // These add up until an accepted or refused touch clears them; Remove compares the sum with
  // kMaxTouchErrors to explain itself in the log.
  case Answer::HTTP_ERROR:
    ++errors;
    break;
  }
  end_request();
}

void IcecastYP::Remove() {
  if (!request) {
    if (errors > kMaxTouchErrors && mount_connected()) {
      Write(prefix() + "] Attempting delisting due to too many touch errors");
    }
    // The body needs only the SID, so a delisting can still be sent after the mount is gone.
    begin(Step::REMOVE, "action=remove&sid=" + listing_id);
  }
  if (!answer_complete()) {
    return;
  }
  // The listing state was already cleared in answer_complete; an accepted answer adds only its
  // message and log line.
  if (read_answer() == Answer::ACCEPTED) {
    status = request->GetHeader("YPMessage");
    Write(prefix() + "] ACK: " + status);
  }
  end_request();
}
