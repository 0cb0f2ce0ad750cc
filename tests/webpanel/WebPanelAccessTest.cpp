// The panel's access table walked: every route, every tab of a stream's page and every action of
// a form, as each group of users, once with a same-site and once with a cross-site header. Each
// answer (its status and type) must be the one the table leads to, and each row that changes
// state must change it exactly when the table lets it run, so the table and what the handlers
// do cannot drift apart.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "process/Hooks.h"
#include "server/Request.h"
#include "server/UserManagement.h"
#include "stream/Mount.h"
#include "stream/MountList.h"
#include "stream/Receiver.h"
#include "stream/ReceiverList.h"
#include "stream/SourceList.h"
#include "support/ConfigTestSupport.h"
#include "support/EncoderPeers.h"
#include "support/MountStatsPeer.h"
#include "support/MountTestSupport.h"
#include "support/PanelExchange.h"
#include "support/ReceiverTestPeer.h"
#include "support/TestSupport.h"
#include "support/UserTestSupport.h"
#include "webpanel/WebPanel.h"

namespace {

using testsupport::FakeSource;
using testsupport::PanelExchange;
using testsupport::PanelRequest;
using Group = User::UserGroup;
using Kind = User::RequestProperty;

// Expected answers are written the way Outcome builds them: the status code, a blank and the
// content type, with "-" for an answer that has no type.
constexpr const char* kPage = "200 text/html; charset=UTF-8";
constexpr const char* kRedirect = "303 -";

struct Requester {
  const char* name;
  const char* user; // password "pw"
  const char* headers;
  // Set by hand, not read from the registry, so that Permits stays independent of the code under
  // test.
  int mounts; // how many mounts the user manages (the scratch mount not counted)
  bool administrator;
};
// The counts must agree with the accounts made in SetUp: "solo" has mount 2, "manager" has 2 and
// 5, and "admin" has -1, which stands for the three configured mounts. "banned" differs from
// "nobody" by a user agent that SetUp puts on the ban list; Permits makes no difference between
// the two, so the panel has to answer both alike.
const Requester kRequesters[] = {
    {"nobody", "", "", 0, false},
    {"banned", "", "User-Agent: Evil\r\n", 0, false},
    {"listener", "listener", "", 0, false},
    {"statistics", "stats", "", 0, false},
    {"one mount", "solo", "", 1, false},
    {"two mounts", "manager", "", 2, false},
    {"administrator", "admin", "", 3, true},
};
// The same-site header must stay first, because the walk tells the two apart by comparing with
// kSites[0].
const char* const kSites[] = {"Sec-Fetch-Site: same-origin\r\n", "Sec-Fetch-Site: cross-site\r\n"};

// What the rules of the table mean, told without the panel's own code: whether `requester`, on
// the site given and with this method, may use a row with `rule`.
bool Permits(const WebPanel::Rule& rule, const Requester& requester, bool scratch, bool same_site,
             bool posted) {
  using Access = WebPanel::Access;
  // The scratch mount is one more mount for whoever manages any. "solo" goes from 1 to 2 and so no
  // longer meets ONE_MOUNT, while a requester with 0 stays at 0.
  const int mounts = requester.mounts + (scratch && requester.mounts > 0 ? 1 : 0);
  bool permitted = false;
  switch (rule.access) {
  case Access::EVERYONE:
  case Access::SOURCE_ACCOUNT:
    permitted = true;
    break;
  case Access::PANEL:
  case Access::MANAGER:
    permitted = mounts > 0;
    break;
  case Access::ONE_MOUNT:
    // An administrator is left out whatever the count, since that account's rights are not tied to
    // a single mount.
    permitted = mounts == 1 && !requester.administrator;
    break;
  case Access::ADMINISTRATOR:
    permitted = requester.administrator;
    break;
  }
  // Rows that only show something are decided by the access alone; the method and the site count
  // just for rows that change state.
  if (!permitted || !rule.changes_state) {
    return permitted;
  }
  // A change needs a POST, unless the row takes any method, and a same-site request, unless the
  // request carries its own source account. An administrator's cross-site POST to an ADMINISTRATOR
  // row that changes state is therefore refused, although the access itself was granted.
  return (rule.methods == WebPanel::Methods::ANY || posted) &&
         (same_site || rule.access == Access::SOURCE_ACCOUNT);
}

// "status type" of an answer; "-" for nothing sent or no type.
std::string Outcome(const std::string& answer) {
  if (answer.empty()) {
    return "-";
  }
  // The code follows the nine characters of "HTTP/1.1 ", so "HTTP/1.1 303 See Other" gives "303",
  // and without a Content-Type header the outcome is "303 -".
  const std::string status = testsupport::StatusLine(answer).substr(9, 3);
  const std::string type = testsupport::HeaderValue(answer, "Content-Type");
  return status + " " + (type.empty() ? "-" : type);
}

// What a row does with its sample request. "{id}" in the target or the form stands for the
// scratch mount's id.
struct Sample {
  std::string target;
  // May hold the same placeholders as the target; the walk fills them in before it computes the
  // Content-Length.
  std::string form; // posted; empty for a GET
  // The answer of the row for a request it takes (the catch-alls answer any path of the area).
  std::function<std::string(const std::string& path)> outcome;
  std::string done; // the answer when the row ran, when it differs
  // Whether the row changed state; null for a row that never does.
  std::function<bool()> changed;
  // These are account names such as "solo", not the descriptions in kRequesters such as "one
  // mount".
  std::vector<std::string> acts_for; // users whose objects let the row act; empty: everyone
  // For a route: whether its handler takes the request rather than letting the next rows try.
  std::function<bool(const std::string& target)> takes;
  // For an action: the route of its page (the stream page for the forms of its tabs).
  std::string page;
  // Sets what the row's change is seen against.
  std::function<void()> prepare;
};

std::function<std::string(const std::string&)> Always(const std::string& outcome) {
  // The text is captured by value, because the returned function is called long after the
  // parameter is gone.
  return [outcome](const std::string&) { return outcome; };
}

// A route is named by its path, its kind of match and the access it needs.
std::string RouteKey(const char* path, WebPanel::Match match, WebPanel::Access access) {
  // The path alone does not tell the rows apart: "/admin" has one exact sample and three prefix
  // samples, which differ in the access they need. The bars keep the parts from running together.
  return std::string(path) + "|" + std::to_string(static_cast<int>(match)) + "|" +
         std::to_string(static_cast<int>(access));
}

std::string RouteKey(const WebPanel::Route& route) {
  return RouteKey(route.path, route.match, route.rule.access);
}

// Searches under each mount the list returns, so a row counts as having added the value no matter
// which mount id it was stored under.
bool Listed(const std::shared_ptr<User>& list, const std::string& value) {
  for (const auto& [mount, values] : list->GetAllProperties(-1, false)) {
    if (values.count(value) != 0) {
      return true;
    }
  }
  return false;
}

// The counterpart of Listed for cleaning up: the value is removed under each mount the list
// returns, as the caller does not know where a row put it.
void Unlist(const std::shared_ptr<User>& list, const std::string& value) {
  for (const auto& [mount, values] : list->GetAllProperties(-1, false)) {
    list->RemoveProperty(mount, value);
  }
}

// A source registered for an account, as an encoder's connection makes one.
class OwnedSource : public FakeSource {
public:
  // Both members are inherited, so they can only be assigned in the body, not initialized in the
  // constructor's list.
  OwnedSource(std::shared_ptr<User> owner, const std::string& mount_path) {
    user = std::move(owner);
    path = mount_path;
  }
};

// A listener connection with a parsed request, entered on a mount and in the receiver registry
// without the admission path.
struct Listener {
  explicit Listener(const std::shared_ptr<Mount>& mount) {
    receiver = std::make_shared<Receiver>(pair.server);
    pair.Send(PanelRequest("GET", mount->Address(), "", "", "User-Agent: Player/1.0\r\n"));
    auto request = receiver->GetRequest();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // The bytes may not have arrived at the first read, so reading is repeated until the request
    // is complete, for three seconds at most.
    while (!request->Complete() && std::chrono::steady_clock::now() < deadline) {
      request->ReadRequest();
    }
    ReceiverTestPeer::SetMount(*receiver, mount);
    MountStatsTestPeer::AddReceiver(*mount, receiver);
    ReceiverList::Add(receiver);
  }
  // Leaves the receiver registry only. The mount's own entry is cleared by DropScratch before it
  // resets the listener.
  ~Listener() { ReceiverList::Remove(receiver); }
  // Declared before the receiver because the constructor builds the receiver on pair.server;
  // members are destroyed in reverse order, so the pair also outlives this reference to the
  // receiver.
  testsupport::LoopbackPair pair;
  std::shared_ptr<Receiver> receiver;
};

class WebPanelAccessTest : public ::testing::Test {
protected:
  void SetUp() override {
    Hooks::Install(); // the user registry sees the mount registry
    // The configuration tree, the accounts and the lists are shared by the whole process, so
    // leftovers of earlier tests are cleared before anything is set up.
    testsupport::ResetConfigTree();
    testsupport::RemoveAllUsersAndLists();
    UserList::Init(dir_.file("users.xml"));
    // The groups have to be in the configuration before MountList::Init runs; the code below
    // already relies on mount 2 being there.
    testsupport::AddSourceGroup("1", {{"Mount", "/live"}});
    testsupport::AddSourceGroup("2", {{"Mount", "/two"}});
    testsupport::AddSourceGroup("5", {{"Mount", "/five"}});
    MountList::Init();
    testsupport::AddUser("admin", Group::ADMINISTRATOR, {-1});
    testsupport::AddUser("manager", Group::MOUNT_MANAGER, {2, 5});
    testsupport::AddUser("solo", Group::MOUNT_SOURCE, {2});
    // This account and "listener" have properties on mounts and still count as managing none in
    // kRequesters: the group decides about the panel, not the mounts alone.
    testsupport::AddUser("stats", Group::STATISTICS, {1, 2});
    testsupport::AddUser("listener", Group::LISTENER, {-1});
    // Matches the "banned" requester. DropScratch leaves this entry alone, as it has to last for
    // the whole test.
    UserList::GetBanUser()->AddProperty(-1, "Evil", Kind::USER_AGENT);
    auto on_two = std::make_shared<FakeSource>("Two", true);
    on_two->Connect();
    MountList::GetMount(2)->AddSource(on_two);
    sources_.push_back(on_two);
    // This source belongs to "solo" and is entered in the source registry without being added to
    // the mount. The two metadata routes are judged by its song.
    owned_ = std::make_shared<OwnedSource>(UserList::Find("solo"), "/two");
    SourceList::Add(owned_);
  }
  void TearDown() override {
    // Goes first, because it still looks up accounts, mounts and configuration nodes that the
    // calls below clear away.
    DropScratch();
    SourceList::Remove(owned_);
    for (auto& source : sources_) {
      source->Disconnect();
    }
    MountList::WaitForStop();
    testsupport::RemoveAllUsersAndLists();
    testsupport::ResetConfigTree();
  }

  // A mount that the administrator, the manager and the one-mount user all manage, with two
  // connected sources and one listener, and the account "victim" that has rights on it only.
  void MakeScratch() {
    // The number grows with each scratch mount, giving "/scratch20", "/scratch21" and so on, so
    // nothing stored under an earlier id or path can be taken for the new mount's.
    const int id = next_id_++;
    const std::string path = "/scratch" + std::to_string(id);
    scratch_ = std::make_shared<Mount>(
        path, id, testsupport::AddSourceGroup(std::to_string(id), {{"Mount", path}}));
    MountList::Add(scratch_);
    // These grants are what Permits counts as the extra mount: "manager" now has 3 and "solo" 2.
    // The administrator needs none, as -1 covers the new mount too.
    for (const char* name : {"manager", "solo"}) {
      UserList::Find(name)->AddProperty(id, "*", Kind::ALL);
    }
    // The order matters: the next_source sample expects the source at index 1, "Second", to be
    // active after the switch. With a single source there would be nothing to switch to.
    for (const char* name : {"First", "Second"}) {
      auto source = std::make_shared<FakeSource>(name, true);
      source->Connect();
      scratch_->AddSource(source);
      scratch_sources_.push_back(source);
    }
    listener_ = std::make_unique<Listener>(scratch_);
    testsupport::AddUser("victim", Group::LISTENER, {id});
    // The entry that the PROPERTY_LIST Delete sample removes again.
    UserList::GetBanUser()->AddProperty(id, "9.9.9.9", Kind::IP);
  }
  // Takes away the scratch mount and what any row's change made.
  void DropScratch() {
    // There may be no scratch mount, since samples without a placeholder never make one and
    // TearDown calls this once more. The clean-up further down runs in either case. After STREAMS
    // Delete the mount has left the registry, but scratch_ still holds the object, so its
    // receivers and sources can be released.
    if (scratch_) {
      MountStatsTestPeer::ClearReceivers(*scratch_);
      listener_.reset();
      for (auto& source : scratch_sources_) {
        source->Disconnect();
      }
      scratch_sources_.clear();
      MountList::Remove(scratch_);
      scratch_.reset();
    }
    // "victim" comes from MakeScratch and "fresh" from the USER_FORM Create sample.
    for (const char* name : {"victim", "fresh"}) {
      UserList::Remove(name);
    }
    // What the LISTENERS and PROPERTY_FORM samples add, and the ban from MakeScratch. A sample
    // that lists a new value needs it here too, or Listed would find it again at the next request
    // and report a change that did not happen.
    for (const char* value : {"127.0.0.1", "127.0.0.0/24", "Player/1.0", "8.8.8.8", "9.9.9.9"}) {
      Unlist(UserList::GetBanUser(), value);
      Unlist(UserList::GetReserveUser(), value);
    }
    if (auto made = MountList::GetMount("/made", "", "")) {
      MountList::Remove(made);
    }
    auto root = Config::GetRoot();
    // The SERVER_SETTINGS sample judges by ChildExists, so the emptied node has to count as absent
    // afterwards. The same holds for "Note" in the mount defaults below.
    if (root->ChildExists("Hostname")) {
      root->GetChild("Hostname")->SetValue("");
    }
    auto defaults = Config::Get("Default", false);
    if (defaults->ChildExists("Note")) {
      defaults->GetChild("Note")->SetValue("");
    }
  }
  bool ScratchHas(const char* key, const std::string& value) {
    auto node = scratch_->GetConfigNode();
    return node && node->ChildExists(key) && node->GetChild(key)->GetValue("") == value;
  }

  std::map<std::string, Sample> RouteSamples();
  std::map<std::string, Sample> TabSamples();
  std::map<std::string, Sample> ActionSamples();

  testsupport::TempDir dir_;
  std::vector<std::shared_ptr<FakeSource>> sources_;
  std::shared_ptr<OwnedSource> owned_;
  std::shared_ptr<Mount> scratch_;
  std::vector<std::shared_ptr<FakeSource>> scratch_sources_;
  std::unique_ptr<Listener> listener_;
  testsupport::LogMessages log_;
  // Starts above the ids 1, 2 and 5 that SetUp configures.
  int next_id_ = 20;
};

// Gives each route that has a handler a request and its expected answer, stored under its
// RouteKey. Plain rows are listed in the map; rows that look at the query, change state or answer
// by path are added after it. A new route without a sample fails the test's first check.
std::map<std::string, Sample> WebPanelAccessTest::RouteSamples() {
  using Access = WebPanel::Access;
  const auto key = [](const char* path, WebPanel::Match match, Access access) {
    return RouteKey(path, match, access);
  };
  const auto exact = WebPanel::Match::EXACT;
  const auto prefix = WebPanel::Match::PREFIX;
  auto page = [](const std::string& target) {
    Sample sample;
    sample.target = target;
    sample.outcome = Always(kPage);
    return sample;
  };
  auto answer = [](const std::string& target, const std::string& outcome) {
    Sample sample;
    sample.target = target;
    sample.outcome = Always(outcome);
    return sample;
  };
  // The targets of prefix rows are picked so that they reach that row. "/admin/nothing" is a path
  // no more specific row knows and ends in the area's 404, and "/.well-known/token" is expected to
  // send nothing at all.
  std::map<std::string, Sample> samples = {
      {key("/robots.txt", exact, Access::EVERYONE), answer("/robots.txt", "200 text/plain")},
      {key("/crossdomain.xml", exact, Access::EVERYONE),
       answer("/crossdomain.xml", "200 text/xml")},
      {key("/index.html", exact, Access::EVERYONE), page("/index.html")},
      {key("/", exact, Access::EVERYONE), page("/")},
      {key("/view/", prefix, Access::EVERYONE), page("/view/2/")},
      {key("/about", prefix, Access::EVERYONE), page("/about")},
      {key("/admin/log", exact, Access::ADMINISTRATOR), page("/admin/log")},
      {key("/admin/tail/log", exact, Access::ADMINISTRATOR),
       answer("/admin/tail/log", "200 text/plain; charset=UTF-8")},
      {key("/admin/status.xml", exact, Access::PANEL),
       answer("/admin/status.xml", "200 text/xml; charset=UTF-8")},
      {key("/admin/status.json", exact, Access::PANEL),
       answer("/admin/status.json", "200 application/json; charset=UTF-8")},
      {key("/admin/receiver/", prefix, Access::PANEL), page("/admin/receiver/nobody")},
      {key("/admin/users", exact, Access::ADMINISTRATOR), page("/admin/users")},
      {key("/admin/stream/", prefix, Access::PANEL), page("/admin/stream/2/")},
      {key("/admin/", exact, Access::PANEL), page("/admin/")},
      {key("/admin/index.html", exact, Access::PANEL), page("/admin/index.html")},
      {key("/admin/listeners", exact, Access::PANEL), page("/admin/listeners")},
      {key("/admin/configure", exact, Access::ADMINISTRATOR), page("/admin/configure")},
      {key("/admin/configure_defaults", exact, Access::ADMINISTRATOR),
       page("/admin/configure_defaults")},
      {key("/admin", prefix, Access::PANEL),
       answer("/admin/nothing", "404 text/html; charset=UTF-8")},
      {key("/status.xml", exact, Access::EVERYONE),
       answer("/status.xml", "200 text/xml; charset=UTF-8")},
      {key("/status.json", exact, Access::EVERYONE),
       answer("/status.json", "200 application/json; charset=UTF-8")},
      {key("/7", exact, Access::EVERYONE), page("/7")},
      {key("/7.html", exact, Access::EVERYONE), page("/7.html")},
      {key("", WebPanel::Match::SERVED_FILE, Access::EVERYONE),
       answer("/favicon.ico", "200 image/vnd.microsoft.icon")},
      {key("/.well-known/", prefix, Access::EVERYONE), answer("/.well-known/token", "-")},
  };
  // The area's index: a user with one mount is sent on to that mount's page.
  samples[key("/admin", exact, Access::PANEL)] = page("/admin");
  Sample one_mount = page("/admin/elsewhere");
  one_mount.outcome = [](const std::string& path) {
    // True when the only slash is the first character. "/admin" gives 0 and is redirected;
    // "/admin/elsewhere" gives 6 and gets the page.
    return path.rfind('/') == 0 ? std::string(kRedirect) : std::string(kPage);
  };
  samples[key("/admin", prefix, Access::ONE_MOUNT)] = one_mount;

  Sample playlist = answer("/sbin/tunein.pls?mnt=/two", "200 audio/x-scpls");
  // Without a mount in the query the handler passes the request on, so the walk must look at the
  // next rows.
  playlist.takes = [](const std::string& target) {
    return target.find("mnt=") != std::string::npos;
  };
  samples[key("/sbin/tunein", prefix, Access::EVERYONE)] = playlist;

  // An encoder names its source's account in the query; no login, from anywhere.
  Sample credential = answer("/admin/encoder?pass=solo:pw&mode=updinfo&song=after", kPage);
  credential.takes = [](const std::string& target) {
    return target.find("pass=") != std::string::npos;
  };
  credential.done = "200 -";
  // DropScratch does not undo a song change, so the song is set back before each request; finding
  // "after" then proves that this very request was carried out.
  credential.prepare = [this] { owned_->SetMetadata(testsupport::Song("before")); };
  credential.changed = [this] { return owned_->GetMetadata()->song == "after"; };
  samples[key("/admin", prefix, Access::SOURCE_ACCOUNT)] = credential;

  // A logged-in user's update reaches the user's own source only.
  Sample metadata = answer("/admin/metadata?mount=/two&mode=updinfo&song=after", "404 text/xml");
  metadata.takes = [](const std::string& target) {
    return target.find("mode=updinfo") != std::string::npos;
  };
  metadata.done = "200 text/xml";
  metadata.prepare = credential.prepare;
  metadata.changed = credential.changed;
  metadata.acts_for = {"solo"};
  samples[key("/admin/metadata", exact, Access::PANEL)] = metadata;
  return samples;
}

std::map<std::string, Sample> WebPanelAccessTest::TabSamples() {
  std::map<std::string, Sample> samples;
  // Built from the panel's own table, so a new tab that only shows something needs no entry here.
  // One that changes state needs its check added below.
  for (const auto& tab : WebPanel::StreamTabs()) {
    Sample sample;
    sample.target = std::string("/admin/stream/{id}/") + tab.tab;
    sample.outcome = Always(kPage);
    samples[tab.tab] = sample;
  }
  // The address itself switches the active source.
  samples["next_source"].changed = [this] {
    return scratch_->GetActiveSource() != nullptr &&
           scratch_->GetActiveSource() == scratch_sources_[1];
  };
  return samples;
}

// The keys are a name from FormName, a blank and the action's name as the table has it; the test
// looks each action up that way. The page names the route that must take the request for the form
// to be acted on.
std::map<std::string, Sample> WebPanelAccessTest::ActionSamples() {
  auto sample = [](const std::string& page, const std::string& target, const std::string& form,
                   std::function<bool()> changed) {
    Sample s;
    s.page = page;
    s.target = target;
    s.form = form;
    s.outcome = Always(kPage);
    s.changed = std::move(changed);
    return s;
  };
  using Access = WebPanel::Access;
  const std::string overview = RouteKey("/admin/", WebPanel::Match::EXACT, Access::PANEL);
  const std::string stream = RouteKey("/admin/stream/", WebPanel::Match::PREFIX, Access::PANEL);
  const std::string settings =
      RouteKey("/admin/configure", WebPanel::Match::EXACT, Access::ADMINISTRATOR);
  const std::string defaults =
      RouteKey("/admin/configure_defaults", WebPanel::Match::EXACT, Access::ADMINISTRATOR);
  // The checkbox of the scratch mount in the stream list. Its field name is the mount's path with
  // the slash encoded, so "%2Fscratch20" arrives as "/scratch20".
  const std::string tick = "&%2Fscratch{id}=on";
  auto tab = [](const char* name) { return std::string("/admin/stream/{id}/") + name; };
  auto disabled = [this] { return scratch_->GetConfigNode()->ChildExists("Disabled"); };
  auto kicked = [this] { return scratch_->KickRequested(); };
  auto listener_kicked = [this] { return ReceiverTestPeer::Kicked(*listener_->receiver); };
  auto banned = [](const char* value) {
    return [value] { return Listed(UserList::GetBanUser(), value); };
  };
  // The checks read the registries, the mount or the configuration and not the answer, so a
  // handler that returns the right page without acting, or acts although it was refused, is
  // noticed.
  std::map<std::string, Sample> samples = {
      {"STREAMS Create", sample(overview, "/admin/", "action=Create&addr=made",
                                [] { return MountList::GetMount("/made", "", "") != nullptr; })},
      {"STREAMS Delete", sample(overview, "/admin/", "action=Delete" + tick,
                                [this] { return !MountList::GetMount(scratch_->GetID()); })},
      {"STREAMS Kick", sample(overview, "/admin/", "action=Kick" + tick, kicked)},
      {"STREAMS Disable", sample(overview, "/admin/", "action=Disable" + tick, disabled)},
      {"STREAMS Enable",
       sample(overview, "/admin/", "action=Enable" + tick, [disabled] { return !disabled(); })},
      {"MOUNT_STATS Kick", sample(stream, tab("stats"), "action=Kick", kicked)},
      {"MOUNT_STATS Disable", sample(stream, tab("stats"), "action=Disable", disabled)},
      {"MOUNT_STATS Enable",
       sample(stream, tab("stats"), "action=Enable", [disabled] { return !disabled(); })},
      {"MOUNT_STATS Reset Stats", sample(stream, tab("stats"), "action=Reset+Stats",
                                         [this] { return scratch_->TuneIns() == 0; })},
      {"LISTENERS Kick",
       sample(stream, tab("listeners"), "action=Kick&{listener}=on", listener_kicked)},
      {"LISTENERS Ban",
       sample(stream, tab("listeners"), "action=Ban&{listener}=on", banned("127.0.0.1"))},
      {"LISTENERS Ban Net",
       sample(stream, tab("listeners"), "action=Ban+Net&{listener}=on", banned("127.0.0.0/24"))},
      {"LISTENERS Ban User Agent",
       sample(stream, tab("listeners"), "action=Ban+User+Agent&{listener}=on",
              banned("Player/1.0"))},
      {"LISTENERS VIP", sample(stream, tab("listeners"), "action=VIP&{listener}=on",
                               [] { return Listed(UserList::GetReserveUser(), "127.0.0.1"); })},
      {"LISTENERS Move To:",
       sample(stream, tab("listeners"), "action=Move+To%3A&destStationId=2&{listener}=on",
              [this] {
                // A move is recognized by its log message. Taking the messages also uses them up,
                // so this check can be asked only once for each request.
                for (const std::string& line : log_.Take()) {
                  if (line.find("> Moving from /scratch") != std::string::npos) {
                    return true;
                  }
                }
                return false;
              })},
      {"SERVER_SETTINGS Save", sample(settings, "/admin/configure", "action=Save&Hostname=set.test",
                                      [] { return Config::GetRoot()->ChildExists("Hostname"); })},
      {"MOUNT_DEFAULTS Save",
       sample(defaults, "/admin/configure_defaults", "action=Save&Note=set",
              [] { return Config::Get("Default", false)->ChildExists("Note"); })},
      {"MOUNT_SETTINGS Save", sample(stream, tab("configure"), "action=Save&Note=set",
                                     [this] { return ScratchHas("Note", "set"); })},
      {"USER_LIST Delete",
       sample(stream, tab("users"), "action=Delete&victim=on",
              [] { return UserList::Find("victim") == UserList::GetAnonymousUser(); })},
      {"USER_FORM Create",
       sample(stream, tab("users"),
              "action=Create&username=fresh&password=a&password-confirm=a&group=6",
              [] { return UserList::Find("fresh") != UserList::GetAnonymousUser(); })},
      {"USER_FORM Save", sample(stream, tab("users") + "?u=victim",
                                "action=Save&password=b&password-confirm=b&group=6",
                                [] { return UserList::Find("victim")->Authenticate("b"); })},
      {"USER_FORM Cancel", sample(stream, tab("users") + "?u=victim", "action=Cancel", nullptr)},
      {"PROPERTY_LIST Delete",
       sample(stream, tab("bans"),
              "action=Delete&property_list={id}&property_list_subform=list&9.9.9.9=on",
              [] { return !Listed(UserList::GetBanUser(), "9.9.9.9"); })},
      {"PROPERTY_FORM Create",
       sample(stream, tab("bans"),
              "action=Create&property_list_subform=form&property_list={id}&target=8.8.8.8&type=1",
              banned("8.8.8.8"))},
      {"PROPERTY_FORM Cancel",
       sample(stream, tab("bans"), "action=Cancel&property_list_subform=form", nullptr)},
  };
  // Without this the mount would not be disabled to begin with, and the Enable checks would report
  // a change even for a refused request.
  auto disable = [this] { scratch_->GetConfigNode()->GetChild("Disabled", true)->SetValue(true); };
  samples["STREAMS Enable"].prepare = disable;
  samples["MOUNT_STATS Enable"].prepare = disable;
  // TuneIns() must not be 0 beforehand, or the reset would seem to have happened already.
  samples["MOUNT_STATS Reset Stats"].prepare = [this] {
    MountStatsTestPeer::SetListeningFigures(*scratch_, 5, 1, 1, 1);
  };
  // Throws away messages from earlier requests, so that an old move cannot count for this one.
  samples["LISTENERS Move To:"].prepare = [this] { log_.Take(); };
  // These answer with a redirect once they have run and with the ordinary page otherwise. That
  // makes it visible whether a Cancel was carried out, although it changes no state.
  for (const char* redirecting : {"USER_FORM Create", "USER_FORM Save", "USER_FORM Cancel",
                                  "PROPERTY_FORM Create", "PROPERTY_FORM Cancel"}) {
    samples[redirecting].done = kRedirect;
  }
  // Only these may open an account's form; a Mount Source sees the list.
  samples["USER_FORM Save"].acts_for = {"admin", "manager"};
  samples["USER_FORM Cancel"].acts_for = {"admin", "manager"};
  return samples;
}

const char* FormName(WebPanel::Form form) {
  // Indexed by the value of the enumeration, so the order here must follow WebPanel::Form, and a
  // new form needs its name at the same position.
  static const char* const kNames[] = {
      "STREAMS",        "MOUNT_STATS", "LISTENERS", "SERVER_SETTINGS", "MOUNT_DEFAULTS",
      "MOUNT_SETTINGS", "USER_LIST",   "USER_FORM", "PROPERTY_LIST",   "PROPERTY_FORM"};
  return kNames[static_cast<int>(form)];
}

// Works out for each request what the table and Permits lead to, lets the panel process it, and
// compares the answer and the change of state. Routes, tabs and actions are walked in turn with
// the same requesters and sites. What differs between them is the function given to the walk,
// which decides when the tested row itself runs.
TEST_F(WebPanelAccessTest, EveryRowAnswersAsTheTableSaysForEveryGroupAndSite) {
  const auto routes = RouteSamples();
  const auto tabs = TabSamples();
  const auto actions = ActionSamples();
  auto sample_of = [&](const WebPanel::Route& route) -> const Sample* {
    auto found = routes.find(RouteKey(route));
    return found == routes.end() ? nullptr : &found->second;
  };

  // Every row has a sample, and a row changes state exactly when its sample shows a change.
  for (const auto& route : WebPanel::Routes()) {
    // A row without a handler can refuse a request but not answer one, so it needs no sample.
    if (route.handler == nullptr) {
      continue;
    }
    const Sample* sample = sample_of(route);
    // An assertion, because the walk uses the samples of such routes without checking for null.
    ASSERT_NE(sample, nullptr) << RouteKey(route);
    EXPECT_EQ(route.rule.changes_state, sample->changed != nullptr) << RouteKey(route);
  }
  for (const auto& tab : WebPanel::StreamTabs()) {
    ASSERT_EQ(tabs.count(tab.tab), 1u) << tab.tab;
    EXPECT_EQ(tab.rule.changes_state, tabs.at(tab.tab).changed != nullptr) << tab.tab;
  }
  for (const auto& action : WebPanel::Actions()) {
    const std::string name = std::string(FormName(action.form)) + " " + action.name;
    ASSERT_EQ(actions.count(name), 1u) << name;
    EXPECT_EQ(action.rule.changes_state, actions.at(name).changed != nullptr) << name;
  }

  // One request: `run` says what the table leads to for this panel, or false to skip it.
  struct Expected {
    std::string outcome;
    bool changed = false;
  };
  using Permission = std::function<bool(const WebPanel::Rule&)>;
  using Take =
      std::function<bool(const WebPanel&, const WebPanel::Route&, const Permission&, Expected*)>;
  // Sends one sample 14 times, as seven requesters on two sites. The function passed in receives
  // the route that takes the request and may replace the expected outcome, set the expected
  // change, or return false to leave the request out.
  auto walk = [&](const Sample& sample, const std::string& what, const Take& take) {
    for (const Requester& requester : kRequesters) {
      for (const char* site : kSites) {
        // A scratch mount lasts until a request changes it.
        const bool scratch = (sample.target + sample.form).find('{') != std::string::npos;
        if (scratch && !scratch_) {
          MakeScratch();
        }
        auto fill = [&](std::string text) {
          if (!scratch) {
            return text;
          }
          for (const auto& [token, value] :
               {std::pair<std::string, std::string>{"{id}", std::to_string(scratch_->GetID())},
                {"{listener}", std::string(listener_->receiver->GetUUID())}}) {
            // Replaces each occurrence, so "/admin/stream/{id}/stats" becomes
            // "/admin/stream/20/stats". The loop ends because neither value contains a
            // placeholder.
            for (std::size_t at = text.find(token); at != std::string::npos;
                 at = text.find(token)) {
              text.replace(at, token.size(), value);
            }
          }
          return text;
        };
        const std::string target = fill(sample.target);
        const std::string form = fill(sample.form);
        std::string headers = std::string(site) + requester.headers;
        std::string method = "GET";
        if (!form.empty()) {
          method = "POST";
          headers += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                     std::to_string(form.size()) + "\r\n";
        }
        // Runs after MakeScratch, since some of these functions work on the scratch mount, and
        // before the request is processed.
        if (sample.prepare) {
          sample.prepare();
        }
        SCOPED_TRACE(what + " " + method + " " + target + " " + form + " as " + requester.name +
                     " " + site);
        // Made before the prediction because that reads the panel's logged-in user; the request is
        // not processed until the expected answer is settled.
        PanelExchange ex(PanelRequest(method, target, requester.user, "pw", headers) + form);
        const bool same_site = site == kSites[0];
        const bool posted = method == "POST";
        auto permits = [&](const WebPanel::Rule& rule) {
          return Permits(rule, requester, scratch, same_site, posted);
        };
        // Routes are matched on the path alone; the query is left to the takes functions, which
        // get the whole target.
        const std::string path = target.substr(0, target.find('?'));
        // The table's answer: the first route that takes the path, as the router walks them.
        Expected expected{"-"};
        bool skip = false;
        for (const auto& route : WebPanel::Routes()) {
          if (!testsupport::RouteTakes(route, path)) {
            continue;
          }
          // A refusal ends the search only when the row asks for a login. Otherwise the following
          // rows get their turn, so a request refused by one row may still be answered by a more
          // general one.
          if (!Permits(route.rule, requester, scratch, same_site, posted)) {
            if (route.refusal == WebPanel::Refusal::CHALLENGE) {
              expected = {"401 text/html; charset=UTF-8"};
              break;
            }
            continue;
          }
          const Sample* taker = sample_of(route);
          // The handler is tested first, because a row without one may have no sample and taker
          // would be null.
          if (route.handler == nullptr || (taker->takes && !taker->takes(target))) {
            continue;
          }
          expected = {taker->outcome(path)};
          skip = !take(*ex.panel, route, permits, &expected);
          break;
        }
        if (skip) {
          continue;
        }
        ex.panel->ProcessRequest();
        EXPECT_EQ(Outcome(ex.Received()), expected.outcome);
        if (sample.changed) {
          // Asked once and kept, as the check for a move uses up the log messages. A change that
          // was not expected fails just as a missing one does.
          const bool changed = sample.changed();
          EXPECT_EQ(changed, expected.changed);
          if (changed) {
            // The next request must start from an unchanged state. After a request that changed
            // nothing, the scratch mount is kept for the next one.
            DropScratch();
          }
        }
      }
    }
    // Also clears what a prepare function left behind when the last request changed nothing, so
    // the next sample starts with no scratch mount.
    DropScratch();
  };
  auto acts_for = [](const Sample& sample, const WebPanel& panel) {
    if (sample.acts_for.empty()) {
      return true;
    }
    for (const std::string& name : sample.acts_for) {
      if (panel.user->Username() == name) {
        return true;
      }
    }
    return false;
  };
  auto ran = [&](const Sample& sample, const WebPanel& panel, bool permitted, Expected* e) {
    // When the row does not run, the expected answer stays that of the page and no change is
    // expected. For USER_FORM Save, "solo" is not among the users it acts for, so a request from
    // that account gets the page and "victim" keeps its password.
    if (permitted && acts_for(sample, panel)) {
      e->changed = sample.changed != nullptr;
      if (!sample.done.empty()) {
        e->outcome = sample.done;
      }
    }
  };

  for (const auto& route : WebPanel::Routes()) {
    if (route.handler == nullptr) {
      continue;
    }
    const Sample& sample = *sample_of(route);
    walk(sample, RouteKey(route),
         [&](const WebPanel& panel, const WebPanel::Route& taker, const Permission&, Expected* e) {
           // Compares addresses, so the change is expected only if the row under test is the one
           // that takes the request. For some requesters the same target ends at a different row.
           ran(sample, panel, &taker == &route, e);
           return true;
         });
  }
  const WebPanel::Route* stream_page = nullptr;
  for (const auto& route : WebPanel::Routes()) {
    if (RouteKey(route) ==
        RouteKey("/admin/stream/", WebPanel::Match::PREFIX, WebPanel::Access::PANEL)) {
      stream_page = &route;
    }
  }
  // The tabs have no route of their own; without this row none of them could be expected to run.
  ASSERT_NE(stream_page, nullptr);
  for (const auto& tab : WebPanel::StreamTabs()) {
    const Sample& sample = tabs.at(tab.tab);
    walk(sample, tab.tab,
         [&](const WebPanel& panel, const WebPanel::Route& taker, const Permission& permits,
             Expected* e) {
           // Two permissions are needed: the walk has checked that of the stream page, and this
           // adds the tab's own. If the tab refuses, the expected answer is still the page,
           // without a change.
           ran(sample, panel, &taker == stream_page && permits(tab.rule), e);
           return true;
         });
  }
  for (const auto& action : WebPanel::Actions()) {
    const std::string name = std::string(FormName(action.form)) + " " + action.name;
    const Sample& sample = actions.at(name);
    walk(sample, name,
         [&](const WebPanel& panel, const WebPanel::Route& taker, const Permission& permits,
             Expected* e) {
           // A request that the table sends to another page would act on that page's form.
           if (RouteKey(taker) != sample.page) {
             return false;
           }
           // The page's own rule is already met here, so only the action's is left. A cross-site
           // POST of STREAMS Kick by the administrator still gets the overview page with status
           // 200, but the mount must not be kicked.
           ran(sample, panel, permits(action.rule), e);
           return true;
         });
  }
}

} // namespace
