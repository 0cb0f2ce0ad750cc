// The streams table of the home page: one row per connected public mount with its play link,
// name, current song, genre and listeners.

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/OSTools.h"
#include "packet/Buffer.h"
#include "server/Request.h"
#include "stream/Mount.h"
#include "stream/MountList.h"
#include "webpanel/WebPanel.h"

namespace {

constexpr int kPublicColumns = 5;
constexpr int kSectionColumns = 9;
constexpr std::uint32_t kNameWidth = 90;
constexpr std::uint32_t kSongWidth = 90;
constexpr std::uint32_t kGenreWidth = 30;
constexpr const char* kPlayImage =
    "<img src=\"/images/play.png\" width=\"20\" height=\"20\" alt=\"Play\" "
    "style=\"margin-left: 5px; margin-right: 5px; vertical-align: middle;\" />";

std::string Shown(const std::string& text, std::uint32_t width) {
  return html_encode(welips(latin1_to_utf8(text, true), width));
}

// The type attribute of a play link: the content type and, when the song names one, the codec.
std::string PlayType(const Mount::MountDescription& description, const METADATA& song) {
  std::string type = html_encode(description.content_type);
  if (!song.codec.empty()) {
    std::string codec = song.codec;
    tolower(codec);
    type += html_encode("; codecs=\"" + html_encode(codec) + "\"");
  }
  return type;
}

void StreamRow(std::ostream& out, const Mount::MountDescription& description,
               const Mount::MountStatistics& statistics) {
  const METADATA& song = *statistics.metadata;
  out << "<tr class=\"tableViewCol\" id=\"internalStation" << description.id << "\">"
      << "<td class=\"tableViewIndex\" colspan=\"2\">"
      << "<a href=\"/sbin/tunein.pls?mnt=" << UrlEncode(description.address) << "\" id=\""
      << html_encode(description.address) << "\" type=\"" << PlayType(description, song) << "\">"
      << kPlayImage << "</a><span class=\"stationDetails\"><a class=\"streamName\" href=\"/view/"
      << description.id << "/\">" << Shown(description.name, kNameWidth) << "</a></span></td>"
      << "<td class=\"metaSong\">" << Shown(song.song, kSongWidth) << "</td>"
      << "<td class=\"genreBitrate\">" << Shown(description.genre, kGenreWidth) << "</td>"
      << "<td class=\"receiversCount\" style=\"white-space: nowrap;\">" << statistics.receiver_size;
  if (statistics.max_receivers > 0) {
    out << "/" << statistics.max_receivers;
  }
  out << " (" << statistics.unique_receivers << " unique)</td></tr>";
}

// A mount that lost its source or stopped between the list and its snapshot.
void Section(std::ostream& out, const char* title, const char* row_class,
             const std::vector<std::pair<Mount::MountDescription, Mount::MountStatistics>>& rows) {
  if (rows.empty()) {
    return;
  }
  out << "<tr class=\"tableViewHead\"><td colspan=\"" << kSectionColumns << "\">" << title
      << "</td></tr>";
  for (const auto& [description, statistics] : rows) {
    out << "<tr class=\"" << row_class << "\"><td class=\"tableViewIndex\" colspan=\"2\">"
        << "<a href=\"/view/" << description.id << "\">" << html_encode(description.address)
        << "</a></td><td colspan=\"5\">" << html_encode(description.source_ip) << "</td><td>"
        << DataSizeToString(statistics.bytes_received, false) << "</td><td>"
        << DataSizeToString(statistics.bytes_sent, false) << "</td></tr>";
  }
}

} // namespace

std::string WebPanel::create_overall_stats() {
  show_player = request->GetQuery("lp").empty();
  const auto mounts = MountList::GetAllMounts(true);
  const char* hidden = " style=\"display: none;\"";

  std::ostringstream out;
  out << "<table class=\"tableView\">";
  out << "<tr class=\"tableViewHead\"" << (mounts.empty() ? hidden : "")
      << "><td colspan=\"2\">Name</td><td>Playing</td><td>Genre</td><td>Listeners</td></tr>";
  out << "<tr id=\"tableViewNone\" class=\"tableViewCol\"" << (mounts.empty() ? "" : hidden)
      << "><td colspan=\"" << kPublicColumns << "\">No streams are available.</td></tr>";

  std::vector<std::pair<Mount::MountDescription, Mount::MountStatistics>> inactive;
  std::vector<std::pair<Mount::MountDescription, Mount::MountStatistics>> disabled;
  for (const auto& mount : mounts) {
    Mount::MountDescription description = mount->GetMountDescription();
    Mount::MountStatistics statistics = mount->GetMountStatistics();
    if (statistics.connected) {
      StreamRow(out, description, statistics);
    } else if (statistics.running) {
      inactive.emplace_back(std::move(description), std::move(statistics));
    } else {
      disabled.emplace_back(std::move(description), std::move(statistics));
    }
  }
  Section(out, "Inactive Mounts", "tableViewCol", inactive);
  Section(out, "Disabled Mounts", "tableViewColDisabled", disabled);
  out << "</table>";
  return out.str();
}
