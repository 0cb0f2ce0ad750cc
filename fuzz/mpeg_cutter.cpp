// libFuzzer driver for the MPEG audio frame cutter.
//
// Input: the first four bytes choose the sizes of successive reads (cycled); the rest is the
// stream. The stream is cut once delivered in one piece and once in those slices: both runs
// must end within one call per byte and give the same packets, each a whole frame that begins
// with a header the cutter accepts and is exactly as long as that header says.

#include <cstdint>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "media/MpegBuffer.h"
#include "tests/support/CutterHarness.h"

namespace {

using fuzzsupport::Check;

void CheckFrames(const testsupport::CutRun& run) {
  Check(run.end != -1);
  for (const auto& p : run.packets) {
    Check(p->size == p->data.size() && p->size >= MpegBuffer::kHeaderSize);
    Check(MpegBuffer::IsFrameSync(reinterpret_cast<const unsigned char*>(p->data.data())));
    Check(static_cast<int64_t>(p->size) ==
          MpegBuffer::FrameLength(MpegBuffer::ParseFrame(&p->data, 0)));
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const bool ready = fuzzsupport::Setup();
  (void)ready;
  fuzzsupport::CutterInput input;
  if (!fuzzsupport::SplitCutterInput(data, size, &input)) {
    return 0;
  }
  const std::vector<char>& stream = input.stream;
  const std::vector<size_t>& slices = input.slices;

  const auto whole = testsupport::CutBytes<MpegBuffer>(stream);
  const auto sliced = testsupport::CutBytes<MpegBuffer>(stream, slices);
  CheckFrames(whole);
  CheckFrames(sliced);
  fuzzsupport::CheckSameCut(whole, sliced);
  return 0;
}
