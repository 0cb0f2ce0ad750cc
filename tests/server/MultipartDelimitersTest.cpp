// The delimiter lines of multipart bodies: the lines found in bodies made to be costly, and the
// work each costs, which stays within a small multiple of the body's length.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "server/MultipartDelimiters.h"

namespace {

std::string Repeated(const std::string& unit, std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) {
    out += unit;
  }
  return out;
}

// Each body of about 1 MiB, for a boundary of one byte and one of the longest, both of dashes
// and both of another byte: a text search that compares the whole delimiter wherever its first
// byte stands costs the boundary's length at nearly every byte of these.
TEST(MultipartDelimiters, ABodyCostsWorkLinearInItsLengthWhateverItHolds) {
  constexpr std::size_t kBody = 1024 * 1024;
  for (const std::size_t length : {std::size_t{1}, MultipartDelimiters::kMaxBoundary}) {
    for (const char fill : {'-', 'x'}) {
      const std::string boundary(length, fill);
      const std::string delimiter = "--" + boundary;
      const std::string almost = delimiter.substr(0, delimiter.size() - 1);
      const std::string line = "\r\n" + delimiter + "\r\n";
      const std::string lines_only = Repeated(line, kBody);
      const struct {
        const char* name;
        std::string body;
        std::size_t lines; // the delimiter lines a walk from the start finds
      } cases[] = {
          // Only a line's start can hold a delimiter.
          {"no line end", "y" + Repeated(delimiter, kBody), 0},
          {"line ends", Repeated("\r\n", kBody), 0},
          {"delimiters cut one byte short", Repeated("\r\n" + almost + "y", kBody), 0},
          {"delimiters followed by blanks and no line end",
           Repeated("\r\n" + delimiter + Repeated(" \t", 64) + "y", kBody), 0},
          {"delimiter lines and nothing else", lines_only, lines_only.size() / line.size()},
          {"a last delimiter right at the start", delimiter + "--" + Repeated(delimiter, kBody), 1},
      };
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", boundary of " + std::to_string(length) + " '" + fill +
                     "'");
        MultipartDelimiters delimiters(c.body, boundary);
        std::size_t lines = 0;
        for (MultipartDelimiters::Line found = delimiters.Next(0);
             found.begins != std::string_view::npos; found = delimiters.Next(found.part)) {
          ++lines;
          if (found.part == std::string_view::npos) {
            break;
          }
        }
        EXPECT_EQ(lines, c.lines);
        EXPECT_LE(delimiters.BytesExamined(), 3 * c.body.size());
      }
    }
  }
}

} // namespace
