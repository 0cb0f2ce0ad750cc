// AMF0 reader: every marker, nesting, and damaged input, judged by the readable forms of the
// values a block parses to and by where the reading position stops.

#include "media/AMFVariable.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "media/AMFHelper.h"
#include "support/ByteText.h"

namespace {

using Bytes = std::vector<char>;
using testsupport::B;
using testsupport::Hex;
using testsupport::operator+;
using Type = AMFVariable::AMFType;

// Joins `times` copies of the piece end to end, which builds nested blocks: the openings repeated,
// one value, then the end markers repeated.
Bytes Repeat(const Bytes& piece, int times) {
  Bytes out;
  for (int i = 0; i < times; ++i) {
    out.insert(out.end(), piece.begin(), piece.end());
  }
  return out;
}

// The stream operator prints nested properties too, so a single string comparison covers a whole
// tree of values.
std::string Readable(const AMFVariable& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// The readable forms of every value of the block, one per line.
std::string ParseAll(Bytes block) {
  std::string out;
  // The start position has to be an iterator into the very block that is passed with it, here the
  // function's own copy.
  for (const AMFVariable& value : AMFHelper::amf0_block_parser(block, block.begin())) {
    out += Readable(value) + "\n";
  }
  return out;
}

// `values` describes the whole block, while the two `first_` fields describe only its first value,
// which shows where reading would go on after it.
struct Case {
  const char* name;
  Bytes block;
  std::string values;    // readable forms, one per line
  long first_consumed;   // bytes the first value consumed, marker included
  // An empty string is a check too: it demands that the value kept no raw bytes.
  std::string first_raw; // hex pairs of the first value's raw bytes ("-" to skip)
};

// Reads each block twice: once as a run of values up to its end, and once as a single value, to
// see how far that value alone moves the position.
void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.values, ParseAll(c.block));
    // The case is const, so the value is read from a copy; `position` must point into that same
    // copy for the distance below to mean anything.
    Bytes block = c.block;
    auto position = block.begin();
    // The constructor moves `position` past what it consumed. Raw bytes leave out the marker: the
    // number 1 consumes 9 bytes and keeps 8.
    AMFVariable first(block, position);
    EXPECT_EQ(c.first_consumed, position - block.begin());
    if (c.first_raw != "-") {
      EXPECT_EQ(c.first_raw, Hex(first.raw));
    }
  }
}

TEST(AMFVariable, EveryMarker) {
  // A marker whose content is not read consumes just itself, so what follows turns into further
  // values: 04 05 gives an unsupported value and then a null. The strict array likewise takes its
  // marker and count, 5 bytes, and its two elements come out beside it instead of inside it.
  RunCases({
      {"number", B("00 3F F0 00 00 00 00 00 00"), "Number: 1\n", 9, "3F F0 00 00 00 00 00 00"},
      {"fraction", B("00 40 E5 88 90 00 00 00 00"), "Number: 44100.5\n", 9, "-"},
      {"boolean true", B("01 01"), "Boolean: true\n", 2, "01"},
      {"boolean false", B("01 00"), "Boolean: false\n", 2, "00"},
      {"boolean byte 2 is false", B("01 02"), "Boolean: false\n", 2, "02"},
      {"string", B("02 00 07 'connect'"), "String: \"connect\"\n", 10,
       "00 07 63 6F 6E 6E 65 63 74"},
      {"object", B("03 00 03 'app' 02 00 04 'live' 00 00 09"),
       "Object: { app = String: \"live\",  }\n", 16,
       "00 03 61 70 70 02 00 04 6C 69 76 65 00 00 09"},
      {"movie clip", B("04 05"), " *Unsupported *\n* Null *\n", 1, ""},
      {"null", B("05"), "* Null *\n", 1, ""},
      {"undefined", B("06"), "* Undefined *\n", 1, ""},
      // The reference's index is read next: a number marker short of bytes, then a boolean
      // marker without its byte.
      {"reference", B("07 00 01"), "Error!\nError!\nError!\n", 1, ""},
      {"ECMA array", B("08 00 00 00 01 00 07 'version' 02 00 09 '3,5,3,824' 00 00 09"),
       "Array: [version = String: \"3,5,3,824\",  ]\n", 29, "-"},
      {"object end in value position", B("09"), "Error!\n", 1, ""},
      {"strict array passes over its count", B("0A 00 00 00 02 05 06"),
       "Array: [ ]\n* Null *\n* Undefined *\n", 5, ""},
      {"date", B("0B 42 75 D3 EF 79 80 00 00 00 3C"), "Date: 1.5e+12 *Unsupported *\n", 11,
       "42 75 D3 EF 79 80 00 00 00 3C"},
      {"long string", B("0C 00 00 00 03 'abc'"), "String: \"abc\"\n", 8, "00 00 00 03 61 62 63"},
      {"unsupported", B("0D"), " *Unsupported *\n", 1, ""},
      {"record set", B("0E"), " *Unsupported *\n", 1, ""},
      {"XML document", B("0F 00 00 00 05 '<a/>x'"), "XML: \"<a/>x\"\n", 10, "-"},
      {"typed object reads its class name as further values", B("10 05"),
       "Typed Object: \n* Null *\n", 1, ""},
      {"marker above 0x10", B("11 05"), "Error!\n* Null *\n", 1, ""},
      {"marker 0xFF", B("FF"), "Error!\n", 1, ""},
  });
}

TEST(AMFVariable, RunsAndEmptyContainers) {
  // With a count of zero the array takes 1 + 4 + 3 = 8 bytes whatever the last three are. In the
  // case with 'app' those are 00 03 'a', so each 'p' is an error, the string "x" is read, and the
  // end marker gives three more errors. With a count of 2 the properties take 4 and 5 bytes, and
  // the end marker after them is consumed as well: 5 + 4 + 5 + 3 = 17. Properties print in name
  // order, not block order, so `a` comes before `o` in the nested case.
  RunCases({
      {"connect, transaction id, null", B("02 00 07 'connect' 00 3F F0 00 00 00 00 00 00 05"),
       "String: \"connect\"\nNumber: 1\n* Null *\n", 10, "-"},
      {"empty object", B("03 00 00 09"), "Object: {  }\n", 4, "00 00 09"},
      {"empty ECMA array", B("08 00 00 00 00 00 00 09"), "Array: [ ]\n", 8, "00 00 00 00 00 00 09"},
      {"zero count passes over three bytes; the rest are further values",
       B("08 00 00 00 00 00 03 'app' 02 00 01 'x' 00 00 09"),
       "Array: [ ]\nError!\nError!\nString: \"x\"\nError!\nError!\nError!\n", 8, "-"},
      {"ECMA array reads its count, not up to an end marker",
       B("08 00 00 00 02 00 01 'a' 05 00 01 'b' 01 01 00 00 09"),
       "Array: [a = * Null *, b = Boolean: true,  ]\n", 17, "-"},
      {"repeated name keeps the first value",
       B("03 00 01 'k' 02 00 01 '1' 00 01 'k' 02 00 01 '2' 00 00 09"),
       "Object: { k = String: \"1\",  }\n", 18, "-"},
      {"name of 256 bytes or more ends the object", B("03 01 00 05"), "Object: {  }\n", 4, "-"},
      {"name beginning with 0x09 ends the object", B("03 00 01 09 05"), "Object: {  }\n* Null *\n",
       4, "-"},
      {"nested object and array",
       B("03 00 01 'o' 03 00 01 'n' 00 40 00 00 00 00 00 00 00 00 00 09 00 01 'a' 08 00 00 00 "
         "00 00 00 09 00 00 09"),
       "Object: { a = Array: [ ], o = Object: { n = Number: 2,  },  }\n", 34, "-"},
  });
}

TEST(AMFVariable, DamagedInputReadsAsInvalidWithoutReadingPastTheEnd) {
  // Even a failed value consumes its marker, so a run moves on and ends. How much more it consumes
  // depends on where it fails: a string whose length field can be read but whose text is cut short
  // takes 3 bytes, while a number with five of its eight bytes takes only the marker and leaves
  // the five to be read as values. A huge count or length is bounded by the block: the array of 4
  // billion properties stops after the two that are there.
  RunCases({
      {"empty string", B("02 00 00 05"), "Error!\n* Null *\n", 3, "00 00"},
      {"two bytes are too few for any string", B("02 00 00"), "Error!\nError!\nError!\n", 1, ""},
      {"string marker alone", B("02"), "Error!\n", 1, ""},
      {"string with half a length fails without moving", B("02 00"), "Error!\nError!\n", 1, ""},
      {"string shorter than its length", B("02 00 05 'ab'"), "Error!\nError!\nError!\n", 3,
       "00 05"},
      {"number with five bytes left", B("00 05 05 05 05 05"),
       "Error!\n* Null *\n* Null *\n* Null *\n* Null *\n* Null *\n", 1, ""},
      {"boolean without its byte", B("01"), "Error!\n", 1, ""},
      {"date short of its time zone", B("0B 05 05 05"), "Error!\n* Null *\n* Null *\n* Null *\n", 1,
       ""},
      {"long string of 4 GiB", B("0C FF FF FF FF 'x'"), "Error!\nError!\n", 5, "FF FF FF FF"},
      {"long string marker with only its length", B("0C 00 00 00 01"),
       "Error!\nError!\nError!\nError!\nError!\n", 1, ""},
      {"XML of 4 GiB", B("0F FF FF FF FF 05"), "Error!\n* Null *\n", 5, "-"},
      {"ECMA array of 4 billion properties ends with the block",
       B("08 FF FF FF FF 00 01 'a' 05 00 01 'b' 06"),
       "Array: [a = * Null *, b = * Undefined *,  ]\n", 13, "-"},
      {"ECMA array short of its count", B("08 00 00"), "Error!\nError!\nError!\n", 1, ""},
      {"object cut inside a property value", B("03 00 03 'app' 02 00"),
       "Object: { app = Error!,  }\n", 8, "00 03 61 70 70 02 00"},
      {"object cut after a property name", B("03 00 01 'a'"), "Object: { a = Error!,  }\n", 4,
       "00 01 61"},
      {"property name longer than the block", B("03 00 10 'ab'"), "Error!\n", 5, "-"},
      {"object without its end marker", B("03 00 01 'a' 05"), "Object: { a = * Null *,  }\n", 5,
       "-"},
  });
}

// The blocks are built from kMaxNesting, so these checks follow the constant if it changes.
TEST(AMFVariable, NestingIsCappedAtSixtyFourLevels) {
  const Bytes open = B("03 00 01 'a'");
  const Bytes close = B("00 00 09");

  Bytes deepest =
      Repeat(open, AMFVariable::kMaxNesting) + B("05") + Repeat(close, AMFVariable::kMaxNesting);
  auto values = AMFHelper::amf0_block_parser(deepest, deepest.begin());
  // One value means that each end marker was taken by its own object and nothing was left over.
  ASSERT_EQ(1u, values.size());
  const AMFVariable* level = &values[0];
  for (int i = 0; i < AMFVariable::kMaxNesting; ++i) {
    ASSERT_EQ(Type::OBJECT, level->type) << "level " << i;
    level = &level->properties.at("a");
  }
  EXPECT_EQ(Type::NULL_TYPE, level->type);

  // One level more: the innermost object reads as INVALID with only its marker consumed, and the
  // end marker that no object takes is read as further values.
  Bytes too_deep = Repeat(open, AMFVariable::kMaxNesting + 1) + B("05") +
                   Repeat(close, AMFVariable::kMaxNesting + 1);
  values = AMFHelper::amf0_block_parser(too_deep, too_deep.begin());
  // The object past the cap takes only its marker, so its parent reads the following 00 01 'a' 05
  // as a second property `a` and keeps the first, invalid one. The end markers then close the 64
  // open objects, and the one left over reads as three errors: 1 + 3 = 4 values.
  ASSERT_EQ(4u, values.size());
  // The assignment to `values` replaced the tree `level` pointed into, so it must be set again
  // before the walk.
  level = &values[0];
  for (int i = 0; i < AMFVariable::kMaxNesting; ++i) {
    ASSERT_EQ(Type::OBJECT, level->type) << "level " << i;
    level = &level->properties.at("a");
  }
  EXPECT_EQ(Type::INVALID, level->type);
  EXPECT_EQ("Error!", Readable(values[1]));

  // Far deeper than any stack would take: the run still ends.
  Bytes hostile = Repeat(B("08 00 00 00 01 00 01 'a'"), 100000);
  values = AMFHelper::amf0_block_parser(hostile, hostile.begin());
  // How the rest splits into values is left open; what matters is that the call returns.
  EXPECT_FALSE(values.empty());
}

// Feeds the encoder's output to the reader, so it also checks that the two agree on the layouts.
TEST(AMFVariable, EveryTruncationOfARealCommandParses) {
  AMFHelper::PropertyList data;
  data["version"] = AMFHelper::script_data_value(std::string("3,5,3,824"), false);
  AMFHelper::PropertyList info;
  info["code"] = AMFHelper::script_data_value(std::string("NetConnection.Connect.Success"), false);
  // Unflagged, because the flagged array is written with marker 0A, whose properties the reader
  // does not collect.
  info["data"] = AMFHelper::script_data_value(data, false);
  info["objectEncoding"] = AMFHelper::number_value(0);
  const Bytes whole = AMFHelper::script_data_value(std::string("_result"), false) +
                      AMFHelper::number_value(1) + B("05") + AMFHelper::script_object_value(info);
  EXPECT_EQ("String: \"_result\"\nNumber: 1\n* Null *\nObject: { code = String: "
            "\"NetConnection.Connect.Success\", data = Array: [version = String: \"3,5,3,824\",  "
            "], objectEncoding = Number: 0,  }\n",
            ParseAll(whole));

  // Each prefix lives in a block of exactly its size, so that a read past its end is caught.
  for (std::size_t size = 1; size < whole.size(); ++size) {
    SCOPED_TRACE(size);
    Bytes prefix(whole.begin(), whole.begin() + static_cast<long>(size));
    const auto values = AMFHelper::amf0_block_parser(prefix, prefix.begin());
    ASSERT_FALSE(values.empty());
    std::size_t raw_bytes = 0;
    for (const auto& value : values) {
      raw_bytes += value.raw.size();
    }
    // An object's raw bytes already include those of its properties, so adding up the top-level
    // values counts each byte at most once.
    EXPECT_LE(raw_bytes, size) << "raw bytes are bytes the value was read from";
  }
}

TEST(AMFVariable, RunOfUnreadableMarkersCostsLinearMemory) {
  // Each of these leaves the position right after its marker, so every byte starts a value;
  // none may keep a copy of the rest of the block.
  for (char marker : {'\x04', '\x09', '\x0E', '\x7F'}) {
    // If each value kept the rest of the block, 20000 bytes would add up to about 200 million raw
    // bytes, far over the limit checked below.
    Bytes block(20000, marker);
    const auto values = AMFHelper::amf0_block_parser(block, block.begin());
    // One value for each byte shows that every marker consumed only itself.
    ASSERT_EQ(block.size(), values.size());
    std::size_t raw_bytes = 0;
    for (const auto& value : values) {
      raw_bytes += value.raw.size();
    }
    EXPECT_LE(raw_bytes, block.size());
  }
}

TEST(AMFVariable, LengthsAreUnsignedBigEndian) {
  // The length byte C8 is 200; taken as a signed char it would be -56.
  Bytes block = B("02 00 C8") + Bytes(200, 's');
  auto values = AMFHelper::amf0_block_parser(block, block.begin());
  ASSERT_EQ(1u, values.size());
  EXPECT_EQ(std::string(200, 's'), values[0].text);

  // 00 01 11 70 is 65536 + 4464 = 70000, a length that needs more than its low two bytes. Read in
  // the opposite order it would reach far past the block and give an error.
  block = B("0C 00 01 11 70") + Bytes(70000, 'L');
  values = AMFHelper::amf0_block_parser(block, block.begin());
  ASSERT_EQ(1u, values.size());
  EXPECT_EQ(Type::STRING, values[0].type);
  EXPECT_EQ(70000u, values[0].text.size());
  // The four length bytes count as raw, the marker does not.
  EXPECT_EQ(70004u, values[0].raw.size());
}

// The change is made two levels down, so a copy that shared its nested properties with the
// original would show it there.
TEST(AMFVariable, CopiesAreDeep) {
  Bytes block = B("03 00 01 'a' 03 00 01 'b' 02 00 01 'x' 00 00 09 00 00 09");
  auto position = block.begin();
  AMFVariable original(block, position);
  AMFVariable copy = original;
  copy.properties.at("a").properties.at("b").text = "changed";
  EXPECT_EQ("x", original.properties.at("a").properties.at("b").text);
  // Printing the original whole also shows that its structure, not just the one text, is
  // untouched.
  EXPECT_EQ("Object: { a = Object: { b = String: \"x\",  },  }", Readable(original));
}

} // namespace
