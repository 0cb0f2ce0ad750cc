// The markup type of the panel's pages: outside text is encoded once on the way in, markup from
// the source and other values is kept as it is, numbers are plain decimal, and the panel's own
// script files come in with their placeholders filled.

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "webpanel/Html.h"

namespace {

// Text never turns into markup by itself; markup reads as its text wherever text is wanted.
static_assert(!std::is_convertible_v<std::string, Html>);
static_assert(!std::is_convertible_v<std::string_view, Html>);
static_assert(std::is_convertible_v<Html, std::string>);

TEST(Html, TextIsEncodedOnceMarkupIsKept) {
  struct Case {
    Html html;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {Html(), ""},
      {Html("<b class=\"x\">&amp;</b>"), "<b class=\"x\">&amp;</b>"},
      {Html() << std::string("<a href=\"x\">'Tom' & Jerry</a>"),
       "&lt;a href=&quot;x&quot;&gt;&apos;Tom&apos; &amp; Jerry&lt;/a&gt;"},
      {Html() << std::string("&amp;"), "&amp;amp;"},
      {Html("<td>") << std::string_view("a<b") << "</td>", "<td>a&lt;b</td>"},
      {Html("n=") << -1 << " " << std::uint64_t{18446744073709551615u},
       "n=-1 18446744073709551615"},
      // Markup appended to markup stays markup, however often it is passed on.
      {Html("<p>") << (Html("<i>") << std::string("<") << "</i>") << "</p>", "<p><i>&lt;</i></p>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.html, c.expected);
    EXPECT_EQ(c.html.str(), c.expected);
    EXPECT_EQ(c.html.empty(), std::string(c.expected).empty());
  }

  Html twice = "<br />";
  twice << twice;
  EXPECT_EQ(twice, "<br /><br />");
  const std::string as_text = Html("<b>") << std::string("&");
  EXPECT_EQ(as_text, "<b>&amp;");
}

TEST(Html, FileMarkupFillsTheNamedPlaceholdersOnly) {
  const std::string script =
      FileMarkup("checkall.js", {{"@MASTER_ID@", Html("all")}, {"@GROUP_ID@", Html("row")}});
  EXPECT_NE(script.find("document.getElementById('all');"), std::string::npos) << script;
  EXPECT_NE(script.find("inputs[i].id == 'row'"), std::string::npos) << script;
  EXPECT_EQ(script.find('@'), std::string::npos) << script;

  const std::string partly = FileMarkup("checkall.js", {{"@GROUP_ID@", Html("row")}});
  EXPECT_NE(partly.find("getElementById('@MASTER_ID@')"), std::string::npos) << partly;
  EXPECT_EQ(FileMarkup("alert.js").str().rfind("function toggle(alertString, level) {", 0), 0u);
}

} // namespace
