#pragma once
// TransferRate: the average of a transfer history (bytes counted per whole second) in bytes per
// second, over the seconds from the window's first second up to now: a transfer that stalled
// reads slower with every second it stays silent, instead of keeping the rate of its last bytes.
// The current second is still under way, so its bytes would make a rate too high if divided as
// a whole second, or too low if counted with one; it only counts while no earlier second is in
// the window.
//
// Ownership and threads: a value made, fed and read by one caller, under whatever lock guards
// the history it walks. No lock of its own.

#include <cstdint>
#include <ctime>

class TransferRate {
public:
  // The window of the recent rate: the seconds from now - kRecentSeconds on.
  static constexpr time_t kRecentSeconds = 10;

  // `now` is the current second; `recent` limits the window to kRecentSeconds before it.
  TransferRate(time_t now, bool recent) : now_(now), recent_(recent) {}

  // Counts the bytes of one second of the history; the seconds come oldest first, every one of
  // them (those before the window too, which tell that the window is covered from its start).
  void Count(time_t second, std::uint64_t bytes);
  // The average; 0 without bytes in the window.
  std::uint64_t PerSecond() const;

private:
  time_t now_;
  bool recent_;
  bool counted_ = false;
  time_t start_ = 0;
  std::uint64_t over_ = 0;
  std::uint64_t under_way_ = 0;
};
