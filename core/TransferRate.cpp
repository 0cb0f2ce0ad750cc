#include "core/TransferRate.h"

#include <algorithm>

void TransferRate::Count(time_t second, std::uint64_t bytes) {
  if (!counted_) {
    counted_ = true;
    // A history that began within the window covers it from its first second only.
    start_ = recent_ ? std::max(second, now_ - kRecentSeconds) : second;
  }
  if (second < start_) {
    return;
  }
  // A second at or after now is under way (or ahead of a clock that was set back).
  if (second >= now_) {
    under_way_ += bytes;
    return;
  }
  over_ += bytes;
}

std::uint64_t TransferRate::PerSecond() const {
  // Every second over counts, those without bytes too: the source may have stopped sending.
  if (counted_ && now_ > start_) {
    return over_ / static_cast<std::uint64_t>(now_ - start_);
  }
  return under_way_;
}
