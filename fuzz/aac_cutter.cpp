// libFuzzer driver for the AAC ADTS frame cutter.
//
// Input: the first four bytes choose the sizes of successive reads (cycled); the rest is the
// stream. The stream is cut once delivered in one piece and once in those slices: both runs
// must end within one call per byte and give the same packets, each a whole ADTS frame, header
// and CRC included, exactly as long as its header says.

#include <cstdint>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "media/AacBuffer.h"
#include "tests/support/CutterHarness.h"

namespace {

using fuzzsupport::Check;

void CheckFrames(const testsupport::CutRun& run) {
  Check(run.end != -1);
  for (const auto& p : run.packets) {
    Check(p->size == p->data.size() && p->size >= static_cast<uint64_t>(AacBuffer::kHeaderSize));
    Check(AacBuffer::IsFrameSync(reinterpret_cast<const unsigned char*>(p->data.data())));
    const AacBuffer::FrameHeader header = AacBuffer::ParseFrame(&p->data, 0);
    Check(static_cast<int64_t>(p->size) == header.frame_length);
    Check(header.frame_length >=
          (header.protection_absent ? AacBuffer::kHeaderSize : AacBuffer::kHeaderSizeWithCrc));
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

  auto whole = testsupport::CutBytes<AacBuffer>(stream);
  const auto sliced = testsupport::CutBytes<AacBuffer>(stream, slices);
  CheckFrames(whole);
  CheckFrames(sliced);
  fuzzsupport::AlignEnd(whole, sliced, static_cast<uint64_t>(AacBuffer::kHeaderSize));
  fuzzsupport::CheckSameCut(whole, sliced);
  return 0;
}
