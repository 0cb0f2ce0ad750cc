#pragma once
// Accounts for the panel tests, in the process-wide user registry.

#include <memory>
#include <string>
#include <vector>

#include "server/UserManagement.h"

namespace testsupport {

// Removes every account.
void RemoveAllUsers();
// Removes every account and every entry of the ban and reserve lists.
void RemoveAllUsersAndLists();
// Adds the account with the password "pw", the group, and the filter "*" of kind All on each
// mount id (-1: every mount).
std::shared_ptr<User> AddUser(const std::string& name, User::UserGroup group,
                              const std::vector<int>& mounts);

} // namespace testsupport
