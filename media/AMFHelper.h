#pragma once
// AMFHelper: the AMF0 byte forms that the server writes (script-data tags of FLV listeners,
// command replies of RTMP ingest). Only writing lives here; every multi-byte number is
// big-endian.
//
// Stateless: every function takes its arguments by value and returns a new byte vector, so any
// thread may call them at any time.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class AMFHelper {
public:
  // Property name to its already encoded value; written in the map's byte-wise name order.
  using PropertyList = std::map<std::string, std::vector<char>>;

  enum Marker : unsigned char {
    kNumber = 0x00,
    kBoolean = 0x01,
    kString = 0x02,
    kObject = 0x03,
    kMovieClip = 0x04,
    kNull = 0x05,
    kEcmaArray = 0x08,
    kObjectEnd = 0x09,
    kStrictArray = 0x0A,
    kLongString = 0x0C,
  };

  // Longest text written with a two-byte length field.
  static constexpr std::uint64_t kMaxShortLength = 65535;

  // String form: 0x02 and a two-byte length, or 0x0C and a four-byte length for texts over
  // kMaxShortLength bytes, then the bytes unchanged. `flag` writes the marker 0x04 instead.
  static std::vector<char> script_data_value(std::string text, bool flag);
  // ECMA array: 0x08, the count as four bytes, the properties, the end marker. `flag` writes
  // the marker 0x0A and leaves out the end marker.
  static std::vector<char> script_data_value(PropertyList properties, bool flag);
  // Object: 0x03, the properties, the end marker; no count.
  static std::vector<char> script_object_value(PropertyList properties);

  // The in-place forms shared by the FLV writer and the RTMP replies.
  // Number: 0x00 and the IEEE 754 double, most significant byte first.
  static std::vector<char> number_value(double value);
  // Boolean: 0x01 and 1 or 0.
  static std::vector<char> boolean_value(bool value);

private:
  static void append_length(std::vector<char>& out, std::uint64_t length);
  static void append_properties(std::vector<char>& out, const PropertyList& properties);
};
