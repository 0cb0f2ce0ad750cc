// The properties of the ban list, the reserve list or an account's access: listed with Delete,
// and the small form that adds one. Both nest inside the pages that call them through the
// hidden field "property_list_subform".

#include <memory>
#include <string>

#include "core/OSTools.h"
#include "server/Request.h"
#include "server/UserManagement.h"
#include "stream/Mount.h"
#include "stream/MountList.h"
#include "webpanel/PanelRows.h"
#include "webpanel/WebPanel.h"

namespace {

using panelrows::LabelRow;
using panelrows::RowBox;

constexpr const char* kInlineSpan = "display:inline-block; vertical-align: middle;";
// The context number of a property that holds for all mounts. Mount ids are zero or more, so a
// page called with a negative id is not the page of one mount.
constexpr int kAllMounts = -1;

// The ban and reserve lists are special users of the anonymous group; accounts are not.
bool IsSpecialList(const std::shared_ptr<User>& owner) {
  return owner->GetGroup() == User::UserGroup::ANONYMOUS;
}

// The range is checked before the table is indexed; a number outside it gives an empty name.
std::string KindName(User::RequestProperty kind) {
  const int value = static_cast<int>(kind);
  return value >= 0 && value < User::kRequestPropertyCount ? User::REQUEST_PROPERTY_STRINGS[value]
                                                           : "";
}

std::string ContextName(int mount) {
  if (mount == kAllMounts) {
    return "All Resources";
  }
  if (auto found = MountList::GetMount(mount)) {
    return found->Address();
  }
  // Kept for a mount the configuration lacks now.
  return "Mount number " + std::to_string(mount) + " (not configured)";
}

} // namespace

// A ticked row arrives as a form field named after the property's value, so the owner's properties
// are walked and each value is looked up among the posted fields.
bool WebPanel::delete_properties(const Action&, const FormContext& context) {
  const std::shared_ptr<User>& owner = context.owner;
  int mount = kAllMounts;
  // A context that is no number leaves the request without permission, for Administrators too, and
  // nothing is removed.
  bool permitted = read_number(request->GetFormField("property_list"), &mount);
  // Others delete in the page's own mount only, and only from the ban and reserve lists.
  if (!administrator()) {
    // On the page of mount 3 a posted context of 5 or -1 is refused; only 3 passes.
    permitted = permitted && context.id >= 0 && mount == context.id && IsSpecialList(owner);
  }
  bool attempted = false;
  for (const auto& [entry_mount, values] : owner->GetAllProperties(context.id, false)) {
    for (const auto& [value, kind] : values) {
      if (permitted && !request->GetFormField(value).empty()) {
        owner->RemoveProperty(mount, value);
        attempted = true;
      }
    }
  }
  // Saved once after the loop, and not at all when no row was ticked.
  if (attempted) {
    UserList::Serialize();
  }
  // No answer has been sent, so create_property_list goes on and reads the properties after the
  // removal.
  return false;
}

// Shows either the list or the form, chosen by the posted fields. Actions run before the
// properties are read, so the table shows their result.
Html WebPanel::create_property_list(std::shared_ptr<User> owner, int id) {
  const bool administrator = this->administrator();
  const std::string context_text = request->GetFormField("property_list");
  const std::string action = request->GetFormField("action");
  // "Create" is a button of both the list and the form. From the list it comes without a "type",
  // so add_property refuses it and the blank form is drawn; from the form it adds the property.
  // The second test brings the form's "Cancel" here too.
  if (action == "Create" ||
      (!action.empty() && request->GetFormField("property_list_subform") == "form")) {
    if (administrator || IsSpecialList(owner)) {
      return create_property_form(owner, id);
    }
  } else {
    carry_out(Form::PROPERTY_LIST, {id, nullptr, owner});
  }

  // A page of one mount keeps its own id whatever was posted. With id -1, a posted "5" lists mount
  // 5 and an unreadable text lists all mounts.
  int context = id;
  if (id < 0 && !context_text.empty() && !read_number(context_text, &context)) {
    context = kAllMounts;
  }
  const User::PropertyMap properties = owner->GetAllProperties(context, !IsSpecialList(owner));
  // An entry may have no values, so a map that is not empty does not yet mean there are rows.
  bool any = false;
  for (const auto& entry : properties) {
    any = any || !entry.second.empty();
  }
  // The page's script first: its head is complete before its body.
  const Html master_check =
      any ? create_master_check("master_select_check", "select_check") : Html();

  Html out = "<form method=\"POST\"><table class=\"tableView\">";
  out << create_form_field(FieldType::HIDDEN, "property_list_subform", "list", true, "");
  // The posted context is passed on as it came, so the next Create or Delete works in the same
  // one.
  if (id < 0 && !context_text.empty()) {
    out << create_form_field(FieldType::HIDDEN, "property_list", context_text, true, "");
  } else {
    out << create_form_field(FieldType::HIDDEN, "property_list", id, true, "");
  }
  if (any) {
    out << "<tr class=\"tableViewHead\"><td class=\"tableViewIndex\">" << master_check
        << " <span style=\"" << kInlineSpan
        << "\">Target</span></td><td>Type</td><td>Context</td></tr>";
    for (const auto& [mount, values] : properties) {
      // On the page of mount 3, a property of all mounts is still shown to a user who is no
      // Administrator, but its box is disabled.
      const bool disabled = id >= 0 && mount != id && !administrator;
      for (const auto& [value, kind] : values) {
        out << "<tr class=\"tableViewCol\"><td class=\"tableViewIndex\">"
            << create_form_field(RowBox(value, disabled)) << " " << value << "</td><td>"
            << KindName(kind) << "</td><td>" << ContextName(mount) << "</td></tr>";
      }
    }
    out << "<tr class=\"tableViewCol\"><td colspan=\"3\">"
        << create_form_field(FieldType::SUBMIT, "action", "Create", true, "") << " "
        << create_form_field(FieldType::SUBMIT, "action", "Delete", true, "") << "</td></tr>";
  } else {
    out << "<tr class=\"tableViewCol\"><td colspan=\"3\">No properties are currently configured "
           "for "
        << owner->Username() << ".</td></tr><tr class=\"tableViewCol\">"
        << "<td colspan=\"3\">"
        << create_form_field(FieldType::SUBMIT, "action", "Create", true, "") << "</td></tr>";
  }
  out << "</table></form>";
  return out;
}

// True means that a redirect has answered the request; false lets create_property_form draw the
// form again.
bool WebPanel::add_property(const Action&, const FormContext& context) {
  const std::shared_ptr<User>& owner = context.owner;
  const bool administrator = this->administrator();
  int kind = -1;
  int mount = kAllMounts;
  const bool mount_number = read_number(request->GetFormField("property_list"), &mount);
  // Kinds the form never offers are refused; others than Administrators add to the ban and
  // reserve lists of one of their mounts only.
  const bool kind_known = read_number(request->GetFormField("type"), &kind) && kind >= 0 &&
                          kind < User::kRequestPropertyCount;
  const bool permitted = administrator || (IsSpecialList(owner) && context.id >= 0);
  bool done = false;
  // The posted context counts only for an Administrator on a page with id -1, so only there must
  // it be a number: a posted 7 adds to mount 7, while on the page of mount 3 the property goes to
  // 3.
  if (kind_known && permitted && (mount_number || !administrator || context.id != kAllMounts)) {
    owner->AddProperty(administrator && context.id == kAllMounts ? mount : context.id,
                       request->GetFormField("target"), static_cast<User::RequestProperty>(kind));
    done = true;
  }
  UserList::Serialize();
  if (!done) {
    return false;
  }
  send_redirect(request->Path() + request->Query());
  return true;
}

// Changes nothing; the redirect leads back to the list.
bool WebPanel::leave_property_form(const Action&, const FormContext&) {
  send_redirect(request->Path() + request->Query());
  return true;
}

Html WebPanel::create_property_form(std::shared_ptr<User> owner, int id) {
  // Once an action has redirected, no form may follow, so the caller gets empty markup.
  if (carry_out(Form::PROPERTY_FORM, {id, nullptr, owner})) {
    return {};
  }
  const std::string context_text = request->GetFormField("property_list");

  // The keys are the kinds' numbers as text, which add_property reads back from "type". The map
  // sorts them as text, so "10" would come before "2".
  std::map<std::string, std::string> kinds;
  for (int kind = 0; kind < User::kRequestPropertyCount; ++kind) {
    kinds[std::to_string(kind)] = User::REQUEST_PROPERTY_STRINGS[kind];
  }
  Html out = "<form method=\"POST\"><table class=\"tableView\">";
  out << create_form_field(FieldType::HIDDEN, "property_list_subform", "form", true, "");
  LabelRow(out, "Target:", create_form_field(FieldType::TEXT, "target", "", true, ""));
  LabelRow(out, "Type:", create_combo_field("type", kinds, "", true, ""));
  out << create_form_field(FieldType::HIDDEN, "property_list", context_text, true, "")
      << "<tr class=\"tableViewCol\"><td colspan=\"2\">"
      << create_form_field(FieldType::SUBMIT, "action", "Cancel", true, "") << " "
      << create_form_field(FieldType::RESET, "action", "Reset", true, "") << " "
      << create_form_field(FieldType::SUBMIT, "action", "Create", true, "")
      << "</td></tr></table></form>";
  return out;
}
