#include "core/MimeTypes.h"

#include <fstream>

#include "core/Config.h"
#include "core/Log.h"
#include "core/OSTools.h"

namespace {

constexpr const char* kDefaultMimeFile = "mime.types";
constexpr const char* kNoFile = "0";
constexpr const char* kUnknownType = "application/octet-stream";

} // namespace

std::map<std::string, std::list<std::string>> MimeTypes::mime_items;

void MimeTypes::Init() {
  const std::string file = Config::Get("MimeFile", false)->GetValue(kDefaultMimeFile);
  if (file == kNoFile) {
    return;
  }
  std::ifstream in(file);
  if (!in) {
    LogWrite(Log::Level::NORMAL) << "WARNING: MimeFile: " << file << " could not be loaded"
                                 << std::endl;
    return;
  }

  mime_items.clear();
  std::string line;
  while (std::getline(in, line)) {
    trim(line);
    if (line.empty() || line[0] == ';' || line[0] == '#') {
      continue;
    }
    const std::size_t cut = line.find_first_of(" \t");
    if (cut == std::string::npos) {
      continue;
    }
    std::string extensions = line.substr(cut);
    trim(extensions);
    // A type on a later line replaces the list of an earlier one.
    const std::vector<std::string> fields = split(extensions, ' ');
    mime_items[line.substr(0, cut)] = std::list<std::string>(fields.begin(), fields.end());
  }
  LogWrite(Log::Level::NORMAL) << "Mime Types loaded from " << file << std::endl;
}

std::string MimeTypes::GetMimeType(const std::string& path) {
  std::string extension = extract_file_ext(path);
  tolower(extension);
  if (extension.empty()) {
    return kUnknownType;
  }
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
  return path.substr(dot + 1);
}
