#pragma once
// Reading W3C access records back as a quote-aware reader does.

#include <string>
#include <vector>

namespace testsupport {

// The fields of a record as a quote-aware reader splits them: blanks separate fields, a field
// that begins with a quote runs to the quote that closes it ("" inside stands for one quote);
// nothing when a quote stands where a reader cannot close it.
inline std::vector<std::string> W3CFields(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t i = 0;
  while (i <= line.size()) {
    std::string field;
    if (i < line.size() && line[i] == '"') {
      ++i;
      while (i < line.size()) {
        if (line[i] == '"' && i + 1 < line.size() && line[i + 1] == '"') {
          field += '"';
          i += 2;
        } else if (line[i] == '"') {
          ++i;
          break;
        } else {
          field += line[i++];
        }
      }
      if (i < line.size() && line[i] != ' ') {
        return {}; // text after a closing quote: the record does not split
      }
    } else {
      while (i < line.size() && line[i] != ' ') {
        if (line[i] == '"') {
          return {}; // a quote inside a bare field opens nothing a reader can close
        }
        field += line[i++];
      }
    }
    fields.push_back(field);
    ++i;
  }
  return fields;
}

} // namespace testsupport
