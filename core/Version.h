#pragma once
// The server's identity: its version and every text that identifies it to peers, logs and pages.
// Nothing else in the tree spells these out.

#include <string>

namespace quillmoor {

inline constexpr int kVersionMajor = 1;
inline constexpr int kVersionMinor = 1;
inline constexpr int kVersionPatch = 0;
inline constexpr const char* kVersionSuffix = " beta";
inline constexpr const char* kPlatform = "Linux 64-bit";

// "1.1.0"
std::string VersionNumber();
// "1.1.0 beta": the statistics "version" field.
std::string VersionText();
// HTTP "Server" header, "icy-notice2" and the FLV "createdby" value.
std::string ServerIdent();
// User-Agent of relay requests.
std::string RelayUserAgent();
// User-Agent of stream directory requests.
std::string DirectoryUserAgent();
// First line of the start banner.
std::string BannerLine();
// "#Software:" line of the W3C access log.
std::string W3CSoftwareLine();
// Version line of the panel's about page.
std::string AboutText();

} // namespace quillmoor
