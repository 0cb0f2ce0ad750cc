// Mount: the table of per-mount settings, read at construction and again on every live change,
// in the mount's own Source group or in the Default group.
#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "core/OSTools.h"
#include "stream/Mount.h"
#include "stream/StatsWatch.h"

namespace {

// The symbolic link given to a mount whose IsDefault is true, by which a request for "/" can find
// it.
constexpr const char* kDefaultLink = "/";

// Case does not matter, and a mistyped or empty text gives SOURCE.
Mount::PublicState ParsePublicState(const std::string& text) {
  const std::string lower = Lower(text);
  if (lower == "never") {
    return Mount::PublicState::NEVER;
  }
  if (lower == "always") {
    return Mount::PublicState::ALWAYS;
  }
  return Mount::PublicState::SOURCE;
}

} // namespace

// Each row gives, in this order, the key, how to read it at construction, how to apply a live
// change and how to remove a value. A null change means that read serves for both; a non-null
// remove marks a list, whose values are added and removed one by one. The table is built once, at
// the first call, and shared by all mounts, so its functions take the mount as an argument and
// must not capture one.
const std::vector<Mount::Setting>& Mount::settings() {
  using Value = Setting::Value;
  using configkeys::Row;
  using configkeys::SOURCE;
  // Plain texts are read the same way at construction and on a change.
  auto text = [](const configkeys::Key& key, std::string Mount::*member) {
    // The member pointer is captured by value, since the function stays in the table long after
    // this helper has returned.
    Setting::Apply apply = [member](Mount& m, const Value& v) { m.set_text(m.*member, v.text); };
    return Setting{&key, apply, nullptr, nullptr};
  };
  // The listed address and port: the directory entry is taken down and put up again around a
  // change.
  auto listed_text = [](const configkeys::Key& key, std::string Mount::*member) {
    Setting::Apply read = [member](Mount& m, const Value& v) { m.set_text(m.*member, v.text); };
    // Only a live change goes through relist; the read at construction just stores the text.
    Setting::Apply change = [member](Mount& m, const Value& v) {
      m.relist([&] { m.set_text(m.*member, v.text); });
    };
    return Setting{&key, read, change, nullptr};
  };
  static const std::vector<Setting> table = {
      {&Row("Auth", SOURCE), [](Mount& m, const Value& v) { m.auth.store(v.Truth()); },
       [](Mount& m, const Value& v) {
         // The new flag is stored before the listing is decided again.
         m.auth.store(v.Truth());
         m.refresh_publication();
       },
       nullptr},
      {&Row("AvgBitrateLimit", SOURCE),
       [](Mount& m, const Value& v) {
         // Widened to 64 bits before the multiplication: 2147483647 becomes 2147483647000, which
         // an int could not hold. -1 becomes -1000, stored unsigned as 18446744073709550616.
         m.bitrate_limit.store(
             static_cast<std::uint64_t>(static_cast<std::int64_t>(v.Number()) * 1000));
       },
       nullptr, nullptr},
      text(Row("Backup", SOURCE), &Mount::backup),
      {&Row("Directory", SOURCE), [](Mount& m, const Value& v) { m.add_directory(v.text); },
       nullptr, [](Mount& m, const Value& v) { m.remove_directory(v.text); }},
      {&Row("Disabled", SOURCE), [](Mount& m, const Value& v) { m.disabled.store(v.Truth()); },
       [](Mount& m, const Value& v) {
         const bool now_disabled = v.Truth();
         m.disabled.store(now_disabled);
         // Acts only when the running state contradicts the new flag: a running mount is asked to
         // stop, a stopped one is started.
         if (m.running.load()) {
           if (now_disabled) {
             m.SignalStop();
           }
         } else if (!now_disabled) {
           m.Start();
         }
       },
       nullptr},
      {&Row("DisconnectWait", SOURCE),
       [](Mount& m, const Value& v) {
         // 0 keeps the wait as it is.
         const int wait = v.Number();
         if (wait != 0) {
           m.disconnect_wait.store(static_cast<std::uint32_t>(wait));
         }
       },
       nullptr, nullptr},
      {&Row("Intro", SOURCE), [](Mount& m, const Value& v) { m.SetIntroFile(v.text); }, nullptr,
       nullptr},
      listed_text(Row("IP", SOURCE), &Mount::assigned_ip),
      {&Row("IPUserMax", SOURCE),
       [](Mount& m, const Value& v) { m.ip_max_receivers.store(v.Number()); }, nullptr, nullptr},
      // Read at construction only.
      {&Row("IsDefault", SOURCE),
       [](Mount& m, const Value& v) {
         // A false value sets no link. The change function of this row is empty rather than null,
         // because a null one would make a live change run this read.
         if (v.Truth()) {
           m.SetSymLink(kDefaultLink);
         }
       },
       [](Mount&, const Value&) {}, nullptr},
      {&Row("ListenerTimer", SOURCE),
       [](Mount& m, const Value& v) {
         // A negative number is a time no listener reaches, as an unsigned reading has it.
         m.listener_timer.store(static_cast<std::uint64_t>(static_cast<std::int64_t>(v.Number())));
       },
       nullptr, nullptr},
      {&Row("MetaInterval", SOURCE),
       [](Mount& m, const Value& v) { m.SetMetaInterval(v.Number()); }, nullptr, nullptr},
      {&Row("NameFormat", SOURCE),
       [](Mount& m, const Value& v) { m.set_text(m.name_format, v.text); },
       [](Mount& m, const Value& v) { m.SetNameFormat(v.text); }, nullptr},
      // Offered by the settings form for the administrator's own notes; the mount reads none.
      {&Row("Note", SOURCE), [](Mount&, const Value&) {}, [](Mount&, const Value&) {}, nullptr},
      text(Row("NotifyAuthHeader", SOURCE), &Mount::notify_auth_header),
      text(Row("NotifyAuthRealm", SOURCE), &Mount::notify_auth_realm),
      text(Row("NotifyListenerAdd", SOURCE), &Mount::notify_listener_add),
      text(Row("NotifyListenerRemove", SOURCE), &Mount::notify_listener_remove),
      text(Row("NotifyMountAdd", SOURCE), &Mount::notify_mount_add),
      text(Row("NotifyMountRemove", SOURCE), &Mount::notify_mount_remove),
      text(Row("NotifyPass", SOURCE), &Mount::notify_pass),
      text(Row("NotifyTimeLimitHeader", SOURCE), &Mount::notify_timelimit_header),
      text(Row("NotifyUser", SOURCE), &Mount::notify_user),
      listed_text(Row("Port", SOURCE), &Mount::assigned_port),
      {&Row("Public", SOURCE),
       [](Mount& m, const Value& v) {
         // Construction only stores the state, under the lock; a live change goes through
         // SetPublicState instead.
         std::lock_guard<spinlock> guard(m.info_lock);
         m.public_state = ParsePublicState(v.text);
       },
       [](Mount& m, const Value& v) { m.SetPublicState(ParsePublicState(v.text)); }, nullptr},
      {&Row("PublicRelays", SOURCE),
       [](Mount& m, const Value& v) { m.public_relays.store(v.Truth()); }, nullptr, nullptr},
      {&Row("Relay", SOURCE), [](Mount& m, const Value& v) { m.AddRelayAddress(v.text); }, nullptr,
       [](Mount& m, const Value& v) { m.RemoveRelayAddress(v.text); }},
      {&Row("ShowLastSongs", SOURCE),
       [](Mount& m, const Value& v) {
         m.SetSongHistoryLength(static_cast<std::uint16_t>(v.Number()));
       },
       nullptr, nullptr},
      {&Row("UserMax", SOURCE), [](Mount& m, const Value& v) { m.max_receivers.store(v.Number()); },
       [](Mount& m, const Value& v) { m.SetMaxReceivers(v.Number()); }, nullptr},
  };
  return table;
}

// The names come from the configkeys rows, not from settings(). A key offered there without a row
// in the table would be neither read nor applied on a change.
std::vector<std::string> Mount::GetKnownConfigKeys() {
  return configkeys::Offered(configkeys::SOURCE);
}

// Looks the value up from the weakest source to the strongest. With a built-in of -1, 100 in
// Default and 50 in the own group the result is 50; without the own value it is 100, or -1 for a
// row that does not take values from Default. Without an own group the fallback stands.
std::string Mount::setting_value(const Setting& row) {
  std::shared_ptr<ConfigNode> own = config_node.load();
  std::string fallback = row.key->builtin;
  if (row.from_default()) {
    fallback = default_config_node->GetChild(row.key->name, false)->GetValue(fallback);
  }
  return own ? own->GetChild(row.key->name, false)->GetValue(fallback) : fallback;
}

void Mount::apply(const Setting& row, const Setting::Apply& how, const std::string& text) {
  how(*this, Setting::Value{*row.key, text});
}

// Walks the table in its order. config_node must be set by then, because the list rows use the own
// group without a test. A list adds up instead of overriding: one Directory in Default and two in
// the own group give three calls of add_directory, if the row takes values from Default.
void Mount::read_settings() {
  std::shared_ptr<ConfigNode> own = config_node.load();
  for (const auto& row : settings()) {
    if (row.remove == nullptr) {
      apply(row, row.read, setting_value(row));
      continue;
    }
    // A list: every non-empty node of the key in either group adds one value, the Default
    // group's first.
    for (const auto& group : {default_config_node, own}) {
      // Passes over the Default group for a list that belongs to the mount alone.
      if (!row.from_default() && group != own) {
        continue;
      }
      for (const auto& child : group->GetChildren(row.key->name)) {
        const std::string value = child->GetValue("");
        if (!value.empty()) {
          apply(row, row.read, value);
        }
      }
    }
  }
}

void Mount::set_text(std::string& member, const std::string& value) {
  // Held for the assignment only: the value was looked up before, so no configuration node is
  // visited under this lock.
  std::lock_guard<spinlock> guard(info_lock);
  member = value;
}

// May be called with the listing already as it should be, for instance when Auth changes in
// Default but the mount's own value wins.
void Mount::refresh_publication() {
  if (listing_rule(GetPublicState(), true)) {
    start_publication();
  } else {
    stop_publication();
  }
}

void Mount::relist(const std::function<void()>& change) {
  // The order matters: the entry comes down before the change and is started again only after it.
  // The change takes info_lock itself through set_text, so the caller must not hold it.
  stop_publication();
  change();
  start_publication();
}

// Finds the row of the changed key and applies it to this mount. Lists work with the node's own
// old and new value; a single value is looked up again through setting_value. The result is false
// in every case.
bool Mount::OnConfigNodeChanged(std::shared_ptr<ConfigNode> node, std::string old_value) {
  if (!node) {
    return false;
  }
  const std::string key = node->GetKey(false);
  const auto& table = settings();
  const auto row = std::find_if(table.begin(), table.end(), [&](const Setting& entry) {
    return Lower(entry.key->name) == key;
  });
  // A key without a row, such as the mount's path, changes nothing here.
  if (row == table.end()) {
    return false;
  }
  const bool from_default = node->GetParent() == default_config_node;
  if (from_default && !row->from_default()) {
    return false;
  }
  if (row->remove != nullptr) {
    // A list: the changed node's old value leaves, its new one joins.
    if (!old_value.empty()) {
      // A node that had no value before only adds, and one that is now empty only removes.
      apply(*row, row->remove, old_value);
    }
    const std::string changed_value = node->GetValue("");
    if (!changed_value.empty()) {
      apply(*row, row->read, changed_value);
    }
    return false;
  }
  // Uses the value by precedence, not the node's: a change in Default applies the mount's own
  // value again where it has one.
  apply(*row, row->change != nullptr ? row->change : row->read, setting_value(*row));
  // Display name, Auth and the like: what a long poll compares.
  StatsWatch::Changed(this);
  return false;
}
