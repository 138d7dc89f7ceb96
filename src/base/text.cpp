/*
 * Trims, folds, escapes and reads short pieces of text byte by byte. Trimming returns views into
 * the caller's text, which must outlive them, while escaping and lower-casing build new strings.
 * Both comparisons that ignore case rest on the one-character asciiLower.
 */
#include "base/text.hpp"

#include <algorithm>

namespace zarvo::base {

std::string_view trim(std::string_view s, std::string_view blanks) {
  std::size_t first = s.find_first_not_of(blanks);
  // Without this return, an empty or all-blank text would give substr a start of npos, which
  // throws.
  if (first == std::string_view::npos) return {};
  std::size_t last = s.find_last_not_of(blanks);
  return s.substr(first, last - first + 1);
}

std::string_view trimEnd(std::string_view s, std::string_view blanks) {
  std::size_t last = s.find_last_not_of(blanks);
  if (last == std::string_view::npos) return {};
  return s.substr(0, last + 1);
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (std::string_view ref = htmlReference(c); !ref.empty()) {
      out += ref;
    } else {
      out += c;
    }
  }
  return out;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiLower(c);
  return out;
}

std::string lowerFirstLetter(std::string s) {
  if (!s.empty()) s.front() = asciiLower(s.front());
  return s;
}

std::optional<int> fixedDigits(std::string_view s, std::size_t pos, std::size_t n) {
  // Nine digits at most (999999999) fit an int, and pos is checked before the subtraction, which
  // could otherwise wrap.
  if (n == 0 || n > 9 || pos > s.size() || s.size() - pos < n) return std::nullopt;
  // Parsed as unsigned so that "-5" is refused: a sign is no digit.
  auto value = parseDecimal<unsigned>(s.substr(pos, n));
  if (!value) return std::nullopt;
  return static_cast<int>(*value);
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return asciiLower(x) == asciiLower(y); });
}

bool startsWithIgnoreCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalsIgnoreCase(s.substr(0, prefix.size()), prefix);
}

}  // namespace zarvo::base
