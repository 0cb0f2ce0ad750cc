#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/Config.h"
#include "support/ConfigFixture.h"
#include "support/ConfigTestSupport.h"
#include "support/TestSupport.h"

namespace {

using testsupport::DumpTree;
using testsupport::kFixtureExtra;
using testsupport::kFixtureMain;
using testsupport::kFixtureTree;
using testsupport::LineNumberOf;
using testsupport::WriteFile;
using Messages = std::vector<std::string>;

std::string Line(const char* text, const char* line) {
  return std::to_string(LineNumberOf(text, line));
}

class ConfigFileTest : public ::testing::Test {
protected:
  void SetUp() override {
    Config::Stop();
    testsupport::ResetConfigTree();
    log_.Take();
  }
  void TearDown() override {
    Config::Stop();
    testsupport::ResetConfigTree();
  }

  testsupport::ScopedWorkDir dir_;
  testsupport::LogMessages log_;
};

class Recorder : public ConfigNodeListener {
public:
  bool OnConfigNodeChanged(std::shared_ptr<ConfigNode> node, std::string old_value) override {
    seen.push_back(node->GetKey(true) + ":" + old_value + ">" + node->GetValue(""));
    return false;
  }
  std::vector<std::string> seen;
};

TEST_F(ConfigFileTest, HandWrittenFileGivesItsTreeAndWarnings) {
  WriteFile("quillmoor.conf", kFixtureMain);
  WriteFile("extra.conf", kFixtureExtra);
  EXPECT_TRUE(Config::LoadQuillmoor("quillmoor.conf"));

  EXPECT_EQ(DumpTree(Config::GetRoot()), kFixtureTree);
  // Keys nothing reads are reported, each with the line it stands on, and left out of the tree:
  // a blank before "=", misspelt keys, a group's name alone.
  auto unknown = [](const std::string& key, const char* line) {
    return "Configuration Warning: unknown key \"" + key + "\" on line " +
           Line(kFixtureMain, line) + " of quillmoor.conf, ignored.";
  };
  EXPECT_EQ(log_.Take(),
            (Messages{
                unknown("Listen ", "Listen =0.0.0.0:9000"),
                "WARNING: missing.conf could not be loaded",
                unknown("Empty", "Empty="),
                unknown("A", "A=b=c"),
                unknown("DefaultMaxUser", "DefaultMaxUser=100"),
                "WARNING: CertificateFile is not a valid Certificate decleration.  Ignoring.",
                "Configuration Warning: Source definition SourcePassword is missing its index at "
                "line " +
                    Line(kFixtureMain, "SourcePassword=orphan") + ", ignored.",
                "Configuration Warning: Detected old style Source definition SourceMount on line " +
                    Line(kFixtureMain, "SourceMount=/old-a") +
                    ".  Please start using indexes when possible.",
                unknown("SourcePassword", "SourcePassword=pa"),
                "Configuration Warning: Detected old style Source definition SourceMount on line " +
                    Line(kFixtureMain, "SourceMount=/old-b") +
                    ".  Please start using indexes when possible.",
                unknown("Source", "Source=grp"),
                "Configuration loaded from quillmoor.conf",
            }));

  // The key written with a blank before "=" is a key of its own, which nothing reads.
  EXPECT_EQ(Config::GetAll("Listen").size(), 2u);
  EXPECT_EQ(Config::Get("listen")->GetValue(""), "127.0.0.1:8000");
  for (const char* unread : {"Listen ", "Empty", "A", "Indented"}) {
    EXPECT_FALSE(Config::GetRoot()->ChildExists(unread)) << unread;
  }
}

TEST_F(ConfigFileTest, ReloadUpdatesInPlaceAndTellsOnlyRealChanges) {
  WriteFile("quillmoor.conf", kFixtureMain);
  WriteFile("extra.conf", kFixtureExtra);
  ASSERT_TRUE(Config::LoadQuillmoor("quillmoor.conf"));
  auto root = Config::GetRoot();
  auto source1 = root->GetChild("Source")->GetChild("1");
  auto hostname = Config::Get("Hostname");
  Recorder recorder;
  root->AddListener(&recorder);

  // The same file again changes nothing and tells nobody.
  ASSERT_TRUE(Config::LoadQuillmoor("quillmoor.conf"));
  EXPECT_TRUE(recorder.seen.empty());
  EXPECT_EQ(DumpTree(root), kFixtureTree);

  // Edited file: Hostname changed, LogFile and SourcePass1 gone, source 2 gone, the
  // old-style groups swapped places.
  std::string edited = kFixtureMain;
  auto replace = [&](const std::string& from, const std::string& to) {
    edited.replace(edited.find(from), from.size(), to);
  };
  replace("Hostname=radio.example \n", "Hostname=other.example\n");
  replace("LogFile=quillmoor.log\n", "");
  replace("SourcePass1=secret\n", "");
  replace("SourceMount2=/two\n", "");
  replace("SourceMount=/old-a\nSourcePassword=pa\nSourceMount=/old-b\nSourceUserMax=5\n",
          "SourceMount=/old-b\nSourceUserMax=6\nSourceMount=/old-a\nSourcePassword=pa\n");
  WriteFile("quillmoor.conf", edited);
  log_.Take();
  ASSERT_TRUE(Config::LoadQuillmoor("quillmoor.conf"));
  root->RemoveListener(&recorder);

  EXPECT_EQ(recorder.seen, (std::vector<std::string>{"Hostname:radio.example>other.example",
                                                     "UserMax:5>6", "Pass:secret>"}));
  // Nodes are kept, so listeners on them stay; old-style groups keep their numbers; keys the
  // file lost stay (top level) or go (source attributes); no mount held group 2, which leaves
  // with its settings.
  EXPECT_EQ(Config::Get("Hostname"), hostname);
  EXPECT_EQ(root->GetChild("Source")->GetChild("1"), source1);
  std::string expected = kFixtureTree;
  auto expect = [&](const std::string& from, const std::string& to) {
    expected.replace(expected.find(from), from.size(), to);
  };
  expect("Source/1/Pass=secret\n", "");
  expect("Source/3/UserMax=5\n", "Source/3/UserMax=6\n");
  expect("Source/2/Mount=/two\n", "");
  expect("Hostname=radio.example\n", "Hostname=other.example\n");
  EXPECT_EQ(DumpTree(root), expected);
}

TEST_F(ConfigFileTest, SmallFilesAndTheirTrees) {
  struct Case {
    const char* name;
    const char* text;
    const char* tree;
    Messages messages;
  };
  const Case cases[] = {
      {"last line without a line end; carriage returns trimmed from values",
       "Hostname=1\r\nPidFile = two\t\nLogFile=3",
       "Default=\nCertificate=\nSource=\nHostname=1\nLogFile=3\n",
       {"Configuration Warning: unknown key \"PidFile \" on line 2 of case.conf, ignored."}},
      {"group keys of any case and numbers with leading zeros name one group",
       "SOURCEMOUNT01=/a\nsourcepass1=x\nSourceMount10=/b\n",
       "Default=\nCertificate=\nSource/1/MOUNT=/a\nSource/1/pass=x\n"
       "Source/10/Mount=/b\n",
       {}},
      {"an attribute line meets its own group after another group started",
       "SourceMount1=/a\nSourceMount2=/b\nSourcePass1=x\nSourcePass=y\n",
       "Default=\nCertificate=\nSource/1/Mount=/a\nSource/1/Pass=x\nSource/2/Mount=/b\n"
       "Source/2/Pass=y\n",
       {}},
      {"a group's name alone is an unknown key, which sets nothing",
       "default=d\nCERTIFICATE=c\n",
       "Default=\nCertificate=\nSource=\n",
       {"Configuration Warning: unknown key \"default\" on line 1 of case.conf, ignored.",
        "Configuration Warning: unknown key \"CERTIFICATE\" on line 2 of case.conf, ignored."}},
      {"a byte order mark before the first key is no part of it",
       "\xEF\xBB\xBFListen=127.0.0.1:8000\nSourceMount1=/a\n",
       "Default=\nCertificate=\nSource/1/Mount=/a\nListen=127.0.0.1:8000\n",
       {}},
      {"a byte order mark before an old-style group's first line",
       "\xEF\xBB\xBFSourceMount=/a\n",
       "Default=\nCertificate=\nSource/1/Mount=/a\n",
       {"Configuration Warning: Detected old style Source definition SourceMount on line 1.  "
        "Please start using indexes when possible."}},
      {"the first old-style group of a file takes the lowest free number, and groups join the "
       "tree in the order of their first lines",
       "SourceMount=/x\nSourceMount3=/y\n",
       "Default=\nCertificate=\nSource/1/Mount=/x\nSource/3/Mount=/y\n",
       {"Configuration Warning: Detected old style Source definition SourceMount on line 1.  "
        "Please start using indexes when possible."}},
      {"old-style groups new to the tree are numbered from the one started last, and join it in "
       "the file's order",
       "SourceMount1=/x\nSourceMount=/a\nSourceMount=/b\nSourcePass=pb\n",
       "Default=\nCertificate=\nSource/1/Mount=/x\nSource/3/Mount=/a\nSource/2/Mount=/b\n"
       "Source/2/Pass=pb\n",
       {"Configuration Warning: Detected old style Source definition SourceMount on line 2.  "
        "Please start using indexes when possible.",
        "Configuration Warning: Detected old style Source definition SourceMount on line 3.  "
        "Please start using indexes when possible."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ResetConfigTree();
    WriteFile("case.conf", c.text);
    log_.Take();
    EXPECT_TRUE(Config::LoadQuillmoor("case.conf"));
    EXPECT_EQ(DumpTree(Config::GetRoot()), c.tree);
    Messages expected = c.messages;
    expected.push_back("Configuration loaded from case.conf");
    EXPECT_EQ(log_.Take(), expected);
  }
}

TEST_F(ConfigFileTest, IncludeCyclesAndDeepNestingStop) {
  WriteFile("a.conf", "Hostname=1\ninclude=b.conf\nPidFile=2\n");
  // An included file may begin with a byte order mark of its own.
  WriteFile("b.conf", "\xEF\xBB\xBFLogFile=3\ninclude=./a.conf\n");
  EXPECT_TRUE(Config::LoadQuillmoor("a.conf"));
  EXPECT_EQ(DumpTree(Config::GetRoot()),
            "Default=\nCertificate=\nSource=\nHostname=1\nLogFile=3\nPidFile=2\n");
  EXPECT_EQ(log_.Take(), (Messages{"Configuration Error: ./a.conf included at line 2 of b.conf "
                                   "is already being read (include cycle), ignored.",
                                   "Configuration loaded from a.conf"}));
  // Each include that was not read is a line not read, where it stands, with why.
  const auto includes_not_read = [](const std::string& path) {
    Messages lines;
    for (const Config::UnreadLine& line : Config::LinesNotRead(path)) {
      lines.push_back(line.file + " " + std::to_string(line.line) + " " + line.key + ": " +
                      line.why);
    }
    return lines;
  };
  EXPECT_EQ(includes_not_read("a.conf"),
            (Messages{"b.conf 2 include: ./a.conf is already being read (include cycle)"}));

  // A file included twice is read once: read again, its numberless group would be a second
  // group of its path, and its lines could be saved for one place only.
  testsupport::ResetConfigTree();
  WriteFile("twice.conf", "SourceMount=/c\nSourcePass=r\nListen=9\n");
  WriteFile("a.conf", "include=twice.conf\nSourceMount1=/a\ninclude=./twice.conf\n");
  log_.Take();
  EXPECT_TRUE(Config::LoadQuillmoor("a.conf"));
  EXPECT_EQ(DumpTree(Config::GetRoot()), "Default=\nCertificate=\nSource/2/Mount=/c\n"
                                         "Source/2/Pass=r\nSource/1/Mount=/a\nListen=9\n");
  EXPECT_EQ(log_.Take(),
            (Messages{"Configuration Warning: Detected old style Source definition SourceMount on "
                      "line 1.  Please start using indexes when possible.",
                      "Configuration Error: ./twice.conf included at line 3 of a.conf was read "
                      "already, ignored: a file is read once.",
                      "Configuration loaded from a.conf"}));
  EXPECT_TRUE(Config::SaveQuillmoor("a.conf", Config::GetRoot()));
  EXPECT_EQ(testsupport::ReadFile("twice.conf"), "SourceMount2=/c\nSourcePass2=r\nListen=9\n");
  EXPECT_EQ(testsupport::ReadFile("a.conf"),
            "include=twice.conf\nSourceMount1=/a\ninclude=./twice.conf\n");
  EXPECT_EQ(log_.Take(), (Messages{"Configuration Error: ./twice.conf included at line 3 of a.conf "
                                   "was read already, ignored: a file is read once.",
                                   "Configuration saved to a.conf"}));
  WriteFile("a.conf", "include=twice.conf\nInclude=absent.conf\ninclude=./twice.conf\n");
  EXPECT_EQ(includes_not_read("a.conf"),
            (Messages{"a.conf 2 Include: absent.conf could not be read",
                      "a.conf 3 include: ./twice.conf was read already: a file is read once"}));

  // A chain of distinct files longer than the nesting limit.
  testsupport::ResetConfigTree();
  constexpr int kChain = 20;
  for (int i = 0; i < kChain; ++i) {
    WriteFile("chain" + std::to_string(i) + ".conf", "Listen=" + std::to_string(i) +
                                                         "\ninclude=chain" + std::to_string(i + 1) +
                                                         ".conf\n");
  }
  EXPECT_TRUE(Config::LoadQuillmoor("chain0.conf"));
  EXPECT_EQ(Config::GetRoot()->GetAllChildren(false).size(), 3u + 16u);
  EXPECT_EQ(Config::GetAll("Listen").back()->GetValue(""), "15");
  EXPECT_EQ(log_.Take(),
            (Messages{"Configuration Error: chain16.conf included at line 2 of chain15.conf "
                      "exceeds the limit of 16 nested configuration files, ignored.",
                      "Configuration loaded from chain0.conf"}));
  EXPECT_EQ(includes_not_read("chain0.conf"),
            (Messages{"chain15.conf 2 include: more than 16 nested configuration files"}));
}

// What a line does not do as written is told once per load, with the key, the line and what is
// used instead: a key nothing reads (without its value, which may be a password under a
// misspelt key; a control character is shown as the event log shows it), a key its group already
// had (the first line counts), a value its key's row takes another way than written (with what 0
// and -1 mean where they mean something) and a group number past the last (its group left out). The
// readings stay as they are. An empty value means the default and is no mistake.
TEST_F(ConfigFileTest, LinesNotTakenAsWrittenAreTold) {
  struct Case {
    const char* line;
    const char* message; // "" when the line is no mistake
  };
  const Case cases[] = {
      {"SourceMount1=/live", ""},
      {"SourceUserMax1=ten", "SourceUserMax1 on line 2 of case.conf is not a whole number "
                             "(\"ten\"), read as 0 (admits nobody)."},
      {"SocketTimeout=abc", "SocketTimeout on line 3 of case.conf is not a whole number "
                            "(\"abc\"), outside what it takes (1 to 3600), read as 1."},
      {"ClientTimeout=15min", "ClientTimeout on line 4 of case.conf is not a whole number "
                              "(\"15min\"), read as 15."},
      {"defaultmetainterval=8 k", "defaultmetainterval on line 5 of case.conf is not a whole "
                                  "number (\"8 k\"), outside what it takes (at least 1024), read "
                                  "as 1024."},
      {"SorcePass2=s3cret", "unknown key \"SorcePass2\" on line 6 of case.conf, ignored."},
      {"sorcepass2=again", ""},
      {"DefaultRelay=http://origin/live",
       "unknown key \"DefaultRelay\" on line 8 of case.conf, ignored."},
      {"CertificateUserMax1=3",
       "unknown key \"CertificateUserMax1\" on line 9 of case.conf, ignored."},
      {"SourceTLSCipherList1=HIGH",
       "unknown key \"SourceTLSCipherList1\" on line 10 of case.conf, ignored."},
      {"DefaultTLSCipherList=HIGH", ""},
      {"CertificateTLSOptions1=-tlsv1.2", ""},
      {"SourceIPUserMax1=-1", ""},
      {"UploadLimit=+100", ""},
      {"MaxRequestBufferSize=", ""},
      {"LISTEN=127.0.0.1:8000", ""},
      {"NameLookups=maybe",
       "NameLookups on line 17 of case.conf is not a truth value (\"maybe\"), read as false."},
      {"SourceAuth1=yess",
       "SourceAuth1 on line 18 of case.conf is not a truth value (\"yess\"), read as false."},
      {"sourceauth01=yes", "sourceauth01 on line 19 of case.conf sets a key already set on line "
                           "18 of case.conf, ignored: the first line counts."},
      {"SourceShowLastSongs1=65556", "SourceShowLastSongs1 on line 20 of case.conf is 65556, "
                                     "outside what it takes (0 to 50), read as 20."},
      {"DefaultShowLastSongs=-1", "DefaultShowLastSongs on line 21 of case.conf is -1, outside "
                                  "what it takes (0 to 50), read as 50."},
      {"SourceMetaInterval1=100", "SourceMetaInterval1 on line 22 of case.conf is 100, outside "
                                  "what it takes (at least 1024), read as 1024."},
      {"ThreadPool=2", "ThreadPool on line 23 of case.conf is 2, outside what it takes (3 to 64), "
                       "read as 0 (the number of processors, 4 with 2 or fewer)."},
      {"DefaultUserMax=99999999999", "DefaultUserMax on line 24 of case.conf is 99999999999, "
                                     "outside what it takes (-2147483648 to 2147483647), read as "
                                     "2147483647."},
      {"SourceMount2147483648=/c", "SourceMount2147483648 on line 25 of case.conf names Source "
                                   "group 2147483648, past the last group number 2147483647: "
                                   "the group is left out."},
      {"SourceUser2147483648=c", ""},
      {"SourceMount99999999999=/d", "SourceMount99999999999 on line 27 of case.conf names "
                                    "Source group 99999999999, past the last group number "
                                    "2147483647: the group is left out."},
      {"SourceMount02147483647=/e", ""},
      {"Admin\rPass=letmein", "unknown key \"Admin\\x0dPass\" on line 29 of case.conf, ignored."},
      {"Listen=127.0.0.1:8001", ""},
      {"SourceDirectory1=http://a/", ""},
      {"SourceDirectory1=http://b/", ""},
      {"SourcePublic1=nevr", "SourcePublic1 on line 33 of case.conf is none of Source, Always "
                             "and Never (\"nevr\"), read as Source."},
      {"DefaultPublic=NEVER", ""},
      {"Hostname=a.example", ""},
      {"hostname=b.example", "hostname on line 36 of case.conf sets a key already set on line "
                             "35 of case.conf, ignored: the first line counts."},
      {"SourceMount1=/other", "SourceMount1 on line 37 of case.conf sets a key already set on "
                              "line 1 of case.conf, ignored: the first line counts."},
  };
  std::string text;
  Messages expected;
  for (const auto& c : cases) {
    text += std::string(c.line) + "\n";
    if (*c.message != '\0') {
      expected.push_back(std::string("Configuration Warning: ") + c.message);
    }
  }
  WriteFile("case.conf", text);
  EXPECT_TRUE(Config::LoadQuillmoor("case.conf"));
  expected.push_back("Configuration loaded from case.conf");
  const Messages told = log_.Take();
  EXPECT_EQ(told, expected);
  for (const std::string& message : told) {
    EXPECT_EQ(message.find("s3cret"), std::string::npos) << message;
    EXPECT_EQ(message.find("letmein"), std::string::npos) << message;
  }
  // A value read another way is kept as written (the readings are the key table's); a key
  // nothing reads is left out; the first line counts.
  const auto group = Config::Get("Source")->GetChild("1");
  EXPECT_EQ(group->GetChild("UserMax")->GetValue(""), "ten");
  EXPECT_EQ(group->GetChild("Auth")->GetValue(""), "yess");
  EXPECT_EQ(group->GetChildren("Auth").size(), 1u);
  EXPECT_EQ(group->GetChildren("Mount").size(), 1u);
  EXPECT_EQ(group->GetChild("Mount")->GetValue(""), "/live");
  EXPECT_FALSE(Config::GetRoot()->ChildExists("SorcePass2"));
  EXPECT_EQ(Config::GetAll("Hostname").size(), 1u);
  EXPECT_EQ(Config::Text("Hostname"), "a.example");
  EXPECT_EQ(Config::Number("ThreadPool"), 0);
  EXPECT_FALSE(Config::Truth("NameLookups"));
  // The groups past the last number are left out; the last number itself is a group.
  EXPECT_EQ(DumpTree(Config::Get("Source")).find("2147483648"), std::string::npos);
  EXPECT_EQ(DumpTree(Config::Get("Source")).find("99999999999"), std::string::npos);
  EXPECT_EQ(Config::Get("Source")->GetChild("2147483647")->GetChild("Mount")->GetValue(""), "/e");

  // Another load tells again: the operator asked to read the file anew.
  EXPECT_TRUE(Config::LoadQuillmoor("case.conf"));
  EXPECT_EQ(log_.Take(), expected);
}

// What a reload hands the layer above as gone (Config::SetReloadHooks), answering that a mount
// held each group when `held_groups` is true.
std::vector<std::shared_ptr<ConfigNode>> removed_groups;
bool held_groups = true;
bool RecordRemoved(const std::shared_ptr<ConfigNode>& group) {
  removed_groups.push_back(group);
  return held_groups;
}

// A reload finds each Source group by its number and path, else by its path, else by its
// number: groups renumbered by hand, swapped or moved on, keep their nodes (and the listeners on
// them: their mounts) and tell them nothing, and only a group the file no longer has is handed
// over as gone; one whose number another group took leaves the tree, so no two share a number,
// and so does an old-style group found in the tree under such a number, which takes a free one.
TEST_F(ConfigFileTest, ReloadFindsRenumberedGroupsByTheirPaths) {
  removed_groups.clear();
  held_groups = true;
  Config::SetReloadHooks(&RecordRemoved, nullptr, nullptr);
  const auto source = [](const char* number) { return Config::Get("Source")->GetChild(number); };
  WriteFile("case.conf", "SourceMount1=/a\nSourcePass1=pa\nSourceMount2=/b\nSourcePass2=pb\n"
                         "SourceMount3=/c\n");
  ASSERT_TRUE(Config::LoadQuillmoor("case.conf"));
  const auto a = source("1");
  const auto b = source("2");
  const auto c = source("3");
  Recorder told_a;
  Recorder told_b;
  a->AddListener(&told_a);
  b->AddListener(&told_b);

  struct Step {
    const char* name;
    const char* text;
    const char* tree;                               // the Source groups' attributes
    std::vector<std::shared_ptr<ConfigNode>> nodes; // of the groups numbered 1, 2, 3, ...
  };
  const Step steps[] = {
      {"renumbered onwards, the file naming the new numbers in any order",
       "SourceMount3=/b\nSourcePass3=pb\nSourceMount2=/a\nSourcePass2=pa\nSourceMount1=/c\n",
       "2/Mount=/a\n2/Pass=pa\n3/Mount=/b\n3/Pass=pb\n"
       "1/Mount=/c\n",
       {c, a, b}},
      {"and back",
       "SourceMount1=/a\nSourcePass1=pa\nSourceMount2=/b\nSourcePass2=pb\nSourceMount3=/c\n",
       "1/Mount=/a\n1/Pass=pa\n2/Mount=/b\n2/Pass=pb\n"
       "3/Mount=/c\n",
       {a, b, c}},
      {"swapped",
       "SourceMount1=/b\nSourcePass1=pb\nSourceMount2=/a\nSourcePass2=pa\nSourceMount3=/c\n",
       "2/Mount=/a\n2/Pass=pa\n1/Mount=/b\n1/Pass=pb\n"
       "3/Mount=/c\n",
       {b, a, c}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    WriteFile("case.conf", step.text);
    ASSERT_TRUE(Config::LoadQuillmoor("case.conf"));
    EXPECT_EQ(DumpTree(Config::Get("Source")), step.tree);
    for (std::size_t i = 0; i < step.nodes.size(); ++i) {
      EXPECT_EQ(source(std::to_string(i + 1).c_str()), step.nodes[i]) << i + 1;
    }
  }
  a->RemoveListener(&told_a);
  b->RemoveListener(&told_b);
  EXPECT_TRUE(told_a.seen.empty());
  EXPECT_TRUE(told_b.seen.empty());
  EXPECT_TRUE(removed_groups.empty());

  // An old-style line finds /b's group under a number the file now gives /a: it takes the
  // lowest free number.
  WriteFile("case.conf", "SourceMount2=/c\nSourceMount1=/a\nSourceMount=/b\n");
  ASSERT_TRUE(Config::LoadQuillmoor("case.conf"));
  EXPECT_EQ(DumpTree(Config::Get("Source")), "1/Mount=/a\n3/Mount=/b\n2/Mount=/c\n");
  EXPECT_TRUE(removed_groups.empty());
  // /a and /b gone, /c given /a's number: both are handed over, and /a's group leaves the tree.
  WriteFile("case.conf", "SourceMount1=/c\n");
  ASSERT_TRUE(Config::LoadQuillmoor("case.conf"));
  EXPECT_EQ(removed_groups, (std::vector<std::shared_ptr<ConfigNode>>{a, b}));
  EXPECT_EQ(DumpTree(Config::Get("Source")), "3/Mount=/b\n1/Mount=/c\n");
  EXPECT_EQ(source("1"), c);
  // A group gone that no mount held leaves the tree with its settings.
  WriteFile("case.conf", "SourceMount1=/c\nSourceMount2=/d\nSourcePass2=pd\n");
  ASSERT_TRUE(Config::LoadQuillmoor("case.conf"));
  const auto d = source("2");
  held_groups = false;
  removed_groups.clear();
  WriteFile("case.conf", "SourceMount1=/c\n");
  ASSERT_TRUE(Config::LoadQuillmoor("case.conf"));
  EXPECT_EQ(removed_groups, (std::vector<std::shared_ptr<ConfigNode>>{b, d}));
  EXPECT_EQ(DumpTree(Config::Get("Source")), "1/Mount=/c\n");
  Config::SetReloadHooks(nullptr, nullptr, nullptr);
}

TEST_F(ConfigFileTest, MissingMainFileLeavesTheEmptyGroups) {
  EXPECT_FALSE(Config::Init("absent.conf"));
  EXPECT_EQ(DumpTree(Config::GetRoot()), "Default=\nCertificate=\nSource=\n");
  EXPECT_EQ(log_.Take(),
            (Messages{"WARNING: absent.conf could not be loaded. Please Configure via your web "
                      "browser or provide a path to a configuration file if quillmoor.conf is not "
                      "located in the current working directory."}));
  EXPECT_EQ(Config::GetConfigFile(), "absent.conf");
}

} // namespace
