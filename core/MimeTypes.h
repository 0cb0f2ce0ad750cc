#pragma once
// The table from file name extensions to MIME types, loaded once at start-up from a file of
// lines "type ext ext ...". Static members only. `MimeTypes::Init` runs on the main thread
// before any listener starts; afterwards the table is read-only, so lookups from any thread
// take no lock.

#include <list>
#include <map>
#include <string>

class MimeTypes {
public:
  // The table the system keeps; used when the configured file cannot be opened.
  static constexpr const char* kSystemMimeFile = "/etc/mime.types";

  // Loads the file named by the key MimeFile (default "mime.types" in the working folder), else
  // `system_file`; "0" loads nothing. Only when neither opens does it log a warning, leaving the
  // table unchanged.
  static void Init(const std::string& system_file = kSystemMimeFile);
  // The type of a file by its extension, case-insensitively; "application/octet-stream" when
  // the extension is missing or unknown. Never empty.
  static std::string GetMimeType(const std::string& path);
  // The text after the last full stop of the path, or "" when there is none.
  static std::string extract_file_ext(const std::string& path);

private:
  // Replaces the table by the file's; false, changing nothing, when it cannot be opened.
  static bool load(const std::string& file);
  // Type -> its extensions in file order; types and extensions as the file writes them.
  static std::map<std::string, std::list<std::string>> mime_items;
};
