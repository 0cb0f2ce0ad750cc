// The panel's widgets: message box, tab bar, input and selection elements, and the scripted
// check-all box, row inserter and sub-form button.

#include <sstream>
#include <string>

#include "core/OSTools.h"
#include "webpanel/EmbeddedFiles.h"
#include "webpanel/WebPanel.h"

const std::array<std::string, 7> WebPanel::FIELD_TYPE_STRINGS = {
    "hidden", "text", "password", "checkbox", "button", "reset", "submit"};

namespace {

// ` name="value"`, left out when the value is empty and the attribute is optional.
void Attribute(std::ostringstream& out, const char* name, const std::string& value,
               bool optional = true) {
  if (optional && value.empty()) {
    return;
  }
  out << ' ' << name << "=\"" << value << '"';
}

} // namespace

std::string WebPanel::create_mb(const std::string& text, const std::string& title) {
  std::ostringstream out;
  out << "<div class=\"messageBox\">";
  if (!text.empty() && text[0] == '<') {
    out << "<h2>" << html_encode(title) << "</h2>" << text << "</div>";
  } else {
    out << "<h2 style=\"border-bottom: solid 1px #202066;\">" << html_encode(title)
        << "</h2><div class=\"valueDisplay\">" << text << "</div></div>";
  }
  return out.str();
}

std::string WebPanel::create_tab(const std::vector<Tab>* tabs, const std::string& body) {
  std::ostringstream out;
  out << "<div class=\"tabView\"><ul>";
  for (const auto& [label, target] : *tabs) {
    if (target.empty()) {
      out << "<li id=\"selected\">" << html_encode(label) << "</li>";
    } else {
      out << "<li><a href=\"" << html_encode(target) << "\">" << html_encode(label) << "</a></li>";
    }
  }
  out << "</ul><div>" << body << "</div></div>";
  return out.str();
}

std::string WebPanel::create_form_field(const FormFieldDescription& description) {
  const auto type = static_cast<std::size_t>(description.type);
  std::ostringstream out;
  out << "<input";
  // Callers pass one of the seven types; anything else is written as a text input.
  Attribute(out, "type", type < FIELD_TYPE_STRINGS.size() ? FIELD_TYPE_STRINGS[type] : "text");
  Attribute(out, "class", html_encode(description.css_class));
  Attribute(out, "id", html_encode(description.id));
  // Names come from ban values and account names, which clients choose.
  Attribute(out, "name", html_encode(description.name), false);
  Attribute(out, "value", html_encode(description.value));
  Attribute(out, "style", description.style);
  Attribute(out, "onclick", description.onclick);
  if (description.disabled) {
    out << " disabled";
  }
  out << " />";
  return out.str();
}

std::string WebPanel::create_combo_field(const ComboFieldDescription& description) {
  std::ostringstream out;
  out << "<select";
  Attribute(out, "id", html_encode(description.id));
  Attribute(out, "class", html_encode(description.css_class));
  Attribute(out, "name", html_encode(description.name));
  Attribute(out, "style", description.style);
  if (description.disabled) {
    out << " disabled";
  }
  out << ">";
  for (const auto& [value, label] : description.options) {
    out << "<option value=\"" << html_encode(value) << '"';
    if (value == description.selected) {
      out << " selected";
    }
    out << ">" << html_encode(label) << "</option>";
  }
  out << "</select>";
  return out.str();
}

std::string WebPanel::create_master_check(const std::string& master_id,
                                          const std::string& group_id) {
  head_extra << "<script type=\"text/javascript\">\n"
             << FillPlaceholders(EmbeddedText("checkall.js"),
                                 {{"@MASTER_ID@", master_id}, {"@GROUP_ID@", group_id}})
             << "</script>\n";
  FormFieldDescription box;
  box.type = FieldType::CHECKBOX;
  box.style = "vertical-align: middle;";
  box.id = master_id;
  box.onclick = "toggleBox()";
  return create_form_field(box);
}

void WebPanel::create_form_inserter() {
  // The key is set as text and as a property, never spliced into markup (add-row.js).
  head_extra << "<script type='text/javascript'>\n" << EmbeddedText("add-row.js") << "</script>\n";
}

std::string WebPanel::create_action_query(const std::string& location_id, const std::string& label,
                                          const std::string& form_html) {
  head_extra << "<script type='text/javascript'>\n"
             << FillPlaceholders(EmbeddedText("action-query.js"),
                                 {{"@LOCATION_ID@", location_id}, {"@FORM_HTML@", form_html}})
             << "</script>\n";
  FormFieldDescription button;
  button.type = FieldType::BUTTON;
  button.value = label;
  button.onclick = "actionQuery()";
  return create_form_field(button);
}
