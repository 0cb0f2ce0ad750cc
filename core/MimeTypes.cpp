/*
 * Parses a text table of MIME types into a static map and answers lookups by scanning it for a
 * path's extension. Init offers load the configured file, then the system's, and stops at the
 * first that opens. GetMimeType gets the extension from extract_file_ext and falls back to the
 * generic type, also while the map is empty.
 */
#include "core/MimeTypes.h"

#include <fstream>

#include "core/Config.h"
#include "core/Log.h"
#include "core/OSTools.h"

namespace {

constexpr const char* kNoFile = "0";
constexpr const char* kUnknownType = "application/octet-stream";

} // namespace

std::map<std::string, std::list<std::string>> MimeTypes::mime_items;

void MimeTypes::Init(const std::string& system_file) {
  const std::string file = Config::Text("MimeFile");
  if (file == kNoFile) {
    return;
  }
  // Most installations have no table of their own beside the configuration; the system's serves.
  for (const std::string& candidate : {file, system_file}) {
    if (load(candidate)) {
      LogWrite(Log::Level::NORMAL) << "Mime Types loaded from " << candidate << std::endl;
      return;
    }
  }
  LogWrite(Log::Level::NORMAL) << "WARNING: MimeFile: " << file << " could not be loaded"
                               << std::endl;
}

bool MimeTypes::load(const std::string& file) {
  std::ifstream in(file);
  if (!in) {
    return false;
  }
  mime_items.clear();
  std::string line;
  while (std::getline(in, line)) {
    trim(line);
    if (line.empty() || line[0] == ';' || line[0] == '#') {
      continue;
    }
    const std::size_t cut = line.find_first_of(" \t");
    // A type without extensions is skipped, so an earlier entry for it stays.
    if (cut == std::string::npos) {
      continue;
    }
    // For "text/html html htm" cut is 9 and the rest is " html htm"; split would turn its leading
    // space into an empty first field.
    std::string extensions = line.substr(cut);
    trim(extensions);
    // A type on a later line replaces the list of an earlier one.
    const std::vector<std::string> fields = split(extensions, ' ');
    mime_items[line.substr(0, cut)] = std::list<std::string>(fields.begin(), fields.end());
  }
  // Opening alone counts as success: a file without usable lines leaves the map empty and ends
  // Init's search.
  return true;
}

std::string MimeTypes::GetMimeType(const std::string& path) {
  std::string extension = extract_file_ext(path);
  tolower(extension);
  if (extension.empty()) {
    return kUnknownType;
  }
  // The map iterates in type order, so an extension listed under two types gets the type that
  // sorts first.
  for (const auto& item : mime_items) {
    for (const std::string& candidate : item.second) {
      if (candidate == extension) {
        return item.first;
      }
    }
  }
  return kUnknownType;
}

std::string MimeTypes::extract_file_ext(const std::string& path) {
  const std::size_t dot = path.rfind('.');
  if (dot == std::string::npos) {
    return "";
  }
  // "a.tar.gz" gives "gz"; a path ending in a full stop gives "", which GetMimeType treats as
  // unknown.
  return path.substr(dot + 1);
}
