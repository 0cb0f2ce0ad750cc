#pragma once
// Shared utilities: text and encoding helpers, socket and address helpers, thread and file
// helpers, random identifiers, MD5 digests and the texts shown for durations and data sizes.
//
// Texts are byte strings. Character classes and case mappings are those of the POSIX locale
// (only ASCII letters are letters); only tostringlocal() uses the environment's locale.
// Every function may be called from any thread. None keeps state between calls, except the
// identifier generator behind GenerateUuid() (draws are serialised internally) and the lock that
// get_absolute_path() holds around realpath().

#include <sys/types.h>

#include <ctime>

#include <cstdint>
#include <locale>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

// ---------------------------------------------------------------------------------------------
// Text and encoding

// The trimming set every caller uses: blank, tab, form feed, vertical tab, CR, LF.
inline constexpr const char* kTrimChars = " \t\f\v\r\n";

// Standard Base64 alphabet; position = value 0..63.
extern const std::string base64_chars;

// Remove bytes of `set` from both ends / the start / the end of `s` (in place); answer `s`.
std::string& trim(std::string& s, const std::string& set = kTrimChars);
std::string& ltrim(std::string& s, const std::string& set);
std::string& rtrim(std::string& s, const std::string& set = kTrimChars);

// ASCII case mapping in place.
void tolower(std::string& s);
void toupper(std::string& s);
// An ASCII lower-case copy.
std::string Lower(std::string s);

// How settings and other outside texts are read as numbers and switches.
// The leading decimal number as strtol reads it, held to the range of int; 0 without digits.
int ToInt(const std::string& text);
// True for "1", "yes" and "true" in any case.
bool ToBool(const std::string& text);

// Fields between `delim` bytes; empty fields stay, a trailing delimiter adds no field, an empty
// text gives none. Once `limit` (0 = none) fields are read, the rest is cut only at line feeds.
std::vector<std::string> split(const std::string& s, char delim, int32_t limit = 0);
// Same, appending to `elems`; answers `elems`.
std::vector<std::string>& split(const std::string& s, char delim, std::vector<std::string>& elems,
                                int32_t limit = 0);

// Letters, digits and !'()*-._~ stay, blank becomes '+', '/' stays when keep_slash, every other
// byte becomes %XX (upper-case hex).
std::string UrlEncode(const std::string& s, bool keep_slash = false);
// '+' becomes blank, %XX (either case) its byte; a '%' without two hex digits stays as it is.
std::string UrlDecode(const std::string& s);
// The same in place: answers the decoded length, never more than `size`.
std::size_t UrlDecodeInPlace(char* text, std::size_t size);
// The text (a query with its "?", or a whole address) with the value of every query pair whose
// decoded name is "pass" replaced by "***", for the logs: encoders put their password there. A
// value runs to the next "&" or the end, as the request reader takes it ("#" included).
std::string MaskQueryPass(const std::string& text);
// Two upper-case hexadecimal digits.
std::string charToHex(char c);

// RFC 4648 with '=' padding and no line breaks.
std::string Base64Encode(const void* data, uint64_t len);
// Stops at the first byte outside the alphabet ('=', blanks and line ends included).
std::string Base64Decode(const std::string& s);

// Escapes " & ' < > for HTML text and attributes.
std::string html_encode(std::string s);

// Strict UTF-8 with only tab, LF and CR allowed among the control bytes; false for nullptr.
bool is_utf8(const char* s);
// ISO-8859-1 to UTF-8; with keep_utf8 a text that is_utf8() accepts comes back unchanged. The
// byte 0x92, which stands for an apostrophe in a Windows-1252 title (as older encoders send),
// becomes U+2019 rather than the invisible control character Latin-1 has there.
std::string latin1_to_utf8(const std::string& s, bool keep_utf8 = true);
// A text said to be in the character set `charset` as UTF-8. The name counts in any case, with
// blanks and a pair of double quotes around it ignored. ISO-8859-1 by any of its registered names
// is read as latin1_to_utf8 reads it; another name goes to the C library's iconv, where a byte
// (or a sequence cut short at the end) the set does not have becomes U+FFFD, and so does each
// sequence iconv gives that is not well-formed UTF-8 (a value past U+10FFFF). No answer for no
// name, a UTF-8 name, a name iconv does not know, or a text that would grow beyond bounds: such a
// text is to be read as one that names no set (icy_title_text). One conversion descriptor a call.
std::optional<std::string> charset_to_utf8(const std::string& s, std::string_view charset);
// `count` UTF-8 characters from character `first` (sequences are not validated; a byte that
// cannot lead a sequence anywhere in the text gives an empty result).
std::string utf8_substr(const std::string& s, uint32_t first, uint32_t count);
// The text unchanged when shorter than `n` characters, else its first `n` characters trimmed
// and followed by "...".
std::string welips(std::string s, uint32_t n);

// Bytes outside 0x20..0x7E become "\x" + two lower-case hex digits and a backslash becomes
// "\\" (in place), so every escape reads back one way.
void printable_filter(std::string& s);
// Whether a byte is a control byte: below 0x20, or 0x7F.
bool is_control_byte(char c);
// The text without its control bytes; a tab stays when `keep_tab`.
std::string strip_controls(std::string s, bool keep_tab);

// The values of an ICY metadata text stand between apostrophes ("StreamTitle='...';"), so
// neither may hold one or it could end its own field and add fields of its own. A title is made
// once, where it comes in, into the one text every listener and page gets: UTF-8 (a title that
// is not is read as ISO-8859-1, as latin1_to_utf8 reads it), with the typographic apostrophe
// U+2019 for an apostrophe. An address gets "%27", which means the same in a URL.
std::string icy_title_text(std::string title);
std::string icy_url_text(const std::string& address);

// Non-empty, digits only, an optional leading '-' (a lone '-' counts).
bool is_number(const std::string& s);
// A JavaScript callback name: [A-Za-z_?][A-Za-z0-9_$]*.
bool is_js_method(const std::string& s);
// Whether a client-supplied relative path may be opened below a served folder: only
// [A-Za-z0-9/_.-], no "..", and no reserved device name (con, prn, aux, nul, comN, lptN).
bool is_safe_filepath(std::string path);

// "0A FF " style dump (two upper-case digits and a blank per byte). `out` is emptied first by
// the pointer form; the vector form leaves `out` alone for an empty vector.
void bytes_to_hex(const void* data, uint64_t len, std::string& out);
void bytes_to_hex(const std::vector<uint8_t>& data, std::string& out);

// Prefixes "http://" when the text holds no "://".
std::string UrlFixer(const std::string& s);

// Plain decimal text in the classic locale.
template <typename T> std::string tostring(T value) {
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out << value;
  return out.str();
}

// The locale the environment names, or the classic one when it cannot be loaded.
std::locale EnvironmentLocale();

// Decimal text grouped as the environment's locale says.
template <typename T> std::string tostringlocal(T value) {
  std::ostringstream out;
  out.imbue(EnvironmentLocale());
  out << value;
  return out.str();
}

// ---------------------------------------------------------------------------------------------
// Network, identity and time

// Numeric texts of one end of a connection; both empty when the address cannot be read.
struct SockInfo {
  std::string ip;
  std::string port;
};

// Local (true) or peer (false) address of a socket descriptor.
SockInfo GetSockInfo(int fd, bool local);
std::string GetSockIP(int fd, bool local);
// Whether `text` is an IP address as written (IPv4, or IPv6 with an optional scope), which a
// connection takes without asking a name server.
bool IsIpAddress(const std::string& text);
// Reverse lookup; answers `address` itself when no name is found. Blocks on the name service:
// call it only from a thread that may wait.
std::string GetIPHostname(std::string address);
// 1 when the IPv4 `address` lies in `range` ("a.b.c.d/prefix", prefix 0..32), 0 when not,
// -1 for an invalid range.
int InIPRange(std::string range, std::string address);

// Reads and clears SO_ERROR; a non-zero value also becomes errno.
int getSO_ERROR(int fd);
// Shuts down both directions and closes; does nothing for a negative descriptor.
void closesocket(int fd);
// The calling thread's errno, which is reset to 0.
int WSAGetLastError();
std::string socket_strerror(int err);

// Names the calling thread (the system keeps 15 bytes).
void SetThreadName(const char* name);
int64_t GetCoreCount();

// The process's descriptor limit (RLIMIT_NOFILE) as RaiseDescriptorLimit left it.
struct DescriptorLimit {
  std::uint64_t found = 0; // the soft limit the process started with
  std::uint64_t soft = 0;  // the soft limit in use: the most descriptors the process may hold
  std::uint64_t hard = 0;  // the most the system lets it raise the soft limit to
  int error = 0;           // errno of a raise that failed, else 0
};
// RLIM_INFINITY as the fields above hold it.
inline constexpr std::uint64_t kNoDescriptorLimit = UINT64_MAX;
// Raises the soft descriptor limit to the hard one: a login shell or a service gets a soft limit
// of 1024 or so beside a far higher hard one, which is meant for programs that hold many
// connections to take. Called once, first thing at start, before anything sizes itself on the
// limit: the accept ceiling, the connection watch and the bounds of TLS handshakes and
// notification calls read the limit in use from the system, so they take the raised one. A hard
// limit of RLIM_INFINITY, which Linux never gives this limit, leaves the soft one as it is.
DescriptorLimit RaiseDescriptorLimit();

// Creates one folder (0755): 0 when it exists afterwards, -1 with errno otherwise
// (ENOTDIR when the path is a file).
int system_mkdir(const char* path);
// Canonical absolute path of an existing path, or "" when it cannot be resolved.
std::string get_absolute_path(std::string path);
// Writes all of `text` to the descriptor, going on after short writes and interruptions.
bool WriteAllTo(int fd, const std::string& text);
// `path` + "." + the local date and time of `when` as YYYYmmddHHMMSS + ".bak": the name under
// which a file about to be replaced or moved aside is kept.
std::string BackupName(const std::string& path, time_t when);
// Writes `content` to a new file that only its owner may read and write (0600), flushed to
// disk, under the first free name of `base`, `base`.1, `base`.2, ... (at most 100); `written`
// gets the name. False when no name was free or the write failed, which leaves no file behind.
bool KeepCopy(const std::string& base, const std::string& content, std::string& written);
// How many such copies of each file the server keeps.
inline constexpr std::size_t kKeptCopies = 10;
// Removes all but the newest `keep` copies that KeepCopy made of `path` under BackupName names
// (newest by the date and time in the name, then by the number after it), never `written`, the
// copy just made. Only regular files whose names are exactly of that form are removed.
void PruneCopies(const std::string& path, std::size_t keep, const std::string& written);
// Keeps `content`, what the file at `path` holds before a save replaces it, as a copy named
// after the file and the present time (KeepCopy), and then the newest kKeptCopies copies of the
// file (PruneCopies). `kept` gets the copy's name; false when no copy could be kept.
bool KeepAside(const std::string& path, const std::string& content, std::string& kept);

// Replaces the content of the file at `path` as a whole: a temporary file in the same folder is
// written, flushed to disk and renamed over it (the folder flushed too), so that a reader sees
// the old file or the whole new one, and a failed save leaves the old file as it was. Nothing is
// written through a link: a link at the name is replaced by the file, the file it named staying
// as it was, and `replaced_link` (when given) tells so. The new file gets `mode`; with
// `keep_mode`, a plain file that existed keeps its mode, and its owner where the system allows
// it. Answers "" or the reason of the failure.
std::string ReplaceFile(const std::string& path, const std::string& text, mode_t mode,
                        bool keep_mode, bool* replaced_link = nullptr);

// What the server last read from or wrote to each file of its own state (the configuration
// files, the user file), by path as given, so that a save tells an edit made on disk since its
// own last look: Remember after reading or writing a file, Forget when it knows no content of
// it. ChangedOnDisk answers whether `content`, which the file holds now, differs from what was
// remembered; true for a file with nothing remembered.
void RememberContent(const std::string& path, const std::string& content);
void ForgetContent(const std::string& path);
bool ChangedOnDisk(const std::string& path, const std::string& content);

// A fresh random identifier "x-x-4xxx-yyyy-z" in lower-case hexadecimal, drawn from the operating
// system's random source; concurrent calls are serialised.
std::string GenerateUuid();
// The longest text GenerateUuid answers: 16, 8, 4, 4 and 24 digits and four dashes.
inline constexpr std::size_t kMaxUuidLength = 60;
// MD5 of the text up to its first NUL, as 32 lower-case hexadecimal digits.
std::string GenerateMD5Hash(std::string text);

// "59 secs", "1 mins 05 secs", "1h 01m 1s", "1d 01h 1m 1s"; clock style "25:01:01".
std::string TimeToString(uint64_t seconds, bool clock = false);
// "500 B", "1.50 KiB" (base 1024) or, for a bit rate, "999 bps", "128.00 kbps" (base 1000).
std::string DataSizeToString(uint64_t value, bool bits_per_second = false);

// Date and time at which this program was built.
struct tm BuildTime();
