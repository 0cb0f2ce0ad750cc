// Texts from outside made fit for the exports: control bytes, Latin-1 and noncharacters in
// element texts and tag keys as element names.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/OSTools.h"
#include "webpanel/ExportText.h"

namespace {

struct Case {
  std::string input;
  std::string expected;
};

TEST(ExportText, TextsBecomeValidUtf8WithoutControlBytes) {
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"Caf\xE9", "Caf\xC3\xA9"},                   // Latin-1
      {"Caf\xC3\xA9", "Caf\xC3\xA9"},               // already UTF-8
      {"Caf\xC3\xA9\x01\x02", "Caf\xC3\xA9"},       // a control byte does not turn it into Latin-1
      {std::string("a\0b\x7F", 4), "ab"},           // NUL and DEL
      {"tab\tline\ncr\r", "tab\tline\ncr\r"},       // the three that XML keeps
      {"\xFF\xFE", "\xC3\xBF\xC3\xBE"},             // not UTF-8 at all
      {"\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xC2\x80"}, // a surrogate is no UTF-8
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const std::string out = export_text(c.input);
    EXPECT_EQ(out, c.expected);
    EXPECT_TRUE(is_utf8(out.c_str()));
  }
}

TEST(ExportText, XmlTextsLoseTheNoncharacters) {
  EXPECT_EQ(xml_text("a\xEF\xBF\xBE"
                     "b\xEF\xBF\xBF"
                     "c\xEF\xBF\xBD"),
            "abc\xEF\xBF\xBD");
  EXPECT_EQ(xml_text("\x01\xEF\xBF\xBF\xE9"), "\xC3\xAF\xC2\xBF\xC2\xBF\xC3\xA9")
      << "Latin-1 bytes that only look like a noncharacter are letters";
}

TEST(ExportText, TagKeysBecomeElementNames) {
  const std::vector<Case> cases = {
      {"artist", "artist"},
      {"1 bad<key>", "_1_bad_key_"},
      {"-dash", "_-dash"},
      {".dot", "_.dot"},
      {"ns:key", "ns_key"},
      {"a&b\"c'd", "a_b_c_d"},
      {"line\nbreak\x01", "line_break_"},
      {"\xE9t\xE9", "\xC3\xA9t\xC3\xA9"},         // Latin-1 letters stay letters
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"}, // so do UTF-8 ones
      {"\xC2\xB7mid", "_\xC2\xB7mid"},            // a name character that may not begin a name
      {"\xD7", "_"},                              // the multiplication sign is no name character
      {"", "_"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(xml_element_name(c.input), c.expected);
  }
}

} // namespace
