#include "webpanel/EmbeddedFiles.h"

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
