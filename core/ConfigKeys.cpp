/*
 * Looks up configuration keys in the table kKeys and turns a value's text into the number or truth
 * value it counts as. Find picks the row for a name, Number applies that row's bounds, and Misread
 * checks a text against the same row, going through Number for numeric keys so that a warning
 * names the value really used. The functions keep no state of their own.
 */
#include "core/ConfigKeys.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "core/OSTools.h"

namespace configkeys {

namespace {

// What a number key takes, as a report says it.
std::string Takes(const Bounds& bounds) {
  const std::string least = std::to_string(bounds.least);
  const std::string most = std::to_string(bounds.most);
  // INT_MIN and INT_MAX stand for a side without a bound.
  if (bounds.least != INT_MIN && bounds.most != INT_MAX) {
    return least + " to " + most;
  }
  if (bounds.least != INT_MIN) {
    return "at least " + least;
  }
  if (bounds.most != INT_MAX) {
    return "at most " + most;
  }
  return least + " to " + most;
}

// " (admits nobody)" when the row gives `value` a meaning of its own.
std::string Means(const Key& key, int value) {
  for (const Meaning& meaning : key.meanings) {
    if (value >= meaning.least && value <= meaning.most) {
      return std::string(" (") + meaning.text + ")";
    }
  }
  return "";
}

} // namespace

std::span<const Key> All() { return kKeys; }

// `place` is a bit mask: a row matches when it shares a bit with it, whatever the case of the
// name. Null when no row does.
const Key* Find(const std::string& name, Place place) {
  const std::string lower = Lower(name);
  const auto found = std::find_if(kKeys.begin(), kKeys.end(), [&](const Key& key) {
    return (key.places & place) != 0 && Lower(key.name) == lower;
  });
  return found == kKeys.end() ? nullptr : &*found;
}

std::vector<std::string> Offered(Place place) {
  std::vector<std::string> names;
  for (const Key& key : kKeys) {
    if ((key.places & place) != 0 && key.offered) {
      names.emplace_back(key.name);
    }
  }
  return names;
}

int Number(const Key& key, const std::string& text) {
  int value = ToInt(text);
  // Wraps before the bounds are applied: 70000 becomes 4464 and -1 becomes 65535, so a negative
  // number never reaches the lower bound as such.
  if (key.bounds.sixteen_bits) {
    value = static_cast<int>(static_cast<unsigned>(value) & 0xFFFFU);
  }
  if (value < key.bounds.least) {
    // The builtin value is returned as it is, past the mask and the upper bound.
    return key.bounds.below_default ? ToInt(key.builtin) : key.bounds.least;
  }
  return std::min(value, key.bounds.most);
}

bool Truth(const std::string& text) { return ToBool(text); }

bool WholeNumber(const std::string& value) {
  const std::size_t digits = !value.empty() && (value[0] == '-' || value[0] == '+') ? 1 : 0;
  // A sign alone has no digits and fails, as does an empty text.
  return value.size() > digits &&
         std::all_of(value.begin() + static_cast<std::ptrdiff_t>(digits), value.end(),
                     [](unsigned char c) { return std::isdigit(c) != 0; });
}

// Returns the rest of a sentence that the caller starts with the key and its line, or an empty
// string when there is nothing to tell.
std::string Misread(const Key& key, const std::string& text) {
  if (text.empty()) {
    return "";
  }
  if (key.type == Type::TRUTH) {
    const std::string lower = Lower(text);
    for (const char* written : {"1", "yes", "true", "0", "no", "false"}) {
      if (lower == written) {
        return "";
      }
    }
    return "is not a truth value (\"" + text + "\"), read as false";
  }
  if (key.address && !IsIpAddress(text) && Lower(text) != "any") {
    return "is not an IP address (\"" + text +
           "\"), so the server's own connections leave from an address the system chooses";
  }
  if (key.type == Type::TEXT) {
    // The words end at the first null; a null in front means free text.
    if (key.words[0] == nullptr) {
      return "";
    }
    const auto count = static_cast<std::size_t>(
        std::find(key.words.begin(), key.words.end(), nullptr) - key.words.begin());
    std::string listed;
    for (std::size_t i = 0; i < count; ++i) {
      if (Lower(text) == Lower(key.words[i])) {
        return "";
      }
      // Three words are joined as "a, b and c".
      listed += std::string(i == 0 ? "" : i + 1 < count ? ", " : " and ") + key.words[i];
    }
    return "is none of " + listed + " (\"" + text + "\"), read as " + key.builtin;
  }
  const int read = Number(key, text);
  const bool whole = WholeNumber(text);
  // The text's own number, before the int range and the bounds; a whole number too long for
  // any integer is outside them in any case.
  const long long written = std::strtoll(text.c_str(), nullptr, 10);
  // Compares numbers, not spelling, so "007" read as 7 passes.
  if (whole && written == read) {
    return "";
  }
  std::string told = whole ? "is " + text : "is not a whole number (\"" + text + "\")";
  if (written != read) {
    told += ", outside what it takes (" + Takes(key.bounds) + ")";
  }
  return told + ", read as " + std::to_string(read) + Means(key, read);
}

} // namespace configkeys
