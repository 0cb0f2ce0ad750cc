/*
 * Finds the delimiter lines of a multipart body one at a time, without copying the body. Next
 * jumps between carriage returns and hands the place after each full line end to line_at, which
 * compares the delimiter and judges what follows it. Both add to one running count of bytes looked
 * at.
 */
#include "server/MultipartDelimiters.h"

#include <algorithm>
#include <cassert>

namespace {

constexpr std::string_view kDashes = "--";
constexpr char kCarriageReturn = '\r';
constexpr std::string_view kLineEnd = "\r\n";

bool blank(char c) { return c == ' ' || c == '\t'; }

} // namespace

MultipartDelimiters::MultipartDelimiters(std::string_view text, std::string_view boundary)
    : body(text), delimiter(std::string(kDashes) + std::string(boundary)) {
  assert(!boundary.empty() && boundary.size() <= kMaxBoundary);
}

MultipartDelimiters::Line MultipartDelimiters::line_at(std::size_t at) {
  std::size_t next = at;
  for (char c : delimiter) {
    if (next == body.size()) {
      return Line{};
    }
    ++examined;
    if (body[next] != c) {
      return Line{};
    }
    ++next;
  }
  // For the body "ab\r\n--X" and boundary "X", `at` is 4 and `begins` is 2, which keeps the line
  // end out of the part's content.
  const std::size_t begins = at == 0 ? 0 : at - kLineEnd.size();
  const std::string_view after = body.substr(next);
  examined += std::min(after.size(), kDashes.size());
  if (after.empty() || after.starts_with(kDashes)) {
    return Line{begins, std::string_view::npos};
  }
  while (next < body.size() && blank(body[next])) {
    ++examined;
    ++next;
  }
  examined += std::min(body.size() - next, kLineEnd.size());
  if (body.substr(next).starts_with(kLineEnd)) {
    return Line{begins, next + kLineEnd.size()};
  }
  return Line{};
}

MultipartDelimiters::Line MultipartDelimiters::Next(std::size_t from) {
  if (from == 0) {
    if (const Line line = line_at(0); line.begins != std::string_view::npos) {
      return line;
    }
  }
  std::size_t look = from;
  while (look < body.size()) {
    const std::size_t cr = body.find(kCarriageReturn, look);
    examined += std::min(cr, body.size()) - look;
    if (cr == std::string_view::npos) {
      break;
    }
    // Moving on by one byte only lets "\r\r\n" still match at its second carriage return.
    look = cr + 1;
    const std::size_t at = cr + kLineEnd.size();
    // The size test must come first: it keeps body[cr + 1] in range when the body ends in a
    // carriage return.
    if (at > body.size() || body[cr + 1] != kLineEnd[1]) {
      continue;
    }
    if (const Line line = line_at(at); line.begins != std::string_view::npos) {
      return line;
    }
  }
  return Line{};
}
