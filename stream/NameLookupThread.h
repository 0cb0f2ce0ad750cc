#pragma once
// NameLookupThread: the optional background thread for reverse host-name lookups of listeners,
// switched by the top-level key NameLookups (default false).
//
// Static members only. Init runs once on the main thread at the end of start-up; the stop pair
// on the main thread at shutdown; Start and WaitForStop also on whichever thread changes the
// NameLookups key (through the listener). `started` and `stop` are atomics; `thread_lock`
// serialises starting and joining the one thread object.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/Config.h"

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

private:
  static void ProcessLookups();
  static void launch();

  static std::atomic<bool> started;
  static std::atomic<bool> stop;
  static std::mutex thread_lock;
  static std::thread lookup_thread;
  static std::shared_ptr<NameLookupListener> listener;
};
