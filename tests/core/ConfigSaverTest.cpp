#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/Config.h"
#include "support/ConfigFixture.h"
#include "support/ConfigTestSupport.h"
#include "support/Patterns.h"
#include "support/TestSupport.h"

namespace {

using testsupport::kFixtureExtra;
using testsupport::kFixtureMain;
using testsupport::ReadFile;
using testsupport::WriteFile;
using Messages = std::vector<std::string>;

// The fixture as one unchanged save writes it back: comments, blank lines, skipped lines and
// the include stay in place; the trailing blank of a value goes; every key line stays in its
// file and place, the lines of the certificate group begun in the included file and went on in
// the main file too; old-style source lines come back numbered; every line the loader did not
// read (unknown keys, the line without a certificate number, the numberless source line before
// any group and the line keyed Source itself) stays as it was.
constexpr const char* kSavedMain = "; Quillmoor configuration, edited by hand\n"
                                   "; addresses first\n"
                                   "\n"
                                   "Listen=127.0.0.1:8000\n"
                                   "Listen=[::1]:8000\n"
                                   "Listen =0.0.0.0:9000\n"
                                   "LogFile=quillmoor.log\n"
                                   "include=extra.conf\n"
                                   " Indented=skipped\n"
                                   "\tTabbed=skipped\n"
                                   "a line without an equals sign\n"
                                   "Hostname=radio.example\n"
                                   "Empty=\n"
                                   "A=b=c\n"
                                   "\n"
                                   "DefaultTLSCipherList=HIGH\n"
                                   "DefaultMaxUser=100\n"
                                   "CertificateFile1=/etc/quillmoor/cert.pem\n"
                                   "CertificateKey1=/etc/quillmoor/key.pem\n"
                                   "CertificateFile=/nowhere.pem\n"
                                   "SourcePassword=orphan\n"
                                   "SourceMount1=/live\n"
                                   "SourcePass1=secret\n"
                                   "; old-style mounts\n"
                                   "SourceMount4=/old-a\n"
                                   "SourcePassword=pa\n"
                                   "SourceMount3=/old-b\n"
                                   "SourceUserMax3=5\n"
                                   "SourceMount2=/two\n"
                                   "Source=grp\n"
                                   "; end\n";

constexpr const char* kSavedExtra = "; included settings\n"
                                    "WebLog=false\n"
                                    "include=missing.conf\n"
                                    "CertificateTLSOptions1=-tlsv1.2\n";

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

std::vector<std::string> SortedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

mode_t ModeOf(const std::string& path) {
  struct stat info {};
  stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

std::vector<std::string> FolderEntries(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Writes larger than `bytes` fail with EFBIG for this process, root included (a full disk).
class FileSizeLimit {
public:
  explicit FileSizeLimit(rlim_t bytes) {
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &old_);
    rlimit limited = old_;
    limited.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, old_handler_);
  }

private:
  rlimit old_{};
  sighandler_t old_handler_;
};

class ConfigSaverTest : public ::testing::Test {
protected:
  void SetUp() override {
    Config::Stop();
    testsupport::ResetConfigTree();
  }
  void TearDown() override { testsupport::ResetConfigTree(); }

  void LoadFixture() {
    WriteFile("quillmoor.conf", kFixtureMain);
    WriteFile("extra.conf", kFixtureExtra);
    ASSERT_TRUE(Config::LoadQuillmoor("quillmoor.conf"));
    log_.Take();
  }
  bool Save(const std::string& path = "quillmoor.conf") {
    return Config::SaveQuillmoor(path, Config::GetRoot());
  }

  testsupport::ScopedWorkDir dir_;
  testsupport::LogMessages log_;
};

TEST_F(ConfigSaverTest, UnchangedTreeKeepsCommentsAndLineOrder) {
  LoadFixture();
  chmod("quillmoor.conf", 0640);
  EXPECT_TRUE(Save());
  EXPECT_EQ(ReadFile("quillmoor.conf"), kSavedMain);
  EXPECT_EQ(ReadFile("extra.conf"), kSavedExtra);
  EXPECT_EQ(ModeOf("quillmoor.conf"), 0640u);
  EXPECT_EQ(log_.Take(), (Messages{"WARNING: missing.conf could not be loaded",
                                   "Configuration saved to quillmoor.conf"}));
  // What was saved loads into the same settings (groups now in file order), and saves to the
  // same text.
  const auto tree = SortedLines(testsupport::DumpTree(Config::GetRoot()));
  testsupport::ResetConfigTree();
  ASSERT_TRUE(Config::LoadQuillmoor("quillmoor.conf"));
  EXPECT_EQ(SortedLines(testsupport::DumpTree(Config::GetRoot())), tree);
  EXPECT_TRUE(Save());
  EXPECT_EQ(ReadFile("quillmoor.conf"), kSavedMain);
  EXPECT_EQ(FolderEntries("."), (std::vector<std::string>{"extra.conf", "quillmoor.conf"}));
}

TEST_F(ConfigSaverTest, ChangesLandOnTheirLinesAndNewKeysAtTheEnd) {
  LoadFixture();
  ASSERT_TRUE(Save());
  Config::Get("Hostname")->SetValue("new.example");
  Config::Get("LogFile")->SetValue("");
  Config::Get("NewKey", true)->SetValue("added");
  Config::Get("WebLog")->SetValue(true);
  Config::Get("Source")
      ->GetChild("1")
      ->AddChild(std::make_shared<ConfigNode>("UserMax", ""))
      ->SetValue("9");
  Config::Get("Certificate")->GetChild("1")->GetChild("Key")->SetValue("/k2.pem");
  EXPECT_TRUE(Save());

  std::string main = kSavedMain;
  main = Replaced(main, "Hostname=radio.example\n", "Hostname=new.example\n");
  main = Replaced(main, "LogFile=quillmoor.log\n", "");
  main = Replaced(main, "SourcePass1=secret\n", "SourcePass1=secret\nSourceUserMax1=9\n");
  main = Replaced(main, "CertificateKey1=/etc/quillmoor/key.pem\n", "CertificateKey1=/k2.pem\n");
  main += "NewKey=added\n";
  EXPECT_EQ(ReadFile("quillmoor.conf"), main);
  std::string extra = kSavedExtra;
  extra = Replaced(extra, "WebLog=false\n", "WebLog=True\n");
  EXPECT_EQ(ReadFile("extra.conf"), extra);
}

TEST_F(ConfigSaverTest, WithoutAFileEverySettingIsWrittenToANewPrivateFile) {
  Config::Get("Listen", true)->SetValue("1.2.3.4:8000");
  Config::Get("Default")
      ->AddChild(std::make_shared<ConfigNode>("TLSOptions", ""))
      ->SetValue("+tlsv1");
  auto cert = Config::Get("Certificate")->GetChild("2", true);
  cert->AddChild(std::make_shared<ConfigNode>("File", ""))->SetValue("/c.pem");
  auto source = Config::Get("Source")->GetChild("1", true);
  source->AddChild(std::make_shared<ConfigNode>("Mount", ""))->SetValue("/m");
  source->AddChild(std::make_shared<ConfigNode>("Password", ""))->SetValue("p");
  Config::Get("ScreenLog", true)->SetValue(false);
  log_.Take();

  EXPECT_TRUE(Save("new.conf"));
  EXPECT_EQ(ReadFile("new.conf"), "Listen=1.2.3.4:8000\nScreenLog=False\nDefaultTLSOptions=+tlsv1\n"
                                  "CertificateFile2=/c.pem\nSourceMount1=/m\nSourcePassword1=p\n");
  EXPECT_EQ(ModeOf("new.conf"), 0600u);
  EXPECT_EQ(log_.Take(), (Messages{"Configuration saved to new.conf"}));
}

TEST_F(ConfigSaverTest, UnreadableIncludeKeepsItsLineAndItsSettingsGoToTheMainFile) {
  LoadFixture();
  std::filesystem::remove("extra.conf");
  EXPECT_TRUE(Save());
  const std::string main = ReadFile("quillmoor.conf");
  EXPECT_NE(main.find("include=extra.conf\n"), std::string::npos);
  // The certificate group meets its lines in the main file now, and is completed at its end.
  EXPECT_NE(main.find("SourceMount2=/two\nCertificateTLSOptions1=-tlsv1.2\nSource=grp\n; end\n"
                      "WebLog=false\n"),
            std::string::npos)
      << main;
  EXPECT_NE(main.find("CertificateFile1=/etc/quillmoor/cert.pem\n"
                      "CertificateKey1=/etc/quillmoor/key.pem\n"),
            std::string::npos);
  EXPECT_EQ(log_.Take()[0], "WARNING: extra.conf could not be loaded");
}

// A file saved by an editor with a byte order mark keeps it, and its first setting stays on its
// line rather than moving to the end with the mark left on a line of its own.
TEST_F(ConfigSaverTest, AByteOrderMarkStaysAtTheStartOfItsFile) {
  const std::string mark = "\xEF\xBB\xBF";
  WriteFile("q.conf", mark + "Listen=127.0.0.1:8000\ninclude=more.conf\nHostname=a\n");
  WriteFile("more.conf", mark + "LogFile=x.log\n");
  ASSERT_TRUE(Config::LoadQuillmoor("q.conf"));
  Config::Get("Listen")->SetValue("127.0.0.1:8001");
  Config::Get("LogFile")->SetValue("y.log");
  EXPECT_TRUE(Save("q.conf"));
  EXPECT_EQ(ReadFile("q.conf"), mark + "Listen=127.0.0.1:8001\ninclude=more.conf\nHostname=a\n");
  EXPECT_EQ(ReadFile("more.conf"), mark + "LogFile=y.log\n");
}

// Line breaks in a value (set from a form, say) must not add settings to the file; a carriage
// return, which a load keeps inside a line, stays in its value.
TEST_F(ConfigSaverTest, LineBreaksInKeysAndValuesCannotAddSettings) {
  Config::Get("Hostname", true)->SetValue("x\nAdminPass=owned\r\nAdminUser=evil");
  Config::Get("Source")
      ->GetChild("1", true)
      ->AddChild(std::make_shared<ConfigNode>("Pass\ninclude", ""))
      ->SetValue("/etc/passwd");
  ASSERT_TRUE(Save("q.conf"));
  testsupport::ResetConfigTree();
  ASSERT_TRUE(Config::LoadQuillmoor("q.conf"));
  EXPECT_FALSE(Config::GetRoot()->ChildExists("AdminPass"));
  EXPECT_FALSE(Config::GetRoot()->ChildExists("AdminUser"));
  EXPECT_FALSE(Config::GetRoot()->ChildExists("include"));
  EXPECT_EQ(Config::Get("Hostname")->GetValue(""), "xAdminPass=owned\rAdminUser=evil");
}

// Lines the loader did not take are written back as they were, whatever changes around them: a
// carriage return inside a key stays, so the line stays an unread key instead of becoming
// AdminPass; a group past the last number and a Source line before any group stay as written;
// nothing of them enters the tree when the saved file is read again.
TEST_F(ConfigSaverTest, LinesTheLoaderDidNotTakeAreWrittenBackAsTheyWere) {
  const std::string untaken = "SourcePass=early\n"
                              "Admin\rPass=letmein\n"
                              "Source\rMount3=/x\n"
                              "SourceMount2147483648=/c\n"
                              "SourceUser2147483648=cuser\n"
                              "SourceMount099999999999=/d\n";
  WriteFile("q.conf", "Hostname=a\n" + untaken + "SourceMount1=/a\nAdminUser=boss\n");
  ASSERT_TRUE(Config::LoadQuillmoor("q.conf"));
  Config::Get("Hostname")->SetValue("b");
  Config::Get("Source")->GetChild("1")->GetChild("Mount")->SetValue("/z");
  ASSERT_TRUE(Save("q.conf"));
  EXPECT_EQ(ReadFile("q.conf"), "Hostname=b\n" + untaken + "SourceMount1=/z\nAdminUser=boss\n");

  testsupport::ResetConfigTree();
  ASSERT_TRUE(Config::LoadQuillmoor("q.conf"));
  EXPECT_EQ(Config::Text("AdminPass"), "");
  std::vector<std::string> groups;
  for (const auto& group : Config::Get("Source")->GetAllChildren(true)) {
    groups.push_back(group->GetKey());
  }
  EXPECT_EQ(groups, (std::vector<std::string>{"1"}));
  EXPECT_FALSE(Config::GetRoot()->ChildExists("Admin\rPass"));
}

// A save that changes the settings around them writes every line the loader does not read back
// byte for byte, blanks included, and the saved file lists them as lines not read, with why.
TEST_F(ConfigSaverTest, LinesNotReadStayByteForByteAndAreListed) {
  using Change = void (*)();
  const Change hostname = [] { Config::Get("Hostname")->SetValue("new.example"); };
  const Change mount = [] {
    Config::Get("Source")->GetChild("1")->GetChild("Mount")->SetValue("/moved");
  };
  const Change user_max = [] {
    Config::Get("Source")->GetChild("1")->GetChild("UserMax")->SetValue("7");
  };
  struct Case {
    const char* name;
    const char* text;
    Change change;
    const char* saved;
    Messages unread; // key, line and why of each line not read
  };
  const Case cases[] = {
      {"a certificate key without a number",
       "CertificateFile1=/a.pem\nCertificateFile=/b.pem\n",
       [] { Config::Get("Certificate")->GetChild("1")->GetChild("File")->SetValue("/c.pem"); },
       "CertificateFile1=/c.pem\nCertificateFile=/b.pem\n",
       {"CertificateFile 2 no certificate number"}},
      {"a bare Source and Default",
       "Hostname=a\nSource=\nDefault=x\n",
       hostname,
       "Hostname=new.example\nSource=\nDefault=x\n",
       {"Source 2 unknown key", "Default 3 unknown key"}},
      {"a group number without a key",
       "SourceMount1=/a\nSource1=x\nSource0at99997=/b\nSourceUserMax1=5\n",
       user_max,
       "SourceMount1=/a\nSource1=x\nSource0at99997=/b\nSourceUserMax1=7\n",
       {"Source1 2 unknown key", "Source0at99997 3 unknown key"}},
      {"blanks around the equals sign",
       "Listen = 127.0.0.1:9000 \nHostname=a\n",
       hostname,
       "Listen = 127.0.0.1:9000 \nHostname=new.example\n",
       {"Listen  1 unknown key"}},
      {"one key on three lines",
       "Hostname=a\nhostname=b\nHOSTNAME =c\n",
       hostname,
       "Hostname=new.example\nhostname=b\nHOSTNAME =c\n",
       {"hostname 2 set already on line 1 of q.conf, which counts", "HOSTNAME  3 unknown key"}},
      {"misspelt keys beside a mount's own",
       "SorceMount2=/typo\nSourceMount1=/a\nSourceUsrMax1=5\nSourceUserMax1=3\n",
       user_max,
       "SorceMount2=/typo\nSourceMount1=/a\nSourceUsrMax1=5\nSourceUserMax1=7\n",
       {"SorceMount2 1 unknown key", "SourceUsrMax1 3 unknown key"}},
      {"an own-only key as a default, a group's key twice",
       "DefaultIP=10.0.0.1\nSourceMount1=/a\nSourceAuth1=1\nsourceauth1=0\n",
       mount,
       "DefaultIP=10.0.0.1\nSourceMount1=/moved\nSourceAuth1=1\nsourceauth1=0\n",
       {"DefaultIP 1 unknown key", "sourceauth1 4 set already on line 3 of q.conf, which counts"}},
      {"a mount's path twice",
       "SourceMount1=/a\nSourceMount1=/b\n",
       mount,
       "SourceMount1=/moved\nSourceMount1=/b\n",
       {"SourceMount1 2 set already on line 1 of q.conf, which counts"}},
      {"no group before, a group past the last",
       "SourcePass=early\nSourceMount2147483648=/c\nSourceMount1=/a\n",
       mount,
       "SourcePass=early\nSourceMount2147483648=/c\nSourceMount1=/moved\n",
       {"SourcePass 1 no Source group before it",
        "SourceMount2147483648 2 a group number past 2147483647"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ResetConfigTree();
    WriteFile("q.conf", c.text);
    ASSERT_TRUE(Config::LoadQuillmoor("q.conf"));
    c.change();
    ASSERT_TRUE(Save("q.conf"));
    EXPECT_EQ(ReadFile("q.conf"), c.saved);
    Messages unread;
    for (const Config::UnreadLine& line : Config::LinesNotRead("q.conf")) {
      EXPECT_EQ(line.file, "q.conf");
      unread.push_back(line.key + " " + std::to_string(line.line) + " " + line.why);
    }
    EXPECT_EQ(unread, c.unread);
    // Read again, the file saves to the same text.
    testsupport::ResetConfigTree();
    ASSERT_TRUE(Config::LoadQuillmoor("q.conf"));
    ASSERT_TRUE(Save("q.conf"));
    EXPECT_EQ(ReadFile("q.conf"), c.saved);
  }
}

// Numberless groups, of one path or beside a numbered group of their path, a key repeated in one
// of them: the save numbers each group's lines with that group's number (the group started last
// numbered first), so a repeat stays unread in the group it stood in, and the file read again (or
// the first file reloaded) gives the same groups in the same order, each with the settings it
// had.
TEST_F(ConfigSaverTest, NumberlessGroupsOfOnePathKeepTheirMeaningThroughASave) {
  struct Case {
    const char* text;
    const char* saved;
  };
  const Case cases[] = {
      {"SourceMount=/x\nSourceMount=/x\nSourceUserMax=7\nSourceUserMax=8\n",
       "SourceMount2=/x\nSourceMount1=/x\nSourceUserMax1=7\nSourceUserMax=8\n"},
      {"SourceMount=/x\nSourceUserMax=5\nSourceUserMax=6\nSourceMount=/x\nSourceUserMax=7\n",
       "SourceMount2=/x\nSourceUserMax2=5\nSourceUserMax=6\nSourceMount1=/x\nSourceUserMax1=7\n"},
      // The ignored repeat of group 5 stays group 5's, not the next group's written above it.
      {"SourceMount=/live\nSourcePass=one\nSourceMount=/talk\nSourceMount5=/live\n"
       "SourcePass=three\nSourcePass=four\n",
       "SourceMount2=/live\nSourcePass2=one\nSourceMount1=/talk\nSourceMount5=/live\n"
       "SourcePass5=three\nSourcePass=four\n"},
      {"SourceMount=/live\nSourceUserMax=10\nSourceMount=/talk\nSourceMount5=/live\n"
       "SourceUserMax=20\nSourceUserMax=30\n",
       "SourceMount2=/live\nSourceUserMax2=10\nSourceMount1=/talk\nSourceMount5=/live\n"
       "SourceUserMax5=20\nSourceUserMax=30\n"},
      // A numbered group of the path first: the numberless one is another group.
      {"SourceMount3=/live\nSourcePass=a\nSourceMount=/live\nSourcePass=b\nSourcePass=c\n",
       "SourceMount3=/live\nSourcePass3=a\nSourceMount1=/live\nSourcePass1=b\nSourcePass=c\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    testsupport::ResetConfigTree();
    WriteFile("q.conf", c.text);
    ASSERT_TRUE(Config::LoadQuillmoor("q.conf"));
    const std::string loaded = testsupport::DumpTree(Config::GetRoot());
    ASSERT_TRUE(Config::LoadQuillmoor("q.conf"));
    EXPECT_EQ(testsupport::DumpTree(Config::GetRoot()), loaded);
    ASSERT_TRUE(Save("q.conf"));
    EXPECT_EQ(ReadFile("q.conf"), c.saved);
    testsupport::ResetConfigTree();
    ASSERT_TRUE(Config::LoadQuillmoor("q.conf"));
    EXPECT_EQ(testsupport::DumpTree(Config::GetRoot()), loaded);
  }
}

// Every key line read stays in its file and place, whatever file its group began in: another
// configuration may include the same file and read its lines for groups of its own. Only a
// setting no line names (added since the files were read) lands where its group's first lines
// end; a numberless line comes back numbered, where it stood.
TEST_F(ConfigSaverTest, EachLineStaysInItsFileAndPlace) {
  using Change = void (*)();
  const Change nothing = [] {};
  const Change user_max = [] {
    Config::Get("Source")
        ->GetChild("1")
        ->AddChild(std::make_shared<ConfigNode>("UserMax", ""))
        ->SetValue("9");
  };
  struct Case {
    const char* name;
    const char* main;
    const char* included;
    Change change;
    const char* saved_main;
    const char* saved_included;
  };
  const Case cases[] = {
      {"a group begun in the included file", "include=inc.conf\nSourceMount1=/a\n",
       "SourcePass1=one\n", nothing, "include=inc.conf\nSourceMount1=/a\n", "SourcePass1=one\n"},
      {"a numberless group went on in the included file",
       "SourceMount=/a\ninclude=inc.conf\nHostname=h\n", "SourcePass=one\n", nothing,
       "SourceMount1=/a\ninclude=inc.conf\nHostname=h\n", "SourcePass1=one\n"},
      {"a certificate group on both sides of an include",
       "CertificateFile2=/c.pem\ninclude=inc.conf\nCertificateKey2=/k.pem\n",
       "CertificateTLSOptions2=-tlsv1.2\n", nothing,
       "CertificateFile2=/c.pem\ninclude=inc.conf\nCertificateKey2=/k.pem\n",
       "CertificateTLSOptions2=-tlsv1.2\n"},
      {"a setting added lands where the group's first lines end",
       "include=inc.conf\nSourceMount1=/a\n", "SourcePass1=one\n; after\nHostname=h\n", user_max,
       "include=inc.conf\nSourceMount1=/a\n",
       "SourcePass1=one\nSourceUserMax1=9\n; after\nHostname=h\n"},
      {"lines of a group apart in one file",
       "SourceMount1=/a\nHostname=h\nSourcePass1=x\nSourceMount=/b\nLogFile=l\nSourcePass=y\n", "",
       user_max,
       "SourceMount1=/a\nSourceUserMax1=9\nHostname=h\nSourcePass1=x\nSourceMount2=/b\nLogFile=l\n"
       "SourcePass2=y\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ResetConfigTree();
    WriteFile("q.conf", c.main);
    WriteFile("inc.conf", c.included);
    ASSERT_TRUE(Config::LoadQuillmoor("q.conf"));
    c.change();
    const std::string tree = testsupport::DumpTree(Config::GetRoot());
    ASSERT_TRUE(Save("q.conf"));
    EXPECT_EQ(ReadFile("q.conf"), c.saved_main);
    EXPECT_EQ(ReadFile("inc.conf"), c.saved_included);
    testsupport::ResetConfigTree();
    ASSERT_TRUE(Config::LoadQuillmoor("q.conf"));
    EXPECT_EQ(SortedLines(testsupport::DumpTree(Config::GetRoot())), SortedLines(tree));
  }
}

// A line the loader does not read goes back only where the next load leaves it unread in the
// group it stood in. Once the line before it that set its key, or its mount's group, is gone
// from the settings, it would be read (a removed setting coming back with another value, a
// deleted mount's password becoming the mount's above it): it is left out, and the log says so.
TEST_F(ConfigSaverTest, ALineNotReadIsLeftOutWhereItWouldBeRead) {
  using Change = void (*)();
  struct Case {
    const char* name;
    const char* text;
    Change change;
    const char* saved;
    std::string told;
  };
  const std::string left_out = ", a line the server does not read, was left out of the file: ";
  const Case cases[] = {
      {"a repeat of a removed setting", "Hostname=a\nLogFile=x\nHostname=b\n",
       [] { Config::Get("Hostname")->SetValue(std::string()); }, "LogFile=x\n",
       "WARNING: \"Hostname\" on line 3 of q.conf" + left_out +
           "without the line before it that sets its key, it would be read"},
      {"a numberless repeat of a mount's removed setting",
       "SourceMount1=/a\nSourcePass1=x\nSourcePass=y\n",
       [] { Config::Get("Source")->GetChild("1")->GetChild("Pass")->SetValue(std::string()); },
       "SourceMount1=/a\n",
       "WARNING: \"SourcePass\" on line 3 of q.conf" + left_out +
           "without the line before it that sets its key, it would be read"},
      {"a repeat in a deleted mount's group",
       "SourceMount1=/a\nSourceMount2=/b\nSourcePass2=x\nSourcePass=y\nSourceMount3=/c\n",
       [] { Config::Get("Source")->GetChild("2")->Delete(); }, "SourceMount1=/a\nSourceMount3=/c\n",
       "WARNING: \"SourcePass\" on line 4 of q.conf" + left_out +
           "the Source group it stands in is no longer written there"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ResetConfigTree();
    WriteFile("q.conf", c.text);
    ASSERT_TRUE(Config::LoadQuillmoor("q.conf"));
    c.change();
    // A deleted mount's group stays, emptied, and has no line.
    std::string changed = testsupport::DumpTree(Config::GetRoot());
    if (const std::size_t empty = changed.find("Source/2=\n"); empty != std::string::npos) {
      changed.erase(empty, std::string("Source/2=\n").size());
    }
    log_.Take();
    ASSERT_TRUE(Save("q.conf"));
    EXPECT_EQ(ReadFile("q.conf"), c.saved);
    EXPECT_EQ(log_.Take(), (Messages{c.told, "Configuration saved to q.conf"}));
    testsupport::ResetConfigTree();
    ASSERT_TRUE(Config::LoadQuillmoor("q.conf"));
    EXPECT_EQ(testsupport::DumpTree(Config::GetRoot()), changed);
  }
}

TEST_F(ConfigSaverTest, FailedWritesKeepTheOldFilesAndSayNotSaved) {
  LoadFixture();
  Config::Get("Hostname")->SetValue("changed.example");
  bool saved = true;
  {
    // Smaller than either file's new text: every write fails midway, as on a full disk.
    FileSizeLimit limit(32);
    saved = Save();
  }
  EXPECT_FALSE(saved);
  EXPECT_EQ(ReadFile("quillmoor.conf"), kFixtureMain);
  EXPECT_EQ(ReadFile("extra.conf"), kFixtureExtra);
  EXPECT_EQ(FolderEntries("."), (std::vector<std::string>{"extra.conf", "quillmoor.conf"}));
  EXPECT_EQ(log_.Take(), (Messages{"WARNING: missing.conf could not be loaded",
                                   "WARNING: extra.conf could not be saved",
                                   "WARNING: quillmoor.conf could not be saved"}));

  // The folder of the file was replaced by a file: nothing can be read or created there.
  std::filesystem::create_directory("conf");
  WriteFile("conf/q.conf", "Hostname=h\n");
  ASSERT_TRUE(Config::LoadQuillmoor("conf/q.conf"));
  std::filesystem::remove_all("conf");
  WriteFile("conf", "not a folder\n");
  log_.Take();
  EXPECT_FALSE(Save("conf/q.conf"));
  EXPECT_EQ(ReadFile("conf"), "not a folder\n");
  EXPECT_EQ(log_.Take(), (Messages{"WARNING: conf/q.conf could not be saved"}));
}

// A file edited on disk since the server last read or wrote it, the main file or an included
// one, is kept as found under <name>.<date-time>.bak (0600) before the save replaces it by the
// saver's rules, with a warning naming the copy; files as the server left them get no copy.
TEST_F(ConfigSaverTest, FileEditedOnDiskIsKeptBeforeTheSave) {
  LoadFixture();
  ASSERT_TRUE(Save());
  ASSERT_TRUE(Save());
  EXPECT_EQ(FolderEntries("."), (std::vector<std::string>{"extra.conf", "quillmoor.conf"}));

  const std::string edited_main =
      Replaced(kSavedMain, "Hostname=radio.example\n", "Hostname=hand.example\nPidFile=hand\n");
  const std::string edited_extra = std::string(kSavedExtra) + "YPLog=false\n";
  WriteFile("quillmoor.conf", edited_main);
  WriteFile("extra.conf", edited_extra);
  log_.Take();
  EXPECT_TRUE(Save());
  EXPECT_EQ(ReadFile("quillmoor.conf"), kSavedMain);
  EXPECT_EQ(ReadFile("extra.conf"), kSavedExtra);

  const Messages messages = log_.Take();
  const testsupport::Pattern kept_name("(quillmoor|extra)\\.conf\\.[0-9]{14}\\.bak");
  std::vector<std::string> kept;
  for (const std::string& name : FolderEntries(".")) {
    if (kept_name.Match(name)) {
      kept.push_back(name);
    }
  }
  ASSERT_EQ(kept.size(), 2u) << testing::PrintToString(FolderEntries("."));
  for (const std::string& name : kept) {
    SCOPED_TRACE(name);
    const std::string file = name.substr(0, name.find(".conf") + 5);
    EXPECT_EQ(ReadFile(name), file == "extra.conf" ? edited_extra : edited_main);
    EXPECT_EQ(ModeOf(name), 0600u);
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "WARNING: " + file +
                            " was changed since it was last read or saved; it was kept as " + name +
                            " before saving"),
              messages.end())
        << testing::PrintToString(messages);
  }
  EXPECT_EQ(messages.back(), "Configuration saved to quillmoor.conf");

  EXPECT_TRUE(Save());
  EXPECT_EQ(FolderEntries(".").size(), 4u) << "a file as the last save left it is not kept again";
}

// Every hand edit keeps one more copy; of each file's copies only the newest ten stay (by the
// date and time in their names, then by the number a second copy of the same second gets).
// Names the saver does not give, another file's copies and a folder are left alone.
TEST_F(ConfigSaverTest, OnlyTheNewestTenCopiesOfAFileStay) {
  LoadFixture();
  ASSERT_TRUE(Save());
  std::vector<std::string> older;
  for (int day = 1; day <= 10; ++day) {
    older.push_back("quillmoor.conf.202001" + std::string(day < 10 ? "0" : "") +
                    std::to_string(day) + "120000.bak");
  }
  older.push_back("quillmoor.conf.20200102120000.bak.1");
  const std::vector<std::string> others = {"quillmoor.conf.bak",
                                           "quillmoor.conf.2020010112000.bak",
                                           "quillmoor.conf.20200101120000.bak.0",
                                           "quillmoor.conf.20200101120000.bak.100",
                                           "quillmoor.conf.20200101120000.bak~",
                                           "quillmoor.conf.20200101120000.baks",
                                           "my-quillmoor.conf.20200101120000.bak",
                                           "extra.conf.20200101120000.bak"};
  for (const auto& name : older) {
    WriteFile(name, "kept by an earlier save\n");
  }
  for (const auto& name : others) {
    WriteFile(name, "not the saver's\n");
  }
  std::filesystem::create_directory("quillmoor.conf.20190101120000.bak");

  WriteFile("quillmoor.conf", std::string(kSavedMain) + "Hand=1\n");
  ASSERT_TRUE(Save());
  std::vector<std::string> expected = {"extra.conf", "quillmoor.conf",
                                       "quillmoor.conf.20190101120000.bak"};
  expected.insert(expected.end(), others.begin(), others.end());
  // The two oldest go: the first day's copy, and the second day's first copy.
  expected.insert(expected.end(), older.begin() + 2, older.end());
  // The new copy: the one of today's date and time.
  std::string kept;
  for (const std::string& name : FolderEntries(".")) {
    if (testsupport::Match(name, "quillmoor\\.conf\\.[0-9]{14}\\.bak") &&
        name.compare(15, 4, "2020") != 0 && name.compare(15, 4, "2019") != 0) {
      kept = name;
    }
  }
  ASSERT_FALSE(kept.empty()) << testing::PrintToString(FolderEntries("."));
  EXPECT_EQ(ReadFile(kept), std::string(kSavedMain) + "Hand=1\n");
  expected.push_back(kept);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(FolderEntries("."), expected);
}

TEST_F(ConfigSaverTest, IncludeCycleIsCutAndBothFilesKeepTheirLines) {
  WriteFile("a.conf", "Hostname=1\ninclude=b.conf\nPidFile=2\n");
  WriteFile("b.conf", "; b\nLogFile=3\ninclude=a.conf\n");
  ASSERT_TRUE(Config::LoadQuillmoor("a.conf"));
  Config::Get("LogFile")->SetValue("4");
  log_.Take();
  EXPECT_TRUE(Save("a.conf"));
  EXPECT_EQ(ReadFile("a.conf"), "Hostname=1\ninclude=b.conf\nPidFile=2\n");
  EXPECT_EQ(ReadFile("b.conf"), "; b\nLogFile=4\ninclude=a.conf\n");
  EXPECT_EQ(log_.Take(), (Messages{"Configuration Error: a.conf included at line 3 of b.conf is "
                                   "already being read (include cycle), ignored.",
                                   "Configuration saved to a.conf"}));
}

} // namespace
