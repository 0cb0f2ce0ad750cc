// A relay tree of four server processes, each on its own loopback address: an origin fed by
// ffmpeg, two edges relaying it with an account, an edge of an edge. Listeners on every edge
// get the origin's audio byte for byte and each title change in ICY blocks; a real player plays
// the deepest edge; each edge lists itself in a directory as its Public setting says; the relay
// account's password shows in no log.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/DirectoryTestSupport.h"
#include "support/FakeDirectory.h"
#include "support/FaultLoad.h"
#include "support/MediaFixtures.h"
#include "support/RelayTree.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::FakeDirectory;
using testsupport::PlayingListener;
using testsupport::RelayTree;
using testsupport::WaitFor;

constexpr auto kTitleWait = 15s;
// Audio compared between the origin and each edge: about a second of the stream, taken well
// after each listener's burst.
constexpr std::size_t kWindow = 16384;
constexpr std::size_t kAudioWanted = 10 * kWindow;

TEST(RelayTree, EveryEdgeCarriesTheOriginsAudioAndTitles) {
  if (!testsupport::HaveMedia() || !testsupport::HaveProgram("mpg123")) {
    GTEST_SKIP() << "ffmpeg or mpg123 is missing";
  }
  // A directory for each of the first two edges. The origin's mount is for accounts only, so it
  // tells its relays that the stream is not public: the first edge, whose mount follows that,
  // stays unlisted; the second lists its mount all the same.
  testsupport::IcecastAnswers answers;
  FakeDirectory follows(answers.Handler());
  FakeDirectory always(answers.Handler());
  RelayTree tree(
      {"SourceDirectory1=" + follows.Url("/cgi-bin/yp-cgi") + "\n",
       "SourceDirectory1=" + always.Url("/cgi-bin/yp-cgi") + "\nSourcePublic1=Always\n"});
  ASSERT_EQ(tree.Trouble(), "");

  // Each server sees the others by their own addresses: the origin both edges with the relay
  // account, the first edge its own edge.
  const std::string origin_log = tree.origin().EventLog();
  for (const char* edge : {"127.0.0.3", "127.0.0.4"}) {
    EXPECT_NE(origin_log.find(std::string("<") + edge + "> Connection Opened [U: relay]"),
              std::string::npos)
        << origin_log;
  }
  EXPECT_NE(tree.edge(0).EventLog().find("<127.0.0.5> Connection Opened [U: Anonymous]"),
            std::string::npos)
      << tree.edge(0).EventLog();
  EXPECT_NE(tree.edge(2).EventLog().find("<127.0.0.3> Relay Connected (A: 127.0.0.5)"),
            std::string::npos)
      << tree.edge(2).EventLog();

  PlayingListener at_origin(tree.origin().host(), tree.origin().port(), "/live",
                            RelayTree::kFanAuthorization);
  ASSERT_TRUE(at_origin.WaitForHeader(10s)) << at_origin.Header();
  std::vector<std::unique_ptr<PlayingListener>> at_edges;
  for (int e = 0; e < RelayTree::kEdges; ++e) {
    at_edges.push_back(
        std::make_unique<PlayingListener>(tree.edge(e).host(), tree.edge(e).port(), "/live"));
    ASSERT_TRUE(at_edges.back()->WaitForHeader(10s)) << at_edges.back()->Header();
    EXPECT_NE(at_edges.back()->Header().find("icy-name:Origin Live"), std::string::npos)
        << at_edges.back()->Header();
  }

  const std::vector<std::string> titles{"First Light", "Second Wind"};
  for (const std::string& title : titles) {
    ASSERT_TRUE(tree.SetTitle(title));
    EXPECT_TRUE(at_origin.WaitForTitle(title, kTitleWait));
    for (int e = 0; e < RelayTree::kEdges; ++e) {
      EXPECT_TRUE(at_edges[static_cast<std::size_t>(e)]->WaitForTitle(title, kTitleWait))
          << tree.edge(e).host();
    }
  }
  EXPECT_EQ(at_origin.Titles(), titles);

  // A real player on the deepest edge.
  testsupport::TempDir out;
  int status = -1;
  testsupport::Run("timeout 20 mpg123 -q -n 40 -w " + out.file("edge.wav") + " " +
                       tree.edge(2).Url("/live") + " 2>&1",
                   &status);
  EXPECT_EQ(status, 0);
  // 40 stereo frames of 1152 16-bit samples.
  EXPECT_GE(testsupport::ReadFile(out.file("edge.wav")).size(), 40u * 1152 * 4);

  ASSERT_TRUE(WaitFor(
      [&] {
        for (const auto& listener : at_edges) {
          if (listener->Audio().size() < kAudioWanted) {
            return false;
          }
        }
        return true;
      },
      20s));
  const std::string origin_audio = at_origin.Audio();
  for (int e = 0; e < RelayTree::kEdges; ++e) {
    SCOPED_TRACE(tree.edge(e).host());
    PlayingListener& listener = *at_edges[static_cast<std::size_t>(e)];
    EXPECT_EQ(listener.Titles(), titles);
    EXPECT_FALSE(listener.Closed());
    const std::string audio = listener.Audio();
    std::size_t frames = 0;
    EXPECT_TRUE(testsupport::Mp3FramesIntact(audio, &frames));
    // The same bytes as the origin's: a recent second of the edge's stream is one the origin's
    // listener heard too (it joined first and the edges lag behind it).
    const std::string window = audio.substr(audio.size() - 3 * kWindow, kWindow);
    EXPECT_NE(origin_audio.find(window), std::string::npos);
  }

  ASSERT_TRUE(always.WaitForRequests(1, 10s)) << tree.edge(1).EventLog();
  const FakeDirectory::Seen added = always.Requests().front();
  EXPECT_EQ(testsupport::ActionOf(added), "add");
  EXPECT_EQ(added.body.rfind("action=add&sn=Origin+Live&", 0), 0u) << added.body;
  EXPECT_EQ(follows.connections(), 0);

  const std::string logs = tree.StopAndCollectLogs();
  EXPECT_NE(logs.find("> Relay Connected (A: 127.0.0.4)"), std::string::npos) << logs;
  EXPECT_EQ(logs.find(RelayTree::kRelayPassword), std::string::npos) << logs;
  EXPECT_EQ(logs.find(RelayTree::kRelayCredentials64), std::string::npos) << logs;
}

} // namespace
