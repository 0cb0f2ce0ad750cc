/*
 * Turns a block of AMF0 bytes into a list of values and prints values as readable text.
 * amf0_block_parser builds one value after another from a shared position; read takes the marker
 * byte, picks the type and moves that position over what the value used. Objects and ECMA arrays
 * call read_property, which builds each member through the nesting constructor, so reading
 * recurses with depth one higher per level. The type is set before a body is read, because
 * get_raw_string, also used for property names, may turn it to INVALID afterwards.
 */
#include "media/AMFVariable.h"

#include <cstdint>
#include <cstring>
#include <utility>

#include "media/AMFHelper.h"

namespace {

constexpr std::size_t kShortLengthField = 2;
constexpr std::size_t kLongLengthField = 4;
constexpr std::size_t kNumberBytes = 8;
// A date is a number followed by a time zone that nobody interprets.
constexpr std::size_t kDateBytes = kNumberBytes + 2;
constexpr std::size_t kArrayCountBytes = 4;
constexpr std::size_t kEndMarkerBytes = 3;
constexpr char kEndMarkerLast = 0x09;

std::size_t bytes_left(const std::vector<char>& block, AMFVariable::Iterator position) {
  return static_cast<std::size_t>(block.end() - position);
}

// Big-endian read without a length check, so callers test bytes_left first; 01 02 gives 258. The
// cast to unsigned char keeps a byte such as 0xFF from being sign-extended over the bits already
// gathered.
std::uint64_t read_be(AMFVariable::Iterator position, std::size_t bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < bytes; ++i) {
    value = (value << 8) | static_cast<unsigned char>(position[static_cast<std::ptrdiff_t>(i)]);
  }
  return value;
}

double read_double(AMFVariable::Iterator position) {
  const std::uint64_t bits = read_be(position, kNumberBytes);
  double value;
  // Copies the bit pattern instead of converting the integer's value: 3F F0 followed by six zero
  // bytes becomes 1.0.
  std::memcpy(&value, &bits, sizeof(value));
  return value;
}

// The next bytes look like a property name of 1 to 255 bytes, not like the end marker.
bool at_property_name(const std::vector<char>& block, AMFVariable::Iterator position) {
  return bytes_left(block, position) >= kEndMarkerBytes && position[0] == 0 && position[1] != 0 &&
         position[2] != kEndMarkerLast;
}

// Declared ahead because the two writers call each other, once per level of nesting.
void write_properties(std::ostream& out, const AMFVariable& value);

void write_readable(std::ostream& out, const AMFVariable& value) {
  using Type = AMFVariable::AMFType;
  switch (value.type) {
  case Type::NUMBER:
    out << "Number: " << value.number;
    break;
  case Type::BOOLEAN:
    out << "Boolean: " << (value.boolean ? "true" : "false");
    break;
  case Type::STRING:
    out << "String: \"" << value.text << "\"";
    break;
  case Type::OBJECT:
    out << "Object: { ";
    write_properties(out, value);
    out << " }";
    break;
  case Type::NULL_TYPE:
    out << "* Null *";
    break;
  case Type::UNDEFINED:
    out << "* Undefined *";
    break;
  case Type::ARRAY:
    out << "Array: [";
    write_properties(out, value);
    out << " ]";
    break;
  case Type::DATE:
    out << "Date: " << value.number << " *Unsupported *";
    break;
  case Type::UNSUPPORTED:
    out << " *Unsupported *";
    break;
  case Type::XML:
    out << "XML: \"" << value.text << "\"";
    break;
  case Type::TYPED_OBJECT:
    out << "Typed Object: ";
    break;
  case Type::INVALID:
    out << "Error!";
    break;
  }
}

void write_properties(std::ostream& out, const AMFVariable& value) {
  for (const auto& [name, member] : value.properties) {
    out << name << " = ";
    write_readable(out, member);
    out << ", ";
  }
}

} // namespace

AMFVariable::AMFVariable(std::vector<char>& block, Iterator& position)
    : AMFVariable(block, position, 0) {}

AMFVariable::AMFVariable(std::vector<char>& block, Iterator& position, int nesting)
    : depth(nesting) {
  read(block, position);
}

void AMFVariable::read(std::vector<char>& block, Iterator& position) {
  if (bytes_left(block, position) == 0) {
    type = AMFType::INVALID;
    return;
  }
  const auto marker = static_cast<unsigned char>(*position);
  ++position;
  // Counts the bytes behind the marker. A number, boolean or date that finds too few becomes
  // INVALID with just its marker consumed; the bytes after it are left for whatever is read next.
  const std::size_t left = bytes_left(block, position);
  const Iterator body = position;
  switch (marker) {
  case AMFHelper::kNumber:
    if (left < kNumberBytes) {
      type = AMFType::INVALID;
      return;
    }
    type = AMFType::NUMBER;
    number = read_double(position);
    position += kNumberBytes;
    raw.assign(body, position);
    return;
  case AMFHelper::kBoolean:
    if (left < 1) {
      type = AMFType::INVALID;
      return;
    }
    type = AMFType::BOOLEAN;
    // Only the byte 1 is true; 0 and 2 to 255 read as false.
    boolean = *position == 1;
    ++position;
    raw.assign(body, position);
    return;
  case AMFHelper::kString:
  case AMFHelper::kLongString:
  case AMFHelper::kXmlDocument:
    // Must come before the text is read: the other order would overwrite the INVALID that
    // get_raw_string sets on a bad length.
    type = marker == AMFHelper::kXmlDocument ? AMFType::XML : AMFType::STRING;
    text = get_raw_string(block, position, marker != AMFHelper::kString);
    raw.assign(body, position);
    return;
  case AMFHelper::kObject:
  case AMFHelper::kEcmaArray:
    // The outermost value has depth 0, so containers at depths 0 to 63 are read and one at 64 is
    // refused before it can recurse.
    if (depth >= kMaxNesting) {
      type = AMFType::INVALID;
      return;
    }
    if (marker == AMFHelper::kObject) {
      type = AMFType::OBJECT;
      parse_object(block, position);
    } else {
      type = AMFType::ARRAY;
      parse_array(block, position);
    }
    return;
  case AMFHelper::kDate:
    if (left < kDateBytes) {
      type = AMFType::INVALID;
      return;
    }
    type = AMFType::DATE;
    number = read_double(position);
    position += kDateBytes;
    raw.assign(body, position);
    return;
  case AMFHelper::kNull:
    type = AMFType::NULL_TYPE;
    return;
  case AMFHelper::kUndefined:
    type = AMFType::UNDEFINED;
    return;
  case AMFHelper::kTypedObject:
    // Its class name and members follow as further values.
    type = AMFType::TYPED_OBJECT;
    return;
  case AMFHelper::kMovieClip:
  case AMFHelper::kRecordSet:
  case AMFHelper::kUnsupported:
    // The bytes after the marker are read again as further values, so `raw` stays empty here
    // and below: copying the rest of the block into each such value would make a run of these
    // markers cost memory quadratic in the block's size.
    type = AMFType::UNSUPPORTED;
    return;
  case AMFHelper::kStrictArray:
    // Its contents are not taken apart: the count is passed over and the elements follow as
    // further values.
    type = AMFType::ARRAY;
    if (left >= kArrayCountBytes) {
      position += kArrayCountBytes;
    }
    return;
  default:
    // A reference (its index follows as further values), an object end in value position, or
    // an unknown marker.
    type = AMFType::INVALID;
    return;
  }
}

std::string AMFVariable::get_raw_string(std::vector<char>& block, Iterator& position,
                                        bool long_length) {
  const std::size_t field = long_length ? kLongLengthField : kShortLengthField;
  // Asks for at least one byte of text behind the length field and leaves position untouched if
  // there is none. The failure further down has already moved past the length field.
  if (bytes_left(block, position) <= field) {
    type = AMFType::INVALID;
    return {};
  }
  const std::uint64_t length = read_be(position, field);
  position += static_cast<std::ptrdiff_t>(field);
  if (length == 0 || length > bytes_left(block, position)) {
    type = AMFType::INVALID;
    return {};
  }
  std::string result(position, position + static_cast<std::ptrdiff_t>(length));
  position += static_cast<std::ptrdiff_t>(length);
  return result;
}

void AMFVariable::read_property(std::vector<char>& block, Iterator& position) {
  // A bad name makes the enclosing object or array INVALID, not the member, since get_raw_string
  // works on this value. Reading goes on with an empty name.
  std::string name = get_raw_string(block, position, false);
  AMFVariable value;
  if (position != block.end()) {
    value = AMFVariable(block, position, depth + 1);
  }
  // emplace keeps the first value of a repeated name; a later one has been consumed from the block
  // but is dropped.
  properties.emplace(std::move(name), std::move(value));
}

void AMFVariable::skip_end_marker(std::vector<char>& block, Iterator& position) {
  const std::size_t left = bytes_left(block, position);
  position += static_cast<std::ptrdiff_t>(left < kEndMarkerBytes ? left : kEndMarkerBytes);
}

void AMFVariable::parse_object(std::vector<char>& block, Iterator& position) {
  const Iterator body = position;
  // Example: 00 03 "app", a null marker and 00 00 09 give one property; the second test meets the
  // end marker, and raw holds all 9 bytes.
  while (at_property_name(block, position)) {
    read_property(block, position);
  }
  skip_end_marker(block, position);
  raw.assign(body, position);
}

void AMFVariable::parse_array(std::vector<char>& block, Iterator& position) {
  const Iterator body = position;
  if (bytes_left(block, position) < kArrayCountBytes) {
    type = AMFType::INVALID;
    return;
  }
  const std::uint64_t count = read_be(position, kArrayCountBytes);
  position += kArrayCountBytes;
  // The count comes from the data and can reach 4294967295, so the end of the block stops the loop
  // too. Each pass consumes at least one byte: even when a name fails without moving position, the
  // value takes its marker.
  for (std::uint64_t read = 0; read < count && position != block.end(); ++read) {
    read_property(block, position);
  }
  skip_end_marker(block, position);
  raw.assign(body, position);
}

std::ostream& operator<<(std::ostream& out, AMFVariable value) {
  write_readable(out, value);
  return out;
}

std::vector<AMFVariable> AMFHelper::amf0_block_parser(std::vector<char>& block,
                                                      std::vector<char>::iterator start) {
  std::vector<AMFVariable> values;
  // The loop ends because each construction consumes at least a marker byte. INVALID values stay
  // in the result.
  while (start < block.end()) {
    values.emplace_back(block, start);
  }
  return values;
}
