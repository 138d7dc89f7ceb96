/*
 * Formats dates, times and numbers as the pages show them, and supplies the templates' integer
 * addition. The functions are independent of each other and keep no state.
 */
#include "pages/thai_format.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

namespace zarvo::pages {

std::string formatThaiDate(int year, int month, int day) {
  // Keeps the name index within 0 to 11; a month outside the range is printed as its number.
  if (month >= 1 && month <= 12) {
    return fmt::format("{} {} {}", day, thaiMonthNames[static_cast<std::size_t>(month - 1)],
                       static_cast<long long>(year) + kBuddhistEraOffset);
  }
  return fmt::format("{} {} {}", day, month, static_cast<long long>(year) + kBuddhistEraOffset);
}

std::string formatThaiTime(int hour, int minute, int second) {
  return fmt::format("{:02}:{:02}:{:02} น.", hour, minute, second);
}

std::string formatNumber(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "+Inf" : "-Inf";

  // to_chars with a precision is exact: it rounds the binary value itself, ties to even.
  // The largest double has 309 integer digits.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, 2);
  if (ec != std::errc{}) return "NaN";  // cannot happen with this buffer
  std::string s(buf, end);
  if (x < 1000) return s;

  std::size_t dot = s.find('.');
  std::string_view digits = std::string_view(s).substr(0, dot);
  std::string_view decimals = std::string_view(s).substr(dot);  // ".dd"
  std::string out;
  out.reserve(s.size() + digits.size() / 3);
  // The first group takes what is left over from groups of three: 1234567.5 has 7 digits, so lead
  // is 1 and the result "1,234,567.50". With 6 digits the remainder 0 becomes 3, which avoids a
  // leading comma.
  std::size_t lead = digits.size() % 3;
  if (lead == 0) lead = 3;
  out.append(digits.substr(0, lead));
  for (std::size_t i = lead; i < digits.size(); i += 3) {
    out += ',';
    out.append(digits.substr(i, 3));
  }
  out.append(decimals);
  return out;
}

std::int64_t add(std::int64_t a, std::int64_t b) {
  // Unsigned arithmetic wraps around, whereas overflow in a signed addition would be undefined
  // behaviour.
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

}  // namespace zarvo::pages
