#include "stream/MountList.h"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <set>

#include "core/Config.h"
#include "core/Log.h"
#include "core/spinlock.h"
#include "server/UserManagement.h"
#include "stream/Mount.h"
#include "stream/Receiver.h"
#include "stream/StatsWatch.h"

namespace {

constexpr const char* kSourceGroups = "source";
constexpr const char* kMountKey = "mount";
constexpr const char* kRootPath = "/";
constexpr const char* kRootMarker = "/;";
constexpr int kLastMountId = INT_MAX - 1;

using MountMap = std::map<std::string, std::shared_ptr<Mount>>;

// Registry state. `mounts` is guarded by `mount_list_lock`; the rest are atomics. Made once and
// never destroyed, so threads that outlive main's statics still find it.
struct MountListState {
  spinlock mount_list_lock;
  MountMap mounts; // by path, ascending byte-wise
  std::vector<MountList::LeftOutGroup> left_out;
  std::atomic<bool> ready{false};
  std::atomic<time_t> start_time{0};
  std::atomic<std::uint64_t> total_receivers{0};
  std::atomic<std::uint64_t> total_peak_receivers{0};
  std::atomic<std::uint64_t> total_unique_receivers{0};
  std::atomic<std::uint64_t> total_active_mounts{0};
};

MountListState& State() {
  static MountListState* state = new MountListState;
  return *state;
}

// What keeps `path` from being the path of the mount of group `number`; "" when nothing does.
std::string PathProblem(const std::string& path, int number) {
  const std::string n = std::to_string(number);
  if (path.empty()) {
    return "Configuration Error: Mount with no SourceMount" + n +
           " definition.  Please define SourceMount" + n + ".";
  }
  if (path[0] != '/') {
    return "Configuration Error: SourceMount" + n + " must start with /.";
  }
  if (path == kRootPath || path.find(kRootMarker) != std::string::npos) {
    return "Configuration Error: Definition of / or /;* as SourceMounts are illegal, use "
           "SourceIsDefault" +
           n + "=Yes instead.";
  }
  return "";
}

// A group key read the way strtol reads it, held to the range of int; 0 without digits.
int GroupNumber(const std::string& key) {
  long long value = std::strtoll(key.c_str(), nullptr, 10);
  if (value < INT_MIN) {
    return INT_MIN;
  }
  return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

// The smallest id from 1 that no mount of `mounts` has, that is no Source group's key and that
// no account holds rights on (`held`).
int NextFreeId(const MountMap& mounts, std::set<int> taken) {
  for (const auto& entry : mounts) {
    taken.insert(entry.second->GetID());
  }
  std::shared_ptr<ConfigNode> groups = Config::Get(kSourceGroups, false);
  for (int candidate = 1; candidate <= kLastMountId; ++candidate) {
    if (taken.count(candidate) == 0 && !groups->ChildExists(std::to_string(candidate))) {
      return candidate;
    }
  }
  return -1;
}

} // namespace

MountMap MountList::copy_list() {
  MountListState& s = State();
  std::lock_guard<spinlock> guard(s.mount_list_lock);
  return s.mounts;
}

void MountList::Init() {
  State().start_time.store(::time(nullptr));
  load_groups(false);
  State().ready.store(true);
}

void MountList::Reload() { load_groups(true); }

void MountList::load_groups(bool skip_known) {
  Mount::MadeAccounts made;
  const std::vector<LeftOutGroup> left_out_before = LeftOut();
  std::vector<LeftOutGroup> left_out;
  std::map<const ConfigNode*, std::shared_ptr<Mount>> holders;
  for (const auto& entry : copy_list()) {
    if (std::shared_ptr<ConfigNode> node = entry.second->GetConfigNode()) {
      holders.emplace(node.get(), entry.second);
    }
  }
  for (const auto& group : Config::Get(kSourceGroups, false)->GetAllChildren(false)) {
    const int number = GroupNumber(group->GetKey(false));
    // Each mistake of a group is told as the loader tells its own (Config::ReportMistake).
    // A deleted mount's group stays in the tree, emptied, to keep its number taken: it is no
    // group the file has, and nothing to complain about.
    if (group->GetAllChildren(false).empty()) {
      continue;
    }
    const std::string path = group->GetChild(kMountKey, false)->GetValue("");
    if (const std::string problem = PathProblem(path, number); !problem.empty()) {
      Config::ReportMistake(problem);
      continue;
    }
    if (group->GetChildren(kMountKey).size() > 1) {
      // Only a tree built otherwise than by the loader, which reads a group's first
      // SourceMountN line alone.
      Config::ReportMistake("Warning: Source " + std::to_string(number) +
                            " has multiple SourceMount" + std::to_string(number) +
                            " definitions.  Only one definition can be used.  Using SourceMount" +
                            std::to_string(number) + "=" + path + ".");
    }
    const std::string told = "Configuration Warning: Source group " + std::to_string(number) +
                             " gives " + path + " number " + std::to_string(number);
    // A reload reads a known mount's group too, to tell its mistakes again, but makes it once.
    // A mount keeps its number until the next start, whatever the file says now: its listeners,
    // its sources and the rights given on its number stay with it.
    if (const auto held = holders.find(group.get()); skip_known && held != holders.end()) {
      const int kept = held->second->GetID();
      if (kept != number) {
        Config::ReportMistake(told + ", which takes effect at the next start: until then " +
                              held->second->Address() + " keeps its number " +
                              std::to_string(kept) + ", and the rights given on it.");
      }
      continue;
    }
    if (std::shared_ptr<Mount> keeper = skip_known ? GetMount(number) : nullptr;
        keeper && keeper->Address() != path) {
      Config::ReportMistake(told + ", which " + keeper->Address() +
                            " keeps until the next start: " + path + " starts then.");
      left_out.push_back(
          {std::to_string(number), path, keeper->Address(), LeftOutGroup::Why::NUMBER_KEPT});
      continue;
    }
    // Before the mount is made: a group left out gives its account no rights either.
    const MountMap registered = copy_list();
    if (const auto holder = registered.find(path); holder != registered.end()) {
      const std::shared_ptr<ConfigNode> node = holder->second->GetConfigNode();
      const std::string kept_by = node && !node->GetKey(true).empty()
                                      ? node->GetKey(true)
                                      : std::to_string(holder->second->GetID());
      Config::ReportMistake("Configuration Warning: Source group " + std::to_string(number) +
                            " gives " + path + ", the path of the mount of Source group " +
                            kept_by +
                            ": a path makes one mount, from the first group that gives "
                            "it, so group " +
                            std::to_string(number) + " makes none.");
      left_out.push_back({std::to_string(number), path, kept_by});
      continue;
    }
    auto mount = std::make_shared<Mount>(path, number, group, &made);
    Add(mount);
    if (GetMount(path, "", "") == mount) {
      tell_made(left_out_before, std::to_string(number), path);
    }
  }
  MountListState& s = State();
  std::lock_guard<spinlock> guard(s.mount_list_lock);
  s.left_out = std::move(left_out);
}

void MountList::tell_made(const std::vector<LeftOutGroup>& left_out_before,
                          const std::string& number, const std::string& path) {
  for (const LeftOutGroup& before : left_out_before) {
    if (before.number == number && before.path == path &&
        before.why != LeftOutGroup::Why::NUMBER_KEPT) {
      Config::ReportMistake("Configuration Warning: Source group " + number + " makes the mount " +
                            path +
                            " now, with its own settings: it was left out while the mount "
                            "of Source group " +
                            before.kept_by + " had the path.");
      return;
    }
  }
  LogWrite(Log::Level::NORMAL) << "Source group " << number << " makes the mount " << path
                               << std::endl;
}

std::vector<MountList::LeftOutGroup> MountList::LeftOut() {
  MountListState& s = State();
  std::lock_guard<spinlock> guard(s.mount_list_lock);
  return s.left_out;
}

void MountList::Add(std::shared_ptr<Mount> mount) {
  if (!mount) {
    return;
  }
  MountListState& s = State();
  const std::string path = mount->Address();
  std::shared_ptr<ConfigNode> node = mount->GetConfigNode();
  const bool made_at_run_time = node && node->GetKey(true).empty();
  // Before the registry lock, which the user registry's locks precede. A configured mount's
  // number may hold rights given for another path: set aside before the mount can be reached.
  const std::set<int> held = made_at_run_time ? UserList::HeldMountIds() : std::set<int>();
  if (!made_at_run_time) {
    UserList::MountPlaced(mount->GetID(), path);
  }
  std::lock_guard<spinlock> guard(s.mount_list_lock);
  if (s.mounts.count(path) != 0) {
    LogWrite(Log::Level::NORMAL) << "Mount " << path
                                 << " already defined, discarding additional duplicates."
                                 << std::endl;
    return;
  }
  if (made_at_run_time) {
    // The id drawn at construction may have been taken since; choose it again in the same hold
    // as the insertion, so two mounts made at once never share an id or a Source group.
    const int drawn = mount->GetID();
    bool taken = drawn < 1 || Config::Get(kSourceGroups, false)->ChildExists(std::to_string(drawn));
    for (const auto& entry : s.mounts) {
      taken = taken || entry.second->GetID() == drawn;
    }
    if (taken) {
      mount->id.store(NextFreeId(s.mounts, held));
    }
  }
  s.mounts.emplace(path, mount);
  mount->Start();
  if (made_at_run_time) {
    node->SetKey(std::to_string(mount->GetID()));
    Config::Get(kSourceGroups, true)->AddChild(node);
    node->GetChild("Mount", true)->SetValue(path);
  }
}

void MountList::Remove(std::shared_ptr<Mount> mount, bool keep_rights) {
  if (!mount) {
    return;
  }
  MountListState& s = State();
  const std::string path = mount->Address();
  {
    std::lock_guard<spinlock> guard(s.mount_list_lock);
    auto it = s.mounts.find(path);
    if (it != s.mounts.end() && it->second == mount) {
      s.mounts.erase(it);
      for (LeftOutGroup& group : s.left_out) {
        if (group.path == path && group.why == LeftOutGroup::Why::PATH_TAKEN) {
          group.why = LeftOutGroup::Why::PATH_FREED;
        }
      }
    }
    mount->DeleteConfigNode();
  }
  // The rights go with the deleted mount, not with the object, which a connected encoder may
  // keep alive long after its id has been handed to a new mount.
  if (!keep_rights) {
    UserList::MountRemoved(mount->GetID());
  }
  mount->deleted.store(true);
  // Outside the lock: the stopping thread moves listeners whose passes may wait for it.
  mount->WaitForStop();
  StatsWatch::Changed(mount.get());
}

int MountList::GetNextFreeID() { return NextFreeId(copy_list(), UserList::HeldMountIds()); }

void MountList::SignalStop() {
  MountMap copy = copy_list();
  State().ready.store(false);
  for (const auto& entry : copy) {
    entry.second->SignalStop();
  }
}

void MountList::WaitForStop() {
  MountListState& s = State();
  MountMap copy = copy_list();
  s.ready.store(false);
  for (const auto& entry : copy) {
    entry.second->WaitForStop();
  }
  MountMap dropped;
  {
    std::lock_guard<spinlock> guard(s.mount_list_lock);
    dropped.swap(s.mounts);
  }
}

bool MountList::Ready() { return State().ready.load(); }

time_t MountList::StartTime() { return State().start_time.load(); }

std::shared_ptr<Mount> MountList::GetMount(std::string path, std::string ip, std::string port) {
  if (path.find(kRootMarker) != std::string::npos) {
    path = kRootPath;
  }
  MountMap copy = copy_list();
  if (path == kRootPath && (!ip.empty() || !port.empty())) {
    for (const auto& entry : copy) {
      const std::string assigned_ip = entry.second->GetAssignedIP();
      const std::string assigned_port = entry.second->GetAssignedPort();
      bool match;
      if (!assigned_ip.empty() && !assigned_port.empty()) {
        match = assigned_ip == ip && assigned_port == port;
      } else {
        match = (!ip.empty() && ip == assigned_ip) || (!port.empty() && port == assigned_port);
      }
      if (match) {
        return entry.second;
      }
    }
  }
  auto exact = copy.find(path);
  if (exact != copy.end()) {
    return exact->second;
  }
  for (const auto& entry : copy) {
    if (entry.second->IsSymLink(path)) {
      return entry.second;
    }
  }
  return nullptr;
}

std::shared_ptr<Mount> MountList::GetMount(int id) {
  for (const auto& entry : copy_list()) {
    if (entry.second->GetID() == id) {
      return entry.second;
    }
  }
  return nullptr;
}

std::shared_ptr<Mount> MountList::GetMount(const std::shared_ptr<ConfigNode>& group) {
  for (const auto& entry : copy_list()) {
    if (group && entry.second->GetConfigNode() == group) {
      return entry.second;
    }
  }
  return nullptr;
}

std::string MountList::ConfiguredPath(int number) {
  if (number < 0) {
    return "";
  }
  for (const auto& group : Config::Get(kSourceGroups, false)->GetChildren(std::to_string(number))) {
    const std::string path = group->GetChild(kMountKey, false)->GetValue("");
    if (!path.empty() && PathProblem(path, number).empty()) {
      return path;
    }
  }
  return "";
}

std::vector<std::shared_ptr<Mount>> MountList::GetAllMounts(bool public_only) {
  std::vector<std::shared_ptr<Mount>> all;
  for (const auto& entry : copy_list()) {
    if (public_only && (!entry.second->IsConnected() || entry.second->AuthRequired())) {
      continue;
    }
    all.push_back(entry.second);
  }
  return all;
}

std::vector<std::shared_ptr<Mount>> MountList::GetAllMountsByCredentials(std::shared_ptr<User> user,
                                                                         bool connected_only) {
  std::vector<std::shared_ptr<Mount>> found;
  if (!user) {
    return found;
  }
  if (user->GetGroup() == User::UserGroup::ADMINISTRATOR) {
    return GetAllMounts(connected_only);
  }
  if (copy_list().empty()) {
    return found;
  }
  const User::PropertyMap rights = user->GetAllProperties(-1, false);
  if (rights.count(-1) != 0) {
    return GetAllMounts(connected_only);
  }
  for (const auto& entry : rights) {
    std::shared_ptr<Mount> mount = GetMount(entry.first);
    if (!mount || (connected_only && !mount->IsConnected())) {
      continue;
    }
    found.push_back(mount);
  }
  return found;
}

void MountList::IncTotalReceivers(int n) {
  MountListState& s = State();
  const std::uint64_t total =
      s.total_receivers.fetch_add(static_cast<std::uint64_t>(static_cast<std::int64_t>(n))) +
      static_cast<std::uint64_t>(static_cast<std::int64_t>(n));
  // The peak only rises: a slower thread with an older total never lowers it.
  std::uint64_t peak = s.total_peak_receivers.load();
  while (total > peak && !s.total_peak_receivers.compare_exchange_weak(peak, total)) {
  }
}

std::uint64_t MountList::TotalReceivers() { return State().total_receivers.load(); }

std::uint64_t MountList::TotalPeakReceivers() { return State().total_peak_receivers.load(); }

void MountList::IncTotalUniqueReceivers(int n) {
  State().total_unique_receivers.fetch_add(
      static_cast<std::uint64_t>(static_cast<std::int64_t>(n)));
}

std::uint64_t MountList::TotalUniqueReceivers() { return State().total_unique_receivers.load(); }

void MountList::IncTotalActiveMounts(int n) {
  State().total_active_mounts.fetch_add(static_cast<std::uint64_t>(static_cast<std::int64_t>(n)));
}

std::uint64_t MountList::TotalActiveMounts() { return State().total_active_mounts.load(); }

std::uint64_t MountList::TotalSourceBitrate() {
  std::uint64_t total = 0;
  for (const auto& entry : copy_list()) {
    if (entry.second->IsConnected()) {
      total += entry.second->GetBitrate(true);
    }
  }
  return total;
}

std::uint64_t MountList::TotalReceiverBitrate() {
  std::uint64_t total = 0;
  for (const auto& entry : copy_list()) {
    if (!entry.second->IsConnected()) {
      continue;
    }
    for (const auto& receiver : entry.second->GetReceiverList()) {
      total += receiver->GetBitrate(true);
    }
  }
  return total;
}
