// Handovers with the real binary and ffmpeg encoders: listeners moved to the fallback mount when
// their encoder leaves and back when the next one comes keep their place behind live (only the
// join bursts), a fallback without a title clears the title, and a fallback whose Auth a
// notification address decides is asked a few calls at a time while its listeners wait, ahead
// of every listener-remove waiting for an address that does not answer, and each listener it
// added is released there once.

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/API.h"
#include "support/CapturePeer.h"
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
  auto live = testsupport::PushMp3(port, "/live", "deejay", "secret", false, 600);
  ASSERT_TRUE(WaitFor([&] { return OnAir(server, "/live"); }, 15s)) << server.EventLog();
  // Seconds enough in the fallback's buffer that a burst at a move would show.
  ASSERT_TRUE(Keeps(port, "/backup", 5)) << server.EventLog();

  const auto joined = Clock::now();
  PlayingListener listener("127.0.0.1", port, "/live");
  Child player({"mpg123", "-q", "-t", server.Url("/live")});
  testsupport::TempDir mpv_dir;
  const std::string mpv_socket = mpv_dir.file("mpv.sock");
  Child mpv({"mpv", "--no-config", "--no-video", "--ao=null", "--really-quiet",
             "--input-ipc-server=" + mpv_socket, server.Url("/live")});
  const auto mpv_behind = [&] { return MpvNumber(mpv_socket, "demuxer-cache-duration"); };
  // Playing, with its join's burst in its cache.
  ASSERT_TRUE(WaitFor([&] { return MpvNumber(mpv_socket, "time-pos") >= 2.0; }, 15s));
  const double mpv_joined = mpv_behind();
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

    live = testsupport::PushMp3(port, "/live", "deejay", "secret", false, 600);
    ASSERT_TRUE(WaitFor([&] { return OnAir(server, "/live"); }, 15s)) << server.EventLog();
    const auto back = Clock::now();
    ASSERT_TRUE(WaitFor([&] { return listener.BytesSince(back) >= 3 * kBytesPerSecond; }, 10s))
        << "the new encoder plays";
  }
  const double drift = lead() - joined_lead;
  EXPECT_LT(drift, 2.0) << "seconds further behind live after four moves";
  EXPECT_GT(drift, -3.0) << "seconds of the streams lost at the moves";
  EXPECT_LT(listener.LongestSilenceSince(handovers), 2s);
  EXPECT_FALSE(listener.Closed());
  EXPECT_FALSE(player.Wait(0ms)) << "mpg123 played on through every move";
  EXPECT_FALSE(mpv.Wait(0ms)) << "mpv played on through every move";
  EXPECT_LT(mpv_behind() - mpv_joined, 2.5) << "seconds mpv fell further behind live";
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
// while at most a few calls are made at once, and the pool goes on serving others. Once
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
      WaitFor([&] { return peer.Waiting() == static_cast<int>(API::kMaxCallThreads); }, 10s));
  EXPECT_EQ(peer.MostAtOnce(), static_cast<int>(API::kMaxCallThreads));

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
  EXPECT_LE(peer.MostAtOnce(), static_cast<int>(API::kMaxCallThreads));
}

// Many listeners leave /live, whose listener-remove address takes each call and never answers,
// so their removes wait in the notification queue; then /live's encoder leaves and its other
// listeners move to the fallback, whose listener-add address decides its Auth and answers at
// once. Their listener-add calls go ahead of every waiting remove and find a free notification
// thread: they reach the address and the listeners play the fallback within a few seconds.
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
  ASSERT_TRUE(silent.WaitAccepted(4, 10s)) << "the removes are under way";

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
