#pragma once
// PullSource: the relay source. A mount with relay addresses makes one for its current address;
// on its own thread it asks the upstream server for the stream with one HTTP/1.1 GET, and on a
// 200 answer reads the stream into its packet buffer exactly as a pushed source reads an
// encoder. It makes one attempt only; the mount thread replaces a relay that failed or ended.
//
// Ownership: always made with std::make_shared, by the mount thread, which registers it with
// the source registry and attaches it to the mount before it calls Start. The reading thread
// holds a plain pointer: the registry keeps the source alive until it has joined the thread.
//
// Credentials: the address may carry user information, which is sent as Basic credentials,
// its percent escapes decoded (core/url.h). Every text that is shown or logged (Source::ip
// before the connection, the mount's relay address, statistics) uses RedactAddress instead.

#include <memory>
#include <string>

#include "core/url.h"
#include "stream/Source.h"

class PullSource : public inheritable_enable_shared_from_this<PullSource>, public Source {
public:
  // Parses the address; no connection and no thread yet. The mount's path, when given, names
  // the mount in the relay's log lines.
  explicit PullSource(std::string address, std::string mount_path = "");
  ~PullSource() override;

  // Launches the reading thread. Called once, by the mount thread, after registration and
  // attachment.
  void Start() override;
  // Connects (at most SocketTimeout seconds of non-blocking steps), then reads the stream until
  // it ends, fails or the source is told to stop. Reading thread.
  void Process() override;

  // Whether `address` is a URL a relay can ask: http or https, valid as a whole, and with no
  // ":" in its user once decoded (a Basic login cannot carry one). Any thread.
  static bool IsRelayAddress(const std::string& address);

  // The address with any user information ("user:pass@") replaced by "***@", so that it can be
  // logged and shown. Any thread.
  static std::string RedactAddress(const std::string& address);

  static constexpr const char* kRedactedUserInfo = "***";

private:
  ::url relay_url;
  const std::string mount_path;
};
