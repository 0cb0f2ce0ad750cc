// Listener-add calls to notification addresses that are slow, silent or down, with the real
// server, ffmpeg feeding its mounts and curl and raw listeners: a crowd waiting for a silent
// address holds no pool worker, so the other mounts' listeners play on and newcomers are
// answered; a silent address holds one notification thread, so another address's listeners
// are admitted; the panel's move answers at once; and a fallback whose
// address was down when its listener needed it is asked again once it answers.

#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/CapturePeer.h"
#include "support/NotifyPeer.h"
#include "support/Patterns.h"
#include "support/ReceiverE2E.h"
#include "support/RelayTree.h"
#include "support/StreamE2E.h"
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
// gets its header at once, while the twelve wait.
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
  // A call is under way: one at a time, since the address never answered.
  ASSERT_TRUE(silent.WaitAccepted(1, 10s)) << server.EventLog();
  const auto crowded = Clock::now();
  EXPECT_LT(HeaderWait(server.port(), "/live"), 2s) << "a fresh /live listener waited";
  // The first call ran out of SocketTimeout and the next one is under way.
  ASSERT_TRUE(silent.WaitAccepted(2, 20s)) << server.EventLog();
  EXPECT_LT(live.LongestSilenceSince(crowded), 2s) << "/live's listener went silent";
  EXPECT_LT(HeaderWait(server.port(), "/live"), 2s) << "a fresh /live listener waited";
  EXPECT_FALSE(live.Closed());
}

// Two hundred listeners wait for /other's address, which takes each connection and never
// answers; a listener of /live, whose address answers at once, is admitted at once, and its
// call is the one its address sees.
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
  ASSERT_TRUE(silent.WaitAccepted(1, 10s)) << server.EventLog();
  const std::size_t seen = answers.Clients("listener_add", "%2Flive").size();
  EXPECT_LT(HeaderWait(server.port(), "/live"), 2s) << "/live's listener waited";
  EXPECT_TRUE(answers.WaitCount("listener_add", "%2Flive", seen + 1, 0ms));
  // One call is under way, since the address never answered (it ends only after
  // SocketTimeout), and no more.
  EXPECT_FALSE(silent.WaitAccepted(2, 2s)) << server.EventLog();
  EXPECT_EQ(silent.Accepted(), 1) << "the silent address held more than one thread";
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

} // namespace
