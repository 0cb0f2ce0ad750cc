// The machine-readable statistics: the XML and JSON exports (with JSONP), the change test that
// holds a long-polled export open, and the one-line comma-separated status of a mount.

#include <tinyxml2.h>

#include <rapidjson/writer.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/OSTools.h"
#include "core/Version.h"
#include "packet/Buffer.h"
#include "server/Request.h"
#include "server/Socket.h"
#include "stream/Mount.h"
#include "stream/MountList.h"
#include "stream/Receiver.h"
#include "webpanel/ExportText.h"
#include "webpanel/WebPanel.h"

namespace {

constexpr const char* kXmlType = "text/xml; charset=UTF-8";
constexpr const char* kJsonType = "application/json; charset=UTF-8";
constexpr const char* kJsonpType = "application/javascript; charset=UTF-8";
constexpr const char* kXmlRoot = "quillmoor";
constexpr const char* kAdminPrefix = "/admin";
constexpr unsigned kOk = 200;

// Status of a mount in the exports.
constexpr int kStatusConnected = 1;
constexpr int kStatusWaiting = -1; // running without a connected source
constexpr int kStatusStopped = 2;

std::uint64_t Seconds(time_t when) { return static_cast<std::uint64_t>(when); }

// The mount id a "src" value names: its leading decimal number, read only when the value begins
// with a digit, so that a path such as "/live" names no id. None when the number does not fit.
std::optional<int> SourceId(const std::string& src) {
  if (src.empty() || src[0] < '0' || src[0] > '9') {
    return std::nullopt;
  }
  errno = 0;
  const long number = std::strtol(src.c_str(), nullptr, 10);
  if (errno == ERANGE || number > INT_MAX) {
    return std::nullopt;
  }
  return static_cast<int>(number);
}

// Whether a non-empty "src" value names this mount, by id or by its exact path.
bool SourceNames(const std::string& src, int id, const std::string& address) {
  const std::optional<int> named = SourceId(src);
  return (named && *named == id) || src == address;
}

// One statistics document, written field by field in the order of the export. Texts are passed
// as stored; each form converts them. The two forms differ in which optional parts they carry:
// XML always writes a list's element and a limit's element, JSON leaves them out when empty.
class StatsWriter {
public:
  virtual ~StatsWriter() = default;
  virtual void Text(const char* name, const std::string& value) = 0;
  virtual void Number(const char* name, std::uint64_t value) = 0;
  virtual void Signed(const char* name, std::int64_t value) = 0;
  // A listener limit: its value only when above 0.
  virtual void Limit(const char* name, std::int64_t value) = 0;
  // Custom tags, keys lower-cased; the caller leaves out an empty map.
  virtual void Tags(const char* name, const std::map<std::string, std::string>& tags) = 0;
  // A list; JSON writes it only when `json_present`.
  virtual void BeginList(const char* name, bool json_present) = 0;
  virtual void EndList() = 0;
  // One entry of a list, with its id (an XML attribute, the first JSON key) or without.
  virtual void BeginRecord(const char* element) = 0;
  virtual void BeginRecord(const char* element, int id) = 0;
  virtual void BeginRecord(const char* element, const std::string& id) = 0;
  virtual void EndRecord() = 0;
};

// Prints into the answer's body itself: a document of every listener runs to megabytes, and
// the printer's own buffer would be copied twice more on its way out.
class BodyPrinter : public tinyxml2::XMLPrinter {
public:
  explicit BodyPrinter(std::vector<char>& body) : body_(body) {}

protected:
  void Write(const char* data, size_t size) override {
    body_.insert(body_.end(), data, data + size);
  }
  void Putc(char ch) override { body_.push_back(ch); }
  void Print(const char* format, ...) override {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (length > 0) {
      const std::size_t at = body_.size();
      body_.resize(at + static_cast<std::size_t>(length) + 1);
      std::vsnprintf(body_.data() + at, static_cast<std::size_t>(length) + 1, format, again);
      body_.pop_back();
    }
    va_end(again);
  }

private:
  std::vector<char>& body_;
};

// Printed as it is walked: a document of every listener would otherwise hold a node for each
// field, megabytes at thousands of listeners, only to print it once.
class XmlStatsWriter : public StatsWriter {
public:
  explicit XmlStatsWriter(std::vector<char>& body) : printer_(body) {
    printer_.OpenElement(kXmlRoot);
  }

  void Text(const char* name, const std::string& value) override {
    printer_.OpenElement(name);
    text(value);
    printer_.CloseElement();
  }
  void Number(const char* name, std::uint64_t value) override { number(name, value); }
  void Signed(const char* name, std::int64_t value) override { number(name, value); }
  void Limit(const char* name, std::int64_t value) override {
    if (value > 0) {
      number(name, value);
    } else {
      printer_.OpenElement(name);
      printer_.CloseElement();
    }
  }
  void Tags(const char* name, const std::map<std::string, std::string>& tags) override {
    printer_.OpenElement(name);
    for (const auto& [key, value] : tags) {
      std::string lower = key;
      tolower(lower);
      // The printer closes the element by the name it was opened with.
      const std::string element = xml_element_name(lower);
      printer_.OpenElement(element.c_str());
      text(value);
      printer_.CloseElement();
    }
    printer_.CloseElement();
  }
  void BeginList(const char* name, bool) override { printer_.OpenElement(name); }
  void EndList() override { printer_.CloseElement(); }
  void BeginRecord(const char* element) override { printer_.OpenElement(element); }
  void BeginRecord(const char* element, int id) override {
    BeginRecord(element);
    printer_.PushAttribute("id", id);
  }
  void BeginRecord(const char* element, const std::string& id) override {
    BeginRecord(element);
    printer_.PushAttribute("id", xml_text(id).c_str());
  }
  void EndRecord() override { printer_.CloseElement(); }

  // Ends the document, in the indented form and without a declaration.
  void Finish() { printer_.CloseElement(); }

private:
  template <typename Value> void number(const char* name, Value value) {
    printer_.OpenElement(name);
    printer_.PushText(value);
    printer_.CloseElement();
  }
  // An element without text prints as an empty-element tag.
  void text(const std::string& value) {
    const std::string converted = xml_text(value);
    if (!converted.empty()) {
      printer_.PushText(converted.c_str());
    }
  }

  BodyPrinter printer_;
};

// RapidJSON's output stream over the answer's body.
class BodyStream {
public:
  using Ch = char;
  explicit BodyStream(std::vector<char>& body) : body_(body) {}
  void Put(char ch) { body_.push_back(ch); }
  void Flush() {}

private:
  std::vector<char>& body_;
};

class JsonStatsWriter : public StatsWriter {
public:
  explicit JsonStatsWriter(std::vector<char>& body) : stream_(body), writer_(stream_) {
    writer_.StartObject();
  }

  void Text(const char* name, const std::string& value) override {
    writer_.Key(name);
    string(export_text(value));
  }
  void Number(const char* name, std::uint64_t value) override {
    writer_.Key(name);
    writer_.Uint64(value);
  }
  void Signed(const char* name, std::int64_t value) override {
    writer_.Key(name);
    writer_.Int64(value);
  }
  void Limit(const char* name, std::int64_t value) override {
    if (value > 0) {
      Signed(name, value);
    }
  }
  void Tags(const char* name, const std::map<std::string, std::string>& tags) override {
    writer_.Key(name);
    writer_.StartObject();
    for (const auto& [key, value] : tags) {
      std::string lower = key;
      tolower(lower);
      const std::string json_key = export_text(lower);
      writer_.Key(json_key.data(), static_cast<rapidjson::SizeType>(json_key.size()));
      const std::string text = export_text(value);
      if (is_number(text)) {
        writer_.Int64(std::strtoll(text.c_str(), nullptr, 10));
      } else {
        string(text);
      }
    }
    writer_.EndObject();
  }
  void BeginList(const char* name, bool json_present) override {
    lists_.push_back(json_present);
    if (json_present) {
      writer_.Key(name);
      writer_.StartArray();
    }
  }
  void EndList() override {
    if (lists_.back()) {
      writer_.EndArray();
    }
    lists_.pop_back();
  }
  void BeginRecord(const char*) override { writer_.StartObject(); }
  void BeginRecord(const char* element, int id) override {
    BeginRecord(element);
    Signed("id", id);
  }
  void BeginRecord(const char* element, const std::string& id) override {
    BeginRecord(element);
    Text("id", id);
  }
  void EndRecord() override { writer_.EndObject(); }

  void Finish() { writer_.EndObject(); }

private:
  void string(const std::string& text) {
    writer_.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
  }

  BodyStream stream_;
  rapidjson::Writer<BodyStream> writer_;
  // Whether each open list was written.
  std::vector<bool> lists_;
};

void WriteListeners(StatsWriter& out, Mount& mount) {
  const auto receivers = mount.GetReceiverList();
  out.BeginList("peers", !receivers.empty());
  for (const auto& receiver : receivers) {
    out.BeginRecord("peer", std::string(receiver->GetUUID()));
    out.Text("ip", receiver->GetIP());
    const auto listener_request = receiver->GetRequest();
    out.Text("user", listener_request ? listener_request->User() : "");
    out.Text("user_agent", listener_request ? listener_request->GetHeader("User-Agent") : "");
    out.Number("pconnect_time", Seconds(receiver->ConnectTime()));
    out.Number("lservice_time", Seconds(receiver->GetLastServiceTime()));
    out.Number("pbytes_sent", receiver->BytesSent());
    out.EndRecord();
  }
  out.EndList();
}

void WriteMount(StatsWriter& out, bool admin, Mount& mount,
                const Mount::MountDescription& description,
                const Mount::MountStatistics& statistics) {
  const METADATA& song = *statistics.metadata;
  out.BeginRecord("source", description.id);
  out.Text("mount", description.address);
  out.Signed("status", statistics.connected ? kStatusConnected
                       : statistics.running ? kStatusWaiting
                                            : kStatusStopped);
  out.Text("name", description.name);
  out.Text("description", description.description);
  out.Text("genre", description.genre);
  out.Text("url", description.url);
  out.Text("bitrate", description.bitrate);
  out.Text("meta_song", song.song);
  out.Text("meta_url", song.url);
  if (!song.tags.empty()) {
    out.Tags("meta_custom_tags", song.tags);
  }
  out.Number("nodes", statistics.receiver_size);
  out.Number("peak_nodes", statistics.peak_receivers);
  out.Number("unique_nodes", statistics.unique_receivers);
  out.Limit("max_nodes", statistics.max_receivers);
  out.Number("average_connect_time", statistics.avg_connect_time);
  out.Number("tuneins", statistics.tune_ins);
  out.Number("extended_tuneins", statistics.ex_tune_ins);
  if (admin) {
    out.Number("average_quarter_hour", statistics.avg_quarter_hour);
    out.Number("connect_time", Seconds(description.connect_time));
    out.Number("bytes_recv", statistics.bytes_received);
    out.Number("bytes_sent", statistics.bytes_sent);
  }
  out.Text("content_type", description.content_type);
  out.Text("audio_info", description.audio_info);
  out.Text("sub_type", song.codec);
  if (admin) {
    out.BeginList("played", !statistics.song_history.empty());
    for (const auto& [when, record] : statistics.song_history) {
      out.BeginRecord("song_event");
      out.Text("song_title", record->song);
      out.Number("entry_time", Seconds(when));
      out.Number("entry_hits", record->hits.load());
      if (!record->tags.empty()) {
        out.Tags("custom_tags", record->tags);
      }
      out.EndRecord();
    }
    out.EndList();
    WriteListeners(out, mount);
  }
  out.EndRecord();
}

// The whole document; both forms walk the same fields.
void WriteStats(const WebPanel& panel, StatsWriter& out) {
  const bool admin =
      panel.request->Path().starts_with(kAdminPrefix) && !panel.visible_mounts.empty();
  out.Text("version", quillmoor::VersionText());
  out.Number("total_nodes", MountList::TotalReceivers());
  out.Number("total_unique_nodes", MountList::TotalUniqueReceivers());
  out.Number("total_peak_nodes", MountList::TotalPeakReceivers());
  out.Number("startup_time", Seconds(MountList::StartTime()));
  out.Number("system_time", Seconds(panel.created));

  const std::vector<std::shared_ptr<Mount>> mounts =
      admin ? panel.visible_mounts : MountList::GetAllMounts(true);
  out.Number("active_sources", mounts.size());
  const std::string src = panel.request->GetQuery("src");
  out.BeginList("sources", !mounts.empty());
  for (const auto& mount : mounts) {
    const Mount::MountDescription description = mount->GetMountDescription();
    const Mount::MountStatistics statistics = mount->GetMountStatistics();
    if (!src.empty() && !SourceNames(src, description.id, description.address)) {
      continue;
    }
    WriteMount(out, admin, *mount, description, statistics);
  }
  out.EndList();
}

// The change text of every mount of a list, after their count.
std::string MountsText(const std::vector<std::shared_ptr<Mount>>& mounts) {
  std::string text = std::to_string(mounts.size());
  for (const auto& mount : mounts) {
    text += mount->ToString();
  }
  return text;
}

} // namespace

void WebPanel::send_xml_stats(std::shared_ptr<Mount> /*mount*/) {
  std::vector<char> body;
  XmlStatsWriter out(body);
  WriteStats(*this, out);
  out.Finish();
  send_final(body, kXmlType, kOk, true);
}

void WebPanel::send_json_stats(std::shared_ptr<Mount> /*mount*/) {
  // Never around the admin view: a foreign page could load it as a script with the
  // administrator's cached credentials and read the listeners' addresses.
  const std::string callback = request->GetQuery("callback");
  const bool jsonp = !request->Path().starts_with(kAdminPrefix) && is_js_method(callback);
  std::vector<char> body;
  if (jsonp) {
    body.assign(callback.begin(), callback.end());
    body.push_back('(');
  }
  JsonStatsWriter out(body);
  WriteStats(*this, out);
  out.Finish();
  if (jsonp) {
    body.insert(body.end(), {')', ';'});
  }
  send_final(body, jsonp ? kJsonpType : kJsonType, kOk, true);
}

bool WebPanel::stats_changed() {
  all_mounts = MountList::GetAllMounts(true);
  std::string current;
  if (watched_mount) {
    current = watched_mount->ToString();
  } else if (stats_snapshot.empty()) {
    const std::string src = request->GetQuery("src");
    if (!src.empty()) {
      const std::optional<int> id = SourceId(src);
      if (id) {
        watched_mount = MountList::GetMount(*id);
      } else if (src[0] < '0' || src[0] > '9') {
        auto connection = request->Socket();
        watched_mount = MountList::GetMount(src, connection ? connection->GetLocalIP() : "", "");
      }
    }
    stats_snapshot = watched_mount ? watched_mount->ToString() : MountsText(all_mounts);
    return false;
  } else {
    current = MountsText(all_mounts);
  }
  if (current == stats_snapshot) {
    return false;
  }
  all_mounts.clear();
  stats_snapshot.clear();
  watched_mount.reset();
  return true;
}

int WebPanel::send_export() {
  const std::string path = request->Path();
  // A long poll ("wfc") stays open until the statistics it watches change; the area's exports
  // answer at once.
  if (!path.starts_with(kAdminPrefix) && !request->GetQuery("wfc").empty() && !stats_changed()) {
    waits_for_change = true;
    return PENDING;
  }
  if (path.ends_with(".xml")) {
    send_xml_stats(nullptr);
  } else {
    send_json_stats(nullptr);
  }
  return HANDLED;
}

int WebPanel::send_status_line() {
  send_comma_delimited_stats();
  return HANDLED;
}

void WebPanel::send_comma_delimited_stats() {
  const std::string form = request->GetQuery("m");
  const bool plain = form == "plain";
  // Both forms carry the texts encoded, so one line reads the same in either.
  Html body;
  if (!plain) {
    body << (form == "myscriptsucks" ? Html("<HTML>") : Html("<!DOCTYPE html><html><head>"))
         << "<meta http-equiv=\"Pragma\" content=\"no-cache\"></head><body>";
  }
  const std::string src = request->GetQuery("src");
  for (const auto& mount : MountList::GetAllMounts(false)) {
    const Mount::MountStatistics statistics = mount->GetMountStatistics();
    const Mount::MountDescription description = mount->GetMountDescription();
    const bool chosen =
        src.empty() ? mount->IsSymLink("/") : SourceNames(src, description.id, description.address);
    if (!chosen) {
      continue;
    }
    body << statistics.receiver_size << "," << (statistics.connected ? 1 : 0) << ","
         << statistics.peak_receivers << "," << statistics.max_receivers << ","
         << statistics.unique_receivers << ","
         << (description.bitrate.empty() ? Html("0") : Html() << description.bitrate) << ","
         << latin1_to_utf8(statistics.metadata->song, true)
         << (plain ? Html("\r\n") : Html("<br />"));
    break;
  }
  if (!plain) {
    body << "</body></html>";
  }
  send_final(body.str(), plain ? "text/plain; charset=UTF-8" : "text/html; charset=UTF-8", kOk,
             false);
}
