#pragma once
// The files compiled into the server (the folder webpanel/files, turned into byte arrays by
// cmake/EmbedFiles.cmake): the images, the player movie, the stylesheet and the scripts of the
// panel's pages, and the browser libraries. Read-only from static initialisation on; any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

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

// `text` with every "@NAME@" that `values` lists replaced by its value; the values themselves
// are not searched again.
std::string
FillPlaceholders(std::string_view text,
                 std::initializer_list<std::pair<std::string_view, std::string_view>> values);
