// One mount described for listeners: its statistics table and the songs it played.

#include <ctime>
#include <memory>
#include <sstream>
#include <string>

#include "core/OSTools.h"
#include "packet/Buffer.h"
#include "stream/Mount.h"
#include "stream/MountList.h"
#include "webpanel/WebPanel.h"

namespace {

std::string Utf8(const std::string& text) { return html_encode(latin1_to_utf8(text, true)); }

void Row(std::ostream& out, const std::string& label, const std::string& value) {
  out << "<tr class=\"tableViewCol\"><td class=\"tableViewIndex\">" << label << "</td><td>" << value
      << "</td></tr>";
}

// A mount path without its leading "/".
std::string Bare(const std::string& path) { return path.empty() ? path : path.substr(1); }

std::string Missing(int id) { return "Stream ID: " + std::to_string(id) + " does not exist."; }

// Only web addresses become links: an encoder chooses the text.
std::string WebsiteLink(const std::string& address) {
  const std::string target = UrlFixer(address);
  std::string scheme = target.substr(0, target.find("://"));
  tolower(scheme);
  if (scheme != "http" && scheme != "https") {
    return Utf8(address);
  }
  return "<a href=\"" + html_encode(target) + "\">" + Utf8(address) + "</a>";
}

} // namespace

std::string WebPanel::create_mount_stats(int id) {
  auto mount = MountList::GetMount(id);
  if (!mount) {
    return Missing(id);
  }
  const Mount::MountDescription description = mount->GetMountDescription();
  const Mount::MountStatistics statistics = mount->GetMountStatistics();

  std::ostringstream out;
  out << "<table class=\"tableView\">";
  std::string status = html_encode(Bare(description.address)) + " is ";
  if (statistics.connected) {
    status += std::string("online and currently ") + (description.is_public ? "public" : "private");
  } else {
    status += "offline";
  }
  Row(out, "Stream Status:", status);
  Row(out, "Name:", Utf8(description.name));
  Row(out, "Website:", WebsiteLink(description.url));
  Row(out, "Genre:", Utf8(description.genre));
  Row(out, "Content Type:", html_encode(description.content_type));
  std::string bitrate = DataSizeToString(statistics.bitrate, true);
  if (!description.bitrate.empty()) {
    bitrate += " (" + html_encode(description.bitrate) + ")";
  }
  Row(out, "Bitrate:", bitrate);
  std::string listeners = tostringlocal(statistics.receiver_size);
  if (statistics.max_receivers > 0) {
    listeners += " of " + tostringlocal(statistics.max_receivers);
  }
  listeners += " (" + tostringlocal(statistics.unique_receivers) + " Unique)";
  Row(out, "Listeners:", listeners);
  Row(out, "Now Playing:", Utf8(statistics.metadata->song));
  out << "</table>";
  return out.str();
}

std::string WebPanel::create_mount_last_played(int id) {
  auto mount = MountList::GetMount(id);
  if (!mount) {
    return Missing(id);
  }
  const auto history = mount->GetSongHistory();
  std::ostringstream out;
  out << "<table class=\"tableView\">";
  if (history.empty()) {
    out << "<tr class=\"tableViewCol\"><td>There is currently no song history.</td></tr>";
  } else {
    out << "<tr class=\"tableViewHead\"><td colspan=\"2\">Last " << history.size()
        << " tracks played on " << html_encode(Bare(mount->Address())) << "</td></tr>";
    for (const auto& [replaced, song] : history) {
      const double age = difftime(created, replaced);
      const auto seconds = static_cast<std::uint64_t>(age > 0 ? age : 0);
      Row(out, TimeToString(seconds, false) + " ago", Utf8(song->song));
    }
  }
  out << "</table>";
  return out.str();
}
