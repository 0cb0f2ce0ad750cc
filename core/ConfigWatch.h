#pragma once
// The autosave watch: listens on the root of the configuration tree and saves the configuration
// file once the tree has been quiet for more than kQuietSeconds whole seconds, unless a save on
// request (Config::SaveNow) wrote every change meanwhile. A save that was refused is tried again
// at the next one, and at the latest when the watch stops. It also applies the Debug key to the
// log level the moment the key changes.
//
// One watch at a time lives in Config (made by Config::Init, remade by Config::Reload, released
// by Config::Stop). Changes arrive on any thread; the timer thread ("ConfigWatch Timer") runs
// only while a save is pending.

#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/Config.h"

class ConfigWatch final : public ConfigNodeListener {
public:
  // Whole seconds that must have passed since the latest change, strictly more, before saving.
  static constexpr int kQuietSeconds = 5;

  // Registers on `root`.
  explicit ConfigWatch(std::shared_ptr<ConfigNode> root);
  // Same as Stop().
  ~ConfigWatch();
  ConfigWatch(const ConfigWatch&) = delete;
  ConfigWatch& operator=(const ConfigWatch&) = delete;

  // Any thread that changed the tree. Records the time, starts a timer when none is pending and
  // follows the Debug key. Always false, so the notification goes on.
  bool OnConfigNodeChanged(std::shared_ptr<ConfigNode> node, std::string old_value) override;

  // Stops listening; a change still waiting is saved before this returns (after at most one
  // timer tick), and so is one whose last save was refused, unless `save` is false. No timer
  // starts afterwards. Idempotent; not to be called from a listener.
  void Stop(bool save = true);

private:
  void Timer();

  std::shared_ptr<ConfigNode> node_;
  std::atomic<time_t> last_change_{0};
  std::atomic<bool> save_pending_{false};
  // Set by a Stop that drops the waiting changes, before it ends the timer.
  std::atomic<bool> discard_{false};
  // Guards timer_ and stopped_: the thread that starts a timer joins the previous one first, and
  // Stop joins the last one, so no timer is started or joined twice.
  std::mutex timer_mutex_;
  std::thread timer_;
  bool stopped_ = false;
};
