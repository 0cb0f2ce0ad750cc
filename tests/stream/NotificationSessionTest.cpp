#include "stream/NotificationSession.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>

#include "outgoing/API.h"
#include "stream/Mount.h"
#include "support/CapturePeer.h"
#include "support/ConfigTestSupport.h"
#include "support/MountTestSupport.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;

NotificationSession::Calls Listener() {
  NotificationSession::Calls calls;
  calls.add_address = "http://127.0.0.1:9/add";
  calls.user = "hook";
  calls.password = "secret";
  calls.mount = "/live";
  calls.client = "c1";
  calls.listener_user = "ann";
  calls.pass_md5 = "8fe4c11451281c094a6578e6ddbf5eed";
  calls.ip = "127.0.0.8";
  calls.agent = "Player";
  return calls;
}

std::string Body(const std::string& request) {
  const std::size_t end = request.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : request.substr(end + 4);
}

const std::string kRemovePrefix =
    "action=listener_remove&server=localhost&port=8000&client=c1&mount=%2Flive&user=ann&"
    "pass=8fe4c11451281c094a6578e6ddbf5eed&duration=";

class NotificationSessionTest : public ::testing::Test {
protected:
  void SetUp() override { testsupport::ResetConfigTree(); }
  void TearDown() override { testsupport::ResetConfigTree(); }
};

// The first release counts, with its own recipient and duration; a second one and the
// destructor send nothing, also when the first had no address to send to.
TEST_F(NotificationSessionTest, OnlyTheFirstReleaseCounts) {
  testsupport::CapturePeer peer;
  const NotificationSession::Recipient to{peer.Url("/remove"), "hook", "secret"};
  {
    NotificationSession session({}, Listener(), time(nullptr));
    session.Release(to, 42);
    session.Release(to, 7);
  }
  {
    NotificationSession session({}, Listener(), time(nullptr));
    session.Release({}, 5);
    session.Release(to, 6);
  }
  API::WaitForStop();
  const std::string remove = peer.Next(0ms);
  EXPECT_EQ(remove.rfind("POST /remove HTTP/1.0\r\n", 0), 0u) << remove;
  EXPECT_NE(remove.find("Authorization: Basic aG9vazpzZWNyZXQ=\r\n"), std::string::npos);
  EXPECT_EQ(Body(remove), kRemovePrefix + "42");
  EXPECT_EQ(peer.Next(0ms), "") << "released once";
}

// A session that ends without a release is released by its destructor to what its mount says
// then, with the seconds since it began counting; a mount that is gone has no address.
TEST_F(NotificationSessionTest, TheDestructorReleasesToItsMountsSettingsOfNow) {
  testsupport::CapturePeer peer;
  auto group = testsupport::AddSourceGroup(
      "1", {{"NotifyListenerRemove", peer.Url("/old")}, {"NotifyUser", "old"}});
  auto mount = std::make_shared<Mount>("/live", 1, group);
  const time_t began = time(nullptr) - 30;
  auto session = std::make_unique<NotificationSession>(mount, Listener(), began);
  group->GetChild("NotifyListenerRemove", true)->SetValue(peer.Url("/new"));
  group->GetChild("NotifyUser", true)->SetValue("hook");
  group->GetChild("NotifyPass", true)->SetValue("secret");
  session.reset();
  const auto counted = static_cast<long>(difftime(time(nullptr), began));

  auto orphan = std::make_unique<NotificationSession>(mount, Listener(), began);
  mount.reset();
  orphan.reset();
  API::WaitForStop();
  const std::string remove = peer.Next(0ms);
  EXPECT_EQ(remove.rfind("POST /new HTTP/1.0\r\n", 0), 0u) << remove;
  EXPECT_NE(remove.find("Authorization: Basic aG9vazpzZWNyZXQ=\r\n"), std::string::npos);
  const std::string body = Body(remove);
  ASSERT_EQ(body.rfind(kRemovePrefix, 0), 0u) << body;
  const long duration = std::stol(body.substr(kRemovePrefix.size()));
  EXPECT_GE(duration, 30);
  EXPECT_LE(duration, counted);
  EXPECT_EQ(peer.Next(0ms), "") << "the orphan's mount is gone";
}

} // namespace
