#include "stream/PushSource.h"

#include <utility>

#include "server/Request.h"
#include "server/UserManagement.h"

PushSource::PushSource(std::shared_ptr<Request> source_request) {
  socket = source_request->Socket();
  request = source_request;
  // A client's password must be non-empty: UserList::Get skips the test for an empty one.
  const std::string pass = source_request->Pass();
  user = pass.empty() ? UserList::GetAnonymousUser() : UserList::Get(source_request->User(), pass);
  Start();
}

PushSource::~PushSource() { WaitForStop(); }

void PushSource::Start() {
  thread = std::thread([this] { Process(); });
}

void PushSource::Process() {}
