/*
 * Builds AMF0 values as byte vectors: a type marker, then any big-endian length, count or number,
 * then the content. Property values arrive already encoded, so nested data is built from the
 * inside out.
 */
#include "media/AMFHelper.h"

#include <cstring>

namespace {

// A zero two-byte name length, then kObjectEnd where a property's value would start.
const char kEndMarker[] = {0x00, 0x00, 0x09};

void append_be(std::vector<char>& out, std::uint64_t value, int bytes) {
  // Goes from the highest kept byte down; bits above are dropped. 258 in two bytes gives 01 02.
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((value >> shift) & 0xFF));
  }
}

} // namespace

void AMFHelper::append_length(std::vector<char>& out, std::uint64_t length) {
  append_be(out, length, length <= kMaxShortLength ? 2 : 4);
}

void AMFHelper::append_properties(std::vector<char>& out, const PropertyList& properties) {
  for (const auto& [name, value] : properties) {
    append_length(out, name.size());
    out.insert(out.end(), name.begin(), name.end());
    out.insert(out.end(), value.begin(), value.end());
  }
}

std::vector<char> AMFHelper::script_data_value(std::string text, bool flag) {
  // Must match the limit in append_length, so that marker and length width agree: 65535 bytes give
  // kString and FF FF, 65536 give kLongString and 00 01 00 00.
  const bool is_long = text.size() > kMaxShortLength;
  std::vector<char> out;
  out.reserve(text.size() + 5);
  if (flag) {
    out.push_back(static_cast<char>(kMovieClip));
  } else {
    out.push_back(static_cast<char>(is_long ? kLongString : kString));
  }
  append_length(out, text.size());
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

std::vector<char> AMFHelper::script_data_value(PropertyList properties, bool flag) {
  std::vector<char> out;
  out.push_back(static_cast<char>(flag ? kStrictArray : kEcmaArray));
  append_be(out, properties.size(), 4);
  append_properties(out, properties);
  if (!flag) {
    out.insert(out.end(), std::begin(kEndMarker), std::end(kEndMarker));
  }
  return out;
}

std::vector<char> AMFHelper::script_object_value(PropertyList properties) {
  std::vector<char> out;
  out.push_back(static_cast<char>(kObject));
  append_properties(out, properties);
  out.insert(out.end(), std::begin(kEndMarker), std::end(kEndMarker));
  return out;
}

std::vector<char> AMFHelper::number_value(double value) {
  static_assert(sizeof(double) == sizeof(std::uint64_t));
  std::uint64_t bits;
  // Taking the bits as an integer lets append_be order them by shifts, whatever the host's byte
  // order: 1.0 gives 3F F0 and six zero bytes.
  std::memcpy(&bits, &value, sizeof(bits));
  std::vector<char> out;
  out.push_back(static_cast<char>(kNumber));
  append_be(out, bits, 8);
  return out;
}

std::vector<char> AMFHelper::boolean_value(bool value) {
  return {static_cast<char>(kBoolean), static_cast<char>(value ? 1 : 0)};
}
