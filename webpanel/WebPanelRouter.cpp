// The panel's router and its access table: which paths belong to the panel and who may use
// them, the tabs of a stream's page, the actions of every form, and the one test that decides
// whether a request may use a row.

#include <memory>
#include <string>

#include "server/Login.h"
#include "server/Request.h"
#include "server/UserManagement.h"
#include "stream/Mount.h"
#include "stream/MountList.h"
#include "webpanel/WebPanel.h"

namespace {

using Access = WebPanel::Access;
using Form = WebPanel::Form;
using Match = WebPanel::Match;
using Methods = WebPanel::Methods;
using Refusal = WebPanel::Refusal;

// The area's answers that encoders and scripts read: a held login gets the short 429 there.
constexpr const char* kMetadataPath = "/admin/metadata";
constexpr const char* kAdminXmlStats = "/admin/status.xml";
constexpr const char* kAdminJsonStats = "/admin/status.json";

constexpr WebPanel::Rule kEveryone{Access::EVERYONE, false};
constexpr WebPanel::Rule kPanel{Access::PANEL, false};
constexpr WebPanel::Rule kAdministrator{Access::ADMINISTRATOR, false};
// A form's action that changes state.
constexpr WebPanel::Rule Posted(Access access) { return {access, true, Methods::POST}; }

// A row that only a logged-in user may use.
bool NeedsLogin(const WebPanel::Rule& rule) {
  return rule.access != Access::EVERYONE && rule.access != Access::SOURCE_ACCOUNT;
}

bool Matches(const WebPanel::Route& route, const std::string& path) {
  switch (route.match) {
  case Match::EXACT:
    return path == route.path;
  case Match::PREFIX:
    return path.starts_with(route.path);
  case Match::SERVED_FILE:
    for (const auto& file : WebPanel::ServedFiles()) {
      if (path == file.path) {
        return true;
      }
    }
    return false;
  }
  return false;
}

} // namespace

std::span<const WebPanel::Route> WebPanel::Routes() {
  // In the order the router tries them; the first row that takes the request answers it.
  static const Route routes[] = {
      {"/robots.txt", Match::EXACT, kEveryone, Refusal::NEXT, &WebPanel::send_robots},
      {"/crossdomain.xml", Match::EXACT, kEveryone, Refusal::NEXT,
       &WebPanel::send_cross_domain_policy},
      {"/index.html", Match::EXACT, kEveryone, Refusal::NEXT, &WebPanel::send_home_page},
      {"/", Match::EXACT, kEveryone, Refusal::NEXT, &WebPanel::send_browser_home_page},
      {"/view/", Match::PREFIX, kEveryone, Refusal::NEXT, &WebPanel::send_stream_page},
      {"/about", Match::PREFIX, kEveryone, Refusal::NEXT, &WebPanel::send_about_page},
      // Encoders set their title with their source's credentials in the query, without a login.
      {"/admin",
       Match::PREFIX,
       {Access::SOURCE_ACCOUNT, true},
       Refusal::NEXT,
       &WebPanel::credential_update},
      // The door of the administration area.
      {"/admin", Match::PREFIX, kPanel, Refusal::CHALLENGE, nullptr},
      {kMetadataPath,
       Match::EXACT,
       {Access::PANEL, true},
       Refusal::NEXT,
       &WebPanel::metadata_update},
      {"/admin/log", Match::EXACT, kAdministrator, Refusal::NEXT, &WebPanel::log_page},
      {"/admin/tail/log", Match::EXACT, kAdministrator, Refusal::NEXT, &WebPanel::send_log_tail},
      {kAdminXmlStats, Match::EXACT, kPanel, Refusal::NEXT, &WebPanel::send_export},
      {kAdminJsonStats, Match::EXACT, kPanel, Refusal::NEXT, &WebPanel::send_export},
      {"/admin/receiver/", Match::PREFIX, kPanel, Refusal::NEXT, &WebPanel::receiver_page},
      {"/admin/users", Match::EXACT, kAdministrator, Refusal::NEXT, &WebPanel::users_page},
      {"/admin/stream/", Match::PREFIX, kPanel, Refusal::NEXT, &WebPanel::stream_admin_page},
      // A user who manages one mount sees it under every other path of the area.
      {"/admin",
       Match::PREFIX,
       {Access::ONE_MOUNT, false},
       Refusal::NEXT,
       &WebPanel::stream_admin_page},
      {"/admin", Match::EXACT, kPanel, Refusal::NEXT, &WebPanel::streams_overview, "Streams"},
      {"/admin/", Match::EXACT, kPanel, Refusal::NEXT, &WebPanel::streams_overview},
      {"/admin/index.html", Match::EXACT, kPanel, Refusal::NEXT, &WebPanel::streams_overview},
      {"/admin/listeners", Match::EXACT, kPanel, Refusal::NEXT, &WebPanel::listeners_overview,
       "Listeners"},
      {"/admin/configure", Match::EXACT, kAdministrator, Refusal::NEXT,
       &WebPanel::settings_overview, "Settings"},
      {"/admin/configure_defaults", Match::EXACT, kAdministrator, Refusal::NEXT,
       &WebPanel::defaults_overview, "Mount Defaults"},
      {"/admin", Match::PREFIX, kPanel, Refusal::NEXT, &WebPanel::page_not_found},
      {"/status.xml", Match::EXACT, kEveryone, Refusal::NEXT, &WebPanel::send_export},
      {"/status.json", Match::EXACT, kEveryone, Refusal::NEXT, &WebPanel::send_export},
      {"/7", Match::EXACT, kEveryone, Refusal::NEXT, &WebPanel::send_status_line},
      {"/7.html", Match::EXACT, kEveryone, Refusal::NEXT, &WebPanel::send_status_line},
      {"/sbin/tunein", Match::PREFIX, kEveryone, Refusal::NEXT, &WebPanel::send_playlist},
      {"", Match::SERVED_FILE, kEveryone, Refusal::NEXT, &WebPanel::send_panel_file},
      {"/.well-known/", Match::PREFIX, kEveryone, Refusal::NEXT, &WebPanel::send_acme_file},
  };
  return routes;
}

std::span<const WebPanel::StreamTab> WebPanel::StreamTabs() {
  // The tabs of a stream's page, in the order of its tab bar; an unknown tab shows Stats.
  static const StreamTab tabs[] = {
      {"stats", "Stats", kPanel, &WebPanel::stats_tab},
      {"listeners", "Listeners", kPanel, &WebPanel::create_listener_stats},
      {"played", "Played", kPanel, &WebPanel::create_mount_last_played},
      {"publication", "Publication Lists", kPanel, &WebPanel::create_publication_list},
      {"configure", "Configure", kPanel, &WebPanel::create_mount_config},
      {"users", "Users", kPanel, &WebPanel::create_user_list},
      {"bans", "Bans", kPanel, &WebPanel::bans_tab},
      {"reserve", "Reserve", kPanel, &WebPanel::reserve_tab},
      // Reloading the path switches again: the address itself is the action.
      {"next_source", nullptr, {Access::PANEL, true}, &WebPanel::stats_tab, &WebPanel::next_source},
  };
  return tabs;
}

std::span<const WebPanel::Action> WebPanel::Actions() {
  static const Action actions[] = {
      {Form::STREAMS, "Create", Posted(Access::ADMINISTRATOR), &WebPanel::create_mount},
      {Form::STREAMS, "Delete", Posted(Access::ADMINISTRATOR), &WebPanel::delete_mounts},
      {Form::STREAMS, "Kick", Posted(Access::PANEL), &WebPanel::act_on_ticked_mounts},
      {Form::STREAMS, "Disable", Posted(Access::PANEL), &WebPanel::act_on_ticked_mounts},
      {Form::STREAMS, "Enable", Posted(Access::PANEL), &WebPanel::act_on_ticked_mounts},
      {Form::MOUNT_STATS, "Kick", Posted(Access::PANEL), &WebPanel::act_on_mount},
      {Form::MOUNT_STATS, "Disable", Posted(Access::PANEL), &WebPanel::act_on_mount},
      {Form::MOUNT_STATS, "Enable", Posted(Access::PANEL), &WebPanel::act_on_mount},
      {Form::MOUNT_STATS, "Reset Stats", Posted(Access::PANEL), &WebPanel::act_on_mount},
      {Form::LISTENERS, "Kick", Posted(Access::MANAGER), &WebPanel::kick_listeners},
      {Form::LISTENERS, "Ban", Posted(Access::MANAGER), &WebPanel::ban_listeners},
      {Form::LISTENERS, "Ban Net", Posted(Access::MANAGER), &WebPanel::ban_listeners},
      {Form::LISTENERS, "Ban User Agent", Posted(Access::MANAGER), &WebPanel::ban_listeners},
      {Form::LISTENERS, "VIP", Posted(Access::MANAGER), &WebPanel::reserve_listeners},
      {Form::LISTENERS, "Move To:", Posted(Access::MANAGER), &WebPanel::move_listeners},
      {Form::SERVER_SETTINGS, "Save", Posted(Access::ADMINISTRATOR), &WebPanel::save_settings},
      {Form::MOUNT_DEFAULTS, "Save", Posted(Access::ADMINISTRATOR), &WebPanel::save_settings},
      {Form::MOUNT_SETTINGS, "Save", Posted(Access::PANEL), &WebPanel::save_settings},
      {Form::USER_LIST, "Delete", Posted(Access::PANEL), &WebPanel::delete_accounts},
      {Form::USER_FORM, "Save", Posted(Access::PANEL), &WebPanel::save_account},
      {Form::USER_FORM, "Create", Posted(Access::PANEL), &WebPanel::create_account},
      {Form::USER_FORM,
       "Cancel",
       {Access::PANEL, false, Methods::POST},
       &WebPanel::leave_account_form},
      {Form::PROPERTY_LIST, "Delete", Posted(Access::PANEL), &WebPanel::delete_properties},
      {Form::PROPERTY_FORM, "Create", Posted(Access::PANEL), &WebPanel::add_property},
      {Form::PROPERTY_FORM,
       "Cancel",
       {Access::PANEL, false, Methods::POST},
       &WebPanel::leave_property_form},
  };
  return actions;
}

bool WebPanel::administrator() const { return user->GetGroup() == User::UserGroup::ADMINISTRATOR; }

bool WebPanel::allowed(const Rule& rule) const {
  bool permitted = false;
  switch (rule.access) {
  case Access::EVERYONE:
  case Access::SOURCE_ACCOUNT:
    permitted = true;
    break;
  case Access::PANEL:
    permitted = administrator() || !visible_mounts.empty();
    break;
  case Access::MANAGER:
    permitted = !visible_mounts.empty();
    break;
  case Access::ONE_MOUNT:
    permitted = !administrator() && visible_mounts.size() == 1;
    break;
  case Access::ADMINISTRATOR:
    permitted = administrator();
    break;
  }
  if (!permitted || !rule.changes_state) {
    return permitted;
  }
  if (rule.methods == Methods::POST && request->Method() != Request::RequestMethod::POST) {
    return false;
  }
  // A browser sends its login along with a request that another site makes it send.
  return rule.access == Access::SOURCE_ACCOUNT || same_site_request();
}

int WebPanel::ProcessRequest() {
  if (!request) {
    return NOT_HANDLED;
  }
  const std::string path = request->Path();
  created = time(nullptr);
  const std::span<const Route> routes = Routes();
  bool login_checked = body_row > 0;
  for (std::size_t row = body_row; row < routes.size(); ++row) {
    const Route& route = routes[row];
    if (!Matches(route, path)) {
      continue;
    }
    if (!login_checked && NeedsLogin(route.rule)) {
      login_checked = true;
      if (require_login()) {
        return HANDLED;
      }
    }
    if (!allowed(route.rule)) {
      if (route.refusal == Refusal::CHALLENGE) {
        send_authentication_request();
        return HANDLED;
      }
      continue;
    }
    if (route.handler == nullptr) {
      continue;
    }
    // A body is read only for a row that judged the login and let the user in.
    if (NeedsLogin(route.rule) && !request->FormComplete()) {
      body_row = row;
      // Its account's part of the bodies' bound, so that one slow account keeps nobody out.
      request->SetBodyAccount(user->Username(), administrator());
      return NEEDS_BODY;
    }
    const int result = (this->*route.handler)();
    if (result != GO_ON) {
      return result;
    }
  }
  return NOT_HANDLED;
}

bool WebPanel::require_login() {
  login_page = true;
  const Login::Verdict verdict = Login::Judge(*request, created);
  if (verdict.state == Request::LoginState::HELD) {
    // Encoders' title updates and scripts reading the statistics read no page.
    const std::string path = request->Path();
    if (path == kMetadataPath || path == kAdminXmlStats || path == kAdminJsonStats) {
      response = Login::ShortAnswer(request, verdict.seconds_left);
    } else {
      send_login_paused(verdict.seconds_left);
    }
    return true;
  }
  // A Digest answer is checked only now that the page needs an account.
  resolve_user();
  return false;
}

bool WebPanel::carry_out(Form form, const FormContext& context) {
  const std::string name = request->GetFormField("action");
  if (name.empty()) {
    return false;
  }
  for (const Action& action : Actions()) {
    if (action.form == form && name == action.name) {
      return allowed(action.rule) && (this->*action.handler)(action, context);
    }
  }
  return false;
}
