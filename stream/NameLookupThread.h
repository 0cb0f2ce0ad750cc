#pragma once
// NameLookupThread: the optional background thread for reverse host-name lookups of listeners,
// switched by the top-level key NameLookups (default false).
//
// Static members only. Init runs once on the main thread at the end of start-up; the stop pair
// on the main thread at shutdown; Start and WaitForStop also on whichever thread changes the
// NameLookups key (through the listener); AddReceiver on pool workers. `started` and `stop` are
// atomics; `thread_lock` serialises starting and joining the one thread object, so a start
// never replaces a thread that has not been joined; `recv_list` has its own spin lock, which
// the thread holds only to take one receiver or to empty the queue, never during a lookup.
// The queue holds shared pointers: a queued receiver lives until its lookup is done or the
// queue is emptied.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/Config.h"
#include "core/concurrent_queue.h"

class Receiver;

class NameLookupListener : public ConfigNodeListener {
public:
  explicit NameLookupListener(std::shared_ptr<ConfigNode> watched) : node(std::move(watched)) {}
  virtual ~NameLookupListener() = default;
  // Starts the thread when the key turns true and stops it otherwise; answers false.
  bool OnConfigNodeChanged(std::shared_ptr<ConfigNode> changed, std::string old_value) override;

private:
  // Held so that the node lives as long as the listener.
  std::shared_ptr<ConfigNode> node;
};

class NameLookupThread {
public:
  // First call only: registers the listener on NameLookups (read without creating the key)
  // and starts the thread when the key is true.
  static void Init();
  // Starts the thread unless it runs or is starting.
  static void Start();
  // Asks the thread to stop; returns at once.
  static void SignalStop();
  // Asks the thread to stop and joins it when there is one.
  static void WaitForStop();
  // True while a start is decided and the thread's loop has not ended.
  static bool Running() { return started.load(); }
  // Queues a listener for its lookup while the thread runs; dropped otherwise. A listener
  // queued twice is looked up once (the lookup skips a resolved one).
  static void AddReceiver(std::shared_ptr<Receiver> receiver);
  // Receivers waiting for their lookup.
  static std::uint64_t QueuedReceivers() { return recv_list.size(); }

private:
  static void ProcessLookups();
  static void launch();

  static std::atomic<bool> started;
  static std::atomic<bool> stop;
  static std::mutex thread_lock;
  static std::thread lookup_thread;
  static std::shared_ptr<NameLookupListener> listener;
  static concurrent_queue<std::shared_ptr<Receiver>> recv_list;
};
