/*
 * Ties a panel request to its user and mounts and sends the answers. The constructor and
 * SetRequest both run resolve_user, which fills visible_mounts, the list that the two mount
 * lookups search. Both send_final overloads end in send_final_on, which sets its headers before
 * the header goes out and then sends the body; send_redirect takes a shorter path of its own.
 * same_site_request compares the sender's host and port with those of the request, using
 * SplitAuthority on both sides.
 */
#include "webpanel/WebPanel.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "core/Log.h"
#include "core/OSTools.h"
#include "server/Request.h"
#include "server/Response.h"
#include "server/Socket.h"
#include "server/UserManagement.h"
#include "stream/Mount.h"
#include "stream/MountList.h"

namespace {

constexpr const char* kRealm = "Quillmoor Server";
constexpr const char* kNoCache = "no-store, no-cache, must-revalidate";
constexpr const char* kExpired = "Mon, 25 Jan 2002 10:11:57 GMT";
constexpr unsigned kUnauthorized = 401;
constexpr unsigned short kSeeOther = 303;
constexpr const char* kHttpPort = "80";
constexpr const char* kHttpsPort = "443";

// Host and port of an authority text ("host", "host:port", "[v6]:port"), host lower-cased; the
// port is empty when the text names none.
std::pair<std::string, std::string> SplitAuthority(std::string authority) {
  // A user part before '@' is cut off, so "name@host:8000" is compared as host and 8000.
  const std::size_t at = authority.rfind('@');
  if (at != std::string::npos) {
    authority.erase(0, at + 1);
  }
  std::string host = authority;
  std::string port;
  const std::size_t bracket = authority.find(']');
  const std::size_t colon = authority.rfind(':');
  // Colons inside an IPv6 address are not port separators: in "[::1]" the last colon stands before
  // the bracket and the port stays empty, while "[::1]:8000" splits at the colon behind it.
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  tolower(host);
  return {host, port};
}

} // namespace

WebPanel::WebPanel(std::shared_ptr<Request> request_)
    : request(std::move(request_)), created(time(nullptr)) {
  resolve_user();
}

WebPanel::~WebPanel() {
  if (log_receiver_id >= 0) {
    Log::RemoveLogReceiver(log_receiver_id, Log::LogType::EVENT_LOG);
  }
}

bool WebPanel::named_user() const {
  return user != UserList::GetAnonymousUser() && user != UserList::GetBanUser() &&
         user != UserList::GetReserveUser();
}

void WebPanel::resolve_user() {
  user = UserList::Get(request);
  // Emptied before the early return, so that a SetRequest whose user is a special one does not
  // keep the mounts of the request before.
  visible_mounts.clear();
  if (!named_user()) {
    return;
  }
  for (auto& mount : MountList::GetAllMountsByCredentials(user, false)) {
    if (user->IsMountSourceUser(mount->GetID())) {
      visible_mounts.push_back(std::move(mount));
    }
  }
}

void WebPanel::SetRequest(std::shared_ptr<Request> request_) {
  request = std::move(request_);
  resolve_user();
  created = time(nullptr);
}

std::shared_ptr<Mount> WebPanel::get_mount_by_id(int id) {
  for (const auto& mount : visible_mounts) {
    if (mount->GetID() == id) {
      return mount;
    }
  }
  return nullptr;
}

std::shared_ptr<Mount> WebPanel::get_mount_by_address(std::string path) {
  for (const auto& mount : visible_mounts) {
    if (mount->Address() == path) {
      return mount;
    }
  }
  return nullptr;
}

void WebPanel::send_final(const std::vector<char>& body, const std::string& content_type,
                          unsigned status, bool cross_origin) {
  auto answer = std::make_shared<Response>(request, static_cast<unsigned short>(status), "");
  // The challenge must be on the answer before send_final_on sends the header.
  if (status == kUnauthorized) {
    answer->RequireAuthorization(kRealm);
  }
  send_final_on(std::move(answer), body, content_type, cross_origin);
}

void WebPanel::send_final_on(std::shared_ptr<Response> answer, const std::vector<char>& body,
                             const std::string& content_type, bool cross_origin) {
  response = std::move(answer);
  response->SetHeader("Content-Type", content_type);
  response->SetHeader("Content-Length", std::to_string(body.size()));
  response->SetHeader("Cache-Control", kNoCache);
  response->SetHeader("Pragma", "no-cache");
  response->SetHeader("Expires", kExpired);
  if (cross_origin) {
    response->SetHeader("Access-Control-Allow-Origin", "*");
  }
  response->SendHeader("");
  if (request->Method() != Request::RequestMethod::HEAD) {
    response->Send(&body, body.size(), 0);
  }
  response->Flush();
}

void WebPanel::send_final(const std::string& body, const std::string& content_type, unsigned status,
                          bool cross_origin) {
  send_final(std::vector<char>(body.begin(), body.end()), content_type, status, cross_origin);
}

void WebPanel::send_redirect(const std::string& location) {
  // A 303 makes the browser fetch the target with GET, so reloading the page it lands on does not
  // post a form again.
  response = std::make_shared<Response>(request, kSeeOther, "");
  response->SetHeader("Content-Length", "0");
  response->SetHeader("Location", location);
  response->SendHeader("");
  response->Flush();
}

bool WebPanel::same_site_request() const {
  std::string fetch_site = request->GetHeader("Sec-Fetch-Site");
  tolower(fetch_site);
  // Only "cross-site" settles the matter here; any other value, "same-site" included, still has to
  // pass the host and port comparison when Origin or Referer is present.
  if (fetch_site == "cross-site") {
    return false;
  }
  std::string source = request->GetHeader("Origin");
  if (source.empty()) {
    source = request->GetHeader("Referer");
  }
  if (source.empty()) {
    return true;
  }
  // An opaque origin ("null": sandboxed frames, local files) names no host of ours.
  const std::size_t scheme_end = source.find("://");
  if (scheme_end == std::string::npos) {
    return false;
  }
  std::string scheme = source.substr(0, scheme_end);
  tolower(scheme);
  const std::size_t start = scheme_end + 3;
  const std::size_t end = source.find_first_of("/?#", start);
  auto [source_host, source_port] =
      SplitAuthority(source.substr(start, end == std::string::npos ? end : end - start));
  // Browsers leave a scheme's default port out, so both sides are filled in before the comparison:
  // an https origin without a port counts as 443, and so does a Host without one on a secure
  // connection.
  if (source_port.empty()) {
    source_port = scheme == "https" ? kHttpsPort : kHttpPort;
  }

  auto [host, port] = SplitAuthority(request->GetHeader("Host"));
  if (port.empty()) {
    auto connection = request->Socket();
    port = connection && connection->Secure() ? kHttpsPort : kHttpPort;
  }
  return !host.empty() && host == source_host && port == source_port;
}

bool WebPanel::read_number(const std::string& text, int* number) {
  if (!is_number(text)) {
    return false;
  }
  int value = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value);
  // "2147483648" is all digits but overflows a 32-bit int; from_chars reports that, and `number`
  // keeps its old value.
  if (error != std::errc() || stop != end) {
    return false;
  }
  *number = value;
  return true;
}
