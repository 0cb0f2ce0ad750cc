// libFuzzer driver for the AMF0 reader.
//
// Input: one block of AMF0 bytes, held in a vector of exactly its size so that any read past the
// end is caught. The block is read once by the block parser and once value by value: every value
// must move the position forward without passing the end, both runs must agree, objects and
// arrays may not nest deeper than the cap, a STRING or XML value always has text, and the values
// keep no more raw bytes than the block holds. Every value is also written in readable form.

#include <cstdint>
#include <sstream>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "media/AMFHelper.h"
#include "media/AMFVariable.h"

namespace {

using fuzzsupport::Check;
using Type = AMFVariable::AMFType;

void CheckValue(const AMFVariable& value, int depth) {
  Check(depth <= AMFVariable::kMaxNesting);
  if (value.type == Type::STRING || value.type == Type::XML) {
    Check(!value.text.empty());
  }
  if (!value.properties.empty()) {
    Check(value.type == Type::OBJECT || value.type == Type::ARRAY || value.type == Type::INVALID);
  }
  for (const auto& member : value.properties) {
    CheckValue(member.second, depth + 1);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::vector<char> block(data, data + size);
  const std::vector<AMFVariable> values = AMFHelper::amf0_block_parser(block, block.begin());

  std::ostringstream parsed;
  std::ostringstream stepped;
  std::size_t count = 0;
  std::size_t raw_bytes = 0;
  for (auto position = block.begin(); position != block.end(); ++count) {
    const auto before = position;
    AMFVariable value(block, position);
    Check(position > before && position <= block.end());
    CheckValue(value, 0);
    raw_bytes += value.raw.size();
    stepped << value << '\n';
  }
  Check(count == values.size());
  Check(raw_bytes <= size);
  for (const AMFVariable& value : values) {
    parsed << value << '\n';
  }
  Check(parsed.str() == stepped.str());
  return 0;
}
