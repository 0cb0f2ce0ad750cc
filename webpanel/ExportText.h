#pragma once
// Texts from outside (encoders' titles and tags, user agents, account names) made fit for the
// machine-readable statistics: one odd title must not break the document for every consumer.
// Pure functions; any thread.

#include <string>

// The text as the exports carry it: control bytes other than tab, line feed and carriage
// return dropped (they mean nothing in a title, and a stray one would make valid UTF-8 read
// as Latin-1), then converted with latin1_to_utf8 keeping valid UTF-8. Always valid UTF-8.
std::string export_text(const std::string& text);

// export_text without the two noncharacters U+FFFE and U+FFFF, which XML 1.0 forbids too.
std::string xml_text(const std::string& text);

// An XML element name for a tag key: the key as UTF-8 (export_text, control bytes kept as
// invalid characters), every character that may not stand in a name replaced by "_" (the
// colon too, which would read as an undeclared namespace), and "_" put in front when the first
// character may not begin a name (a digit, "-", "."). An empty key gives "_".
std::string xml_element_name(const std::string& key);
