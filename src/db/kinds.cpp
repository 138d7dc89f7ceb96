/*
 * Turns one column value into the text, 32-bit integer, date or double that the caller asks for,
 * or into an error. The readers branch on the alternative the cell holds, and each has its own
 * answer for NULL. Text results and error messages share the same number and date formatting,
 * while decimals and texts read as numbers go through one strict parser. Nothing is kept between
 * calls, so they may come in any order.
 */
#include "db/kinds.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "base/text.hpp"

namespace zarvo::db {
namespace {

// Merges several lambdas into one visitor. The using-declaration puts their call operators in one
// overload set, so the held type picks the exact match; std::visit does not compile if an
// alternative has no handler or the return types differ.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

std::string doubleText(double v) {
  char buf[64];
  // Without a precision, to_chars writes the shortest text that reads back as the same double: 0.1
  // gives "0.1". It adds no terminator, hence the string built from both ends below.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc{}) return fmt::format("{}", v);
  return std::string(buf, end);
}

// The value as an error message shows it: texts quoted, the rest in their text form.
std::string describe(const Cell& c) {
  return std::visit(Overloaded{
                        [](std::monostate) { return std::string("NULL"); },
                        [](std::int64_t v) { return std::to_string(v); },
                        [](double v) { return doubleText(v); },
                        [](const Decimal& v) { return v.text; },
                        [](const std::string& v) {
                          // Keep messages short: a long text shows its first 40 bytes,
                          // cut at a character boundary.
                          if (v.size() <= 40) return fmt::format("\"{}\"", v);
                          // v[40] is the first byte left out. If it continues a UTF-8 character, n
                          // steps back to that character's lead byte: a two-byte character at
                          // bytes 39 and 40 leaves 39 bytes.
                          std::size_t n = 40;
                          while (n > 0 && (static_cast<unsigned char>(v[n]) & 0xC0) == 0x80) --n;
                          return fmt::format("\"{}...\"", v.substr(0, n));
                        },
                        [](const DateTime& v) { return rfc3339(v); },
                    },
                    c);
}

const char* typeName(const Cell& c) {
  return std::visit(Overloaded{
                        [](std::monostate) { return "NULL"; },
                        [](std::int64_t) { return "integer"; },
                        [](double) { return "floating-point"; },
                        [](const Decimal&) { return "decimal"; },
                        [](const std::string&) { return "text"; },
                        [](const DateTime&) { return "date and time"; },
                    },
                    c);
}

// A number written whole as decimal text: optional sign, digits with an optional
// fraction, optional exponent. Blanks, hexadecimal forms, infinities and NaN are refused.
std::optional<double> parseNumber(std::string_view s) {
  // from_chars takes no leading plus, so it is removed here; a lone "+" becomes empty and is
  // refused.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  // Keeps out "inf" and "nan", which from_chars would accept. Only the characters are checked
  // here, not their order.
  for (char ch : s)
    if (!(base::isAsciiDigit(ch) || ch == '.' || ch == '-' || ch == '+' || ch == 'e' || ch == 'E')) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // The whole text must be used: "1-2" passes the character check, but parsing stops after the 1.
  if (end != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Beyond the range of a double: the overflow gives an infinity, the underflow zero.
    bool negative = s.front() == '-';
    // An exponent marker here has been parsed as part of the number, so a character follows it.
    // "1e-400" thus reads as 0, while "1e400" is refused.
    bool tiny = s.find_first_of("eE") != std::string_view::npos && s[s.find_first_of("eE") + 1] == '-';
    if (tiny) return negative ? -0.0 : 0.0;
    return std::nullopt;
  }
  if (ec != std::errc{} || !std::isfinite(v)) return std::nullopt;
  return v;
}

}  // namespace

std::string rfc3339(const DateTime& d) {
  std::string out =
      fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", d.year, d.month, d.day, d.hour, d.minute, d.second);
  if (d.nanosecond != 0) {
    // Padding to nine digits keeps the place value: 5000000 ns becomes "005000000", then "005".
    std::string frac = fmt::format("{:09d}", d.nanosecond);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  int offset = d.offsetMinutes.value_or(0);
  if (offset == 0) {
    out += 'Z';
  } else {
    char sign = offset < 0 ? '-' : '+';
    // The sign is written apart, so hours and minutes come from the absolute value: -330 gives
    // "-05:30".
    int a = offset < 0 ? -offset : offset;
    out += fmt::format("{}{:02d}:{:02d}", sign, a / 60, a % 60);
  }
  return out;
}

base::Result<std::string> readText(const Cell& c) {
  return std::visit(Overloaded{
                        [](std::monostate) { return std::string(); },
                        [](std::int64_t v) { return std::to_string(v); },
                        [](double v) { return doubleText(v); },
                        [](const Decimal& v) { return v.text; },
                        [](const std::string& v) { return v; },
                        [](const DateTime& v) { return rfc3339(v); },
                    },
                    c);
}

// Only NULL is refused; an empty text is returned as it is.
base::Result<std::string> readRequiredText(const Cell& c) {
  if (std::holds_alternative<std::monostate>(c)) return base::fail("converting NULL to text is unsupported");
  return readText(c);
}

base::Result<std::int32_t> readInt32(const Cell& c) {
  if (std::holds_alternative<std::monostate>(c)) return 0;
  if (const auto* v = std::get_if<std::int64_t>(&c)) {
    // Checked before the cast, which would otherwise wrap: 2147483648 fails.
    if (*v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max())
      return base::fail(fmt::format("converting column value {} to int32: value out of range", *v));
    return static_cast<std::int32_t>(*v);
  }
  return base::fail(
      fmt::format("converting column value {} to int32: {} is not an integer type", describe(c), typeName(c)));
}

base::Result<std::optional<DateTime>> readDateTime(const Cell& c) {
  if (std::holds_alternative<std::monostate>(c)) return std::optional<DateTime>();
  if (const auto* v = std::get_if<DateTime>(&c)) return std::optional<DateTime>(*v);
  return base::fail(fmt::format("converting column value {} to date and time: {} is not a date or time type",
                                describe(c), typeName(c)));
}

// Integers beyond 2^53 may be rounded to the nearest double. Unlike NULL, an empty text fails.
base::Result<double> readNumber(const Cell& c) {
  auto bad = [&] {
    return base::fail(fmt::format("converting column value {} to number: not a numeric value", describe(c)));
  };
  return std::visit(Overloaded{
                        [](std::monostate) -> base::Result<double> { return 0.0; },
                        [](std::int64_t v) -> base::Result<double> { return static_cast<double>(v); },
                        [](double v) -> base::Result<double> { return v; },
                        [&](const Decimal& v) -> base::Result<double> {
                          if (auto n = parseNumber(v.text)) return *n;
                          return bad();
                        },
                        [&](const std::string& v) -> base::Result<double> {
                          if (auto n = parseNumber(v)) return *n;
                          return bad();
                        },
                        [&](const DateTime&) -> base::Result<double> { return bad(); },
                    },
                    c);
}

}  // namespace zarvo::db
