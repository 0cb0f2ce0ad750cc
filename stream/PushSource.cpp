#include "stream/PushSource.h"

#include <utility>

#include "core/Log.h"
#include "core/OSTools.h"
#include "packet/Buffer.h"
#include "packet/PacketBuffer.h"
#include "server/Request.h"
#include "server/UserManagement.h"

PushSource::PushSource(std::shared_ptr<Request> source_request) {
  socket = source_request->Socket();
  request = source_request;
  // UserList::Get skips the password test for an empty password, so a client that names a
  // source account without one would log in as it: such a request stays anonymous.
  const std::string pass = source_request->Pass();
  std::shared_ptr<User> account =
      pass.empty() ? UserList::GetAnonymousUser() : UserList::Get(source_request->User(), pass);
  {
    std::lock_guard<spinlock> guard(pointer_lock);
    user = std::move(account);
  }
  Start();
}

PushSource::~PushSource() { shutdown(); }

void PushSource::Start() {
  thread = std::thread([this] { Process(); });
}

void PushSource::Process() {
  std::shared_ptr<PacketBuffer> packets = open_stream();
  if (!packets) {
    return;
  }
  read_stream(packets, "Source");
}
