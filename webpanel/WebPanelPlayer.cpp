// The in-page player of the streams table: a play link plays its stream in the browser's audio
// element when the browser decodes the stream's type, else in the player movie for MPEG audio
// and AAC+ when the Flash plug-in is there; one stream at a time.

#include "webpanel/WebPanel.h"

// Links keep their mount path and type as attributes and call play() from a click handler, so
// neither value is ever read as script (player.js).
Html WebPanel::create_player_script() {
  return Html("<script type=\"text/javascript\" src=\"/scripts/swfobject.js\"></script>\n"
              "<script type=\"text/javascript\">\n")
         << FileMarkup("player.js") << "</script>\n";
}

Html WebPanel::create_swf_player() {
  return Html("<script type=\"text/javascript\">\n")
         << FileMarkup("player-links.js") << "</script>\n";
}
