#pragma once
// Html: the markup of a panel page or of a piece of one. Text and markup are different types:
// a value grows only by outside text, which is encoded on the way in (html_encode), by numbers,
// by other Html values, and by markup written in the source. A string literal (or a constexpr
// constant) becomes markup where it is written; a runtime char pointer does not compile, and a
// std::string is always text. So a page cannot forget an encode, and nothing is encoded twice.
//
// The panel's own files (the page scripts) enter as markup through FileMarkup only.
//
// A plain value: copied and moved freely; no sharing, any thread.

#include <concepts>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

class Html {
public:
  Html() = default;
  // Markup written in the source.
  consteval Html(const char* markup) : literal_(markup) {}

  // Outside text, encoded.
  template <typename Text>
  requires std::same_as<Text, std::string> || std::same_as<Text, std::string_view> Html&
  operator<<(const Text& text) {
    append_text(text);
    return *this;
  }
  // A number in plain decimal.
  template <std::integral Number>
  requires(!std::same_as<Number, char> && !std::same_as<Number, bool>) Html&
  operator<<(Number number) {
    text() += std::to_string(number);
    return *this;
  }
  Html& operator<<(const Html& markup);

  // The markup.
  std::string str() const;
  operator std::string() const { return str(); }
  bool empty() const { return text_ ? text_->empty() : literal_.empty(); }
  std::size_t find(std::string_view part, std::size_t from = 0) const {
    return view().find(part, from);
  }

  friend bool operator==(const Html& html, std::string_view markup) {
    return html.view() == markup;
  }
  friend std::ostream& operator<<(std::ostream& out, const Html& html) {
    return out << html.view();
  }

private:
  friend Html FileMarkup(std::string_view name,
                         std::initializer_list<std::pair<std::string_view, Html>> values);

  std::string_view view() const { return text_ ? std::string_view(*text_) : literal_; }
  std::string& text();
  void append_text(std::string_view text);

  // A literal, until the value first grows; then every byte is in text_. (A std::string member
  // would keep the literal constructor from being consteval.)
  std::string_view literal_;
  std::optional<std::string> text_;
};

// The text of one of the panel's own files (webpanel/files, compiled in): a page script, with
// every "@NAME@" that `values` names replaced by that markup. Markup put into a script's string
// literal must hold no line break, no single quote and no backslash.
Html FileMarkup(std::string_view name,
                std::initializer_list<std::pair<std::string_view, Html>> values = {});
