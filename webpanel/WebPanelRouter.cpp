// The panel's router: which paths belong to the panel, who may use the administration area,
// and whether an answer is complete, still open or not the panel's business.

#include <memory>
#include <string>

#include "core/OSTools.h"
#include "server/LoginThrottle.h"
#include "server/Request.h"
#include "server/UserManagement.h"
#include "stream/MountList.h"
#include "webpanel/WebPanel.h"

namespace {

constexpr const char* kPageNotFound = "Page Not Found";
constexpr const char* kPageNotFoundMessage = "The requested page does not exist.";
constexpr const char* kMetadataPath = "/admin/metadata";
constexpr const char* kAdminXmlStats = "/admin/status.xml";
constexpr const char* kAdminJsonStats = "/admin/status.json";

bool Contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

// The embedded files of the panel, answered by the served-files rule.
bool IsServedFilePath(const std::string& path) {
  static const char* const kPaths[] = {
      "/favicon.ico", "/images/logo.png", "/images/quillmoor.png", "/images/play.png",
      "/images/stop.png", "/flash/quillmoor.swf", "/stylesheets/main.css",
      // The libraries the player and the live refresh load, served here and not from another
      // host, since they run beside the administration pages.
      "/scripts/jquery.min.js", "/scripts/swfobject.js"};
  for (const char* served : kPaths) {
    if (path == served) {
      return true;
    }
  }
  return false;
}

} // namespace

int WebPanel::ProcessRequest() {
  if (!request) {
    return NOT_HANDLED;
  }
  const std::string path = request->Path();
  created = time(nullptr);

  if (path == "/robots.txt") {
    send_robots();
    return HANDLED;
  }
  if (path == "/crossdomain.xml") {
    send_cross_domain_policy();
    return HANDLED;
  }
  // The registry is asked only about "/", the one path whose rule depends on it: every
  // listener passes through here.
  if (path == "/index.html" ||
      (path == "/" && (Contains(request->GetHeader("User-Agent"), "Mozilla") ||
                       !MountList::GetMount(path, "", "")))) {
    send_home_page();
    return HANDLED;
  }
  if (path.starts_with("/view/")) {
    send_stream_page();
    return HANDLED;
  }
  if (path.starts_with("/about")) {
    send_about_page();
    return HANDLED;
  }
  if (path.starts_with("/admin")) {
    return admin_area();
  }
  if (path == "/status.xml" || path == "/status.json") {
    // A long poll ("wfc") stays open until the statistics it watches change.
    if (!request->GetQuery("wfc").empty() && !stats_changed()) {
      waits_for_change = true;
      return PENDING;
    }
    if (path == "/status.xml") {
      send_xml_stats(nullptr);
    } else {
      send_json_stats(nullptr);
    }
    return HANDLED;
  }
  if (path == "/7" || path == "/7.html") {
    send_comma_delimited_stats();
    return HANDLED;
  }
  // A playlist of a mount that does not exist, or a file that cannot be served, goes back to
  // the receiver as a stream request.
  if (path.starts_with("/sbin/tunein") && !request->GetQuery("mnt").empty()) {
    return send_playlist() ? HANDLED : NOT_HANDLED;
  }
  if (IsServedFilePath(path)) {
    if (!send_panel_file(path)) {
      send_page_not_found();
    }
    return HANDLED;
  }
  if (path.starts_with("/.well-known/")) {
    return send_acme_file() ? HANDLED : NOT_HANDLED;
  }
  return NOT_HANDLED;
}

int WebPanel::admin_area() {
  // Encoders set their title with the credentials in the query, without a panel login.
  if (credential_update()) {
    return HANDLED;
  }
  if (require_login()) {
    return HANDLED;
  }
  // Access: the rest of the area is for users who manage mounts, and Administrators.
  if (visible_mounts.empty() && user->GetGroup() != User::UserGroup::ADMINISTRATOR) {
    send_authentication_request();
    return HANDLED;
  }
  const std::string path = request->Path();
  if (path == kMetadataPath && metadata_update()) {
    return HANDLED;
  }
  const bool administrator = user->GetGroup() == User::UserGroup::ADMINISTRATOR;
  if (path == "/admin/log" && administrator) {
    send_log_page();
    return HANDLED;
  }
  if (path == "/admin/tail/log" && administrator) {
    return send_log_tail();
  }
  if (path == kAdminXmlStats) {
    send_xml_stats(nullptr);
    return HANDLED;
  }
  if (path == kAdminJsonStats) {
    send_json_stats(nullptr);
    return HANDLED;
  }
  return admin_pages();
}

bool WebPanel::require_login() {
  login_page = true;
  if (request->GetLoginState() == Request::LoginState::HELD) {
    const long seconds_left = LoginThrottle::HoldSecondsLeft(*request, created);
    // Encoders' title updates and scripts reading the statistics read no page.
    const std::string path = request->Path();
    if (path == kMetadataPath || path == kAdminXmlStats || path == kAdminJsonStats) {
      response = LoginThrottle::ShortAnswer(request, seconds_left);
    } else {
      send_login_paused(seconds_left);
    }
    return true;
  }
  LoginThrottle::CountFailure(*request, created);
  return false;
}

void WebPanel::send_page_not_found() {
  page_wrap(create_mb(kPageNotFoundMessage, kPageNotFound, BoxLayout::MESSAGE), kPageNotFound, 404);
}
