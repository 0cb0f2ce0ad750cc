#include "stream/ReceiverList.h"

#include <mutex>

#include "core/Log.h"
#include "core/OSTools.h"
#include "core/ThreadPool.h"
#include "stream/Receiver.h"

ReceiverMap ReceiverList::receiver_list;
spinlock ReceiverList::recvlist_lock;
std::atomic<ReceiverList::UuidSource> ReceiverList::uuid_source{nullptr};

namespace {

std::string Draw(ReceiverList::UuidSource source) { return source ? source() : GenerateUuid(); }

} // namespace

void ReceiverList::SetUuidSource(UuidSource source) { uuid_source.store(source); }

std::string ReceiverList::GenerateUUID() {
  const UuidSource source = uuid_source.load();
  std::string id = Draw(source);
  std::lock_guard<spinlock> guard(recvlist_lock);
  while (receiver_list.count(id) != 0) {
    id = Draw(source);
    LogWrite(Log::Level::NORMAL) << "Duplicate UUID, regenerating [" << id << "]" << std::endl;
  }
  return id;
}

void ReceiverList::Add(std::shared_ptr<Receiver> receiver) {
  {
    std::lock_guard<spinlock> guard(recvlist_lock);
    EnterReceiver(receiver_list, receiver);
  }
  // Outside the lock: the pool may wake a thread, and every pass that ends a receiver takes this
  // lock, spinning meanwhile. Only the receiver's own passes remove it, and none runs before its
  // first is queued here.
  ThreadPool::Add(receiver);
  ThreadPool::AddWork(receiver, ThreadPool::Priority::LOW);
}

void ReceiverList::Remove(std::shared_ptr<Receiver> receiver) {
  ThreadPool::Remove(receiver);
  std::lock_guard<spinlock> guard(recvlist_lock);
  receiver_list.erase(receiver->GetUUID());
}

std::shared_ptr<Receiver> ReceiverList::GetReceiver(const std::string& id) {
  std::lock_guard<spinlock> guard(recvlist_lock);
  auto it = receiver_list.find(id);
  if (it == receiver_list.end()) {
    return nullptr;
  }
  return it->second;
}

std::size_t ReceiverList::Count() {
  std::lock_guard<spinlock> guard(recvlist_lock);
  return receiver_list.size();
}
