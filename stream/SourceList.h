#pragma once
// The source registry: every live source (pushed by an encoder or pulled as a relay), keyed by
// identifier. It holds one reference to each source from its registration until the source's
// reading thread has been joined, and owns one thread-pool work item, the SourceListWorker,
// which joins and drops every source whose stop flag is set and, once the pool stops, stops
// every source.
//
// Static members only. `list_lock` guards the map; it is held for one map operation or a copy,
// never while a source is signalled or joined, nor while a source's user or path is read.
// `worker_lock` guards the worker pointer only, so that a source may wake the worker from any
// context (also its destructor). Lock order: list_lock before a source's info_lock (Add and
// Remove read the identifier under the lock) and before worker_lock. The count is an atomic read
// without the lock (status line).
//
// The registry also lists the ICY logins in progress: an encoder whose password line was
// accepted and whose header block has not come yet. `login_lock` guards that list. It comes
// before list_lock and a source's locks: SetTitle looks for the account's source under it, and
// EndLogin sets a held title on the new source (its pointer_lock and its packet buffer's
// buffer_lock inside, before any mount is attached to it) and files it under it.

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/ThreadPool.h"
#include "core/spinlock.h"

class Source;
class User;
struct METADATA;

// The registry's work item: made once, by the first SourceList::Add, and kept until the process
// ends. Poll runs on the pool's manager thread; Process on one pool worker at a time.
class SourceListWorker : public std::enable_shared_from_this<SourceListWorker>,
                         public ThreadPoolWork {
public:
  // Sets the stop flag; the next pass stops every source, and a pass that begins with an empty
  // registry withdraws the worker from the pool.
  void SignalStop() override;
  // HIGH unless a pass asked for earlier has not finished (then NONE).
  ThreadPool::Priority Poll(long long elapsed_ms) override;
  // Polled only when woken (SourceList::WakeWorker): a source set its stop flag.
  long long PollDelayMs() override;
  // Joins and removes every stopped source (signalling every source first once stopping).
  void Process() override;
  std::string Name() override;

private:
  std::atomic<bool> stop{false};
  std::atomic<bool> scheduled{false};
};

class SourceList {
public:
  using SourceMap = std::map<std::string, std::shared_ptr<Source>>;

  // An identifier that no registered source has at the moment of the call (not reserved).
  static std::string GenerateUUID();
  // Files the source under its identifier (replacing a source filed under the same one); the
  // first call makes the worker and queues it for the pool.
  static void Add(std::shared_ptr<Source> source);
  // Erases the entry under the source's identifier, whatever source it holds.
  static void Remove(std::shared_ptr<Source> source);
  // A copy of the registry in ascending identifier order.
  static SourceMap GetList();
  // The number of sources in the registry.
  static std::size_t Count();
  static std::shared_ptr<Source> GetSourceByUUID(std::string id);
  // Asks for a pass of the worker (a source set its stop flag); nothing before the first Add.
  // Any thread; takes worker_lock only.
  static void WakeWorker();
  // The first source in identifier order that carries this very account and, unless `path` is
  // empty, has exactly this mount path. Empty for an empty or anonymous account.
  static std::shared_ptr<Source> GetActiveSourceByCredentials(std::shared_ptr<User> account,
                                                              std::string path);
  // The worker made by the first Add, or empty before it.
  static std::shared_ptr<SourceListWorker> Worker();

  // An ICY login in progress, held by its receiver from the accepted password line until the
  // hand-over of its connection or the end of the receiver; the list holds it weakly, so a
  // receiver that goes without ending it leaves no login behind.
  struct Login {
    std::shared_ptr<User> account;
    std::shared_ptr<METADATA> title; // the latest update that came meanwhile
  };
  static std::shared_ptr<Login> BeginLogin(std::shared_ptr<User> account);
  // Takes the login off the list. With the source made from it, a title held for the login is
  // set on that source, which is then filed as Add does, in one step against SetTitle; without
  // one the title is dropped.
  static void EndLogin(const std::shared_ptr<Login>& login, const std::shared_ptr<Source>& source);
  // A title update of an account with valid credentials: set on the account's source as
  // GetActiveSourceByCredentials finds it, else held for the account's login in progress (an
  // encoder that sends it right after its login, before its header block was read), where it
  // replaces an earlier one. False when the account has neither.
  static bool SetTitle(const std::shared_ptr<User>& account, std::shared_ptr<METADATA> title);

private:
  static SourceMap source_list;
  static std::atomic<std::size_t> source_count;
  static spinlock list_lock;
  static spinlock worker_lock;
  static std::shared_ptr<SourceListWorker> source_list_worker;
  static spinlock login_lock;
  static std::vector<std::weak_ptr<Login>> logins;
};
