// Long polls of the statistics beside a client that joins and leaves a mount ten times a second:
// each poll is answered at most about once a second, with the changes of that second in one
// answer, so that 2,000 of them cost the server at most half a core. An answer costs several
// times as much in a sanitizer's build: there a twentieth of the polls (a fortieth under
// ThreadSanitizer) is held to the same bound, which answering them at every change still breaks
// several times over.

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/FaultLoad.h"
#include "support/ReceiverE2E.h"
#include "support/StreamE2E.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kMount = "SourceMount1=/live\nSourceUser1=deejay\nSourcePass1=secret\n";
constexpr const char* kPoll = "GET /status.json?wfc=y HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
#if defined(__SANITIZE_THREAD__)
constexpr int kPolls = 50;
#elif defined(__SANITIZE_ADDRESS__)
constexpr int kPolls = 100;
#else
constexpr int kPolls = 2000;
#endif
constexpr auto kChurnStep = 100ms;
constexpr auto kWindow = 10s;
constexpr int kEpollBatch = 256;
constexpr double kMostCpuSeconds = 5.0;
constexpr std::size_t kReadChunk = 65536;

// Kept-alive long polls served by one epoll loop on the test thread: each answer is counted
// and the poll is asked again on the same connection at once, as a page's script does.
class PollSwarm {
public:
  explicit PollSwarm(int port) : epoll_fd_(epoll_create1(EPOLL_CLOEXEC)) {
    polls_.resize(kPolls);
    for (std::size_t i = 0; i < polls_.size(); ++i) {
      Poll& poll = polls_[i];
      poll.fd = testsupport::ConnectFrom(port);
      if (poll.fd < 0 || !testsupport::SendAll(poll.fd, kPoll)) {
        continue;
      }
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.u64 = i;
      epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, poll.fd, &event);
      ++opened_;
    }
  }
  ~PollSwarm() {
    for (Poll& poll : polls_) {
      if (poll.fd >= 0) {
        close(poll.fd);
      }
    }
    close(epoll_fd_);
  }
  PollSwarm(const PollSwarm&) = delete;
  PollSwarm& operator=(const PollSwarm&) = delete;

  void Pump(Clock::duration duration) {
    const Clock::time_point end = Clock::now() + duration;
    epoll_event events[kEpollBatch];
    for (Clock::time_point now = Clock::now(); now < end; now = Clock::now()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
      const int n = epoll_wait(epoll_fd_, events, kEpollBatch, static_cast<int>(left.count()) + 1);
      for (int i = 0; i < n; ++i) {
        serve(polls_[events[i].data.u64]);
      }
    }
  }
  // Starts counting answers afresh.
  void ResetCounts() {
    for (Poll& poll : polls_) {
      poll.answers = 0;
    }
  }
  int opened() const { return opened_; }
  int closed() const {
    return static_cast<int>(
        std::count_if(polls_.begin(), polls_.end(), [](const Poll& p) { return p.closed; }));
  }
  int MostAnswers() const {
    int most = 0;
    for (const Poll& poll : polls_) {
      most = std::max(most, poll.answers);
    }
    return most;
  }
  int FewestAnswers() const {
    int fewest = 1 << 30;
    for (const Poll& poll : polls_) {
      if (poll.fd >= 0) {
        fewest = std::min(fewest, poll.answers);
      }
    }
    return fewest;
  }
  long TotalAnswers() const {
    long total = 0;
    for (const Poll& poll : polls_) {
      total += poll.answers;
    }
    return total;
  }
  // The last answer's body of one poll (the statistics it was told).
  std::string LastBody() const { return last_body_; }

private:
  struct Poll {
    int fd = -1;
    std::string in;
    int answers = 0;
    bool closed = false;
  };

  void serve(Poll& poll) {
    char chunk[kReadChunk];
    for (;;) {
      const ssize_t n = recv(poll.fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0) {
        poll.in.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        poll.closed = true;
        epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, poll.fd, nullptr);
        close(poll.fd);
        poll.fd = -1;
        return;
      }
      break;
    }
    // Whole answers: a header with its length, then that many bytes.
    for (;;) {
      const std::size_t header_end = poll.in.find("\r\n\r\n");
      if (header_end == std::string::npos) {
        return;
      }
      const std::string header = poll.in.substr(0, header_end);
      const std::size_t field = header.find("Content-Length: ");
      const std::size_t length =
          field == std::string::npos ? 0 : std::strtoul(header.c_str() + field + 16, nullptr, 10);
      if (poll.in.size() < header_end + 4 + length) {
        return;
      }
      last_body_ = poll.in.substr(header_end + 4, length);
      poll.in.erase(0, header_end + 4 + length);
      ++poll.answers;
      testsupport::SendAll(poll.fd, kPoll);
    }
  }

  int epoll_fd_;
  int opened_ = 0;
  std::vector<Poll> polls_;
  std::string last_body_;
};

TEST(FaultLongPoll, OneClientJoiningAndLeavingAnswersEachPollAtMostAboutOnceASecond) {
  if (!testsupport::HaveProgram("ffmpeg")) {
    GTEST_SKIP() << "ffmpeg is missing";
  }
  testsupport::RaiseOwnDescriptorLimit();
  testsupport::FaultServer server(kMount, kPolls + 1000);
  ASSERT_TRUE(server.Ready()) << server.EventLog();
  auto push = testsupport::PushMp3(server.port(), "/live", "deejay", "secret", false, 120);
  ASSERT_TRUE(testsupport::WaitForLive(server.port(), "/live", 10s)) << server.EventLog();

  PollSwarm swarm(server.port());
  ASSERT_EQ(swarm.opened(), kPolls);
  // Every poll comes to wait.
  swarm.Pump(3s);

  // One client joins /live and leaves it again, ten times a second: each join and each leave
  // changes the listener count every poll watches.
  std::atomic<bool> churning{true};
  std::atomic<int> joins{0};
  std::thread churn([&] {
    for (Clock::time_point next = Clock::now(); churning.load(); next += kChurnStep) {
      std::this_thread::sleep_until(next);
      testsupport::StreamListener listener(server.port(), "GET /live HTTP/1.0\r\n\r\n");
      if (listener.ReadHeader(1s)) {
        joins.fetch_add(1);
      }
    }
  });
  swarm.Pump(2s);
  swarm.ResetCounts();
  const int joins_before = joins.load();
  const double cpu_before = server.CpuSeconds();
  swarm.Pump(kWindow);
  const double cpu = server.CpuSeconds() - cpu_before;
  const int joined = joins.load() - joins_before;
  churning.store(false);
  churn.join();

  const double seconds = std::chrono::duration<double>(kWindow).count();
  // Several changes in every second of the window, however busy the machine.
  EXPECT_GE(joined, seconds * 2) << "the client did not join often enough to show anything";
  EXPECT_EQ(swarm.closed(), 0) << "the server ended polls";
  // About once a second: the window's seconds, and one for an answer that fell on its edge.
  EXPECT_LE(swarm.MostAnswers(), static_cast<int>(seconds) + 1)
      << "a poll answered more often than once a second";
  EXPECT_GE(swarm.FewestAnswers(), 1) << "a poll missed the news of the changes";
  EXPECT_NE(swarm.LastBody().find("\"mount\":\"/live\""), std::string::npos) << swarm.LastBody();
  EXPECT_LE(cpu, kMostCpuSeconds) << swarm.TotalAnswers() << " answers to " << kPolls
                                  << " polls in " << seconds << " s";
  std::printf("[ figures  ] %.2f s of CPU in %.0f s for %d polls: %ld answers (%.2f a poll a "
              "second), %d joins\n",
              cpu, seconds, kPolls, swarm.TotalAnswers(),
              static_cast<double>(swarm.TotalAnswers()) / kPolls / seconds, joined);
}

} // namespace
