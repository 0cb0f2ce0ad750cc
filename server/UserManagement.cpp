/*
 * Decides which user a connection counts as, and loads and saves the accounts, the ban list and
 * the reserve list as one XML file. Resolve asks the ban list first, then name and password, then
 * the reserve list. Filters are filed under mount numbers together with the path they were given
 * for, so that Settle can move them when a mount changes its number. Serialize writes nothing
 * until Init has run, and Unserialize ends by settling the rights against the mounts that
 * SetMountLookup makes known. One spin lock guards the account map, another each user, and a mutex
 * the file.
 */
#include "server/UserManagement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>

#include <tinyxml2.h>

#include "core/Config.h"
#include "core/Log.h"
#include "core/OSTools.h"
#include "server/Request.h"

namespace {

// Key of the filters that hold on every mount. Given to GetAllProperties without exclude_all, it
// asks for all sets instead.
constexpr int kAllMounts = -1;
// Lets everyone in only when stored with the kind ALL; with IP or USER_AGENT it is compared as
// ordinary text.
constexpr const char* kAllValue = "*";
constexpr const char* kSubnetSuffix = ".0/24";
constexpr mode_t kUserFileMode = 0600;

// Without a look-up there are no mounts.
std::vector<int> NoMountIds() { return {}; }
bool NoMountExists(int) { return false; }
std::string NoMountPath(int) { return {}; }

// Atomic, so that they can be set while other threads call them. The first three are never null
// and are called unchecked; configured_path_fn may be null, and SettleRights then goes by the
// mounts themselves.
std::atomic<UserList::MountIdsFn> mount_ids_fn{&NoMountIds};
std::atomic<UserList::MountExistsFn> mount_exists_fn{&NoMountExists};
std::atomic<UserList::MountPathFn> mount_path_fn{&NoMountPath};
std::atomic<UserList::MountPathFn> configured_path_fn{nullptr};

// Serialises the file writes of concurrent saves; the newest snapshot wins.
std::mutex save_mutex;
// Raised under the same lock that covers the walk over the accounts, so a higher number stands for
// a later state of the account map.
uint64_t save_sequence = 0;    // guarded by UserList::user_list_lock
uint64_t written_sequence = 0; // guarded by save_mutex

// The index of a name is its enum value, so the table must keep the enum's order. On failure `out`
// keeps what it held: callers put their default there first.
template <typename Enum, int N>
bool FromDisplayName(const std::string (&names)[N], const char* text, Enum& out) {
  if (text == nullptr) {
    return false;
  }
  for (int i = 0; i < N; ++i) {
    if (names[i] == text) {
      out = static_cast<Enum>(i);
      return true;
    }
  }
  return false;
}

// A value outside the table gets the first name, so a save still writes a name the loader knows.
template <typename Enum, int N>
const std::string& DisplayName(const std::string (&names)[N], Enum value) {
  auto index = static_cast<int>(value);
  return names[(index >= 0 && index < N) ? index : 0];
}

// A decimal mount id as the user file writes it; false for anything that is not a whole
// number that fits.
bool ParseMountId(const char* text, int& id) {
  if (text == nullptr) {
    return false;
  }
  std::string value(text);
  if (!is_number(value) || value == "-") {
    return false;
  }
  // strtol sets errno on overflow but does not clear it, so an older error would make a good
  // number fail.
  errno = 0;
  char* end = nullptr;
  long parsed = std::strtol(value.c_str(), &end, 10);
  // The int range is checked apart from errno because long may be wider: 3000000000 fits a 64-bit
  // long but is above INT_MAX, 2147483647, and is refused rather than cut down by the cast.
  if (errno != 0 || end == nullptr || *end != '\0' || parsed < INT_MIN || parsed > INT_MAX) {
    return false;
  }
  id = static_cast<int>(parsed);
  return true;
}

// The user file as a save finds it on disk.
struct OnDisk {
  // A save goes ahead over ABSENT, stops at UNREADABLE and looks at the content of READ before it
  // writes.
  enum class State { ABSENT, READ, UNREADABLE };
  State state = State::ABSENT;
  std::string content; // READ only
  std::string problem; // UNREADABLE only
};

// Only ENOENT counts as absent; another error, such as a directory that may not be searched, must
// not pass for an empty place that a save can fill.
OnDisk ReadOnDisk(const std::string& path) {
  OnDisk found;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      found.state = OnDisk::State::UNREADABLE;
      found.problem = std::strerror(errno);
    }
    return found;
  }
  // Set before the checks, so that each early return below reports a failure; READ is reached only
  // once the whole content is in.
  found.state = OnDisk::State::UNREADABLE;
  // stat follows links, so a link to a regular file is read through. The test comes before the
  // open, which would wait for a writer on a named pipe.
  if (!S_ISREG(st.st_mode)) {
    found.problem = "not a regular file";
    return found;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    found.problem = std::strerror(errno);
    return found;
  }
  found.content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) {
    found.problem = "read failed";
    return found;
  }
  found.state = OnDisk::State::READ;
  return found;
}

// What a user list holds, as texts: each account, and each filter of an account or of the ban
// and reserve lists, named by its mount's number and, where it has one, by the path it was given
// for (so that a filter that follows its mount to another number is not lost, nor one the panel
// gives a path). A save whose document names none of them drops it.
using HeldItem = std::pair<std::string, std::string>; // by number, by path ("" for none)
void HeldItems(const tinyxml2::XMLElement* root, std::vector<HeldItem>& items) {
  const auto filters = [&items](const tinyxml2::XMLElement* owner, const std::string& who) {
    const tinyxml2::XMLElement* props = owner->FirstChildElement("properties");
    for (const tinyxml2::XMLElement* property =
             props != nullptr ? props->FirstChildElement("property") : nullptr;
         property != nullptr; property = property->NextSiblingElement("property")) {
      const char* mount = property->Attribute("mount");
      const char* path = property->Attribute("path");
      for (const tinyxml2::XMLElement* filter = property->FirstChildElement("filter");
           filter != nullptr; filter = filter->NextSiblingElement("filter")) {
        // A filter without text is passed over here just as User::Unserialize passes it over, so
        // its absence is no loss.
        if (const char* value = filter->GetText()) {
          items.emplace_back(who + "\n#" + (mount != nullptr ? mount : "") + '\n' + value,
                             path != nullptr ? who + "\n/" + path + '\n' + value : "");
        }
      }
    }
  };
  // These names stand without the "user" prefix that accounts get, so an account called "banned"
  // is not taken for the ban list.
  for (const char* list : {"banned", "reserve"}) {
    for (const tinyxml2::XMLElement* element = root->FirstChildElement(list); element != nullptr;
         element = element->NextSiblingElement(list)) {
      filters(element, list);
    }
  }
  const tinyxml2::XMLElement* users = root->FirstChildElement("users");
  for (const tinyxml2::XMLElement* user = users != nullptr ? users->FirstChildElement("user")
                                                           : nullptr;
       user != nullptr; user = user->NextSiblingElement("user")) {
    const tinyxml2::XMLElement* name = user->FirstChildElement("username");
    const char* text = name != nullptr ? name->GetText() : nullptr;
    const std::string who = std::string("user\n") + (text != nullptr ? text : "");
    items.emplace_back(who, "");
    filters(user, who);
  }
}

// Whether `written`, a user list, leaves out anything of `content`, the file before it; a file
// that is no user list the server can read may hold anything.
bool Drops(const std::string& content, const tinyxml2::XMLElement* written) {
  tinyxml2::XMLDocument before(true, tinyxml2::PRESERVE_WHITESPACE);
  const tinyxml2::XMLElement* root = nullptr;
  if (before.Parse(content.data(), content.size()) == tinyxml2::XML_SUCCESS) {
    root = before.FirstChildElement("userlist");
  }
  if (root == nullptr) {
    return true;
  }
  // Both sides go through the same function, so equal content gives equal texts. A filter for
  // /live held on number 3 and written on number 5 misses by number but is found by path, and so
  // is not dropped.
  std::vector<HeldItem> held;
  std::vector<HeldItem> kept;
  HeldItems(root, held);
  HeldItems(written, kept);
  std::set<std::string> names;
  for (const auto& [by_number, by_path] : kept) {
    names.insert(by_number);
    names.insert(by_path);
  }
  // The empty path is tested before the look-up because `names` also holds the empty path of items
  // that have none: looked up, it would be found there and a lost account would seem kept.
  return std::any_of(held.begin(), held.end(), [&names](const HeldItem& item) {
    return names.count(item.first) == 0 && (item.second.empty() || names.count(item.second) == 0);
  });
}

} // namespace

// ---------------------------------------------------------------------------------------------
// User

User::User() : username("Anonymous") {}

// The password is stored as given; the encryption type is recorded beside it and changes nothing
// in it.
User::User(std::string name, std::string password_text, EncryptionType encryption_type,
           bool clear_salt, std::string salt_text)
    : username(std::move(name)), password(std::move(password_text)), encryption(encryption_type),
      salt(clear_salt ? std::string() : std::move(salt_text)) {}

// The getters return copies made under the lock, so that no caller holds a reference to a string
// another thread may be replacing.
std::string User::Username() {
  std::lock_guard<spinlock> guard(user_lock);
  return username;
}

std::string User::Password() {
  std::lock_guard<spinlock> guard(user_lock);
  return password;
}

// A salt belongs to the text it was made for, so it goes with the old password.
void User::SetPassword(std::string value) {
  std::lock_guard<spinlock> guard(user_lock);
  password = std::move(value);
  salt.clear();
}

// An empty value would match an account whose password is empty, so UserList::Get turns empty
// passwords away before it calls this.
bool User::Authenticate(std::string value) {
  std::lock_guard<spinlock> guard(user_lock);
  return value == password;
}

User::EncryptionType User::GetEncryption() {
  std::lock_guard<spinlock> guard(user_lock);
  return encryption;
}

std::string User::GetSalt() {
  std::lock_guard<spinlock> guard(user_lock);
  return salt;
}

User::UserGroup User::GetGroup() {
  std::lock_guard<spinlock> guard(user_lock);
  return group;
}

void User::SetGroup(UserGroup value) {
  std::lock_guard<spinlock> guard(user_lock);
  group = value;
}

void User::AddProperty(int mount, std::string value, RequestProperty kind, std::string path) {
  if (value.empty()) {
    return;
  }
  if (kind == RequestProperty::SUBNET && value.find('/') == std::string::npos) {
    auto dot = value.rfind('.');
    if (dot != std::string::npos) {
      value = value.substr(0, dot) + kSubnetSuffix;
    } else if (value.find(':') != std::string::npos) {
      kind = RequestProperty::IP;
    } else {
      return;
    }
  }
  // The path is looked up before this user's lock is taken. Filters for all mounts belong to no
  // single path and get none.
  if (mount >= 0 && path.empty()) {
    path = UserList::MountPath(mount);
  }
  std::lock_guard<spinlock> guard(user_lock);
  // emplace leaves an existing entry alone: adding the same value with another kind changes
  // nothing, and the path first recorded for the number stays too.
  properties[mount].emplace(value, kind);
  if (mount >= 0 && !path.empty()) {
    given_for.emplace(mount, std::move(path));
  }
}

void User::RemoveProperty(int mount, std::string value) {
  std::lock_guard<spinlock> guard(user_lock);
  auto it = properties.find(mount);
  if (it == properties.end()) {
    return;
  }
  it->second.erase(value);
  // An empty set must not stay behind, since IsMountSourceUser and GetUserList go by whether an
  // entry exists, not by what is in it. The path goes with it, so that the next filter records its
  // own.
  if (it->second.empty()) {
    properties.erase(it);
    given_for.erase(mount);
  }
}

// Sets that were put aside under this number wait for another path and are left as they are.
void User::RemoveMount(int mount) {
  std::lock_guard<spinlock> guard(user_lock);
  properties.erase(mount);
  given_for.erase(mount);
}

// With a number and exclude_all false, the result holds up to two sets, the mount's own and the
// one for all mounts, each under its own key. With exclude_all true, only the set of exactly that
// key is given, kAllMounts included.
User::PropertyMap User::GetAllProperties(int mount, bool exclude_all) {
  std::lock_guard<spinlock> guard(user_lock);
  if (mount < 0 && !exclude_all) {
    return properties;
  }
  PropertyMap copy;
  auto it = properties.find(mount);
  if (it != properties.end()) {
    copy.insert(*it);
  }
  if (!exclude_all) {
    auto all = properties.find(kAllMounts);
    if (all != properties.end()) {
      copy.insert(*all);
    }
  }
  return copy;
}

// Empty for a mount without filters and also for filters whose path is not known.
std::string User::GivenFor(int mount) {
  std::lock_guard<spinlock> guard(user_lock);
  auto it = given_for.find(mount);
  return it != given_for.end() ? it->second : std::string();
}

User::SetAsideMap User::GetSetAside() {
  std::lock_guard<spinlock> guard(user_lock);
  return set_aside;
}

// Brings the rights under `mount` in line with the mount at `path` and returns the other numbers
// rights were taken from, for the log. A set in force without a path stays in force, as nothing
// says it was meant for another mount. With an empty path nothing can be compared, so nothing
// moves.
std::vector<int> User::Settle(int mount, const std::string& path) {
  std::vector<int> followed;
  if (mount < 0 || path.empty()) {
    return followed;
  }
  std::lock_guard<spinlock> guard(user_lock);
  auto given = given_for.find(mount);
  // This has to come first: once the sets for `path` were merged in, they could no longer be told
  // from those of the other mount and would be put aside with them.
  if (given != given_for.end() && given->second != path) {
    auto in_force = properties.find(mount);
    if (in_force != properties.end()) {
      // merge moves only values the target lacks; where both sets hold the same value, the
      // target's kind stays and the other goes with the erased set.
      set_aside[{mount, given->second}].merge(in_force->second);
      properties.erase(in_force);
    }
    given_for.erase(given);
  }
  auto back = set_aside.find({mount, path});
  if (back != set_aside.end()) {
    properties[mount].merge(back->second);
    // Filters without a path that were in force here are now in the same set and take on this path
    // too.
    given_for[mount] = path;
    set_aside.erase(back);
  }
  // The mount's rights held on the numbers it had before (renumbered by hand), whatever has
  // those numbers now.
  for (auto it = given_for.begin(); it != given_for.end();) {
    if (it->first == mount || it->second != path) {
      ++it;
      continue;
    }
    if (auto moved = properties.find(it->first); moved != properties.end()) {
      properties[mount].merge(moved->second);
      properties.erase(moved);
    }
    followed.push_back(it->first);
    it = given_for.erase(it);
  }
  // The same for sets put aside under other numbers; the one put aside under this number was taken
  // back above.
  for (auto it = set_aside.begin(); it != set_aside.end();) {
    if (it->first.first == mount || it->first.second != path) {
      ++it;
      continue;
    }
    properties[mount].merge(it->second);
    followed.push_back(it->first.first);
    it = set_aside.erase(it);
  }
  // Recorded only when something arrived, so that a set of unknown path is not given one merely by
  // being looked at.
  if (!followed.empty()) {
    given_for[mount] = path;
  }
  return followed;
}

bool User::HasProperty(int mount, std::shared_ptr<Request> request) {
  if (!request) {
    return false;
  }
  return HasProperty(mount, request->GetIP(), request->GetHeader("User-Agent"));
}

// Looks at the set of exactly this number. Filters for all mounts do not count here: a caller that
// wants them asks again with kAllMounts, as Resolve does.
bool User::HasProperty(int mount, const std::string& ip, const std::string& user_agent) {
  std::lock_guard<spinlock> guard(user_lock);
  auto it = properties.find(mount);
  if (it == properties.end()) {
    return false;
  }
  const PropertySet& set = it->second;
  auto all = set.find(kAllValue);
  if (all != set.end() && all->second == RequestProperty::ALL) {
    return true;
  }
  for (const auto& [value, kind] : set) {
    switch (kind) {
    case RequestProperty::IP:
      if (value == ip) {
        return true;
      }
      break;
    case RequestProperty::SUBNET:
      // Any answer other than 1 counts as no match.
      if (InIPRange(value, ip) == 1) {
        return true;
      }
      break;
    case RequestProperty::USER_AGENT:
      if (value == user_agent) {
        return true;
      }
      break;
    // NONE is what a filter of unknown type is loaded as, and an ALL filter gets here only when
    // its value is not "*"; both match nobody.
    case RequestProperty::NONE:
    case RequestProperty::ALL:
      break;
    }
  }
  return false;
}

// Only the presence of a set counts, not whether its filters match an address. An administrator
// needs no set at all.
bool User::IsMountSourceUser(int mount) {
  std::lock_guard<spinlock> guard(user_lock);
  if (group == UserGroup::ADMINISTRATOR) {
    return true;
  }
  bool has_set = properties.count(mount) != 0 || properties.count(kAllMounts) != 0;
  return has_set && (group == UserGroup::MOUNT_MANAGER || group == UserGroup::MOUNT_SOURCE);
}

// A set for a mount that exists answers with that mount, and the set for all mounts with the first
// one MountIds names. While there are no mounts, the latter gives nothing and the search goes on.
// Without any answer the result is -1. The look-ups run with this user's lock held.
int User::GetFirstMount() {
  std::lock_guard<spinlock> guard(user_lock);
  // Rights kept for a number no mount has come last: the login then finds no mount there.
  int absent = -1;
  for (const auto& entry : properties) {
    if (entry.first >= 0) {
      if (UserList::MountExists(entry.first)) {
        return entry.first;
      }
      if (absent < 0) {
        absent = entry.first;
      }
      continue;
    }
    std::vector<int> ids = UserList::MountIds();
    if (!ids.empty()) {
      return ids.front();
    }
  }
  return absent;
}

// Among these groups a larger value means fewer rights, so a user may grant its own group and
// those after it. The comparison rests on the order of the enum.
std::vector<User::UserGroup> User::GetAdministrativeGroups() {
  UserGroup own = GetGroup();
  std::vector<UserGroup> groups;
  // Anonymous and Banned rank above Administrator by value but may grant nothing.
  if (own == UserGroup::ANONYMOUS || own == UserGroup::BANNED) {
    return groups;
  }
  for (UserGroup candidate :
       {UserGroup::ADMINISTRATOR, UserGroup::STATISTICS, UserGroup::MOUNT_MANAGER,
        UserGroup::MOUNT_SOURCE, UserGroup::LISTENER}) {
    if (static_cast<int>(candidate) >= static_cast<int>(own)) {
      groups.push_back(candidate);
    }
  }
  return groups;
}

// The new nodes belong to the document; `element` is the caller's to insert. Several threads may
// change a user during a save, so the lock is held until its last filter is written.
void User::Serialize(tinyxml2::XMLDocument& document, tinyxml2::XMLElement* element) {
  std::lock_guard<spinlock> guard(user_lock);
  tinyxml2::XMLElement* name = document.NewElement("username");
  name->InsertEndChild(document.NewText(username.c_str()));
  element->InsertFirstChild(name);
  // The ban and reserve lists are users without a password and so get no such element.
  if (!password.empty()) {
    tinyxml2::XMLElement* pass = document.NewElement("password");
    pass->SetAttribute("encryption", DisplayName(ENCRYPTION_TYPE_STRINGS, encryption).c_str());
    if (!salt.empty()) {
      pass->SetAttribute("salt", salt.c_str());
    }
    pass->InsertEndChild(document.NewText(password.c_str()));
    element->InsertEndChild(pass);
  }
  tinyxml2::XMLElement* usergroup = document.NewElement("usergroup");
  usergroup->InsertEndChild(document.NewText(DisplayName(USER_GROUP_STRINGS, group).c_str()));
  element->InsertEndChild(usergroup);
  tinyxml2::XMLElement* props = document.NewElement("properties");
  const auto write = [&](int mount, const std::string& path, const PropertySet& set) {
    tinyxml2::XMLElement* property = document.NewElement("property");
    property->SetAttribute("mount", mount);
    if (!path.empty()) {
      property->SetAttribute("path", path.c_str());
    }
    for (const auto& [value, kind] : set) {
      tinyxml2::XMLElement* filter = document.NewElement("filter");
      filter->SetAttribute("type", DisplayName(REQUEST_PROPERTY_STRINGS, kind).c_str());
      filter->InsertEndChild(document.NewText(value.c_str()));
      property->InsertEndChild(filter);
    }
    props->InsertEndChild(property);
  };
  // Sets in force go first because Unserialize puts the first set of a number in force and a later
  // one with another path aside. With /a in force and /b aside on number 3, this order brings both
  // back as they were.
  for (const auto& [mount, set] : properties) {
    auto given = given_for.find(mount);
    write(mount, given != given_for.end() ? given->second : std::string(), set);
  }
  // A set put aside on a number with nothing in force is loaded as in force, until Settle compares
  // its path with the mount's.
  for (const auto& [key, set] : set_aside) {
    write(key.first, key.second, set);
  }
  element->InsertEndChild(props);
}

// Elements that are missing leave their fields as they were, except the encryption, which starts
// again at NONE. The ban and reserve lists are loaded into users that already exist, so sets may
// be in place before the first one is read. The returned name is the account's key in the user
// list.
std::string User::Unserialize(tinyxml2::XMLElement* element) {
  std::lock_guard<spinlock> guard(user_lock);
  if (tinyxml2::XMLElement* name = element->FirstChildElement("username")) {
    const char* text = name->GetText();
    username = text != nullptr ? text : "";
  }
  encryption = EncryptionType::NONE;
  if (tinyxml2::XMLElement* pass = element->FirstChildElement("password")) {
    // The salt is read only beside an encryption name that is known.
    if (FromDisplayName(ENCRYPTION_TYPE_STRINGS, pass->Attribute("encryption"), encryption)) {
      if (const char* salt_text = pass->Attribute("salt")) {
        salt = salt_text;
      }
    }
    if (const char* text = pass->GetText()) {
      password = text;
    }
  }
  if (tinyxml2::XMLElement* usergroup = element->FirstChildElement("usergroup")) {
    // A name that is not in the table leaves the group unchanged.
    FromDisplayName(USER_GROUP_STRINGS, usergroup->GetText(), group);
  }
  if (tinyxml2::XMLElement* props = element->FirstChildElement("properties")) {
    for (tinyxml2::XMLElement* property = props->FirstChildElement("property"); property != nullptr;
         property = property->NextSiblingElement("property")) {
      int mount = 0;
      if (!ParseMountId(property->Attribute("mount"), mount)) {
        continue;
      }
      // Rights on a number the configuration lacks stay: a number put back (a renumbering
      // undone) gives its accounts their rights again. A path says which mount they were given
      // for (none in a file written before paths were kept).
      const char* given = mount >= 0 ? property->Attribute("path") : nullptr;
      const std::string path = given != nullptr ? given : "";
      PropertySet set;
      for (tinyxml2::XMLElement* filter = property->FirstChildElement("filter"); filter != nullptr;
           filter = filter->NextSiblingElement("filter")) {
        const char* type = filter->Attribute("type");
        if (type == nullptr) {
          continue;
        }
        // A filter of unknown type keeps its value but gets NONE, so it lets nobody in; one with
        // no type at all is skipped.
        RequestProperty kind = RequestProperty::NONE;
        FromDisplayName(REQUEST_PROPERTY_STRINGS, type, kind);
        if (const char* value = filter->GetText()) {
          set[value] = kind;
        }
      }
      auto held = given_for.find(mount);
      const std::string held_path = held != given_for.end() ? held->second : "";
      // If number 3 comes first with /a and then with /b, /a stays in force and /b is put aside.
      // If the second has no path, it takes the place of /a, which is put aside. A set with the
      // same path as the one held replaces it.
      if (properties.count(mount) != 0 && held_path != path) {
        // Two mounts' sets on one number: one is in force (a set without a path, as before
        // paths were kept), the other waits for its mount (UserList::SettleRights sorts them).
        if (!path.empty()) {
          set_aside[{mount, path}] = std::move(set);
          continue;
        }
        set_aside[{mount, held_path}] = std::move(properties[mount]);
      }
      properties[mount] = std::move(set);
      // A path left from the set before would make Settle treat this one as given for that mount.
      if (path.empty()) {
        given_for.erase(mount);
      } else {
        given_for[mount] = path;
      }
    }
  }
  return username;
}

// ---------------------------------------------------------------------------------------------
// UserList

std::map<std::string, std::shared_ptr<User>> UserList::user_list;
// Guards user_list, user_file, save_sequence and last_backup. A user's own lock is taken inside
// this one and must not be held when this one is asked for, or two threads could wait for each
// other.
spinlock UserList::user_list_lock;
std::string UserList::user_file;
// One shared object that stands for a failed look-up or login: callers recognise it by comparing
// pointers, so it must not be replaced by another.
std::shared_ptr<User> UserList::anonymous_user = std::make_shared<User>();
// The ban and reserve lists are users so that they share the filter and XML code. They are not in
// user_list, so no login name leads to them.
std::shared_ptr<User> UserList::banned_user =
    std::make_shared<User>("Banned Users", "", User::EncryptionType::NONE, false, "");
std::shared_ptr<User> UserList::reserve_user =
    std::make_shared<User>("Reserved Users", "", User::EncryptionType::NONE, false, "");
// As a member of BANNED it may grant no group and is no source of a mount.
std::shared_ptr<User> UserList::system_user = [] {
  auto user = std::make_shared<User>("System", "", User::EncryptionType::NONE, false, "");
  user->SetGroup(User::UserGroup::BANNED);
  return user;
}();
// While this is set Serialize returns at once, so a save asked for early cannot replace the file
// with a list not yet filled.
std::atomic<bool> UserList::initializing{true};
// Where the last copy of the user file was put, empty until one has been made.
std::string UserList::last_backup;

void UserList::Init(std::string file) {
  {
    // The calls that remember, forget or compare the file's content are made under save_mutex. It
    // is released before the spin lock is taken, as the two steps do not depend on each other.
    std::lock_guard<std::mutex> writing(save_mutex);
    ForgetContent(file);
  }
  {
    std::lock_guard<spinlock> guard(user_list_lock);
    user_file = std::move(file);
  }
  // The special users exist from process start, so that connections accepted before this
  // call resolve to the same anonymous user as all later ones.
  std::string admin_user = Config::Text("AdminUser");
  std::string admin_pass = Config::Text("AdminPass");
  if (!admin_user.empty() && !admin_pass.empty()) {
    auto admin = Add(admin_user, admin_pass);
    // Add answers with the anonymous user when the name is taken. Without this test that shared
    // user would become an administrator, and with it each connection that has not logged in.
    if (admin != anonymous_user) {
      admin->SetGroup(User::UserGroup::ADMINISTRATOR);
      admin->AddProperty(kAllMounts, kAllValue, User::RequestProperty::ALL);
    }
  }
  initializing.store(false);
}

// The new account has no filters. Resolve accepts a login only where a filter matches, so the
// caller has to add one before the account is of use.
std::shared_ptr<User> UserList::Add(std::string name, std::string password) {
  if (name.empty() || password.empty()) {
    return anonymous_user;
  }
  std::lock_guard<spinlock> guard(user_list_lock);
  if (user_list.count(name) != 0) {
    LogWrite(Log::Level::NORMAL) << "User " << name << " already exists" << std::endl;
    return anonymous_user;
  }
  auto user = std::make_shared<User>(name, password, User::EncryptionType::NONE, false, "");
  user_list.emplace(name, user);
  return user;
}

// Whoever still holds the shared pointer keeps a working User; it can just no longer be found by
// name.
void UserList::Remove(std::string name) {
  if (name.empty()) {
    return;
  }
  std::lock_guard<spinlock> guard(user_list_lock);
  user_list.erase(name);
}

// An unknown name, a wrong password and an empty one give the same answer, so a caller cannot tell
// them apart.
std::shared_ptr<User> UserList::Get(std::string name, std::string password) {
  if (password.empty()) {
    return anonymous_user;
  }
  std::shared_ptr<User> user = Find(name);
  return user != anonymous_user && user->Authenticate(password) ? user : anonymous_user;
}

// Accounts in the groups ANONYMOUS and BANNED are in the list but are answered as if they were
// not, which shuts them out of Get as well.
std::shared_ptr<User> UserList::Find(const std::string& name) {
  if (name.empty()) {
    return anonymous_user;
  }
  std::lock_guard<spinlock> guard(user_list_lock);
  auto it = user_list.find(name);
  if (it == user_list.end()) {
    return anonymous_user;
  }
  const std::shared_ptr<User>& user = it->second;
  User::UserGroup group = user->GetGroup();
  if (group == User::UserGroup::ANONYMOUS || group == User::UserGroup::BANNED) {
    return anonymous_user;
  }
  return user;
}

std::shared_ptr<User> UserList::Get(std::shared_ptr<Request> request) {
  if (!request) {
    return anonymous_user;
  }
  // The name and password sent are left out, so the address and user agent alone decide: the ban
  // and reserve lists still apply.
  if (request->GetLoginState() == Request::LoginState::HELD) {
    return Resolve(request->GetIP(), request->GetHeader("User-Agent"), "", "");
  }
  return Resolve(request->GetIP(), request->GetHeader("User-Agent"), request->User(),
                 request->Pass());
}

// The ban list comes first, so that a right password does not lift a ban. The reserve list comes
// last and also takes in a connection whose login failed or whose account has no filter for its
// address.
std::shared_ptr<User> UserList::Resolve(const std::string& ip, const std::string& user_agent,
                                        const std::string& name, const std::string& password) {
  if (banned_user->HasProperty(kAllMounts, ip, user_agent)) {
    return banned_user;
  }
  auto user = Get(name, password);
  if (user != anonymous_user) {
    // The password alone is not enough: a filter for all mounts or for some existing mount must
    // match too. Rights kept for a number without a mount do not help, because the loop goes
    // through the mounts there are.
    if (user->HasProperty(kAllMounts, ip, user_agent)) {
      return user;
    }
    for (int id : MountIds()) {
      if (user->HasProperty(id, ip, user_agent)) {
        return user;
      }
    }
  }
  if (reserve_user->HasProperty(kAllMounts, ip, user_agent)) {
    return reserve_user;
  }
  return anonymous_user;
}

// A negative mount gives all accounts. Otherwise an account is listed if it has a set for this
// mount or for all mounts, and administrators are left out. The map is a copy, but the users in it
// are the shared ones.
std::map<std::string, std::shared_ptr<User>> UserList::GetUserList(int mount) {
  std::lock_guard<spinlock> guard(user_list_lock);
  if (mount < 0) {
    return user_list;
  }
  std::map<std::string, std::shared_ptr<User>> listed;
  for (const auto& [name, user] : user_list) {
    if (user->GetGroup() == User::UserGroup::ADMINISTRATOR) {
      continue;
    }
    if (!user->GetAllProperties(mount, false).empty()) {
      listed.emplace(name, user);
    }
  }
  return listed;
}

void UserList::MountRemoved(int mount) {
  std::map<std::string, std::shared_ptr<User>> copy;
  {
    // The map is copied so that the spin lock is not held while each user's own lock is taken and
    // its sets are freed.
    std::lock_guard<spinlock> guard(user_list_lock);
    copy = user_list;
  }
  for (auto& entry : copy) {
    entry.second->RemoveMount(mount);
  }
}

void UserList::SetMountLookup(MountIdsFn ids, MountExistsFn exists, MountPathFn path,
                              MountPathFn configured) {
  mount_ids_fn.store(ids != nullptr ? ids : &NoMountIds);
  mount_exists_fn.store(exists != nullptr ? exists : &NoMountExists);
  mount_path_fn.store(path != nullptr ? path : &NoMountPath);
  configured_path_fn.store(configured);
}

std::vector<int> UserList::MountIds() { return mount_ids_fn.load()(); }

bool UserList::MountExists(int id) { return mount_exists_fn.load()(id); }

std::string UserList::MountPath(int id) { return mount_path_fn.load()(id); }

std::shared_ptr<User> UserList::GetAnonymousUser() { return anonymous_user; }

std::shared_ptr<User> UserList::GetBanUser() { return banned_user; }

std::shared_ptr<User> UserList::GetReserveUser() { return reserve_user; }

std::string UserList::LastBackupPath() {
  std::lock_guard<spinlock> guard(user_list_lock);
  return last_backup;
}

// Gives each holder of filters with the words its log messages begin with. The pointers are copied
// under the lock, so callers can work through them, and write to the log, without it.
std::vector<std::pair<std::string, std::shared_ptr<User>>> UserList::holders() {
  std::vector<std::pair<std::string, std::shared_ptr<User>>> all = {
      {"The ban list", banned_user}, {"The reserve list", reserve_user}};
  std::lock_guard<spinlock> guard(user_list_lock);
  for (const auto& [name, user] : user_list) {
    all.emplace_back("Account " + name, user);
  }
  return all;
}

// Numbers that no mount has at present are included, as rights may be waiting on them.
std::set<int> UserList::HeldMountIds() {
  std::set<int> ids;
  for (const auto& [who, holder] : holders()) {
    for (const auto& entry : holder->GetAllProperties(kAllMounts, false)) {
      if (entry.first >= 0) {
        ids.insert(entry.first);
      }
    }
    // These keys need no test for a negative number: only sets with a path are put aside, and
    // filters for all mounts have none.
    for (const auto& entry : holder->GetSetAside()) {
      ids.insert(entry.first.first);
    }
  }
  return ids;
}

// Does for one mount what SettleRights does for all of them. Each holder is locked by its own
// Settle call and is free again before the log is written.
void UserList::MountPlaced(int id, const std::string& path) {
  for (const auto& [who, holder] : holders()) {
    TellFollowed(who, path, id, holder->Settle(id, path));
  }
}

void UserList::TellFollowed(const std::string& who, const std::string& path, int id,
                            const std::vector<int>& from) {
  for (int number : from) {
    LogWrite(Log::Level::NORMAL) << who << " holds filters for mount number " << number
                                 << ", given for " << path << ", which now has number " << id
                                 << ": they follow " << path << " to number " << id << std::endl;
  }
}

// Builds the document, numbers it, then writes it if no newer one has been written. The list lock
// is released before save_mutex is taken; keep_what_is_lost takes them the other way round, so
// holding both here could lock up two saves.
void UserList::Serialize() {
  if (initializing.load()) {
    return;
  }
  tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
  tinyxml2::XMLElement* root = document.NewElement("userlist");
  root->SetAttribute("version", "1.0");
  document.InsertEndChild(root);
  tinyxml2::XMLElement* banned = document.NewElement("banned");
  banned_user->Serialize(document, banned);
  root->InsertEndChild(banned);
  tinyxml2::XMLElement* reserve = document.NewElement("reserve");
  reserve_user->Serialize(document, reserve);
  root->InsertEndChild(reserve);

  std::string path;
  uint64_t sequence = 0;
  {
    std::lock_guard<spinlock> guard(user_list_lock);
    tinyxml2::XMLElement* users = document.NewElement("users");
    for (const auto& entry : user_list) {
      tinyxml2::XMLElement* user = document.NewElement("user");
      entry.second->Serialize(document, user);
      users->InsertEndChild(user);
    }
    root->InsertEndChild(users);
    // Taken under the same lock as the accounts, so that text, path and number belong together.
    path = user_file;
    sequence = ++save_sequence;
  }
  tinyxml2::XMLPrinter printer(nullptr, false);
  document.Print(&printer);
  // CStrSize counts the closing zero byte: for "abc" it is 4, and the text is 3 long.
  const std::string text(printer.CStr(), static_cast<std::size_t>(printer.CStrSize() - 1));

  // The file is written outside the spin lock (a write may wait on the disk); save_mutex keeps
  // two saves from writing at once and an older snapshot from replacing a newer one.
  std::lock_guard<std::mutex> writing(save_mutex);
  // If saves 7 and 8 reach this point in the order 8, 7, then written_sequence is 8 when 7
  // arrives, and 7 is dropped.
  if (sequence < written_sequence) {
    return;
  }
  if (!keep_what_is_lost(path, root)) {
    return;
  }
  // Passwords are kept in it: readable by its owner only, whatever mode it had.
  bool replaced_link = false;
  std::string reason = ReplaceFile(path, text, kUserFileMode, false, &replaced_link);
  if (!reason.empty()) {
    LogWrite(Log::Level::NORMAL) << "WARNING: Unable to save the user file " << path << ": "
                                 << reason << std::endl;
    return;
  }
  if (replaced_link) {
    LogWrite(Log::Level::NORMAL) << "WARNING: The user file " << path
                                 << " was a symbolic link; it was replaced by the file itself, and "
                                    "the file it named was left as it was: the server writes no "
                                    "file through a link"
                                 << std::endl;
  }
  // Only after the file has been replaced: remembered earlier, a failed write would leave a record
  // of content the disk does not have, and the next save would take the file for one edited by
  // hand.
  RememberContent(path, text);
  // A failed save returns before this, so an older one still waiting for the mutex may write what
  // it has.
  written_sequence = sequence;
}

// Answers whether the save may go on, and is called with save_mutex held. With no file there is
// nothing to lose. A file that cannot be read, or of which no copy can be made, stops the save, so
// that it stays as it is.
bool UserList::keep_what_is_lost(const std::string& path, const tinyxml2::XMLElement* written) {
  const OnDisk now = ReadOnDisk(path);
  if (now.state == OnDisk::State::ABSENT) {
    return true;
  }
  if (now.state == OnDisk::State::UNREADABLE) {
    LogWrite(Log::Level::NORMAL) << "WARNING: Unable to save the user file " << path
                                 << ": it could not be read to keep a copy of it (" << now.problem
                                 << ")" << std::endl;
    return false;
  }
  const bool edited = ChangedOnDisk(path, now.content);
  // A file edited by hand is kept whatever it holds, so the comparison, which parses it again, is
  // made only for an unedited one.
  if (!edited && !Drops(now.content, written)) {
    return true;
  }
  std::string kept;
  if (!KeepAside(path, now.content, kept)) {
    LogWrite(Log::Level::NORMAL) << "WARNING: Unable to save the user file " << path
                                 << ": no copy of it could be kept" << std::endl;
    return false;
  }
  if (edited) {
    LogWrite(Log::Level::NORMAL) << "WARNING: The user file " << path
                                 << " was changed since it was last read or saved; it was kept as "
                                 << kept << " before saving" << std::endl;
  } else {
    LogWrite(Log::Level::NORMAL) << "The user file " << path << " was kept as " << kept
                                 << " before a save that leaves out some of what it held"
                                 << std::endl;
  }
  // Taken while save_mutex is held, so code that holds this spin lock must not wait for
  // save_mutex.
  std::lock_guard<spinlock> guard(user_list_lock);
  last_backup = kept;
  return true;
}

// Reads the file without a lock, since the disk may be slow, then records what was read, parses it
// and fills the lists. An absent file is no error and leaves the lists as they are.
void UserList::Unserialize() {
  std::string path;
  {
    std::lock_guard<spinlock> guard(user_list_lock);
    path = user_file;
  }
  const OnDisk found = ReadOnDisk(path);
  {
    std::lock_guard<std::mutex> writing(save_mutex);
    // Forgotten first, so that a file which cannot be read this time is not compared with what an
    // earlier load found.
    ForgetContent(path);
    if (found.state == OnDisk::State::READ) {
      // Remembered even if it turns out not to parse: Drops answers true for such a file, so the
      // next save still makes a copy.
      RememberContent(path, found.content);
    }
  }
  if (found.state == OnDisk::State::ABSENT) {
    return;
  }
  // Whitespace is preserved so that spaces in names and passwords come back as they were written.
  tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
  std::string problem = found.problem;
  tinyxml2::XMLElement* root = nullptr;
  if (found.state == OnDisk::State::READ) {
    if (document.Parse(found.content.data(), found.content.size()) != tinyxml2::XML_SUCCESS) {
      problem = document.ErrorStr() != nullptr ? document.ErrorStr() : "unreadable";
    } else {
      root = document.FirstChildElement("userlist");
      // Given a second argument, Attribute returns null unless the value is equal to it, so
      // another version is refused like a missing one.
      if (root == nullptr || !root->Attribute("version", "1.0")) {
        problem = "not a user list of version 1.0";
        root = nullptr;
      }
    }
  }
  if (root == nullptr) {
    // Loading nothing would let the next save replace every account: that save keeps the file.
    LogWrite(Log::Level::NORMAL) << "WARNING: Unable to load the user file " << path << " ("
                                 << problem << "); it is kept as a copy before the next save"
                                 << std::endl;
    return;
  }

  if (tinyxml2::XMLElement* banned = root->FirstChildElement("banned")) {
    // Filled in place rather than replaced, so pointers handed out by GetBanUser stay the ban list
    // in force.
    banned_user->Unserialize(banned);
  }
  if (tinyxml2::XMLElement* reserve = root->FirstChildElement("reserve")) {
    reserve_user->Unserialize(reserve);
  }
  std::vector<std::shared_ptr<User>> loaded;
  if (tinyxml2::XMLElement* users = root->FirstChildElement("users")) {
    // Held over the whole loop, so that a save on another thread cannot take half of the accounts
    // for the full list.
    std::lock_guard<spinlock> guard(user_list_lock);
    for (tinyxml2::XMLElement* element = users->FirstChildElement("user"); element != nullptr;
         element = element->NextSiblingElement("user")) {
      auto user = std::make_shared<User>();
      std::string name = user->Unserialize(element);
      // A new User is called Anonymous, so an element without a username is skipped by the same
      // test as one that claims that name.
      if (!name.empty() && name != "Anonymous") {
        // Replaces an account of the same name, the one Init made from AdminUser included: its
        // password and group are then those of the file. Accounts the file does not name stay.
        user_list[name] = user;
        loaded.push_back(user);
      }
    }
  }
  // Done after the list lock is released, as it reads the configuration and may report.
  for (const auto& user : loaded) {
    tell_passwords_not_applied(path, *user);
  }
  SettleRights();
}

// The same account may be named by AdminUser and by several sources, so the passwords are gathered
// first and each is checked by itself; each one that differs gets its own message.
void UserList::tell_passwords_not_applied(const std::string& path, User& account) {
  const std::string name = account.Username();
  std::vector<std::pair<std::string, std::string>> given; // key, password
  if (Config::Text("AdminUser") == name) {
    given.emplace_back("AdminPass", Config::Text("AdminPass"));
  }
  for (const auto& group : Config::Get("Source", false)->GetAllChildren(false)) {
    if (group->GetChild("User", false)->GetValue("") == name) {
      given.emplace_back("SourcePass" + group->GetKey(true),
                         group->GetChild("Pass", false)->GetValue(""));
    }
  }
  for (const auto& [key, password] : given) {
    // An empty password means the configuration sets none here, so there is nothing to differ.
    if (password.empty() || account.Authenticate(password)) {
      continue;
    }
    // Neither password is told: the operator knows both.
    Config::ReportMistake("Configuration Warning: " + key + " is not the password of the account " +
                          name + " in the user file " + path +
                          ", which holds: the account keeps its password from there. Change it "
                          "on the panel's Users page, or in the user file while the server is "
                          "stopped.");
  }
}

// Works in two passes: the first moves rights to the mounts they were given for, the second warns
// about those still waiting. Warning in the first pass would name filters that a later mount in
// the same pass takes over.
void UserList::SettleRights() {
  std::map<int, std::string> paths;
  const auto path_of = [&paths](int id) -> const std::string& {
    // Each path is asked for once per run, so all holders are settled against the same answer.
    // References into a map stay valid when it grows, which lets them be returned.
    auto [it, fresh] = paths.try_emplace(id);
    if (fresh) {
      it->second = MountPath(id);
    }
    return it->second;
  };
  const auto all = holders();
  const std::vector<int> mounts = MountIds();
  for (const auto& [who, user] : all) {
    // Every mount too: one renumbered by hand takes the rights held on its old number.
    std::set<int> numbers(mounts.begin(), mounts.end());
    for (const auto& entry : user->GetAllProperties(kAllMounts, false)) {
      // This may add kAllMounts, which Settle turns away as negative.
      numbers.insert(entry.first);
    }
    for (const auto& entry : user->GetSetAside()) {
      numbers.insert(entry.first.first);
    }
    // The order of the numbers does not matter, even for a swap. If /a on 1 and /b on 2 change
    // places, number 1 first puts the set of /a aside and takes that of /b from 2; number 2 then
    // finds the set of /a put aside under 1.
    for (int id : numbers) {
      TellFollowed(who, path_of(id), id, user->Settle(id, path_of(id)));
    }
  }
  // What the file says, which a renumbering left to the next start makes differ from the mounts.
  const MountPathFn configured = configured_path_fn.load();
  std::map<int, std::string> file_paths;
  const auto file_path = [&](int id) -> const std::string& {
    auto [it, fresh] = file_paths.try_emplace(id);
    if (fresh) {
      // Without a look-up of the configuration, an existing mount counts as configured under its
      // present path, and a missing one gives an empty text.
      it->second = configured != nullptr ? configured(id) : MountExists(id) ? path_of(id) : "";
    }
    return it->second;
  };
  const auto defines = [&](int id) {
    // A mount may exist without a known path, so when there is no look-up its existence is asked
    // for rather than its path.
    return configured != nullptr ? !file_path(id).empty() : MountExists(id);
  };
  const auto tell = [&](const std::string& who, int id, const std::string& given) {
    // Filters given for a mount follow it to its number, at a start; a reload numbers no mount
    // anew, so one renumbered by hand keeps its number, and these filters, until then.
    const std::string awaited =
        given.empty() ? "they are kept and apply again once a mount has that number "
                        "(SourceMount" +
                            std::to_string(id) + ")"
        : path_of(id) == given
            ? given + " keeps that number until the next start, when they "
                      "follow it to the number the configuration gives it"
            : "they are kept and apply again once " + given + " is a mount, whatever its number";
    // Filters whose number is defined and whose path fits, or is not known, get no message.
    if (!defines(id)) {
      LogWrite(Log::Level::NORMAL)
          << "WARNING: " << who << " holds filters for mount number " << id
          << ", which the configuration does not define; " << awaited << std::endl;
    } else if (!given.empty() && !file_path(id).empty() && file_path(id) != given) {
      LogWrite(Log::Level::NORMAL)
          << "WARNING: " << who << " holds filters for mount number " << id
          << ", which the configuration gives to " << file_path(id)
          << ", while they were given for " << given << "; " << awaited << std::endl;
    }
  };
  // The sets are read again here, since the first pass may have moved them.
  for (const auto& [who, user] : all) {
    for (const auto& entry : user->GetAllProperties(kAllMounts, false)) {
      if (entry.first >= 0) {
        tell(who, entry.first, user->GivenFor(entry.first));
      }
    }
    for (const auto& entry : user->GetSetAside()) {
      // A set put aside carries its path in its key; GivenFor would give that of the set in force.
      tell(who, entry.first.first, entry.first.second);
    }
  }
}
