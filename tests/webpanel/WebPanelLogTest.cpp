// The live event log: the page with its scrolling frame, and the open-ended tail that first
// sends the recent lines and then every new one, one subscription per tail, until the client
// goes.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>

#include "core/Log.h"
#include "process/Hooks.h"
#include "server/UserManagement.h"
#include "stream/MountList.h"
#include "support/ConfigTestSupport.h"
#include "support/EventLogTap.h"
#include "support/PanelExchange.h"
#include "support/TestSupport.h"
#include "webpanel/WebPanel.h"

namespace {

using namespace std::chrono_literals;
using testsupport::PanelExchange;
using testsupport::PanelRequest;

// Drives a panel object directly, with no server loop: each test builds a PanelExchange from the
// request text, calls ProcessRequest and compares its result with the bytes that Received hands
// over. HANDLED means the answer is finished; PENDING means the tail stays open and the same panel
// has to be called again for more. Lines written with LogWrite pass through the log thread, so a
// test waits for them instead of expecting them at once. The requests log in with the account that
// SetUp adds.
class WebPanelLogTest : public ::testing::Test {
protected:
  // SIGPIPE ends the process by default, so it is ignored before a test can close a peer.
  void SetUp() override {
    // A tail whose client went writes into a closed connection.
    signal(SIGPIPE, SIG_IGN);
    Hooks::Install(); // the user registry sees the mount registry
    testsupport::ResetConfigTree();
    MountList::Init();
    auto admin = UserList::Add("admin", "pw");
    admin->SetGroup(User::UserGroup::ADMINISTRATOR);
    admin->AddProperty(-1, "*", User::RequestProperty::ALL);
  }
  // Accounts and mounts live in process-wide registries, so what SetUp added is taken out again
  // before the next test.
  void TearDown() override {
    UserList::Remove("admin");
    MountList::WaitForStop();
    testsupport::ResetConfigTree();
  }

  // Runs no pass itself: a tail has sent nothing until the caller's first ProcessRequest. The
  // pointer lets a test destroy one exchange, and its panel with it, while others go on.
  static std::unique_ptr<PanelExchange> Tail(const char* method = "GET") {
    return std::make_unique<PanelExchange>(PanelRequest(method, "/admin/tail/log", "admin", "pw"));
  }
  // Passes of a pending tail until what it sent holds `text`; everything sent meanwhile.
  static std::string PassUntil(PanelExchange& tail, const std::string& text) {
    std::string received;
    // The search covers all text gathered so far, so a line split over two passes is still found.
    // After 5 seconds without it the text so far is returned, and the caller's own check fails.
    testsupport::WaitFor(
        [&] {
          // The lambda returns a value, so EXPECT is used; ASSERT works only in functions
          // returning void.
          EXPECT_EQ(tail.panel->ProcessRequest(), WebPanel::PENDING);
          received += tail.Received();
          return received.find(text) != std::string::npos;
        },
        5s);
    return received;
  }

  testsupport::EventLogTap tap_; // keeps the log thread running
};

TEST_F(WebPanelLogTest, PageFramesTheTailAndScrollsIt) {
  PanelExchange ex(PanelRequest("GET", "/admin/log", "admin", "pw"));
  // Written before the page is built, so the last check can tell that the page carries no log
  // lines itself.
  LogWrite(Log::Level::NORMAL) << "a line that only the tail shows" << std::endl;
  ASSERT_EQ(ex.panel->ProcessRequest(), WebPanel::HANDLED);
  const std::string page = ex.Received();
  EXPECT_EQ(testsupport::StatusLine(page), "HTTP/1.0 200 OK");
  EXPECT_NE(
      page.find("<title>Quillmoor Multimedia Server - Quillmoor Administration - Log</title>"),
      std::string::npos);
  EXPECT_NE(page.find("Event Log:<iframe src=\"/admin/tail/log\" width=\"100%\" height=\"100%\" "
                      "id=\"log_window\" style=\"margin: 0 auto; display: block;\"></iframe></h2>"),
            std::string::npos);
  // The ready handler sits in the head after the alert script; the scroller in the body.
  const std::size_t alert = page.find("function toggle(");
  const std::size_t ready = page.find("document.onreadystatechange");
  const std::size_t head_end = page.find("</head>");
  const std::size_t scroller = page.find("function pageScroll()");
  EXPECT_LT(alert, ready);
  EXPECT_LT(ready, head_end);
  EXPECT_LT(head_end, scroller);
  EXPECT_NE(page.find("setTimeout(pageScroll, 10)"), std::string::npos);
  EXPECT_EQ(page.find("a line that only the tail shows"), std::string::npos);
}

TEST_F(WebPanelLogTest, TailSendsRecentLinesThenNewOnes) {
  LogWrite(Log::Level::NORMAL) << "before the tail" << std::endl;
  // Waits until the line is through the log thread; otherwise it could reach the tail later as a
  // new line instead of among the recent ones.
  ASSERT_NE(tap_.WaitForLine("before the tail", 5s), "");
  auto tail = Tail();
  ASSERT_EQ(tail->panel->ProcessRequest(), WebPanel::PENDING);
  const std::string first = tail->Received();
  const std::string head = testsupport::HeaderBlock(first);
  EXPECT_EQ(testsupport::StatusLine(first), "HTTP/1.0 200 OK");
  EXPECT_NE(head.find("\r\nContent-Type: text/plain; charset=UTF-8\r\n"), std::string::npos);
  EXPECT_NE(head.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos);
  // An open-ended answer has no length to announce.
  for (const char* absent : {"Content-Length", "Cache-Control", "Pragma", "Expires"}) {
    EXPECT_EQ(head.find(absent), std::string::npos) << absent;
  }
  const std::string recent = testsupport::Body(first);
  EXPECT_NE(recent.find("] before the tail\r\n"), std::string::npos) << recent;
  EXPECT_EQ(recent.substr(recent.size() - 2), "\r\n");

  EXPECT_EQ(tail->panel->ProcessRequest(), WebPanel::PENDING);
  EXPECT_EQ(tail->Received(), "") << "nothing new, nothing sent";
  // The tag must arrive unchanged, because the tail is plain text and is not escaped for HTML.
  LogWrite(Log::Level::NORMAL) << "after the tail <b>" << std::endl;
  const std::string later = PassUntil(*tail, "after the tail");
  EXPECT_NE(later.find("] after the tail <b>\r\n"), std::string::npos) << later;
  EXPECT_EQ(later.find("before the tail"), std::string::npos) << "each line once";
}

TEST_F(WebPanelLogTest, EachTailHasItsOwnSubscriptionUntilTheClientGoes) {
  auto one = Tail();
  auto two = Tail();
  ASSERT_EQ(one->panel->ProcessRequest(), WebPanel::PENDING);
  ASSERT_EQ(two->panel->ProcessRequest(), WebPanel::PENDING);
  // Read after the first pass, by which time the tail holds its subscription.
  const int first_id = one->panel->log_receiver_id;
  EXPECT_GE(first_id, 0);
  EXPECT_NE(two->panel->log_receiver_id, first_id);

  // The client goes; the next line cannot be sent and ends the tail.
  one->ClosePeer();
  LogWrite(Log::Level::NORMAL) << "for nobody" << std::endl;
  // Starts as PENDING so that a wait that runs out fails the check below.
  int result = WebPanel::PENDING;
  testsupport::WaitFor(
      [&] {
        result = one->panel->ProcessRequest();
        return result == WebPanel::HANDLED;
      },
      5s);
  EXPECT_EQ(result, WebPanel::HANDLED);
  // Destroying the panel gives the subscription back; from then on its identifier is unknown and
  // QueryLog throws.
  one.reset();
  EXPECT_THROW(Log::QueryLog(first_id, Log::LogType::EVENT_LOG), std::out_of_range)
      << "the released panel withdrew its subscription";

  auto three = Tail();
  ASSERT_EQ(three->panel->ProcessRequest(), WebPanel::PENDING);
  EXPECT_EQ(three->panel->log_receiver_id, first_id) << "the lowest free identifier";
  // The second tail still gets the line that ended the first one.
  EXPECT_NE(PassUntil(*two, "for nobody").find("for nobody"), std::string::npos);
}

TEST_F(WebPanelLogTest, HeadGetsTheHeaderAlone) {
  // With HEAD the tail does not stay open: the first pass already returns HANDLED.
  auto tail = Tail("HEAD");
  EXPECT_EQ(tail->panel->ProcessRequest(), WebPanel::HANDLED);
  const std::string answer = tail->Received();
  EXPECT_EQ(testsupport::StatusLine(answer), "HTTP/1.0 200 OK");
  EXPECT_EQ(testsupport::Body(answer), "");
}

} // namespace
