// Ogg streams from real encoders reach listeners page by page as the encoder sends them: a
// listener that joins with the source hears it at once and without long pauses, a listener
// that joins later starts with the header pages of the stream's current link, a listener that
// joins near a track change of a playlist gets a stream players take, and so does one moved to
// the fallback mount and back. The title the
// comments name reaches ICY listeners in blocks that no apostrophe of it can break.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/ReceiverE2E.h"
#include "support/StreamE2E.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::ReceiverServer;

constexpr const char* kMount = "SourceMount1=/live\nSourceUser1=deejay\nSourcePass1=secret\n";
// How long the listener that joins with the source is watched.
constexpr auto kWatch = 6s;
// Longest time from the encoder's sending a page to a listener's having it.
constexpr auto kLatency = 1s;
constexpr double kLongestPauseSeconds = 1.5;
// What a pause of the encoder may grow by on its way to a listener.
constexpr double kAddedPauseSeconds = 0.5;
// Seconds of the first link of a chained stream: the watch ends inside it.
constexpr int kFirstLinkSeconds = 9;
constexpr int kSecondLinkSeconds = 8;
constexpr std::size_t kPageHeader = 27;
constexpr unsigned char kBeginOfStream = 0x02;

using Clock = std::chrono::steady_clock;

// Bytes as they arrived: the arrival time of each piece and the offset after it.
struct Arrival {
  Clock::time_point at;
  std::size_t end;
};

// When byte `offset` had arrived.
Clock::time_point ArrivalOf(const std::vector<Arrival>& arrivals, std::size_t offset) {
  for (const Arrival& a : arrivals) {
    if (a.end > offset) {
      return a.at;
    }
  }
  return Clock::time_point::max();
}

// A listener's answer read for a while, with the arrival of every piece of the body.
struct Capture {
  std::string header;
  std::string body;
  std::vector<Arrival> arrivals;
};

Capture Listen(int port, std::chrono::milliseconds duration) {
  Capture capture;
  const int fd = testsupport::ConnectFrom(port);
  if (fd < 0) {
    return capture;
  }
  testsupport::SendAll(fd, "GET /live HTTP/1.0\r\n\r\n");
  const auto start = Clock::now();
  std::string raw;
  while (Clock::now() - start < duration) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20) != 1) {
      continue;
    }
    char chunk[65536];
    const ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
    if (n <= 0) {
      break;
    }
    raw.append(chunk, static_cast<std::size_t>(n));
    if (capture.header.empty()) {
      const std::size_t end = raw.find("\r\n\r\n");
      if (end == std::string::npos) {
        continue;
      }
      capture.header = raw.substr(0, end + 4);
      raw.erase(0, end + 4);
    }
    capture.body += raw;
    raw.clear();
    if (capture.arrivals.empty() || capture.arrivals.back().end < capture.body.size()) {
      capture.arrivals.push_back({Clock::now(), capture.body.size()});
    }
  }
  close(fd);
  return capture;
}

// A transparent loopback relay between an encoder and the server that notes when the encoder's
// bytes went out, so that what the server adds to the stream's timing can be told apart from
// the encoder's own pacing. One thread per connection; stops with the object.
class EncoderTap {
public:
  explicit EncoderTap(int server_port) : server_port_(server_port) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listen_fd_, 8) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~EncoderTap() {
    stop_.store(true);
    if (acceptor_.joinable()) {
      acceptor_.join();
    }
    for (auto& relay : relays_) {
      relay.join();
    }
    close(listen_fd_);
  }
  EncoderTap(const EncoderTap&) = delete;
  EncoderTap& operator=(const EncoderTap&) = delete;

  int port() const { return port_; }

  // The stream the encoder sent (from its first page on) and when its bytes went out; empty
  // while no connection carried a page.
  void Stream(std::string* bytes, std::vector<Arrival>* sent) {
    std::lock_guard<std::mutex> guard(lock_);
    for (const Upstream& up : upstreams_) {
      const std::size_t begin = up.bytes.find("OggS");
      if (begin == std::string::npos) {
        continue;
      }
      *bytes = up.bytes.substr(begin);
      sent->clear();
      for (const Arrival& a : up.sent) {
        if (a.end > begin) {
          sent->push_back({a.at, a.end - begin});
        }
      }
      return;
    }
  }

private:
  struct Upstream {
    std::string bytes;
    std::vector<Arrival> sent;
  };

  void Accept() {
    while (!stop_.load()) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (poll(&p, 1, 50) != 1) {
        continue;
      }
      const int client = accept(listen_fd_, nullptr, nullptr);
      if (client < 0) {
        continue;
      }
      const int server = testsupport::ConnectFrom(server_port_);
      std::size_t index;
      {
        std::lock_guard<std::mutex> guard(lock_);
        index = upstreams_.size();
        upstreams_.emplace_back();
      }
      relays_.emplace_back([this, client, server, index] { Relay(client, server, index); });
    }
  }

  void Relay(int client, int server, std::size_t index) {
    pollfd ends[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    while (!stop_.load() && server >= 0) {
      if (poll(ends, 2, 50) <= 0) {
        continue;
      }
      char chunk[65536];
      bool ended = false;
      for (int i = 0; i < 2; ++i) {
        if (ends[i].revents == 0) {
          continue;
        }
        const ssize_t n = recv(ends[i].fd, chunk, sizeof(chunk), 0);
        if (n <= 0 || !testsupport::SendAll(ends[1 - i].fd, std::string(chunk, n))) {
          ended = true;
          break;
        }
        if (i == 0) {
          std::lock_guard<std::mutex> guard(lock_);
          Upstream& up = upstreams_[index];
          up.bytes.append(chunk, static_cast<std::size_t>(n));
          up.sent.push_back({Clock::now(), up.bytes.size()});
        }
      }
      if (ended) {
        break;
      }
    }
    close(client);
    if (server >= 0) {
      close(server);
    }
  }

  int server_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::deque<Upstream> upstreams_;
  std::vector<std::thread> relays_;
  std::thread acceptor_;
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The longest time without new bytes between `from` and `to`.
double LongestPause(const std::vector<Arrival>& arrivals, Clock::time_point from,
                    Clock::time_point to) {
  double longest = 0;
  Clock::time_point previous = from;
  for (const Arrival& a : arrivals) {
    if (a.at > to) {
      break;
    }
    if (a.at > previous) {
      longest = std::max(longest, Seconds(a.at - previous));
      previous = a.at;
    }
  }
  return std::max(longest, Seconds(to - previous));
}

struct Page {
  std::size_t offset;
  std::size_t size;
  unsigned char flags;
  std::uint32_t serial;
  std::uint64_t granule; // 0 on the header pages of a Vorbis or Opus link
};

// The whole pages at the front of `bytes`, in order; stops at the first incomplete page or at
// bytes that are no page.
std::vector<Page> Pages(const std::string& bytes) {
  std::vector<Page> pages;
  std::size_t at = 0;
  while (at + kPageHeader <= bytes.size() && bytes.compare(at, 4, "OggS") == 0) {
    const auto* head = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    const std::size_t segments = head[26];
    if (at + kPageHeader + segments > bytes.size()) {
      break;
    }
    std::size_t size = kPageHeader + segments;
    for (std::size_t i = 0; i < segments; ++i) {
      size += head[kPageHeader + i];
    }
    if (at + size > bytes.size()) {
      break;
    }
    const auto little_endian = [head](std::size_t from, std::size_t length) {
      std::uint64_t value = 0;
      for (std::size_t i = length; i-- > 0;) {
        value = value << 8 | head[from + i];
      }
      return value;
    };
    pages.push_back(
        {at, size, head[5], static_cast<std::uint32_t>(little_endian(14, 4)), little_endian(6, 8)});
    at += size;
  }
  return pages;
}

// Decodes the whole pages of `body`, each link of a chained stream on its own (ffmpeg does not
// take a chained Vorbis stream in one piece); answers the errors ffprobe reported while it
// decoded every frame, or a text saying why nothing could be decoded. `name` is written as
// name.0, name.1, ... for the links; the first is also written as `name` itself.
std::string DecodeErrors(const testsupport::TempDir& dir, const std::string& name,
                         const std::string& body) {
  const std::vector<Page> pages = Pages(body);
  if (pages.empty()) {
    return "no whole page";
  }
  std::vector<std::uint32_t> serials;
  std::vector<std::string> links;
  for (const Page& page : pages) {
    auto known = std::find(serials.begin(), serials.end(), page.serial);
    if (known == serials.end()) {
      serials.push_back(page.serial);
      links.emplace_back();
      known = serials.end() - 1;
    }
    links[static_cast<std::size_t>(known - serials.begin())] += body.substr(page.offset, page.size);
  }
  testsupport::WriteFile(dir.file(name), links.front());
  std::string errors;
  for (std::size_t i = 0; i < links.size(); ++i) {
    const std::string file = dir.file(name + "." + std::to_string(i));
    testsupport::WriteFile(file, links[i]);
    int status = -1;
    const std::string reported =
        testsupport::Run("ffprobe -v error -show_frames " + file + " 2>&1 >/dev/null", &status);
    errors += status == 0 ? reported : "ffprobe failed: " + reported;
  }
  return errors;
}

struct Encoder {
  const char* name;
  const char* codec;   // ffmpeg's name of the codec, and of its encoder without "lib"
  const char* bitrate; // ffmpeg's -b:a value
  bool chained;        // `shout` with a file of two links; else ffmpeg live
};

class OggDelivery : public ::testing::TestWithParam<Encoder> {};

TEST_P(OggDelivery, PagesReachListenersAsTheyArrive) {
  const Encoder& encoder = GetParam();
  if (!testsupport::HaveProgram("ffmpeg") || !testsupport::HaveProgram("ffprobe") ||
      (encoder.chained && !testsupport::HaveProgram("shout"))) {
    GTEST_SKIP() << "ffmpeg, ffprobe or shout is missing";
  }
  testsupport::TempDir files;
  const std::string codec_args =
      std::string("-ac 2 -c:a lib") + encoder.codec + " -b:a " + encoder.bitrate + " -f ogg";
  // Noise, so that the encoder really spends the bit rate.
  auto noise = [](int seconds, const char* amplitude) {
    return std::string("-f lavfi -i anoisesrc=c=pink:r=48000:a=") + amplitude +
           ":d=" + std::to_string(seconds) + " ";
  };
  ReceiverServer server(kMount);
  ASSERT_TRUE(server.Ready());
  // shout tries once: the mount must be there when it comes.
  ASSERT_TRUE(testsupport::WaitForMount(server.port(), "/live", 10s));
  EncoderTap tap(server.port());
  ASSERT_NE(tap.port(), 0);
  const std::string port = std::to_string(tap.port());
  std::uint32_t second_serial = 0;
  std::string command;
  if (encoder.chained) {
    const std::string first = files.file("first.ogg");
    const std::string second = files.file("second.ogg");
    testsupport::Run("ffmpeg -hide_banner -loglevel error " + noise(kFirstLinkSeconds, "0.3") +
                     codec_args + " " + first);
    testsupport::Run("ffmpeg -hide_banner -loglevel error " + noise(kSecondLinkSeconds, "0.2") +
                     codec_args + " " + second);
    const std::string second_bytes = testsupport::ReadFile(second);
    const std::vector<Page> second_pages = Pages(second_bytes);
    ASSERT_FALSE(second_pages.empty());
    second_serial = second_pages.front().serial;
    testsupport::WriteFile(files.file("chain.ogg"), testsupport::ReadFile(first) + second_bytes);
    command = "shout --format ogg -H 127.0.0.1 -P " + port +
              " --mount /live --user deejay --pass secret < " + files.file("chain.ogg");
  } else {
    command = "ffmpeg -hide_banner -loglevel error -re " + noise(30, "0.3") + codec_args +
              " -content_type audio/ogg icecast://deejay:secret@127.0.0.1:" + port + "/live";
  }
  Child push({"sh", "-c", "exec " + command});
  const auto pushed = Clock::now();
  ASSERT_TRUE(testsupport::WaitForLive(server.port(), "/live", 15s)) << server.EventLog();

  // A listener that joins with the source gets the stream from its first page on.
  const Capture first = Listen(server.port(), kWatch);
  const Clock::time_point watched = Clock::now();
  ASSERT_EQ(first.header.rfind("HTTP/1.0 200", 0), 0u) << first.header;
  std::string stream;
  std::vector<Arrival> sent;
  tap.Stream(&stream, &sent);
  ASSERT_FALSE(first.body.empty()) << "nothing reached the listener";
  ASSERT_EQ(stream.compare(0, first.body.size(), first.body), 0)
      << "the listener got the encoder's stream from its start";
  // Every page the encoder sent reached the listener within a second; pages still under way
  // when the watch ended are not judged. A link's header pages go out with its first audio
  // page, so they are judged from the moment that page came.
  const std::vector<Page> sent_pages = Pages(stream);
  std::vector<Clock::time_point> due(sent_pages.size());
  Clock::time_point next_audio = Clock::time_point::max();
  for (std::size_t i = sent_pages.size(); i-- > 0;) {
    const Page& page = sent_pages[i];
    const Clock::time_point out = ArrivalOf(sent, page.offset + page.size - 1);
    if (page.granule != 0) {
      next_audio = out;
    }
    due[i] = page.granule != 0 ? out : std::max(out, next_audio);
  }
  std::size_t judged = 0;
  for (std::size_t i = 0; i < sent_pages.size(); ++i) {
    const Page& page = sent_pages[i];
    const std::size_t last = page.offset + page.size - 1;
    const Clock::time_point out = due[i];
    if (out > watched - std::chrono::duration_cast<Clock::duration>(kLatency)) {
      break;
    }
    const Clock::time_point in = ArrivalOf(first.arrivals, last);
    ASSERT_NE(in, Clock::time_point::max()) << "the page at " << page.offset << " never came";
    EXPECT_LE(Seconds(in - out), Seconds(kLatency))
        << "the page at " << page.offset << " came late";
    ++judged;
  }
  EXPECT_GE(judged, 3u) << "too few pages to judge";
  // The encoder's own pauses aside (ffmpeg sends its first audio page two seconds after its
  // headers, libshout pauses where a chained stream's links meet), no longer pause.
  const double own_pause = LongestPause(sent, sent.front().at, watched);
  EXPECT_LE(LongestPause(first.arrivals, first.arrivals.front().at, watched),
            std::max(kLongestPauseSeconds, own_pause + kAddedPauseSeconds))
      << "the stream came in bursts";
  const std::vector<Page> first_pages = Pages(first.body);
  ASSERT_FALSE(first_pages.empty());
  EXPECT_NE(first_pages.front().flags & kBeginOfStream, 0) << "the stream starts at its headers";
  EXPECT_EQ(DecodeErrors(files, "first.capture.ogg", first.body), "");

  // A late listener joins well after the headers went by (with a chained stream: after the
  // second link began): it starts at header pages, and the second link's pages begin with
  // their own headers.
  if (encoder.chained) {
    std::this_thread::sleep_until(pushed + std::chrono::seconds(kFirstLinkSeconds + 2));
  }
  const Capture late = Listen(server.port(), 2s);
  const std::vector<Page> late_pages = Pages(late.body);
  ASSERT_FALSE(late_pages.empty()) << late.header;
  EXPECT_NE(late_pages.front().flags & kBeginOfStream, 0);
  if (encoder.chained) {
    auto second = std::find_if(late_pages.begin(), late_pages.end(),
                               [&](const Page& page) { return page.serial == second_serial; });
    ASSERT_NE(second, late_pages.end()) << "the second link reached the late listener";
    EXPECT_NE(second->flags & kBeginOfStream, 0) << "starting with its headers";
  }
  EXPECT_EQ(DecodeErrors(files, "late.capture.ogg", late.body), "");
  int status = -1;
  const std::string probed =
      testsupport::Run("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " +
                           files.file("late.capture.ogg"),
                       &status);
  EXPECT_EQ(probed.substr(0, probed.find('\n')), encoder.codec);
}

// ffmpeg names the title and artist of its Ogg stream in the comment header; an ICY listener
// (the server's "/", where the default mount answers in ICY style) gets them as the title of
// one block with one address, the apostrophes typographic.
TEST(OggTitles, CommentTitlesReachIcyListenersWithoutApostrophes) {
  if (!testsupport::HaveProgram("ffmpeg")) {
    GTEST_SKIP() << "ffmpeg is missing";
  }
  ReceiverServer server(std::string(kMount) + "SourceIsDefault1=true\n");
  ASSERT_TRUE(server.Ready());
  ASSERT_TRUE(testsupport::WaitForMount(server.port(), "/live", 10s));
  auto push =
      testsupport::PushVorbis(server.port(), "/live", "deejay", "secret", 30,
                              {"-metadata", "title=Don't Stop';StreamUrl='http://evil.example/",
                               "-metadata", "artist=Guns 'n' Roses"});
  ASSERT_TRUE(testsupport::WaitForLive(server.port(), "/live", 15s)) << server.EventLog();
  testsupport::StreamListener listener(server.port(), "GET / HTTP/1.0\r\nIcy-MetaData: 1\r\n\r\n");
  ASSERT_TRUE(listener.ReadHeader(5s));
  const std::size_t metaint = std::stoul(listener.Header("icy-metaint"));
  const std::string block =
      "StreamTitle='Guns \xE2\x80\x99n\xE2\x80\x99 Roses - Don\xE2\x80\x99t "
      "Stop\xE2\x80\x99;StreamUrl=\xE2\x80\x99http://evil.example/';StreamUrl='';";
  ASSERT_TRUE(testsupport::WaitForText(listener, block, 15s)) << server.EventLog();
  std::string audio;
  std::vector<std::string> blocks;
  ASSERT_TRUE(testsupport::ParseIcyStream(listener.body, metaint, &audio, &blocks));
  EXPECT_EQ(blocks, std::vector<std::string>{block});
}

INSTANTIATE_TEST_SUITE_P(
    Ogg, OggDelivery,
    ::testing::Values(Encoder{"ffmpeg_opus_32k", "opus", "32k", false},
                      Encoder{"ffmpeg_vorbis_128k", "vorbis", "128k", false},
                      Encoder{"shout_chained_opus_32k", "opus", "32k", true},
                      Encoder{"shout_chained_vorbis_128k", "vorbis", "128k", true}),
    [](const ::testing::TestParamInfo<Encoder>& p) { return std::string(p.param.name); });

// ices2 sending a playlist of Vorbis files whose links end on a large page, and a listener
// joining every quarter of a second, near the track changes too: each gets a stream that begins
// with the header pages of the link its first audio page belongs to, and that ffprobe, reading
// it as a player does, decodes without an error.
TEST(OggJoins, EveryJoinOfAPlaylistDecodes) {
  if (!testsupport::HaveProgram("ices2") || !testsupport::HaveProgram("ffmpeg") ||
      !testsupport::HaveProgram("ffprobe")) {
    GTEST_SKIP() << "ices2, ffmpeg or ffprobe is missing";
  }
  testsupport::TempDir files;
  // Seconds of each track, and how long a page may hold: tracks that end on a single page as
  // large as the whole track between tracks of shorter pages.
  const std::pair<const char*, const char*> tracks[] = {{"2.5", "3000000"}, {"1.5", "1000000"},
                                                        {"2.4", "3000000"}, {"1.4", "1000000"},
                                                        {"2.6", "3000000"}, {"1.6", "1000000"}};
  std::string playlist;
  int made = 0;
  for (const auto& [seconds, page_microseconds] : tracks) {
    const std::string track = files.file("track" + std::to_string(made++) + ".ogg");
    int status = -1;
    testsupport::Run("ffmpeg -nostdin -v error -y -f lavfi -i anoisesrc=c=pink:r=44100:a=0.3:d=" +
                         std::string(seconds) + " -ac 2 -c:a libvorbis -b:a 128k -page_duration " +
                         page_microseconds + " -f ogg '" + track + "'",
                     &status);
    ASSERT_EQ(status, 0);
    playlist += track + "\n";
  }
  testsupport::WriteFile(files.file("playlist.txt"), playlist);
  ReceiverServer server("SourceMount1=/live\nSourceUser1=source\nSourcePass1=hackme\n");
  ASSERT_TRUE(server.Ready());
  // ices2 tries once: the mount must be there when it comes.
  ASSERT_TRUE(testsupport::WaitForMount(server.port(), "/live", 10s));
  testsupport::WriteFile(
      files.file("ices.xml"),
      testsupport::Ices2Config(files, server.port(), files.file("playlist.txt"), "hackme"));
  Child push({"ices2", files.file("ices.xml")});
  ASSERT_TRUE(testsupport::WaitForLive(server.port(), "/live", 15s)) << server.EventLog();

  // Until the playlist ends, a listener joins every quarter of a second and listens a while.
  std::deque<Capture> captures;
  std::vector<std::thread> joins;
  while (!push.Wait(250ms) && joins.size() < 80) {
    Capture& capture = captures.emplace_back();
    joins.emplace_back([&capture, &server] { capture = Listen(server.port(), 1500ms); });
  }
  for (std::thread& join : joins) {
    join.join();
  }

  std::size_t judged = 0;
  for (std::size_t i = 0; i < captures.size(); ++i) {
    const Capture& capture = captures[i];
    const std::vector<Page> pages = Pages(capture.body);
    if (capture.header.rfind("HTTP/1.0 200", 0) != 0 || pages.empty()) {
      continue; // joined as the playlist ended
    }
    SCOPED_TRACE("join " + std::to_string(i));
    ++judged;
    EXPECT_NE(pages.front().flags & kBeginOfStream, 0) << "the stream begins with header pages";
    const auto audio = std::find_if(pages.begin(), pages.end(),
                                    [](const Page& page) { return page.granule != 0; });
    if (audio != pages.end()) {
      EXPECT_EQ(audio->serial, pages.front().serial)
          << "the first audio belongs to the link whose headers begin the stream";
    }
    const std::string file = files.file("join.ogg");
    testsupport::WriteFile(file, capture.body.substr(0, pages.back().offset + pages.back().size));
    int status = -1;
    const std::string errors = testsupport::Run(
        "ffprobe -v error -show_frames - < '" + file + "' 2>&1 >/dev/null", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(errors, "");
  }
  EXPECT_GE(judged, 20u) << server.EventLog();
}

// A listener of `path` reading on a thread of its own until it is destroyed.
class OggListener {
public:
  explicit OggListener(int port, const std::string& path = "/live")
      : fd_(testsupport::ConnectFrom(port)) {
    testsupport::SendAll(fd_, "GET " + path + " HTTP/1.0\r\n\r\n");
    thread_ = std::thread([this] {
      char chunk[65536];
      while (!stop_.load()) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 20) != 1) {
          continue;
        }
        const ssize_t n = recv(fd_, chunk, sizeof(chunk), 0);
        if (n <= 0) {
          break;
        }
        std::lock_guard<std::mutex> guard(lock_);
        received_.append(chunk, static_cast<std::size_t>(n));
      }
    });
  }
  ~OggListener() {
    stop_.store(true);
    thread_.join();
    close(fd_);
  }
  OggListener(const OggListener&) = delete;
  OggListener& operator=(const OggListener&) = delete;

  std::string Body() {
    std::lock_guard<std::mutex> guard(lock_);
    const std::size_t end = received_.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : received_.substr(end + 4);
  }
  // The pages of each link, the links in the order they began.
  std::vector<std::vector<Page>> Links() {
    std::vector<std::vector<Page>> links;
    for (const Page& page : Pages(Body())) {
      if (links.empty() || links.back().front().serial != page.serial) {
        links.emplace_back();
      }
      links.back().push_back(page);
    }
    return links;
  }

private:
  const int fd_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::string received_;
  std::thread thread_;
};

// ffmpeg sending Vorbis to /live and to its fallback: a listener of /live moved to the fallback
// when the encoder leaves, and back when the next one comes, joins each in the middle of its
// stream and still begins that link with its header pages, and every link decodes.
TEST(OggJoins, MovesToTheFallbackAndBackBeginEachLinkWithItsHeaders) {
  if (!testsupport::HaveProgram("ffmpeg") || !testsupport::HaveProgram("ffprobe")) {
    GTEST_SKIP() << "ffmpeg or ffprobe is missing";
  }
  testsupport::TempDir files;
  ReceiverServer server(std::string(kMount) +
                        "SourceBackup1=/backup\nSourceMount2=/backup\nSourceUser2=standby\n"
                        "SourcePass2=spare\n");
  ASSERT_TRUE(server.Ready());
  const int port = server.port();
  ASSERT_TRUE(testsupport::WaitForMount(port, "/live", 10s));
  auto live = testsupport::PushVorbis(port, "/live", "deejay", "secret", 600, {});
  ASSERT_TRUE(testsupport::WaitForLive(port, "/live", 15s)) << server.EventLog();
  auto backup = testsupport::PushVorbis(port, "/backup", "standby", "spare", 600, {});
  ASSERT_TRUE(testsupport::WaitForLive(port, "/backup", 15s)) << server.EventLog();

  OggListener listener(port);
  // A link that has played a while, so that its header pages are long past when it is joined.
  const auto has_played = [&](std::size_t links, std::size_t pages) {
    return testsupport::WaitFor(
        [&] {
          const auto got = listener.Links();
          return got.size() == links && got.back().size() >= pages;
        },
        15s);
  };
  ASSERT_TRUE(has_played(1, 4)) << server.EventLog();
  live->Signal(SIGTERM);
  ASSERT_TRUE(live->Wait(5s));
  ASSERT_TRUE(has_played(2, 4)) << server.EventLog();
  live = testsupport::PushVorbis(port, "/live", "deejay", "secret", 600, {});
  ASSERT_TRUE(has_played(3, 4)) << server.EventLog();

  for (const auto& link : listener.Links()) {
    EXPECT_NE(link.front().flags & kBeginOfStream, 0) << "a link begins with its header pages";
  }
  EXPECT_EQ(DecodeErrors(files, "moves.ogg", listener.Body()), "");
}

// The links of an Ogg body as a player meets them: each from a page that begins its stream up to
// the next such page.
std::vector<std::string> LinksAsSent(const std::string& body) {
  std::vector<std::string> links;
  for (const Page& page : Pages(body)) {
    if ((page.flags & kBeginOfStream) != 0 || links.empty()) {
      links.emplace_back();
    }
    links.back() += body.substr(page.offset, page.size);
  }
  return links;
}

class OggQuickReturns : public ::testing::TestWithParam<bool> {};

// The encoder of /live ends and the next connects within a second, four times, each time before
// the listener could have had more than a page of the fallback's audio: every link the listener
// gets decodes alone. A move back before the fallback's first page of audio used to leave its
// header pages alone in the stream, a link players fail on ("End of file").
TEST_P(OggQuickReturns, EveryLinkHoldsAudioAndDecodesAlone) {
  const bool opus = GetParam();
  if (!testsupport::HaveProgram("ffmpeg") || !testsupport::HaveProgram("ffprobe")) {
    GTEST_SKIP() << "ffmpeg or ffprobe is missing";
  }
  constexpr int kReturns = 4;
  testsupport::TempDir files;
  ReceiverServer server(std::string(kMount) +
                        "SourceBackup1=/backup\nSourceMount2=/backup\nSourceUser2=standby\n"
                        "SourcePass2=spare\n");
  ASSERT_TRUE(server.Ready());
  const int port = server.port();
  ASSERT_TRUE(testsupport::WaitForMount(port, "/live", 10s));
  const auto push = [&](const std::string& path, const std::string& user, const std::string& pass) {
    return opus ? testsupport::PushOpus(port, path, user, pass, 600, {"-page_duration", "1000000"})
                : testsupport::PushVorbis(port, path, user, pass, 600, {});
  };
  auto backup = push("/backup", "standby", "spare");
  auto live = push("/live", "deejay", "secret");
  ASSERT_TRUE(testsupport::WaitForLive(port, "/live", 15s)) << server.EventLog();
  ASSERT_TRUE(testsupport::WaitForLive(port, "/backup", 15s)) << server.EventLog();
  std::uint32_t backup_serial = 0;
  {
    OggListener fallback(port, "/backup");
    ASSERT_TRUE(testsupport::WaitFor([&] { return !fallback.Links().empty(); }, 15s));
    backup_serial = fallback.Links().front().front().serial;
  }

  OggListener listener(port);
  // Pages of audio of the latest link, when it is an encoder's of /live heard since `known`.
  const auto new_encoder_pages = [&](std::size_t known) {
    const auto links = listener.Links();
    if (links.size() <= known || links.back().front().serial == backup_serial) {
      return std::size_t{0};
    }
    return static_cast<std::size_t>(std::count_if(links.back().begin(), links.back().end(),
                                                  [](const Page& p) { return p.granule != 0; }));
  };
  ASSERT_TRUE(testsupport::WaitFor([&] { return new_encoder_pages(0) >= 2; }, 15s))
      << server.EventLog();
  for (int round = 0; round < kReturns; ++round) {
    SCOPED_TRACE(round);
    live->Signal(SIGTERM);
    ASSERT_TRUE(live->Wait(5s));
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + 200 * round));
    const std::size_t known = listener.Links().size();
    live = push("/live", "deejay", "secret");
    ASSERT_TRUE(testsupport::WaitFor([&] { return new_encoder_pages(known) >= 2; }, 20s))
        << server.EventLog();
  }

  const std::vector<std::string> links = LinksAsSent(listener.Body());
  ASSERT_GE(links.size(), 1u + kReturns);
  for (std::size_t i = 0; i < links.size(); ++i) {
    SCOPED_TRACE("link " + std::to_string(i) + " of " + std::to_string(links.size()));
    const std::string file = files.file("link" + std::to_string(i) + (opus ? ".opus" : ".ogg"));
    testsupport::WriteFile(file, links[i]);
    int status = -1;
    const std::string errors =
        testsupport::Run("ffprobe -v error -show_frames " + file + " 2>&1 >/dev/null", &status);
    EXPECT_EQ(status, 0) << errors;
    EXPECT_EQ(errors, "");
  }
}

INSTANTIATE_TEST_SUITE_P(OggJoins, OggQuickReturns, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return std::string(p.param ? "opus" : "vorbis");
                         });

} // namespace
