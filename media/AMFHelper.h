#pragma once
// AMFHelper: the AMF0 byte forms that the server writes (script-data tags of FLV listeners,
// command replies of RTMP ingest), and the reader of a run of values (AMFVariable reads each
// one). Every multi-byte number is big-endian.
//
// Stateless: every function takes its arguments by value (the reader its block by reference)
// and returns a new vector, so any thread may call them at any time.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class AMFVariable;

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
    kUndefined = 0x06,
    kReference = 0x07,
    kEcmaArray = 0x08,
    kObjectEnd = 0x09,
    kStrictArray = 0x0A,
    kDate = 0x0B,
    kLongString = 0x0C,
    kUnsupported = 0x0D,
    kRecordSet = 0x0E,
    kXmlDocument = 0x0F,
    kTypedObject = 0x10,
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

  // Every value from `start` to the end of `block`, in order; a damaged value reads as INVALID
  // and the run goes on after it. Defined with AMFVariable.
  static std::vector<AMFVariable> amf0_block_parser(std::vector<char>& block,
                                                    std::vector<char>::iterator start);

private:
  static void append_length(std::vector<char>& out, std::uint64_t length);
  static void append_properties(std::vector<char>& out, const PropertyList& properties);
};
