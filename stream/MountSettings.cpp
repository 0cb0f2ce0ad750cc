// Mount: the table of per-mount settings, read at construction and again on every live change,
// in the mount's own Source group or in the Default group.
#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "core/OSTools.h"
#include "stream/Mount.h"
#include "stream/StatsWatch.h"

namespace {

constexpr const char* kDefaultLink = "/";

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

const std::vector<Mount::Setting>& Mount::settings() {
  using Scope = Setting::Scope;
  constexpr Scope kBoth = Scope::OWN_OR_DEFAULT;
  constexpr Scope kOwn = Scope::OWN;
  // Plain texts are read the same way at construction and on a change.
  auto text = [](const char* key, const char* builtin, std::string Mount::*member) {
    Setting::Apply apply = [member](Mount& m, const std::string& v) { m.set_text(m.*member, v); };
    return Setting{key, builtin, kBoth, true, apply, nullptr, nullptr};
  };
  // The listed address and port: the directory entry is taken down and put up again around a
  // change.
  auto listed_text = [](const char* key, std::string Mount::*member) {
    Setting::Apply read = [member](Mount& m, const std::string& v) { m.set_text(m.*member, v); };
    Setting::Apply change = [member](Mount& m, const std::string& v) {
      m.relist([&] { m.set_text(m.*member, v); });
    };
    return Setting{key, "", kOwn, true, read, change, nullptr};
  };
  static const std::vector<Setting> table = {
      {"Auth", "false", kBoth, true,
       [](Mount& m, const std::string& v) { m.auth.store(ToBool(v)); },
       [](Mount& m, const std::string& v) {
         m.auth.store(ToBool(v));
         m.refresh_publication();
       },
       nullptr},
      {"AvgBitrateLimit", "-1", kBoth, true,
       [](Mount& m, const std::string& v) {
         m.bitrate_limit.store(
             static_cast<std::uint64_t>(static_cast<std::int64_t>(ToInt(v)) * 1000));
       },
       nullptr, nullptr},
      text("Backup", "", &Mount::backup),
      {"Directory", "", kBoth, true, [](Mount& m, const std::string& v) { m.add_directory(v); },
       nullptr, [](Mount& m, const std::string& v) { m.remove_directory(v); }},
      {"Disabled", "false", kBoth, false,
       [](Mount& m, const std::string& v) { m.disabled.store(ToBool(v)); },
       [](Mount& m, const std::string& v) {
         const bool now_disabled = ToBool(v);
         m.disabled.store(now_disabled);
         if (m.running.load()) {
           if (now_disabled) {
             m.SignalStop();
           }
         } else if (!now_disabled) {
           m.Start();
         }
       },
       nullptr},
      {"DisconnectWait", "0", kBoth, true,
       [](Mount& m, const std::string& v) {
         // 0 keeps the wait as it is.
         const int wait = ToInt(v);
         if (wait != 0) {
           m.disconnect_wait.store(static_cast<std::uint32_t>(wait));
         }
       },
       nullptr, nullptr},
      {"Intro", "", kBoth, true, [](Mount& m, const std::string& v) { m.SetIntroFile(v); }, nullptr,
       nullptr},
      listed_text("IP", &Mount::assigned_ip),
      {"IPUserMax", "-1", kBoth, true,
       [](Mount& m, const std::string& v) { m.ip_max_receivers.store(ToInt(v)); }, nullptr,
       nullptr},
      // Read at construction only.
      {"IsDefault", "false", kOwn, true,
       [](Mount& m, const std::string& v) {
         if (ToBool(v)) {
           m.SetSymLink(kDefaultLink);
         }
       },
       [](Mount&, const std::string&) {}, nullptr},
      {"ListenerTimer", "0", kBoth, true,
       [](Mount& m, const std::string& v) {
         m.listener_timer.store(std::strtoull(v.c_str(), nullptr, 10));
       },
       nullptr, nullptr},
      {"MetaInterval", "8192", kBoth, true,
       [](Mount& m, const std::string& v) { m.SetMetaInterval(ToInt(v)); }, nullptr, nullptr},
      {"NameFormat", "", kBoth, true,
       [](Mount& m, const std::string& v) { m.set_text(m.name_format, v); },
       [](Mount& m, const std::string& v) { m.SetNameFormat(v); }, nullptr},
      // Offered by the settings form for the administrator's own notes; the mount reads none.
      {"Note", "", kBoth, true, [](Mount&, const std::string&) {},
       [](Mount&, const std::string&) {}, nullptr},
      text("NotifyAuthHeader", "icecast-auth-user", &Mount::notify_auth_header),
      text("NotifyAuthRealm", "", &Mount::notify_auth_realm),
      text("NotifyListenerAdd", "", &Mount::notify_listener_add),
      text("NotifyListenerRemove", "", &Mount::notify_listener_remove),
      text("NotifyMountAdd", "", &Mount::notify_mount_add),
      text("NotifyMountRemove", "", &Mount::notify_mount_remove),
      text("NotifyPass", "", &Mount::notify_pass),
      text("NotifyTimeLimitHeader", "icecast-auth-timelimit", &Mount::notify_timelimit_header),
      text("NotifyUser", "", &Mount::notify_user),
      listed_text("Port", &Mount::assigned_port),
      {"Public", "Source", kBoth, true,
       [](Mount& m, const std::string& v) {
         std::lock_guard<spinlock> guard(m.info_lock);
         m.public_state = ParsePublicState(v);
       },
       [](Mount& m, const std::string& v) { m.SetPublicState(ParsePublicState(v)); }, nullptr},
      {"PublicRelays", "true", kBoth, true,
       [](Mount& m, const std::string& v) { m.public_relays.store(ToBool(v)); }, nullptr, nullptr},
      {"Relay", "", kOwn, true, [](Mount& m, const std::string& v) { m.AddRelayAddress(v); },
       nullptr, [](Mount& m, const std::string& v) { m.RemoveRelayAddress(v); }},
      {"ShowLastSongs", "20", kBoth, true,
       [](Mount& m, const std::string& v) {
         m.SetSongHistoryLength(static_cast<std::uint16_t>(ToInt(v)));
       },
       nullptr, nullptr},
      {"UserMax", "-1", kBoth, true,
       [](Mount& m, const std::string& v) { m.max_receivers.store(ToInt(v)); },
       [](Mount& m, const std::string& v) { m.SetMaxReceivers(ToInt(v)); }, nullptr},
  };
  return table;
}

std::vector<std::string> Mount::GetKnownConfigKeys() {
  std::vector<std::string> keys;
  for (const auto& row : settings()) {
    if (row.offered) {
      keys.emplace_back(row.key);
    }
  }
  return keys;
}

std::string Mount::setting_value(const Setting& row) {
  std::shared_ptr<ConfigNode> own = config_node.load();
  std::string fallback = row.builtin;
  if (row.scope == Setting::Scope::OWN_OR_DEFAULT) {
    fallback = default_config_node->GetChild(row.key, false)->GetValue(fallback);
  }
  return own ? own->GetChild(row.key, false)->GetValue(fallback) : fallback;
}

void Mount::read_settings() {
  std::shared_ptr<ConfigNode> own = config_node.load();
  for (const auto& row : settings()) {
    if (row.remove == nullptr) {
      row.read(*this, setting_value(row));
      continue;
    }
    // A list: every non-empty node of the key in either group adds one value, the Default
    // group's first.
    for (const auto& group : {default_config_node, own}) {
      if (row.scope == Setting::Scope::OWN && group != own) {
        continue;
      }
      for (const auto& child : group->GetChildren(row.key)) {
        const std::string value = child->GetValue("");
        if (!value.empty()) {
          row.read(*this, value);
        }
      }
    }
  }
}

void Mount::set_text(std::string& member, const std::string& value) {
  std::lock_guard<spinlock> guard(info_lock);
  member = value;
}

void Mount::refresh_publication() {
  if (listing_rule(GetPublicState(), true)) {
    start_publication();
  } else {
    stop_publication();
  }
}

void Mount::relist(const std::function<void()>& change) {
  stop_publication();
  change();
  start_publication();
}

bool Mount::OnConfigNodeChanged(std::shared_ptr<ConfigNode> node, std::string old_value) {
  if (!node) {
    return false;
  }
  const std::string key = node->GetKey(false);
  const auto& table = settings();
  const auto row = std::find_if(table.begin(), table.end(),
                                [&](const Setting& entry) { return Lower(entry.key) == key; });
  if (row == table.end()) {
    return false;
  }
  const bool from_default = node->GetParent() == default_config_node;
  if (from_default && row->scope == Setting::Scope::OWN) {
    return false;
  }
  if (row->remove != nullptr) {
    // A list: the changed node's old value leaves, its new one joins.
    if (!old_value.empty()) {
      row->remove(*this, old_value);
    }
    const std::string changed_value = node->GetValue("");
    if (!changed_value.empty()) {
      row->read(*this, changed_value);
    }
    return false;
  }
  (row->change != nullptr ? row->change : row->read)(*this, setting_value(*row));
  // Display name, Auth and the like: what a long poll compares.
  StatsWatch::Changed(this);
  return false;
}
