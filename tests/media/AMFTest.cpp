// AMF0 encoder: every form the server writes, byte for byte.

#include "media/AMFHelper.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<char>;
using Props = AMFHelper::PropertyList;

// Writes each byte as two uppercase digits and a space, then drops the last space, so the result
// compares with literals such as "02 00 0A". `limit` caps the bytes written, not the characters.
std::string Hex(const Bytes& bytes, std::size_t limit = SIZE_MAX) {
  std::string out;
  char item[4];
  for (std::size_t i = 0; i < bytes.size() && i < limit; ++i) {
    // Where char is signed, a byte such as C8 would without the cast be sign-extended, print as
    // FFFFFFC8 and be cut to "FFF" by the size of `item`.
    snprintf(item, sizeof(item), "%02X ", static_cast<unsigned char>(bytes[i]));
    out += item;
  }
  if (!out.empty()) {
    out.pop_back();
  }
  return out;
}

// Hex form of the text's bytes.
std::string HexOf(const std::string& text) { return Hex(Bytes(text.begin(), text.end())); }

// The names are all distinct, so the list holds exactly `count` properties; 130 of them must give
// the count field 00 00 00 82.
Props Numbered(int count) {
  Props props;
  for (int i = 0; i < count; ++i) {
    props["p" + std::to_string(i)] = {};
  }
  return props;
}

struct Case {
  const char* name;
  Bytes encoded;
  std::string expected_prefix; // hex of the first bytes
  // 0 leaves the size unchecked.
  std::size_t expected_size;
};

TEST(AMFEncoder, ByteLayouts) {
  // The lengths sit around the limits of the length field: 200 sets the top bit of a byte, 300
  // needs both bytes (01 2C), 65535 is the last to fit two bytes, and 65536 takes four bytes and,
  // when unflagged, marker 0C instead of 02.
  const std::string s200(200, 'a');
  const std::string s300(300, 'b');
  const std::string s65535(65535, 'c');
  const std::string s65536(65536, 'd');
  const Case cases[] = {
      {"onMetaData", AMFHelper::script_data_value(std::string("onMetaData"), false),
       "02 00 0A " + HexOf("onMetaData"), 13},
      {"empty text", AMFHelper::script_data_value(std::string(), false), "02 00 00", 3},
      {"200 bytes", AMFHelper::script_data_value(s200, false), "02 00 C8 61", 203},
      {"300 bytes", AMFHelper::script_data_value(s300, false), "02 01 2C 62", 303},
      {"65535 bytes", AMFHelper::script_data_value(s65535, false), "02 FF FF 63", 65538},
      {"65536 bytes", AMFHelper::script_data_value(s65536, false), "0C 00 01 00 00 64", 65541},
      {"flagged text", AMFHelper::script_data_value(std::string("ab"), true), "04 00 02 61 62", 5},
      {"flagged long text", AMFHelper::script_data_value(s65536, true), "04 00 01 00 00 64", 65541},
      {"empty ECMA array", AMFHelper::script_data_value(Props{}, false), "08 00 00 00 00 00 00 09",
       8},
      {"empty object", AMFHelper::script_object_value(Props{}), "03 00 00 09", 4},
      {"flagged empty array", AMFHelper::script_data_value(Props{}, true), "0A 00 00 00 00", 5},
      {"130 properties", AMFHelper::script_data_value(Numbered(130), false), "08 00 00 00 82", 0},
      {"number 1.0", AMFHelper::number_value(1.0), "00 3F F0 00 00 00 00 00 00", 9},
      {"number 44100.0", AMFHelper::number_value(44100.0), "00 40 E5 88 80 00 00 00 00", 9},
      {"boolean true", AMFHelper::boolean_value(true), "01 01", 2},
      {"boolean false", AMFHelper::boolean_value(false), "01 00", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // n bytes print as 3n - 1 characters, so the 8 characters of "02 00 00" give (8 + 1) / 3 = 3
    // bytes.
    const std::size_t prefix_bytes = (c.expected_prefix.size() + 1) / 3;
    EXPECT_EQ(c.expected_prefix, Hex(c.encoded, prefix_bytes));
    if (c.expected_size != 0) {
      EXPECT_EQ(c.expected_size, c.encoded.size());
    }
  }
  // The text's bytes follow the length field unchanged.
  const Bytes long_text = AMFHelper::script_data_value(s65536, false);
  // Skips the marker and the four length bytes.
  EXPECT_EQ(s65536, std::string(long_text.begin() + 5, long_text.end()));
}

TEST(AMFEncoder, PropertiesInNameOrderWithValuesCopied) {
  Props props;
  props["url"] = AMFHelper::script_data_value(std::string("u"), false);
  props["title"] = AMFHelper::boolean_value(true);
  props["audiocodecid"] = {};
  props["Zed"] = AMFHelper::number_value(2.0);

  // Starts after the first name's length, which the expectations below add as 00 03. Names sort by
  // byte value, so "Zed" comes before the lowercase ones, and audiocodecid, whose value is empty,
  // is followed directly by the length of "title" (00 05).
  const std::string body = HexOf("Zed") + " 00 40 00 00 00 00 00 00 00 00 0C " +
                           HexOf("audiocodecid") + " 00 05 " + HexOf("title") + " 01 01 00 03 " +
                           HexOf("url") + " 02 00 01 75 00 00 09";
  EXPECT_EQ("08 00 00 00 04 00 03 " + body, Hex(AMFHelper::script_data_value(props, false)));
  EXPECT_EQ("03 00 03 " + body, Hex(AMFHelper::script_object_value(props)));

  // The flagged array carries the count and the properties, but no end marker.
  const std::string flagged = Hex(AMFHelper::script_data_value(props, true));
  // The nine characters cut off are " 00 00 09", the end marker with the space before it.
  EXPECT_EQ("0A 00 00 00 04 00 03 " + body.substr(0, body.size() - 9), flagged);
}

TEST(AMFEncoder, LongPropertyNameTakesFourByteLength) {
  const std::string name(65536, 'n');
  Props props;
  props[name] = AMFHelper::boolean_value(false);
  const Bytes encoded = AMFHelper::script_object_value(props);
  // Object marker, four length bytes, the name, two bytes of boolean and three of end marker. The
  // object's marker stays 03 although the name's length field is wider.
  ASSERT_EQ(1u + 4 + name.size() + 2 + 3, encoded.size());
  EXPECT_EQ("03 00 01 00 00 6E", Hex(encoded, 6));
  EXPECT_EQ("6E 01 00 00 00 09", Hex(Bytes(encoded.end() - 6, encoded.end())));
}

} // namespace
