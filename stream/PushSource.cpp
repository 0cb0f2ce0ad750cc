/*
 * Runs an encoder's already open connection as a source: construction gathers the connection's
 * state, then starts the thread that reads the stream into a packet buffer.
 */
#include "stream/PushSource.h"

#include <utility>

#include "core/Log.h"
#include "core/OSTools.h"
#include "packet/Buffer.h"
#include "packet/PacketBuffer.h"
#include "server/Request.h"
#include "server/Socket.h"
#include "server/UserManagement.h"

PushSource::PushSource(std::shared_ptr<Request> source_request) {
  socket = source_request->Socket();
  request = source_request;
  // Looked up before pointer_lock is taken, so the spinlock is held only for the pointer's move.
  std::shared_ptr<User> account = UserList::Get(source_request->User(), source_request->Pass());
  {
    std::lock_guard<spinlock> guard(pointer_lock);
    user = std::move(account);
  }
  if (socket) {
    // Known before the headers are read, for the mount's line about the encoder's arrival.
    const std::string peer = socket->GetIP();
    std::lock_guard<spinlock> guard(info_lock);
    ip = peer;
  }
  // Comes last, since the new thread may use the fields set above at once.
  Start();
}

PushSource::~PushSource() { shutdown(); }

void PushSource::Start() { start_thread(); }

void PushSource::Process() {
  std::shared_ptr<PacketBuffer> packets = open_stream();
  if (!packets) {
    return;
  }
  read_stream(packets, "Source");
}
