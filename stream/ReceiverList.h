#pragma once
// ReceiverList: the process-wide registry of live receivers, keyed by identifier. Entering a
// receiver also makes it a work item of the thread pool with its first pass queued.
//
// Static members only, guarded by `recvlist_lock`; any thread. Lock order: `recvlist_lock`
// before a receiver's info lock and the log queue's lock; nothing called under it takes it
// again, waits for a receiver's pass or enters the pool (whose wake-ups may make system calls
// while every ending pass spins on this lock).

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "core/spinlock.h"
#include "stream/ReceiverMap.h"

class Receiver;

class ReceiverList {
public:
  // An identifier that no registered receiver has at the moment of the call (not reserved).
  static std::string GenerateUUID();
  // Records the receiver under its identifier (replacing an entry with the same one), then adds
  // it to the thread pool and queues its first pass at LOW priority.
  static void Add(std::shared_ptr<Receiver> receiver);
  // Withdraws the receiver from the pool, then erases the entry under its identifier.
  static void Remove(std::shared_ptr<Receiver> receiver);
  // The registered receiver, or an empty pointer.
  static std::shared_ptr<Receiver> GetReceiver(const std::string& id);
  // The number of registered receivers.
  static std::size_t Count();

  // The identifier source GenerateUUID draws from; empty restores GenerateUuid. For tests that
  // need chosen identifiers; set it before receivers are made.
  using UuidSource = std::string (*)();
  static void SetUuidSource(UuidSource source);

private:
  static ReceiverMap receiver_list;
  static spinlock recvlist_lock;
  static std::atomic<UuidSource> uuid_source;
};
