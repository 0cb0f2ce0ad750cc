#include "core/ConfigWatch.h"

#include <chrono>
#include <utility>

#include "core/Log.h"
#include "core/OSTools.h"

ConfigWatch::ConfigWatch(std::shared_ptr<ConfigNode> root) : node_(std::move(root)) {
  node_->AddListener(this);
}

ConfigWatch::~ConfigWatch() { Stop(); }

bool ConfigWatch::OnConfigNodeChanged(std::shared_ptr<ConfigNode> node, std::string /*old_value*/) {
  Config::NoteChange();
  last_change_.store(time(nullptr));
  if (!save_pending_.exchange(true)) {
    std::lock_guard<std::mutex> guard(timer_mutex_);
    if (!stopped_) {
      // The previous timer has left its loop; waiting here lets its save finish before the
      // next period starts.
      if (timer_.joinable()) {
        timer_.join();
      }
      timer_ = std::thread(&ConfigWatch::Timer, this);
    }
  }
  if (node->GetKey(false) == "debug") {
    Log::SetLevel(Config::Truth("Debug", *node) ? Log::Level::DEBUG : Log::Level::NORMAL);
  }
  return false;
}

void ConfigWatch::Stop(bool save) {
  // After this no notification runs OnConfigNodeChanged, so no new timer can appear.
  node_->RemoveListener(this);
  std::lock_guard<std::mutex> guard(timer_mutex_);
  if (stopped_) {
    return;
  }
  stopped_ = true;
  discard_.store(!save);
  const bool waiting = save_pending_.exchange(false);
  if (timer_.joinable()) {
    timer_.join();
  }
  // A refused save (no copy of a hand-edited file could be kept, a full disk) is not lost with
  // the process: with no timer that just tried, it is tried once more now.
  if (save && !waiting && Config::Unsaved()) {
    Config::Save();
  }
}

void ConfigWatch::Timer() {
  SetThreadName("ConfigWatch Timer");
  while (save_pending_.load()) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (difftime(time(nullptr), last_change_.load()) > kQuietSeconds) {
      save_pending_.store(false);
    }
  }
  // A change saved meanwhile on request (the panel) is not written twice.
  if (!discard_.load() && Config::Unsaved()) {
    Config::Save();
  }
}
