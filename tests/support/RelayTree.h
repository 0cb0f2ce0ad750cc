#pragma once
// A relay tree of real server processes, each on a loopback address of its own as a host of its
// own: an origin (127.0.0.2) fed by ffmpeg, whose mount only accounts may hear; two edges
// (127.0.0.3 and 127.0.0.4) that relay it with the relay account's credentials; and an edge of
// the first edge (127.0.0.5). The second edge keeps a standby mount with an encoder of its own
// as the fallback of its relayed mount. Each edge binds its outgoing connections to its own
// address, so every server sees the others by their addresses. Listeners read a stream on
// threads of their own, keeping every byte and when it came.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/ReceiverE2E.h"
#include "support/TestSupport.h"

namespace testsupport {

// A listener that asks for a stream with ICY metadata and reads it on a thread of its own from
// the moment it connects until it is destroyed or the server closes.
class PlayingListener {
public:
  using Clock = std::chrono::steady_clock;

  // GET `path` from `host`:`port` with "Icy-MetaData: 1" and the `extra` header lines.
  PlayingListener(const std::string& host, int port, const std::string& path,
                  const std::string& extra = "");
  ~PlayingListener();
  PlayingListener(const PlayingListener&) = delete;
  PlayingListener& operator=(const PlayingListener&) = delete;

  // Waits until the answer header is in; true when it is a 200 answer with an ICY interval.
  bool WaitForHeader(std::chrono::milliseconds timeout);
  std::string Header();
  bool Closed();
  // The titles of the ICY blocks so far, in order; the one entry "(blocks out of place)" when
  // the blocks do not sit where the interval puts them.
  std::vector<std::string> Titles();
  // The audio bytes so far, without the blocks (the whole body of an answer without them, such
  // as an Ogg stream's).
  std::string Audio();
  // Waits until the latest title is `title`.
  bool WaitForTitle(const std::string& title, std::chrono::milliseconds timeout);
  // Body bytes that arrived after `since`.
  std::size_t BytesSince(Clock::time_point since);
  // The longest time without a byte between `since` and now. A silence that one of `starts` falls
  // in counts from the last such start: the time before it is the sender's, not the server's.
  std::chrono::milliseconds LongestSilenceSince(Clock::time_point since,
                                                const std::vector<Clock::time_point>& starts = {});

private:
  void run();

  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::string received_; // everything, header included
  std::size_t header_end_ = std::string::npos;
  std::size_t metaint_ = 0;
  bool closed_ = false;
  std::vector<std::pair<Clock::time_point, std::size_t>> arrivals_; // body bytes per read
  std::thread thread_;
};

class RelayTree {
public:
  static constexpr int kDisconnectWait = 2; // seconds of the relay walk's wait on every edge
  static constexpr int kSocketTimeout = 2;  // seconds a relay gives its connection attempt
  static constexpr int kEdgeClientTimeout = 60;
  static constexpr const char* kRelayUser = "relay";
  static constexpr const char* kRelayPassword = "Rel4y-Tr33-Pw";
  // The relay account's name and password in Base64, as the relay's request carries them.
  static constexpr const char* kRelayCredentials64 = "cmVsYXk6UmVsNHktVHIzMy1Qdw==";
  // The account the tests' own listeners of the origin use.
  static constexpr const char* kFanAuthorization = "Authorization: Basic ZmFuOmZhbnB3\r\n";

  // Starts the origin and its encoder, then the edges, and waits until each edge relays and the
  // standby mount plays; Trouble() tells what did not come up. `edge_settings` holds further
  // configuration lines for the edges, in their order.
  explicit RelayTree(const std::vector<std::string>& edge_settings = {});
  // Stops the encoders and every server (each checked for sanitizer reports).
  ~RelayTree();
  RelayTree(const RelayTree&) = delete;
  RelayTree& operator=(const RelayTree&) = delete;

  const std::string& Trouble() const { return trouble_; }
  ReceiverServer& origin() { return *origin_; }
  // The edges in address order: 127.0.0.3, 127.0.0.4 (with the standby), 127.0.0.5.
  ReceiverServer& edge(int index) { return *edges_[static_cast<std::size_t>(index)]; }
  static constexpr int kEdges = 3;
  static constexpr int kStandbyEdge = 1;

  // The origin's encoder: started by the constructor; stopped as an encoder stops (SIGTERM).
  void StartEncoder();
  void StopEncoder();
  // A title update from the origin's encoder, or from the standby's, as encoders send them;
  // true when the server took it.
  bool SetTitle(const std::string& title);
  bool SetStandbyTitle(const std::string& title);
  // Occurrences of `text` in a server's event log.
  static int CountInLog(const ReceiverServer& server, const std::string& text);
  // Stops every server and answers everything each one wrote into its folder: its logs and
  // console, but not the configuration and user files the test wrote.
  std::string StopAndCollectLogs();

private:
  std::string edge_config(int index, const std::vector<std::string>& edge_settings) const;
  bool start_edge(int index, const std::vector<std::string>& edge_settings);

  std::unique_ptr<ReceiverServer> origin_;
  std::vector<std::unique_ptr<ReceiverServer>> edges_;
  std::unique_ptr<Child> encoder_;
  std::unique_ptr<Child> standby_encoder_;
  std::string trouble_;
};

} // namespace testsupport
