/*
 * Speaks the SHOUTcast directory's add, touch and remove requests for one mount, on top of the
 * shared pass cycle in YellowPage. The base decides in each pass which of the three runs. Each one
 * builds its query when no request is in flight, starts the call and returns; a later pass enters
 * the same method again and takes the answer. Every finished answer, failure or refusal moves the
 * last touch and drops the request, so the next contact is timed by the interval unless a
 * delisting has been asked for. The directory's host and port are shared by all entries under
 * their own lock.
 */
#include "directory/ShoutcastYP.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <sstream>

#include "core/Config.h"
#include "core/Log.h"
#include "core/OSTools.h"
#include "packet/Buffer.h"
#include "server/Request.h"
#include "server/ServerManager.h"
#include "stream/Mount.h"

namespace {

constexpr unsigned short kStatusOk = 200;
// Chosen above kMaxTouchErrors (4): a listed mount that has become unsuitable then fails the touch
// condition in next_step and gets a remove request.
constexpr std::uint16_t kUnsuitableErrors = 6;
constexpr long long kSecondsPerMinute = 60;
constexpr const char* kSupportedTypes[] = {"audio/aac", "audio/aacp", "audio/mpeg", "video/nsv"};

// Guards host and port as a pair, so a request URL never joins a new host to an old port.
spinlock directory_lock;
std::string directory_host = ShoutcastYP::kDirectoryHost;
std::uint16_t directory_port = 0;

std::string Lookup(const std::map<std::string, std::string>& fields, const char* key) {
  auto it = fields.find(key);
  return it == fields.end() ? std::string() : it->second;
}

// Tune-ins since the previous touch; after a reset of the mount's counters, those since the
// reset.
std::uint64_t Since(std::uint64_t now, std::uint64_t before) {
  return now >= before ? now - before : now;
}

void Write(const std::string& text) { LogWrite(Log::Level::NORMAL) << text << std::endl; }

} // namespace

// An empty host also drops the given port; port 0 means that no port is written into URLs and none
// is compared.
void ShoutcastYP::SetDirectory(const std::string& host, std::uint16_t port_number) {
  std::lock_guard<spinlock> guard(directory_lock);
  directory_host = host.empty() ? kDirectoryHost : host;
  directory_port = host.empty() ? 0 : port_number;
}

std::string ShoutcastYP::DirectoryHost() {
  std::lock_guard<spinlock> guard(directory_lock);
  return directory_host;
}

bool ShoutcastYP::IsDirectoryAddress(const std::string& text) {
  // Parsed before the lock is taken, which keeps the spin lock's hold down to the comparison.
  const url parsed(text);
  std::lock_guard<spinlock> guard(directory_lock);
  return parsed.Host() == directory_host &&
         (directory_port == 0 || parsed.Port() == directory_port);
}

namespace {

std::string ServiceUrl(const std::string& path_and_query) {
  std::lock_guard<spinlock> guard(directory_lock);
  std::string text = "http://" + directory_host;
  if (directory_port != 0) {
    text += ":" + std::to_string(directory_port);
  }
  return text + path_and_query;
}

} // namespace

ShoutcastYP::ShoutcastYP(std::shared_ptr<Mount> bound, std::string directory_address)
    : YellowPage(std::move(bound), std::move(directory_address)) {}

void ShoutcastYP::SignalStop() { signal_stop(); }

// The elapsed time is ignored: the base measures the interval on its own replaceable clock.
ThreadPool::Priority ShoutcastYP::Poll(long long) { return poll(); }

void ShoutcastYP::Process() {
  std::lock_guard<spinlock> guard(lock);
  // Settled before the pass runs, since all three requests send it. Once filled it stays, even
  // across Reset, so a remove names the same port as the add did and needs no living mount.
  if (port.empty()) {
    std::shared_ptr<Mount> bound = bound_mount();
    port = bound ? bound->GetAssignedPort() : std::string();
    if (port.empty()) {
      port = ServerManager::PublicPort();
    }
  }
  run_pass(*this);
}

std::map<std::string, std::string> ShoutcastYP::parse_shoutcast_resp(std::string text) {
  std::map<std::string, std::string> fields;
  for (const std::string& line : split(text, '\n')) {
    // Splitting at the first colon keeps later ones in the value: "icy-error: a:b" gives
    // "icy-error" and "a:b". Lines without a colon are skipped.
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) {
      continue;
    }
    std::string key = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    fields[trim(key)] = trim(value);
  }
  return fields;
}

bool ShoutcastYP::suitable(const std::shared_ptr<Mount>& bound) {
  const std::string type = bound->ContentType();
  std::string refusal;
  // The type must equal an entry exactly, so one with parameters after it, such as
  // "audio/mpeg;x=1", is refused.
  if (std::find(std::begin(kSupportedTypes), std::end(kSupportedTypes), type) ==
      std::end(kSupportedTypes)) {
    refusal = type + " is not supported by SHOUTcast!";
  } else if (bound->MaxReceivers() <= 0) {
    refusal = "Unlimited UserMax is not supported by SHOUTcast!";
  } else {
    return true;
  }
  // Moving the last touch spaces the refusals by the interval; otherwise a mount that stays
  // unsuitable would log this line over and over.
  last_touch.store(Now());
  Write("<" + mount_path + "> " + refusal);
  // An unlisted mount needs no remove request, so its error count stays as it is and the add is
  // considered again once the interval has passed.
  if (listed.load()) {
    errors = kUnsuitableErrors;
  }
  end_request();
  return false;
}

void ShoutcastYP::begin(Step which, const std::string& path_and_query) {
  start_request(which, ServiceUrl(path_and_query), false, "", kMaxBody);
}

bool ShoutcastYP::answer_complete() {
  // The first call after begin only starts the network call and reports PENDING. The request stays
  // in place, so the pass can end and a later one arrives here again.
  const Progress state = advance();
  if (state == Progress::PENDING) {
    return false;
  }
  if (state != Progress::ANSWERED) {
    fail(state);
    return false;
  }
  return true;
}

void ShoutcastYP::fail(Progress how) {
  // Waiting the interval keeps an unreachable directory from being asked at every cycle.
  last_touch.store(Now());
  // Only touches count towards the forced delisting. A failed add leaves the entry unlisted and is
  // tried again later; a failed remove has already cleared the listed flag.
  if (step.load() == Step::TOUCH) {
    ++errors;
  }
  Write(prefix() +
        (how == Progress::TIMED_OUT ? "] Error: Connection Timed Out" : "] Error: " + failure()));
  end_request();
}

bool ShoutcastYP::answered_ok(std::map<std::string, std::string>& fields) {
  // Taken for error answers too, so a directory that answers with an error is asked again only
  // after the interval.
  last_touch.store(Now());
  const unsigned short code = request->Status();
  if (code != kStatusOk) {
    const std::string reason = request->Reason();
    status = "Error: " + reason;
    Write(prefix() + "] Error: " + std::to_string(code) + " " + reason);
    return false;
  }
  fields = parse_shoutcast_resp(request->ReplyBody());
  return true;
}

// The return value matters to Touch: a "nak" means the directory does not hold the listing, while
// an answer without a usable response counts as one more touch error.
bool ShoutcastYP::report_unaccepted(const std::string& response,
                                    const std::map<std::string, std::string>& fields) {
  if (response == "nak") {
    const std::string error = Lookup(fields, "icy-error");
    status = "Error: " + error;
    Write(prefix() + "] Error: " + response + " (" + error + ")");
    return true;
  }
  status = "Error: No icy-response!";
  Write(prefix() + "] Error: (No icy-response!)");
  return false;
}

bool ShoutcastYP::may_proceed(std::shared_ptr<Mount>& bound) {
  bound = bound_mount();
  if (bound && !suitable(bound)) {
    return false;
  }
  // With a request in flight the mount may be gone, leaving `bound` empty; callers may use it only
  // while building a new request.
  return request || bound;
}

void ShoutcastYP::Add() {
  std::shared_ptr<Mount> bound;
  if (!may_proceed(bound)) {
    return;
  }
  if (!request) {
    // Touch errors of an earlier listing must not count against the one being requested.
    errors = 0;
    std::ostringstream query;
    query << "/addsrv?v=1&br=" << UrlEncode(bound->Bitrate()) << "&p=" << UrlEncode(port)
          << "&m=" << (bound->MaxReceivers() > 0 ? bound->MaxReceivers() : -1)
          << "&t=" << UrlEncode(bound->Name()) << "&g=" << UrlEncode(bound->Genre())
          << "&url=" << UrlEncode(bound->Website())
          << "&content=" << UrlEncode(bound->ContentType()) << "&sid=" << bound->GetID();
    // A relayed mount also reports its source as host and port.
    const std::string relay = bound->RelayAddress();
    if (!relay.empty()) {
      const url relay_url(relay);
      query << "&r=" << UrlEncode(relay_url.Host() + ":" + std::to_string(relay_url.Port()));
    }
    begin(Step::ADD, query.str());
  }
  if (!answer_complete()) {
    return;
  }
  std::map<std::string, std::string> fields;
  if (answered_ok(fields)) {
    const std::string response = Lookup(fields, "icy-response");
    const std::string id = Lookup(fields, "icy-id");
    const std::string frequency = Lookup(fields, "icy-tchfrq");
    // A listing needs both the id, which later touches and the remove send back, and the
    // frequency. An "ack" lacking either leaves `listed` false, so another add follows after the
    // interval.
    if (response == "ack" && !id.empty() && !frequency.empty()) {
      listing_id = id;
      // Minutes from the directory; the product is taken in 64 bits before it is bounded.
      const long long minutes = std::min<long long>(read_number(frequency), INT32_MAX);
      // The directory's 5 becomes 300 seconds; 0 is raised to kMinInterval, 30.
      interval.store(clamp_interval(minutes * kSecondsPerMinute));
      listed.store(true);
      errors = 0;
      status = "Added";
      Write(prefix() + "] added me successfully! (id: " + listing_id +
            " | tchfrq: " + std::to_string(interval.load()) + ")");
    } else if (response == "ack") {
      status = "Added, error missing ID.";
      Write(prefix() + "] add successful, however failed receiving ID and Touch Frequency, "
                       "quillmoor cannot continue this session without ID, attemtping to re-add");
    } else {
      report_unaccepted(response, fields);
    }
  }
  end_request();
}

void ShoutcastYP::Touch() {
  std::shared_ptr<Mount> bound;
  if (!may_proceed(bound)) {
    return;
  }
  if (!request) {
    // Each total is read once, so the difference sent and the value remembered agree even if a
    // listener tunes in meanwhile. With 10 remembered and 12 now, 2 is sent; after a counter reset
    // to 3, 3 is sent.
    const std::uint64_t tune_ins = bound->TuneIns();
    const std::uint64_t ex_tune_ins = bound->ExTuneIns();
    std::ostringstream query;
    query << "/tchsrv?id=" << UrlEncode(listing_id) << "&sid=" << bound->GetID()
          << "&p=" << UrlEncode(port) << "&li=" << bound->UniqueReceivers()
          << "&alt=" << bound->AvgConnectTime() << "&ct=" << UrlEncode(bound->GetMetaData()->song)
          << "&cm=" << Since(ex_tune_ins, last_ex_tune_ins)
          << "&ht=" << Since(tune_ins, last_tune_ins);
    // Remembered as the request is built, so the next touch counts from this attempt, whether or
    // not it is answered.
    last_tune_ins = tune_ins;
    last_ex_tune_ins = ex_tune_ins;
    begin(Step::TOUCH, query.str());
  }
  if (!answer_complete()) {
    return;
  }
  std::map<std::string, std::string> fields;
  if (!answered_ok(fields)) {
    // The entry stays listed and touches again after the interval; the fifth failure in a row
    // exceeds kMaxTouchErrors and turns the next step into a remove.
    ++errors;
    end_request();
    return;
  }
  const std::string response = Lookup(fields, "icy-response");
  if (response == "ack") {
    listed.store(true);
    errors = 0;
    status = "Touched";
    const bool new_frequency = !request->GetHeader("icy-tchfrq").empty();
    if (new_frequency) {
      interval.store(clamp_interval(read_number(Lookup(fields, "icy-tchfrq"))));
    }
    if (Config::Truth("YPLog")) {
      Write(prefix() + (new_frequency
                            ? "] touched! (tchfrq: " + std::to_string(interval.load()) + ")"
                            : std::string("] touched!")));
    }
  } else if (report_unaccepted(response, fields)) {
    // After a refusal the old id is of no more use: with the mount still connected, the next due
    // pass adds it afresh instead of sending a remove.
    listed.store(false);
    errors = 0;
  } else {
    ++errors;
  }
  end_request();
}

void ShoutcastYP::Remove() {
  if (!request) {
    // Logged only when errors caused the delisting of a mount that is still connected, not when
    // its source has gone.
    if (errors > kMaxTouchErrors && mount_connected()) {
      Write(prefix() + "] Attempting delisting due to too many touch errors");
    }
    errors = 0;
    // Cleared before the answer is known, so the outcome cannot block the entry: however the
    // request ends, end_pass sees an unlisted entry. The step keeps it in the pool until then. The
    // query uses only stored values, so it can be built after the mount is gone.
    listed.store(false);
    begin(Step::REMOVE, "/remsrv?id=" + UrlEncode(listing_id) + "&p=" + UrlEncode(port));
  }
  if (!answer_complete()) {
    return;
  }
  std::map<std::string, std::string> fields;
  if (answered_ok(fields)) {
    const std::string response = Lookup(fields, "icy-response");
    if (response == "ack") {
      status = "Removed";
      Write(prefix() + "] removed me!");
    } else {
      // A refusal is only logged; the entry counts as delisted all the same.
      report_unaccepted(response, fields);
    }
  }
  end_request();
}
