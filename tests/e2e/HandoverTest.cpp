// Handovers with the real binary and ffmpeg encoders: listeners moved to the fallback mount when
// their encoder leaves and back when the next one comes keep their place behind live (only the
// join bursts), a fallback without a title clears the title, and a fallback whose Auth a
// notification address decides is asked a few calls at a time while its listeners wait, ahead
// of every listener-remove waiting for an address that does not answer, and each listener it
// added is released there once.

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "outgoing/API.h"
#include "support/CapturePeer.h"
#include "support/ConnectionTap.h"
#include "support/NotifyPeer.h"
#include "support/ReceiverE2E.h"
#include "support/RelayTree.h"
#include "support/StreamE2E.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::PlayingListener;
using testsupport::ReceiverServer;
using testsupport::WaitFor;
using Clock = std::chrono::steady_clock;

// What a 128 kbit/s stream carries in a second.
constexpr double kBytesPerSecond = 16000;
constexpr const char* kMounts = "SourceMount1=/live\nSourceUser1=deejay\nSourcePass1=secret\n"
                                "SourceBackup1=/backup\n"
                                "SourceMount2=/backup\nSourceUser2=standby\nSourcePass2=spare\n";

// A number property of the mpv whose JSON IPC socket is `socket_path`; NaN when mpv does not
// answer it (yet).
double MpvNumber(const std::string& socket_path, const std::string& property) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
  double value = std::nan("");
  const std::string ask = R"({"command":["get_property",")" + property + "\"]}\n";
  const timeval limit{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      send(fd, ask.data(), ask.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(ask.size())) {
    std::string reply;
    char chunk[512];
    ssize_t got = 0;
    while (reply.find('\n') == std::string::npos && (got = recv(fd, chunk, sizeof(chunk), 0)) > 0) {
      reply.append(chunk, static_cast<std::size_t>(got));
    }
    const std::size_t at = reply.find(R"("data":)");
    if (at != std::string::npos && reply.find(R"("error":"success")") != std::string::npos) {
      value = std::strtod(reply.c_str() + at + 7, nullptr);
    }
  }
  close(fd);
  return value;
}

// mpv playing `url` without a sound device (the null output plays in real time all the same).
// Asked through its JSON IPC socket how much its cache holds ahead of what it plays, and watched
// there: when its cache grew by a page of audio and when its playback reached the end of what it
// held then, and each time it paused for want of data.
class Mpv {
public:
  explicit Mpv(const std::string& url)
      : socket_(dir_.file("mpv.sock")),
        child_({"mpv", "--no-config", "--no-video", "--ao=null", "--really-quiet",
                "--input-ipc-server=" + socket_, url}),
        watch_([this] { Watch(); }) {}
  ~Mpv() {
    stop_ = true;
    watch_.join();
  }
  Mpv(const Mpv&) = delete;
  Mpv& operator=(const Mpv&) = delete;

  // Waits until it plays, with its join's burst in its cache.
  bool WaitPlaying() {
    return WaitFor([&] { return MpvNumber(socket_, "time-pos") >= 2.0; }, 15s);
  }
  // The seconds of its demuxer's cache: the span of the timestamps it holds, which is what it
  // holds while they run on (an MP3 stream's, counted from its frames).
  double Behind() const { return MpvNumber(socket_, "demuxer-cache-duration"); }
  bool Running() { return !child_.Wait(0ms); }

  // How far behind what it has received mpv plays: the seconds from a page's coming until its
  // playback reached the end of what it held then, the median over the pages that came between
  // `from` and `until`. Waits up to `timeout` for the playback to get there; NaN when it did not,
  // or no page came.
  double HeldSeconds(Clock::time_point from, Clock::time_point until,
                     std::chrono::milliseconds timeout) {
    std::vector<double> held;
    std::size_t pages = 0;
    const bool played = WaitFor(
        [&] {
          std::lock_guard<std::mutex> guard(lock_);
          held.clear();
          pages = 0;
          for (const auto& [came, end] : Pages()) {
            if (came < from || came >= until) {
              continue;
            }
            ++pages;
            const auto reached = std::find_if(played_.begin(), played_.end(), [&](const auto& p) {
              return p.first >= came && p.second >= end;
            });
            if (reached != played_.end()) {
              held.push_back(std::chrono::duration<double>(reached->first - came).count());
            }
          }
          return pages > 0 && held.size() == pages;
        },
        timeout);
    if (!played) {
      return std::nan("");
    }
    std::sort(held.begin(), held.end());
    return held[held.size() / 2];
  }
  // Times mpv paused its playback for want of data after `from`.
  std::size_t PausesSince(Clock::time_point from) {
    std::lock_guard<std::mutex> guard(lock_);
    return static_cast<std::size_t>(std::count_if(
        pauses_.begin(), pauses_.end(), [&](Clock::time_point at) { return at >= from; }));
  }

private:
  // A page's packets reach the cache within moments of each other; a page of audio is more than
  // this.
  static constexpr auto kPageSettle = 300ms;
  static constexpr double kPageSeconds = 0.25;

  // When each page came and where the cache then ended, from the cache's ends as mpv told them;
  // lock_ held.
  std::vector<std::pair<Clock::time_point, double>> Pages() const {
    std::vector<std::pair<Clock::time_point, double>> pages;
    double highest = std::nan("");
    for (const auto& [at, end] : cache_ends_) {
      if (!pages.empty() && at - pages.back().first < kPageSettle) {
        pages.back().second = std::max(pages.back().second, end);
      } else if (!std::isnan(highest) && end >= highest + kPageSeconds) {
        pages.emplace_back(at, end);
      }
      highest = std::isnan(highest) ? end : std::max(highest, end);
    }
    return pages;
  }

  static double NumberAfter(const std::string& line, const std::string& key) {
    const std::size_t at = line.find(key);
    return at == std::string::npos ? std::nan("")
                                   : std::strtod(line.c_str() + at + key.size(), nullptr);
  }

  void Watch() {
    int fd = -1;
    while (!stop_ && fd < 0) {
      fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, socket_.c_str(), sizeof(address.sun_path) - 1);
      if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        fd = -1;
        std::this_thread::sleep_for(50ms);
      }
    }
    if (fd < 0) {
      return;
    }
    const std::string observe = R"({"command":["observe_property",1,"playback-time"]})"
                                "\n"
                                R"({"command":["observe_property",2,"demuxer-cache-state"]})"
                                "\n"
                                R"({"command":["observe_property",3,"paused-for-cache"]})"
                                "\n";
    testsupport::SendAll(fd, observe);
    std::string pending;
    char chunk[4096];
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) != 1) {
        continue;
      }
      const ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
      if (n <= 0) {
        break;
      }
      const auto now = Clock::now();
      pending.append(chunk, static_cast<std::size_t>(n));
      for (std::size_t line_end = pending.find('\n'); line_end != std::string::npos;
           line_end = pending.find('\n')) {
        const std::string line = pending.substr(0, line_end);
        pending.erase(0, line_end + 1);
        if (line.find(R"("event":"property-change")") == std::string::npos) {
          continue;
        }
        std::lock_guard<std::mutex> guard(lock_);
        if (line.find(R"("name":"playback-time")") != std::string::npos) {
          const double at = NumberAfter(line, R"("data":)");
          if (!std::isnan(at)) {
            played_.emplace_back(now, at);
          }
        } else if (line.find(R"("name":"demuxer-cache-state")") != std::string::npos) {
          const double cache_end = NumberAfter(line, R"("cache-end":)");
          if (!std::isnan(cache_end)) {
            cache_ends_.emplace_back(now, cache_end);
          }
        } else if (line.find(R"("name":"paused-for-cache")") != std::string::npos &&
                   line.find(R"("data":true)") != std::string::npos) {
          pauses_.push_back(now);
        }
      }
    }
    close(fd);
  }

  testsupport::TempDir dir_;
  const std::string socket_;
  Child child_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::vector<std::pair<Clock::time_point, double>> played_;     // playback's time, as it went
  std::vector<std::pair<Clock::time_point, double>> cache_ends_; // the cache's end, as it went
  std::vector<Clock::time_point> pauses_;                        // pauses for want of data
  std::thread watch_;
};

double SecondsSince(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// The fields of the mount's 7.html line: listeners, connected, peak, limit, unique, bit rate,
// song.
std::vector<std::string> StatusFields(const ReceiverServer& server, const std::string& path) {
  const std::string answer = server.Curl("", "/7.html?m=plain&src=" + path);
  const std::size_t body = answer.find("\r\n\r\n");
  std::string line = body == std::string::npos ? "" : answer.substr(body + 4);
  line = line.substr(0, line.find("\r\n"));
  std::vector<std::string> fields;
  std::size_t from = 0;
  for (int i = 0; i < 6; ++i) {
    const std::size_t comma = line.find(',', from);
    if (comma == std::string::npos) {
      return {};
    }
    fields.push_back(line.substr(from, comma - from));
    from = comma + 1;
  }
  fields.push_back(line.substr(from));
  return fields;
}

bool OnAir(const ReceiverServer& server, const std::string& path) {
  const std::vector<std::string> fields = StatusFields(server, path);
  return fields.size() == 7 && fields[1] == "1";
}

bool OffAir(const ReceiverServer& server, const std::string& path) {
  const std::vector<std::string> fields = StatusFields(server, path);
  return fields.size() == 7 && fields[1] == "0";
}

// The meta_song of the mount in the administrator's status.json, which lists mounts without a
// source too; "(none)" when the mount is not there.
std::string MetaSong(const ReceiverServer& server, const std::string& path) {
  const std::string answer = server.Curl("-u admin:adminpw", "/admin/status.json");
  const std::size_t mount = answer.find("\"mount\":\"" + path + "\"");
  if (mount == std::string::npos) {
    return "(none)";
  }
  const std::string key = "\"meta_song\":\"";
  const std::size_t at = answer.find(key, mount);
  if (at == std::string::npos) {
    return "(none)";
  }
  const std::size_t from = at + key.size();
  return answer.substr(from, answer.find('"', from) - from);
}

// Waits until the mount's buffer keeps at least `seconds` of its stream: a listener joining
// gets that much at once.
bool Keeps(int port, const std::string& path, double seconds) {
  const auto wanted = static_cast<std::size_t>(seconds * kBytesPerSecond);
  return WaitFor(
      [&] {
        testsupport::StreamListener probe(port, "GET " + path + " HTTP/1.0\r\n\r\n");
        probe.ReadHeader(2s);
        probe.ReadBody(wanted, 300ms);
        return probe.body.size() >= wanted;
      },
      30s);
}

// `count` listeners of `path`, all connected at once, each kept once its answer's header is in.
std::vector<std::unique_ptr<PlayingListener>> Playing(int port, const std::string& path,
                                                      std::size_t count) {
  std::vector<std::unique_ptr<PlayingListener>> listeners;
  for (std::size_t i = 0; i < count; ++i) {
    listeners.push_back(std::make_unique<PlayingListener>("127.0.0.1", port, path));
  }
  std::erase_if(listeners, [](const auto& listener) { return !listener->WaitForHeader(10s); });
  return listeners;
}

// Waits until every listener has had a second of audio since `since`; answers how many have
// not, when `timeout` ends the wait.
std::size_t ShortOfASecondSince(const std::vector<std::unique_ptr<PlayingListener>>& listeners,
                                Clock::time_point since, std::chrono::milliseconds timeout) {
  std::size_t short_of_a_second = listeners.size();
  WaitFor(
      [&] {
        short_of_a_second = static_cast<std::size_t>(
            std::count_if(listeners.begin(), listeners.end(), [&](const auto& listener) {
              return listener->BytesSince(since) < kBytesPerSecond;
            }));
        return short_of_a_second == 0;
      },
      timeout);
  return short_of_a_second;
}

// ffmpeg to /live and /backup: a raw listener, mpg123 and mpv on /live through two rounds of the
// encoder leaving and a new one coming. The listener receives the time it listened plus the
// one burst of its join: the audio it has beyond the time it listened stays what it was after
// the join, where each move used to add the whole kept buffer of the mount moved to. mpv's
// cache ahead of what it plays, its distance behind live, stays what the join gave it.
TEST(HandoverE2E, ListenersKeepTheirPlaceBehindLiveThroughHandovers) {
  if (!testsupport::HaveProgram("ffmpeg") || !testsupport::HaveProgram("mpg123") ||
      !testsupport::HaveProgram("mpv")) {
    GTEST_SKIP() << "ffmpeg, mpg123 or mpv is missing";
  }
  ReceiverServer server(kMounts);
  ASSERT_TRUE(server.Ready());
  const int port = server.port();
  ASSERT_TRUE(testsupport::WaitForMount(port, "/live", 10s));
  auto backup = testsupport::PushMp3(port, "/backup", "standby", "spare", false, 600);
  // The encoders of /live send through the tap, which tells when each began to stream: a
  // silence counts from there, not from ffmpeg's start-up, which is the machine's.
  testsupport::ConnectionTap tap(port);
  auto live = testsupport::PushMp3(tap.port(), "/live", "deejay", "secret", false, 600);
  ASSERT_TRUE(WaitFor([&] { return OnAir(server, "/live"); }, 15s)) << server.EventLog();
  // Seconds enough in the fallback's buffer that a burst at a move would show.
  ASSERT_TRUE(Keeps(port, "/backup", 5)) << server.EventLog();

  const auto joined = Clock::now();
  PlayingListener listener("127.0.0.1", port, "/live");
  Child player({"mpg123", "-q", "-t", server.Url("/live")});
  Mpv mpv(server.Url("/live"));
  ASSERT_TRUE(mpv.WaitPlaying());
  const double mpv_joined = mpv.Behind();
  ASSERT_FALSE(std::isnan(mpv_joined));
  ASSERT_TRUE(listener.WaitForHeader(5s)) << listener.Header();
  const auto lead = [&] {
    return static_cast<double>(listener.Audio().size()) / kBytesPerSecond - SecondsSince(joined);
  };
  // The join's burst, then two seconds in real time.
  const std::size_t burst = listener.Audio().size();
  ASSERT_TRUE(WaitFor(
      [&] {
        return listener.Audio().size() >= burst + static_cast<std::size_t>(2 * kBytesPerSecond);
      },
      10s));
  const double joined_lead = lead();
  EXPECT_GT(joined_lead, 1.0) << "the join's burst";

  const auto handovers = Clock::now();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    live->Signal(SIGTERM);
    ASSERT_TRUE(live->Wait(5s));
    ASSERT_TRUE(WaitFor([&] { return OffAir(server, "/live"); }, 10s));
    const auto moved = Clock::now();
    ASSERT_TRUE(WaitFor([&] { return listener.BytesSince(moved) >= 3 * kBytesPerSecond; }, 10s))
        << "the fallback plays";

    live = testsupport::PushMp3(tap.port(), "/live", "deejay", "secret", false, 600);
    ASSERT_TRUE(WaitFor([&] { return OnAir(server, "/live"); }, 15s)) << server.EventLog();
    const auto back = Clock::now();
    ASSERT_TRUE(WaitFor([&] { return listener.BytesSince(back) >= 3 * kBytesPerSecond; }, 10s))
        << "the new encoder plays";
  }
  const double drift = lead() - joined_lead;
  EXPECT_LT(drift, 2.0) << "seconds further behind live after four moves";
  EXPECT_GT(drift, -3.0) << "seconds of the streams lost at the moves";
  EXPECT_LT(listener.LongestSilenceSince(handovers, tap.Starts()), 2s);
  EXPECT_FALSE(listener.Closed());
  EXPECT_FALSE(player.Wait(0ms)) << "mpg123 played on through every move";
  EXPECT_TRUE(mpv.Running()) << "mpv played on through every move";
  EXPECT_LT(mpv.Behind() - mpv_joined, 2.5) << "seconds mpv fell further behind live";
}

// The whole pages at the front of an Ogg body: each one's serial number, whether it begins its
// logical stream, and how many packets end on it (where a lacing value below 255 does).
struct OggPage {
  std::uint32_t serial = 0;
  bool begins = false;
  std::size_t packets_ended = 0;
};

std::vector<OggPage> OggPages(const std::string& body) {
  std::vector<OggPage> pages;
  std::size_t at = 0;
  while (at + 27 <= body.size() && body.compare(at, 4, "OggS") == 0) {
    const auto segments = static_cast<unsigned char>(body[at + 26]);
    if (at + 27 + segments > body.size()) {
      break;
    }
    OggPage page;
    std::size_t length = 27 + segments;
    for (std::size_t i = 0; i < segments; ++i) {
      const auto lacing = static_cast<unsigned char>(body[at + 27 + i]);
      length += lacing;
      page.packets_ended += lacing < 255 ? 1 : 0;
    }
    if (at + length > body.size()) {
      break;
    }
    for (std::size_t i = 0; i < 4; ++i) {
      page.serial |= static_cast<std::uint32_t>(static_cast<unsigned char>(body[at + 14 + i]))
                     << (8 * i);
    }
    page.begins = (body[at + 5] & 0x02) != 0;
    pages.push_back(page);
    at += length;
  }
  return pages;
}

// Seconds of Opus audio in an Ogg body: each link's packets after its two header packets, 20 ms
// each (the encoders' frame size).
double OpusSeconds(const std::string& body) {
  constexpr double kPacketSeconds = 0.02;
  constexpr std::size_t kHeaderPackets = 2;
  std::size_t packets = 0;
  std::size_t headers_left = 0;
  for (const OggPage& page : OggPages(body)) {
    if (page.begins) {
      headers_left = kHeaderPackets;
    }
    const std::size_t headers = std::min(headers_left, page.packets_ended);
    headers_left -= headers;
    packets += page.packets_ended - headers;
  }
  return static_cast<double>(packets) * kPacketSeconds;
}

// The links of an Ogg body, in order: whether each begins with its first page, as a player needs.
std::vector<bool> LinksBeginWithTheirHeaders(const std::string& body) {
  std::vector<bool> links;
  std::uint32_t serial = 0;
  for (const OggPage& page : OggPages(body)) {
    if (links.empty() || page.serial != serial) {
      links.push_back(page.begins);
      serial = page.serial;
    }
  }
  return links;
}

// An MP3 mount and an Ogg Opus mount, each with a 10-second intro and a fallback, each fed by
// ffmpeg; a counting listener on each, another on an edge server relaying the MP3 mount, and mpv
// playing it. Through three returns from the fallback to a new encoder, each listener hears the
// whole intro in time and then the new encoder from its present moment: the audio it has beyond
// the time it listened, its distance behind live, stays what its join gave it, where each return
// used to add the intro's length for good. No listener is left without bytes meanwhile.
TEST(HandoverE2E, ReturnsThroughAnIntroKeepListenersWhereTheyWereBehindLive) {
  if (!testsupport::HaveProgram("ffmpeg") || !testsupport::HaveProgram("mpv")) {
    GTEST_SKIP() << "ffmpeg or mpv is missing";
  }
  constexpr int kIntroSeconds = 10;
  constexpr int kReturns = 3;
  constexpr double kOpusBytesPerSecond = 8000;
  testsupport::TempDir files;
  const auto make_intro = [&](const std::string& name, const std::string& encoding) {
    testsupport::Run("ffmpeg -hide_banner -loglevel error -f lavfi -i sine=frequency=660:d=" +
                     std::to_string(kIntroSeconds) + " -ac 2 " + encoding + " " + files.file(name));
    return files.file(name);
  };
  const std::string mp3_intro = make_intro("intro.mp3", "-c:a libmp3lame -b:a 128k");
  const std::string opus_intro = make_intro(
      "intro.opus", "-c:a libopus -b:a 64k -vbr off -frame_duration 20 -page_duration 100000");
  ReceiverServer server(std::string(kMounts) + "SourceIntro1=" + mp3_intro +
                        "\nSourceMount3=/ogg\nSourceUser3=oggdj\nSourcePass3=oggpw\n"
                        "SourceBackup3=/oggbackup\nSourceIntro3=" +
                        opus_intro +
                        "\nSourceMount4=/oggbackup\nSourceUser4=oggstandby\n"
                        "SourcePass4=oggspare\n");
  ASSERT_TRUE(server.Ready());
  const int port = server.port();
  ASSERT_TRUE(testsupport::WaitForMount(port, "/ogg", 10s));
  auto backup = testsupport::PushMp3(port, "/backup", "standby", "spare", false, 600);
  auto ogg_backup = testsupport::PushOpus(port, "/oggbackup", "oggstandby", "oggspare", 600);
  // The encoders of /live and /ogg send through taps, which tell when each began to stream: a
  // listener's silence counts from there, not from ffmpeg's start-up, which is the machine's.
  testsupport::ConnectionTap mp3_tap(port);
  testsupport::ConnectionTap ogg_tap(port);
  auto live = testsupport::PushMp3(mp3_tap.port(), "/live", "deejay", "secret", false, 600);
  auto ogg_live = testsupport::PushOpus(ogg_tap.port(), "/ogg", "oggdj", "oggpw", 600);
  for (const char* path : {"/live", "/backup", "/ogg", "/oggbackup"}) {
    ASSERT_TRUE(WaitFor([&] { return OnAir(server, path); }, 15s)) << path << server.EventLog();
  }
  ReceiverServer edge("SourceMount1=/live\nSourceRelay1=" + server.Url("/live") + "\n");
  ASSERT_TRUE(edge.Ready());
  ASSERT_TRUE(testsupport::WaitForLive(edge.port(), "/live", 15s)) << edge.EventLog();

  const auto joined = Clock::now();
  PlayingListener at_origin("127.0.0.1", port, "/live");
  PlayingListener at_edge(edge.host(), edge.port(), "/live");
  PlayingListener ogg("127.0.0.1", port, "/ogg");
  Mpv mpv(server.Url("/live"));
  ASSERT_TRUE(mpv.WaitPlaying());
  const double mpv_joined = mpv.Behind();
  ASSERT_FALSE(std::isnan(mpv_joined));
  ASSERT_TRUE(at_origin.WaitForHeader(5s)) << at_origin.Header();
  ASSERT_TRUE(at_edge.WaitForHeader(5s)) << at_edge.Header();

  // Each listener's seconds of audio beyond the time it has listened.
  struct Counted {
    const char* name;
    PlayingListener& listener;
    std::function<double(const std::string&)> seconds;
    double bytes_per_second;
    testsupport::ConnectionTap& encoders;
    double joined_lead = 0;
  };
  const auto mp3_seconds = [](const std::string& audio) {
    return static_cast<double>(audio.size()) / kBytesPerSecond;
  };
  std::vector<Counted> counted = {{"origin", at_origin, mp3_seconds, kBytesPerSecond, mp3_tap},
                                  {"edge", at_edge, mp3_seconds, kBytesPerSecond, mp3_tap},
                                  {"ogg", ogg, OpusSeconds, kOpusBytesPerSecond, ogg_tap}};
  const auto lead = [&](Counted& c) {
    return c.seconds(c.listener.Audio()) - SecondsSince(joined);
  };
  const auto each_gets = [&](double seconds_of_bytes, Clock::time_point since) {
    for (Counted& c : counted) {
      const auto wanted = static_cast<std::size_t>(seconds_of_bytes * c.bytes_per_second);
      if (!WaitFor([&] { return c.listener.BytesSince(since) >= wanted; }, 30s)) {
        ADD_FAILURE() << c.name << ": " << c.listener.BytesSince(since) << " bytes of " << wanted
                      << "\n"
                      << server.EventLog();
        return false;
      }
    }
    return true;
  };
  // The join's burst, then two seconds in real time.
  ASSERT_TRUE(each_gets(2, Clock::now() + 500ms));
  for (Counted& c : counted) {
    c.joined_lead = lead(c);
    EXPECT_GT(c.joined_lead, 1.0) << c.name << ": the join's burst";
  }

  const auto returns = Clock::now();
  for (int round = 0; round < kReturns; ++round) {
    SCOPED_TRACE(round);
    live->Signal(SIGTERM);
    ogg_live->Signal(SIGTERM);
    ASSERT_TRUE(live->Wait(5s) && ogg_live->Wait(5s));
    ASSERT_TRUE(WaitFor([&] { return OffAir(server, "/live") && OffAir(server, "/ogg"); }, 10s));
    ASSERT_TRUE(each_gets(1, Clock::now())) << "the fallback plays";

    live = testsupport::PushMp3(mp3_tap.port(), "/live", "deejay", "secret", false, 600);
    ogg_live = testsupport::PushOpus(ogg_tap.port(), "/ogg", "oggdj", "oggpw", 600);
    ASSERT_TRUE(WaitFor([&] { return OnAir(server, "/live") && OnAir(server, "/ogg"); }, 15s))
        << server.EventLog();
    // The intro, then a second of the new encoder.
    ASSERT_TRUE(each_gets(kIntroSeconds + 1, Clock::now()));
  }
  for (Counted& c : counted) {
    const double drift = lead(c) - c.joined_lead;
    EXPECT_LT(drift, 2.0) << c.name << ": seconds further behind live after " << kReturns
                          << " returns through the intro";
    EXPECT_GT(drift, -3.0) << c.name << ": seconds of the streams lost at the moves";
    EXPECT_LT(c.listener.LongestSilenceSince(returns, c.encoders.Starts()), 2500ms) << c.name;
    EXPECT_FALSE(c.listener.Closed()) << c.name;
  }
  // The intro and the encoder of the join, then the fallback, the intro and the new encoder at
  // each return.
  const std::vector<bool> links = LinksBeginWithTheirHeaders(ogg.Audio());
  EXPECT_EQ(links, std::vector<bool>(2 + 3 * kReturns, true))
      << "each link begins with its headers";
  EXPECT_TRUE(mpv.Running()) << "mpv played on through every return";
  EXPECT_LT(mpv.Behind() - mpv_joined, 2.0) << "seconds mpv fell further behind live";
}

// A listener of an Ogg stream that notes when each whole page arrives: its logical stream, whether
// it begins that stream, its granule position, the packets that end on it and, for a page that
// begins a stream, the sample rate its identification header gives (Vorbis, Opus).
class OggPageListener {
public:
  struct Page {
    Clock::time_point at;
    std::uint32_t serial = 0;
    bool begins = false;
    std::uint64_t granule = 0;
    std::uint32_t sequence = 0; // the page's number in its logical stream
    std::size_t ended = 0;
    double rate = 0;
    bool vorbis = false;
  };

  OggPageListener(int port, const std::string& path) : fd_(testsupport::ConnectFrom(port)) {
    if (fd_ >= 0) {
      testsupport::SendAll(fd_, "GET " + path + " HTTP/1.0\r\n\r\n");
      thread_ = std::thread([this] { run(); });
    }
  }
  ~OggPageListener() {
    stop_ = true;
    if (thread_.joinable()) {
      thread_.join();
    }
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  OggPageListener(const OggPageListener&) = delete;
  OggPageListener& operator=(const OggPageListener&) = delete;

  std::vector<Page> Pages() {
    std::lock_guard<std::mutex> guard(lock_);
    return pages_;
  }
  bool Closed() {
    std::lock_guard<std::mutex> guard(lock_);
    return closed_;
  }

private:
  static std::uint64_t Le(const std::string& bytes, std::size_t at, int count) {
    std::uint64_t value = 0;
    for (int i = count - 1; i >= 0; --i) {
      value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    }
    return value;
  }
  void run() {
    std::string pending;
    bool in_body = false;
    char chunk[65536];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) != 1) {
        continue;
      }
      const ssize_t n = recv(fd_, chunk, sizeof(chunk), 0);
      if (n <= 0) {
        std::lock_guard<std::mutex> guard(lock_);
        closed_ = true;
        return;
      }
      const auto now = Clock::now();
      pending.append(chunk, static_cast<std::size_t>(n));
      if (!in_body) {
        const std::size_t end = pending.find("\r\n\r\n");
        if (end == std::string::npos) {
          continue;
        }
        pending.erase(0, end + 4);
        in_body = true;
      }
      while (pending.size() >= 27 && pending.compare(0, 4, "OggS") == 0) {
        const auto segments = static_cast<unsigned char>(pending[26]);
        if (pending.size() < 27u + segments) {
          break;
        }
        std::size_t length = 27 + segments;
        Page page;
        page.at = now;
        for (std::size_t i = 0; i < segments; ++i) {
          const auto lacing = static_cast<unsigned char>(pending[27 + i]);
          length += lacing;
          page.ended += lacing < 255 ? 1 : 0;
        }
        if (pending.size() < length) {
          break;
        }
        page.begins = (pending[5] & 0x02) != 0;
        page.granule = Le(pending, 6, 8);
        page.serial = static_cast<std::uint32_t>(Le(pending, 14, 4));
        page.sequence = static_cast<std::uint32_t>(Le(pending, 18, 4));
        const std::size_t body = 27 + segments;
        if (page.begins && pending.compare(body, 7, "\x01vorbis") == 0) {
          page.vorbis = true;
          page.rate = static_cast<double>(Le(pending, body + 12, 4));
        } else if (page.begins && pending.compare(body, 8, "OpusHead") == 0) {
          page.rate = 48000;
        }
        pending.erase(0, length);
        std::lock_guard<std::mutex> guard(lock_);
        pages_.push_back(page);
      }
    }
  }

  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::vector<Page> pages_;
  bool closed_ = false;
  std::thread thread_;
};

// Seconds of audio an Ogg listener had at each audio page it received, counted from the granule
// positions of each link at that link's rate. A link heard from its first page of audio counts
// that page from granule position 0 (a Vorbis stream's first packet plays no samples, which its
// packets' length would count); one joined later, whose first page's start no granule position
// tells, counts its packets at the length of the packets of the link's next page. `link` numbers
// the links in the order heard.
struct Heard {
  Clock::time_point at;
  double seconds = 0;
  std::size_t link = 0;
};

std::vector<Heard> HeardAudio(const std::vector<OggPageListener::Page>& pages) {
  struct Link {
    double rate = 0;
    std::size_t headers_left = 0;
    bool started = false;
    bool timed = false;
    std::uint64_t granule = 0;
    std::size_t first = 0; // index in `heard` of its first page of audio, uncounted yet
    std::size_t first_packets = 0;
    std::uint32_t after_headers = 0; // the number of the page after its last header page
  };
  std::vector<Heard> heard;
  std::vector<Link> links;
  std::uint32_t serial = 0;
  double seconds = 0;
  for (const OggPageListener::Page& page : pages) {
    if (page.begins) {
      links.push_back(Link{page.rate, page.vorbis ? 3u : 2u});
      serial = page.serial;
    }
    if (links.empty() || page.serial != serial) {
      continue;
    }
    Link& link = links.back();
    const std::size_t headers = std::min(link.headers_left, page.ended);
    link.headers_left -= headers;
    const std::size_t packets = page.ended - headers;
    if (headers > 0) {
      link.after_headers = page.sequence + 1;
    }
    if (packets == 0 || link.rate <= 0) {
      continue;
    }
    if (!link.started && link.headers_left == 0 &&
        (headers > 0 || page.sequence == link.after_headers)) {
      // The stream's first page of audio.
      link.started = true;
      link.timed = true;
      link.granule = page.granule;
      seconds += static_cast<double>(page.granule) / link.rate;
      heard.push_back(Heard{page.at, seconds, links.size()});
      continue;
    }
    if (!link.started) {
      // The first page of audio: counted once the next tells the packets' length.
      link.started = true;
      link.granule = page.granule;
      link.first = heard.size();
      link.first_packets = packets;
      heard.push_back(Heard{page.at, seconds, links.size()});
      continue;
    }
    const double span = static_cast<double>(page.granule - link.granule) / link.rate;
    link.granule = page.granule;
    if (!link.timed) {
      link.timed = true;
      const double first =
          span / static_cast<double>(packets) * static_cast<double>(link.first_packets);
      for (std::size_t i = link.first; i < heard.size(); ++i) {
        heard[i].seconds += first;
      }
      seconds += first;
    }
    seconds += span;
    heard.push_back(Heard{page.at, seconds, links.size()});
  }
  return heard;
}

// How far ahead of the time it has listened the listener's audio runs at the pages of `link`
// after its first (the median, which a page the encoder flushed as it ended does not move).
double LeadOf(const std::vector<Heard>& heard, std::size_t link) {
  std::vector<double> leads;
  for (std::size_t i = 1; i < heard.size(); ++i) {
    if (heard[i].link == link && heard[i - 1].link == link) {
      leads.push_back(heard[i].seconds -
                      std::chrono::duration<double>(heard[i].at - heard.front().at).count());
    }
  }
  if (leads.empty()) {
    return std::nan("");
  }
  std::sort(leads.begin(), leads.end());
  return leads[leads.size() / 2];
}

// Pages of audio heard of the latest link, and that link's number.
std::pair<std::size_t, std::size_t> LatestLink(const std::vector<Heard>& heard) {
  if (heard.empty()) {
    return {0, 0};
  }
  const std::size_t link = heard.back().link;
  return {static_cast<std::size_t>(std::count_if(heard.begin(), heard.end(),
                                                 [&](const Heard& h) { return h.link == link; })),
          link};
}

struct OggHandoverCase {
  const char* name;
  bool opus;
  int returns;
  int intro_seconds;
};

class OggHandovers : public ::testing::TestWithParam<OggHandoverCase> {};

// An Ogg mount with a Backup and an Intro, its encoders ffmpeg with the muxer's own pages of a
// second. An encoder that leaves sends at once the page the muxer held back, and a page of the
// next stream holds a second of audio from before the moment it is joined: each handover used to
// put a listener a second or two further behind live. Through every move to the fallback and
// every return through the intro, the listener's audio, counted from the granule positions,
// keeps its lead over the time it has listened, and mpv plays as far behind what it has
// received as it did after its join, never pausing for want of data: the moves that wait for a
// page which follows on what the listener had leave its player enough to play meanwhile.
// mpv's cache duration is not the figure: it is the span of the timestamps its cache holds, and
// across the links of a chained stream (one joined in its middle starts far from 0) that is not
// the audio it holds: it once grew by 6 s over three Vorbis rounds while the audio counted and
// the time mpv held each page stayed flat. The time held is what a listener hears behind live
// beside the server's own lag, which the granule positions measure.
TEST_P(OggHandovers, ListenersKeepTheirPlaceBehindLive) {
  const OggHandoverCase& kind = GetParam();
  if (!testsupport::HaveProgram("ffmpeg") || !testsupport::HaveProgram("mpv")) {
    GTEST_SKIP() << "ffmpeg or mpv is missing";
  }
  testsupport::TempDir files;
  const std::string intro = files.file(kind.opus ? "intro.opus" : "intro.ogg");
  testsupport::Run("ffmpeg -hide_banner -loglevel error -f lavfi -i sine=frequency=660:d=" +
                   std::to_string(kind.intro_seconds) + " -ac 2 " +
                   (kind.opus ? "-c:a libopus -b:a 64k " : "-c:a libvorbis -b:a 64k ") + intro);
  ReceiverServer server(std::string(kMounts) + "SourceIntro1=" + intro + "\n");
  ASSERT_TRUE(server.Ready());
  const int port = server.port();
  ASSERT_TRUE(testsupport::WaitForMount(port, "/live", 10s));
  const auto push = [&](const std::string& path, const std::string& user, const std::string& pass) {
    return kind.opus
               ? testsupport::PushOpus(port, path, user, pass, 600, {"-page_duration", "1000000"})
               : testsupport::PushVorbis(port, path, user, pass, 600, {});
  };
  auto backup = push("/backup", "standby", "spare");
  auto live = push("/live", "deejay", "secret");
  ASSERT_TRUE(WaitFor([&] { return OnAir(server, "/live") && OnAir(server, "/backup"); }, 15s))
      << server.EventLog();

  OggPageListener listener(port, "/live");
  Mpv mpv(server.Url("/live"));
  ASSERT_TRUE(mpv.WaitPlaying());
  // Links heard: the intro and the encoder of the join, then at each round the fallback, the
  // intro and the new encoder.
  const auto heard_of = [&](std::size_t link, std::size_t pages) {
    return WaitFor(
        [&] {
          const auto [count, latest] = LatestLink(HeardAudio(listener.Pages()));
          return latest > link || (latest == link && count >= pages);
        },
        40s);
  };
  // mpv's pages are timed as they come to it, beside the listener's.
  ASSERT_TRUE(heard_of(2, 2)) << server.EventLog();
  const auto joined_pages = Clock::now();
  ASSERT_TRUE(heard_of(2, 5)) << server.EventLog();
  const auto handovers = Clock::now();
  const double joined = LeadOf(HeardAudio(listener.Pages()), 2);
  ASSERT_FALSE(std::isnan(joined));
  const double mpv_cache_joined = mpv.Behind();

  for (int round = 0; round < kind.returns; ++round) {
    SCOPED_TRACE(round);
    const std::size_t fallback = 3 + 3 * static_cast<std::size_t>(round);
    live->Signal(SIGTERM);
    ASSERT_TRUE(live->Wait(5s));
    ASSERT_TRUE(heard_of(fallback, 3)) << "the fallback plays\n" << server.EventLog();
    live = push("/live", "deejay", "secret");
    ASSERT_TRUE(heard_of(fallback + 2, 3)) << "the intro, then the new encoder\n"
                                           << server.EventLog();
  }
  const std::size_t last = 2 + 3 * static_cast<std::size_t>(kind.returns);
  const auto last_pages = Clock::now();
  ASSERT_TRUE(heard_of(last, 6)) << server.EventLog();
  const auto heard = HeardAudio(listener.Pages());
  const double drift = LeadOf(heard, heard.back().link) - joined;
  std::string leads;
  for (std::size_t link = 2; link <= heard.back().link; ++link) {
    leads += " " + std::to_string(LeadOf(heard, link) - joined).substr(0, 5);
  }
  EXPECT_LT(drift, 1.0) << "seconds further behind live after " << kind.returns
                        << " returns; at each link after the join's:" << leads;
  EXPECT_GT(drift, -3.0) << "seconds of the streams lost at the moves";
  EXPECT_FALSE(listener.Closed());

  const double mpv_joined = mpv.HeldSeconds(joined_pages, handovers, 5s);
  const double mpv_now = mpv.HeldSeconds(last_pages, Clock::now(), 30s);
  ASSERT_FALSE(std::isnan(mpv_joined));
  ASSERT_FALSE(std::isnan(mpv_now));
  RecordProperty("drift_ms", static_cast<int>(drift * 1000));
  RecordProperty("mpv_held_after_join_ms", static_cast<int>(mpv_joined * 1000));
  RecordProperty("mpv_held_at_end_ms", static_cast<int>(mpv_now * 1000));
  RecordProperty("mpv_cache_growth_ms", static_cast<int>((mpv.Behind() - mpv_cache_joined) * 1000));
  EXPECT_LT(mpv_now - mpv_joined, 1.0)
      << "seconds mpv fell further behind live: it played " << mpv_joined << " s behind what it "
      << "had received after its join, " << mpv_now << " s at the end";
  EXPECT_EQ(mpv.PausesSince(joined_pages), 0u) << "times mpv paused for want of data";
  EXPECT_TRUE(mpv.Running()) << "mpv played on through every handover";
}

INSTANTIATE_TEST_SUITE_P(HandoverE2E, OggHandovers,
                         ::testing::Values(OggHandoverCase{"opus_three_handovers", true, 3, 8},
                                           OggHandoverCase{"vorbis_three_handovers", false, 3, 8},
                                           OggHandoverCase{"vorbis_ten_returns", false, 10, 4},
                                           OggHandoverCase{"opus_ten_returns", true, 10, 4}),
                         [](const ::testing::TestParamInfo<OggHandoverCase>& p) {
                           return std::string(p.param.name);
                         });

// Pins this process, and so the server and encoders it starts, to two processors of those it may
// use, beside busy loops on them: the load of a busy machine, bounded to what two cores take.
class TwoBusyProcessors {
public:
  explicit TwoBusyProcessors(int loops) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof(allowed), &allowed);
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
      if (CPU_ISSET(cpu, &allowed)) {
        CPU_SET(cpu, &two);
        ++taken;
      }
    }
    saved_ = allowed;
    pinned_ = sched_setaffinity(0, sizeof(two), &two) == 0;
    for (int i = 0; i < loops; ++i) {
      loops_.push_back(
          std::make_unique<Child>(std::vector<std::string>{"sh", "-c", "while :; do :; done"}));
    }
  }
  ~TwoBusyProcessors() {
    loops_.clear();
    sched_setaffinity(0, sizeof(saved_), &saved_);
  }
  TwoBusyProcessors(const TwoBusyProcessors&) = delete;
  TwoBusyProcessors& operator=(const TwoBusyProcessors&) = delete;
  bool Pinned() const { return pinned_; }

private:
  cpu_set_t saved_{};
  bool pinned_ = false;
  std::vector<std::unique_ptr<Child>> loops_;
};

// The serial number of the first logical stream an Ogg listener of `path` hears.
std::uint32_t FirstSerial(int port, const std::string& path) {
  OggPageListener listener(port, path);
  std::uint32_t serial = 0;
  WaitFor(
      [&] {
        const auto pages = listener.Pages();
        if (!pages.empty()) {
          serial = pages.front().serial;
        }
        return !pages.empty();
      },
      15s);
  return serial;
}

class OggReturnsUnderLoad : public ::testing::TestWithParam<bool> {};

// Ten DJ handovers as stations make them on a busy machine: the encoder of /live (ffmpeg, the
// muxer's own pages of a second) ends, and the next connects 0.3 to 1 s later, before the
// fallback has played much if anything, so the listener goes through the fallback's link and
// the 4 s intro every time, while busy loops share the two processors with the server, the
// encoders and the listener. The listener's lead over the time it has listened, counted from
// granule positions, grows by less than a second over what its join gave it: a return used to
// add up to a second and a half (a return measured from the fallback's pages the listener never
// got, the fallback's pages still queued went out after the intro had begun, an intro cut short
// by an encoder that left during it was taken to end at its file's load). Every link heard holds
// audio. The lead is not bounded below here: starved encoders fall behind the clock themselves.
TEST_P(OggReturnsUnderLoad, ListenersKeepTheirPlaceBehindLive) {
  const bool opus = GetParam();
  if (!testsupport::HaveProgram("ffmpeg")) {
    GTEST_SKIP() << "ffmpeg is missing";
  }
  constexpr int kReturns = 10;
  constexpr int kIntroSeconds = 4;
  constexpr int kBusyLoops = 2;
  testsupport::TempDir files;
  const std::string intro = files.file(opus ? "intro.opus" : "intro.ogg");
  testsupport::Run("ffmpeg -hide_banner -loglevel error -f lavfi -i sine=frequency=660:d=" +
                   std::to_string(kIntroSeconds) + " -ac 2 " +
                   (opus ? "-c:a libopus -b:a 64k " : "-c:a libvorbis -b:a 64k ") + intro);
  TwoBusyProcessors load(kBusyLoops);
  ASSERT_TRUE(load.Pinned());
  ReceiverServer server(std::string(kMounts) + "SourceIntro1=" + intro + "\n");
  ASSERT_TRUE(server.Ready());
  const int port = server.port();
  ASSERT_TRUE(testsupport::WaitForMount(port, "/live", 10s));
  const auto push = [&](const std::string& path, const std::string& user, const std::string& pass) {
    return opus ? testsupport::PushOpus(port, path, user, pass, 600, {"-page_duration", "1000000"})
                : testsupport::PushVorbis(port, path, user, pass, 600, {});
  };
  auto backup = push("/backup", "standby", "spare");
  auto live = push("/live", "deejay", "secret");
  ASSERT_TRUE(WaitFor([&] { return OnAir(server, "/live") && OnAir(server, "/backup"); }, 15s))
      << server.EventLog();
  const std::uint32_t backup_serial = FirstSerial(port, "/backup");

  OggPageListener listener(port, "/live");
  // The serials heard so far, and the pages of audio of the latest link when its serial is new
  // since `known` and neither the intro's nor the fallback's: an encoder's that came since.
  const auto new_encoder_pages = [&](const std::vector<std::uint32_t>& known) {
    const auto pages = listener.Pages();
    std::size_t audio = 0;
    for (auto page = pages.rbegin(); page != pages.rend(); ++page) {
      if (page->serial == pages.front().serial || page->serial == backup_serial ||
          std::count(known.begin(), known.end(), page->serial) > 0) {
        return std::size_t{0};
      }
      audio += page->granule != 0 ? 1 : 0;
      if (page->begins) {
        return audio;
      }
    }
    return std::size_t{0};
  };
  const auto serials = [&] {
    std::vector<std::uint32_t> heard;
    for (const auto& page : listener.Pages()) {
      heard.push_back(page.serial);
    }
    return heard;
  };
  ASSERT_TRUE(WaitFor([&] { return new_encoder_pages({}) >= 5; }, 40s)) << server.EventLog();
  const auto joined = HeardAudio(listener.Pages());
  const std::size_t joined_link = joined.back().link;
  const auto began = Clock::now();

  for (int round = 0; round < kReturns; ++round) {
    SCOPED_TRACE(round);
    live->Signal(SIGTERM);
    ASSERT_TRUE(live->Wait(5s));
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + 700 * round / (kReturns - 1)));
    const std::vector<std::uint32_t> known = serials();
    live = push("/live", "deejay", "secret");
    ASSERT_TRUE(WaitFor([&] { return new_encoder_pages(known) >= 3; }, 40s))
        << "the intro, then the new encoder\n"
        << server.EventLog();
  }
  ASSERT_TRUE(WaitFor([&] { return new_encoder_pages({}) >= 6; }, 20s)) << server.EventLog();
  RecordProperty("returns_ms", static_cast<int>(SecondsSince(began) * 1000));

  const auto heard = HeardAudio(listener.Pages());
  const double drift = LeadOf(heard, heard.back().link) - LeadOf(heard, joined_link);
  std::string leads;
  for (std::size_t link = joined_link; link <= heard.back().link; ++link) {
    leads += " " + std::to_string(LeadOf(heard, link) - LeadOf(heard, joined_link)).substr(0, 5);
  }
  RecordProperty("drift_ms", static_cast<int>(drift * 1000));
  RecordProperty("leads", leads);
  EXPECT_LT(drift, 1.0) << "seconds further behind live after " << kReturns
                        << " returns; at each link after the join's:" << leads;
  std::size_t links = 0;
  std::size_t empty = 0;
  for (std::size_t link = 1; link <= heard.back().link; ++link) {
    ++links;
    empty +=
        std::none_of(heard.begin(), heard.end(), [&](const Heard& h) { return h.link == link; });
  }
  EXPECT_EQ(empty, 0u) << "links of " << links << " without audio";
  EXPECT_FALSE(listener.Closed());
}

INSTANTIATE_TEST_SUITE_P(HandoverE2E, OggReturnsUnderLoad, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return std::string(p.param ? "opus" : "vorbis");
                         });

// A DJ script starts the next ffmpeg the moment the last one exits, twelve times: the server
// has not yet read the end of the last connection when the next encoder asks, and takes it all
// the same (it used to refuse about every other one as "in use"). The listener and mpg123 go
// from each encoder to the next without a pause once that encoder sends.
TEST(HandoverE2E, AnEncoderStartedAsTheLastOneEndsIsTaken) {
  if (!testsupport::HaveProgram("ffmpeg") || !testsupport::HaveProgram("mpg123")) {
    GTEST_SKIP() << "ffmpeg or mpg123 is missing";
  }
  constexpr int kEncoders = 12;
  ReceiverServer server(kMounts);
  ASSERT_TRUE(server.Ready());
  const int port = server.port();
  ASSERT_TRUE(testsupport::WaitForMount(port, "/live", 10s));
  // The encoders send through the tap, which tells when each asked and when it began to stream:
  // the listener's silence counts from there, not from ffmpeg's start-up or its encoder's set-up,
  // which are the machine's.
  testsupport::ConnectionTap tap(port);
  auto first = testsupport::PushMp3(tap.port(), "/live", "deejay", "secret", false, 2);
  ASSERT_TRUE(WaitFor([&] { return OnAir(server, "/live"); }, 15s)) << server.EventLog();
  PlayingListener listener("127.0.0.1", port, "/live");
  Child player({"mpg123", "-q", "-t", server.Url("/live")});
  ASSERT_TRUE(listener.WaitForHeader(5s)) << listener.Header();

  int status = -1;
  ASSERT_TRUE(first->Wait(20s, &status));
  EXPECT_EQ(status, 0);
  const auto handovers = Clock::now();
  int refused = 0;
  for (int i = 1; i < kEncoders; ++i) {
    auto next = testsupport::PushMp3(tap.port(), "/live", "deejay", "secret", false, 1);
    ASSERT_TRUE(next->Wait(20s, &status));
    refused += status == 0 ? 0 : 1;
  }
  EXPECT_EQ(refused, 0) << "encoders refused of " << kEncoders - 1 << "\n" << server.EventLog();
  std::vector<Clock::time_point> starts = tap.Starts();
  EXPECT_EQ(starts.size(), static_cast<std::size_t>(2 * kEncoders)) << "each asked and streamed";

  // Without a program to start, the next encoder asks within a millisecond of the last one's
  // end, well before the server can have read that end.
  const std::string request = "SOURCE /live HTTP/1.0\r\n" +
                              testsupport::BasicAuthorization("deejay", "secret") +
                              "Content-Type: audio/mpeg\r\n\r\n";
  const std::string second = testsupport::Mp3Frames(1);
  int previous = -1;
  for (int i = 0; i < 3; ++i) {
    const int fd = testsupport::ConnectFrom(port);
    ASSERT_GE(fd, 0);
    if (previous >= 0) {
      close(previous);
    }
    starts.push_back(Clock::now());
    testsupport::SendAll(fd, request);
    bool closed = false;
    const std::string answer = testsupport::ReceiveFrom(fd, &closed, 5s, 100ms);
    EXPECT_EQ(answer.rfind("HTTP/1.0 200", 0), 0u) << i << ": " << answer;
    starts.push_back(Clock::now());
    // A second of the stream, a tenth at a time, as an encoder sends it.
    for (std::size_t at = 0; at < second.size(); at += second.size() / 10) {
      testsupport::SendAll(fd, second.substr(at, second.size() / 10));
      std::this_thread::sleep_for(100ms);
    }
    previous = fd;
  }
  close(previous);
  EXPECT_EQ(server.EventLog().find("is in use"), std::string::npos) << server.EventLog();
  EXPECT_LT(listener.LongestSilenceSince(handovers, starts), 2s);
  EXPECT_FALSE(listener.Closed());
  EXPECT_FALSE(player.Wait(0ms)) << "mpg123 played on through every handover";
}

// The encoder of /live sets a title; when it leaves, its listener hears the fallback, which sends
// none: an ICY block with an empty title, and status.json and 7.html show none for /live either.
// The next encoder's title reaches the listener back on /live.
TEST(HandoverE2E, AFallbackWithoutATitleClearsTheTitle) {
  if (!testsupport::HaveProgram("ffmpeg")) {
    GTEST_SKIP() << "ffmpeg is missing";
  }
  ReceiverServer server(std::string("AdminUser=admin\nAdminPass=adminpw\n") + kMounts);
  ASSERT_TRUE(server.Ready());
  const int port = server.port();
  ASSERT_TRUE(testsupport::WaitForMount(port, "/live", 10s));
  auto backup = testsupport::PushMp3(port, "/backup", "standby", "spare", false, 600);
  auto live = testsupport::PushMp3(port, "/live", "deejay", "secret", false, 600);
  ASSERT_TRUE(WaitFor([&] { return OnAir(server, "/live"); }, 15s)) << server.EventLog();
  ASSERT_TRUE(testsupport::WaitForLive(port, "/backup", 15s)) << server.EventLog();
  const auto set_title = [&](const std::string& title) {
    return server.Curl("", "/admin.cgi?mode=updinfo&pass=deejay:secret&song=" + title)
               .rfind("HTTP/1.1 200", 0) == 0;
  };

  PlayingListener listener("127.0.0.1", port, "/live");
  ASSERT_TRUE(listener.WaitForHeader(5s)) << listener.Header();
  ASSERT_TRUE(set_title("Deejay+Song"));
  ASSERT_TRUE(listener.WaitForTitle("Deejay Song", 10s));
  EXPECT_EQ(MetaSong(server, "/live"), "Deejay Song");
  EXPECT_EQ(StatusFields(server, "/live").back(), "Deejay Song");

  live->Signal(SIGTERM);
  ASSERT_TRUE(live->Wait(5s));
  EXPECT_TRUE(listener.WaitForTitle("", 10s)) << "the fallback's lack of a title is told";
  EXPECT_EQ(MetaSong(server, "/live"), "");
  const std::vector<std::string> fields = StatusFields(server, "/live");
  ASSERT_EQ(fields.size(), 7u);
  EXPECT_EQ(fields[1], "0");
  EXPECT_EQ(fields.back(), "");

  live = testsupport::PushMp3(port, "/live", "deejay", "secret", false, 600);
  ASSERT_TRUE(WaitFor([&] { return OnAir(server, "/live"); }, 15s)) << server.EventLog();
  ASSERT_TRUE(WaitFor([&] { return set_title("Next+Song"); }, 5s));
  EXPECT_TRUE(listener.WaitForTitle("Next Song", 10s));
  const std::vector<std::string> titles = listener.Titles();
  EXPECT_EQ(titles, (std::vector<std::string>{"Deejay Song", "", "Next Song"}));
}

// Forty listeners of /live, whose fallback takes only listeners that its notification address
// admits. The address holds its answers while the encoder leaves: the listeners wait on /live
// while at most the address's share of calls are made at once, and the pool goes on serving
// others. Once
// answered, every listener plays the fallback; back on /live each is released from the
// fallback once, and every listener added to /live is released from it when it leaves.
TEST(HandoverE2E, FallbackCallsWaitInTheQueueAndEveryAddIsReleased) {
  if (!testsupport::HaveProgram("ffmpeg")) {
    GTEST_SKIP() << "ffmpeg is missing";
  }
  testsupport::NotifyPeer peer;
  const std::string notify = "SourceNotifyListenerAdd1=" + peer.Url("/add") +
                             "\nSourceNotifyListenerRemove1=" + peer.Url("/remove") +
                             "\nSourceAuth2=1\nSourceNotifyListenerAdd2=" + peer.Url("/add") +
                             "\nSourceNotifyListenerRemove2=" + peer.Url("/remove") + "\n";
  // Two pool workers: forty calls made on them would hold every request up.
  ReceiverServer server(std::string("ThreadPool=4\nSocketTimeout=30\n") + kMounts + notify +
                        "SourceMount3=/other\nSourceUser3=other\nSourcePass3=otherpw\n");
  ASSERT_TRUE(server.Ready());
  const int port = server.port();
  ASSERT_TRUE(testsupport::WaitForMount(port, "/live", 10s));
  auto backup = testsupport::PushMp3(port, "/backup", "standby", "spare", false, 600);
  auto other = testsupport::PushMp3(port, "/other", "other", "otherpw", false, 600);
  auto live = testsupport::PushMp3(port, "/live", "deejay", "secret", false, 600);
  ASSERT_TRUE(WaitFor([&] { return OnAir(server, "/live"); }, 15s)) << server.EventLog();
  ASSERT_TRUE(WaitFor([&] { return OnAir(server, "/backup") && OnAir(server, "/other"); }, 15s))
      << server.EventLog();

  constexpr std::size_t kListeners = 40;
  std::vector<std::unique_ptr<PlayingListener>> listeners = Playing(port, "/live", kListeners);
  ASSERT_EQ(listeners.size(), kListeners) << server.EventLog();

  peer.Hold();
  live->Signal(SIGTERM);
  ASSERT_TRUE(live->Wait(5s));
  ASSERT_TRUE(WaitFor([&] { return peer.Waiting() >= 1; }, 10s)) << server.EventLog();
  testsupport::StreamListener elsewhere(port, "GET /other HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(elsewhere.ReadHeader(3s)) << "a listener of another mount waited for a worker";
  EXPECT_EQ(elsewhere.header.rfind("HTTP/1.0 200", 0), 0u) << elsewhere.header;
  EXPECT_TRUE(
      WaitFor([&] { return peer.Waiting() == static_cast<int>(API::kMaxCallsPerAddress); }, 10s));
  EXPECT_EQ(peer.MostAtOnce(), static_cast<int>(API::kMaxCallsPerAddress));

  const auto released = Clock::now();
  peer.Release();
  ASSERT_TRUE(peer.WaitCount("listener_add", "%2Fbackup", kListeners, 20s));
  // Judged together, with one bound for all: on two busy cores the fallback's encoder may lag
  // for a while, and a listener closed on the way shows as one short of its second.
  EXPECT_EQ(ShortOfASecondSince(listeners, released, 30s), 0u)
      << "listeners got less than a second of the fallback\n"
      << server.EventLog();

  live = testsupport::PushMp3(port, "/live", "deejay", "secret", false, 600);
  ASSERT_TRUE(peer.WaitCount("listener_remove", "%2Fbackup", kListeners, 20s)) << server.EventLog();
  std::vector<std::string> added = peer.Clients("listener_add", "%2Fbackup");
  std::vector<std::string> removed = peer.Clients("listener_remove", "%2Fbackup");
  std::sort(added.begin(), added.end());
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(added, removed) << "each listener added to the fallback released there once";

  listeners.clear();
  const auto paired = [&] {
    std::vector<std::string> in = peer.Clients("listener_add", "%2Flive");
    std::vector<std::string> out = peer.Clients("listener_remove", "%2Flive");
    std::sort(in.begin(), in.end());
    std::sort(out.begin(), out.end());
    return in.size() >= kListeners && in == out;
  };
  EXPECT_TRUE(WaitFor(paired, 20s)) << "each listener added to /live released there once";
  EXPECT_LE(peer.MostAtOnce(), static_cast<int>(API::kMaxCallsPerAddress));
}

// Many listeners leave /live, whose listener-remove address takes each call and never answers,
// so their removes wait in the notification queue; then /live's encoder leaves and its other
// listeners move to the fallback, whose listener-add address decides its Auth and answers at
// once. Their listener-add calls go to another address than the waiting removes and find a
// call of their own: they reach the address and the listeners play the fallback within
// a few seconds.
TEST(HandoverE2E, FallbackAddsDoNotWaitBehindRemovesToASilentAddress) {
  if (!testsupport::HaveProgram("ffmpeg")) {
    GTEST_SKIP() << "ffmpeg is missing";
  }
  testsupport::SilentPeer silent;
  testsupport::NotifyPeer admits;
  ReceiverServer server(std::string("SocketTimeout=10\n") + kMounts +
                        "SourceNotifyListenerRemove1=" + silent.Url("/remove") +
                        "\nSourceAuth2=1\nSourceNotifyListenerAdd2=" + admits.Url("/add") + "\n");
  ASSERT_TRUE(server.Ready());
  const int port = server.port();
  ASSERT_TRUE(testsupport::WaitForMount(port, "/live", 10s));
  auto backup = testsupport::PushMp3(port, "/backup", "standby", "spare", false, 600);
  auto live = testsupport::PushMp3(port, "/live", "deejay", "secret", false, 600);
  ASSERT_TRUE(WaitFor([&] { return OnAir(server, "/live") && OnAir(server, "/backup"); }, 15s))
      << server.EventLog();

  constexpr std::size_t kMoving = 20;
  constexpr std::size_t kLeaving = 200;
  std::vector<std::unique_ptr<PlayingListener>> moving = Playing(port, "/live", kMoving);
  ASSERT_EQ(moving.size(), kMoving) << server.EventLog();
  {
    std::vector<std::unique_ptr<testsupport::StreamListener>> leaving;
    for (std::size_t i = 0; i < kLeaving; ++i) {
      leaving.push_back(std::make_unique<testsupport::StreamListener>(
          port, "GET /live HTTP/1.0\r\n\r\n", "127.0.0.2"));
    }
    for (auto& listener : leaving) {
      ASSERT_TRUE(listener->ReadHeader(10s));
    }
  }
  // Every leaving listener is released: its remove waits in the queue or at the silent address.
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::vector<std::string> fields = StatusFields(server, "/live");
        return fields.size() == 7 && fields[0] == std::to_string(kMoving);
      },
      20s))
      << server.EventLog();
  ASSERT_TRUE(silent.WaitAccepted(1, 10s)) << "the removes are under way";

  live->Signal(SIGTERM);
  ASSERT_TRUE(live->Wait(5s));
  const auto left = Clock::now();
  EXPECT_TRUE(admits.WaitCount("listener_add", "%2Fbackup", kMoving, 5s))
      << admits.Clients("listener_add", "%2Fbackup").size() << " of " << kMoving
      << " listener_add calls reached the fallback's address";
  EXPECT_EQ(ShortOfASecondSince(moving, left, 10s), 0u)
      << "listeners got less than a second of the fallback\n"
      << server.EventLog();
}

} // namespace
