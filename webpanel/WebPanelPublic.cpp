// The panel answers that need no login: the texts for robots and Flash clients, the home page
// with the streams table, the public page of one stream, the about page, and the files of an
// ACME challenge folder.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "core/Config.h"
#include "core/MimeTypes.h"
#include "core/OSTools.h"
#include "core/Version.h"
#include "server/Request.h"
#include "server/UserManagement.h"
#include "stream/Mount.h"
#include "stream/MountList.h"
#include "webpanel/WebPanel.h"

namespace {

constexpr const char* kRobotsStart = "User-agent: *\r\nDisallow: /stream*\r\n";
constexpr const char* kCrossDomainPolicy =
    "<?xml version=\"1.0\"?>\r\n"
    "<!DOCTYPE cross-domain-policy SYSTEM "
    "\"http://www.adobe.com/xml/dtds/cross-domain-policy.dtd\">\r\n"
    "<cross-domain-policy>\r\n"
    "\t<allow-access-from domain=\"*\" />\r\n"
    "</cross-domain-policy>";
constexpr const char* kStreamsTitle = "Quillmoor Streams";
constexpr const char* kViewPrefix = "/view/";
constexpr const char* kPlayedTab = "played";
constexpr const char* kAboutTitle = "About Quillmoor";
constexpr const char* kCredits = "Quillmoor is written and kept by the Quillmoor developers.";
constexpr std::size_t kBuildDateLength = 128;
constexpr const char* kAcmeRootKey = "ACMEWebRoot";

// The whole of an open file; false on a read error.
bool ReadAll(int fd, std::vector<char>* bytes) {
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof(buffer));
    if (got == 0) {
      return true;
    }
    if (got < 0) {
      return false;
    }
    bytes->insert(bytes->end(), buffer, buffer + got);
  }
}

} // namespace

int WebPanel::send_robots() {
  std::string text = kRobotsStart;
  for (const auto& mount : MountList::GetAllMounts(true)) {
    text += "Disallow: " + mount->Address() + "\r\n";
  }
  send_final(text, "text/plain", 200, false);
  return HANDLED;
}

int WebPanel::send_cross_domain_policy() {
  send_final(std::string(kCrossDomainPolicy), "text/xml", 200, false);
  return HANDLED;
}

int WebPanel::send_home_page() {
  // The table is built first: it decides whether the page carries the player.
  const Html streams = create_overall_stats();
  page_wrap(create_mb(streams, kStreamsTitle, BoxLayout::BLOCK), "", 200);
  return HANDLED;
}

int WebPanel::send_browser_home_page() {
  // The registry is asked only about "/", the one path whose rule depends on it: every
  // listener passes through here.
  if (request->GetHeader("User-Agent").find("Mozilla") == std::string::npos &&
      MountList::GetMount(request->Path(), "", "")) {
    return GO_ON;
  }
  return send_home_page();
}

int WebPanel::send_stream_page() {
  const std::string path = request->Path();
  const std::string rest = path.substr(std::char_traits<char>::length(kViewPrefix));
  const std::size_t slash = rest.find('/');
  if (slash == std::string::npos) {
    send_redirect(path + "/");
    return HANDLED;
  }
  const std::string tab = rest.substr(slash + 1);
  int id = 0;
  if (!read_number(rest.substr(0, slash), &id)) {
    send_stream_id_not_found();
    return HANDLED;
  }
  auto mount = MountList::GetMount(id);
  if (mount && mount->AuthRequired()) {
    if (require_login()) {
      return HANDLED;
    }
    if (!user->HasProperty(id, request) && !user->HasProperty(-1, request)) {
      send_authentication_request();
      return HANDLED;
    }
  }
  std::vector<Tab> tabs;
  Html body;
  if (tab == kPlayedTab) {
    tabs = {{"Stats", "stats"}, {"Played", ""}};
    body = create_mount_last_played(id);
  } else {
    tabs = {{"Stats", ""}, {"Played", kPlayedTab}};
    body = create_mount_stats(id, false);
  }
  page_wrap(create_tab(&tabs, body), "", 200);
  return HANDLED;
}

int WebPanel::send_about_page() {
  const struct tm built = BuildTime();
  char date[kBuildDateLength];
  if (strftime(date, sizeof(date), "%B %d, %Y", &built) == 0) {
    date[0] = '\0';
  }
  Html text = kCredits;
  text << "<br />" << quillmoor::AboutText() << "<br />Compiled on " << std::string(date);
  page_wrap(create_mb(text, kAboutTitle, BoxLayout::MESSAGE), "", 200);
  return HANDLED;
}

int WebPanel::send_acme_file() {
  const std::string path = request->Path();
  if (!is_safe_filepath(path)) {
    return NOT_HANDLED;
  }
  const std::string root = Config::Text(kAcmeRootKey);
  if (root.empty()) {
    return NOT_HANDLED;
  }
  const std::string file = get_absolute_path(root + path);
  std::string base = get_absolute_path(root);
  if (file.empty() || base.empty()) {
    return NOT_HANDLED;
  }
  // The folder itself followed by "/": a sibling such as "<root>-other" is outside it.
  if (base.back() != '/') {
    base += '/';
  }
  if (file.compare(0, base.size(), base) != 0) {
    return NOT_HANDLED;
  }
  // Regular files only; opening does not wait for a writer of a named pipe.
  const int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return NOT_HANDLED;
  }
  struct stat info;
  std::vector<char> bytes;
  const bool served = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ReadAll(fd, &bytes);
  close(fd);
  if (!served) {
    return NOT_HANDLED;
  }
  send_final(bytes, MimeTypes::GetMimeType(file), 200, false);
  return HANDLED;
}
