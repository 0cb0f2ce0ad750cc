#pragma once
// End-to-end helpers for the streaming tests: encoders that push to the real server (ffmpeg,
// a raw ICY encoder), listeners that read an answer header and then a given amount of the
// stream, and parsers of what listeners receive (ICY blocks, HTTP chunks with extensions).

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace testsupport {

// ffmpeg sending a sine as 128 kbit/s MP3 in real time for `seconds`: an HTTP PUT, or the
// legacy SOURCE request; `options` go to ffmpeg's output (such as "-ice_public", "1"). The
// server listens on `host`.
std::unique_ptr<Child> PushMp3(int port, const std::string& mount, const std::string& user,
                               const std::string& pass, bool legacy_source, int seconds = 30,
                               const std::string& stream_name = "Quill Live",
                               const std::vector<std::string>& options = {},
                               const std::string& host = "127.0.0.1");
// The command line of that ffmpeg (an HTTP PUT to 127.0.0.1), for a test that starts it from
// elsewhere.
std::vector<std::string> PushMp3Command(int port, const std::string& mount, const std::string& user,
                                        const std::string& pass, int seconds,
                                        const std::string& stream_name,
                                        const std::vector<std::string>& options = {});
// The same sine as 128 kbit/s AAC in ADTS framing, as an HTTP PUT.
std::unique_ptr<Child> PushAac(int port, const std::string& mount, const std::string& user,
                               const std::string& pass, int seconds = 30);
// The same sine as 64 kbit/s Ogg Vorbis, as an HTTP PUT; `options` go to the output (such as
// "-metadata", "title=...", which names a comment).
std::unique_ptr<Child> PushVorbis(int port, const std::string& mount, const std::string& user,
                                  const std::string& pass, int seconds,
                                  const std::vector<std::string>& options);
// The same sine as 64 kbit/s constant-rate Ogg Opus, as an HTTP PUT: 20 ms packets, and a page
// every tenth of a second (the muxer holds a page back, which a leaving encoder sends at once);
// `options` go to the output after those (such as "-page_duration", "1000000", the muxer's own
// pages of a second).
std::unique_ptr<Child> PushOpus(int port, const std::string& mount, const std::string& user,
                                const std::string& pass, int seconds,
                                const std::vector<std::string>& options = {});

// ices2's playlist example for the mount /live of the server at `port`, logging into `dir`:
// `playlist` played once in order, with the password `password` (ices2 logs in as "source");
// nothing about TLS can be set in it.
std::string Ices2Config(const TempDir& dir, int port, const std::string& playlist,
                        const std::string& password);

// An encoder on a raw socket that logs in with the ICY password line.
class IcyEncoder {
public:
  IcyEncoder(int port, const std::string& password_line);
  ~IcyEncoder();
  IcyEncoder(const IcyEncoder&) = delete;
  IcyEncoder& operator=(const IcyEncoder&) = delete;
  // The server's answer to the login line ("OK2..." when accepted).
  const std::string& login_answer() const { return answer_; }
  bool accepted() const { return answer_.rfind("OK2", 0) == 0; }
  bool Send(const std::string& bytes);
  void Close();

private:
  int fd_ = -1;
  std::string answer_;
};

// An ICY encoder logged in as `login` ("name:password"), tried only once the server knows the
// mount at `path`: the listener accepts before the mounts, which make their accounts, are
// loaded, and every login refused as unknown counts toward the address's login hold. A login
// refused for another reason (the mount still has a source) is tried again until `timeout`.
// Answers the last encoder, accepted or not; empty when the mount never came.
std::unique_ptr<IcyEncoder> IcyLogin(int port, const std::string& path, const std::string& login,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10));

// MP3 frames of a 128 kbit/s stereo sine, `seconds` long (made once per process).
std::string Mp3Frames(int seconds);
// `audio` with an ICY block after every `metaint` bytes: the first carries `title`, the others
// are empty.
std::string WithIcyBlocks(const std::string& audio, std::size_t metaint, const std::string& title);

// One listener connection to `to_ip` (127.0.0.1 unless given).
class StreamListener {
public:
  StreamListener(int port, const std::string& request, const std::string& from_ip = "127.0.0.1",
                 const std::string& to_ip = "127.0.0.1");
  ~StreamListener();
  StreamListener(const StreamListener&) = delete;
  StreamListener& operator=(const StreamListener&) = delete;

  // Reads until the header block is complete; false when it does not come within `timeout`.
  bool ReadHeader(std::chrono::milliseconds timeout);
  // Reads until `bytes` body bytes are in, the server closes, or `timeout` passes.
  void ReadBody(std::size_t bytes, std::chrono::milliseconds timeout);
  // Reads until the server closes; true when it did within `timeout`.
  bool WaitClosed(std::chrono::milliseconds timeout);
  // The value of a header line (name compared without regard to case; "" when missing).
  std::string Header(const std::string& name) const;
  bool Send(const std::string& bytes);
  void Close();

  std::string header; // status line and header lines, blank line included
  std::string body;   // everything after the header
  bool closed = false;

private:
  bool read_some(std::chrono::milliseconds wait);
  int fd_ = -1;
};

// Splits a stream with ICY blocks every `metaint` bytes: the audio bytes and the non-empty
// block texts in order. False when a length byte announces more than is there or a block's
// text does not match its length (padding must be NULs only).
bool ParseIcyStream(const std::string& body, std::size_t metaint, std::string* audio,
                    std::vector<std::string>* blocks);
// The StreamTitle value of an ICY block text; "" when it names none.
std::string StreamTitle(const std::string& block);

// The StreamTitle of every non-empty ICY block of a listener's body, in order; the one entry
// "(blocks out of place)" when the blocks do not sit every `metaint` bytes.
std::vector<std::string> IcyTitles(const std::string& body, std::size_t metaint);
// Reads the listener's stream until its body holds `text`; false when it does not in `timeout`.
bool WaitForText(StreamListener& listener, const std::string& text,
                 std::chrono::milliseconds timeout);

// Splits a chunked body: the payload and the extension texts of the chunk headers, in order.
// Stops at the end of the input; false on a malformed chunk header.
bool ParseChunks(const std::string& body, std::string* payload,
                 std::vector<std::string>* extensions);

// Waits until the server at `host` knows the mount of `path` (its answer is no longer 404): the
// listener accepts before the mounts are loaded.
bool WaitForMount(int port, const std::string& path, std::chrono::milliseconds timeout,
                  const std::string& host = "127.0.0.1");
// Waits until a GET of `path` (with the `extra` header lines) on the server at `host` is
// answered 200 (a source is on the air).
bool WaitForLive(int port, const std::string& path, std::chrono::milliseconds timeout,
                 const std::string& host = "127.0.0.1", const std::string& extra = "");

} // namespace testsupport
