#pragma once
// WebPanel: the web administration panel. One object answers one panel request: the router
// (ProcessRequest, webpanel/WebPanelRouter.cpp) walks the access table (Routes, StreamTabs,
// Actions) and hands the request to the handler of the first row that takes it; every answer
// leaves through send_final or send_redirect (webpanel/WebPanel.cpp). Pages are built from the
// widgets (webpanel/WebPanelWidgets.cpp) and framed by the page template
// (webpanel/WebPanelTemplate.cpp), which also builds the refusal pages that receivers send
// (BuildErrorPage).
//
// Who may do what is decided by the table alone: a row names the group it needs and whether it
// changes state, and a row that changes state runs only for a same-site request and only from
// the methods it names. A page that carries a form first hands its posted action to carry_out,
// which looks it up in the table, and then draws; action handlers change state (and may answer
// with a redirect), views draw and change nothing.
//
// Pages and widgets are Html (webpanel/Html.h): texts from outside (names, user agents, account
// names, mount paths, titles) are std::string and are encoded where they join a page, attributes
// included; markup is only what the panel writes in its source or its own files.
//
// Ownership: made with std::make_shared by a receiver and held by it while the answer is
// pending (PENDING); released at once otherwise. Receivers also make a short-lived object only
// to get the text of a refusal page.
// Threads: the pool worker that runs the receiver's pass, one at a time (the receiver's process
// lock), so the members need no lock. The registries read here guard themselves; the panel
// holds none of their locks while it calls into them.

#include <array>
#include <ctime>
#include <map>
#include <memory>
#include <span>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "webpanel/Html.h"

class Mount;
class Receiver;
class Request;
class Source;
class Response;
class User;
struct METADATA;

class WebPanel {
public:
  // The result of ProcessRequest, returned as an int.
  enum ProcessResult : int {
    HANDLED = 0,     // the answer has been sent
    NOT_HANDLED = 1, // not a panel request; nothing was sent
    PENDING = 2,     // the answer is still open; the receiver calls again on its next pass
    // A row for logged-in users takes the request, whose body has not been read whole: the
    // receiver reads it and calls again, and the walk goes on at that row.
    NEEDS_BODY = 3,
  };

  // Input types; the value indexes FIELD_TYPE_STRINGS.
  enum class FieldType : int {
    HIDDEN = 0,
    TEXT = 1,
    PASSWORD = 2,
    CHECKBOX = 3,
    BUTTON = 4,
    RESET = 5,
    SUBMIT = 6,
  };
  static const std::array<std::string, 7> FIELD_TYPE_STRINGS;

  // One input element.
  struct FormFieldDescription {
    FieldType type = FieldType::TEXT;
    std::string name;
    std::string value;
    bool disabled = false;
    Html style;
    std::string id;
    std::string css_class;
    Html onclick; // script
  };

  // One selection box; options map value -> label, in byte order of the values.
  struct ComboFieldDescription {
    std::string name;
    std::map<std::string, std::string> options;
    std::string selected;
    bool disabled = false;
    Html style;
    std::string id;
    std::string css_class;
  };

  // How a message box shows what it holds: a message in the value display under an underlined
  // heading, or a block of its own (a table, a form) under a plain heading.
  enum class BoxLayout { MESSAGE, BLOCK };

  // A tab: label and link target; an empty target marks the tab being shown.
  using Tab = std::pair<std::string, std::string>;

  // --- The access table (webpanel/WebPanelRouter.cpp) ---------------------------------------
  // Who may use a route, a tab or an action. From PANEL on, a row needs a login: before the
  // router tests the first such row it checks the login hold (require_login), so a held login is
  // refused and a failed one counted; rows for EVERYONE and SOURCE_ACCOUNT do neither.
  enum class Access {
    EVERYONE,
    // Anyone: the request carries the account and password of a registered source in its query,
    // which the handler checks itself. A browser never sends them on its own account, so a row
    // of this kind needs no same-site request even when it changes state.
    SOURCE_ACCOUNT,
    // The administration area: a user who manages a mount, or an Administrator.
    PANEL,
    // A user who manages at least one mount (an Administrator manages every mount).
    MANAGER,
    // A user who is no Administrator and manages exactly one mount.
    ONE_MOUNT,
    ADMINISTRATOR,
  };
  enum class Methods { ANY, POST };
  struct Rule {
    Access access;
    bool changes_state; // then only for a same-site request and only from `methods`
    Methods methods = Methods::ANY;
  };
  // How a route's path is tested against the request path (as received, case counts).
  enum class Match {
    EXACT,
    PREFIX,
    SERVED_FILE, // any path of ServedFiles()
  };
  // What a refused route does: the next rows are tried, or the browser is asked to log in.
  enum class Refusal { NEXT, CHALLENGE };
  // A route: the first row whose path matches and whose rule the request meets takes the
  // request. Its handler answers a ProcessResult, or GO_ON to let the next rows try; a row
  // without a handler only guards the rows behind it. A row with a tab label is a tab of the
  // administration overview, shown to those who may use it.
  struct Route {
    const char* path;
    Match match;
    Rule rule;
    Refusal refusal;
    int (WebPanel::*handler)();
    const char* tab = nullptr;
  };
  // A tab of a stream's page ("/admin/stream/<id>/<tab>"): its body, and for a tab without a
  // label an action the path itself asks for, after which the Stats tab is shown.
  struct StreamTab {
    const char* tab;
    const char* label;
    Rule rule;
    Html (WebPanel::*body)(int id);
    void (WebPanel::*act)(const std::shared_ptr<Mount>& mount) = nullptr;
  };
  // The forms of the panel's pages. A posted form names its action in the field "action".
  enum class Form {
    STREAMS,
    MOUNT_STATS,
    LISTENERS,
    SERVER_SETTINGS,
    MOUNT_DEFAULTS,
    MOUNT_SETTINGS,
    USER_LIST,
    USER_FORM,
    PROPERTY_LIST,
    PROPERTY_FORM,
  };
  // What a form acts on: the page's mount id (-1 on a server-wide page), that mount, and the
  // account or list the form edits.
  struct FormContext {
    int id = -1;
    std::shared_ptr<Mount> mount;
    std::shared_ptr<User> owner;
  };
  // An action of a form. Its handler answers true when it has answered the request itself (with
  // a redirect); then no page follows.
  struct Action {
    Form form;
    const char* name;
    Rule rule;
    bool (WebPanel::*handler)(const Action& action, const FormContext& context);
  };
  // A file the panel serves from its compiled-in files.
  struct ServedFile {
    const char* path;
    const char* name; // in webpanel/files
    const char* content_type;
  };
  static std::span<const Route> Routes();
  static std::span<const StreamTab> StreamTabs();
  static std::span<const Action> Actions();
  static std::span<const ServedFile> ServedFiles();

  // Resolves the user of the request and the mounts that user may manage.
  explicit WebPanel(std::shared_ptr<Request> request);
  // Withdraws the live log subscription, if any.
  ~WebPanel();
  WebPanel(const WebPanel&) = delete;
  WebPanel& operator=(const WebPanel&) = delete;

  // The router: answers a ProcessResult. Called again with the same object while PENDING, and
  // once the body is in after NEEDS_BODY.
  int ProcessRequest();

  // The answer last sent (null before one); its backlog may still hold bytes that the
  // connection has not taken, which the receiver then sends on its later passes.
  std::shared_ptr<Response> Answer() const { return response; }
  // The pending answer is a long poll: only a change of the statistics (StatsWatch) can end it,
  // so its receiver need not offer it again before one.
  bool WaitsForChange() const { return waits_for_change; }
  // The mount a waiting long poll watches (null: every mount); only its changes can end it.
  const Mount* WatchedMount() const { return watched_mount.get(); }

  // The text of an error page for a receiver's own answer; sends nothing. An empty title or
  // message becomes the reason phrase of `code`. Both are plain texts (escaped here).
  std::string BuildErrorPage(int code, std::string title, std::string message);

  // The visible mount with this id or exact path; null when the user may not manage it.
  std::shared_ptr<Mount> get_mount_by_id(int id);
  std::shared_ptr<Mount> get_mount_by_address(std::string path);
  // Puts `request` in place, resolves the user and the visible mounts again and renews
  // `created`; the other members keep their values.
  void SetRequest(std::shared_ptr<Request> request);

  // --- Answers ---------------------------------------------------------------------------
  // One complete answer with the panel's cache headers: a new `response`, a challenge for the
  // realm "Quillmoor Server" when status is 401, "Access-Control-Allow-Origin: *" only with
  // cross_origin. HEAD gets the same header and no body.
  void send_final(const std::vector<char>& body, const std::string& content_type, unsigned status,
                  bool cross_origin);
  void send_final(const std::string& body, const std::string& content_type, unsigned status,
                  bool cross_origin);
  // A 303 to `location`, unchanged, with no content type and no cache headers.
  void send_redirect(const std::string& location);

  // --- Page template ---------------------------------------------------------------------
  // Everything in front of a page body, up to the opening tag of the display area, with the
  // scripts the page declared in head_extra.
  Html get_page_header(std::string title);
  // Everything behind the page body.
  Html get_page_footer();
  // The admin drop-down list for an Administrator on a page that checks the login
  // (require_login); empty for every other group and on every page that needs no login.
  Html create_admin_menu();
  Html create_about_menu();
  // Sends header, body and footer as "text/html; charset=UTF-8".
  void page_wrap(const Html& body, const std::string& title, unsigned status);
  // The 404 page of a stream id that names no stream (by default: the id is not a number).
  void send_stream_id_not_found(const Html& text = "This stream id is invalid.");
  // The panel's 401 page, which asks the browser for credentials.
  void send_authentication_request();

  // --- Widgets ----------------------------------------------------------------------------
  // A message box titled `title`.
  Html create_mb(const Html& content, const std::string& title, BoxLayout layout);
  Html create_tab(const std::vector<Tab>* tabs, const Html& body);
  Html create_form_field(const FormFieldDescription& description);
  // Name and value written as a text stream writes them (integers in plain decimal).
  template <typename N, typename V>
  Html create_form_field(FieldType type, N name, V value, bool enabled, Html style) {
    FormFieldDescription description;
    description.type = type;
    description.name = stream_text(name);
    description.value = stream_text(value);
    description.disabled = !enabled;
    description.style = std::move(style);
    return create_form_field(description);
  }
  Html create_combo_field(const ComboFieldDescription& description);
  template <typename N>
  Html create_combo_field(N name, std::map<std::string, std::string> options, std::string selected,
                          bool enabled, Html style) {
    ComboFieldDescription description;
    description.name = stream_text(name);
    description.options = std::move(options);
    description.selected = std::move(selected);
    description.disabled = !enabled;
    description.style = std::move(style);
    return create_combo_field(description);
  }
  // The scripted widgets write their script into head_extra; a page makes them before it draws
  // anything, so its head is complete before its body.
  // A box that ticks every enabled input with id `group_id`; adds toggleBox().
  Html create_master_check(const std::string& master_id, const std::string& group_id);
  // Adds addRow() (the settings forms' key inserter).
  void create_form_inserter();
  // A button that swaps `form_html` (one line, no single quote, no backslash) into the element
  // `location_id`; adds actionQuery().
  Html create_action_query(const std::string& location_id, const std::string& label,
                           const Html& form_html);

  // --- Statistics exports (webpanel/WebPanelExports.cpp) -----------------------------------
  // The statistics as XML ("text/xml") and JSON, both with "Access-Control-Allow-Origin: *".
  // The admin view (path under "/admin" and at least one visible mount) lists the visible
  // mounts with traffic, song history and listeners; the public view lists the connected mounts
  // without Auth. The query value "src" keeps one mount (by id when it begins with a digit, or
  // by exact path). JSON is wrapped as a JSONP call only outside "/admin" and only for a
  // callback that is a plain function name. `mount` is unused: the router passes none.
  void send_xml_stats(std::shared_ptr<Mount> mount);
  void send_json_stats(std::shared_ptr<Mount> mount);
  // One mount's status as one comma-separated line ("/7", "/7.html"): the mount named by "src",
  // else the one linked to "/"; HTML unless the query value "m" is "plain".
  void send_comma_delimited_stats();
  // The change test of a long-polled export: the first call takes the baseline (the mount named
  // by "src", else every public mount) and answers false; later calls answer true once the
  // watched statistics differ, and reset the baseline.
  bool stats_changed();

  // --- Live event log (webpanel/WebPanelLog.cpp) --------------------------------------------
  // The Event Log page: a frame on "/admin/tail/log" that a script keeps scrolled down.
  void send_log_page();

  // --- Page bodies -------------------------------------------------------------------------
  // Each builder of a page with a form first hands the posted action to carry_out and then
  // draws the resulting state; when the action answered with a redirect it returns nothing.
  //
  // The streams table. On an admin path, for an Administrator or a user with two or more
  // visible mounts: every visible mount with traffic columns, inactive and disabled sections,
  // totals and the form of Kick, Disable, Enable (and Create, Delete for an Administrator).
  // Otherwise the public table of the connected mounts without authentication, with show_player
  // set when the query value "lp" is empty and the live-refresh script added to head_extra.
  Html create_overall_stats();
  // The statistics table of the mount with this id, or a "does not exist" text. `admin` adds
  // the form (Kick, Disable, Enable, Reset Stats) and the audience rows.
  Html create_mount_stats(int id, bool admin);
  // The song history table of the mount with this id, newest first.
  Html create_mount_last_played(int id);
  // The directory table of the mount's publication, or a "was not found" text.
  Html create_publication_list(int id);

  // --- Panel player (webpanel/WebPanelPlayer.cpp) ---------------------------------------------
  // The head script (play, stop, loadPlayLinks) and the end-of-body script that turns the play
  // links into controls and embeds the player movie. Both load the library they need from the
  // panel's own files.
  Html create_player_script();
  Html create_swf_player();

  // The listener table (kick, ban, reserve, move) of the mount with this id, or of every
  // visible mount for -1.
  Html create_listener_stats(int id);
  // The details of one receiver by its identifier, or the line saying it does not exist (then
  // `found`, when given, is set false).
  Html create_receiver_stats(const std::string& identifier, bool* found = nullptr);
  // The accounts with rights on the mount with this id, or every account for -1; or the form
  // of an account the request asks to edit or create.
  Html create_user_list(int id);
  // The entries of a ban list, a reserve list or an account (`owner`) for the mount, or all for
  // -1; or the form that adds one.
  Html create_property_list(std::shared_ptr<User> owner, int id);
  // The server settings form, and the settings form of a mount (the mount defaults for -1).
  Html create_root_config();
  Html create_mount_config(int id);
  // The form of an account (null: a new one), or the account's access list.
  Html create_user_form(std::shared_ptr<User> account, int id);
  // The form that adds a property to a ban list, a reserve list or an account's access.
  Html create_property_form(std::shared_ptr<User> owner, int id);

  // One row of the listener table: the mount whose list held the receiver, and the receiver.
  using ListenerRow = std::pair<std::shared_ptr<Mount>, std::shared_ptr<Receiver>>;
  // Orders of the listener table, chosen by the query value "s".
  struct sort_hostname {
    bool operator()(const ListenerRow& a, const ListenerRow& b) const;
  };
  struct sort_user {
    bool operator()(const ListenerRow& a, const ListenerRow& b) const;
  };
  struct sort_useragent {
    bool operator()(const ListenerRow& a, const ListenerRow& b) const;
  };
  struct sort_connecttime {
    bool operator()(const ListenerRow& a, const ListenerRow& b) const;
  };
  struct sort_datasent {
    bool operator()(const ListenerRow& a, const ListenerRow& b) const;
  };
  struct sort_bitrate {
    bool operator()(const ListenerRow& a, const ListenerRow& b) const;
  };
  struct sort_mount {
    bool operator()(const ListenerRow& a, const ListenerRow& b) const;
  };

  // --- Request checks ----------------------------------------------------------------------
  // False when a browser sent the request on behalf of another site: Sec-Fetch-Site says
  // "cross-site", or Origin (else Referer) names a host other than the request's Host.
  // Requests without these headers pass.
  bool same_site_request() const;
  // Whether this request meets `rule` (webpanel/WebPanelRouter.cpp): the one test of access.
  bool allowed(const Rule& rule) const;
  // Reads a decimal number (an optional '-' and digits only) that fits in an int; false for
  // anything else, out of range included.
  static bool read_number(const std::string& text, int* number);

  // --- State of the request (read by every page builder) ------------------------------------
  bool show_player = false;
  std::shared_ptr<Request> request;
  std::shared_ptr<Response> response;
  time_t created;
  Html head_extra;
  std::shared_ptr<User> user;
  std::vector<std::shared_ptr<Mount>> visible_mounts;
  std::vector<std::shared_ptr<Mount>> all_mounts;
  std::shared_ptr<Mount> watched_mount;
  std::string stats_snapshot;
  int log_receiver_id = -1;

private:
  // A route handler's answer that lets the next rows try.
  static constexpr int GO_ON = 4;
  // Set by require_login: the page needs a login. Only such a page draws what depends on the
  // user's group or name, since only it counts a failed login.
  bool login_page = false;
  // Set by a long poll that waits for a change of the statistics.
  bool waits_for_change = false;
  // The row that asked for the request's body (NEEDS_BODY): the walk goes on there, its login
  // judged, once the body is in. 0 before (the first row needs no login).
  std::size_t body_row = 0;

  template <typename T> static std::string stream_text(const T& value) {
    std::ostringstream out;
    out << value;
    return out.str();
  }

  void resolve_user();
  // Whether `user` is an account, not one of the special users.
  bool named_user() const;
  // Sends `answer` (made for the request) as send_final does with its own response.
  void send_final_on(std::shared_ptr<Response> answer, const std::vector<char>& body,
                     const std::string& content_type, bool cross_origin);
  // A page that needs a login (the administration area, the page of a mount with Auth): its
  // header greets a verified user and shows an Administrator the admin list; a held login gets the
  // 429 page, or the short 429 where an encoder or a script reads the answer (true: answered);
  // failed credentials are counted (server/Login.h).
  bool require_login();
  // The 429 page of a held login, with Retry-After; the connection ends after it.
  void send_login_paused(long seconds_left);
  bool administrator() const;
  // The page carries the player: show_player is set and the query value "lp" is empty.
  bool player_shown() const;

  // The posted action of `form`, looked up in Actions() and run when the request meets its
  // rule; true when its handler answered the request.
  bool carry_out(Form form, const FormContext& context);

  // Route handlers (webpanel/WebPanelRouter.cpp, WebPanelPublic.cpp, WebPanelAdmin.cpp,
  // WebPanelPlaylists.cpp, WebPanelLog.cpp, WebPanelFiles.cpp).
  int send_robots();
  int send_cross_domain_policy();
  int send_home_page();
  // "/": the home page, unless a mount answers "/" and the client is no browser.
  int send_browser_home_page();
  // "/view/<id>/<tab>": a redirect, the stream page, a 401 or the 404 page.
  int send_stream_page();
  int send_about_page();
  // The exports at their four paths; the public two wait for a change when "wfc" is set.
  int send_export();
  int send_status_line();
  // A playlist of the mount named by "mnt"; NOT_HANDLED when no mount has that path.
  int send_playlist();
  // The panel's own files: the stylesheet, the images, the player movie, the libraries.
  int send_panel_file();
  // A regular file below the ACMEWebRoot folder for a path under "/.well-known/";
  // NOT_HANDLED, with nothing sent, when no such file may be served.
  int send_acme_file();
  // Title updates of encoders: the query value "pass" ("name:password") names the account of a
  // registered source, or of an ICY login in progress, whose source gets the title once it is
  // handed over (a held name gets the short 429 answer); "/admin/metadata" by a logged-in user
  // for that user's own source, its values in the query or in a POST's form body. Both let the
  // next rows try when the request is not theirs.
  int credential_update();
  int metadata_update();
  int log_page();
  // The live log tail: subscribes on the first pass and sends the new event-log lines on every
  // pass; PENDING while the connection takes them, HANDLED once sending fails.
  int send_log_tail();
  int receiver_page();
  // "/admin/users" with its Users, Bans and Reserves tabs.
  int users_page();
  // "/admin/stream/<id>/<tab>", or any path of the area for a user with one visible mount.
  int stream_admin_page();
  // The tabs of the overview.
  int streams_overview();
  int listeners_overview();
  int settings_overview();
  int defaults_overview();
  // The area's 404 page.
  int page_not_found();

  // The overview's tab bar (the routes with a tab label the user may use) with the route of
  // `path` selected, around `body`.
  void send_overview(const char* path, const Html& body);
  // The tab view in the page frame, unless a builder already answered with a redirect.
  void send_tab_page(const std::vector<Tab>& tabs, const Html& body, const std::string& title);

  // Bodies and the action of the stream tabs.
  Html stats_tab(int id);
  Html bans_tab(int id);
  Html reserve_tab(int id);
  void next_source(const std::shared_ptr<Mount>& mount);

  // Form actions (webpanel/WebPanelStreams.cpp, WebPanelMountStats.cpp, WebPanelListeners.cpp,
  // WebPanelSettings.cpp, WebPanelUsers.cpp, WebPanelProperties.cpp).
  bool create_mount(const Action& action, const FormContext& context);
  bool delete_mounts(const Action& action, const FormContext& context);
  bool act_on_ticked_mounts(const Action& action, const FormContext& context);
  bool act_on_mount(const Action& action, const FormContext& context);
  bool kick_listeners(const Action& action, const FormContext& context);
  bool ban_listeners(const Action& action, const FormContext& context);
  bool reserve_listeners(const Action& action, const FormContext& context);
  bool move_listeners(const Action& action, const FormContext& context);
  bool save_settings(const Action& action, const FormContext& context);
  bool delete_accounts(const Action& action, const FormContext& context);
  bool save_account(const Action& action, const FormContext& context);
  bool create_account(const Action& action, const FormContext& context);
  bool delete_properties(const Action& action, const FormContext& context);
  bool add_property(const Action& action, const FormContext& context);
  // "Cancel": back to the page that opened the form.
  bool leave_account_form(const Action& action, const FormContext& context);
  bool leave_property_form(const Action& action, const FormContext& context);

  // "Kick" asks the active source to stop, "Disable" sets the mount's key Disabled, "Enable"
  // removes it, "Reset Stats" clears the audience counters; anything else does nothing.
  void apply_mount_action(const std::shared_ptr<Mount>& mount, const std::string& action);
  // The listeners ticked in the posted form that this user may act on.
  std::vector<std::shared_ptr<Receiver>> ticked_listeners();
  // An account form that the panel user may see but not save.
  bool account_form_locked(const std::shared_ptr<User>& account) const;
  // The record of a title update: its title and "url".
  std::shared_ptr<METADATA> update_record() const;
  // Writes a change this request made to the configuration file at once; when it cannot be,
  // `form_notice` says so to the page drawn after it.
  void save_configuration_now();

  // Mounts that this request's Delete took out of the registry: the streams table drawn after
  // it gives them no row.
  std::vector<std::shared_ptr<Mount>> removed_mounts;
  // What this request's Save of a settings form, its Create or Delete of mounts, or its move of
  // listeners tells the page drawn after it (empty: nothing).
  std::string form_notice;
};
