// libFuzzer driver for the MPEG audio frame cutter.
//
// Input: the first four bytes choose the sizes of successive reads (cycled); the rest is the
// stream. The stream is cut once delivered in one piece and once in those slices: both runs
// must end within one call per byte and give the same packets, each a whole frame that begins
// with a header the cutter accepts and is exactly as long as that header says.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/Log.h"
#include "media/MpegBuffer.h"
#include "tests/support/CutterHarness.h"

namespace {

constexpr std::size_t kSliceBytes = 4;

bool Setup() {
  char folder[] = "/tmp/qm-fuzz-XXXXXX";
  if (mkdtemp(folder) != nullptr && chdir(folder) == 0 && freopen("/dev/null", "w", stdout)) {
    Log::SetFile("0", "0");
    // The log thread reads the configuration: end it before the statics go.
    std::atexit([] { Log::Stop(); });
  }
  return true;
}

void Check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

void CheckFrames(const testsupport::CutRun& run) {
  Check(run.end != -1);
  for (const auto& p : run.packets) {
    Check(p->size == p->data.size() && p->size >= MpegBuffer::kHeaderSize);
    Check(MpegBuffer::IsFrameSync(reinterpret_cast<const unsigned char*>(p->data.data())));
    Check(static_cast<int64_t>(p->size) ==
          MpegBuffer::FrameLength(MpegBuffer::ParseFrame(&p->data, 0)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const bool ready = Setup();
  (void)ready;
  if (size < kSliceBytes) {
    return 0;
  }
  std::vector<size_t> slices;
  for (std::size_t i = 0; i < kSliceBytes; ++i) {
    slices.push_back(1 + (static_cast<size_t>(data[i]) * 37) % 2048);
  }
  const std::vector<char> stream(data + kSliceBytes, data + size);

  const auto whole = testsupport::CutBytes<MpegBuffer>(stream);
  const auto sliced = testsupport::CutBytes<MpegBuffer>(stream, slices);
  CheckFrames(whole);
  CheckFrames(sliced);
  Check(whole.end == sliced.end);
  Check(testsupport::Joined(whole.packets) == testsupport::Joined(sliced.packets));
  Check(testsupport::Sizes(whole.packets) == testsupport::Sizes(sliced.packets));
  return 0;
}
