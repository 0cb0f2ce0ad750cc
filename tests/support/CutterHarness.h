#pragma once
// Drives a packet cutter the way a source thread does: a reader serving bytes from memory in
// slices of chosen sizes, and a loop of FillBuffer calls that collects every packet through a
// listener. The loop is bounded, so a cutter that stops making progress shows as a result
// instead of a hang.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "packet/Buffer.h"
#include "packet/MediaReader.h"
#include "packet/PacketBuffer.h"

namespace testsupport {

// Serves `bytes`, each read at most the next slice size (cycling; empty: as much as asked),
// then the end of the stream.
class SliceReader : public MediaReader {
public:
  explicit SliceReader(std::vector<char> bytes, std::vector<size_t> slices = {})
      : bytes_(std::move(bytes)), slices_(std::move(slices)) {}

  int Read(char* buffer, unsigned long long offset, unsigned long long count) override {
    if (pos_ >= bytes_.size()) {
      return 0;
    }
    uint64_t n = std::min<uint64_t>(count, bytes_.size() - pos_);
    if (!slices_.empty()) {
      n = std::min<uint64_t>(n, std::max<size_t>(1, slices_[next_++ % slices_.size()]));
    }
    std::memcpy(buffer + offset, bytes_.data() + pos_, n);
    pos_ += n;
    return static_cast<int>(n);
  }

private:
  std::vector<char> bytes_;
  std::vector<size_t> slices_;
  size_t pos_ = 0;
  size_t next_ = 0;
};

class PacketCollector final : public PacketBufferListener {
public:
  void OnNewPacket(std::shared_ptr<Buffer>& packet) override { packets.push_back(packet); }
  std::vector<std::shared_ptr<Buffer>> packets;
};

struct CutRun {
  std::vector<std::shared_ptr<Buffer>> packets;
  int end = -1; // the FillBuffer result that ended the run; -1 when the call budget ran out
};

// Repeats FillBuffer until it answers anything but a packet, at most `max_calls` times.
inline CutRun CutAll(const std::shared_ptr<PacketBuffer>& cutter, size_t max_calls) {
  auto collector = std::make_shared<PacketCollector>();
  cutter->AddListener(collector, PacketBuffer::Join::NEXT);
  CutRun run;
  for (size_t i = 0; i < max_calls; ++i) {
    const int result = cutter->FillBuffer();
    if (result != PacketBuffer::PACKET) {
      run.end = result;
      break;
    }
  }
  cutter->RemoveListener(collector);
  run.packets = collector->packets;
  return run;
}

// Cuts `bytes` fed in the given slices; every call that answers a packet cut at least one byte,
// so more calls than bytes means the cutter loops. `title_clock` (null: the steady clock) is the
// cutter's title clock.
template <class Cutter>
CutRun CutBytes(const std::vector<char>& bytes, std::vector<size_t> slices = {},
                PacketBuffer::Clock title_clock = nullptr) {
  auto cutter = std::make_shared<Cutter>(std::make_shared<SliceReader>(bytes, std::move(slices)));
  if (title_clock) {
    cutter->SetTitleClock(std::move(title_clock));
  }
  return CutAll(cutter, bytes.size() + 2);
}

inline std::vector<uint64_t> Sizes(const std::vector<std::shared_ptr<Buffer>>& packets) {
  std::vector<uint64_t> sizes;
  for (const auto& p : packets) {
    sizes.push_back(p->size);
  }
  return sizes;
}

inline std::vector<char> Joined(const std::vector<std::shared_ptr<Buffer>>& packets) {
  std::vector<char> all;
  for (const auto& p : packets) {
    all.insert(all.end(), p->data.begin(), p->data.end());
  }
  return all;
}

} // namespace testsupport
