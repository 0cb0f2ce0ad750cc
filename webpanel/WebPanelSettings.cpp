// The settings forms: the server's top-level keys, one mount's Source group and the Default
// group. A saved form goes into the configuration tree and is written to the file at once, so
// the page can say when it was not.

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/Config.h"
#include "core/OSTools.h"
#include "server/Request.h"
#include "server/UserManagement.h"
#include "stream/Mount.h"
#include "stream/MountList.h"
#include "webpanel/WebPanel.h"

namespace {

// Which keys a form shows and offers, and how it reaches them.
struct SettingsForm {
  std::shared_ptr<ConfigNode> node;
  configkeys::Place place = configkeys::SERVER; // where its keys stand, for their rows
  std::string heading;
  bool sorted = false;
  bool mount_keys = false;          // Directory and Relay may stand several times
  std::set<std::string> hidden;     // lower-cased keys never shown nor applied
  std::vector<std::string> offered; // keys a new row may name
  std::shared_ptr<ConfigNode> (*create_node)() = nullptr; // the node, made when missing
};

const std::set<std::string> kServerHidden = {"source", "default", "certificate", "adminuser",
                                             "adminpass"};
const std::set<std::string> kMountHidden = {"mount", "user", "pass"};
// Keys that start files, connections or bindings of the server, hand a mount's listeners to
// another stream, make a mount the server's front door, or hold the account of the
// notification calls: only Administrators see them.
const std::set<std::string> kAdministratorKeys = {"intro",
                                                  "relay",
                                                  "directory",
                                                  "backup",
                                                  "isdefault",
                                                  "notifylisteneradd",
                                                  "notifylistenerremove",
                                                  "notifymountadd",
                                                  "notifymountremove",
                                                  "notifyuser",
                                                  "notifypass",
                                                  "ip",
                                                  "port"};

// An address as shown: without the "user:password@" of its authority.
std::string WithoutCredentials(const std::string& address) {
  const std::size_t scheme = address.find("://");
  const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const std::size_t end = address.find_first_of("/?#", start);
  const std::size_t at = address.rfind('@', end == std::string::npos ? std::string::npos : end);
  if (at == std::string::npos || at < start) {
    return address;
  }
  return address.substr(0, start) + address.substr(at + 1);
}

bool IsAddressKey(const std::string& lower_key) {
  return lower_key == "directory" || lower_key == "relay";
}

// The value the form shows for a node.
std::string Shown(const std::shared_ptr<ConfigNode>& node) {
  const std::string value = node->GetValue("");
  return IsAddressKey(Lower(node->GetKey())) ? WithoutCredentials(value) : value;
}

std::shared_ptr<ConfigNode> DefaultGroup() { return Config::Get("Default", true); }

// Rows are named by node ids, which are drawn anew at every start: the form also carries the
// start and the node it was drawn from, so that a form older than either changes nothing.
constexpr const char* kDrawnField = "config_form";
constexpr const char* kStaleForm =
    "Nothing was changed: this form was drawn before the configuration changed (the server "
    "restarted, or a mount or setting was removed or made again since). The form below has been "
    "reloaded with the configuration as it is now; make the changes again.";
constexpr const char* kNotSaved =
    "The change is in effect but could not be saved to the configuration file (see the event "
    "log); the server tries again at its next save.";

// What the form is drawn from: this start of the server and the form's node.
std::string DrawnFrom(const std::shared_ptr<ConfigNode>& node) {
  static const std::string start = GenerateUuid();
  return start + "/" + std::to_string(node->GetId());
}

enum class Applied { NOTHING, CHANGED, STALE };

// The child of the form's node that a posted field name names by its id; none when it names no
// child of it.
std::shared_ptr<ConfigNode> NamedChild(const SettingsForm& form, const std::string& name) {
  std::uint64_t node_id = 0;
  try {
    node_id = std::stoull(name);
  } catch (...) {
    return nullptr;
  }
  auto child = form.node->GetChild(node_id);
  return child->GetParent() == form.node ? child : nullptr;
}

// Whether the posted form was drawn from this start and node and its ids still name children of
// that node. A post that names no id (a script adding keys) needs no proof of where it came from.
bool DrawnFromThisTree(const Request& request, const SettingsForm& form) {
  const std::vector<std::string> names = request.GetAllFormFields();
  const bool names_ids = std::any_of(names.begin(), names.end(), is_number);
  const bool carries_origin = std::find(names.begin(), names.end(), kDrawnField) != names.end();
  if (!names_ids && !carries_origin) {
    return true;
  }
  if (request.GetFormField(kDrawnField) != DrawnFrom(form.node)) {
    return false;
  }
  return std::all_of(names.begin(), names.end(), [&](const std::string& name) {
    return !is_number(name) || NamedChild(form, name);
  });
}

// Puts the posted values into the form's nodes: a node's id names an existing key, a key's name
// a new one (the three forms share everything but their node and key lists). A form drawn from
// another tree than this one changes nothing.
Applied ApplySettings(const WebPanel& panel, SettingsForm form) {
  const std::shared_ptr<Request>& request = panel.request;
  if (!DrawnFromThisTree(*request, form)) {
    return Applied::STALE;
  }
  Applied applied = Applied::NOTHING;
  for (const std::string& name : request->GetAllFormFields()) {
    if (name == "action" || name == kDrawnField) {
      continue;
    }
    const std::string value = request->GetFormField(name);
    if (is_number(name)) {
      auto child = NamedChild(form, name);
      if (!child) {
        continue;
      }
      const std::string key = Lower(child->GetKey());
      if (form.hidden.count(key) != 0) {
        continue;
      }
      // An address shown without its credentials and posted back unchanged keeps them.
      if (value == Shown(child) && value != child->GetValue("")) {
        continue;
      }
      if (value != child->GetValue("")) {
        child->SetValue(value);
        applied = Applied::CHANGED;
      }
      continue;
    }
    if (value.empty() ||
        std::find(form.offered.begin(), form.offered.end(), name) == form.offered.end()) {
      continue;
    }
    if (form.create_node && !form.node->GetParent()) {
      form.node = form.create_node();
    }
    auto child = form.node->AddChild(std::make_shared<ConfigNode>(name, name));
    child->SetValue(value);
    applied = Applied::CHANGED;
  }
  return applied;
}

// The form as it stands, with what the post before it has to say (`notice`, may be empty).
Html DrawSettings(WebPanel& panel, const SettingsForm& form, const std::string& notice) {
  // The rows shown, and the keys still on offer for a new row.
  WebPanel::ComboFieldDescription keys;
  keys.id = "newVariableName";
  keys.options["0"] = "-- Select Name --";
  for (const std::string& key : form.offered) {
    keys.options[key] = key;
  }
  std::vector<std::shared_ptr<ConfigNode>> rows;
  for (const auto& child : form.node->GetAllChildren(form.sorted)) {
    const std::string key = Lower(child->GetKey());
    if (form.hidden.count(key) != 0) {
      continue;
    }
    if (!(form.mount_keys && IsAddressKey(key))) {
      keys.options.erase(child->GetFriendlyName());
    }
    rows.push_back(child);
  }

  // The page's scripts first: its head is complete before its body.
  panel.create_form_inserter();
  const Html inserter = panel.create_combo_field(keys)
                        << " <input type=\"button\" value=\"Add Field\" onclick=\"addRow()\" />";
  const Html add_entry = panel.create_action_query("submit_options", "Add Entry", inserter);

  Html out = "<form method=\"POST\">";
  out << panel.create_form_field(WebPanel::FieldType::HIDDEN, kDrawnField, DrawnFrom(form.node),
                                 true, "");
  out << "<table class=\"tableView\" id=\"configForm\">";
  out << "<tr class=\"tableViewHead\"><td colspan=\"2\">" << form.heading << "</td></tr>";
  if (!notice.empty()) {
    out << "<tr class=\"tableViewCol\"><td colspan=\"2\" id=\"formNotice\"><b>" << notice
        << "</b></td></tr>";
  }
  for (const auto& child : rows) {
    const std::string key = Lower(child->GetKey());
    // The notification password stays in the form, out of sight.
    const auto type =
        key == "notifypass" ? WebPanel::FieldType::PASSWORD : WebPanel::FieldType::TEXT;
    out << "<tr class=\"tableViewCol\"><td class=\"tableViewIndex\">" << child->GetFriendlyName()
        << "</td><td>"
        << panel.create_form_field(type, child->GetId(), Shown(child), true, "width:100%");
    // The field keeps what the file says; the value in use is said beside it when it differs.
    const configkeys::Key* row = configkeys::Find(key, form.place);
    const std::string misread = row ? configkeys::Misread(*row, child->GetValue("")) : "";
    if (!misread.empty()) {
      out << " <span class=\"valueInUse\">" << misread.substr(misread.rfind("read as "))
          << "</span>";
    }
    out << "</td></tr>";
  }
  out << "<tr class=\"tableViewCol\"><td colspan=\"2\" id=\"submit_options\">"
      << "<input type=\"submit\" id=\"saveButton\" name=\"action\" value=\"Save\" /> " << add_entry
      << "</td></tr>";
  out << "</table></form>";
  return out;
}

// The lines of the configuration files that the server does not read, apart from the settings:
// where each stands and why, without its value (a password may stand under a misspelt key).
Html DrawUnread() {
  const std::vector<Config::UnreadLine> lines = Config::LinesNotRead(Config::GetConfigFile());
  if (lines.empty()) {
    return Html();
  }
  Html out = "<table class=\"tableView\" id=\"unreadLines\">";
  out << "<tr class=\"tableViewHead\"><td colspan=\"3\">Lines not read</td></tr>";
  for (const Config::UnreadLine& line : lines) {
    // Quoted, as the event log tells it: a blank at its end is what makes it unknown.
    std::string key = "\"" + line.key + "\"";
    printable_filter(key);
    out << "<tr class=\"tableViewCol\"><td class=\"tableViewIndex\">" << key << "</td><td>"
        << ("line " + std::to_string(line.line) + " of " + line.file) << "</td><td>"
        << ("not read: " + line.why) << "</td></tr>";
  }
  out << "</table>";
  return out;
}

// Why a Source group makes no mount, for its row.
std::string LeftOutReason(const MountList::LeftOutGroup& group) {
  switch (group.why) {
  case MountList::LeftOutGroup::Why::PATH_TAKEN:
    break;
  case MountList::LeftOutGroup::Why::PATH_FREED:
    return "left out while the mount of Source group " + group.kept_by +
           " had this path; that mount was deleted, and the first group that gives the path makes "
           "its mount at the next reload or start";
  case MountList::LeftOutGroup::Why::NUMBER_KEPT: {
    std::string keeper = group.kept_by;
    printable_filter(keeper);
    return "starts at the next start: " + keeper + " keeps number " + group.number + " until then";
  }
  }
  return "left out: the mount of Source group " + group.kept_by +
         " has this path, and a path makes one mount";
}

// The Source groups that make no mount, as the latest start or reload of the configuration left
// them out: another group gives their path, or a mount keeps their number until the next start.
Html DrawLeftOut() {
  const std::vector<MountList::LeftOutGroup> groups = MountList::LeftOut();
  if (groups.empty()) {
    return Html();
  }
  Html out = "<table class=\"tableView\" id=\"groupsLeftOut\">";
  out << "<tr class=\"tableViewHead\"><td colspan=\"3\">Mounts not made</td></tr>";
  for (const MountList::LeftOutGroup& group : groups) {
    std::string path = group.path;
    printable_filter(path);
    out << "<tr class=\"tableViewCol\"><td class=\"tableViewIndex\">"
        << ("Source group " + group.number) << "</td><td>" << path << "</td><td>"
        << LeftOutReason(group) << "</td></tr>";
  }
  out << "</table>";
  return out;
}

// The form of `which`: the server settings, the mount defaults (id -1) or the settings of the
// mount with `id`; none when there is no such form for this panel user.
std::optional<SettingsForm> SettingsFor(const WebPanel& panel, WebPanel::Form which, int id) {
  const bool administrator = panel.user->GetGroup() == User::UserGroup::ADMINISTRATOR;
  SettingsForm form;
  if (which == WebPanel::Form::SERVER_SETTINGS) {
    form.node = Config::GetRoot();
    form.heading = "Server Configuration";
    form.sorted = true;
    form.hidden = kServerHidden;
    form.offered = Config::GetKnownConfigKeys();
    if (!administrator) {
      form.hidden.insert(kAdministratorKeys.begin(), kAdministratorKeys.end());
    }
    return form;
  }
  form.mount_keys = true;
  form.place = which == WebPanel::Form::MOUNT_DEFAULTS ? configkeys::DEFAULT : configkeys::SOURCE;
  form.hidden = kMountHidden;
  form.offered = Mount::GetKnownConfigKeys();
  auto mount = MountList::GetMount(id);
  if (which == WebPanel::Form::MOUNT_SETTINGS && mount) {
    form.node = mount->GetConfigNode();
    const std::string path = mount->Address();
    form.heading = "Configuration for " + (path.empty() ? path : path.substr(1));
  } else if (which == WebPanel::Form::MOUNT_DEFAULTS && !mount && id == -1 && administrator) {
    form.node = Config::Get("Default", false);
    form.create_node = DefaultGroup;
    form.heading = "Configuration for Default";
    form.offered.erase(std::remove_if(form.offered.begin(), form.offered.end(),
                                      [](const std::string& key) {
                                        return key == "Relay" || key == "IP" || key == "Port" ||
                                               key == "IsDefault";
                                      }),
                       form.offered.end());
  } else {
    return std::nullopt;
  }
  if (!form.node) {
    return std::nullopt;
  }
  if (!administrator) {
    form.hidden.insert(kAdministratorKeys.begin(), kAdministratorKeys.end());
    form.offered.erase(std::remove_if(form.offered.begin(), form.offered.end(),
                                      [](const std::string& key) {
                                        return kAdministratorKeys.count(Lower(key)) != 0;
                                      }),
                       form.offered.end());
  }
  return form;
}

// The settings form of the mount with `id`, or the mount defaults for -1.
WebPanel::Form MountForm(int id) {
  return MountList::GetMount(id) ? WebPanel::Form::MOUNT_SETTINGS : WebPanel::Form::MOUNT_DEFAULTS;
}

} // namespace

bool WebPanel::save_settings(const Action& action, const FormContext& context) {
  auto form = SettingsFor(*this, action.form, context.id);
  if (!form) {
    return false;
  }
  switch (ApplySettings(*this, std::move(*form))) {
  case Applied::STALE:
    form_notice = kStaleForm;
    break;
  case Applied::CHANGED:
    save_configuration_now();
    break;
  case Applied::NOTHING:
    break;
  }
  return false;
}

void WebPanel::save_configuration_now() {
  if (!Config::SaveNow()) {
    form_notice = kNotSaved;
  }
}

Html WebPanel::create_root_config() {
  carry_out(Form::SERVER_SETTINGS, {});
  return DrawSettings(*this, *SettingsFor(*this, Form::SERVER_SETTINGS, -1), form_notice)
         << DrawUnread() << DrawLeftOut();
}

Html WebPanel::create_mount_config(int id) {
  const Form which = MountForm(id);
  if (!SettingsFor(*this, which, id)) {
    return Html("Stream ID: ") << id << " is not a configured stream id.";
  }
  carry_out(which, {id, nullptr, nullptr});
  // The form as the action left it (a first new key of the defaults makes their group).
  const auto form = SettingsFor(*this, which, id);
  return form ? DrawSettings(*this, *form, form_notice)
              : Html("Stream ID: ") << id << " is not a configured stream id.";
}
