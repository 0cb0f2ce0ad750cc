// The page frame of every panel page (head, header bar with the site menu, status bar, display
// area, footer with the site map), the page wrapper, the 401 page and the refusal pages that
// receivers send.

#include <memory>
#include <string>

#include "core/OSTools.h"
#include "server/Login.h"
#include "server/Request.h"
#include "server/Response.h"
#include "server/UserManagement.h"
#include "stream/MountList.h"
#include "webpanel/EmbeddedFiles.h"
#include "webpanel/WebPanel.h"

namespace {

constexpr const char* kSiteName = "Quillmoor Multimedia Server";
constexpr const char* kHtmlType = "text/html; charset=UTF-8";
// The outside page behind the "Directory" items: a public directory of streams.
constexpr const char* kDirectoryPage = "https://dir.xiph.org/";
constexpr const char* kNoticeLine = "Quillmoor Multimedia Server &middot; live audio for everyone";
constexpr const char* kNotAuthenticated = "Not Authenticated";
constexpr const char* kAuthenticateMessage =
    "You must autheticate to use the Administration panel.";
constexpr const char* kLoginPaused = "Login Paused";
// A code without a phrase in the status table still gets a readable page.
constexpr const char* kUnknownPhrase = "Error";

// One menu link: an `a` whose label sits in a `span`.
Html MenuLink(const Html& target, const Html& label) {
  return Html("<a href=\"") << target << "\"><span>" << label << "</span></a>";
}

Html Plural(std::uint64_t count) { return count == 1 ? Html() : Html("s"); }

std::string Phrase(int code) {
  auto found = Response::respMsg.find(code);
  return found == Response::respMsg.end() ? kUnknownPhrase : found->second;
}

} // namespace

Html WebPanel::create_admin_menu() {
  // Like the greeting, only on a page that checks the login: a public page would otherwise tell
  // a guesser, uncounted, whether an administrator's password is right.
  if (!login_page || !administrator()) {
    return {};
  }
  return Html("<ul><li>") << MenuLink("/admin/users", "Users") << "</li><li>"
                          << MenuLink("/admin/log", "Event Log") << "</li></ul>";
}

Html WebPanel::create_about_menu() { return "<ul></ul>"; }

Html WebPanel::get_page_header(std::string title) {
  const std::string path = request->Path();
  const std::string_view selected = path.starts_with("/admin")   ? "Admin"
                                    : path.starts_with("/about") ? "About"
                                                                 : "Home";
  auto item = [&](const Html& label, const Html& target, const Html& after) {
    Html text = "<li class=\"siteMenuItem\"";
    if (label == selected) {
      text << " id=\"siteMenuItemSelected\"";
    }
    return text << ">" << MenuLink(target, label) << after << "</li>";
  };

  Html out = "<!DOCTYPE html>\r\n<html xmlns=\"http://www.w3.org/1999/xhtml\">\r\n<head>\r\n";
  out << "<title>" << kSiteName;
  if (!title.empty()) {
    out << " - " << title;
  }
  out << "</title>\r\n<meta charset=\"UTF-8\" />\r\n"
         "<link rel=\"shortcut icon\" href=\"/favicon.ico\" />\r\n"
         "<link type=\"text/css\" rel=\"stylesheet\" href=\"/stylesheets/main.css\" />";
  if (player_shown()) {
    out << create_player_script();
  }
  out << "<script type=\"text/javascript\">\n"
      << FileMarkup("alert.js") << "</script>\n"
      << head_extra << "</head><body>";
  out << "<div class=\"pageBackground\">";

  out << "<div class=\"headerBar\">"
         "<img src=\"/images/logo.png\" width=\"96\" height=\"87\" alt=\"Quill\" />"
         "<img src=\"/images/quillmoor.png\" class=\"marrowdale\" alt=\"moor\" />"
         "<ul class=\"siteMenu\">"
      << item("Home", "/", Html()) << item("Admin", "/admin", create_admin_menu())
      << item("Directory", kDirectoryPage, Html()) << item("About", "/about", create_about_menu())
      << "</ul></div>";

  out << "<div class=\"pageAlert\" id=\"pageAlert\" style=\"display: none;\">"
         "<div class=\"innerAlert\" id=\"innerAlert\">"
         "<a href=\"javascript:toggle();\" style=\"float: right; margin-right: 5px;\">Close</a>"
         "</div></div>";

  out << "<div class=\"pageBar\">";
  // Only a page that checks the login greets: elsewhere the greeting would tell a guesser,
  // uncounted, whether a password is right.
  if (login_page && named_user()) {
    out << "Welcome " << user->Username() << "! &nbsp;";
  }
  const std::uint64_t sources = MountList::TotalActiveMounts();
  const std::uint64_t listeners = MountList::TotalReceivers();
  // The live refresh of the streams table rewrites both spans, words included.
  out << "Currently there is <span id=\"activeSources\">" << sources << " active source"
      << Plural(sources) << "</span> with <span id=\"totalNodes\">" << listeners << " listener"
      << Plural(listeners) << "</span>!</div>";

  out << "<div id=\"displayArea\" style=\"overflow: auto;\">";
  return out;
}

Html WebPanel::get_page_footer() {
  Html out;
  if (player_shown()) {
    out << create_swf_player();
  }
  out << "</div>\t  <div class=\"push\"></div>";
  out << "<div class=\"footerBar\"><ul class=\"footerSiteMap\">"
      << "<li class=\"\">" << MenuLink("/admin", "Admin") << create_admin_menu() << "</li>"
      << "<li class=\"\">" << MenuLink(kDirectoryPage, "Directory") << "</li>"
      << "<li class=\"\">" << MenuLink("/about", "About") << create_about_menu() << "</li>"
      << "</ul><div class=\"footerTermsCW\">" << kNoticeLine << "</div></div>";
  out << "</div>\r\n</body>\r\n</html>";
  return out;
}

bool WebPanel::player_shown() const { return show_player && request->GetQuery("lp").empty(); }

void WebPanel::send_stream_id_not_found(const Html& text) {
  constexpr const char* kTitle = "Stream ID Not Found";
  page_wrap(create_mb(text, kTitle, BoxLayout::MESSAGE), kTitle, 404);
}

void WebPanel::page_wrap(const Html& body, const std::string& title, unsigned status) {
  Html page = get_page_header(title);
  page << body << get_page_footer();
  send_final(page.str(), kHtmlType, status, false);
}

void WebPanel::send_authentication_request() {
  page_wrap(create_mb(kAuthenticateMessage, kNotAuthenticated, BoxLayout::MESSAGE),
            kNotAuthenticated, 401);
}

void WebPanel::send_login_paused(long seconds_left) {
  Html text = "Logins for this account from this address are paused for ";
  text << seconds_left << " second" << Plural(seconds_left) << " after repeated failures.";
  Html markup = get_page_header(kLoginPaused);
  markup << create_mb(text, kLoginPaused, BoxLayout::MESSAGE) << get_page_footer();
  const std::string page = markup.str();
  send_final_on(Login::HeldAnswer(request, seconds_left),
                std::vector<char>(page.begin(), page.end()), kHtmlType, false);
}

std::string WebPanel::BuildErrorPage(int code, std::string title, std::string message) {
  if (title.empty()) {
    title = Phrase(code);
  }
  if (message.empty()) {
    message = Phrase(code);
  }
  Html page = get_page_header(title);
  page << create_mb(Html() << message, title, BoxLayout::MESSAGE) << get_page_footer();
  return page.str();
}
