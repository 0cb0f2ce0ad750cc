#pragma once
// What the libFuzzer drivers share: a scratch working folder with the event log running quietly,
// the abort-on-failure check, and for the cutter drivers the split of an input into read sizes
// and stream, and the comparison of a stream cut in one piece with the same stream cut in slices.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/Log.h"
#include "tests/support/CutterHarness.h"

namespace fuzzsupport {

// Once per process: a scratch folder as working directory (the pid file lands there), standard
// output silenced, the log thread started and ended before the statics go.
inline bool Setup() {
  char folder[] = "/tmp/qm-fuzz-XXXXXX";
  if (mkdtemp(folder) != nullptr && chdir(folder) == 0 && freopen("/dev/null", "w", stdout)) {
    Log::SetFile("0", "0");
    // The log thread reads the configuration: end it before the statics go.
    std::atexit([] { Log::Stop(); });
  }
  return true;
}

inline void Check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

// The first four bytes choose the sizes of successive reads (cycled); the rest is the stream.
struct CutterInput {
  std::vector<size_t> slices;
  std::vector<char> stream;
};

inline constexpr std::size_t kSliceBytes = 4;

inline bool SplitCutterInput(const uint8_t* data, std::size_t size, CutterInput* input) {
  if (size < kSliceBytes) {
    return false;
  }
  for (std::size_t i = 0; i < kSliceBytes; ++i) {
    input->slices.push_back(1 + (static_cast<size_t>(data[i]) * 37) % 2048);
  }
  input->stream.assign(data + kSliceBytes, data + size);
  return true;
}

// A cutter that waits until more than a smallest frame is filled cuts such a frame that ends the
// stream right after dropped garbage only when the bytes came in one piece: drops that last
// packet from the whole run when the sliced run lacks just it.
inline void AlignEnd(testsupport::CutRun& whole, const testsupport::CutRun& sliced,
                     uint64_t smallest) {
  if (whole.packets.size() == sliced.packets.size() + 1 && whole.packets.back()->size == smallest) {
    whole.packets.pop_back();
  }
}

// Both runs end alike and give the same packets.
inline void CheckSameCut(const testsupport::CutRun& whole, const testsupport::CutRun& sliced) {
  Check(whole.end == sliced.end);
  Check(testsupport::Sizes(whole.packets) == testsupport::Sizes(sliced.packets));
  Check(testsupport::Joined(whole.packets) == testsupport::Joined(sliced.packets));
}

} // namespace fuzzsupport
