#pragma once
// PullSource: the relay source. A mount with relay addresses makes one for its current address;
// it asks the upstream server for the stream with one HTTP/1.1 GET, and on a 200 answer reads
// the stream into its packet buffer on its own thread exactly as a pushed source reads an
// encoder. The GET is a call of the outgoing client (outgoing/HttpClient.h: the look-up of the
// upstream's name, the connection, TLS, the request and the answer's header on the client's
// loop, within SocketTimeout), which hands the answered connection back; the relay's thread
// sleeps on a condition until the call ends or the relay is told to stop, which ends the call.
// So a name server or an upstream that does not answer holds only this relay's call: no pool
// worker and no other relay. It makes one attempt only; the mount thread replaces a relay that
// failed or ended.
//
// Ownership: always made with std::make_shared, by the mount thread, which registers it with
// the source registry and attaches it to the mount before it calls Start. The reading thread
// holds a plain pointer: the registry keeps the source alive until it has joined the thread.
//
// Credentials: the address may carry user information, which is sent as Basic credentials,
// its percent escapes decoded (core/url.h). Every text that is shown or logged (Source::ip
// before the connection, the mount's relay address, statistics) uses RedactAddress instead.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/url.h"
#include "outgoing/HttpClient.h"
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
  // Connects (a call of at most SocketTimeout seconds on the outgoing client), then reads the
  // stream until it ends, fails or the source is told to stop. Reading thread.
  void Process() override;
  // Stops as a source does, and ends the connect under way. Any thread.
  void SignalStop() override;

  // Whether `address` is a URL a relay can ask: http or https, valid as a whole, and with no
  // ":" in its user once decoded (a Basic login cannot carry one). Any thread.
  static bool IsRelayAddress(const std::string& address);

  // The address with any user information ("user:pass@") replaced by "***@", so that it can be
  // logged and shown. Any thread.
  static std::string RedactAddress(const std::string& address);

  static constexpr const char* kRedactedUserInfo = "***";

private:
  // The end of the connect's call, which the client's thread tells the relay's thread. Shared
  // with the call: its end may come after the relay is gone.
  struct ConnectWait {
    std::mutex lock;
    std::condition_variable changed;
    std::optional<HttpClient::End> end;
  };
  // Makes the call and waits for its end or the stop; answers why no answer came ("" when one
  // did, or when the request and its connection tell why). Reading thread.
  std::string connect(const std::shared_ptr<Request>& outgoing, int timeout);

  ::url relay_url;
  const std::string mount_path;
  const std::shared_ptr<ConnectWait> connect_wait = std::make_shared<ConnectWait>();
};
