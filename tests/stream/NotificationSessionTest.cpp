#include "stream/NotificationSession.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>

#include "server/API.h"
#include "support/CapturePeer.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;

NotificationSession::Calls CallsTo(const std::string& remove_address) {
  NotificationSession::Calls calls;
  calls.add_address = "http://127.0.0.1:9/add";
  calls.remove_address = remove_address;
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

// The first release sends, with its own duration; a second and the destructor send nothing.
TEST(NotificationSessionTest, OnlyTheFirstReleaseSends) {
  testsupport::CapturePeer peer;
  {
    auto session = NotificationSession::Begin(CallsTo(peer.Url("/remove")), time(nullptr));
    ASSERT_TRUE(session);
    session->Release(42);
    session->Release(7);
  }
  API::WaitForStop();
  const std::string remove = peer.Next(0ms);
  EXPECT_EQ(remove.rfind("POST /remove HTTP/1.0\r\n", 0), 0u) << remove;
  EXPECT_NE(remove.find("Authorization: Basic aG9vazpzZWNyZXQ=\r\n"), std::string::npos);
  EXPECT_EQ(Body(remove), kRemovePrefix + "42");
  EXPECT_EQ(peer.Next(0ms), "") << "released once";
}

// A session that ends without a release is released by its destructor, with the seconds since
// it began counting.
TEST(NotificationSessionTest, TheDestructorReleasesWithTheSecondsSinceItsStart) {
  testsupport::CapturePeer peer;
  const time_t began = time(nullptr) - 30;
  NotificationSession::Begin(CallsTo(peer.Url("/remove")), began).reset();
  const auto counted = static_cast<long>(difftime(time(nullptr), began));
  API::WaitForStop();
  const std::string body = Body(peer.Next(0ms));
  ASSERT_EQ(body.rfind(kRemovePrefix, 0), 0u) << body;
  const long duration = std::stol(body.substr(kRemovePrefix.size()));
  EXPECT_GE(duration, 30);
  EXPECT_LE(duration, counted);
}

// Without a listener-remove address nothing is owed, and no session is kept.
TEST(NotificationSessionTest, NoSessionWithoutARemoveAddress) {
  EXPECT_EQ(NotificationSession::Begin(CallsTo(""), time(nullptr)), nullptr);
}

} // namespace
