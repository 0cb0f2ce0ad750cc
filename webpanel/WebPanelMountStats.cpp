// One mount described: its statistics table (with the administrator's actions), the songs it
// played and its listings in stream directories.

#include <ctime>
#include <memory>
#include <sstream>
#include <string>

#include "core/Config.h"
#include "core/OSTools.h"
#include "directory/Publication.h"
#include "directory/YellowPage.h"
#include "packet/Buffer.h"
#include "server/Request.h"
#include "stream/Mount.h"
#include "stream/MountList.h"
#include "stream/PullSource.h"
#include "webpanel/WebPanel.h"

namespace {

std::string Utf8(const std::string& text) { return html_encode(latin1_to_utf8(text, true)); }

void Row(std::ostream& out, const std::string& label, const std::string& value) {
  out << "<tr class=\"tableViewCol\"><td class=\"tableViewIndex\">" << label << "</td><td>" << value
      << "</td></tr>";
}

// A mount path without its leading "/".
std::string Bare(const std::string& path) { return path.empty() ? path : path.substr(1); }

constexpr const char* kDisabledKey = "Disabled";

std::string SubmitButton(const char* label) {
  return "<input type=\"submit\" name=\"action\" value=\"" + std::string(label) + "\" />";
}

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

std::string WebPanel::create_mount_stats(int id, bool admin) {
  auto mount = MountList::GetMount(id);
  if (!mount) {
    return Missing(id);
  }
  if (admin && same_site_request()) {
    apply_mount_action(mount, request->GetFormField("action"));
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
  if (admin) {
    Row(out, "Tune-Ins:",
        tostringlocal(statistics.tune_ins) + " (5 mins: " + tostringlocal(statistics.ex_tune_ins) +
            ")");
    Row(out, "Average Listening Time (TSL):", TimeToString(statistics.avg_connect_time, true));
    Row(out, "Average Quarter Hour (AQH):", tostringlocal(statistics.avg_quarter_hour));
  }
  Row(out, "Now Playing:", Utf8(statistics.metadata->song));
  if (admin && request->GetQuery("rmd") == "y" && !statistics.metadata->raw.empty()) {
    std::string raw;
    bytes_to_hex(statistics.metadata->raw.data(), statistics.metadata->raw.size(), raw);
    Row(out, "Raw Metadata:", raw);
  }
  // No mount keeps a packet buffer of its own ("rpb"), so there is nothing more to show.
  if (admin) {
    out << "<tr class=\"tableViewCol\"><td colspan=\"2\"><form method=\"POST\">";
    if (statistics.connected) {
      out << SubmitButton("Kick");
    }
    out << SubmitButton(statistics.running ? "Disable" : "Enable") << SubmitButton("Reset Stats")
        << "</form></td></tr>";
  }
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

std::string WebPanel::create_publication_list(int id) {
  auto mount = MountList::GetMount(id);
  if (!mount) {
    return "Stream ID: " + std::to_string(id) + " was not found.";
  }
  auto publication = mount->GetPublication();
  const auto entries =
      publication ? publication->GetPublicationDetails() : std::list<Publication::Entry>();
  std::ostringstream out;
  out << "<table class=\"tableView\">";
  if (entries.empty()) {
    out << "<tr class=\"tableViewCol\"><td colspan=\"3\">No directories are available.</td></tr>"
        << "</table>";
    return out.str();
  }
  out << "<tr class=\"tableViewHead\"><td>Address</td><td>Listed</td><td>Last Touch Attempt</td>"
         "<td>Touch Interval</td><td>Messages</td></tr>";
  for (const auto& [address, entry] : entries) {
    const double age = difftime(created, entry->LastTouchTime());
    const auto interval = entry->Interval();
    // A directory address may carry the account the server logs in with.
    out << "<tr class=\"tableViewCol\"><td class=\"tableViewIndex\">"
        << html_encode(PullSource::RedactAddress(address)) << "</td><td>"
        << (entry->Listed() ? "Yes" : "No") << "</td><td>"
        << TimeToString(static_cast<std::uint64_t>(age > 0 ? age : 0), false) << "</td><td>"
        << TimeToString(static_cast<std::uint64_t>(interval > 0 ? interval : 0), false)
        << "</td><td>" << html_encode(entry->Status()) << "</td></tr>";
  }
  out << "</table>";
  return out.str();
}

void WebPanel::apply_mount_action(const std::shared_ptr<Mount>& mount, const std::string& action) {
  if (action == "Kick") {
    mount->Kick();
    return;
  }
  if (action == "Reset Stats") {
    mount->ResetStats();
    return;
  }
  auto node = mount->GetConfigNode();
  if (!node) {
    return;
  }
  if (action == "Disable") {
    node->GetChild(kDisabledKey, true)->SetValue(true);
  } else if (action == "Enable") {
    // A mount without the key stays as it is.
    if (node->ChildExists(kDisabledKey)) {
      node->GetChild(kDisabledKey)->SetValue("");
    }
  }
}
