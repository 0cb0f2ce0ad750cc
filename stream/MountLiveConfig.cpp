// Mount: settings changed while the server runs, in the mount's own Source group or in the
// Default group.
#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "directory/Publication.h"
#include "stream/Mount.h"

namespace {

// The cast to unsigned char is needed because std::tolower is undefined for the negative values
// that bytes above 127 can have as plain char.
std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Read as at construction: the leading decimal number held to the range of int, 0 without one.
int ToInt(const std::string& text) {
  // strtoll stops at the first character that does not belong to the number, so "12abc" gives 12.
  // The clamp comes before the narrowing cast: "3000000000" gives 2147483647 instead of a wrapped
  // number.
  const long long value = std::strtoll(text.c_str(), nullptr, 10);
  return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

// Case is dropped first, so "TRUE" is true; other texts, such as "on" or an empty one, count as
// false.
bool ToBool(const std::string& text) {
  const std::string lower = Lower(text);
  return lower == "1" || lower == "yes" || lower == "true";
}

} // namespace

// The changed node mostly just names the key to read again: apart from the two lists, relay and
// directory, the new value is looked up by precedence, so a change in Default does not override a
// mount's own value. With UserMax 50 in the own group, a Default changed to 100 still yields 50.
// The result is false whether or not a branch took the key.
bool Mount::OnConfigNodeChanged(std::shared_ptr<ConfigNode> node, std::string old_value) {
  if (!node) {
    return false;
  }
  const std::string key = node->GetKey(false);
  const bool from_default = node->GetParent() == default_config_node;
  if (key == "mount" && !from_default) {
    return false;
  }

  // Re-read a setting by the construction rule: own group, else Default, else built-in.
  auto setting = [this](const char* setting_key, const std::string& builtin) {
    const std::string fallback =
        default_config_node->GetChild(setting_key, false)->GetValue(builtin);
    // One load into a local pointer keeps the node alive, and the same for test and read, even if
    // another thread stores a new one meanwhile.
    std::shared_ptr<ConfigNode> own = config_node.load();
    return own ? own->GetChild(setting_key, false)->GetValue(fallback) : fallback;
  };
  auto own_setting = [this](const char* setting_key) {
    std::shared_ptr<ConfigNode> own = config_node.load();
    return own ? own->GetChild(setting_key, false)->GetValue("") : std::string();
  };
  auto locked_text = [&](std::string& member, const char* setting_key, const std::string& builtin) {
    // Texts are not atomics like the numbers, so they change under info_lock.
    std::lock_guard<spinlock> guard(info_lock);
    member = setting(setting_key, builtin);
  };

  if (key == "nameformat") {
    SetNameFormat(setting("NameFormat", ""));
  } else if (key == "usermax") {
    SetMaxReceivers(ToInt(setting("UserMax", "-1")));
  } else if (key == "disconnectwait") {
    const int wait = ToInt(setting("DisconnectWait", "0"));
    // 0, which is also the result when neither group gives the key, leaves the wait in force.
    if (wait != 0) {
      disconnect_wait.store(static_cast<std::uint32_t>(wait));
    }
  } else if (key == "ipusermax") {
    ip_max_receivers.store(ToInt(setting("IPUserMax", "-1")));
  } else if (key == "avgbitratelimit") {
    // Widened before the multiplication, because 2147483647 times 1000 does not fit an int. 128
    // becomes 128000, and -1 becomes -1000, stored unsigned as 18446744073709550616.
    bitrate_limit.store(static_cast<std::uint64_t>(
        static_cast<std::int64_t>(ToInt(setting("AvgBitrateLimit", "-1"))) * 1000));
  } else if (key == "public") {
    const std::string text = Lower(setting("Public", "Source"));
    if (text == "never") {
      SetPublicState(PublicState::NEVER);
    } else if (text == "always") {
      SetPublicState(PublicState::ALWAYS);
    } else {
      SetPublicState(PublicState::SOURCE);
    }
  } else if (key == "isdefault") {
    // Read at construction only.
  } else if (key == "metainterval") {
    SetMetaInterval(ToInt(setting("MetaInterval", "8192")));
  } else if (key == "publicrelays") {
    public_relays.store(ToBool(setting("PublicRelays", "true")));
  } else if (key == "listenertimer") {
    listener_timer.store(std::strtoull(setting("ListenerTimer", "0").c_str(), nullptr, 10));
  } else if (key == "intro") {
    SetIntroFile(setting("Intro", ""));
  } else if (key == "showlastsongs") {
    SetSongHistoryLength(static_cast<std::uint16_t>(ToInt(setting("ShowLastSongs", "20"))));
  } else if (key == "relay") {
    if (from_default) {
      return false;
    }
    // Addresses are dropped and added by their text: a node changed from one address to another
    // does both, one that had no value only adds, and an emptied one only drops.
    if (!old_value.empty()) {
      RemoveRelayAddress(old_value);
    }
    const std::string changed_value = node->GetValue("");
    if (!changed_value.empty()) {
      AddRelayAddress(changed_value);
    }
  } else if (key == "directory") {
    if (!old_value.empty()) {
      publication->RemoveAddress(old_value);
    }
    const std::string changed_value = node->GetValue("");
    if (!changed_value.empty()) {
      publication->AddAddress(changed_value);
    }
  } else if (key == "backup") {
    locked_text(backup, "Backup", "");
  } else if (key == "auth") {
    auth.store(ToBool(setting("Auth", "false")));
    if (listing_rule(GetPublicState(), true)) {
      start_publication();
    } else {
      publication->WaitForStop();
    }
  } else if (key == "disabled") {
    const bool now_disabled = ToBool(setting("Disabled", "false"));
    disabled.store(now_disabled);
    // Only a mismatch acts: a running mount now disabled is asked to stop, a stopped one now
    // enabled is started. Otherwise just the flag is stored.
    if (running.load()) {
      if (now_disabled) {
        SignalStop();
      }
    } else if (!now_disabled) {
      Start();
    }
  } else if (key == "notifymountadd") {
    locked_text(notify_mount_add, "NotifyMountAdd", "");
  } else if (key == "notifymountremove") {
    locked_text(notify_mount_remove, "NotifyMountRemove", "");
  } else if (key == "notifylisteneradd") {
    locked_text(notify_listener_add, "NotifyListenerAdd", "");
  } else if (key == "notifylistenerremove") {
    locked_text(notify_listener_remove, "NotifyListenerRemove", "");
  } else if (key == "notifyuser") {
    locked_text(notify_user, "NotifyUser", "");
  } else if (key == "notifypass") {
    locked_text(notify_pass, "NotifyPass", "");
  } else if (key == "notifyauthheader") {
    locked_text(notify_auth_header, "NotifyAuthHeader", "icecast-auth-user");
  } else if (key == "notifytimelimitheader") {
    locked_text(notify_timelimit_header, "NotifyTimeLimitHeader", "icecast-auth-timelimit");
  } else if (key == "notifyauthrealm") {
    locked_text(notify_auth_realm, "NotifyAuthRealm", "");
  } else if (key == "ip" || key == "port") {
    if (from_default) {
      return false;
    }
    // The directory entry is down while the address or port changes and is started again
    // afterwards. info_lock is held for the assignment alone, not across start_publication.
    publication->WaitForStop();
    {
      std::lock_guard<spinlock> guard(info_lock);
      if (key == "ip") {
        assigned_ip = own_setting("IP");
      } else {
        assigned_port = own_setting("Port");
      }
    }
    start_publication();
  }
  return false;
}
