/*
 * Builds markup by appending to a string that is created from the literal at the first change.
 * Outside text is encoded before it is appended, while Html values go in as they are. FileMarkup
 * scans an embedded file from left to right, and markup it inserts is not scanned again.
 */
#include "webpanel/Html.h"

#include <algorithm>

#include "core/OSTools.h"
#include "webpanel/EmbeddedFiles.h"

std::string Html::str() const { return std::string(view()); }

std::string& Html::text() {
  if (!text_) {
    text_.emplace(literal_);
  }
  return *text_;
}

void Html::append_text(std::string_view text_in) { text() += html_encode(std::string(text_in)); }

Html& Html::operator<<(const Html& markup) {
  // view() may point into the very string that grows here, so a value appended to itself is copied
  // first.
  if (&markup == this) {
    const std::string copy = str();
    text() += copy;
  } else {
    text() += markup.view();
  }
  return *this;
}

Html FileMarkup(std::string_view name,
                std::initializer_list<std::pair<std::string_view, Html>> values) {
  const std::string_view file = EmbeddedText(name);
  Html out;
  std::string& text = out.text();
  text.reserve(file.size());
  std::size_t at = 0;
  while (at < file.size()) {
    const std::size_t open = file.find('@', at);
    const std::size_t close = open == std::string_view::npos ? open : file.find('@', open + 1);
    if (close == std::string_view::npos) {
      break;
    }
    const std::string_view placeholder = file.substr(open, close - open + 1);
    const Html* value = nullptr;
    for (const auto& [named, markup] : values) {
      if (named == placeholder) {
        value = &markup;
      }
    }
    if (value == nullptr) {
      // Not a placeholder of ours: the '@' stays, and the search goes on behind it.
      text.append(file.substr(at, open + 1 - at));
      // The second '@' may open a real placeholder: in "a@b@NAME@" the pair "@b@" is unknown, so
      // the search resumes at b and finds "@NAME@".
      at = open + 1;
      continue;
    }
    text.append(file.substr(at, open - at));
    text.append(value->view());
    at = close + 1;
  }
  text.append(file.substr(std::min(at, file.size())));
  return out;
}
