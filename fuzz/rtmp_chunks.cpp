// libFuzzer driver for the RTMP reader's chunk stream (after the handshake).
//
// Input: the first byte chooses how many bytes each receive hands over (1 to 256); the rest is
// the publisher's bytes. GetConnectionParams is called until the bytes are used up: every call
// must end, the messages still being reassembled may not hold more than their announced length,
// and together they may hold no more memory than twice the bytes that arrived, whatever lengths
// the chunk headers announce.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "media/RTMPReader.h"
#include "server/Request.h"
#include "tests/support/ScriptedSocket.h"

namespace {

using fuzzsupport::Check;

class Reader : public RTMPReader {
public:
  using RTMPReader::chunk_streams;
  using RTMPReader::RTMPReader;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const bool ready = fuzzsupport::Setup();
  (void)ready;
  if (size < 1) {
    return 0;
  }
  const std::size_t slice = 1 + data[0];
  std::vector<std::string> pieces;
  for (std::size_t at = 1; at < size; at += slice) {
    pieces.emplace_back(reinterpret_cast<const char*>(data) + at, std::min(slice, size - at));
  }
  auto socket = std::make_shared<testsupport::ScriptedSocket>(pieces);
  Reader reader(std::make_shared<Request>(socket));
  // Each call that answers true took at least one byte.
  for (std::size_t calls = 0; reader.GetConnectionParams(); ++calls) {
    Check(calls < size);
  }
  std::size_t capacity = 0;
  for (const auto& [id, chunk] : reader.chunk_streams) {
    Check(chunk.data.size() <= chunk.length);
    capacity += chunk.data.capacity();
  }
  Check(capacity <= 2 * size);
  Check(reader.Read(nullptr, 0, 0) == 0);
  return 0;
}
