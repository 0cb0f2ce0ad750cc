/*
 * Joins the header's constants into the identity texts anew on each call; every longer text takes
 * its version from VersionText, so a changed constant reaches them all.
 */
#include "core/Version.h"

namespace quillmoor {

std::string VersionNumber() {
  return std::to_string(kVersionMajor) + "." + std::to_string(kVersionMinor) + "." +
         std::to_string(kVersionPatch);
}

// The suffix brings its own leading space, so none is added here.
std::string VersionText() { return VersionNumber() + kVersionSuffix; }

std::string ServerIdent() {
  return "Quillmoor Distributed Network Media Server/" + VersionText() + " (" + kPlatform + ")";
}

// Follows any change to ServerIdent; the result ends in "(Linux 64-bit)(Shoutcast compatible)".
std::string RelayUserAgent() { return ServerIdent() + "(Shoutcast compatible)"; }

std::string DirectoryUserAgent() { return "Quillmoor/" + VersionText() + " (" + kPlatform + ")"; }

std::string BannerLine() {
  return "/** Quillmoor Distributed Network Multimedia Server/" + VersionText() + "(" + kPlatform +
         ")";
}

// Carries no platform and no line end.
std::string W3CSoftwareLine() {
  return "#Software:  Quillmoor Distributed Network Media Server " + VersionText();
}

std::string AboutText() {
  return "Quillmoor Multimedia Server version " + VersionText() + " (" + kPlatform + ")";
}

} // namespace quillmoor
