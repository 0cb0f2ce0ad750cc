// The key table: every row is whole (its default taken as written, its name once per place),
// its readings are the ones the server keeps, and the server settings read through it follow
// the tree at every read.

#include "core/ConfigKeys.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/Config.h"
#include "core/OSTools.h"
#include "support/ConfigTestSupport.h"

namespace {

using configkeys::Key;

// Walks the whole table once and holds each row to rules that the lookups and readings in the
// tests below depend on. The trace names the row, so a failure inside the loop points at its key.
TEST(ConfigKeys, EveryRowIsWhole) {
  // Pairs a lower-cased name with a single place, so one name may serve several places, but two
  // spellings that differ only in case clash within one.
  std::set<std::pair<std::string, unsigned>> seen;
  for (const Key& key : configkeys::All()) {
    SCOPED_TRACE(key.name);
    // Doubling visits one bit at a time, which works only while the places are single bits running
    // from SERVER up to CERTIFICATE; a place added beyond either end would go unchecked here.
    for (unsigned place = configkeys::SERVER; place <= configkeys::CERTIFICATE; place <<= 1) {
      if ((key.places & place) != 0) {
        EXPECT_TRUE(seen.emplace(Lower(key.name), place).second) << "named twice in a place";
        // Compares addresses: the lookup must give back this very row, and must find it by its
        // lower-cased name.
        EXPECT_EQ(configkeys::Find(Lower(key.name), static_cast<configkeys::Place>(place)), &key);
      }
    }
    // A row without a place would pass the loop above untested, since none of its bits match.
    EXPECT_NE(key.places, 0u);
    // A default is a value of its own type, taken as written.
    EXPECT_EQ(configkeys::Misread(key, key.builtin), "");
    if (key.type == configkeys::Type::TRUTH) {
      EXPECT_TRUE(std::string(key.builtin) == "true" || std::string(key.builtin) == "false");
    }
    // A null first word means the key has no fixed list of words.
    if (key.words[0] != nullptr) {
      EXPECT_EQ(key.type, configkeys::Type::TEXT);
      EXPECT_EQ(std::string(key.builtin), key.words[0]) << "the default is the first word";
    }
    if (key.type == configkeys::Type::NUMBER) {
      EXPECT_TRUE(configkeys::WholeNumber(key.builtin));
      EXPECT_LE(key.bounds.least, key.bounds.most);
    } else {
      // The full int range stands for no bounds, so a key of another type must leave both ends at
      // it.
      EXPECT_EQ(key.bounds.least, INT_MIN) << "bounds on a key that is no number";
      EXPECT_EQ(key.bounds.most, INT_MAX) << "bounds on a key that is no number";
    }
    for (const configkeys::Meaning& meaning : key.meanings) {
      // A meaning whose least exceeds its most covers no number and counts as unused; one that can
      // match is allowed only on a number key.
      EXPECT_TRUE(meaning.least > meaning.most || key.type == configkeys::Type::NUMBER);
    }
  }
}

// The readings the server has always had, now in one place.
TEST(ConfigKeys, NumbersAreReadAsTheirRowsSay) {
  struct Case {
    const Key& key;
    const char* text;
    int read;
  };
  // Out-of-range text does not always go to the nearest bound: ThreadPool turns 2 into 0 but 100
  // into 64. ShowLastSongs fits a wrap at 65536 before its limit of 50: 65556 - 65536 = 20, while
  // -1 becomes 65535 and is cut to 50. Leading blanks are skipped, digits count up to the first
  // other character, text without digits gives 0, and a number too large for an int stops at
  // INT_MAX.
  const Case cases[] = {
      {configkeys::Row("MetaInterval", configkeys::SOURCE), "0", 1024},
      {configkeys::Row("MetaInterval", configkeys::SOURCE), "100", 1024},
      {configkeys::Row("MetaInterval", configkeys::SOURCE), "2048", 2048},
      {configkeys::Row("ShowLastSongs", configkeys::SOURCE), "100", 50},
      {configkeys::Row("ShowLastSongs", configkeys::SOURCE), "-1", 50},
      {configkeys::Row("ShowLastSongs", configkeys::SOURCE), "65556", 20},
      {configkeys::Row("ShowLastSongs", configkeys::SOURCE), "0", 0},
      {configkeys::Row("ThreadPool", configkeys::SERVER), "2", 0},
      {configkeys::Row("ThreadPool", configkeys::SERVER), "3", 3},
      {configkeys::Row("ThreadPool", configkeys::SERVER), "100", 64},
      {configkeys::Row("UserMax", configkeys::SOURCE), "-1", -1},
      {configkeys::Row("UserMax", configkeys::SOURCE), "ten", 0},
      {configkeys::Row("UserMax", configkeys::SOURCE), "99999999999", INT_MAX},
      {configkeys::Row("ListenerTimer", configkeys::SOURCE), "15min", 15},
      {configkeys::Row("SocketTimeout", configkeys::SERVER), " 7", 7},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(configkeys::Number(c.key, c.text), c.read) << c.key.name << "=" << c.text;
  }
  for (const char* truth : {"1", "yes", "TRUE", "True"}) {
    EXPECT_TRUE(configkeys::Truth(truth)) << truth;
  }
  // The whole text has to match: one extra letter or a leading blank makes it false, although
  // numbers accept a leading blank.
  for (const char* other : {"0", "no", "False", "yess", "on", " yes"}) {
    EXPECT_FALSE(configkeys::Truth(other)) << other;
  }
}

// Values that would break every relay, notification call, listener or request are held to
// their rows' bounds, and the report says what is used instead.
TEST(ConfigKeys, SettingsThatWouldBreakThingsAreToldWhatIsUsed) {
  struct Case {
    const char* name;
    const char* text;
    int read;
    // Empty when the value is used as written and nothing is reported.
    const char* told;
  };
  // The value used instead depends on the row. SocketTimeout goes to the nearer end of 1 to 3600,
  // and "ten" ends at 1 too. MaxRequestBufferSize below 1024 becomes 9216, not 1024, yet above
  // 65536 it becomes 65536.
  const Case cases[] = {
      {"SocketTimeout", "0", 1, "is 0, outside what it takes (1 to 3600), read as 1"},
      {"SocketTimeout", "-3", 1, "is -3, outside what it takes (1 to 3600), read as 1"},
      {"SocketTimeout", "ten", 1,
       "is not a whole number (\"ten\"), outside what it takes (1 to 3600), read as 1"},
      {"SocketTimeout", "86400", 3600, "is 86400, outside what it takes (1 to 3600), read as 3600"},
      {"SocketTimeout", "1", 1, ""},
      {"ClientTimeout", "-1", 0,
       "is -1, outside what it takes (at least 0), read as 0 (listeners wait for ever)"},
      {"ClientTimeout", "0", 0, ""},
      {"MaxRequestBufferSize", "-1", 9216,
       "is -1, outside what it takes (1024 to 65536), read as 9216"},
      {"MaxRequestBufferSize", "1000", 9216,
       "is 1000, outside what it takes (1024 to 65536), read as 9216"},
      {"MaxRequestBufferSize", "1000000", 65536,
       "is 1000000, outside what it takes (1024 to 65536), read as 65536"},
      {"MaxRequestBufferSize", "65536", 65536, ""},
      {"UploadLimit", "-1", 104857600,
       "is -1, outside what it takes (at least 0), read as 104857600"},
      {"UploadLimit", "0", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.text);
    // The pointer is used unchecked, so each name in the cases needs a row for SERVER.
    const Key& key = *configkeys::Find(c.name, configkeys::SERVER);
    // The same text goes through both calls, so the value in the report cannot drift from the
    // value really used.
    EXPECT_EQ(configkeys::Number(key, c.text), c.read);
    EXPECT_EQ(configkeys::Misread(key, c.text), c.told);
  }
}

// An address setting is never looked up as a name: a name is told, an address as written is not.
TEST(ConfigKeys, AddressSettingsTellANameTheyWillNotLookUp) {
  struct Case {
    const char* name;
    configkeys::Place place;
    const char* text;
    bool told;
  };
  // An address with a zone and the word ANY pass as written, while localhost counts as a name like
  // any other.
  const Case cases[] = {
      {"ServIP", configkeys::SERVER, "192.0.2.7", false},
      {"ServIP", configkeys::SERVER, "2001:db8::7", false},
      {"ServIP", configkeys::SERVER, "fe80::1%lo", false},
      {"ServIP", configkeys::SERVER, "ANY", false},
      {"ServIP", configkeys::SERVER, "radio.example", true},
      {"ServIP", configkeys::SERVER, "localhost", true},
      {"IP", configkeys::SOURCE, "127.0.0.2", false},
      {"IP", configkeys::SOURCE, "stream.example", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.text);
    const std::string told = configkeys::Misread(*configkeys::Find(c.name, c.place), c.text);
    EXPECT_EQ(told, c.told ? "is not an IP address (\"" + std::string(c.text) +
                                 "\"), so the server's own connections leave from an address "
                                 "the system chooses"
                           : "");
  }
}

// The settings tree is shared by the whole process, so it is reset on both sides of each test:
// values left by earlier tests would hide the defaults, and values set here would reach later
// ones.
class ServerSettingsTest : public ::testing::Test {
protected:
  void SetUp() override { testsupport::ResetConfigTree(); }
  void TearDown() override { testsupport::ResetConfigTree(); }
};

// A server setting is its row's default while unset or empty, the node's value read by its row
// otherwise, and follows every change at the next read; the first node of its key counts.
TEST_F(ServerSettingsTest, ReadThroughTheirRowsAtEveryRead) {
  // Nothing is set yet, so these are the defaults from the rows.
  EXPECT_EQ(Config::Number("SocketTimeout"), 5);
  EXPECT_EQ(Config::Text("Hostname"), "localhost");
  EXPECT_TRUE(Config::Truth("ScreenLog"));
  EXPECT_FALSE(Config::Truth("NameLookups"));
  EXPECT_EQ(Config::Number("ThreadPool"), 0);

  // The node is kept so that this same one can be emptied further down, after a second node of its
  // key exists.
  auto timeout = Config::Get("SocketTimeout", true);
  timeout->SetValue("9");
  EXPECT_EQ(Config::Number("SocketTimeout"), 9);
  // Added directly to the root, because Get would hand back the existing node instead of making a
  // second one.
  Config::GetRoot()->AddChild(std::make_shared<ConfigNode>("SocketTimeout", ""))->SetValue("3");
  EXPECT_EQ(Config::Number("SocketTimeout"), 9);
  Config::Get("ThreadPool", true)->SetValue("100");
  EXPECT_EQ(Config::Number("ThreadPool"), 64);
  // Unrecognised text reads as false and does not fall back to the default, which is true for this
  // key.
  Config::Get("ScreenLog", true)->SetValue("yess");
  EXPECT_FALSE(Config::Truth("ScreenLog"));
  Config::Get("Hostname", true)->SetValue("radio.example");
  EXPECT_EQ(Config::Text("Hostname"), "radio.example");

  // An empty first node is passed over, so the 3 added earlier counts now, not the default of 5.
  timeout->SetValue("");
  EXPECT_EQ(Config::Number("SocketTimeout"), 3) << "the next node of the key";
  // Hostname has no second node, so emptying its only one brings the default back.
  Config::Get("Hostname")->SetValue("");
  EXPECT_EQ(Config::Text("Hostname"), "localhost");
}

} // namespace
