// The files that panel pages load: the stylesheet, the images of the header bar, the browser tab
// and the streams table, the movie of the in-page player and the two browser libraries.

#include <string>
#include <vector>

#include "server/Request.h"
#include "webpanel/EmbeddedFiles.h"
#include "webpanel/WebPanel.h"

namespace {

constexpr WebPanel::ServedFile kServedFiles[] = {
    {"/favicon.ico", "favicon.ico", "image/vnd.microsoft.icon"},
    {"/images/logo.png", "logo.png", "image/png"},
    {"/images/quillmoor.png", "quillmoor.png", "image/png"},
    {"/images/play.png", "play.png", "image/png"},
    {"/images/stop.png", "stop.png", "image/png"},
    {"/flash/quillmoor.swf", "quillmoor.swf", "application/x-shockwave-flash"},
    {"/stylesheets/main.css", "main.css", "text/css"},
    // The libraries the player and the live refresh load, served here and not from another
    // host, since they run beside the administration pages; taken from the pinned npm packages
    // at build time, with their license texts.
    {"/scripts/jquery.min.js", "jquery.min.js", "application/javascript"},
    {"/scripts/swfobject.js", "swfobject.js", "application/javascript"},
};

} // namespace

std::span<const WebPanel::ServedFile> WebPanel::ServedFiles() { return kServedFiles; }

int WebPanel::send_panel_file() {
  const std::string path = request->Path();
  for (const auto& file : kServedFiles) {
    if (path != file.path) {
      continue;
    }
    if (const EmbeddedFile* embedded = FindEmbeddedFile(file.name)) {
      std::vector<char> bytes(embedded->data, embedded->data + embedded->size);
      send_final(bytes, file.content_type, 200, false);
      return HANDLED;
    }
  }
  return page_not_found();
}
