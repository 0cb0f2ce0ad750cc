// libFuzzer driver for the Ogg page cutter and the comment parser.
//
// Input: the first four bytes choose the sizes of successive reads (cycled); the rest is the
// stream. The stream is cut once delivered in one piece and once in those slices: both runs
// must end within one call per byte and give the same pages with the same header marks and
// comment records, each page exactly as long as its own lacing values say. The title interval
// of each run counts on a clock of its own that moves on by a fixed step at each look, so both
// runs hold back and let in the same records however long the machine takes. The stream is also
// handed to the comment parser as a Vorbis and as an Opus comment packet.

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "media/OggBuffer.h"
#include "tests/support/CutterHarness.h"

namespace {

constexpr uint64_t kPageHeader = 27;
// Less than the title interval, so that a record close behind another is held back and rides a
// few pages later.
constexpr std::chrono::milliseconds kClockStep{100};

using fuzzsupport::Check;

void CheckPages(const testsupport::CutRun& run) {
  Check(run.end != -1);
  for (const auto& p : run.packets) {
    Check(p->size == p->data.size() && p->size >= kPageHeader);
    const auto* b = reinterpret_cast<const unsigned char*>(p->data.data());
    Check(b[0] == 'O' && b[1] == 'g' && b[2] == 'g' && b[3] == 'S' && b[4] == 0);
    uint64_t length = kPageHeader + b[26];
    Check(p->size >= length);
    for (unsigned i = 0; i < b[26]; ++i) {
      length += b[kPageHeader + i];
    }
    Check(p->size == length);
  }
}

// Header marks relative to the run's first generation, so that two runs made in different
// seconds compare equal.
std::vector<int64_t> Groups(const testsupport::CutRun& run) {
  std::vector<int64_t> groups;
  int64_t base = 0;
  for (const auto& p : run.packets) {
    if (p->header_group != 0 && base == 0) {
      base = p->header_group - 1;
    }
    groups.push_back(p->header_group == 0 ? 0 : p->header_group - base);
  }
  return groups;
}

// A clock that starts at the same moment for every run and moves on by kClockStep at each look:
// the runs look at it at the same pages, since they must cut the same ones.
PacketBuffer::Clock StepClock() {
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  return [now] { return *now += kClockStep; };
}

bool SameRecords(const testsupport::CutRun& a, const testsupport::CutRun& b) {
  for (std::size_t i = 0; i < a.packets.size(); ++i) {
    const auto& x = a.packets[i]->metadata;
    const auto& y = b.packets[i]->metadata;
    if ((x == nullptr) != (y == nullptr)) {
      return false;
    }
    if (x &&
        (x->song != y->song || x->codec != y->codec || x->tags != y->tags || x->raw != y->raw)) {
      return false;
    }
  }
  return true;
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

  auto whole = testsupport::CutBytes<OggBuffer>(stream, {}, StepClock());
  const auto sliced = testsupport::CutBytes<OggBuffer>(stream, slices, StepClock());
  CheckPages(whole);
  CheckPages(sliced);
  fuzzsupport::AlignEnd(whole, sliced, kPageHeader);
  fuzzsupport::CheckSameCut(whole, sliced);
  Check(Groups(whole) == Groups(sliced));
  Check(SameRecords(whole, sliced));

  OggBuffer parser(std::make_shared<testsupport::SliceReader>(std::vector<char>{}));
  const std::vector<std::vector<char>> packet = {stream};
  for (auto codec : {OggBuffer::CodecType::VORBIS, OggBuffer::CodecType::OPUS}) {
    for (const auto& [key, value] : parser.parse_ogg_comments(packet, codec)) {
      Check(key.size() + value.size() <= stream.size());
    }
  }
  return 0;
}
