#include "stream/Mount.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/Config.h"
#include "core/OSTools.h"
#include "outgoing/API.h"
#include "packet/MediaReader.h"
#include "server/Request.h"
#include "server/Socket.h"
#include "server/UserManagement.h"
#include "stream/ListenerAdmission.h"
#include "stream/MountList.h"
#include "stream/Receiver.h"
#include "stream/Source.h"
#include "support/CapturePeer.h"
#include "support/ConfigTestSupport.h"
#include "support/MountStatsPeer.h"
#include "support/MountTestSupport.h"
#include "support/NotifyPeer.h"
#include "support/ReceiverStreamPeer.h"
#include "support/ReceiverTestPeer.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using State = Mount::RegisterState;
using Peer = ReceiverTestPeer;
using StreamPeer = ReceiverStreamPeer;

// The receivers' clock stands still, so that a listener's connected time is what the test makes
// it (ReceiverTestPeer::Age) and no second boundary falls between two steps.
time_t StoppedClock() { return 1700000000; }

// A listener connected from `from_ip` (any 127.0.0.0/8 address reaches a loopback listener),
// whose request has been read from `header`.
class Listener {
public:
  Listener(const std::string& from_ip, const std::string& header) {
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    listen(lfd, 1);
    socklen_t len = sizeof(addr);
    getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
    client_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from_ip.c_str(), &local.sin_addr);
    bind(client_, reinterpret_cast<sockaddr*>(&local), sizeof(local));
    connect(client_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    int fd = accept(lfd, nullptr, nullptr);
    close(lfd);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
    receiver = std::make_shared<Receiver>(std::make_shared<Socket>(fd), &StoppedClock);
    ::send(client_, header.data(), header.size(), MSG_NOSIGNAL);
    auto request = Peer::CurrentRequest(*receiver);
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (!request->Complete() && std::chrono::steady_clock::now() < deadline) {
      request->ReadRequest();
    }
  }
  ~Listener() { close(client_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Asks `mount` to admit the listener as its pass does, and once the queued call (if any) has
  // answered, registers it there.
  State Register(Mount& mount) {
    const State early = admission->Ask(mount.shared_from_this(), receiver);
    if (early != State::ACCEPTED) {
      return early;
    }
    EXPECT_TRUE(testsupport::WaitFor([&] { return !admission->Asking(); }, 10s));
    return admission->Register(receiver);
  }
  // Leaves `mount`, where the listener is counted if it is counted anywhere.
  void Leave(Mount& mount) {
    const std::shared_ptr<Mount>& counted = admission->CountedOn();
    EXPECT_TRUE(!counted || counted.get() == &mount);
    admission->Leave(receiver);
  }
  // Decided, as a pass would find it.
  static bool Decided(const std::shared_ptr<Mount::AdmissionTicket>& ticket) {
    return testsupport::WaitFor(
        [&] { return ticket->GetState() != Mount::AdmissionTicket::State::ASKING; }, 10s);
  }

  std::shared_ptr<Receiver> receiver;
  // The listener's admission and what it owes, as its receiver keeps them.
  std::unique_ptr<ListenerAdmission> admission = std::make_unique<ListenerAdmission>();

private:
  int client_ = -1;
};

std::string Get(const std::string& extra = "") {
  return "GET /live HTTP/1.0\r\nUser-Agent: Tester/1.0\r\n" + extra + "\r\n";
}

// A reader whose history the test writes.
class HistoryReader : public MediaReader {
public:
  void At(time_t second, unsigned int bytes) { set_transfer_diff_at(second, bytes); }
};

// A source with a given reader and connect time, whose events the test raises.
class RatedSource : public Source {
public:
  RatedSource(std::shared_ptr<MediaReader> input, time_t connected_at) {
    reader = std::move(input);
    connect_time = connected_at;
    details.content_type = "audio/mpeg";
  }
  void Connect() { EventConnected(); }
  void Disconnect() { EventDisconnected(); }
};

class MountAdmissionTest : public ::testing::Test {
protected:
  void SetUp() override { testsupport::ResetConfigTree(); }
  void TearDown() override {
    UserList::GetBanUser()->RemoveMount(-1);
    testsupport::ResetConfigTree();
  }
  std::shared_ptr<Mount> MakeMount(const testsupport::KeyValues& values) {
    return std::make_shared<Mount>("/live", 1, testsupport::AddSourceGroup("1", values));
  }
  bool HasLine(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& line : lines) {
      if (line.find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
  testsupport::LogMessages log_;
};

TEST_F(MountAdmissionTest, LimitsAndBanDecideInTheirOrder) {
  struct Case {
    const char* what;
    testsupport::KeyValues settings;
    int earlier_from_same_address;
    bool banned;
    std::string header;
    State expected;
    const char* line;
  };
  const Case cases[] = {
      {"no limits",
       {},
       0,
       false,
       Get(),
       State::ACCEPTED,
       "> Connection Opened [U: Anonymous] (A: 127.0.0.1:"},
      {"UserMax 0 refuses everyone",
       {{"UserMax", "0"}},
       0,
       false,
       Get(),
       State::FULL,
       " Full [U: "},
      {"UserMax -1 is no limit", {{"UserMax", "-1"}}, 3, false, Get(), State::ACCEPTED, "[L: 4]"},
      {"the third from one address",
       {{"IPUserMax", "2"}},
       2,
       false,
       Get(),
       State::FULL,
       " IP Full [U: Anonymous] (A: 127.0.0.1:"},
      {"IPUserMax 0 is no limit", {{"IPUserMax", "0"}}, 2, false, Get(), State::ACCEPTED, "[L: 3]"},
      {"a ban wins over a full mount",
       {{"UserMax", "0"}},
       0,
       true,
       Get(),
       State::BANNED,
       "> Banned [U: Anonymous] (A: 127.0.0.1:"},
      {"FLV when only FLV is acceptable",
       {},
       0,
       false,
       Get("Accept: video/x-flv\r\n"),
       State::ACCEPTED_FLV,
       "Connection Opened"},
      {"the content type acceptable",
       {},
       0,
       false,
       Get("Accept: application/*, video/x-flv\r\n"),
       State::ACCEPTED,
       "Connection Opened"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto mount = MakeMount(c.settings);
    if (c.banned) {
      UserList::GetBanUser()->AddProperty(1, "127.0.0.9", User::RequestProperty::IP);
    }
    std::vector<std::unique_ptr<Listener>> earlier;
    for (int i = 0; i < c.earlier_from_same_address; ++i) {
      earlier.push_back(std::make_unique<Listener>("127.0.0.9", Get()));
      ASSERT_EQ(earlier.back()->Register(*mount), State::ACCEPTED);
    }
    log_.Take();
    const std::uint64_t tune_ins = mount->TuneIns();
    Listener newcomer("127.0.0.9", c.header);
    EXPECT_EQ(newcomer.Register(*mount), c.expected);
    EXPECT_TRUE(HasLine(log_.Take(), c.line));
    const bool admitted = c.expected == State::ACCEPTED || c.expected == State::ACCEPTED_FLV;
    EXPECT_EQ(mount->TuneIns(), tune_ins + (admitted ? 1 : 0)) << "a refusal counts nothing";
    EXPECT_EQ(mount->ReceiverSize(), earlier.size() + (admitted ? 1 : 0));
    for (auto& listener : earlier) {
      listener->Leave(*mount);
    }
    if (admitted) {
      newcomer.Leave(*mount);
    }
    UserList::GetBanUser()->RemoveMount(1);
    EXPECT_EQ(mount->ReceiverSize(), 0u);
  }
}

// A fallback that refuses a listener of another mount says so under its own path: the mount
// asked for admitted the listener.
TEST_F(MountAdmissionTest, AFallbacksRefusalNamesTheFallback) {
  struct Case {
    const char* what;
    testsupport::KeyValues settings;
    bool banned;
    const char* line;
  };
  const Case cases[] = {
      {"banned there", {}, true, "> Banned [U: Anonymous] (A: 127.0.0.1:"},
      {"not authorized there", {{"Auth", "true"}}, false, "> Not Authorized [U: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto fallback =
        std::make_shared<Mount>("/backup", 2, testsupport::AddSourceGroup("2", c.settings));
    if (c.banned) {
      UserList::GetBanUser()->AddProperty(2, "127.0.0.9", User::RequestProperty::IP);
    }
    Listener listener("127.0.0.9", Get());
    log_.Take();
    EXPECT_EQ(fallback->AdmitAsFallback(listener.receiver)->GetState(),
              Mount::AdmissionTicket::State::REFUSED);
    const std::vector<std::string> lines = log_.Take();
    ASSERT_TRUE(HasLine(lines, c.line)) << ::testing::PrintToString(lines);
    EXPECT_TRUE(HasLine(lines, "/backup) {UA: Tester/1.0}")) << ::testing::PrintToString(lines);
    EXPECT_FALSE(HasLine(lines, "/live)")) << ::testing::PrintToString(lines);
    UserList::GetBanUser()->RemoveMount(2);
  }
}

TEST_F(MountAdmissionTest, CountersFollowRegistrationAndRelease) {
  auto mount = MakeMount({});
  const std::uint64_t total = MountList::TotalReceivers();
  const std::uint64_t total_unique = MountList::TotalUniqueReceivers();
  Listener a("127.0.0.2", Get());
  Listener b("127.0.0.2", Get());
  Listener c("127.0.0.3", Get());
  for (auto* l : {&a, &b, &c}) {
    ASSERT_EQ(l->Register(*mount), State::ACCEPTED);
  }
  EXPECT_EQ(mount->ReceiverSize(), 3u);
  EXPECT_EQ(mount->UniqueReceivers(), 2u);
  EXPECT_EQ(mount->PeakReceivers(), 3u);
  EXPECT_EQ(MountList::TotalReceivers(), total + 3);
  EXPECT_EQ(MountList::TotalUniqueReceivers(), total_unique + 2);
  EXPECT_EQ(mount->FindReceiver(a.receiver->GetUUID()), a.receiver);
  EXPECT_EQ(mount->GetReceiverList().size(), 3u);

  log_.Take();
  a.Leave(*mount);
  EXPECT_EQ(mount->UniqueReceivers(), 2u) << "b is still there from the same address";
  EXPECT_TRUE(HasLine(log_.Take(), "<127.0.0.2> Connection Closed [U: Anonymous] [L: 2] {"));
  a.Leave(*mount);
  EXPECT_FALSE(HasLine(log_.Take(), "Error trying to unregister")) << "left once, counted nowhere";
  EXPECT_FALSE(mount->UnregisterReceiver(a.receiver));
  EXPECT_TRUE(HasLine(log_.Take(),
                      "<127.0.0.2> Error trying to unregister receiver on /live that is not "
                      "registered."));
  EXPECT_EQ(mount->ReceiverSize(), 2u) << "a second release changes nothing";
  b.Leave(*mount);
  c.Leave(*mount);
  EXPECT_EQ(mount->ReceiverSize(), 0u);
  EXPECT_EQ(mount->UniqueReceivers(), 0u);
  EXPECT_EQ(mount->PeakReceivers(), 3u);
  EXPECT_EQ(mount->TuneIns(), 3u);
  EXPECT_EQ(MountList::TotalReceivers(), total);
  EXPECT_EQ(MountList::TotalUniqueReceivers(), total_unique);
  EXPECT_TRUE(mount->GetReceiverList().empty()) << "the mount holds no receiver after release";
}

TEST_F(MountAdmissionTest, AverageConnectTimeCountsConnectionsOfAMinuteOrMore) {
  auto mount = MakeMount({});
  const int ages[] = {120, 60, 61, 59};
  const std::uint64_t expected[] = {120, 90, 80, 80};
  for (int i = 0; i < 4; ++i) {
    Listener l("127.0.0.1", Get());
    ASSERT_EQ(l.Register(*mount), State::ACCEPTED);
    Peer::Age(*l.receiver, ages[i]);
    l.Leave(*mount);
    EXPECT_EQ(mount->AvgConnectTime(), expected[i]) << "after a connection of " << ages[i];
  }
  EXPECT_EQ(mount->ConnectTimeSamples(), 3u);
}

TEST_F(MountAdmissionTest, ReserveTakesThePlaceOfTheLongestConnected) {
  auto mount = MakeMount({{"UserMax", "2"}});
  UserList::GetReserveUser()->AddProperty(1, "127.0.0.7", User::RequestProperty::IP);
  Listener older("127.0.0.4", Get());
  Listener oldest("127.0.0.5", Get());
  Listener fresh_vip("127.0.0.7", Get());
  ASSERT_EQ(older.Register(*mount), State::ACCEPTED);
  ASSERT_EQ(oldest.Register(*mount), State::ACCEPTED);

  // Connected for less than a second: no one can be picked.
  StreamPeer::SetVip(*fresh_vip.receiver, true);
  log_.Take();
  EXPECT_EQ(fresh_vip.Register(*mount), State::FULL);
  EXPECT_TRUE(HasLine(log_.Take(), "/live Reserve Full [U: "));

  Peer::Age(*older.receiver, 10);
  Peer::Age(*oldest.receiver, 30);
  EXPECT_EQ(fresh_vip.Register(*mount), State::ACCEPTED);
  EXPECT_TRUE(
      HasLine(log_.Take(), "<127.0.0.7> /live Kicking 127.0.0.5 to make room for new Reserve"));
  EXPECT_TRUE(StreamPeer::Kicked(*oldest.receiver));
  EXPECT_FALSE(StreamPeer::Kicked(*older.receiver));
  EXPECT_EQ(mount->ReceiverSize(), 3u) << "the kicked one stays until its own pass leaves";

  for (auto* l : {&older, &oldest, &fresh_vip}) {
    l->Leave(*mount);
  }
  UserList::GetReserveUser()->RemoveMount(1);
}

TEST_F(MountAdmissionTest, ReserveFullWhenEveryoneIsReserved) {
  auto mount = MakeMount({{"UserMax", "1"}});
  Listener first("127.0.0.4", Get());
  Listener second("127.0.0.5", Get());
  StreamPeer::SetVip(*first.receiver, true);
  StreamPeer::SetVip(*second.receiver, true);
  ASSERT_EQ(first.Register(*mount), State::ACCEPTED);
  Peer::Age(*first.receiver, 100);
  EXPECT_EQ(second.Register(*mount), State::FULL);
  EXPECT_FALSE(StreamPeer::Kicked(*first.receiver));
  first.Leave(*mount);
}

// Each row: the reply of the listener-add address and what the admission makes of it.
TEST_F(MountAdmissionTest, ListenerAddReplyDecidesOnAuthMounts) {
  struct Case {
    const char* what;
    bool auth;
    std::string reply_headers;
    State expected;
    std::uint64_t limit;
  };
  const Case cases[] = {
      {"admitted with a limit", true, "icecast-auth-user: 1\r\nicecast-auth-timelimit: 300\r\n",
       State::ACCEPTED, 300},
      {"an unreadable limit", true, "icecast-auth-user: 1\r\nicecast-auth-timelimit: abc\r\n",
       State::ACCEPTED, 0},
      {"a value other than 1", true, "icecast-auth-user: true\r\n", State::NOT_AUTHORIZED, 0},
      {"no header at all", true, "", State::NOT_AUTHORIZED, 0},
      {"without Auth the reply is ignored", false, "icecast-auth-timelimit: 300\r\n",
       State::ACCEPTED, 0},
      // Read with a bound, a century: read whole, 2^64 + 1 would wrap to a limit of one second.
      {"a limit past 64 bits", true,
       "icecast-auth-user: 1\r\nicecast-auth-timelimit: 18446744073709551617\r\n", State::ACCEPTED,
       3153600000},
      {"a limit of forty digits", true,
       "icecast-auth-user: 1\r\nicecast-auth-timelimit: " + std::string(40, '9') + "\r\n",
       State::ACCEPTED, 3153600000},
      {"a limit just within the bound", true,
       "icecast-auth-user: 1\r\nicecast-auth-timelimit: 3153599999\r\n", State::ACCEPTED,
       3153599999},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::CapturePeer endpoint("HTTP/1.0 200 OK\r\n" + c.reply_headers + "\r\n");
    auto mount = MakeMount({{"Auth", c.auth ? "1" : "0"},
                            {"NotifyListenerAdd", endpoint.Url("/add")},
                            {"NotifyUser", "hook"},
                            {"NotifyPass", "secret"}});
    Listener l("127.0.0.6", Get());
    const State answer = l.Register(*mount);
    EXPECT_EQ(answer, c.expected);
    EXPECT_EQ(l.admission->TimeLimit(), c.limit);
    EXPECT_NE(endpoint.Next().find("Authorization: Basic aG9vazpzZWNyZXQ="), std::string::npos);
    if (answer == State::ACCEPTED) {
      l.Leave(*mount);
    }
  }
}

TEST_F(MountAdmissionTest, NotificationBodiesCarryOutsideTextsAsValues) {
  testsupport::CapturePeer endpoint;
  Config::Get("Hostname", true)->SetValue("radio %s.example");
  auto mount = MakeMount({{"NotifyListenerAdd", endpoint.Url("/add")},
                          {"NotifyListenerRemove", endpoint.Url("/remove")}});
  // An agent full of format directives must reach the endpoint as the same bytes.
  Listener l("127.0.0.6", "GET /live HTTP/1.0\r\nUser-Agent: Bad %n%s%x Agent\r\n"
                          "Authorization: Basic dXNlcjpwYXNz\r\n\r\n");
  ASSERT_EQ(l.Register(*mount), State::ACCEPTED);
  const std::string uuid(l.receiver->GetUUID());
  const std::string md5 = "1a1dc91c907325c69271ddf0c944bc72"; // of "pass"
  const std::string add = endpoint.Next();
  const std::string add_body = add.substr(add.find("\r\n\r\n") + 4);
  EXPECT_EQ(add_body, "action=listener_add&server=radio+%25s.example&port=8000&client=" + uuid +
                          "&mount=%2Flive&user=user&pass=" + md5 +
                          "&ip=127.0.0.6&agent=\"Bad+%25n%25s%25x+Agent\"");
  EXPECT_EQ(add.rfind("POST /add HTTP/1.0\r\n", 0), 0u);

  Peer::Age(*l.receiver, 42);
  l.Leave(*mount);
  const std::string remove = endpoint.Next();
  EXPECT_EQ(remove.substr(remove.find("\r\n\r\n") + 4),
            "action=listener_remove&server=radio+%25s.example&port=8000&client=" + uuid +
                "&mount=%2Flive&user=user&pass=" + md5 + "&duration=42");
}

// A listener that the listener-add call admitted and the mount then refuses leaves at once, so
// that the notified address counts it out again; one that the reply refused was never in; and
// on a mount without Auth, whose answer decides nothing, a listener the mount refuses costs no
// call at all.
TEST_F(MountAdmissionTest, RefusedAfterAnAdmittingCallIsReleasedAtOnce) {
  struct Case {
    const char* what;
    testsupport::KeyValues settings;
    std::string reply;
    State expected;
    bool called;
    bool released;
  };
  const Case cases[] = {
      {"admitted by the call, then the mount is full",
       {{"Auth", "1"}, {"UserMax", "0"}},
       "HTTP/1.0 200 OK\r\nicecast-auth-user: 1\r\n\r\n",
       State::FULL,
       true,
       true},
      {"refused by the reply",
       {{"Auth", "1"}},
       "HTTP/1.0 200 OK\r\nicecast-auth-user: 0\r\n\r\n",
       State::NOT_AUTHORIZED,
       true,
       false},
      {"without Auth, the mount is full",
       {{"UserMax", "0"}},
       "HTTP/1.0 200 OK\r\n\r\n",
       State::FULL,
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::CapturePeer endpoint(c.reply);
    testsupport::KeyValues settings = c.settings;
    settings.push_back({"NotifyListenerAdd", endpoint.Url("/add")});
    settings.push_back({"NotifyListenerRemove", endpoint.Url("/remove")});
    auto mount = MakeMount(settings);
    Listener l("127.0.0.6", Get());
    EXPECT_EQ(l.Register(*mount), c.expected);
    const std::string client = "&client=" + std::string(l.receiver->GetUUID()) + "&";
    if (c.called) {
      const std::string add = endpoint.Next();
      EXPECT_NE(add.find("POST /add "), std::string::npos);
      EXPECT_NE(add.find(client), std::string::npos) << add;
    }
    const std::string remove = endpoint.Next(c.released ? 5000ms : 300ms);
    if (c.released) {
      EXPECT_NE(remove.find("POST /remove "), std::string::npos) << remove;
      EXPECT_NE(remove.find("action=listener_remove&"), std::string::npos) << remove;
      EXPECT_NE(remove.find(client), std::string::npos) << remove;
    } else {
      EXPECT_EQ(remove, "");
    }
    l.Leave(*mount);
    EXPECT_EQ(endpoint.Next(300ms), "") << "never registered, so not released again";
  }
}

// A fallback with Auth asks its listener-add address through the notification queue: the ticket is
// ASKING until the reply decides, an admission carries the reply's time limit, and giving the
// ticket up makes the one listener-remove call it owes; a refusal owes none.
TEST_F(MountAdmissionTest, FallbackAdmissionIsAskedInTheQueueAndReleasedOnce) {
  struct Case {
    const char* what;
    std::string reply_headers;
    Mount::AdmissionTicket::State decided;
    std::uint64_t limit;
  };
  const Case cases[] = {
      {"admitted with a limit", "icecast-auth-user: 1\r\nicecast-auth-timelimit: 30\r\n",
       Mount::AdmissionTicket::State::ADMITTED, 30},
      {"refused", "icecast-auth-user: 0\r\n", Mount::AdmissionTicket::State::REFUSED, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::CapturePeer endpoint("HTTP/1.0 200 OK\r\n" + c.reply_headers + "\r\n");
    auto fallback = MakeMount({{"Auth", "1"},
                               {"NotifyListenerAdd", endpoint.Url("/add")},
                               {"NotifyListenerRemove", endpoint.Url("/remove")}});
    Listener l("127.0.0.6", Get("Authorization: Basic YW5uOnB3\r\n"));
    log_.Take();
    auto ticket = fallback->AdmitAsFallback(l.receiver);
    const std::string add = endpoint.Next();
    EXPECT_NE(add.find("action=listener_add&"), std::string::npos) << add;
    EXPECT_NE(add.find("&mount=%2Flive&user=ann&"), std::string::npos) << add;
    ASSERT_TRUE(testsupport::WaitFor(
        [&] { return ticket->GetState() != Mount::AdmissionTicket::State::ASKING; }, 5s));
    EXPECT_EQ(ticket->GetState(), c.decided);
    EXPECT_EQ(ticket->TimeLimit(), c.limit);
    EXPECT_EQ(fallback->ReceiverSize(), 0u) << "counted on its own mount only";
    if (c.decided == Mount::AdmissionTicket::State::REFUSED) {
      EXPECT_NE(log_.WaitForLine("> Not Authorized [U: ann] (A: 127.0.0.1:", 5s), "");
    }

    ticket->Withdraw();
    ticket->Withdraw();
    const bool owed = c.decided == Mount::AdmissionTicket::State::ADMITTED;
    const std::string remove = endpoint.Next(owed ? 5000ms : 300ms);
    if (owed) {
      EXPECT_NE(remove.find("action=listener_remove&"), std::string::npos) << remove;
      EXPECT_NE(remove.find("&mount=%2Flive&user=ann&"), std::string::npos) << remove;
    } else {
      EXPECT_EQ(remove, "");
    }
    EXPECT_EQ(endpoint.Next(300ms), "") << "released once";
  }
}

// A ticket given up while its call waits for the reply: the call, once it has admitted the
// listener, makes the listener-remove call itself.
TEST_F(MountAdmissionTest, ATicketGivenUpDuringItsCallIsReleasedByTheCall) {
  testsupport::CapturePeer endpoint(std::vector<testsupport::CapturePeer::Piece>{
      {"HTTP/1.0 200 OK\r\nicecast-auth-user: 1\r\n\r\n", 500ms}});
  auto fallback = MakeMount({{"Auth", "1"},
                             {"NotifyListenerAdd", endpoint.Url("/add")},
                             {"NotifyListenerRemove", endpoint.Url("/remove")}});
  Listener l("127.0.0.6", Get());
  auto ticket = fallback->AdmitAsFallback(l.receiver);
  EXPECT_NE(endpoint.Next().find("POST /add "), std::string::npos);
  ticket->Withdraw();
  EXPECT_NE(endpoint.Next().find("POST /remove "), std::string::npos);
  EXPECT_EQ(ticket->GetState(), Mount::AdmissionTicket::State::WITHDRAWN);
}

// A fallback's call that got no answer (its address refuses connections) is no refusal: a later
// look asks again, but not before SocketTimeout has passed since the last ask, however often
// the listener's passes look; once the address answers, the listener is admitted.
TEST_F(MountAdmissionTest, AFallbackThatGotNoAnswerIsAskedAgainNoSoonerThanSocketTimeout) {
  using Ticket = Mount::AdmissionTicket;
  Config::Get("SocketTimeout", true)->SetValue("1");
  testsupport::NotifyPeer later("HTTP/1.0 200 OK\r\nicecast-auth-user: 1\r\n\r\n", true);
  auto fallback = MakeMount({{"Auth", "1"}, {"NotifyListenerAdd", later.Url("/add")}});
  Listener l("127.0.0.6", Get());
  const auto look = [&] { return l.admission->MayPlay(fallback, l.receiver); };
  const auto first_ask = std::chrono::steady_clock::now();
  // The refused connection may fail the call before the look reads its ticket.
  const Ticket::State first = look();
  EXPECT_TRUE(first == Ticket::State::ASKING || first == Ticket::State::FAILED)
      << static_cast<int>(first);
  ASSERT_NE(log_.WaitForLine("/live listener_add got no answer", 5s), "");
  EXPECT_EQ(look(), Ticket::State::FAILED) << "asked again at once";
  // Every look until the next ask finds the failure; the next one asks.
  ASSERT_TRUE(testsupport::WaitFor([&] { return look() == Ticket::State::ASKING; }, 10s));
  EXPECT_GE(std::chrono::steady_clock::now() - first_ask, 1s) << "asked again too soon";
  ASSERT_TRUE(testsupport::WaitFor([&] { return look() == Ticket::State::FAILED; }, 5s));

  later.Open();
  EXPECT_TRUE(testsupport::WaitFor([&] { return look() == Ticket::State::ADMITTED; }, 10s));
  EXPECT_EQ(later.Clients("listener_add", "%2Flive").size(), 1u);
  Config::Get("SocketTimeout", true)->SetValue("");
}

// Every way a listener's notification session can end sends its one listener-remove call, and
// only a listener that was admitted owes one. Each row runs a path on a fresh mount and then
// lets the notification queue make every call it holds.
TEST_F(MountAdmissionTest, TheNotificationSessionIsReleasedOnceOnEveryPath) {
  using Ticket = Mount::AdmissionTicket;
  using Path = std::function<void(Mount&, testsupport::NotifyPeer&, Listener&)>;
  const auto admitted_ticket = [](Mount& mount, Listener& l) {
    auto ticket = mount.AdmitAsFallback(l.receiver);
    EXPECT_TRUE(Listener::Decided(ticket));
    EXPECT_EQ(ticket->GetState(), Ticket::State::ADMITTED);
    return ticket;
  };
  struct Case {
    const char* what;
    testsupport::KeyValues settings;
    const char* reply;
    Path path;
    std::size_t removes;
  };
  const char* admits = "HTTP/1.0 200 OK\r\nicecast-auth-user: 1\r\n\r\n";
  const char* refuses = "HTTP/1.0 200 OK\r\nicecast-auth-user: 0\r\n\r\n";
  const Case cases[] = {
      {"registered, then unregistered twice",
       {},
       admits,
       [](Mount& mount, testsupport::NotifyPeer&, Listener& l) {
         EXPECT_EQ(l.Register(mount), State::ACCEPTED);
         l.Leave(mount);
         l.Leave(mount);
       },
       1},
      {"admitted by the call, then refused by the mount",
       {{"Auth", "1"}, {"UserMax", "0"}},
       admits,
       [](Mount& mount, testsupport::NotifyPeer&, Listener& l) {
         EXPECT_EQ(l.Register(mount), State::FULL);
         l.Leave(mount);
       },
       1},
      {"refused by the reply",
       {{"Auth", "1"}},
       refuses,
       [](Mount& mount, testsupport::NotifyPeer&, Listener& l) {
         EXPECT_EQ(l.Register(mount), State::NOT_AUTHORIZED);
       },
       0},
      {"a fallback's queued admission withdrawn twice",
       {{"Auth", "1"}},
       admits,
       [&](Mount& mount, testsupport::NotifyPeer&, Listener& l) {
         auto ticket = admitted_ticket(mount, l);
         ticket->Withdraw();
         ticket->Withdraw();
       },
       1},
      {"a join given up while its call waits for the answer",
       {{"Auth", "1"}},
       admits,
       [](Mount& mount, testsupport::NotifyPeer& peer, Listener& l) {
         peer.Hold();
         EXPECT_EQ(l.admission->Ask(mount.shared_from_this(), l.receiver), State::ACCEPTED);
         EXPECT_TRUE(testsupport::WaitFor([&] { return peer.Waiting() == 1; }, 5s));
         l.Leave(mount);
         peer.Release();
       },
       1},
      {"a join whose listener ends before it leaves",
       {},
       admits,
       [](Mount& mount, testsupport::NotifyPeer&, Listener& l) {
         EXPECT_EQ(l.Register(mount), State::ACCEPTED);
         l.admission.reset();
         mount.UnregisterReceiver(l.receiver);
       },
       1},
      {"a fallback's admission given up during its call",
       {{"Auth", "1"}},
       admits,
       [](Mount& mount, testsupport::NotifyPeer& peer, Listener& l) {
         peer.Hold();
         auto ticket = mount.AdmitAsFallback(l.receiver);
         EXPECT_TRUE(testsupport::WaitFor([&] { return peer.Waiting() == 1; }, 5s));
         ticket->Withdraw();
         peer.Release();
       },
       1},
      {"a fallback's admission whose ticket goes without a withdrawal",
       {{"Auth", "1"}},
       admits,
       [&](Mount& mount, testsupport::NotifyPeer&, Listener& l) {
         admitted_ticket(mount, l).reset();
       },
       1},
      {"a fallback's refusal withdrawn",
       {{"Auth", "1"}},
       refuses,
       [](Mount& mount, testsupport::NotifyPeer&, Listener& l) {
         auto ticket = mount.AdmitAsFallback(l.receiver);
         EXPECT_TRUE(testsupport::WaitFor(
             [&] { return ticket->GetState() == Ticket::State::REFUSED; }, 5s));
         ticket->Withdraw();
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::NotifyPeer peer(c.reply);
    testsupport::KeyValues settings = c.settings;
    settings.push_back({"NotifyListenerAdd", peer.Url("/add")});
    settings.push_back({"NotifyListenerRemove", peer.Url("/remove")});
    auto mount = MakeMount(settings);
    Listener l("127.0.0.6", Get());
    c.path(*mount, peer, l);
    API::WaitForStop();
    const std::vector<std::string> removed = peer.Clients("listener_remove", "%2Flive");
    EXPECT_EQ(removed.size(), c.removes);
    for (const std::string& client : removed) {
      EXPECT_EQ(client, l.receiver->GetUUID());
    }
  }
}

// A listener's listener-remove call goes where its mount's settings say as it leaves, and logs
// in with the credentials the mount has then: a change while the listener listens holds for it,
// also for one admitted before the mount had an address to call, and a mount left without an
// address calls none. The same holds for a fallback's ticket with the fallback's settings, and
// for the listeners of a mount that goes first.
TEST_F(MountAdmissionTest, TheRemoveGoesWhereTheSettingsSayAtTheLeave) {
  enum class Leave { UNREGISTERED, OWNER_GOES, TICKET_WITHDRAWN };
  struct Case {
    const char* what;
    // Paths on the peer stand for its addresses.
    testsupport::KeyValues admitted_with;
    testsupport::KeyValues changed;
    Leave leave;
    const char* remove_path; // of the one listener-remove call; empty: none
  };
  const testsupport::KeyValues to_new = {
      {"NotifyListenerRemove", "/new"}, {"NotifyUser", "hook"}, {"NotifyPass", "secret"}};
  const Case cases[] = {
      {"the address and credentials changed",
       {{"NotifyListenerAdd", "/add"},
        {"NotifyListenerRemove", "/old"},
        {"NotifyUser", "old"},
        {"NotifyPass", "old"}},
       to_new,
       Leave::UNREGISTERED,
       "/new"},
      {"only the credentials changed, no listener-add address",
       {{"NotifyListenerRemove", "/new"}, {"NotifyUser", "old"}},
       {{"NotifyUser", "hook"}, {"NotifyPass", "secret"}},
       Leave::UNREGISTERED,
       "/new"},
      {"admitted before the mount had any address", {}, to_new, Leave::UNREGISTERED, "/new"},
      {"admitted by the listener-add call before a remove address was set",
       {{"NotifyListenerAdd", "/add"}},
       to_new,
       Leave::UNREGISTERED,
       "/new"},
      {"the remove address emptied",
       {{"NotifyListenerAdd", "/add"}, {"NotifyListenerRemove", "/old"}},
       {{"NotifyListenerRemove", ""}},
       Leave::UNREGISTERED,
       ""},
      {"the listener's admission ends without leaving",
       {{"NotifyListenerAdd", "/add"}, {"NotifyListenerRemove", "/old"}},
       to_new,
       Leave::OWNER_GOES,
       "/new"},
      {"a fallback's ticket",
       {{"Auth", "1"}, {"NotifyListenerAdd", "/add"}, {"NotifyListenerRemove", "/old"}},
       to_new,
       Leave::TICKET_WITHDRAWN,
       "/new"},
      {"a fallback's ticket, its address set after the admission",
       {{"Auth", "1"}, {"NotifyListenerAdd", "/add"}},
       to_new,
       Leave::TICKET_WITHDRAWN,
       "/new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::CapturePeer peer("HTTP/1.0 200 OK\r\nicecast-auth-user: 1\r\n\r\n");
    const auto addressed = [&](testsupport::KeyValues values) {
      for (auto& [key, value] : values) {
        if (key.rfind("NotifyListener", 0) == 0 && !value.empty()) {
          value = peer.Url(value);
        }
      }
      return values;
    };
    auto group = testsupport::AddSourceGroup("1", addressed(c.admitted_with));
    auto mount = std::make_shared<Mount>("/live", 1, group);
    Listener l("127.0.0.6", Get("Authorization: Basic YW5uOnB3\r\n"));
    std::shared_ptr<Mount::AdmissionTicket> ticket;
    if (c.leave == Leave::TICKET_WITHDRAWN) {
      ticket = mount->AdmitAsFallback(l.receiver);
      ASSERT_TRUE(Listener::Decided(ticket));
      ASSERT_EQ(ticket->GetState(), Mount::AdmissionTicket::State::ADMITTED);
    } else {
      ASSERT_EQ(l.Register(*mount), State::ACCEPTED);
    }
    for (const auto& [key, value] : addressed(c.changed)) {
      group->GetChild(key, true)->SetValue(value);
    }
    switch (c.leave) {
    case Leave::UNREGISTERED:
      l.Leave(*mount);
      break;
    case Leave::OWNER_GOES:
      l.admission.reset();
      break;
    case Leave::TICKET_WITHDRAWN:
      ticket->Withdraw();
      break;
    }
    API::WaitForStop();
    std::vector<std::string> removes;
    for (std::string call = peer.Next(0ms); !call.empty(); call = peer.Next(0ms)) {
      if (call.find("action=listener_remove&") != std::string::npos) {
        removes.push_back(call);
      }
    }
    if (*c.remove_path == '\0') {
      EXPECT_TRUE(removes.empty()) << removes.front();
      continue;
    }
    EXPECT_EQ(removes.size(), 1u);
    if (removes.size() != 1) {
      continue;
    }
    const std::string& remove = removes.front();
    EXPECT_EQ(remove.rfind("POST " + std::string(c.remove_path) + " HTTP/1.0\r\n", 0), 0u)
        << remove;
    EXPECT_NE(remove.find("Authorization: Basic aG9vazpzZWNyZXQ=\r\n"), std::string::npos)
        << remove;
    EXPECT_NE(remove.find("&client=" + std::string(l.receiver->GetUUID()) +
                          "&mount=%2Flive&user=ann&pass=" + GenerateMD5Hash("pw") + "&"),
              std::string::npos)
        << remove;
  }
}

// On a mount with a listener-remove address and no listener-add address, a registered listener
// is released there once, its session made as it leaves; a refused one never.
TEST_F(MountAdmissionTest, WithoutAListenerAddAddressTheRegistrationOwesTheRemove) {
  for (const bool full : {false, true}) {
    SCOPED_TRACE(full ? "refused" : "registered");
    testsupport::NotifyPeer peer;
    auto mount =
        MakeMount({{"NotifyListenerRemove", peer.Url("/remove")}, {"UserMax", full ? "0" : "-1"}});
    Listener l("127.0.0.6", Get());
    EXPECT_EQ(l.Register(*mount), full ? State::FULL : State::ACCEPTED);
    l.Leave(*mount);
    API::WaitForStop();
    EXPECT_EQ(peer.Clients("listener_remove", "%2Flive").size(), full ? 0u : 1u);
  }
}

// A call the test queues beside the mounts' calls, with its own form; it does nothing with its
// answer, and is wanted while `wanted` says so.
class OwnCall : public API::QueuedCall {
public:
  OwnCall(const std::string& address, const std::string& form,
          std::shared_ptr<std::atomic<bool>> wanted)
      : API::QueuedCall(address, "", "", form), wanted_(std::move(wanted)) {}
  void Answered(const Request&) override {}
  void Dropped() override {}
  std::string DropLine() const override { return "own call dropped"; }
  bool Wanted() const override { return wanted_->load(); }

private:
  std::shared_ptr<std::atomic<bool>> wanted_;
};

// A listener of a mount without Auth whose listener-add call was never made owes its address no
// remove: the call was dropped from a full queue, or was still waiting when the listener left.
// The mount's calls go to an address that holds its first answers (as many as its share of calls
// in flight); a marker queued to the remove address after the leave arrives with no remove
// before it, and none comes once every call has ended.
TEST_F(MountAdmissionTest, AListenerAddNeverMadeOwesNoRemove) {
  struct Case {
    const char* what;
    // Calls queued to the add address behind the held one before the listener joins.
    std::size_t waiting;
    const char* log_line;
  };
  const Case cases[] = {
      {"dropped from a full queue", API::kMaxQueuedCalls,
       "/live listener_add dropped, the notification queue is full"},
      {"waiting when the listener left", 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::NotifyPeer adds;
    testsupport::NotifyPeer removes;
    adds.Hold();
    auto mount = MakeMount({{"NotifyListenerAdd", adds.Url("/add")},
                            {"NotifyListenerRemove", removes.Url("/remove")}});
    auto wanted = std::make_shared<std::atomic<bool>>(true);
    const auto ahead = [&] {
      API::Enqueue(API::Kind::TELL, std::make_unique<OwnCall>(
                                        adds.Url("/add"),
                                        "action=listener_add&mount=%2Fahead&client=ahead", wanted));
    };
    for (std::size_t i = 0; i < API::kMaxCallsPerAddress; ++i) {
      ahead();
    }
    ASSERT_TRUE(testsupport::WaitFor(
        [&] { return adds.Waiting() == static_cast<int>(API::kMaxCallsPerAddress); }, 5s));
    for (std::size_t i = 0; i < c.waiting; ++i) {
      ahead();
    }
    log_.Take();
    Listener l("127.0.0.6", Get());
    EXPECT_EQ(l.Register(*mount), State::ACCEPTED);
    EXPECT_EQ(mount->ReceiverSize(), 1u);
    l.Leave(*mount);
    if (c.log_line != nullptr) {
      EXPECT_TRUE(HasLine(log_.Take(), c.log_line));
    }
    API::Enqueue(API::Kind::RELEASE,
                 std::make_unique<OwnCall>(removes.Url("/remove"),
                                           "action=listener_remove&mount=%2Fmarker&client=marker",
                                           wanted));
    ASSERT_TRUE(removes.WaitCount("listener_remove", "%2Fmarker", 1, 10s));
    EXPECT_TRUE(removes.Clients("listener_remove", "%2Flive").empty());
    // The calls ahead go unmade, the held ones are answered.
    wanted->store(false);
    adds.Release();
    API::WaitForStop();
    EXPECT_TRUE(adds.Clients("listener_add", "%2Flive").empty()) << "the add was made";
    EXPECT_TRUE(removes.Clients("listener_remove", "%2Flive").empty());
  }
}

// The administrator's move counts the listener on its target at once, whatever the target's
// limits, ban list, Auth or listener-add address say, and never counts it nowhere: the mount it
// leaves is told at the move, with the seconds that mount counted it, and so is the target when
// the listener moves on, unless its address said no. Only a target that shuts down keeps the
// listener where it was.
TEST_F(MountAdmissionTest, AMoveCountsTheListenerOnItsTargetWhateverTheTargetSays) {
  using Place = ListenerAdmission::Place;
  using Seconds = std::vector<std::string>;
  const char* admits = "HTTP/1.0 200 OK\r\nicecast-auth-user: 1\r\n\r\n";
  const char* refuses = "HTTP/1.0 200 OK\r\nicecast-auth-user: 0\r\n\r\n";
  struct Case {
    const char* what;
    testsupport::KeyValues settings;
    // Listeners from the mover's address already there.
    int occupants;
    bool banned;
    // The target's listener-add address: its reply, and whether it holds its answer until the
    // listener is counted; none without a reply.
    const char* reply;
    bool held;
    bool closing;
    // The target's listener-remove calls as the listener moves on: its seconds there, or none.
    Seconds removes;
  };
  const Case cases[] = {
      {"full, and full for its address",
       {{"UserMax", "1"}, {"IPUserMax", "1"}},
       1,
       false,
       nullptr,
       false,
       false,
       {"7"}},
      {"banned there", {}, 0, true, nullptr, false, false, {"7"}},
      {"Auth, without an account", {{"Auth", "1"}}, 0, false, nullptr, false, false, {"7"}},
      {"its address says no", {{"Auth", "1"}}, 0, false, refuses, false, false, {}},
      {"its address answers late", {{"UserMax", "0"}}, 0, false, admits, true, false, {"7"}},
      {"shutting down", {}, 0, false, nullptr, false, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::NotifyPeer removes;
    testsupport::NotifyPeer tells(c.reply != nullptr ? c.reply : admits);
    auto live = MakeMount({{"NotifyListenerAdd", removes.Url("/add")},
                           {"NotifyListenerRemove", removes.Url("/remove")}});
    testsupport::KeyValues settings = c.settings;
    settings.push_back({"NotifyListenerRemove", removes.Url("/remove")});
    if (c.reply != nullptr) {
      settings.push_back({"NotifyListenerAdd", tells.Url("/add")});
    }
    auto other = std::make_shared<Mount>("/other", 2, testsupport::AddSourceGroup("2", settings));
    std::vector<std::unique_ptr<Listener>> occupants;
    for (int i = 0; i < c.occupants; ++i) {
      occupants.push_back(std::make_unique<Listener>("127.0.0.6", Get()));
      ASSERT_EQ(occupants.back()->Register(*other), State::ACCEPTED);
    }
    if (c.banned) {
      UserList::GetBanUser()->AddProperty(2, "127.0.0.6", User::RequestProperty::IP);
    }
    if (c.closing) {
      other->SignalStop();
    }
    Listener l("127.0.0.6", Get());
    ASSERT_EQ(l.Register(*live), State::ACCEPTED);
    Peer::Age(*l.receiver, 42);
    if (c.held) {
      tells.Hold();
    }
    log_.Take();

    const bool moved = l.admission->Move(other, l.receiver);
    EXPECT_EQ(moved, !c.closing);
    const std::shared_ptr<Mount>& counting = moved ? other : live;
    EXPECT_EQ(l.admission->Where(), moved ? Place::MOVED : Place::COUNTED);
    EXPECT_EQ(l.admission->CountedOn(), counting);
    EXPECT_EQ(counting->FindReceiver(l.receiver->GetUUID()), l.receiver);
    EXPECT_EQ(live->ReceiverSize(), moved ? 0u : 1u);
    EXPECT_EQ(other->ReceiverSize(), occupants.size() + (moved ? 1 : 0)) << "past its limits";
    if (c.held) {
      ASSERT_TRUE(testsupport::WaitFor([&] { return tells.Waiting() == 1; }, 5s));
      EXPECT_EQ(other->ReceiverSize(), 1u) << "counted while its address has not answered";
      tells.Release();
    }
    API::WaitForStop();
    const Seconds at_the_move = moved ? Seconds{"42"} : Seconds{};
    EXPECT_EQ(removes.Values("listener_remove", "%2Flive", "duration"), at_the_move)
        << "the mount left is told at the move, with its own seconds";
    EXPECT_EQ(tells.Clients("listener_add", "%2Fother").size(), c.reply != nullptr ? 1u : 0u);

    // Moved on, and left.
    Peer::Age(*l.receiver, 7);
    if (moved) {
      EXPECT_TRUE(l.admission->Move(live, l.receiver)) << "a moved listener moves again";
      EXPECT_EQ(l.admission->CountedOn(), live);
      EXPECT_EQ(other->ReceiverSize(), occupants.size());
      EXPECT_EQ(live->ReceiverSize(), 1u);
      API::WaitForStop();
      EXPECT_EQ(removes.Clients("listener_add", "%2Flive").size(), 2u) << "told of the move";
      Peer::Age(*l.receiver, 3);
    }
    l.Leave(*l.admission->CountedOn());
    EXPECT_EQ(l.admission->Where(), Place::NONE);
    EXPECT_EQ(live->ReceiverSize(), 0u);
    API::WaitForStop();
    EXPECT_EQ(removes.Values("listener_remove", "%2Fother", "duration"), c.removes);
    const Seconds in_all = moved ? Seconds{"42", "3"} : Seconds{"49"};
    EXPECT_EQ(removes.Values("listener_remove", "%2Flive", "duration"), in_all);
    EXPECT_FALSE(HasLine(log_.Take(), "Error trying to unregister"));
    for (auto& occupant : occupants) {
      occupant->Leave(*other);
    }
    UserList::GetBanUser()->RemoveMount(2);
    other->WaitForStop();
  }
}

// A listener whose add call outlasts the mount's shutdown is not registered, since the shutdown
// kicked only the listeners it found; a mount started again admits listeners.
TEST_F(MountAdmissionTest, NobodyRegistersOnAClosingMount) {
  testsupport::NotifyPeer endpoint;
  endpoint.Hold();
  auto mount = MakeMount({{"Auth", "1"}, {"NotifyListenerAdd", endpoint.Url("/add")}});
  mount->Start();
  Listener listener("127.0.0.9", Get());
  ASSERT_EQ(listener.admission->Ask(mount, listener.receiver), State::ACCEPTED);
  EXPECT_TRUE(testsupport::WaitFor([&] { return endpoint.Waiting() == 1; }, 5s));
  mount->WaitForStop();
  endpoint.Release();
  ASSERT_TRUE(testsupport::WaitFor([&] { return !listener.admission->Asking(); }, 10s));
  EXPECT_EQ(listener.admission->Register(listener.receiver), State::CLOSING);
  EXPECT_EQ(mount->ReceiverSize(), 0u);
  EXPECT_TRUE(HasLine(log_.Take(), "> /live Mount Closed [U: Anonymous] (A: 127.0.0.1:"));

  auto quiet = MakeMount({});
  Listener first("127.0.0.9", Get());
  quiet->SignalStop();
  EXPECT_EQ(first.Register(*quiet), State::CLOSING) << "told to stop";
  quiet->Start();
  quiet->WaitForStop();
  EXPECT_EQ(first.Register(*quiet), State::CLOSING) << "shut down";
  quiet->Start();
  EXPECT_EQ(first.Register(*quiet), State::ACCEPTED) << "started again";
  first.Leave(*quiet);
  quiet->WaitForStop();
}

// A run that ended on its own before WaitForStop leaves that stop behind; the next Start must
// not end at once (a mount disabled and enabled again stayed closed).
TEST_F(MountAdmissionTest, AStartAfterWaitingForAnEndedRunStaysUp) {
  auto mount = MakeMount({});
  mount->Start();
  mount->SignalStop();
  ASSERT_TRUE(testsupport::WaitFor([&] { return !mount->IsRunning(); }, 5s));
  mount->WaitForStop();
  mount->Start();
  Listener listener("127.0.0.9", Get());
  EXPECT_EQ(listener.Register(*mount), State::ACCEPTED);
  EXPECT_TRUE(mount->IsRunning());
  listener.Leave(*mount);
  mount->WaitForStop();
}

TEST_F(MountAdmissionTest, ReleaseLeavesNoReferenceBehind) {
  auto mount = MakeMount({});
  std::weak_ptr<Receiver> receiver_watch;
  std::weak_ptr<Mount> mount_watch = mount;
  {
    Listener l("127.0.0.1", Get());
    receiver_watch = l.receiver;
    ASSERT_EQ(l.Register(*mount), State::ACCEPTED);
    l.Leave(*mount);
  }
  EXPECT_TRUE(receiver_watch.expired()) << "the mount keeps no released receiver";
  mount.reset();
  EXPECT_TRUE(mount_watch.expired());
}

// Each row: the source's steady input rate, how long it has been connected, and the answer
// under a limit of 128 kbit/s.
TEST_F(MountAdmissionTest, BitRateLimitJudgesSourcesConnectedLongerThanTwentySeconds) {
  struct Case {
    const char* what;
    unsigned int bytes_per_second;
    int connected_for;
    State expected;
  };
  const Case cases[] = {
      {"within the limit", 16000, 60, State::ACCEPTED},
      {"exactly 1.02 times the limit", 16320, 60, State::ACCEPTED},
      {"above 1.02 times the limit", 16400, 60, State::BITRATE_EXCEEDED},
      {"too fast but connected for under 20 seconds", 16400, 19, State::ACCEPTED},
      {"too fast and connected for over 20 seconds", 16400, 22, State::BITRATE_EXCEEDED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto mount = MakeMount({{"AvgBitrateLimit", "128"}});
    constexpr time_t kNow = 1011;
    MountStatsTestPeer::SetClock(*mount, [] { return kNow; });
    auto input = std::make_shared<HistoryReader>();
    // Eleven whole seconds at the rate: an average over ten would read 10% too fast.
    for (time_t second = kNow - 11; second < kNow; ++second) {
      input->At(second, c.bytes_per_second);
    }
    auto source = std::make_shared<RatedSource>(input, kNow - c.connected_for);
    mount->AddSource(source);
    source->Connect();
    log_.Take();
    Listener l("127.0.0.1", Get());
    const State got = l.Register(*mount);
    EXPECT_EQ(got, c.expected);
    if (got == State::BITRATE_EXCEEDED) {
      EXPECT_TRUE(HasLine(log_.Take(), "> /live Exceeds Bitrate Limit [U: Anonymous] (A: "));
    } else {
      l.Leave(*mount);
    }
    source->Disconnect();
  }
}

// A steady 128 kbit/s source read in tenths of a second, and a listener asking at every tenth of
// a second once the source has been on for 25 seconds: each limit admits every listener or none,
// by the rule of refusing while the rate is more than 2% above the limit, whatever part of the
// current second has come in; and the statistics read the source's own rate all along.
TEST_F(MountAdmissionTest, BitRateLimitAnswersASteadySourceAlikeAtEveryMoment) {
  constexpr time_t kStart = 1700000000;
  constexpr unsigned int kBytesPerTenth = 1600;
  struct Case {
    const char* limit;
    State expected;
  };
  const Case cases[] = {
      {"120", State::BITRATE_EXCEEDED},
      {"125", State::BITRATE_EXCEEDED},
      {"127", State::ACCEPTED},
      {"131", State::ACCEPTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    auto mount = MakeMount({{"AvgBitrateLimit", c.limit}});
    time_t now = kStart;
    MountStatsTestPeer::SetClock(*mount, [&now] { return now; });
    auto input = std::make_shared<HistoryReader>();
    auto source = std::make_shared<RatedSource>(input, kStart);
    mount->AddSource(source);
    source->Connect();
    for (int tenth = 0; tenth < 280; ++tenth) {
      now = kStart + tenth / 10;
      input->At(now, kBytesPerTenth);
      if (tenth < 250) {
        continue;
      }
      SCOPED_TRACE(tenth);
      EXPECT_EQ(mount->GetMountStatistics().bitrate, 128000u);
      Listener l("127.0.0.1", Get());
      const State got = l.Register(*mount);
      EXPECT_EQ(got, c.expected);
      if (got == State::ACCEPTED) {
        l.Leave(*mount);
      }
    }
    source->Disconnect();
  }
}

// A source that sent too fast and then stalled: the whole-history rate counts its silent seconds
// up to now, so listeners are refused while it sends too fast and admitted once its average over
// the time it has had falls within the limit; it never stays refused on its last bytes' rate.
TEST_F(MountAdmissionTest, BitRateLimitJudgesAStalledSourceByTheSecondsUpToNow) {
  constexpr time_t kStart = 1700000000;
  constexpr time_t kSending = 30;
  constexpr unsigned int kTooFast = 20000; // 160 kbit/s against a limit of 128
  auto mount = MakeMount({{"AvgBitrateLimit", "128"}});
  time_t now = kStart;
  MountStatsTestPeer::SetClock(*mount, [&now] { return now; });
  auto input = std::make_shared<HistoryReader>();
  auto source = std::make_shared<RatedSource>(input, kStart);
  mount->AddSource(source);
  source->Connect();
  for (now = kStart; now < kStart + kSending; ++now) {
    input->At(now, kTooFast);
  }
  auto admitted = [&] {
    Listener l("127.0.0.1", Get());
    const State got = l.Register(*mount);
    if (got == State::ACCEPTED) {
      l.Leave(*mount);
    }
    return got == State::ACCEPTED;
  };
  EXPECT_FALSE(admitted()) << "still sending too fast";
  EXPECT_EQ(mount->GetMountStatistics().bitrate, kTooFast * 8u);

  // The history holds the last eleven seconds with bytes (220,000 bytes from kStart + 19 on):
  // after s silent seconds the rate is 220,000 / (11 + s) bytes, within 128 kbit/s * 1.02 from
  // s = 3 on.
  const struct {
    time_t silent;
    std::uint64_t bitrate;
    bool admitted;
  } steps[] = {{1, 146664, false}, {2, 135384, false}, {3, 125712, true}, {60, 24784, true}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.silent);
    now = kStart + kSending + step.silent;
    EXPECT_EQ(mount->GetMountStatistics().bitrate, step.bitrate);
    EXPECT_EQ(mount->GetBitrate(false), step.bitrate);
    EXPECT_EQ(admitted(), step.admitted);
  }
  source->Disconnect();
}

} // namespace
