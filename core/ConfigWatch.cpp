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
    Log::SetLevel(node->GetValue(false) ? Log::Level::DEBUG : Log::Level::NORMAL);
  }
  return false;
}

void ConfigWatch::Stop() {
  // After this no notification runs OnConfigNodeChanged, so no new timer can appear.
  node_->RemoveListener(this);
  std::lock_guard<std::mutex> guard(timer_mutex_);
  stopped_ = true;
  save_pending_.store(false);
  if (timer_.joinable()) {
    timer_.join();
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
  Config::Save();
}
