/*
 * Plays both ends of a streaming server for end-to-end tests: encoders push audio through ffmpeg
 * or a raw socket, and listeners collect what the server sends so that parsers can take it apart.
 * A StreamListener gathers received bytes in `body`, and ReadHeader moves the header block out of
 * it, so it has to run before Header is asked or `body` is given to a parser. The waiting helpers
 * open a fresh probe connection per attempt and judge its status line. The parsers accept input
 * that ends in the middle of a block or chunk, because a test stops reading at an arbitrary point.
 */
#include "support/StreamE2E.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

#include "core/OSTools.h"
#include "support/ReceiverE2E.h"

namespace testsupport {

namespace {

using namespace std::chrono_literals;

// An ICY length byte counts units of this many bytes: 48 bytes of text and padding are announced
// as 3. WithIcyBlocks and ParseIcyStream both rely on it.
constexpr std::size_t kBlockUnit = 16;

// Players started later by the test must not inherit the connection, or closing it here would
// not end it.
int Connect(int port, const std::string& from_ip, const std::string& to_ip = "127.0.0.1") {
  const int fd = ConnectFrom(port, from_ip, to_ip);
  // A failed connect is handed on as a negative descriptor, which both socket classes below take
  // as not connected.
  if (fd >= 0) {
    fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  return fd;
}

} // namespace

namespace {

// ffmpeg sending a stereo sine in real time for `seconds`, encoded by `codec` (encoder options
// and output format), as an HTTP PUT or the legacy SOURCE request to the server at `host`;
// `options` go to the output.
std::vector<std::string> SineCommand(int port, const std::string& mount, const std::string& user,
                                     const std::string& pass, const std::vector<std::string>& codec,
                                     const std::string& content_type, bool legacy_source,
                                     int seconds, const std::string& stream_name,
                                     const std::vector<std::string>& options,
                                     const std::string& host) {
  // ffmpeg applies options to the file named next, so -re (read at the input's own speed) and -f
  // lavfi must stand before -i, and what follows the input shapes the output.
  std::vector<std::string> argv = {"ffmpeg",
                                   "-hide_banner",
                                   "-loglevel",
                                   "error",
                                   "-re",
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   "sine=frequency=440:sample_rate=44100:duration=" +
                                       std::to_string(seconds),
                                   "-ac",
                                   "2"};
  argv.insert(argv.end(), codec.begin(), codec.end());
  // ffmpeg announces audio/mpeg to the server unless told otherwise, so the content type has to be
  // given along with the codec.
  argv.insert(argv.end(), {"-content_type", content_type, "-ice_name", stream_name});
  if (legacy_source) {
    argv.insert(argv.end(), {"-legacy_icecast", "1"});
  }
  // The caller's options come after the codec's because the last of two equal options wins: a
  // -page_duration passed to PushOpus replaces the one set there.
  argv.insert(argv.end(), options.begin(), options.end());
  // The URL closes the command, since the options before it belong to it. `mount` directly follows
  // the port and must bring its own leading slash; user and password go in unescaped, so they must
  // not hold characters that split a URL, such as @ or /.
  argv.push_back("icecast://" + user + ":" + pass + "@" + host + ":" + std::to_string(port) +
                 mount);
  return argv;
}

// Shared by PushMp3Command and PushMp3, so both send the same kind of stream.
const std::vector<std::string> kMp3Codec = {"-c:a", "libmp3lame", "-b:a", "128k", "-f", "mp3"};

} // namespace

std::vector<std::string> PushMp3Command(int port, const std::string& mount, const std::string& user,
                                        const std::string& pass, int seconds,
                                        const std::string& stream_name,
                                        const std::vector<std::string>& options) {
  return SineCommand(port, mount, user, pass, kMp3Codec, "audio/mpeg", false, seconds, stream_name,
                     options, "127.0.0.1");
}

std::unique_ptr<Child> PushMp3(int port, const std::string& mount, const std::string& user,
                               const std::string& pass, bool legacy_source, int seconds,
                               const std::string& stream_name,
                               const std::vector<std::string>& options, const std::string& host) {
  return std::make_unique<Child>(SineCommand(port, mount, user, pass, kMp3Codec, "audio/mpeg",
                                             legacy_source, seconds, stream_name, options, host));
}

std::unique_ptr<Child> PushAac(int port, const std::string& mount, const std::string& user,
                               const std::string& pass, int seconds) {
  return std::make_unique<Child>(
      SineCommand(port, mount, user, pass, {"-c:a", "aac", "-b:a", "128k", "-f", "adts"},
                  "audio/aacp", false, seconds, "Quill Live", {}, "127.0.0.1"));
}

std::string Ices2Config(const TempDir& dir, int port, const std::string& playlist,
                        const std::string& password) {
  // With background 0 ices2 stays in the foreground, so the process a test starts is the one that
  // streams. The values are inserted without XML escaping and must not hold & or <. The log goes
  // into `dir`, which has to exist for as long as ices2 runs.
  return "<?xml version=\"1.0\"?>\n<ices>\n<background>0</background>\n<logpath>" + dir.path() +
         "</logpath>\n<logfile>ices.log</logfile>\n<loglevel>3</loglevel>\n"
         "<consolelog>0</consolelog>\n<stream>\n<metadata><name>Ices Test</name></metadata>\n"
         "<input>\n<module>playlist</module>\n<param name=\"type\">basic</param>\n"
         "<param name=\"file\">" +
         playlist +
         "</param>\n<param name=\"random\">0</param>\n<param name=\"once\">1</param>\n"
         "</input>\n<instance>\n<hostname>127.0.0.1</hostname>\n<port>" +
         std::to_string(port) + "</port>\n<password>" + password +
         "</password>\n<mount>/live</mount>\n</instance>\n</stream>\n</ices>\n";
}

std::unique_ptr<Child> PushVorbis(int port, const std::string& mount, const std::string& user,
                                  const std::string& pass, int seconds,
                                  const std::vector<std::string>& options) {
  return std::make_unique<Child>(
      SineCommand(port, mount, user, pass, {"-c:a", "libvorbis", "-b:a", "64k", "-f", "ogg"},
                  "audio/ogg", false, seconds, "Quill Live", options, "127.0.0.1"));
}

std::unique_ptr<Child> PushOpus(int port, const std::string& mount, const std::string& user,
                                const std::string& pass, int seconds,
                                const std::vector<std::string>& options) {
  // With vbr off, a 20 ms packet at 64 kbit/s is 160 bytes. The page duration is in microseconds,
  // so 100000 is a tenth of a second, or about five packets per page.
  return std::make_unique<Child>(
      SineCommand(port, mount, user, pass,
                  {"-c:a", "libopus", "-b:a", "64k", "-vbr", "off", "-frame_duration", "20",
                   "-page_duration", "100000", "-f", "ogg"},
                  "audio/ogg", false, seconds, "Quill Live", options, "127.0.0.1"));
}

IcyEncoder::IcyEncoder(int port, const std::string& password_line) {
  fd_ = Connect(port, "127.0.0.1");
  // The constructor reports no failure itself: without a connection the answer stays empty,
  // accepted() is false and Send answers false.
  if (fd_ < 0) {
    return;
  }
  // The line ending is added here, so callers pass the bare login line.
  SendAll(fd_, password_line + "\r\n");
  bool closed = false;
  answer_ = ReceiveFrom(fd_, &closed, 3s, 200ms);
}

IcyEncoder::~IcyEncoder() { Close(); }

bool IcyEncoder::Send(const std::string& bytes) { return fd_ >= 0 && SendAll(fd_, bytes); }

void IcyEncoder::Close() {
  if (fd_ >= 0) {
    close(fd_);
    // Resetting the descriptor makes Close repeatable. Without it the destructor would close the
    // same number again after an explicit Close, and by then it may belong to another connection.
    fd_ = -1;
  }
}

std::unique_ptr<IcyEncoder> IcyLogin(int port, const std::string& path, const std::string& login,
                                     std::chrono::milliseconds timeout) {
  // This wait and the login loop below are each given the full timeout, so a call can last about
  // twice as long as asked.
  if (!WaitForMount(port, path, timeout)) {
    return nullptr;
  }
  std::unique_ptr<IcyEncoder> encoder;
  WaitFor(
      [&] {
        // The new encoder logs in before the assignment destroys the refused one, so two
        // connections overlap for a moment. The last one tried stays in `encoder`, even if it was
        // refused.
        encoder = std::make_unique<IcyEncoder>(port, login);
        return encoder->accepted();
      },
      timeout);
  return encoder;
}

std::string Mp3Frames(int seconds) {
  // The length is part of the file name, so different lengths are kept side by side in the
  // process's temporary folder.
  const std::string path = ProcessTempDir().file("sine-" + std::to_string(seconds) + ".mp3");
  std::string bytes = ReadFile(path);
  // An empty read counts as not made yet, so a failed ffmpeg run is tried again at the next call.
  // Leaving out the Xing header and the ID3v2 tag makes the file start with a plain audio frame;
  // at 128 kbit/s a second takes about 16000 bytes.
  if (bytes.empty()) {
    Run("ffmpeg -hide_banner -loglevel error -f lavfi -i sine=frequency=330:sample_rate=44100:"
        "duration=" +
        std::to_string(seconds) +
        " -ac 2 -c:a libmp3lame -b:a 128k -write_xing 0 -id3v2_version 0 -f mp3 " + path);
    bytes = ReadFile(path);
  }
  return bytes;
}

std::string WithIcyBlocks(const std::string& audio, std::size_t metaint, const std::string& title) {
  std::string text = "StreamTitle='" + title + "';";
  // Rounds up to whole units. The title "Song" gives 13 + 4 + 2 = 19 bytes of text, so (19 + 15) /
  // 16 = 2 units, and the text is padded with 13 NULs to 32 bytes. The count must fit the single
  // length byte, so at most 255 units.
  const std::size_t units = (text.size() + kBlockUnit - 1) / kBlockUnit;
  text.resize(units * kBlockUnit, '\0');
  std::string out;
  bool first = true;
  // `metaint` must not be zero, or the loop would stay at the same place.
  for (std::size_t at = 0; at < audio.size(); at += metaint) {
    out += audio.substr(at, metaint);
    // A last piece shorter than `metaint` gets no block, a full one does: with a `metaint` of
    // 4000, both 8000 and 9000 bytes of audio carry two blocks, and the latter ends in 1000 bytes
    // of audio.
    if (at + metaint > audio.size()) {
      break;
    }
    if (first) {
      out += static_cast<char>(units);
      out += text;
      first = false;
    } else {
      // A lone zero length byte is an empty block, which in ICY means that the title has not
      // changed.
      out += '\0';
    }
  }
  return out;
}

StreamListener::StreamListener(int port, const std::string& request, const std::string& from_ip,
                               const std::string& to_ip) {
  fd_ = Connect(port, from_ip, to_ip);
  if (fd_ >= 0) {
    // The request goes out as given, so it must contain its own line endings and the closing blank
    // line.
    SendAll(fd_, request);
  }
}

StreamListener::~StreamListener() { Close(); }

bool StreamListener::Send(const std::string& bytes) { return fd_ >= 0 && SendAll(fd_, bytes); }

void StreamListener::Close() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
}

bool StreamListener::read_some(std::chrono::milliseconds wait) {
  if (fd_ < 0 || closed) {
    return false;
  }
  pollfd p{fd_, POLLIN, 0};
  // A timeout and a failed poll both mean nothing was read and leave `closed` alone; the callers
  // loop on their own deadline.
  if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) {
    return false;
  }
  char chunk[16384];
  ssize_t n = recv(fd_, chunk, sizeof(chunk), 0);
  // Zero is an orderly end by the server and a negative result a broken connection; both count as
  // closed. Bytes that arrived before the end are received first, so they still reach `body`.
  if (n <= 0) {
    closed = true;
    return false;
  }
  body.append(chunk, static_cast<std::size_t>(n));
  return true;
}

bool StreamListener::ReadHeader(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The buffer is searched before the clock is checked, so a header that came with the last read
    // is found even if the server has closed since. The search covers the whole buffer because the
    // blank line may be split across two reads.
    const std::size_t end = body.find("\r\n\r\n");
    if (end != std::string::npos) {
      header = body.substr(0, end + 4);
      // What came in behind the blank line is already stream data and stays as the start of
      // `body`.
      body.erase(0, end + 4);
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || closed) {
      return false;
    }
    read_some(left);
  }
}

void StreamListener::ReadBody(std::size_t bytes, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // `bytes` is the total size wanted, including what `body` holds already: with 5000 bytes there,
  // asking for 8000 waits for 3000 more. A read takes up to 16384 bytes at once, so the body can
  // end up larger than asked.
  while (body.size() < bytes && !closed) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return;
    }
    read_some(left);
  }
}

bool StreamListener::WaitClosed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!closed) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return false;
    }
    read_some(left);
    // Past 16 MiB the collected bytes are dropped, so waiting on a long stream does not fill
    // memory. After this call `body` may therefore lack earlier data.
    if (body.size() > (1u << 24)) {
      body.clear();
    }
  }
  return true;
}

std::string StreamListener::Header(const std::string& name) const {
  const std::string wanted = Lower(name) + ":";
  // Starting at the first line end skips the status line. The `at + 2` test ends the walk at the
  // blank line's own line end.
  std::size_t at = header.find("\r\n");
  while (at != std::string::npos && at + 2 < header.size()) {
    const std::size_t next = header.find("\r\n", at + 2);
    const std::string line = header.substr(at + 2, next - at - 2);
    // The colon is part of the comparison, so "icy-name" does not match a line "icy-name2: x". If
    // a name occurs twice, the first line wins.
    if (Lower(line).rfind(wanted, 0) == 0) {
      std::string value = line.substr(wanted.size());
      while (!value.empty() && value.front() == ' ') {
        value.erase(0, 1);
      }
      return value;
    }
    at = next;
  }
  return "";
}

bool ParseIcyStream(const std::string& body, std::size_t metaint, std::string* audio,
                    std::vector<std::string>* blocks) {
  std::size_t at = 0;
  while (at < body.size()) {
    // The outputs are appended to, not cleared, so pass empty ones. The last stretch of audio may
    // be shorter than `metaint`.
    const std::size_t take = std::min(metaint, body.size() - at);
    audio->append(body, at, take);
    at += take;
    if (at >= body.size()) {
      return true;
    }
    // The cast matters where char is signed: a length byte of 200 must give 3200 bytes, not a
    // negative number turned into a huge size.
    const std::size_t length = static_cast<unsigned char>(body[at]) * kBlockUnit;
    ++at;
    if (at + length > body.size()) {
      return true; // the block was cut by the end of what was read
    }
    if (length > 0) {
      const std::string block = body.substr(at, length);
      const std::size_t text_end = block.find('\0');
      const std::string text = block.substr(0, text_end);
      // A block passes if it starts with the title key, holds a NUL and has nothing but NULs from
      // there on. With a wrong `metaint` an audio byte is taken for a length, and the mismatch
      // shows up here.
      if (text_end == std::string::npos ||
          block.find_first_not_of('\0', text_end) != std::string::npos ||
          text.rfind("StreamTitle='", 0) != 0) {
        return false;
      }
      blocks->push_back(text);
    }
    at += length;
  }
  return true;
}

std::string StreamTitle(const std::string& block) {
  const std::string key = "StreamTitle='";
  const std::size_t from = block.find(key);
  if (from == std::string::npos) {
    return "";
  }
  const std::size_t start = from + key.size();
  // The value ends at the quote with its semicolon, not at the first quote, so "StreamTitle='Don't
  // Stop';" gives "Don't Stop". Without that ending the rest of the block is the value.
  const std::size_t end = block.find("';", start);
  return block.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::vector<std::string> IcyTitles(const std::string& body, std::size_t metaint) {
  std::string audio;
  std::vector<std::string> blocks;
  if (!ParseIcyStream(body, metaint, &audio, &blocks)) {
    // A marker entry keeps a misplaced block apart from a stream without titles, which gives an
    // empty list.
    return {"(blocks out of place)"};
  }
  std::vector<std::string> titles;
  for (const auto& block : blocks) {
    titles.push_back(StreamTitle(block));
  }
  return titles;
}

bool WaitForText(StreamListener& listener, const std::string& text,
                 std::chrono::milliseconds timeout) {
  return WaitFor(
      [&] {
        // Asking for one byte more than is there returns as soon as something new arrives, or
        // after 100 ms. The whole body is then searched, so text split across two reads is found.
        listener.ReadBody(listener.body.size() + 1, std::chrono::milliseconds(100));
        return listener.body.find(text) != std::string::npos;
      },
      timeout);
}

bool ParseChunks(const std::string& body, std::string* payload,
                 std::vector<std::string>* extensions) {
  std::size_t at = 0;
  while (at < body.size()) {
    const std::size_t line_end = body.find("\r\n", at);
    // The input ended inside a chunk header, which counts as the end and not as an error.
    if (line_end == std::string::npos) {
      return true;
    }
    const std::string line = body.substr(at, line_end - at);
    const std::size_t semicolon = line.find(';');
    const std::string size_text = line.substr(0, semicolon);
    // The digits are checked first because strtoul would also take leading spaces, a sign or just
    // the valid start of a bad number.
    if (size_text.empty() ||
        size_text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      return false;
    }
    if (semicolon != std::string::npos) {
      extensions->push_back(line.substr(semicolon + 1));
    }
    // Chunk sizes are hexadecimal: "1f4;a=b" announces 500 bytes and adds the extension "a=b".
    const std::size_t size = std::strtoul(size_text.c_str(), nullptr, 16);
    at = line_end + 2;
    // The 2 is the line end behind the chunk's data. If the chunk is not there in full, what has
    // arrived goes to the payload.
    if (at + size + 2 > body.size()) {
      payload->append(body, at, std::string::npos);
      return true;
    }
    payload->append(body, at, size);
    if (body.compare(at + size, 2, "\r\n") != 0) {
      return false;
    }
    at += size + 2;
    // A chunk of size zero ends the body; bytes after it are not looked at.
    if (size == 0) {
      return true;
    }
  }
  return true;
}

bool WaitForMount(int port, const std::string& path, std::chrono::milliseconds timeout,
                  const std::string& host) {
  return WaitFor(
      [&] {
        StreamListener probe(port, "GET " + path + " HTTP/1.0\r\n\r\n", "127.0.0.1", host);
        // Any complete answer other than 404 counts, a refusal such as 401 included, so this does
        // not tell whether a source is connected. The probe's connection closes at the end of the
        // attempt.
        return probe.ReadHeader(2s) && probe.header.rfind("HTTP/1.0 404", 0) != 0;
      },
      timeout);
}

bool WaitForLive(int port, const std::string& path, std::chrono::milliseconds timeout,
                 const std::string& host, const std::string& extra) {
  return WaitFor(
      [&] {
        // `extra` stands right before the blank line, so its header lines must each end in "\r\n".
        StreamListener probe(port, "GET " + path + " HTTP/1.0\r\n" + extra + "\r\n", "127.0.0.1",
                             host);
        return probe.ReadHeader(2s) && probe.header.rfind("HTTP/1.0 200", 0) == 0;
      },
      timeout);
}

} // namespace testsupport
