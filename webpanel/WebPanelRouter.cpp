// The panel's router: which paths belong to the panel, who may use the administration area,
// and whether an answer is complete, still open or not the panel's business.

#include <memory>
#include <string>

#include "core/OSTools.h"
#include "packet/Buffer.h"
#include "server/Request.h"
#include "server/Response.h"
#include "server/Socket.h"
#include "server/UserManagement.h"
#include "stream/Mount.h"
#include "stream/MountList.h"
#include "stream/Source.h"
#include "stream/SourceList.h"
#include "webpanel/WebPanel.h"

namespace {

constexpr const char* kPageNotFound = "Page Not Found";
constexpr const char* kPageNotFoundMessage = "The requested page does not exist.";
constexpr const char* kUpdateMode = "updinfo";
constexpr const char* kUpdateAnswer = "<?xml version=\"1.0\"?>\r\n<iceresponse><message>Metadata "
                                      "update successful</message><return>1</return></iceresponse>";
constexpr const char* kUpdateFailedAnswer =
    "<?xml version=\"1.0\"?>\r\n<iceresponse><message>Metadata update "
    "failed</message><return>0</return></iceresponse>";
// Encoders send a typographic apostrophe in place of the ASCII one.
constexpr char kApostrophe = '\'';
constexpr char kTypographicApostrophe = static_cast<char>(0x92);

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

bool Contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

// The embedded files of the panel, answered by the served-files rule.
bool IsServedFilePath(const std::string& path) {
  static const char* const kPaths[] = {
      "/favicon.ico",     "/images/logo.png",     "/images/quillmoor.png", "/images/play.png",
      "/images/stop.png", "/flash/quillmoor.swf", "/stylesheets/main.css"};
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

  // A rule whose page is not built yet answers the panel's "Page Not Found" page: the path
  // stays the panel's, so the receiver never streams it. The registry is asked only about
  // "/", the one path whose rule depends on it: every listener passes through here.
  if (path == "/robots.txt" || path == "/crossdomain.xml" || path == "/index.html" ||
      (path == "/" && (Contains(request->GetHeader("User-Agent"), "Mozilla") ||
                       !MountList::GetMount(path, "", ""))) ||
      StartsWith(path, "/view/") || StartsWith(path, "/about")) {
    send_page_not_found();
    return HANDLED;
  }
  if (StartsWith(path, "/admin")) {
    return admin_area();
  }
  if (path == "/status.xml" || path == "/status.json") {
    // A long poll ("wfc") stays open until the statistics it watches change.
    if (!request->GetQuery("wfc").empty() && !stats_changed()) {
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
  if (StartsWith(path, "/sbin/tunein") && !request->GetQuery("mnt").empty()) {
    auto socket = request->Socket();
    const std::string local_ip = socket ? socket->GetLocalIP() : "";
    if (!MountList::GetMount(request->GetQuery("mnt"), local_ip, "")) {
      return NOT_HANDLED;
    }
    send_page_not_found();
    return HANDLED;
  }
  if (IsServedFilePath(path)) {
    if (!send_panel_file(path)) {
      send_page_not_found();
    }
    return HANDLED;
  }
  // Files under "/.well-known/" are not served yet: the request goes on as a stream request,
  // as one for a file that cannot be served does.
  return NOT_HANDLED;
}

int WebPanel::admin_area() {
  // Access: the rest of the area is for users who manage mounts, and Administrators.
  if (visible_mounts.empty() && user->GetGroup() != User::UserGroup::ADMINISTRATOR) {
    send_authentication_request();
    return HANDLED;
  }
  const std::string path = request->Path();
  if (path == "/admin/metadata" && metadata_update()) {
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
  if (path == "/admin/status.xml") {
    send_xml_stats(nullptr);
    return HANDLED;
  }
  if (path == "/admin/status.json") {
    send_json_stats(nullptr);
    return HANDLED;
  }
  // The administration pages are not built yet: every other path of the area answers the
  // area's "Page Not Found" page.
  send_page_not_found();
  return HANDLED;
}

bool WebPanel::metadata_update() {
  const std::string mount_path = request->GetQuery("mount");
  if (mount_path.find('/') == std::string::npos || request->GetQuery("mode") != kUpdateMode) {
    return false;
  }
  // A browser sent here by another site carries the administrator's credentials by itself.
  if (!same_site_request()) {
    return false;
  }
  auto source = SourceList::GetActiveSourceByCredentials(user, mount_path);
  if (!source) {
    // No silence: an encoder learns that nothing changed.
    auto answer = std::make_shared<Response>(request, 404, "");
    answer->SetHeader("Content-Type", "text/xml");
    answer->SendHeader(kUpdateFailedAnswer);
    return true;
  }
  auto record = std::make_shared<METADATA>();
  record->song = request->GetQuery("song");
  for (char& c : record->song) {
    if (c == kApostrophe) {
      c = kTypographicApostrophe;
    }
  }
  record->url = request->GetQuery("url");
  source->SetMetadata(record);
  auto answer = std::make_shared<Response>(request, 200, "");
  answer->SetHeader("Content-Type", "text/xml");
  answer->SendHeader(kUpdateAnswer);
  return true;
}

void WebPanel::send_page_not_found() {
  page_wrap(create_mb(kPageNotFoundMessage, kPageNotFound), kPageNotFound, 404);
}
