#pragma once
// User accounts, their groups and per-mount request filters, and the process-wide registry that
// resolves requests to accounts and keeps the user file.
//
// Ownership: every User is held by std::shared_ptr. UserList owns the named accounts (user_list)
// and the four special users (anonymous, "Banned Users", "Reserved Users", "System"), which are
// made once by UserList::Init and never replaced; their filters are the ban and reserve lists.
//
// Threads: receivers, mounts and panel requests call in from thread-pool workers, and the main
// thread calls while it makes mounts. Lock order: UserList::user_list_lock, then a user's
// user_lock, then the mount registry's lock. Neither lock is re-entrant, so nothing here calls
// back into a user operation while holding a user's lock.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/spinlock.h"

namespace tinyxml2 {
class XMLDocument;
class XMLElement;
} // namespace tinyxml2

class Request;

class User {
public:
  // A higher value is a lesser group.
  enum class UserGroup : int32_t {
    ANONYMOUS = 0,
    BANNED = 1,
    ADMINISTRATOR = 2,
    STATISTICS = 3,
    MOUNT_MANAGER = 4,
    MOUNT_SOURCE = 5,
    LISTENER = 6,
  };
  static constexpr int kUserGroupCount = 7;
  inline static const std::string USER_GROUP_STRINGS[kUserGroupCount] = {
      "Anonymous",     "Banned",       "Administrator", "Statistics",
      "Mount Manager", "Mount Source", "Listener"};

  enum class RequestProperty : int32_t {
    NONE = 0,
    IP = 1,
    SUBNET = 2,
    USER_AGENT = 3,
    ALL = 4,
  };
  static constexpr int kRequestPropertyCount = 5;
  inline static const std::string REQUEST_PROPERTY_STRINGS[kRequestPropertyCount] = {
      "None", "IP", "Subnet", "User Agent", "All"};

  // A tag carried with the password into the user file; passwords are compared as plain text.
  enum class EncryptionType : int32_t {
    NONE = 0,
    MD5 = 1,
    SHA512 = 2,
  };
  static constexpr int kEncryptionTypeCount = 3;
  inline static const std::string ENCRYPTION_TYPE_STRINGS[kEncryptionTypeCount] = {"None", "MD5",
                                                                                   "SHA-512"};

  // Filter value -> kind, for one mount id.
  using PropertySet = std::map<std::string, RequestProperty>;
  // Mount id (-1: all mounts) -> filters.
  using PropertyMap = std::map<int, PropertySet>;
  // Filters set aside: (mount id, path of the mount they were given for) -> filters.
  using SetAsideMap = std::map<std::pair<int, std::string>, PropertySet>;

  // The anonymous shape: "Anonymous", empty password and salt, no filters.
  User();
  User(std::string name, std::string password, EncryptionType encryption, bool clear_salt,
       std::string salt);
  User(const User&) = delete;
  User& operator=(const User&) = delete;

  std::string Username();
  std::string Password();
  // Replaces the password and empties the salt.
  void SetPassword(std::string password);
  // Exact comparison with the stored password.
  bool Authenticate(std::string password);
  EncryptionType GetEncryption();
  std::string GetSalt();

  UserGroup GetGroup();
  void SetGroup(UserGroup group);

  // Adds a filter; a Subnet value without a prefix length is widened to its /24 network, one
  // with colons only becomes an IP filter. An existing value keeps its kind. The filters on a
  // mount number that have no path yet take `path`, else that of the mount with the number now
  // (UserList::MountPath): they are the rights of that mount, wherever its number goes.
  void AddProperty(int mount, std::string value, RequestProperty kind, std::string path = {});
  void RemoveProperty(int mount, std::string value);
  // Removes the filters in force on the number; those set aside on it stay.
  void RemoveMount(int mount);
  // The filters in force. mount >= 0 or exclude_all: that mount's set (plus -1 unless
  // exclude_all); else everything.
  PropertyMap GetAllProperties(int mount, bool exclude_all);
  // The path the filters in force on a mount number were given for; "" when unknown (a user file
  // written before paths were kept) or when there are none.
  std::string GivenFor(int mount);
  // The filters kept but not in force: given for another mount than the one whose number they
  // are on (see Settle).
  SetAsideMap GetSetAside();
  // With the mount of path `path` numbered `mount`: the filters in force on the number that
  // were given for another path are set aside, and those given for this path are in force on
  // it: set aside on it, or held on other numbers (a renumbering by hand), which they leave.
  // Answers those other numbers.
  std::vector<int> Settle(int mount, const std::string& path);
  // Whether the filter set of exactly this mount id matches the request.
  bool HasProperty(int mount, std::shared_ptr<Request> request);
  // The same test on a client address and User-Agent text.
  bool HasProperty(int mount, const std::string& ip, const std::string& user_agent);

  bool IsMountSourceUser(int mount);
  // The mount an ICY encoder login of this user goes to: the first of its mounts that exists,
  // else the first mount number it has rights on, else -1.
  int GetFirstMount();
  // Groups this user may give to others; none for Anonymous and Banned users.
  std::vector<UserGroup> GetAdministrativeGroups();

  // User file records (see UserList::Serialize). Serialize puts "username" before any child
  // the element already has.
  void Serialize(tinyxml2::XMLDocument& document, tinyxml2::XMLElement* element);
  std::string Unserialize(tinyxml2::XMLElement* element);

private:
  spinlock user_lock;
  std::string username;
  std::string password;
  EncryptionType encryption = EncryptionType::NONE;
  UserGroup group = UserGroup::ANONYMOUS;
  PropertyMap properties;
  // The path of the mount each numbered set of `properties` was given for, where known.
  std::map<int, std::string> given_for;
  SetAsideMap set_aside;
  std::string salt;
};

class UserList {
public:
  // Stores the user file path, makes the special users and the AdminUser/AdminPass account,
  // and from then on lets Serialize write.
  static void Init(std::string user_file);

  // A new account (group Anonymous, no filters), or the anonymous user when the name or the
  // password is empty or the name is taken. Does not save.
  static std::shared_ptr<User> Add(std::string name, std::string password);
  static void Remove(std::string name);
  // The account when it exists, is above Banned and the password matches; an empty password
  // matches none. Anything else answers the anonymous user. Logins are judged in
  // server/Login.h, which asks this.
  static std::shared_ptr<User> Get(std::string name, std::string password);
  // The account of that name when it exists and is above Banned, without a password: for what
  // the server itself looks up (an account's settings, whether a name is an account). Anything
  // else answers the anonymous user.
  static std::shared_ptr<User> Find(const std::string& name);
  // Banned, then the account of the request's credentials when one of its filters matches,
  // then reserved, else anonymous. A request whose login is held resolves as one without
  // credentials.
  static std::shared_ptr<User> Get(std::shared_ptr<Request> request);
  // The same resolution from the request's parts.
  static std::shared_ptr<User> Resolve(const std::string& ip, const std::string& user_agent,
                                       const std::string& name, const std::string& password);
  static std::map<std::string, std::shared_ptr<User>> GetUserList(int mount);
  static void MountRemoved(int mount);

  // How the registry sees the mount registry: every mount id in path order, whether an id names
  // a mount, the path of the mount with an id ("" for none), and the path the configuration
  // gives an id ("" for none), which the warnings of SettleRights name: a reload renumbers no
  // mount before the next start, so the two may differ until then. The top layer installs the
  // mount registry's at start (Hooks::Install); tests may install their own before other calls.
  // Without one, or after null, there are no mounts (and no paths); without `configured` the
  // warnings name the mounts' paths.
  using MountIdsFn = std::vector<int> (*)();
  using MountExistsFn = bool (*)(int);
  using MountPathFn = std::string (*)(int);
  static void SetMountLookup(MountIdsFn ids, MountExistsFn exists, MountPathFn path = nullptr,
                             MountPathFn configured = nullptr);
  static std::vector<int> MountIds();
  static bool MountExists(int id);
  static std::string MountPath(int id);
  // Every mount number that an account or the ban or reserve list holds filters for, in force
  // or set aside, whether a mount has it or not: a new mount must not take a number whose rights
  // were kept for another. Takes the registry lock and users' locks, so not under the mount
  // registry's lock.
  static std::set<int> HeldMountIds();
  // Before the mount of `path` numbered `id` can be reached: every holder's filters settle on it
  // (User::Settle). Takes the registry lock and users' locks, so not under the mount registry's
  // lock.
  static void MountPlaced(int id, const std::string& path);

  static std::shared_ptr<User> GetAnonymousUser();
  static std::shared_ptr<User> GetBanUser();
  static std::shared_ptr<User> GetReserveUser();

  // Writes the user file atomically (temporary file, fsync, rename; mode 0600). A failed write
  // keeps the old file and logs a warning. Does nothing before Init. The file is first kept as
  // <name>.<date-time>.bak (0600, the newest ten stay) when the write would lose something of
  // it: an edit made on disk since the server last read or wrote it (logged as a warning), or
  // an account or filter it holds and the new content lacks (one removed in the panel, one the
  // load could not read, a file that could not be loaded at all). When no copy can be kept, or
  // the file cannot be read to make one, it is not written, and the warning says so.
  static void Serialize();
  // Reads the user file into the registry (after the mounts are made), then settles the
  // filters (SettleRights). A file that exists but cannot be loaded is reported, and kept as a
  // copy by the next save.
  static void Unserialize();

  // Settles every holder's filters on the mounts there are (User::Settle): filters given for a
  // mount now numbered otherwise (renumbered by hand) follow it to its number, one log line for
  // each account and number. Then logs, for each account (and the ban and reserve lists), every
  // mount number it holds filters for that the configuration gives no mount, or gives the mount
  // of another path than they were given for, while no mount has that path: they are kept and
  // give nothing (after a reload that left a renumbering to the next start, from then on).
  // Unserialize calls it; so does a configuration reload.
  static void SettleRights();

  // The path of the last copy a save kept, or "" (for tests).
  static std::string LastBackupPath();

private:
  static std::map<std::string, std::shared_ptr<User>> user_list;
  static spinlock user_list_lock;
  static std::string user_file; // set once by Init, before other threads save
  static std::shared_ptr<User> anonymous_user;
  static std::shared_ptr<User> banned_user;
  static std::shared_ptr<User> reserve_user;
  static std::shared_ptr<User> system_user;
  static std::atomic<bool> initializing;
  // The ban and reserve lists and every account, with the name a log line gives each.
  static std::vector<std::pair<std::string, std::shared_ptr<User>>> holders();
  // Logs, for each number of `from`, that `who`'s filters given for `path` on it follow the
  // mount to its number `id`.
  static void TellFollowed(const std::string& who, const std::string& path, int id,
                           const std::vector<int>& from);
  // Tells, on the console and in the event log, each password the configuration gives an
  // account (AdminPass, SourcePassN) that the user file at `path` holds with another one: the
  // user file's holds. Main thread, at the start.
  static void tell_passwords_not_applied(const std::string& path, User& account);
  // Under the save's lock: keeps a copy of the file at `path` when writing `written` over it
  // loses something; false when it would and no copy could be kept.
  static bool keep_what_is_lost(const std::string& path, const tinyxml2::XMLElement* written);

  // Guarded by user_list_lock.
  static std::string last_backup;
};
