#include "webpanel/EmbeddedFiles.h"

#include <algorithm>
#include <cassert>

const EmbeddedFile* FindEmbeddedFile(std::string_view name) {
  for (std::size_t i = 0; i < kEmbeddedFileCount; ++i) {
    if (name == kEmbeddedFiles[i].name) {
      return &kEmbeddedFiles[i];
    }
  }
  return nullptr;
}

std::string_view EmbeddedText(std::string_view name) {
  const EmbeddedFile* file = FindEmbeddedFile(name);
  assert(file != nullptr);
  if (file == nullptr) {
    return {};
  }
  return {reinterpret_cast<const char*>(file->data), file->size};
}

std::string
FillPlaceholders(std::string_view text,
                 std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t open = text.find('@', at);
    if (open == std::string_view::npos) {
      break;
    }
    out.append(text, at, open - at);
    const std::size_t close = text.find('@', open + 1);
    bool filled = false;
    if (close != std::string_view::npos) {
      const std::string_view name = text.substr(open, close - open + 1);
      for (const auto& [placeholder, value] : values) {
        if (placeholder == name) {
          out.append(value);
          at = close + 1;
          filled = true;
          break;
        }
      }
    }
    if (!filled) {
      out += '@';
      at = open + 1;
    }
  }
  out.append(text, std::min(at, text.size()));
  return out;
}
