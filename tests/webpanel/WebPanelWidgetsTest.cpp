// The widgets as exact HTML: message box forms, tab bars, input and selection elements with
// their optional and escaped attributes, and the scripts the scripted widgets add to the head.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/PanelExchange.h"
#include "webpanel/WebPanel.h"

namespace {

using testsupport::PanelExchange;
using testsupport::PanelRequest;
using FieldType = WebPanel::FieldType;
using BoxLayout = WebPanel::BoxLayout;

class WebPanelWidgetsTest : public ::testing::Test {
protected:
  PanelExchange ex{PanelRequest("GET", "/admin")};
  WebPanel& panel = *ex.panel;
};

TEST_F(WebPanelWidgetsTest, MessageBoxForms) {
  // The caller says which form it wants; the box never guesses from the content.
  const std::string plain = "<div class=\"messageBox\"><h2>T &amp; &lt;b&gt;</h2><table></table>"
                            "</div>";
  EXPECT_EQ(panel.create_mb("<table></table>", "T & <b>", BoxLayout::BLOCK), plain);
  const std::string message = "<div class=\"messageBox\"><h2 style=\"border-bottom: solid 1px "
                              "#202066;\">T</h2><div class=\"valueDisplay\">";
  for (const Html& text : std::vector<Html>{"text <b>later</b>", "", " <p>", "<b>first</b>"}) {
    EXPECT_EQ(panel.create_mb(text, "T", BoxLayout::MESSAGE),
              message + text.str() + "</div></div>");
  }
  // Outside text in a message is shown, not obeyed.
  EXPECT_EQ(panel.create_mb(Html() << std::string("<b>x</b> & 'y'"), "T", BoxLayout::MESSAGE),
            message + "&lt;b&gt;x&lt;/b&gt; &amp; &apos;y&apos;</div></div>");
}

TEST_F(WebPanelWidgetsTest, TabBars) {
  std::vector<WebPanel::Tab> linked = {{"Stats", "stats"}, {"A&B", "x?a=1&b=\"2\""}};
  EXPECT_EQ(panel.create_tab(&linked, "<p>b</p>"),
            "<div class=\"tabView\"><ul><li><a href=\"stats\">Stats</a></li><li><a "
            "href=\"x?a=1&amp;b=&quot;2&quot;\">A&amp;B</a></li></ul><div><p>b</p></div></div>");
  std::vector<WebPanel::Tab> two_selected = {{"One", ""}, {"Two", ""}};
  EXPECT_EQ(panel.create_tab(&two_selected, ""),
            "<div class=\"tabView\"><ul><li id=\"selected\">One</li><li "
            "id=\"selected\">Two</li></ul><div></div></div>");
}

TEST_F(WebPanelWidgetsTest, InputElements) {
  struct Case {
    WebPanel::FormFieldDescription description;
    const char* html;
  };
  const std::vector<Case> cases = {
      {{FieldType::TEXT, "", "", false, "", "", "", ""}, "<input type=\"text\" name=\"\" />"},
      {{FieldType::SUBMIT, "action", "Save \"all\"", true, "width: 5px;", "b1", "big", "go()"},
       "<input type=\"submit\" class=\"big\" id=\"b1\" name=\"action\" value=\"Save "
       "&quot;all&quot;\" style=\"width: 5px;\" onclick=\"go()\" disabled />"},
      // Names, ids and classes come from outside (ban values, account names): encoded, so a
      // payload stays inside its attribute.
      {{FieldType::CHECKBOX, "\"><script>alert(1)</script>", "", false, "", "a\"b", "c'd", ""},
       "<input type=\"checkbox\" class=\"c&apos;d\" id=\"a&quot;b\" "
       "name=\"&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;\" />"},
      {{FieldType::HIDDEN, "n", "v", false, "", "", "", ""},
       "<input type=\"hidden\" name=\"n\" value=\"v\" />"},
      {{FieldType::PASSWORD, "p", "", false, "", "", "", ""},
       "<input type=\"password\" name=\"p\" />"},
      {{FieldType::RESET, "r", "", false, "", "", "", ""}, "<input type=\"reset\" name=\"r\" />"},
      {{FieldType::BUTTON, "b", "", false, "", "", "", ""}, "<input type=\"button\" name=\"b\" />"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(panel.create_form_field(c.description), c.html);
  }

  EXPECT_EQ(panel.create_form_field(FieldType::CHECKBOX, std::uint64_t{18446744073709551615u},
                                    std::string("x"), true, ""),
            "<input type=\"checkbox\" name=\"18446744073709551615\" value=\"x\" />");
  EXPECT_EQ(panel.create_form_field(FieldType::TEXT, "limit", -1, false, "s"),
            "<input type=\"text\" name=\"limit\" value=\"-1\" style=\"s\" disabled />");
  EXPECT_EQ(panel.create_form_field(FieldType::HIDDEN, "a", "b", true, ""),
            "<input type=\"hidden\" name=\"a\" value=\"b\" />");
}

TEST_F(WebPanelWidgetsTest, SelectionBoxes) {
  WebPanel::ComboFieldDescription box;
  box.name = "group";
  box.options = {{"2", "Two"}, {"10", "Ten & more"}, {"\"q\"", "<q>"}};
  box.selected = "10";
  box.id = "g<";
  box.style = "width: 1px;";
  box.disabled = true;
  EXPECT_EQ(panel.create_combo_field(box),
            "<select id=\"g&lt;\" name=\"group\" style=\"width: 1px;\" disabled>"
            "<option value=\"&quot;q&quot;\">&lt;q&gt;</option>"
            "<option value=\"10\" selected>Ten &amp; more</option>"
            "<option value=\"2\">Two</option></select>");
  EXPECT_EQ(panel.create_combo_field("kind", {{"1", "IP"}}, "none", true, ""),
            "<select name=\"kind\"><option value=\"1\">IP</option></select>");
}

TEST_F(WebPanelWidgetsTest, ScriptedWidgetsWriteTheirScriptsIntoTheHead) {
  EXPECT_EQ(panel.create_master_check("master", "select_check"),
            "<input type=\"checkbox\" id=\"master\" name=\"\" style=\"vertical-align: middle;\" "
            "onclick=\"toggleBox()\" />");
  std::string head = panel.head_extra.str();
  EXPECT_NE(head.find("function toggleBox()"), std::string::npos);
  EXPECT_NE(head.find("getElementById('master')"), std::string::npos);
  EXPECT_NE(head.find("inputs[i].id == 'select_check'"), std::string::npos);

  panel.create_form_inserter();
  head = panel.head_extra.str();
  EXPECT_NE(head.find("//<![CDATA[\nfunction addRow()"), std::string::npos);
  EXPECT_NE(head.find("alert('You must select a key from the combo box!');"), std::string::npos);

  EXPECT_EQ(panel.create_action_query("area", "Add <one>", "<b class=\"x\">form</b>"),
            "<input type=\"button\" name=\"\" value=\"Add &lt;one&gt;\" onclick=\"actionQuery()\" "
            "/>");
  head = panel.head_extra.str();
  EXPECT_NE(head.find("area.innerHTML = '<b class=\"x\">form</b> <input type=\"button\" "
                      "value=\"Done\" onclick=\"actionQuery()\" />';"),
            std::string::npos);
  // In the order written.
  EXPECT_LT(head.find("toggleBox"), head.find("addRow"));
  EXPECT_LT(head.find("addRow"), head.find("actionQuery"));
}

} // namespace
