// Text and encoding utilities.
#include "core/OSTools.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

// glibc keeps the LOCPATH search list of every locale it loads; only the grouping test below
// sets LOCPATH.
extern "C" const char* __lsan_default_suppressions() { return "leak:__argz_add_sep\n"; }

namespace {

using Fields = std::vector<std::string>;

TEST(TextTools, Trimming) {
  struct Case {
    std::string in;
    std::string trimmed, left, right;
  };
  const Case cases[] = {
      {"  a b \r\n", "a b", "a b \r\n", "  a b"},
      {" \t \t", "", " \t \t", ""},
      {"", "", "", ""},
      {"x", "x", "x", "x"},
      {"\f\vx\f\v", "x", "x\f\v", "\f\vx"},
  };
  for (const Case& c : cases) {
    std::string t = c.in, l = c.in, r = c.in;
    EXPECT_EQ(trim(t), c.trimmed) << c.in;
    EXPECT_EQ(t, c.trimmed);
    EXPECT_EQ(ltrim(l, kTrimChars), c.left) << c.in;
    EXPECT_EQ(rtrim(r), c.right) << c.in;
  }
  std::string custom = "xxhixx";
  EXPECT_EQ(trim(custom, "x"), "hi");
}

TEST(TextTools, CaseMappingTouchesOnlyAsciiLetters) {
  std::string s = "Ab1-\xC9\xE9z";
  tolower(s);
  EXPECT_EQ(s, "ab1-\xC9\xE9z");
  toupper(s);
  EXPECT_EQ(s, "AB1-\xC9\xE9Z");
}

TEST(TextTools, Split) {
  struct Case {
    std::string in;
    char delim;
    int32_t limit;
    Fields expected;
  };
  const Case cases[] = {
      {"a,,b", ',', 0, {"a", "", "b"}},
      {"", ',', 0, {}},
      {",", ',', 0, {""}},
      {"a,b,", ',', 0, {"a", "b"}},
      {",a", ',', 0, {"", "a"}},
      {"k=v=w", '=', 1, {"k", "v=w"}},
      {"a=b\nc", '=', 1, {"a", "b", "c"}},
      {"a=b=c\nd=e", '=', 2, {"a", "b", "c", "d=e"}},
      {"a b c", ' ', 5, {"a", "b", "c"}},
      {"x\ny", ',', 0, {"x\ny"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(split(c.in, c.delim, c.limit), c.expected) << c.in << " limit " << c.limit;
  }
}

TEST(TextTools, SplitAppendsAndCountsTheLimitOverTheWholeList) {
  Fields list{"kept"};
  Fields& same = split("a,b", ',', list);
  EXPECT_EQ(&same, &list);
  EXPECT_EQ(list, (Fields{"kept", "a", "b"}));

  // The list already holds one field, so a limit of 2 is reached after the first new one.
  Fields limited{"kept"};
  split("a,b,c", ',', limited, 2);
  EXPECT_EQ(limited, (Fields{"kept", "a", "b,c"}));
}

TEST(TextTools, UrlEncode) {
  struct Case {
    std::string in;
    bool keep_slash;
    std::string expected;
  };
  const Case cases[] = {
      {" ", false, "+"},
      {"/", false, "%2F"},
      {"/", true, "/"},
      {"~", false, "~"},
      {"\xE9", false, "%E9"},
      {"\n", false, "%0A"},
      {std::string(1, '\0'), false, "%00"},
      {"Az09!'()*-._~", false, "Az09!'()*-._~"},
      {"\"#$%&+,:;<=>?@[\\]^`{|}\x7F", false,
       "%22%23%24%25%26%2B%2C%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E%60%7B%7C%7D%7F"},
      {"a b/c&d=e", true, "a+b/c%26d%3De"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UrlEncode(c.in, c.keep_slash), c.expected) << c.in;
  }
  EXPECT_EQ(charToHex('\x0a'), "0A");
  EXPECT_EQ(charToHex('\xff'), "FF");
}

TEST(TextTools, UrlDecode) {
  struct Case {
    std::string in;
    std::string expected;
  };
  const Case cases[] = {
      {"%4a", "J"},
      {"%4A", "J"},
      {"%zz", "%zz"},
      {"%", "%"},
      {"a%4", "a%4"},
      {"%%41", "%A"},
      {"%4%41", "%4A"},
      {"+", " "},
      {"", ""},
      {"a%2Fb%00c", std::string("a/b\0c", 5)},
      {"%E9t%C3%A9", "\xE9t\xC3\xA9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UrlDecode(c.in), c.expected) << c.in;
  }
  std::string every_byte;
  for (int b = 0; b < 256; ++b) {
    every_byte += static_cast<char>(b);
  }
  EXPECT_EQ(UrlDecode(UrlEncode(every_byte)), every_byte);
  EXPECT_EQ(UrlDecode(UrlEncode(every_byte, true)), every_byte);
}

TEST(TextTools, MaskQueryPassHidesEveryPassValueAndNothingElse) {
  struct Case {
    std::string in;
    std::string expected;
  };
  const Case cases[] = {
      {"?mode=updinfo&pass=deejay:secret&song=A", "?mode=updinfo&pass=***&song=A"},
      {"?pass=secret", "?pass=***"},
      {"?pass=", "?pass=***"},
      {"?pa%73s=x&PASS=y&password=z&pass", "?pa%73s=***&PASS=y&password=z&pass"},
      {"?pass=a=b&pass=c#pass=frag", "?pass=***&pass=***"},
      // The reader takes "dj:sec#ret" whole, so it is masked whole.
      {"?pass=dj:sec#ret", "?pass=***"},
      {"http://host/page#top?pass=x#y&a=1", "http://host/page#top?pass=***&a=1"},
      {"http://host/admin.cgi?pass=dj:pw&mode=updinfo",
       "http://host/admin.cgi?pass=***&mode=updinfo"},
      {"?a=1&&pass=x&", "?a=1&&pass=***&"},
      {"/admin/metadata", "/admin/metadata"},
      {"", ""},
      {"?", "?"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MaskQueryPass(c.in), c.expected) << c.in;
  }
}

TEST(TextTools, Base64) {
  // RFC 4648 section 10.
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(Base64Encode(plain.data(), plain.size()), encoded);
    EXPECT_EQ(Base64Decode(encoded), plain) << encoded;
  }
  const unsigned char binary[] = {0x00, 0xFB, 0xFF, 0x3E, 0x80};
  EXPECT_EQ(Base64Encode(binary, sizeof binary), "APv/PoA=");

  struct Case {
    std::string in;
    std::string expected;
  };
  const Case decode_cases[] = {
      {"Zm9v YmFy", "foo"},    // a blank ends the input
      {"Zm9v\r\nYmFy", "foo"}, // so does a line break
      {"Zm8=Zm9v", "fo"},      // and the first padding character
      {"Zm9vY", "foo"},        // a lone last character carries nothing
      {"Zm9vYm", "foob"},      // two carry one byte
      {"Zm9vYmF", "fooba"},    // three carry two
      {"Zm-9v", "f"},          // a URL-safe character is foreign here
      {"!Zm9v", ""},           {"YWRtaW46c2VjcmV0", "admin:secret"},
  };
  for (const Case& c : decode_cases) {
    EXPECT_EQ(Base64Decode(c.in), c.expected) << c.in;
  }

  std::string every_byte;
  for (int b = 255; b >= 0; --b) {
    every_byte += static_cast<char>(b);
  }
  for (size_t len = 0; len <= 5; ++len) {
    const std::string part = every_byte.substr(0, 250 + len);
    EXPECT_EQ(Base64Decode(Base64Encode(part.data(), part.size())), part);
  }
  EXPECT_EQ(base64_chars.size(), 64u);
}

TEST(TextTools, HtmlEncode) {
  EXPECT_EQ(html_encode("<a'"), "&lt;a&apos;");
  EXPECT_EQ(html_encode("\"&>\xE9"), "&quot;&amp;&gt;\xE9");
  EXPECT_EQ(html_encode("&amp;"), "&amp;amp;");
}

TEST(TextTools, Utf8CheckAndLatin1Conversion) {
  struct Case {
    std::string in;
    bool utf8;
    std::string converted; // latin1_to_utf8 with keep-UTF-8 set
  };
  const Case cases[] = {
      {"plain\t\r\n~", true, "plain\t\r\n~"},
      {"", true, ""},
      {"\xE9", false, "\xC3\xA9"},
      {"\xA0", false, "\xC2\xA0"},
      {"\xFF\x80", false, "\xC3\xBF\xC2\x80"},
      // The apostrophe of a title that is not UTF-8 (its Windows-1252 byte) stays visible.
      {"Don\x92t Caf\xE9", false, "Don\xE2\x80\x99t Caf\xC3\xA9"},
      {"\x91\x92\x93", false, "\xC2\x91\xE2\x80\x99\xC2\x93"},
      {"caf\xC3\xA9", true, "caf\xC3\xA9"},
      {"\xE2\x82\xAC", true, "\xE2\x82\xAC"},                          // three bytes
      {"\xF0\x9F\x8E\xB5", true, "\xF0\x9F\x8E\xB5"},                  // four bytes
      {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},                  // highest code point
      {"\xF4\x90\x80\x80", false, "\xC3\xB4\xC2\x90\xC2\x80\xC2\x80"}, // above U+10FFFF
      {"\xC0\xAF", false, "\xC3\x80\xC2\xAF"},                         // overlong
      {"\xE0\x80\xAF", false, "\xC3\xA0\xC2\x80\xC2\xAF"},             // overlong
      {"\xED\xA0\x80", false, "\xC3\xAD\xC2\xA0\xC2\x80"},             // surrogate
      {"\xC3", false, "\xC3\x83"},                                     // cut short
      {"\xE2\x82", false, "\xC3\xA2\xC2\x82"},
      // A control byte fails the check, so valid UTF-8 around it is encoded a second time.
      {"\x01\xC3\xA9", false, "\x01\xC3\x83\xC2\xA9"},
      {"\x7F", false, "\x7F"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_utf8(c.in.c_str()), c.utf8) << testing::PrintToString(c.in);
    EXPECT_EQ(latin1_to_utf8(c.in, true), c.converted) << testing::PrintToString(c.in);
  }
  EXPECT_FALSE(is_utf8(nullptr));
  EXPECT_EQ(latin1_to_utf8("caf\xC3\xA9", false), "caf\xC3\x83\xC2\xA9");
}

TEST(TextTools, CharsetConversionToUtf8) {
  const std::string privet = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"; // Привет
  const std::string replacement = "\xEF\xBF\xBD";
  struct Case {
    std::string charset;
    std::string in;
    std::optional<std::string> expected; // nullopt: read as a text that names no set
  };
  const Case cases[] = {
      {"windows-1251", "\xCF\xF0\xE8\xE2\xE5\xF2", privet},
      {"KOI8-R", "\xF0\xD2\xC9\xD7\xC5\xD4", privet},
      {"ISO-8859-2", "\xAF\xF3\xB3w", "\xC5\xBB\xC3\xB3\xC5\x82w"}, // Żółw
      // Names in any case, with blanks and quotes around them.
      {"CP1251", "\xCF\xF0\xE8\xE2\xE5\xF2", privet},
      {" \"Windows-1251\" ", "\xCF\xF0\xE8\xE2\xE5\xF2", privet},
      {"\"koi8-r\"", "\xF0\xD2\xC9\xD7\xC5\xD4", privet},
      // Windows-1252 has characters where Latin-1 has control characters.
      {"windows-1252", "Le \x93mot\x94 \x80 it\x92s",
       "Le \xE2\x80\x9Cmot\xE2\x80\x9D \xE2\x82\xAC it\xE2\x80\x99s"},
      // The name is believed even where the bytes would read as UTF-8, as for Latin-1.
      {"windows-1252", "Caf\xC3\xA9", "Caf\xC3\x83\xC2\xA9"},
      {"windows-1251", "", ""},
      {"windows-1251", std::string("a\0\xE9", 3), std::string("a\0\xD0\xB9", 4)},
      // Bytes the set does not have, and a sequence cut short at the end, become U+FFFD.
      {"windows-1251", "a\x98z\xE9", "a" + replacement + "z\xD0\xB9"},
      {"windows-1252", "\x81\x8D", replacement + replacement},
      {"Shift_JIS", "\x82\xA0\x82", "\xE3\x81\x82" + replacement},
      // The UCS-4 family converts values UTF-8 has no form for into 5- and 6-byte sequences or
      // past U+10FFFF: each is one U+FFFD, and the characters around it are kept.
      {"UCS-4", std::string("\0\0\0A\x7F\xFF\xFF\xFF\0\x11\0\0\0\0\0z", 16),
       "A" + replacement + replacement + "z"},
      {"UCS4", std::string("\0\x20\0\0\0\0\x00\xE9", 8), replacement + "\xC3\xA9"},
      {"ISO-10646", std::string("\x04\0\0\0\0\x10\xFF\xFF", 8), replacement + "\xF4\x8F\xBF\xBF"},
      // Read in either byte order, a value past what UTF-8 can hold.
      {"WCHAR_T", std::string("\x20\0\0\x20", 4), replacement},
      // Latin-1 by any of its names as latin1_to_utf8 reads it: 0x92 is the apostrophe.
      {"ISO-8859-1", "Don\x92t Caf\xE9", "Don\xE2\x80\x99t Caf\xC3\xA9"},
      {"\"Latin1\"", "Caf\xC3\xA9", "Caf\xC3\x83\xC2\xA9"},
      {"iso_8859-1:1987", "\xE8", "\xC3\xA8"},
      // No name, UTF-8, a name unknown or no name at all: left to the rule for unnamed texts.
      {"", "Caf\xE9", std::nullopt},
      {"  ", "Caf\xE9", std::nullopt},
      {"UTF-8", "Caf\xE9", std::nullopt},
      {"utf8", "Caf\xC3\xA9", std::nullopt},
      {"no-such-charset", "\xCF\xF0\xE8", std::nullopt},
      {"windows-1251//IGNORE", "a\x98", std::nullopt},
      {"windows-1251//TRANSLIT", "\xCF", std::nullopt},
      {"windows 1251", "\xCF", std::nullopt},
      {"\"", "\xCF", std::nullopt},
      {std::string(65, 'a'), "\xCF", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.charset) + " " + testing::PrintToString(c.in));
    const std::optional<std::string> text = charset_to_utf8(c.in, c.charset);
    EXPECT_EQ(text, c.expected);
    if (text && text->find('\0') == std::string::npos) {
      EXPECT_TRUE(is_utf8(text->c_str()));
    }
  }
}

TEST(TextTools, Utf8Substr) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB5z"; // a é € 🎵 z
  struct Case {
    std::string in;
    uint32_t first, count;
    std::string expected;
  };
  const Case cases[] = {
      {text, 0, 2, "a\xC3\xA9"},
      {text, 1, 2, "\xC3\xA9\xE2\x82\xAC"},
      {text, 3, 100, "\xF0\x9F\x8E\xB5z"},
      {text, 4, 1, "z"},
      {text, 5, 1, ""},
      {text, 0, 0, ""},
      {"", 0, 3, ""},
      {"ab\x80", 0, 1, ""}, // a stray continuation byte anywhere empties it
      {"ab\xF8", 0, 1, ""},
      {"ab\xC3", 2, 0xFFFFFFFFu, "\xC3"}, // cut-short sequence, count at its maximum
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_substr(c.in, c.first, c.count), c.expected)
        << testing::PrintToString(c.in) << " " << c.first << "+" << c.count;
  }
}

TEST(TextTools, Welips) {
  struct Case {
    std::string in;
    uint32_t n;
    std::string expected;
  };
  const Case cases[] = {
      {"ab", 3, "ab"},
      {"abc", 3, "abc..."},
      {"abcd  xyz", 6, "abcd..."},
      {" ab ", 5, " ab "},
      {"\xC3\xA9\xC3\xA9", 3, "\xC3\xA9\xC3\xA9"}, // two-byte characters count once
      {"\xC3\xA9\xC3\xA9\xC3\xA9x", 3, "\xC3\xA9\xC3\xA9\xC3\xA9..."},
      {"", 0, "..."},
      {"", 1, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(welips(c.in, c.n), c.expected) << testing::PrintToString(c.in) << " " << c.n;
  }
}

TEST(TextTools, PrintableFilter) {
  struct Case {
    std::string in;
    std::string expected;
  };
  // Every escape is two hex digits and a backslash is escaped itself, so "\x9" followed by "b"
  // (a tab, then "b") and the text "\x9b" come out apart.
  const Case cases[] = {
      {"a\t\xE9", "a\\x09\\xe9"},
      {std::string("\0x", 2), "\\x00x"},
      {"\x7F\x1B[0m", "\\x7f\\x1b[0m"},
      {"plain ~text!", "plain ~text!"},
      {"\r\n", "\\x0d\\x0a"},
      {"\xFF", "\\xff"},
      {"\tb", "\\x09b"},
      {"\\x9b", "\\\\x9b"},
      {"C:\\dir\\", "C:\\\\dir\\\\"},
  };
  for (const Case& c : cases) {
    std::string s = c.in;
    printable_filter(s);
    EXPECT_EQ(s, c.expected) << testing::PrintToString(c.in);
  }
}

TEST(TextTools, StripControls) {
  struct Case {
    std::string in;
    bool keep_tab;
    std::string expected;
  };
  const Case cases[] = {
      {"rock\rSet-Cookie: x=1", true, "rockSet-Cookie: x=1"},
      {"a\r\nb", false, "ab"},
      {std::string("a\0b\x01\x1f\x7f", 6), false, "ab"},
      {"tab\there", true, "tab\there"},
      {"tab\there", false, "tabhere"},
      {"Caf\xc3\xa9 ~!", false, "Caf\xc3\xa9 ~!"},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(strip_controls(c.in, c.keep_tab), c.expected) << testing::PrintToString(c.in);
  }
}

TEST(TextTools, IcyFieldTextsHoldNoApostrophe) {
  const std::pair<std::string, std::string> titles[] = {
      {"plain", "plain"},
      {"", ""},
      {"It's", "It\xE2\x80\x99s"},
      {"Don't Stop \xE2\x80\x93 Caf\xC3\xA9", "Don\xE2\x80\x99t Stop \xE2\x80\x93 Caf\xC3\xA9"},
      {"''", "\xE2\x80\x99\xE2\x80\x99"},
      // A title that is not UTF-8 is read as Latin-1 (0x92 an apostrophe), as the pages read it.
      {"Don't Caf\xE9", "Don\xE2\x80\x99t Caf\xC3\xA9"},
      {"Caf\xE9 \x92 '", "Caf\xC3\xA9 \xE2\x80\x99 \xE2\x80\x99"},
      {"Cr\xE8me", "Cr\xC3\xA8me"},
      {std::string("a'\0\xFF", 4), std::string("a\xE2\x80\x99\0\xC3\xBF", 7)}, // behind a NUL
      {"a'\x01", "a\xE2\x80\x99\x01"}, // is_utf8 refuses control bytes
  };
  for (const auto& [in, expected] : titles) {
    const std::string text = icy_title_text(in);
    EXPECT_EQ(text, expected) << testing::PrintToString(in);
    // The one text: the pages' reading keeps it as it is, and a second pass changes nothing
    // (titles come in with their control bytes stripped).
    if (strip_controls(in, false) == in) {
      EXPECT_EQ(latin1_to_utf8(text), text) << testing::PrintToString(in);
      EXPECT_EQ(icy_title_text(text), text) << testing::PrintToString(in);
    }
  }
  EXPECT_EQ(icy_url_text("http://a/it's?q='x'"), "http://a/it%27s?q=%27x%27");
  EXPECT_EQ(icy_url_text("http://a/b"), "http://a/b");
}

TEST(TextTools, NumberAndCallbackNameChecks) {
  const std::pair<std::string, bool> numbers[] = {
      {"-", true},   {"-12", true},  {"0", true},    {"007", true}, {"", false},
      {"+1", false}, {"1.0", false}, {"1-2", false}, {" 1", false}, {"--1", false},
  };
  for (const auto& [text, expected] : numbers) {
    EXPECT_EQ(is_number(text), expected) << text;
  }
  const std::pair<std::string, bool> methods[] = {
      {"cb", true},
      {"_x1$", true},
      {"?", true},
      {"jQuery123_$", true},
      {"", false},
      {"1cb", false},
      {"$cb", false},
      {"a.b", false},
      {"a?", false},
      {"a b", false},
      {"alert(1)", false},
      {"?x", true},
      {"window.alert", false},
  };
  for (const auto& [text, expected] : methods) {
    EXPECT_EQ(is_js_method(text), expected) << text;
  }
}

TEST(TextTools, SafeFilePaths) {
  const std::pair<std::string, bool> cases[] = {
      {"acme/token-1_a.txt", true},
      {"", true},
      {"com", true},
      {"console", true},
      {"con.", true},
      {"dir/.hidden", true},
      {"a/../b", false},
      {"..", false},
      {"a..b", false},
      {"a b", false},
      {"a\\b", false},
      {"a\nb", false},
      {"caf\xC3\xA9", false},
      {"a%2e", false},
      {"CON.txt", false},
      {"com1", false},
      {"Lpt9.log", false},
      {"dir/aux", false},
      {"Nul/x", false},
      {"prn.tar.gz", false},
      {"comx1", true},
      {"lpt", true},
      {"com1a.txt", false},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(is_safe_filepath(path), expected) << testing::PrintToString(path);
  }
}

TEST(TextTools, BytesToHex) {
  const unsigned char bytes[] = {0x0A, 0xFF};
  std::string out = "stale";
  bytes_to_hex(bytes, sizeof bytes, out);
  EXPECT_EQ(out, "0A FF ");
  bytes_to_hex(bytes, 0, out);
  EXPECT_EQ(out, "");

  out = "stale";
  bytes_to_hex(std::vector<uint8_t>{0x00, 0x7B}, out);
  EXPECT_EQ(out, "00 7B ");
  out = "stale";
  bytes_to_hex(std::vector<uint8_t>{}, out);
  EXPECT_EQ(out, "stale");
}

TEST(TextTools, UrlFixer) {
  EXPECT_EQ(UrlFixer("example.org/x"), "http://example.org/x");
  EXPECT_EQ(UrlFixer("https://example.org"), "https://example.org");
  EXPECT_EQ(UrlFixer("ftp://host"), "ftp://host");
  EXPECT_EQ(UrlFixer(""), "http://");
}

// Sets (or clears) an environment variable for the lifetime of the object.
class ScopedEnv {
public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      old_ = old;
    }
    Apply(value);
  }
  ~ScopedEnv() { Apply(old_); }

private:
  void Apply(const std::optional<std::string>& value) {
    if (value) {
      setenv(name_, value->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

TEST(TextTools, NumbersAsText) {
  EXPECT_EQ(tostring(1234567), "1234567");
  EXPECT_EQ(tostring(-42L), "-42");
  EXPECT_EQ(tostring(static_cast<unsigned short>(65535)), "65535");
  EXPECT_EQ(tostring(18446744073709551615ULL), "18446744073709551615");

  ScopedEnv posix("LC_ALL", std::string("POSIX"));
  EXPECT_EQ(tostringlocal(1234567), "1234567");
  // A locale that the environment names but the system lacks falls back to plain digits.
  ScopedEnv missing("LC_ALL", std::string("xx_NOWHERE.UTF-8"));
  EXPECT_EQ(tostringlocal(1234567UL), "1234567");
}

TEST(TextTools, NumbersGroupedByTheEnvironmentLocale) {
  if (!testsupport::HaveProgram("localedef")) {
    GTEST_SKIP() << "localedef is not installed";
  }
  testsupport::TempDir dir;
  int status = 0;
  testsupport::Run("localedef -i en_US -f UTF-8 '" + dir.file("en_US.UTF-8") + "' 2>&1", &status);
  if (status != 0) {
    GTEST_SKIP() << "the en_US locale sources are not installed";
  }
  ScopedEnv locpath("LOCPATH", dir.path());
  ScopedEnv lc_all("LC_ALL", std::string("en_US.UTF-8"));
  EXPECT_EQ(tostringlocal(1234567), "1,234,567");
  EXPECT_EQ(tostringlocal(18446744073709551615ULL), "18,446,744,073,709,551,615");
  EXPECT_EQ(tostring(1234567), "1234567");
}

} // namespace
