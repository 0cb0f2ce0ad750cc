#pragma once
// The delimiter lines of a multipart body: "--" and the boundary, at the body's start or right
// after a line end, followed by "--" (the last), by the body's end (the last too), or by blanks
// and a line end. Only the places right after a line end are compared with the delimiter, and a
// compare stops at its first difference, so a body costs time linear in its length whatever it
// holds, and a boundary holds at most kMaxBoundary bytes (the request refuses a longer one
// before reading its body), so no place costs more than that.
//
// One object per body, on the thread that decodes it; it holds a view of the body and no lock.

#include <cstddef>
#include <string>
#include <string_view>

class MultipartDelimiters {
public:
  // The longest boundary a multipart body may have (RFC 2046).
  static constexpr std::size_t kMaxBoundary = 70;

  // A delimiter line: where it begins (the line end before it included) and where the part
  // after it begins (npos after the last, and both npos when there is none).
  struct Line {
    std::size_t begins = std::string_view::npos;
    std::size_t part = std::string_view::npos;
  };

  // `boundary` holds 1 to kMaxBoundary bytes; `body` outlives the object.
  MultipartDelimiters(std::string_view body, std::string_view boundary);

  // The first delimiter line that begins at or after `from`: the line end that ends one line
  // (a delimiter line's own) leads no delimiter after it, so a part is never a negative span.
  Line Next(std::size_t from);

  // The bytes of the body looked at so far, each time they were looked at (tests).
  std::size_t BytesExamined() const { return examined; }

private:
  // The line that a delimiter at `at` makes, or an empty one when the bytes there make none.
  Line line_at(std::size_t at);

  std::string_view body;
  std::string delimiter;
  std::size_t examined = 0;
};
