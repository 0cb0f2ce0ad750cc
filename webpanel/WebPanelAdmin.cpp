// The administration area's pages: which page and tab a path names, the tab bars of the
// overview, of a stream and of the account lists, and the area's 404 pages. The bodies come from
// the page builders; this file only chooses and frames them.

#include <memory>
#include <string>
#include <vector>

#include "server/Request.h"
#include "server/UserManagement.h"
#include "stream/Mount.h"
#include "webpanel/WebPanel.h"

namespace {

// Each handler picks a body from the request path or query, passes it through a framing step and
// returns HANDLED. Pages with a tab bar go through send_tab_page, which sends nothing if a
// response already exists, while the receiver page and the 404 page call page_wrap directly. The
// stream handler and the overview build their bars from the StreamTabs() and Routes() tables, so
// what a bar shows follows the table entries. Bodies are built before framing, which lets a body
// builder answer the request itself.
constexpr const char* kStreamPrefix = "/admin/stream/";
constexpr const char* kAdministrationTitle = "Administration Panel";
constexpr const char* kStatsTab = "stats";
constexpr const char* kPageNotFound = "Page Not Found";
constexpr const char* kPageNotFoundMessage = "The requested page does not exist.";

// Text without a slash comes back whole, and text ending in a slash gives an empty string:
// "/admin/" yields "", "/admin/bans" yields "bans".
std::string AfterLastSlash(const std::string& text) {
  const std::size_t slash = text.rfind('/');
  return slash == std::string::npos ? text : text.substr(slash + 1);
}

// The tab list with the tab whose link is `selected` shown as the current one.
std::vector<WebPanel::Tab> Select(std::vector<WebPanel::Tab> tabs, const std::string& selected) {
  // An empty link is what marks the current tab. If no link equals `selected` exactly, every tab
  // stays as it was.
  for (auto& tab : tabs) {
    if (tab.second == selected) {
      tab.second.clear();
    }
  }
  return tabs;
}

} // namespace

int WebPanel::receiver_page() {
  const std::string identifier = AfterLastSlash(request->Path());
  bool found = true;
  // An identifier that is not found still answers with status 200; only the box layout changes.
  const Html body = create_receiver_stats(identifier, &found);
  page_wrap(create_mb(body, "Receiver Stats for " + identifier,
                      found ? BoxLayout::BLOCK : BoxLayout::MESSAGE),
            "", 200);
  return HANDLED;
}

int WebPanel::users_page() {
  const std::string m = request->GetQuery("m");
  Html body;
  std::string selected;
  // Any other value of "m", including a missing one, falls through to the user list. The -1 stands
  // where the stream tabs pass a mount id.
  if (m == "v") {
    selected = "?m=v";
    body = create_property_list(UserList::GetReserveUser(), -1);
  } else if (m == "b") {
    selected = "?m=b";
    body = create_property_list(UserList::GetBanUser(), -1);
  } else {
    selected = "?m=u";
    body = create_user_list(-1);
  }
  send_tab_page(Select({{"Users", "?m=u"}, {"Bans", "?m=b"}, {"Reserves", "?m=v"}}, selected), body,
                "");
  return HANDLED;
}

int WebPanel::stream_admin_page() {
  const std::string path = request->Path();
  std::string tab;
  std::string id_text;
  int id = -1;
  if (!path.starts_with(kStreamPrefix)) {
    // A user who manages one mount sees it under every path of the area.
    tab = path.rfind('/') == 0 ? std::string() : AfterLastSlash(path);
    id = visible_mounts.front()->GetID();
    id_text = std::to_string(id);
  } else {
    // "/admin/stream/5/bans" leaves "5/bans", so id_text is "5" and tab is "bans". Without a
    // second slash, the whole rest is the id and the tab is empty.
    const std::string rest = path.substr(std::char_traits<char>::length(kStreamPrefix));
    const std::size_t slash = rest.find('/');
    id_text = rest.substr(0, slash);
    tab = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
    if (!read_number(id_text, &id) || id < 0) {
      id = -1;
    }
  }
  // The tab links are relative, so the slash must be there: from "/admin/stream/5" a browser would
  // resolve "bans" to "/admin/stream/bans". This runs before the id checks, so a bad id is
  // redirected first too.
  if (tab.empty() && path.back() != '/') {
    send_redirect(path + "/");
    return HANDLED;
  }
  if (id < 0) {
    send_stream_id_not_found();
    return HANDLED;
  }
  auto mount = get_mount_by_id(id);
  if (!mount) {
    send_stream_id_not_found(Html("The Stream ID ") << id_text << " does not exist");
    return HANDLED;
  }

  // An unknown or empty tab name keeps the first table entry.
  const StreamTab* shown = &StreamTabs().front();
  for (const StreamTab& entry : StreamTabs()) {
    if (tab == entry.tab) {
      shown = &entry;
    }
  }
  // The action runs before the body is built, so the body is read after its effect. Without
  // permission the action is skipped and the page is still shown.
  if (shown->act != nullptr && allowed(shown->rule)) {
    (this->*shown->act)(mount);
  }
  const Html body = (this->*shown->body)(id);
  std::vector<Tab> tabs;
  for (const StreamTab& entry : StreamTabs()) {
    if (entry.label != nullptr) {
      tabs.emplace_back(entry.label, entry.tab);
    }
  }
  // An entry without a label has no tab of its own, so the stats tab is marked as current instead.
  send_tab_page(Select(std::move(tabs), shown->label != nullptr ? shown->tab : kStatsTab), body,
                "");
  return HANDLED;
}

Html WebPanel::stats_tab(int id) { return create_mount_stats(id, true); }

Html WebPanel::bans_tab(int id) { return create_property_list(UserList::GetBanUser(), id); }

Html WebPanel::reserve_tab(int id) { return create_property_list(UserList::GetReserveUser(), id); }

void WebPanel::next_source(const std::shared_ptr<Mount>& mount) { mount->NextSource(); }

int WebPanel::streams_overview() {
  show_player = true;
  // The path must match the route's path exactly, or no tab is marked as current.
  send_overview("/admin", create_overall_stats());
  return HANDLED;
}

int WebPanel::listeners_overview() {
  send_overview("/admin/listeners", create_listener_stats(-1));
  return HANDLED;
}

int WebPanel::settings_overview() {
  send_overview("/admin/configure", create_root_config());
  return HANDLED;
}

int WebPanel::defaults_overview() {
  send_overview("/admin/configure_defaults", create_mount_config(-1));
  return HANDLED;
}

void WebPanel::send_overview(const char* path, const Html& body) {
  std::vector<Tab> tabs;
  for (const Route& route : Routes()) {
    // Routes the user may not open are left out of the bar.
    if (route.tab != nullptr && allowed(route.rule)) {
      tabs.emplace_back(route.tab, route.path);
    }
  }
  send_tab_page(Select(std::move(tabs), path), body, kAdministrationTitle);
}

int WebPanel::page_not_found() {
  page_wrap(create_mb(kPageNotFoundMessage, kPageNotFound, BoxLayout::MESSAGE), kPageNotFound, 404);
  return HANDLED;
}

void WebPanel::send_tab_page(const std::vector<Tab>& tabs, const Html& body,
                             const std::string& title) {
  // A builder whose form answered with a redirect has made the whole answer.
  if (response) {
    return;
  }
  page_wrap(create_tab(&tabs, body), title, 200);
}
