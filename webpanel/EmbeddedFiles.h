#pragma once
// The files compiled into the server (the folder webpanel/files, turned into byte arrays by
// cmake/EmbedFiles.cmake): the images, the player movie, the stylesheet and the scripts of the
// panel's pages, and the browser libraries. Read-only from static initialisation on; any thread.

#include <cstddef>
#include <string_view>

struct EmbeddedFile {
  const char* name; // file name in webpanel/files
  const unsigned char* data;
  std::size_t size;
};

extern const EmbeddedFile kEmbeddedFiles[];
extern const std::size_t kEmbeddedFileCount;

// The file with this name; null when none was compiled in.
const EmbeddedFile* FindEmbeddedFile(std::string_view name);

// The text of a compiled-in file (a script, the stylesheet); every name the panel asks for is
// compiled in.
std::string_view EmbeddedText(std::string_view name);
