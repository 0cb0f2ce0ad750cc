#pragma once
// AMFVariable: one value read from AMF0 bytes (the payload of an RTMP command or data message).
// Reading never fails loudly: a value that cannot be read, wholly or in part, keeps what it read
// and carries the type INVALID, and the reading position never passes the end of the block.
//
// Objects and ECMA arrays may be nested kMaxNesting levels deep; one nested deeper reads as
// INVALID with only its marker consumed, so a hostile block cannot exhaust the stack.
//
// Values are plain records, copied deeply; no thread shares one.

#include <cstddef>
#include <map>
#include <ostream>
#include <string>
#include <vector>

class AMFVariable {
public:
  using Iterator = std::vector<char>::iterator;

  enum class AMFType : int {
    NUMBER = 0,
    BOOLEAN = 1,
    STRING = 2,
    OBJECT = 3,
    NULL_TYPE = 4,
    UNDEFINED = 5,
    ARRAY = 7,
    DATE = 8,
    UNSUPPORTED = 9,
    XML = 10,
    TYPED_OBJECT = 11,
    INVALID = 12,
  };

  static constexpr int kMaxNesting = 64;

  // An INVALID value that read nothing.
  AMFVariable() = default;
  // Reads one value whose marker stands at `position` (which must not be the end of `block`) and
  // leaves `position` after what it consumed.
  AMFVariable(std::vector<char>& block, Iterator& position);

  // A length field (two bytes, or four with `long_length`) and that many bytes of text. An empty
  // or truncated text fails: the answer is empty and this value becomes INVALID.
  std::string get_raw_string(std::vector<char>& block, Iterator& position, bool long_length);
  // The body of an object (after its marker) or of an ECMA array (from its count) into
  // `properties`; both also pass over the end marker.
  void parse_object(std::vector<char>& block, Iterator& position);
  void parse_array(std::vector<char>& block, Iterator& position);

  AMFType type = AMFType::INVALID;
  double number = 0;
  bool boolean = false;
  std::string text;
  // The bytes the value was read from, after its marker.
  std::vector<char> raw;
  // Members of an object or ECMA array, in byte-wise name order.
  std::map<std::string, AMFVariable> properties;

private:
  AMFVariable(std::vector<char>& block, Iterator& position, int depth);
  void read(std::vector<char>& block, Iterator& position);
  // One property (name and value) of an object or array body.
  void read_property(std::vector<char>& block, Iterator& position);
  // Moves over the end marker, or up to the end of the block when fewer bytes are left.
  static void skip_end_marker(std::vector<char>& block, Iterator& position);

  // Objects and arrays around this value while it is read.
  int depth = 0;
};

// The readable form written to the event log, e.g. `Object: { app = String: "live",  }`.
std::ostream& operator<<(std::ostream& out, AMFVariable value);
