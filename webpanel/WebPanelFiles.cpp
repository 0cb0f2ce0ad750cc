// The files that panel pages load: the stylesheet, the images of the header bar, the browser tab
// and the streams table, the movie of the in-page player and the two browser libraries.

#include <cstring>
#include <string>
#include <vector>

#include "webpanel/EmbeddedFiles.h"
#include "webpanel/WebPanel.h"

namespace {

constexpr const char* kStylesheetPath = "/stylesheets/main.css";

// One line: the rules follow each other without a line break.
constexpr const char* kStylesheet =
    "body,td,th, html{\tcolor: #404066;\theight: 100%;}"
    "a img{\tborder: none;}"
    "body{\tbackground-color: #B8B8FF;\tmargin: 0px 0px 0px 0px;\theight: 100%;"
    "\tfont-family: sans-serif;}"
    "a{\tcolor: #009090;\ttext-decoration: none;}"
    ".pageBackground{\tz-index: 300;\tbackground-color: #EBEBFF;\tposition: relative;"
    "\tmin-height: 100%;\tmin-width: 935px;\tmargin-bottom: -150px;\twidth: 96%;\tmargin: auto;"
    "\tdisplay: block;\t-moz-box-shadow: 1px 0px 3px #000;\t-webkit-box-shadow: 1px 0px 3px #000;"
    "\tbox-shadow: 1px 0px 3px #000;"
    "\t/* For IE 8 */\t-ms-filter: \"progid:DXImageTransform.Microsoft.Shadow(Strength=8, "
    "Direction=90, Color='#000000')\";"
    "\t/* For IE 5.5 - 7 */\tfilter: progid:DXImageTransform.Microsoft.Shadow(Strength=8, "
    "Direction=90, Color='#000000');}"
    ".headerBar{\tposition: relative;\tz-index: 100;\tbackground-color: #0d0d1f;\theight: 41px;"
    "\twidth: 100%;\t-moz-box-shadow: 0px 2px 3px #000;\t-webkit-box-shadow: 0px 2px 3px #000;"
    "\tbox-shadow: 0px 2px 3px #000;"
    "\t/* For IE 8 */\t-ms-filter: \"progid:DXImageTransform.Microsoft.Shadow(Strength=8, "
    "Direction=90, Color='#000000')\";"
    "\t/* For IE 5.5 - 7 */\tfilter: progid:DXImageTransform.Microsoft.Shadow(Strength=8, "
    "Direction=90, Color='#000000');}"
    "#quillPlayer{\tposition: absolute;\ttop: 0px;\tright: 400px;\tbackground-color: #EBEBFF;"
    "\tpadding: 0px;\tmargin: 0px;\tdisplay: block;}"
    ".marrowdale{\tposition: relative;\ttop: -52px;}"
    ".siteMenu{\tfont-family: Arial;\tfont-size: 1.1em;\tcolor: #FFF;\tposition: absolute;"
    "\tlist-style: none;\ttop: -18px;\tright: 0px;\theight: 38px;}"
    ".siteMenu a{\tcolor: #FFF;\ttext-decoration: none;\twidth: 100%;\theight: 100%;"
    "\tpadding-left: 25px;\tpadding-right: 25px;}"
    ".siteMenuItem{\tposition: relative;\tborder-left: solid 1px #101044;\tfloat: left;"
    "\tpadding-top: 13px;\tpadding-bottom: 5px;}"
    "#siteMenuItemSelected{\tbackground-color: #101044;}"
    "#siteMenuItemSelected:hover{\tbackground-color: #8080CA;}"
    ".siteMenuItem:hover{\tbackground-color: #8080CA;}"
    "/*--- DROPDOWN ---*/"
    ".siteMenu ul{\tlist-style: none;\tposition: absolute;\tleft: -9999px;\tdisplay: none;"
    "\tbackground: #fff;\tbackground: rgba(255,255,255,0);\tbackground-color: #0c1e1e;"
    "\tpadding: 1px;\tmargin: 0;\tfont-size: 0.8em;}"
    ".siteMenu ul li{\tpadding: 6px 0px 6px 0px;\tfloat: none;}"
    ".siteMenu ul a{\twhite-space: nowrap;\tdisplay: block;}"
    ".siteMenu li:hover ul{\tposition: absolute;\tdisplay: block;\ttop: 38px;\tleft: -1px;"
    "\twhite-space: nowrap;\tmin-width: 100%;\tborder-left: solid 1px #8080CA;"
    "\tborder-right: solid 1px #8080CA;\tborder-bottom: solid 1px #8080CA;}"
    ".siteMenu li:hover{\tcursor: pointer;}"
    ".siteMenuItem ul li{\tbackground-color: #0c1e1e;}"
    ".siteMenuItem ul li a{\tcolor: #FFF;}"
    ".siteMenuItem li:hover a{\tcolor: #FFF;}"
    ".siteMenuItem li:hover ul a{\tcolor: #FFF;}"
    ".siteMenuItem li:hover ul li a:hover{\tbackground-color: #8080CA;}"
    ".tooltip{\tz-index: 10000;\tdisplay: none;\tbackground-color: #8080CA;\tfont-size: .8em;"
    "\twidth: 160px;\tpadding: 3px;\tcolor: #FFF;"
    "\t-moz-box-shadow: 1px 0px 3px #000;\t-webkit-box-shadow: 1px 0px 3px #000;"
    "\tbox-shadow: 1px 0px 3px #000;"
    "\t/* For IE 8 */\t-ms-filter: \"progid:DXImageTransform.Microsoft.Shadow(Strength=8, "
    "Direction=90, Color='#000000')\";"
    "\t/* For IE 5.5 - 7 */\tfilter: progid:DXImageTransform.Microsoft.Shadow(Strength=8, "
    "Direction=90, Color='#000000');}"
    ".pageBar{\tz-index: -100;\ttext-align: right;\tpadding: 5px;\tbackground-color: #dfdfff;"
    "\twhite-space: nowrap;\tfont-size: .8em;}"
    ".barButton{\tdisplay: inline-block;\tmargin-left: 5px;\tpadding: 1px 6px;"
    "\tbackground-color: #202066;\tcolor: #FFF;\tborder-radius: 3px;}"
    ".pageAlert{\tdisplay: none;\tmin-width: 935px;\twidth: 100%;\tbackground-color: #F55;"
    "\tpadding-top: 5px;\tpadding-bottom: 5px;\tborder-bottom: solid 1px #0c1e1e;}"
    ".innerAlert{\tmargin-left: 10px;\tmargin-right: 10px;}"
    ".pageBody{\tmargin: 0px auto;\twidth: 100%;}"
    ".pageContent{\toverflow: hidden;\twidth: 94%;\tmargin-top: 20px !important;\tmargin: auto;"
    "\tborder: solid 1px #000;\tpadding: 5px;\t-moz-border-radius: 10px;\tborder-radius: 10px;}"
    ".pageContentTitle{\tfont-weight: bold;\tfont-size: 1.1em;\tcolor: #202066;"
    "\tmargin-bottom: 5px;}"
    ".tabView{\tmargin: 20px auto 0px auto;\twidth: 94%;}"
    ".tabView ul{\tlist-style: none;\tmargin: 0px;\tpadding: 0px;}"
    ".tabView ul li a{\tcolor: #F4F4FF;}"
    ".tabView li{\tdisplay: inline-block;\tmargin-left: 3px;\tbackground: #202066;"
    "\tpadding: 5px 15px 4px;\tposition: relative;\ttop: 1px;\tcolor: #F4F4FF;}"
    ".tabView #selected{\tbackground: #dfdfff;\tcolor: #404066;\tborder: 1px solid #0c1e1e;"
    "\tborder-bottom: 1px solid #dfdfff;\tpadding-bottom: 5px;}"
    ".tabView div{\tbackground-color: #dfdfff;\tborder: 1px solid #0c1e1e;\tpadding: 10px;}"
    ".tableView{\twidth: 100%;\tborder-spacing: 1px;}"
    ".tableView th{\ttext-align: left;}"
    ".tableViewHead td{\tcolor: #F4F4FF;\tbackground-color: #202066;\tfont-weight: bold;"
    "\tfont-size: 0.9em;\tpadding: 2px;\tpadding-right: 15px;}"
    ".tableViewHead a{\tcolor: #F4F4FF;}"
    ".tableViewCol td{\tbackground-color: #F4F4FF;\tfont-size: 0.9em;\tpadding: 2px;"
    "\tpadding-right: 15px;}"
    ".tableViewCol tr{\tvertical-align: middle;}"
    ".tableViewColDisabled td{\tbackground-color: #CCC;\tcolor: #777;\tfont-size: 0.9em;"
    "\tpadding: 2px;\tpadding-right: 15px;}"
    ".tableViewColDisabled tr{\tvertical-align: middle;}"
    ".tableViewIndex{\tfont-weight: bold;\twhite-space: nowrap;}"
    ".tableView td{\ttext-align: left;\tvertical-align: middle;}"
    ".messageBox{\twidth: 94%;\tmargin: 20px auto 20px auto;\tpadding: 5px 10px 10px 10px;"
    "\tbackground-color: #F4F4FF;\tborder: solid 1px #202066;\tborder-radius: 10px;}"
    ".messageBox h2{\tmargin: 5px 0px 10px 0px;\tfont-size: 1.2em;\tcolor: #202066;}"
    ".messageBox hr{\tborder: none;\tborder-top: solid 1px #202066;}"
    ".messageBox .valueDisplay{\tpadding: 5px;}"
    ".messageBox table{\twidth: 100%;}"
    ".push{\theight: 150px;}"
    ".footerBar{\tborder-top: solid 5px #8080CA;\tbackground-color: #101044;\theight: 150px;"
    "\tmin-width: 935px;\twidth: 100%;\tposition: absolute;\tbottom: 0px;}"
    ".footerSiteMap{\tlist-style: none;\tmargin: 15px 0px 0px 0px;\tpadding: 0px;}"
    ".footerSiteMap a{\tcolor: #FFF;}"
    ".footerSiteMap li{\tfloat: left;\tmargin-left: 40px;\tcolor: #FFF;}"
    ".footerSiteMap span{\tfont-weight: bold;}"
    ".footerSiteMap li ul{\tlist-style: none;\tmargin: 5px 0px 0px 0px;\tpadding: 0px;}"
    ".footerSiteMap li ul li{\tfloat: none;\tmargin: 3px 0px 0px 0px;\tfont-size: .8em;}"
    ".footerSiteMap li ul li span{\tfont-weight: normal;}"
    ".footerSiteMap li ul li a{\tcolor: #CCC;}"
    ".footerTermsCW{\tcolor: #CCC;\tfont-size: .75em;\tposition: absolute;\tbottom: 0;"
    "\ttext-align: center;\twidth: 100%;\tpadding-bottom: 5px;}"
    // Loads both button images in advance.
    "div#preloaderPlay{\tbackground: url(/images/play.png) no-repeat -9999px -9999px;}"
    "div#preloaderStop{\tbackground: url(/images/stop.png) no-repeat -9999px -9999px;}";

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

const EmbeddedFile* FindEmbedded(const char* name) {
  for (std::size_t i = 0; i < kEmbeddedFileCount; ++i) {
    if (std::strcmp(kEmbeddedFiles[i].name, name) == 0) {
      return &kEmbeddedFiles[i];
    }
  }
  return nullptr;
}

} // namespace

bool WebPanel::send_panel_file(const std::string& path) {
  if (path == kStylesheetPath) {
    send_final(std::string(kStylesheet), "text/css", 200, false);
    return true;
  }
  for (const auto& file : kPanelFiles) {
    if (path != file.path) {
      continue;
    }
    const EmbeddedFile* embedded = FindEmbedded(file.name);
    if (!embedded) {
      return false;
    }
    std::vector<char> bytes(embedded->data, embedded->data + embedded->size);
    send_final(bytes, file.content_type, 200, false);
    return true;
  }
  return false;
}
