#pragma once
// Small helpers on ASCII text: trimming, letter case, HTML's five special characters,
// hexadecimal digits and decimal numbers. None of them depends on the locale; bytes outside ASCII (UTF-8 included)
// pass through unchanged and never match a letter of another case.
#include <charconv>
#include <concepts>
#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace zarvo::base {

// Blanks around the words of a line of text: space, tab, carriage return, line feed.
inline constexpr std::string_view kBlanks = " \t\r\n";
// The optional white space of HTTP header fields: space and tab.
inline constexpr std::string_view kSpaceTab = " \t";

// `s` without the characters of `blanks` at either end.
std::string_view trim(std::string_view s, std::string_view blanks = kBlanks);
// `s` without the characters of `blanks` at its end.
std::string_view trimEnd(std::string_view s, std::string_view blanks = kBlanks);

// The letter A to Z in lower case; every other byte as it is.
constexpr char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }
// The text with A to Z in lower case.
std::string asciiLower(std::string_view s);

// The text with its first byte lower-cased when it is a letter A to Z: a system's
// message ("No such file or directory") as it is written inside a sentence.
std::string lowerFirstLetter(std::string s);

// Equal when A to Z and a to z are taken as the same letters.
bool equalsIgnoreCase(std::string_view a, std::string_view b);
bool startsWithIgnoreCase(std::string_view s, std::string_view prefix);

constexpr bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool isAsciiAlnum(char c) { return isAsciiLetter(c) || isAsciiDigit(c); }

// The character reference that stands for one of the five characters HTML gives a
// meaning to (& < > " '), or an empty view for any other byte.
constexpr std::string_view htmlReference(char c) {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&#34;";
    case '\'': return "&#39;";
    default: return {};
  }
}
// Text made safe to stand in HTML text or a quoted attribute value: the five characters
// above written as their references, every other byte as it is.
std::string htmlEscape(std::string_view s);

// Hexadecimal digits by value, as percent-escapes write them and as JSON's \u escapes do.
inline constexpr std::string_view kUpperHexDigits = "0123456789ABCDEF";
inline constexpr std::string_view kLowerHexDigits = "0123456789abcdef";

// The value of a hexadecimal digit of either case (0 to 15), or -1 for any other byte.
constexpr int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The whole text as a decimal number of type T: ASCII digits, led by "-" only for a
// signed T; no blanks, no "+", nothing after the digits, and within T's range.
// Anything else gives nothing.
template <std::integral T>
std::optional<T> parseDecimal(std::string_view s) {
  T value{};
  const char* last = s.data() + s.size();
  auto [end, ec] = std::from_chars(s.data(), last, value);
  if (s.empty() || ec != std::errc{} || end != last) return std::nullopt;
  return value;
}

// The `n` characters of `s` from `pos` (at most nine) as a decimal number when they are
// all ASCII digits, as the fixed-width fields of a date or time are written; nothing when
// the text is shorter or one of them is not a digit.
std::optional<int> fixedDigits(std::string_view s, std::size_t pos, std::size_t n);

// As parseDecimal, but a number beyond T's range gives the bound of T on its side.
template <std::integral T>
std::optional<T> parseDecimalSaturating(std::string_view s) {
  T value{};
  const char* last = s.data() + s.size();
  auto [end, ec] = std::from_chars(s.data(), last, value);
  if (s.empty() || end != last) return std::nullopt;
  if (ec == std::errc::result_out_of_range)
    return s.front() == '-' ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
  if (ec != std::errc{}) return std::nullopt;
  return value;
}

// The hash of a std::string key that a std::string_view can look up without building a
// string: unordered_map<std::string, T, TextHash, std::equal_to<>>.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace zarvo::base
