/*
 * Exercises saving and loading the account registry as an XML file, using real files in a work
 * directory and xmllint as a second reader. The registry is program-wide, so the fixture empties
 * it around each test and installs mount lookups that answer from two globals, which a test may
 * change midway. Tests fill the registry or write the file by hand, call Unserialize or Serialize,
 * then check accounts, document, directory and event log. A log tap is made before the call it
 * observes, and expected lines are waited for with a timeout.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/Config.h"
#include "core/OSTools.h"
#include "server/UserManagement.h"
#include "support/ConfigTestSupport.h"
#include "support/EventLogTap.h"
#include "support/Patterns.h"
#include "support/TestSupport.h"

namespace {

using Group = User::UserGroup;
using Kind = User::RequestProperty;
using testsupport::ReadFile;
using testsupport::WriteFile;

// The mounts that the registry sees. They are globals because SetMountLookup takes plain
// functions, which cannot carry state of their own; a test that assigns here changes what the next
// lookup answers.
std::vector<int> g_mount_ids;
std::map<int, std::string> g_mount_paths; // none: the paths are unknown
std::vector<int> TestMountIds() { return g_mount_ids; }
// A number missing from the map gives an empty string, which stands for an unknown path, so tests
// that leave the map empty run without any path checks on mounts.
std::string TestMountPath(int id) {
  auto it = g_mount_paths.find(id);
  return it != g_mount_paths.end() ? it->second : std::string();
}
bool TestMountExists(int id) {
  for (int m : g_mount_ids) {
    if (m == id) {
      return true;
    }
  }
  return false;
}

// Sets held aside are not reached by RemoveMount until Settle puts them in force, hence the first
// loop. With /news in force on 13 and /gone aside, round one puts /gone in force and removes it,
// round two does the same for /news, and nothing is left aside. The map is fetched again each
// round because Settle adds to it as well as taking from it.
void ClearFilters(const std::shared_ptr<User>& user) {
  // A set set aside is put in force (setting aside the one in force) and removed.
  for (auto aside = user->GetSetAside(); !aside.empty(); aside = user->GetSetAside()) {
    const auto [mount, given] = aside.begin()->first;
    user->Settle(mount, given);
    user->RemoveMount(mount);
  }
  for (const auto& entry : user->GetAllProperties(-1, false)) {
    user->RemoveMount(entry.first);
  }
}

// The ban and reserve lists are users too, but they are not among the accounts of GetUserList and
// stay for the whole program, so they are emptied rather than removed.
void ResetRegistry() {
  for (const auto& entry : UserList::GetUserList(-1)) {
    UserList::Remove(entry.first);
  }
  ClearFilters(UserList::GetBanUser());
  ClearFilters(UserList::GetReserveUser());
}

class UserFile : public ::testing::Test {
protected:
  // The lookups are in place before the registry is cleared, since settling sets works with
  // mounts. Init names the file but does not load it: each test calls Unserialize itself, after it
  // has written what it wants read. A failed assertion here keeps the test body from running.
  void SetUp() override {
    ASSERT_TRUE(testsupport::HaveProgram("xmllint"));
    g_mount_ids = {3};
    g_mount_paths.clear();
    UserList::SetMountLookup(&TestMountIds, &TestMountExists, &TestMountPath);
    ResetRegistry();
    path = work.file("quillmoor-users.xml");
    UserList::Init(path);
  }
  // The registry is cleared while the lookups still answer; after that they are taken out, so that
  // tests elsewhere in the program do not see the mounts of this fixture.
  void TearDown() override {
    ResetRegistry();
    UserList::SetMountLookup(nullptr, nullptr);
  }
  // The expression is put between single quotes for the shell, so it must use double quotes for
  // its own strings. Error output is joined to the result, which makes a broken document show up
  // as a mismatch with the message in it. Trimming removes the newline that xmllint adds, and
  // would also hide blanks at the ends of a value.
  std::string XPath(const std::string& expression) {
    std::string out = testsupport::Run("xmllint --xpath '" + expression + "' " + path + " 2>&1");
    return trim(out);
  }
  // Lists every entry of the work directory, so comparing with the one file name shows that
  // neither a temporary file nor a backup was left. The order of a directory listing is
  // unspecified, and tests that expect several entries therefore compare the count.
  std::vector<std::string> Leftovers() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(work.dir().path())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  testsupport::ScopedWorkDir work;
  std::string path;
};

TEST_F(UserFile, WritesTheDocumentInItsOrder) {
  // The password holds markup characters, so the document parses and gives the same text back only
  // if they are escaped on writing.
  auto admin = UserList::Add("admin", "s3cr<e>t&");
  admin->SetGroup(Group::ADMINISTRATOR);
  admin->AddProperty(-1, "*", Kind::ALL);
  UserList::GetBanUser()->AddProperty(-1, "10.0.0.1", Kind::IP);
  UserList::Serialize();

  EXPECT_EQ(testsupport::Run("xmllint --noout " + path + " 2>&1"), "");
  const std::string text = ReadFile(path);
  // Searching backwards from position 0 can match only at the start, so this is a test for a
  // prefix.
  EXPECT_EQ(text.rfind("<userlist version=\"1.0\">\n", 0), 0u) << text; // no declaration

  struct Case {
    std::string expression;
    std::string expected;
  };
  // The name() expressions pin the order of the elements. The count() ones tell a missing element
  // from an empty one, for which string() would give the same empty text: the ban list has no
  // password at all, while the reserve list has a properties element with nothing in it.
  const Case cases[] = {
      {"count(/userlist/*)", "3"},
      {"name(/userlist/*[1])", "banned"},
      {"name(/userlist/*[2])", "reserve"},
      {"name(/userlist/*[3])", "users"},
      {"string(/userlist/banned/username)", "Banned Users"},
      {"count(/userlist/banned/password)", "0"},
      {"string(/userlist/banned/usergroup)", "Anonymous"},
      {"string(/userlist/banned/properties/property/@mount)", "-1"},
      {"count(/userlist/banned/properties/property/filter)", "1"},
      {"string(/userlist/banned/properties/property/filter/@type)", "IP"},
      {"string(/userlist/banned/properties/property/filter)", "10.0.0.1"},
      {"count(/userlist/reserve/properties)", "1"},
      {"count(/userlist/reserve/properties/*)", "0"},
      {"count(/userlist/users/user)", "1"},
      {"name(/userlist/users/user/*[1])", "username"},
      {"name(/userlist/users/user/*[2])", "password"},
      {"name(/userlist/users/user/*[3])", "usergroup"},
      {"name(/userlist/users/user/*[4])", "properties"},
      {"string(/userlist/users/user/password/@encryption)", "None"},
      {"count(/userlist/users/user/password/@salt)", "0"},
      {"string(/userlist/users/user/password)", "s3cr<e>t&"},
      {"string(/userlist/users/user/usergroup)", "Administrator"},
      {"string(/userlist/users/user/properties/property/filter/@type)", "All"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(XPath(c.expression), c.expected) << c.expression;
  }

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits. The file can hold passwords in clear, as the one above, so
  // nobody but its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Leftovers(), std::vector<std::string>{"quillmoor-users.xml"});
}

// Loading merges into the registry: "keep" is not in the file and stays, "dj" is in both and is
// replaced. Entries with an empty name, no name, or the name Anonymous are skipped, even though
// the file calls them administrators, and do not stop the rest from loading.
TEST_F(UserFile, LoadsWhatItCanAndWritesItBack) {
  auto keep = UserList::Add("keep", "k");
  keep->SetGroup(Group::LISTENER);
  auto replaced = UserList::Add("dj", "old");
  replaced->SetGroup(Group::LISTENER);
  // Each property of dj tries one case. The numbers 3 and 9 load, "abc" and a number too large for
  // an int are dropped, and -1 loads with no filters. Within mount 3, the filter of an unknown
  // type is kept and the one without text is dropped.
  WriteFile(path, R"(<userlist version="1.0">
  <banned><username>Banned Users</username><usergroup>Anonymous</usergroup>
    <properties><property mount="-1"><filter type="Subnet">192.168.7.9</filter></property></properties>
  </banned>
  <users>
    <user><username>dj</username><password encryption="MD5" salt="NaCl">abc</password>
      <usergroup>Mount Source</usergroup>
      <properties>
        <property mount="3"><filter type="IP">10.1.1.1</filter><filter type="Weird">x</filter><filter type="IP"/></property>
        <property mount="9"><filter type="IP">10.9.9.9</filter></property>
        <property mount="abc"><filter type="IP">1.1.1.1</filter></property>
        <property mount="99999999999999999999"><filter type="IP">2.2.2.2</filter></property>
        <property mount="-1"></property>
      </properties>
    </user>
    <user><username>plain</username><password>pw</password><usergroup>Nonsense</usergroup></user>
    <user><username>Anonymous</username><password>x</password><usergroup>Administrator</usergroup></user>
    <user><username></username><password>x</password><usergroup>Administrator</usergroup></user>
    <user><password>x</password><usergroup>Administrator</usergroup></user>
  </users>
</userlist>
)");
  UserList::Unserialize();

  auto all = UserList::GetUserList(-1);
  std::vector<std::string> names;
  for (const auto& e : all) {
    names.push_back(e.first);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"dj", "keep", "plain"}));
  auto dj = all["dj"];
  // The load makes a new object for an account it replaces, so a pointer taken before it still
  // refers to the old account and must be looked up again.
  EXPECT_NE(dj, replaced);
  EXPECT_EQ(dj->Password(), "abc");
  EXPECT_EQ(dj->GetEncryption(), User::EncryptionType::MD5);
  EXPECT_EQ(dj->GetSalt(), "NaCl");
  EXPECT_EQ(dj->GetGroup(), Group::MOUNT_SOURCE);
  auto props = dj->GetAllProperties(-1, false);
  ASSERT_EQ(props.size(), 3u); // mount 3, mount 9 that no mount has, and the empty -1 set
  // An unknown type becomes NONE, so the filter's text survives the next save, but "Weird" does
  // not: it is written as "None".
  EXPECT_EQ(props[3], (User::PropertySet{{"10.1.1.1", Kind::IP}, {"x", Kind::NONE}}));
  EXPECT_EQ(props[9], (User::PropertySet{{"10.9.9.9", Kind::IP}}));
  EXPECT_TRUE(props[-1].empty());
  // An unknown group name gives the anonymous group instead of rejecting the account, and a
  // password without an encryption attribute counts as plain text.
  EXPECT_EQ(all["plain"]->GetGroup(), Group::ANONYMOUS);
  EXPECT_EQ(all["plain"]->GetEncryption(), User::EncryptionType::NONE);
  // Loaded values are not normalised.
  EXPECT_EQ(UserList::GetBanUser()->GetAllProperties(-1, true)[-1],
            (User::PropertySet{{"192.168.7.9", Kind::SUBNET}}));

  UserList::Serialize();
  struct Case {
    std::string expression;
    std::string expected;
  };
  // Sets are written in ascending order of their number, not in the order of the file: 3, 9, -1
  // was read and -1, 3, 9 is expected.
  const Case cases[] = {
      {"string(/userlist/users/user[1]/password/@encryption)", "MD5"},
      {"string(/userlist/users/user[1]/password/@salt)", "NaCl"},
      {"count(/userlist/users/user[1]/properties/property)", "3"},
      {"string(/userlist/users/user[1]/properties/property[1]/@mount)", "-1"},
      {"string(/userlist/users/user[1]/properties/property[2]/@mount)", "3"},
      {"string(/userlist/users/user[1]/properties/property[2]/filter[2]/@type)", "None"},
      {"string(/userlist/users/user[1]/properties/property[3]/@mount)", "9"},
      {"string(/userlist/banned/properties/property/filter)", "192.168.7.9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(XPath(c.expression), c.expected) << c.expression;
  }
}

// The first content is cut off and does not parse; the second is well formed but has a version
// that the loader refuses. Both must leave the accounts in memory as they are, and the next save
// must copy the unread file before replacing it, because its accounts exist nowhere else.
TEST_F(UserFile, UnloadableFileIsReportedAndKeptAsABackup) {
  const std::string contents[] = {
      "<userlist version=\"1.0\"><users><user><username>a</username><password>hunter2</password>",
      "<userlist version=\"2.0\"><users><user><username>a</username><password>hunter2</password>"
      "</user></users></userlist>",
  };
  for (const std::string& content : contents) {
    SCOPED_TRACE(content);
    // The round before leaves a file and its backup behind, which would upset the count at the end
    // of this one.
    for (const auto& entry : std::filesystem::directory_iterator(work.dir().path())) {
      std::filesystem::remove_all(entry.path());
    }
    WriteFile(path, content);
    UserList::Add("current", "pw")->SetGroup(Group::LISTENER);

    testsupport::EventLogTap log;
    UserList::Unserialize();
    EXPECT_EQ(UserList::GetUserList(-1).size(), 1u);
    std::string warning = log.WaitForLine("WARNING: ", std::chrono::seconds(5));
    EXPECT_NE(warning.find(path), std::string::npos) << warning;

    UserList::Serialize();
    const std::string backup = UserList::LastBackupPath();
    ASSERT_FALSE(backup.empty());
    EXPECT_EQ(std::filesystem::path(backup).parent_path(), work.dir().path());
    EXPECT_EQ(ReadFile(backup), content);
    EXPECT_EQ(XPath("string(/userlist/users/user/username)"), "current");
    // Waiting for the line that names the backup makes sure it has arrived before the lines are
    // searched for the password, which the XML contents would otherwise be an easy way to leak.
    log.WaitForLine(backup, std::chrono::seconds(5));
    for (const std::string& line : log.Lines()) {
      EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
    }

    // Once kept, later saves replace the file without another copy.
    UserList::Serialize();
    // The two entries are the user file and the single backup from the first save.
    EXPECT_EQ(Leftovers().size(), 2u);
    UserList::Remove("current");
  }
}

// The failed load asks for a backup at the next save, but with the file deleted there is nothing
// to copy. That must not block the save or leave an empty backup.
TEST_F(UserFile, SavesOnceTheUnloadableFileIsGone) {
  WriteFile(path, "<userlist");
  UserList::Unserialize();
  std::filesystem::remove(path);
  UserList::Add("current", "pw")->SetGroup(Group::LISTENER);
  UserList::Serialize();
  EXPECT_EQ(XPath("string(/userlist/users/user/username)"), "current");
  EXPECT_EQ(Leftovers(), std::vector<std::string>{"quillmoor-users.xml"});
}

// A file that does not exist is not a failed load: the accounts in memory stay, no warning is
// given, and the next save creates the file without a backup.
TEST_F(UserFile, MissingFileLoadsNothingSilently) {
  testsupport::EventLogTap log;
  UserList::Add("current", "pw")->SetGroup(Group::LISTENER);
  UserList::Unserialize();
  EXPECT_EQ(UserList::GetUserList(-1).size(), 1u);
  UserList::Serialize();
  EXPECT_EQ(Leftovers(), std::vector<std::string>{"quillmoor-users.xml"});
  EXPECT_EQ(log.Count("WARNING: "), 0);
}

TEST_F(UserFile, FailedSaveWarnsAndLeavesTheOldContentAlone) {
  // A directory where the file should be: the rename over it fails.
  std::filesystem::create_directories(path);
  // This content shows whether the failed save touched what was in its way.
  WriteFile(path + "/old", "old");
  UserList::Add("current", "pw")->SetGroup(Group::LISTENER);
  testsupport::EventLogTap log;
  UserList::Serialize();
  EXPECT_NE(log.WaitForLine("WARNING: Unable to save the user file", std::chrono::seconds(5)), "");
  EXPECT_EQ(ReadFile(path + "/old"), "old");
  // The single entry is the directory itself; a temporary file that the failed save did not clean
  // up would be a second one.
  EXPECT_EQ(Leftovers(), std::vector<std::string>{"quillmoor-users.xml"});
}

TEST_F(UserFile, InitAddsTheConfiguredAdministrator) {
  Config::Get("AdminUser", true)->SetValue(std::string("root"));
  Config::Get("AdminPass", true)->SetValue(std::string("toor"));
  UserList::Init(path);
  // The settings are blanked as soon as Init has read them, so that the Init of a later test does
  // not add this account again.
  Config::Get("AdminUser", true)->SetValue(std::string(""));
  Config::Get("AdminPass", true)->SetValue(std::string(""));
  auto root = UserList::Get("root", "toor");
  // A failed login gives the anonymous user and not null, so this comparison is what proves that
  // the name and password were accepted.
  ASSERT_NE(root, UserList::GetAnonymousUser());
  EXPECT_EQ(root->GetGroup(), Group::ADMINISTRATOR);
  // The administrator's filter is held under -1 and must match an address that was never named.
  EXPECT_TRUE(root->HasProperty(-1, "203.0.113.1", ""));
}

// A password the configuration gives an account (AdminPass, SourcePassN) that the user file
// holds with another one is told at the start, on the console and in the event log, without
// either password; the user file's password holds, and the one in the configuration logs in
// nowhere.
TEST_F(UserFile, PasswordsTheUserFileHoldsOtherwiseAreTold) {
  testsupport::ResetConfigTree();
  Config::Get("AdminUser", true)->SetValue(std::string("root"));
  Config::Get("AdminPass", true)->SetValue(std::string("changed"));
  // Fills one numbered source group: number "4" sets mount /m4 and its user and password, whose
  // setting the warning calls SourcePass4.
  const auto group = [](const char* number, const char* user, const char* pass) {
    auto node = Config::Get("Source", true)->GetChild(number, true);
    node->GetChild("Mount", true)->SetValue(std::string("/m") + number);
    node->GetChild("User", true)->SetValue(std::string(user));
    node->GetChild("Pass", true)->SetValue(std::string(pass));
  };
  // Both groups name the same account. The file holds "kept" for it, so group 4 differs and is
  // told, while group 5 agrees and must stay silent.
  group("4", "dj", "fresh");
  group("5", "dj", "kept");
  // The file does not exist yet, so Init creates root with "changed" from the configuration. The
  // load below then replaces it with the account from the file, whose password is "before".
  UserList::Init(path);
  WriteFile(path, R"(<userlist version="1.0"><users>
    <user><username>root</username><password>before</password>
      <usergroup>Administrator</usergroup></user>
    <user><username>dj</username><password>kept</password><usergroup>Mount Source</usergroup>
    </user></users></userlist>
)");
  testsupport::EventLogTap log;
  testing::internal::CaptureStderr();
  UserList::Unserialize();
  const std::string console = testing::internal::GetCapturedStderr();
  // The configuration is shared by the whole program and is reset before the first check, so a
  // failure below cannot leave it behind.
  testsupport::ResetConfigTree();

  const auto told = [&](const std::string& key, const std::string& name) {
    return "Configuration Warning: " + key + " is not the password of the account " + name +
           " in the user file " + path +
           ", which holds: the account keeps its password from there. Change it on the panel's "
           "Users page, or in the user file while the server is stopped.";
  };
  // The whole console output is compared, so a third line, a repeated one or another order fails.
  EXPECT_EQ(console, told("AdminPass", "root") + "\n" + told("SourcePass4", "dj") + "\n");
  for (const std::string& line : {told("AdminPass", "root"), told("SourcePass4", "dj")}) {
    EXPECT_NE(log.WaitForLine(line, std::chrono::seconds(5)), "") << line;
  }
  EXPECT_EQ(log.Count("SourcePass5"), 0);
  // The passwords are ordinary words, so the wording of the warnings must not come to include any
  // of them.
  EXPECT_EQ(log.Count("changed") + log.Count("before") + log.Count("fresh"), 0);
  EXPECT_NE(UserList::Get("root", "before"), UserList::GetAnonymousUser());
  EXPECT_EQ(UserList::Get("root", "changed"), UserList::GetAnonymousUser());
}

// Threads add accounts, log in and save at the same time. A save must not take the file another
// thread has just written for an edit made by hand, nor leave its temporary file: either would
// show as a second directory entry. The last save, after the threads have joined, holds 3 * 20 =
// 60 accounts, as the names differ by thread and round.
TEST_F(UserFile, ConcurrentSavesLeaveOneWholeFile) {
  constexpr int kThreads = 3;
  constexpr int kRounds = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kRounds; ++i) {
        std::string name = "u" + std::to_string(t) + "-" + std::to_string(i);
        UserList::Add(name, "pw")->SetGroup(Group::LISTENER);
        UserList::Resolve("10.0.0.1", "", name, "pw");
        UserList::Serialize();
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  UserList::Serialize();
  EXPECT_EQ(testsupport::Run("xmllint --noout " + path + " 2>&1"), "");
  EXPECT_EQ(XPath("count(/userlist/users/user)"), std::to_string(kThreads * kRounds));
  EXPECT_EQ(Leftovers(), std::vector<std::string>{"quillmoor-users.xml"});
}

// Rights on a mount number the configuration lacks (a mount renumbered by hand) are kept, each
// number logged with its holder, written back, and held against new mounts; an ICY encoder
// login goes to a mount that exists first.
TEST_F(UserFile, RightsOnAbsentMountNumbersAreKept) {
  WriteFile(path, R"(<userlist version="1.0">
  <reserve><username>Reserved Users</username><usergroup>Anonymous</usergroup>
    <properties><property mount="7"><filter type="IP">10.7.7.7</filter></property></properties>
  </reserve>
  <users>
    <user><username>aacdj</username><password>pw</password><usergroup>Mount Source</usergroup>
      <properties><property mount="9"><filter type="All">*</filter></property></properties></user>
    <user><username>both</username><password>pw</password><usergroup>Mount Manager</usergroup>
      <properties><property mount="3"><filter type="All">*</filter></property>
        <property mount="9"><filter type="All">*</filter></property></properties></user>
  </users>
</userlist>
)");
  const std::string before = ReadFile(path);
  testsupport::EventLogTap log;
  UserList::Unserialize();
  for (const char* line :
       {"WARNING: Account aacdj holds filters for mount number 9, which the configuration does not "
        "define; they are kept and apply again once a mount has that number (SourceMount9)",
        "WARNING: Account both holds filters for mount number 9,",
        "WARNING: The reserve list holds filters for mount number 7,"}) {
    EXPECT_NE(log.WaitForLine(line, std::chrono::seconds(5)), "") << line;
  }
  // Mount 3 exists, so the set that "both" holds on it is no cause for a line.
  EXPECT_EQ(log.Count("mount number 3,"), 0);

  auto aacdj = UserList::Get("aacdj", "pw");
  EXPECT_EQ(aacdj->GetAllProperties(9, true).count(9), 1u);
  EXPECT_EQ(UserList::Get("both", "pw")->GetFirstMount(), 3) << "the mount that exists first";
  // The numbers come from accounts and the reserve list together: 3 and 9 from "both", 9 again
  // from "aacdj", 7 from the reserve list.
  EXPECT_EQ(UserList::HeldMountIds(), (std::set<int>{3, 7, 9}));
  // GetFirstMount asks the lookup at the time of the call, so the answer changes without a reload.
  // "both" holds 3 and 9; with only 9 existing, it comes before the lower number.
  g_mount_ids = {9};
  EXPECT_EQ(UserList::Get("both", "pw")->GetFirstMount(), 9) << "before the absent 3";

  UserList::Serialize();
  EXPECT_EQ(XPath("string(/userlist/users/user[1]/properties/property/@mount)"), "9");
  EXPECT_EQ(XPath("string(/userlist/reserve/properties/property/@mount)"), "7");
  EXPECT_EQ(Leftovers(), std::vector<std::string>{"quillmoor-users.xml"}) << "nothing was lost";
  // The save did rewrite the file, so the missing backup does not merely mean that nothing was
  // written.
  EXPECT_NE(ReadFile(path), before);
}

// Rights are the mount's they were given for: each numbered set is written with the path of its
// mount, and one held on a number that another mount has now (a mount renumbered by hand) follows
// its mount to its number, with one log line for each account and number; one given for a path
// that no mount has is kept (logged, written back, held against new mounts) but gives nothing.
// A set without a path (a file written before) counts for whatever mount has its number, and
// takes the path of the mount when the panel adds to it.
TEST_F(UserFile, RightsFollowThePathOfTheirMount) {
  g_mount_ids = {3, 13};
  g_mount_paths = {{3, "/opus"}, {13, "/news"}};
  // The file was written when /opus had number 13. The account "ogdj" holds sets for /opus on both
  // 3 and 13, which must end as one set on 3. The account "both" holds three on 13: the one for
  // /opus moves to 3, the one for /news stays in force, and the one for /gone is set aside.
  WriteFile(path, R"(<userlist version="1.0">
  <banned><username>Banned Users</username><usergroup>Anonymous</usergroup><properties>
    <property mount="13" path="/opus"><filter type="IP">10.0.0.1</filter></property>
  </properties></banned>
  <users>
    <user><username>ogdj</username><password>pw</password><usergroup>Mount Source</usergroup>
      <properties><property mount="3" path="/opus"><filter type="All">*</filter></property>
        <property mount="13" path="/opus"><filter type="All">*</filter></property></properties>
    </user>
    <user><username>old</username><password>pw</password><usergroup>Mount Source</usergroup>
      <properties><property mount="13"><filter type="All">*</filter></property></properties></user>
    <user><username>both</username><password>pw</password><usergroup>Mount Source</usergroup>
      <properties><property mount="13" path="/opus"><filter type="IP">10.0.0.2</filter></property>
        <property mount="13" path="/news"><filter type="All">*</filter></property>
        <property mount="13" path="/gone"><filter type="IP">10.0.0.5</filter></property>
      </properties>
    </user>
  </users>
</userlist>
)");
  testsupport::EventLogTap log;
  UserList::Unserialize();

  struct Case {
    std::shared_ptr<User> holder;
    int mount;
    std::string ip;
    bool in_force;
  };
  const auto expect = [](const std::vector<Case>& cases, const std::string& when) {
    for (const Case& c : cases) {
      EXPECT_EQ(c.holder->HasProperty(c.mount, c.ip, ""), c.in_force)
          << when << ": " << c.holder->Username() << " on " << c.mount << " from " << c.ip;
    }
  };
  const auto ogdj = UserList::Find("ogdj");
  const auto old = UserList::Find("old");
  const auto both = UserList::Find("both");
  const auto ban = UserList::GetBanUser();
  expect({{ogdj, 3, "10.0.0.9", true},
          {ogdj, 13, "10.0.0.9", false},
          {old, 13, "10.0.0.9", true},
          {both, 13, "10.0.0.9", true},
          {both, 3, "10.0.0.2", true},
          {both, 3, "10.0.0.9", false},
          {both, 13, "10.0.0.5", true}, // by its filter for /news
          {ban, 13, "10.0.0.1", false},
          {ban, 3, "10.0.0.1", true}},
         "/opus at 3, /news at 13");
  EXPECT_FALSE(ogdj->IsMountSourceUser(13));
  EXPECT_EQ(ogdj->GetFirstMount(), 3);
  for (const char* who : {"Account ogdj", "Account both", "The ban list"}) {
    const std::string line = std::string(who) +
                             " holds filters for mount number 13, given for /opus, which now has "
                             "number 3: they follow /opus to number 3";
    EXPECT_NE(log.WaitForLine(line, std::chrono::seconds(5)), "") << line;
  }
  const std::string kept = "WARNING: Account both holds filters for mount number 13, which the "
                           "configuration gives to /news, while they were given for /gone; they "
                           "are kept and apply again once /gone is a mount, whatever its number";
  EXPECT_NE(log.WaitForLine(kept, std::chrono::seconds(5)), "") << kept;
  // Three holders had a set that moved, with one line each. The set without a path and the one for
  // /gone must not be reported as moved.
  EXPECT_EQ(log.Count("follow"), 3);
  // Sets aside are keyed by number and path together, since several may wait on the same number.
  EXPECT_EQ(both->GetSetAside().count({13, "/gone"}), 1u);
  EXPECT_EQ(UserList::HeldMountIds(), (std::set<int>{3, 13}));

  // The panel adds to the set without a path: it is /news's from now on.
  old->AddProperty(13, "10.0.0.3", Kind::IP);
  UserList::Serialize();
  // After the move, /opus on 3 is held by ogdj, both and the ban list, with ogdj's two sets merged
  // into one. On 13, /news is held by "both" and by "old", whose set took that path when the
  // filter was added. The set for /gone is written although it is not in force.
  for (const auto& [expression, expected] : std::vector<std::pair<std::string, std::string>>{
           {"count(//property[@mount=\"13\"][@path=\"/opus\"])", "0"},
           {"count(//property[@mount=\"3\"][@path=\"/opus\"])", "3"},
           {"count(//property[@mount=\"13\"][@path=\"/news\"])", "2"},
           {"count(//property[@mount=\"13\"][@path=\"/gone\"])", "1"},
           {"count(//property[not(@path)])", "0"},
           {"string(/userlist/users/user[username=\"ogdj\"]/properties/property[1]/@path)",
            "/opus"},
       }) {
    EXPECT_EQ(XPath(expression), expected) << expression;
  }
  EXPECT_EQ(Leftovers(), std::vector<std::string>{"quillmoor-users.xml"}) << "nothing was lost";

  // Read again as written; with /opus at 13 (/news gone) the sets change places.
  const std::string written = ReadFile(path);
  // With the registry emptied, the second save can draw only on what the file gave back. Equal
  // bytes therefore show that a set aside survives the round trip too.
  ResetRegistry();
  UserList::Unserialize();
  UserList::Serialize();
  EXPECT_EQ(ReadFile(path), written);
  g_mount_ids = {13};
  g_mount_paths = {{13, "/opus"}};
  UserList::SettleRights();
  // The accounts are looked up again because the reload made new objects, while the ban list is
  // still the same one, refilled.
  expect({{UserList::Find("ogdj"), 13, "10.0.0.9", true},
          {UserList::Find("old"), 13, "10.0.0.9", false},
          {UserList::Find("both"), 13, "10.0.0.9", false},
          {UserList::Find("both"), 13, "10.0.0.2", true},
          {ban, 13, "10.0.0.1", true}},
         "/opus at 13");
  EXPECT_EQ(UserList::Find("old")->GetSetAside().count({13, "/news"}), 1u);
}

// Two mounts whose numbers were swapped by hand: each one's rights go to its new number, and
// neither takes the other's.
TEST_F(UserFile, RightsOfMountsThatSwappedNumbersSwapToo) {
  g_mount_ids = {1, 2};
  g_mount_paths = {{1, "/b"}, {2, "/a"}};
  WriteFile(path, R"(<userlist version="1.0"><users>
    <user><username>dj</username><password>pw</password><usergroup>Mount Source</usergroup>
      <properties><property mount="1" path="/a"><filter type="IP">10.0.0.1</filter></property>
        <property mount="2" path="/b"><filter type="IP">10.0.0.2</filter></property></properties>
    </user></users></userlist>
)");
  UserList::Unserialize();
  const auto dj = UserList::Find("dj");
  EXPECT_TRUE(dj->HasProperty(2, "10.0.0.1", ""));
  EXPECT_TRUE(dj->HasProperty(1, "10.0.0.2", ""));
  EXPECT_FALSE(dj->HasProperty(1, "10.0.0.1", ""));
  EXPECT_FALSE(dj->HasProperty(2, "10.0.0.2", ""));
  EXPECT_EQ(dj->GivenFor(1), "/b");
  EXPECT_EQ(dj->GivenFor(2), "/a");
  EXPECT_TRUE(dj->GetSetAside().empty());
}

// A save that would lose something of the file keeps it first, under the name the configuration
// file's copies have: an edit made on disk since the last read or write (with a warning), or an
// account or filter the new content lacks. A save that only adds keeps nothing.
TEST_F(UserFile, SavesThatLoseSomethingKeepTheFileFirst) {
  UserList::Add("dj", "pw")->SetGroup(Group::MOUNT_SOURCE);
  UserList::Find("dj")->AddProperty(3, "*", Kind::ALL);
  UserList::Add("fan", "pw")->SetGroup(Group::LISTENER);
  UserList::Serialize();

  // The function makes one change between two saves, and the logged text is part of the line that
  // announces the copy.
  struct Case {
    const char* what;
    std::function<void()> change;
    const char* logged; // nullptr: no copy is kept
  };
  const std::string edit = "<userlist version=\"1.0\"><users/></userlist>\n";
  // The cases run in order and build on one another, each starting from the file the last one
  // saved. At the end dj and new are left, as fan was removed, and three copies have been kept.
  const Case cases[] = {
      {"an account added", [] { UserList::Add("new", "pw")->SetGroup(Group::LISTENER); }, nullptr},
      {"a filter removed", [] { UserList::Find("dj")->RemoveProperty(3, "*"); },
       "before a save that leaves out some of what it held"},
      {"an account removed", [] { UserList::Remove("fan"); },
       "before a save that leaves out some of what it held"},
      {"an edit on disk", [&] { WriteFile(path, edit); },
       "was changed since it was last read or saved; it was kept as "},
      {"a ban added", [] { UserList::GetBanUser()->AddProperty(-1, "10.0.0.9", Kind::IP); },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t files = Leftovers().size();
    testsupport::EventLogTap log;
    c.change();
    // Read after the change and before the save: for the edit on disk this is the edited text, for
    // the others the result of the previous save. The copy must match it exactly.
    const std::string kept_content = ReadFile(path);
    UserList::Serialize();
    if (c.logged == nullptr) {
      EXPECT_EQ(Leftovers().size(), files);
      continue;
    }
    ASSERT_EQ(Leftovers().size(), files + 1);
    const std::string kept = UserList::LastBackupPath();
    EXPECT_EQ(ReadFile(kept), kept_content);
    EXPECT_NE(kept_content, ReadFile(path));
    const std::string name = std::filesystem::path(kept).filename().string();
    // The name is that of the file with 14 digits and ".bak"; a number follows when that name is
    // already taken, as happens with several copies in one second.
    EXPECT_TRUE(testsupport::Match(name, R"(quillmoor-users\.xml\.\d{14}\.bak(\.\d+)?)")) << name;
    const std::string line = log.WaitForLine(c.logged, std::chrono::seconds(5));
    EXPECT_NE(line.find(kept), std::string::npos) << line;
    // Dropping an account or filter through the registry is intended and logged as plain
    // information; overwriting an edit that was never read is the one case that warns.
    EXPECT_EQ(line.find("WARNING") != std::string::npos, std::string(c.what) == "an edit on disk")
        << line;
  }
  // The edit's content is gone from the file, which holds the registry again.
  EXPECT_EQ(XPath("count(/userlist/users/user)"), "2");

  // Only the newest ten copies stay.
  for (int i = 0; i < 12; ++i) {
    // The save after the Add only adds and keeps no copy; the one after the Remove keeps one.
    // Twelve rounds and the three copies from the cases make 15, which are cut to 10, and the user
    // file itself is the eleventh entry.
    UserList::Add("t" + std::to_string(i), "pw")->SetGroup(Group::LISTENER);
    UserList::Serialize();
    UserList::Remove("t" + std::to_string(i));
    UserList::Serialize();
  }
  EXPECT_EQ(Leftovers().size(), 11u);
}

// When no copy can be kept, the file is not replaced; a later save that can keep one writes it.
TEST_F(UserFile, NoCopyNoSave) {
  UserList::Add("dj", "pw")->SetGroup(Group::LISTENER);
  UserList::Serialize();
  // Removing the account makes the next save one that loses something, so it needs a copy first.
  UserList::Remove("dj");
  const std::string before = ReadFile(path);
  // Every name a copy made within the next seconds could take.
  const time_t now = time(nullptr);
  std::vector<std::string> blockers;
  for (time_t t = now; t < now + 10; ++t) {
    const std::string base = BackupName(path, t);
    // For each of ten seconds this takes the plain name and the suffixes .1 to .99, a thousand
    // files in all. The save below has to start within that time to find every name in use.
    for (int i = 0; i < 100; ++i) {
      blockers.push_back(i == 0 ? base : base + "." + std::to_string(i));
      WriteFile(blockers.back(), "");
    }
  }
  testsupport::EventLogTap log;
  UserList::Serialize();
  EXPECT_NE(log.WaitForLine("WARNING: Unable to save the user file " + path +
                                ": no copy of it could be kept",
                            std::chrono::seconds(5)),
            "");
  // The old file still holds dj, although the registry no longer does.
  EXPECT_EQ(ReadFile(path), before);
  for (const auto& blocker : blockers) {
    std::filesystem::remove(blocker);
  }
  // The refused save left the change pending in the registry. With the names free again the copy
  // succeeds, and the file is written without the account.
  UserList::Serialize();
  EXPECT_EQ(XPath("count(/userlist/users/user)"), "0");
}

} // namespace
