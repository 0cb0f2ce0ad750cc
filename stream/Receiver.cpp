#include "stream/Receiver.h"

#include <sys/socket.h>

#include <mutex>

#include "core/Config.h"
#include "server/Socket.h"
#include "server/UserManagement.h"
#include "stream/ReceiverList.h"

namespace {

constexpr int kDefaultClientTimeout = 30;

}  // namespace

Receiver::Receiver(std::shared_ptr<Socket> socket_)
    : last_service_time(time(nullptr)), last_log_time(last_service_time),
      socket(std::move(socket_)), connect_time(last_service_time) {
  ip = socket->GetIP();
  hostname = ip;
  local_ip = socket->GetLocalIP();
  server_hostname = Config::Get("Hostname", false)->GetValue("localhost");
  client_timeout = Config::Get("ClientTimeout", false)->GetValue(kDefaultClientTimeout);
  uuid = ReceiverList::GenerateUUID();
  user = UserList::Get("", "");
  // The first pass is queued by ReceiverList::Add itself, not through Poll.
  scheduled.store(1);
}

ThreadPool::Priority Receiver::Poll(long long elapsed_ms) {
  if (scheduled.exchange(1) == 1) {
    return ThreadPool::Priority::NONE;
  }
  if (!process_lock.try_lock()) {
    scheduled.store(0);
    return ThreadPool::Priority::NONE;
  }
  if (poll_countdown.fetch_sub(elapsed_ms) - elapsed_ms > 0) {
    scheduled.store(0);
    process_lock.unlock();
    return ThreadPool::Priority::NONE;
  }
  // Without a mount every receiver (requesting, serving or kicked) asks at LOW priority.
  process_lock.unlock();
  return ThreadPool::Priority::LOW;
}

void Receiver::Process() {
  if (!process_lock.try_lock()) {
    scheduled.store(0);
    return;
  }
  last_service_time = time(nullptr);
  poll_countdown.store(0);

  if (status.load() != ReceiverStatus::FINISHED) {
    if (socket) {
      // The peek tells a closed or failed connection apart before anything is read.
      char byte = 0;
      socket->Recv(&byte, 1, MSG_PEEK, 0);
    }
    // The request phase is not wired in yet, so every connection ends here.
    status.store(ReceiverStatus::CLOSING);
    Finish();
  } else {
    ReceiverList::Remove(shared_from_this());
  }

  process_lock.unlock();
  scheduled.store(0);
}

void Receiver::Finish() {
  if (socket) {
    socket->Close();
    socket.reset();
  }
  status.store(ReceiverStatus::FINISHED);
  ReceiverList::Remove(shared_from_this());
}

void Receiver::SignalStop() { Kick(); }

void Receiver::Kick() {
  kicked.store(true);
  poll_countdown.store(0);
}

std::string Receiver::GetUUID() {
  std::lock_guard<spinlock> guard(info_lock);
  return uuid;
}

std::string Receiver::GetIP() {
  std::lock_guard<spinlock> guard(info_lock);
  return ip;
}

std::string Receiver::GetHostname() {
  std::lock_guard<spinlock> guard(info_lock);
  return hostname;
}

std::string Receiver::GetLocalIP() {
  std::lock_guard<spinlock> guard(info_lock);
  return local_ip;
}

Receiver::ReceiverStatus Receiver::GetStatus() { return status.load(); }

std::shared_ptr<User> Receiver::GetUserAccount() { return user; }

double Receiver::GetConnectTime() { return difftime(time(nullptr), connect_time); }
