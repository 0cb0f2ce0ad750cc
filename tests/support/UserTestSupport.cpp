/*
 * Clears and fills the process-wide user registry between tests. The ban and reserve lists are
 * User objects as well, with their entries kept as properties by mount, so they are emptied mount
 * by mount after the accounts.
 */
#include "support/UserTestSupport.h"

namespace testsupport {

void RemoveAllUsers() {
  for (const auto& entry : UserList::GetUserList(-1)) {
    UserList::Remove(entry.first);
  }
}

void RemoveAllUsersAndLists() {
  RemoveAllUsers();
  for (const auto& list : {UserList::GetBanUser(), UserList::GetReserveUser()}) {
    for (const auto& [mount, values] : list->GetAllProperties(-1, false)) {
      list->RemoveMount(mount);
    }
  }
}

std::shared_ptr<User> AddUser(const std::string& name, User::UserGroup group,
                              const std::vector<int>& mounts) {
  auto user = UserList::Add(name, "pw");
  user->SetGroup(group);
  for (int mount : mounts) {
    user->AddProperty(mount, "*", User::RequestProperty::ALL);
  }
  return user;
}

} // namespace testsupport
