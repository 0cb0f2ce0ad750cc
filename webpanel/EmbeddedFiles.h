#pragma once
// The files compiled into the server (the folder webpanel/files, turned into byte arrays by
// cmake/EmbedFiles.cmake). Read-only from static initialisation on; any thread.

#include <cstddef>

struct EmbeddedFile {
  const char* name; // file name in webpanel/files
  const unsigned char* data;
  std::size_t size;
};

extern const EmbeddedFile kEmbeddedFiles[];
extern const std::size_t kEmbeddedFileCount;
