// The thread pool's stop with directory entries on it: it ends promptly when a directory no
// longer answers, and after a burst of restarts of a publication. The pool stops once per
// process, so each case runs in a forked copy of this test process, with the real clock.

#include <chrono>
#include <iostream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/Config.h"
#include "core/ThreadPool.h"
#include "directory/ShoutcastYP.h"
#include "directory/YellowPage.h"
#include "support/DirectoryTestSupport.h"
#include "support/ForkedRun.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;
using testsupport::FakeDirectory;
using testsupport::IcecastAnswers;
using testsupport::ListedMount;

// The pool's stop with one silent directory takes two request time-outs at most (one before
// the stop, one during it); SocketTimeout is 1 s here.
constexpr auto kPromptStop = 8s;

// Runs `scenario` in a forked process; it answers 0 when every check held.
void RunScenario(const std::function<int()>& scenario) {
  testsupport::TempDir dir;
  const auto result = testsupport::RunForked(scenario, dir.path(), "", 30s);
  EXPECT_TRUE(result.finished) << "the scenario hung";
  EXPECT_EQ(result.status, 0);
}

std::string LastAction(FakeDirectory& directory) {
  const auto seen = directory.Requests();
  return seen.empty() ? std::string() : testsupport::ActionOf(seen.back());
}

void StartPool() {
  Config::Get("ThreadPool", true)->SetValue("4");
  Config::Get("SocketTimeout", true)->SetValue("1");
  ThreadPool::Start();
}

// A running pool and a mount at /live with one Icecast-style directory, which the test may
// make answer otherwise.
struct IcecastListing {
  IcecastListing() { StartPool(); }
  // Connects the source; false when the mount was not listed in time.
  bool Listed() {
    listed.Connect();
    return Eventually([&] { return listed.Entry()->Listed(); });
  }

  IcecastAnswers answers;
  FakeDirectory directory{answers.Handler()};
  ListedMount listed{"/live", 1, {{"Directory", directory.Url("/yp")}}};
};

// Stops the pool as the server's stop does, after the mounts; answers whether that was prompt.
bool StopPoolPromptly() {
  const auto began = std::chrono::steady_clock::now();
  ThreadPool::WaitForStop();
  const auto took = std::chrono::steady_clock::now() - began;
  if (took > kPromptStop) {
    std::cerr << "the pool took "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms"
              << std::endl;
    return false;
  }
  return true;
}

TEST(PublicationPool, AnIcecastDirectoryThatFallsSilentDoesNotHoldTheStop) {
  RunScenario([] {
    IcecastListing listing;
    if (!listing.Listed()) {
      return 1;
    }
    listing.answers.Set("remove", FakeDirectory::Silence());
    listing.listed.Disconnect();
    if (!Eventually([&] { return LastAction(listing.directory) == "remove"; })) {
      return 2;
    }
    return StopPoolPromptly() ? 0 : 3;
  });
}

TEST(PublicationPool, ASilentDirectoryDuringTheStopDoesNotHoldIt) {
  RunScenario([] {
    IcecastListing listing;
    listing.answers.Set("touch", FakeDirectory::Silence());
    listing.answers.Set("remove", FakeDirectory::Silence());
    // The first touch hangs; the pool is stopped while the mount is still listed.
    if (!listing.Listed() || !listing.directory.WaitForRequests(2, 5s)) {
      return 1;
    }
    return StopPoolPromptly() ? 0 : 2;
  });
}

TEST(PublicationPool, TheStopDelistsFromAShoutcastDirectoryThatThenFallsSilent) {
  RunScenario([] {
    StartPool();
    FakeDirectory directory([](const FakeDirectory::Seen& seen) {
      if (seen.target.rfind("/addsrv", 0) == 0) {
        return FakeDirectory::ShoutcastBody("icy-response: ack\nicy-id: 5\nicy-tchfrq: 5\n");
      }
      return FakeDirectory::Silence();
    });
    ShoutcastYP::SetDirectory("127.0.0.1", static_cast<std::uint16_t>(directory.port()));
    ListedMount listed("/live", 1, {{"Directory", directory.Url("/")}, {"UserMax", "10"}});
    listed.Connect();
    if (!Eventually([&] { return listed.Entry()->Listed(); })) {
      return 1;
    }
    // The mount is still on the air when the pool stops: its entry sends the remove.
    if (!StopPoolPromptly()) {
      return 2;
    }
    const auto seen = directory.Requests();
    return seen.size() == 2 && seen[1].target == "/remsrv?id=5&p=8000" ? 0 : 3;
  });
}

TEST(PublicationPool, RestartsInQuickSuccessionLeaveEachEntryOnThePoolOnce) {
  RunScenario([] {
    IcecastListing listing;
    if (!listing.Listed()) {
      return 1;
    }
    // Each change of UserMax stops the publication and starts it again at once.
    for (int n = 1; n <= 50; ++n) {
      listing.listed.mount->SetMaxReceivers(n);
      if (n % 10 == 0) {
        std::this_thread::sleep_for(5ms);
      }
    }
    listing.listed.Disconnect();
    if (!Eventually([&] { return !listing.listed.Entry()->Listed(); })) {
      std::cerr << "still listed, status " << listing.listed.Entry()->Status() << std::endl;
      return 2;
    }
    // An entry left twice on the pool's list would keep the pool from ever ending.
    return StopPoolPromptly() ? 0 : 3;
  });
}

} // namespace
