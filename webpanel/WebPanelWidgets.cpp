// The panel's widgets: message box, tab bar, input and selection elements, and the scripted
// check-all box, row inserter and sub-form button.

#include <string>

#include "webpanel/WebPanel.h"

const std::array<std::string, 7> WebPanel::FIELD_TYPE_STRINGS = {
    "hidden", "text", "password", "checkbox", "button", "reset", "submit"};

namespace {

// ` name="value"`, left out when the value is empty and the attribute is optional.
template <typename Value>
void Attribute(Html& out, const Html& name, const Value& value, bool optional = true) {
  if (optional && value.empty()) {
    return;
  }
  out << " " << name << "=\"" << value << "\"";
}

} // namespace

Html WebPanel::create_mb(const Html& content, const std::string& title, BoxLayout layout) {
  Html out = "<div class=\"messageBox\">";
  if (layout == BoxLayout::BLOCK) {
    out << "<h2>" << title << "</h2>" << content << "</div>";
  } else {
    out << "<h2 style=\"border-bottom: solid 1px #202066;\">" << title
        << "</h2><div class=\"valueDisplay\">" << content << "</div></div>";
  }
  return out;
}

Html WebPanel::create_tab(const std::vector<Tab>* tabs, const Html& body) {
  Html out = "<div class=\"tabView\"><ul>";
  for (const auto& [label, target] : *tabs) {
    if (target.empty()) {
      out << "<li id=\"selected\">" << label << "</li>";
    } else {
      out << "<li><a href=\"" << target << "\">" << label << "</a></li>";
    }
  }
  out << "</ul><div>" << body << "</div></div>";
  return out;
}

Html WebPanel::create_form_field(const FormFieldDescription& description) {
  const auto type = static_cast<std::size_t>(description.type);
  Html out = "<input";
  // Callers pass one of the seven types; anything else is written as a text input.
  Attribute(out, "type", type < FIELD_TYPE_STRINGS.size() ? FIELD_TYPE_STRINGS[type] : "text");
  Attribute(out, "class", description.css_class);
  Attribute(out, "id", description.id);
  // Names come from ban values and account names, which clients choose.
  Attribute(out, "name", description.name, false);
  Attribute(out, "value", description.value);
  Attribute(out, "style", description.style);
  Attribute(out, "onclick", description.onclick);
  if (description.disabled) {
    out << " disabled";
  }
  out << " />";
  return out;
}

Html WebPanel::create_combo_field(const ComboFieldDescription& description) {
  Html out = "<select";
  Attribute(out, "id", description.id);
  Attribute(out, "class", description.css_class);
  Attribute(out, "name", description.name);
  Attribute(out, "style", description.style);
  if (description.disabled) {
    out << " disabled";
  }
  out << ">";
  for (const auto& [value, label] : description.options) {
    out << "<option value=\"" << value << "\"";
    if (value == description.selected) {
      out << " selected";
    }
    out << ">" << label << "</option>";
  }
  out << "</select>";
  return out;
}

Html WebPanel::create_master_check(const std::string& master_id, const std::string& group_id) {
  head_extra << "<script type=\"text/javascript\">\n"
             << FileMarkup("checkall.js", {{"@MASTER_ID@", Html() << master_id},
                                           {"@GROUP_ID@", Html() << group_id}})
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
  head_extra << "<script type='text/javascript'>\n" << FileMarkup("add-row.js") << "</script>\n";
}

Html WebPanel::create_action_query(const std::string& location_id, const std::string& label,
                                   const Html& form_html) {
  head_extra << "<script type='text/javascript'>\n"
             << FileMarkup("action-query.js",
                           {{"@LOCATION_ID@", Html() << location_id}, {"@FORM_HTML@", form_html}})
             << "</script>\n";
  FormFieldDescription button;
  button.type = FieldType::BUTTON;
  button.value = label;
  button.onclick = "actionQuery()";
  return create_form_field(button);
}
