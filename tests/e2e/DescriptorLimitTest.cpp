// The descriptor limit at start, with the real binary started under a soft limit below its hard
// one (as a login shell or a service starts it): the server takes the hard limit, so a crowd of
// listeners beyond the soft one gets in, and its event log says what it took; when the hard
// limit cannot hold the listeners its mounts admit, the console says what to do (a daemon's
// start is in StartStopTest).

#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/FaultLoad.h"
#include "support/ReceiverE2E.h"
#include "support/StreamE2E.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Only against a hang: a start beside other tests on two busy cores was seen to take over 20 s.
constexpr auto kStartWait = 60s;
constexpr auto kStopWait = 60s;
// Likewise for the crowd's answers, which take seconds.
constexpr auto kCrowdWait = 120s;
constexpr const char* kMount = "AdminUser=admin\nAdminPass=adminpw\nSourceMount1=/live\n"
                               "SourceUser1=deejay\nSourcePass1=secret\n";

// The hard descriptor limit this process may give a child.
rlim_t OwnHardLimit() {
  rlimit limit{};
  return getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_max : 0;
}

// The command line that runs the server with the soft and hard descriptor limits given.
std::vector<std::string> LimitedServer(rlim_t soft, rlim_t hard) {
  return {"sh", "-c",
          "ulimit -S -n " + std::to_string(soft) + " && ulimit -H -n " + std::to_string(hard) +
              " && exec \"$0\" quillmoor.conf",
          QUILLMOOR_BINARY};
}

// A server started in a folder of its own under those limits.
class LimitedRun {
public:
  LimitedRun(rlim_t soft, rlim_t hard, const std::string& config) : port_(testsupport::FreePort()) {
    signal(SIGPIPE, SIG_IGN);
    WriteFile(dir_.file("quillmoor.conf"),
              "Listen=127.0.0.1:" + std::to_string(port_) + "\n" + config);
    child_ = std::make_unique<testsupport::Child>(LimitedServer(soft, hard), dir_.path(),
                                                  dir_.file("out.txt"), dir_.file("err.txt"));
    // What the start tells of its limit comes before the thread pool starts.
    ready_ = testsupport::WaitUntilAccepting(port_, kStartWait) &&
             testsupport::WaitFor([&] { return Log().find("Starting thread pool") != npos; },
                                  kStartWait);
  }
  ~LimitedRun() { testsupport::StopServerCleanly(*child_, dir_.file("err.txt"), kStopWait); }
  bool Ready() const { return ready_; }
  int port() const { return port_; }
  std::string Log() const { return ReadFile(dir_.file("quillmoor.log")); }
  std::string Err() const { return ReadFile(dir_.file("err.txt")); }

  static constexpr auto npos = std::string::npos;

private:
  TempDir dir_;
  int port_;
  bool ready_ = false;
  std::unique_ptr<testsupport::Child> child_;
};

// The line a start writes into the event log about the limit, from "Descriptor limit" to its
// end.
std::string LimitLine(const std::string& log) {
  const auto at = log.find("Descriptor limit");
  return at == std::string::npos ? "" : log.substr(at, log.find('\n', at) - at);
}

// Started with a soft limit of 1024 below a high hard one, the server takes the hard one: more
// listeners than the soft limit would hold get in, all of them, and nothing in the log says the
// server ran out.
TEST(DescriptorLimit, TheServerTakesTheHardLimitAndACrowdBeyondTheSoftOneGetsIn) {
  if (!testsupport::HaveProgram("ffmpeg")) {
    GTEST_SKIP() << "ffmpeg is missing";
  }
  constexpr rlim_t kSoft = 1024;
  constexpr int kListeners = 1100;
  const rlim_t hard = std::min<rlim_t>(OwnHardLimit(), 20000);
  // The server's descriptors and the swarm's own come from hard limits of the same size.
  if (hard < 2 * kListeners + 256) {
    GTEST_SKIP() << "the hard descriptor limit here, " << hard << ", is too low";
  }
  LimitedRun server(kSoft, hard, kMount);
  ASSERT_TRUE(server.Ready()) << server.Log();
  EXPECT_EQ(LimitLine(server.Log()),
            "Descriptor limit: " + std::to_string(hard) +
                " open files, raised from 1024 to the system's hard limit; room for about " +
                std::to_string(hard - 66) + " listeners");
  auto push = testsupport::PushMp3(server.port(), "/live", "deejay", "secret", false, 120);
  ASSERT_TRUE(testsupport::WaitForLive(server.port(), "/live", 15s)) << server.Log();

  testsupport::ListenerSwarm swarm(server.port(), "GET /live HTTP/1.0\r\n\r\n");
  swarm.Open(kListeners);
  const auto settled = [&] {
    const auto totals = swarm.totals();
    return totals.answered + totals.failed + totals.closed_by_peer >= kListeners;
  };
  swarm.PumpUntil(settled, kCrowdWait);
  const auto totals = swarm.totals();
  EXPECT_EQ(totals.answered, kListeners)
      << totals.failed << " failed, " << totals.closed_by_peer << " closed by the server";
  int playing = 0;
  for (std::size_t i = 0; i < swarm.size(); ++i) {
    playing += swarm.StatusLine(i).find(" 200 ") != std::string::npos && !swarm.ClosedByPeer(i);
  }
  EXPECT_EQ(playing, kListeners);
  EXPECT_EQ(server.Log().find("due to system limits"), std::string::npos);
}

// The event log names the limit taken; the console warns, with what to do, only when the hard
// limit cannot hold the listeners that every mount's UserMax admits with the server's own
// descriptors.
TEST(DescriptorLimit, ALowHardLimitIsToldWithWhatToDoWhenTheMountsAdmitMore) {
  constexpr rlim_t kSoft = 256;
  constexpr rlim_t kHard = 512;
  if (OwnHardLimit() < kHard) {
    GTEST_SKIP() << "the hard descriptor limit here is below " << kHard;
  }
  const std::string warning =
      "WARNING: The system lets this server open 512 descriptors, but its mounts admit up to "
      "1100 listeners, which with the server's own need about 1168: listeners past about 444 "
      "will be refused. Raise the limit to at least 1168 and start the server again: `ulimit -n "
      "1168` (as root) in the shell that starts it, or `LimitNOFILE=1168` in its systemd unit.\n";
  struct Case {
    const char* config;
    bool warned;
  };
  const Case cases[] = {
      // Two mounts: 1100 listeners, 2 descriptors each mount, 64 of the server's own.
      {"SourceUserMax1=1000\nSourceMount2=/other\nSourceUserMax2=100\n", true},
      // They fit.
      {"SourceUserMax1=300\nSourceMount2=/other\nSourceUserMax2=100\n", false},
      // One mount admits any number: no most to compare with.
      {"SourceUserMax1=1000\nSourceMount2=/other\n", false},
      {"DefaultUserMax=550\nSourceMount2=/other\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    LimitedRun server(kSoft, kHard, std::string(kMount) + c.config);
    ASSERT_TRUE(server.Ready()) << server.Log();
    EXPECT_EQ(LimitLine(server.Log()), "Descriptor limit: 512 open files, raised from 256 to the "
                                       "system's hard limit; room for about 444 listeners");
    EXPECT_EQ(server.Err(), c.warned ? warning : "");
    EXPECT_EQ(server.Log().find(warning) != std::string::npos, c.warned) << server.Log();
  }
}

} // namespace
