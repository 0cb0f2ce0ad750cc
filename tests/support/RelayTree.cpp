/*
 * Starts an origin server, three relaying edges and two encoders as separate processes, and
 * records what a listener hears from them. The tree comes up in order, since each edge's
 * configuration needs the address and port of a server already running; the first failure goes
 * into trouble_ and ends the start. A PlayingListener's thread appends to received_ and arrivals_
 * under lock_, and the query methods take the same lock to search or copy them. Titles and audio
 * are parsed afresh from that copy on each call.
 */
#include "support/RelayTree.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "core/OSTools.h"
#include "support/StreamE2E.h"

namespace testsupport {

namespace {

using namespace std::chrono_literals;

constexpr const char* kOriginIp = "127.0.0.2";
constexpr const char* kEdgeIps[RelayTree::kEdges] = {"127.0.0.3", "127.0.0.4", "127.0.0.5"};
constexpr auto kStartWait = 20s;
constexpr auto kEncoderStop = 5s;
constexpr int kEncoderSeconds = 600;
// Bounds how long the reading thread takes to notice stop_, which cannot wake its poll.
constexpr auto kReadPause = 100ms;
// Lower case, because the header is lowered before it is searched.
constexpr const char* kMetaintHeader = "icy-metaint:";
constexpr const char* kUpdateAccepted = "<return>1</return>";

// Only accounts may hear the origin's mount; the edges come with the relay account.
std::string OriginUsers() {
  const std::string listen_to_mount_1 =
      "<usergroup>Listener</usergroup><properties><property mount=\"1\"><filter "
      "type=\"All\">*</filter></property></properties></user>\n";
  return std::string("<userlist version=\"1.0\"><users>\n<user><username>") +
         RelayTree::kRelayUser + "</username><password>" + RelayTree::kRelayPassword +
         "</password>" + listen_to_mount_1 +
         "<user><username>fan</username><password>fanpw</password>" + listen_to_mount_1 +
         "</users></userlist>\n";
}

// A short ClientTimeout: relays of a mount whose encoder has left are let go soon.
constexpr const char* kOriginConfig = "ClientTimeout=2\n"
                                      "SourceMount1=/live\n"
                                      "SourceUser1=deejay\n"
                                      "SourcePass1=secret\n"
                                      "SourceAuth1=1\n";

// Spaces as "+", the way the update's query carries them; titles of letters, digits and spaces.
std::string QueryText(std::string text) {
  std::replace(text.begin(), text.end(), ' ', '+');
  return text;
}

// Success is read from the answer's body, so an answer without the accepted element counts as
// refused.
bool Update(ReceiverServer& server, const std::string& credentials, const std::string& mount,
            const std::string& title) {
  const std::string answer =
      server.Curl("-u " + credentials,
                  "/admin/metadata?mount=" + mount + "&mode=updinfo&song=" + QueryText(title));
  return answer.find(kUpdateAccepted) != std::string::npos;
}

} // namespace

// --- PlayingListener -------------------------------------------------------------------------

PlayingListener::PlayingListener(const std::string& host, int port, const std::string& path,
                                 const std::string& extra) {
  fd_ = ConnectFrom(port, "127.0.0.1", host);
  if (fd_ >= 0) {
    // Players started later by the test must not inherit the connection.
    fcntl(fd_, F_SETFD, FD_CLOEXEC);
    // The blank line that ends the request follows `extra` directly, so each line in `extra` must
    // bring its own CR LF.
    SendAll(fd_, "GET " + path + " HTTP/1.0\r\nIcy-MetaData: 1\r\n" + extra + "\r\n");
  }
  // Started last, when fd_ is set, and also after a failed connect: run() then marks the listener
  // closed, and the destructor can join in either case.
  thread_ = std::thread([this] { run(); });
}

PlayingListener::~PlayingListener() {
  stop_.store(true);
  // The join comes before the close, so the thread never polls a descriptor number that was closed
  // and perhaps given out again.
  thread_.join();
  if (fd_ >= 0) {
    close(fd_);
  }
}

void PlayingListener::run() {
  if (fd_ < 0) {
    std::lock_guard<std::mutex> guard(lock_);
    // A failed connection counts as closed, which lets WaitForHeader give up at once instead of
    // using its whole timeout.
    closed_ = true;
    return;
  }
  char chunk[16384];
  while (!stop_.load()) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(kReadPause.count())) <= 0) {
      continue;
    }
    const ssize_t n = recv(fd_, chunk, sizeof(chunk), 0);
    // Taken before the lock, so that a query holding it does not make the bytes look later than
    // they were.
    const auto now = Clock::now();
    std::lock_guard<std::mutex> guard(lock_);
    if (n <= 0) {
      closed_ = true;
      return;
    }
    const std::size_t before = received_.size();
    received_.append(chunk, static_cast<std::size_t>(n));
    if (header_end_ == std::string::npos) {
      // Searches everything received so far, because the blank line may be split between two
      // reads.
      const std::size_t end = received_.find("\r\n\r\n");
      if (end == std::string::npos) {
        continue;
      }
      header_end_ = end + 4;
      const std::string header = Lower(received_.substr(0, header_end_));
      const std::size_t at = header.find(kMetaintHeader);
      if (at != std::string::npos) {
        // strtoul skips the blank after the colon and stops at the CR, so "icy-metaint: 16000"
        // gives 16000. Without that header metaint_ stays 0.
        metaint_ = std::strtoul(
            header.c_str() + at + std::char_traits<char>::length(kMetaintHeader), nullptr, 10);
      }
    }
    // Counts only this read's bytes beyond the header. With a 200-byte header, a first read of 500
    // gives 500 - max(0, 200) = 300; a next read of 100 gives 600 - max(500, 200) = 100.
    const std::size_t body = received_.size() - std::max(before, header_end_);
    if (body > 0) {
      arrivals_.emplace_back(now, body);
    }
  }
}

bool PlayingListener::WaitForHeader(std::chrono::milliseconds timeout) {
  WaitFor(
      [&] {
        std::lock_guard<std::mutex> guard(lock_);
        return header_end_ != std::string::npos || closed_;
      },
      timeout);
  std::lock_guard<std::mutex> guard(lock_);
  // When " 200 " is missing, find answers npos, which is not below header_end_, so the test fails
  // as it should.
  return header_end_ != std::string::npos && received_.find(" 200 ") < header_end_ && metaint_ > 0;
}

std::string PlayingListener::Header() {
  std::lock_guard<std::mutex> guard(lock_);
  // Until the header is complete this answers the part received so far, which helps in a failure
  // message.
  return header_end_ == std::string::npos ? received_ : received_.substr(0, header_end_);
}

bool PlayingListener::Closed() {
  std::lock_guard<std::mutex> guard(lock_);
  return closed_;
}

std::vector<std::string> PlayingListener::Titles() {
  std::string body;
  std::size_t metaint = 0;
  {
    // Only the copy is made under the lock; parsing a long body there would hold up the reading
    // thread.
    std::lock_guard<std::mutex> guard(lock_);
    if (header_end_ == std::string::npos || metaint_ == 0) {
      return {};
    }
    body = received_.substr(header_end_);
    metaint = metaint_;
  }
  return IcyTitles(body, metaint);
}

std::string PlayingListener::Audio() {
  std::string body;
  std::size_t metaint = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (header_end_ == std::string::npos) {
      return "";
    }
    body = received_.substr(header_end_);
    metaint = metaint_;
  }
  // Without an interval there are no blocks to take out, and the body is the audio.
  if (metaint == 0) {
    return body;
  }
  std::string audio;
  std::vector<std::string> blocks;
  ParseIcyStream(body, metaint, &audio, &blocks);
  return audio;
}

bool PlayingListener::WaitForTitle(const std::string& title, std::chrono::milliseconds timeout) {
  return WaitFor(
      [&] {
        // Titles() takes lock_ itself, and the mutex is not recursive, so this condition must not
        // hold it.
        const std::vector<std::string> titles = Titles();
        return !titles.empty() && titles.back() == title;
      },
      timeout);
}

// Counts whole reads by their arrival time, ICY blocks included.
std::size_t PlayingListener::BytesSince(Clock::time_point since) {
  std::lock_guard<std::mutex> guard(lock_);
  std::size_t bytes = 0;
  for (const auto& [when, count] : arrivals_) {
    if (when >= since) {
      bytes += count;
    }
  }
  return bytes;
}

std::chrono::milliseconds
PlayingListener::LongestSilenceSince(Clock::time_point since,
                                     const std::vector<Clock::time_point>& starts) {
  std::lock_guard<std::mutex> guard(lock_);
  Clock::time_point previous = since;
  Clock::duration longest{};
  const auto silence = [&](Clock::time_point end) {
    Clock::time_point from = previous;
    for (const Clock::time_point start : starts) {
      // `from` only moves forward, so the starts may come in any order.
      if (start > from && start < end) {
        from = start;
      }
    }
    longest = std::max(longest, end - from);
  };
  for (const auto& arrival : arrivals_) {
    if (arrival.first < since) {
      continue;
    }
    silence(arrival.first);
    previous = arrival.first;
  }
  // The open gap up to now counts as well; otherwise a stream that stopped for good would show no
  // silence.
  silence(Clock::now());
  return std::chrono::duration_cast<std::chrono::milliseconds>(longest);
}

// --- RelayTree -------------------------------------------------------------------------------

RelayTree::RelayTree(const std::vector<std::string>& edge_settings) {
  // After an early return below, edges_ may be short or empty, so callers check Trouble() before
  // they use edge().
  origin_ = std::make_unique<ReceiverServer>(kOriginConfig, OriginUsers(), false, kOriginIp);
  if (!origin_->Ready() || !WaitForMount(origin_->port(), "/live", kStartWait, kOriginIp)) {
    trouble_ = "the origin did not start: " + origin_->EventLog();
    return;
  }
  StartEncoder();
  // The mount is closed to listeners without an account, so the probe must carry one.
  if (!WaitForLive(origin_->port(), "/live", kStartWait, kOriginIp, kFanAuthorization)) {
    trouble_ = "the origin's encoder is not on the air: " + origin_->EventLog();
    return;
  }
  // The edge of the edge comes last, once the edge it relays plays.
  for (int index = 0; index < kEdges; ++index) {
    // The slot must exist first, because start_edge writes into it by index.
    edges_.push_back(nullptr);
    if (!start_edge(index, edge_settings)) {
      return;
    }
  }
  ReceiverServer& standby = edge(kStandbyEdge);
  // The encoder can only be sent to a mount the server already has.
  if (!WaitForMount(standby.port(), "/standby", kStartWait, standby.host())) {
    trouble_ = "the standby mount is missing";
    return;
  }
  standby_encoder_ = PushMp3(standby.port(), "/standby", "standby", "standbypw", false,
                             kEncoderSeconds, "Standby", {}, standby.host());
  if (!WaitForLive(standby.port(), "/standby", kStartWait, standby.host())) {
    trouble_ = "the standby's encoder is not on the air: " + standby.EventLog();
  }
}

RelayTree::~RelayTree() {
  // A test that failed half-way may leave the origin stopped: it could not take SIGTERM.
  if (origin_) {
    origin_->Signal(SIGCONT);
  }
  // Encoders end before the servers they feed. Either may be missing after a failed start or
  // StopEncoder.
  for (auto* encoder : {&encoder_, &standby_encoder_}) {
    if (*encoder) {
      (*encoder)->Signal(SIGTERM);
      (*encoder)->Wait(kEncoderStop);
      encoder->reset();
    }
  }
  // Leaves first, so that no edge logs its upstream's end while the test's checks are done.
  for (auto it = edges_.rbegin(); it != edges_.rend(); ++it) {
    it->reset();
  }
  origin_.reset();
}

// Index 2 reads the host and port of edges_[0], so that edge must already be constructed; the
// other two read the origin's port.
std::string RelayTree::edge_config(int index, const std::vector<std::string>& edge_settings) const {
  const std::string ip = kEdgeIps[index];
  // The edge of the edge relays the first edge, whose mount asks for no account.
  const std::string upstream =
      index == 2 ? "http://" + edges_[0]->host() + ":" + std::to_string(edges_[0]->port()) + "/live"
                 : std::string("http://") + kRelayUser + ":" + kRelayPassword + "@" + kOriginIp +
                       ":" + std::to_string(origin_->port()) + "/live";
  std::string config = "ServIP=" + ip + "\nSocketTimeout=" + std::to_string(kSocketTimeout) +
                       "\nClientTimeout=" + std::to_string(kEdgeClientTimeout) +
                       "\nSourceMount1=/live\nSourceRelay1=" + upstream +
                       "\nSourceDisconnectWait1=" + std::to_string(kDisconnectWait) + "\n";
  if (index == kStandbyEdge) {
    config += "SourceBackup1=/standby\nSourceMount2=/standby\nSourceUser2=standby\n"
              "SourcePass2=standbypw\n";
  }
  // Edges beyond the end of the vector get no extra lines. The text is appended as it stands, so
  // it needs its own line ends.
  if (static_cast<std::size_t>(index) < edge_settings.size()) {
    config += edge_settings[static_cast<std::size_t>(index)];
  }
  return config;
}

bool RelayTree::start_edge(int index, const std::vector<std::string>& edge_settings) {
  auto& slot = edges_[static_cast<std::size_t>(index)];
  slot = std::make_unique<ReceiverServer>(edge_config(index, edge_settings), "", false,
                                          kEdgeIps[index]);
  // Accepting connections does not show that the relay works, so the log line is awaited too. A
  // failed edge stays in its slot and ends with the tree.
  if (!slot->Ready() || !slot->WaitForLog("> Relay Connected (A: ", kStartWait)) {
    trouble_ =
        std::string("the edge on ") + kEdgeIps[index] + " does not relay: " + slot->EventLog();
    return false;
  }
  return true;
}

void RelayTree::StartEncoder() {
  encoder_ = PushMp3(origin_->port(), "/live", "deejay", "secret", false, kEncoderSeconds,
                     "Origin Live", {}, kOriginIp);
}

void RelayTree::StopEncoder() {
  if (encoder_) {
    encoder_->Signal(SIGTERM);
    encoder_->Wait(kEncoderStop);
    // The reset makes a second call, and the destructor's own stop, do nothing.
    encoder_.reset();
  }
}

bool RelayTree::SetTitle(const std::string& title) {
  return Update(*origin_, "deejay:secret", "/live", title);
}

bool RelayTree::SetStandbyTitle(const std::string& title) {
  return Update(edge(kStandbyEdge), "standby:standbypw", "/standby", title);
}

int RelayTree::CountInLog(const ReceiverServer& server, const std::string& text) {
  const std::string log = server.EventLog();
  int n = 0;
  // Moves on by one character, so overlapping matches count: "aa" occurs twice in "aaa".
  for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
    ++n;
  }
  return n;
}

std::string RelayTree::StopAndCollectLogs() {
  if (origin_) {
    // A server held by SIGSTOP would not act on the SIGTERM that Stop() sends.
    origin_->Signal(SIGCONT);
  }
  std::string everything;
  // The origin stops first, the reverse of the destructor's order, so the edges are still running
  // when their upstream goes and can log it before their files are read.
  std::vector<ReceiverServer*> servers{origin_.get()};
  for (auto& edge : edges_) {
    servers.push_back(edge.get());
  }
  for (ReceiverServer* server : servers) {
    if (server == nullptr) {
      continue;
    }
    // Stopped before its folder is read, so that what it writes while shutting down is included.
    server->Stop();
    for (const auto& entry : std::filesystem::directory_iterator(server->dir().path())) {
      const std::string name = entry.path().filename().string();
      // The configuration is matched by prefix, which also leaves out names such as
      // quillmoor.conf.old; the user file must match exactly.
      if (name.rfind("quillmoor.conf", 0) == 0 || name == "quillmoor-users.xml") {
        continue;
      }
      everything += "== " + server->host() + " " + name + "\n" + ReadFile(entry.path().string());
    }
  }
  return everything;
}

} // namespace testsupport
