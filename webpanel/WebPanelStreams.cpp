// The streams table in its two views: the home page's table of connected public mounts, kept
// current in the browser by the live-refresh script, and the administration view with traffic
// columns, inactive and disabled sections, totals and the mount actions form.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/Config.h"
#include "core/OSTools.h"
#include "packet/Buffer.h"
#include "server/Request.h"
#include "server/UserManagement.h"
#include "stream/Mount.h"
#include "stream/MountList.h"
#include "webpanel/WebPanel.h"

namespace {

// Each view's count is the sum of its header cells, with Name spanning two: 2+3 here for Playing,
// Genre and Listeners, 2+7 in the administration view. Full-width rows use these as their colspan,
// so a column added to a row changes the count too.
constexpr int kPublicColumns = 5;
constexpr int kAdminColumns = 9;
constexpr std::uint32_t kNameWidth = 90;
constexpr std::uint32_t kSongWidth = 90;
constexpr std::uint32_t kGenreWidth = 30;
constexpr std::uint32_t kAdminWidth = 30;
constexpr const char* kPlayImage =
    "<img src=\"/images/play.png\" width=\"20\" height=\"20\" alt=\"Play\" "
    "style=\"margin-left: 5px; margin-right: 5px; vertical-align: middle;\" />";
// Starts with a blank because it is put straight after a tag's name or last attribute.
constexpr const char* kHidden = " style=\"display: none;\"";
// One id for every row's box; create_master_check() gets the same one, which ties the master box
// to the rows.
constexpr const char* kGroupId = "select_check";
constexpr const char* kCreateForm = "<input type=\"text\" name=\"addr\" /> "
                                    "<input type=\"submit\" name=\"action\" value=\"Create\" />";

// The text is converted before it is cut, so the width applies to the converted text.
Html Shown(const std::string& text, std::uint32_t width) {
  return Html() << welips(latin1_to_utf8(text, true), width);
}

// The type attribute of a play link: the content type and, when the song names one, the codec.
Html PlayType(const Mount::MountDescription& description, const METADATA& song) {
  std::string type = description.content_type;
  if (!song.codec.empty()) {
    // The song is const, so a copy is lower-cased. Content type "audio/ogg" with codec "Opus"
    // gives audio/ogg; codecs="opus".
    std::string codec = song.codec;
    tolower(codec);
    type += "; codecs=\"" + codec + "\"";
  }
  return Html() << type;
}

// Three listeners, two of them unique, show as "3/10 (2 unique)" under a limit of 10, and as "3 (2
// unique)" when the limit is zero or negative.
void ListenerCount(Html& out, const Mount::MountStatistics& statistics) {
  out << statistics.receiver_size;
  if (statistics.max_receivers > 0) {
    out << "/" << statistics.max_receivers;
  }
  out << " (" << statistics.unique_receivers << " unique)";
}

using Snapshot = std::pair<Mount::MountDescription, Mount::MountStatistics>;

// What the connected mounts of the administration view add up to.
struct Totals {
  std::uint64_t listeners = 0;
  std::uint64_t unique = 0;
  std::uint64_t bitrate = 0;
  std::uint64_t received = 0;
  std::uint64_t sent = 0;
};

// The box is named by the mount's address, the same name Ticked() looks up in the posted form; the
// two must change together.
Html RowCheckBox(WebPanel& panel, const std::string& path, const Html& style) {
  WebPanel::FormFieldDescription box;
  box.type = WebPanel::FieldType::CHECKBOX;
  box.name = path;
  box.id = kGroupId;
  box.style = style;
  return panel.create_form_field(box);
}

// The address of a mount's stream page in the view.
Html StreamPage(bool admin) { return admin ? Html("/admin/stream/") : Html("/view/"); }

// Draws one connected mount. Both views share the name, song and listener cells; the
// administration view adds the source's IP and three traffic cells and puts the connect time where
// the public view has the genre. The cells must add up to the view's column count.
Html StreamRow(WebPanel& panel, const Mount::MountDescription& description,
               const Mount::MountStatistics& statistics, bool admin) {
  // A reference into the caller's snapshot: the statistics must hold metadata and outlive this
  // call.
  const METADATA& song = *statistics.metadata;
  Html out = "<tr class=\"tableViewCol\" id=\"internalStation";
  out << description.id << "\"><td class=\"tableViewIndex\" colspan=\"2\">";
  if (admin) {
    out << RowCheckBox(panel, description.address, "vertical-align: middle;");
  }
  // The address is URL-encoded only inside the query; the id carries it as it is. The visible
  // label is the address in the administration view and the station's name in the public one.
  out << "<a href=\"/sbin/tunein.pls?mnt=" << UrlEncode(description.address) << "\" id=\""
      << description.address << "\" type=\"" << PlayType(description, song) << "\">" << kPlayImage
      << "</a><span class=\"stationDetails\"><a class=\"streamName\" href=\"" << StreamPage(admin)
      << description.id << "/\">"
      << (admin ? Html() << welips(description.address, kAdminWidth)
                : Shown(description.name, kNameWidth))
      << "</a></span></td>";
  if (admin) {
    out << "<td>" << description.source_ip << "</td>";
  }
  out << "<td class=\"metaSong\">" << Shown(song.song, admin ? kAdminWidth : kSongWidth) << "</td>"
      << "<td class=\"genreBitrate\">";
  if (admin) {
    const double age = difftime(panel.created, description.connect_time);
    // A source that connected after the page was created gives a negative age, say -2, and
    // converting a negative double to an unsigned type is undefined; such an age counts as 0.
    out << TimeToString(static_cast<std::uint64_t>(age > 0 ? age : 0));
  } else {
    out << Shown(description.genre, kGenreWidth);
  }
  out << "</td><td class=\"receiversCount\" style=\"white-space: nowrap;\">";
  ListenerCount(out, statistics);
  out << "</td>";
  if (admin) {
    out << "<td>" << DataSizeToString(statistics.bitrate, true) << "</td><td>"
        << DataSizeToString(statistics.bytes_received, false) << "</td><td>"
        << DataSizeToString(statistics.bytes_sent, false) << "</td>";
  }
  out << "</tr>";
  return out;
}

// A mount that lost its source or stopped between the list and its snapshot.
Html MountSection(WebPanel& panel, const Html& title, const Html& row_class,
                  const std::vector<Snapshot>& rows, bool admin) {
  Html out;
  // Without rows the heading is left out as well.
  if (rows.empty()) {
    return out;
  }
  out << "<tr class=\"tableViewHead\"><td colspan=\"" << kAdminColumns << "\">" << title
      << "</td></tr>";
  for (const auto& [description, statistics] : rows) {
    // The cells span 2+5+1+1 columns, which makes the nine of the administration table.
    out << "<tr class=\"" << row_class << "\"><td class=\"tableViewIndex\" colspan=\"2\">";
    if (admin) {
      out << RowCheckBox(panel, description.address, Html());
    }
    out << "<a href=\"" << StreamPage(admin) << description.id << "\">" << description.address
        << "</a></td><td colspan=\"5\">" << description.source_ip << "</td><td>"
        << DataSizeToString(statistics.bytes_received, false) << "</td><td>"
        << DataSizeToString(statistics.bytes_sent, false) << "</td></tr>";
  }
  return out;
}

// The mounts whose box the posted form ticked.
std::vector<std::shared_ptr<Mount>> Ticked(const Request& request,
                                           const std::vector<std::shared_ptr<Mount>>& mounts) {
  std::vector<std::shared_ptr<Mount>> ticked;
  // Walks the given mounts rather than the posted names, so a posted address that is not among
  // them has no effect. An absent or empty field counts as not ticked.
  for (const auto& mount : mounts) {
    if (!request.GetFormField(mount->Address()).empty()) {
      ticked.push_back(mount);
    }
  }
  return ticked;
}

} // namespace

bool WebPanel::create_mount(const Action&, const FormContext&) {
  std::string address = request->GetFormField("addr");
  if (!address.empty()) {
    // "live" becomes "/live"; an address that already starts with a slash stays as typed.
    if (address[0] != '/') {
      address.insert(0, "/");
    }
    auto mount = std::make_shared<Mount>(address, -1, std::make_shared<ConfigNode>());
    MountList::Add(mount);
    // The list was filled before this mount existed; create_overall_stats() copies it after the
    // action, so the new mount shows in the same answer.
    visible_mounts = MountList::GetAllMounts(false);
    // An account made on the new mount next is written at once: so is the mount, before it.
    if (MountList::GetMount(address, "", "") == mount) {
      // Reached only when the lookup by address returns this very object. If another mount answers
      // to the address, nothing is saved.
      save_configuration_now();
    }
  }
  return false;
}

// Removes the ticked mounts, saves the configuration and the users, then adds a notice for each
// freed path that a left-out group will take. The order matters: save_configuration_now()
// overwrites form_notice, so it has to run before the notices are appended.
bool WebPanel::delete_mounts(const Action&, const FormContext&) {
  for (const auto& mount : Ticked(*request, visible_mounts)) {
    MountList::Remove(mount);
    // Keeps the object alive for the address comparison below, and tells create_overall_stats()
    // which mounts to skip, since visible_mounts still holds them.
    removed_mounts.push_back(mount);
  }
  if (!removed_mounts.empty()) {
    save_configuration_now();
    // The rights on the deleted mounts went with them.
    UserList::Serialize();
  }
  // A group left out for a deleted mount's path makes the mount of that path next, with its
  // own settings (Auth, say): the page says which.
  const std::vector<MountList::LeftOutGroup> left_out = MountList::LeftOut();
  for (const auto& mount : removed_mounts) {
    const auto next = std::find_if(left_out.begin(), left_out.end(), [&](const auto& group) {
      return group.path == mount->Address() &&
             group.why == MountList::LeftOutGroup::Why::PATH_FREED;
    });
    if (next != left_out.end()) {
      // A copy, because printable_filter() changes its argument in place and the group is const.
      std::string path = next->path;
      printable_filter(path);
      // Appended, so that a failed save's notice and those of several deleted mounts all stay,
      // parted by blanks.
      form_notice += std::string(form_notice.empty() ? "" : " ") + "Source group " + next->number +
                     " gives " + path + " too: at the next reload or start it makes the mount " +
                     path + ", with its own settings.";
    }
  }
  return false;
}

// Passes the action's name on unchanged; what each name does is decided in apply_mount_action().
bool WebPanel::act_on_ticked_mounts(const Action& action, const FormContext&) {
  for (const auto& mount : Ticked(*request, visible_mounts)) {
    apply_mount_action(mount, action.name);
  }
  return false;
}

// Picks the view, carries out a posted action, then draws the table from the mounts as the action
// left them. Connected mounts become rows at once, while the others are collected and follow in
// their own sections, with the totals last.
Html WebPanel::create_overall_stats() {
  const bool administrator = this->administrator();
  // An admin path alone is not enough: a user who is no administrator and has fewer than two
  // visible mounts gets the public table, and no form action is carried out here.
  const bool admin = request->Path().find("admin") != std::string::npos &&
                     (visible_mounts.size() >= 2 || administrator);
  if (admin) {
    // Has to come before the list is copied and the notice drawn, as the action may change
    // visible_mounts, removed_mounts and form_notice.
    carry_out(Form::STREAMS, {});
  }
  const std::vector<std::shared_ptr<Mount>> mounts =
      admin ? visible_mounts : MountList::GetAllMounts(true);

  // The page's scripts first: its head is complete before its body.
  Html master_check;
  Html add_mount;
  if (admin) {
    master_check = create_master_check("master_select_check", kGroupId);
    // With no mounts the create form stands openly in the table's last row instead, so no query is
    // needed.
    if (administrator && !mounts.empty()) {
      add_mount = create_action_query("mount_actions", "Add", kCreateForm);
    }
  } else {
    // Any non-empty "lp" in the query turns the player off. get_page_header() reads show_player
    // and head_extra, so this function must run before the header is built.
    show_player = request->GetQuery("lp").empty();
    head_extra << "<script type=\"text/javascript\">var PLAYER_SHOWN = "
               << (show_player ? Html("true") : Html("false"))
               << ";</script>\n"
               // Texts from the export are set with .text() and attributes with .attr(), so no
               // value of the document is ever read as markup (streams-refresh.js).
               << "<script type=\"text/javascript\" src=\"/scripts/jquery.min.js\"></script>\n"
               << "<script type=\"text/javascript\">\n"
               << FileMarkup("streams-refresh.js") << "</script>\n";
  }
  const int columns = admin ? kAdminColumns : kPublicColumns;

  Html out;
  if (admin) {
    out << "<form method=\"POST\">";
  }
  out << "<table class=\"tableView\">";
  if (!form_notice.empty()) {
    out << "<tr class=\"tableViewCol\"><td colspan=\"" << columns << "\" id=\"formNotice\"><b>"
        << form_notice << "</b></td></tr>";
  }
  // This heading and the "No streams" row below are both always written, with opposite conditions,
  // so exactly one of them is visible when the page loads.
  out << "<tr class=\"tableViewHead\"" << (mounts.empty() ? Html(kHidden) : Html())
      << "><td colspan=\"2\">";
  if (admin) {
    out << master_check
        << "Name</td><td>Last IP</td><td>Playing</td><td>Connect Time</td><td>Listeners</td>"
           "<td>Bitrate</td><td>Bytes Received</td><td>Bytes Sent</td></tr>";
  } else {
    out << "Name</td><td>Playing</td><td>Genre</td><td>Listeners</td></tr>";
  }
  out << "<tr id=\"tableViewNone\" class=\"tableViewCol\""
      << (mounts.empty() ? Html() : Html(kHidden)) << "><td colspan=\"" << columns
      << "\">No streams are available.</td></tr>";

  std::vector<Snapshot> inactive;
  std::vector<Snapshot> disabled;
  Totals totals;
  for (const auto& mount : mounts) {
    // A mount deleted by this very request is still in the copied list.
    if (std::find(removed_mounts.begin(), removed_mounts.end(), mount) != removed_mounts.end()) {
      continue;
    }
    Mount::MountDescription description = mount->GetMountDescription();
    // Row and totals use this one snapshot, so the sums agree with the rows even if listeners come
    // and go meanwhile.
    Mount::MountStatistics statistics = mount->GetMountStatistics();
    if (statistics.connected) {
      out << StreamRow(*this, description, statistics, admin);
      totals.listeners += statistics.receiver_size;
      totals.unique += statistics.unique_receivers;
      totals.bitrate += statistics.bitrate;
      totals.received += statistics.bytes_received;
      totals.sent += statistics.bytes_sent;
    } else if (statistics.running) {
      // Held back until the loop ends, so that connected mounts come first whatever the list's
      // order. Connected is tested before running, so a mount lands in one group only.
      inactive.emplace_back(std::move(description), std::move(statistics));
    } else {
      disabled.emplace_back(std::move(description), std::move(statistics));
    }
  }
  out << MountSection(*this, "Inactive Mounts", "tableViewCol", inactive, admin);
  out << MountSection(*this, "Disabled Mounts", "tableViewColDisabled", disabled, admin);

  if (admin && !mounts.empty()) {
    // Four columns here and one for the label put the listener total in the sixth column, under
    // Listeners, with the three traffic sums after it.
    out << "<tr class=\"tableViewCol\"><td id=\"mount_actions\" colspan=\"4\">";
    // The buttons share the field name "action"; the label is the value posted, so renaming a
    // button changes the action asked for.
    for (const char* label : {"Kick", "Disable", "Enable"}) {
      out << create_form_field(FieldType::SUBMIT, "action", label, true, Html());
    }
    if (administrator) {
      out << " " << add_mount
          << create_form_field(FieldType::SUBMIT, "action", "Delete", true, Html());
    }
    out << "</td><td style=\"text-align: right;\"><b>Totals:</b></td><td><b>"
        << tostringlocal(totals.listeners);
    // A sum of each mount's own unique count, not compared across mounts. It is left out when
    // equal: 5 and 5 show as "5", 5 and 4 as "5 (4 unique)".
    if (totals.unique != totals.listeners) {
      out << " (" << tostringlocal(totals.unique) << " unique)";
    }
    out << "</b></td><td><b>" << DataSizeToString(totals.bitrate, true) << "</b></td><td><b>"
        << DataSizeToString(totals.received, false) << "</b></td><td><b>"
        << DataSizeToString(totals.sent, false) << "</b></td></tr>";
  } else if (admin && administrator) {
    // Keeps a way to create the first mount when there are no rows to act on and no totals to
    // show.
    out << "<tr class=\"tableViewCol\"><td colspan=\"" << kAdminColumns << "\">" << kCreateForm
        << "</td></tr>";
  }
  out << "</table>";
  // Closes the form opened before the table, under the same condition.
  if (admin) {
    out << "</form>";
  }
  return out;
}
