// The listener table (kick, ban, reserve and move the ticked listeners) and the detail page of
// one listener connection.

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/Log.h"
#include "core/OSTools.h"
#include "server/Request.h"
#include "server/Socket.h"
#include "server/UserManagement.h"
#include "stream/Mount.h"
#include "stream/MountList.h"
#include "stream/Receiver.h"
#include "stream/ReceiverList.h"
#include "webpanel/PanelRows.h"
#include "webpanel/WebPanel.h"

namespace {

using panelrows::LabelRow;
using panelrows::RowBox;

// The session keeps the last sort key under this name, so the table stays in the chosen order when
// it is opened again or a form is posted without "s" in the query.
constexpr const char* kSortVariable = "admin_listener_table_sort";
constexpr const char* kInlineSpan = "display:inline-block; vertical-align: middle;";
// The limit handed to welips for the User-Agent column; the detail page prints the same header
// without it.
constexpr std::uint32_t kAgentWidth = 60;
constexpr std::size_t kMoveBoxMinimum = 3; // the "-- Select Mount --" option and two mounts

// A receiver can be without a request, so the pointer is tested and an empty string stands in. The
// sort orders and the table rows can then call this without a test of their own.
std::string Agent(const std::shared_ptr<Receiver>& receiver) {
  auto request = receiver->GetRequest();
  return request ? request->GetHeader("User-Agent") : std::string();
}

std::string UserName(const std::shared_ptr<Receiver>& receiver) {
  auto request = receiver->GetRequest();
  return request ? request->User() : std::string();
}

// The result is unsigned, so a start time later than now has to be caught before the subtraction:
// now 100 and then 130 give 0, where a plain cast of -30 would give a huge number of seconds.
std::uint64_t SecondsSince(time_t now, time_t then) {
  return now > then ? static_cast<std::uint64_t>(now - then) : 0;
}

// Adds one ban or reserve entry where this panel user's entries go: the table's own mount for
// an Administrator, every managed mount for anyone else.
void PlaceEntry(const WebPanel& panel, int id, const std::shared_ptr<User>& list,
                const std::string& value, User::RequestProperty kind) {
  // An Administrator gets one entry under the id passed in, which is negative when the table
  // covers all visible mounts. Another user who manages mounts 3 and 5 gets two entries with the
  // same value, one under each id, whichever table the form came from; with no visible mounts
  // nothing is added.
  if (panel.user->GetGroup() == User::UserGroup::ADMINISTRATOR) {
    list->AddProperty(id, value, kind);
    return;
  }
  for (const auto& mount : panel.visible_mounts) {
    list->AddProperty(mount->GetID(), value, kind);
  }
}

// "1 listener", "2 listeners".
std::string Counted(int listeners) {
  return std::to_string(listeners) + (listeners == 1 ? " listener" : " listeners");
}

// Compares the pointers, not ids or paths, so the mount must be the very object held in the list.
// A null mount is never managed, which covers receivers whose GetMount returns nothing.
bool Manages(const std::vector<std::shared_ptr<Mount>>& mounts,
             const std::shared_ptr<Mount>& mount) {
  return mount && std::find(mounts.begin(), mounts.end(), mount) != mounts.end();
}

// The order is passed as a type and built here, so each order must be default constructible and a
// strict "comes before" test, as std::sort demands. Rows that compare equal end up in no
// particular order.
template <typename Order> void SortRows(std::vector<WebPanel::ListenerRow>& rows) {
  std::sort(rows.begin(), rows.end(), Order());
}

// Header lines that carry credentials keep their name and lose their value.
std::string WithoutCredentials(const std::string& raw) {
  // The text is handled in two steps: first the target in the request line, then the rest line by
  // line. Everything not masked is copied with its line ends, because the detail page splits the
  // result at "\n".
  std::string out;
  std::size_t start = 0;
  // The request line's target: encoders send their password in a title update's query.
  const std::size_t target = raw.find(' ');
  // The first space counts only if it lies in the first line; otherwise there is no target to mask
  // and the loop below copies from the start.
  if (target != std::string::npos && target < raw.find('\n')) {
    // The target ends at the next space or at the line end, whichever is first. npos is the
    // largest size_t, so min picks the one that was found. For "GET /a?b=c HTTP/1.0" the first
    // space is at 4 - 1 = 3 and the next at 10, which gives a length of 10 - 3 - 1 = 6 characters,
    // "/a?b=c".
    const std::size_t target_end = std::min(raw.find(' ', target + 1), raw.find('\n'));
    const std::size_t length =
        target_end == std::string::npos ? std::string::npos : target_end - target - 1;
    out = raw.substr(0, target + 1) + MaskQueryPass(raw.substr(target + 1, length));
    // The loop goes on right behind the target, so the masked part is not copied a second time in
    // clear. With no end found, the whole text has been handled and the loop does not run.
    start = target_end == std::string::npos ? raw.size() : target_end;
  }
  while (start < raw.size()) {
    std::size_t end = raw.find('\n', start);
    // The end includes the "\n", so each line carries its own line end; a last line without one
    // runs to the end of the text.
    end = end == std::string::npos ? raw.size() : end + 1;
    std::string line = raw.substr(start, end - start);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      // Header names are case-insensitive in HTTP, so the comparison uses a lower-case copy while
      // the output keeps the spelling the client sent.
      tolower(name);
      if (name == "authorization" || name == "proxy-authorization") {
        // The line end is noted before the value is dropped and put back afterwards:
        // "Authorization: Basic abc\r\n" becomes "Authorization: (hidden)\r\n". Without it the
        // next header would run on in the same line.
        const bool feed = !line.empty() && line.back() == '\n';
        const bool carriage = line.size() > 1 && line[line.size() - 2] == '\r';
        line =
            line.substr(0, colon + 1) + " (hidden)" + (carriage ? "\r" : "") + (feed ? "\n" : "");
      }
    }
    out += line;
    start = end;
  }
  return out;
}

} // namespace

bool WebPanel::sort_hostname::operator()(const ListenerRow& a, const ListenerRow& b) const {
  return a.second->GetHostname() < b.second->GetHostname();
}

// Listeners without a user name, or without a request, compare as the empty string and so come
// first.
bool WebPanel::sort_user::operator()(const ListenerRow& a, const ListenerRow& b) const {
  return UserName(a.second) < UserName(b.second);
}

bool WebPanel::sort_useragent::operator()(const ListenerRow& a, const ListenerRow& b) const {
  return Agent(a.second) < Agent(b.second);
}

// The earliest connect time comes first, which puts those who have listened longest at the top.
bool WebPanel::sort_connecttime::operator()(const ListenerRow& a, const ListenerRow& b) const {
  return a.second->ConnectTime() < b.second->ConnectTime();
}

bool WebPanel::sort_datasent::operator()(const ListenerRow& a, const ListenerRow& b) const {
  return a.second->BytesSent() < b.second->BytesSent();
}

bool WebPanel::sort_bitrate::operator()(const ListenerRow& a, const ListenerRow& b) const {
  return a.second->GetBitrate(false) < b.second->GetBitrate(false);
}

// The order used when no other key matches. Listeners are grouped by mount path, then by host name
// within a mount, then by User-Agent, so several connections from one host stay together.
bool WebPanel::sort_mount::operator()(const ListenerRow& a, const ListenerRow& b) const {
  const std::string mount_a = a.first->Address();
  const std::string mount_b = b.first->Address();
  if (mount_a != mount_b) {
    return mount_a < mount_b;
  }
  const std::string host_a = a.second->GetHostname();
  const std::string host_b = b.second->GetHostname();
  if (host_a != host_b) {
    return host_a < host_b;
  }
  return Agent(a.second) < Agent(b.second);
}

// The name of a ticked box is the UUID of its listener, as create_listener_stats writes it, so
// each form field with a value is looked up as a receiver. Other fields, such as the button and
// the mount choice, are meant to find none and drop out at the null test, as does a listener that
// has left since the page was drawn.
std::vector<std::shared_ptr<Receiver>> WebPanel::ticked_listeners() {
  std::vector<std::shared_ptr<Receiver>> ticked;
  for (const std::string& name : request->GetAllFormFields()) {
    if (request->GetFormField(name).empty()) {
      continue;
    }
    auto receiver = ReceiverList::GetReceiver(name);
    // Only listeners of the mounts this user manages.
    if (receiver && (administrator() || Manages(visible_mounts, receiver->GetMount()))) {
      ticked.push_back(std::move(receiver));
    }
  }
  return ticked;
}

bool WebPanel::kick_listeners(const Action&, const FormContext&) {
  for (const auto& receiver : ticked_listeners()) {
    receiver->Kick();
  }
  return false;
}

// One handler serves three buttons and tells them apart by the action's name: "Ban" stores the
// address, "Ban Net" the same address as a subnet entry, and any other name bans by User-Agent.
bool WebPanel::ban_listeners(const Action& action, const FormContext& context) {
  const std::string by = action.name;
  for (const auto& receiver : ticked_listeners()) {
    if (by == "Ban") {
      PlaceEntry(*this, context.id, UserList::GetBanUser(), receiver->GetIP(),
                 User::RequestProperty::IP);
    } else if (by == "Ban Net") {
      PlaceEntry(*this, context.id, UserList::GetBanUser(), receiver->GetIP(),
                 User::RequestProperty::SUBNET);
    } else {
      PlaceEntry(*this, context.id, UserList::GetBanUser(), Agent(receiver),
                 User::RequestProperty::USER_AGENT);
    }
    // The kick comes after the entry is stored, so a client that reconnects at once finds the ban
    // already in place.
    receiver->Kick();
  }
  return false;
}

bool WebPanel::reserve_listeners(const Action&, const FormContext& context) {
  for (const auto& receiver : ticked_listeners()) {
    auto listener_request = receiver->GetRequest();
    const std::string login = listener_request ? listener_request->User() : "";
    const std::string password = listener_request ? listener_request->Pass() : "";
    // An account needs both a name and a password. A listener lacking either one is reserved by
    // address instead, and the loop goes on to the next.
    if (login.empty() || password.empty()) {
      PlaceEntry(*this, context.id, UserList::GetReserveUser(), receiver->GetIP(),
                 User::RequestProperty::IP);
      continue;
    }
    auto account = UserList::Add(login, password);
    // Add answers with the anonymous user when it made no account. Going on would give the group
    // and the rights below to the user that stands for everyone without a login.
    if (account == UserList::GetAnonymousUser()) {
      continue;
    }
    account->SetGroup(User::UserGroup::LISTENER);
    // An administrator's account gets a single "*" entry under id -1. For anyone else the account
    // gets one entry per managed mount, so it reaches no further than the user who created it.
    if (administrator()) {
      account->AddProperty(-1, "*", User::RequestProperty::ALL);
    } else {
      for (const auto& mount : visible_mounts) {
        account->AddProperty(mount->GetID(), "*", User::RequestProperty::ALL);
      }
    }
  }
  return false;
}

// The target is checked first, then each ticked listener is moved by itself, so one refusal does
// not stop the others. The outcome is gathered as text in form_notice, which create_listener_stats
// prints above the table.
bool WebPanel::move_listeners(const Action&, const FormContext&) {
  const std::string destination = request->GetFormField("destStationId");
  int target_id = -1;
  // The choice box posts "-1" while its "-- Select Mount --" option is selected, which the
  // negative test catches. "0" and text that is not a number are turned down as well, before any
  // listener is touched.
  if (destination == "0" || !read_number(destination, &target_id) || target_id < 0) {
    form_notice = "No listener was moved: choose a mount beside Move To:.";
    return false;
  }
  auto target = MountList::GetMount(target_id);
  // The target has to be in visible_mounts for administrators too, unlike the check in
  // ticked_listeners. This also covers a mount removed between drawing the page and posting it.
  if (!target || !Manages(visible_mounts, target)) {
    form_notice = "No listener was moved: the mount chosen is gone.";
    return false;
  }
  const std::string to = target->Address();
  // The listeners not moved, by the mount they play (in path order) and why.
  std::map<std::pair<std::string, Receiver::MoveResult>, int> refused;
  // What each mount left streams: its type and its codecs.
  std::map<std::string, std::pair<std::string, std::string>> streams;
  int moved = 0;
  for (const auto& receiver : ticked_listeners()) {
    // The mount is read before SetMount, since a move changes it and both the log line and the
    // notice name the mount that was left.
    auto own = receiver->GetMount();
    const std::string from = own ? own->Address() : std::string();
    LogWrite(Log::Level::NORMAL) << "<" << receiver->GetIP() << "> Moving from " << from << " to "
                                 << to << std::endl;
    const Receiver::MoveResult result = receiver->SetMount(target);
    if (result == Receiver::MoveResult::MOVED) {
      ++moved;
    } else {
      ++refused[{from, result}];
      // The type and codecs are kept here because the notice is put together after the loop, when
      // the receiver is out of reach. A receiver without a mount gets empty texts.
      streams[from] = own ? std::pair{own->ContentType(), own->Codecs()}
                          : std::pair<std::string, std::string>{};
    }
  }
  // What was moved first, then one sentence per mount and reason, the listener's own stream
  // named where it is why.
  std::string notice = moved > 0 ? Counted(moved) + " moved to " + to + "." : "";
  for (const auto& [why, count] : refused) {
    const std::string& from = why.first;
    const bool one = count == 1;
    // Each sentence starts with the count and the mount, as in "2 listeners of /a not moved to /b:
    // ", and the switch adds the reason. The blank in front is left out when nothing was moved and
    // this is the first sentence.
    notice += (notice.empty() ? "" : " ") + Counted(count) + (from.empty() ? "" : " of " + from) +
              " not moved to " + to + ": ";
    switch (why.second) {
    case Receiver::MoveResult::OTHER_TYPE:
      notice += from + " streams " + streams[from].first + " and " + to + " " +
                target->ContentType() +
                ", and a listener moves only to a mount of its own stream's type.";
      break;
    case Receiver::MoveResult::OTHER_CODEC:
      notice += from + " streams " + streams[from].second + " and " + to + " " + target->Codecs() +
                " (both " + streams[from].first +
                "), and a listener moves only to a mount of its own stream's codec.";
      break;
    case Receiver::MoveResult::NO_SOURCE:
      notice += to + " has no source now.";
      break;
    case Receiver::MoveResult::THERE:
      notice += std::string(one ? "it plays " : "they play ") + to + " already.";
      break;
    case Receiver::MoveResult::RETURNS:
      notice += to +
                (one ? " counts it, and it returns there by itself"
                     : " counts them, and they return there by themselves") +
                " once " + to + " has a source again.";
      break;
    case Receiver::MoveResult::CLOSING:
      notice += to + " is shutting down.";
      break;
    case Receiver::MoveResult::GONE:
    // MOVED never gets into the refused map; it is listed so that the switch names the value.
    case Receiver::MoveResult::MOVED:
      notice += one ? "it has left." : "they have left.";
      break;
    }
  }
  form_notice = notice;
  return false;
}

Html WebPanel::create_listener_stats(int id) {
  // The posted action runs before any row is gathered, so the table shows the listeners as they
  // are after the kick, ban or move, and form_notice is filled by the time it is read below.
  carry_out(Form::LISTENERS, {id, nullptr, nullptr});

  // The keys are strings, and "-" sorts before the digits, so the "-1" option stays at the top of
  // the box. Mounts follow in text order of their ids, "10" before "2".
  std::map<std::string, std::string> targets = {{"-1", "-- Select Mount --"}};
  for (const auto& mount : visible_mounts) {
    if (mount->IsConnected()) {
      targets[std::to_string(mount->GetID())] = mount->Address();
    }
  }

  std::vector<ListenerRow> rows;
  if (MountList::TotalReceivers() != 0) {
    // A negative id asks for the listeners of all visible mounts. Otherwise the table holds one
    // mount, and an id that matches none leaves it empty.
    if (id < 0) {
      for (const auto& mount : visible_mounts) {
        for (auto& receiver : mount->GetReceiverList()) {
          rows.emplace_back(mount, receiver);
        }
      }
    } else if (auto mount = MountList::GetMount(id)) {
      for (auto& receiver : mount->GetReceiverList()) {
        rows.emplace_back(mount, receiver);
      }
    }
  }

  // What the move before this page has to say.
  Html notice;
  if (!form_notice.empty()) {
    notice << "<tr class=\"tableViewCol\"><td colspan=\"8\" id=\"formNotice\"><b>" << form_notice
           << "</b></td></tr>";
  }
  // This return comes before the sort key is read, so a key clicked on an empty table is not
  // remembered. The notice is still shown, which matters when the last listener has just been
  // kicked or moved away.
  if (rows.empty()) {
    return Html("<form method=\"POST\"><table class=\"tableView\">")
           << notice
           << "<tr class=\"tableViewCol\"><td colspan=\"8\">There are currently no listeners "
              "connected.</td></tr></table></form>";
  }

  // A key in the address wins and is stored for later visits: "?m=l&s=d" sorts by data sent, and a
  // later "?m=l" still does. A key matching none of the names below falls to the mount order.
  std::string key = request->GetQuery("s");
  if (!key.empty()) {
    request->SetSessionVar(kSortVariable, key);
  } else {
    key = request->GetSessionVar(kSortVariable, "");
  }
  if (key == "h") {
    SortRows<sort_hostname>(rows);
  } else if (key == "u") {
    SortRows<sort_user>(rows);
  } else if (key == "ua") {
    SortRows<sort_useragent>(rows);
  } else if (key == "c") {
    SortRows<sort_connecttime>(rows);
  } else if (key == "d") {
    SortRows<sort_datasent>(rows);
  } else if (key == "b") {
    SortRows<sort_bitrate>(rows);
  } else {
    SortRows<sort_mount>(rows);
  }

  // The page's script first: its head is complete before its body.
  const Html master_check = create_master_check("master_select_check", "select_check");
  Html out = "<form method=\"POST\"><table class=\"tableView\">";
  out << notice;
  out << "<tr class=\"tableViewHead\"><td>" << master_check << " <span style=\"" << kInlineSpan
      << "\"><a href=\"?m=l&amp;s=h\">Address</a></span></td>";
  const std::pair<Html, Html> columns[] = {
      {Html("Mount"), Html("m")},       {Html("User"), Html("u")},
      {Html("User-Agent"), Html("ua")}, {Html("Connect Time"), Html("c")},
      {Html("Data Sent"), Html("d")},   {Html("Bitrate"), Html("b")}};
  for (const auto& [label, sort] : columns) {
    out << "<td><a href=\"?m=l&amp;s=" << sort << "\">" << label << "</a></td>";
  }
  out << "</tr>";

  std::uint64_t total_bytes = 0;
  std::uint64_t total_rate = 0;
  for (const auto& [mount, receiver] : rows) {
    const std::string uuid(receiver->GetUUID());
    // Both figures are read once per row, because they can change while the page is built; this
    // way the totals equal the sum of the values shown.
    const std::uint64_t sent = receiver->BytesSent();
    const std::uint64_t rate = receiver->GetBitrate(true);
    total_bytes += sent;
    total_rate += rate;
    out << "<tr class=\"tableViewCol\"><td style=\"white-space: nowrap\">"
        << create_form_field(RowBox(uuid, false)) << " <a href=\"/admin/receiver/"
        << UrlEncode(uuid) << "\">" << receiver->GetHostname() << "</a></td>";
    out << "<td><a href=\"/admin/stream/" << mount->GetID() << "/\">" << mount->Address() << "</a>";
    const std::string fallback = receiver->ActiveMount();
    if (!fallback.empty()) {
      out << " (" << fallback << ")";
    }
    // The text is converted to UTF-8 before it is shortened, so the width applies to the converted
    // text.
    out << "</td><td>" << latin1_to_utf8(UserName(receiver), true) << "</td><td>"
        << welips(latin1_to_utf8(Agent(receiver), true), kAgentWidth) << "</td><td>"
        << TimeToString(SecondsSince(created, receiver->ConnectTime()), false) << "</td><td>"
        << DataSizeToString(sent, false) << "</td><td>" << DataSizeToString(rate, true)
        << "</td></tr>";
  }

  // The row has to fill the seven columns of the head: four under the buttons, one for "Totals:"
  // and two for the sums, which thereby stand under Data Sent and Bitrate.
  out << "<tr class=\"tableViewCol\"><td colspan=\"4\">";
  bool first = true;
  // The labels are also the values posted as "action". ban_listeners compares the action's name
  // with "Ban" and "Ban Net", so a label has to be changed together with its handler.
  for (const char* label : {"Kick", "Ban", "Ban Net", "Ban User Agent", "VIP"}) {
    out << (first ? Html() : Html(" "))
        << create_form_field(FieldType::SUBMIT, "action", label, true, Html());
    first = false;
  }
  // The placeholder counts as an entry, so one connected mount gives 2 and no box, since there
  // would be nowhere to move to; two connected mounts give 3 and the box appears.
  if (targets.size() >= kMoveBoxMinimum) {
    out << " " << create_form_field(FieldType::SUBMIT, "action", "Move To:", true, Html()) << " "
        << create_combo_field("destStationId", targets, "", true, Html());
  }
  out << "</td><td style=\"font-weight: bold; text-align: right;\">Totals:</td>"
      << "<td style=\"font-weight: bold;\">" << DataSizeToString(total_bytes, false) << "</td>"
      << "<td style=\"font-weight: bold;\">" << DataSizeToString(total_rate, true) << "</td></tr>";
  out << "</table></form>";
  return out;
}

// The search covers visible_mounts alone, so a listener on a mount the user does not manage gets
// the same answer as an unknown id. The caller may pass null for found if it does not need the
// outcome.
Html WebPanel::create_receiver_stats(const std::string& id, bool* found) {
  std::shared_ptr<Receiver> receiver;
  for (const auto& mount : visible_mounts) {
    receiver = mount->FindReceiver(id);
    if (receiver) {
      break;
    }
  }
  // A receiver without a request is treated as not found, because nearly all of the rows below are
  // read from the request.
  auto listener_request = receiver ? receiver->GetRequest() : nullptr;
  if (found != nullptr) {
    *found = listener_request != nullptr;
  }
  if (!listener_request) {
    return Html("Receiver ID: ") << id << " does not exist.";
  }

  // Every line of the request is shown on a line of its own.
  const std::string raw_text = WithoutCredentials(listener_request->GetRawRequest());
  // The view points into raw_text, so that string has to stay in scope until the last piece is
  // taken.
  const std::string_view raw_view = raw_text;
  Html raw;
  std::size_t start = 0;
  for (std::size_t at = raw_view.find('\n'); at != std::string::npos;
       at = raw_view.find('\n', start)) {
    raw << raw_view.substr(start, at - start) << "\n<br />";
    start = at + 1;
  }
  // What follows the last "\n" is added here: "a\nb" yields "a" and a break in the loop, then "b".
  // If the text ends with "\n", start equals its length and the piece is empty.
  raw << raw_view.substr(start);

  Html cookies;
  for (const std::string& name : listener_request->GetAllCookieKeys()) {
    if (!cookies.empty()) {
      cookies << "<br />";
    }
    cookies << name << " = " << listener_request->GetCookie(name);
  }

  const std::string host = receiver->GetHostname();
  const std::string ip = receiver->GetIP();
  Html remote;
  remote << host;
  // The address is added only when the host name differs from it, so an unresolved host is not
  // printed twice.
  if (host != ip) {
    remote << " (" << ip << ")";
  }

  Html resource;
  resource << listener_request->Path();
  if (auto mount = receiver->GetMount()) {
    resource << " (<a href=\"/admin/stream/" << mount->GetID() << "/\">" << mount->Address()
             << "</a>)";
  }
  const double listening = receiver->GetConnectTime();
  auto connection = listener_request->Socket();

  Html out = "<table class=\"tableView\"><tr>";
  LabelRow(out, "UUID:", Html() << receiver->GetUUID());
  LabelRow(out, "Method:", Html() << listener_request->MethodString());
  LabelRow(out, "Requested Resource:", resource);
  LabelRow(out, "Query:", Html() << MaskQueryPass(listener_request->Query()));
  // The request may have no socket left, which is shown as not secure.
  LabelRow(out, "Secure:", connection && connection->Secure() ? Html("1") : Html("0"));
  LabelRow(out, "Remote Address:", remote);
  LabelRow(out, "User:", Html() << latin1_to_utf8(listener_request->User(), true));
  LabelRow(out, "User-Agent:",
           Html() << latin1_to_utf8(listener_request->GetHeader("User-Agent"), true));
  LabelRow(out, "Bitrate:", Html() << DataSizeToString(receiver->GetBitrate(false), true));
  // A negative time is shown as 0, since it cannot be cast to an unsigned number; fractions are
  // cut, so 61.9 becomes 61 seconds.
  LabelRow(out, "Listening Time:",
           Html() << TimeToString(listening > 0 ? static_cast<std::uint64_t>(listening) : 0, true));
  LabelRow(out, "Bytes Sent:", Html() << DataSizeToString(receiver->BytesSent(), false));
  LabelRow(out, "Cookies:", cookies);
  LabelRow(out, "Raw Request:", raw);
  out << "</table>";
  return out;
}
