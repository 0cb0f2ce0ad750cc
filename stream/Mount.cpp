/*
 * Builds and tears down a mount, answers reads of its state and applies the changes made from
 * outside. Getters copy a text under info_lock or load a single atomic or shared pointer, so two
 * calls in a row may describe different moments. Construction ends by listening to the own and the
 * Default configuration group, and destruction first stops that, so live changes reach only a
 * built mount. Whether directories list the mount is decided in one place, listing_rule; setters
 * that touch what is listed stop the publication, change the value and let start_publication ask
 * the rule again. The relay functions keep the current relay by its text, since positions shift as
 * the list changes.
 */
#include "stream/Mount.h"

#include <algorithm>
#include <cstdlib>

#include "core/Log.h"
#include "packet/Buffer.h"
#include "packet/MediaReader.h"
#include "packet/PacketBuffer.h"
#include "server/UserManagement.h"
#include "stream/MountList.h"
#include "stream/PullSource.h"

namespace {

// A path such as "/stream/5" names the mount whose id is 5 (IsSymLink).
constexpr const char* kStreamPrefix = "/stream/";
// Stands for the active source's name in name_format; get_name replaces it as plain text, not as a
// printf format.
constexpr const char* kNameMarker = "%s";
constexpr const char* kAllRequests = "*";

// Installed once before any mount is made.
std::atomic<const Mount::ListingHooks*> listing_hooks{nullptr};

} // namespace

// Only the pointer is kept, here and in each mount made later, so the hooks must outlive those
// mounts. A mount that already exists keeps the hooks it was made with.
void Mount::SetListingHooks(const ListingHooks* hooks) { listing_hooks.store(hooks); }

// The steps depend on each other: the publication is made before the settings are read, because
// add_directory drops an address while there is none, and the id is final before the source
// account gets rights on it.
Mount::Mount(std::string path, int mount_id, std::shared_ptr<ConfigNode> node, MadeAccounts* made)
    : id(mount_id), address(std::move(path)) {
  listing = listing_hooks.load();
  if (listing != nullptr) {
    publication = listing->make(address);
  }
  // An empty node in place of null lets the reads and AddListener below go without a null test.
  if (!node) {
    node = std::make_shared<ConfigNode>();
  }
  config_node.store(node);
  default_config_node = Config::Get("Default", false);
  if (mount_id == -1) {
    id.store(MountList::GetNextFreeID());
  }

  read_settings();
  apply_source_account(node->GetChild("User", false)->GetValue(""),
                       node->GetChild("Pass", false)->GetValue(""), made);

  // Registered last, so no live change arrives while the settings are still being read. The nodes
  // get a plain pointer, which the destructor has to take back.
  node->AddListener(this);
  default_config_node->AddListener(this);
}

Mount::~Mount() {
  // Null once DeleteConfigNode has run, which has then already stopped listening.
  if (std::shared_ptr<ConfigNode> node = config_node.load()) {
    node->RemoveListener(this);
  }
  if (default_config_node) {
    default_config_node->RemoveListener(this);
  }
  // After the listeners are gone, so no configuration change can try to start the publication
  // again; start_publication needs shared_from_this, which fails in a destructor.
  stop_publication();
}

// Finds or makes the group's source account and gives it rights on this mount. Example: two groups
// of one reading both name user "dj". The first adds the account and records it in `made`; the
// second, with the same password, gets its mount's number added to that account, and with another
// password gets nothing.
void Mount::apply_source_account(const std::string& user_name, const std::string& password,
                                 MadeAccounts* made) {
  if (user_name.empty() || password.empty()) {
    return;
  }
  std::shared_ptr<User> anonymous = UserList::GetAnonymousUser();
  std::shared_ptr<User> user;
  if (made != nullptr) {
    if (auto found = made->find(user_name); found != made->end()) {
      // The name and password must lead to the very account recorded, not just to one of that
      // name. Anonymous marks a failed match: being non-null, it keeps the Add below from running,
      // and the test after it then ends the method.
      user = UserList::Get(user_name, password) == found->second ? found->second : anonymous;
    }
  }
  if (!user) {
    user = UserList::Add(user_name, password);
    if (made != nullptr && user && user != anonymous) {
      made->emplace(user_name, user);
    }
  }
  if (!user || user == anonymous) {
    return;
  }
  // An administrator keeps its group, since setting this one would lower its rank.
  if (user->GetGroup() != User::UserGroup::ADMINISTRATOR) {
    user->SetGroup(User::UserGroup::MOUNT_MANAGER);
  }
  // The right is tied to the mount's number, not to its path.
  user->AddProperty(id.load(), kAllRequests, User::RequestProperty::ALL, Address());
}

// Accessors.

int Mount::GetID() { return id.load(); }

// Null after DeleteConfigNode, so callers must test it.
std::shared_ptr<ConfigNode> Mount::GetConfigNode() { return config_node.load(); }

// Defines a getter that returns a copy made before the guard lets go. Code that already holds
// info_lock must read the member directly, as get_name does, because the lock is not re-entrant.
#define QM_LOCKED_TEXT(Getter, member)                                                             \
  std::string Mount::Getter() {                                                                    \
    std::lock_guard<spinlock> guard(info_lock);                                                    \
    return member;                                                                                 \
  }

QM_LOCKED_TEXT(Address, address)
QM_LOCKED_TEXT(Description, details.description)
QM_LOCKED_TEXT(Genre, details.genre)
QM_LOCKED_TEXT(Bitrate, details.bitrate)
QM_LOCKED_TEXT(Website, details.url)
QM_LOCKED_TEXT(ContentType, details.content_type)
QM_LOCKED_TEXT(AudioInfo, details.audio_info)
QM_LOCKED_TEXT(GetAssignedIP, assigned_ip)
QM_LOCKED_TEXT(GetAssignedPort, assigned_port)
QM_LOCKED_TEXT(Backup, backup)
QM_LOCKED_TEXT(NameFormat, name_format)
QM_LOCKED_TEXT(NotifyMountAdd, notify_mount_add)
QM_LOCKED_TEXT(NotifyMountRemove, notify_mount_remove)
QM_LOCKED_TEXT(NotifyListenerAdd, notify_listener_add)
QM_LOCKED_TEXT(NotifyListenerRemove, notify_listener_remove)
QM_LOCKED_TEXT(NotifyUser, notify_user)
QM_LOCKED_TEXT(NotifyPass, notify_pass)
QM_LOCKED_TEXT(NotifyAuthHeader, notify_auth_header)
QM_LOCKED_TEXT(NotifyTimeLimitHeader, notify_timelimit_header)

#undef QM_LOCKED_TEXT

Mount::PublicState Mount::GetPublicState() {
  std::lock_guard<spinlock> guard(info_lock);
  return public_state;
}

// The realm counts only beside a listener-add address; without one the answer is empty even if a
// realm is set.
std::string Mount::Realm() {
  std::lock_guard<spinlock> guard(info_lock);
  return notify_listener_add.empty() ? std::string() : notify_auth_realm;
}

bool Mount::AccountAuthorizes() {
  if (!auth.load()) {
    return false;
  }
  std::lock_guard<spinlock> guard(info_lock);
  return notify_listener_add.empty();
}

bool Mount::AuthRequired() { return auth.load(); }
bool Mount::IsConnected() { return connected.load(); }

// `connected` and the active source are two separate loads, so a connected mount may show no
// source for a moment; it then counts as held.
bool Mount::HeldBySource() {
  if (!connected.load()) {
    return false;
  }
  std::shared_ptr<Source> source = active_source.load();
  return !source || !source->ConnectionEnded();
}
bool Mount::PublicRelays() { return !auth.load() && source_public.load() && public_relays.load(); }
int Mount::MetaInterval() { return meta_interval.load(); }
std::int64_t Mount::MaxReceivers() { return max_receivers.load(); }
std::int64_t Mount::IPMaxReceivers() { return ip_max_receivers.load(); }
std::uint64_t Mount::ListenerTimer() { return listener_timer.load(); }
std::uint64_t Mount::BitrateLimit() { return bitrate_limit.load(); }
std::uint32_t Mount::DisconnectWait() { return disconnect_wait.load(); }
bool Mount::Disabled() { return disabled.load(); }
std::uint64_t Mount::ReceiverSize() { return receiver_size.load(); }
std::uint64_t Mount::UniqueReceivers() { return unique_receivers.load(); }
std::uint64_t Mount::TuneIns() { return tune_ins.load(); }
std::uint64_t Mount::ExTuneIns() { return ex_tune_ins.load(); }
std::uint64_t Mount::AvgConnectTime() { return avg_connect_time.load(); }
std::uint64_t Mount::BytesSent() { return bytes_sent.load(); }
bool Mount::KickRequested() { return kick.load(); }
std::uint16_t Mount::SongHistoryLength() { return song_history_length.load(); }

// The reader answers bytes per second: 16000 of them become 128000 bits.
std::uint64_t Mount::GetBitrate(bool last_ten) {
  std::shared_ptr<MediaReader> current = reader.load();
  return current ? current->GetBytesPerSecondAt(stats_now(), last_ten) * 8 : 0;
}

std::shared_ptr<Source> Mount::GetActiveSource() { return active_source.load(); }

std::string Mount::Codecs() {
  const std::shared_ptr<Source> source = active_source.load();
  const std::shared_ptr<PacketBuffer> packets = source ? source->GetBuffer() : nullptr;
  return packets ? packets->Codecs() : std::string();
}
std::shared_ptr<Source> Mount::GetRelaySource() { return relay_source.load(); }
std::shared_ptr<MediaReader> Mount::GetReader() { return reader.load(); }

std::vector<std::shared_ptr<Source>> Mount::GetSources() {
  std::lock_guard<spinlock> guard(source_lock);
  return sources;
}

// Callers never get null, but a record found is the mount's own, shared and not copied. The empty
// one is made after the lock is released, so the spin lock is not held during an allocation.
std::shared_ptr<METADATA> Mount::GetMetaData() {
  std::shared_ptr<METADATA> current;
  {
    std::lock_guard<spinlock> guard(info_lock);
    current = metadata;
  }
  return current ? current : std::make_shared<METADATA>();
}

std::list<std::pair<time_t, std::shared_ptr<METADATA>>> Mount::GetSongHistory() {
  std::lock_guard<spinlock> guard(info_lock);
  return song_history;
}

std::shared_ptr<Publication> Mount::GetPublication() { return publication; }

std::shared_ptr<PacketBuffer> Mount::GetPacketBuffer() { return nullptr; }

// The copy lets callers work on receivers with no lock of the mount held. The pointers keep each
// receiver alive, though it may have left the mount by the time it is used.
std::vector<std::shared_ptr<Receiver>> Mount::GetReceiverList() {
  std::vector<std::shared_ptr<Receiver>> list;
  std::lock_guard<spinlock> guard(receiver_lock);
  list.reserve(receivers.size());
  for (const auto& entry : receivers) {
    list.push_back(entry.second);
  }
  return list;
}

std::shared_ptr<Receiver> Mount::FindReceiver(std::string_view uuid) {
  std::lock_guard<spinlock> guard(receiver_lock);
  const auto found = receivers.find(uuid);
  return found == receivers.end() ? nullptr : found->second;
}

ThreadPool::Priority Mount::Poll(long long) { return ThreadPool::Priority::HIGH; }

// Setters.

void Mount::SetNameFormat(std::string format) {
  // A running listing ends under the old name and begins again under the new one. The guard's
  // block must close before start_publication, which takes info_lock itself through
  // GetPublicState.
  stop_publication();
  {
    std::lock_guard<spinlock> guard(info_lock);
    name_format = std::move(format);
  }
  start_publication();
}

void Mount::SetMaxReceivers(int n) {
  stop_publication();
  max_receivers.store(n);
  start_publication();
}

// The state is stored before the rule is asked, because start_publication judges by the stored
// one. ALWAYS on a mount that is not connected still fails the rule and goes to the stop.
void Mount::SetPublicState(PublicState state) {
  {
    std::lock_guard<spinlock> guard(info_lock);
    public_state = state;
  }
  if (listing_rule(state, true)) {
    start_publication();
  } else {
    stop_publication();
  }
}

void Mount::SetMetaInterval(int bytes) { meta_interval.store(bytes); }

void Mount::SetSongHistoryLength(std::uint16_t n) { song_history_length.store(n); }

void Mount::IncBytesSent(std::uint64_t n) { bytes_sent.fetch_add(n); }

void Mount::ExtendedReceiver() {
  ex_tune_ins.fetch_add(1);
  quarter_hour_receivers.fetch_add(1);
}

// Clears the history of listening only: receiver_size, unique_receivers and bytes_sent go on
// unchanged.
void Mount::ResetStats() {
  tune_ins.store(0);
  ex_tune_ins.store(0);
  avg_connect_time.store(0);
  avg_quarter_hour.store(0);
}

// The flag goes up before the source is stopped, so whoever handles the source's end finds it set.
// Without an active source only the flag is raised.
void Mount::Kick() {
  kick.store(true);
  // The source's own thread notices the stop and raises the disconnect event on this mount.
  if (std::shared_ptr<Source> source = GetActiveSource()) {
    source->SignalStop();
  }
}

// The exchange hands the node to one caller, so a second call does nothing. Listening ends before
// Delete, so nothing told during the deletion comes back to this mount.
void Mount::DeleteConfigNode() {
  std::shared_ptr<ConfigNode> node = config_node.exchange(nullptr);
  if (!node) {
    return;
  }
  node->RemoveListener(this);
  // The emptied group node stays in the tree: its number stays taken, and a save writes nothing
  // for it.
  node->Delete();
}

// Directory listing.

bool Mount::listing_rule(PublicState state, bool require_connected) {
  // Auth outweighs the public state: a mount with Auth is not listed even with ALWAYS. Otherwise
  // ALWAYS lists it whatever the source says, and SOURCE lists it only while source_public is set.
  if (require_connected && !connected.load()) {
    return false;
  }
  if (auth.load() || state == PublicState::NEVER) {
    return false;
  }
  return source_public.load() || state == PublicState::ALWAYS;
}

// Does nothing when the rule fails or the publication already runs, so setters may call it without
// asking first. The mount must already be held by a shared_ptr, so it cannot be called from the
// constructor.
void Mount::start_publication() {
  if (!publication || !listing_rule(GetPublicState(), true)) {
    return;
  }
  if (listing->is_running(*publication)) {
    return;
  }
  listing->start(*publication, shared_from_this());
}

// A publication exists only where hooks were installed, so testing it also covers `listing`. The
// call waits, so no lock of the mount may be held here.
void Mount::stop_publication() {
  if (publication) {
    listing->wait_for_stop(*publication);
  }
}

void Mount::add_directory(const std::string& address_text) {
  if (publication) {
    listing->add_address(*publication, address_text);
  }
}

void Mount::remove_directory(const std::string& address_text) {
  if (publication) {
    listing->remove_address(*publication, address_text);
  }
}

// Paths, links, display name, fallback and relay addresses.

bool Mount::IsSymLink(std::string path) {
  // A path with the prefix is decided by its number alone and sym_links is not searched. Example:
  // "/stream/4294967303" is 2^32 + 7 and wraps to 7, so it names the mount with id 7.
  const std::size_t prefix_length = std::char_traits<char>::length(kStreamPrefix);
  if (path.compare(0, prefix_length, kStreamPrefix) == 0) {
    // The numeric form wraps like a 32-bit int, as the id it names does.
    const long long number = std::strtoll(path.c_str() + prefix_length, nullptr, 10);
    return static_cast<int>(static_cast<std::int32_t>(number)) == id.load();
  }
  std::lock_guard<spinlock> guard(symlink_lock);
  return std::find(sym_links.begin(), sym_links.end(), path) != sym_links.end();
}

bool Mount::SetSymLink(std::string link) {
  // The registry is asked before symlink_lock is taken: a lookup that came to this mount's
  // IsSymLink would otherwise spin on a lock its own thread holds.
  if (MountList::GetMount(link, "", "")) {
    return false;
  }
  std::lock_guard<spinlock> guard(symlink_lock);
  sym_links.push_back(std::move(link));
  return true;
}

// Looked up by path on each call, so a fallback mount made or replaced later is found without any
// update here.
std::shared_ptr<Mount> Mount::GetFallbackMount() {
  std::string target = Backup();
  if (target.empty()) {
    return nullptr;
  }
  return MountList::GetMount(target, "", "");
}

// Puts the source's name in place of each marker: "%s - Live" with a source named "Jazz" gives
// "Jazz - Live". An empty format gives the source's name alone, and without a source the marker
// becomes empty text.
std::string Mount::get_name() {
  std::shared_ptr<Source> active = active_source.load();
  const std::string source_name = active ? active->GetName() : std::string();
  if (name_format.empty()) {
    return source_name;
  }
  std::string result;
  const std::size_t marker_length = std::char_traits<char>::length(kNameMarker);
  std::size_t from = 0;
  // The search moves through the format, never through the result, so a source name that itself
  // contains "%s" is not expanded again.
  for (std::size_t at = name_format.find(kNameMarker); at != std::string::npos;
       at = name_format.find(kNameMarker, from)) {
    result.append(name_format, from, at - from);
    result += source_name;
    from = at + marker_length;
  }
  // The text after the last marker, or the whole format when it has no marker.
  result.append(name_format, from, std::string::npos);
  return result;
}

std::string Mount::Name() {
  std::lock_guard<spinlock> guard(info_lock);
  return get_name();
}

void Mount::AddRelayAddress(std::string relay_address) {
  // A relay connects to what its address says: one that says nothing clearly is not tried.
  if (!PullSource::IsRelayAddress(relay_address)) {
    LogWrite(Log::Level::NORMAL) << "Configuration Error: SourceRelay" << id << "="
                                 << PullSource::RedactAddress(relay_address)
                                 << " is not a relay address (http:// or https://, a host, a port "
                                    "from 1 to 65535, a user without \":\" and a path and query "
                                    "written as a URL writes them), not relayed."
                                 << std::endl;
    return;
  }
  add_relay_address(std::move(relay_address));
  // Cuts the mount thread's sleep short, so its next pass can already see the new address.
  wake_thread();
}

// An address already in the list changes nothing. With no current relay the position goes to 0,
// the front of the list, which need not be the new address: if [a] was left after the current
// relay was removed, adding c makes a the current one.
void Mount::add_relay_address(std::string relay_address) {
  std::lock_guard<spinlock> guard(info_lock);
  const std::string remembered =
      current_relay == kNoRelay ? std::string() : relay_addresses[current_relay];
  if (std::find(relay_addresses.begin(), relay_addresses.end(), relay_address) !=
      relay_addresses.end()) {
    return;
  }
  relay_addresses.push_back(std::move(relay_address));
  if (remembered.empty()) {
    current_relay = 0;
  } else {
    current_relay = static_cast<std::size_t>(
        std::find(relay_addresses.begin(), relay_addresses.end(), remembered) -
        relay_addresses.begin());
  }
}

// Keeps the current relay current although the positions shift. Example: in [a, b, c] with c
// current at 2, removing a leaves [b, c] and position 1; removing c instead leaves kNoRelay and
// raises the kick flag.
void Mount::RemoveRelayAddress(std::string relay_address) {
  bool removed_current = false;
  {
    std::lock_guard<spinlock> guard(info_lock);
    // A copy of the text, taken before the erase, since the old index may then name another
    // address or none.
    const std::string remembered =
        current_relay == kNoRelay ? std::string() : relay_addresses[current_relay];
    auto it = std::find(relay_addresses.begin(), relay_addresses.end(), relay_address);
    if (it == relay_addresses.end()) {
      return;
    }
    const auto index = static_cast<std::size_t>(it - relay_addresses.begin());
    // Compared while `index` still refers to the list before the erase. kNoRelay matches no index,
    // so without a current relay nothing is kicked.
    removed_current = index == current_relay;
    relay_addresses.erase(it);
    auto kept = std::find(relay_addresses.begin(), relay_addresses.end(), remembered);
    current_relay = (remembered.empty() || kept == relay_addresses.end())
                        ? kNoRelay
                        : static_cast<std::size_t>(kept - relay_addresses.begin());
  }
  // Only the flag is raised here; unlike Kick, this does not signal the active source.
  if (removed_current) {
    kick.store(true);
  }
}

// Empty when no relay is current, even if the list still holds addresses.
std::string Mount::RelayAddress() {
  std::lock_guard<spinlock> guard(info_lock);
  // Shown by directory entries: never with the relay's credentials.
  return current_relay == kNoRelay ? std::string()
                                   : PullSource::RedactAddress(relay_addresses[current_relay]);
}
