#include "core/ConfigKeys.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "core/OSTools.h"

namespace configkeys {

namespace {

constexpr unsigned kMount = SOURCE | DEFAULT;
// Read from a mount's own group only: written as Default keys they would do nothing.
constexpr unsigned kOwnOnly = SOURCE;
constexpr unsigned kTls = CERTIFICATE | DEFAULT;

constexpr std::array kKeys = {
    // The server's own settings.
    Key{"ACMEWebRoot", SERVER, false},
    Key{"AdminPass", SERVER, false},
    Key{"AdminUser", SERVER, false},
    Key{"ClientTimeout", SERVER, true},
    Key{"Debug", SERVER, false},
    Key{"Hostname", SERVER, false},
    Key{"Listen", SERVER, false},
    Key{"ListenTLS", SERVER, false},
    Key{"LogFile", SERVER, false},
    Key{"MaxRequestBufferSize", SERVER, true},
    Key{"MimeFile", SERVER, false},
    Key{"NameLookups", SERVER, false},
    Key{"PidFile", SERVER, false},
    Key{"PortBase", SERVER, false},
    Key{"RealtimeLog", SERVER, false},
    Key{"ScreenLog", SERVER, false},
    Key{"ServIP", SERVER, false},
    Key{"SocketTimeout", SERVER, true},
    Key{"SrcIP", SERVER, false},
    Key{"ThreadPool", SERVER, true},
    Key{"UploadLimit", SERVER, true},
    Key{"UserFile", SERVER, false},
    Key{"W3CLogFile", SERVER, false},
    Key{"WebLog", SERVER, false},
    Key{"YPLog", SERVER, false},
    // A certificate's settings; the TLS ones also as defaults.
    Key{"File", CERTIFICATE, false},
    Key{"Key", CERTIFICATE, false},
    Key{"TLSCipherList", kTls, false},
    Key{"TLSOptions", kTls, false},
    // A mount's settings.
    Key{"Auth", kMount, false},
    Key{"AvgBitrateLimit", kMount, true},
    Key{"Backup", kMount, false},
    Key{"Directory", kMount, false},
    Key{"Disabled", kMount, false},
    Key{"DisconnectWait", kMount, true},
    Key{"Intro", kMount, false},
    Key{"IP", kOwnOnly, false},
    Key{"IPUserMax", kMount, true},
    Key{"IsDefault", kOwnOnly, false},
    Key{"ListenerTimer", kMount, true},
    Key{"MetaInterval", kMount, true},
    Key{"Mount", kOwnOnly, false},
    Key{"NameFormat", kMount, false},
    Key{"Note", kMount, false},
    Key{"NotifyAuthHeader", kMount, false},
    Key{"NotifyAuthRealm", kMount, false},
    Key{"NotifyListenerAdd", kMount, false},
    Key{"NotifyListenerRemove", kMount, false},
    Key{"NotifyMountAdd", kMount, false},
    Key{"NotifyMountRemove", kMount, false},
    Key{"NotifyPass", kMount, false},
    Key{"NotifyTimeLimitHeader", kMount, false},
    Key{"NotifyUser", kMount, false},
    Key{"Pass", kOwnOnly, false},
    Key{"Port", kOwnOnly, false},
    Key{"Public", kMount, false},
    Key{"PublicRelays", kMount, false},
    Key{"Relay", kOwnOnly, false},
    Key{"ShowLastSongs", kMount, true},
    Key{"User", kOwnOnly, false},
    Key{"UserMax", kMount, true},
};

} // namespace

std::span<const Key> All() { return kKeys; }

const Key* Find(const std::string& name, Place place) {
  const std::string lower = Lower(name);
  const auto found = std::find_if(kKeys.begin(), kKeys.end(), [&](const Key& key) {
    return (key.places & place) != 0 && Lower(key.name) == lower;
  });
  return found == kKeys.end() ? nullptr : &*found;
}

bool WholeNumber(const std::string& value) {
  const std::size_t digits = !value.empty() && (value[0] == '-' || value[0] == '+') ? 1 : 0;
  return value.size() > digits &&
         std::all_of(value.begin() + static_cast<std::ptrdiff_t>(digits), value.end(),
                     [](unsigned char c) { return std::isdigit(c) != 0; });
}

} // namespace configkeys
