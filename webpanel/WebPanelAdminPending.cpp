// Pages of the administration area whose builders are not written yet: each shows that it is
// not available. Their own files replace these definitions.

#include <memory>
#include <string>

#include "server/UserManagement.h"
#include "webpanel/WebPanel.h"

namespace {

constexpr const char* kNotAvailable = "This page is not available yet.";

} // namespace

std::string WebPanel::create_listener_stats(int) { return kNotAvailable; }

std::string WebPanel::create_receiver_stats(const std::string&) { return kNotAvailable; }

std::string WebPanel::create_user_list(int) { return kNotAvailable; }

std::string WebPanel::create_property_list(std::shared_ptr<User>, int) { return kNotAvailable; }

std::string WebPanel::create_root_config() { return kNotAvailable; }

std::string WebPanel::create_mount_config(int) { return kNotAvailable; }
