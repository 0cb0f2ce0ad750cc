#include "stream/ReceiverList.h"

#include <mutex>

#include "core/Log.h"
#include "core/OSTools.h"
#include "core/ThreadPool.h"
#include "stream/Receiver.h"

std::map<std::string, std::shared_ptr<Receiver>> ReceiverList::receiver_list;
spinlock ReceiverList::recvlist_lock;

std::string ReceiverList::GenerateUUID() {
  std::string id = GenerateUuid();
  std::lock_guard<spinlock> guard(recvlist_lock);
  while (receiver_list.count(id) != 0) {
    id = GenerateUuid();
    LogWrite(Log::Level::NORMAL) << "Duplicate UUID, regenerating [" << id << "]" << std::endl;
  }
  return id;
}

void ReceiverList::Add(std::shared_ptr<Receiver> receiver) {
  std::lock_guard<spinlock> guard(recvlist_lock);
  receiver_list[receiver->GetUUID()] = receiver;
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
