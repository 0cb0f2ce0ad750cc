#include "stream/SourceList.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "core/Log.h"
#include "core/OSTools.h"
#include "packet/Buffer.h"
#include "server/UserManagement.h"
#include "stream/Source.h"

SourceList::SourceMap SourceList::source_list;
std::atomic<std::size_t> SourceList::source_count{0};
spinlock SourceList::list_lock;
spinlock SourceList::worker_lock;
std::shared_ptr<SourceListWorker> SourceList::source_list_worker;
spinlock SourceList::login_lock;
std::vector<std::weak_ptr<SourceList::Login>> SourceList::logins;

namespace {

constexpr const char* kWorkerName = "SourceListWorker";

} // namespace

std::string SourceList::GenerateUUID() {
  std::string id = GenerateUuid();
  std::lock_guard<spinlock> guard(list_lock);
  while (source_list.count(id) != 0) {
    id = GenerateUuid();
    LogWrite(Log::Level::NORMAL) << "Duplicate UUID, regenerating [" << id << "]" << std::endl;
  }
  return id;
}

void SourceList::Add(std::shared_ptr<Source> source) {
  if (!source) {
    return;
  }
  std::shared_ptr<SourceListWorker> worker;
  {
    std::lock_guard<spinlock> guard(list_lock);
    std::unique_lock<spinlock> worker_guard(worker_lock);
    if (!source_list_worker) {
      source_list_worker = std::make_shared<SourceListWorker>();
      // Only queues the request for the pool's manager and wakes it, so it is safe under the
      // locks.
      ThreadPool::Add(source_list_worker);
    }
    worker = source_list_worker;
    worker_guard.unlock();
    source_list[source->GetUUID()] = source;
    source_count.store(source_list.size());
  }
  // A source that stopped before it was entered here woke a worker that could not find it:
  // entered, it is looked at again.
  if (source->Stopped()) {
    ThreadPool::Wake(worker);
  }
}

void SourceList::Remove(std::shared_ptr<Source> source) {
  if (!source) {
    return;
  }
  std::lock_guard<spinlock> guard(list_lock);
  source_list.erase(source->GetUUID());
  source_count.store(source_list.size());
}

SourceList::SourceMap SourceList::GetList() {
  std::lock_guard<spinlock> guard(list_lock);
  return source_list;
}

std::size_t SourceList::Count() { return source_count.load(); }

std::shared_ptr<Source> SourceList::GetSourceByUUID(std::string id) {
  std::lock_guard<spinlock> guard(list_lock);
  auto it = source_list.find(id);
  return it == source_list.end() ? nullptr : it->second;
}

std::shared_ptr<Source> SourceList::GetActiveSourceByCredentials(std::shared_ptr<User> account,
                                                                 std::string path) {
  SourceMap copy = GetList();
  // Relay sources carry the anonymous user: an unknown client must not reach them.
  if (!account || account == UserList::GetAnonymousUser()) {
    return nullptr;
  }
  for (const auto& entry : copy) {
    const std::shared_ptr<Source>& source = entry.second;
    if (source->GetUser() == account && (path.empty() || source->GetPath() == path)) {
      return source;
    }
  }
  return nullptr;
}

std::shared_ptr<SourceList::Login> SourceList::BeginLogin(std::shared_ptr<User> account) {
  auto login = std::make_shared<Login>();
  login->account = std::move(account);
  std::lock_guard<spinlock> guard(login_lock);
  std::erase_if(logins, [](const std::weak_ptr<Login>& entry) { return entry.expired(); });
  logins.push_back(login);
  return login;
}

void SourceList::EndLogin(const std::shared_ptr<Login>& login,
                          const std::shared_ptr<Source>& source) {
  std::shared_ptr<METADATA> title;
  // One step against SetTitle: an update finds the login, and its title is set here, or it
  // finds the source filed, and its title comes after this older one.
  std::lock_guard<spinlock> guard(login_lock);
  const auto it =
      std::find_if(logins.begin(), logins.end(),
                   [&login](const std::weak_ptr<Login>& entry) { return entry.lock() == login; });
  if (login && it != logins.end()) {
    logins.erase(it);
    title.swap(login->title);
  }
  if (!source) {
    return;
  }
  if (title) {
    source->SetMetadata(title);
  }
  Add(source);
}

bool SourceList::SetTitle(const std::shared_ptr<User>& account, std::shared_ptr<METADATA> title) {
  std::shared_ptr<Source> source;
  {
    std::lock_guard<spinlock> guard(login_lock);
    source = GetActiveSourceByCredentials(account, "");
    if (!source) {
      for (const auto& entry : logins) {
        const std::shared_ptr<Login> login = entry.lock();
        if (login && login->account == account) {
          // The earlier title goes with `title`, after the lock.
          login->title.swap(title);
          return true;
        }
      }
      return false;
    }
  }
  source->SetMetadata(std::move(title));
  return true;
}

std::shared_ptr<SourceListWorker> SourceList::Worker() {
  std::lock_guard<spinlock> guard(worker_lock);
  return source_list_worker;
}

void SourceList::WakeWorker() {
  if (std::shared_ptr<SourceListWorker> worker = Worker()) {
    ThreadPool::Wake(worker);
  }
}

void SourceListWorker::SignalStop() { stop.store(true); }

long long SourceListWorker::PollDelayMs() {
  // Once stopping, the manager polls every item each cycle whatever this answers.
  return ThreadPool::kWaitForWake;
}

ThreadPool::Priority SourceListWorker::Poll(long long) {
  if (scheduled.exchange(true)) {
    return ThreadPool::Priority::NONE;
  }
  return ThreadPool::Priority::HIGH;
}

void SourceListWorker::Process() {
  SourceList::SourceMap copy = SourceList::GetList();
  for (const auto& entry : copy) {
    const std::shared_ptr<Source>& source = entry.second;
    if (stop.load()) {
      source->SignalStop();
    }
    if (source->Stopped()) {
      // Joined here, on a pool worker: the registry's reference is never the one that a
      // source's own thread drops.
      source->WaitForStop();
      SourceList::Remove(source);
    }
  }
  if (stop.load() && copy.empty()) {
    ThreadPool::Remove(shared_from_this());
  }
  // Release: the pass's work is visible to the manager's next exchange.
  scheduled.store(false, std::memory_order_release);
  // A source that stopped while this pass ran had its wake-up refused (scheduled was set).
  for (const auto& entry : SourceList::GetList()) {
    if (entry.second->Stopped()) {
      SourceList::WakeWorker();
      break;
    }
  }
}

std::string SourceListWorker::Name() { return kWorkerName; }
