// The account list (create, delete) and the account form (create, edit, open the access list).

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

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

// Shown in both password fields of an existing account; posted back it keeps the password.
constexpr const char* kPasswordPlaceholder = "*******";
constexpr const char* kInlineSpan = "display:inline-block; vertical-align: middle;";
// Filters are kept per mount id, and this key holds those that apply to every mount. Real mounts
// have ids from 0 up, so tests such as `id >= 0` mean that a mount's tab is open.
constexpr int kAllMounts = -1;

int GroupValue(const std::shared_ptr<User>& account) {
  return static_cast<int>(account->GetGroup());
}

// The range check guards the array index: a number outside 0 to kUserGroupCount - 1 gives an empty
// name instead of reading past the table.
std::string GroupName(int group) {
  return group >= 0 && group < User::kUserGroupCount ? User::USER_GROUP_STRINGS[group] : "";
}

// Filters on exactly one mount, and not the all-mounts entry: what a Mount Manager may edit.
bool OnOneMount(const std::shared_ptr<User>& account) {
  const User::PropertyMap filters = account->GetAllProperties(kAllMounts, false);
  return filters.size() == 1 && filters.begin()->first != kAllMounts;
}

// What the Group box of a new account starts at: a browser shows the first option, Administrator,
// when none is selected, and one missed click must not make an administrator. On a mount tab the
// account is as a rule the mount's encoder.
int NewAccountGroup(const std::vector<User::UserGroup>& offered, int mount) {
  // The encoder group is preselected only if the panel user may hand it out; otherwise no option
  // would match and the browser would fall back to the first one.
  if (mount >= 0 &&
      std::find(offered.begin(), offered.end(), User::UserGroup::MOUNT_SOURCE) != offered.end()) {
    return static_cast<int>(User::UserGroup::MOUNT_SOURCE);
  }
  return offered.empty() ? static_cast<int>(User::UserGroup::LISTENER)
                         : static_cast<int>(offered.back());
}

// What an account form posts: the new password when both fields agree (and it is not the
// placeholder), and the group when it is a number the panel user may give.
struct PostedAccount {
  std::string password;
  bool new_password = false;
  // Kept as text so that create_account can tell a field that holds no number from a number that
  // was refused.
  std::string group_text;
  int group = -1;
  bool group_allowed = false;
};

// Lower group numbers rank higher. With own_group 2, a posted "1" reads as a number but fails `1
// >= 2`, so group_allowed stays false, while "2" passes: users may give their own rank but none
// above it. Callers must check new_password and group_allowed before using password and group,
// which are filled in even when refused.
PostedAccount ReadPostedAccount(const Request& request, int own_group) {
  PostedAccount posted;
  posted.password = request.GetFormField("password");
  posted.new_password = !posted.password.empty() &&
                        posted.password == request.GetFormField("password-confirm") &&
                        posted.password != kPasswordPlaceholder;
  posted.group_text = request.GetFormField("group");
  // A group the form never offers (above Listener) is refused like one above the user's own.
  posted.group_allowed = WebPanel::read_number(posted.group_text, &posted.group) &&
                         posted.group >= own_group && posted.group < User::kUserGroupCount;
  return posted;
}

} // namespace

// Draws the account list or, when an account is named in the query or Create was pressed, hands
// over to create_user_form. An account that the panel user may not open falls through to the list.
// Deletions run before the accounts are fetched, so the table already shows their result.
Html WebPanel::create_user_list(int id) {
  const int own_group = GroupValue(user);
  const bool administrator = user->GetGroup() == User::UserGroup::ADMINISTRATOR;
  const bool manager = user->GetGroup() == User::UserGroup::MOUNT_MANAGER;

  const std::string edited = request->GetQuery("u");
  if (!edited.empty()) {
    auto account = UserList::Find(edited);
    if (GroupValue(account) >= own_group) {
      if (administrator) {
        return create_user_form(account, id);
      }
      if (manager) {
        // A manager gets the form only if the account has filters for this tab and none under the
        // all-mounts key, since those reach beyond the manager's mount.
        const User::PropertyMap filters = account->GetAllProperties(id, true);
        if (!filters.empty() && filters.count(kAllMounts) == 0) {
          return create_user_form(account, id);
        }
      }
    }
  }

  // The list's button and the new account form both post "Create", so both come through here. The
  // list's post carries no password, which create_account turns down, and the empty form is drawn;
  // the filled-in form takes the same path and makes the account.
  if (request->GetFormField("action") == "Create") {
    return create_user_form(nullptr, id);
  }
  // The result can be ignored because delete_accounts returns false in every case: the list is
  // drawn again after it.
  carry_out(Form::USER_LIST, {id, nullptr, nullptr});

  const auto accounts = UserList::GetUserList(id);
  // The page's script first: its head is complete before its body.
  const Html master_check =
      accounts.empty() ? Html() : create_master_check("master_select_check", "select_check");
  Html out = "<form method=\"POST\"><table class=\"tableView\">";
  if (accounts.empty()) {
    out << "<tr class=\"tableViewCol\"><td colspan=\"2\">No users are currently configured.</td>"
        << "</tr><tr class=\"tableViewCol\"><td colspan=\"2\">"
        << create_form_field(FieldType::SUBMIT, "action", "Create", true, Html()) << "</td></tr>";
  } else {
    out << "<tr class=\"tableViewHead\"><td class=\"tableViewIndex\">" << master_check
        << " <span style=\"" << kInlineSpan << "\">Username</span></td><td>Group</td></tr>";
    for (const auto& [name, account] : accounts) {
      const int group = GroupValue(account);
      bool linked = false;
      if (group >= own_group) {
        linked = administrator || (manager && OnOneMount(account));
      }
      Html label;
      if (linked) {
        label << "<a href=\"?u=" << UrlEncode(name, false) << "\">" << name << "</a>";
      } else {
        label << name;
      }
      // The box is named after the account, and delete_accounts reads the names of the posted
      // fields back as account names.
      out << "<tr class=\"tableViewCol\"><td class=\"tableViewIndex\">"
          << create_form_field(RowBox(name, !linked || account == user)) << " " << label
          << "</td><td>" << GroupName(group) << "</td></tr>";
    }
    out << "<tr class=\"tableViewCol\"><td colspan=\"2\">"
        << create_form_field(FieldType::SUBMIT, "action", "Create", true, Html()) << " "
        << create_form_field(FieldType::SUBMIT, "action", "Delete", true, Html()) << "</td></tr>";
  }
  out << "</table></form>";
  return out;
}

// Walks all posted fields and treats each non-empty one as a ticked account. Without a mount (id
// below 0) the whole account is removed; on a mount's tab only the rights for that mount go, and
// the account follows when nothing else is left.
bool WebPanel::delete_accounts(const Action&, const FormContext& context) {
  const int own_group = GroupValue(user);
  bool changed = false;
  for (const std::string& name : request->GetAllFormFields()) {
    if (request->GetFormField(name).empty()) {
      continue;
    }
    auto account = UserList::Find(name);
    // Other fields of the form, such as the button's "action", pass through this loop too. A
    // lookup that ends at the anonymous user is skipped, which also keeps that account from being
    // deleted.
    if (account == UserList::GetAnonymousUser()) {
      continue;
    }
    if (context.id < 0) {
      if (account != user) {
        UserList::Remove(name);
        changed = true;
      }
      continue;
    }
    // On a mount's tab: never Administrators, nor anyone ranking above the panel user.
    if (account->GetGroup() == User::UserGroup::ADMINISTRATOR || GroupValue(account) < own_group) {
      continue;
    }
    // An account with filters for mounts 3 and 5, deleted on the tab of mount 3, loses only those
    // for 3 and stays in the list of users.
    if (account->GetAllProperties(context.id, true).count(context.id) != 0) {
      account->RemoveMount(context.id);
      changed = true;
      // Rights set aside for another mount keep the account for it.
      if (account->GetAllProperties(kAllMounts, false).empty() && account->GetSetAside().empty()) {
        UserList::Remove(name);
      }
    }
  }
  // Written once after the loop, however many accounts were ticked, and not at all when nothing
  // changed.
  if (changed) {
    UserList::Serialize();
  }
  return false;
}

// A missing account means one is being created, which is never locked. Administrators are never
// locked out either; a Mount Manager is, unless the account filters on exactly one mount, and
// everyone else always is. The form uses this to disable its fields and save_account to refuse the
// post, so both follow one rule.
bool WebPanel::account_form_locked(const std::shared_ptr<User>& account) const {
  return account && !administrator() &&
         !(user->GetGroup() == User::UserGroup::MOUNT_MANAGER && OnOneMount(account));
}

bool WebPanel::save_account(const Action&, const FormContext& context) {
  const auto& account = context.owner;
  // Checked again here because a post can arrive without the form's disabled fields having held it
  // back.
  if (!account || account == UserList::GetAnonymousUser() || account_form_locked(account)) {
    return false;
  }
  const PostedAccount posted = ReadPostedAccount(*request, GroupValue(user));
  if (posted.new_password) {
    account->SetPassword(posted.password);
  }
  if (posted.group_allowed) {
    account->SetGroup(static_cast<User::UserGroup>(posted.group));
  }
  // Saved before the group is judged: a new password takes effect even when the group is refused,
  // and then the form is shown again instead of the redirect.
  UserList::Serialize();
  if (!posted.group_allowed) {
    return false;
  }
  // The path carries no query, so `?u=` is dropped and the browser lands on the list; reloading
  // that page does not repeat the post.
  send_redirect(request->Path());
  return true;
}

bool WebPanel::create_account(const Action&, const FormContext& context) {
  const PostedAccount posted = ReadPostedAccount(*request, GroupValue(user));
  // An owner means the form belongs to an existing account, which must not be created again. A new
  // account also needs a real password, so two empty or differing fields end here.
  if (context.owner || !posted.new_password || !is_number(posted.group_text)) {
    return false;
  }
  bool made = false;
  if (posted.group_allowed) {
    auto account = UserList::Add(request->GetFormField("username"), posted.password);
    // Add hands back the anonymous user when no account was made; setting the group without this
    // test would change the anonymous user's own group.
    if (account != UserList::GetAnonymousUser()) {
      account->SetGroup(static_cast<User::UserGroup>(posted.group));
      // An account made on a mount's tab gets all requests on every path of that mount, so it is
      // usable at once and shows up there. Groups numbered up to STATISTICS get no such filter.
      if (context.id >= 0 && posted.group > static_cast<int>(User::UserGroup::STATISTICS)) {
        account->AddProperty(context.id, "*", User::RequestProperty::ALL);
      }
      made = true;
    }
  }
  UserList::Serialize();
  if (!made) {
    return false;
  }
  send_redirect(request->Path());
  return true;
}

bool WebPanel::leave_account_form(const Action&, const FormContext&) {
  send_redirect(request->Path());
  return true;
}

// Serves both editing and, with a null account, creation. Posts are handled before anything is
// drawn: first the switch to the access list, then the form's own actions, and only then the
// fields.
Html WebPanel::create_user_form(std::shared_ptr<User> account, int id) {
  const bool administrator = this->administrator();
  const bool locked = account_form_locked(account);
  const std::string action = request->GetFormField("action");
  // The marker field keeps later posts from the access list inside it; without the test they would
  // be taken for actions of this form.
  if (!action.empty() &&
      (action == "Edit Access" || !request->GetFormField("property_list_subform").empty()) &&
      account) {
    return create_property_list(account, id);
  }
  // True means the handler has already sent a redirect, so there is no page left to draw.
  if (carry_out(Form::USER_FORM, {id, nullptr, account})) {
    return {};
  }

  Html out = "<form method=\"POST\"><table class=\"tableView\" autocomplete=\"off\">";
  LabelRow(out, "Username:",
           account ? Html() << account->Username()
                   : create_form_field(FieldType::TEXT, "username", "", true, Html()));
  // The stored password never reaches the page. Left untouched, both fields post the placeholder,
  // which ReadPostedAccount does not count as a new password.
  const std::string shown_password = account ? kPasswordPlaceholder : "";
  LabelRow(out, "Password:",
           create_form_field(FieldType::PASSWORD, "password", shown_password, !locked, Html()));
  LabelRow(
      out, "Confirm Password:",
      create_form_field(FieldType::PASSWORD, "password-confirm", shown_password, !locked, Html()));

  std::map<std::string, std::string> groups;
  const std::vector<User::UserGroup> offered_groups = user->GetAdministrativeGroups();
  for (User::UserGroup offered : offered_groups) {
    groups[std::to_string(static_cast<int>(offered))] = GroupName(static_cast<int>(offered));
  }
  LabelRow(out, "Group:",
           create_combo_field("group", groups,
                              account ? std::to_string(GroupValue(account))
                                      : std::to_string(NewAccountGroup(offered_groups, id)),
                              !locked && account != user, ""));

  if (administrator && account) {
    const User::PropertyMap filters = account->GetAllProperties(kAllMounts, false);
    // Adds the number of filters to an entry: a mount with two reads "address (2)", one without
    // any shows just its address.
    auto label = [&](int mount, const std::string& text) {
      auto found = filters.find(mount);
      return found == filters.end() ? text
                                    : text + " (" + std::to_string(found->second.size()) + ")";
    };
    // The keys are sorted as text: "-1" comes before all digits, which puts "All Resources" first,
    // but mount 10 is listed before mount 2.
    std::map<std::string, std::string> mounts = {{"-1", label(kAllMounts, "All Resources")}};
    for (const auto& mount : MountList::GetAllMounts(false)) {
      mounts[std::to_string(mount->GetID())] = label(mount->GetID(), mount->Address());
    }
    LabelRow(out, "Access:",
             create_combo_field("property_list", mounts, id >= 0 ? std::to_string(id) : "", id < 0,
                                Html())
                 << " "
                 << create_form_field(FieldType::SUBMIT, "action", "Edit Access", true, Html()));
  }

  out << "<tr class=\"tableViewCol\"><td colspan=\"2\">"
      << create_form_field(FieldType::SUBMIT, "action", "Cancel", true, Html()) << " "
      << create_form_field(FieldType::RESET, "action", "Reset", !locked, Html()) << " "
      << create_form_field(FieldType::SUBMIT, "action", account ? "Save" : "Create", !locked,
                           Html())
      << "</td></tr></table></form>";
  return out;
}
