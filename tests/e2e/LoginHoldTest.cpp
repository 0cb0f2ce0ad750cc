// The failed-login hold with the real binary, from many loopback addresses: which requests count
// a failure and which a hold refuses, answers that do not tell account names from other names,
// listeners admitted by a notification endpoint of the test that all send credentials from one
// address, Digest answers that tell the password only where failures count, a long guessing
// run over the ICY login, a crowd of addresses against the people who logged in before, guesses
// from many addresses of one IPv6 network, and a browser with a stale password on the public
// pages, the 429 page and the administrator's login beside a held name.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/OSTools.h"
#include "support/BrowserE2E.h"
#include "support/CapturePeer.h"
#include "support/ForkedRun.h"
#include "support/OwnNamespaces.h"
#include "support/ReceiverE2E.h"
#include "support/StreamE2E.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::BasicAuthorization;
using testsupport::CapturePeer;
using testsupport::Occurrences;
using testsupport::ReceiverServer;
using testsupport::StreamListener;

constexpr const char* kHeldHttp = "HTTP/1.0 429 Too Many Requests";
constexpr const char* kHeldHttp11 = "HTTP/1.1 429 Too Many Requests";
constexpr const char* kIcyRefused = "bad password";
constexpr const char* kPausedText = "Logins for this account from this address are paused for ";

std::string FirstLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// One request on a fresh connection from `from`: the answer's header and, when it gives its
// length, its body; or what came before the server closed (an ICY refusal). A stream's answer
// ends with its header.
std::string Exchange(int port, const std::string& from, const std::string& text) {
  StreamListener client(port, text, from);
  if (!client.ReadHeader(5s)) {
    return client.body;
  }
  const std::string length = client.Header("Content-Length");
  if (!length.empty()) {
    client.ReadBody(std::stoul(length), 5s);
  }
  return client.header + client.body;
}

constexpr int kStaff = 12;

// Administrators "admin1" to "admin12", with the password "adminpw".
std::string StaffAccounts() {
  std::string users = "<userlist version=\"1.0\"><users>";
  for (int k = 1; k <= kStaff; ++k) {
    users += "<user><username>admin" + std::to_string(k) +
             "</username><password>adminpw</password><usergroup>Administrator</usergroup>"
             "<properties><property mount=\"-1\"><filter type=\"All\">*</filter></property>"
             "</properties></user>";
  }
  return users + "</users></userlist>\n";
}

// A server whose /live (with its own account "deejay") is fed by ffmpeg as the Administrator
// "admin" (beside whom are the Administrators of StaffAccounts); /members (Auth, decided by the
// listener's account), /notified (Auth, decided by the notification endpoint, which admits
// everybody), /refused (whose endpoint admits nobody) and /silent (whose endpoint's address does
// not answer) play /live.
class HoldServer {
public:
  HoldServer()
      : server("AdminUser=admin\nAdminPass=adminpw\n"
               "SourceMount1=/live\nSourceUser1=deejay\nSourcePass1=secret\n"
               "SourceMount2=/members\nSourceAuth2=1\nSourceBackup2=/live\n"
               "SourceMount3=/notified\nSourceAuth3=1\nSourceBackup3=/live\n"
               "SourceNotifyListenerAdd3=" +
                   admits.Url("/add") +
                   "\nSourceMount4=/refused\nSourceAuth4=1\nSourceBackup4=/live\n"
                   "SourceNotifyListenerAdd4=" +
                   refuses.Url("/add") +
                   "\nSourceMount5=/silent\nSourceAuth5=1\nSourceBackup5=/live\n"
                   "SourceNotifyListenerAdd5=http://127.0.0.1:" +
                   std::to_string(testsupport::FreePort()) + "/add\n",
               StaffAccounts()) {
    if (!server.Ready() || !testsupport::HaveProgram("ffmpeg")) {
      return;
    }
    push = testsupport::PushMp3(server.port(), "/live", "admin", "adminpw", false, 300);
    live = testsupport::WaitForLive(server.port(), "/live", 15s) &&
           testsupport::WaitForLive(server.port(), "/notified", 5s);
  }
  CapturePeer admits{"HTTP/1.0 200 OK\r\nicecast-auth-user: 1\r\n\r\n"};
  CapturePeer refuses{"HTTP/1.0 200 OK\r\n\r\n"};
  ReceiverServer server;
  std::unique_ptr<testsupport::Child> push;
  bool live = false;
};

class LoginHoldE2E : public ::testing::Test {
protected:
  void SetUp() override {
    if (!testsupport::HaveProgram("ffmpeg")) {
      GTEST_SKIP() << "ffmpeg is missing";
    }
    hold = std::make_unique<HoldServer>();
    ASSERT_TRUE(hold->live) << hold->server.EventLog();
  }
  int port() const { return hold->server.port(); }
  std::string Ask(const std::string& from, const std::string& text) const {
    return Exchange(port(), from, text);
  }
  // Ten failed panel logins of `name` from `from`: the name is held afterwards.
  void HoldName(const std::string& from, const std::string& name) const {
    for (int i = 0; i < 10; ++i) {
      ASSERT_EQ(FirstLine(Ask(from, "GET /admin/ HTTP/1.0\r\n" + BasicAuthorization(name, "bad") +
                                        "\r\n")),
                "HTTP/1.0 401 Unauthorized");
    }
  }

  std::unique_ptr<HoldServer> hold;
};

enum Offered { NONE, RIGHT, WRONG, UNKNOWN };
constexpr const char* kCredentialNames[] = {"none", "right", "wrong password", "unknown name"};

// What a request offers, and for which names: an account whose password is "adminpw" and a name
// that no account has.
struct Credentials {
  Credentials(Offered offered_, std::string account_ = "admin", std::string unknown_ = "nobody")
      : offered(offered_), account(std::move(account_)), unknown(std::move(unknown_)) {}
  bool operator==(Offered other) const { return offered == other; }
  Offered offered;
  std::string account;
  std::string unknown;
};

// The name and password each kind of credentials sends (no name: none).
std::string NameOf(const Credentials& c) {
  return c == UNKNOWN ? c.unknown : c == NONE ? "" : c.account;
}
std::string PasswordOf(const Credentials& c) { return c == RIGHT ? "adminpw" : "guess"; }

std::string HttpWith(const std::string& target, const Credentials& c) {
  return "GET " + target + " HTTP/1.0\r\n" +
         (c == NONE ? std::string() : BasicAuthorization(NameOf(c), PasswordOf(c))) + "\r\n";
}

// Which requests count failed credentials and which a hold refuses: only those whose answer
// needs a server account. Every case runs from two addresses of its own: ten requests from the
// first, then a panel login of the same name from there tells whether they started a hold; the
// second first holds the name, then sends the request once. Each kind offers names of its own
// (but the title updates, which only the encoder's account "admin" may send), so that no name
// fails more often from all addresses together than its own bound allows.
TEST_F(LoginHoldE2E, OnlyRequestsThatNeedAnAccountCountAndAreHeld) {
  struct Kind {
    const char* what;
    std::string (*request)(const Credentials&);
    const char* answers[4]; // first line for none, right, wrong, unknown; nullptr: not sent
    bool needs_account;     // failures count, and a held name is refused
    bool page = false;      // a held name gets the paused-login page, else the short 429
    bool encoder = false;   // only the encoder's account may send it
  };
  const Kind kinds[] = {
      {"panel page",
       [](const Credentials& c) { return HttpWith("/admin/", c); },
       {"HTTP/1.0 401 Unauthorized", "HTTP/1.0 200 OK", "HTTP/1.0 401 Unauthorized",
        "HTTP/1.0 401 Unauthorized"},
       true,
       true},
      {"stream page of a mount with Auth",
       [](const Credentials& c) { return HttpWith("/view/2/", c); },
       {"HTTP/1.0 401 Unauthorized", "HTTP/1.0 200 OK", "HTTP/1.0 401 Unauthorized",
        "HTTP/1.0 401 Unauthorized"},
       true,
       true},
      {"statistics read by a script",
       [](const Credentials& c) { return HttpWith("/admin/status.json", c); },
       {"HTTP/1.0 401 Unauthorized", "HTTP/1.0 200 OK", "HTTP/1.0 401 Unauthorized",
        "HTTP/1.0 401 Unauthorized"},
       true},
      {"encoder title update with the panel login",
       [](const Credentials& c) {
         return HttpWith("/admin/metadata?mode=updinfo&mount=/live&song=x", c);
       },
       {"HTTP/1.0 401 Unauthorized", "HTTP/1.0 200 OK", "HTTP/1.0 401 Unauthorized",
        "HTTP/1.0 401 Unauthorized"},
       true,
       false,
       true},
      {"public page",
       [](const Credentials& c) { return HttpWith("/index.html", c); },
       {"HTTP/1.0 200 OK", "HTTP/1.0 200 OK", "HTTP/1.0 200 OK", "HTTP/1.0 200 OK"},
       false},
      {"stylesheet",
       [](const Credentials& c) { return HttpWith("/stylesheets/main.css", c); },
       {"HTTP/1.0 200 OK", "HTTP/1.0 200 OK", "HTTP/1.0 200 OK", "HTTP/1.0 200 OK"},
       false},
      {"playlist",
       [](const Credentials& c) { return HttpWith("/sbin/tunein.pls?mnt=/live", c); },
       {"HTTP/1.0 200 OK", "HTTP/1.0 200 OK", "HTTP/1.0 200 OK", "HTTP/1.0 200 OK"},
       false},
      {"listener, mount without Auth",
       [](const Credentials& c) { return HttpWith("/live", c); },
       {"HTTP/1.0 200 OK", "HTTP/1.0 200 OK", "HTTP/1.0 200 OK", "HTTP/1.0 200 OK"},
       false},
      {"listener, mount with Auth",
       [](const Credentials& c) { return HttpWith("/members", c); },
       {"HTTP/1.0 401 Unauthorized", "HTTP/1.0 200 OK", "HTTP/1.0 401 Unauthorized",
        "HTTP/1.0 401 Unauthorized"},
       true},
      {"listener admitted by the notification call",
       [](const Credentials& c) { return HttpWith("/notified", c); },
       {"HTTP/1.0 200 OK", "HTTP/1.0 200 OK", "HTTP/1.0 200 OK", "HTTP/1.0 200 OK"},
       false},
      {"ICY source login",
       [](const Credentials& c) { return NameOf(c) + ":" + PasswordOf(c) + "\r\n"; },
       {nullptr, "OK2", kIcyRefused, kIcyRefused},
       true},
      {"pass= title update",
       [](const Credentials& c) {
         return HttpWith(
             "/admin.cgi?mode=updinfo&song=x" +
                 (c == NONE ? std::string() : "&pass=" + NameOf(c) + ":" + PasswordOf(c)),
             NONE);
       },
       {"HTTP/1.0 401 Unauthorized", "HTTP/1.0 200 OK", "HTTP/1.0 401 Unauthorized",
        "HTTP/1.0 401 Unauthorized"},
       true,
       false,
       true},
  };

  ASSERT_LE(std::size(kinds), static_cast<std::size_t>(kStaff));
  int k = 0;
  for (const Kind& kind : kinds) {
    ++k;
    for (Offered offered : {NONE, RIGHT, WRONG, UNKNOWN}) {
      const Credentials c(offered, kind.encoder ? "admin" : "admin" + std::to_string(k),
                          "nobody" + std::to_string(k));
      const char* answer = kind.answers[offered];
      if (answer == nullptr) {
        continue;
      }
      SCOPED_TRACE(std::string(kind.what) + ", credentials: " + kCredentialNames[offered]);
      const bool counted = kind.needs_account && (c == WRONG || c == UNKNOWN);
      const bool held = kind.needs_account && c != NONE;
      const std::string prefix = "127.1." + std::to_string(k) + ".";
      const std::string counter = prefix + std::to_string(offered * 2 + 1);
      const std::string holder = prefix + std::to_string(offered * 2 + 2);
      const std::string request = kind.request(c);

      for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(FirstLine(Ask(counter, request)), answer) << i;
      }
      // The probe logs in with the right password where the name has one.
      const std::string probe = HttpWith("/admin/", Credentials(c == UNKNOWN ? UNKNOWN
                                                                : c == NONE  ? NONE
                                                                             : RIGHT,
                                                                c.account, c.unknown));
      EXPECT_EQ(FirstLine(Ask(counter, probe)), counted ? kHeldHttp
                                                : c == UNKNOWN || c == NONE
                                                    ? "HTTP/1.0 401 Unauthorized"
                                                    : "HTTP/1.0 200 OK")
          << (counted ? "ten of them hold the name" : "they counted nothing");

      HoldName(holder, NameOf(c == NONE ? Credentials(RIGHT, c.account) : c));
      const std::string refused = Ask(holder, request);
      if (!held) {
        EXPECT_EQ(FirstLine(refused), answer) << "answered as without the hold";
      } else if (kind.request(Credentials(NONE)).find("HTTP/1.0") == std::string::npos) {
        EXPECT_EQ(FirstLine(refused), kIcyRefused);
      } else {
        EXPECT_EQ(FirstLine(refused), kHeldHttp) << refused;
        EXPECT_NE(refused.find("\r\nRetry-After: "), std::string::npos) << refused;
        EXPECT_NE(refused.find("\r\nConnection: Close\r\n"), std::string::npos) << refused;
        EXPECT_EQ(refused.find(kPausedText) != std::string::npos, kind.page)
            << "the panel's pages answer with a page in its template, the rest briefly";
        if (kind.page) {
          EXPECT_NE(refused.find("<title>Quillmoor Multimedia Server - Login Paused</title>"),
                    std::string::npos);
          EXPECT_NE(refused.find("href=\"/stylesheets/main.css\""), std::string::npos);
          EXPECT_EQ(refused.find("Welcome"), std::string::npos);
        } else {
          EXPECT_NE(refused.find("\r\nContent-Length: 0\r\n"), std::string::npos) << refused;
        }
      }
    }
  }
}

// The answers to failed logins do not tell account names from other names, before or during a
// hold: the same run of failures, once with the names of accounts and once with names that no
// account has, each from an address of its own, is answered line for line alike through the
// panel's login and through the title update's "pass". The run fills the names an address
// counts one by one, holds one of them, and then the names beyond them.
TEST_F(LoginHoldE2E, FailedLoginsDoNotTellAccountNames) {
  struct Way {
    const char* what;
    std::string (*request)(const std::string& name);
  };
  const Way ways[] = {
      {"panel login",
       [](const std::string& name) {
         return "GET /admin/ HTTP/1.0\r\n" + BasicAuthorization(name, "guess") + "\r\n";
       }},
      {"pass= title update",
       [](const std::string& name) {
         return "GET /admin.cgi?mode=updinfo&song=x&pass=" + name + ":guess HTTP/1.0\r\n\r\n";
       }},
  };
  struct Step {
    int name; // index into the run's names; -1: a new name each time, which no account has
    int times;
  };
  const Step steps[] = {{-1, 12}, {0, 10}, {1, 3},  {-1, 10}, {1, 1},
                        {0, 1},   {-1, 2}, {-1, 1}, {0, 1},   {1, 1}};
  const std::vector<std::string> accounts = {"admin", "deejay"};
  const std::vector<std::string> others = {"root", "dj"};
  int address = 0;
  for (const Way& way : ways) {
    SCOPED_TRACE(way.what);
    auto run = [&](const std::vector<std::string>& names) {
      const std::string from = "127.3.0." + std::to_string(++address);
      std::vector<std::string> answers;
      int fresh = 0;
      for (const Step& step : steps) {
        for (int i = 0; i < step.times; ++i) {
          const std::string name =
              step.name < 0 ? "candidate" + std::to_string(fresh++) : names[step.name];
          const std::string answer = Ask(from, way.request(name));
          answers.push_back(
              FirstLine(answer) +
              (answer.find("\r\nRetry-After: ") != std::string::npos ? " (Retry-After)" : ""));
        }
      }
      return answers;
    };
    const std::vector<std::string> with_accounts = run(accounts);
    EXPECT_EQ(with_accounts, run(others));
    EXPECT_EQ(with_accounts.front(), "HTTP/1.0 401 Unauthorized");
    EXPECT_NE(std::find(with_accounts.begin(), with_accounts.end(),
                        std::string(kHeldHttp) + " (Retry-After)"),
              with_accounts.end())
        << "the run reaches holds";
  }
}

// Listeners whose admission the notification endpoint decides send credentials that name no
// server account, or an account with another password: none of them is a failed login, so a
// whole house behind one address listens, and the administrator there is not held either.
TEST_F(LoginHoldE2E, NotifiedListenersFromOneAddressAllGetTheirStream) {
  const std::string house = "127.0.0.44";
  std::vector<std::unique_ptr<StreamListener>> listeners;
  for (int i = 0; i < 30; ++i) {
    const std::string name = i % 2 == 0 ? "fan" + std::to_string(i) : "admin";
    listeners.push_back(std::make_unique<StreamListener>(
        port(), "GET /notified HTTP/1.0\r\n" + BasicAuthorization(name, "listener-pw") + "\r\n",
        house));
    StreamListener& listener = *listeners.back();
    ASSERT_TRUE(listener.ReadHeader(10s)) << i << ": " << listener.body;
    ASSERT_EQ(FirstLine(listener.header), "HTTP/1.0 200 OK") << i;
  }
  for (auto& listener : listeners) {
    listener->ReadBody(4096, 10s);
    EXPECT_GE(listener->body.size(), 4096u) << "every listener gets its stream";
  }
  const std::string status = Ask(house, "GET /admin/status.json HTTP/1.0\r\n" +
                                            BasicAuthorization("admin", "adminpw") + "\r\n");
  EXPECT_EQ(FirstLine(status), "HTTP/1.0 200 OK") << status;
  EXPECT_EQ(FirstLine(Ask(house, HttpWith("/admin/", UNKNOWN))), "HTTP/1.0 401 Unauthorized")
      << "the unknown names counted nothing either";
}

// A Digest answer for `target` from the account "admin" with `password`, over a nonce this server
// never issued: an HTTP/1.1 request, one a connection.
std::string ForeignNonceDigest(const std::string& target, const std::string& password) {
  const std::string nonce = "MTcwMDAwMDAwMDpkZWFkLWJlZWY6MDAwMA==";
  const std::string ha1 = GenerateMD5Hash("admin:Quillmoor Server:" + password);
  const std::string ha2 = GenerateMD5Hash("GET:" + target);
  const std::string response = GenerateMD5Hash(ha1 + ":" + nonce + ":00000001:c0ffee:auth:" + ha2);
  return "GET " + target +
         " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: Digest username=\"admin\", "
         "realm=\"Quillmoor Server\", nonce=\"" +
         nonce + "\", uri=\"" + target +
         "\", qop=auth, nc=00000001, cnonce=\"c0ffee\", response=\"" + response + "\"\r\n\r\n";
}

// The challenge of an answer without its nonce, which is new each time.
std::string Challenge(const std::string& answer) {
  const std::size_t at = answer.find("\r\nWWW-Authenticate: ");
  if (at == std::string::npos) {
    return "";
  }
  std::string line = answer.substr(at + 2, answer.find("\r\n", at + 2) - at - 2);
  const std::size_t nonce = line.find("nonce=\"");
  if (nonce != std::string::npos) {
    line.erase(nonce, line.find('"', nonce + 7) + 1 - nonce);
  }
  return line;
}

// A Digest answer over a nonce the server never issued with the right password asks for a new
// nonce (stale=true) only where its failures count and the hold is honoured: on the panel and
// a mount whose listeners' accounts decide. Where a notification decides (whether it refuses
// or does not answer), the right and the wrong password are answered alike and count nothing,
// also from an address whose name is held on the panel.
TEST_F(LoginHoldE2E, DigestAnswersTellThePasswordOnlyWhereTheyCount) {
  for (const char* path : {"/refused", "/silent"}) {
    SCOPED_TRACE(path);
    const std::string from = std::string("127.5.0.") + (path[1] == 'r' ? "1" : "2");
    const std::string right = Ask(from, ForeignNonceDigest(path, "adminpw"));
    EXPECT_EQ(FirstLine(right), "HTTP/1.1 401 Unauthorized") << right;
    EXPECT_EQ(right.find("stale"), std::string::npos) << right;
    for (int i = 0; i < 30; ++i) {
      const std::string wrong = Ask(from, ForeignNonceDigest(path, "guess" + std::to_string(i)));
      ASSERT_EQ(FirstLine(wrong), FirstLine(right));
      ASSERT_EQ(Challenge(wrong), Challenge(right));
      ASSERT_NE(Challenge(wrong), "");
    }
    EXPECT_EQ(FirstLine(Ask(from, HttpWith("/admin/", RIGHT))), "HTTP/1.0 200 OK")
        << "nothing counted";
  }

  const std::string held = "127.5.0.3";
  HoldName(held, "admin");
  ASSERT_EQ(FirstLine(Ask(held, HttpWith("/admin/", RIGHT))), kHeldHttp);
  const std::string right_while_held = Ask(held, ForeignNonceDigest("/refused", "adminpw"));
  EXPECT_EQ(FirstLine(right_while_held), "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(right_while_held.find("stale"), std::string::npos) << right_while_held;
  EXPECT_EQ(FirstLine(Ask(held, ForeignNonceDigest("/members", "adminpw"))), kHeldHttp11);
  EXPECT_EQ(FirstLine(Ask(held, ForeignNonceDigest("/admin/", "adminpw"))), kHeldHttp11);

  // Where failures count: the right password gets a new nonce, a wrong one counts.
  for (const char* path : {"/members", "/admin/"}) {
    SCOPED_TRACE(path);
    const std::string from = std::string("127.5.0.") + (path[1] == 'm' ? "4" : "5");
    const std::string stale = Ask(from, ForeignNonceDigest(path, "adminpw"));
    EXPECT_EQ(FirstLine(stale), "HTTP/1.1 401 Unauthorized") << stale;
    EXPECT_NE(Challenge(stale).find(", stale=true"), std::string::npos) << stale;
    for (int i = 0; i < 10; ++i) {
      const std::string wrong = Ask(from, ForeignNonceDigest(path, "guess" + std::to_string(i)));
      ASSERT_EQ(FirstLine(wrong), "HTTP/1.1 401 Unauthorized") << i;
      ASSERT_EQ(Challenge(wrong).find("stale"), std::string::npos) << wrong;
    }
    EXPECT_EQ(FirstLine(Ask(from, ForeignNonceDigest(path, "adminpw"))), kHeldHttp11);
  }
}

// Guessing one account's password over the ICY login, as fast as four connections at a time
// go: every guess is refused, so is the right password, nobody waits, and the event log gets
// the lines of the first ten or so and the hold's one.
TEST_F(LoginHoldE2E, GuessingRunIsHeld) {
  const std::string guesser = "127.0.0.66";
  constexpr int kGuesses = 3000;
  constexpr int kThreads = 4;
  std::atomic<int> next{0};
  std::atomic<int> refused{0};
  const auto began = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = next++; i < kGuesses; i = next++) {
        if (Ask(guesser, "admin:guess" + std::to_string(i) + "\r\n") == "bad password\r\n") {
          ++refused;
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(refused.load(), kGuesses);
  EXPECT_LT(took, 60s) << "refused at once";
  EXPECT_EQ(Ask(guesser, "admin:adminpw\r\n"), "bad password\r\n");
  EXPECT_EQ(FirstLine(Ask(guesser, HttpWith("/admin/", RIGHT))), kHeldHttp);
  // Another address logs in at once.
  EXPECT_EQ(FirstLine(Ask("127.0.0.67", "admin:adminpw\r\n")), "OK2");

  // Let the log catch up before counting.
  Ask("127.0.0.1", "GET / HTTP/1.0\r\nUser-Agent: guess-count-mark\r\n\r\n");
  ASSERT_TRUE(hold->server.WaitForLog("guess-count-mark", 5s));
  const std::string log = hold->server.EventLog();
  EXPECT_EQ(Occurrences(log, "<" + guesser + "> 10 failed logins for user admin"), 1) << log;
  // Two lines a guess ("Incoming", "bad password") for the first ten and the guesses that were
  // under way when the hold began; repeats may be folded into one line.
  EXPECT_LE(Occurrences(log, "<" + guesser + ">"), 2 * (10 + kThreads) + 1) << log;
}

// Chromium with a stale wrong password for the account "deejay": the public pages keep their
// stylesheet and images through 20 reloads; the panel refuses it, then pauses it with a page;
// the administrator logs in from the same address.
TEST_F(LoginHoldE2E, BrowserWithAStalePassword) {
  testsupport::RunBrowser(
      "login_hold.mjs", "{\"base\": " + testsupport::JsonString(hold->server.Url("")) +
                            ", \"screenshot\": " +
                            testsupport::JsonString(testsupport::Screenshot("login-paused")) + "}");
}

// Five thousand addresses across 127.0.0.0/8 (the last ones beside the administrator's own)
// fail ten ICY logins each, the cheapest to send, each with a name of its own but every tenth,
// which sends one of the server's accounts (the name's own bound soon holds those for every
// address they did not log in from): a table of the hold's size fills with their holds, and the
// rest count beyond it. The administrator, an HTTP encoder (ffmpeg), an ICY encoder and a
// listener of an Auth mount that had logged in before, each from an address of its own, get in
// at once with the right password all the same; so does the administrator behind an address
// where 26 other names failed. A new address is held after ten wrong passwords at most.
TEST(LoginHoldCrowdE2E, ACrowdOfAddressesLocksNobodyOutWhoLoggedInBefore) {
  if (!testsupport::HaveProgram("ffmpeg")) {
    GTEST_SKIP() << "ffmpeg is missing";
  }
  const std::string users = R"(<userlist version="1.0"><users>
    <user><username>fan</username><password>fanpw</password><usergroup>Listener</usergroup>
      <properties><property mount="3"><filter type="All">*</filter></property></properties>
    </user>
</users></userlist>
)";
  ReceiverServer server("AdminUser=admin\nAdminPass=adminpw\n"
                        "SourceMount1=/live\nSourceUser1=deejay\nSourcePass1=secret\n"
                        "SourceMount2=/icy\nSourceUser2=icydj\nSourcePass2=icypw\n"
                        "SourceMount3=/members\nSourceAuth3=1\nSourceBackup3=/live\n",
                        users);
  ASSERT_TRUE(server.Ready()) << server.EventLog();
  const int port = server.port();
  auto ask = [port](const std::string& from, const std::string& text) {
    return FirstLine(Exchange(port, from, text));
  };
  auto panel = [](const std::string& name, const std::string& password) {
    return "GET /admin/ HTTP/1.0\r\n" + BasicAuthorization(name, password) + "\r\n";
  };
  const std::string admin_at = "127.0.0.2";
  const std::string fan_at = "127.0.0.3";
  const std::string icy_at = "127.0.0.4";
  const std::string listen =
      "GET /members HTTP/1.0\r\n" + BasicAuthorization("fan", "fanpw") + "\r\n";

  // Each logs in once; ffmpeg comes from 127.0.0.1.
  ASSERT_TRUE(testsupport::WaitForMount(port, "/icy", 10s));
  ASSERT_EQ(ask(admin_at, panel("admin", "adminpw")), "HTTP/1.0 200 OK");
  ASSERT_EQ(ask(icy_at, "icydj:icypw\r\n"), "OK2");
  {
    auto push = testsupport::PushMp3(port, "/live", "deejay", "secret", false, 60);
    ASSERT_TRUE(testsupport::WaitForLive(port, "/live", 15s)) << server.EventLog();
    ASSERT_EQ(ask(fan_at, listen), "HTTP/1.0 200 OK");
  }
  ASSERT_TRUE(testsupport::WaitFor(
      [&] { return ask("127.0.0.1", "GET /live HTTP/1.0\r\n\r\n") != "HTTP/1.0 200 OK"; }, 10s))
      << "the encoder left";

  // The crowd, eight connections at a time. An answer takes milliseconds; on two cores shared
  // with other tests, a whole server was seen runnable and waiting for a core for up to 7 s, so
  // the budget of each only tells an answer that never comes.
  constexpr int kCrowd = 5000;
  constexpr auto kAnswerBudget = 30s;
  constexpr int kBeside = 200; // the last ones, in the administrator's own /24
  const char* names[] = {"admin", "deejay", "icydj", "fan"};
  auto member = [&](int i) {
    if (i >= kCrowd - kBeside) {
      return "127.0.0." + std::to_string(50 + i - (kCrowd - kBeside));
    }
    return "127." + std::to_string(10 + i % 240) + "." + std::to_string(i / 240) + "." +
           std::to_string(1 + i % 250);
  };
  std::atomic<int> next{0};
  std::mutex unexpected_lock;
  std::vector<std::string> unexpected;
  std::vector<std::thread> threads;
  const auto began = std::chrono::steady_clock::now();
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = next++; i < kCrowd; i = next++) {
        const std::string from = member(i);
        const std::string name = i % 10 == 9 ? names[i / 10 % 4] : "guest" + std::to_string(i);
        for (int k = 0; k < 10; ++k) {
          const std::string line = name + ":wrong" + std::to_string(k) + "\r\n";
          const auto asked = std::chrono::steady_clock::now();
          const int fd = testsupport::ConnectFrom(port, from);
          std::string what;
          if (fd < 0) {
            what = "no connection";
          } else if (!testsupport::SendAll(fd, line)) {
            what = "the line could not be sent";
          } else {
            bool closed = false;
            std::string came = testsupport::ReceiveFrom(fd, &closed, kAnswerBudget);
            if (came != "bad password\r\n") {
              printable_filter(came);
              const auto took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - asked);
              what = (came.empty() ? "nothing came" : "\"" + came + "\" came") +
                     std::string(closed ? " and the server closed" : "") + ", " +
                     std::to_string(took_ms.count()) + " ms after the connect began";
            }
          }
          if (fd >= 0) {
            close(fd);
          }
          if (!what.empty()) {
            std::lock_guard<std::mutex> guard(unexpected_lock);
            unexpected.push_back("login " + std::to_string(k + 1) + " of " + name + " from " +
                                 from + ": " + what);
          }
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  const auto took = std::chrono::steady_clock::now() - began;
  std::string first;
  for (std::size_t i = 0; i < std::min<std::size_t>(unexpected.size(), 10); ++i) {
    first += "\n" + unexpected[i];
  }
  EXPECT_TRUE(unexpected.empty()) << unexpected.size() << " of the crowd's " << kCrowd * 10
                                  << " exchanges went otherwise; the first:" << first;

  // Every one of them gets in at once.
  EXPECT_EQ(ask(admin_at, panel("admin", "adminpw")), "HTTP/1.0 200 OK");
  EXPECT_EQ(ask(icy_at, "icydj:icypw\r\n"), "OK2");
  {
    auto push = testsupport::PushMp3(port, "/live", "deejay", "secret", false, 60);
    EXPECT_TRUE(testsupport::WaitForLive(port, "/live", 15s)) << server.EventLog();
    EXPECT_EQ(ask(fan_at, listen), "HTTP/1.0 200 OK");
    int status = 0;
    EXPECT_FALSE(push->Wait(0ms, &status)) << "ffmpeg was refused";
  }
  EXPECT_EQ(server.EventLog().find("<127.0.0.1> Incoming HTTP Source refused"), std::string::npos);

  // Behind the administrator's address, 26 other names fail (or are held at once, where the
  // crowd beside it holds its network): its login is not theirs.
  for (int i = 0; i < 26; ++i) {
    const std::string answer = ask(admin_at, panel("someone" + std::to_string(i), "x"));
    EXPECT_TRUE(answer == "HTTP/1.0 401 Unauthorized" || answer == kHeldHttp) << answer;
  }
  EXPECT_EQ(ask(admin_at, panel("never-here", "x")), kHeldHttp);
  EXPECT_EQ(ask(admin_at, panel("admin", "adminpw")), "HTTP/1.0 200 OK");

  // A new address guessing is held after ten failures at most (the crowd's guesses of "admin"
  // may hold that name for every new address already), the right password then too.
  const std::string stranger = "127.254.254.254";
  int checked = 0;
  for (int i = 0; i < 12; ++i) {
    const std::string answer = ask(stranger, panel("admin", "guess" + std::to_string(i)));
    if (answer == "HTTP/1.0 401 Unauthorized" && checked == i) {
      ++checked;
    } else {
      EXPECT_EQ(answer, kHeldHttp) << i;
    }
  }
  EXPECT_LE(checked, 10);
  EXPECT_EQ(ask(stranger, panel("admin", "adminpw")), kHeldHttp);

  // Only a crowd that filled the table with holds, within the minute that the first of them
  // lasts, has shown anything.
  if (!server.WaitForLog("> 10 failed logins from addresses of this network beyond the full "
                         "table",
                         5s)) {
    GTEST_SKIP() << "the crowd took "
                 << std::chrono::duration_cast<std::chrono::seconds>(took).count()
                 << " s, too slow to fill the table with holds";
  }
}

// One request on a fresh connection from `from`, answered and closed by the server: the first
// line of what came ("" when nothing did).
std::string FirstLineFrom(int port, const std::string& from, const std::string& text) {
  const int fd = testsupport::ConnectFrom(port, from);
  if (fd < 0) {
    return "";
  }
  std::string answer;
  if (testsupport::SendAll(fd, text)) {
    bool closed = false;
    answer = testsupport::ReceiveFrom(fd, &closed, 5s);
  }
  close(fd);
  return FirstLine(answer);
}

std::string PanelLogin(const std::string& name, const std::string& password) {
  return "GET /admin/ HTTP/1.0\r\n" + BasicAuthorization(name, password) + "\r\n";
}

// A crowd of 5,000 addresses across 127.0.0.0/8 guesses the administrator's password, nine
// wrong ones from each address a visit, never ten, in turns, eight connections at a time, for
// 30 s: the guesses checked (answered 401, not 429) stay within what one name may fail a minute
// from the addresses it did not log in from, whatever the number of addresses; the right
// password from a new address then waits too, while the administrator, who logged in before
// from its own address, gets in at once.
TEST(LoginHoldRotationE2E, GuessesOfOneNameAreBoundedWhateverTheAddresses) {
  ReceiverServer server("AdminUser=boss\nAdminPass=bosspw\n");
  ASSERT_TRUE(server.Ready()) << server.EventLog();
  const int port = server.port();
  const std::string own = "127.0.0.2";
  ASSERT_EQ(FirstLineFrom(port, own, PanelLogin("boss", "bosspw")), "HTTP/1.0 200 OK");

  constexpr int kAddresses = 5000;
  constexpr int kPerVisit = 9;
  constexpr auto kAttack = 30s;
  auto member = [](int i) {
    return "127." + std::to_string(10 + i % 240) + "." + std::to_string(i / 240) + "." +
           std::to_string(1 + i % 250);
  };
  std::atomic<int> next{0};
  std::atomic<int> checked{0};
  std::atomic<int> held{0};
  std::atomic<int> unexpected{0};
  const auto began = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      while (std::chrono::steady_clock::now() - began < kAttack) {
        const int visit = next++;
        const std::string from = member(visit % kAddresses);
        for (int g = 0; g < kPerVisit; ++g) {
          const std::string answer = FirstLineFrom(
              port, from, PanelLogin("boss", "guess" + std::to_string(visit * 10 + g)));
          if (answer == "HTTP/1.0 401 Unauthorized") {
            ++checked;
          } else if (answer == kHeldHttp) {
            ++held;
          } else {
            ++unexpected;
          }
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  const int sent = checked.load() + held.load() + unexpected.load();
  std::printf("%d wrong passwords in %.1f s (%.0f a second) from %d addresses: %d checked, %d "
              "held\n",
              sent, seconds, sent / seconds, std::min(next.load(), kAddresses), checked.load(),
              held.load());
  RecordProperty("guesses_sent", sent);
  RecordProperty("guesses_checked", checked.load());
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_LE(checked.load(), 2000);
  EXPECT_GT(held.load(), 0) << "the attack reached the bound";

  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(FirstLineFrom(port, own, PanelLogin("boss", "bosspw")), "HTTP/1.0 200 OK");
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s) << "at once";
  EXPECT_EQ(FirstLineFrom(port, "127.253.0.1", PanelLogin("boss", "bosspw")), kHeldHttp);
  EXPECT_TRUE(server.WaitForLog("failed logins for user boss within a minute from addresses it did "
                                "not log in from",
                                5s))
      << server.EventLog();
}

// A mount's accounts fill the logins the hold remembers: 2,100 Listener accounts log in from
// 16 addresses each (33,600 logins, more than it keeps). The administrator's login from its own
// address stays remembered: 26 other names failing from there then refuse every name without a
// count of its own, but not the administrator.
TEST(LoginHoldShareE2E, OneMountsAccountsNeverPushOutTheAdministratorsLogin) {
  constexpr int kAccounts = 2100;
  constexpr int kAddresses = 16;
  std::string users = "<userlist version=\"1.0\"><users>";
  for (int a = 0; a < kAccounts; ++a) {
    users += "<user><username>fan" + std::to_string(a) +
             "</username><password>fanpw</password><usergroup>Listener</usergroup><properties>"
             "<property mount=\"1\"><filter type=\"All\">*</filter></property></properties>"
             "</user>";
  }
  users += "</users></userlist>\n";
  ReceiverServer server("AdminUser=admin\nAdminPass=adminpw\nSourceMount1=/live\n", users);
  ASSERT_TRUE(server.Ready()) << server.EventLog();
  const int port = server.port();
  const std::string admin_at = "127.0.0.2";
  ASSERT_EQ(FirstLineFrom(port, admin_at, PanelLogin("admin", "adminpw")), "HTTP/1.0 200 OK");

  // Each login line is verified and remembered, then refused: a Listener sends no stream.
  std::atomic<int> next{0};
  std::atomic<int> unexpected{0};
  const auto began = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = next++; i < kAccounts * kAddresses; i = next++) {
        const std::string from = "127.0.1." + std::to_string(1 + i % kAddresses);
        if (FirstLineFrom(port, from, "fan" + std::to_string(i / kAddresses) + ":fanpw\r\n") !=
            kIcyRefused) {
          ++unexpected;
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  std::printf("%d logins in %.1f s\n", kAccounts * kAddresses,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
  EXPECT_EQ(unexpected.load(), 0);

  for (int i = 0; i < 26; ++i) {
    EXPECT_EQ(FirstLineFrom(port, admin_at, PanelLogin("someone" + std::to_string(i), "x")),
              "HTTP/1.0 401 Unauthorized");
  }
  EXPECT_EQ(FirstLineFrom(port, admin_at, PanelLogin("never-here", "x")), kHeldHttp);
  EXPECT_EQ(FirstLineFrom(port, admin_at, PanelLogin("admin", "adminpw")), "HTTP/1.0 200 OK");
}

// A network namespace of this test's own whose loopback device takes every address of
// kNetwork, so that clients can come from many addresses of one IPv6 /64.
constexpr const char* kNetwork = "fd00:51::";

// Enters them (OwnNamespaces) and routes all of kNetwork to loopback.
int EnterOwnNetwork() {
  if (!testsupport::EnterOwnNamespaces(true)) {
    return testsupport::kNoNamespace;
  }
  const std::string route =
      "ip -6 route add local " + std::string(kNetwork) + "/64 dev lo 2>/dev/null";
  return std::system(route.c_str()) == 0 ? 0 : testsupport::kNoNamespace;
}

// Guesses from 2,000 addresses of one IPv6 /64 count as guesses from one client: the tenth
// holds the name for the whole network, the right password from yet another of its addresses
// included, while another network logs in.
TEST(LoginHoldNetworkE2E, AddressesOfOneIPv6NetworkCountTogether) {
  if (!testsupport::HaveProgram("ip")) {
    GTEST_SKIP() << "ip is missing";
  }
  testsupport::TempDir dir;
  constexpr int kPort = 8000;
  constexpr int kGuesses = 2000;
  const auto result = testsupport::RunForked(
      [&] {
        if (EnterOwnNetwork() != 0) {
          return testsupport::kNoNamespace;
        }
        testsupport::WriteFile("q.conf", "Listen=[::1]:" + std::to_string(kPort) +
                                             "\nAdminUser=admin\nAdminPass=adminpw\n");
        testsupport::Child server({QUILLMOOR_BINARY, "q.conf"}, dir.path(), dir.file("out.txt"),
                                  dir.file("err.txt"));
        // As long as any server of the suite is given to start on a busy machine.
        if (!testsupport::WaitUntilAccepting(kPort, 20s, "::1")) {
          const bool ended = server.Wait(0ms);
          testsupport::WriteFile("why.txt", std::string("the server did not listen on [::1]") +
                                                (ended ? " and ended" : "") + "; its errors: " +
                                                testsupport::ReadFile(dir.file("err.txt")));
          return 1;
        }
        auto login = [&](const std::string& from, const std::string& password) {
          const int fd = testsupport::ConnectFrom(kPort, from, "::1");
          if (fd < 0) {
            return std::string("no connection from ") + from;
          }
          testsupport::SendAll(fd, "GET /admin/ HTTP/1.0\r\n" +
                                       BasicAuthorization("admin", password) + "\r\n");
          bool closed = false;
          const std::string answer = testsupport::ReceiveFrom(fd, &closed, 5s);
          close(fd);
          return FirstLine(answer);
        };
        std::string why;
        for (int i = 0; i < kGuesses && why.empty(); ++i) {
          char from[64];
          std::snprintf(from, sizeof(from), "%s%x:%x", kNetwork, i / 256 + 1, i % 256 + 1);
          const std::string answer = login(from, "guess" + std::to_string(i));
          const std::string expected = i < 10 ? "HTTP/1.0 401 Unauthorized" : kHeldHttp;
          if (answer != expected) {
            why = "guess " + std::to_string(i) + " from " + from + ": " + answer;
          }
        }
        const std::string right = login(std::string(kNetwork) + "ffff:1", "adminpw");
        if (why.empty() && right != kHeldHttp) {
          why = "the right password from the held network: " + right;
        }
        const std::string elsewhere = login("::1", "adminpw");
        if (why.empty() && elsewhere != "HTTP/1.0 200 OK") {
          why = "the right password from another network: " + elsewhere;
        }
        testsupport::WriteFile("why.txt", why);
        return why.empty() ? 0 : 1;
      },
      dir.path(), "", 120s);
  if (result.status == testsupport::kNoNamespace) {
    GTEST_SKIP() << "no network namespace of the test's own can be made here";
  }
  ASSERT_TRUE(result.finished);
  EXPECT_EQ(result.status, 0) << testsupport::ReadFile(dir.file("why.txt"));
  EXPECT_NE(testsupport::ReadFile(dir.file("quillmoor.log"))
                .find("<fd00:51::/64> 10 failed logins for user admin"),
            std::string::npos)
      << testsupport::ReadFile(dir.file("quillmoor.log"));
}

} // namespace
