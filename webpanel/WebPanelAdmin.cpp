// The administration area's pages: which page and tab a path names, the tab lists of the
// overview, of a stream and of the account lists, and the area's 404 pages. The bodies come from
// the page builders; this file only chooses and frames them.

#include <memory>
#include <string>
#include <vector>

#include "core/OSTools.h"
#include "server/Request.h"
#include "server/UserManagement.h"
#include "stream/Mount.h"
#include "webpanel/WebPanel.h"

namespace {

constexpr const char* kReceiverPrefix = "/admin/receiver/";
constexpr const char* kStreamPrefix = "/admin/stream/";
constexpr const char* kAdministrationTitle = "Administration Panel";
constexpr const char* kNextSourceTab = "next_source";

std::string AfterLastSlash(const std::string& text) {
  const std::size_t slash = text.rfind('/');
  return slash == std::string::npos ? text : text.substr(slash + 1);
}

// The tab list with the tab whose link is `selected` shown as the current one.
std::vector<WebPanel::Tab> Select(std::vector<WebPanel::Tab> tabs, const std::string& selected) {
  for (auto& tab : tabs) {
    if (tab.second == selected) {
      tab.second.clear();
    }
  }
  return tabs;
}

} // namespace

int WebPanel::admin_pages() {
  const std::string path = request->Path();
  const bool administrator = user->GetGroup() == User::UserGroup::ADMINISTRATOR;

  if (path.starts_with(kReceiverPrefix)) {
    const std::string identifier = AfterLastSlash(path);
    bool found = true;
    const Html body = create_receiver_stats(identifier, &found);
    page_wrap(create_mb(body, "Receiver Stats for " + identifier,
                        found ? BoxLayout::BLOCK : BoxLayout::MESSAGE),
              "", 200);
    return HANDLED;
  }

  if (path == "/admin/users" && administrator) {
    const std::string m = request->GetQuery("m");
    Html body;
    std::string selected;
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
    send_tab_page(Select({{"Users", "?m=u"}, {"Bans", "?m=b"}, {"Reserves", "?m=v"}}, selected),
                  body, "");
    return HANDLED;
  }

  if (path.starts_with(kStreamPrefix) || (!administrator && visible_mounts.size() == 1)) {
    send_stream_admin_page();
    return HANDLED;
  }

  std::vector<Tab> tabs = {{"Streams", "/admin"}, {"Listeners", "/admin/listeners"}};
  if (administrator) {
    tabs.emplace_back("Settings", "/admin/configure");
    tabs.emplace_back("Mount Defaults", "/admin/configure_defaults");
  }
  Html body;
  std::string selected;
  if (path == "/admin/listeners") {
    selected = "/admin/listeners";
    body = create_listener_stats(-1);
  } else if (path == "/admin/configure" && administrator) {
    selected = "/admin/configure";
    body = create_root_config();
  } else if (path == "/admin/configure_defaults" && administrator) {
    selected = "/admin/configure_defaults";
    body = create_mount_config(-1);
  } else if (path == "/admin" || path == "/admin/" || path == "/admin/index.html") {
    selected = "/admin";
    show_player = true;
    body = create_overall_stats();
  } else {
    send_page_not_found();
    return HANDLED;
  }
  send_tab_page(Select(std::move(tabs), selected), body, kAdministrationTitle);
  return HANDLED;
}

void WebPanel::send_stream_admin_page() {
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
    const std::string rest = path.substr(std::char_traits<char>::length(kStreamPrefix));
    const std::size_t slash = rest.find('/');
    id_text = rest.substr(0, slash);
    tab = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
    if (!read_number(id_text, &id) || id < 0) {
      id = -1;
    }
  }
  if (tab.empty() && path.back() != '/') {
    send_redirect(path + "/");
    return;
  }
  if (id < 0) {
    send_stream_id_not_found();
    return;
  }
  auto mount = get_mount_by_id(id);
  if (!mount) {
    send_stream_id_not_found(Html("The Stream ID ") << id_text << " does not exist");
    return;
  }
  // A link followed from another site switches nothing.
  if (tab == kNextSourceTab && same_site_request()) {
    mount->NextSource();
  }

  const std::vector<Tab> tabs = {{"Stats", "stats"},         {"Listeners", "listeners"},
                                 {"Played", "played"},       {"Publication Lists", "publication"},
                                 {"Configure", "configure"}, {"Users", "users"},
                                 {"Bans", "bans"},           {"Reserve", "reserve"}};
  std::string selected = "stats";
  for (const auto& entry : tabs) {
    if (entry.second == tab) {
      selected = tab;
    }
  }
  Html body;
  if (selected == "listeners") {
    body = create_listener_stats(id);
  } else if (selected == "played") {
    body = create_mount_last_played(id);
  } else if (selected == "publication") {
    body = create_publication_list(id);
  } else if (selected == "configure") {
    body = create_mount_config(id);
  } else if (selected == "users") {
    body = create_user_list(id);
  } else if (selected == "bans") {
    body = create_property_list(UserList::GetBanUser(), id);
  } else if (selected == "reserve") {
    body = create_property_list(UserList::GetReserveUser(), id);
  } else {
    body = create_mount_stats(id, true);
  }
  send_tab_page(Select(tabs, selected), body, "");
}

void WebPanel::send_tab_page(const std::vector<Tab>& tabs, const Html& body,
                             const std::string& title) {
  // A builder that answered with a redirect has made the whole answer.
  if (response) {
    return;
  }
  page_wrap(create_tab(&tabs, body), title, 200);
}
