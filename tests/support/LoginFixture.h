#pragma once
// The fixture of the login tests: the hold empty before and after, the accounts "admin"
// (Administrator) and "keeper" (Mount Manager) with the password "pw", and failures counted
// without a request.

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "server/LoginHold.h"
#include "support/UserTestSupport.h"

namespace testsupport {

class LoginFixture : public ::testing::Test {
protected:
  void SetUp() override {
    LoginHold::Clear();
    RemoveAllUsers();
    AddUser("admin", User::UserGroup::ADMINISTRATOR, {-1});
    AddUser("keeper", User::UserGroup::MOUNT_MANAGER, {-1});
  }
  void TearDown() override {
    LoginHold::Clear();
    RemoveAllUsers();
  }
  static void Fail(const std::string& ip, const std::string& name, int times, time_t when) {
    for (int i = 0; i < times; ++i) {
      LoginHold::Failed(ip, name, when);
    }
  }
};

} // namespace testsupport
