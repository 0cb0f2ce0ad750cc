// Services for players and encoders on the panel's port: one-entry playlists (M3U or PLS) that
// point at a mount's stream, and the title updates of encoders that send their stream without
// in-band metadata.

#include <memory>
#include <string>
#include <utility>

#include "core/Config.h"
#include "core/Log.h"
#include "core/OSTools.h"
#include "packet/Buffer.h"
#include "server/Login.h"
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

constexpr const char* kUpdateMode = "updinfo";
constexpr const char* kUpdateAnswer = "<?xml version=\"1.0\"?>\r\n<iceresponse><message>Metadata "
                                      "update successful</message><return>1</return></iceresponse>";
constexpr const char* kUpdateFailedAnswer =
    "<?xml version=\"1.0\"?>\r\n<iceresponse><message>Metadata update "
    "failed</message><return>0</return></iceresponse>";

constexpr unsigned short kHttpPort = 80;
constexpr unsigned short kHttpsPort = 443;
constexpr const char* kPlsExtension = "pls";

// A value of an update: from the query, or else from the form body of a POST. libshout posts
// its updates as a form to a server whose OPTIONS answer allows POST, as this one's does.
std::string UpdateValue(const Request& request, const std::string& name) {
  std::string value = request.GetQuery(name);
  if (value.empty() && request.Method() == Request::RequestMethod::POST) {
    value = request.GetFormField(name);
  }
  return value;
}

// The title of an update: "song", or, from encoders that send the parts (libshout does),
// "artist - title" or the one part they sent. A title said to be in a character set (by a
// "charset" value, or else by the charset of a posted form's type) is turned from it into UTF-8,
// so the exports and listeners read the characters the encoder meant; icy_title_text reads one
// that says nothing, says UTF-8 or names a set unknown here, and is not UTF-8 (liquidsoap's ICY
// updates are Latin-1), as Latin-1.
std::string UpdateTitle(const Request& request) {
  std::string song = UpdateValue(request, "song");
  if (song.empty()) {
    const std::string artist = UpdateValue(request, "artist");
    const std::string title = UpdateValue(request, "title");
    song = artist.empty() || title.empty() ? artist + title : artist + " - " + title;
  }
  std::string charset = UpdateValue(request, "charset");
  if (charset.empty() && request.Method() == Request::RequestMethod::POST) {
    charset = request.ContentTypeParameter("charset");
  }
  if (auto text = charset_to_utf8(song, charset)) {
    song = std::move(*text);
  }
  return icy_title_text(strip_controls(song, false));
}

} // namespace

int WebPanel::send_playlist() {
  // Without "mnt" the path is no panel path; a playlist of a mount that does not exist goes back
  // to the receiver as a stream request.
  if (request->GetQuery("mnt").empty()) {
    return GO_ON;
  }
  const std::string path = request->Path();
  const std::size_t dot = path.find('.');
  const bool pls = dot != std::string::npos && path.substr(dot + 1) == kPlsExtension;

  auto socket = request->Socket();
  const bool secure = socket && socket->Secure();
  std::string host = request->GetHeader("Host");
  if (host.empty()) {
    host = Config::Text("Hostname");
    const unsigned short port = request->Port();
    if (port != (secure ? kHttpsPort : kHttpPort)) {
      host += ":" + std::to_string(port);
    }
  }
  // The lookup that serves listeners, so the playlist names the stream a player will get.
  auto mount =
      MountList::GetMount(request->GetQuery("mnt"), socket ? socket->GetLocalIP() : "", "");
  if (!mount) {
    return NOT_HANDLED;
  }
  const std::string url =
      std::string(secure ? "https" : "http") + "://" + host + UrlEncode(mount->Address(), true);
  const std::string name = mount->Name();
  if (pls) {
    send_final("[playlist]\r\nFile1=" + url + "\r\nTitle1=" + name +
                   "\r\nLength1=-1\r\nNumberOfEntries=1\r\nVersion=2\r\n",
               "audio/x-scpls", 200, false);
  } else {
    send_final("#EXTM3U\r\n#EXTINF:-1," + name + "\r\n" + url + "\r\n", "audio/mpegurl", 200,
               false);
  }
  return HANDLED;
}

int WebPanel::credential_update() {
  const std::string pass = request->GetQuery("pass");
  const std::size_t colon = pass.find(':');
  if (colon == std::string::npos || request->GetQuery("mode") != kUpdateMode) {
    return GO_ON;
  }
  const std::string name = pass.substr(0, colon);
  std::string password = pass.substr(colon + 1);
  password.erase(std::min(password.find(':'), password.size()));
  const Login::Verdict verdict = Login::Judge(request->GetIP(), name, password, created);
  if (verdict.state == Request::LoginState::HELD) {
    response = Login::ShortAnswer(request, verdict.seconds_left);
    return HANDLED;
  }
  if (verdict.state != Request::LoginState::VERIFIED) {
    return GO_ON;
  }
  if (!SourceList::SetTitle(verdict.account, update_record())) {
    // Answered as any other request of the area; the operator learns why from the log.
    LogWrite(Log::Level::NORMAL) << "<" << request->GetIP() << "> Title update for the account "
                                 << name << " ignored: the account has no live source" << std::endl;
    return GO_ON;
  }
  // The status line and the standard headers only: encoders read no more.
  response = std::make_shared<Response>(request, 200, "");
  response->SendHeader("");
  response->Flush();
  return HANDLED;
}

int WebPanel::metadata_update() {
  const std::string mount_path = UpdateValue(*request, "mount");
  if (mount_path.find('/') == std::string::npos || UpdateValue(*request, "mode") != kUpdateMode) {
    return GO_ON;
  }
  auto source = SourceList::GetActiveSourceByCredentials(user, mount_path);
  if (!source) {
    // No silence: an encoder learns that nothing changed.
    response = std::make_shared<Response>(request, 404, "");
    response->SetHeader("Content-Type", "text/xml");
    response->SendHeader(kUpdateFailedAnswer);
    return HANDLED;
  }
  source->SetMetadata(update_record());
  response = std::make_shared<Response>(request, 200, "");
  response->SetHeader("Content-Type", "text/xml");
  response->SendHeader(kUpdateAnswer);
  return HANDLED;
}

std::shared_ptr<METADATA> WebPanel::update_record() const {
  auto record = std::make_shared<METADATA>();
  record->song = UpdateTitle(*request);
  record->url = icy_url_text(strip_controls(UpdateValue(*request, "url"), false));
  return record;
}
