// How a login is judged, by name and password or from a request's credentials: the hold first
// (a held login is not checked, the right password included), then the password (never an empty
// one), then the failure counted or the login remembered; answers that do not tell accounts
// from other names; the one key of an address's other names; and where a request's Digest
// answer is checked.

#include "server/Login.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "core/OSTools.h"
#include "server/LoginHold.h"
#include "server/Request.h"
#include "server/UserManagement.h"
#include "support/EventLogTap.h"
#include "support/LoginFixture.h"
#include "support/PanelExchange.h"
#include "support/UserTestSupport.h"

namespace {

using namespace std::chrono_literals;
using State = Request::LoginState;
using testsupport::PanelExchange;
using testsupport::PanelRequest;

constexpr time_t kStart = 1700000000;

using LoginTest = testsupport::LoginFixture;

// A name and password as an encoder's login line or a title update's "pass" sends them: what
// each is judged, what it counts and what it leaves remembered; and a held name is refused
// unchecked, the right password too, counting nothing more.
TEST_F(LoginTest, ALoginLineIsHeldCheckedCountedAndRemembered) {
  struct Case {
    const char* what;
    std::string name;
    std::string password;
    State state;
  };
  const Case cases[] = {
      {"right", "admin", "pw", State::VERIFIED},
      {"wrong password", "admin", "guess", State::FAILED},
      {"empty password", "admin", "", State::FAILED},
      {"unknown name", "nobody", "pw", State::FAILED},
      {"no name", "", "pw", State::FAILED},
  };
  const std::string ip = "192.0.2.50";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoginHold::Clear();
    const Login::Verdict verdict = Login::Judge(ip, c.name, c.password, kStart);
    EXPECT_EQ(verdict.state, c.state);
    EXPECT_EQ(verdict.account->Username(), c.state == State::VERIFIED ? c.name : "Anonymous");
    EXPECT_EQ(verdict.seconds_left, 0);
    // Nine more failures hold the name only when this one counted.
    Fail(ip, c.name, LoginHold::kMaxFailures - 1, kStart);
    EXPECT_EQ(LoginHold::Held(ip, c.name, kStart), c.state == State::FAILED);
    EXPECT_EQ(LoginHold::Count().known, c.state == State::VERIFIED ? 1u : 0u) << "remembered";
  }

  LoginHold::Clear();
  Fail(ip, "admin", LoginHold::kMaxFailures, kStart);
  for (const char* password : {"pw", "guess"}) {
    const Login::Verdict held = Login::Judge(ip, "admin", password, kStart + 1);
    EXPECT_EQ(held.state, State::HELD) << password;
    EXPECT_EQ(held.account, UserList::GetAnonymousUser());
    EXPECT_EQ(held.seconds_left, 59);
  }
  EXPECT_EQ(LoginHold::SecondsLeft(ip, "admin", kStart + 60), 0) << "nothing more was counted";
  EXPECT_EQ(Login::Judge(ip, "admin", "pw", kStart + 60).state, State::VERIFIED);
}

// Guesses judged side by side on many workers, released together: no more of them are checked
// than a bound lets through, for one name from one address and for one name from many
// addresses; the others are held unchecked. A long password makes each check take a while, as
// hashing one would, so that the guesses are in the judgement together.
TEST_F(LoginTest, GuessesJudgedAtOnceNeverPassTheirBound) {
  struct Case {
    const char* what;
    int threads;
    bool one_address;
    int bound;
  };
  const Case cases[] = {
      {"one address", 4 * LoginHold::kMaxFailures, true, LoginHold::kMaxFailures},
      {"an address each", LoginHold::kMaxNameFailures + 50, false, LoginHold::kMaxNameFailures},
  };
  const std::string guess(256 * 1024, 'g');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoginHold::Clear();
    std::latch ready(c.threads);
    std::latch go(1);
    std::atomic<int> checked{0};
    std::atomic<int> held{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < c.threads; ++i) {
      const std::string ip =
          c.one_address ? "192.0.2.60"
                        : "10.60." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
      workers.emplace_back([&, ip] {
        ready.count_down();
        go.wait();
        const Login::Verdict verdict = Login::Judge(ip, "admin", guess, kStart);
        (verdict.state == State::FAILED ? checked : held)++;
        EXPECT_TRUE(verdict.state == State::FAILED || verdict.state == State::HELD);
      });
    }
    ready.wait();
    go.count_down();
    for (std::thread& worker : workers) {
      worker.join();
    }
    RecordProperty(c.one_address ? "checked_one_address" : "checked_many_addresses",
                   checked.load());
    EXPECT_EQ(checked.load(), c.bound);
    EXPECT_EQ(held.load(), c.threads - c.bound);
  }
}

// The answer to a failed login may not tell whether its name is an account: the same failures,
// once with the names of accounts and once with names that no account has, leave every login
// of those names held alike, step by step, before, during and after the holds.
TEST_F(LoginTest, AccountsAndOtherNamesAreCountedAlike) {
  struct Step {
    int name; // index into the names of the run; -1: a new name that no account has
    int times;
    time_t at;
  };
  const Step steps[] = {
      {0, 1, kStart},        {-1, 1, kStart},       {1, 9, kStart + 1},    {-1, 1, kStart + 2},
      {1, 1, kStart + 3},    {-1, 20, kStart + 4},  {2, 3, kStart + 5},    {-1, 1, kStart + 30},
      {0, 9, kStart + 40},   {2, 10, kStart + 70},  {-1, 10, kStart + 90}, {0, 2, kStart + 100},
      {3, 10, kStart + 130}, {-1, 1, kStart + 200},
  };
  testsupport::AddUser("deejay", User::UserGroup::MOUNT_SOURCE, {-1});
  testsupport::AddUser("fan", User::UserGroup::LISTENER, {-1});
  const std::vector<std::string> accounts = {"admin", "keeper", "deejay", "fan"};
  const std::vector<std::string> others = {"ghost", "phantom", "spirit", "shade"};
  // Whether each name is held, and for how long, after each step of one run.
  auto run = [&](const std::vector<std::string>& names) {
    LoginHold::Clear();
    std::vector<std::string> seen;
    int fresh = 0;
    for (const Step& step : steps) {
      for (int i = 0; i < step.times; ++i) {
        const std::string name = step.name < 0 ? "new" + std::to_string(fresh++) : names[step.name];
        PanelExchange ex(PanelRequest("GET", "/admin", name, "guess"));
        Login::Peek(*ex.request, step.at);
        Login::Judge(*ex.request, step.at);
      }
      for (time_t later : {step.at, step.at + 1, step.at + 59}) {
        std::vector<std::string> probes = names;
        probes.push_back("never-tried");
        for (const std::string& name : probes) {
          PanelExchange probe(PanelRequest("GET", "/admin", name, "guess"));
          Login::Peek(*probe.request, later);
          seen.push_back(
              probe.request->GetLoginState() == State::HELD
                  ? std::to_string(LoginHold::SecondsLeft(probe.request->GetIP(), name, later))
                  : "-");
        }
      }
    }
    return seen;
  };
  const std::vector<std::string> with_accounts = run(accounts);
  EXPECT_EQ(with_accounts, run(others));
  EXPECT_GT(std::count(with_accounts.begin(), with_accounts.end(), "-"), 0);
  EXPECT_GT(std::count(with_accounts.begin(), with_accounts.end(), "59"), 0)
      << "the steps reach holds";
}

// Failures of more names than an address counts one by one share one key of that address: they
// cannot grow the table, their hold refuses every name without a count of its own there (an
// account with its right password too, unless it logged in from there before), and their line
// names none of them (a name may be a password).
TEST_F(LoginTest, OtherNamesShareOneKeyOfTheirAddress) {
  testsupport::EventLogTap log;
  std::string ip;
  const int enough = static_cast<int>(LoginHold::kNamesPerAddress) + LoginHold::kMaxFailures;
  for (int i = 0; i < enough; ++i) {
    PanelExchange ex(PanelRequest("GET", "/admin", "guess" + std::to_string(i), "pw"));
    ip = ex.request->GetIP();
    PanelExchange admin(PanelRequest("GET", "/admin", "admin", "pw"));
    ASSERT_EQ(Login::Peek(*admin.request, kStart)->Username(), "admin")
        << "after " << i << " failures of other names";
    Login::Judge(*admin.request, kStart);
    Login::Peek(*ex.request, kStart);
    Login::Judge(*ex.request, kStart);
    ASSERT_EQ(LoginHold::Count().addresses, 1u);
  }
  for (const char* name : {"never-tried", "keeper", "admin"}) {
    PanelExchange held(PanelRequest("GET", "/admin", name, "pw"));
    Login::Peek(*held.request, kStart);
    EXPECT_EQ(held.request->GetLoginState(),
              name == std::string("admin") ? State::VERIFIED : State::HELD)
        << name;
  }
  // Names with counts of their own are judged by them.
  EXPECT_FALSE(LoginHold::Held(ip, "guess0", kStart));
  EXPECT_FALSE(LoginHold::Held(ip, "admin", kStart + 60));

  EXPECT_NE(log.WaitForLine("<" + ip +
                                "> 10 failed logins with user names beyond the 16 counted "
                                "one by one: logins from this address with such names are refused "
                                "for 60 seconds",
                            2s),
            "");
  EXPECT_EQ(log.Count("guess"), 0);
}

// A Digest Authorization header for the account's password "pw" and the given nonce.
std::string DigestHeader(const std::string& user, const std::string& password,
                         const std::string& nonce) {
  const std::string ha1 = GenerateMD5Hash(user + ":Quillmoor Server:" + password);
  const std::string ha2 = GenerateMD5Hash("GET:/admin");
  const std::string response = GenerateMD5Hash(ha1 + ":" + nonce + ":00000001:c0ffee:auth:" + ha2);
  return "Authorization: Digest username=\"" + user + "\", realm=\"Quillmoor Server\", nonce=\"" +
         nonce + "\", uri=\"/admin\", qop=auth, nc=00000001, cnonce=\"c0ffee\", response=\"" +
         response + "\"\r\n";
}

// What the two steps make of each kind of credentials, held or not, and where failures count. A
// Digest answer is checked only by the step of a request that needs an account.
TEST_F(LoginTest, CredentialsOfARequest) {
  struct Case {
    const char* what;
    std::string request;
    State state;          // with nothing held, once an account was needed
    const char* account;  // the account they verify ("" for none)
    const char* key;      // the name a failure counts under (nullptr: nothing counts)
    const char* held_key; // holding this name holds them (nullptr: nothing does)
  };
  const std::string foreign_nonce = Base64Encode("1:x:y", 5);
  auto digest = [&](const std::string& user, const std::string& password, bool fresh) {
    return PanelRequest(
        "GET", "/admin", "", "",
        DigestHeader(user, password, fresh ? Request::DigestNonce() : foreign_nonce));
  };
  const std::vector<Case> cases = {
      {"none", PanelRequest("GET", "/admin"), State::NONE, "", nullptr, nullptr},
      {"right", PanelRequest("GET", "/admin", "admin", "pw"), State::VERIFIED, "admin", nullptr,
       "admin"},
      {"wrong password", PanelRequest("GET", "/admin", "admin", "guess"), State::FAILED, "",
       "admin", "admin"},
      // Basic "admin:" offers the name "admin:".
      {"empty password", PanelRequest("GET", "/admin", "admin", ""), State::FAILED, "",
       "admin:", "admin:"},
      {"unknown name", PanelRequest("GET", "/admin", "nobody", "pw"), State::FAILED, "", "nobody",
       "nobody"},
      {"Digest, right password", digest("admin", "pw", true), State::VERIFIED, "admin", nullptr,
       "admin"},
      {"Digest, wrong password", digest("admin", "guess", true), State::FAILED, "", "admin",
       "admin"},
      {"Digest, unknown name", digest("nobody", "pw", true), State::FAILED, "", "nobody", "nobody"},
      // The right password with a nonce this server did not issue: a new challenge, no guess.
      {"Digest, stale nonce", digest("admin", "pw", false), State::NONE, "", nullptr, "admin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoginHold::Clear();
    PanelExchange ex(c.request);
    const std::string ip = ex.request->GetIP();
    const bool digest_answer = ex.request->DigestUnchecked();
    const std::uint64_t digests = Request::DigestsComputed();
    const std::shared_ptr<User> peeked = Login::Peek(*ex.request, kStart);
    if (digest_answer) {
      // Where no account is needed, the answer is not even looked at.
      EXPECT_EQ(ex.request->GetLoginState(), State::NONE);
      EXPECT_EQ(peeked, UserList::GetAnonymousUser());
      EXPECT_EQ(Request::DigestsComputed(), digests);
      EXPECT_EQ(UserList::Get(ex.request), UserList::GetAnonymousUser());
    } else {
      EXPECT_EQ(peeked == UserList::GetAnonymousUser() ? "" : peeked->Username(), c.account);
    }
    const Login::Verdict verdict = Login::Judge(*ex.request, kStart);
    EXPECT_FALSE(ex.request->DigestUnchecked());
    EXPECT_EQ(verdict.state, c.state);
    EXPECT_EQ(ex.request->GetLoginState(), c.state);
    EXPECT_EQ(verdict.account == UserList::GetAnonymousUser() ? "" : verdict.account->Username(),
              c.account);
    EXPECT_EQ(ex.request->DigestNonceStale(), std::string(c.what) == "Digest, stale nonce");

    // Nine more failures of the key hold it only when this one counted.
    for (const char* key : {"admin", "admin:", "nobody"}) {
      Fail(ip, key, LoginHold::kMaxFailures - 1, kStart);
      EXPECT_EQ(LoginHold::Held(ip, key, kStart), c.key != nullptr && c.key == std::string(key))
          << "key \"" << key << "\"";
    }

    // Held: the credentials are not checked, not even where an account is needed, and the
    // request resolves as anonymous.
    for (const char* key : {"admin", "admin:", "nobody", "keeper"}) {
      LoginHold::Clear();
      Fail(ip, key, LoginHold::kMaxFailures, kStart);
      PanelExchange again(c.request);
      const std::shared_ptr<User> account = Login::Peek(*again.request, kStart + 1);
      const bool held = c.held_key != nullptr && c.held_key == std::string(key);
      EXPECT_EQ(again.request->GetLoginState() == State::HELD, held) << "key \"" << key << "\"";
      if (held) {
        EXPECT_EQ(account, UserList::GetAnonymousUser());
        const Login::Verdict refused = Login::Judge(*again.request, kStart + 1);
        EXPECT_EQ(refused.state, State::HELD);
        EXPECT_EQ(refused.account, UserList::GetAnonymousUser());
        EXPECT_EQ(refused.seconds_left, 59);
        EXPECT_EQ(again.request->DigestUnchecked(), digest_answer);
        EXPECT_EQ(UserList::Get(again.request), UserList::GetAnonymousUser());
      }
    }
  }
}

} // namespace
