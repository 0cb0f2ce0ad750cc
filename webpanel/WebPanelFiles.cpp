// The files that panel pages load: the stylesheet, the images of the header bar, the browser tab
// and the streams table, the movie of the in-page player and the two browser libraries.

#include <string>
#include <vector>

#include "webpanel/EmbeddedFiles.h"
#include "webpanel/WebPanel.h"

namespace {

constexpr const char* kStylesheetPath = "/stylesheets/main.css";
constexpr const char* kStylesheetFile = "main.css";

struct PanelFile {
  const char* path;
  const char* name; // in webpanel/files
  const char* content_type;
};

constexpr PanelFile kPanelFiles[] = {
    {"/favicon.ico", "favicon.ico", "image/vnd.microsoft.icon"},
    {"/images/logo.png", "logo.png", "image/png"},
    {"/images/quillmoor.png", "quillmoor.png", "image/png"},
    {"/images/play.png", "play.png", "image/png"},
    {"/images/stop.png", "stop.png", "image/png"},
    {"/flash/quillmoor.swf", "quillmoor.swf", "application/x-shockwave-flash"},
    // Taken from the pinned npm packages at build time, with their license texts.
    {"/scripts/jquery.min.js", "jquery.min.js", "application/javascript"},
    {"/scripts/swfobject.js", "swfobject.js", "application/javascript"},
};

} // namespace

bool WebPanel::send_panel_file(const std::string& path) {
  if (path == kStylesheetPath) {
    send_final(std::string(EmbeddedText(kStylesheetFile)), "text/css", 200, false);
    return true;
  }
  for (const auto& file : kPanelFiles) {
    if (path != file.path) {
      continue;
    }
    const EmbeddedFile* embedded = FindEmbeddedFile(file.name);
    if (!embedded) {
      return false;
    }
    std::vector<char> bytes(embedded->data, embedded->data + embedded->size);
    send_final(bytes, file.content_type, 200, false);
    return true;
  }
  return false;
}
