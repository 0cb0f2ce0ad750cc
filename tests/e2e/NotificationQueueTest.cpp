// Listener-add calls to notification addresses that are slow, silent or down, with the real
// server, ffmpeg feeding its mounts and curl and raw listeners: a crowd waiting for a silent
// address holds no pool worker, so the other mounts' listeners play on and newcomers are
// answered; a silent address holds its share of calls and then one at a time, and no crowd of
// addresses keeps another from its first call, whatever the descriptor limit; an address not
// heard yet is called as one that answers; removes that failed are made once their address
// answers again; the panel's move answers at once; a fallback whose address was down when its
// listener needed it is asked again once it answers; names a name server holds hold only their
// own calls; and an https address signed by a private authority is trusted as the docs say, or
// said not to verify.

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "outgoing/API.h"
#include "support/CapturePeer.h"
#include "support/FakeNameServer.h"
#include "support/ForkedRun.h"
#include "support/NotifyPeer.h"
#include "support/OwnNamespaces.h"
#include "support/Patterns.h"
#include "support/PythonPeer.h"
#include "support/ReceiverE2E.h"
#include "support/RelayTree.h"
#include "support/StreamE2E.h"
#include "support/TestCerts.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::Child;
using testsupport::PlayingListener;
using testsupport::ReceiverServer;
using testsupport::StreamListener;
using testsupport::WaitFor;

// Two pool workers: a call made on one of them holds half the server.
constexpr const char* kSmallPool = "ThreadPool=4\nAdminUser=admin\nAdminPass=adminpw\n";
// /live, and /other whose listener-add address each test sets.
constexpr const char* kMounts = "SourceMount1=/live\nSourceUser1=deejay\nSourcePass1=secret\n"
                                "SourceMount2=/other\nSourceUser2=gate\nSourcePass2=gatepw\n";

// Whether the mount has a source, from the plain status line (which asks no address).
bool OnAir(const ReceiverServer& server, const std::string& path) {
  const std::string answer = server.Curl("", "/7.html?m=plain&src=" + path);
  const std::size_t body = answer.find("\r\n\r\n");
  const std::string line = body == std::string::npos ? "" : answer.substr(body + 4);
  const std::size_t first = line.find(',');
  return first != std::string::npos && line.compare(first + 1, 2, "1,") == 0;
}

// ffmpeg feeding each mount of `mounts` ({path, user, password}) until the test ends.
class Fed {
public:
  Fed(const ReceiverServer& server, const std::vector<std::vector<std::string>>& mounts) {
    for (const auto& mount : mounts) {
      pushes_.push_back(
          testsupport::PushMp3(server.port(), mount[0], mount[1], mount[2], false, 120));
    }
    on_air_ = WaitFor(
        [&] {
          for (const auto& mount : mounts) {
            if (!OnAir(server, mount[0])) {
              return false;
            }
          }
          return true;
        },
        20s);
  }
  ~Fed() {
    for (auto& push : pushes_) {
      push->Signal(SIGTERM);
      push->Wait(5s);
    }
  }
  bool AllOnAir() const { return on_air_; }
  Child& push(std::size_t i) { return *pushes_[i]; }

private:
  std::vector<std::unique_ptr<Child>> pushes_;
  bool on_air_ = false;
};

// How long a fresh listener of `path` waits for its answer's header; a minute when none came.
std::chrono::milliseconds HeaderWait(int port, const std::string& path) {
  const auto asked = Clock::now();
  StreamListener fresh(port, "GET " + path + " HTTP/1.0\r\n\r\n");
  if (!fresh.ReadHeader(10s) || fresh.header.rfind("HTTP/1.0 200", 0) != 0) {
    return 1min;
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
}

class NotificationQueueE2E : public ::testing::Test {
protected:
  void SetUp() override {
    for (const char* tool : {"ffmpeg", "curl"}) {
      if (!testsupport::HaveProgram(tool)) {
        GTEST_SKIP() << tool << " is missing";
      }
    }
  }
};

// Twelve curl clients ask for /other at once, whose listener-add address takes each connection
// and never answers: /live's listener goes on hearing its stream, and a fresh /live listener
// gets its header at once, while the twelve wait (the address's share of calls, then, once
// they ran out of time, one at a time).
TEST_F(NotificationQueueE2E, ACrowdAtASilentAddressLeavesOtherMountsPlaying) {
  testsupport::SilentPeer silent;
  ReceiverServer server(std::string(kSmallPool) + "SocketTimeout=5\n" + kMounts +
                        "SourceNotifyListenerAdd2=" + silent.Url("/add") + "\n");
  ASSERT_TRUE(server.Ready());
  Fed fed(server, {{"/live", "deejay", "secret"}, {"/other", "gate", "gatepw"}});
  ASSERT_TRUE(fed.AllOnAir()) << server.EventLog();
  PlayingListener live("127.0.0.1", server.port(), "/live");
  ASSERT_TRUE(live.WaitForHeader(10s)) << server.EventLog();
  ASSERT_TRUE(WaitFor([&] { return live.BytesSince(Clock::now() - 1s) > 0; }, 10s));

  std::vector<std::unique_ptr<Child>> crowd;
  for (int i = 0; i < 12; ++i) {
    crowd.push_back(std::make_unique<Child>(std::vector<std::string>{
        "curl", "-s", "-o", "/dev/null", "--max-time", "30", server.Url("/other")}));
  }
  // Its share of calls is under way: the address has not failed yet.
  const int share = static_cast<int>(API::kMaxCallsPerAddress);
  ASSERT_TRUE(silent.WaitAccepted(share, 10s)) << server.EventLog();
  const auto crowded = Clock::now();
  EXPECT_LT(HeaderWait(server.port(), "/live"), 2s) << "a fresh /live listener waited";
  // Those calls ran out of SocketTimeout and the next one, the probe, is under way.
  ASSERT_TRUE(silent.WaitAccepted(share + 1, 20s)) << server.EventLog();
  EXPECT_LT(live.LongestSilenceSince(crowded), 2s) << "/live's listener went silent";
  EXPECT_LT(HeaderWait(server.port(), "/live"), 2s) << "a fresh /live listener waited";
  EXPECT_FALSE(live.Closed());
}

// Two hundred listeners wait for /other's address, which takes each connection and never
// answers; a listener of /live, whose address answers at once, is admitted at once, and its
// call is the one its address sees; the silent address holds its share of calls, no more.
TEST_F(NotificationQueueE2E, ListenersWaitingOnASilentAddressLeaveAnotherAddressFree) {
  testsupport::SilentPeer silent;
  testsupport::NotifyPeer answers;
  ReceiverServer server(std::string(kSmallPool) + "SocketTimeout=10\n" + kMounts +
                        "SourceNotifyListenerAdd1=" + answers.Url("/add") +
                        "\nSourceNotifyListenerAdd2=" + silent.Url("/add") + "\n");
  ASSERT_TRUE(server.Ready());
  Fed fed(server, {{"/live", "deejay", "secret"}, {"/other", "gate", "gatepw"}});
  ASSERT_TRUE(fed.AllOnAir()) << server.EventLog();

  std::vector<std::unique_ptr<StreamListener>> waiting;
  for (int i = 0; i < 200; ++i) {
    waiting.push_back(
        std::make_unique<StreamListener>(server.port(), "GET /other HTTP/1.0\r\n\r\n"));
  }
  const int share = static_cast<int>(API::kMaxCallsPerAddress);
  ASSERT_TRUE(silent.WaitAccepted(share, 10s)) << server.EventLog();
  const std::size_t seen = answers.Clients("listener_add", "%2Flive").size();
  EXPECT_LT(HeaderWait(server.port(), "/live"), 2s) << "/live's listener waited";
  EXPECT_TRUE(answers.WaitCount("listener_add", "%2Flive", seen + 1, 5s));
  // Its share of calls is under way (they end only after SocketTimeout), and no more.
  EXPECT_FALSE(silent.WaitAccepted(share + 1, 2s)) << server.EventLog();
  EXPECT_EQ(silent.Accepted(), share) << "the silent address held more than its share";
}

// The panel moves four /live listeners to /other, whose address takes each connection and never
// answers: the panel answers at once, and the listeners hear /other meanwhile.
TEST_F(NotificationQueueE2E, ThePanelsMoveToASilentAddressAnswersAtOnce) {
  testsupport::SilentPeer silent;
  ReceiverServer server(std::string(kSmallPool) + "SocketTimeout=10\n" + kMounts +
                        "SourceNotifyListenerAdd2=" + silent.Url("/add") + "\n");
  ASSERT_TRUE(server.Ready());
  Fed fed(server, {{"/live", "deejay", "secret"}, {"/other", "gate", "gatepw"}});
  ASSERT_TRUE(fed.AllOnAir()) << server.EventLog();

  std::vector<std::unique_ptr<PlayingListener>> listeners;
  for (int i = 0; i < 4; ++i) {
    listeners.push_back(std::make_unique<PlayingListener>("127.0.0.1", server.port(), "/live"));
    ASSERT_TRUE(listeners.back()->WaitForHeader(10s)) << server.EventLog();
  }
  // The identifiers the listeners were opened with.
  std::string ticked;
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::string log = server.EventLog();
        const auto opened = testsupport::FindAll(
            log, R"(Connection Opened [^\n]*\(A: [^)]*/live\)[^\n]*\[I: ([^\]]+)\])");
        ticked.clear();
        for (const auto& found : opened) {
          ticked += "&" + found[1] + "=on";
        }
        return opened.size() == 4;
      },
      5s))
      << server.EventLog();

  const auto asked = Clock::now();
  const std::string answer =
      server.Curl("-u admin:adminpw --data 'action=Move+To%3A&destStationId=2" + ticked + "'",
                  "/admin/stream/1/listeners");
  const auto took = Clock::now() - asked;
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer.substr(0, 200);
  EXPECT_LT(took, 2s) << "the panel waited for the listener-add calls";
  ASSERT_TRUE(server.WaitForLog("> Moving from /live to /other", 5s));
  EXPECT_TRUE(silent.WaitAccepted(1, 10s)) << "the moves' calls were not made";
  const auto moved = Clock::now();
  for (auto& listener : listeners) {
    EXPECT_TRUE(WaitFor([&] { return listener->BytesSince(moved) >= 16000; }, 10s))
        << "a moved listener went silent";
  }
}

// /live's fallback /other decides its Auth by its listener-add address, which is down (the port
// refuses connections) when /live's encoder leaves: the listener waits. Once the address
// answers, the listener is asked for again and hears the fallback.
TEST_F(NotificationQueueE2E, AFallbackWhoseAddressWasDownIsAskedAgain) {
  testsupport::NotifyPeer later("HTTP/1.0 200 OK\r\nicecast-auth-user: 1\r\n\r\n", true);
  ReceiverServer server(
      std::string(kSmallPool) + "SocketTimeout=2\nClientTimeout=60\n" + kMounts +
      "SourceBackup1=/other\nSourceAuth2=1\nSourceNotifyListenerAdd2=" + later.Url("/add") + "\n");
  ASSERT_TRUE(server.Ready());
  Fed fed(server, {{"/live", "deejay", "secret"}, {"/other", "gate", "gatepw"}});
  ASSERT_TRUE(fed.AllOnAir()) << server.EventLog();
  PlayingListener listener("127.0.0.1", server.port(), "/live");
  ASSERT_TRUE(listener.WaitForHeader(10s)) << server.EventLog();

  fed.push(0).Signal(SIGKILL);
  fed.push(0).Wait(5s);
  // Asked while its address is down: the call got no answer.
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::string log = server.EventLog();
        return log.find("/other listener_add got no answer") != std::string::npos ||
               log.find("> Not Authorized [U: Anonymous]") != std::string::npos;
      },
      10s))
      << server.EventLog();
  later.Open();
  const auto up = Clock::now();
  // Heard within 10 s of the address answering, the call and the fallback's bytes together.
  const auto by = up + 10s;
  const auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(by - Clock::now());
  };
  EXPECT_TRUE(later.WaitCount("listener_add", "%2Fother", 1, left())) << server.EventLog();
  EXPECT_TRUE(WaitFor([&] { return listener.BytesSince(up) >= 16000; }, left()))
      << "the listener never heard the fallback within 10 s of its address answering\n"
      << server.EventLog();
  EXPECT_FALSE(listener.Closed());
}

// "SourceMount<n>=<path>" and the keys `keys` ("Auth=1", ...) of mount <n>, which falls back to
// /base (mount 1 in `kBase`) so that it admits listeners without an encoder of its own.
std::string OnBase(int n, const std::string& path, const std::vector<std::string>& keys) {
  const std::string number = std::to_string(n);
  std::string lines = "SourceMount" + number + "=" + path + "\nSourceBackup" + number + "=/base\n";
  for (const std::string& key : keys) {
    const std::size_t equals = key.find('=');
    lines += "Source" + key.substr(0, equals) + number + key.substr(equals) + "\n";
  }
  return lines;
}
constexpr const char* kBase = "AdminUser=admin\nAdminPass=adminpw\n"
                              "SourceMount1=/base\nSourceUser1=deejay\nSourcePass1=secret\n";

// Lines of the event log that contain `text`.
std::size_t LogCount(const ReceiverServer& server, const std::string& text) {
  const std::string log = server.EventLog();
  std::size_t count = 0;
  for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
    ++count;
  }
  return count;
}

#if defined(__SANITIZE_THREAD__)
// The instrumented server makes each call several times slower: fewer fit the same bounds.
constexpr int kCrowdOfOpen = 80;
constexpr std::size_t kLeaving = 20;
#else
constexpr int kCrowdOfOpen = 200;
constexpr std::size_t kLeaving = 50;
#endif

// Four mounts whose listener-add addresses take each connection and never answer, each with a
// crowd of listeners waiting, with SocketTimeout=20: a listener of /open, whose address decides
// its Auth and answers at once, is admitted within a second every time it asks, and within five
// seconds behind two hundred anonymous listeners of /open asking at once.
TEST_F(NotificationQueueE2E, SilentAddressesLeaveAnAnsweringAddressItsThreads) {
  std::vector<std::unique_ptr<testsupport::SilentPeer>> silent;
  std::string config = std::string(kBase) + "SocketTimeout=20\n";
  for (int i = 0; i < 4; ++i) {
    silent.push_back(std::make_unique<testsupport::SilentPeer>());
    config += OnBase(2 + i, "/quiet" + std::to_string(i),
                     {"NotifyListenerAdd=" + silent.back()->Url("/add")});
  }
  testsupport::NotifyPeer answers;
  config += OnBase(6, "/open", {"Auth=1", "NotifyListenerAdd=" + answers.Url("/add")});
  ReceiverServer server(config);
  ASSERT_TRUE(server.Ready());
  Fed fed(server, {{"/base", "deejay", "secret"}});
  ASSERT_TRUE(fed.AllOnAir()) << server.EventLog();

  std::vector<std::unique_ptr<StreamListener>> crowds;
  for (int i = 0; i < 4; ++i) {
    for (int n = 0; n < 25; ++n) {
      crowds.push_back(std::make_unique<StreamListener>(
          server.port(), "GET /quiet" + std::to_string(i) + " HTTP/1.0\r\n\r\n"));
    }
  }
  for (auto& peer : silent) {
    ASSERT_TRUE(peer->WaitAccepted(1, 10s)) << server.EventLog();
  }
  std::chrono::milliseconds longest{0};
  for (int round = 0; round < 5; ++round) {
    const std::chrono::milliseconds waited = HeaderWait(server.port(), "/open");
    EXPECT_LT(waited, 1s) << "round " << round;
    longest = std::max(longest, waited);
  }

  std::vector<std::unique_ptr<StreamListener>> waiting;
  for (int i = 0; i < kCrowdOfOpen; ++i) {
    waiting.push_back(
        std::make_unique<StreamListener>(server.port(), "GET /open HTTP/1.0\r\n\r\n"));
  }
  const std::chrono::milliseconds behind = HeaderWait(server.port(), "/open");
  EXPECT_LT(behind, 5s) << "behind " << kCrowdOfOpen << " anonymous listeners";
  std::cout << "admitted within " << longest.count() << " ms, and in " << behind.count()
            << " ms behind " << kCrowdOfOpen << " anonymous listeners\n";
  for (auto& peer : silent) {
    EXPECT_EQ(peer->Accepted(), static_cast<int>(API::kMaxCallsPerAddress))
        << "a silent address held more than its share";
  }
}

// /live's listener-add and listener-remove address answers each call in 50 ms, and 120
// listeners a second ask for /live, whom it refuses, more than its share of calls keeps up with;
// fifty admitted listeners leave meanwhile: the address's releases take turns with its
// admissions, so every listener_remove is made within three seconds of their leaving.
TEST_F(NotificationQueueE2E, ReleasesTakeTurnsWithABusyAddresssAdmissions) {
  testsupport::NotifyPeer peer;
  peer.Delay(50ms);
  peer.AnswerUser("flood", "HTTP/1.0 200 OK\r\n\r\n");
  ReceiverServer server(std::string(kBase) +
                        OnBase(2, "/live",
                               {"Auth=1", "NotifyListenerAdd=" + peer.Url("/add"),
                                "NotifyListenerRemove=" + peer.Url("/remove")}));
  ASSERT_TRUE(server.Ready());
  Fed fed(server, {{"/base", "deejay", "secret"}});
  ASSERT_TRUE(fed.AllOnAir()) << server.EventLog();

  std::vector<std::unique_ptr<StreamListener>> leaving;
  for (std::size_t i = 0; i < kLeaving; ++i) {
    leaving.push_back(
        std::make_unique<StreamListener>(server.port(), "GET /live HTTP/1.0\r\n\r\n"));
  }
  for (auto& listener : leaving) {
    ASSERT_TRUE(listener->ReadHeader(20s)) << server.EventLog();
  }

  // "flood:x", refused by the address.
  const std::string flood = "GET /live HTTP/1.0\r\nAuthorization: Basic Zmxvb2Q6eA==\r\n\r\n";
  std::atomic<bool> flooding{true};
  std::vector<std::unique_ptr<StreamListener>> asking;
  std::thread flooder([&] {
    const auto began = Clock::now();
    for (int i = 0; flooding; ++i) {
      asking.push_back(std::make_unique<StreamListener>(server.port(), flood));
      std::this_thread::sleep_until(began + i * 1000ms / 120);
    }
  });
  // The admissions outrun the address.
  const std::size_t before = peer.Clients("listener_add", "%2Flive").size();
  const bool busy =
      WaitFor([&] { return peer.Clients("listener_add", "%2Flive").size() >= before + 40; }, 10s);
  const auto left = Clock::now();
  leaving.clear();
  const bool released = peer.WaitCount("listener_remove", "%2Flive", kLeaving, 3s);
  const auto took = Clock::now() - left;
  const std::size_t removes = peer.Clients("listener_remove", "%2Flive").size();
  const std::size_t adds = peer.Clients("listener_add", "%2Flive").size();
  flooding = false;
  flooder.join();
  ASSERT_TRUE(busy) << server.EventLog();
  EXPECT_TRUE(released) << removes << " of " << kLeaving << " listener_remove calls made in 3 s";
  std::cout << removes << " listener_remove calls made in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms, beside "
            << adds - before << " listener_add calls since the flood began\n";
}

// Three mounts whose listener-add addresses are down (the port refuses connections), silent
// (SocketTimeout=2) and answering with no HTTP answer, three listeners asking for each: the
// event log tells once of each address that it does not answer and why, and the panel's page
// of each mount says its address is not answering; once the first address answers again, the
// log tells so with the calls that failed meanwhile, and its mount's page no longer warns.
TEST_F(NotificationQueueE2E, AnAddressThatStopsAnsweringIsToldInTheLogAndOnThePanel) {
  testsupport::NotifyPeer down("HTTP/1.0 200 OK\r\nicecast-auth-user: 1\r\n\r\n", true);
  testsupport::SilentPeer silent;
  testsupport::NotifyPeer junk("SPAM\r\n\r\n");
  ReceiverServer server(
      std::string(kBase) + "SocketTimeout=2\n" +
      OnBase(2, "/down",
             {"Auth=1", "NotifyListenerAdd=" + down.Url("/add"),
              "NotifyListenerRemove=" + down.Url("/remove")}) +
      OnBase(3, "/silent", {"Auth=1", "NotifyListenerAdd=" + silent.Url("/add")}) +
      OnBase(4, "/junk", {"Auth=1", "NotifyListenerAdd=" + junk.Url("/add")}));
  ASSERT_TRUE(server.Ready());
  Fed fed(server, {{"/base", "deejay", "secret"}});
  ASSERT_TRUE(fed.AllOnAir()) << server.EventLog();

  const auto address = [](const std::string& url) { return url.substr(7); };
  const std::string down_address = address(down.Url(""));
  const std::string silent_address = address(silent.Url(""));
  const std::string junk_address = address(junk.Url(""));
  std::vector<std::unique_ptr<StreamListener>> asking;
  for (const char* path : {"/down", "/silent", "/junk"}) {
    for (int i = 0; i < 3; ++i) {
      asking.push_back(std::make_unique<StreamListener>(server.port(), "GET " + std::string(path) +
                                                                           " HTTP/1.0\r\n\r\n"));
    }
  }
  const struct {
    std::string address;
    std::string why;
    std::string mount;
  } cases[] = {
      {down_address, "refused", "/down"},
      {silent_address, "no answer within 2 s", "/silent"},
      {junk_address, "an answer without a status line of HTTP/x.y or ICY", "/junk"},
  };
  // Each mount's three calls have been made: their listeners were turned away.
  ASSERT_TRUE(WaitFor(
      [&] {
        for (const auto& c : cases) {
          if (LogCount(server, c.mount + " listener_add got no answer") < 3) {
            return false;
          }
        }
        return true;
      },
      20s))
      << server.EventLog();
  const auto page = [&](int id) {
    return server.Curl("-u admin:adminpw", "/admin/stream/" + std::to_string(id) + "/");
  };
  for (int id = 2; id <= 4; ++id) {
    const auto& c = cases[id - 2];
    SCOPED_TRACE(c.mount);
    EXPECT_EQ(LogCount(server, "Notification address " + c.address + " does not answer: " + c.why),
              1u)
        << server.EventLog();
    EXPECT_EQ(LogCount(server, "Notification address " + c.address), 1u) << "told once";
    const std::string html = page(id);
    EXPECT_NE(html.find("<td>" + c.address + " (listener_add" +
                        (id == 2 ? ", listener_remove" : "") + ") is not answering since "),
              std::string::npos)
        << html;
    EXPECT_NE(html.find("): " + c.why + "; 3 calls failed, 0 dropped</td>"), std::string::npos)
        << html;
  }

  down.Open();
  StreamListener admitted(server.port(), "GET /down HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(admitted.ReadHeader(10s)) << server.EventLog();
  EXPECT_EQ(admitted.header.rfind("HTTP/1.0 200", 0), 0u) << admitted.header;
  EXPECT_TRUE(server.WaitForLog("Notification address " + down_address +
                                    " answers again (meanwhile 3 calls failed, 0 dropped)",
                                5s))
      << server.EventLog();
  EXPECT_EQ(page(2).find("is not answering"), std::string::npos) << "the warning stayed";
  EXPECT_NE(page(3).find(silent_address + " (listener_add) is not answering"), std::string::npos);
}

// The shapes of notification addresses that once took every notification thread (now each a call
// with no thread), each beside a mount (Auth) whose address answers at once, with SocketTimeout=30
// so that waiting for a shaped address's call would show: four addresses that answered once and
// then answer slowly, four that answered once and then hang, 64 silent ones never heard before, and
// four that answered once and then answer every other call, leaving the others unanswered; crowds
// of listeners ask the shaped mounts meanwhile. The answering mount's listener is admitted within
// a second every time.
// A case of a test parameterized by a kind of its own, named after it.
template <typename Kind> struct NamedCase {
  const char* name;
  Kind kind;
};
template <typename Kind> void PrintTo(const NamedCase<Kind>& named, std::ostream* out) {
  *out << named.name;
}
template <typename Kind>
std::string CaseName(const ::testing::TestParamInfo<NamedCase<Kind>>& named) {
  return named.param.name;
}

enum class Shape { SLOW, HANGING, SILENT_UNHEARD, FLAPPING };
using ShapeCase = NamedCase<Shape>;

class PeerShapesE2E : public NotificationQueueE2E,
                      public ::testing::WithParamInterface<ShapeCase> {};

TEST_P(PeerShapesE2E, AnAnsweringAddresssListenerIsAdmittedWithinASecond) {
  const Shape shape = GetParam().kind;
  const int count = shape == Shape::SILENT_UNHEARD ? 64 : 4;
  std::string config = std::string(kBase) + "SocketTimeout=30\n";
  std::vector<std::unique_ptr<testsupport::NotifyPeer>> peers;
  testsupport::SilentPeer silent(shape == Shape::SILENT_UNHEARD ? count : 1);
  for (int i = 0; i < count; ++i) {
    std::string address;
    if (shape == Shape::SILENT_UNHEARD) {
      address = silent.Url(static_cast<std::size_t>(i), "/add");
    } else {
      peers.push_back(std::make_unique<testsupport::NotifyPeer>());
      address = peers.back()->Url("/add");
    }
    config +=
        OnBase(2 + i, "/shaped" + std::to_string(i), {"Auth=1", "NotifyListenerAdd=" + address});
  }
  testsupport::NotifyPeer answers;
  config += OnBase(2 + count, "/open", {"Auth=1", "NotifyListenerAdd=" + answers.Url("/add")});
  ReceiverServer server(config);
  ASSERT_TRUE(server.Ready());
  Fed fed(server, {{"/base", "deejay", "secret"}});
  ASSERT_TRUE(fed.AllOnAir()) << server.EventLog();

  // Each address that answers once is heard, and trusted with its share, before it changes.
  for (int i = 0; i < static_cast<int>(peers.size()); ++i) {
    ASSERT_LT(HeaderWait(server.port(), "/shaped" + std::to_string(i)), 10s) << server.EventLog();
    switch (shape) {
    case Shape::SLOW:
      peers[static_cast<std::size_t>(i)]->Delay(25s);
      break;
    case Shape::HANGING:
      peers[static_cast<std::size_t>(i)]->Hold();
      break;
    case Shape::FLAPPING:
      peers[static_cast<std::size_t>(i)]->AnswerEveryOther();
      break;
    case Shape::SILENT_UNHEARD:
      break;
    }
  }
  std::vector<std::unique_ptr<StreamListener>> crowds;
  const auto ask_shaped = [&](int per_mount) {
    for (int i = 0; i < count; ++i) {
      for (int n = 0; n < per_mount; ++n) {
        crowds.push_back(std::make_unique<StreamListener>(
            server.port(), "GET /shaped" + std::to_string(i) + " HTTP/1.0\r\n\r\n"));
      }
    }
  };
  ask_shaped(shape == Shape::SILENT_UNHEARD ? 2 : 8);
  if (shape == Shape::SILENT_UNHEARD) {
    ASSERT_TRUE(silent.WaitAccepted(count, 10s)) << server.EventLog();
  } else {
    // Each has its share of calls waiting for it (slow, held, or those it leaves unanswered).
    for (auto& peer : peers) {
      ASSERT_TRUE(WaitFor([&] { return peer->Waiting() >= 4; }, 10s)) << server.EventLog();
    }
  }
  std::chrono::milliseconds longest{0};
  for (int round = 0; round < 5; ++round) {
    if (shape == Shape::FLAPPING) {
      // The flapping addresses are asked all along.
      ask_shaped(2);
    }
    const std::chrono::milliseconds waited = HeaderWait(server.port(), "/open");
    EXPECT_LT(waited, 1s) << "round " << round;
    longest = std::max(longest, waited);
  }
  std::cout << GetParam().name << ": admitted within " << longest.count() << " ms\n";
  if (shape == Shape::SILENT_UNHEARD) {
    EXPECT_EQ(silent.Accepted(), 2 * count) << "an address not heard yet has its share";
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, PeerShapesE2E,
                         ::testing::Values(ShapeCase{"Slow", Shape::SLOW},
                                           ShapeCase{"Hanging", Shape::HANGING},
                                           ShapeCase{"SilentUnheard", Shape::SILENT_UNHEARD},
                                           ShapeCase{"Flapping", Shape::FLAPPING}),
                         CaseName<Shape>);

// Five listeners join at once a mount without Auth whose address takes each call and never
// answers: the answer decides nothing there, so each hears audio at once while its call waits.
// On a mount with Auth whose address has stopped answering, five listeners at once are answered
// at once (refused: no answer admits nobody), not one per SocketTimeout.
TEST_F(NotificationQueueE2E, AMountWithoutAuthNeverWaitsForItsAddress) {
  testsupport::SilentPeer silent(2);
  ReceiverServer server(
      std::string(kBase) + "SocketTimeout=3\n" +
      OnBase(2, "/free", {"NotifyListenerAdd=" + silent.Url(0, "/add")}) +
      OnBase(3, "/gate", {"Auth=1", "NotifyListenerAdd=" + silent.Url(1, "/add")}));
  ASSERT_TRUE(server.Ready());
  Fed fed(server, {{"/base", "deejay", "secret"}});
  ASSERT_TRUE(fed.AllOnAir()) << server.EventLog();

  const auto asked = Clock::now();
  std::vector<std::unique_ptr<StreamListener>> five;
  for (int i = 0; i < 5; ++i) {
    five.push_back(std::make_unique<StreamListener>(server.port(), "GET /free HTTP/1.0\r\n\r\n"));
  }
  for (auto& listener : five) {
    ASSERT_TRUE(listener->ReadHeader(10s)) << server.EventLog();
    EXPECT_EQ(listener->header.rfind("HTTP/1.0 200", 0), 0u) << listener->header;
    listener->ReadBody(1000, 10s);
    EXPECT_GE(listener->body.size(), 1000u);
  }
  const auto heard = Clock::now() - asked;
  EXPECT_LT(heard, 2s) << "the listeners waited for their address";
  EXPECT_TRUE(silent.WaitAccepted(1, 5s)) << "the listener-add calls are still made";

  // /gate's address is known not to answer once its first call ran out of time.
  StreamListener first(server.port(), "GET /gate HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(first.ReadHeader(10s));
  ASSERT_TRUE(server.WaitForLog("does not answer: no answer within 3 s", 5s)) << server.EventLog();
  const auto gate_asked = Clock::now();
  std::vector<std::unique_ptr<StreamListener>> refused;
  for (int i = 0; i < 5; ++i) {
    refused.push_back(
        std::make_unique<StreamListener>(server.port(), "GET /gate HTTP/1.0\r\n\r\n"));
  }
  // Each listener's answer as it comes, looked for in turn.
  int answered_at_once = 0;
  std::vector<bool> answered(refused.size(), false);
  const auto until = gate_asked + 10s;
  while (std::count(answered.begin(), answered.end(), true) < 5 && Clock::now() < until) {
    for (std::size_t i = 0; i < refused.size(); ++i) {
      if (!answered[i] && refused[i]->ReadHeader(20ms)) {
        answered[i] = true;
        answered_at_once += Clock::now() - gate_asked < 1s ? 1 : 0;
        EXPECT_EQ(refused[i]->header.rfind("HTTP/1.0 401", 0), 0u) << refused[i]->header;
      }
    }
  }
  EXPECT_GE(answered_at_once, 4) << "one probe at a time, the others answered at once\n"
                                 << server.EventLog();
}

// A listener of a mount without Auth hears a second and leaves while its listener-add call waits
// for a slow address: the listener_remove is made after the listener_add has been answered, and
// its duration is the second it listened, not the time until the call ended.
TEST_F(NotificationQueueE2E, TheRemovesDurationIsTheListeners) {
  testsupport::NotifyPeer adds;
  adds.Delay(5s);
  testsupport::NotifyPeer removes;
  ReceiverServer server(std::string(kBase) + "SocketTimeout=30\n" +
                        OnBase(2, "/live",
                               {"NotifyListenerAdd=" + adds.Url("/add"),
                                "NotifyListenerRemove=" + removes.Url("/remove")}));
  ASSERT_TRUE(server.Ready());
  Fed fed(server, {{"/base", "deejay", "secret"}});
  ASSERT_TRUE(fed.AllOnAir()) << server.EventLog();

  auto listener = std::make_unique<StreamListener>(server.port(), "GET /live HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(listener->ReadHeader(3s)) << server.EventLog();
  ASSERT_TRUE(adds.WaitCount("listener_add", "%2Flive", 1, 5s));
  listener->ReadBody(16000, 10s);
  listener.reset();
  ASSERT_TRUE(server.WaitForLog("> Connection Closed", 5s)) << server.EventLog();
  EXPECT_EQ(removes.Clients("listener_remove", "%2Flive").size(), 0u)
      << "the remove went before its add was answered";
  ASSERT_TRUE(removes.WaitCount("listener_remove", "%2Flive", 1, 15s)) << server.EventLog();
  const std::vector<std::string> durations =
      removes.Values("listener_remove", "%2Flive", "duration");
  ASSERT_EQ(durations.size(), 1u);
  EXPECT_LE(std::stoi(durations[0]), 2) << "counted to the call's end, not to the leave";
}

// An address not heard yet that answers every call after 3 s: three listeners joining its mount
// (Auth) at once each have their answer about 3 s after they asked, not one after another's.
TEST_F(NotificationQueueE2E, AnAddressNotHeardYetIsCalledAsOneThatAnswers) {
  testsupport::NotifyPeer slow;
  slow.Delay(3s);
  ReceiverServer server(std::string(kBase) + "SocketTimeout=20\n" +
                        OnBase(2, "/live", {"Auth=1", "NotifyListenerAdd=" + slow.Url("/add")}));
  ASSERT_TRUE(server.Ready());
  Fed fed(server, {{"/base", "deejay", "secret"}});
  ASSERT_TRUE(fed.AllOnAir()) << server.EventLog();

  const auto asked = Clock::now();
  std::vector<std::unique_ptr<StreamListener>> players;
  for (int i = 0; i < 3; ++i) {
    players.push_back(
        std::make_unique<StreamListener>(server.port(), "GET /live HTTP/1.0\r\n\r\n"));
  }
  for (std::size_t i = 0; i < players.size(); ++i) {
    SCOPED_TRACE("player " + std::to_string(i + 1));
    ASSERT_TRUE(players[i]->ReadHeader(15s)) << server.EventLog();
    const auto waited = Clock::now() - asked;
    EXPECT_EQ(players[i]->header.rfind("HTTP/1.0 200", 0), 0u) << players[i]->header;
    EXPECT_LT(waited, 5s) << "it waited for another player's call";
    std::cout << "player " << i + 1 << " admitted after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms\n";
  }
}

// Five listeners of a mount without Auth leave while its address is down (its port refuses):
// the removes that failed are not lost but held with the others, and once the address answers
// again every listener that left has its remove.
TEST_F(NotificationQueueE2E, RemovesThatFailedAreMadeOnceTheAddressAnswersAgain) {
  testsupport::NotifyPeer peer;
  ReceiverServer server(std::string(kBase) +
                        OnBase(2, "/live",
                               {"NotifyListenerAdd=" + peer.Url("/add"),
                                "NotifyListenerRemove=" + peer.Url("/remove")}));
  ASSERT_TRUE(server.Ready());
  Fed fed(server, {{"/base", "deejay", "secret"}});
  ASSERT_TRUE(fed.AllOnAir()) << server.EventLog();

  std::vector<std::unique_ptr<StreamListener>> listeners;
  for (int i = 0; i < 5; ++i) {
    listeners.push_back(
        std::make_unique<StreamListener>(server.port(), "GET /live HTTP/1.0\r\n\r\n"));
    ASSERT_TRUE(listeners.back()->ReadHeader(10s)) << server.EventLog();
  }
  ASSERT_TRUE(peer.WaitCount("listener_add", "%2Flive", 5, 10s)) << server.EventLog();
  ASSERT_TRUE(peer.Refuse());
  listeners.clear();
  const std::string address = peer.Url("").substr(7);
  ASSERT_TRUE(
      server.WaitForLog("Notification address " + address + " does not answer: refused", 10s))
      << server.EventLog();
  EXPECT_EQ(peer.Clients("listener_remove", "%2Flive").size(), 0u);
  peer.Open();
  EXPECT_TRUE(peer.WaitCount("listener_remove", "%2Flive", 5, 20s))
      << peer.Clients("listener_remove", "%2Flive").size() << " of 5 removes\n"
      << server.EventLog();
  std::vector<std::string> added = peer.Clients("listener_add", "%2Flive");
  std::vector<std::string> removed = peer.Clients("listener_remove", "%2Flive");
  std::sort(added.begin(), added.end());
  std::sort(removed.begin(), removed.end());
  removed.erase(std::unique(removed.begin(), removed.end()), removed.end());
  EXPECT_EQ(removed, added) << "each listener that left, once at least";
}

// With 1,024 descriptors (hard), 128 calls may be in flight beyond each address's first: 48
// addresses that answer, but each call only after 19 s (SocketTimeout=20), with crowds of
// listeners, hold all of them, and 160 addresses never heard that never answer each hold
// one more. A listener of a mount (Auth) whose address answers at once, heard before or never
// heard, is admitted within a second beside both crowds: no set of addresses keeps another from
// its first call.
TEST_F(NotificationQueueE2E, CrowdsLeaveEveryAddressItsFirstCallAtALimitOf1024Descriptors) {
  constexpr int kSlow = 48;
  constexpr int kSilent = 160;
  constexpr int kPlaces = 1024 / 8;
  testsupport::LatePeer slow(kSlow);
  testsupport::SilentPeer silent(kSilent);
  testsupport::NotifyPeer fast;
  testsupport::NotifyPeer fresh;
  std::string config = std::string(kBase) + "SocketTimeout=20\n";
  int number = 2;
  for (int i = 0; i < kSlow; ++i) {
    config +=
        OnBase(number++, "/slow" + std::to_string(i),
               {"Auth=1", "NotifyListenerAdd=" + slow.Url(static_cast<std::size_t>(i), "/a")});
  }
  for (int i = 0; i < kSilent; ++i) {
    config +=
        OnBase(number++, "/quiet" + std::to_string(i),
               {"Auth=1", "NotifyListenerAdd=" + silent.Url(static_cast<std::size_t>(i), "/a")});
  }
  config += OnBase(number++, "/fast", {"Auth=1", "NotifyListenerAdd=" + fast.Url("/a")});
  config += OnBase(number++, "/fresh", {"Auth=1", "NotifyListenerAdd=" + fresh.Url("/a")});
  ReceiverServer server(config);
  ASSERT_TRUE(server.Ready());
  // Before the first call, which sizes the calls in flight by the limit of the moment.
  const rlimit limit{1024, 1024};
  ASSERT_EQ(prlimit(server.pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
  Fed fed(server, {{"/base", "deejay", "secret"}});
  ASSERT_TRUE(fed.AllOnAir()) << server.EventLog();

  {
    // Each slow address is heard once, answering at once, and so is /fast's.
    std::vector<std::unique_ptr<StreamListener>> first;
    for (int i = 0; i < kSlow; ++i) {
      first.push_back(std::make_unique<StreamListener>(
          server.port(), "GET /slow" + std::to_string(i) + " HTTP/1.0\r\n\r\n"));
    }
    for (auto& listener : first) {
      ASSERT_TRUE(listener->ReadHeader(20s)) << server.EventLog();
    }
    ASSERT_LT(HeaderWait(server.port(), "/fast"), 10s) << server.EventLog();
  }
  slow.Delay(19s);
  std::vector<std::unique_ptr<StreamListener>> crowds;
  for (int i = 0; i < kSlow; ++i) {
    for (int n = 0; n < 3; ++n) {
      crowds.push_back(std::make_unique<StreamListener>(
          server.port(), "GET /slow" + std::to_string(i) + " HTTP/1.0\r\n\r\n"));
    }
  }
  ASSERT_TRUE(slow.WaitFor([](int waiting, int) { return waiting >= kPlaces; }, 15s))
      << slow.Waiting() << " slow calls in flight";
  std::chrono::milliseconds longest{0};
  for (int round = 0; round < 3; ++round) {
    const std::chrono::milliseconds waited = HeaderWait(server.port(), "/fast");
    EXPECT_LT(waited, 1s) << "/fast, beside the slow crowd, round " << round;
    longest = std::max(longest, waited);
  }
  std::cout << kSlow << " slow addresses hold " << slow.Waiting()
            << " calls; /fast admitted within " << longest.count() << " ms\n";

  for (int i = 0; i < kSilent; ++i) {
    crowds.push_back(std::make_unique<StreamListener>(
        server.port(), "GET /quiet" + std::to_string(i) + " HTTP/1.0\r\n\r\n"));
  }
  EXPECT_TRUE(silent.WaitAccepted(kSilent, 15s))
      << silent.Accepted() << " of " << kSilent << " silent addresses called";
  const std::chrono::milliseconds first_call = HeaderWait(server.port(), "/fresh");
  EXPECT_LT(first_call, 1s) << "/fresh's first call, beside both crowds";
  longest = std::chrono::milliseconds{0};
  for (int round = 0; round < 3; ++round) {
    for (const char* path : {"/fast", "/fresh"}) {
      const std::chrono::milliseconds waited = HeaderWait(server.port(), path);
      EXPECT_LT(waited, 1s) << path << ", beside both crowds, round " << round;
      longest = std::max(longest, waited);
    }
  }
  std::cout << "beside " << slow.Waiting() << " slow and " << silent.Accepted()
            << " silent calls: /fresh's first call answered in " << first_call.count()
            << " ms, /fast and /fresh within " << longest.count() << " ms\n";
}

// A server of `config` whose /base an encoder feeds, for a forked scenario, which tells on its
// standard output what went wrong: nothing when the server did not start or /base had no audio.
struct FedServer {
  std::unique_ptr<ReceiverServer> server;
  std::unique_ptr<Fed> fed;
};
std::optional<FedServer> StartFed(const std::string& config) {
  FedServer started{std::make_unique<ReceiverServer>(config), nullptr};
  if (!started.server->Ready()) {
    std::cout << "the server did not start";
    return std::nullopt;
  }
  started.fed = std::make_unique<Fed>(
      *started.server, std::vector<std::vector<std::string>>{{"/base", "deejay", "secret"}});
  if (!started.fed->AllOnAir()) {
    std::cout << "no audio on /base";
    return std::nullopt;
  }
  return started;
}

enum class Trust { NONE, CERT_FILE, CERT_DIR, SYSTEM_STORE };
using TrustCase = NamedCase<Trust>;

class PrivateAuthorityE2E : public NotificationQueueE2E,
                            public ::testing::WithParamInterface<TrustCase> {};

// An https address whose certificate a private authority signed: the server trusts it as
// docs/outgoing-tls.md says (the authority's file in SSL_CERT_FILE, or in a folder made with
// openssl rehash in SSL_CERT_DIR, or added to the system's store with update-ca-certificates
// before the start), and then admits the address's listener. Trusting nothing, the listener is
// turned away, and the event log and the mount's Stats tab say that the certificate did not
// verify and why. The system store is changed only in a mount namespace of the test's own.
TEST_P(PrivateAuthorityE2E, AnAuthorityTheServerIsToldToTrustIsTrusted) {
  if (!testsupport::HaveProgram("python3") || !testsupport::HaveProgram("openssl")) {
    GTEST_SKIP() << "python3 or openssl is missing";
  }
  const Trust trust = GetParam().kind;
  if (trust == Trust::SYSTEM_STORE && !testsupport::HaveProgram("update-ca-certificates")) {
    GTEST_SKIP() << "update-ca-certificates is missing";
  }
  testsupport::TempDir dir;
  const testsupport::CertFiles authority = testsupport::MakeCA(dir.path(), "private-ca");
  const testsupport::CertFiles leaf =
      testsupport::MakeSignedBy(authority, dir.path(), "notify", "localhost");
  const auto result = testsupport::RunForked(
      [&] {
        std::string why;
        if (trust == Trust::SYSTEM_STORE) {
          // The store as the command writes it, from the system's authorities and ours, in
          // place of the system's own folder, its hooks left out.
          for (const char* folder : {"local", "certs", "hooks"}) {
            mkdir(dir.file(folder).c_str(), 0755);
          }
          std::filesystem::copy_file(authority.cert, dir.file("local/private-ca.crt"));
          int status = 0;
          testsupport::Run("update-ca-certificates --localcertsdir " + dir.file("local") +
                               " --etccertsdir " + dir.file("certs") + " --hooksdir " +
                               dir.file("hooks") + " >/dev/null 2>&1",
                           &status);
          if (status != 0) {
            std::cout << "update-ca-certificates failed";
            return 1;
          }
          if (!testsupport::EnterOwnNamespaces(false) ||
              !testsupport::MountOver(dir.file("certs"), "/etc/ssl/certs")) {
            return testsupport::kNoNamespace;
          }
        } else if (trust == Trust::CERT_FILE) {
          setenv("SSL_CERT_FILE", authority.cert.c_str(), 1);
        } else if (trust == Trust::CERT_DIR) {
          mkdir(dir.file("trusted").c_str(), 0755);
          std::filesystem::copy_file(authority.cert, dir.file("trusted/private-ca.pem"));
          int status = 0;
          testsupport::Run("openssl rehash " + dir.file("trusted"), &status);
          if (status != 0) {
            std::cout << "openssl rehash failed";
            return 1;
          }
          setenv("SSL_CERT_DIR", dir.file("trusted").c_str(), 1);
        }
        const auto https = testsupport::PythonPeer::Echo(leaf);
        if (!https->Ready()) {
          std::cout << "the https address did not listen";
          return 1;
        }
        // Host and port, as the log and the Stats tab name the address.
        const std::string address = https->HttpsUrl("").substr(8);
        const std::optional<FedServer> started = StartFed(
            std::string(kBase) + "SocketTimeout=5\n" +
            OnBase(2, "/secure", {"Auth=1", "NotifyListenerAdd=" + https->HttpsUrl("/add")}));
        if (!started) {
          return 1;
        }
        ReceiverServer& server = *started->server;
        StreamListener listener(server.port(), "GET /secure HTTP/1.0\r\n\r\n");
        if (!listener.ReadHeader(15s)) {
          std::cout << "the listener had no answer\n" << server.EventLog();
          return 1;
        }
        const bool admitted = listener.header.rfind("HTTP/1.0 200", 0) == 0;
        if (trust != Trust::NONE) {
          if (!admitted) {
            std::cout << "not admitted: " << listener.header << "\n" << server.EventLog();
          }
          return admitted ? 0 : 1;
        }
        const std::string reason =
            "its certificate did not verify (unable to get local issuer certificate)";
        if (admitted) {
          why += "admitted through an address whose certificate did not verify; ";
        }
        if (!server.WaitForLog("Notification address " + address + " does not answer: " + reason,
                               5s)) {
          why += "the log does not say the certificate failed:\n" + server.EventLog();
        }
        const std::string page = server.Curl("-u admin:adminpw", "/admin/stream/2/");
        if (page.find("<td>" + address + " (listener_add) is not answering since ") ==
                std::string::npos ||
            page.find("): " + reason + "; ") == std::string::npos) {
          why += "the Stats tab does not say the certificate failed:\n" + page;
        }
        std::cout << why;
        return why.empty() ? 0 : 1;
      },
      dir.path(), dir.file("why"), 120s);
  if (result.status == testsupport::kNoNamespace) {
    GTEST_SKIP() << "no mount namespace of the test's own can be made here";
  }
  ASSERT_TRUE(result.finished);
  EXPECT_EQ(result.status, 0) << testsupport::ReadFile(dir.file("why"));
}

INSTANTIATE_TEST_SUITE_P(Trusts, PrivateAuthorityE2E,
                         ::testing::Values(TrustCase{"Nothing", Trust::NONE},
                                           TrustCase{"CertFile", Trust::CERT_FILE},
                                           TrustCase{"CertDir", Trust::CERT_DIR},
                                           TrustCase{"SystemStore", Trust::SYSTEM_STORE}),
                         CaseName<Trust>);

class HeldNamesE2E : public NotificationQueueE2E, public ::testing::WithParamInterface<int> {};

// In namespaces of the test's own, whose resolv.conf names a name server on their loopback that
// never answers the names of lame.test (a lame delegation) and answers fast.test at once, and
// whose hosts file names healthy.test: mounts (Auth) whose addresses are 4, 8 or 64 held names,
// two listeners asking each, leave a listener of a mount whose address is healthy.test, and one
// of a mount whose address is fast.test, admitted within a second every time, and the
// listener-remove call of each that left is made.
TEST_P(HeldNamesE2E, HeldNamesLeaveOtherNamesTheirCalls) {
  if (!testsupport::HaveProgram("ip")) {
    GTEST_SKIP() << "ip is missing";
  }
  const int held = GetParam();
  testsupport::RunWithOwnNameServer(
      "127.0.0.1 healthy.test\n", "",
      [&](testsupport::FakeNameServer& names) {
        names.Hold("lame.test");
        names.Answer("fast.test", "127.0.0.1", 300);
        testsupport::NotifyPeer healthy;
        testsupport::NotifyPeer fast;
        const auto at = [](const std::string& host, const testsupport::NotifyPeer& peer,
                           const std::string& path) {
          const std::string url = peer.Url(path);
          return "http://" + host + url.substr(url.rfind(':'));
        };
        std::string config = std::string(kBase) + "SocketTimeout=10\n";
        for (int i = 0; i < held; ++i) {
          config +=
              OnBase(2 + i, "/lame" + std::to_string(i),
                     {"Auth=1", "NotifyListenerAdd=" +
                                    at("n" + std::to_string(i) + ".lame.test", healthy, "/a")});
        }
        config += OnBase(2 + held, "/healthy",
                         {"Auth=1", "NotifyListenerAdd=" + at("healthy.test", healthy, "/add"),
                          "NotifyListenerRemove=" + at("healthy.test", healthy, "/remove")});
        config += OnBase(3 + held, "/fast",
                         {"Auth=1", "NotifyListenerAdd=" + at("fast.test", fast, "/add")});
        const std::optional<FedServer> started = StartFed(config);
        if (!started) {
          return 1;
        }
        ReceiverServer& server = *started->server;
        std::vector<std::unique_ptr<StreamListener>> crowds;
        for (int i = 0; i < held; ++i) {
          for (int n = 0; n < 2; ++n) {
            crowds.push_back(std::make_unique<StreamListener>(
                server.port(), "GET /lame" + std::to_string(i) + " HTTP/1.0\r\n\r\n"));
          }
        }
        std::string why;
        if (!names.WaitQuestions("n" + std::to_string(held - 1) + ".lame.test", 1, 10s)) {
          why += "not every held name was asked for; ";
        }
        std::chrono::milliseconds longest{0};
        for (int round = 0; round < 5; ++round) {
          for (const char* path : {"/healthy", "/fast"}) {
            const std::chrono::milliseconds waited = HeaderWait(server.port(), path);
            longest = std::max(longest, waited);
            if (waited >= 1s) {
              why += std::string(path) + " waited " + std::to_string(waited.count()) +
                     " ms in round " + std::to_string(round) + "; ";
            }
          }
        }
        if (!healthy.WaitCount("listener_remove", "%2Fhealthy", 5, 5s)) {
          why += std::to_string(healthy.Clients("listener_remove", "%2Fhealthy").size()) +
                 " of 5 listener_remove calls made; ";
        }
        std::cout << "beside " << held << " held names: /healthy and /fast admitted within "
                  << longest.count() << " ms\n"
                  << why;
        return why.empty() ? 0 : 1;
      },
      120s);
}

INSTANTIATE_TEST_SUITE_P(Names, HeldNamesE2E, ::testing::Values(4, 8, 64),
                         [](const ::testing::TestParamInfo<int>& held) {
                           return "Held" + std::to_string(held.param);
                         });

} // namespace
