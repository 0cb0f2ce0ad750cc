// One mount described: its statistics table (with the administrator's actions), the songs it
// played and its listings in stream directories.

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "core/Config.h"
#include "core/OSTools.h"
#include "directory/Publication.h"
#include "directory/YellowPage.h"
#include "outgoing/API.h"
#include "packet/Buffer.h"
#include "server/Request.h"
#include "stream/Mount.h"
#include "stream/MountList.h"
#include "stream/PullSource.h"
#include "webpanel/WebPanel.h"

namespace {

// Names, genres, song titles and website texts pass through this helper, so the conversion from
// Latin-1 to UTF-8 is the same in all the tables here.
Html Utf8(const std::string& text) { return Html() << latin1_to_utf8(text, true); }

// Both cells are taken as finished Html, so callers turn plain text into Html first, through Utf8
// or an empty Html.
void Row(Html& out, const Html& label, const Html& value) {
  out << "<tr class=\"tableViewCol\"><td class=\"tableViewIndex\">" << label << "</td><td>" << value
      << "</td></tr>";
}

// A mount path without its leading "/".
std::string Bare(const std::string& path) { return path.empty() ? path : path.substr(1); }

constexpr const char* kDisabledKey = "Disabled";

// The label is also the value posted as "action", and apply_mount_action compares that text; a
// renamed button would no longer reach its branch.
Html SubmitButton(const Html& label) {
  return Html("<input type=\"submit\" name=\"action\" value=\"") << label << "\" />";
}

Html Missing(int id) { return Html("Stream ID: ") << id << " does not exist."; }

// Only web addresses become links: an encoder chooses the text.
Html WebsiteLink(const std::string& address) {
  // The scheme is tested on the fixed address, and that same string goes into the link, so what
  // was checked is what the browser opens. The visible text stays as the encoder sent it.
  const std::string target = UrlFixer(address);
  std::string scheme = target.substr(0, target.find("://"));
  tolower(scheme);
  if (scheme != "http" && scheme != "https") {
    return Utf8(address);
  }
  return Html("<a href=\"") << target << "\">" << Utf8(address) << "</a>";
}

// A row for each of the mount's notification addresses that stopped answering: which calls go
// there, since when and why, and the calls lost since.
void NotificationRows(Html& out, Mount& mount, time_t now) {
  const std::string add = mount.NotifyListenerAdd();
  const std::string remove = mount.NotifyListenerRemove();
  // Stays empty both when the mount has no such address and when OutageOf reports no outage for
  // it, so the tests below need not tell the two apart.
  std::optional<API::Outage> add_outage;
  if (!add.empty()) {
    add_outage = API::OutageOf(add);
  }
  std::optional<API::Outage> remove_outage;
  if (!remove.empty()) {
    remove_outage = API::OutageOf(remove);
  }
  // When both calls go to the same place, one row names both and takes its time, reason and counts
  // from the listener_add outage; the second row is then left out.
  const bool shared = add_outage && remove_outage && add_outage->where == remove_outage->where;
  const auto row = [&](const API::Outage& outage, const Html& calls) {
    // The formatted time takes 19 characters and the closing zero, so 32 bytes are enough.
    // localtime_r fills the local struct instead of the shared one that localtime uses.
    char stamp[32] = "";
    struct tm parts {};
    localtime_r(&outage.since, &parts);
    std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &parts);
    const double age = difftime(now, outage.since);
    // An outage that began after the page's own time would give a negative age. It is shown as 0,
    // because casting a negative double to an unsigned type is undefined.
    Row(out, "Notification:",
        Html() << outage.where << " (" << calls << ") is not answering since " << std::string(stamp)
               << " (" << TimeToString(static_cast<std::uint64_t>(age > 0 ? age : 0), false)
               << "): " << outage.why << "; " << outage.failed << " calls failed, "
               << outage.dropped << " dropped");
  };
  if (add_outage) {
    row(*add_outage, shared ? Html("listener_add, listener_remove") : Html("listener_add"));
  }
  if (remove_outage && !shared) {
    row(*remove_outage, Html("listener_remove"));
  }
}

} // namespace

Html WebPanel::create_mount_stats(int id, bool admin) {
  auto mount = MountList::GetMount(id);
  if (!mount) {
    return Missing(id);
  }
  // The action runs before the description and statistics are fetched, so the page shows the mount
  // as the action left it. Without the admin flag, no posted action is carried out here.
  if (admin) {
    carry_out(Form::MOUNT_STATS, {id, mount, nullptr});
  }
  const Mount::MountDescription description = mount->GetMountDescription();
  const Mount::MountStatistics statistics = mount->GetMountStatistics();

  Html out = "<table class=\"tableView\">";
  Html status;
  status << Bare(description.address) << " is ";
  // Public or private is named only while the mount is connected; an offline mount shows just
  // "offline".
  if (statistics.connected) {
    status << "online and currently " << (description.is_public ? Html("public") : Html("private"));
  } else {
    status << "offline";
  }
  Row(out, "Stream Status:", status);
  if (admin) {
    NotificationRows(out, *mount, created);
  }
  Row(out, "Name:", Utf8(description.name));
  Row(out, "Website:", WebsiteLink(description.url));
  Row(out, "Genre:", Utf8(description.genre));
  Row(out, "Content Type:", Html() << description.content_type);
  Html bitrate;
  bitrate << DataSizeToString(statistics.bitrate, true);
  if (!description.bitrate.empty()) {
    bitrate << " (" << description.bitrate << ")";
  }
  Row(out, "Bitrate:", bitrate);
  Html listeners;
  listeners << tostringlocal(statistics.receiver_size);
  // A limit of 0 or less is not printed: the row reads "12 of 100 (9 Unique)" with a limit of 100
  // and "12 (9 Unique)" without one.
  if (statistics.max_receivers > 0) {
    listeners << " of " << tostringlocal(statistics.max_receivers);
  }
  listeners << " (" << tostringlocal(statistics.unique_receivers) << " Unique)";
  Row(out, "Listeners:", listeners);
  if (admin) {
    Row(out, "Tune-Ins:",
        Html() << tostringlocal(statistics.tune_ins)
               << " (5 mins: " << tostringlocal(statistics.ex_tune_ins) << ")");
    Row(out,
        "Average Listening Time (TSL):", Html() << TimeToString(statistics.avg_connect_time, true));
    Row(out, "Average Quarter Hour (AQH):", Html() << tostringlocal(statistics.avg_quarter_hour));
  }
  Row(out, "Now Playing:", Utf8(statistics.metadata->song));
  // The raw bytes are shown only on request, with "rmd=y" in the address, and in hex because they
  // need not be printable text.
  if (admin && request->GetQuery("rmd") == "y" && !statistics.metadata->raw.empty()) {
    std::string raw;
    bytes_to_hex(statistics.metadata->raw.data(), statistics.metadata->raw.size(), raw);
    Row(out, "Raw Metadata:", Html() << raw);
  }
  // No mount keeps a packet buffer of its own ("rpb"), so there is nothing more to show.
  if (admin) {
    // The form names no target, so the browser posts it back to the address of this page and the
    // action meets the same mount id.
    out << "<tr class=\"tableViewCol\"><td colspan=\"2\"><form method=\"POST\">";
    if (statistics.connected) {
      out << SubmitButton("Kick");
    }
    // The button offers the opposite of the present state, taken from the statistics read after
    // the action, so a click on "Disable" can bring back a page that offers "Enable".
    out << SubmitButton(statistics.running ? Html("Disable") : Html("Enable"))
        << SubmitButton("Reset Stats") << "</form></td></tr>";
  }
  out << "</table>";
  return out;
}

Html WebPanel::create_mount_last_played(int id) {
  auto mount = MountList::GetMount(id);
  if (!mount) {
    return Missing(id);
  }
  const auto history = mount->GetSongHistory();
  Html out = "<table class=\"tableView\">";
  if (history.empty()) {
    out << "<tr class=\"tableViewCol\"><td>There is currently no song history.</td></tr>";
  } else {
    out << "<tr class=\"tableViewHead\"><td colspan=\"2\">Last " << history.size()
        << " tracks played on " << Bare(mount->Address()) << "</td></tr>";
    for (const auto& [replaced, song] : history) {
      // Ages are measured against the panel's own time, so all rows share one reference; a time
      // later than that counts as 0 seconds.
      const double age = difftime(created, replaced);
      const auto seconds = static_cast<std::uint64_t>(age > 0 ? age : 0);
      Row(out, Html() << TimeToString(seconds, false) << " ago", Utf8(song->song));
    }
  }
  out << "</table>";
  return out;
}

Html WebPanel::create_publication_list(int id) {
  auto mount = MountList::GetMount(id);
  if (!mount) {
    return Html("Stream ID: ") << id << " was not found.";
  }
  auto publication = mount->GetPublication();
  // A mount without a publication gets an empty list and so the same message as one whose
  // publication has no entries.
  const auto entries =
      publication ? publication->GetPublicationDetails() : std::list<Publication::Entry>();
  Html out = "<table class=\"tableView\">";
  if (entries.empty()) {
    out << "<tr class=\"tableViewCol\"><td colspan=\"3\">No directories are available.</td></tr>"
        << "</table>";
    return out;
  }
  out << "<tr class=\"tableViewHead\"><td>Address</td><td>Listed</td><td>Last Touch Attempt</td>"
         "<td>Touch Interval</td><td>Messages</td></tr>";
  for (const auto& [address, entry] : entries) {
    const double age = difftime(created, entry->LastTouchTime());
    // The interval gets the same floor of 0 as the age, since both are cast to an unsigned number
    // for TimeToString.
    const auto interval = entry->Interval();
    // A directory address may carry the account the server logs in with.
    out << "<tr class=\"tableViewCol\"><td class=\"tableViewIndex\">"
        << PullSource::RedactAddress(address) << "</td><td>"
        << (entry->Listed() ? Html("Yes") : Html("No")) << "</td><td>"
        << TimeToString(static_cast<std::uint64_t>(age > 0 ? age : 0), false) << "</td><td>"
        << TimeToString(static_cast<std::uint64_t>(interval > 0 ? interval : 0), false)
        << "</td><td>" << entry->Status() << "</td></tr>";
  }
  out << "</table>";
  return out;
}

// The mount comes from the context that create_mount_stats fills in after its own null test.
// apply_mount_action uses the pointer unchecked, so a caller has to supply a mount.
bool WebPanel::act_on_mount(const Action& action, const FormContext& context) {
  apply_mount_action(context.mount, action.name);
  return false;
}

// Kick and Reset Stats act on the mount itself and return before the configuration is needed.
// Disable and Enable change the mount's configuration node, so without one they do nothing, and an
// unknown action is ignored.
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
