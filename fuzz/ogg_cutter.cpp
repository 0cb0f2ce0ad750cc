// libFuzzer driver for the Ogg page cutter and the comment parser.
//
// Input: the first four bytes choose the sizes of successive reads (cycled); the rest is the
// stream. The stream is cut once delivered in one piece and once in those slices: both runs
// must end within one call per byte and give the same pages with the same header marks and
// comment records, each page exactly as long as its own lacing values say. The stream is also
// handed to the comment parser as a Vorbis and as an Opus comment packet.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/Log.h"
#include "media/OggBuffer.h"
#include "tests/support/CutterHarness.h"

namespace {

constexpr std::size_t kSliceBytes = 4;
constexpr uint64_t kPageHeader = 27;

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

bool SameRecords(const testsupport::CutRun& a, const testsupport::CutRun& b) {
  for (std::size_t i = 0; i < a.packets.size(); ++i) {
    const auto& x = a.packets[i]->metadata;
    const auto& y = b.packets[i]->metadata;
    if ((x == nullptr) != (y == nullptr)) {
      return false;
    }
    if (x && (x->song != y->song || x->codec != y->codec || x->tags != y->tags ||
              x->raw != y->raw)) {
      return false;
    }
  }
  return true;
}

// The cutter waits until more than a smallest frame is filled, so such a frame that ends the
// stream right after dropped garbage is cut only when the bytes came in one piece. Drops that
// last packet from the whole run when the sliced run lacks just it.
void AlignEnd(testsupport::CutRun& whole, const testsupport::CutRun& sliced) {
  if (whole.packets.size() == sliced.packets.size() + 1 &&
      whole.packets.back()->size == kPageHeader) {
    whole.packets.pop_back();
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

  auto whole = testsupport::CutBytes<OggBuffer>(stream);
  const auto sliced = testsupport::CutBytes<OggBuffer>(stream, slices);
  CheckPages(whole);
  CheckPages(sliced);
  Check(whole.end == sliced.end);
  AlignEnd(whole, sliced);
  Check(testsupport::Sizes(whole.packets) == testsupport::Sizes(sliced.packets));
  Check(testsupport::Joined(whole.packets) == testsupport::Joined(sliced.packets));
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
